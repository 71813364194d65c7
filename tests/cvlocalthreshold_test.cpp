/*
 * Compares thresholding and opening functions with masks built by direct OpenCV calls or worked
 * out by hand. Block results are checked against a mosaic that `classified` computes one rectangle
 * at a time, pasted in the order that decides which block wins where they overlap. Masks are
 * compared through the largest pixel difference, so 0 means every pixel agrees. Where input is
 * refused, the tests expect an all-zero mask of the image's size, and most of them count the
 * messages held by a `ReportCapture` that must be alive during the calls.
 */
#include "cvlocalthreshold.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "cvhiststats.h"
#include "reportcapture.h"

namespace {

using Bytes13 = cv::Matx<uchar, 1, 3>;
using Bytes23 = cv::Matx<uchar, 2, 3>;

// cv::norm throws when sizes or types differ, so a mask of the wrong shape fails the test by
// exception, not by a number.
double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// The block classification computed independently for one rectangle.
cv::Mat classified(const cv::Mat& img, const cv::Rect& r, float k, int mode, float ratio) {
  double mean = 0, sd = 0;
  trimmedMeanStdDev(img(r).clone(), cv::Mat(), &mean, &sd, ratio, 0);
  // Both modes share one threshold: mean 100, deviation 20 and k 0.5 give 110. Mode 0 marks pixels
  // above it, mode 1 those below, and a pixel equal to it is marked in neither.
  const double t = mean + sd * k;
  cv::Mat m;
  cv::compare(img(r), t, m, mode == 0 ? cv::CMP_GT : cv::CMP_LT);
  return m;
}

TEST(BlockThreshold, CoversWholeBlocksTheBandAndTheRightStrip) {
  cv::Mat img(100, 100, CV_8U);
  cv::randu(img, 0, 256);
  for (int mode : {0, 1}) {
    const cv::Mat mask = blockThreshold(img, 30, 30, 0.5f, mode, 0.9f);
    ASSERT_EQ(mask.type(), CV_8U);
    ASSERT_EQ(mask.size(), img.size());
    // Whole blocks left of the strip, the band below them, then the strip
    // x 70..99 (overwriting), clipped to 30 x 10 at y = 90.
    cv::Mat expected = cv::Mat::zeros(img.size(), CV_8U);
    for (int y = 0; y < 90; y += 30)
      for (int x = 0; x < 90; x += 30) classified(img, {x, y, 30, 30}, 0.5f, mode, 0.9f).copyTo(expected({x, y, 30, 30}));
    for (int x = 0; x < 90; x += 30) classified(img, {x, 90, 30, 10}, 0.5f, mode, 0.9f).copyTo(expected({x, 90, 30, 10}));
    // This loop has to run last: the strip overlaps columns 70..89 of the third block column, and
    // its values must replace those already pasted there.
    for (int y = 0; y < 100; y += 30) {
      const cv::Rect r = cv::Rect(70, y, 30, 30) & cv::Rect(0, 0, 100, 100);
      classified(img, r, 0.5f, mode, 0.9f).copyTo(expected(r));
    }
    EXPECT_EQ(maxDiff(mask, expected), 0.0) << mode;
    // The band below the whole blocks is classified: some pixel is set.
    EXPECT_GT(cv::countNonZero(mask(cv::Rect(0, 90, 70, 10))), 0) << mode;
  }
  EXPECT_EQ(maxDiff(blockThresholdBright(img, 30, 30, 0.5f, 0.9f), blockThreshold(img, 30, 30, 0.5f, 0, 0.9f)), 0.0);
  EXPECT_EQ(maxDiff(blockThresholdDark(img, 30, 30, 0.5f, 0.9f), blockThreshold(img, 30, 30, 0.5f, 1, 0.9f)), 0.0);
  // A mode other than 0 or 1 marks no pixel.
  EXPECT_EQ(cv::countNonZero(blockThreshold(img, 30, 30, 0.5f, 2, 0.9f)), 0);
}

TEST(BlockThreshold, BlocksLargerThanTheImageAndBadSides) {
  cv::Mat img(20, 25, CV_8U);
  cv::randu(img, 0, 256);
  // No whole block: the strip alone, clipped to the image, classifies it all.
  EXPECT_EQ(maxDiff(blockThreshold(img, 40, 50, 0.f, 0, 1.f), classified(img, {0, 0, 25, 20}, 0.f, 0, 1.f)), 0.0);
  // Created after the valid call, so the count below covers just the three bad sides, one report
  // each.
  ReportCapture cap;
  for (const cv::Size& side : {cv::Size(0, 5), cv::Size(5, 0), cv::Size(-3, 5)}) {
    const cv::Mat mask = blockThreshold(img, side.width, side.height, 0.f, 0, 1.f);
    EXPECT_EQ(mask.size(), img.size());
    EXPECT_EQ(cv::countNonZero(mask), 0);
  }
  EXPECT_EQ(cap.count(), 3u);
}

TEST(RowThresholds, MatchPerRowOpenCv) {
  // The mean is 10, so only 30 lies above it.
  EXPECT_EQ(maxDiff(rowMeanThreshold(cv::Mat(Bytes13(0, 0, 30)), 1.f), cv::Mat(Bytes13(0, 0, 255))), 0.0);
  cv::Mat img(7, 40, CV_8U);
  cv::randu(img, 0, 256);
  const cv::Mat mean = rowMeanThreshold(img, 0.8f);
  const cv::Mat adaptive = rowAdaptiveThreshold(img, 5, 3);
  for (int r = 0; r < img.rows; ++r) {
    cv::Mat one, two;
    cv::threshold(img.row(r), one, cv::mean(img.row(r))[0] * 0.8f, 255, cv::THRESH_BINARY);
    // The clone cuts the row off from its neighbours: the 5 x 5 window then sees this row repeated
    // above and below, and the local mean runs along the row alone.
    cv::adaptiveThreshold(img.row(r).clone(), two, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 5, 3);
    EXPECT_EQ(maxDiff(mean.row(r), one), 0.0) << r;
    EXPECT_EQ(maxDiff(adaptive.row(r), two), 0.0) << r;
  }
  // OpenCV demands an odd window, and its exception is expected to reach the caller.
  EXPECT_THROW(rowAdaptiveThreshold(img, 4, 0), cv::Exception);
}

TEST(ProfileThreshold, ColumnProfileAndRefusals) {
  const cv::Mat img(Bytes23(10, 20, 30, 40, 50, 60));
  const cv::Mat profile(cv::Matx13d(10, 30, 25));
  const cv::Mat mask = profileThreshold(img, profile, 1.f);
  // Equality marks 255: 10 >= 10.
  EXPECT_EQ(maxDiff(mask, cv::Mat(Bytes23(255, 0, 255, 255, 255, 255))), 0.0);
  // Doubled limits are 20, 60 and 50, so 40 and 60 pass while 50 fails against 60.
  EXPECT_EQ(maxDiff(profileThreshold(img, profile, 2.f), cv::Mat(Bytes23(0, 0, 0, 255, 0, 255))), 0.0);
  ReportCapture cap;
  // Wrong length, float instead of double, and empty: each is reported once, and the 16-bit image
  // below adds the fourth report.
  for (const cv::Mat& bad : {cv::Mat(cv::Matx12d(10, 30)), cv::Mat(cv::Matx13f(10, 30, 25)), cv::Mat()}) {
    const cv::Mat m = profileThreshold(img, bad, 1.f);
    EXPECT_EQ(m.size(), img.size());
    EXPECT_EQ(cv::countNonZero(m), 0);
  }
  EXPECT_EQ(cv::countNonZero(profileThreshold(cv::Mat(2, 3, CV_16U, cv::Scalar(500)), profile, 1.f)), 0);
  EXPECT_EQ(cap.count(), 4u);
  // A profile column taken as a view is not continuous: refused too.
  const cv::Mat wide(3, 4, CV_64F, cv::Scalar(1));
  EXPECT_EQ(cv::countNonZero(profileThreshold(img, wide.col(0), 1.f)), 0);
}

TEST(MaskHighlights, KeepsTheDarkPartAlsoInPlace) {
  const cv::Mat src(Bytes13(100, 128, 200));
  cv::Mat dst;
  maskHighlights(src, dst, 128.f);
  EXPECT_EQ(maxDiff(dst, cv::Mat(Bytes13(100, 0, 0))), 0.0);
  cv::Mat inPlace = src.clone();
  // With source and destination the same, each pixel must be judged before it is overwritten. The
  // value 128 equals the limit and is cleared.
  maskHighlights(inPlace, inPlace, 128.f);
  EXPECT_EQ(maxDiff(inPlace, cv::Mat(Bytes13(100, 0, 0))), 0.0);
}

TEST(Opening, EqualsMorphologyExOpen) {
  cv::Mat img = cv::Mat::zeros(30, 30, CV_8U);
  img(cv::Rect(0, 0, 10, 10)).setTo(255);  // touches the border
  img(cv::Rect(15, 15, 2, 2)).setTo(255);  // removed by a 3 x 3 opening
  img(cv::Rect(20, 5, 6, 8)).setTo(255);
  for (int a : {1, 3, 5}) {
    cv::Mat expected, opened = img.clone();
    cv::morphologyEx(img, expected, cv::MORPH_OPEN, cv::Mat::ones(a, a, CV_8U));
    openSquare(opened, a);
    EXPECT_EQ(maxDiff(opened, expected), 0.0) << a;
  }
  const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(5, 5));
  cv::Mat expected, opened = img.clone();
  cv::morphologyEx(img, expected, cv::MORPH_OPEN, cross);
  openWithKernel(opened, cross);
  EXPECT_EQ(maxDiff(opened, expected), 0.0);
  // The corner survives because pixels outside the image do not count against it in the erosion.
  EXPECT_EQ(opened.at<uchar>(0, 0), 255);
  EXPECT_EQ(opened.at<uchar>(15, 15), 0);
}

}  // namespace
