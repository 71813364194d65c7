/*
 * Checks circle and line geometry against hand-computed answers, OpenCV results and defining
 * properties, such as an intersection point lying on both curves. Hand cases pin counts, output
 * order and failure values; random cases use fixed seeds and are judged by residuals or a
 * reference solution. Circle and line-circle intersections run in double and in float, with looser
 * limits for float. Both tangent tests share expectTouching, and ReportCapture collects the
 * reports that some refused or difficult inputs must raise.
 */
#include "geomutils.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <random>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

TEST(IntersectCircles, HandComputedCases) {
  struct Case {
    cv::Vec3d c1, c2;
    int count;
    // p1 is compared when count is at least 1 and p2 when it is 2; in the other rows the zeros are
    // mere fillers.
    cv::Point2d p1, p2;
  };
  // In the first row the centres are 8 apart with equal radii, so the common chord lies at x = 4
  // and its half length is sqrt(25 - 16) = 3.
  const Case cases[] = {
      {{0, 0, 5}, {8, 0, 5}, 2, {4, -3}, {4, 3}},   // out 1 has the negative y
      {{0, 0, 1}, {2, 0, 1}, 1, {1, 0}, {0, 0}},    // external touch
      {{0, 0, 2}, {1, 0, 1}, 2, {2, 0}, {2, 0}},    // internal touch: two equal points
      {{0, 0, 1}, {5, 0, 1}, 0, {0, 0}, {0, 0}},    // apart
      {{0, 0, 5}, {0, 0, 2}, 0, {0, 0}, {0, 0}},    // concentric
      {{3, 4, 2}, {3, 4, 2}, 0, {0, 0}, {0, 0}},    // coincident: no point pair
      {{3, 4, 0}, {3, 4, 0}, 0, {0, 0}, {0, 0}},    // two zero circles on one point
  };
  for (const Case& c : cases) {
    // The outputs start far from the expected points, so a correct count with unwritten points
    // still fails below.
    cv::Point2d d1(-99, -99), d2(-99, -99);
    ASSERT_EQ(intersectCircles(c.c1, c.c2, d1, d2), c.count) << c.c1 << c.c2;
    cv::Point2f f1(-99, -99), f2(-99, -99);
    ASSERT_EQ(intersectCircles(cv::Vec3f(c.c1), cv::Vec3f(c.c2), f1, f2), c.count);
    if (c.count >= 1) {
      EXPECT_NEAR(d1.x, c.p1.x, 1e-12);
      EXPECT_NEAR(d1.y, c.p1.y, 1e-12);
      EXPECT_NEAR(f1.x, c.p1.x, 1e-5);
      EXPECT_NEAR(f1.y, c.p1.y, 1e-5);
    }
    if (c.count == 2) {
      EXPECT_NEAR(d2.x, c.p2.x, 1e-12);
      EXPECT_NEAR(d2.y, c.p2.y, 1e-12);
      EXPECT_NEAR(f2.x, c.p2.x, 1e-5);
      EXPECT_NEAR(f2.y, c.p2.y, 1e-5);
    }
  }
}

// Centre distance and radius sum are both about 23.5258, so the half chord is almost zero. A
// square root of the negative rounding residue would give NaN, which the finiteness check catches
// before the distances are compared.
TEST(IntersectCircles, NearTangentFloatPairGivesFinitePoints) {
  // r1^2 - a^2 rounds below zero in float although the circles overlap.
  const cv::Vec3f c1(-69.758812f, 78.1255035f, 23.4002686f);
  const cv::Vec3f c2(-92.8340912f, 82.7075729f, 0.125550151f);
  cv::Point2f p1, p2;
  ASSERT_EQ(intersectCircles(c1, c2, p1, p2), 2);
  for (const cv::Point2f& p : {p1, p2}) {
    ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
    EXPECT_NEAR(std::hypot(p.x - c1[0], p.y - c1[1]), c1[2], 1e-3);
    EXPECT_NEAR(std::hypot(p.x - c2[0], p.y - c2[1]), c2[2], 1e-3);
  }
}

