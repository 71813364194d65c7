#include "geomhelpers.h"
#include "rotcaliper.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

using Pts = std::vector<cv::Point2f>;

const Pts kSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
const Pts kSquareRight{{3, 0}, {4, 0}, {4, 1}, {3, 1}};

// Runs the caliper's mode 0 and returns the height and the index pair.
float heightOf(const Pts& poly, std::vector<int>& idx) {
  float out[6] = {-1, -1, -1, -1, -1, -1};
  rotatingCalipers(poly.data(), static_cast<int>(poly.size()), 0, &idx, out);
  return out[0];
}

// Expects the caliper's error for a polygon without orientation.
void expectNoOrientation(const Pts& poly, int mode) {
  float out[6] = {0, 0, 0, 0, 0, 0};
  std::vector<int> idx;
  try {
    rotatingCalipers(poly.data(), static_cast<int>(poly.size()), mode, &idx, out);
    ADD_FAILURE() << "no error for " << poly.size() << " points, mode " << mode;
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert);
    EXPECT_EQ(e.err, "orientation != 0");
    EXPECT_EQ(e.func, "rotatingCalipers");
  }
  EXPECT_TRUE(idx.empty());
}

TEST(RotatingCalipers, LargestHeightAndPair) {
  struct Case {
    Pts poly;
    float height;
    int first, second;  // -1: pair not checked
  };
  const Case cases[] = {
      {kSquare, 1.f, 2, 1},
      {{{0, 0}, {4, 0}, {0, 3}}, 4.f, -1, -1},  // height onto the shortest edge
      {{{0, 0}, {4, 0}, {4, 2}, {0, 2}}, 4.f, 0, 2},
      {{{0, 2}, {4, 2}, {4, 0}, {0, 0}}, 4.f, -1, -1},  // other orientation
  };
  for (const Case& c : cases) {
    std::vector<int> idx{7};  // appended to
    EXPECT_FLOAT_EQ(heightOf(c.poly, idx), c.height);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0], 7);
    if (c.first >= 0) {
      EXPECT_EQ(idx[1], c.first);
      EXPECT_EQ(idx[2], c.second);
    }
    int i1 = -5, i2 = -5;
    float d = -1.f;
    getMaxCaliperPair(c.poly, i1, i2, &d);
    EXPECT_EQ(i1, idx[1]);
    EXPECT_EQ(i2, idx[2]);
    EXPECT_FLOAT_EQ(d, c.height);
    // The pair spans the height: the second vertex lies on the flush edge.
    const float span = getDistance(c.poly[i1], c.poly[i2]);
    EXPECT_GE(span, c.height - 1e-5f);
  }
}

