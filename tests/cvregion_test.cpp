#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <limits>

#include "cvregion.h"
#include "reportcapture.h"

namespace {

bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

std::vector<cv::Point> outline(const cv::Mat& mask) {
  std::vector<std::vector<cv::Point>> contours;
  cv::Mat work = mask.clone();
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  return contours.empty() ? std::vector<cv::Point>() : contours[0];
}

}  // namespace

TEST(RegionViews, ClippedViewsShareThePixels) {
  cv::Mat img(10, 10, CV_8UC1);
  cv::randu(img, 0, 256);
  const cv::Mat corner = cropAroundPoint(img, cv::Point(0, 0), 2);
  ASSERT_EQ(corner.size(), cv::Size(3, 3));
  EXPECT_EQ(corner.data, img.data);
  EXPECT_TRUE(identical(corner, img(cv::Rect(0, 0, 3, 3))));

  const cv::Mat inner = cropAroundPoint(img, cv::Point(5, 4), 1);
  EXPECT_EQ(inner.data, img.ptr(3, 4));
  EXPECT_EQ(inner.size(), cv::Size(3, 3));
  EXPECT_TRUE(cropAroundPoint(img, cv::Point(40, 40), 2).empty());

  const std::vector<cv::Point> contour{{3, 3}, {6, 3}, {6, 5}};
  const cv::Mat around = cropAroundContour(img, contour, 1);
  EXPECT_EQ(around.data, img.ptr(2, 2));
  EXPECT_EQ(around.size(), cv::Size(6, 5));
  EXPECT_EQ(cropAroundContour(img, contour, 4).size(), cv::Size(10, 10));
  const cv::Mat outside = cropAroundContour(img, {{-20, -20}, {-15, -18}}, 2);
  EXPECT_EQ(outside.size(), cv::Size(0, 0));
}

