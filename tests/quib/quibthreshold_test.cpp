#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "quibthreshold.h"
#include "reportcapture.h"

using namespace quib_base;

namespace {

// Two flat halves: the left of `a`, the right of `b`.
cv::Mat halves(int rows, int cols, uchar a, uchar b) {
  cv::Mat m(rows, cols, CV_8UC1, cv::Scalar(a));
  m.colRange(cols / 2, cols).setTo(b);
  return m;
}

cv::Mat bimodal(uint64 seed) {
  cv::Mat m(60, 80, CV_8UC1);
  cv::RNG rng(seed);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      const double mean = x < 30 ? 60 : 180;
      m.at<uchar>(y, x) = cv::saturate_cast<uchar>(rng.gaussian(12) + mean);
    }
  return m;
}

cv::Mat binaryAt(const cv::Mat& src, double value, bool inverted) {
  cv::Mat out;
  cv::threshold(src, out, value, 255, inverted ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY);
  return out;
}

cv::Mat hist256(std::initializer_list<std::pair<int, float>> bins) {
  cv::Mat h = cv::Mat::zeros(256, 1, CV_32F);
  for (const auto& b : bins) h.at<float>(b.first) = b.second;
  return h;
}

}  // namespace

TEST(QuibThreshold, MethodsAgainstPlainThresholding) {
  const cv::Mat img = bimodal(1);
  cv::Mat ramp(16, 16, CV_8UC1);
  for (int i = 0; i < 256; ++i) ramp.at<uchar>(i / 16, i % 16) = static_cast<uchar>(i);
  const cv::Mat half = halves(10, 10, 10, 200);
  // Levels 10 (x4), 12 (x1), 30 (x4): by hand, the fuzzy entropy is smallest
  // (0.305, only level 12 off its class mean) once 12 joins the lower class.
  const cv::Mat three = (cv::Mat_<uchar>(1, 9) << 10, 30, 12, 10, 30, 10, 30, 10, 30);

  cv::Mat otsuRef;
  const int otsu = static_cast<int>(cv::threshold(img, otsuRef, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));

  struct Case {
    const cv::Mat* src;
    double thresh;
    int method;
    int expected;
  } cases[] = {
      {&ramp, 15.7, 0, 15},    {&ramp, 15.7, 100, 15}, {&ramp, 15.7, 7, 15},   // unknown method: fixed
      {&half, 0.5, 2, 10},     {&half, 0.5, 102, 10},  {&half, 0.51, 2, 200},
      {&ramp, 10, 3, 9},       {&ramp, 300, 3, -1},    {&ramp, 300, 103, -1},
      {&img, 0, 4, otsu},      {&img, 0, 104, otsu},
      {&three, 0, 8, 12},      {&three, 0, 108, 12},
  };
  for (const Case& c : cases) {
    cv::Mat dst;
    const int value = thresholdImage(*c.src, dst, c.thresh, c.method);
    EXPECT_EQ(value, c.expected) << c.method << "/" << c.thresh;
    const cv::Mat ref = binaryAt(*c.src, c.expected, c.method >= 100);
    ASSERT_EQ(dst.size(), c.src->size());
    EXPECT_EQ(cv::norm(dst, ref, cv::NORM_INF), 0.0) << c.method << "/" << c.thresh;
  }
  // -1 turns every pixel on (off when inverted).
  cv::Mat dst;
  thresholdImage(ramp, dst, 300, 3);
  EXPECT_EQ(cv::countNonZero(dst), 256);
  thresholdImage(ramp, dst, 300, 103);
  EXPECT_EQ(cv::countNonZero(dst), 0);
}

