/*
 * Checks planar geometry helpers on points, rotated rectangles, segments and polygons. Small
 * figures with results worked out by hand fix the exact conventions, such as corner order,
 * orientation and tie breaking, while loops with fixed random seeds compare the helpers with
 * OpenCV or with a separate calculation. Where input breaks a precondition, a ReportCapture is
 * created before the call so that the report can be checked along with the returned value. Output
 * arguments often start with impossible values, which shows whether a call wrote to them.
 */
#include "geomutils.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

using Pts = std::vector<cv::Point2f>;

// With y pointing down, (0,0), (1,0), (1,1) turns right on screen, and the cross product of
// successive edges is positive. The inside test depends on this order.
const Pts kUnitSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // clockwise on the image

TEST(ConvexQuad, StrictInteriorOfClockwiseQuad) {
  EXPECT_TRUE(isPointInConvexQuad(kUnitSquare, {0.5f, 0.5f}));
  EXPECT_FALSE(isPointInConvexQuad(kUnitSquare, {1.f, 0.5f}));  // on an edge
  EXPECT_FALSE(isPointInConvexQuad(kUnitSquare, {0.f, 0.f}));   // on a vertex
  EXPECT_FALSE(isPointInConvexQuad(kUnitSquare, {1.5f, 0.5f}));
  // The same four points in the opposite order put the centre on the wrong side of the edges, so
  // the answer is false. Callers have to supply the clockwise order themselves.
  const Pts reversed(kUnitSquare.rbegin(), kUnitSquare.rend());
  EXPECT_FALSE(isPointInConvexQuad(reversed, {0.5f, 0.5f}));
  // Twice the signed area of the triangle is 1*1 - 0*0 = 1. This fixes the sign: a turn from +x
  // towards +y is positive.
  EXPECT_EQ(crossProduct({0, 0}, {1, 0}, {0, 1}), 1.f);
}

TEST(ConvexQuad, WrongVertexCountIsReported) {
  ReportCapture cap;
  // Fewer than four vertices would be read past the end: refused.
  EXPECT_FALSE(isPointInConvexQuad(Pts{{0, 0}, {1, 0}, {1, 1}}, {0.5f, 0.5f}));
  EXPECT_FALSE(isPointInConvexQuad(Pts{}, {0.f, 0.f}));
  EXPECT_TRUE(cap.contains("ptVec.size() == 4"));
  // Without clearing, the report from the short lists above would satisfy the check for the
  // five-point list.
  cap.clear();
  // More than four: reported, the first four are used.
  Pts five = kUnitSquare;
  five.push_back({100, 100});
  EXPECT_TRUE(isPointInConvexQuad(five, {0.5f, 0.5f}));
  EXPECT_TRUE(cap.contains("ptVec.size() == 4"));
}

