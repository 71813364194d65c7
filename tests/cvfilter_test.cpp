/*
 * Pins the behaviour of image filters on small inputs whose results can be worked out by hand or
 * taken from a direct OpenCV call. Short float rows come from rowOf and go through the function
 * under test, and maxDiff then reduces the comparison to one number. Where bad input is to be
 * refused, a ReportCapture is set up before the call, and the test then looks at both the report
 * and the state of the output. Random images are used just where a reference result is computed
 * beside them.
 */
#include "cvfilter.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "reportcapture.h"

namespace {

cv::Mat rowOf(std::initializer_list<float> v) {
  cv::Mat m(1, static_cast<int>(v.size()), CV_32F);
  int i = 0;
  for (float x : v) m.at<float>(0, i++) = x;
  return m;
}

// Largest absolute difference over all elements. cv::norm throws when sizes or types differ, so a
// result of 0.0 also confirms shape and type, and a CV_32F expectation needs a CV_32F result.
double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(HorizontalDiff, BackwardDifferenceWithReflectedBorder) {
  // Each element is the value minus its left neighbour: 4-1=3, 9-4=5, 16-9=7. The first is 0
  // because this border repeats the edge pixel, so column 0 is subtracted from itself.
  const cv::Mat d = horizontalDiff(cv::Mat(cv::Matx14f(1, 4, 9, 16)));
  ASSERT_EQ(d.type(), CV_32F);
  EXPECT_EQ(maxDiff(d, rowOf({0, 3, 5, 7})), 0.0);
  const cv::Mat two = horizontalDiff(cv::Mat(cv::Matx23f(1, 2, 4, 0, -1, 5)));
  EXPECT_EQ(maxDiff(two, cv::Mat(cv::Matx23f(0, 1, 2, 0, -1, 6))), 0.0);
  EXPECT_TRUE(horizontalDiff(cv::Mat()).empty());
}

TEST(StepFilters, KernelsDerivativesAndMask) {
  // Positive weights lie left of the zero centre and negative ones right of it, so a drop from
  // left to right gives a positive response.
  EXPECT_EQ(maxDiff(makeStepKernel(5, CV_32F, 2.0), rowOf({2, 2, 0, -2, -2})), 0.0);
  EXPECT_EQ(maxDiff(makeStepKernel(3, CV_32F, 1.0), rowOf({1, 0, -1})), 0.0);
  {
    ReportCapture cap;
    EXPECT_THROW(makeStepKernel(4, CV_32F, 1.0), cv::Exception);
    EXPECT_TRUE(cap.contains("w % 2 == 1"));
  }
  const cv::Mat step = rowOf({10, 10, 10, 10, 10, 0, 0, 0, 0, 0});
  // With weights 1, 0, -1, column 4 sees 10-0 and column 5 sees 10-0, so a falling edge between
  // them answers 10 on both sides.
  EXPECT_EQ(maxDiff(horizontalStepDerivative(step, 3), rowOf({0, 0, 0, 0, 10, 10, 0, 0, 0, 0})), 0.0);
  {
    ReportCapture cap;
    // The derivative reports an even width and carries on as if given the next odd one, 4 becoming
    // 5, whereas makeStepKernel throws for it.
    EXPECT_EQ(maxDiff(horizontalStepDerivative(step, 4), horizontalStepDerivative(step, 5)), 0.0);
    EXPECT_TRUE(cap.contains("w % 2 == 1"));
  }
  EXPECT_EQ(maxDiff(positiveStepMask(step), rowOf({0, 0, 0, 0, 1, 1, 0, 0, 0, 0})), 0.0);
  // On a rising ramp the left-minus-right difference is negative, for instance 2-6=-4 at column 2,
  // so nothing is marked.
  EXPECT_EQ(cv::countNonZero(positiveStepMask(rowOf({0, 2, 4, 6, 8, 10}))), 0);
}

TEST(StepFilters, ColumnKernelAndRowBlur) {
  cv::Mat img(12, 9, CV_32F);
  cv::randu(img, 0, 100);
  // Symmetric weights, so flipping the kernel would not alter the reference.
  const float k[3] = {0.25f, 0.5f, 0.25f};
  cv::Mat ref;
  cv::filter2D(img, ref, CV_32F, cv::Mat(3, 1, CV_32F, const_cast<float*>(k)), cv::Point(-1, -1), 0,
               cv::BORDER_REFLECT_101);
  EXPECT_LT(maxDiff(filterColumnKernel(img, k, 3, CV_32F), ref), 1e-5);
  {
    ReportCapture cap;
    // A null kernel and a zero length each give an empty result and one report, hence the count of
    // 2.
    EXPECT_TRUE(filterColumnKernel(img, nullptr, 3, CV_32F).empty());
    EXPECT_TRUE(filterColumnKernel(img, k, 0, CV_32F).empty());
    EXPECT_EQ(cap.count(), 2u);
  }

  // Float rows are compared exactly; 8-bit smoothing is fixed point and may
  // round a view and a copy differently by one.
  for (int type : {CV_32F, CV_8U}) {
    cv::Mat src(6, 20, type);
    cv::randu(src, 0, 256);
    cv::Mat rows;
    gaussianBlurRows(src, rows, 5);
    ASSERT_EQ(rows.type(), type);
    for (int r = 0; r < src.rows; ++r) {
      cv::Mat one;
      // The reference blurs each row alone with a sigma of 1.0, so no row may influence its
      // neighbours.
      cv::GaussianBlur(src.row(r).clone(), one, cv::Size(5, 1), 1.0, 0, cv::BORDER_REFLECT_101);
      EXPECT_LE(maxDiff(rows.row(r), one), type == CV_32F ? 1e-4 : 1.0) << r;
    }
    cv::Mat inPlace = src.clone();
    // Source and destination are the same Mat here; the result must equal the separate-output one
    // exactly, so no pixel may be overwritten while it is still needed.
    gaussianBlurRows(inPlace, inPlace, 5);
    EXPECT_EQ(maxDiff(inPlace, rows), 0.0);
  }
}

TEST(StepEdges, ValuePoints) {
  const cv::Mat img = cv::Mat::ones(1, 6, CV_32F) * 7.f;
  std::vector<cv::Point> pts = {{99, 99}};
  // A margin of 2 in a width of 6 leaves columns 2 and 3; a margin of 3 below leaves none. Matches
  // are appended, unlike findStepEdgePoints, which replaces the list.
  findValuePoints(img, pts, 7.f, 2);
  ASSERT_EQ(pts.size(), 3u);  // the old point stays, then columns 2 and 3
  EXPECT_EQ(pts[1], cv::Point(2, 0));
  EXPECT_EQ(pts[2], cv::Point(3, 0));
  pts.clear();
  findValuePoints(img, pts, 7.f, 3);
  EXPECT_TRUE(pts.empty());
  findValuePoints(img, pts, 7.00005f, -4);  // negative margin counts as 0; 5e-5 still matches
  EXPECT_EQ(pts.size(), 6u);

  ReportCapture cap;
  std::vector<cv::Point> keep = {{1, 1}};
  findValuePoints(cv::Mat::ones(4, 4, CV_8U), keep, 1.f, 0);
  EXPECT_EQ(keep.size(), 1u);
  EXPECT_TRUE(cap.contains("img.type() == CV_32FC1"));
}

TEST(StepEdges, RunsOfOnesAndZeros) {
  struct Case {
    int onesFrom, onesTo;  // ones in [from, to)
    int flipCol;           // -1 none
    bool found;
  };
  const Case cases[] = {
      {0, 50, -1, true},   // ones then zeros
      {20, 50, -1, true},  // exactly 30 ones on the left
      {0, 50, 35, true},   // one zero inside the ones: sum 29 stays within 5
      {0, 50, 60, false},  // one one inside the zeros suppresses the point
  };
  for (const Case& c : cases) {
    cv::Mat img = cv::Mat::zeros(3, 100, CV_32F);
    img.row(1).colRange(c.onesFrom, c.onesTo).setTo(1.f);
    // Turns a one into a zero or a zero into a one, which puts a single outlier into one of the
    // two runs beside column 50.
    if (c.flipCol >= 0) img.at<float>(1, c.flipCol) = 1.f - img.at<float>(1, c.flipCol);
    std::vector<cv::Point> pts = {{7, 7}};
    findStepEdgePoints(img, pts, 30);
    // Looks for the edge point alone, which is the first column of the new run: column 50 holds
    // the first zero here and the first one in the rising case below.
    const bool has = std::find(pts.begin(), pts.end(), cv::Point(50, 1)) != pts.end();
    EXPECT_EQ(has, c.found) << c.onesFrom << " " << c.flipCol;
    EXPECT_EQ(std::count(pts.begin(), pts.end(), cv::Point(7, 7)), 0);  // replaced
  }
  // Zeros then ones.
  cv::Mat rise = cv::Mat::zeros(1, 100, CV_32F);
  rise.colRange(50, 100).setTo(1.f);
  std::vector<cv::Point> pts;
  findStepEdgePoints(rise, pts, 30);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0], cv::Point(50, 0));
}

