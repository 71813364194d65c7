/*
 * Tests the per-pixel colour maps, masks and samplers on tiny images whose results can be worked
 * out by hand or rebuilt from simpler calls: cv::inRange for the mask, hsvDistance for the
 * distance map, a second generator of equal seed for the sampling. Saturation, division by zero
 * blue, NaN means and refused channel counts get their own cases.
 */
#include "cvcolormap.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "cvregion.h"
#include "reportcapture.h"

namespace {

// Builds a one-row image with pixel i in column i, so a list of expected values can be indexed the
// same way.
cv::Mat bgrRow(std::initializer_list<cv::Vec3b> pixels) {
  cv::Mat m(1, static_cast<int>(pixels.size()), CV_8UC3);
  int i = 0;
  for (const cv::Vec3b& p : pixels) m.at<cv::Vec3b>(0, i++) = p;
  return m;
}

TEST(GreenBlueRatio, RatioScaledAndZeroForZeroBlue) {
  // B, G, R: (150 - 50) / 100 * 100 = 100; B = 0 gives 0 even where G - offset
  // is positive, negative or 0; 2.555 * 100 saturates.
  const cv::Mat bgr = bgrRow({{100, 150, 7}, {0, 150, 7}, {0, 10, 0}, {0, 50, 0}, {20, 100, 0}, {100, 10, 0}});
  // The fifth pixel gives (100 - 50) / 20 * 100 = 250; the last gives (10 - 50) / 100 * 100 = -40,
  // which saturates to 0.
  const cv::Mat r = greenBlueRatio(bgr, 100.f, 50.f);
  ASSERT_EQ(r.type(), CV_8U);
  const uchar expected[] = {100, 0, 0, 0, 250, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.at<uchar>(0, i), expected[i]) << i;
}

TEST(GreenBlueRatio, ModelRatioIgnoresTheLinearTerm) {
  const cv::Mat bgr = bgrRow({{10, 60, 0}, {0, 60, 0}, {0, 0, 0}, {20, 250, 9}});
  // The expected values are the same for each b, which shows that it has no effect. The first
  // coefficient multiplies the square of blue: 0.5 * 10 * 10 = 50 for the first pixel.
  for (float b : {0.f, 3.f, -7.f}) {
    const cv::Mat r = greenBlueModelRatio(bgr, 0.5f, b, 0.f);
    ASSERT_EQ(r.type(), CV_8U);
    EXPECT_EQ(r.at<uchar>(0, 0), 255);  // (60 - 50) / 10 * 255
    EXPECT_EQ(r.at<uchar>(0, 1), 0);    // B = 0
    EXPECT_EQ(r.at<uchar>(0, 2), 0);
    EXPECT_EQ(r.at<uchar>(0, 3), 255);  // (250 - 200) / 20 * 255 saturates
  }
  // The last argument is added to the numerator: 60 - 50 - 10 = 0.
  EXPECT_EQ(greenBlueModelRatio(bgr, 0.5f, 0.f, -10.f).at<uchar>(0, 0), 0);
  // (60 - 50 - 5) / 10 * 255 = 127.5, rounded to even.
  EXPECT_EQ(greenBlueModelRatio(bgr, 0.5f, 0.f, -5.f).at<uchar>(0, 0), 128);
}

TEST(HsvDistanceMap, DistancesToAColourAndToTheMean) {
  cv::Mat hsv(3, 4, CV_8UC3);
  cv::randu(hsv, 0, 180);
  const cv::Vec3b ref(30, 200, 150);
  // The reference colour is planted in one pixel so that a distance of exactly 0 must occur there.
  hsv.at<cv::Vec3b>(1, 2) = ref;
  const cv::Mat map = hsvDistanceMap(hsv, ref);
  ASSERT_EQ(map.type(), CV_32F);
  ASSERT_EQ(map.size(), hsv.size());
  EXPECT_EQ(map.at<float>(1, 2), 0.f);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_FLOAT_EQ(map.at<float>(y, x), static_cast<float>(hsvDistance(hsv.at<cv::Vec3b>(y, x), ref)));

  const cv::Mat uniform(5, 6, CV_8UC3, cv::Scalar(90, 255, 255));
  EXPECT_EQ(cv::countNonZero(hsvDistanceToMean(uniform)), 0);
  // Reference mean (10.5, 20.9, 30.2) truncates to (10, 20, 30).
  cv::Mat reference(1, 10, CV_8UC3, cv::Scalar(10, 20, 30));
  // Five 11s and five 10s give 10.5, one 29 among 20s gives 20.9, and two 31s among 30s give 30.2.
  // The 20.9 tells truncation from rounding, which would give 21 and a non-zero distance.
  for (int i = 0; i < 5; ++i) reference.at<cv::Vec3b>(0, i) = cv::Vec3b(11, i == 0 ? 29 : 20, i < 2 ? 31 : 30);
  const cv::Mat img(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
  EXPECT_EQ(cv::countNonZero(hsvDistanceToMeanOf(img, reference)), 0);
  // A float reference whose mean is not a number counts as colour 0.
  const cv::Mat nanReference(1, 2, CV_32FC3, cv::Scalar(NAN, 5.9, -1e30));
  // The mean 5.9 truncates to 5 and -1e30, far below the byte range, ends as 0, so the colour used
  // is (0, 5, 0).
  const cv::Mat zero(2, 2, CV_8UC3, cv::Scalar(0, 5, 0));
  EXPECT_EQ(cv::norm(hsvDistanceToMeanOf(hsv, nanReference), hsvDistanceMap(hsv, cv::Vec3b(0, 5, 0)), cv::NORM_INF),
            0.0);
  EXPECT_EQ(cv::countNonZero(hsvDistanceToMeanOf(zero, nanReference)), 0);
}

TEST(HsvDistanceMap, OneChannelImagesAreRefused) {
  ReportCapture cap;
  const cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(7));
  const cv::Mat map = hsvDistanceMap(grey, cv::Vec3b(1, 2, 3));
  // A refused image still gives a map of its own size, filled with zeros, so the result can be
  // indexed like any other.
  EXPECT_EQ(map.size(), grey.size());
  EXPECT_EQ(map.type(), CV_32F);
  EXPECT_EQ(cv::countNonZero(map), 0);
  std::vector<cv::Point> samples{{1, 1}};
  sampleChannelPairs(grey, samples, cv::RNG(1), 10);
  EXPECT_EQ(samples.size(), 1u);
  EXPECT_EQ(cap.count(), 2u);
  EXPECT_TRUE(cap.contains("CV_8UC3"));
}

TEST(MultiRangeMask, EqualsTheUnionOfInRange) {
  cv::Mat img(20, 30, CV_8UC3);
  cv::randu(img, 0, 256);
  ColourRanges ranges;
  EXPECT_EQ(cv::countNonZero(multiRangeMask(img, ranges)), 0);
  // The keys are neither consecutive nor given in order; the mask depends only on the ranges
  // stored under them.
  ranges[5] = {cv::Scalar(0, 0, 0), cv::Scalar(128, 255, 200)};
  ranges[1] = {cv::Scalar(100, 50, 0), cv::Scalar(255, 255, 255)};
  cv::Mat a, b, expected;
  cv::inRange(img, ranges[5].first, ranges[5].second, a);
  cv::inRange(img, ranges[1].first, ranges[1].second, b);
  cv::bitwise_or(a, b, expected);
  const cv::Mat mask = multiRangeMask(img, ranges);
  ASSERT_EQ(mask.type(), CV_8U);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
}

TEST(SampleChannelPairs, DrawsPixelsWithACopyOfTheGenerator) {
  cv::Mat img(2, 2, CV_8UC3);
  // The first two channels identify the pixel: pixel 2 holds (20, 102), so a sampled point tells
  // where it was drawn.
  for (int i = 0; i < 4; ++i) img.at<cv::Vec3b>(i / 2, i % 2) = cv::Vec3b(10 * i, 100 + i, 0);
  cv::RNG rng(12345);
  const uint64 state = rng.state;
  std::vector<cv::Point> first, second;
  sampleChannelPairs(img, first, rng, 10);
  // The caller's generator does not advance, which is why the second call with it draws the same
  // points.
  EXPECT_EQ(rng.state, state);
  sampleChannelPairs(img, second, rng, 10);
  // Ten samples are asked for, but the image has four pixels and the result stops at four.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first, second);
  // The same draws by hand: row, then column.
  cv::RNG copy(12345);
  for (const cv::Point& p : first) {
    // The declarators are evaluated in order, so the row is drawn before the column; swapping them
    // would break the match. Draws are independent and may repeat a pixel.
    const int r = copy.uniform(0, 2), c = copy.uniform(0, 2);
    EXPECT_EQ(p, cv::Point(10 * (2 * r + c), 100 + 2 * r + c));
  }
  std::vector<cv::Point> none;
  sampleChannelPairs(img, none, rng, 0);
  sampleChannelPairs(img, none, rng, -3);
  // An image without pixels leaves nothing to draw from, so the list stays empty.
  sampleChannelPairs(cv::Mat(0, 0, CV_8UC3), none, rng, 5);
  EXPECT_TRUE(none.empty());
}

TEST(ClampScalar, PerElement) {
  EXPECT_EQ(clampScalar(cv::Scalar(-5, 50, 300, 7), 0, 255), cv::Scalar(0, 50, 255, 7));
  // With the lower bound 3 above the upper bound 2, the upper one wins for each element.
  EXPECT_EQ(clampScalar(cv::Scalar(1, 2, 3, 4), 3, 2), cv::Scalar(2, 2, 2, 2));
}

}  // namespace