TEST(RotatedRectCorners, HandComputed) {
  Pts corners;
  getRotatedRectCorners(cv::RotatedRect({10, 10}, {4, 2}, 0), corners);
  // Half sizes 2 and 1 around (10,10) give x from 8 to 12 and y from 9 to 11. The order starts at
  // the corner with small x and large y, then passes through small y.
  const Pts flat{{8, 11}, {8, 9}, {12, 9}, {12, 11}};
  ASSERT_EQ(corners.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(cv::norm(corners[i] - flat[i]), 0.0, 1e-5);
  getRotatedRectCorners(cv::RotatedRect({10, 10}, {4, 2}, 90), corners);
  // A quarter turn takes the offset (-2, 1) to (-1, -2), so the first corner moves from (8,11) to
  // (9,8). The starting corner turns with the rectangle and is not chosen again.
  const Pts upright{{9, 8}, {11, 8}, {11, 12}, {9, 12}};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(cv::norm(corners[i] - upright[i]), 0.0, 1e-5);
}

TEST(RotatedRectCorners, MatchOpenCvPointsAndInsideTest) {
  cv::RNG rng(11);
  Pts corners(7, cv::Point2f(-1, -1));  // resized by the call
  for (int i = 0; i < 300; ++i) {
    // The angles run past a full turn in both directions, so the helpers may not rely on a
    // normalised angle.
    const cv::RotatedRect rr(cv::Point2f(rng.uniform(-100.f, 300.f), rng.uniform(-100.f, 300.f)),
                             cv::Size2f(rng.uniform(0.5f, 80.f), rng.uniform(0.5f, 80.f)),
                             rng.uniform(-400.f, 400.f));
    getRotatedRectCorners(rr, corners);
    cv::Point2f ref[4];
    rr.points(ref);
    ASSERT_EQ(corners.size(), 4u);
    // Corners are compared index by index, so the order has to match RotatedRect::points as well
    // as the positions.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(cv::norm(corners[k] - ref[k]), 0.0, 1e-3) << i << "/" << k;

    // Oracle: the point in the rectangle's own frame lies within half its size.
    const double th = rr.angle * CV_PI / 180.0;
    for (int j = 0; j < 20; ++j) {
      const cv::Point2f p(rr.center.x + rng.uniform(-60.f, 60.f), rr.center.y + rng.uniform(-60.f, 60.f));
      const double dx = p.x - rr.center.x, dy = p.y - rr.center.y;
      // Turns the offset by -th to undo the rectangle's rotation. At 90 degrees the offset (0, 3)
      // gives u = 3 and v = 0, which lies along the width axis.
      const double u = std::cos(th) * dx + std::sin(th) * dy;
      const double v = -std::sin(th) * dx + std::cos(th) * dy;
      // These are the margins left to the sides across the width and the height. Both must be
      // positive for a point inside; one negative margin is enough to be outside.
      const double mu = rr.size.width / 2.0 - std::fabs(u), mv = rr.size.height / 2.0 - std::fabs(v);
      if (std::fabs(mu) < 1e-3 || std::fabs(mv) < 1e-3) continue;  // too near the boundary
      EXPECT_EQ(isPointInRotatedRect(rr, p), mu > 0 && mv > 0) << i << "/" << j;
    }
  }
}

// Same corner set up to order, within tolerance.
void expectSameCorners(const cv::RotatedRect& a, const cv::RotatedRect& b) {
  cv::Point2f pa[4], pb[4];
  a.points(pa);
  b.points(pb);
  // Searching for the closest corner ignores where the corner list starts. That matters because
  // swapping width and height and turning by 90 degrees describes the same rectangle with a
  // shifted list.
  for (const cv::Point2f& p : pa) {
    double best = 1e9;
    for (const cv::Point2f& q : pb) best = std::min(best, cv::norm(p - q));
    EXPECT_LT(best, 1e-3);
  }
}

TEST(MinAreaRect, NormalisedAgainstOpenCv) {
  // An axis-aligned box 2 wide and 6 high: width 6, height 2, angle +-90.
  const Pts tall{{0, 0}, {2, 0}, {2, 6}, {0, 6}, {1, 3}};
  const cv::RotatedRect r = getMinAreaRect(tall);
  EXPECT_FLOAT_EQ(r.size.width, 6.f);
  EXPECT_FLOAT_EQ(r.size.height, 2.f);
  // Only the magnitude is checked, because +90 and -90 describe the same rectangle.
  EXPECT_FLOAT_EQ(std::fabs(r.angle), 90.f);
  const cv::RotatedRect wide = getMinAreaRect(Pts{{0, 0}, {100, 0}, {100, 50}, {0, 50}});
  EXPECT_FLOAT_EQ(wide.size.width, 100.f);
  EXPECT_FLOAT_EQ(wide.size.height, 50.f);
  // A half turn leaves a rectangle unchanged, so the angle is compared modulo 180: 0 becomes
  // fmod(180, 180) = 0, while 90 would stay 90 and fail.
  EXPECT_NEAR(std::fmod(wide.angle + 180.0, 180.0), 0.0, 1e-4);

  cv::RNG rng(3);
  for (int i = 0; i < 100; ++i) {
    Pts pts;
    // The two half extents are drawn independently, so the longer side can fall on either local
    // axis and the width >= height rule is tested both ways.
    const float a = rng.uniform(0.f, 6.28f), sx = rng.uniform(1.f, 50.f), sy = rng.uniform(1.f, 50.f);
    for (int k = 0; k < 30; ++k) {
      const float u = rng.uniform(-sx, sx), v = rng.uniform(-sy, sy);
      // Rotates the local point (u, v) by a and moves it to around (200, 100).
      pts.emplace_back(200 + u * std::cos(a) - v * std::sin(a), 100 + u * std::sin(a) + v * std::cos(a));
    }
    const cv::RotatedRect got = getMinAreaRect(pts);
    EXPECT_GE(got.size.width, got.size.height);
    EXPECT_GE(got.angle, -90.f);
    EXPECT_LE(got.angle, 90.f);
    expectSameCorners(got, cv::minAreaRect(pts));
  }
}

TEST(MinAreaRect, UnsupportedInputIsRefused) {
  ReportCapture cap;
  // cv::minAreaRect takes 32-bit integer or float points, so double points have to be turned away
  // with a report and a zero-area rectangle.
  const std::vector<cv::Point2d> doubles{{0, 0}, {1, 0}, {0, 1}};
  const cv::RotatedRect r = getMinAreaRect(doubles);
  EXPECT_EQ(r.size.area(), 0.f);
  EXPECT_FALSE(cap.empty());
  const cv::RotatedRect empty = getMinAreaRect(Pts{});
  EXPECT_EQ(empty.size.area(), 0.f);
}

TEST(FitLineResidual, ResidualsAndFailure) {
  cv::Vec4f line;
  const Pts collinear{{0, 1}, {1, 3}, {2, 5}, {3, 7}, {4, 9}};
  EXPECT_NEAR(fitLineResidual(collinear, cv::DIST_L1, &line), 0.0, 1e-4);
  // The first two elements are the direction and their quotient is the slope, 2 for y = 2x + 1.
  // Reversing the direction leaves the quotient unchanged.
  EXPECT_NEAR(std::fabs(line[1] / line[0]), 2.0, 1e-4);  // the line is written
  // The line output is optional: with a null pointer the residual is still returned.
  EXPECT_NEAR(fitLineResidual(collinear, cv::DIST_L2, nullptr), 0.0, 1e-4);
  // Hand-computed: the L2 line of (0,0), (1,1), (2,0) is y = 1/3.
  const double bent = fitLineResidual(Pts{{0, 0}, {1, 1}, {2, 0}}, cv::DIST_L2, &line);
  // The residual is the plain sum of distances, 1/3 + 2/3 + 1/3 = 4/3, even for an L2 fit. A sum
  // of squares would be 2/3.
  EXPECT_NEAR(bent, 4.0 / 3.0, 1e-4);
  // Failure is signalled by the largest double, which compares worse than a real residual, so a
  // search for the smallest residual passes over it.
  EXPECT_EQ(fitLineResidual(Pts{}, cv::DIST_L2, &line), DBL_MAX);
  EXPECT_EQ(fitLineResidual(collinear, 99, &line), DBL_MAX);  // not a distance type
  // A single point is not a failure: a line through it fits with residual 0.
  EXPECT_NEAR(fitLineResidual(Pts{{3, 4}}, cv::DIST_L2, &line), 0.0, 1e-6);
}

// The expected point is the crossing of the two supporting lines, and it is given for rejected
// cases too.
struct IntersectionCase {
  cv::Vec4f s1, s2;
  int mode;
  bool accepted;
  cv::Point2f point;
};

// The cases fix the modes. Mode 0 accepts a crossing of the lines off both segments, mode 1 needs
// it on at least one, mode 2 rejects (3,0) because it is off the base, and mode 3 needs it on the
// second segment only. The unlisted mode 7 accepts like mode 0.
TEST(SegmentIntersection, ModesAndWrittenPoint) {
  const cv::Vec4f base(0, 0, 2, 0);
  const IntersectionCase cases[] = {
      {base, {1, -1, 1, 1}, 0, true, {1, 0}},  {base, {1, -1, 1, 1}, 1, true, {1, 0}},
      {base, {1, -1, 1, 1}, 2, true, {1, 0}},  {base, {1, -1, 1, 1}, 3, true, {1, 0}},
      {base, {3, -1, 3, 1}, 0, true, {3, 0}},  {base, {3, -1, 3, 1}, 1, true, {3, 0}},
      {base, {3, -1, 3, 1}, 2, false, {3, 0}}, {base, {3, -1, 3, 1}, 3, true, {3, 0}},
      {base, {3, 1, 3, 2}, 1, false, {3, 0}},  {base, {3, 1, 3, 2}, 7, true, {3, 0}},
      {base, {1, 1, 1, 2}, 1, true, {1, 0}},   {base, {1, 1, 1, 2}, 3, false, {1, 0}},
  };
  for (const IntersectionCase& c : cases) {
    cv::Point2f pt(-7, -7);
    EXPECT_EQ(getSegmentIntersection(c.s1, c.s2, pt, c.mode), c.accepted) << c.s2 << " mode " << c.mode;
    // Checked whatever the verdict: a rejected crossing is still written to pt, so callers must go
    // by the returned flag.
    EXPECT_NEAR(cv::norm(pt - c.point), 0.0, 1e-6) << c.s2 << " mode " << c.mode;
    cv::Point2f pt4(-7, -7);
    EXPECT_EQ(getSegmentIntersection({c.s1[0], c.s1[1]}, {c.s1[2], c.s1[3]}, {c.s2[0], c.s2[1]},
                                     {c.s2[2], c.s2[3]}, pt4, c.mode),
              c.accepted);
    EXPECT_EQ(pt4, pt);
  }
  // Parallel and zero-length segments: false, point untouched.
  for (const cv::Vec4f& other : {cv::Vec4f(0, 1, 2, 1), cv::Vec4f(5, 5, 5, 5)}) {
    cv::Point2f pt(-7, -7);
    // Mode 0 puts no limit on where the crossing lies, so the refusal here comes from the missing
    // crossing alone.
    EXPECT_FALSE(getSegmentIntersection(base, other, pt, 0));
    EXPECT_EQ(pt, cv::Point2f(-7, -7));
  }
}

TEST(PolygonSegmentIntersections, AppendsWithoutClearing) {
  const Pts square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  Pts hits;
  EXPECT_TRUE(getPolygonSegmentIntersections({-5, 5, 15, 5}, square, hits, 2));
  ASSERT_EQ(hits.size(), 2u);
  // Sorting by x keeps the comparison independent of the order in which the polygon's sides are
  // visited.
  std::sort(hits.begin(), hits.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  EXPECT_NEAR(cv::norm(hits[0] - cv::Point2f(0, 5)), 0.0, 1e-5);
  EXPECT_NEAR(cv::norm(hits[1] - cv::Point2f(10, 5)), 0.0, 1e-5);

  Pts none;
  EXPECT_FALSE(getPolygonSegmentIntersections({20, 20, 30, 25}, square, none, 2));
  EXPECT_TRUE(none.empty());
  // This segment misses the square, yet the call returns true because hits still holds the two
  // earlier points. The result says whether the vector is non-empty, so pass an empty one to learn
  // about a single call.
  EXPECT_TRUE(getPolygonSegmentIntersections({20, 20, 30, 25}, square, hits, 2));
  EXPECT_EQ(hits.size(), 2u);
  // Mode 3 treats the segment as a line: a short segment inside still hits both sides.
  Pts line;
  EXPECT_TRUE(getPolygonSegmentIntersections({4, 5, 6, 5}, square, line, 3));
  EXPECT_EQ(line.size(), 2u);
  EXPECT_FALSE(getPolygonSegmentIntersections({4, 5, 6, 5}, Pts{}, none, 3));
}

TEST(PerpendicularFoot, FootAndDistance) {
  const cv::Vec4f axis(0, 0, 2, 0);
  EXPECT_NEAR(cv::norm(getPerpendicularFoot({1, 1}, axis) - cv::Point2f(1, 0)), 0.0, 1e-6);
  EXPECT_FLOAT_EQ(getPointLineDistance({1, 1}, axis), 1.f);
  // Along the axis the foot lies at 5*2/4 = 2.5 segment lengths, past the end, and it is not
  // pulled back to the end point.
  EXPECT_EQ(getPerpendicularFoot({5, 0}, axis), cv::Point2f(5, 0));
  EXPECT_EQ(getPointLineDistance({5, 0}, axis), 0.f);
  // Unbounded line, slanted.
  EXPECT_NEAR(getPointLineDistance({0, 2}, cv::Vec4f(0, 0, 1, 1)), std::sqrt(2.0), 1e-5);
  // Zero-length segment: the point itself.
  EXPECT_EQ(getPerpendicularFoot({3, 4}, cv::Vec4f(1, 1, 1, 1)), cv::Point2f(3, 4));
}

TEST(PointInPolygon, SquareWithNearestVertex) {
  const Pts square{{10, 10}, {20, 10}, {20, 20}, {10, 20}};
  int idx = -1;
  double dist = -1;
  EXPECT_TRUE(isPointInPolygon(square, {15, 12}, idx, dist));
  // Vertices 0 and 1 are equally near, since 5*5 + 2*2 = 29 for both, and the lower index wins.
  EXPECT_EQ(idx, 0);
  EXPECT_NEAR(dist, std::sqrt(29.0), 1e-5);
  EXPECT_FALSE(isPointInPolygon(square, {25, 15}, idx, dist));
  // The nearest vertex is reported for points outside as well. Vertices 1 and 2 tie at a squared
  // distance of 50, so the result is 1.
  EXPECT_EQ(idx, 1);
  EXPECT_FALSE(isPointInPolygon(Pts{}, {1, 1}, idx, dist));
  // Index 0 refers to no vertex when the polygon is empty; the huge distance is what marks this
  // case.
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(dist, static_cast<double>(FLT_MAX));
}

TEST(PointInPolygon, PolygonsAtTheOriginAndThroughVertices) {
  int idx;
  double dist;
  // Polygons holding or touching (0, 0).
  const Pts around{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}};
  EXPECT_TRUE(isPointInPolygon(around, {1, 1}, idx, dist));
  EXPECT_TRUE(isPointInPolygon(around, {0, 0}, idx, dist));
  EXPECT_FALSE(isPointInPolygon(around, {8, 1}, idx, dist));
  const Pts corner{{0, 0}, {30, 0}, {30, 20}, {0, 20}};
  EXPECT_TRUE(isPointInPolygon(corner, {3, 2}, idx, dist));
  EXPECT_FALSE(isPointInPolygon(corner, {-3, 2}, idx, dist));
  // Rays that pass exactly through vertices (one of them vertex 0).
  const Pts diamond{{5, 0}, {0, 5}, {-5, 0}, {0, -5}};
  EXPECT_TRUE(isPointInPolygon(diamond, {-2, 0}, idx, dist));
  // A ray towards +x meets the vertices (-5,0) and (5,0). Each must count as one crossing,
  // although two edges share it, for the total to be even.
  EXPECT_FALSE(isPointInPolygon(diamond, {-7, 0}, idx, dist));
  // Here the ray only grazes the tip (0,5), where both edges lie on the same side, so the tip must
  // add an even count.
  EXPECT_FALSE(isPointInPolygon(diamond, {-7, 5}, idx, dist));
  const Pts notch{{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}};
  EXPECT_TRUE(isPointInPolygon(notch, {2, 5}, idx, dist));
  // At y = 8 the notch is open between x = 2 and x = 8. To the right of the point lie the edges at
  // x = 8 and x = 10, two crossings, hence outside.
  EXPECT_FALSE(isPointInPolygon(notch, {5, 8}, idx, dist));
}

TEST(PointInPolygon, AgreesWithOpenCvOnRandomPolygons) {
  cv::RNG rng(5);
  for (int i = 0; i < 150; ++i) {
    // Star-shaped polygon around a centre that is sometimes the origin.
    const cv::Point2f c = (i % 3 == 0) ? cv::Point2f(0, 0) : cv::Point2f(rng.uniform(-50.f, 150.f), rng.uniform(-50.f, 150.f));
    const int n = rng.uniform(3, 12);
    std::vector<float> ang;
    for (int k = 0; k < n; ++k) ang.push_back(rng.uniform(0.f, 6.2831f));
    std::sort(ang.begin(), ang.end());
    Pts poly;
    for (float a : ang) {
      const float r = rng.uniform(5.f, 60.f);
      poly.emplace_back(c.x + r * std::cos(a), c.y + r * std::sin(a));
    }
    // Sorted angles run round the centre in one sense, so reversing the odd polygons covers both
    // orientations.
    if (i % 2) std::reverse(poly.begin(), poly.end());
    for (int j = 0; j < 40; ++j) {
      const cv::Point2f p(c.x + rng.uniform(-70.f, 70.f), c.y + rng.uniform(-70.f, 70.f));
      // With the last argument true, OpenCV returns a signed distance, positive inside. Its size
      // lets points almost on an edge be skipped, where rounding could decide either way.
      const double ref = cv::pointPolygonTest(poly, p, true);
      if (std::fabs(ref) < 1e-3) continue;
      int idx;
      double dist;
      EXPECT_EQ(isPointInPolygon(poly, p, idx, dist), ref > 0) << i << "/" << j;
    }
  }
}

TEST(MiddleSegment, EitherDirection) {
  const cv::Vec4f expected(0, 1, 10, 1);
  const cv::Vec4f same = getMiddleSegment({0, 0, 10, 0}, {0, 2, 10, 2});
  // Averaging end points in the given order would put both ends at (5, 1). The second segment has
  // to be flipped first, and the result keeps the direction of the first.
  const cv::Vec4f opposite = getMiddleSegment({0, 0, 10, 0}, {10, 2, 0, 2});
  EXPECT_EQ(same, expected);
  EXPECT_EQ(opposite, expected);
}

}  // namespace
