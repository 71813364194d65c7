// Shape measures: pixel area of a dense contour, inertia ratio and doubled
// orientation from image moments, the largest circle inside a polygon,
// quadrilateral corners restarted at the corner nearest a point, and
// rectangle margins.
#pragma once

#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <vector>

namespace GeomUtils {

// Pixels inside the dense closed contour (consecutive points 8-neighbours,
// last next to first), plus the contour's own pixels when withContour is
// true. A contour with a longer step is reported and gives 0; so does an
// empty one.
int getContourPixelArea(const std::vector<cv::Point>& contour, bool withContour);

// Smallest over largest principal second moment (mu20, mu11, mu02), in
// [0, 1]; 1 for nearly isotropic moments.
float getInertiaRatio(const cv::Moments& m);

// atan2(-2 mu11, mu02 - mu20) in degrees, [-180, 180]: twice the principal
// axis angle shifted by 180 degrees.
float getMomentsAngle(const cv::Moments& m);

// Centre and radius of the largest circle inside the polygon found by a grid
// search whose window shrinks around the best centre. The radius is the
// distance to the polygon's boundary; FLT_MIN (at the bounding-box centre)
// when no grid point was inside. Fewer than three vertices leave the circle
// unchanged.
void getMaxInscribedCircle(const std::vector<cv::Point2f>& polygon, cv::Vec3f& circle);

// The first four corners restarted at the first corner nearest pt (integer
// points compare truncated distances). Fewer than four points are returned
// unchanged.
template <typename T>
std::vector<cv::Point_<T>> _reorderQuadByNearest(const std::vector<cv::Point_<T>>& quad,
                                                 const cv::Point_<T>& pt);

// (x - m, y - m, width + 2m, height + 2m), each field saturated to int.
cv::Rect expandRect(const cv::Rect& rect, int m);
// (x, y, width + 2m, height + 2m), each field saturated to int.
cv::Rect growRectSize(const cv::Rect& rect, int m);

}  // namespace GeomUtils