TEST(QuibThreshold, MaskedOtsuAgreesWithOtsuOfTheMaskedPixels) {
  const cv::Mat img = bimodal(2);
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8UC1);
  mask(cv::Rect(10, 5, 50, 40)).setTo(255);
  std::vector<uchar> inside;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      if (mask.at<uchar>(y, x)) inside.push_back(img.at<uchar>(y, x));
  cv::Mat tmp;
  const int expected = static_cast<int>(
      cv::threshold(cv::Mat(inside).reshape(1, 1), tmp, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
  cv::Mat dst;
  EXPECT_EQ(thresholdImage(img, dst, 0, 4, mask), expected);
  EXPECT_EQ(cv::norm(dst, binaryAt(img, expected, false), cv::NORM_INF), 0.0);  // whole image thresholded

  // Two levels in equal numbers inside the mask.
  cv::Mat two = halves(10, 10, 50, 150);
  two(cv::Rect(0, 0, 10, 2)).setTo(0);  // outside the mask
  cv::Mat m2 = cv::Mat::zeros(two.size(), CV_8UC1);
  m2.rowRange(2, 10).setTo(255);
  EXPECT_EQ(thresholdImage(two, dst, 0, 4, m2), 50);
}

TEST(QuibThreshold, HistogramOtsuNeverPicksABinAboveTheOccupiedLevels) {
  // Shares that need not add up to exactly 1 in single precision: bins where
  // the running weight has reached (about) 1 hold no split.
  for (int n : {3, 7, 10, 49, 1000, 99991}) {
    cv::Mat hist = hist256({{20, 1.f}, {200, static_cast<float>(n - 1)}});
    const int t = getThresFromHist(hist, n, -1, 4);
    EXPECT_EQ(t, 20) << n;
    hist = hist256({{10, static_cast<float>(n)}, {11, static_cast<float>(n)}, {240, static_cast<float>(2 * n)}});
    EXPECT_EQ(getThresFromHist(hist, 4 * n, -1, 4), 11) << n;
  }
}

TEST(QuibThreshold, HistogramOtsuSkipsTheBinWhereTheWeightRoundsToOne) {
  // Two levels of 2^24 pixels each and one stray pixel at 255: in single
  // precision the running weight is exactly 1 at level 1 while the stray
  // pixel still moves the mean, which would make that bin's variance
  // infinite. The split between the two big levels is the real one.
  const cv::Mat hist = hist256({{0, 16777216.f}, {1, 16777216.f}, {255, 1.f}});
  EXPECT_EQ(getThresFromHist(hist, 33554433, -1, 4), 0);
}

TEST(QuibThreshold, EmptyMaskRegionGivesMinusOne) {
  const cv::Mat img = bimodal(3);
  const cv::Mat mask = cv::Mat::zeros(img.size(), CV_8UC1);
  for (int method : {2, 4}) {
    cv::Mat dst;
    EXPECT_EQ(thresholdImage(img, dst, 0.5, method, mask), -1) << method;
    EXPECT_EQ(cv::countNonZero(dst), img.rows * img.cols) << method;
  }
}

TEST(QuibThreshold, FuzzyEntropy) {
  EXPECT_EQ(getFuzzyEntropyThres(hist256({{40, 100.f}, {41, 30.f}})), 40);
  EXPECT_EQ(getFuzzyEntropyThres(hist256({{77, 5.f}})), 77);
  EXPECT_EQ(getFuzzyEntropyThres(cv::Mat::zeros(256, 1, CV_32F)), 0);

  const cv::Mat img = bimodal(4);  // modes at 60 and 180
  cv::Mat dst;
  const int t = thresholdImage(img, dst, 0, 8);
  EXPECT_GT(t, 90);
  EXPECT_LT(t, 150);
  EXPECT_EQ(cv::norm(dst, binaryAt(img, t, false), cv::NORM_INF), 0.0);
  // Counts so large that every candidate's entropy sum exceeds ten million
  // still give the split between the modes 20..90 and 160..230: the first
  // level of the flat minimum (computed offline with the same float steps).
  cv::Mat large = cv::Mat::zeros(256, 1, CV_32F);
  large.rowRange(20, 91).setTo(400000.f);
  large.rowRange(160, 231).setTo(400000.f);
  EXPECT_EQ(getFuzzyEntropyThres(large), 90);
  // The masked form computes the same over the whole-image mask.
  const cv::Mat all(img.size(), CV_8UC1, cv::Scalar(255));
  EXPECT_EQ(thresholdImage(img, dst, 0, 108, all), t);
}

TEST(QuibThreshold, HistogramAndList) {
  const cv::Mat half = halves(4, 6, 10, 200);
  cv::Mat hist;
  int total = 0;
  calcGrayHist(half, hist, total, cv::Mat());
  ASSERT_EQ(hist.size(), cv::Size(1, 256));
  EXPECT_EQ(total, 24);
  EXPECT_EQ(hist.at<float>(10), 12.f);
  EXPECT_EQ(hist.at<float>(200), 12.f);
  cv::Mat mask = cv::Mat::zeros(half.size(), CV_8UC1);
  mask.row(0).setTo(255);
  calcGrayHist(half, hist, total, mask);
  EXPECT_EQ(total, 6);
  EXPECT_EQ(hist.at<float>(10), 3.f);
  EXPECT_EQ(getThresFromHist(hist, total, 42.9, 5), 42);

  cv::Mat dst(2, 2, CV_8UC1, cv::Scalar(9));
  EXPECT_EQ(thresholdImageByList(half, dst, {}, 0), 0);
  EXPECT_EQ(dst.size(), cv::Size(2, 2));
  EXPECT_EQ(thresholdImageByList(half, dst, {100.0, 5.0}, 0), 100);
  EXPECT_EQ(cv::countNonZero(dst), 12);
}

TEST(QuibThreshold, BadInputIsRefused) {
  const cv::Mat img = halves(10, 10, 10, 200);
  struct Case {
    cv::Mat src;
    double thresh;
    int method;
    cv::Mat mask;
    const char* report;
  } cases[] = {
      {cv::Mat(), 10, 0, cv::Mat(), "src.type() == CV_8UC1"},
      {cv::Mat(10, 10, CV_16UC1, cv::Scalar(3)), 10, 0, cv::Mat(), "src.type() == CV_8UC1"},
      {cv::Mat(10, 10, CV_8UC3, cv::Scalar(3)), 10, 0, cv::Mat(), "src.type() == CV_8UC1"},
      {img, std::nan(""), 0, cv::Mat(), "!std::isnan(thresh)"},
      {img, 0.5, 2, cv::Mat(5, 10, CV_8UC1, cv::Scalar(255)), "src.rows == mask.rows && src.cols == mask.cols"},
      {img, 0.5, 4, cv::Mat(10, 10, CV_32FC1, cv::Scalar(1)), "mask.type() == CV_8UC1"},
  };
  for (const Case& c : cases) {
    cv::Mat dst(3, 3, CV_8UC1);
    ReportCapture cap;
    EXPECT_EQ(thresholdImage(c.src, dst, c.thresh, c.method, c.mask), -1) << c.report;
    EXPECT_TRUE(dst.empty()) << c.report;
    EXPECT_TRUE(cap.contains(c.report)) << c.report;
  }
  // The fixed method does not use the mask: a wrong one is only reported.
  cv::Mat dst;
  ReportCapture cap;
  EXPECT_EQ(thresholdImage(img, dst, 100, 0, cv::Mat(5, 5, CV_8UC1)), 100);
  EXPECT_EQ(cv::countNonZero(dst), 50);
  EXPECT_TRUE(cap.contains("src.rows == mask.rows && src.cols == mask.cols"));
  ReportCapture cap2;
  EXPECT_EQ(getThresFromHist(cv::Mat::zeros(10, 1, CV_32F), 10, 0.5, 2), -1);
  EXPECT_FALSE(cap2.empty());
}
