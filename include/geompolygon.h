// Polygons as vertex lists: chains facing a point or another polygon,
// vertices visible from a line, nearest or farthest vertex pairs, extreme
// caliper points, and the reduction of a convex hull to a few corners.
//
// Polygons are std::vector<cv::Point2f> in vertex order. Functions with
// output vectors append to them unless they say otherwise; the in/out forms
// replace the caller's vector by the result.
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

// Appends points[index] for every index, in order, and returns the number of
// indices. An index outside the points is reported; then nothing is appended
// and 0 is returned.
int getPointsByIndex(const std::vector<cv::Point2f>& points, const std::vector<int>& indices,
                     std::vector<cv::Point2f>& out);

// With lo = min(i, j) and hi = max(i, j): chain1 gains vertices lo..hi, chain2
// vertices 0..lo followed by hi..n-1. An index outside the polygon is
// reported and both chains stay as they were.
void splitPolygon(const std::vector<cv::Point2f>& polygon, int i, int j,
                  std::vector<cv::Point2f>& chain1, std::vector<cv::Point2f>& chain2);

// Replaces the polygon by its chain between the two vertices that join pt on
// the hull of polygon + pt, the one whose centroid is nearer pt (the second
// chain on a tie). False, polygon unchanged, for fewer than three vertices or
// a point inside the polygon's hull.
bool getFacingChain(std::vector<cv::Point2f>& polygon, const cv::Point2f& pt);

// Replaces each polygon by its chain between the bridge vertices of their
// common hull that faces the other. False, both unchanged, when neither has
// more than two vertices or the common hull does not switch between the two
// polygons exactly twice.
bool getFacingChains(std::vector<cv::Point2f>& polygon1, std::vector<cv::Point2f>& polygon2);

// Keeps the vertices whose perpendicular to the line (x1, y1, x2, y2) crosses
// no edge of the open chain of vertices, other than the edges at the vertex
// and the ones next to them. The last vertex is never kept. Always true.
bool getVisibleVertices(std::vector<cv::Point2f>& clippedPloyVec, const cv::Vec4f& line);

// Index and distance of the nearest (the first of equal minima) or farthest
// (the last of equal maxima) point to pt. No points: index -1 and +infinity.
void getExtremePoint(const cv::Point2f& pt, const std::vector<cv::Point2f>& points, int& index,
                     double& distance, bool nearest);

// The nearest or farthest vertex pair of two polygons, searched on the chains
// between their separating tangents. False, outputs untouched, when either
// polygon is empty or the tangents cannot be found (overlapping polygons).
bool getPolygonVertexPair(const std::vector<cv::Point2f>& polygon1,
                          const std::vector<cv::Point2f>& polygon2, int& index1, int& index2,
                          bool nearest);

// The point nearest pt on the two edges at vertex j of the closed polygon,
// when nearer than `distance`; otherwise vertex j. An index outside the
// polygon is reported and gives pt itself.
cv::Point2f getNearestPointNearVertex(const cv::Point2f& pt, const std::vector<cv::Point2f>& polygon,
                                      int j, double distance);

// The two vertices of the largest caliper height of the common convex hull,
// when either set has more than two points. Otherwise, or when the common
// hull has fewer than three vertices or is collinear, a and b are untouched.
void getMaxCaliperPoints(const std::vector<cv::Point2f>& set1, const std::vector<cv::Point2f>& set2,
                         cv::Point2f& a, cv::Point2f& b);

// ---------------------------------------------------------------------------
// Convex polygon reduction

// The convex hull of the points reduced to `count` vertices by removing, one
// at a time, the vertex whose triangle with its current neighbours is the
// smallest. True when out holds `count` vertices; a count below 3 or above
// the hull's vertex count gives the hull itself and false, an empty input an
// empty out and false.
bool approxConvexPolygon(const std::vector<cv::Point>& points, std::vector<cv::Point>& out,
                         bool clockwise, int count);
bool approxConvexPolygon(const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& out,
                         bool clockwise, int count);
// approxConvexPolygon with four vertices.
bool approxConvexQuad(const std::vector<cv::Point>& points, std::vector<cv::Point>& out, bool clockwise);
bool approxConvexQuad(const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& out,
                      bool clockwise);

// The body of both (T is int or float).
template <typename T>
bool _approxConvexPolygon(const std::vector<cv::Point_<T>>& points, std::vector<cv::Point_<T>>& out,
                          int count, bool clockwise);

// Visvalingam-Whyatt reduction of poly to n vertices, in poly's order. The
// candidates are tried in the order 1 .. size-2, then (closed) 0 and size-1;
// among equal smallest areas the first met in the current candidate order
// goes. Integer areas are whole numbers (halves rounded to even). An open
// polyline keeps both end vertices. n at most 2 or not below poly's size
// gives a copy of poly. T is int or float.
template <typename T>
void _approxPolyVSV(const std::vector<cv::Point_<T>>& poly, std::vector<cv::Point_<T>>& out, int n,
                    bool closed);

}  // namespace GeomUtils
