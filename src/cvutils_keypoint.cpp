// Keypoint orientation, patch tables and suppression of weaker neighbours.
#include "mrcore.h"

#include "cvkeypoint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "geomhelpers.h"

namespace {

// Moments over the patch. The centre row spans -halfK..halfK, the rows v
// above and below it -umax[v]..umax[v]. Acc is int64_t for 8-bit pixels.
template <typename T, typename Acc>
float centroidAngle(const cv::Mat& img, int halfK, int cx, int cy, const std::vector<int>& umax) {
  const T* centre = img.ptr<T>(cy) + cx;
  Acc m01 = 0, m10 = 0;
  for (int u = -halfK; u <= halfK; ++u) m10 += static_cast<Acc>(u) * static_cast<Acc>(centre[u]);
  for (int v = 1; v <= halfK; ++v) {
    const T* below = img.ptr<T>(cy + v) + cx;
    const T* above = img.ptr<T>(cy - v) + cx;
    const int d = umax[v];
    Acc vsum = 0;
    for (int u = -d; u <= d; ++u) {
      const Acc plus = static_cast<Acc>(below[u]), minus = static_cast<Acc>(above[u]);
      vsum += plus - minus;
      m10 += static_cast<Acc>(u) * (plus + minus);
    }
    m01 += static_cast<Acc>(v) * vsum;
  }
  return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

// True when the whole patch lies inside img; reports otherwise.
bool patchInside(const cv::Mat& img, int halfK, cv::Point2f pt, const std::vector<int>& umax, int& cx, int& cy) {
  if (!MR_CHECK(halfK >= 0)) return false;
  if (!MR_CHECK(umax.size() > static_cast<size_t>(halfK))) return false;
  // Screen the position before rounding so that the conversion is defined.
  if (!MR_CHECK(pt.x > -1.f && pt.y > -1.f && pt.x < img.cols + 1.f && pt.y < img.rows + 1.f)) return false;
  cx = cvRound(pt.x);
  cy = cvRound(pt.y);
  int reach = halfK;
  for (int v = 1; v <= halfK; ++v) reach = std::max(reach, umax[v]);
  return MR_CHECK(static_cast<int64_t>(cx) - reach >= 0 && static_cast<int64_t>(cx) + reach < img.cols &&
                  static_cast<int64_t>(cy) - halfK >= 0 && static_cast<int64_t>(cy) + halfK < img.rows);
}

}  // namespace

float intensityCentroidAngle(const cv::Mat& img, int halfK, cv::Point2f pt, const std::vector<int>& umax) {
  const int type = img.type();
  if (type != CV_8UC1 && type != CV_32FC1) {
    std::cout << "image type " << type << " is not supported" << std::endl;
    return FLT_MAX;
  }
  int cx = 0, cy = 0;
  if (!patchInside(img, halfK, pt, umax, cx, cy)) return FLT_MAX;
  if (type == CV_8UC1) return centroidAngle<uchar, int64_t>(img, halfK, cx, cy, umax);
  return centroidAngle<float, float>(img, halfK, cx, cy, umax);
}

void computeKeypointAngles(const cv::Mat& img, std::vector<cv::KeyPoint>& keypoints, int halfK,
                           const std::vector<int>& umax) {
  for (cv::KeyPoint& kp : keypoints) kp.angle = intensityCentroidAngle(img, halfK, kp.pt, umax);
}

void suppressWeakerNeighbours(std::vector<cv::KeyPoint>& keypoints, float radius) {
  std::vector<cv::KeyPoint> kept;
  const size_t n = keypoints.size();
  for (size_t i = 0; i < n; ++i) {
    bool suppressed = false;
    for (size_t j = i + 1; j < n; ++j) {
      if (radius > getDistance(keypoints[i].pt, keypoints[j].pt) && keypoints[j].response > keypoints[i].response) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(keypoints[i]);
  }
  keypoints.swap(kept);
}

void circularPatchExtents(std::vector<int>& extents, int radius) {
  if (!MR_CHECK(radius >= 0)) {
    extents.clear();
    return;
  }
  extents.assign(static_cast<size_t>(radius) + 2, 0);
  const float half = static_cast<float>(radius) * sqrtf(2.f) / 2;
  const int vmax = static_cast<int>(std::floor(half + 1));
  const int vmin = static_cast<int>(std::ceil(half));
  const double r2 = static_cast<double>(radius) * radius;
  for (int v = 0; v <= vmax; ++v) {
    const double rad = r2 - static_cast<double>(v) * v;
    // Only radius 0, v = 1 has no real half-width; that entry is never read.
    // -1 keeps it distinct from entry 0 in the symmetry pass below.
    extents[v] = rad >= 0 ? cvRound(std::sqrt(rad)) : -1;
  }
  // Make the table symmetric: the rows above vmin take the column extents.
  const size_t last = extents.size() - 1;
  size_t k = 0;
  for (int v = radius; v >= vmin; --v) {
    while (k < last && extents[k] == extents[k + 1]) ++k;
    extents[v] = static_cast<int>(k);
    ++k;
  }
}

void orientKeypoints(std::vector<cv::KeyPoint>& keypoints, const cv::Mat& img, int patchSize) {
  const int halfK = patchSize / 2;
  if (!MR_CHECK(halfK >= 0)) return;
  std::vector<int> umax;
  // A patch wider than the image fits nowhere and every keypoint is refused:
  // no table that large is built.
  if (2 * static_cast<int64_t>(halfK) + 1 <= std::min(img.rows, img.cols)) circularPatchExtents(umax, halfK);
  computeKeypointAngles(img, keypoints, halfK, umax);
}

void suppressKeypointsBothWays(std::vector<cv::KeyPoint>& keypoints, float radius) {
  suppressWeakerNeighbours(keypoints, radius);
  std::reverse(keypoints.begin(), keypoints.end());
  suppressWeakerNeighbours(keypoints, radius);
}
