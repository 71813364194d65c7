// Views of an image around a point or a contour, sums over rectangles,
// closing of blobs along their contours, contour pixel areas, aspect ratios
// and the distance of two HSV colours.
#pragma once

#include "mrcore.h"

#include <vector>

// View (sharing img's pixels) of the square of side 2a + 1 centred on pt,
// clipped to the image; 0 x 0 when nothing of it lies inside.
cv::Mat cropAroundPoint(const cv::Mat& img, const cv::Point& pt, int a);

// View of the contour's bounding box widened by m on every side, clipped to
// the image; 0 x 0 when nothing of it lies inside.
cv::Mat cropAroundContour(const cv::Mat& img, std::vector<cv::Point> contour, int m);

// First channel of cv::sum over img(rect); OpenCV raises its range error for
// a rectangle reaching outside the image.
double sumInRect(const cv::Mat& img, const cv::Rect& rect);

// Closes the CV_8UC1 mask img along each contour and ORs the result into img.
// Per contour, b = trunc(larger side of its cv::minAreaRect * factor); its
// bounding box widened by 1.5 b left and up and by 3 b in size is clipped to
// x, y >= 0, width <= cols - x - 1 and height <= rows - y - 1 (so the last
// column and row are never taken), closed with a b x 1 kernel of ones (b = 0:
// OpenCV's 3 x 3) and pasted one pixel up and left of where it was cut (at
// most to 0). Every patch is cut from the unchanged img. A contour whose patch
// is empty is skipped; one whose b is negative, NaN or beyond INT_MAX / 4 is
// reported and skipped.
void closeAroundContours(cv::Mat& img, const std::vector<std::vector<cv::Point>>& contours, float factor);

// Area plus closed arc length of the contour; 1 for one point, 0 for none.
float contourPixelArea(const std::vector<cv::Point>& contour);

// Longer side over shorter side (>= 1; 1 for a square); 0 when the shorter
// side is below 1e-6.
double aspectRatio(const cv::Size& size);

// Euclidean distance of two 8-bit HSV colours (hue 0..179) on the colour cone
// (angle h * 2 * 0.01745, radius s * v / 255 * 2, height v), in single
// precision: 0 for equal values at saturation 0, about 1020 for opposite hues
// at full saturation and value.
double hsvDistance(const cv::Vec3b& p, const cv::Vec3b& q);
