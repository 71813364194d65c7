// Whether two poses of a template stand for one part or two: the template's
// peaks placed at one pose are looked up among those placed at the other
// and in the other's part.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "geomhelpers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Directions of two peaks on one edge agree within this many degrees.
constexpr float kSameEdgeDegrees = 30.f;

// Two poses stand for two parts apart when, placed at either, less than
// this share of the template's weight lies on the other's edges or inside
// the other's part; peaks closer than kSameEdgeReach px lie on one edge.
// Two fine poses of one instance share 0.4 or more; parts drawn over each
// other 0.03 or more; parts lying apart, nested or not, nothing, since
// their facing edges point opposite ways.
constexpr double kApartShare = 0.02;
constexpr double kSameEdgeReach = 1.5;

// The template's part: pixels of the template image farther from the
// ground (the median of its outermost ring) than half the contrast (the
// 95th percentile of those distances), within the template mask, shrunk by
// a pixel so that an edge lying against the part stays outside it. Empty
// without a template image of the descriptor's size.
cv::Mat partBody(const PeakPatternDescriptor& desc) {
  const cv::Mat& img = desc.tempImg;
  if (img.empty() || img.type() != CV_8UC1 || img.cols != desc.w || img.rows != desc.h || img.cols < 3 ||
      img.rows < 3)
    return cv::Mat();
  std::vector<uchar> ring;
  for (int x = 0; x < img.cols; ++x) ring.push_back(img.at<uchar>(0, x)), ring.push_back(img.at<uchar>(img.rows - 1, x));
  for (int y = 1; y + 1 < img.rows; ++y) ring.push_back(img.at<uchar>(y, 0)), ring.push_back(img.at<uchar>(y, img.cols - 1));
  std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
  const int ground = ring[ring.size() / 2];
  cv::Mat dev;
  cv::absdiff(img, cv::Scalar(ground), dev);
  std::vector<uchar> all(dev.begin<uchar>(), dev.end<uchar>());
  const size_t at = all.size() * 95 / 100;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  const int contrast = all[at];
  if (contrast < 2) return cv::Mat();
  cv::Mat body = dev > contrast / 2;
  if (!desc.tempMask.empty() && desc.tempMask.size() == body.size() && desc.tempMask.type() == CV_8UC1)
    body &= desc.tempMask;
  cv::erode(body, body, cv::Mat());
  return body;
}

}  // namespace

PeakPlacement::PeakPlacement(const PeakPatternDescriptor& desc) : desc_(desc) {
  cols_ = std::max(1, desc.w);
  rows_ = std::max(1, desc.h);
  const size_t n = std::min(desc.peaks.size(), desc.weights.size());
  std::vector<int> cellOf(n, -1);
  cellStart_.assign(static_cast<size_t>(cols_) * rows_ + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const cv::Vec4f& p = desc.peaks[i];
    if (!(desc.weights[i] > 0) || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[3])) continue;
    const int cx = cvRound(p[0]), cy = cvRound(p[1]);
    if (cx < 0 || cy < 0 || cx >= cols_ || cy >= rows_) continue;
    cellOf[i] = cy * cols_ + cx;
    ++cellStart_[static_cast<size_t>(cellOf[i]) + 1];
    total_ += desc.weights[i];
  }
  body_ = partBody(desc);
  for (size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
  cellPeaks_.resize(static_cast<size_t>(cellStart_.back()));
  std::vector<int> fill(cellStart_.begin(), cellStart_.end() - 1);
  for (size_t i = 0; i < n; ++i)
    if (cellOf[i] >= 0) cellPeaks_[static_cast<size_t>(fill[static_cast<size_t>(cellOf[i])]++)] = static_cast<int>(i);
}

template <typename OnPeak>
double PeakPlacement::weighPlaced(const std::vector<double>& a, const std::vector<double>& b, OnPeak onPeak) const {
  if (a.size() < 4 || b.size() < 4 || !(total_ > 0)) return 1.0;
  for (int k = 0; k < 4; ++k)
    if (!std::isfinite(a[k]) || !std::isfinite(b[k])) return 1.0;
  if (!(a[3] > 0) || !(b[3] > 0)) return 1.0;
  const double ra = a[2] * kGeomPi / 180.0, rb = b[2] * kGeomPi / 180.0;
  const double ca = std::cos(ra) * a[3], sa = std::sin(ra) * a[3];
  // Image to b's template pixels: R(-angle) / scale about b's centre.
  const double cb = std::cos(rb) / b[3], sb = std::sin(rb) / b[3];
  const double cenX = desc_.cen.x, cenY = desc_.cen.y;
  const float turn = static_cast<float>(a[2] - b[2]);
  double sum = 0;
  for (size_t i = 0; i < desc_.peaks.size() && i < desc_.weights.size(); ++i) {
    if (!(desc_.weights[i] > 0)) continue;
    const cv::Vec4f& p = desc_.peaks[i];
    const double u = p[0] - cenX, v = p[1] - cenY;
    const double dx = a[0] + ca * u - sa * v - b[0], dy = a[1] + sa * u + ca * v - b[1];
    if (onPeak(cenX + cb * dx + sb * dy, cenY - sb * dx + cb * dy, p[3] + turn)) sum += desc_.weights[i];
  }
  return std::min(1.0, sum / total_);
}

double PeakPlacement::sharedShare(const std::vector<double>& a, const std::vector<double>& b, double tol) const {
  if (!(tol > 0) || b.size() < 4 || !(b[3] > 0)) return 1.0;
  // The reach in b's template pixels, at most the raster's size.
  const double reach = std::min(tol / b[3], static_cast<double>(std::max(cols_, rows_)));
  const int r = static_cast<int>(std::ceil(reach));
  return weighPlaced(a, b, [&](double qx, double qy, float dir) {
    if (!(qx > -reach - 1 && qy > -reach - 1 && qx < cols_ + reach && qy < rows_ + reach)) return false;
    const int x0 = cvRound(qx), y0 = cvRound(qy);
    for (int y = std::max(0, y0 - r); y <= std::min(rows_ - 1, y0 + r); ++y)
      for (int x = std::max(0, x0 - r); x <= std::min(cols_ - 1, x0 + r); ++x) {
        const size_t c = static_cast<size_t>(y) * cols_ + x;
        for (int k = cellStart_[c]; k < cellStart_[c + 1]; ++k) {
          const cv::Vec4f& q = desc_.peaks[static_cast<size_t>(cellPeaks_[static_cast<size_t>(k)])];
          const double ex = q[0] - qx, ey = q[1] - qy;
          if (ex * ex + ey * ey <= reach * reach &&
              angleDiff(wrapAngle360(dir), wrapAngle360(q[3])) <= kSameEdgeDegrees)
            return true;
        }
      }
    return false;
  });
}

double PeakPlacement::insideShare(const std::vector<double>& a, const std::vector<double>& b) const {
  if (body_.empty()) return 1.0;
  return weighPlaced(a, b, [&](double qx, double qy, float) {
    return qx > -0.5 && qy > -0.5 && qx < body_.cols - 0.5 && qy < body_.rows - 0.5 &&
           body_.at<uchar>(cvRound(qy), cvRound(qx)) != 0;
  });
}

bool PeakPlacement::apart(const std::vector<double>& a, const std::vector<double>& b) const {
  return sharedShare(a, b, kSameEdgeReach) < kApartShare && sharedShare(b, a, kSameEdgeReach) < kApartShare &&
         insideShare(a, b) < kApartShare && insideShare(b, a) < kApartShare;
}
