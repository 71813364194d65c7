// Circles of the geometry library: closed-form circle and line
// intersections, least-squares meeting points of lines, circles through and
// around points, and the external common tangents of two circles.
//
// A circle is (centre x, centre y, radius); a line through two points is
// (x1, y1, x2, y2), taken as the infinite line.
#pragma once

#include "mrcore.h"

#include <utility>
#include <vector>

namespace GeomUtils {

// Meeting points of two circles; returns how many of out1, out2 were written
// (0, 1 or 2). Two points come with out1 on the side of negative y for
// centres on a horizontal line; internal tangency gives two equal points.
// Coincident circles have no point pair and give 0.
int intersectCircles(const cv::Vec3f& c1, const cv::Vec3f& c2, cv::Point2f& out1, cv::Point2f& out2);
int intersectCircles(const cv::Vec3d& c1, const cv::Vec3d& c2, cv::Point2d& out1, cv::Point2d& out2);

// Meeting points of the infinite line through the two points with a circle
// (0, 1 or 2 written). Computed in double; a line of two equal points gives 0.
int intersectLineCircle(const cv::Vec4f& line, const cv::Vec3f& circle, cv::Point2f& out1, cv::Point2f& out2);
int intersectLineCircle(const cv::Vec4d& line, const cv::Vec3d& circle, cv::Point2d& out1, cv::Point2d& out2);

// The point minimising the sum of squared projections (n_i . (x - p_i))^2 over
// the lines through linePnts[i] with normals lineNorms[i] (the normal's
// length weights its line). Sizes that differ are reported and give (0, 0); a
// singular system gives (0, 0).
cv::Point2f leastSquaresIntersection(const std::vector<cv::Point2f>& linePnts,
                                     const std::vector<cv::Vec2f>& lineNorms);
// The same for lines through the points with the given directions.
cv::Point2f leastSquaresIntersectionByAngles(const std::vector<cv::Point2f>& points,
                                             const std::vector<float>& angles, bool degrees);
// The same for the carrier lines of segments, each through its midpoint;
// zero-length segments take no part.
cv::Point2f leastSquaresIntersectionOfSegments(const std::vector<cv::Vec4f>& segments);

// Perpendicular distance from q to the line through p with direction angle a
// (degrees). The second angle takes no part.
double distanceToLineByAngle(const cv::Point2f& p, float a, const cv::Point2f& q, float unusedAngle);

// Whether p lies in or on the circle.
bool isPointInCircle(const cv::Vec3f& circle, const cv::Point2f& p);
// The circle on the diameter p-q.
cv::Vec3f getDiameterCircle(const cv::Point2f& p, const cv::Point2f& q);
// The smallest circle holding the three points.
cv::Vec3f getThreePointCircle(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& p2);
// Minimum enclosing circle (randomised incremental over the convex hull, with
// the runtime's rand). A single point gives radius 1; an empty set leaves
// `circle` untouched.
void getMinEnclosingCircle(const std::vector<cv::Point2f>& points, cv::Vec3f& circle);

using TangentSegment = std::pair<cv::Point2d, cv::Point2d>;
// The two external common tangents of two circles, each as (touching point on
// the larger circle, touching point on the other). Nested circles or equal
// centres give non-numbers.
void getCircleTangents(const cv::Vec3d& c0, const cv::Vec3d& c1, TangentSegment& t0, TangentSegment& t1);

}  // namespace GeomUtils
