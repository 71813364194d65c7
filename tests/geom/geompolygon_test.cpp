#include "geomhelpers.h"
#include "geompolygon.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

using Pts = std::vector<cv::Point2f>;
using IPts = std::vector<cv::Point>;

// ---------------------------------------------------------------------------
// Convex polygon reduction

template <typename T>
std::vector<cv::Point_<T>> reduce(const std::vector<cv::Point_<T>>& poly, int n, bool closed = true) {
  std::vector<cv::Point_<T>> out{{T(-1), T(-1)}};
  _approxPolyVSV(poly, out, n, closed);
  return out;
}

TEST(ApproxPolyVSV, PartSequences) {
  const IPts pentagon{{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}};
  EXPECT_EQ(reduce(pentagon, 4), (IPts{{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
  const Pts pentagonF{{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}};
  EXPECT_EQ(reduce(pentagonF, 4), (Pts{{0, 0}, {4, 0}, {4, 4}, {0, 4}}));

  // Six equal areas: the candidate order and the swapping scan decide.
  const IPts hexagon{{1, 0}, {3, 0}, {4, 2}, {3, 4}, {1, 4}, {0, 2}};
  EXPECT_EQ(reduce(hexagon, 5), (IPts{{1, 0}, {4, 2}, {3, 4}, {1, 4}, {0, 2}}));
  EXPECT_EQ(reduce(hexagon, 4), (IPts{{1, 0}, {4, 2}, {1, 4}, {0, 2}}));
}

TEST(ApproxPolyVSV, IntegerAreasRoundHalvesToEven) {
  // Areas 1.5, 2, 3.5, 2, 2: as integers vertex 0 ties with vertex 1 at 2 and
  // vertex 1 goes, being first in the candidate order; as floats vertex 0 goes.
  const IPts poly{{2, 2}, {4, 3}, {2, 4}, {3, 0}, {3, 4}};
  EXPECT_EQ(reduce(poly, 4), (IPts{{2, 2}, {2, 4}, {3, 0}, {3, 4}}));
  Pts polyF;
  for (const cv::Point& p : poly) polyF.emplace_back(p);
  EXPECT_EQ(reduce(polyF, 4), (Pts{{4, 3}, {2, 4}, {3, 0}, {3, 4}}));
}

TEST(ApproxPolyVSV, CountsOutsideTheRangeCopyAndOpenFormKeepsEnds) {
  const IPts hexagon{{1, 0}, {3, 0}, {4, 2}, {3, 4}, {1, 4}, {0, 2}};
  for (int n : {-1, 0, 2, 6, 7}) EXPECT_EQ(reduce(hexagon, n), hexagon) << n;
  // Open polyline: the two ends stay and `n` points come out.
  const IPts line{{0, 0}, {1, 0}, {2, 3}, {3, 3}, {4, 0}, {5, 0}};
  const IPts open3 = reduce(line, 3, false);
  ASSERT_EQ(open3.size(), 3u);
  EXPECT_EQ(open3.front(), cv::Point(0, 0));
  EXPECT_EQ(open3.back(), cv::Point(5, 0));
  EXPECT_EQ(reduce(line, 5, false), (IPts{{0, 0}, {2, 3}, {3, 3}, {4, 0}, {5, 0}}));
  // The output may be the input.
  IPts same = hexagon;
  _approxPolyVSV(same, same, 4, true);
  EXPECT_EQ(same, (IPts{{1, 0}, {4, 2}, {1, 4}, {0, 2}}));
}

TEST(ApproxConvexPolygon, HullCountsAndEmptyInput) {
  const IPts corners{{0, 0}, {10, 0}, {10, 6}, {0, 6}};
  IPts pts = corners;
  for (int i = 1; i < 10; ++i) pts.emplace_back(i, (i * 7) % 5 + 1);
  pts.emplace_back(5, 0);  // on an edge: not a hull vertex
  for (bool clockwise : {false, true}) {
    IPts hull;
    cv::convexHull(corners, hull, clockwise, true);
    IPts out;
    EXPECT_TRUE(approxConvexQuad(pts, out, clockwise));
    EXPECT_EQ(out, hull);
    EXPECT_TRUE(approxConvexPolygon(pts, out, clockwise, 4));
    EXPECT_EQ(out, hull);
    // Count 2 or above the hull's vertex count: the hull and false.
    EXPECT_FALSE(approxConvexPolygon(pts, out, clockwise, 2));
    EXPECT_EQ(out, hull);
    EXPECT_FALSE(approxConvexPolygon(pts, out, clockwise, 5));
    EXPECT_EQ(out, hull);
  }

  // The hull of 5 is reduced to 4 in the hull's own order.
  const Pts house{{0, 0}, {4, 0}, {4, 4}, {2, 4.5f}, {0, 4}};
  Pts outF;
  EXPECT_TRUE(approxConvexQuad(house, outF, true));
  ASSERT_EQ(outF.size(), 4u);
  EXPECT_TRUE(std::find(outF.begin(), outF.end(), cv::Point2f(2, 4.5f)) == outF.end());

  // Empty input: refused before the hull (OpenCV raises on it).
  IPts out{{1, 1}};
  EXPECT_FALSE(approxConvexQuad(IPts{}, out, true));
  EXPECT_TRUE(out.empty());
  outF = {{1, 1}};
  EXPECT_FALSE(approxConvexPolygon(Pts{}, outF, false, 3));
  EXPECT_TRUE(outF.empty());
  EXPECT_FALSE(approxConvexQuad(IPts{{3, 4}}, out, true));
  EXPECT_EQ(out, (IPts{{3, 4}}));
}

TEST(ApproxConvexPolygon, RandomHullsReduceToSubsequences) {
  cv::RNG rng(109);
  for (int trial = 0; trial < 200; ++trial) {
    Pts pts;
    const int n = rng.uniform(5, 60);
    for (int i = 0; i < n; ++i) pts.emplace_back(rng.uniform(-100.f, 100.f), rng.uniform(-50.f, 50.f));
    const bool clockwise = trial % 2 == 0;
    Pts hull, out;
    cv::convexHull(pts, hull, clockwise, true);
    const bool ok = approxConvexQuad(pts, out, clockwise);
    if (hull.size() < 4) {
      EXPECT_FALSE(ok);
      continue;
    }
    EXPECT_TRUE(ok);
    ASSERT_EQ(out.size(), 4u);
    // Each output vertex appears in the hull after the previous one.
    size_t pos = 0;
    for (const cv::Point2f& p : out) {
      while (pos < hull.size() && hull[pos] != p) ++pos;
      ASSERT_LT(pos, hull.size()) << trial;
      ++pos;
    }
  }
}

// ---------------------------------------------------------------------------
// Chains and vertex pairs

const Pts kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};

TEST(PolygonChains, PointsByIndexAndSplit) {
  const Pts hexagon{{0, 0}, {1, 0}, {2, 1}, {2, 2}, {1, 3}, {0, 2}};
  Pts out{{9, 9}};
  EXPECT_EQ(getPointsByIndex(hexagon, {3, 0, 3}, out), 3);
  EXPECT_EQ(out, (Pts{{9, 9}, {2, 2}, {0, 0}, {2, 2}}));

  Pts chain1, chain2;
  splitPolygon(hexagon, 4, 1, chain1, chain2);
  EXPECT_EQ(chain1, (Pts{hexagon[1], hexagon[2], hexagon[3], hexagon[4]}));
  EXPECT_EQ(chain2, (Pts{hexagon[0], hexagon[1], hexagon[4], hexagon[5]}));

  // An index outside the polygon is reported and nothing is written.
  ReportCapture cap;
  EXPECT_EQ(getPointsByIndex(hexagon, {0, 6}, out), 0);
  EXPECT_EQ(getPointsByIndex(hexagon, {-1}, out), 0);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(cap.count(), 2u);
  chain1.clear();
  chain2.clear();
  splitPolygon(hexagon, 1, 6, chain1, chain2);
  splitPolygon(Pts{}, 0, 0, chain1, chain2);
  EXPECT_TRUE(chain1.empty());
  EXPECT_TRUE(chain2.empty());
  EXPECT_EQ(cap.count(), 4u);
}

TEST(PolygonChains, FacingChainOfPoint) {
  struct Case {
    cv::Point2f pt;
    bool ok;
    Pts expected;
  };
  const Case cases[] = {
      {{5, 5}, false, kSquare},                        // inside: unchanged
      {{10, 5}, false, kSquare},                       // on an edge: not a hull vertex
      {{20, 5}, true, {{10, 0}, {10, 10}}},            // chain1 is the near one
      {{-10, 5}, true, {{0, 0}, {0, 10}}},             // chain2 is the near one
      {{20, -20}, true, {{0, 0}, {10, 0}, {10, 10}}},  // a corner region
  };
  for (const Case& c : cases) {
    Pts poly = kSquare;
    EXPECT_EQ(getFacingChain(poly, c.pt), c.ok) << c.pt;
    EXPECT_EQ(poly, c.expected) << c.pt;
  }
  Pts two{{0, 0}, {1, 0}};
  EXPECT_FALSE(getFacingChain(two, {5, 5}));
  EXPECT_EQ(two.size(), 2u);
}

TEST(PolygonChains, FacingChainsOfTwoPolygons) {
  Pts a{{0, 0}, {1, 0}, {2, 0.5f}, {1, 1}, {0, 1}, {-1, 0.5f}};
  Pts b{{3, -1}, {4, -1}, {5, 0.5f}, {4, 2}, {3, 2}, {2.5f, 0.5f}};
  ASSERT_TRUE(getFacingChains(a, b));
  EXPECT_EQ(a, (Pts{{0, 0}, {1, 0}, {2, 0.5f}, {1, 1}, {0, 1}}));
  EXPECT_EQ(b, (Pts{{3, -1}, {3, 2}, {2.5f, 0.5f}}));

  // Two squares side by side keep the chains through their facing sides.
  Pts s1{{0, 1}, {0, 0}, {1, 0}, {1, 1}};
  Pts s2{{4, 0}, {4, 1}, {3, 1}, {3, 0}};
  ASSERT_TRUE(getFacingChains(s1, s2));
  EXPECT_TRUE(std::find(s1.begin(), s1.end(), cv::Point2f(1, 0)) != s1.end());
  EXPECT_TRUE(std::find(s1.begin(), s1.end(), cv::Point2f(1, 1)) != s1.end());
  EXPECT_TRUE(std::find(s2.begin(), s2.end(), cv::Point2f(3, 0)) != s2.end());
  EXPECT_TRUE(std::find(s2.begin(), s2.end(), cv::Point2f(3, 1)) != s2.end());

  // Interleaved: the common hull switches four times.
  const Pts wide{{-10, 0}, {0, -1}, {10, 0}, {0, 1}};
  const Pts tall{{0, -10}, {1, 0}, {0, 10}, {-1, 0}};
  Pts w = wide, t = tall;
  EXPECT_FALSE(getFacingChains(w, t));
  EXPECT_EQ(w, wide);
  EXPECT_EQ(t, tall);
  // One polygon inside the other's hull: no switch at all.
  Pts outer = kSquare, inner{{4, 4}, {6, 4}, {5, 6}};
  EXPECT_FALSE(getFacingChains(outer, inner));
  EXPECT_EQ(outer, kSquare);
  // Neither has more than two vertices.
  Pts p2{{0, 0}, {1, 0}}, q2{{5, 0}, {6, 1}};
  EXPECT_FALSE(getFacingChains(p2, q2));
  EXPECT_EQ(p2.size(), 2u);
}

TEST(PolygonChains, VisibleVertices) {
  // Seen from the x axis, vertex 0 is hidden by the edge (10, 2)-(2, 2) and
  // vertex 4 by the same edge; the last vertex is never kept.
  Pts chain{{4, 5}, {10, 5}, {10, 2}, {2, 2}, {3, 8}, {5, 9}};
  EXPECT_TRUE(getVisibleVertices(chain, cv::Vec4f(0, 0, 10, 0)));
  EXPECT_EQ(chain, (Pts{{10, 5}, {10, 2}, {2, 2}}));
  Pts none;
  EXPECT_TRUE(getVisibleVertices(none, cv::Vec4f(0, 0, 10, 0)));
  EXPECT_TRUE(none.empty());
  Pts one{{1, 1}};
  EXPECT_TRUE(getVisibleVertices(one, cv::Vec4f(0, 0, 10, 0)));
  EXPECT_TRUE(one.empty());
}

TEST(PolygonChains, ExtremePoint) {
  const Pts pts{{3, 4}, {6, 8}, {3, 4}};
  struct Case {
    Pts points;
    bool nearest;
    int index;
    double distance;
  };
  const Case cases[] = {
      {pts, true, 0, 5.0},
      {pts, false, 1, 10.0},
      {{{3, 4}, {-4, 3}, {0, 5}}, true, 0, 5.0},   // the first of equal minima
      {{{3, 4}, {-4, 3}, {0, 5}}, false, 2, 5.0},  // the last of equal maxima
      {{}, true, -1, std::numeric_limits<double>::infinity()},
      {{}, false, -1, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    int index = 99;
    double distance = -1;
    getExtremePoint({0, 0}, c.points, index, distance, c.nearest);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(distance, c.distance);
  }
}

TEST(PolygonChains, NearestPointNearVertex) {
  EXPECT_EQ(getNearestPointNearVertex({5, 1}, kSquare, 0, std::sqrt(26.0)), cv::Point2f(5, 0));
  EXPECT_EQ(getNearestPointNearVertex({5, 1}, kSquare, 0, 0.5), cv::Point2f(0, 0));
  EXPECT_EQ(getNearestPointNearVertex({1, 5}, kSquare, 0, 100.0), cv::Point2f(0, 5));  // closing edge
  EXPECT_EQ(getNearestPointNearVertex({9, 12}, kSquare, 3, 100.0), cv::Point2f(9, 10));
  EXPECT_EQ(getNearestPointNearVertex({-5, -5}, kSquare, 0, 100.0), cv::Point2f(0, 0));  // beyond both edges
  ReportCapture cap;
  EXPECT_EQ(getNearestPointNearVertex({5, 1}, kSquare, 4, 100.0), cv::Point2f(5, 1));
  EXPECT_EQ(getNearestPointNearVertex({5, 1}, Pts{}, 0, 100.0), cv::Point2f(5, 1));
  EXPECT_EQ(cap.count(), 2u);
}

TEST(PolygonVertexPair, TwoSquares) {
  const Pts a{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Pts b{{3, 0}, {4, 0}, {4, 1}, {3, 1}};
  int i1 = -1, i2 = -1;
  ASSERT_TRUE(getPolygonVertexPair(a, b, i1, i2, true));
  ASSERT_GE(i1, 0);
  ASSERT_LT(i1, 4);
  ASSERT_GE(i2, 0);
  ASSERT_LT(i2, 4);
  EXPECT_FLOAT_EQ(getDistance(a[i1], b[i2]), 2.f);
  i1 = i2 = -1;
  ASSERT_TRUE(getPolygonVertexPair(a, b, i1, i2, false));
  ASSERT_GE(i1, 0);
  ASSERT_LT(i1, 4);
  ASSERT_GE(i2, 0);
  ASSERT_LT(i2, 4);
  EXPECT_GT(getDistance(a[i1], b[i2]), 2.f);
}

TEST(PolygonVertexPair, RandomSeparatedPolygonsNearestPair) {
  cv::RNG rng(119);
  for (int trial = 0; trial < 300; ++trial) {
    Pts a, b;
    const float gap = rng.uniform(5.f, 40.f);
    for (int i = 0; i < rng.uniform(3, 12); ++i) a.emplace_back(rng.uniform(-20.f, 0.f), rng.uniform(-20.f, 20.f));
    for (int i = 0; i < rng.uniform(3, 12); ++i) b.emplace_back(rng.uniform(gap, gap + 20.f), rng.uniform(-20.f, 20.f));
    Pts ha, hb;
    cv::convexHull(a, ha, trial % 2 == 0, true);
    cv::convexHull(b, hb, trial % 3 == 0, true);
    if (ha.size() < 3 || hb.size() < 3) continue;
    double brute = 1e30;
    for (const auto& p : ha)
      for (const auto& q : hb) brute = std::min(brute, cv::norm(p - q));
    int i1 = -1, i2 = -1;
    ASSERT_TRUE(getPolygonVertexPair(ha, hb, i1, i2, true)) << trial;
    ASSERT_GE(i1, 0);
    ASSERT_LT(i1, static_cast<int>(ha.size()));
    ASSERT_GE(i2, 0);
    ASSERT_LT(i2, static_cast<int>(hb.size()));
    EXPECT_NEAR(cv::norm(ha[i1] - hb[i2]), brute, 1e-4) << trial;
  }
}

TEST(PolygonVertexPair, EmptyOrOverlappingPolygonsRefused) {
  const Pts a{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  int i1 = 7, i2 = 8;
  EXPECT_FALSE(getPolygonVertexPair(Pts{}, a, i1, i2, true));
  EXPECT_FALSE(getPolygonVertexPair(a, Pts{}, i1, i2, false));
  EXPECT_FALSE(getPolygonVertexPair(a, Pts{{0.5f, 0.2f}, {2, 0.5f}, {0.5f, 0.8f}}, i1, i2, true));
  EXPECT_EQ(i1, 7);
  EXPECT_EQ(i2, 8);
}

TEST(MaxCaliperPoints, PairOfCommonHullAndUntouchedCases) {
  cv::Point2f a(-1, -1), b(-2, -2);
  getMaxCaliperPoints(Pts{{0, 0}, {4, 0}, {4, 2}}, Pts{{0, 2}}, a, b);
  // The caliper flush against a short side of the 4 x 2 rectangle.
  EXPECT_FLOAT_EQ(std::fabs(a.x - b.x), 4.f);

  struct Case {
    Pts s1, s2;
  };
  const Case untouched[] = {
      {{{0, 0}, {1, 1}}, {{5, 5}, {3, 1}}},         // neither has more than two points
      {{{0, 0}, {1, 1}, {2, 2}}, {{3, 3}}},         // collinear common hull
      {{{1, 1}, {1, 1}, {1, 1}}, {}},               // one distinct point
      {{{0, 0}, {5, 0}, {0, 0}}, {{5, 0}, {2, 0}}},  // two hull points
  };
  for (const Case& c : untouched) {
    cv::Point2f p(-1, -1), q(-2, -2);
    EXPECT_NO_THROW(getMaxCaliperPoints(c.s1, c.s2, p, q));
    EXPECT_EQ(p, cv::Point2f(-1, -1));
    EXPECT_EQ(q, cv::Point2f(-2, -2));
  }
}

}  // namespace