TEST(IntersectCircles, RandomPairsGivePointsOnBothCircles) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-100, 100), rad(1, 80);
  int checked = 0;
  for (int i = 0; i < 2000; ++i) {
    const cv::Vec3d c1(pos(rng), pos(rng), rad(rng)), c2(pos(rng), pos(rng), rad(rng));
    cv::Point2d d1, d2;
    const int n = intersectCircles(c1, c2, d1, d2);
    for (int k = 0; k < n; ++k) {
      const cv::Point2d p = k == 0 ? d1 : d2;
      EXPECT_NEAR(std::hypot(p.x - c1[0], p.y - c1[1]), c1[2], 1e-9);
      EXPECT_NEAR(std::hypot(p.x - c2[0], p.y - c2[1]), c2[2], 1e-9);
    }
    cv::Point2f f1, f2;
    // The float count is not compared with n: near tangency, rounding may change it. Points that
    // are reported must still lie on both circles, within a limit relative to the radius.
    const int m = intersectCircles(cv::Vec3f(c1), cv::Vec3f(c2), f1, f2);
    for (int k = 0; k < m; ++k) {
      const cv::Point2f p = k == 0 ? f1 : f2;
      EXPECT_NEAR(std::hypot(p.x - c1[0], p.y - c1[1]) / c1[2], 1.0, 1e-3);
      EXPECT_NEAR(std::hypot(p.x - c2[0], p.y - c2[1]) / c2[2], 1.0, 1e-3);
    }
    checked += n;
  }
  // Pairs without an intersection skip the checks above, so a function that returned 0 each time
  // would pass unless a minimum number of points were demanded.
  EXPECT_GT(checked, 500);
}

TEST(IntersectLineCircle, HandComputedAndRandomCases) {
  cv::Point2f a, b;
  ASSERT_EQ(intersectLineCircle(cv::Vec4f(0, 0, 1, 0), cv::Vec3f(5, 0, 2), a, b), 2);
  // The direction is (1, 0), so x equals the line parameter: the larger one, 5 + 2 = 7, comes
  // first and 5 - 2 = 3 second.
  EXPECT_EQ(a, cv::Point2f(7, 0));  // parameters beyond [0, 1] are kept
  EXPECT_EQ(b, cv::Point2f(3, 0));
  // Equal end points give no direction, hence no intersection, even though the point lies inside
  // the circle.
  EXPECT_EQ(intersectLineCircle(cv::Vec4f(2, 2, 2, 2), cv::Vec3f(2, 2, 5), a, b), 0);
  EXPECT_EQ(intersectLineCircle(cv::Vec4f(0, 10, 1, 10), cv::Vec3f(0, 0, 5), a, b), 0);
  cv::Point2d t1(-1, -1), t2(-1, -1);
  ASSERT_EQ(intersectLineCircle(cv::Vec4d(0, 5, 1, 5), cv::Vec3d(0, 0, 5), t1, t2), 1);  // tangent
  EXPECT_EQ(t1, cv::Point2d(0, 5));
  // With a single intersection the second output keeps the value the caller gave it.
  EXPECT_EQ(t2, cv::Point2d(-1, -1));

  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(-50, 50), rad(1, 40);
  for (int i = 0; i < 1000; ++i) {
    const cv::Vec4d line(pos(rng), pos(rng), pos(rng), pos(rng));
    const cv::Vec3d c(pos(rng), pos(rng), rad(rng));
    cv::Point2d p1, p2;
    const int n = intersectLineCircle(line, c, p1, p2);
    const cv::Point2d u(line[2] - line[0], line[3] - line[1]);
    for (int k = 0; k < n; ++k) {
      const cv::Point2d p = k == 0 ? p1 : p2;
      EXPECT_NEAR(std::hypot(p.x - c[0], p.y - c[1]), c[2], 1e-9);
      // On the line: cross product with the direction vanishes.
      const double cross = (p.x - line[0]) * u.y - (p.y - line[1]) * u.x;
      // Dividing the cross product by the direction's length turns it into the distance from the
      // line, so the limit does not depend on how far apart the two defining points are.
      EXPECT_NEAR(cross / std::hypot(u.x, u.y), 0.0, 1e-9);
    }
    cv::Point2f f1, f2;
    const int m = intersectLineCircle(cv::Vec4f(line), cv::Vec3f(c), f1, f2);
    for (int k = 0; k < m; ++k) {
      const cv::Point2f p = k == 0 ? f1 : f2;
      EXPECT_NEAR(std::hypot(p.x - c[0], p.y - c[1]) / c[2], 1.0, 1e-3);
    }
  }
}

