// Least-squares planar transforms between two point sets, pair by pair:
// a general affine map and a rigid map (rotation and translation, no scale),
// both as 3x3 homogeneous matrices with (0, 0, 1) as last row.
//
// Only the first min(|vec0|, |vec1|) pairs take part; all pairs weigh the
// same. The result is H = T(cq) * L * T(-cp) for the centroids cp of vec0 and
// cq of vec1 and the model's linear part L. An empty set raises cv::Exception
// (the failed matrix-conversion assertion), which reaches the caller.
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

// Absolute per-coordinate tolerance of the self-check.
constexpr double M_LOW_TOLERANCE = 1e-6;

// Affine map minimising sum |M a_i - b_i|^2 over the centred pairs; a source
// set whose 2x2 scatter has an exactly zero determinant gives M = 0 (every
// point onto the target centroid).
cv::Matx33d solveAffineTransform(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1);

// Rotation by atan2(sum of cross products, sum of dot products) of the
// centred pairs; the rotation is not normalised below a norm of 1e-6 (so
// vanishing centred sets give R = 0). When `rotation` is not null it receives
// the 3x3 CV_64F rotation part without translation.
cv::Matx33d solveRigidTransform(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1,
                                cv::Mat* rotation = nullptr);

// True when ret maps every vec0[i] (projectively) within `tolerance` of
// vec1[i] in x and in y; a difference that is not a number fails. True for
// empty sets.
bool cmpPointVec(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1,
                 const cv::Matx33d& ret, double tolerance);

// Self-check of both solvers on fixed and random cases; each failed check is
// reported and the check goes on.
void checkTransSolver();

}  // namespace GeomUtils
