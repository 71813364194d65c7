/*
 * Checks that averaging an image along its columns or rows gives the channel means in the source
 * type, with integer means cut toward zero. Random images go through cv::reduce in double as the
 * oracle, and small matrices with means worked out by hand pin the rounding. Unsupported layouts
 * must give an empty result and a report, while empty images give an empty result silently.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "cvproject.h"
#include "reportcapture.h"

namespace {

// Size and type are compared first because cv::norm raises an error when they differ.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Plain OpenCV oracle: per-channel sums in double along the direction,
// divided by the count, truncated toward zero for the integer depths.
cv::Mat expectedProjection(const cv::Mat& src, bool columns) {
  cv::Mat wide, sums;
  src.convertTo(wide, CV_64F);  // exact for every supported depth
  cv::reduce(wide, sums, columns ? 0 : 1, cv::REDUCE_SUM, CV_64F);
  const double count = columns ? src.rows : src.cols;
  cv::Mat means = sums / count;
  const int depth = src.depth();
  // convertTo rounds to the nearest integer, so the fraction has to be removed before it. Float
  // depths keep theirs.
  if (depth != CV_32F && depth != CV_64F) {
    // reshape(1) is a second header on the same data, with channels laid out as columns, so the
    // loop changes means itself.
    cv::Mat flat = means.reshape(1);
    for (int r = 0; r < flat.rows; ++r)
      for (int c = 0; c < flat.cols; ++c) flat.at<double>(r, c) = std::trunc(flat.at<double>(r, c));
  }
  cv::Mat out;
  means.convertTo(out, depth);
  return out;
}

}  // namespace

TEST(Projections, EveryDepthAndChannelCountMatchesReduce) {
  cv::RNG rng(3);
  for (int depth : {CV_8U, CV_16S, CV_32S, CV_32F, CV_64F}) {
    for (int cn = 1; cn <= 4; ++cn) {
      const int type = CV_MAKETYPE(depth, cn);
      SCOPED_TRACE(cv::typeToString(type));
      cv::Mat big(17, 23, type);
      const bool isSigned = depth != CV_8U;
      rng.fill(big, cv::RNG::UNIFORM, isSigned ? -1000 : 0, isSigned ? 1000 : 256);
      // The second view is a window in the larger image. Its rows are not contiguous in memory, so
      // code that ignores the row step would read pixels outside the window.
      const cv::Mat views[] = {big, big(cv::Rect(3, 2, 11, 7))};
      for (const cv::Mat& src : views) {
        const cv::Mat cols = projectColumns(src);
        const cv::Mat rows = projectRows(src);
        EXPECT_EQ(cols.size(), cv::Size(src.cols, 1));
        EXPECT_EQ(rows.size(), cv::Size(1, src.rows));
        // Integer means are exact; float sums may be added in another order.
        const double tol = depth == CV_32F ? 1e-3 : depth == CV_64F ? 1e-9 : 0.0;
        const cv::Mat ec = expectedProjection(src, true), er = expectedProjection(src, false);
        ASSERT_EQ(cols.type(), type);
        ASSERT_EQ(rows.type(), type);
        EXPECT_LE(cv::norm(cols, ec, cv::NORM_INF), tol);
        EXPECT_LE(cv::norm(rows, er, cv::NORM_INF), tol);
      }
    }
  }
}

TEST(Projections, MeansAreTruncatedNotRounded) {
  // The column sums 7 and 31 over 3 rows give 2.33 and 10.33, so 2 and 10. The row means 5.5, 6
  // and 7.5 become 5, 6 and 7, where rounding would give 6 or 8.
  const cv::Mat img = (cv::Mat_<uchar>(3, 2) << 1, 10, 2, 10, 4, 11);
  EXPECT_TRUE(identical(projectColumns(img), (cv::Mat_<uchar>(1, 2) << 2, 10)));
  EXPECT_TRUE(identical(projectRows(img), (cv::Mat_<uchar>(3, 1) << 5, 6, 7)));

  const cv::Mat neg = (cv::Mat_<short>(2, 2) << -2, -3, -3, 4);
  // Cutting toward zero turns -2.5 into -2; rounding down would give -3.
  EXPECT_TRUE(identical(projectColumns(neg), (cv::Mat_<short>(1, 2) << -2, 0)));  // -2.5, 0.5
  const cv::Mat f = (cv::Mat_<float>(2, 1) << 1.f, 2.f);
  EXPECT_EQ(projectColumns(f).at<float>(0), 1.5f);
  const cv::Mat d = (cv::Mat_<double>(1, 3) << 1, 1, 2);
  EXPECT_EQ(projectRows(d).at<double>(0), 4.0 / 3.0);

  // Channels are averaged independently.
  cv::Mat bgr(2, 1, CV_8UC3);
  bgr.at<cv::Vec3b>(0) = cv::Vec3b(0, 10, 255);
  bgr.at<cv::Vec3b>(1) = cv::Vec3b(3, 20, 254);
  // The means are 1.5, 15 and 254.5. The last needs a sum of 509, so bytes must be added in a
  // wider type.
  EXPECT_EQ(projectColumns(bgr).at<cv::Vec3b>(0), cv::Vec3b(1, 15, 254));
}

TEST(Projections, UnsupportedAndEmptyInputs) {
  ReportCapture reports;
  const int sizes[] = {2, 3, 4};
  const struct {
    const char* name;
    cv::Mat m;
    bool reported;
  } cases[] = {
      {"16U", cv::Mat(3, 3, CV_16UC1, cv::Scalar(1)), true},
      {"8S", cv::Mat(3, 3, CV_8SC1, cv::Scalar(1)), true},
      {"5 channels", cv::Mat(3, 15, CV_8UC1, cv::Scalar(1)).reshape(5), true},
      {"3-D", cv::Mat(3, sizes, CV_8UC1, cv::Scalar(1)), true},
      {"no rows", cv::Mat(0, 5, CV_8UC1), false},
      {"no columns", cv::Mat(5, 0, CV_32SC1), false},
      {"empty", cv::Mat(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    EXPECT_TRUE(projectColumns(c.m).empty());
    EXPECT_TRUE(projectRows(c.m).empty());
    // Both projections run on each case and report separately, hence 2. Clearing the capture at
    // the top of the loop keeps the cases apart.
    EXPECT_EQ(reports.count(), c.reported ? 2u : 0u);
    if (c.reported) {
      // "3-D" is the one name starting with 3, so it alone is expected to fail on the number of
      // dimensions; the others fail on type or channel count.
      EXPECT_TRUE(reports.contains(c.name[0] == '3' ? "dims" : "not implemented"));
    }
  }
}
