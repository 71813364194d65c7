// Hill climb, parabolic vertex and the refinement objectives, including a
// bounded optimisation of a rendered template to its known pose.
#include "peakpattern_score.h"

#include "keypeaks.h"
#include "reportcapture.h"

#include <gtest/gtest.h>
#include <nlopt.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>

namespace {

TEST(ParabolaVertex, TableOfCases) {
  const struct {
    double c, l, r, expected;
  } cases[] = {{10, 10, 10, 0.0}, {10, 8, 9, 1.0 / 6}, {10, 9, 8, -1.0 / 6}, {5, 5, 5, 0.0},
               {4, 0, 0, 0.0},    {4, 4, 0, -0.5},     {4, 0, 4, 0.5}};
  for (const auto& c : cases)
    EXPECT_NEAR(parabolaVertexOffset(c.c, c.l, c.r), c.expected, 1e-7) << c.c << " " << c.l << " " << c.r;
}

// One peak at the centre pointing along +x with weight 1: the hit score at
// (i, j) is sobel_x(j, i) when it reaches 150, else 0.
struct ClimbFixture : ::testing::Test {
  PeakPatternDescriptor desc;
  OptData data;
  CompiPeaksPtr set;
  cv::Mat sx;
  void SetUp() override {
    desc.cen = cv::Point2f(0, 0);
    desc.peaks = {cv::Vec4f(0, 0, 0, 0)};
    desc.weights = {1.f};
    desc.buildPeakQuads();
    set = compilePlainPeaks(desc.cen, 0, 1, desc.peaks);
    sx = cv::Mat(30, 40, CV_16S, cv::Scalar(0));
    data.pDesc = &desc;
    data.smoothedImg = cv::Mat(sx.size(), CV_8U, cv::Scalar(0));
    data.sobel_x = sx;
    data.sobel_y = cv::Mat(sx.size(), CV_16S, cv::Scalar(0));
  }
  void put(int x, int y, int v) { sx.at<short>(y, x) = static_cast<short>(v); }
};

TEST_F(ClimbFixture, TiesGoToXOverYAndToThePlusSide) {
  // Centre 300, left and right 500, up and down 400: x + 1.
  put(10, 10, 300);
  put(9, 10, 500);
  put(11, 10, 500);
  put(10, 9, 400);
  put(10, 11, 400);
  double x = 10, y = 10;
  EXPECT_EQ(hillClimb(set, data, x, y), 500.0);
  EXPECT_NEAR(x, 11 + parabolaVertexOffset(500, 300, 0), 1e-9);
  EXPECT_NEAR(y, 10.0, 1e-12);
}

TEST_F(ClimbFixture, FourEqualLargerNeighboursMoveDown) {
  put(10, 10, 300);
  put(9, 10, 500);
  put(11, 10, 500);
  put(10, 9, 500);
  put(10, 11, 500);
  double x = 10, y = 10;
  EXPECT_EQ(hillClimb(set, data, x, y), 500.0);
  EXPECT_NEAR(x, 10.0, 1e-12);
  EXPECT_NEAR(y, 11 + parabolaVertexOffset(500, 300, 0), 1e-9);
}

TEST_F(ClimbFixture, PlateauDoesNotMove) {
  for (int y = 8; y <= 12; ++y)
    for (int x = 8; x <= 12; ++x) put(x, y, 300);
  double x = 10, y = 10;
  EXPECT_EQ(hillClimb(set, data, x, y), 300.0);
  EXPECT_EQ(x, 10.0);
  EXPECT_EQ(y, 10.0);
}

TEST_F(ClimbFixture, FractionalStartKeepsItsFraction) {
  put(10, 5, 400);
  put(9, 5, 200);
  put(11, 5, 200);
  double x = 10.7, y = 5.0;
  EXPECT_EQ(hillClimb(set, data, x, y), 400.0);
  EXPECT_DOUBLE_EQ(x, 10.7);
  EXPECT_DOUBLE_EQ(y, 5.0);
}

// A climb counts each position it scores once: a neighbour it came from or
// one that truncates onto a scored pixel is not scored again.
TEST_F(ClimbFixture, CountsEachPositionItScoresOnce) {
  put(10, 10, 300);
  put(11, 10, 500);
  struct Case {
    double x, y;
    long long evals;
  } cases[] = {
      {10, 10, 8},     // the centre and its four neighbours, then three more around (11, 10)
      {20, 20, 5},     // a flat start: the centre and its four neighbours
      {0.5, 0.5, 3},   // x - 1 and y - 1 truncate onto the centre (0, 0)
      {10.7, 10, 8}};  // fractions truncate as whole starts do
  for (const Case& c : cases) {
    double x = c.x, y = c.y;
    long long evals = 0;
    hillClimb(set, data, x, y, &evals);
    EXPECT_EQ(evals, c.evals) << c.x << " " << c.y;
  }
}

TEST_F(ClimbFixture, ClimbsToTheMaximumFromThreePixelsAway) {
  // A cone of 2000 at (20, 15), falling by 100 per pixel of city-block distance.
  for (int y = 0; y < sx.rows; ++y)
    for (int x = 0; x < sx.cols; ++x) put(x, y, std::max(0, 2000 - 100 * (std::abs(x - 20) + std::abs(y - 15))));
  for (cv::Point2d start : {cv::Point2d(17, 12), cv::Point2d(23, 18), cv::Point2d(17, 18), cv::Point2d(23, 15)}) {
    double x = start.x, y = start.y;
    EXPECT_EQ(hillClimb(set, data, x, y), 2000.0) << start;
    EXPECT_NEAR(x, 20.0, 1e-9) << start;
    EXPECT_NEAR(y, 15.0, 1e-9) << start;
  }
}

// ---------------------------------------------------------------------------
// Objectives

// Smooth ring-and-bar template on a dark ground, rendered analytically at
// any pose: intensity of the template point (u, v).
double templateAt(double u, double v) {
  auto edge = [](double t) { return 0.5 * std::erfc(-t / (1.2 * std::sqrt(2.0))); };
  const double bar = edge(u - 15) * edge(75 - u) * edge(v - 20) * edge(50 - v);
  const double r = std::hypot(u - 60, v - 35);
  const double ring = edge(r - 8) * edge(14 - r) * edge(u - 40);
  return 40 + 180 * std::min(1.0, bar * (1 - 0.7 * ring) + 0.8 * (1 - bar) * edge(6 - std::hypot(u - 25, v - 58)));
}

// The template point (u, v) lands at centre + R(angle) ((u, v) - cen); a
// positive angle turns +x towards +y.
cv::Mat render(cv::Size size, cv::Point2d cen, double px, double py, double angleDeg) {
  cv::Mat img(size, CV_8U);
  const double a = angleDeg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const double dx = x - px, dy = y - py;
      img.at<uchar>(y, x) = cv::saturate_cast<uchar>(templateAt(c * dx + s * dy + cen.x, -s * dx + c * dy + cen.y));
    }
  return img;
}

