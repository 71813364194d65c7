/*
 * Checks calcHist1D, which bins the first channel of an image, and setLutRange, which writes one
 * value into a span of a lookup table in place. Histograms are compared with cv::calcHist or with
 * counts worked out by hand, while tables are read entry by entry or run through cv::LUT. Where
 * input is refused with a report, a ReportCapture counts it and the test also expects an empty
 * histogram or an unchanged table. Each test builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <limits>

#include "cvhist.h"
#include "reportcapture.h"

namespace {

// Size and type are compared first because cv::norm raises an error when they differ; the short
// circuit turns that into a plain false. An infinity norm of 0 means that no element differs.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Mat lut1(uchar fill = 0) { return cv::Mat(1, 256, CV_8UC1, cv::Scalar(fill)); }

}  // namespace

TEST(CalcHist1D, EqualsCalcHistOnChannelZero) {
  struct Case {
    int type;
    int bins, lo, hi;
    bool masked;
  };
  const Case cases[] = {
      {CV_8UC1, 256, 0, 256, false},  {CV_8UC1, 256, 0, 256, true},   {CV_8UC3, 256, 0, 256, false},
      {CV_8UC3, 7, 10, 200, true},    {CV_16UC1, 100, 0, 1000, false}, {CV_16UC3, 33, 50, 900, true},
      {CV_32FC1, 10, -3, 17, false},  {CV_32FC3, 6, 0, 20, true},      {CV_8UC1, 3, 0, 10, false},
  };
  cv::RNG rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(cv::typeToString(c.type) + " bins " + std::to_string(c.bins));
    cv::Mat img(23, 19, c.type);
    // The fill reaches 5 beyond each end, so wider types also hold values that must not be
    // counted. For 8-bit images with the range 0 to 256, draws outside 0..255 are saturated to the
    // nearest level.
    rng.fill(img, cv::RNG::UNIFORM, c.lo - 5, c.hi + 5);
    cv::Mat mask;
    if (c.masked) {
      mask.create(img.size(), CV_8UC1);
      // The upper bound is exclusive, so the mask holds 0 and 1; cv::calcHist counts a pixel
      // wherever its mask value is not 0.
      rng.fill(mask, cv::RNG::UNIFORM, 0, 2);
    }
    cv::Mat plane;
    // The reference sees channel 0 alone, so a count taken from another channel of a three-channel
    // image would show up as a difference.
    cv::extractChannel(img, plane, 0);
    const float range[] = {static_cast<float>(c.lo), static_cast<float>(c.hi)};
    const float* ranges[] = {range};
    const int channels[] = {0};
    cv::Mat expected;
    cv::calcHist(&plane, 1, channels, mask, expected, 1, &c.bins, ranges);
    const cv::Mat hist = calcHist1D(img, mask, c.bins, c.lo, c.hi);
    EXPECT_EQ(hist.rows, c.bins);
    EXPECT_EQ(hist.cols, 1);
    EXPECT_TRUE(identical(hist, expected));
  }
}

TEST(CalcHist1D, BinEdges) {
  // 0 falls into bin 0, 9 into bin 2 of [0, 10) in 3 bins (width 3.33), 10 is not counted.
  const cv::Mat img = (cv::Mat_<uchar>(1, 5) << 0, 3, 4, 9, 10);
  const cv::Mat hist = calcHist1D(img, cv::Mat(), 3, 0, 10);
  EXPECT_TRUE(identical(hist, (cv::Mat_<float>(3, 1) << 2, 1, 1)));
  // The upper limit is exclusive: level 255 lies outside [0, 255), so none of the four pixels is
  // counted.
  const cv::Mat g = calcHist1D(cv::Mat(2, 2, CV_8UC1, cv::Scalar(255)), cv::Mat(), 256, 0, 255);
  EXPECT_EQ(cv::sum(g)[0], 0.0);
}

TEST(CalcHist1D, EmptyRangeCountsEveryPixel) {
  const cv::Mat img(6, 7, CV_8UC3, cv::Scalar(3, 4, 5));
  const cv::Mat mask = cv::Mat::zeros(6, 7, CV_8UC1);
  // Both hi == lo and hi < lo make the range empty. The result is then a single integer total, 6 *
  // 7 = 42, instead of a float column, and the all-zero mask does not reduce it.
  for (int hi : {5, 4}) {
    const cv::Mat h = calcHist1D(img, mask, 256, 5, hi);
    ASSERT_EQ(h.type(), CV_32SC1);
    ASSERT_EQ(h.size(), cv::Size(1, 1));
    EXPECT_EQ(h.at<int>(0, 0), 42);
  }
}

TEST(CalcHist1D, OpenCvErrorsPassThrough) {
  // cv::calcHist does not take signed 16-bit images. Its exception reaches the caller, unlike a
  // bad bin count, which is reported without throwing.
  EXPECT_THROW(calcHist1D(cv::Mat(4, 4, CV_16SC1, cv::Scalar(1)), cv::Mat(), 10, 0, 10), cv::Exception);
}

TEST(CalcHist1D, FewerThanOneBinIsReportedAndEmpty) {
  // OpenCV crashes on 0 bins of a float image and raises for negative counts.
  for (int type : {CV_8UC1, CV_16UC1, CV_32FC1, CV_32FC3}) {
    for (int bins : {0, -3, INT_MIN}) {
      SCOPED_TRACE(cv::typeToString(type) + " bins " + std::to_string(bins));
      ReportCapture reports;
      cv::Mat hist;
      ASSERT_NO_THROW(hist = calcHist1D(cv::Mat(4, 4, type, cv::Scalar::all(1)), cv::Mat(), bins, 0, 10));
      EXPECT_TRUE(hist.empty());
      EXPECT_EQ(reports.count(), 1u);
    }
  }
  // An empty range still counts every pixel, whatever the bin count.
  const cv::Mat whole = calcHist1D(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)), cv::Mat(), 0, 10, 10);
  ASSERT_EQ(whole.type(), CV_32SC1);
  // With lo == hi the empty-range rule wins over the check for fewer than one bin, so 0 bins still
  // gives the total of 4 * 4 pixels.
  EXPECT_EQ(whole.at<int>(0, 0), 16);
}

TEST(SetLutRange, OneChannelEitherOrderAndTruncated) {
  cv::Mat lut = lut1(1);
  // A one-channel table accepts its bounds in either order: 200 and 100 fill entries 100 to 200,
  // both ends included, and the rest keep their 1.
  setLutRange(cv::Scalar(200), cv::Scalar(100), lut, 9);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(lut.at<uchar>(i), (i >= 100 && i <= 200) ? 9 : 1) << i;

  cv::Mat frac = lut1();
  // One-channel bounds lose their fraction before use, so 9.7 to 12.9 becomes 9 to 12 and entry 9
  // is written.
  setLutRange(cv::Scalar(9.7), cv::Scalar(12.9), frac, 5);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(frac.at<uchar>(i), (i >= 9 && i <= 12) ? 5 : 0) << i;
}

TEST(SetLutRange, ThreeChannelsTestEachChannel) {
  cv::Mat lut(1, 256, CV_8UC3, cv::Scalar::all(0));
  // Each channel has its own inclusive range, so entry 12 changes only in channel 0 and entry 35
  // only in channel 2, while 17 falls in the gap between two ranges.
  setLutRange(cv::Scalar(10, 20, 30), cv::Scalar(15, 25, 35), lut, 7);
  const cv::Vec3b none(0, 0, 0);
  EXPECT_EQ(lut.at<cv::Vec3b>(12), cv::Vec3b(7, 0, 0));
  EXPECT_EQ(lut.at<cv::Vec3b>(22), cv::Vec3b(0, 7, 0));
  EXPECT_EQ(lut.at<cv::Vec3b>(35), cv::Vec3b(0, 0, 7));
  EXPECT_EQ(lut.at<cv::Vec3b>(17), none);
  EXPECT_EQ(lut.at<cv::Vec3b>(9), none);
  EXPECT_EQ(lut.at<cv::Vec3b>(36), none);

  // Exact comparison: 9 is not inside a channel starting at 9.7; a channel
  // whose lo exceeds its hi receives nothing; the table is never cleared.
  cv::Mat t(1, 256, CV_8UC3, cv::Scalar::all(1));
  setLutRange(cv::Scalar(9.7, 0, 50), cv::Scalar(11, 9, 40), t, 200);
  EXPECT_EQ(t.at<cv::Vec3b>(9), cv::Vec3b(1, 200, 1));
  EXPECT_EQ(t.at<cv::Vec3b>(10), cv::Vec3b(200, 1, 1));
  EXPECT_EQ(t.at<cv::Vec3b>(40), cv::Vec3b(1, 1, 1));
}

TEST(SetLutRange, TableUsedByLut) {
  cv::Mat lut = lut1();
  setLutRange(cv::Scalar(50), cv::Scalar(99), lut, 255);
  const cv::Mat img = (cv::Mat_<uchar>(1, 5) << 0, 49, 50, 99, 100);
  cv::Mat out;
  cv::LUT(img, lut, out);
  EXPECT_TRUE(identical(out, (cv::Mat_<uchar>(1, 5) << 0, 0, 255, 255, 0)));

  cv::Mat lut3(1, 256, CV_8UC3, cv::Scalar::all(0));
  // cv::LUT looks up each channel in the matching channel of the table. Level 50 is inside ranges
  // 0 and 2 but below 100 in channel 1, which gives (255, 0, 255).
  setLutRange(cv::Scalar(0, 100, 0), cv::Scalar(99, 255, 255), lut3, 255);
  cv::Mat img3(1, 2, CV_8UC3);
  img3.at<cv::Vec3b>(0) = cv::Vec3b(50, 50, 50);
  img3.at<cv::Vec3b>(1) = cv::Vec3b(150, 150, 150);
  cv::LUT(img3, lut3, out);
  EXPECT_EQ(out.at<cv::Vec3b>(0), cv::Vec3b(255, 0, 255));
  EXPECT_EQ(out.at<cv::Vec3b>(1), cv::Vec3b(0, 255, 255));
}

TEST(SetLutRange, BoundsOutsideTheTableAreClipped) {
  // A table inside a larger buffer: the bytes around it must stay untouched.
  cv::Mat buffer(1, 300, CV_8UC1, cv::Scalar(0));
  cv::Mat lut = buffer.colRange(20, 276);
  setLutRange(cv::Scalar(-5), cv::Scalar(300), lut, 9);
  EXPECT_EQ(cv::countNonZero(buffer.colRange(0, 20)), 0);
  EXPECT_EQ(cv::countNonZero(buffer.colRange(276, 300)), 0);
  EXPECT_EQ(cv::countNonZero(lut == 9), 256);

  cv::Mat small(1, 10, CV_8UC3, cv::Scalar::all(0));
  // Bounds such as 1e300 do not fit an int, so they have to be limited to the table before any
  // conversion. Channel 0 fills all 10 entries, channel 1 only 8 and 9, and channel 2 none because
  // 3 > 2.
  setLutRange(cv::Scalar(-1e300, 8, 3), cv::Scalar(1e300, 1e9, 2), small, 4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(small.at<cv::Vec3b>(i), cv::Vec3b(4, i >= 8 ? 4 : 0, 0)) << i;

  // Ranges wholly outside the table write nothing.
  cv::Mat t = lut1();
  setLutRange(cv::Scalar(300), cv::Scalar(400), t, 9);
  setLutRange(cv::Scalar(-9), cv::Scalar(-1), t, 9);
  EXPECT_EQ(cv::countNonZero(t), 0);
}

TEST(SetLutRange, NanBoundsAndUnsupportedTablesWriteNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ReportCapture reports;
  cv::Mat t = lut1();
  setLutRange(cv::Scalar(nan), cv::Scalar(10), t, 9);
  setLutRange(cv::Scalar(3), cv::Scalar(nan), t, 9);
  EXPECT_EQ(cv::countNonZero(t), 0);
  cv::Mat t3(1, 256, CV_8UC3, cv::Scalar::all(0));
  // One NaN bound stops the whole call: channels 0 and 2 have usable ranges here, yet they must
  // stay 0 as well. Unlike an unsupported table, this is not reported.
  setLutRange(cv::Scalar(0, nan, 0), cv::Scalar(255, 255, 255), t3, 9);
  EXPECT_EQ(cv::countNonZero(t3.reshape(1)), 0);
  EXPECT_TRUE(reports.empty());

  struct Bad {
    const char* name;
    cv::Mat table;
  };
  cv::Mat wide(2, 300, CV_8UC1, cv::Scalar(0));
  const Bad bad[] = {
      {"4 channels", cv::Mat(1, 256, CV_8UC4, cv::Scalar::all(0))},
      {"2 channels", cv::Mat(1, 256, CV_8UC2, cv::Scalar::all(0))},
      {"16-bit", cv::Mat(1, 256, CV_16UC1, cv::Scalar(0))},
      {"not continuous", wide(cv::Rect(0, 0, 256, 2))},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    reports.clear();
    // Copying the header shares the pixels, so a stray write through the view would also be seen
    // in wide after the loop.
    cv::Mat table = b.table;
    const cv::Mat before = table.clone();
    setLutRange(cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), table, 9);
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_TRUE(identical(table, before));
  }
  EXPECT_EQ(cv::countNonZero(wide), 0);
}
