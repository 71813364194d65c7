// Angles of the geometry library: the dominant direction of a set of weighted
// angles, 2-D and 3-D rotation matrices, and sine and cosine in degrees that
// are exact at multiples of 90 degrees.
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

// Mean of the angles (degrees) around the strongest bin of a weighted,
// linearly interpolated histogram over [lo, hi] with the given bin width; the
// range is circular when it spans a whole turn. Result in [0, 360), or
// -FLT_MAX when there is none (range wider than 360, fewer than two bins, no
// angles, fewer weights than angles, nothing counted in any window). More
// than 2^20 bins are reported and give -FLT_MAX.
float getDominantAngle(const std::vector<float>& angles, float lo, float hi, float binWidth,
                       const std::vector<float>* weights = nullptr);

// 2x3 float matrix mapping p to scale * R(angle) * (p - center) + (dx, dy);
// in image coordinates (y down) a positive angle turns clockwise on screen.
cv::Matx23f getRotationAffine(const cv::Point2f& center, float angle, float scale, float dx,
                              float dy);

// 3x4 CV_32F matrix rotating by three Euler angles (degrees) about center and
// moving center onto target.
cv::Mat getRotationAffine3D(const cv::Vec3f& center, const cv::Vec3f& angles,
                                const cv::Vec3f& target);

// Sine and cosine of an angle in degrees, exact at multiples of 90 degrees.
double sinDeg(double angle);
double cosDeg(double angle);

}  // namespace GeomUtils

// Rotation and scaling about center, which lands on (dx, dy).
inline cv::Matx23f getRotMat(const cv::Point2f& center, float angle, float scale, float dx,
                             float dy) {
  return GeomUtils::getRotationAffine(center, angle, scale, dx, dy);
}

// Rotation and scaling about center, which stays fixed.
inline cv::Matx23f getRotMat(const cv::Point2f& center, float angle, float scale) {
  return getRotMat(center, angle, scale, center.x, center.y);
}

namespace GeomUtils {
using ::getRotMat;
}  // namespace GeomUtils