struct ObjectiveFixture : ::testing::Test {
  PeakPatternDescriptor desc;
  OptData data;
  void SetUp() override {
    const cv::Point2d cen(45, 35);
    const cv::Mat tmpl = render(cv::Size(90, 70), cen, cen.x, cen.y, 0);
    extractKeyPeaks(tmpl, 0, 1.f, 0, 0x3, &desc.peaks, &desc.weights, nullptr);
    desc.cen = cv::Point2f(cen);
    desc.w = tmpl.cols;
    desc.h = tmpl.rows;
    desc.sLevel = 1;
    desc.buildPeakQuads();
    ASSERT_GT(desc.pcount, 20);
    const cv::Mat img = render(cv::Size(200, 110), cen, 100.3, 50.7, 2.5);
    data.pDesc = &desc;
    prepareImage(img, 1.0, 0, data.scaledImg, data.smoothedImg, false, nullptr);
    computeGradientMaps(data.smoothedImg, data, false);
  }
};

TEST_F(ObjectiveFixture, ReducedObjectivesScoreTheFixedComponents) {
  data.fixedAngle = 12.f;
  data.fixedScale = 0.95f;
  const double xs[] = {100, 50, 1.05};
  EXPECT_EQ(objectiveXYScale(3, xs, nullptr, &data), scoreProjection(100, 50, 12, 1.05, data));
  EXPECT_EQ(objectiveXYScaleBicubic(3, xs, nullptr, &data), scoreBicubicProjection(100, 50, 12, 1.05, data));
  EXPECT_EQ(objectiveXYAngle(3, xs, nullptr, &data), scoreProjection(100, 50, 1.05, 0.95f, data));
  EXPECT_EQ(objectiveXY(2, xs, nullptr, &data), scoreProjection(100, 50, 12, 0.95f, data));
  const double full[] = {100.3, 50.7, 2.5, 1.0};
  EXPECT_EQ(objectiveFull(4, full, nullptr, &data), scoreProjection(100.3, 50.7, 2.5, 1.0, data));
  EXPECT_EQ(objectiveFullBicubic(4, full, nullptr, &data), poseObjectiveBicubic(100.3, 50.7, 2.5, 1.0, nullptr, data));
  EXPECT_EQ(objectiveXYBicubic(2, full, nullptr, &data), scoreBicubicProjection(100.3, 50.7, 12, 0.95f, data));
  EXPECT_EQ(objectiveXYAngleBicubic(3, full, nullptr, &data), scoreBicubicProjection(100.3, 50.7, 2.5, 0.95f, data));
}

