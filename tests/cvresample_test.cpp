/*
 * Checks the resampling helpers declared in cvresample.h on small signals and images with known
 * answers. Expected values come from hand-worked numbers, from an equivalent OpenCV resize, or
 * from a property such as a preserved pixel sum. Results of any depth pass through asVector, so
 * they can be compared as plain float lists. Refused input is checked through ReportCapture: the
 * object is created before the call, collects the reports raised while it lives, and the test then
 * looks at both the fallback result and the reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cvresample.h"
#include "reportcapture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The vector is a temporary, so the Mat must copy its data (the `true`) to outlive this
// expression. A Mat made from a vector is a single column; reshape(1, 1) turns it into one row.
cv::Mat row32f(std::initializer_list<float> v) { return cv::Mat(std::vector<float>(v), true).reshape(1, 1); }

// Converts to float first, so byte, float and double results can be checked against the same kind
// of list. Values come out row by row, and the input must have one channel.
std::vector<float> asVector(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  return std::vector<float>(f.begin<float>(), f.end<float>());
}

// A fixed seed gives the same pixels on each run. For integer types the upper bound 200 is
// exclusive.
cv::Mat randomImage(int rows, int cols, int type, int seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 200);
  return m;
}

}  // namespace

// The cells tile the source: the sums add up to the image's sum.
TEST(ResizeBySum, SumsAddUpToTheImage) {
  struct Case {
    cv::Size src, dst;
  };
  // Sizes are width x height. {20, 30} to {20, 5} keeps the width and shrinks only the height, so
  // the two directions are also exercised apart.
  const Case cases[] = {{{53, 37}, {10, 7}}, {{64, 48}, {16, 12}}, {{20, 30}, {20, 5}},
                        {{2448, 4}, {17, 2}}, {{5, 2448}, {3, 100}}, {{2100, 2200}, {25, 25}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.src.width) + "x" + std::to_string(c.src.height));
    const cv::Mat img = randomImage(c.src.height, c.src.width, CV_8UC1, 3);
    ReportCapture cap;
    const cv::Mat out = resizeBySum(img, c.dst);
    EXPECT_TRUE(cap.empty());
    ASSERT_EQ(out.type(), CV_64FC1);
    ASSERT_EQ(out.size(), c.dst);
    const double total = cv::sum(img)[0];
    // The tolerance is relative, one part in a thousand, because the totals range widely with the
    // image size.
    EXPECT_NEAR(cv::sum(out)[0], total, 1e-3 * total);
    // Every cell, the last ones too, holds about its share.
    double mn = 0;
    // The total alone would not reveal one starved cell next to an overfull one, so the smallest
    // cell is checked as well.
    cv::minMaxLoc(out, &mn);
    EXPECT_GT(mn, 0.0);
  }
}

// On a constant image a cell's sum is its area: (W + 1) / w by (H + 1) / h
// pixels inside, the last row and column cut at the far edge.
TEST(ResizeBySum, CellsOfAConstantImage) {
  const cv::Mat ones(30, 40, CV_32FC1, cv::Scalar(1));
  const cv::Mat out = resizeBySum(ones, {8, 6});
  // Here sx = 41 / 8 = 5.125 and sy = 31 / 6 = 5.1667, so an uncut cell sums to about 26.48 on an
  // image of ones.
  const double sx = 41.0 / 8, sy = 31.0 / 6;
  EXPECT_NEAR(out.at<double>(0, 0), sx * sy, 1e-3);
  EXPECT_NEAR(out.at<double>(4, 6), sx * sy, 1e-3);
  // The last cell starts at column 7 * 5.125 = 35.875 and row 5 * 5.1667 = 25.833, which leaves
  // 4.125 x 4.1667, or about 17.19, before the image ends.
  EXPECT_NEAR(out.at<double>(5, 7), (40 - 7 * sx) * (30 - 5 * sy), 1e-2);
  // Growing in one direction first: 10 x 30 image to 20 x 6 sums a 20 x 30 bilinear enlargement.
  const cv::Mat img = randomImage(30, 10, CV_32FC1, 5);
  cv::Mat wide;
  cv::resize(img, wide, {20, 30}, 0, 0, cv::INTER_LINEAR);
  EXPECT_NEAR(cv::sum(resizeBySum(img, {20, 6}))[0], cv::sum(wide)[0], 1e-3 * cv::sum(wide)[0]);
}

// When both directions grow, the result keeps the source type (CV_8UC1 here) instead of the
// CV_64FC1 sums that shrinking gives, so callers cannot assume one output type.
TEST(ResizeBySum, LargerTargetIsABilinearResize) {
  const cv::Mat img = randomImage(7, 9, CV_8UC1, 7);
  cv::Mat expected;
  cv::resize(img, expected, {20, 15}, 0, 0, cv::INTER_LINEAR);
  const cv::Mat out = resizeBySum(img, {20, 15});
  ASSERT_EQ(out.type(), CV_8UC1);
  EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
}

TEST(ResizeBySum, RefusesBadInput) {
  // In order: no pixels, three channels, a zero width and a negative height. Each must give an
  // empty result together with a report.
  const std::pair<cv::Mat, cv::Size> bad[] = {{cv::Mat(), {3, 3}},
                                              {cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(1)), {3, 3}},
                                              {cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)), {0, 3}},
                                              {cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)), {3, -2}}};
  for (const auto& b : bad) {
    ReportCapture cap;
    EXPECT_TRUE(resizeBySum(b.first, b.second).empty());
    EXPECT_FALSE(cap.empty());
  }
}

TEST(StretchWidth2x, InterleavesMeans) {
  // A row of n values becomes 2n - 1: the originals stay at the even positions and the mean of
  // each neighbouring pair goes between them. {2, 4, 8} becomes {2, 3, 4, 6, 8}, in float so that
  // halves survive.
  EXPECT_EQ(asVector(stretchWidth2x(row32f({0, 10}))), (std::vector<float>{0, 5, 10}));
  const cv::Mat two = (cv::Mat_<uchar>(2, 3) << 2, 4, 8, 10, 20, 40);
  const cv::Mat s = stretchWidth2x(two);
  ASSERT_EQ(s.type(), CV_32FC1);
  ASSERT_EQ(s.size(), cv::Size(5, 2));
  EXPECT_EQ(asVector(s), (std::vector<float>{2, 3, 4, 6, 8, 10, 15, 20, 30, 40}));
  EXPECT_TRUE(stretchWidth2x(cv::Mat()).empty());
}

TEST(MedianBlurRows, RowByRowAlsoInPlace) {
  const cv::Mat src = (cv::Mat_<uchar>(3, 4) << 1, 9, 2, 8, 50, 0, 50, 0, 7, 7, 7, 1);
  cv::Mat dst;
  // The ends behave as if the edge value were repeated. For {1, 9, 2, 8} the windows are (1, 1,
  // 9), (1, 9, 2), (9, 2, 8) and (2, 8, 8), with medians 1, 2, 8, 8.
  medianBlurRows(src, dst, 3);
  // Each row alone: rows do not mix.
  EXPECT_EQ(asVector(dst), (std::vector<float>{1, 2, 8, 8, 50, 50, 0, 0, 7, 7, 7, 1}));
  cv::Mat inPlace = src.clone();
  // With the same Mat as source and destination, filtered values must not feed the windows that
  // follow; the separate-output result serves as reference.
  medianBlurRows(inPlace, inPlace, 3);
  EXPECT_EQ(cv::norm(inPlace, dst, cv::NORM_INF), 0.0);
  cv::Mat f = row32f({1, 9, 2, 8});
  medianBlurRows(f, f, 3);
  EXPECT_EQ(asVector(f), (std::vector<float>{1, 2, 8, 8}));
}

TEST(InterpolateAt, ValuesAndRefusals) {
  const float v[] = {0, 10, 20};
  struct Case {
    float step, pos, expected;
    bool reported;
  };
  // Sample i lies at i * step, so step 2 and pos 3 fall halfway between 10 and 20. Positions past
  // the last sample, even infinite ones, hold 20 without a report. A negative or NaN position, or
  // a step that is not positive and finite, gives 0 with a report.
  const Case cases[] = {
      {1, 0.5f, 5, false},      {1, 1.75f, 17.5f, false}, {1, 2, 20, false},   {1, 7, 20, false},
      {1, 0, 0, false},         {2, 3, 15, false},        {1, 1e30f, 20, false}, {1, INFINITY, 20, false},
      {1, -0.5f, 0, true},      {1, -3, 0, true},         {1, -1e30f, 0, true},  {1, kNaN, 0, true},
      {0, 1, 0, true},          {-1, 1, 0, true},         {kNaN, 1, 0, true},    {INFINITY, INFINITY, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " " + std::to_string(c.pos));
    ReportCapture cap;
    EXPECT_EQ(interpolateAt(v, 3, c.step, c.pos), c.expected);
    EXPECT_EQ(!cap.empty(), c.reported);
  }
  EXPECT_EQ(interpolateAt(v, 1, 1, 0.5f), 0.f);  // one sample
  ReportCapture cap;
  EXPECT_EQ(interpolateAt(v, 0, 1, 0.5f), 0.f);
  EXPECT_EQ(interpolateAt(nullptr, 3, 1, 0.5f), 0.f);
}

TEST(ResampleVector, Samples) {
  const std::vector<double> vec{0, 1, 2, 3, 4};
  EXPECT_EQ(resampleVector(vec, 0, 4, 5), vec);
  EXPECT_EQ(resampleVector(vec, 1, 3, 3), (std::vector<double>{1, 2, 3}));
  // Both ends are included: five samples from 0.5 to 2.5 are (2.5 - 0.5) / 4 = 0.5 apart.
  const std::vector<double> half = resampleVector(vec, 0.5f, 2.5f, 5);
  EXPECT_EQ(half, (std::vector<double>{0.5, 1, 1.5, 2, 2.5}));
  EXPECT_EQ(resampleVector(vec, 0, 2.5f, 1), (std::vector<double>{2.5}));  // count 1: the value at `to`
  EXPECT_TRUE(resampleVector(vec, 0, 4, 0).empty());
  EXPECT_TRUE(resampleVector(vec, 0, 4, -3).empty());
  ReportCapture cap;
  // An empty source still yields the requested number of elements, all zero, so the caller gets
  // the length it asked for along with the report.
  EXPECT_EQ(resampleVector({}, 0, 4, 3), (std::vector<double>{0, 0, 0}));
  EXPECT_FALSE(cap.empty());
}

TEST(SampleMinima, WindowsAndRefusals) {
  const cv::Mat sig = row32f({5, 1, 7, 0, 9});
  cv::Mat dst;
  std::vector<int> idx;
  // idx gets n positions but dst gets n + 1 values. In this case the minima 1 and 0 lie at
  // positions 1 and 3, and the additional last value equals the first.
  sampleMinima(sig, dst, idx, 2, 1);
  EXPECT_EQ(idx, (std::vector<int>{1, 3}));
  EXPECT_EQ(asVector(dst), (std::vector<float>{1, 0, 1}));
  // A column signal, written over itself; the first of equal minima wins.
  cv::Mat col = row32f({3, 2, 2, 8, 8, 6}).reshape(1, 6);
  // Source and destination are the same Mat, and the size changes from six values to four, so the
  // signal has to stay readable until the minima are found. Positions 1 and 2 both hold 2; index 1
  // is expected.
  sampleMinima(col, col, idx, 3, 2);
  EXPECT_EQ(idx, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(asVector(col), (std::vector<float>{2, 2, 2, 2}));
  sampleMinima(row32f({4}), dst, idx, 2, 0);  // one value
  EXPECT_EQ(idx, (std::vector<int>{0, 0}));

  struct Case {
    const char* name;
    cv::Mat signal;
    int n, halfWin;
  };
  const Case cases[] = {{"n 0", sig, 0, 1},
                        {"empty", cv::Mat(), 2, 1},
                        {"empty float", cv::Mat(1, 0, CV_32FC1), 2, 1},
                        {"negative window", sig, 2, -1},
                        {"bytes", cv::Mat(1, 5, CV_8UC1, cv::Scalar(1)), 2, 1},
                        {"two rows", cv::Mat(2, 5, CV_32FC1, cv::Scalar(1)), 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    // Both outputs start filled, so finding them empty afterwards proves that the refused call
    // cleared them rather than left them untouched.
    cv::Mat d(1, 3, CV_32FC1);
    std::vector<int> i{1, 2};
    sampleMinima(c.signal, d, i, c.n, c.halfWin);
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(i.empty());
    EXPECT_FALSE(cap.empty());
  }
}

TEST(RowLaplacian, ImpulseGivesEachKernel) {
  // Each pair is the size argument and the kernel expected for it. The kernels have size + 2 taps
  // and sum to zero, so a constant stretch gives 0.
  const std::pair<int, std::vector<float>> kernels[] = {{1, {1, -2, 1}},
                                                        {3, {1, 2, -6, 2, 1}},
                                                        {5, {1, 1, 1, -6, 1, 1, 1}},
                                                        {7, {1, 1, 1, 1, -8, 1, 1, 1, 1}},
                                                        {9, {1, 1, 1, 1, 1, -10, 1, 1, 1, 1, 1}}};
  cv::Mat impulse = cv::Mat::zeros(1, 21, CV_32FC1);
  // Filtering a single 1 reproduces the kernel around it. The widest kernel reaches 5 positions to
  // each side of column 10, so it touches positions 5 to 15 and the border handling plays no part.
  impulse.at<float>(0, 10) = 1.f;
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.first);
    cv::Mat dst;
    rowLaplacian(impulse, dst, -1, k.first);
    const int half = static_cast<int>(k.second.size()) / 2;
    std::vector<float> expected(21, 0.f);
    for (int i = -half; i <= half; ++i) expected[10 + i] = k.second[i + half];
    EXPECT_EQ(asVector(dst), expected);
  }
  // A ramp has no second difference away from the ends.
  cv::Mat ramp(1, 8, CV_8UC1), dst;
  for (int i = 0; i < 8; ++i) ramp.at<uchar>(0, i) = static_cast<uchar>(3 * i);
  rowLaplacian(ramp, dst, CV_32F, 1);
  ASSERT_EQ(dst.type(), CV_32FC1);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(dst.at<float>(0, i), 0.f);
  EXPECT_EQ(dst.at<float>(0, 0), 6.f);  // reflect-101: 3 - 0 + 3

  ReportCapture cap;
  rowLaplacian(cv::Mat(2, 8, CV_32FC1, cv::Scalar(1)), dst, -1, 1);
  EXPECT_TRUE(cap.contains("src.rows == 1"));
  // The cleared capture lets the next check demand that the unsupported size 2 raises exactly one
  // condition besides the exception.
  cap.clear();
  EXPECT_THROW(rowLaplacian(ramp, dst, -1, 2), cv::Exception);
  EXPECT_EQ(cap.conditions(), std::vector<std::string>{"0"});
}

TEST(BlockReduce, MeansEqualAreaResize) {
  struct Case {
    int rows, cols;
    cv::Size block;
  };
  const Case cases[] = {{24, 32, {4, 4}}, {23, 17, {4, 3}}, {9, 30, {3, 9}}, {5, 5, {1, 1}}, {16, 16, {16, 16}}};
  for (int type : {CV_32FC1, CV_8UC1, CV_32FC3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(type) + ": " + std::to_string(c.rows) + "x" + std::to_string(c.cols));
      const cv::Mat src = randomImage(c.rows, c.cols, type, c.rows * 100 + c.cols);
      // Integer division drops the incomplete blocks at the right and bottom. 23 x 17 pixels with
      // blocks 4 wide and 3 high give 7 x 4 means, taken from the top-left 21 x 16 pixels.
      const int nby = c.rows / c.block.height, nbx = c.cols / c.block.width;
      cv::Mat expected, dst;
      cv::resize(src(cv::Rect(0, 0, nbx * c.block.width, nby * c.block.height)), expected, {nbx, nby}, 0, 0,
                 cv::INTER_AREA);
      ASSERT_TRUE(blockReduce(src, dst, c.block, cv::REDUCE_AVG));
      ASSERT_EQ(dst.type(), type);
      ASSERT_EQ(dst.size(), cv::Size(nbx, nby));
      // Byte means may be rounded differently by the two methods, hence a tolerance of one grey
      // level.
      EXPECT_LE(cv::norm(dst, expected, cv::NORM_INF), type == CV_8UC1 ? 1.0 : 1e-4);
    }
  }
}

TEST(BlockReduce, MaxSumAndNoWholeBlock) {
  cv::Mat src(5, 5, CV_8UC1);
  // 7 and 25 share no factor, so each value from 0 to 24 occurs exactly once and no block has a
  // tie for its extreme.
  for (int i = 0; i < 25; ++i) src.at<uchar>(i / 5, i % 5) = static_cast<uchar>((i * 7) % 25);
  cv::Mat dst;
  ASSERT_TRUE(blockReduce(src, dst, {2, 2}, cv::REDUCE_MAX));
  // Blocks of the top-left 4 x 4 part: {0 7 10 17}, {14 21 24 6}, {20 2 5 12}, {9 16 19 1}.
  EXPECT_EQ(asVector(dst), (std::vector<float>{17, 24, 20, 19}));
  ASSERT_TRUE(blockReduce(src, dst, {2, 2}, cv::REDUCE_MIN));
  EXPECT_EQ(asVector(dst), (std::vector<float>{0, 6, 2, 1}));
  cv::Mat f;
  src.convertTo(f, CV_32F);
  // A block 5 wide and 1 high sums whole rows; the first is 0 + 7 + 14 + 21 + 3 = 45.
  ASSERT_TRUE(blockReduce(f, dst, {5, 1}, cv::REDUCE_SUM));
  EXPECT_EQ(asVector(dst), (std::vector<float>{45, 70, 70, 45, 70}));

  // Each pair is block size, then image size. The first two blocks are too tall or too wide to fit
  // once; the others have a zero or negative side. The destination starts filled, to show that a
  // refusal empties it.
  for (const auto& bad : {std::make_pair(cv::Size(4, 4), cv::Size(10, 3)),
                          std::make_pair(cv::Size(4, 4), cv::Size(3, 10)), std::make_pair(cv::Size(0, 2), cv::Size(8, 8)),
                          std::make_pair(cv::Size(2, -1), cv::Size(8, 8))}) {
    cv::Mat d(2, 2, CV_8UC1);
    EXPECT_FALSE(blockReduce(cv::Mat(bad.second, CV_8UC1, cv::Scalar(1)), d, bad.first, cv::REDUCE_MAX));
    EXPECT_TRUE(d.empty());
  }
}

TEST(ConvertInPlace, NewDataOldHeadersKeepOld) {
  cv::Mat m = (cv::Mat_<uchar>(1, 3) << 1, 200, 255);
  // This header shares the buffer of m. The conversion must therefore give m new storage instead
  // of rewriting the shared bytes.
  const cv::Mat before = m;
  convertInPlace(m, CV_32F);
  ASSERT_EQ(m.type(), CV_32FC1);
  EXPECT_EQ(asVector(m), (std::vector<float>{1, 200, 255}));
  ASSERT_EQ(before.type(), CV_8UC1);
  EXPECT_EQ(before.at<uchar>(0, 1), 200);
  cv::Mat f = row32f({-3, 300.6f});
  convertInPlace(f, CV_8U);
  // Values outside the byte range saturate: -3 becomes 0 and 300.6 becomes 255.
  EXPECT_EQ(asVector(f), (std::vector<float>{0, 255}));
}
