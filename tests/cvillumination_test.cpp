/*
 * Checks the functions that even out brightness by radius, angle, local window, row, column or
 * value range, plus the division helper and two lower-level steps, scaleByAngleBin and
 * applyHistRatio. Expected values come from constant or simply shaded images, where the result can
 * be worked out by hand, or from cv::meanStdDev. Several of the functions change their image in
 * place, so the tests keep a clone to compare with. Refusal tests look for an unchanged or empty
 * result, and most also require a report in a ReportCapture created for that case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cvillumination.h"
#include "cvorientation.h"
#include "reportcapture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Converting first gives a fresh continuous matrix, which the reshape to a single row needs; a
// view with gaps between its rows can therefore be passed too. Values come out row by row.
std::vector<double> asVector(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  d = d.reshape(1, 1);
  return std::vector<double>(d.begin<double>(), d.end<double>());
}

// cv::checkRange with its default limits returns false as soon as an element is NaN or infinite.
bool allFinite(const cv::Mat& m) { return cv::checkRange(m); }

// value(x, y) = f(distance from c), CV_32F.
template <typename F>
cv::Mat radialImage(cv::Size size, cv::Point2f c, F f) {
  cv::Mat img(size, CV_32FC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) img.at<float>(y, x) = f(std::hypot(x - c.x, y - c.y));
  return img;
}

}  // namespace

TEST(NormalizeRadialIllumination, UniformAndFallOff) {
  const cv::Mat uniform(40, 60, CV_32FC1, cv::Scalar(50));
  // The centre may lie inside the image, on its corner, just past the last pixel or well outside.
  // A uniform image must come out uniform for each, without a report.
  for (cv::Point2f c : {cv::Point2f(30.5f, 20.2f), cv::Point2f(0, 0), cv::Point2f(60, 40), cv::Point2f(-15, 70)}) {
    ReportCapture cap;
    const cv::Mat out = normalizeRadialIllumination(uniform, c, cv::Mat(), 100.f);
    ASSERT_EQ(out.type(), CV_32FC1);
    ASSERT_EQ(out.size(), uniform.size());
    EXPECT_LE(cv::norm(out, cv::Mat(uniform.size(), CV_32FC1, cv::Scalar(100)), cv::NORM_INF), 1e-3) << c;
    EXPECT_TRUE(cap.empty());
  }
  const cv::Point2f c(40.3f, 30.7f);
  // The farthest corner is about 50.7 from the centre, so the brightness falls from 200 to about
  // 99 and stays positive. Every ring then has a usable mean to be scaled to the target.
  const cv::Mat falling = radialImage({81, 61}, c, [](double d) { return static_cast<float>(200 - 2 * d); });
  const cv::Mat out = normalizeRadialIllumination(falling, c, cv::Mat(), 100.f);
  cv::Scalar mean, dev;
  cv::meanStdDev(out, mean, dev);
  EXPECT_NEAR(mean[0], 100, 0.5);
  EXPECT_LT(dev[0], 1.0);
  // Measures the input with the same variables, to show that the small deviation checked above
  // comes from the correction and not from a nearly flat input.
  cv::meanStdDev(falling, mean, dev);
  EXPECT_GT(dev[0], 20.0);  // before: far from flat
  // A single pixel still has one bin.
  const cv::Mat one = normalizeRadialIllumination(cv::Mat(1, 1, CV_32FC1, cv::Scalar(25)), {0.5f, 0.5f}, cv::Mat(), 10.f);
  ASSERT_EQ(one.size(), cv::Size(1, 1));
  EXPECT_NEAR(one.at<float>(0, 0), 10.f, 1e-5);
}

// Pixels of weight 0 leave the profile alone but are corrected with it.
TEST(NormalizeRadialIllumination, ZeroWeightRegion) {
  cv::Mat src(30, 30, CV_32FC1, cv::Scalar(50)), weights(30, 30, CV_32FC1, cv::Scalar(1));
  src(cv::Rect(2, 2, 6, 6)).setTo(500);
  weights(cv::Rect(2, 2, 6, 6)).setTo(0);
  const cv::Mat out = normalizeRadialIllumination(src, {15, 15}, weights, 100.f);
  EXPECT_NEAR(out.at<float>(20, 20), 100.f, 1e-3);
  // The patch has no say in its rings' mean, which stays 50, so the factor there is 100 / 50 = 2
  // and the patch value 500 becomes 1000.
  EXPECT_NEAR(out.at<float>(4, 4), 1000.f, 1e-2);
  // A ring with no weight at all gives 0 there.
  const cv::Mat dark = normalizeRadialIllumination(src, {15, 15}, cv::Mat::zeros(30, 30, CV_32FC1), 100.f);
  EXPECT_EQ(cv::countNonZero(dark), 0);
}

TEST(NormalizeRadialIllumination, RefusesBadInput) {
  const cv::Mat f(10, 12, CV_32FC1, cv::Scalar(1));
  struct Case {
    const char* name;
    cv::Mat src, weights;
    cv::Point2f centre;
  };
  const Case cases[] = {{"bytes", cv::Mat(10, 12, CV_8UC1, cv::Scalar(1)), cv::Mat(), {5, 5}},
                        {"empty", cv::Mat(), cv::Mat(), {5, 5}},
                        {"byte weights", f, cv::Mat(10, 12, CV_8UC1, cv::Scalar(1)), {5, 5}},
                        {"small weights", f, cv::Mat(5, 12, CV_32FC1, cv::Scalar(1)), {5, 5}},
                        {"NaN centre", f, cv::Mat(), {kNaN, 5}},
                        {"infinite centre", f, cv::Mat(), {5, INFINITY}},
                        {"far centre", f, cv::Mat(), {1e30f, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    // Refusal is signalled by an empty matrix. The last centre, 1e30, is finite but still refused,
    // so a check for NaN and infinity alone would not be enough.
    EXPECT_TRUE(normalizeRadialIllumination(c.src, c.centre, c.weights, 100.f).empty());
    EXPECT_FALSE(cap.empty());
  }
}

TEST(ScaleByAngleBin, FactorsByIntegerPart) {
  const cv::Mat scales = (cv::Mat_<float>(1, 4) << 1, 10, 100, 1000);
  cv::Mat img(1, 8, CV_32FC1, cv::Scalar(1));
  const cv::Mat idx = (cv::Mat_<float>(1, 8) << 0, 1.5f, 2.9f, 3.99f, -0.5f, 4, kNaN, 1e30f);
  // The index is cut to its integer part, so 2.9 picks scale 2 and 3.99 picks scale 3. Index 4 is
  // one past the last scale; there, and for NaN and 1e30, the pixel keeps its value.
  scaleByAngleBin(img, scales, idx);
  EXPECT_EQ(asVector(img), (std::vector<double>{1, 10, 100, 1000, 1, 1, 1, 1}));

  // A view is scaled through its own row step; a larger map is fine.
  cv::Mat big(6, 6, CV_32FC1, cv::Scalar(2));
  cv::Mat view = big(cv::Rect(1, 1, 3, 2));
  scaleByAngleBin(view, scales, cv::Mat(4, 5, CV_32FC1, cv::Scalar(1)));
  // The 3 x 2 view holds 6 of the 36 pixels. These go from 2 to 2 * 10 = 20 while the other 30
  // keep their 2, so writing outside the view would change the sum.
  EXPECT_DOUBLE_EQ(cv::sum(big)[0], 2 * 30 + 20 * 6);
  EXPECT_EQ(big.at<float>(1, 1), 20.f);
  EXPECT_EQ(big.at<float>(0, 1), 2.f);

  const cv::Mat f(3, 3, CV_32FC1, cv::Scalar(1));
  struct Case {
    const char* name;
    cv::Mat img, scales, idx;
  };
  const Case cases[] = {{"byte image", cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), scales, f},
                        {"small map", f.clone(), scales, cv::Mat(2, 3, CV_32FC1, cv::Scalar(1))},
                        {"int map", f.clone(), scales, cv::Mat(3, 3, CV_32SC1, cv::Scalar(1))},
                        {"double scales", f.clone(), cv::Mat(1, 4, CV_64FC1, cv::Scalar(2)), f},
                        {"scales view", f.clone(), cv::Mat(4, 4, CV_32FC1, cv::Scalar(2))(cv::Rect(0, 0, 2, 2)), f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    // m shares its pixels with the case's image, so the reference has to be a real copy; otherwise
    // a write would change both sides of the comparison.
    cv::Mat m = c.img, before = c.img.clone();
    scaleByAngleBin(m, c.scales, c.idx);
    EXPECT_EQ(cv::norm(m, before, cv::NORM_INF), 0.0);
    EXPECT_FALSE(cap.empty());
  }
}

TEST(NormalizeLocalContrast, WindowsAndLimits) {
  cv::Mat dst(1, 1, CV_8UC1, cv::Scalar(9));
  EXPECT_FALSE(normalizeLocalContrast(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), dst, 1, 128, 40));
  EXPECT_FALSE(normalizeLocalContrast(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), dst, -1, 128, 40));
  EXPECT_FALSE(normalizeLocalContrast(cv::Mat(8, 8, CV_16UC1, cv::Scalar(1)), dst, 1, 128, 40));
  // With this radius the window width 2 * r + 1 no longer fits an int, so the size check must not
  // compute it in int arithmetic.
  EXPECT_FALSE(normalizeLocalContrast(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), dst, 1 << 30, 128, 40));
  EXPECT_EQ(dst.size(), cv::Size(1, 1));  // untouched

  // Windows of mean 100 and deviation 10 around a 100 and around a 110.
  const cv::Mat a = (cv::Mat_<uchar>(4, 4) << 115, 115, 85, 1, 85, 100, 100, 2, 100, 100, 100, 3, 4, 5, 6, 7);
  const cv::Mat b = (cv::Mat_<uchar>(4, 4) << 75, 95, 95, 1, 105, 110, 105, 2, 105, 105, 105, 3, 4, 5, 6, 7);
  ASSERT_TRUE(normalizeLocalContrast(a, dst, 1, 128, 40));
  // The centre equals its window mean of 100, so it lands exactly on the target mean.
  EXPECT_EQ(dst.at<uchar>(1, 1), 128);
  ASSERT_TRUE(normalizeLocalContrast(b, dst, 1, 128, 40));
  // The centre 110 lies one deviation of 10 above the mean of 100, so it lands one target
  // deviation above the target mean: 128 + 40 = 168.
  EXPECT_EQ(dst.at<uchar>(1, 1), 168);
  // Only the inner 2 x 2 changes on a 4 x 4 image.
  cv::Mat inner = cv::Mat::zeros(4, 4, CV_8UC1);
  inner(cv::Rect(1, 1, 2, 2)).setTo(1);
  EXPECT_EQ(cv::countNonZero((dst != b) & (inner == 0)), 0);

  // A flat window gives 0; results saturate at both ends.
  cv::Mat flat(5, 5, CV_8UC1, cv::Scalar(70));
  ASSERT_TRUE(normalizeLocalContrast(flat, dst, 1, 128, 40));
  EXPECT_EQ(dst.at<uchar>(2, 2), 0);
  // Pixels without a full window around them keep their source value, so the border stays 70 while
  // the flat interior becomes 0.
  EXPECT_EQ(dst.at<uchar>(0, 0), 70);
  const cv::Mat spike = (cv::Mat_<uchar>(5, 5) << 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0);
  ASSERT_TRUE(normalizeLocalContrast(spike, dst, 1, 128, 40));
  // Window mean 200 / 9, deviation 62.85: the spike lies 2.83 deviations up,
  // its zero neighbours 0.354 down.
  EXPECT_EQ(dst.at<uchar>(2, 2), 241);
  // 128 - 40 * 0.354 is about 113.9; it is cut to 113, not rounded to 114.
  EXPECT_EQ(dst.at<uchar>(1, 1), 113);
  ASSERT_TRUE(normalizeLocalContrast(spike, dst, 1, 128, 100));
  EXPECT_EQ(dst.at<uchar>(2, 2), 255);  // above 255
  ASSERT_TRUE(normalizeLocalContrast(spike, dst, 1, 0, 40));
  EXPECT_EQ(dst.at<uchar>(1, 1), 0);  // below 0
  // NaN targets give 0, not a wild conversion.
  ASSERT_TRUE(normalizeLocalContrast(spike, dst, 1, std::nan(""), 40));
  EXPECT_EQ(dst.at<uchar>(2, 2), 0);
}

// Random image against per-window statistics from cv::meanStdDev.
TEST(NormalizeLocalContrast, MatchesWindowStatistics) {
  cv::Mat src(12, 15, CV_8UC1);
  cv::RNG(31).fill(src, cv::RNG::UNIFORM, 0, 256);
  cv::Mat dst;
  ASSERT_TRUE(normalizeLocalContrast(src, dst, 2, 120, 30));
  // With radius 2 only rows 2 to 9 and columns 2 to 12 have a full 5 x 5 window inside the 12 x 15
  // image.
  for (int r = 2; r < 10; ++r)
    for (int c = 2; c < 13; ++c) {
      cv::Scalar m, s;
      cv::meanStdDev(src(cv::Rect(c - 2, r - 2, 5, 5)), m, s);
      // This is (pixel - mean) * 30 / deviation + 120 multiplied out. The fixed seed gives the
      // same windows on each run.
      const double v = 30 / s[0] * src.at<uchar>(r, c) + 120 - 30 / s[0] * m[0];
      const int expected = v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
      // The value is cut to an integer, so a tiny floating-point difference near a whole number
      // can move the result by one level; hence the tolerance of 1.
      EXPECT_NEAR(dst.at<uchar>(r, c), expected, 1) << r << "," << c;
    }
}

TEST(StandardizeMasked, ZeroMeanUnitDeviationInsideMask) {
  cv::Mat src(20, 20, CV_8UC1), mask = cv::Mat::zeros(20, 20, CV_8UC1);
  cv::RNG(2).fill(src, cv::RNG::UNIFORM, 0, 256);
  mask(cv::Rect(3, 3, 10, 12)).setTo(255);
  cv::Mat dst;
  ASSERT_TRUE(standardizeMasked(src, dst, CV_32F, mask));
  cv::Scalar m, s;
  cv::meanStdDev(dst, m, s, mask);
  EXPECT_NEAR(m[0], 0, 1e-5);
  EXPECT_NEAR(s[0], 1, 1e-5);
  // Pixels outside the mask must be 0 in the output, not standardized with the statistics of the
  // masked part.
  EXPECT_EQ(cv::countNonZero((dst != 0) & ~mask), 0);
  cv::Mat untouched(2, 2, CV_32FC1, cv::Scalar(4));
  // A constant image has deviation 0 and cannot be scaled to 1. The call returns false and leaves
  // the destination as it was, just as for an empty source.
  EXPECT_FALSE(standardizeMasked(cv::Mat(5, 5, CV_8UC1, cv::Scalar(9)), untouched, CV_32F, cv::Mat()));
  EXPECT_FALSE(standardizeMasked(cv::Mat(), untouched, CV_32F, cv::Mat()));
  EXPECT_EQ(untouched.at<float>(1, 1), 4.f);
}

TEST(StretchToRange, LinearMapAndFlatRange) {
  const cv::Mat f = (cv::Mat_<float>(1, 3) << 10, 20, 30);
  EXPECT_EQ(asVector(stretchToRange(f, 0, 100, cv::Mat())), (std::vector<double>{0, 50, 100}));
  const cv::Mat flat(2, 3, CV_32FC1, cv::Scalar(7));
  // A flat input has no width to stretch, so every pixel gets the lower target bound, 5, rather
  // than the result of a division by zero.
  EXPECT_EQ(asVector(stretchToRange(flat, 5, 9, cv::Mat())), std::vector<double>(6, 5));
  // The masked range sets the map; bytes saturate outside it.
  const cv::Mat u = (cv::Mat_<uchar>(1, 4) << 0, 100, 200, 250);
  const cv::Mat mask = (cv::Mat_<uchar>(1, 4) << 0, 255, 255, 0);
  // The mask selects 100 and 200, which map to 0 and 255, a gain of 2.55. The unmasked pixels go
  // through the same map: 0 would give -255 and 250 would give 382.5, so both saturate.
  EXPECT_EQ(asVector(stretchToRange(u, 0, 255, mask)), (std::vector<double>{0, 0, 255, 255}));
  EXPECT_TRUE(stretchToRange(cv::Mat(), 0, 1, cv::Mat()).empty());
}

TEST(NormalizeRowsByMax, EachRowByItsMaximum) {
  const cv::Mat f = (cv::Mat_<float>(3, 2) << 2, 4, 0, 0, -3, -1);
  // The divisor is the signed maximum, not the largest magnitude: the last row is divided by -1
  // and turns positive. A row whose maximum is 0 stays 0.
  EXPECT_EQ(asVector(normalizeRowsByMax(f)), (std::vector<double>{0.5, 1, 0, 0, 3, 1}));
  const cv::Mat u = (cv::Mat_<uchar>(2, 3) << 50, 150, 200, 0, 0, 0);
  // Byte results are rounded to whole numbers: 50 / 200 = 0.25 becomes 0 and 150 / 200 = 0.75
  // becomes 1.
  EXPECT_EQ(asVector(normalizeRowsByMax(u)), (std::vector<double>{0, 1, 1, 0, 0, 0}));
}

TEST(ApplyColumnGains, TruncatesAndSaturates) {
  cv::Mat img = (cv::Mat_<uchar>(2, 2) << 101, 7, 200, 100);
  applyColumnGains(img, (cv::Mat_<double>(1, 2) << 0.5, 1.0));
  // 101 * 0.5 = 50.5 is cut to 50. Each gain applies to a whole column, so 200 below it is halved
  // too.
  EXPECT_EQ(asVector(img), (std::vector<double>{50, 7, 100, 100}));
  applyColumnGains(img, (cv::Mat_<double>(1, 3) << 3, -1, 9));  // longer profiles are fine
  // The image already holds the first result: 50 * 3 = 150 and 100 * 3 saturates to 255, while the
  // gain of -1 drives the second column to 0. The third gain has no column and is ignored.
  EXPECT_EQ(asVector(img), (std::vector<double>{150, 0, 255, 0}));
  img = (cv::Mat_<uchar>(1, 2) << 10, 20);
  applyColumnGains(img, (cv::Mat_<double>(1, 2) << std::nan(""), 1e300));
  // A NaN product becomes 0 and a huge one 255, because converting either straight to an integer
  // would be undefined.
  EXPECT_EQ(asVector(img), (std::vector<double>{0, 255}));

  const std::pair<cv::Mat, cv::Mat> bad[] = {
      {(cv::Mat_<uchar>(1, 3) << 1, 2, 3), (cv::Mat_<double>(1, 2) << 1, 1)},  // short profile
      {(cv::Mat_<uchar>(1, 2) << 1, 2), (cv::Mat_<float>(1, 2) << 1, 1)},      // float gains
      {(cv::Mat_<float>(1, 2) << 1, 2), (cv::Mat_<double>(1, 2) << 1, 1)},     // float image
      {(cv::Mat_<uchar>(1, 2) << 1, 2), cv::Mat(3, 3, CV_64FC1, cv::Scalar(2))(cv::Rect(0, 0, 1, 2))}};
  for (const auto& b : bad) {
    ReportCapture cap;
    cv::Mat m = b.first.clone();
    applyColumnGains(m, b.second);
    // The last case does hold two gains, but as a column cut from a wider matrix, so they are not
    // next to each other in memory. It must be refused like the wrong types and the short profile.
    EXPECT_EQ(cv::norm(m, b.first, cv::NORM_INF), 0.0);
    EXPECT_FALSE(cap.empty());
  }
}

TEST(SafeDivide, ZeroDivisorsGiveZero) {
  for (int depth : {CV_32F, CV_64F}) {
    SCOPED_TRACE(depth);
    cv::Mat a, b, c, d;
    cv::Mat((cv::Mat_<double>(1, 3) << 2, 0, 6)).convertTo(a, depth);
    cv::Mat((cv::Mat_<double>(1, 3) << 0, 0, 3)).convertTo(b, depth);
    // A divisor of 0 gives 1 under a non-zero numerator and 0 under a zero one: 2 / 0 is 1, 0 / 0
    // is 0, and the ordinary 6 / 3 is 2.
    EXPECT_EQ(asVector(safeDivide(a, b)), (std::vector<double>{1, 0, 2}));
    cv::Mat((cv::Mat_<double>(1, 2) << 8, 3)).convertTo(c, depth);
    cv::Mat((cv::Mat_<double>(1, 2) << -4, 1e-8)).convertTo(d, depth);
    EXPECT_EQ(asVector(safeDivide(c, d)), (std::vector<double>{1, 1}));  // below the floor, negative too
    cv::Mat e;
    cv::Mat((cv::Mat_<double>(1, 3) << 0, 2.5, -1)).convertTo(e, depth);
    // The form with a scalar numerator follows the same rule for each divisor: 5 / 0 and 5 / -1
    // give 1, while 5 / 2.5 is a true quotient.
    EXPECT_EQ(asVector(safeDivide(5, e)), (std::vector<double>{1, 2, 1}));
    EXPECT_EQ(asVector(safeDivide(0, e)), (std::vector<double>{0, 0, 0}));
  }
  ReportCapture cap;
  // Mixing float and double operands is refused with an empty result, even though their sizes
  // agree.
  EXPECT_TRUE(safeDivide(cv::Mat(1, 3, CV_32FC1, cv::Scalar(1)), cv::Mat(1, 3, CV_64FC1, cv::Scalar(1))).empty());
  EXPECT_FALSE(cap.empty());
}

TEST(EqualizeAngularIllumination, SectorsReachTarget) {
  const cv::Point2f c(30.3f, 25.6f);
  cv::Mat img(50, 60, CV_32FC1, cv::Scalar(40));
  // Kept to prove that a CV_32FC1 image is corrected in its existing buffer, so other headers on
  // the same pixels see the change.
  float* const data = img.ptr<float>();
  equalizeAngularIllumination(img, cv::Mat(), c, 1.f, 100.f);
  ASSERT_EQ(img.type(), CV_32FC1);
  EXPECT_EQ(img.ptr<float>(), data);  // corrected in its own buffer
  EXPECT_LE(cv::norm(img, cv::Mat(50, 60, CV_32FC1, cv::Scalar(100)), cv::NORM_INF), 1e-3);

  // Brightness varying with the angle: every sector's weighted mean ends at the target.
  cv::Mat shaded(50, 60, CV_32FC1);
  // The shading runs from 20 to 100 and is never 0, so each sector has a positive mean to be
  // scaled.
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x)
      shaded.at<float>(y, x) = static_cast<float>(60 + 40 * std::cos(std::atan2(y - c.y, x - c.x)));
  equalizeAngularIllumination(shaded, cv::Mat(), c, 1.f, 100.f);
  ASSERT_TRUE(allFinite(shaded));
  cv::Mat wh, wt;
  // Measures the corrected image again with unit weights; dividing the weighted sums by the
  // weights gives the mean of each one-degree sector. The limits of 90 and 110 allow for
  // brightness that still varies inside a sector.
  angularHistogram(shaded, cv::Mat::ones(50, 60, CV_32FC1), wh, wt, c, 1.f, nullptr, nullptr);
  const cv::Mat means = wh / wt;
  double mn = 0, mx = 0;
  cv::minMaxLoc(means, &mn, &mx);
  EXPECT_GT(mn, 90.0);
  EXPECT_LT(mx, 110.0);
}

TEST(EqualizeAngularIllumination, ColourInputWeightsAndRefusals) {
  cv::Mat colour(30, 40, CV_8UC3, cv::Scalar(50, 200, 9));
  equalizeAngularIllumination(colour, cv::Mat(), {20, 15}, 1.f, 10.f);
  // Colour input cannot be corrected in its own buffer: the caller's matrix is replaced by a
  // one-channel float image. As the input is constant, the result has to be flat at the target.
  ASSERT_EQ(colour.type(), CV_32FC1);
  EXPECT_LE(cv::norm(colour, cv::Mat(30, 40, CV_32FC1, cv::Scalar(10)), cv::NORM_INF), 1e-3);

  // Zero weights on one side: no NaN anywhere.
  cv::Mat img(30, 40, CV_32FC1, cv::Scalar(5)), w = cv::Mat::zeros(30, 40, CV_32FC1);
  // Sectors that lie wholly in the right half collect no weight, so their mean would be 0 / 0 if
  // it were not guarded.
  w.colRange(0, 20).setTo(1);
  equalizeAngularIllumination(img, w, {20, 15}, 1.f, 10.f);
  EXPECT_TRUE(allFinite(img));

  const cv::Mat f(10, 10, CV_32FC1, cv::Scalar(3));
  struct Case {
    const char* name;
    cv::Mat weights;
    cv::Point2f centre;
    float binWidth;
  };
  const Case cases[] = {{"2-degree bins", cv::Mat(), {5, 5}, 2.f},
                        {"NaN bins", cv::Mat(), {5, 5}, kNaN},
                        {"NaN centre", cv::Mat(), {kNaN, 5}, 1.f},
                        {"small weights", cv::Mat(5, 10, CV_32FC1, cv::Scalar(1)), {5, 5}, 1.f},
                        {"byte weights", cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)), {5, 5}, 1.f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    cv::Mat m = f.clone();
    equalizeAngularIllumination(m, c.weights, c.centre, c.binWidth, 9.f);
    EXPECT_EQ(cv::norm(m, f, cv::NORM_INF), 0.0);
    EXPECT_FALSE(cap.empty());
  }
}

TEST(MatchAngularIllumination, FollowsReference) {
  cv::Mat img(40, 50, CV_32FC1);
  cv::RNG(6).fill(img, cv::RNG::UNIFORM, 20.f, 80.f);
  const cv::Mat w = cv::Mat::ones(40, 50, CV_32FC1);
  const cv::Mat original = img.clone();
  // An image matched to an equal reference needs a factor of 1 in each sector, so it must come
  // back unchanged. The reference is a clone because img is written in place.
  matchAngularIllumination(img, w, {25.2f, 19.7f}, 1.f, original);
  EXPECT_LE(cv::norm(img, original, cv::NORM_INF), 1e-4);

  cv::Mat flat(40, 50, CV_32FC1, cv::Scalar(50));
  matchAngularIllumination(flat, w, {25.2f, 19.7f}, 1.f, cv::Mat(40, 50, CV_32FC1, cv::Scalar(100)));
  EXPECT_LE(cv::norm(flat, cv::Mat(40, 50, CV_32FC1, cv::Scalar(100)), cv::NORM_INF), 1e-3);

  struct Case {
    const char* name;
    cv::Mat weights, reference;
    float binWidth;
  };
  // Unlike equalizeAngularIllumination, this function does not accept an empty weight matrix as
  // uniform weights; it refuses it. The reference must have the image's size and be float.
  const Case cases[] = {{"reference size", w, cv::Mat(40, 49, CV_32FC1, cv::Scalar(1)), 1.f},
                        {"reference type", w, cv::Mat(40, 50, CV_8UC1, cv::Scalar(1)), 1.f},
                        {"no weights", cv::Mat(), original, 1.f},
                        {"bins", w, original, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    cv::Mat m = original.clone();
    matchAngularIllumination(m, c.weights, {25, 20}, c.binWidth, c.reference);
    EXPECT_EQ(cv::norm(m, original, cv::NORM_INF), 0.0);
    EXPECT_FALSE(cap.empty());
  }
  ReportCapture cap;
  cv::Mat m = original.clone();
  // Calls the scaling step directly with 360 bins against 359. The ratio needs the same number of
  // bins on both sides, so the image must stay unchanged and the mismatch must be reported.
  applyHistRatio(m, cv::Mat(1, 360, CV_32FC1, cv::Scalar(1)), {0, 0}, 1.f, cv::Mat(1, 359, CV_32FC1), cv::Mat());
  EXPECT_EQ(cv::norm(m, original, cv::NORM_INF), 0.0);
  EXPECT_FALSE(cap.empty());
}