TEST_F(ObjectiveFixture, GradientsFollowTheVariableOrder) {
  double grad[4] = {7, 7, 7, 7};
  const double f = poseObjective(100, 50, 2, 1, grad, data);
  EXPECT_EQ(grad[0], scoreProjection(100.1, 50, 2, 1, data) - f);
  EXPECT_EQ(grad[3], scoreProjection(100, 50, 2, 1.1, data) - f);

  // Three variables (x, y, scale): three entries, the scale's difference third.
  data.fixedAngle = 2.f;
  const double xs[] = {100, 50, 1.0};
  double g3[4] = {7, 7, 7, 7};
  const double f3 = objectiveXYScale(3, xs, g3, &data);
  EXPECT_EQ(g3[1], scoreProjection(100, 50.1, 2, 1.0, data) - f3);
  EXPECT_EQ(g3[2], scoreProjection(100, 50, 2, 1.1, data) - f3);
  EXPECT_EQ(g3[3], 7.0);
}

TEST_F(ObjectiveFixture, MissingUserDataScoresLowAndIsReported) {
  const double xs[] = {100, 50, 0, 1};
  ReportCapture reports;
  EXPECT_EQ(objectiveFull(4, xs, nullptr, nullptr), -DBL_MAX);
  EXPECT_EQ(objectiveXYBicubic(2, xs, nullptr, nullptr), -DBL_MAX);
  EXPECT_TRUE(reports.contains("data"));
  reports.clear();
  EXPECT_EQ(objectiveFull(2, xs, nullptr, &data), -DBL_MAX);  // fewer variables than the callback reads
  EXPECT_FALSE(reports.empty());
}

TEST_F(ObjectiveFixture, OptimiserFindsTheRenderedPose) {
  // The objective peaks at the true pose.
  const double atTruth = scoreBicubicProjection(100.3, 50.7, 2.5, 1, data);
  EXPECT_GT(atTruth, scoreBicubicProjection(101.3, 50.7, 2.5, 1, data));
  EXPECT_GT(atTruth, scoreBicubicProjection(100.3, 50.7, 3.5, 1, data));

  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    const unsigned n = full ? 4 : 3;
    nlopt::opt opt(nlopt::LN_BOBYQA, n);
    std::vector<double> lo = {98.5, 48.5, 0.0}, hi = {102.5, 52.5, 5.0}, x = {100.0, 51.5, 1.0};
    if (full) {
      lo.push_back(0.95);
      hi.push_back(1.05);
      x.push_back(1.0);
    }
    data.fixedScale = 1.f;
    opt.set_lower_bounds(lo);
    opt.set_upper_bounds(hi);
    opt.set_max_objective(full ? objectiveFullBicubic : objectiveXYAngleBicubic, &data);
    opt.set_xtol_abs(1e-4);
    opt.set_maxeval(2000);
    double best = 0;
    try {
      opt.optimize(x, best);
    } catch (const std::exception& e) {
      FAIL() << "nlopt failed: " << e.what();
    }
    EXPECT_NEAR(x[0], 100.3, 0.05);
    EXPECT_NEAR(x[1], 50.7, 0.05);
    EXPECT_NEAR(x[2], 2.5, 0.05);
    if (full) {
      EXPECT_NEAR(x[3], 1.0, 0.005);
    }
    EXPECT_GE(best, atTruth * 0.999);
  }
}

}  // namespace
