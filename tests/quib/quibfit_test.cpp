#include <gtest/gtest.h>

#include <cmath>

#include "quibfit.h"
#include "quibtestrand.h"
#include "reportcapture.h"

using namespace quib_base;

namespace {

// 360 points of a circle with Gaussian noise, 30 % of them replaced by
// uniform outliers in the bounding box; OpenCV's seeded generator.
std::vector<cv::Point> noisyCircle(cv::Point2f c, float r, double sigma, double outlierShare, uint64 seed) {
  cv::RNG rng(seed);
  std::vector<cv::Point> pts;
  for (int k = 0; k < 360; ++k) {
    if (rng.uniform(0.0, 1.0) < outlierShare) {
      pts.emplace_back(cvRound(rng.uniform(c.x - 2 * r, c.x + 2 * r)), cvRound(rng.uniform(c.y - 2 * r, c.y + 2 * r)));
      continue;
    }
    const double a = k * CV_PI / 180.0;
    pts.emplace_back(cvRound(c.x + r * std::cos(a) + rng.gaussian(sigma)),
                     cvRound(c.y - r * std::sin(a) + rng.gaussian(sigma)));
  }
  return pts;
}

}  // namespace

TEST(QuibFitCircle, ExactCircleAndDegenerateSets) {
  float r = -1.f;
  cv::Point2f c(-1.f, -1.f);
  ASSERT_TRUE(fitCircle({{0, 0}, {2, 0}, {0, 2}}, r, c));
  EXPECT_FLOAT_EQ(r, std::sqrt(2.f));
  EXPECT_NEAR(c.x, 1.f, 1e-6);
  EXPECT_NEAR(c.y, 1.f, 1e-6);

  const std::vector<std::vector<cv::Point>> degenerate = {
      {{0, 0}, {2, 0}},                   // too few
      {{0, 0}, {1, 1}, {2, 2}, {5, 5}},   // collinear
      {{3, 4}, {3, 4}, {3, 4}},           // coincident
      {{7, 0}, {7, 10}, {7, 3}},          // vertical line
  };
  for (const auto& pts : degenerate) {
    r = -1.f;
    c = cv::Point2f(-1.f, -1.f);
    EXPECT_FALSE(fitCircle(pts, r, c)) << pts.size();
    EXPECT_EQ(r, -1.f);
    EXPECT_EQ(c, cv::Point2f(-1.f, -1.f));
  }
}

TEST(QuibFitLine, LeastSquaresLineAndVerticalSet) {
  float a = 0.f, b = 0.f;
  ASSERT_TRUE(fitLine({{0, 1}, {1, 3}, {2, 5}, {3, 7}}, a, b));
  EXPECT_FLOAT_EQ(a, 1.f);
  EXPECT_FLOAT_EQ(b, 2.f);
  ASSERT_TRUE(fitLine({{0, 0}, {1, 2}, {2, 1}}, a, b));  // b = 0.5, a = 0.5
  EXPECT_FLOAT_EQ(a, 0.5f);
  EXPECT_FLOAT_EQ(b, 0.5f);
  a = b = 9.f;
  EXPECT_FALSE(fitLine({{4, 0}, {4, 5}}, a, b));
  EXPECT_FALSE(fitLine({{4, 0}}, a, b));
  EXPECT_EQ(a, 9.f);
  EXPECT_EQ(b, 9.f);
}

TEST(QuibFitPoints, AppendsByTypeAndDistances) {
  std::vector<double> res = {42.0};
  ASSERT_TRUE(fitPoints({{0, 0}, {2, 0}, {0, 2}}, res, 0));
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0], 42.0);
  EXPECT_NEAR(res[1], std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(res[2], 1.0, 1e-6);
  EXPECT_NEAR(res[3], 1.0, 1e-6);
  ASSERT_TRUE(fitPoints({{0, 1}, {1, 3}}, res, 1));
  ASSERT_EQ(res.size(), 6u);
  EXPECT_NEAR(res[4], 1.0, 1e-6);
  EXPECT_NEAR(res[5], 2.0, 1e-6);
  EXPECT_FALSE(fitPoints({{0, 1}, {1, 3}, {4, 4}}, res, 2));
  EXPECT_EQ(res.size(), 6u);

  EXPECT_FLOAT_EQ(distanceToLine({0, 1}, 0.f, 1.f), 1.f / std::sqrt(2.f));
  EXPECT_FLOAT_EQ(distanceToPoint({0.f, 0.f}, {3, 4}), 5.f);
  EXPECT_EQ(countOffCircle({{10, 0}, {0, 12}, {-10, 0}, {0, 0}}, {0.f, 0.f}, 10.f, 1.f), 2);
}

TEST(QuibSamplePoints, RatioAgainstDrawsModuloBase) {
  static int next = 0;
  next = 0;
  struct Counter {
    static int draw() { return next++; }
  };
  const RandSource previous = setRandSource(&Counter::draw);
  std::vector<cv::Point> pts;
  for (int i = 0; i < 300; ++i) pts.emplace_back(i, 0);
  const std::vector<cv::Point> s = samplePoints(pts, 0.01f, 100);
  // Draws 0, 1, 100, 101, 200, 201 pass (r mod 100 of 0 or 1).
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].x, 0);
  EXPECT_EQ(s[1].x, 1);
  EXPECT_EQ(s[2].x, 100);
  EXPECT_EQ(s[5].x, 201);
  {
    ReportCapture cap;
    EXPECT_TRUE(samplePoints(pts, 0.5f, 0).empty());
    EXPECT_TRUE(cap.contains("base > 0"));
  }
  setRandSource(previous);
}