TEST(StepEdges, SmallMarginSkipsWindowsOutsideTheImage) {
  cv::Mat img = cv::Mat::zeros(2, 100, CV_32F);
  img.row(0).colRange(0, 12).setTo(1.f);   // edge at 12: left window leaves the image
  img.row(1).colRange(0, 50).setTo(1.f);   // edge at 50: both windows inside
  ReportCapture cap;
  std::vector<cv::Point> pts;
  // The third argument limits the columns searched but does not shorten the windows, so column 12
  // is reached, lacks room on its left, and is skipped with a report.
  findStepEdgePoints(img, pts, 10);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0], cv::Point(50, 1));
  EXPECT_EQ(cap.count(), 1u);
  pts.assign(1, cv::Point(3, 3));
  findStepEdgePoints(cv::Mat::zeros(5, 5, CV_8U), pts, 30);
  EXPECT_EQ(pts.size(), 1u);  // refused type: unchanged
}

TEST(MaskedFilters, BoxMeanGivesZeroWhereTheBoxMissesTheMask) {
  const cv::Mat img(6, 8, CV_8U, cv::Scalar(100));
  cv::Mat mask = cv::Mat::zeros(6, 8, CV_8U);
  mask.colRange(0, 4).setTo(1);
  for (int ddepth : {CV_32S, CV_32F}) {
    cv::Mat dst;
    maskedBoxMean(img, dst, mask, ddepth, cv::Size(3, 3));
    ASSERT_EQ(dst.type(), CV_8U);
    // The mean is taken over masked pixels only. At x=4 the box spans columns 3 to 5 and still
    // touches the mask in column 3, giving 100 and not a third of it; at x=5 it spans 4 to 6 and
    // gives 0.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.at<uchar>(2, x), x <= 4 ? 100 : 0) << x << " depth " << ddepth;
  }
  // A three-channel source with a single-channel mask.
  const cv::Mat rgb(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat dst;
  maskedBoxMean(rgb, dst, mask, CV_32FC3, cv::Size(3, 3));
  EXPECT_EQ(dst.at<cv::Vec3b>(2, 1), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(dst.at<cv::Vec3b>(2, 7), cv::Vec3b(0, 0, 0));
}

TEST(MaskedFilters, MorphologicalGradients) {
  cv::Mat img = cv::Mat::zeros(9, 9, CV_8U);
  img.at<uchar>(4, 4) = 200;
  cv::Mat sq, col;
  morphologicalGradientSquare(img, sq, 3);
  cv::Mat expect = cv::Mat::zeros(9, 9, CV_8U);
  // Maximum minus minimum over a 3x3 neighbourhood spreads the single 200 to the nine pixels that
  // can see it. The column variant below spreads it vertically only.
  expect(cv::Rect(3, 3, 3, 3)).setTo(200);
  EXPECT_EQ(maxDiff(sq, expect), 0.0);
  morphologicalGradientColumn(img, col, 3);
  expect.setTo(0);
  expect(cv::Rect(4, 3, 1, 3)).setTo(200);
  EXPECT_EQ(maxDiff(col, expect), 0.0);
  cv::Mat flat(7, 7, CV_8U, cv::Scalar(90)), g;
  morphologicalGradient(flat, g, cv::Mat::ones(5, 5, CV_8U));
  EXPECT_EQ(cv::countNonZero(g), 0);
  morphologicalGradientSquare(img, img, 3);  // in place
  EXPECT_EQ(maxDiff(img, sq), 0.0);
}

TEST(MaskedFilters, EqualizeInsideAMask) {
  cv::Mat img(32, 32, CV_8U);
  cv::randu(img, 0, 256);
  cv::Mat ours, ref;
  // An empty mask means the whole image, and the result must then equal cv::equalizeHist exactly.
  equalizeHistMasked(img, ours, cv::Mat());
  cv::equalizeHist(img, ref);
  EXPECT_EQ(maxDiff(ours, ref), 0.0);

  cv::Mat small = (cv::Mat_<uchar>(2, 4) << 10, 10, 20, 30, 15, 5, 0, 0);
  cv::Mat mask = (cv::Mat_<uchar>(2, 4) << 1, 1, 1, 1, 0, 0, 0, 0);
  cv::Mat eq;
  equalizeHistMasked(small, eq, mask);
  // The output is the share of the 4 masked pixels at or below the value, scaled to 255 and cut to
  // an integer: 2/4 gives 127.5, so 127, and 3/4 gives 191.25, so 191. The lowest masked value
  // therefore does not map to 0 as it would in cv::equalizeHist.
  EXPECT_EQ(eq.at<uchar>(0, 0), 127);
  EXPECT_EQ(eq.at<uchar>(0, 2), 191);
  EXPECT_EQ(eq.at<uchar>(0, 3), 255);
  EXPECT_EQ(eq.at<uchar>(1, 0), 127);  // 15 maps like 10
  EXPECT_EQ(eq.at<uchar>(1, 1), 0);    // 5 below every masked value
  equalizeHistMasked(small, small, mask);  // in place
  EXPECT_EQ(maxDiff(small, eq), 0.0);

  cv::Mat zeros;
  equalizeHistMasked(img, zeros, cv::Mat::zeros(32, 32, CV_8U));
  EXPECT_EQ(zeros.size(), img.size());
  EXPECT_EQ(cv::countNonZero(zeros), 0);

  ReportCapture cap;
  cv::Mat untouched(1, 1, CV_8U, cv::Scalar(42));
  equalizeHistMasked(cv::Mat(4, 4, CV_16U, cv::Scalar(60000)), untouched, cv::Mat::ones(4, 4, CV_8U));
  EXPECT_EQ(untouched.at<uchar>(0), 42);
  EXPECT_TRUE(cap.contains("CV_8UC1"));
}

TEST(MaskedFilters, BackgroundAndCircleMask) {
  cv::Mat img(20, 30, CV_8U);
  cv::randu(img, 0, 256);
  EXPECT_EQ(cv::countNonZero(subtractBackground(img, img)), 0);
  const cv::Mat half(10, 15, CV_8U, cv::Scalar(40));
  cv::Mat scaled;
  cv::resize(half, scaled, img.size(), 0, 0, cv::INTER_LINEAR);
  // A background of another size is scaled to the image first. The subtraction saturates, so a
  // pixel of 25 against 40 becomes 0.
  EXPECT_EQ(maxDiff(subtractBackground(img, half), img - scaled), 0.0);

  cv::Mat ref = cv::Mat::zeros(100, 100, CV_8UC1);
  cv::circle(ref, {50, 50}, 10, 255, -1, 8, 0);
  // The fractional radius is cut, not rounded: 10.9 draws the same disc as 10.
  EXPECT_EQ(maxDiff(makeCircleMask(100, 100, CV_8UC1, {50, 50}, 10.9, 255, -1, 8, 0), ref), 0.0);
  ReportCapture cap;
  EXPECT_EQ(cv::countNonZero(makeCircleMask(10, 10, CV_8UC1, {5, 5}, std::nan(""), 255, -1, 8, 0)), 0);
  EXPECT_EQ(cap.count(), 1u);
}

TEST(Focus, LaplacianVarianceAndPositions) {
  EXPECT_EQ(laplacianVariance(cv::Mat(10, 10, CV_8U, cv::Scalar(7)), nullptr, nullptr), 0.0);
  cv::Mat ones = cv::Mat::ones(10, 10, CV_32F);
  // At the peak the Laplacian is 4*1-4*5=-16, and each of its four direct neighbours gets 5+3-4=4.
  ones.at<float>(5, 5) = 5.f;
  // Values -16 once, 4 four times, 0 elsewhere over 100 pixels.
  const double mean = (-16.0 + 4 * 4.0) / 100.0;
  const double var = (256.0 + 4 * 16.0) / 100.0 - mean * mean;
  cv::Mat lap;
  EXPECT_NEAR(laplacianVariance(ones, nullptr, &lap), var, 1e-9);
  EXPECT_FLOAT_EQ(lap.at<float>(5, 5), -16.f);
  cv::Mat mask = cv::Mat::zeros(10, 10, CV_8U);
  mask.at<uchar>(0, 0) = 1;
  // The mask selects one pixel, and a single sample has no variance.
  EXPECT_EQ(laplacianVariance(ones, &mask, nullptr), 0.0);

  // A plain second difference gives 10, -20 and 10 at columns 2, 3 and 4. The maximum is tied, and
  // the lower column is expected.
  const cv::Mat profile = rowOf({0, 0, 0, 10, 0, 0});
  EXPECT_EQ(maxLaplacianPosition(profile, 1.f), 2.0);
  EXPECT_EQ(minLaplacianPosition(profile, 1.f), 3.0);
  EXPECT_EQ(maxLaplacianPosition(profile, 2.f), 2.0);
  EXPECT_EQ(minLaplacianPosition(profile, 2.f), 3.0);
}

}  // namespace
