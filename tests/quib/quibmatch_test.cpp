/*
 * Checks template matching on images that wrap around, and cyclic shifting along either axis.
 * Expected scores come from plain cv::matchTemplate, where needed on an image extended by hand, or
 * from templates cut out of the image itself, so that the best position is known beforehand. Fixed
 * seeds keep the random images, and so the matches, repeatable. Refused calls are judged both by
 * what they leave in the result and by the condition text found in the captured reports.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "quibmatch.h"
#include "reportcapture.h"

using namespace quib_base;

namespace {

// The upper bound of a uniform fill is exclusive, so 8-bit images get values 0 to 255.
cv::Mat randomImage(int rows, int cols, int type, uint64 seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

}  // namespace

TEST(QuibLoopMatch, TemplateAcrossTheSeamIsFoundAndMatchesExtendedPlainMatching) {
  const cv::Mat strip = randomImage(20, 3600, CV_8UC1, 7);
  cv::Mat temp;
  cv::hconcat(strip.colRange(3590, 3600), strip.colRange(0, 31), temp);  // 41 columns
  for (int method : {cv::TM_CCORR_NORMED, cv::TM_SQDIFF, cv::TM_CCOEFF_NORMED}) {
    cv::Mat result;
    ASSERT_TRUE(loopMatchTemplate(strip, temp, emLoopMatX, result, method));
    // One score per start column: 3600 + 40 wrapped columns - 41 + 1 = 3600, and a single row
    // because the template is as high as the strip.
    ASSERT_EQ(result.size(), cv::Size(3600, 1));
    ASSERT_EQ(result.type(), CV_32F);
    // A squared difference is best at its minimum, the two normalised correlations at their
    // maximum.
    cv::Point best;
    if (method == cv::TM_SQDIFF)
      cv::minMaxLoc(result, nullptr, nullptr, &best, nullptr);
    else
      cv::minMaxLoc(result, nullptr, nullptr, nullptr, &best);
    EXPECT_EQ(best.x, 3590) << method;

    cv::Mat ext, expected;
    // 40 is the template width minus one, which is how far a match starting at column 3599 reaches
    // past the seam.
    cv::hconcat(strip, strip.colRange(0, 40), ext);
    cv::matchTemplate(ext, temp, expected, method);
    EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0.0) << method;
  }
  cv::Mat result;
  loopMatchTemplate(strip, temp, emLoopMatX, result, cv::TM_CCORR_NORMED);
  EXPECT_NEAR(result.at<float>(0, 3590), 1.0, 1e-5);
}

TEST(QuibLoopMatch, WidthOneTemplateEqualsPlainMatching) {
  const cv::Mat strip = randomImage(15, 200, CV_32FC1, 3);
  // One column cannot cross the seam, so no wrapped columns are needed and both results are 200
  // wide and 15 - 9 + 1 = 7 high.
  const cv::Mat temp = strip(cv::Rect(40, 2, 1, 9)).clone();
  cv::Mat result, expected;
  ASSERT_TRUE(loopMatchTemplate(strip, temp, emLoopMatX, result, cv::TM_CCORR_NORMED));
  cv::matchTemplate(strip, temp, expected, cv::TM_CCORR_NORMED);
  ASSERT_EQ(result.size(), expected.size());
  EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0.0);
}

TEST(QuibLoopMatch, RowWrapSelfMatchIsOneAtRowZero) {
  const cv::Mat band = randomImage(30, 50, CV_8UC1, 11);
  cv::Mat result;
  ASSERT_TRUE(loopMatchTemplate(band, band, emLoopMatY, result, cv::TM_CCORR_NORMED));
  ASSERT_EQ(result.size(), cv::Size(1, 30));
  double maxVal = 0;
  cv::Point maxLoc;
  cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &maxLoc);
  EXPECT_EQ(maxLoc, cv::Point(0, 0));
  EXPECT_NEAR(result.at<float>(0, 0), 1.0, 1e-5);

  // A band rotated by 7 rows is found at row 7.
  cv::Mat rotated;
  // Row 0 of the template is row 7 of the band, and its last 7 rows continue at the band's top, so
  // the match has to run over the bottom edge.
  cv::vconcat(band.rowRange(7, 30), band.rowRange(0, 7), rotated);
  ASSERT_TRUE(loopMatchTemplate(band, rotated, emLoopMatY, result, cv::TM_CCORR_NORMED));
  cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &maxLoc);
  EXPECT_EQ(maxLoc.y, 7);
}

TEST(QuibLoopMatch, RefusesWhatMatchingCannotDo) {
  const cv::Mat strip = randomImage(20, 100, CV_8UC1, 5);
  cv::Mat result(2, 2, CV_32F, cv::Scalar(3));
  // With an empty template the result keeps its old contents, unlike the refusals below, which
  // empty it.
  EXPECT_FALSE(loopMatchTemplate(strip, cv::Mat(), emLoopMatX, result, 3));
  EXPECT_EQ(result.size(), cv::Size(2, 2));  // untouched

  struct Case {
    cv::Mat temp;
    int method;
    const char* report;
  } cases[] = {
      {randomImage(21, 10, CV_8UC1, 1), 3, "src.cols >= temp.cols && src.rows >= temp.rows"},
      {randomImage(10, 101, CV_8UC1, 1), 3, "src.cols >= temp.cols && src.rows >= temp.rows"},
      {randomImage(10, 10, CV_32FC1, 1), 3, "src.type() == temp.type()"},
      {randomImage(10, 10, CV_8UC1, 1), 6, "method >= cv::TM_SQDIFF"},
  };
  for (const Case& c : cases) {
    ReportCapture cap;
    // Refilled for each case, so that an empty result can only come from this call.
    result = cv::Mat(2, 2, CV_32F);
    EXPECT_FALSE(loopMatchTemplate(strip, c.temp, emLoopMatX, result, c.method)) << c.report;
    EXPECT_TRUE(result.empty()) << c.report;
    EXPECT_TRUE(cap.contains(c.report)) << c.report;
  }
  const cv::Mat strip16(20, 100, CV_16UC1, cv::Scalar(5));
  ReportCapture cap;
  // Image and template share their type here, so the type comparison holds and the depth is what
  // gets reported.
  EXPECT_FALSE(loopMatchTemplate(strip16, strip16(cv::Rect(0, 0, 5, 5)), emLoopMatX, result, 3));
  EXPECT_TRUE(cap.contains("src.depth() == CV_8U || src.depth() == CV_32F"));
}

TEST(QuibCyclicShift, ShiftsAlongEitherAxis) {
  const cv::Mat row = (cv::Mat_<uchar>(1, 4) << 1, 2, 3, 4);
  // A positive shift moves values right and counts modulo the length: 6 acts as 2, and -21 as 3
  // because -21 + 24 = 3. The C++ remainder of -21 by 4 is -1, so a plain % would not give a
  // usable index.
  struct Case {
    int shift;
    uchar expected[4];
  } cases[] = {{1, {4, 1, 2, 3}}, {-1, {2, 3, 4, 1}}, {4, {1, 2, 3, 4}}, {0, {1, 2, 3, 4}},
               {6, {3, 4, 1, 2}}, {-21, {2, 3, 4, 1}}, {-1000001, {2, 3, 4, 1}}};
  for (const Case& c : cases) {
    cv::Mat dst;
    cyclicShift(row, dst, emLoopMatX, c.shift);
    ASSERT_EQ(dst.size(), row.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.at<uchar>(0, i), c.expected[i]) << c.shift << " @" << i;
  }
  cv::Mat col = row.t(), dst;
  cyclicShift(col, dst, emLoopMatY, 1);
  EXPECT_EQ(cv::norm(dst, cv::Mat((cv::Mat_<uchar>(4, 1) << 4, 1, 2, 3)), cv::NORM_INF), 0.0);

  // Shifting in place and an empty source.
  cv::Mat img = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  // Source and destination are one matrix; 1 2 3 becomes 3 1 2 only if no value is overwritten
  // before it is read.
  cyclicShift(img, img, emLoopMatX, 1);
  EXPECT_EQ(cv::norm(img, cv::Mat((cv::Mat_<uchar>(2, 3) << 3, 1, 2, 6, 4, 5)), cv::NORM_INF), 0.0);
  cyclicShift(cv::Mat(), dst, emLoopMatX, 3);
  EXPECT_TRUE(dst.empty());
}
