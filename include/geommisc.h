// Small rectangle helpers of the geometry library.
#pragma once

#include "mrcore.h"

#include <string>
#include <vector>

namespace GeomUtils {

// Window of odd size centred on `center`, clipped to the image part from
// (x0, y0) to its right and bottom edges; even sizes are reported.
cv::Rect getCenteredRect(const cv::Mat& img, const cv::Point& center, const cv::Size& rectSize,
                         int x0, int y0);

// Rectangle from a text file of four numbers x, y, width, height (truncated
// to int); (0, 0, 0, 0) when the file cannot be read, holds fewer than four
// numbers, or a number is not finite or outside the int range.
cv::Rect readRectFromFile(const std::string& path);

// The first four corners of the quadrilateral restarted at the one nearest
// pt (integer points compare truncated distances); fewer than four points
// are returned unchanged.
std::vector<cv::Point> reorderQuadByNearest(const std::vector<cv::Point>& quad, const cv::Point& pt);
std::vector<cv::Point2f> reorderQuadByNearest(const std::vector<cv::Point2f>& quad,
                                              const cv::Point2f& pt);

}  // namespace GeomUtils
