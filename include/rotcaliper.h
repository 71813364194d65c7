// Rotating calipers over convex polygons: the largest caliper height and the
// minimum-area rectangle of one polygon, and the separating common tangents
// of two polygons.
//
// Polygons are convex, vertices in hull order (either orientation), without
// repeated consecutive vertices.
#pragma once

#include "mrcore.h"

#include <vector>

namespace GeomUtils {

// Sweeps a caliper around the polygon. Mode 0: out[0] = the largest height of
// the caliper laid flush against an edge; when indexVec is given, the two
// vertex indices of that height are appended (the vertex opposite the edge
// first), (-1, -1) when no height was positive. Mode 1: out[0..5] = a corner
// of the minimum-area rectangle and its two edge vectors. Raises the OpenCV
// error "orientation != 0" for a polygon without orientation (fewer than
// three distinct vertices, all collinear, or no vertex at all).
void rotatingCalipers(const cv::Point2f* points, int n, int mode, std::vector<int>* indexVec,
                      float* out);

// The vertex pair of the largest caliper height and, when distance is given,
// that height. (-1, -1) and 0 when no height was positive. The caliper's
// error for a polygon without orientation is passed on.
void getMaxCaliperPair(const std::vector<cv::Point2f>& poly, int& i1, int& i2,
                       float* distance = nullptr);

// 1 when both neighbours lie on the non-negative side of the direction through
// current (next strictly), -1 when both lie on the non-positive side (next
// strictly), otherwise 0.
int sideOfNeighbours(const cv::Point2f& prev, const cv::Point2f& cur, const cv::Point2f& next,
                     float dx, float dy);

// Appends, for every contact of two parallel support lines rotated around P
// and Q that leaves the polygons on opposite sides of the line through the
// two contact vertices, the vertex index of P to iPs and that of Q to iQs.
// Nothing is appended for an empty polygon or when no such line exists.
void rotatingCalipersTangents(const cv::Point2f* P, const cv::Point2f* Q, int n, int m,
                              std::vector<int>& iPs, std::vector<int>& iQs);

// rotatingCalipersTangents over two vectors.
void getSeparatingTangents(const std::vector<cv::Point2f>& P, const std::vector<cv::Point2f>& Q,
                           std::vector<int>& iPs, std::vector<int>& iQs);

}  // namespace GeomUtils