TEST(RegionViews, CropAroundPointsNearTheIntRange) {
  // The square's edges are formed in 64 bits: points and half sides near
  // the int range give the part of the image they cover, or nothing.
  cv::Mat img(10, 12, CV_8UC1);
  cv::randu(img, 0, 256);
  struct Case {
    cv::Point pt;
    int a;
    cv::Rect expected;  // part of the image; empty for none
  };
  const Case cases[] = {
      {{INT_MIN, INT_MIN}, 5, {}},
      {{INT_MAX, INT_MAX}, 5, {}},
      {{INT_MIN + 1, 3}, INT_MAX, {0, 0, 1, 10}},
      {{0, 0}, INT_MAX, {0, 0, 12, 10}},
      {{INT_MAX, INT_MAX}, INT_MAX, {0, 0, 12, 10}},
      {{INT_MAX, 4}, INT_MAX - 11, {11, 0, 1, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pt << " a " << c.a);
    const cv::Mat view = cropAroundPoint(img, c.pt, c.a);
    if (c.expected.empty()) {
      EXPECT_TRUE(view.empty());
      continue;
    }
    ASSERT_EQ(view.size(), c.expected.size());
    EXPECT_EQ(view.data, img.ptr(c.expected.y, c.expected.x));
  }
}

TEST(RegionViews, SumInRect) {
  const cv::Mat ones(10, 10, CV_8UC3, cv::Scalar(1, 7, 7));
  EXPECT_EQ(sumInRect(ones, cv::Rect(2, 3, 4, 5)), 20.0);
  EXPECT_THROW(sumInRect(ones, cv::Rect(8, 8, 4, 4)), cv::Exception);
}

TEST(ContourMeasures, PixelAreaAndAspectRatio) {
  EXPECT_FLOAT_EQ(contourPixelArea({{0, 0}, {2, 0}, {2, 2}, {0, 2}}), 12.f);
  EXPECT_EQ(contourPixelArea({{5, 5}}), 1.f);
  EXPECT_EQ(contourPixelArea({}), 0.f);
  EXPECT_FLOAT_EQ(contourPixelArea({{0, 0}, {3, 4}}), 10.f);  // a segment: no area, arc there and back

  const struct {
    cv::Size size;
    double ratio;
  } cases[] = {{{200, 50}, 4.0}, {{50, 200}, 4.0}, {{7, 7}, 1.0}, {{0, 5}, 0.0}, {{5, 0}, 0.0}, {{0, 0}, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(aspectRatio(c.size), c.ratio) << c.size;
}

TEST(HsvDistance, ConeDistances) {
  EXPECT_EQ(hsvDistance(cv::Vec3b(0, 0, 100), cv::Vec3b(120, 0, 100)), 0.0);
  EXPECT_NEAR(hsvDistance(cv::Vec3b(0, 255, 255), cv::Vec3b(90, 255, 255)), 1020.0, 0.01);
  // Same hue, value only: the height differs.
  EXPECT_NEAR(hsvDistance(cv::Vec3b(10, 0, 50), cv::Vec3b(10, 0, 80)), 30.0, 1e-9);
  // A quarter turn (45 * 2 degrees) at radius 510: chord 510 * sqrt(2).
  EXPECT_NEAR(hsvDistance(cv::Vec3b(0, 255, 255), cv::Vec3b(45, 255, 255)), 510.0 * std::sqrt(2.0), 0.2);
}

TEST(CloseAroundContours, ClosesGapsAlongElongatedBlobs) {
  // A vertical bar broken by a 2-pixel gap: one contour per piece, each about
  // 20 pixels long; factor 0.25 gives a 5 x 1 kernel.
  cv::Mat img = cv::Mat::zeros(60, 40, CV_8UC1);
  img(cv::Rect(20, 10, 3, 19)).setTo(255);
  img(cv::Rect(20, 31, 3, 19)).setTo(255);
  std::vector<std::vector<cv::Point>> contours;
  cv::Mat work = img.clone();
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  ASSERT_EQ(contours.size(), 2u);
  const cv::Mat before = img.clone();
  closeAroundContours(img, contours, 0.25f);

  // Oracle: each patch closed vertically by plain OpenCV and pasted one pixel up-left.
  cv::Mat expected = before.clone();
  for (const auto& c : contours) {
    const cv::Rect r = cv::boundingRect(c);
    const int b = 4;  // trunc(18 * 0.25): the points span 3 x 19 pixels
    cv::Rect rect(std::max(static_cast<int>(r.x - 1.5 * b), 0), std::max(static_cast<int>(r.y - 1.5 * b), 0),
                  r.width + 3 * b, r.height + 3 * b);
    cv::Mat patch;
    cv::morphologyEx(before(rect), patch, cv::MORPH_CLOSE, cv::Mat::ones(b, 1, CV_8UC1));
    cv::Mat shifted = before.clone();
    patch.copyTo(shifted(rect - cv::Point(1, 1)));
    cv::bitwise_or(expected, shifted, expected);
  }
  EXPECT_TRUE(identical(img, expected));
  // The gap rows 29 and 30 are filled (shifted one column left).
  EXPECT_EQ(cv::countNonZero(img(cv::Rect(19, 29, 3, 2))), 6);
  EXPECT_EQ(cv::countNonZero(before(cv::Rect(19, 29, 3, 2))), 0);
}

TEST(CloseAroundContours, PatchesAtTheBorderOrOutsideAreSkipped) {
  ReportCapture reports;
  cv::Mat img = cv::Mat::zeros(10, 10, CV_8UC1);
  img.at<uchar>(4, 9) = 255;  // last column
  img.at<uchar>(9, 3) = 255;  // last row
  const cv::Mat before = img.clone();
  const std::vector<std::vector<cv::Point>> contours{{{9, 4}}, {{3, 9}}, {{50, 50}, {60, 50}}, {}};
  EXPECT_NO_THROW(closeAroundContours(img, contours, 1.f));
  EXPECT_TRUE(identical(img, before));
  EXPECT_TRUE(reports.empty());

  // A size b of 0 closes with OpenCV's 3 x 3 square: a one-pixel hole in a
  // block is filled (and the block pasted one pixel up-left as well).
  cv::Mat block = cv::Mat::zeros(12, 12, CV_8UC1);
  block(cv::Rect(3, 3, 5, 5)).setTo(255);
  block.at<uchar>(5, 5) = 0;
  closeAroundContours(block, {outline(block)}, 0.f);
  EXPECT_EQ(block.at<uchar>(5, 5), 255);
  EXPECT_EQ(block.at<uchar>(2, 2), 255);

  cv::Mat empty;
  EXPECT_NO_THROW(closeAroundContours(empty, contours, 1.f));
  EXPECT_TRUE(empty.empty());
}

TEST(CloseAroundContours, UnusableFactorsAreReported) {
  cv::Mat img = cv::Mat::zeros(20, 20, CV_8UC1);
  img(cv::Rect(5, 5, 4, 8)).setTo(255);
  const cv::Mat before = img.clone();
  const std::vector<std::vector<cv::Point>> contours{outline(img)};
  for (float factor : {std::numeric_limits<float>::quiet_NaN(), -1.f, 1e30f,
                       std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(factor);
    ReportCapture reports;
    closeAroundContours(img, contours, factor);
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_TRUE(identical(img, before));
  }
}
