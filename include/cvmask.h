// Closing, convex-hull filling and region drawing of masks (CV_8UC1, 255
// inside, 0 outside), and a roundness measure of contours.
#pragma once

#include "mrcore.h"

#include <vector>

// Morphological closing of img in place: cv::dilate then cv::erode with the
// kernel's non-zero elements (anchored at its centre), one iteration each,
// constant border at the morphology's default value, so the outside of the
// image neither grows into the mask nor erodes it. An empty kernel means
// 3 x 3. OpenCV's errors pass through (an empty img, for example).
void closeWithKernel(cv::Mat& img, const cv::Mat& kernel);

// closeWithKernel with a ksize x ksize kernel of ones.
void closeSquare(cv::Mat& img, int ksize);

// Contour area over the area of the circle through the corners of the
// contour's bounding box (radius from the box's halved squared sides,
// truncated): about 0.5 for a disc and 2/pi for an axis-aligned square.
// 0 when that circle is smaller than 1e-5 (a single point, no point).
float circleFillRatio(const std::vector<cv::Point>& contour);

// dst = a mask of src's size and type in which every blob of src is
// replaced by its filled convex hull: the hulls of all outlines
// cv::findContours lists (RETR_LIST, holes included) filled by one
// cv::fillPoly call, whose even-odd rule leaves a hole's hull empty inside
// its blob's hull. src is never altered; dst may be src.
void fillConvexHulls(const cv::Mat& src, cv::Mat& dst);

// Draws the region bounded by `contour`, minus the `holes`, into img:
// - dense: drawDensePolygon of the contour (interior and contour 255), then
//   of each hole (interior 0, its contour pixels 255: a hole's boundary stays
//   in the region); a point p lands at p - offset. An empty img is first
//   created around the contour (background 0) and the contour's top-left
//   corner then replaces offset for the contour and every hole.
// - polygon: cv::fillPoly of the contour with 255, then of all holes with 0
//   (hole boundaries cleared as well); a point p lands at p + offset.
// An empty contour is reported and nothing is drawn in polygon mode; dense
// mode reports it through drawDensePolygon. Empty holes are skipped.
void fillContourWithHoles(cv::Mat& img, const std::vector<cv::Point>& contour,
                          const std::vector<std::vector<cv::Point>>& holes, const cv::Point& offset, bool dense);
