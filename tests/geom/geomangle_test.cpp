#include "geomutils.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

struct DominantCase {
  const char* name;
  std::vector<float> angles;
  std::vector<float> weights;  // empty: no weights
  float lo, hi, width;
  float expected;  // -FLT_MAX for "none"
};

class DominantAngle : public ::testing::TestWithParam<DominantCase> {};

TEST_P(DominantAngle, MatchesHandComputedResult) {
  const DominantCase& c = GetParam();
  const std::vector<float>* w = c.weights.empty() ? nullptr : &c.weights;
  const float got = getDominantAngle(c.angles, c.lo, c.hi, c.width, w);
  if (c.expected == -FLT_MAX)
    EXPECT_EQ(got, -FLT_MAX);
  else
    EXPECT_NEAR(got, c.expected, 1e-4f);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, DominantAngle,
    ::testing::Values(
        DominantCase{"TwoAnglesMatcherRange", {10, 20}, {}, -180, 180, 36, 15},
        DominantCase{"SingleNegativeFoldsTo360", {-90}, {}, -180, 180, 36, 270},
        DominantCase{"CircularAveragesAcrossZero", {359, 1}, {}, 0, 360, 36, 0},
        DominantCase{"StrongestClusterWins", {10, 12, 14, 100}, {}, -180, 180, 36, 12},
        DominantCase{"WeightsPickCluster", {10, 100}, {0.1f, 5.f}, -180, 180, 36, 100},
        DominantCase{"Exactly360Accepted", {45}, {}, 0, 360, 36, 45},
        DominantCase{"LoEqualsHiGivesTwoBins", {5}, {}, 5, 5, 36, 5},
        // Bin centres 18 and 54: a neighbour above 0.8 of the peak widens the
        // window on its side; at 0.7 it does not.
        DominantCase{"RightNeighbourWidensWindow", {18, 54}, {}, -180, 180, 36, 36},
        DominantCase{"LeftNeighbourWidensWindow", {18, 54}, {0.85f, 1.f}, -180, 180, 36, 36},
        DominantCase{"WeakNeighbourKeepsWindow", {18, 54}, {0.7f, 1.f}, -180, 180, 36, 54},
        // Zero weight inside the range: bin 0 wins with nothing in its window;
        // the fourth pass reaches -100.
        DominantCase{"LaterPassReachesAngle", {-100}, {0.f}, -180, 180, 36, 260},
        DominantCase{"RangeWiderThan360", {10}, {}, 0, 360.5f, 36, -FLT_MAX},
        DominantCase{"NoAngles", {}, {}, -180, 180, 36, -FLT_MAX},
        DominantCase{"ZeroBinWidth", {10}, {}, -180, 180, 0, -FLT_MAX},
        DominantCase{"HiBelowLo", {10}, {}, 20, 0, 36, -FLT_MAX},
        DominantCase{"NaNBound", {10}, {}, kNaN, 180, 36, -FLT_MAX},
        // Faults kept away from the histogram: short weights would be read
        // past their end, non-finite angles would index no bin.
        DominantCase{"WeightsShorterThanAngles", {10, 20}, {1.f}, -180, 180, 36, -FLT_MAX},
        DominantCase{"NaNAngleSkipped", {kNaN, 10}, {}, -180, 180, 36, 10},
        DominantCase{"InfiniteAngleSkipped", {kInf, 20, -kInf}, {}, -180, 180, 36, 20},
        DominantCase{"OnlyNaNAngles", {kNaN}, {}, -180, 180, 36, -FLT_MAX},
        // Every weight 0: all bins stay 0, bin 0 wins and no window reaches
        // the angle: nothing to average.
        DominantCase{"NothingInAnyWindow", {100}, {0.f}, -180, 180, 36, -FLT_MAX},
        // 360 is not a whole number of 100-degree bins: 359 computes the bin
        // one past the last and stays on the last one.
        DominantCase{"PastLastBinOfUnevenCircularRange", {359}, {}, 0, 360, 100, 359},
        // 355 lies past the last of four 100-degree bins and votes its whole
        // 0.75 to the last bin (none leaks to bin 0), which beats bin 1's 0.72
        // from 30: the wrap window averages 355 with 30 + 360.
        DominantCase{"PastLastBinVotesOnlyLastBin", {355, 30}, {0.75f, 0.9f}, 0, 360, 100, 12.5f}),
    [](const ::testing::TestParamInfo<DominantCase>& info) { return std::string(info.param.name); });

TEST(DominantAngleVotes, EndBinVoteIgnoresWeight) {
  // -180 votes 1 to bin 0 whatever its weight and outvotes a weighted angle
  // inside the range.
  const std::vector<float> angles{-180.f, 90.f};
  const std::vector<float> weights{0.f, 0.5f};
  EXPECT_NEAR(getDominantAngle(angles, -180, 180, 36, &weights), 180.f, 1e-4f);
}

