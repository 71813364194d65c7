// Region views, rectangle sums, per-contour closing, contour measures and
// the HSV colour distance.
#include "mrcore.h"

#include "cvregion.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "cvmask.h"
#include "geomhelpers.h"

// The result is a view sharing img's pixels, so writing to it changes img. Near the border it is
// smaller than asked for, and it is empty if the square misses the image.
cv::Mat cropAroundPoint(const cv::Mat& img, const cv::Point& pt, int a) {
  const cv::Rect defectRoi = squareRect(pt, a) & cv::Rect(0, 0, img.cols, img.rows);
  return img(defectRoi);
}

cv::Mat cropAroundContour(const cv::Mat& img, std::vector<cv::Point> contour, int m) {
  const cv::Rect defectRoi = boundingRectWithMargin(contour, m) & cv::Rect(0, 0, img.cols, img.rows);
  return img(defectRoi);
}

// Only the first channel is summed, and rect must lie within img.
double sumInRect(const cv::Mat& img, const cv::Rect& rect) { return cv::sum(img(rect))[0]; }

void closeAroundContours(cv::Mat& img, const std::vector<std::vector<cv::Point>>& contours, float factor) {
  cv::Mat result = img.clone();
  const int64_t cols = img.cols, rows = img.rows;
  for (const auto& contour : contours) {
    if (contour.empty()) continue;  // no patch; OpenCV's rectangle fits refuse it
    const cv::RotatedRect box = cv::minAreaRect(contour);
    const double side = std::max(box.size.width, box.size.height) * factor;
    const double b = std::trunc(side);
    // Keeps the widened rectangle and the kernel within int.
    if (!MR_CHECK(b >= 0 && b <= INT_MAX / 4)) continue;
    const cv::Rect r = cv::boundingRect(contour);
    // Example: b = 10 and a 20 x 8 bounding box at (100, 50) give a patch from (85, 35) of 50 x
    // 38, a margin of 1.5 b on each side.
    const int64_t x = std::max<int64_t>(static_cast<int64_t>(r.x - 1.5 * b), 0);
    const int64_t y = std::max<int64_t>(static_cast<int64_t>(r.y - 1.5 * b), 0);
    const int64_t width = std::min<int64_t>(r.width + 3 * static_cast<int64_t>(b), cols - x - 1);
    const int64_t height = std::min<int64_t>(r.height + 3 * static_cast<int64_t>(b), rows - y - 1);
    // A patch cut at the last column or row, or beyond the image, is empty.
    if (width <= 0 || height <= 0) continue;
    const cv::Rect rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
    // Cut from img, not from result, so one contour's closing never feeds another's. Where patches
    // overlap, the later one wins, and the final OR brings back each bit that was set in img.
    cv::Mat patch = img(rect).clone();
    closeWithKernel(patch, cv::Mat::ones(static_cast<int>(b), 1, CV_8UC1));
    const cv::Rect to(std::max(rect.x - 1, 0), std::max(rect.y - 1, 0), rect.width, rect.height);
    patch.copyTo(result(to));
  }
  cv::bitwise_or(img, result, img);
}

float contourPixelArea(const std::vector<cv::Point>& contour) {
  if (contour.empty()) return 0.f;
  if (contour.size() == 1) return 1.f;
  // contourArea measures the polygon through the pixel centres, so the outline length is added to
  // it. Corners (0,0), (2,0), (2,2), (0,2) give 4 + 8 = 12. A single point would give 0, hence the
  // case above.
  return static_cast<float>(cv::contourArea(contour, false) + cv::arcLength(contour, true));
}

// Long side over short side, so 4 x 2 and 2 x 4 both give 2; a zero short side gives 0.
double aspectRatio(const cv::Size& size) {
  const double w = size.width, h = size.height;
  if (w > h) return h < 1e-6 ? 0.0 : w / h;
  return w < 1e-6 ? 0.0 : h / w;
}

namespace {

// Point of an 8-bit HSV colour on the colour cone, single precision.
cv::Vec3f conePoint(const cv::Vec3b& c) {
  // OpenCV's 8-bit hue counts steps of two degrees, hence the doubling before the change to
  // radians. Taking cosine and sine makes hues 179 and 0 neighbours, and scaling the radius by v
  // draws dark colours together whatever their hue.
  const float angle = static_cast<float>(c[0]) * 2.f * 0.01745f;
  const float v = c[2];
  const float radius = static_cast<float>(c[1]) * (v / 255.f) * 2.f;
  return cv::Vec3f(std::cos(angle) * radius, std::sin(angle) * radius, v);
}

}  // namespace

double hsvDistance(const cv::Vec3b& p, const cv::Vec3b& q) {
  return cv::norm(conePoint(p), conePoint(q), cv::NORM_L2);
}
