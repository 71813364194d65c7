// Closing, convex hulls, regions with holes and the circle fill ratio.
#include "mrcore.h"

#include "cvmask.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>

#include "cvdrawutils.h"

void closeWithKernel(cv::Mat& img, const cv::Mat& kernel) {
  const cv::Scalar border = cv::morphologyDefaultBorderValue();
  cv::dilate(img, img, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
  cv::erode(img, img, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
}

void closeSquare(cv::Mat& img, int ksize) { closeWithKernel(img, cv::Mat::ones(ksize, ksize, CV_8UC1)); }

float circleFillRatio(const std::vector<cv::Point>& contour) {
  if (contour.empty()) return 0.f;  // OpenCV's contour area refuses an empty point list
  const cv::Rect r = cv::boundingRect(contour);
  // In 64 bits: the squares of a box side above 46340 leave the int range.
  const int64_t w = r.width, h = r.height;
  const int64_t q = w * w / 4 + h * h / 4;
  const float radius = std::sqrt(static_cast<float>(q));
  const float circleArea = static_cast<float>(3.141592653589793 * radius * radius);
  const float area = static_cast<float>(cv::contourArea(contour, false));
  if (circleArea < 1e-5f) return 0.f;
  return area / circleArea;
}

void fillConvexHulls(const cv::Mat& src, cv::Mat& dst) {
  // The contour search alters its input; copying first also lets dst be src.
  cv::Mat work = src.clone();
  dst.create(src.rows, src.cols, src.type());
  dst.setTo(cv::Scalar::all(0));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(work, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  std::vector<std::vector<cv::Point>> hulls(contours.size());
  for (size_t i = 0; i < contours.size(); ++i) cv::convexHull(contours[i], hulls[i], false, true);
  cv::fillPoly(dst, hulls, cv::Scalar(255, 255, 255, 0), cv::LINE_8, 0, cv::Point(0, 0));
}

void fillContourWithHoles(cv::Mat& img, const std::vector<cv::Point>& contour,
                          const std::vector<std::vector<cv::Point>>& holes, const cv::Point& offset, bool dense) {
  if (dense) {
    cv::Point origin = offset;
    if (img.empty()) {
      // The holes must be drawn in the frame of the canvas made for the contour.
      if (!MR_CHECK(!contour.empty())) return;
      img = makePolygonCanvas(contour, 0, origin);
      if (img.empty()) return;  // reported by the canvas maker
    }
    drawDensePolygon(img, contour, 0, 255, 255, origin);
    for (const auto& hole : holes) drawDensePolygon(img, hole, 0, 0, 255, origin);
    return;
  }

  if (!MR_CHECK(!contour.empty())) return;
  const cv::Point* pts = contour.data();
  const int npts = static_cast<int>(contour.size());
  cv::fillPoly(img, &pts, &npts, 1, cv::Scalar(255), cv::LINE_8, 0, offset);
  std::vector<std::vector<cv::Point>> drawn;
  drawn.reserve(holes.size());
  for (const auto& hole : holes)
    if (!hole.empty()) drawn.push_back(hole);
  if (!drawn.empty()) cv::fillPoly(img, drawn, cv::Scalar(0), cv::LINE_8, 0, offset);
}
