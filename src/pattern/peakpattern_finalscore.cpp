// Score finalisation: the counting cosine score of a pose in percent of the
// template weight, blended with the normalised cross-correlation between
// the template image and the image under the pose.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "brakkenmodule.h"
#include "cvutils.h"
#include "detectroi.h"
#include "geomhelpers.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace {

// Guards every read and the one build of a descriptor's masked template, so
// that a first build inside a parallel loop cannot race with its readers.
std::mutex& maskedTemplateMutex() {
  static std::mutex m;
  return m;
}

// The masked template of d, built on first use (caller holds the mutex);
// empty when the template and its mask do not match.
cv::Mat maskedTemplateLocked(const PeakPatternDescriptor& d) {
  if (d.maskedTempImg.empty() && !d.tempImg.empty() && !d.tempMask.empty()) {
    if (!(d.tempImg.size() == d.tempMask.size() && d.tempMask.type() == CV_8UC1 &&
          d.tempImg.depth() == CV_8U && d.tempImg.channels() == 1)) {
      MR_REPORT("pDesc->tempImg.size() == pDesc->tempMask.size()");
      return cv::Mat();
    }
    cv::Mat masked;
    cv::bitwise_and(d.tempImg, d.tempMask, masked);
    // The descriptor is shared read-only by the search; this member is its
    // one lazily built cache, written only under the mutex.
    const_cast<PeakPatternDescriptor&>(d).maskedTempImg = masked;
  }
  return d.maskedTempImg;
}

cv::Mat maskedTemplate(const PeakPatternDescriptor& d) {
  std::lock_guard<std::mutex> lock(maskedTemplateMutex());
  return maskedTemplateLocked(d);
}

// Where the sample of the correlation map is read: the template's top-left
// corner for its centre c, within the map's n positions.
float mapPosition(float c, int templSize, int n) {
  return brakken::clamp(c - static_cast<float>(templSize / 2), 0.f, static_cast<float>(n - 1));
}

// TM_CCOEFF_NORMED of the masked template t with the window of roi at
// (x, y) whose pixels outside the mask are set to 0 (as in t), from exact
// integer sums; 0 where either side is flat, as OpenCV gives.
double maskedNcc(const cv::Mat& roi, const cv::Mat& t, const cv::Mat& mask, int x, int y, double st, double stt) {
  int64_t sw = 0, sww = 0, swt = 0;
  for (int r = 0; r < t.rows; ++r) {
    const uchar* wr = roi.ptr<uchar>(y + r) + x;
    const uchar* tr = t.ptr<uchar>(r);
    const uchar* mr = mask.ptr<uchar>(r);
    for (int c = 0; c < t.cols; ++c) {
      const int v = mr[c] ? wr[c] : 0;
      sw += v;
      sww += v * v;
      swt += v * tr[c];
    }
  }
  const double n = static_cast<double>(t.total());
  const double cov = static_cast<double>(swt) - static_cast<double>(sw) * st / n;
  const double vw = static_cast<double>(sww) - static_cast<double>(sw) * static_cast<double>(sw) / n;
  const double vt = stt - st * st / n;
  const double den = std::sqrt(std::max(vw, 0.0) * std::max(vt, 0.0));
  return den > 0 ? brakken::clamp(cov / den, -1.0, 1.0) : 0.0;
}

// The masked template's correlation at the sub-pixel offset (px, py) of roi,
// sampled bilinearly from the offsets around it. Each offset is correlated
// with the image masked at that same offset (the pixels under the template's
// masked-out ones set to 0, as in the masked template): one mask placed at
// the rounded offset would sit a pixel off at the neighbouring ones, and
// the zeroed border then meeting image grey lowers the correlation the more,
// the smaller the template (the search level's most).
double maskedNccAt(const cv::Mat& roi, const cv::Mat& masked, const cv::Mat& mask, float px, float py) {
  const int cols = roi.cols - masked.cols + 1, rows = roi.rows - masked.rows + 1;
  const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
  const int x1 = std::min(x0 + 1, cols - 1), y1 = std::min(y0 + 1, rows - 1);
  int64_t st = 0, stt = 0;
  for (int r = 0; r < masked.rows; ++r) {
    const uchar* tr = masked.ptr<uchar>(r);
    for (int c = 0; c < masked.cols; ++c) {
      st += tr[c];
      stt += tr[c] * tr[c];
    }
  }
  cv::Mat local(y1 - y0 + 1, x1 - x0 + 1, CV_32FC1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      local.at<float>(y - y0, x - x0) = static_cast<float>(
          maskedNcc(roi, masked, mask, x, y, static_cast<double>(st), static_cast<double>(stt)));
  return bilinearSampleClamped(local, px - static_cast<float>(x0), py - static_cast<float>(y0));
}

// Normalised cross-correlation of the template with the image region under
// the pose (x, y, a, s); false when it cannot be formed.
bool greyValueNcc(const PeakPatternDescriptor& p, const cv::Mat& img, double x, double y, double a, double s,
                  double& ncc) {
  const cv::Mat& templ = p.tempImg;
  if (!(s > 0) || !std::isfinite(s) || !std::isfinite(a) || !std::isfinite(x) || !std::isfinite(y)) return false;
  if (img.empty() || img.type() != templ.type()) {
    MR_REPORT("grey-value check: image and template types differ");
    return false;
  }
  DetectRoi roi;
  roi.setAngle(static_cast<float>(-a));
  roi.setScale(static_cast<float>(1.0 / s));
  roi.setReserveSize(1);
  roi.setInterFlag(s > 1 ? 2 : 3);
  const cv::Matx23d m = buildRotationMatrix<double>(p.cen, a, s, x, y);
  std::vector<cv::Point2f> corners = {cv::Point2f(0.f, 0.f), cv::Point2f(static_cast<float>(p.w), 0.f),
                                      cv::Point2f(static_cast<float>(p.w), static_cast<float>(p.h)),
                                      cv::Point2f(0.f, static_cast<float>(p.h))};
  affinePoints(corners, m);
  roi.addRoi(corners, RoiShapeType::Rectangle, nullptr);
  cv::Size newSize = roi.getRoiSize();
  if (newSize.width < templ.cols || newSize.height < templ.rows)
    MR_REPORT("newSize.width >= pDesc->tempImg.cols && newSize.height >= pDesc->tempImg.rows");
  if (newSize.width >= templ.cols + 2 && newSize.height >= templ.rows + 2) {
    roi.setReserveSize(0);
    newSize = roi.getRoiSize();
    if (newSize.width < templ.cols || newSize.height < templ.rows) roi.setReserveSize(3);
  }
  cv::Mat roiImg = roi.getRoiImage(img, nullptr);
  float cx = static_cast<float>(p.w / 2), cy = static_cast<float>(p.h / 2);
  affinePoint(cx, cy, m);
  roi.pointToRoi(cx, cy);

  if (p.tempMask.empty()) {
    if (roiImg.cols < templ.cols || roiImg.rows < templ.rows) {
      ncc = 0;  // a region smaller than the template correlates nowhere
      return true;
    }
    cv::Mat map;
    cv::matchTemplate(roiImg, templ, map, cv::TM_CCOEFF_NORMED);
    ncc = bilinearSampleClamped(map, mapPosition(cx, templ.cols, map.cols), mapPosition(cy, templ.rows, map.rows));
  } else {
    const cv::Mat masked = maskedTemplate(p);
    if (masked.empty()) return false;
    if (roiImg.cols < masked.cols || roiImg.rows < masked.rows) {
      ncc = 0;
      return true;
    }
    ncc = maskedNccAt(roiImg, masked, p.tempMask, mapPosition(cx, templ.cols, roiImg.cols - masked.cols + 1),
                      mapPosition(cy, templ.rows, roiImg.rows - masked.rows + 1));
  }
  if (!p.tempMask.empty() && p.maskRatio < 1.f) ncc = (ncc - p.maskRatio) / (1.0 - p.maskRatio);
  return true;
}

}  // namespace