TEST(LeastSquaresIntersection, MatchesSvdSolveOnRandomLines) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(-100, 100), ang(0, static_cast<float>(CV_PI));
  for (int trial = 0; trial < 50; ++trial) {
    // The line count cycles from 2 to 6, covering both the exact crossing of two lines and
    // overdetermined systems.
    const int n = 2 + trial % 5;
    std::vector<cv::Point2f> pts;
    std::vector<cv::Vec2f> norms;
    cv::Mat A(n, 2, CV_64F), rhs(n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
      const float t = ang(rng) + 0.3f * i;  // never all parallel
      const float len = 0.5f + static_cast<float>(i);
      pts.emplace_back(pos(rng), pos(rng));
      // The normals are deliberately not unit vectors: their lengths run from 0.5 to 5.5 and
      // weight the rows of the reference system. With three or more lines, normalising them inside
      // the function would generally move the answer away from the SVD solution.
      norms.emplace_back(-std::sin(t) * len, std::cos(t) * len);
      A.at<double>(i, 0) = norms.back()[0];
      A.at<double>(i, 1) = norms.back()[1];
      rhs.at<double>(i) = norms.back()[0] * pts.back().x + norms.back()[1] * pts.back().y;
    }
    cv::Mat x;
    cv::solve(A, rhs, x, cv::DECOMP_SVD);
    const cv::Point2f got = leastSquaresIntersection(pts, norms);
    // Nearly parallel lines can meet far away, where errors grow too, so the tolerance follows the
    // solution's norm but never drops below 1e-4.
    const double scale = std::max(1.0, cv::norm(x));
    EXPECT_NEAR(got.x, x.at<double>(0), 1e-4 * scale);
    EXPECT_NEAR(got.y, x.at<double>(1), 1e-4 * scale);
  }
}

TEST(LeastSquaresIntersection, AnglesSegmentsAndFailures) {
  const cv::Point2f o = leastSquaresIntersectionByAngles({{5, 0}, {0, 7}}, {0.f, 90.f}, true);
  EXPECT_NEAR(o.x, 0.f, 1e-5);
  EXPECT_NEAR(o.y, 0.f, 1e-5);
  // The flag chooses degrees (true) or radians (false). A horizontal through (5, 3) and a vertical
  // through (2, 7) meet at (2, 3), which cannot be confused with the (0, 0) returned on failure.
  const cv::Point2f r = leastSquaresIntersectionByAngles({{5, 3}, {2, 7}}, {0.f, static_cast<float>(CV_PI / 2)}, false);
  EXPECT_NEAR(r.x, 2.f, 1e-5);
  EXPECT_NEAR(r.y, 3.f, 1e-5);
  // Two parallel lines: singular system.
  EXPECT_EQ(leastSquaresIntersectionByAngles({{5, 3}, {2, 7}}, {0.f, 0.f}, true), cv::Point2f(0, 0));

  ReportCapture cap;
  // One point without a normal breaks the equal-length precondition; the call reports the
  // condition's text and returns (0, 0).
  EXPECT_EQ(leastSquaresIntersection({{1, 1}}, {}), cv::Point2f(0, 0));
  EXPECT_TRUE(cap.contains("linePnts.size() == lineNorms.size()"));

  // Segments through (3, 4); a zero-length segment changes nothing.
  std::vector<cv::Vec4f> segs = {{0, 4, 10, 4}, {3, -2, 3, 9}, {0, 1, 6, 7}};
  const cv::Point2f s = leastSquaresIntersectionOfSegments(segs);
  EXPECT_NEAR(s.x, 3.f, 1e-4);
  EXPECT_NEAR(s.y, 4.f, 1e-4);
  segs.insert(segs.begin() + 1, cv::Vec4f(8, 8, 8, 8));
  const cv::Point2f s2 = leastSquaresIntersectionOfSegments(segs);
  // The comparison is exact: the zero-length segment, placed between real ones, may not change
  // even the last bit of the result.
  EXPECT_EQ(s2, s);
}

TEST(DistanceToLineByAngle, PerpendicularDistance) {
  // The offset (1, 0) lies sin 45 = sqrt(0.5) across the line; the expected value takes no account
  // of the last argument.
  EXPECT_NEAR(distanceToLineByAngle({0, 0}, 45.f, {1, 0}, 123.f), std::sqrt(0.5), 1e-6);
  // The points differ by (5, -4): across a line at 0 degrees that leaves 4, and across one at 90
  // degrees it leaves 5.
  EXPECT_NEAR(distanceToLineByAngle({2, 3}, 0.f, {7, -1}, 0.f), 4.0, 1e-6);
  EXPECT_NEAR(distanceToLineByAngle({2, 3}, 90.f, {7, -1}, 0.f), 5.0, 1e-5);
}

