#include "cvblob.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using Contour = std::vector<cv::Point>;
using Contours = std::vector<Contour>;

// Axis-aligned rectangle outline of area w * h, corners only.
Contour box(int x, int y, int w, int h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; }

// The outline cv::findContours gives for a filled w x h block at (x, y).
Contour tracedBlock(int x, int y, int w, int h) {
  cv::Mat m = cv::Mat::zeros(y + h + 4, x + w + 4, CV_8U);
  m(cv::Rect(x, y, w, h)).setTo(255);
  Contours c;
  cv::findContours(m, c, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  return c.at(0);
}

TEST(FilterContoursByArea, KeepsStrictlyLargerAndIndexesTheInput) {
  struct Case {
    double minArea;
    size_t kept;
  };
  for (const Case& c : {Case{8, 2}, Case{60, 0}, Case{10, 1}, Case{4.99, 3}}) {
    Contours contours{box(0, 0, 2, 5), box(10, 0, 5, 10), box(20, 0, 1, 5)};  // areas 10, 50, 5
    EXPECT_EQ(filterContoursByArea(contours, c.minArea), 1) << c.minArea;
    ASSERT_EQ(contours.size(), c.kept) << c.minArea;
    if (c.kept == 2) {
      EXPECT_EQ(contours[0], box(0, 0, 2, 5));
      EXPECT_EQ(contours[1], box(10, 0, 5, 10));
    }
  }
  // The first of equal areas wins; an empty list gives -1.
  Contours equal{box(0, 0, 3, 3), box(5, 5, 3, 3)};
  EXPECT_EQ(filterContoursByArea(equal, 0), 0);
  Contours none;
  EXPECT_EQ(filterContoursByArea(none, 0), -1);
  // An empty contour has area 0 (OpenCV's contourArea refuses it).
  Contours withEmpty{Contour(), box(0, 0, 1, 1)};
  EXPECT_EQ(filterContoursByArea(withEmpty, 0.5), 1);
  EXPECT_EQ(withEmpty.size(), 1u);
}

TEST(RemoveSmallBlobs, KeepsOnlyOutlinesAboveMinArea) {
  cv::Mat mask = cv::Mat::zeros(30, 30, CV_8U);
  mask(cv::Rect(2, 2, 3, 3)).setTo(255);     // outline area 4
  mask(cv::Rect(10, 10, 10, 10)).setTo(255);  // outline area 81
  mask.at<uchar>(14, 14) = 0;                 // a hole: filled again by the redraw
  const uchar* before = mask.data;
  removeSmallBlobs(mask, 20);
  cv::Mat expected = cv::Mat::zeros(30, 30, CV_8U);
  expected(cv::Rect(10, 10, 10, 10)).setTo(255);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
  EXPECT_NE(mask.data, before);

  cv::Mat edge = cv::Mat::zeros(30, 30, CV_8U);
  edge(cv::Rect(0, 0, 3, 3)).setTo(255);  // area exactly 4
  removeSmallBlobs(edge, 4);
  EXPECT_EQ(cv::countNonZero(edge), 0);
}

TEST(FilterContours, SizeRoundnessElongationAndLargest) {
  const Contour square = tracedBlock(2, 2, 10, 10);  // area 81, sides 9
  const Contour bar = tracedBlock(2, 20, 30, 4);     // area 87, sides 29 x 3
  struct Case {
    const char* what;
    int minArea;
    double minLength, minElongation, maxFillRatio;
    size_t kept;
  };
  const Case cases[] = {
      {"all pass", 0, 0, 0, 1, 2},
      {"both small", 100, 50, 0, 1, 0},
      {"length alone passes the bar", 100, 20, 0, 1, 1},
      {"area alone passes both", 50, 1000, 0, 1, 2},
      {"square removed by elongation", 0, 0, 1.5, 1, 1},
      {"fill ratio 0.5 removes the square (0.52)", 0, 0, 0, 0.5, 1},
      {"fill ratio 0.1 removes the bar (0.12) too", 0, 0, 0, 0.1, 0},
  };
  for (const Case& c : cases) {
    Contours kept;
    Contour largest{{-1, -1}};
    filterContours({square, bar}, cv::Mat(), kept, c.minArea, c.minLength, c.minElongation, c.maxFillRatio, &largest);
    EXPECT_EQ(kept.size(), c.kept) << c.what;
    if (c.kept == 0) EXPECT_EQ(largest, Contour({{-1, -1}})) << c.what;
    else EXPECT_EQ(largest, kept.back() == bar ? bar : kept.front()) << c.what;
  }
  // A four-point contour is skipped however large; kept is appended to.
  Contours kept{box(0, 0, 1, 1)};
  filterContours({box(0, 0, 100, 100)}, cv::Mat(), kept, 0, 0, 0, 10, nullptr);
  EXPECT_EQ(kept.size(), 1u);

  // With a mask, the size is the mask's pixel count inside the outline: a
  // blob of area 81 whose mask holds 4 pixels fails minArea 50.
  cv::Mat mask = cv::Mat::zeros(40, 40, CV_8U);
  mask(cv::Rect(3, 3, 2, 2)).setTo(255);
  Contours masked;
  filterContours({square}, mask, masked, 50, 1000, 0, 1, nullptr);
  EXPECT_TRUE(masked.empty());
  filterContours({square}, mask, masked, 4, 1000, 0, 1, nullptr);
  EXPECT_EQ(masked.size(), 1u);
}

TEST(FilterContours, LargestIsByMaskCountFirstOnTies) {
  const Contour a = tracedBlock(0, 0, 6, 6), b = tracedBlock(10, 0, 6, 6), c = tracedBlock(20, 0, 8, 8);
  cv::Mat mask = cv::Mat::zeros(30, 30, CV_8U);
  mask(cv::Rect(0, 0, 3, 3)).setTo(255);   // 9 in a
  mask(cv::Rect(10, 0, 3, 3)).setTo(255);  // 9 in b
  mask(cv::Rect(20, 0, 2, 2)).setTo(255);  // 4 in the larger outline c
  Contours kept;
  Contour largest;
  filterContours({c, a, b}, mask, kept, 0, 0, 0, 1, &largest);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(largest, a);
}

TEST(FilterBlobs, MasksTheCallersPixelsKeepingValuesAndHoles) {
  cv::Mat img = cv::Mat::zeros(40, 40, CV_8U);
  img(cv::Rect(5, 5, 20, 20)).setTo(200);
  img(cv::Rect(12, 12, 4, 4)).setTo(0);  // a hole
  img(cv::Rect(30, 30, 3, 3)).setTo(255);  // a small blob
  const cv::Mat expected = img.clone();
  expected(cv::Rect(30, 30, 3, 3)).setTo(0);
  cv::Mat view = img(cv::Rect(0, 0, 40, 40));
  Contour largest;
  filterBlobs(view, 50, 1000, 0, 1, &largest);
  EXPECT_EQ(cv::norm(img, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::boundingRect(largest), cv::Rect(5, 5, 20, 20));
  EXPECT_EQ(img.at<uchar>(10, 10), 200);
  EXPECT_EQ(img.at<uchar>(13, 13), 0);
}

TEST(MaskInsideContour, TriangleInItsBoundingBox) {
  const Contour tri{{10, 5}, {20, 5}, {10, 15}};
  const cv::Mat full(30, 30, CV_8U, cv::Scalar(255));
  cv::Rect rect;
  const cv::Mat inside = maskInsideContour(full, tri, &rect);
  EXPECT_EQ(rect, cv::Rect(10, 5, 11, 11));
  cv::Mat expected = cv::Mat::zeros(11, 11, CV_8U);
  const std::vector<Contour> shifted{{{0, 0}, {10, 0}, {0, 10}}};
  cv::fillPoly(expected, shifted, cv::Scalar(255));
  EXPECT_EQ(cv::norm(inside, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(inside.at<uchar>(10, 10), 0);
  EXPECT_EQ(inside.at<uchar>(0, 0), 255);
  // The mask's own values are kept, and a box leaving the mask is OpenCV's range error.
  const cv::Mat half = cv::Mat::zeros(30, 30, CV_8U);
  EXPECT_EQ(cv::countNonZero(maskInsideContour(half, tri, nullptr)), 0);
  EXPECT_THROW(maskInsideContour(full, Contour{{25, 25}, {40, 25}, {25, 40}}, nullptr), cv::Exception);
}

TEST(IntensityCentroid, WeightedByValue) {
  cv::Mat img = cv::Mat::zeros(6, 12, CV_8U);
  img.at<uchar>(0, 0) = 100;
  img.at<uchar>(4, 10) = 100;
  EXPECT_EQ(intensityCentroid(img), cv::Point2f(5, 2));
  img.at<uchar>(4, 10) = 200;
  const cv::Point2f p = intensityCentroid(img);
  EXPECT_NEAR(p.x, 20.0 / 3, 1e-5);
  EXPECT_NEAR(p.y, 8.0 / 3, 1e-5);
  const cv::Point2f none = intensityCentroid(cv::Mat::zeros(3, 3, CV_8U));
  EXPECT_TRUE(std::isnan(none.x) && std::isnan(none.y));
}

}  // namespace
