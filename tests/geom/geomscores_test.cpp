/*
 * Checks the GeomUtils overlap, shape score and profile functions against values worked out by
 * hand, and the rectangle overlap also against OpenCV's convex intersection on seeded random
 * rectangles. Score and profile calls end with a tolerance, and several cases repeat an input with
 * a larger one to show the result change. row() builds the profiles as one-row matrices of a
 * chosen depth.
 */
#include "geomutils.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

TEST(RotatedRectOverlap, ContainmentDisjointAndPartial) {
  double r1 = -1, r2 = -1;
  // The code is 2 for containment either way round, 1 for partial overlap and 0 for none. Each
  // ratio is the shared area over that rectangle's own area, here 100 / 100 and 100 / 400.
  EXPECT_EQ(getRotatedRectOverlap({{50, 50}, {10, 10}, 0}, {{50, 50}, {20, 20}, 0}, r1, r2), 2);
  EXPECT_DOUBLE_EQ(r1, 1.0);
  EXPECT_DOUBLE_EQ(r2, 0.25);
  EXPECT_EQ(getRotatedRectOverlap({{50, 50}, {20, 20}, 30}, {{50, 50}, {10, 10}, 0}, r1, r2), 2);
  EXPECT_DOUBLE_EQ(r1, 0.25);
  EXPECT_DOUBLE_EQ(r2, 1.0);
  // r1 and r2 still hold 0.25 and 1.0 here, so the zeros below show that a miss overwrites them.
  EXPECT_EQ(getRotatedRectOverlap({{0, 0}, {10, 10}, 0}, {{100, 0}, {10, 10}, 45}, r1, r2), 0);
  EXPECT_EQ(r1, 0.0);
  EXPECT_EQ(r2, 0.0);
  // Half of the first square is covered.
  EXPECT_EQ(getRotatedRectOverlap({{0, 0}, {10, 10}, 0}, {{5, 0}, {10, 20}, 0}, r1, r2), 1);
  // The shared part is 5 x 10 = 50, out of 100 and 200.
  EXPECT_NEAR(r1, 0.5, 1e-6);
  EXPECT_NEAR(r2, 0.25, 1e-6);
}

TEST(RotatedRectOverlap, RatiosMatchConvexIntersectionArea) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> pos(0, 40), side(2, 30), ang(-90, 90);
  int partial = 0;
  for (int i = 0; i < 2000; ++i) {
    const cv::RotatedRect a({pos(rng), pos(rng)}, {side(rng), side(rng)}, ang(rng));
    const cv::RotatedRect b({pos(rng), pos(rng)}, {side(rng), side(rng)}, ang(rng));
    double r1, r2;
    if (getRotatedRectOverlap(a, b, r1, r2) != 1) continue;
    ++partial;
    cv::Point2f ca[4], cb[4];
    a.points(ca);
    b.points(cb);
    std::vector<cv::Point2f> pa(ca, ca + 4), pb(cb, cb + 4), inter;
    const double area = cv::intersectConvexConvex(pa, pb, inter, true);
    const double aa = cv::contourArea(pa), ab = cv::contourArea(pb);
    // Scaled to the smaller rectangle, so that a small pair is not passed by a tolerance fit for a
    // large one.
    const double tol = 2e-3 * std::min(aa, ab);
    EXPECT_NEAR(r1 * aa, area, tol);
    EXPECT_NEAR(r2 * ab, area, tol);
  }
  // Guards against a loop that skips nearly every pair and so compares little.
  EXPECT_GT(partial, 200);
}

