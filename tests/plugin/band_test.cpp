// Band confirmation: gradient orientation maps, the orientation score and the
// corner crops of a band.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "gantrel.h"
#include "reportcapture.h"

namespace {

// Every row is the same V-shaped profile 3·|x − valley|: the columns left of
// the valley fall (gradient pointing left, 180 degrees, inside the scored
// range 120..249) and the others rise (0 degrees). Column 0 has no x gradient
// (mirrored border) and the valley column none either, so exactly
// valley − 1 columns per row fall in the scored range.
cv::Mat valleyImage(int valley, int cols = 120, int rows = 30) {
  cv::Mat img(rows, cols, CV_8UC1);
  for (int x = 0; x < cols; ++x) img.col(x).setTo(3 * std::abs(x - valley));
  return img;
}

TEST(GradientOrientation, DirectionsInWholeDegrees) {
  struct Case {
    float dx, dy;
    int degrees;
  };
  const Case cases[] = {
      {1, 0, 0},     {1, 1, 45},    {0, 1, 90},     {-1, 0, 180},  {-1, -1, 225},
      {0, -1, 270},  {0, 0, 0},     {1, -1, 315},
      // Just below a full turn the float angle rounds up to 360, which lies
      // outside the histogram range.
      {1, -1e-7f, 360},
  };
  for (const Case& c : cases) {
    const cv::Mat dx(1, 1, CV_32FC1, cv::Scalar(c.dx));
    const cv::Mat dy(1, 1, CV_32FC1, cv::Scalar(c.dy));
    const cv::Mat o = gradientOrientation(dx, dy);
    ASSERT_EQ(o.type(), CV_16UC1);
    EXPECT_EQ(o.at<ushort>(0, 0), c.degrees) << c.dx << ", " << c.dy;
  }
}

TEST(GradientOrientation, OrientationMapOfFallingProfile) {
  cv::Mat img = valleyImage(60);
  img.convertTo(img, CV_32F);
  toOrientationMap(img);
  ASSERT_EQ(img.type(), CV_16UC1);
  EXPECT_EQ(img.at<ushort>(5, 0), 0);     // mirrored border: no x gradient
  EXPECT_EQ(img.at<ushort>(5, 30), 180);  // falling part
  EXPECT_EQ(img.at<ushort>(5, 60), 0);    // valley
  EXPECT_EQ(img.at<ushort>(5, 90), 0);    // rising part
}

TEST(GradientMagnitude, HandComputedThreeByThree) {
  // 3 x 3 Sobel with the border mirrored without repeating the edge pixel
  // (column -1 is column 1, row 3 is row 1), worked out by hand:
  //   dx(1,1) = (40-10) + 2(50-10) + (60-20) = 150, dy(1,1) = (20-10) + 2(20-20) + (60-40) = 30
  //   dx(0,1) = 2(40-10) + 2(50-10) = 140,          dy(0,1) = 0
  //   dx(1,0) = 0,                                  dy(1,0) = 2(20-10) = 20
  //   dx(2,2) = 0 (columns 1 and 3 coincide),       dy(2,2) = 0
  const cv::Mat img = (cv::Mat_<uchar>(3, 3) << 10, 20, 40, 10, 30, 50, 20, 20, 60);
  struct Case {
    int row, col;
    float dx, dy;
  };
  const Case cases[] = {{1, 1, 150, 30}, {0, 1, 140, 0}, {1, 0, 0, 20}, {2, 2, 0, 0}};
  cv::Mat mag = img.clone();
  cv::Mat dx, dy;
  gradientMagnitude(mag, &dx, &dy);
  ASSERT_EQ(mag.type(), CV_32FC1);
  ASSERT_EQ(dx.type(), CV_32FC1);
  ASSERT_EQ(dy.type(), CV_32FC1);
  for (const Case& c : cases) {
    EXPECT_EQ(dx.at<float>(c.row, c.col), c.dx) << c.row << ", " << c.col;
    EXPECT_EQ(dy.at<float>(c.row, c.col), c.dy) << c.row << ", " << c.col;
    EXPECT_FLOAT_EQ(mag.at<float>(c.row, c.col), std::sqrt(c.dx * c.dx + c.dy * c.dy))
        << c.row << ", " << c.col;
  }
}

TEST(TempScoreShoot, RatioOfScoredOrientations) {
  cv::Mat templ = valleyImage(51);  // 50 falling columns per row
  struct Case {
    int valley;
    double score;
  };
  const Case cases[] = {
      {51, 1.0},  // identical
      {36, 0.7},  // 70 % of the template's count
      {31, 0.0},  // 60 %: the bound is exclusive
      {76, 1.0},  // 150 % is capped at 1
      {1, 0.0},   // no falling column at all
  };
  for (const Case& c : cases) {
    cv::Mat crop = valleyImage(c.valley);
    EXPECT_NEAR(tempScoreShoot(crop, templ, 1), c.score, 1e-12) << "valley " << c.valley;
    EXPECT_NEAR(tempScoreShoot(crop, templ, 0), c.score, 1e-12) << "valley " << c.valley;
  }
}

TEST(TempScoreShoot, TemplateWithoutScoredOrientationConfirmsNothing) {
  // A rising ramp has no orientation in the scored range: the ratio would be
  // a division by zero and confirm every band.
  cv::Mat rising = valleyImage(0);
  cv::Mat crop = valleyImage(60);
  EXPECT_EQ(tempScoreShoot(crop, rising, 1), 0.0);
  EXPECT_EQ(tempScoreShoot(rising, rising, 1), 0.0);
}

TEST(TempScoreShoot, OtherModesAndBadInputGiveZero) {
  cv::Mat templ = valleyImage(51);
  cv::Mat crop = templ.clone();
  EXPECT_EQ(tempScoreShoot(crop, templ, 2), 0.0);
  EXPECT_EQ(tempScoreShoot(crop, templ, -1), 0.0);
  cv::Mat empty;
  EXPECT_EQ(tempScoreShoot(empty, templ, 1), 0.0);
  cv::Mat colour(30, 120, CV_8UC3, cv::Scalar::all(100));
  EXPECT_EQ(tempScoreShoot(colour, templ, 1), 0.0);
}

TEST(TempScoreShoot, InputsAreNotModified) {
  cv::Mat templ = valleyImage(51);
  cv::Mat crop = valleyImage(40);
  const cv::Mat templBefore = templ.clone();
  const cv::Mat cropBefore = crop.clone();
  tempScoreShoot(crop, templ, 1);
  EXPECT_EQ(cv::norm(templ, templBefore, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(crop, cropBefore, cv::NORM_INF), 0.0);
}

TEST(CollectCornerCrops, OriginsOfTheThreeCorners) {
  // A band 20 columns wider and 6 rows higher than the template.
  cv::Mat band(36, 60, CV_8UC1);
  for (int y = 0; y < band.rows; ++y)
    for (int x = 0; x < band.cols; ++x) band.at<uchar>(y, x) = static_cast<uchar>(y * 60 + x);
  const cv::Mat templ(30, 40, CV_8UC1, cv::Scalar(0));
  std::vector<cv::Mat> crops;
  collectCornerCrops(band, templ, crops);
  ASSERT_EQ(crops.size(), 3u);
  const cv::Point origins[] = {{20, 0}, {0, 6}, {20, 6}};
  for (int i = 0; i < 3; ++i) {
    cv::Size whole;
    cv::Point ofs;
    crops[i].locateROI(whole, ofs);
    EXPECT_EQ(ofs, origins[i]) << i;
    EXPECT_EQ(crops[i].size(), templ.size());
    EXPECT_EQ(crops[i].data, band.ptr(origins[i].y, origins[i].x));  // shares the band
  }
}

TEST(CollectCornerCrops, TemplateLargerThanBandGivesNothing) {
  ReportCapture cap;
  const cv::Mat band(20, 30, CV_8UC1, cv::Scalar(0));
  const cv::Mat templ(30, 20, CV_8UC1, cv::Scalar(0));
  std::vector<cv::Mat> crops;
  collectCornerCrops(band, templ, crops);
  EXPECT_TRUE(crops.empty());
  EXPECT_FALSE(cap.empty());
}

}  // namespace
