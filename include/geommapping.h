// Similarity parameters (rotation, uniform scale, translation) that carry one
// located direction onto another, point-set mapping matrices and the warp of
// an image onto a quadrilateral.
//
// A similarity maps x to scale * R(angle) * x + (tx, ty), with R(angle) =
// [[cos, -sin], [sin, cos]] and angle in degrees in [0, 360).
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

// Maps the vector p0->p1 onto q0->q1 and p0 onto q0. The scale is the ratio of
// the two vectors' lengths (infinite for a zero-length p0->p1).
void getSimilarityParams(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& q0,
                         const cv::Point2f& q1, double& tx, double& ty, double& angle, double& scale);
// The same with each side measured from its own origin:
// getSimilarityParams(a1 - o1, a2 - o1, b1 - o2, b2 - o2).
void getSimilarityParamsFromPoints(const cv::Point2f& o1, const cv::Point2f& a1, const cv::Point2f& a2,
                                   const cv::Point2f& o2, const cv::Point2f& b1, const cv::Point2f& b2,
                                   double& tx, double& ty, double& angle, double& scale);
// The ray from p0 in direction a (degrees) onto the ray from q0 in direction b.
void getSimilarityParamsFromRays(const cv::Point2f& p0, float a, const cv::Point2f& q0, float b, double& tx,
                                 double& ty, double& angle, double& scale);
// getSimilarityParamsFromRays(p - o1, a, q - o2, b).
void getSimilarityParamsFromRaysAt(const cv::Point2f& o1, const cv::Point2f& p, float a, const cv::Point2f& o2,
                                   const cv::Point2f& q, float b, double& tx, double& ty, double& angle,
                                   double& scale);
// As the rays, with the second direction `length` long.
void getSimilarityParamsFromScaledRays(const cv::Point2f& p0, float a, const cv::Point2f& q0, float b, float length,
                                       double& tx, double& ty, double& angle, double& scale);
// getSimilarityParamsFromScaledRays(p - o1, a, q - o2, b, length).
void getSimilarityParamsFromScaledRaysAt(const cv::Point2f& o1, const cv::Point2f& p, float a,
                                         const cv::Point2f& o2, const cv::Point2f& q, float b, float length,
                                         double& tx, double& ty, double& angle, double& scale);
// Rotation between the pairs (a0, a1) and (b0, b1) by the rigid solver: the
// angle in [0, 180] (the sense is lost: +30 and -30 both give 30), the scale
// 1 / |first row of the rotation| (1 for a non-degenerate pair), and (cx, cy)
// the midpoint of b0 and b1. A vanishing pair gives angle 0 and scale 1.
void getRotationFromPointPairs(const cv::Point2f& a0, const cv::Point2f& a1, const cv::Point2f& b0,
                               const cv::Point2f& b1, double& cx, double& cy, double& angle, double& scale);

enum EnumPntsMappingType {
  PntMapTypeAffine = 0,  // least-squares affine
  PntMapTypeRigid = 1,   // rotation and translation
  PntMapTypeHomo = 2,    // homography
};

// 3x3 CV_64F matrix mapping src onto dst. The affine and rigid kinds use the
// transform solver (which raises for an empty set). The homography (also the
// fallback of an unknown type, which is reported) is an empty matrix for
// fewer than four pairs, sets of unequal length or when none is found.
cv::Mat getPointsMappingMat(const std::vector<cv::Point2d>& src, const std::vector<cv::Point2d>& dst, int type);

// The image warped so that its corners (top-left, top-right, bottom-right,
// bottom-left) land on the four quad points, at the image's size. The shared
// empty matrix for an empty image; an empty matrix, after a report, when the
// quad is not four finite points, no homography is found or the warp refuses
// the flags.
cv::Mat warpToQuad(const cv::Mat& image, const std::vector<cv::Point2f>& quad, int flags, int borderMode,
                   const cv::Scalar& borderValue);

}  // namespace GeomUtils