TEST(Circles, PointInCircleAndThreePointCircle) {
  // The rim counts as inside: (3, 4) and (5, 0) are both exactly 5 from the centre, while (4, 4)
  // is about 5.66 away.
  EXPECT_TRUE(isPointInCircle({0, 0, 5}, {3, 4}));
  EXPECT_TRUE(isPointInCircle({0, 0, 5}, {5, 0}));
  EXPECT_FALSE(isPointInCircle({0, 0, 5}, {4, 4}));

  // In a right triangle the hypotenuse is the diameter: from (4, 0) to (0, 3) it has midpoint (2,
  // 1.5) and half length 2.5.
  const cv::Vec3f right = getThreePointCircle({0, 0}, {4, 0}, {0, 3});
  EXPECT_NEAR(right[0], 2.f, 1e-6);
  EXPECT_NEAR(right[1], 1.5f, 1e-6);
  EXPECT_NEAR(right[2], 2.5f, 1e-6);

  const float h = std::sqrt(3.f) / 2.f * 10.f;
  const cv::Vec3f eq = getThreePointCircle({0, 0}, {10, 0}, {5, h});
  EXPECT_NEAR(eq[0], 5.f, 1e-4);
  EXPECT_NEAR(eq[1], h / 3.f, 1e-4);
  EXPECT_NEAR(eq[2], 10.f / std::sqrt(3.f), 1e-4);
}

TEST(Circles, TinyAcuteTriangleKeepsItsCircle) {
  // The single-precision circumcentre test fails for this triangle; the
  // circle must still hold its points instead of falling back to the origin.
  const float s = 2e-4f;
  // Near 10 a float advances in steps of about 9.5e-7, so the whole side of 2e-4 spans only some
  // 210 steps.
  const cv::Point2f p0(10.f, 10.f), p1(10.f + s, 10.f), p2(10.f + s / 2, 10.f + s * std::sqrt(3.f) / 2);
  ReportCapture cap;
  const cv::Vec3f c = getThreePointCircle(p0, p1, p2);
  EXPECT_TRUE(cap.contains("circumcenter should never fail for sharp triangle"));
  EXPECT_NEAR(c[0], 10.f, 1e-3);
  EXPECT_NEAR(c[1], 10.f, 1e-3);
  // The ideal radius is s / sqrt(3), about 1.15e-4; the bound s allows for an imprecise circle but
  // rejects a grossly oversized one.
  EXPECT_LE(c[2], s);
  for (const cv::Point2f& p : {p0, p1, p2}) EXPECT_LE(std::hypot(p.x - c[0], p.y - c[1]), c[2] * 1.001f + 1e-6f);
}

TEST(MinEnclosingCircle, MatchesOpenCvOnRandomSets) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.f, 30.f);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<cv::Point2f> pts;
    const int n = 4 + trial * 3;
    for (int i = 0; i < n; ++i) pts.emplace_back(200.f + g(rng), 100.f + 0.5f * g(rng));
    cv::Point2f cc;
    float cr;
    cv::minEnclosingCircle(pts, cc, cr);
    cv::Vec3f first;
    for (unsigned seed : {1u, 77u, 12345u}) {
      // The circle must not depend on the state of std::rand, so the later seeds are compared with
      // the result of seed 1.
      std::srand(seed);
      cv::Vec3f c(-1, -1, -1);
      getMinEnclosingCircle(pts, c);
      EXPECT_NEAR(c[2], cr, 1e-3 * cr);
      EXPECT_NEAR(c[0], cc.x, 1e-3 * cr);
      EXPECT_NEAR(c[1], cc.y, 1e-3 * cr);
      // Containment is held to a tighter limit than agreement with OpenCV, because an enclosing
      // circle that misses a point has failed its purpose.
      for (const cv::Point2f& p : pts) EXPECT_LE(std::hypot(p.x - c[0], p.y - c[1]), c[2] * (1 + 1e-5f));
      if (seed == 1u)
        first = c;
      else
        EXPECT_NEAR(cv::norm(c - first), 0.0, 1e-3 * cr);
    }
  }
}

TEST(MinEnclosingCircle, SmallSets) {
  cv::Vec3f c(-1, -1, -1);
  getMinEnclosingCircle({}, c);
  // An empty set leaves the output untouched, so callers must not take the old value for a result.
  EXPECT_EQ(c, cv::Vec3f(-1, -1, -1));
  getMinEnclosingCircle({{3, 4}}, c);
  // A single point yields radius 1 rather than 0.
  EXPECT_EQ(c, cv::Vec3f(3, 4, 1));
  getMinEnclosingCircle({{0, 0}, {4, 0}}, c);
  EXPECT_EQ(c, cv::Vec3f(2, 0, 2));
  for (unsigned seed : {1u, 2u, 3u}) {
    std::srand(seed);
    // The corners lie sqrt(2) from (1, 1); the fifth point is the centre itself and must not
    // influence the circle.
    getMinEnclosingCircle({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}}, c);
    EXPECT_NEAR(c[0], 1.f, 1e-6);
    EXPECT_NEAR(c[1], 1.f, 1e-6);
    EXPECT_NEAR(c[2], std::sqrt(2.f), 1e-6);
  }
  // Four points within 1e-4 of each other, far from the origin.
  const std::vector<cv::Point2f> cluster = {{50.f, 60.f}, {50.0001f, 60.f}, {50.f, 60.0001f}, {50.0001f, 60.0001f}};
  getMinEnclosingCircle(cluster, c);
  EXPECT_NEAR(c[0], 50.f, 1e-3);
  EXPECT_NEAR(c[1], 60.f, 1e-3);
  for (const cv::Point2f& p : cluster) EXPECT_LE(std::hypot(p.x - c[0], p.y - c[1]), c[2] * 1.001f + 1e-6f);
}