TEST(RotatingCalipers, MinimumAreaRectangleOfSquare) {
  float out[6] = {0, 0, 0, 0, 0, 0};
  rotatingCalipers(kSquare.data(), 4, 1, nullptr, out);
  const float expected[6] = {1, 0, 0, 1, -1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
}

TEST(RotatingCalipers, NoOrientationRaises) {
  expectNoOrientation({{1, 1}, {5, 3}}, 0);
  expectNoOrientation({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 0);
  expectNoOrientation({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 1);
  expectNoOrientation({{2, 2}}, 0);
  // No vertex at all: refused before anything is read.
  expectNoOrientation({}, 0);
  expectNoOrientation({}, 1);
  int i1 = 3, i2 = 4;
  EXPECT_THROW(getMaxCaliperPair(Pts{}, i1, i2), cv::Exception);
  EXPECT_THROW(getMaxCaliperPair(Pts{{0, 0}, {1, 0}, {2, 0}}, i1, i2), cv::Exception);
  EXPECT_EQ(i1, 3);
  EXPECT_EQ(i2, 4);
}

TEST(RotatingCalipers, PairNeverSetGivesMinusOne) {
  // Repeated vertices (outside the contract): zero edges have infinite
  // inverse lengths, the cosines turn NaN, no height is ever positive and no
  // pair is remembered.
  const Pts repeated{{0, 0}, {0, 0}, {0, 0}, {1, 2}, {2, 1}};
  std::vector<int> idx;
  EXPECT_EQ(heightOf(repeated, idx), 0.f);
  EXPECT_EQ(idx, (std::vector<int>{-1, -1}));
  int i1 = 9, i2 = 9;
  float d = -1.f;
  ReportCapture cap;
  getMaxCaliperPair(repeated, i1, i2, &d);
  EXPECT_TRUE(cap.empty());
  EXPECT_EQ(i1, -1);
  EXPECT_EQ(i2, -1);
  EXPECT_EQ(d, 0.f);
}

TEST(RotatingCalipers, RandomHullsMatchBruteForceAndMinAreaRect) {
  cv::RNG rng(23);
  for (int trial = 0; trial < 200; ++trial) {
    Pts pts;
    const int n = rng.uniform(3, 40);
    const float sx = rng.uniform(1.f, 200.f), sy = rng.uniform(1.f, 200.f);
    for (int i = 0; i < n; ++i) pts.emplace_back(rng.uniform(-sx, sx), rng.uniform(-sy, sy));
    Pts hull;
    cv::convexHull(pts, hull, trial % 2 == 0, true);
    if (hull.size() < 3) continue;
    const int h = static_cast<int>(hull.size());

    // Mode 0: the largest, over edges, of the farthest vertex from the edge's line.
    double brute = 0.0;
    for (int e = 0; e < h; ++e) {
      const cv::Point2d a = hull[e], b = hull[(e + 1) % h];
      const cv::Point2d d = b - a;
      const double len = std::sqrt(d.dot(d));
      double far = 0.0;
      for (const cv::Point2f& p : hull) far = std::max(far, std::fabs(d.cross(cv::Point2d(p) - a)) / len);
      brute = std::max(brute, far);
    }
    std::vector<int> idx;
    const float height = heightOf(hull, idx);
    EXPECT_NEAR(height, brute, 1e-4 * brute) << trial;
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_GE(idx[0], 0);
    EXPECT_LT(idx[0], h);
    EXPECT_GE(idx[1], 0);
    EXPECT_LT(idx[1], h);

    // Mode 1: the rectangle's area is OpenCV's minimum.
    float out[6];
    rotatingCalipers(hull.data(), h, 1, nullptr, out);
    const double area = std::hypot(out[2], out[3]) * std::hypot(out[4], out[5]);
    const double ref = cv::minAreaRect(hull).size.area();
    EXPECT_NEAR(area, ref, 1e-4 * ref) << trial;
    // The two edge vectors are perpendicular.
    EXPECT_NEAR(out[2] * out[4] + out[3] * out[5], 0.0, 1e-4 * ref) << trial;
  }
}

TEST(SideOfNeighbours, Table) {
  struct Case {
    cv::Point2f prev, cur, next;
    float dx, dy;
    int side;
  };
  const Case cases[] = {
      {{0, 1}, {0, 0}, {1, 1}, 1, 0, 1},     // both above the +x direction (y down)
      {{0, -1}, {0, 0}, {1, -1}, 1, 0, -1},  // both below
      {{0, 1}, {0, 0}, {1, -1}, 1, 0, 0},    // one each side
      {{-1, 0}, {0, 0}, {1, 1}, 1, 0, 1},    // previous on the line
      {{0, 1}, {0, 0}, {1, 0}, 1, 0, 0},     // next on the line
  };
  for (const Case& c : cases) EXPECT_EQ(sideOfNeighbours(c.prev, c.cur, c.next, c.dx, c.dy), c.side);
}

TEST(SeparatingTangents, TwoSquares) {
  std::vector<int> iP{5}, iQ{6};  // appended to
  getSeparatingTangents(kSquare, kSquareRight, iP, iQ);
  EXPECT_EQ(iP, (std::vector<int>{5, 2, 1}));
  EXPECT_EQ(iQ, (std::vector<int>{6, 0, 3}));

  // The opposite order gives the same two lines.
  std::vector<int> jQ, jP;
  getSeparatingTangents(kSquareRight, kSquare, jQ, jP);
  ASSERT_EQ(jP.size(), 2u);
  ASSERT_EQ(jQ.size(), 2u);
  auto lines = [](const std::vector<int>& p, const std::vector<int>& q) {
    std::vector<std::pair<int, int>> l;
    for (size_t k = 0; k < p.size(); ++k) l.emplace_back(p[k], q[k]);
    std::sort(l.begin(), l.end());
    return l;
  };
  EXPECT_EQ(lines(jP, jQ), lines({2, 1}, {0, 3}));
}

TEST(SeparatingTangents, OverlappingOrEmptyLeaveListsAlone) {
  std::vector<int> iP{1}, iQ{2};
  const Pts inner{{0.25f, 0.25f}, {0.75f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f}};
  getSeparatingTangents(kSquare, inner, iP, iQ);
  EXPECT_EQ(iP, std::vector<int>{1});
  EXPECT_EQ(iQ, std::vector<int>{2});
  getSeparatingTangents(Pts{}, kSquare, iP, iQ);
  getSeparatingTangents(kSquare, Pts{}, iP, iQ);
  rotatingCalipersTangents(kSquare.data(), nullptr, 4, 0, iP, iQ);
  EXPECT_EQ(iP, std::vector<int>{1});
  EXPECT_EQ(iQ, std::vector<int>{2});
}

}  // namespace
