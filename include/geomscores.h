// Shape scores of the geometry library: how two shapes relate (rotated
// rectangle overlap, collinearity, segment separation, circle containment,
// parallelism), and two tests of the shape of a one-row profile.
#pragma once

#include "mrcore.h"

namespace GeomUtils {

// Intersection type of cv::rotatedRectangleIntersection (0 none, 1 partial,
// 2 one inside the other); ratio1 and ratio2 are the parts of r1 and r2 that
// the overlap covers.
int getRotatedRectOverlap(const cv::RotatedRect& r1, const cv::RotatedRect& r2, double& ratio1, double& ratio2);

// 1 for collinear points, falling to 0 for a right angle (about 0.134 for an
// equilateral triangle). The tolerance is accepted and has no effect.
float getCollinearityScore(const cv::Point2f& p, const cv::Point2f& q, const cv::Point2f& r, float tolerance);

// Mean separation of two segments (area spanned over mean length); 0 when the
// tolerance is at least that.
float getSegmentSeparationScore(const cv::Vec4f& s1, const cv::Vec4f& s2, float tolerance);

// How centred one circle lies strictly inside the other: 1 concentric, towards
// 0 at the rim, 0 for crossing or separate circles; 1 when within tolerance.
float getCircleContainmentScore(const cv::Vec3f& c1, const cv::Vec3f& c2, float tolerance);

// 1 for parallel segments, 0 for perpendicular ones; 1 when the normalised
// angle is within tolerance.
float getParallelismScore(const cv::Vec4f& s1, const cv::Vec4f& s2, float tolerance);

// Whether a one-row profile rises to its middle and falls after it, allowing
// steps against the trend up to the tolerance. An empty profile is reported
// and gives false.
bool isHillProfile(const cv::Mat& profile, double tolerance);

// Whether every sample lies strictly within the tolerance of the profile's
// mean. An empty profile is reported and gives false.
bool isFlatProfile(const cv::Mat& profile, double tolerance);

}  // namespace GeomUtils
