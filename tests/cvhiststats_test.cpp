#include "cvhiststats.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>

#include "reportcapture.h"

namespace {

// A one-row 8-bit image holding count pixels of each level, in level order.
cv::Mat levels(const std::map<int, int>& counts) {
  std::vector<uchar> px;
  for (const auto& lc : counts) px.insert(px.end(), static_cast<size_t>(lc.second), static_cast<uchar>(lc.first));
  return cv::Mat(px, true).reshape(1, 1);
}

std::map<int, float> nonZeroBins(const cv::Mat& hist) {
  std::map<int, float> out;
  for (int i = 0; i < hist.rows; ++i)
    if (hist.at<float>(i) != 0.f) out[i] = hist.at<float>(i);
  return out;
}

TEST(HistPeakCentroid, GrowsThePeakWhileBinsStayAboveTheFraction) {
  EXPECT_FLOAT_EQ(histPeakCentroid(levels({{100, 10}, {101, 20}, {102, 10}}), cv::Mat(), 0.5f), 101.f);
  EXPECT_FLOAT_EQ(histPeakCentroid(levels({{100, 10}, {101, 20}, {102, 30}}), cv::Mat(), 0.5f), 101.6f);
  // A gap stops the region: 50 is high but beyond the empty bin 98.
  EXPECT_FLOAT_EQ(histPeakCentroid(levels({{50, 40}, {97, 30}, {99, 45}, {100, 40}}), cv::Mat(), 0.5f),
                  static_cast<float>(8455.0 / 85));
  // Ratio 1: only bins equal to the maximum that touch it.
  EXPECT_FLOAT_EQ(histPeakCentroid(levels({{10, 5}, {11, 5}, {13, 5}}), cv::Mat(), 1.f), 10.5f);
}

TEST(HistPeakCentroid, RatioZeroGivesTheMaskedMeanAndNoPixelGivesZero) {
  cv::Mat img(8, 9, CV_8U);
  cv::randu(img, 0, 256);
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
  mask(cv::Rect(2, 1, 5, 6)).setTo(255);
  EXPECT_NEAR(histPeakCentroid(img, mask, 0.f), cv::mean(img, mask)[0], 1e-4);
  EXPECT_NEAR(histPeakCentroid(img, cv::Mat(), 0.f), cv::mean(img)[0], 1e-4);
  for (float ratio : {0.f, 0.5f, 1.f})
    EXPECT_EQ(histPeakCentroid(img, cv::Mat::zeros(img.size(), CV_8U), ratio), 0.f) << ratio;
}

TEST(DominantBinStats, FullestAdaptiveBinWithItsBand) {
  // Every level 0..255 once, level 77 four more times: width 1, 255 bins.
  cv::Mat img(1, 260, CV_8U);
  for (int i = 0; i < 256; ++i) img.at<uchar>(0, i) = static_cast<uchar>(i);
  for (int i = 256; i < 260; ++i) img.at<uchar>(0, i) = 77;
  double mean = -1, sd = -1;
  EXPECT_EQ(dominantBinStats(img, cv::Mat(), {1, 1}, {1, 256}, 10, &mean, &sd), 5.f);
  EXPECT_EQ(mean, 77.0);
  EXPECT_EQ(sd, 0.0);
  EXPECT_EQ(dominantBinStats(img, cv::Mat(), {1, 1}, {1, 256}, 10, nullptr, nullptr), 5.f);

  // Wide bins: range 255 in 5 bins of 51; the band of bin 1 is [51, 102)
  // over the whole image even where the mask leaves pixels out.
  cv::Mat wide(1, 260, CV_8U);
  for (int i = 0; i < 256; ++i) wide.at<uchar>(0, i) = static_cast<uchar>(i);
  for (int i = 256; i < 260; ++i) wide.at<uchar>(0, i) = 60;
  cv::Mat mask = cv::Mat::zeros(wide.size(), CV_8U);
  mask.colRange(40, 260).setTo(255);
  EXPECT_EQ(dominantBinStats(wide, mask, {51, 51}, {1, 256}, 5, &mean, &sd), 55.f);
  cv::Mat band = (wide >= 51) & (wide < 102);
  cv::Scalar m, s;
  cv::meanStdDev(wide, m, s, band);
  EXPECT_DOUBLE_EQ(mean, m[0]);
  EXPECT_DOUBLE_EQ(sd, s[0]);
}

TEST(DominantBinStats, ConstantImageAndTooFewBins) {
  const cv::Mat flat(4, 5, CV_8U, cv::Scalar(7));
  double mean = -1, sd = -1;
  EXPECT_EQ(dominantBinStats(flat, cv::Mat(), {2, 9}, {3, 9}, 4, &mean, &sd), 20.f);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(sd, 0.0);
  mean = sd = -1;
  EXPECT_EQ(dominantBinStats(cv::Mat(), cv::Mat(), {2, 9}, {3, 9}, 4, &mean, &sd), 0.f);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(sd, 0.0);

  cv::Mat img(3, 3, CV_8U);
  cv::randu(img, 0, 256);
  ReportCapture cap;
  mean = sd = -1;
  EXPECT_EQ(dominantBinStats(img, cv::Mat(), {1, 4}, {0, 0}, 8, &mean, &sd), 0.f);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(sd, 0.0);
  EXPECT_TRUE(cap.contains("n >= 1"));
  // Zero or negative widths and bins are held to the limits.
  cap.clear();
  EXPECT_GT(dominantBinStats(img, cv::Mat(), {0, 0}, {1, 16}, 0, &mean, &sd), 0.f);
  EXPECT_GT(dominantBinStats(flat, cv::Mat(), {0, 0}, {1, 16}, -3, &mean, &sd), 0.f);
  EXPECT_TRUE(cap.empty());
}

TEST(BlockGrid, OneZeroElementPerWholeBlock) {
  cv::Mat img(23, 17, CV_8U, cv::Scalar(9));
  cv::Mat dst(2, 2, CV_32F, cv::Scalar(5));
  blockGrid(img, dst, cv::Mat(5, 4, CV_8U));
  ASSERT_EQ(dst.type(), CV_8U);
  EXPECT_EQ(dst.size(), cv::Size(4, 4));
  EXPECT_EQ(cv::countNonZero(dst), 0);
  ReportCapture cap;
  blockGrid(img, dst, cv::Mat());
  EXPECT_TRUE(dst.empty());
  blockGrid(cv::Mat(10, 10, CV_32F), dst, cv::Mat(3, 3, CV_8U));
  EXPECT_EQ(dst.size(), cv::Size(3, 3));
  EXPECT_EQ(cap.count(), 2u);
  EXPECT_TRUE(cap.contains("img.type() == CV_8UC1"));
}

TEST(TrimHist, WalksAndStopsAfterTheClearing) {
  cv::Mat img(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i) img.at<uchar>(0, i) = static_cast<uchar>(i);
  cv::Mat hist;
  // Ratio 1 still clears the first non-empty bin of each walk.
  trimHistHigh(img, cv::Mat(), hist, 1.f);
  EXPECT_EQ(hist.at<float>(254), 0.f);
  EXPECT_EQ(nonZeroBins(hist).size(), 255u);
  trimHistLow(img, cv::Mat(), hist, 1.f);
  EXPECT_EQ(hist.at<float>(0), 0.f);
  EXPECT_EQ(nonZeroBins(hist).size(), 255u);
  // Ratio 0 clears the walk's whole range.
  trimHistHigh(img, cv::Mat(), hist, 0.f);
  EXPECT_EQ(nonZeroBins(hist), (std::map<int, float>{{0, 1.f}, {255, 1.f}}));
  trimHistLow(img, cv::Mat(), hist, 0.f);
  EXPECT_EQ(nonZeroBins(hist), (std::map<int, float>{{254, 1.f}, {255, 1.f}}));
  trimHistHigh(cv::Mat(3, 3, CV_8U, cv::Scalar(255)), cv::Mat(), hist, 0.f);
  EXPECT_EQ(nonZeroBins(hist), (std::map<int, float>{{255, 9.f}}));

  // Both ends: the tie clears the high bin, leaving 0.5 <= 0.6.
  trimHistBoth(levels({{10, 5}, {200, 5}}), cv::Mat(), hist, 0.6f);
  EXPECT_EQ(nonZeroBins(hist), (std::map<int, float>{{10, 5.f}}));
  // The smaller end first; the meeting bin stays.
  trimHistBoth(levels({{3, 2}, {50, 10}, {90, 4}}), cv::Mat(), hist, 0.f);
  EXPECT_EQ(nonZeroBins(hist), (std::map<int, float>{{50, 10.f}}));
  trimHistBoth(levels({{3, 2}, {50, 10}, {90, 4}}), cv::Mat(), hist, 0.9f);
  EXPECT_EQ(nonZeroBins(hist), (std::map<int, float>{{50, 10.f}, {90, 4.f}}));
  // Under a mask selecting nothing, nothing is counted or cleared.
  trimHistBoth(img, cv::Mat::zeros(img.size(), CV_8U), hist, 0.f);
  EXPECT_TRUE(nonZeroBins(hist).empty());
}

TEST(TrimmedMeanStdDev, OverTheTrimmedHistogram) {
  const cv::Mat img = levels({{0, 1}, {10, 4}, {20, 4}, {250, 1}});
  double mean = -1, sd = -1;
  trimmedMeanStdDev(img, cv::Mat(), &mean, &sd, 0.8f, 0);  // both ends: 250 then 0 cleared
  EXPECT_DOUBLE_EQ(mean, 15.0);
  EXPECT_NEAR(sd, std::sqrt(4 * 25.0 * 2 / 7), 1e-12);
  trimmedMeanStdDev(img, cv::Mat(), &mean, nullptr, 0.85f, 1);  // bright end: 250 and 20 cleared
  EXPECT_DOUBLE_EQ(mean, 40 / 5.0);
  trimmedMeanStdDev(img, cv::Mat(), &mean, &sd, 0.85f, 2);  // dark end: 0 and 10 cleared
  EXPECT_DOUBLE_EQ(mean, (80 + 250) / 5.0);
  trimmedMeanStdDev(img, cv::Mat::zeros(img.size(), CV_8U), &mean, &sd, 0.5f, 0);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_EQ(sd, 0.0);
  EXPECT_FALSE(std::signbit(sd));
}

TEST(MaskWithoutBrightTail, ClearsPixelsOfClearedBinsKeepingMaskValues) {
  const cv::Mat img = levels({{10, 3}, {200, 1}, {255, 1}});
  const cv::Mat mask(img.size(), CV_8U, cv::Scalar(7));
  const cv::Mat out = maskWithoutBrightTail(img, mask, 0.9f);
  const uchar expected[] = {7, 7, 7, 0, 7};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out.at<uchar>(0, i), expected[i]) << i;
  EXPECT_EQ(mask.at<uchar>(0, 3), 7);
  // An empty mask counts as 255 over the whole image.
  const cv::Mat all = maskWithoutBrightTail(img, cv::Mat(), 0.9f);
  const uchar expectedAll[] = {255, 255, 255, 0, 255};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all.at<uchar>(0, i), expectedAll[i]) << i;
  ReportCapture cap;
  EXPECT_TRUE(maskWithoutBrightTail(cv::Mat(2, 2, CV_16U, cv::Scalar(300)), cv::Mat(), 0.5f).empty());
  EXPECT_TRUE(cap.contains("CV_8UC1"));
}

