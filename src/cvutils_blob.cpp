// Contour and blob filters.
#include "mrcore.h"

#include "cvblob.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>

#include "cvmask.h"
#include "cvregion.h"

namespace {

using Contours = std::vector<std::vector<cv::Point>>;

// Outlines of a copy of mask: tracing overwrites the image it traces.
Contours traceOutlines(const cv::Mat& mask) {
  cv::Mat canvas = mask.clone();
  Contours contours;
  // RETR_LIST returns hole outlines beside outer ones, with no nesting information.
  // CHAIN_APPROX_NONE keeps every border pixel, so a contour's point count reflects its border
  // length.
  cv::findContours(canvas, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  return contours;
}

// All outlines go into one fillPoly call, which fills by the even-odd rule: a hole whose outline
// is in the list stays open, and one whose outline was filtered out is painted over.
void fillOutlines(cv::Mat& canvas, const Contours& contours) {
  if (contours.empty()) return;
  cv::fillPoly(canvas, contours, cv::Scalar(255, 255, 255, 0), cv::LINE_8, 0, cv::Point(0, 0));
}

}  // namespace

// The returned index refers to the list as it was passed in, not to the shortened one, and may
// name a contour that was dropped. With areas 3, 9, 5 and minArea 4 the result is 1, although the
// 9 now sits at index 0. Only an empty list gives -1.
int filterContoursByArea(std::vector<std::vector<cv::Point>>& contours, double minArea) {
  Contours kept;
  double largestArea = -1.0;
  int largestIndex = -1;
  for (size_t i = 0; i < contours.size(); ++i) {
    // The area is that of the polygon through the border points, so a single pixel or a one-pixel
    // line measures 0 and is dropped even at minArea 0.
    const double a = contours[i].empty() ? 0.0 : cv::contourArea(contours[i], false);
    if (a > minArea) kept.push_back(contours[i]);
    if (a > largestArea) {
      largestArea = a;
      largestIndex = static_cast<int>(i);
    }
  }
  contours = std::move(kept);
  return largestIndex;
}

// Hole outlines pass the same area test, so small holes get filled as well. The result is a new
// buffer: other headers that shared mask's old pixels keep the old content.
void removeSmallBlobs(cv::Mat& mask, double minArea) {
  cv::Mat canvas = mask.clone();
  Contours contours = traceOutlines(canvas);
  filterContoursByArea(contours, minArea);
  canvas.setTo(cv::Scalar::all(0));
  fillOutlines(canvas, contours);
  mask = canvas;
}

// Appends the passing contours to kept without clearing it first.
void filterContours(const std::vector<std::vector<cv::Point>>& contours, const cv::Mat& mask,
                    std::vector<std::vector<cv::Point>>& kept, int minArea, double minLength, double minElongation,
                    double maxFillRatio, std::vector<cv::Point>* largest) {
  double largestSize = -1.0;
  int largestIndex = -1;
  for (size_t i = 0; i < contours.size(); ++i) {
    const std::vector<cv::Point>& contour = contours[i];
    if (contour.size() < 5) continue;
    int a;
    if (mask.empty()) {
      // A contour's area is bounded by its integer coordinates' box; the
      // clamp only keeps the conversion defined for extreme coordinates.
      const double area = cv::contourArea(contour, false);
      a = static_cast<int>(std::min(area, static_cast<double>(INT_MAX)));
    } else {
      // With a mask the size is the number of set pixels inside the outline, so holes lower it;
      // without one it is the polygon's area.
      a = cv::countNonZero(maskInsideContour(mask, contour, nullptr));
    }
    const cv::RotatedRect r = cv::minAreaRect(contour);
    const float length = std::max(r.size.width, r.size.height);
    // Being large or being long is enough to stay. With minArea 50 and minLength 20, size 10 and
    // length 25 passes, size 10 and length 8 does not.
    if (a < minArea && length < minLength) continue;
    if (circleFillRatio(contour) > maxFillRatio) continue;
    // cvRound rounds ties to even under the default rounding mode.
    const cv::Size sides(cvRound(r.size.width), cvRound(r.size.height));
    if (aspectRatio(sides) < minElongation) continue;
    // Reached only by contours that passed every test, unlike the largest in filterContoursByArea.
    // On a tie the first one stays.
    if (a > largestSize) {
      largestSize = a;
      largestIndex = static_cast<int>(i);
    }
    kept.push_back(contour);
  }
  // When nothing passes, the caller's contour keeps its previous content.
  if (largestIndex >= 0 && largest != nullptr) *largest = contours[static_cast<size_t>(largestIndex)];
}

void filterBlobs(cv::Mat img, int minArea, double minLength, double minElongation, double maxFillRatio,
                 std::vector<cv::Point>* largest) {
  cv::Mat canvas = img.clone();
  const Contours contours = traceOutlines(canvas);
  canvas.setTo(cv::Scalar::all(0));
  Contours kept;
  // img must still hold its original pixels here, since sizes are counted in it; it is changed
  // only by the final AND, which also reopens holes that the fill painted over.
  filterContours(contours, img, kept, minArea, minLength, minElongation, maxFillRatio, largest);
  fillOutlines(canvas, kept);
  // Same size and type: the result lands in the pixels img shares.
  cv::bitwise_and(img, canvas, img);
}

// The contour's bounding box must lie inside mask, or taking the crop fails. The result has the
// box's size, and rect receives its place in the image.
cv::Mat maskInsideContour(const cv::Mat& mask, const std::vector<cv::Point>& contour, cv::Rect* rect) {
  const cv::Rect b = cv::boundingRect(contour);
  cv::Mat canvas = cv::Mat::zeros(b.height, b.width, CV_8UC1);
  if (!contour.empty()) {
    const std::vector<std::vector<cv::Point>> one{contour};
    // The offset moves the outline into box coordinates: with the box at (10, 5), point (12, 7) is
    // drawn at (2, 2).
    cv::fillPoly(canvas, one, cv::Scalar(255, 255, 255, 0), cv::LINE_8, 0, cv::Point(-b.x, -b.y));
  }
  const cv::Mat crop = mask(b).clone();
  if (rect != nullptr) *rect = b;
  cv::Mat result;
  cv::bitwise_and(crop, canvas, result);
  return result;
}

// Mean position weighted by pixel value, for 8-bit single-channel images. Values 1 at x = 0 and 3
// at x = 4 give x = 12 / 4 = 3. If no pixel is set, both coordinates are NaN.
cv::Point2f intensityCentroid(const cv::Mat& img) {
  double s = 0.0, sx = 0.0, sy = 0.0;
  for (int y = 0; y < img.rows; ++y) {
    const uchar* row = img.ptr<uchar>(y);
    for (int x = 0; x < img.cols; ++x) {
      const double v = row[x];
      if (v == 0.0) continue;
      s += v;
      sx += v * x;
      sy += v * y;
    }
  }
  return cv::Point2f(static_cast<float>(sx / s), static_cast<float>(sy / s));
}