// Checks one end of a tangent: p must lie on circle c, and the segment to other must meet the
// radius at a right angle. The two points must differ, because the dot product is divided by the
// segment length to give a cosine that is independent of size.
void expectTouching(const cv::Point2d& p, const cv::Vec3d& c, const cv::Point2d& other) {
  const double r = std::hypot(p.x - c[0], p.y - c[1]);
  EXPECT_NEAR(r, c[2], 1e-6 * c[2]);
  // The segment is perpendicular to the radius at its touching point.
  const cv::Point2d rad(p.x - c[0], p.y - c[1]), seg(other.x - p.x, other.y - p.y);
  EXPECT_NEAR(rad.dot(seg) / (c[2] * std::hypot(seg.x, seg.y)), 0.0, 1e-6);
}

TEST(CircleTangents, SymmetricCaseAndRandomPairs) {
  TangentSegment t0, t1;
  // Both centres lie on the x axis, so the two tangents must be mirror images: equal x and
  // opposite y at both ends.
  getCircleTangents({0, 0, 2}, {10, 0, 1}, t0, t1);
  EXPECT_NEAR(std::hypot(t0.first.x, t0.first.y), 2.0, 1e-9);  // larger circle first
  EXPECT_NEAR(t0.first.x, t1.first.x, 1e-12);
  EXPECT_NEAR(t0.first.y, -t1.first.y, 1e-12);
  EXPECT_NEAR(t0.second.x, t1.second.x, 1e-12);
  EXPECT_NEAR(t0.second.y, -t1.second.y, 1e-12);

  // Swapped arguments still put the larger circle first.
  getCircleTangents({10, 0, 1}, {0, 0, 2}, t0, t1);
  EXPECT_NEAR(std::hypot(t0.first.x, t0.first.y), 2.0, 1e-9);

  std::mt19937 rng(9);
  std::uniform_real_distribution<double> pos(-100, 100), rad(1, 20);
  for (int i = 0; i < 500; ++i) {
    const cv::Vec3d a(pos(rng), pos(rng), rad(rng)), b(pos(rng), pos(rng), rad(rng));
    // A gap of more than 1 between the circles also keeps the two touching points apart, as
    // expectTouching needs.
    if (std::hypot(a[0] - b[0], a[1] - b[1]) <= a[2] + b[2] + 1.0) continue;  // disjoint pairs only
    getCircleTangents(a, b, t0, t1);
    // The first end of each tangent belongs to the larger circle whatever the argument order; on a
    // tie it stays with the first argument.
    const cv::Vec3d& big = a[2] >= b[2] ? a : b;
    const cv::Vec3d& small = a[2] >= b[2] ? b : a;
    for (const TangentSegment& t : {t0, t1}) {
      expectTouching(t.first, big, t.second);
      expectTouching(t.second, small, t.first);
    }
  }
}

TEST(CircleTangents, EqualRadii) {
  TangentSegment t0, t1;
  getCircleTangents({0, 5, 2}, {10, 5, 2}, t0, t1);
  // With equal radii the touching points are straight across from the centres, at y = 5 - 2 = 3
  // for t0 and 5 + 2 = 7 for t1, and the result must be exact.
  EXPECT_EQ(t0.first, cv::Point2d(0, 3));
  EXPECT_EQ(t0.second, cv::Point2d(10, 3));
  EXPECT_EQ(t1.first, cv::Point2d(0, 7));
  EXPECT_EQ(t1.second, cv::Point2d(10, 7));
  // A slanted pair: the tangents are parallel to the centre line.
  getCircleTangents({0, 0, 1}, {3, 4, 1}, t0, t1);
  // Only the touching conditions are checked for this pair, so the order of t0 and t1 is left open
  // here.
  for (const TangentSegment& t : {t0, t1}) {
    expectTouching(t.first, {0, 0, 1}, t.second);
    expectTouching(t.second, {3, 4, 1}, t.first);
  }
}

}  // namespace