double mixScore(double a, double b, double w) { return brakken::clamp(a + w * (b - a), 0.0, 100.0); }

void prepareMaskedTemplate(PeakPatternDescriptor& desc) {
  std::lock_guard<std::mutex> lock(maskedTemplateMutex());
  maskedTemplateLocked(desc);
  if (desc.oriDescPtr) maskedTemplateLocked(*desc.oriDescPtr);
}

namespace {

// finalizeScore with a weight set indexed like data.pDesc's peaks and the
// sum of its positive weights.
void finalizeWith(FineResult& pose, const OptData& data, const PeakPatternParamPack& pack, int acThres,
                  double minMatchRatio, int offsetX, int offsetY, double goodMatchThres, double noiseThres,
                  const std::vector<float>& weights, const AlignedBuffer<FloatQuad>& weightQuads, double wtotal) {
  if (!MR_CHECK(data.pDesc && pose.x.size() >= 4)) return;
  const PeakPatternDescriptor& p = *data.pDesc;
  const double x = pose.x[0] + offsetX, y = pose.x[1] + offsetY, a = pose.x[2], s = pose.x[3];
  float counted = 0.f;
  const CountingScorer scorer(goodMatchThres, &counted);
  const double raw = scoreCosineCountedWith(x, y, a, s, data, pack.ignoreMissing, noiseThres, scorer, weights,
                                            weightQuads);
  pose.score = raw;
  if (!(wtotal > 0)) {
    // No positive weight: nothing can be matched.
    MR_REPORT("pDesc->wtotal > 0");
    pose.matchRatio = 0.f;
    pose.score = 0;
    return;
  }
  pose.matchRatio = static_cast<float>(counted / wtotal);
  if (minMatchRatio > pose.matchRatio) {
    pose.score = 0;
    return;
  }
  pose.score = raw / wtotal * 100.0;
  const double w = pack.grayValueWeight;
  if (w < FLT_EPSILON || p.tempImg.empty()) return;
  if (mixScore(pose.score, 100.0, w) < acThres) {
    pose.score = 0;
    return;
  }
  double ncc = 0;
  bool ok = false;
  try {
    ok = greyValueNcc(p, data.scaledImg, x, y, a, s, ncc);
  } catch (const std::exception&) {
    MR_REPORT("grey-value check failed");
    ok = false;
  }
  if (ok) pose.score = mixScore(pose.score, ncc * 100.0, w);
}

}  // namespace

void finalizeScore(FineResult& pose, const OptData& data, const PeakPatternParamPack& pack, int acThres,
                   double minMatchRatio, int offsetX, int offsetY, double goodMatchThres, double noiseThres) {
  if (!MR_CHECK(data.pDesc && pose.x.size() >= 4)) return;
  const PeakPatternDescriptor& p = *data.pDesc;
  finalizeWith(pose, data, pack, acThres, minMatchRatio, offsetX, offsetY, goodMatchThres, noiseThres, p.weights,
               p.weightQuads, p.wtotal);
}

void finalizePartScore(FineResult& pose, const OptData& data, const PeakPatternParamPack& pack,
                       const PartStructure& part, int acThres, double minMatchRatio, int offsetX, int offsetY,
                       double goodMatchThres, double noiseThres) {
  finalizeWith(pose, data, pack, acThres, minMatchRatio, offsetX, offsetY, goodMatchThres, noiseThres,
               part.weights, part.weightQuads, part.total);
}
