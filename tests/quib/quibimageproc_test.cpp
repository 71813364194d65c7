/*
 * Checks image helpers for conversion, brightness normalisation, rotation and Sobel derivatives,
 * mostly by computing the same result with plain OpenCV calls and demanding identical pixels.
 * Random input comes from fixed seeds, so runs repeat. The refusal cases fill the output
 * beforehand or leave it empty, then check that it has not changed; some also count or search the
 * reports gathered by ReportCapture.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "quibfit.h"
#include "reportcapture.h"

using namespace quib_imageProc;

namespace {

// The generator is seeded anew on each call, so equal arguments give equal images. The upper bound
// 256 is exclusive, which covers the full 8-bit range.
cv::Mat randomImage(int rows, int cols, int type, uint64 seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Size and type are compared first because cv::norm throws on a mismatch. A maximum difference of
// 0 means that all elements in all channels agree.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

TEST(QuibCreateImage, ModesByChannelCount) {
  const cv::Mat grey = randomImage(8, 9, CV_8UC1, 1);
  const cv::Mat bgr = randomImage(8, 9, CV_8UC3, 2);
  const cv::Mat bgra = randomImage(8, 9, CV_8UC4, 3);
  cv::Mat ref;

  struct Case {
    const cv::Mat* src;
    int mode;
    int code;  // cvtColor code of the oracle, -1 for a plain copy
  } conversions[] = {
      {&bgr, 1, cv::COLOR_BGR2GRAY}, {&bgra, 1, cv::COLOR_BGRA2GRAY}, {&grey, 1, -1},
      {&grey, 2, cv::COLOR_GRAY2BGR}, {&bgra, 2, cv::COLOR_BGRA2BGR}, {&bgr, 2, -1},
      {&bgra, 3, -1},
  };
  for (const Case& c : conversions) {
    cv::Mat dst;
    createImage(*c.src, dst, c.mode, cv::Scalar(0));
    if (c.code >= 0)
      cv::cvtColor(*c.src, ref, c.code);
    else
      ref = *c.src;
    EXPECT_TRUE(same(dst, ref)) << c.mode << "/" << c.src->channels();
    // The output needs its own buffer even for a plain copy; otherwise later writes to it would
    // change the source.
    EXPECT_NE(dst.data, c.src->data);
  }

  cv::Mat dst;
  // Mode 0 takes size and type from the source and fills the image with the given colour.
  createImage(bgr, dst, 0, cv::Scalar(1, 2, 3));
  EXPECT_TRUE(same(dst, cv::Mat(bgr.size(), CV_8UC3, cv::Scalar(1, 2, 3))));
  // Mode 4 is checked for size, type and a separate buffer; the pixel values are not compared.
  createImage(grey, dst, 4, cv::Scalar(0));
  EXPECT_EQ(dst.size(), grey.size());
  EXPECT_EQ(dst.type(), CV_8UC1);
  EXPECT_NE(dst.data, grey.data);
}

TEST(QuibCreateImage, UnsupportedInputLeavesOutputUntouched) {
  struct Case {
    cv::Mat src;
    int mode;
  } cases[] = {
      {cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1)), 2},
      {cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1)), 3},
      {cv::Mat(), 1},
      {cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1)), 1},
      {cv::Mat(4, 4, CV_32FC1, cv::Scalar::all(1)), 2},
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(1)), 5},
  };
  for (const Case& c : cases) {
    // The same data pointer shows that the output was not reallocated, and the value 7 that its
    // first pixel was not overwritten.
    cv::Mat dst(2, 2, CV_8UC1, cv::Scalar(7));
    const uchar* before = dst.data;
    createImage(c.src, dst, c.mode, cv::Scalar(0));
    EXPECT_EQ(dst.data, before) << c.mode;
    EXPECT_EQ(dst.at<uchar>(0, 0), 7) << c.mode;
  }
}

TEST(QuibNormalizeMeanStd, ReachesTargetStatistics) {
  cv::Mat img(60, 60, CV_8UC1);
  cv::RNG rng(4);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) img.at<uchar>(y, x) = cv::saturate_cast<uchar>(80 + rng.gaussian(15));
  cv::Mat dst;
  normalizeMeanStd(img, dst, 120, 50);
  ASSERT_EQ(dst.type(), CV_8UC1);
  cv::Scalar m, s;
  cv::meanStdDev(dst, m, s);
  EXPECT_NEAR(m[0], 120, 1.0);
  EXPECT_NEAR(s[0], 50, 1.0);
  // Pixel for pixel the plain matrix expression, saturation included.
  cv::Scalar m0, s0;
  cv::meanStdDev(img, m0, s0);
  // The gain is about 50 / 15 = 3.3. A pixel 40 below the mean would map to about 120 - 133 = -13
  // and is clamped to 0, which is why the statistics above are allowed to be off by 1.
  const double k = 50 / s0[0];
  // OpenCV evaluates this as one scale-and-shift with a single rounding and clamp. Storing img * k
  // in an 8-bit image first would already cut off the mean, about 80 * 3.3 = 264, at 255.
  const cv::Mat expected = img * k + (120 - m0[0] * k);
  EXPECT_TRUE(same(dst, expected));
  EXPECT_GT(cv::countNonZero(dst == 255) + cv::countNonZero(dst == 0), 0);  // some pixels saturate

  // Statistics from the mask only; the whole image is mapped.
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8UC1);
  mask(cv::Rect(0, 0, 30, 60)).setTo(255);
  cv::Mat f32;
  img.convertTo(f32, CV_32F);
  // Float output is neither rounded nor clamped, hence the much tighter tolerance. The mask covers
  // the left half of the image.
  normalizeMeanStd(f32, dst, 0, 1, mask);
  ASSERT_EQ(dst.type(), CV_32F);
  cv::meanStdDev(dst, m, s, mask);
  EXPECT_NEAR(m[0], 0, 1e-4);
  EXPECT_NEAR(s[0], 1, 1e-4);
}

TEST(QuibNormalizeMeanStd, ConstantImageGetsTheTargetMean) {
  const cv::Mat flat(10, 10, CV_8UC1, cv::Scalar(33));
  cv::Mat dst;
  // The standard deviation is 0, so the gain 50 / 0 has no usable value; the target mean alone
  // decides the result.
  normalizeMeanStd(flat, dst, 120, 50);
  EXPECT_TRUE(same(dst, cv::Mat(10, 10, CV_8UC1, cv::Scalar(120))));
  // The output still holds the previous result, so this shows that an empty source empties it.
  normalizeMeanStd(cv::Mat(), dst, 120, 50);
  EXPECT_TRUE(dst.empty());
  ReportCapture cap;
  // A known content makes any write visible when the 3 x 3 mask is refused for the 10 x 10 image.
  dst = flat.clone();
  normalizeMeanStd(flat, dst, 120, 50, cv::Mat(3, 3, CV_8UC1));
  EXPECT_TRUE(same(dst, flat));
  EXPECT_TRUE(cap.contains("src.rows == mask.rows && src.cols == mask.cols"));
}

TEST(QuibRotateImage, MatchesWarpAffine) {
  const cv::Mat img = randomImage(40, 50, CV_8UC1, 5);
  struct Case {
    float angle;
    cv::Point center;
    int direction;
    cv::Point2f refCenter;
    double refAngle;
  } cases[] = {{30.f, {0, 0}, 1, {25.f, 20.f}, 30.0}, {30.f, {10, 12}, 0, {10.f, 12.f}, -30.0}};
  // Centre (0, 0) stands for the middle of the image, here (25, 20) for 50 columns and 40 rows, so
  // the corner cannot be chosen as pivot. Direction 1 keeps the sign of the angle, direction 0
  // negates it.
  for (const Case& c : cases) {
    cv::Mat dst, ref;
    rotateImage(img, dst, c.angle, c.center, c.direction);
    cv::warpAffine(img, ref, cv::getRotationMatrix2D(c.refCenter, c.refAngle, 1.0), img.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    EXPECT_TRUE(same(dst, ref)) << c.direction;
  }
  cv::Mat small(20, 30, CV_8UC1);
  rotateImage(img, small, 10.f, {0, 0}, 1);
  EXPECT_EQ(small.size(), cv::Size(30, 20));  // dst keeps its size
  ReportCapture cap;
  cv::Mat untouched;
  rotateImage(cv::Mat(), untouched, 10.f, {0, 0}, 1);
  EXPECT_TRUE(untouched.empty());
  EXPECT_FALSE(cap.empty());
}

TEST(QuibCalcSobel, DerivativesAndMaxMagnitude) {
  const cv::Mat img = randomImage(30, 40, CV_8UC1, 6);
  cv::Mat refX, refY;
  cv::Sobel(img, refX, CV_32F, 1, 0, 3);
  cv::Sobel(img, refY, CV_32F, 0, 1, 3);

  cv::Mat gx, gy;
  // Without a magnitude output the derivatives keep their signs; asking for the magnitude below
  // turns them into absolute values.
  calcSobel(img, nullptr, &gx, &gy, 3);
  EXPECT_TRUE(same(gx, refX));
  EXPECT_TRUE(same(gy, refY));

  cv::Mat mag;
  calcSobel(img, &mag, &gx, &gy, 3);
  const cv::Mat absX = cv::abs(refX), absY = cv::abs(refY);
  cv::Mat refMag;
  // The magnitude is the larger of the two absolute derivatives, not the Euclidean length: -3 and
  // 2 give 3.
  cv::max(absX, absY, refMag);
  EXPECT_TRUE(same(mag, refMag));
  EXPECT_TRUE(same(gx, absX));  // the derivatives share the replaced buffers
  EXPECT_TRUE(same(gy, absY));

  ReportCapture cap;
  cv::Mat untouched;
  // An even kernel size and an empty image are each refused with one report, hence the count of 2.
  calcSobel(img, &untouched, nullptr, nullptr, 4);
  calcSobel(cv::Mat(), &untouched, nullptr, nullptr, 3);
  EXPECT_TRUE(untouched.empty());
  EXPECT_EQ(cap.count(), 2u);
}