TEST(ThresholdBrightFraction, KeepsLevelsFromTheDarkestLeft) {
  cv::Mat img = levels({{0, 60}, {100, 40}}).reshape(1, 10);
  cv::Mat dst;
  thresholdBrightFraction(img, dst, 0.5f);
  cv::Mat expected;
  cv::compare(img, 100, expected, cv::CMP_GE);
  EXPECT_EQ(cv::norm(dst, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(dst), 40);
  // In place, and t = 256 for a float image whose values lie above 256.
  thresholdBrightFraction(img, img, 0.5f);
  EXPECT_EQ(cv::norm(img, expected, cv::NORM_INF), 0.0);
  cv::Mat far(3, 3, CV_32F, cv::Scalar(1000));
  thresholdBrightFraction(far, dst, 0.5f);
  EXPECT_EQ(cv::countNonZero(dst), 0);
}

TEST(ShiftMeanTo, TruncatedShiftAndEmptyMasks) {
  cv::Mat img(1, 10, CV_8U, cv::Scalar(100));
  img.colRange(0, 7).setTo(101);  // mean 100.7
  const cv::Mat shifted = shiftMeanTo(img, cv::Mat(), 120, 0.5f, 0);
  EXPECT_EQ(cv::norm(shifted, img + 19, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(shiftMeanTo(img, cv::Mat(), 50, 0.5f, 7), img + 50, cv::NORM_INF), 0.0);
  // Trimmed mean (both ends, ratio 1: the smaller bin 100 goes first): 101.
  EXPECT_EQ(cv::norm(shiftMeanTo(img, cv::Mat(), 90, 1.f, 1), img - 11, cv::NORM_INF), 0.0);
  // A tie clears the high end: 4 x 100 and 4 x 101 give mean 100.
  cv::Mat tie(1, 8, CV_8U, cv::Scalar(100));
  tie.colRange(0, 4).setTo(101);
  EXPECT_EQ(cv::norm(shiftMeanTo(tie, cv::Mat(), 90, 1.f, 2), tie - 10, cv::NORM_INF), 0.0);
  // No pixel counted: no shift at all. A huge target saturates.
  const cv::Mat none = cv::Mat::zeros(img.size(), CV_8U);
  EXPECT_EQ(cv::norm(shiftMeanTo(img, none, 200, 0.5f, 2), img, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(shiftMeanTo(img, cv::Mat(), 1e300, 0.5f, 0) != 255), 0);
  EXPECT_EQ(cv::countNonZero(shiftMeanTo(img, cv::Mat(), -1e300, 0.5f, 2)), 0);
}

}  // namespace