TEST(ShapeScores, HandComputedTable) {
  EXPECT_FLOAT_EQ(getCollinearityScore({0, 0}, {1, 0}, {2, 0}, 0.f), 1.f);
  EXPECT_NEAR(getCollinearityScore({0, 0}, {1, 0}, {0, 1}, 0.f), 0.f, 1e-6);
  EXPECT_NEAR(getCollinearityScore({0, 0}, {2, 0}, {1, std::sqrt(3.f)}, 5.f), 1.0 - std::sin(CV_PI / 3), 1e-5);

  // The area between the segments over their mean length: 20 / 10 = 2. The crossing pair below has
  // lengths 10 and 2, hence the divisor 6.
  EXPECT_FLOAT_EQ(getSegmentSeparationScore({0, 0, 10, 0}, {0, 2, 10, 2}, 0.f), 2.f);
  EXPECT_FLOAT_EQ(getSegmentSeparationScore({0, 0, 10, 0}, {0, 2, 10, 2}, 2.f), 0.f);
  // Crossing segments: the two triangles on either side of the crossing.
  EXPECT_NEAR(getSegmentSeparationScore({0, 0, 10, 0}, {5, -1, 5, 1}, 0.f), (2.5 + 2.5) / 6.0, 1e-5);

  EXPECT_FLOAT_EQ(getCircleContainmentScore({0, 0, 10}, {0, 0, 5}, 0.f), 1.f);
  // 0.25 equals (1 - e) / (1 + e) with e = 3 / (10 - 5) = 0.6; swapping the circles must not
  // change it.
  EXPECT_FLOAT_EQ(getCircleContainmentScore({0, 0, 10}, {3, 0, 5}, 0.f), 0.25f);
  EXPECT_FLOAT_EQ(getCircleContainmentScore({3, 0, 5}, {0, 0, 10}, 0.f), 0.25f);
  EXPECT_FLOAT_EQ(getCircleContainmentScore({0, 0, 5}, {20, 0, 5}, 0.f), 0.f);
  EXPECT_FLOAT_EQ(getCircleContainmentScore({0, 0, 10}, {3, 0, 5}, 0.8f), 1.f);
  EXPECT_FLOAT_EQ(getCircleContainmentScore({0, 0, 5}, {0, 0, 5}, 0.f), 1.f);  // equal circles: e = 0

  EXPECT_NEAR(getParallelismScore({0, 0, 10, 0}, {0, 0, 0, 10}, 0.f), 0.f, 1e-6);
  const float t = static_cast<float>(9.0 * CV_PI / 180.0);
  // At 9 degrees the score is 1 - 9 / 90 = 0.9; the shortfall of 0.1 is within a tolerance of 0.2,
  // which lifts it to 1.
  const cv::Vec4f s9(0, 0, 10 * std::cos(t), 10 * std::sin(t));
  EXPECT_NEAR(getParallelismScore({0, 0, 10, 0}, s9, 0.f), 0.9f, 1e-5);
  EXPECT_FLOAT_EQ(getParallelismScore({0, 0, 10, 0}, s9, 0.2f), 1.f);
  EXPECT_FLOAT_EQ(getParallelismScore({0, 0, 10, 0}, {5, 5, -5, 5}, 0.f), 1.f);  // opposite directions
  EXPECT_NEAR(getParallelismScore({0, 0, 10, 0}, {3, 3, 3, 3}, 0.f), 0.f, 1e-6);  // zero length: perpendicular
}

cv::Mat row(std::initializer_list<float> v, int type = CV_32F) {
  cv::Mat m(1, static_cast<int>(v.size()), CV_32F);
  int i = 0;
  for (float x : v) m.at<float>(0, i++) = x;
  cv::Mat out;
  // Filled as float first because at<float> must match the matrix's depth; the conversion comes
  // last.
  m.convertTo(out, type);
  return out;
}

TEST(ProfileTests, HillAndFlat) {
  EXPECT_TRUE(isHillProfile(row({1, 2, 3, 2, 1}), 0.0));
  // The drop from 3 to 2 before the middle is 1: too much for 0.5, but accepted at exactly 1.0.
  EXPECT_FALSE(isHillProfile(row({1, 3, 2, 3, 1}), 0.5));
  EXPECT_TRUE(isHillProfile(row({1, 3, 2, 3, 1}), 1.0));
  EXPECT_TRUE(isHillProfile(row({1, 2, 3, 2, 1}, CV_8U), 0.0));
  // Even n: the middle difference is not examined for an odd n only.
  EXPECT_TRUE(isHillProfile(row({1, 2, 2, 1}), 0.0));
  EXPECT_FALSE(isHillProfile(row({3, 2, 1, 2, 3}), 0.5));
  EXPECT_TRUE(isHillProfile(row({7}), 0.0));

  EXPECT_TRUE(isFlatProfile(row({5, 5, 5, 5}), 0.01));
  // The flatness limit is strict: a deviation of 0 is not below 0, just as 1 is not below 1.0 for
  // {4, 5, 6}.
  EXPECT_FALSE(isFlatProfile(row({5, 5, 5, 5}), 0.0));
  EXPECT_TRUE(isFlatProfile(row({4, 5, 6}), 1.5));
  EXPECT_FALSE(isFlatProfile(row({4, 5, 6}), 1.0));
  // An 8-bit dip below the mean counts: mean 150, deviation 150.
  EXPECT_FALSE(isFlatProfile(row({200, 0, 200, 200}, CV_8U), 100.0));
  EXPECT_TRUE(isFlatProfile(row({200, 0, 200, 200}, CV_8U), 151.0));
}

TEST(ProfileTests, EmptyProfileIsReportedAndFalse) {
  ReportCapture cap;
  EXPECT_FALSE(isHillProfile(cv::Mat(), 1.0));
  EXPECT_FALSE(isFlatProfile(cv::Mat(), 1.0));
  EXPECT_EQ(cap.count(), 2u);
}

}  // namespace
