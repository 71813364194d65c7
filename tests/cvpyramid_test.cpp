/*
 * Checks shrinking an image region by one area resize followed by pyramid halvings. Each expected
 * picture is rebuilt with plain OpenCV from the intermediate size and level count in the table,
 * and must match exactly. Unusable scales give an empty result with a report, enlarging is
 * reported but carried out, and a region outside the image raises an error.
 */
#include "cvpyramid.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "reportcapture.h"

namespace {

TEST(FloorPow2, Table) {
  // Rounds down to a power of two, with 0 kept as 0 since no power fits; 1000 gives 512.
  const unsigned in[] = {0, 1, 2, 3, 4, 7, 8, 9, 1000};
  const int out[] = {0, 1, 2, 2, 4, 4, 8, 8, 512};
  for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) EXPECT_EQ(floorPow2(in[i]), out[i]) << in[i];
}

// Reference chain: area resize to `op`, then `levels` pyramid halvings.
cv::Mat chain(const cv::Mat& region, cv::Size op, int levels) {
  cv::Mat r;
  cv::resize(region, r, op, 0, 0, cv::INTER_AREA);
  for (int i = 0; i < levels; ++i) cv::pyrDown(r, r);
  return r;
}

TEST(ResizeWithPyramid, LevelsAndSizes) {
  cv::Mat img(120, 140, CV_8U);
  cv::randu(img, 0, 256);
  const cv::Rect roi(10, 5, 100, 100);
  struct Case {
    float fx, fy;
    cv::Size out, op;
    int levels;
  };
  // For a scale of 0.3 the output is 31, and 100 / 31 is 3 in whole numbers. The largest power of
  // two in 3 is 2, so there is one halving, starting from 2 x 31 = 62. A second factor of 0 or
  // below means that the first is used for both axes.
  const Case cases[] = {
      {0.25f, 0.f, {25, 25}, {100, 100}, 2},
      {0.3f, 0.3f, {31, 31}, {62, 62}, 1},    // float(100) * 0.3f rounds up to 31
      {1.f, -1.f, {100, 100}, {100, 100}, 0},  // a copy of the region
      {0.125f, 0.5f, {13, 50}, {26, 100}, 1},  // ratios 7 and 2: the smaller decides
  };
  ReportCapture cap;
  for (const Case& c : cases) {
    const cv::Mat got = resizeWithPyramid(img, roi, c.fx, c.fy);
    ASSERT_EQ(got.size(), c.out) << c.fx;
    EXPECT_EQ(cv::norm(got, chain(img(roi), c.op, c.levels), cv::NORM_INF), 0.0) << c.fx;
  }
  EXPECT_EQ(cv::norm(resizeWithPyramid(img, roi, 1.f, 0.f), img(roi), cv::NORM_INF), 0.0);
  const cv::Mat odd = resizeWithPyramid(img, cv::Rect(0, 0, 101, 101), 0.5f, 0.f);
  // 101 x 0.5 = 50.5 becomes 51: fractional sizes go up.
  EXPECT_EQ(odd.size(), cv::Size(51, 51));
  EXPECT_TRUE(cap.empty());

  // Enlarging: reported, then one area resize.
  const cv::Mat big = resizeWithPyramid(img, cv::Rect(0, 0, 20, 20), 2.f, 0.f);
  EXPECT_EQ(big.size(), cv::Size(40, 40));
  EXPECT_TRUE(cap.contains("outSz.width <= inSz.width&&outSz.height <= inSz.height"));
}

TEST(ResizeWithPyramid, UnusableScalesAndRegions) {
  const cv::Mat img(50, 50, CV_8U, cv::Scalar(9));
  ReportCapture cap;
  for (float fx : {0.f, -0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f})
    EXPECT_TRUE(resizeWithPyramid(img, cv::Rect(0, 0, 40, 40), fx, 0.f).empty()) << fx;
  EXPECT_TRUE(resizeWithPyramid(img, cv::Rect(0, 0, 0, 10), 0.5f, 0.f).empty());
  // Five bad scales and one empty region, each reported once.
  EXPECT_EQ(cap.count(), 6u);
  cap.clear();
  // The region ends at 70 in a 50-pixel image. The failed check is reported first, and then the
  // call ends in cv::Exception.
  EXPECT_THROW(resizeWithPyramid(img, cv::Rect(30, 30, 40, 40), 0.5f, 0.f), cv::Exception);
  EXPECT_TRUE(cap.contains("(imgRt | rtbbox).area() == imgRt.area()"));
}

}  // namespace