// More than 2^20 bins are refused with a report: a bin width of 1e-6 over a
// turn would ask for gigabytes.
TEST(DominantAngleVotes, AtMostTwoTo20Bins) {
  const std::vector<float> angles{10.f};
  ReportCapture cap;
  // -180 .. 180 is not circular: floor(360 / w + 1) + 1 bins.
  const float fits = 360.f / (1048576.f - 1.5f);     // 2^20 bins
  const float tooFine = 360.f / (1048576.f - 0.5f);  // 2^20 + 1 bins
  EXPECT_NEAR(getDominantAngle(angles, -180, 180, fits), 10.f, 1e-3f);
  EXPECT_TRUE(cap.empty());
  EXPECT_EQ(getDominantAngle(angles, -180, 180, tooFine), -FLT_MAX);
  EXPECT_TRUE(cap.contains("kMaxDominantBins"));
  cap.clear();
  EXPECT_EQ(getDominantAngle(angles, 0, 360, 1e-6f), -FLT_MAX);
  EXPECT_TRUE(cap.contains("kMaxDominantBins"));
  // A zero width is no histogram at all, not a too fine one.
  cap.clear();
  EXPECT_EQ(getDominantAngle(angles, -180, 180, 0.f), -FLT_MAX);
  EXPECT_TRUE(cap.empty());
}

struct RotationCase {
  cv::Point2f centre;
  float angle, scale;
};

TEST(RotationAffine, EqualsOpenCvRotationWithNegatedAngle) {
  const RotationCase cases[] = {{{0, 0}, 0, 1},      {{10, 20}, 30, 1},   {{-5, 7}, -135, 2.5f},
                                {{100, 50}, 90, 0.5f}, {{3, 4}, 359.9f, 1}, {{0, 0}, 720, 3}};
  for (const RotationCase& c : cases) {
    const cv::Matx23f m = getRotationAffine(c.centre, c.angle, c.scale, c.centre.x, c.centre.y);
    const cv::Mat ref = cv::getRotationMatrix2D(c.centre, -c.angle, c.scale);
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(m(r, k), ref.at<double>(r, k), 1e-4 * (1 + std::fabs(ref.at<double>(r, k))))
            << "angle " << c.angle << " at " << r << "," << k;
  }
}

TEST(RotationAffine, RotMatWrappers) {
  const cv::Matx23f quarter = getRotMat(cv::Point2f(0, 0), 90.f, 1.f);
  const cv::Vec3f unitX(1, 0, 1);
  EXPECT_NEAR((quarter * unitX)[0], 0.f, 1e-6f);
  EXPECT_NEAR((quarter * unitX)[1], 1.f, 1e-6f);

  const cv::Matx23f identity = getRotMat(cv::Point2f(12, -3), 0.f, 1.f);
  EXPECT_EQ(identity, cv::Matx23f(1, 0, 0, 0, 1, 0));

  const cv::Point2f c(7, 9);
  for (float a : {0.f, 33.f, -170.f}) {
    const cv::Matx23f m = GeomUtils::getRotMat(c, a, 1.7f, 40.f, -2.f);
    const cv::Vec2f mapped = m * cv::Vec3f(c.x, c.y, 1);
    EXPECT_NEAR(mapped[0], 40.f, 1e-4f);
    EXPECT_NEAR(mapped[1], -2.f, 1e-4f);
  }
}

TEST(RotationAffine, ThreeDimensionalRotatesAboutCentre) {
  const cv::Vec3f centre(1, 2, 3), target(10, 20, 30);
  const cv::Mat m = getRotationAffine3D(centre, cv::Vec3f(0, 0, 90), target);
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.size(), cv::Size(4, 3));
  const cv::Matx34f t = m;
  // A quarter turn about z carries +x onto +y, +z stays.
  const cv::Vec3f c = t * cv::Vec4f(centre[0], centre[1], centre[2], 1);
  const cv::Vec3f px = t * cv::Vec4f(centre[0] + 1, centre[1], centre[2], 1);
  const cv::Vec3f pz = t * cv::Vec4f(centre[0], centre[1], centre[2] + 1, 1);
  EXPECT_NEAR(cv::norm(px - c - cv::Vec3f(0, 1, 0)), 0.0, 1e-6);
  EXPECT_NEAR(cv::norm(pz - c - cv::Vec3f(0, 0, 1)), 0.0, 1e-6);
}

TEST(DegreeTrig, ExactAtQuarterTurns) {
  struct Exact {
    double angle, sine;
  };
  for (const Exact& e : {Exact{0, 0}, Exact{90, 1}, Exact{270, -1}, Exact{-90, -1}, Exact{360, 0},
                         Exact{450, 1}, Exact{-180, 0}, Exact{1e6 * 90 + 90, 1}}) {
    EXPECT_EQ(sinDeg(e.angle), e.sine) << e.angle;
  }
  EXPECT_EQ(sinDeg(180), 0.0);
  EXPECT_TRUE(std::signbit(sinDeg(180)));
  EXPECT_EQ(cosDeg(0), 1.0);
  EXPECT_EQ(cosDeg(90), 0.0);
  EXPECT_EQ(cosDeg(180), -1.0);
  EXPECT_NEAR(sinDeg(30), 0.5, 1e-7);
  EXPECT_NEAR(sinDeg(135), std::sin(CV_PI / 4), 1e-7);
  EXPECT_TRUE(std::isnan(sinDeg(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(sinDeg(std::numeric_limits<double>::infinity())));
}

TEST(DegreeTrig, CloseToLibrarySine) {
  cv::RNG rng(7);
  for (int i = 0; i < 2000; ++i) {
    const double x = rng.uniform(-2000.0, 2000.0);
    EXPECT_NEAR(sinDeg(x), std::sin(x * CV_PI / 180.0), 1e-6) << x;
    EXPECT_NEAR(cosDeg(x), std::cos(x * CV_PI / 180.0), 1e-6) << x;
  }
}

}  // namespace