TEST(QuibRansac, FindsCircleAmongNoiseAndOutliers) {
  const cv::Point2f center(250.f, 200.f);
  const std::vector<cv::Point> pts = noisyCircle(center, 100.f, 0.5, 0.3, 99);
  ScopedTestRand rnd;
  const std::vector<cv::Point> inliers = ransacFit(pts, 0, RansacParam(0.01f, 3.0f, 200, 150, 240));
  ASSERT_GE(inliers.size(), 150u);
  float r = 0.f;
  cv::Point2f c;
  ASSERT_TRUE(fitCircle(inliers, r, c));
  EXPECT_NEAR(r, 100.f, 1.f);
  EXPECT_NEAR(c.x, center.x, 1.f);
  EXPECT_NEAR(c.y, center.y, 1.f);
  for (const cv::Point& p : inliers) EXPECT_LT(std::fabs(distanceToPoint(c, p) - r), 4.f);

  const std::vector<cv::Point> refined = ransacCircleFit(pts, 0.01f, 3.0f, 200, 150, 240);
  ASSERT_GE(refined.size(), 150u);
  ASSERT_TRUE(fitCircle(refined, r, c));
  EXPECT_NEAR(r, 100.f, 1.f);
  EXPECT_NEAR(c.x, center.x, 1.f);
}

TEST(QuibRansac, BestConsensusSeenByAFailedFit) {
  // Three arcs of 120 points each on concentric circles 30 px apart: every
  // point lies on a circle, but no circle holds 150 of them. The fit fails and
  // tells how close it came: at least one arc (a circle off the centre can
  // also pass along parts of two).
  std::vector<cv::Point> arcs;
  for (int k = 0; k < 360; ++k) {
    const double r = 100.0 + 30.0 * (k / 120);
    const double a = k * CV_PI / 180.0;
    arcs.emplace_back(cvRound(250 + r * std::cos(a)), cvRound(200 - r * std::sin(a)));
  }
  const RansacParam param(0.01f, 3.0f, 200, 150, 240);
  long drawsPlain = 0;
  {
    ScopedTestRand rnd;
    EXPECT_TRUE(ransacFit(arcs, 0, param).empty());
    drawsPlain = rnd.draws();
  }
  int best = -1;
  {
    ScopedTestRand rnd;
    EXPECT_TRUE(ransacFit(arcs, 0, param, &best).empty());
    EXPECT_EQ(rnd.draws(), drawsPlain);  // the count draws nothing more
  }
  EXPECT_GE(best, 115);
  EXPECT_LT(best, 150);

  // A fit that succeeds: the count is its consensus.
  const std::vector<cv::Point> pts = noisyCircle(cv::Point2f(250.f, 200.f), 100.f, 0.5, 0.3, 99);
  {
    ScopedTestRand rnd;
    best = -1;
    const std::vector<cv::Point> inliers = ransacFit(pts, 0, param, &best);
    ASSERT_GE(inliers.size(), 150u);
    EXPECT_EQ(best, static_cast<int>(inliers.size()));
  }
  // Fewer points than the fit needs: nothing is fitted, the count is 0.
  {
    ScopedTestRand rnd;
    best = -1;
    EXPECT_TRUE(ransacFit(std::vector<cv::Point>(arcs.begin(), arcs.begin() + 149), 0, param, &best).empty());
    EXPECT_EQ(best, 0);
  }
}

TEST(QuibRansac, FindsLine) {
  std::vector<cv::Point> pts;
  cv::RNG rng(5);
  for (int x = 0; x < 200; ++x)
    pts.emplace_back(x, rng.uniform(0.0, 1.0) < 0.25 ? rng.uniform(-300, 300) : cvRound(0.5 * x + 10));
  ScopedTestRand rnd;
  const std::vector<cv::Point> inliers = ransacFit(pts, 1, RansacParam(0.05f, 1.5f, 100, 100, 1000));
  ASSERT_GE(inliers.size(), 140u);
  float a = 0.f, b = 0.f;
  ASSERT_TRUE(fitLine(inliers, a, b));
  EXPECT_NEAR(b, 0.5f, 0.01f);
  EXPECT_NEAR(a, 10.f, 0.6f);
}

TEST(QuibRansac, IterationAndDrawCounts) {
  std::vector<cv::Point> circle;
  for (int k = 0; k < 200; ++k)
    circle.emplace_back(cvRound(100 + 50 * std::cos(k * CV_PI / 100)), cvRound(100 + 50 * std::sin(k * CV_PI / 100)));
  {
    // Too few points: empty, and no random number is drawn.
    ScopedTestRand rnd;
    EXPECT_TRUE(ransacFit(circle, 0, RansacParam(0.01f, 3.f, 50, 201, 240)).empty());
    EXPECT_TRUE(ransacCircleFit(circle, 0.01f, 3.f, 50, 201, 240).empty());
    EXPECT_EQ(rnd.draws(), 0);
  }
  {
    // enoughInliers above the point count: every iteration runs.
    ScopedTestRand rnd;
    EXPECT_FALSE(ransacFit(circle, 0, RansacParam(0.05f, 3.f, 40, 3, 240)).empty());
    EXPECT_EQ(rnd.draws(), 40 * 200);
  }
  {
    // A low enoughInliers stops the search at the first good model.
    ScopedTestRand rnd;
    EXPECT_GT(ransacFit(circle, 0, RansacParam(0.05f, 3.f, 40, 3, 10)).size(), 10u);
    EXPECT_LT(rnd.draws(), 40 * 200);
  }
  {
    // Collinear points never yield a model: nothing is accepted.
    std::vector<cv::Point> line;
    for (int i = 0; i < 100; ++i) line.emplace_back(i, 2 * i);
    ScopedTestRand rnd;
    EXPECT_TRUE(ransacFit(line, 0, RansacParam(0.2f, 3.f, 30, 3, 240)).empty());
  }
}
