// Segments, fitted lines, convex quadrilaterals, polygons and rotated
// rectangles of the geometry library.
//
// A segment is a cv::Vec4f (x1, y1, x2, y2); a fitted line is a cv::Vec4f
// (vx, vy, x0, y0) as cv::fitLine gives it; rotated rectangles carry their
// angle in degrees.
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

// (b - a) x (c - a): positive when c lies clockwise of a->b on the image (y down).
float crossProduct(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c);

// True when pt lies strictly inside the quadrilateral whose four vertices run
// clockwise on the image (the order of getRotatedRectCorners). Another vertex
// count is reported; fewer than four gives false.
bool isPointInConvexQuad(const std::vector<cv::Point2f>& ptVec, const cv::Point2f& pt);

// The four corners in the order of cv::RotatedRect::points.
void getRotatedRectCorners(const cv::RotatedRect& rect, std::vector<cv::Point2f>& corners);

// Strict-interior test of a point against a rotated rectangle.
bool isPointInRotatedRect(const cv::RotatedRect& rect, const cv::Point2f& pt);

// cv::minAreaRect normalised to width >= height and an angle in [-90, 90].
cv::RotatedRect getMinAreaRect(cv::InputArray points);

// Fits a line (param 0, reps 0.1, aeps 0.01) and returns the sum of the
// points' perpendicular distances from it; DBL_MAX when the fit fails. The
// line is written through `line` when it is not null.
double fitLineResidual(const std::vector<cv::Point2f>& points, int distType, cv::Vec4f* line);

// Intersection of the carrier lines of two segments, accepted by mode:
// 1 within either segment's range, 2 within both, 3 within the second's,
// anything else always. False without touching `pt` for (nearly) parallel or
// degenerate segments; otherwise `pt` is written even when the mode refuses.
bool getSegmentIntersection(const cv::Vec4f& s1, const cv::Vec4f& s2, cv::Point2f& pt, int mode);
bool getSegmentIntersection(const cv::Point2f& p1, const cv::Point2f& p2, const cv::Point2f& p3,
                            const cv::Point2f& p4, cv::Point2f& pt, int mode);

// Appends the accepted intersections of the segment with every polygon edge
// to `pts` (not cleared first) and returns whether `pts` is non-empty.
bool getPolygonSegmentIntersections(const cv::Vec4f& segment,
                                    const std::vector<cv::Point2f>& polygon,
                                    std::vector<cv::Point2f>& pts, int mode);

// Foot of the perpendicular from pt onto the segment's carrier line.
cv::Point2f getPerpendicularFoot(const cv::Point2f& pt, const cv::Vec4f& segment);

// Distance from pt to the unbounded line through the segment.
float getPointLineDistance(const cv::Point2f& pt, const cv::Vec4f& segment);

// Crossing-number test of pt against the closed polygon; also gives the index
// of the nearest vertex (lowest index on ties) and its distance. An empty
// polygon gives false, index 0 and distance FLT_MAX.
bool isPointInPolygon(const std::vector<cv::Point2f>& polygon, const cv::Point2f& pt,
                      int& nearestIdx, double& nearestDist);

// Centre line of two roughly parallel segments, whatever their directions.
cv::Vec4f getMiddleSegment(const cv::Vec4f& s1, const cv::Vec4f& s2);

}  // namespace GeomUtils
