/*
 * Tests angles in degrees on images whose y axis points down, so 90 means below the centre for the
 * direction functions. Expected values come from a slower formula, from plain OpenCV calls or from
 * synthetic pictures with a known direction. Orientation codes hold half the angle so that a full
 * turn fits in a byte. Bad input is mostly followed by a check that something was reported and
 * that the result is empty, 0 or FLT_MAX, depending on the function.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cvorientation.h"
#include "reportcapture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distance round the circle, for two angles within 0 to 360: 350 and 10 differ by 340, which gives
// 20. Without the fold, a direction just below 360 would look far from 0.
double angleGap(double a, double b) {
  double d = std::fabs(a - b);
  return d > 180 ? 360 - d : d;
}

// The fold as the plain remainder formula: a - 360 * trunc(a / 360), plus 360
// when negative, in double.
float remainderFold(float a) {
  double r = a - 360.0 * std::trunc(static_cast<double>(a) / 360.0);
  if (r < 0) r += 360.0;
  // Narrowing to float can round up to exactly 360: for -1e-6 the double is 359.999999, but floats
  // near 360 are about 3e-5 apart. Callers must allow for that value.
  return static_cast<float>(r);
}

// A CV_32F image with a bright disc of radius 3 at `deg` degrees (y down),
// 30 pixels from the image centre, over weak noise.
cv::Mat blobAt(double deg) {
  cv::Mat img(101, 101, CV_32FC1);
  // A fixed seed gives the same noise on each call, so just the disc differs between angles.
  cv::RNG rng(17);
  rng.fill(img, cv::RNG::UNIFORM, 0.f, 2.f);
  const double rad = deg * CV_PI / 180;
  const cv::Point2d c(50.5 + 30 * std::cos(rad), 50.5 + 30 * std::sin(rad));
  // The last argument, 4, tells OpenCV that the centre and radius carry 4 fractional bits, hence
  // the factors of 16. The disc is placed to 1/16 pixel; whole-pixel rounding could shift its
  // direction by up to about a degree at radius 30, as much as the tests allow.
  cv::circle(img, cv::Point(cvRound(c.x * 16), cvRound(c.y * 16)), 3 * 16, cv::Scalar(100), cv::FILLED,
             cv::LINE_AA, 4);
  return img;
}

}  // namespace

TEST(FoldAngle360, Table) {
  // -720.25 leaves -0.25 after two turns and so becomes 359.75. -1e-6 would round to 360 as a
  // float and must come out as 0, because the result range excludes 360.
  const std::pair<float, float> cases[] = {{359.5f, 359.5f}, {-0.5f, 359.5f}, {720.f, 0.f}, {-30.f, 330.f},
                                           {725.f, 5.f},     {-360.f, 0.f},   {360.f, 0.f},  {0.f, 0.f},
                                           {-1e-6f, 0.f},    {-720.25f, 359.75f}};
  for (const auto& c : cases) EXPECT_EQ(foldAngle360(c.first), c.second) << c.first;
  // At these sizes neighbouring floats are much more than 360 apart, so the exact remainder says
  // little. Just the range is checked.
  for (float big : {1e17f, 1e18f, 1e30f, -1e30f, FLT_MAX, -FLT_MAX}) {
    const float f = foldAngle360(big);
    EXPECT_GE(f, 0.f) << big;
    EXPECT_LT(f, 360.f) << big;
  }
}

// Up to 1e16 the fold is the remainder formula, except where that rounds up to 360.
TEST(FoldAngle360, EqualsRemainderFormula) {
  cv::RNG rng(23);
  for (int i = 0; i < 200000; ++i) {
    // Drawing the exponent evenly gives tiny, ordinary and huge angles equal weight; drawing the
    // angle itself would give almost nothing but huge ones.
    const float mag = std::pow(10.f, rng.uniform(-8.f, 16.f));
    const float a = rng.uniform(0, 2) ? mag : -mag;
    const float ref = remainderFold(a);
    if (ref == 360.f) {
      EXPECT_EQ(foldAngle360(a), 0.f) << a;
      continue;
    }
    ASSERT_EQ(foldAngle360(a), ref) << a;
  }
}

TEST(ImageCenter, HalvesInFloat) {
  // Mat takes rows first, while the point has x first: 101 columns give x = 50.5. Integer division
  // would lose the half.
  EXPECT_EQ(imageCenter(cv::Mat(51, 101, CV_8UC1)), cv::Point2f(50.5f, 25.5f));
  EXPECT_EQ(imageCenter(cv::Mat(80, 100, CV_32FC1)), cv::Point2f(50.f, 40.f));
}

TEST(WeightedCentroidAngle, DirectionFromPoint) {
  cv::Mat img = cv::Mat::zeros(100, 100, CV_32FC1);
  img.at<float>(50, 60) = 1.f;  // x 60, y 50
  // The bright pixel lies ten to the right of the first point, ten above the second and ten below
  // the third. With y pointing down, above is 270 and below is 90.
  EXPECT_NEAR(weightedCentroidAngle(img, {50, 50}), 0.0, 1e-9);
  EXPECT_NEAR(weightedCentroidAngle(img, {60, 60}), 270.0, 0.05);
  EXPECT_NEAR(weightedCentroidAngle(img, {60, 40}), 90.0, 0.05);
  // Nothing to weigh: all zero, no pixels, or values summing to 0.
  ReportCapture cap;
  EXPECT_EQ(weightedCentroidAngle(cv::Mat::zeros(10, 10, CV_32FC1), {3, 3}), 0.0);
  EXPECT_EQ(weightedCentroidAngle(cv::Mat(), {3, 3}), 0.0);
  // The weights 1 and -1 cancel, so the centroid would need a division by 0. The answer is 0,
  // without a report.
  cv::Mat pair = cv::Mat::zeros(10, 10, CV_32FC1);
  pair.at<float>(2, 2) = 1.f;
  pair.at<float>(7, 7) = -1.f;
  EXPECT_EQ(weightedCentroidAngle(pair, {3, 3}), 0.0);
  EXPECT_TRUE(cap.empty());
  // Bytes are not read as floats.
  EXPECT_EQ(weightedCentroidAngle(cv::Mat(10, 10, CV_8UC1, cv::Scalar(5)), {3, 3}), 0.0);
  // The capture was still empty before the byte image, so the report comes from the refused type.
  EXPECT_FALSE(cap.empty());
}

TEST(DominantDirection, BlobDirectionAndFlatImage) {
  for (double deg : {30.0, 90.0, 200.0, 315.0}) {
    const cv::Mat img = blobAt(deg);
    EXPECT_LT(angleGap(dominantDirection(img, imageCenter(img), cv::Mat()), deg), 1.0) << deg;
  }
  // A flat image has no gradient and hence no direction. It gives 0, which a caller cannot tell
  // from a real direction of 0.
  EXPECT_EQ(dominantDirection(cv::Mat(20, 20, CV_32FC1, cv::Scalar(3)), {10, 10}, cv::Mat()), 0.0);
  ReportCapture cap;
  EXPECT_EQ(dominantDirection(cv::Mat(), {0, 0}, cv::Mat()), 0.0);
  EXPECT_FALSE(cap.empty());
}

// Aligning turns the dominant direction to 0 (not to twice its angle).
TEST(AlignToDominantDirection, BringsDirectionToZero) {
  for (double deg : {30.0, 90.0, 200.0}) {
    const cv::Mat aligned = alignToDominantDirection(blobAt(deg), cv::Mat());
    ASSERT_EQ(aligned.size(), cv::Size(101, 101));
    // angleGap is needed here, since an aligned image may just as well measure 359.6 as 0.4.
    EXPECT_LT(angleGap(dominantDirection(aligned, imageCenter(aligned), cv::Mat()), 0.0), 1.0) << deg;
  }
  ReportCapture cap;
  EXPECT_TRUE(alignToDominantDirection(cv::Mat(), cv::Mat()).empty());
  EXPECT_FALSE(cap.empty());
}

TEST(RotateAboutPoint, ZeroIsIdentityAndPositiveTurnsCounterClockwise) {
  cv::RNG rng(4);
  for (int type : {CV_8UC1, CV_32FC1}) {
    cv::Mat img(37, 45, type);
    rng.fill(img, cv::RNG::UNIFORM, 0, 255);
    const cv::Mat same = rotateAboutPoint(img, imageCenter(img), 0.0);
    ASSERT_EQ(same.type(), type);
    // A turn of 0 must return the exact pixels, so interpolation may not shift or blur them, for
    // bytes or floats.
    EXPECT_EQ(cv::norm(same, img, cv::NORM_INF), 0.0);
  }
  // A block right of the centre ends up above it.
  cv::Mat img = cv::Mat::zeros(41, 41, CV_8UC1);
  img(cv::Rect(29, 19, 3, 3)).setTo(200);  // centre (30, 20)
  // The block centre is 10 to the right of the pivot (20, 20). A quarter turn counter-clockwise on
  // screen puts it 10 above, at x 20, y 10, which at() takes as row 10, column 20.
  const cv::Mat turned = rotateAboutPoint(img, {20, 20}, 90.0);
  EXPECT_EQ(turned.at<uchar>(10, 20), 200);
  EXPECT_EQ(turned.at<uchar>(20, 30), 0);
  ReportCapture cap;
  EXPECT_TRUE(rotateAboutPoint(cv::Mat(), {0, 0}, 10).empty());
  EXPECT_FALSE(cap.empty());
}

TEST(PatchOrientation, DiscAroundPoint) {
  cv::Mat img = cv::Mat::zeros(40, 40, CV_8UC1);
  img.rowRange(21, 40).setTo(90);  // lower part brighter
  EXPECT_NEAR(patchOrientation(img, {20, 20}, 31), 90.0, 0.3);
  EXPECT_NEAR(patchOrientation(img, {20, 20}, 2), 90.0, 0.3);
  ReportCapture cap;
  // FLT_MAX marks failure, as it cannot be a real angle. The refused cases are a negative size, a
  // patch that passes the left edge (about 15 pixels each way from x = 2), and a size far larger
  // than the image.
  EXPECT_EQ(patchOrientation(img, {20, 20}, -6), static_cast<double>(FLT_MAX));
  EXPECT_EQ(patchOrientation(img, {2, 20}, 31), static_cast<double>(FLT_MAX));
  EXPECT_EQ(patchOrientation(img, {20, 20}, INT_MAX), static_cast<double>(FLT_MAX));
  EXPECT_FALSE(cap.empty());
}

TEST(QuantizeOrientation, Table) {
  struct Case {
    float dx, dy;
    int code;
  };
  // The code is half the angle, cut off rather than rounded: 315 degrees gives 157.5 and so 157. A
  // direction a hair below +x reaches 360 in float and gives 180, so codes run up to 180, not 179.
  // A NaN in either component gives 0, while two infinities count as 45 degrees.
  const Case cases[] = {{1, 0, 0},   {0, 1, 45},       {-1, 0, 90},  {0, -1, 135},  {0, 0, 0},
                        {1, 1, 22},  {1, -1e-9f, 180}, {-1, -1, 112}, {1, -1, 157},
                        {kNaN, 1, 0}, {1, kNaN, 0},    {kNaN, kNaN, 0}, {INFINITY, INFINITY, 22}};
  cv::Mat dx(1, static_cast<int>(std::size(cases)), CV_32FC1), dy = dx.clone();
  for (size_t i = 0; i < std::size(cases); ++i) {
    dx.at<float>(0, static_cast<int>(i)) = cases[i].dx;
    dy.at<float>(0, static_cast<int>(i)) = cases[i].dy;
  }
  const cv::Mat codes = quantizeOrientation(dx, dy);
  ASSERT_EQ(codes.type(), CV_8UC1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(codes.at<uchar>(0, static_cast<int>(i)), cases[i].code) << cases[i].dx << ", " << cases[i].dy;
}

TEST(QuantizeOrientation, RefusesOtherTypesAndSizes) {
  const cv::Mat f(4, 5, CV_32FC1, cv::Scalar(1));
  // The last pair agrees in type and size, so it is refused for its two channels alone.
  const std::pair<cv::Mat, cv::Mat> bad[] = {{cv::Mat(4, 5, CV_8UC1), f},
                                             {f, cv::Mat(4, 5, CV_64FC1)},
                                             {f, cv::Mat(5, 4, CV_32FC1)},
                                             {cv::Mat(4, 5, CV_32FC2), cv::Mat(4, 5, CV_32FC2)}};
  for (const auto& b : bad) {
    ReportCapture cap;
    EXPECT_TRUE(quantizeOrientation(b.first, b.second).empty());
    EXPECT_FALSE(cap.empty());
  }
}

TEST(GradientMagnitude, RampsConstantsAndScharr) {
  cv::Mat ramp(6, 8, CV_32FC1);
  for (int y = 0; y < ramp.rows; ++y)
    for (int x = 0; x < ramp.cols; ++x) ramp.at<float>(y, x) = 3.f * x;
  cv::Mat mag = ramp.clone(), dx, dy;
  derivativeMagnitude(mag, &dx, &dy);
  ASSERT_EQ(mag.type(), CV_32FC1);
  // The ramp rises 3 per column and the derivative is the right neighbour minus the left one, not
  // halved, which gives 6. In the border columns the result is 0, as with a border mirrored about
  // the edge pixel: both neighbours then have the same value.
  for (int y = 0; y < mag.rows; ++y) {
    EXPECT_EQ(mag.at<float>(y, 0), 0.f);
    EXPECT_EQ(mag.at<float>(y, 7), 0.f);
    for (int x = 1; x < 7; ++x) EXPECT_EQ(mag.at<float>(y, x), 6.f);
  }
  EXPECT_EQ(cv::norm(dx, mag, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(dy), 0);

  for (int depth : {CV_8U, CV_16S, CV_64F}) {
    cv::Mat a(9, 9, depth, cv::Scalar(77)), b = a.clone();
    scharrMagnitude(a);
    derivativeMagnitude(b, nullptr, nullptr);
    // A constant image has zero gradient at each depth, and the result replaces the input as
    // CV_32FC1 whatever type came in.
    for (const cv::Mat& m : {a, b}) {
      ASSERT_EQ(m.type(), CV_32FC1);
      EXPECT_EQ(cv::countNonZero(m), 0);
    }
  }

  cv::Mat img(20, 23, CV_8UC1);
  cv::RNG(8).fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::Mat gx, gy, expected;
  cv::Scharr(img, gx, CV_32F, 1, 0);
  cv::Scharr(img, gy, CV_32F, 0, 1);
  cv::magnitude(gx, gy, expected);
  cv::Mat s = img.clone();
  scharrMagnitude(s);
  EXPECT_LE(cv::norm(s, expected, cv::NORM_INF), 1e-3);

  // A CV_32F image of the right size is overwritten in its own buffer.
  cv::Mat f = ramp.clone(), shared = f;
  scharrMagnitude(f);
  EXPECT_EQ(f.data, shared.data);

  // Empty images and depths OpenCV cannot filter are refused.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(4, 4, CV_32SC1, cv::Scalar(1)), cv::Mat(4, 4, CV_8SC1, cv::Scalar(1))}) {
    ReportCapture cap;
    // The extra output starts with pixels in it, so finding it empty shows that a refusal clears
    // it. The image itself must keep its old buffer.
    cv::Mat m = bad, ex(3, 3, CV_32FC1);
    derivativeMagnitude(m, &ex, nullptr);
    EXPECT_EQ(m.data, bad.data);
    EXPECT_TRUE(ex.empty());
    EXPECT_FALSE(cap.empty());
  }
}

// The first ramp rises 10 per column, so its gradient points along +x: 0 degrees, code 0. The
// second falls 10 per row, so its gradient points up: 270 degrees, code 135. The checked pixel is
// away from the borders, where the derivative would differ.
TEST(OrientationMap, CodesOfRamps) {
  cv::Mat h(7, 9, CV_8UC1), v(7, 9, CV_8UC1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      h.at<uchar>(y, x) = static_cast<uchar>(10 * x);
      v.at<uchar>(y, x) = static_cast<uchar>(200 - 10 * y);
    }
  const cv::Mat hSource = h.clone();
  orientationMap(h);
  orientationMap(v);
  ASSERT_EQ(h.type(), CV_8UC1);
  ASSERT_EQ(h.size(), cv::Size(9, 7));
  EXPECT_EQ(h.at<uchar>(3, 4), 0);    // +x
  EXPECT_EQ(v.at<uchar>(3, 4), 135);  // -y
  EXPECT_EQ(hSource.at<uchar>(3, 4), 40);  // the source is only read through a copy
}

// One pixel at (cx + 10, cy): half = 28.6479 / 10 either side of 0 degrees.
TEST(AngularHistogram, OnePixelSpreadsOverItsDegrees) {
  cv::Mat values(21, 21, CV_32FC1, cv::Scalar(2)), weights = cv::Mat::zeros(21, 21, CV_32FC1);
  weights.at<float>(10, 15) = 1.f;
  cv::Mat wh, wt;
  angularHistogram(values, weights, wh, wt, cv::Point2f(5, 10), 1.f, nullptr, nullptr);
  ASSERT_EQ(wt.size(), cv::Size(360, 1));
  ASSERT_EQ(wt.type(), CV_32FC1);
  // 28.6479 is half a radian in degrees, so a pixel at radius 10 covers 2.865 degrees on either
  // side, 5.730 in all. Bin 358 takes the whole stretch from -2.865 to -1, that is 1.865 / 5.730 =
  // 0.3255; bins 359, 0 and 1 take a full degree each, 0.1745; bin 2 takes the last 0.865, 0.1509.
  // The shares add up to 1.
  const double half = 28.6479 / 10, width = 2 * half;
  const std::pair<int, double> expected[] = {{358, (half - 1) / width},
                                             {359, 1 / width}, {0, 1 / width}, {1, 1 / width},
                                             {2, (half - 2) / width}};
  double total = 0;
  for (const auto& e : expected) {
    EXPECT_NEAR(wt.at<float>(0, e.first), e.second, 1e-4) << e.first;
    // The first histogram sums value times weight and the second sums weight alone. With a value
    // of 2 it is twice as large, and so is the tolerance.
    EXPECT_NEAR(wh.at<float>(0, e.first), 2 * e.second, 2e-4) << e.first;
    total += wt.at<float>(0, e.first);
  }
  EXPECT_NEAR(wt.at<float>(0, 358), 0.3255, 1e-4);
  EXPECT_NEAR(wt.at<float>(0, 359), 0.1745, 1e-4);
  EXPECT_NEAR(wt.at<float>(0, 2), 0.1509, 1e-4);
  EXPECT_NEAR(cv::sum(wt)[0], total, 1e-6);  // nothing elsewhere
}

TEST(AngularHistogram, CentrePixelAndMaps) {
  cv::Mat wh, wt, ang, rad;
  const cv::Mat one(1, 1, CV_32FC1, cv::Scalar(5));
  angularHistogram(one, one, wh, wt, cv::Point2f(0, 0), 1.f, &ang, &rad);
  // A pixel exactly at the centre has no direction, so it adds nothing to either histogram.
  EXPECT_EQ(cv::countNonZero(wh), 0);
  EXPECT_EQ(cv::countNonZero(wt), 0);

  const cv::Mat v(9, 9, CV_32FC1, cv::Scalar(1));
  angularHistogram(v, v, wh, wt, cv::Point2f(4, 4), 1.f, &ang, &rad);
  ASSERT_EQ(ang.size(), v.size());
  EXPECT_NEAR(ang.at<float>(5, 5), 45.f, 0.05);
  EXPECT_NEAR(rad.at<float>(5, 5), std::sqrt(2.f), 1e-6);
  EXPECT_NEAR(ang.at<float>(4, 3), 180.f, 0.05);

  // An angle that cartToPolar rounds up to 360 is stored as 0.
  const cv::Mat small(2, 3, CV_32FC1, cv::Scalar(1));
  // Pixel (1, 0) lies 1 to the right and 1e-7 above the centre, so its angle is just below a full
  // turn. Left at 360 it would point one past the last of 360 bins.
  angularHistogram(small, small, wh, wt, cv::Point2f(0, 1e-7f), 1.f, &ang, nullptr);
  EXPECT_EQ(ang.at<float>(0, 1), 0.f);
  double mx = 0;
  cv::minMaxLoc(ang, nullptr, &mx);
  EXPECT_LT(mx, 360.0);
}

// Every pixel's coverage sums to 1 while no pixel lies inside one degree.
TEST(AngularHistogram, WeightSumsAndSteps) {
  cv::Mat values(31, 31, CV_32FC1), weights(31, 31, CV_32FC1);
  cv::RNG rng(12);
  rng.fill(values, cv::RNG::UNIFORM, 0.f, 10.f);
  rng.fill(weights, cv::RNG::UNIFORM, 0.f, 1.f);
  const double sumW = cv::sum(weights)[0];
  struct Case {
    float step;
    int bins;
    int filled;  // bins that receive something
  };
  // The bin count is 360 / step cut to a whole number: 360 / 7 = 51.4 gives 51.
  for (const Case& c : {Case{1.f, 360, 360}, Case{2.f, 180, 180}, Case{0.5f, 720, 360}, Case{7.f, 51, 51},
                        Case{360.f, 1, 1}}) {
    SCOPED_TRACE(c.step);
    cv::Mat wh, wt;
    // The centre is off the pixel grid, so no pixel has radius 0 and drops out of the sum. The
    // farthest corner is about 21.6 pixels away and still covers some 2.6 degrees, more than the
    // one degree the rule above needs.
    angularHistogram(values, weights, wh, wt, cv::Point2f(15.3f, 14.7f), c.step, nullptr, nullptr);
    ASSERT_EQ(wt.size(), cv::Size(c.bins, 1));
    EXPECT_NEAR(cv::sum(wt)[0], sumW, 1e-4 * sumW);
    EXPECT_EQ(cv::countNonZero(wt), c.filled);
    EXPECT_EQ(cv::countNonZero(wt.colRange(0, c.filled) > 0), c.filled);
  }
}

// A centre a hair off a pixel: that pixel covers whole turns, added at once.
TEST(AngularHistogram, CentreJustOffAPixel) {
  const cv::Mat v(15, 15, CV_32FC1, cv::Scalar(3)), w(15, 15, CV_32FC1, cv::Scalar(1));
  for (float off : {1e-6f, 1e-20f}) {
    SCOPED_TRACE(off);
    cv::Mat wh, wt;
    // The first pixel lies at distance off from the centre, and its half width is 28.6479 / off:
    // about 2.9e7 degrees for 1e-6 and 2.9e21 for 1e-20, more than a 64-bit integer holds.
    // Stepping through it degree by degree is out of the question, yet its weight of 1 must still
    // arrive, making 225 for the 15 x 15 pixels.
    angularHistogram(v, w, wh, wt, cv::Point2f(off, 0), 1.f, nullptr, nullptr);
    ASSERT_EQ(wt.cols, 360);
    EXPECT_TRUE(cv::checkRange(wh) && cv::checkRange(wt));
    EXPECT_NEAR(cv::sum(wt)[0], 225.0, 225e-4);
    EXPECT_NEAR(cv::sum(wh)[0], 675.0, 675e-4);
  }
}

TEST(AngularHistogram, RefusesBadInput) {
  const cv::Mat f(6, 6, CV_32FC1, cv::Scalar(1));
  struct Case {
    const char* name;
    cv::Mat values, weights;
    cv::Point2f centre;
    float step;
  };
  // Each case spoils one argument. A step of 400 leaves no whole bin in 360 degrees, and 1e-10
  // would ask for 3.6e12 bins, more than an int can count.
  const Case cases[] = {
      {"step 0", f, f, {3, 3}, 0.f},
      {"negative step", f, f, {3, 3}, -1.f},
      {"NaN step", f, f, {3, 3}, kNaN},
      {"no bin", f, f, {3, 3}, 400.f},
      {"infinite step", f, f, {3, 3}, INFINITY},
      {"tiny step", f, f, {3, 3}, 1e-10f},
      {"sizes", f, cv::Mat(6, 5, CV_32FC1, cv::Scalar(1)), {3, 3}, 1.f},
      {"bytes", cv::Mat(6, 6, CV_8UC1, cv::Scalar(1)), f, {3, 3}, 1.f},
      {"NaN centre", f, f, {kNaN, 3}, 1.f},
      {"infinite centre", f, f, {3, -INFINITY}, 1.f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    // Both outputs start with three columns, so the checks for emptiness show that a refused call
    // clears what the caller passed in.
    cv::Mat wh(1, 3, CV_32FC1), wt(1, 3, CV_32FC1);
    angularHistogram(c.values, c.weights, wh, wt, c.centre, c.step, nullptr, nullptr);
    EXPECT_TRUE(wh.empty());
    EXPECT_TRUE(wt.empty());
    EXPECT_FALSE(cap.empty());
  }
}

TEST(AngularHistogram, NaNValueIsReportedAndAccumulationGoesOn) {
  cv::Mat v(9, 9, CV_32FC1, cv::Scalar(1));
  v.at<float>(0, 0) = kNaN;
  const cv::Mat w(9, 9, CV_32FC1, cv::Scalar(1));
  ReportCapture cap;
  cv::Mat wh, wt;
  angularHistogram(v, w, wh, wt, cv::Point2f(4, 4), 1.f, nullptr, nullptr);
  EXPECT_TRUE(cap.contains("false"));
  // The NaN pixel is 4 left of and 4 above the centre, direction 225. At radius 5.7 it covers
  // about 5 degrees on either side, so the opposite bin 45 stays clean.
  EXPECT_TRUE(std::isnan(wh.at<float>(0, 225)));  // the NaN pixel's direction
  EXPECT_FALSE(std::isnan(wh.at<float>(0, 45)));
  // 81 pixels less the centre one, which has no direction, give 80. The NaN pixel's weight is
  // therefore still counted; just its value spoils the bins it touches.
  EXPECT_NEAR(cv::sum(wt)[0], 80.0, 80e-4);
}
