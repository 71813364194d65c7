/*
 * Checks two ways of summing an image into a float profile: along rows or columns, and by
 * direction around a centre. Both functions take an OpenCV norm type last, where 0 leaves the raw
 * sums, and the expected values are worked out by hand from tiny images. In the refusal tests the
 * output starts with one element, so finding it empty shows that the call cleared it, and a report
 * must have been made as well.
 */
#include <gtest/gtest.h>

#include "quibprojection.h"
#include "reportcapture.h"

using namespace quib_base;

TEST(QuibProjection, ColumnAndRowSumsWithNorms) {
  const cv::Mat src = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  cv::Mat dst;
  // Dimension 0 adds up each column into a single row, 1 + 4 = 5 first; dimension 1 adds up each
  // row into a single column.
  getProjection(src, dst, 0, 0);
  ASSERT_EQ(dst.type(), CV_32FC1);
  ASSERT_EQ(dst.size(), cv::Size(3, 1));
  EXPECT_EQ(dst.at<float>(0), 5.f);
  EXPECT_EQ(dst.at<float>(1), 7.f);
  EXPECT_EQ(dst.at<float>(2), 9.f);

  getProjection(src, dst, 1, 0);
  ASSERT_EQ(dst.size(), cv::Size(1, 2));
  EXPECT_EQ(dst.at<float>(0), 6.f);
  EXPECT_EQ(dst.at<float>(1), 15.f);

  getProjection(src, dst, 0, cv::NORM_L1);
  EXPECT_NEAR(cv::sum(dst)[0], 1.0, 1e-6);
  // The L1 norm divides by the total, 5 + 7 + 9 = 21.
  EXPECT_NEAR(dst.at<float>(0), 5.0 / 21.0, 1e-6);

  getProjection(src, dst, 0, cv::NORM_MINMAX);
  // Min-max scaling maps the sums 5, 7, 9 to 0, 0.5, 1.
  EXPECT_NEAR(dst.at<float>(0), 0.0, 1e-6);
  EXPECT_NEAR(dst.at<float>(1), 0.5, 1e-6);
  EXPECT_NEAR(dst.at<float>(2), 1.0, 1e-6);

  getProjection(src, dst, 1, cv::NORM_INF);
  EXPECT_NEAR(dst.at<float>(1), 1.0, 1e-6);
  // The largest row sum becomes 1, so the other is 6 / 15 = 0.4.
  EXPECT_NEAR(dst.at<float>(0), 0.4, 1e-6);
}

TEST(QuibProjection, RefusesWhatReduceOrNormalizeCannotDo) {
  const cv::Mat src = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  struct Case {
    cv::Mat src;
    int dim, norm;
  };
  const Case cases[] = {
      {cv::Mat(), 0, 0},                          // empty
      {cv::Mat(2, 3, CV_64F, cv::Scalar(1)), 0, 0},  // depth reduce cannot sum into float
      {cv::Mat(2, 3, CV_32S, cv::Scalar(1)), 0, 0},
      {src, 2, 0},                                // no such dimension
      {src, 0, cv::NORM_HAMMING},                 // normalize raises on these
      {src, 0, 3},
      {src, 0, cv::NORM_RELATIVE},
  };
  for (const Case& c : cases) {
    ReportCapture reports;
    cv::Mat dst(1, 1, CV_32F, cv::Scalar(7));
    getProjection(c.src, dst, c.dim, c.norm);
    EXPECT_TRUE(dst.empty()) << c.dim << " " << c.norm;
    EXPECT_FALSE(reports.empty()) << c.dim << " " << c.norm;
  }
}

TEST(QuibAngularProjection, FourBinsDirectionsAndCentre) {
  cv::Mat src = cv::Mat::zeros(5, 5, CV_8UC1);
  src.at<uchar>(2, 3) = 10;  // right of the centre
  src.at<uchar>(1, 2) = 20;  // above
  src.at<uchar>(2, 1) = 30;  // left
  src.at<uchar>(3, 2) = 40;  // below
  src.at<uchar>(2, 2) = 50;  // the centre itself counts as straight below
  cv::Mat dst;
  // Four bins of 90 degrees start at 0, so right, above, left and below fall into bins 0 to 3 in
  // that order.
  getAngularProjection(src, dst, cv::Point(2, 2), 4, 0);
  ASSERT_EQ(dst.type(), CV_32FC1);
  ASSERT_EQ(dst.size(), cv::Size(4, 1));
  EXPECT_EQ(dst.at<float>(0), 10.f);
  EXPECT_EQ(dst.at<float>(1), 20.f);
  EXPECT_EQ(dst.at<float>(2), 30.f);
  // 40 from the pixel below plus 50 from the centre.
  EXPECT_EQ(dst.at<float>(3), 90.f);

  getAngularProjection(src, dst, cv::Point(2, 2), 4, cv::NORM_L1);
  EXPECT_NEAR(cv::sum(dst)[0], 1.0, 1e-6);
  EXPECT_NEAR(dst.at<float>(3), 90.0 / 150.0, 1e-6);
}

TEST(QuibAngularProjection, BinCountsThatDoNotDivideTheTurn) {
  // Seen from (-1000, 0): pixel (0, 0) lies at 0 degrees, pixel (0, 1) just
  // below the +x direction, at about 359.94 degrees.
  const cv::Mat src = (cv::Mat_<uchar>(2, 1) << 3, 7);
  struct Case {
    int bins, lastBin;
  };
  // The lower pixel must land in the last bin whatever the bin width. With 1000 bins of 0.36
  // degrees the last starts at 359.64, still under 359.94. A width cut to whole degrees would
  // fail: for 7 bins, 359.94 / 51 gives index 7, one past the end, and for 1000 bins the width
  // would be 0.
  for (const Case& c : {Case{7, 6}, Case{360, 359}, Case{720, 719}, Case{1, 0}, Case{1000, 999}}) {
    cv::Mat dst;
    ReportCapture reports;
    getAngularProjection(src, dst, cv::Point(-1000, 0), c.bins, 0);
    ASSERT_EQ(dst.size(), cv::Size(c.bins, 1));
    EXPECT_TRUE(reports.empty());
    // With one bin the first and last coincide, so it holds both pixels, 3 + 7.
    if (c.lastBin == 0) {
      EXPECT_EQ(dst.at<float>(0), 10.f);
      continue;
    }
    EXPECT_EQ(dst.at<float>(0), 3.f) << c.bins;
    EXPECT_EQ(dst.at<float>(c.lastBin), 7.f) << c.bins;
    // The total shows that no pixel was dropped or counted twice.
    EXPECT_EQ(cv::sum(dst)[0], 10.0) << c.bins;
  }
}

TEST(QuibAngularProjection, RefusesBadBinsTypesAndNorms) {
  const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(1));
  struct Case {
    cv::Mat src;
    int bins, norm;
  };
  // Each case breaks one condition only: bin count, channel count, depth or norm type.
  const Case cases[] = {
      {grey, 0, 0},
      {grey, -5, 0},
      {cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)), 4, 0},
      {cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), 4, 0},
      {grey, 4, cv::NORM_HAMMING2},
  };
  for (const Case& c : cases) {
    ReportCapture reports;
    cv::Mat dst(1, 1, CV_32F, cv::Scalar(7));
    getAngularProjection(c.src, dst, cv::Point(2, 2), c.bins, c.norm);
    EXPECT_TRUE(dst.empty()) << c.bins << " " << c.norm;
    EXPECT_FALSE(reports.empty()) << c.bins << " " << c.norm;
  }
}
