// Points and point sets mapped through affine and projective matrices.
// The in-place forms keep the vector's size and order.
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

cv::Point2f transformPoint(const cv::Point2f& pt, const cv::Matx23f& m);
cv::Point3f transformPoint(const cv::Point3f& pt, const cv::Matx34f& m);

void transformPoints(std::vector<cv::Point2f>& pts, const cv::Matx23f& m);
// Maps x and y of every point; z is kept.
void transformPoints(std::vector<cv::Point3f>& pts, const cv::Matx23f& m);
void transformPoints(std::vector<cv::Point3f>& pts, const cv::Matx34f& m);
// Projective map of (x, y, 1); W = 0 is not tested.
void transformPoints(std::vector<cv::Point2d>& pts, const cv::Matx33d& h);
// A single-channel 2x3 (affine) or 3x3 (projective) matrix of any depth;
// other shapes print a message and leave the points unchanged.
void transformPoints(std::vector<cv::Point2d>& pts, const cv::Mat& transform);
// dst becomes src mapped point by point (dst may be src).
void transformPoints(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>& dst,
                     const cv::Matx23f& m);

}  // namespace GeomUtils
