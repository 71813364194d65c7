/*
 * Checks the geometry helpers: unwrapping a ring into a strip, angle and index arithmetic,
 * extrema, line fitting, and rectangle predicates. The unwrapping tests rest on one mapping, in
 * which column j is the angle j * 360 / total counted counterclockwise from the right, and row i
 * is the radius rOut - i. Image y grows downwards, so the sine is subtracted to get a sample's
 * row. Small hand-worked tables cover the scalar helpers, including results that are easy to
 * mistake for errors, such as a mean angle of 360. Refused input is recognised by an emptied or
 * zero result together with a captured report.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "quibmath.h"
#include "reportcapture.h"

using namespace quib_base;

TEST(QuibPolarUnwrap, FourStepsSampleTheFourNeighbours) {
  cv::Mat img = cv::Mat::zeros(200, 200, CV_8UC1);
  img.at<uchar>(100, 110) = 11;  // right
  img.at<uchar>(90, 100) = 22;   // above
  img.at<uchar>(100, 90) = 33;   // left
  img.at<uchar>(110, 100) = 44;  // below
  cv::Mat strip;
  // Equal inner and outer radii give a strip of one row, 10 - 10 + 1, and 4 steps put the columns
  // at 0, 90, 180 and 270 degrees.
  polarUnwrap(img, strip, cv::Point(100, 100), 10, 10, 4);
  ASSERT_EQ(strip.type(), CV_8UC1);
  ASSERT_EQ(strip.size(), cv::Size(4, 1));
  EXPECT_EQ(strip.at<uchar>(0, 0), 11);
  EXPECT_EQ(strip.at<uchar>(0, 1), 22);
  EXPECT_EQ(strip.at<uchar>(0, 2), 33);
  EXPECT_EQ(strip.at<uchar>(0, 3), 44);
}

TEST(QuibPolarUnwrap, RingAndMarkerLandOnTheirRowsAndColumn) {
  // Ring of radius 48..52 around (100, 100): the pixel centre of every sample
  // lies within 0.71 px of its radius, so the ring is painted 0.8 px wider.
  cv::Mat img = cv::Mat::zeros(200, 200, CV_8UC1);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const double d = std::hypot(x + 0.5 - 100, y + 0.5 - 100);
      // The margin keeps the checked rows unambiguous: a sample at radius 54 reads a pixel whose
      // centre is at least 53.29 away, beyond 52.8, while one at radius 53 can come as near as
      // 52.29 and hit the ring.
      if (d >= 47.2 && d <= 52.8) img.at<uchar>(y, x) = 255;
    }
  // Marker dot straight above the centre at radius 56, clear of the ring.
  img.at<uchar>(44, 100) = 128;

  cv::Mat strip;
  polarUnwrap(img, strip, cv::Point(100, 100), 40, 60, 3600);
  ASSERT_EQ(strip.size(), cv::Size(3600, 21));
  ASSERT_EQ(strip.type(), CV_8UC1);
  // Row i is radius 60 - i: rows 8..12 are the ring in every column; rows
  // 7 and 13 may graze it.
  for (int j = 0; j < 3600; ++j) {
    for (int i = 8; i <= 12; ++i) ASSERT_EQ(strip.at<uchar>(i, j), 255) << i << "," << j;
    for (int i = 0; i <= 6; ++i) {
      // The marker pixel spans x from 100 up to 101, about one degree at radius 56, so with 0.1
      // degree per column it fills columns 890 to 900. The skipped range leaves five columns to
      // spare on both sides.
      if (i == 4 && j >= 885 && j <= 905) continue;  // the marker's neighbourhood
      ASSERT_EQ(strip.at<uchar>(i, j), 0) << i << "," << j;
    }
    for (int i = 14; i <= 20; ++i) ASSERT_EQ(strip.at<uchar>(i, j), 0) << i << "," << j;
  }
  EXPECT_EQ(strip.at<uchar>(4, 900), 128);  // 90 degrees, radius 56
  EXPECT_EQ(strip.at<uchar>(4, 880), 0);
  EXPECT_EQ(strip.at<uchar>(4, 910), 0);
}

TEST(QuibPolarUnwrap, EqualsDirectSamplingAlsoOffTheImage) {
  // Every strip element against the sample computed straight from std::cos
  // and std::sin, for centres near, on and beyond the image border.
  cv::Mat img(90, 120, CV_8UC1);
  cv::RNG(21).fill(img, cv::RNG::UNIFORM, 1, 256);  // no zero: an off-image 0 stands out
  const int total = 360;
  const double step = 6.283185307179586 / total;
  for (const cv::Point c : {cv::Point(10, 80), cv::Point(0, 0), cv::Point(119, 45), cv::Point(-30, 130)}) {
    cv::Mat strip;
    polarUnwrap(img, strip, c, 3, 75, total);
    ASSERT_EQ(strip.size(), cv::Size(total, 73));
    int inside = 0;
    for (int i = 0; i < strip.rows; ++i)
      for (int j = 0; j < total; ++j) {
        const float r = static_cast<float>(75 - i);
        // Cosine and sine are narrowed to float before the multiplication. Truncation follows, so
        // a different rounding near a whole coordinate could select the neighbouring pixel and
        // break the exact comparison.
        const float fx = static_cast<float>(c.x) + r * static_cast<float>(std::cos(step * j));
        const float fy = static_cast<float>(c.y) - r * static_cast<float>(std::sin(step * j));
        const int x = static_cast<int>(std::trunc(fx)), y = static_cast<int>(std::trunc(fy));
        // The test is made on truncated coordinates, so a sample at -0.5 counts as column 0 and
        // lies inside, while -1.0 lies outside.
        const bool in = x >= 0 && x < img.cols && y >= 0 && y < img.rows;
        inside += in;
        ASSERT_EQ(strip.at<uchar>(i, j), in ? img.at<uchar>(y, x) : 0) << c << " " << i << "," << j;
      }
    // Guards against a comparison of nothing but zeros, which could otherwise pass for the centre
    // at (-30, 130), outside the image.
    EXPECT_GT(inside, 0) << c;
  }
}

TEST(QuibPolarUnwrap, IntoItsOwnBufferReadsTheOriginalPixels) {
  // The strip has the source's size, so the buffer is reused.
  cv::Mat img(21, 90, CV_8UC1);
  cv::RNG(5).fill(img, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat original = img.clone();
  cv::Mat expected;
  // Radii 0 to 20 and 90 steps give 21 rows of 90 columns, exactly the size and type of the
  // source.
  polarUnwrap(original, expected, cv::Point(45, 10), 0, 20, 90);
  ASSERT_EQ(expected.size(), img.size());
  // Comparing the two Mat objects would not reveal the overlap here; only their data pointers show
  // it.
  cv::Mat view = img;  // another header on the same pixels
  polarUnwrap(img, view, cv::Point(45, 10), 0, 20, 90);
  EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0.0);
  // The call above wrote through the shared buffer, so the pixels must be restored before the
  // second run.
  original.copyTo(img);
  polarUnwrap(img, img, cv::Point(45, 10), 0, 20, 90);
  EXPECT_EQ(cv::norm(img, expected, cv::NORM_INF), 0.0);
}

TEST(QuibPolarUnwrap, TruncationTowardZeroAtTheLeftBorder) {
  // Column 0 is bright; the centre sits on it. At 135 degrees a radius of 1
  // lands at x = -0.71 (read from column 0) and a radius of 2 at x = -1.41
  // (outside: 0). At 180 degrees radius 1 lands at x = -1 (outside).
  cv::Mat img = cv::Mat::zeros(100, 100, CV_8UC1);
  img.col(0).setTo(77);
  cv::Mat strip;
  polarUnwrap(img, strip, cv::Point(0, 50), 1, 2, 8);
  ASSERT_EQ(strip.size(), cv::Size(8, 2));
  // Row 0 is radius 2, row 1 radius 1.
  EXPECT_EQ(strip.at<uchar>(1, 3), 77);
  EXPECT_EQ(strip.at<uchar>(1, 5), 77);
  EXPECT_EQ(strip.at<uchar>(1, 4), 0);
  EXPECT_EQ(strip.at<uchar>(0, 3), 0);
  EXPECT_EQ(strip.at<uchar>(0, 5), 0);
}

TEST(QuibPolarUnwrap, BadInputGivesAnEmptyStrip) {
  struct Case {
    int type, rIn, rOut, total;
    const char* report;
  } cases[] = {
      {CV_16UC1, 5, 10, 36, "src.type() == CV_8UC1"},
      {CV_8UC3, 5, 10, 36, "src.type() == CV_8UC1"},
      {CV_8UC1, 11, 10, 36, "rIn >= 0 && rIn <= rOut"},
      {CV_8UC1, -1, 10, 36, "rIn >= 0 && rIn <= rOut"},
      {CV_8UC1, 5, 10, 0, "total >= 1"},
      {CV_8UC1, 0, INT_MAX, 36, "rOut < INT_MAX"},
  };
  for (const Case& c : cases) {
    cv::Mat img(50, 50, c.type, cv::Scalar::all(200));
    // Starts non-empty, so that the emptiness checked below must come from the call.
    cv::Mat strip(3, 3, CV_8UC1);
    ReportCapture cap;
    polarUnwrap(img, strip, cv::Point(25, 25), c.rIn, c.rOut, c.total);
    EXPECT_TRUE(strip.empty()) << c.report;
    EXPECT_TRUE(cap.contains(c.report)) << c.report;
  }
  // An empty image (whose type reads as CV_8UC1) has nothing to sample, even
  // at the samples just left of and above its corner.
  const cv::Mat none;
  cv::Mat strip(3, 3, CV_8UC1);
  ReportCapture cap;
  polarUnwrap(none, strip, cv::Point(0, 0), 0, 2, 36);
  EXPECT_TRUE(strip.empty());
  EXPECT_TRUE(cap.contains("!src.empty()"));
}

TEST(QuibMath, WrapIndex) {
  struct Case {
    // k is the number of periods added before the C++ remainder is taken, which keeps the sign of
    // its left side. With k = 1, -7205 + 3600 = -3605 leaves -5; with k = 3, -7205 + 10800 = 3595.
    // Callers need a k large enough for their most negative value.
    int value, period, k, expected;
  } cases[] = {{-5, 3600, 1, 3595}, {3605, 3600, 1, 5}, {-7205, 3600, 1, -5}, {0, 3600, 1, 0},
               {3600, 3600, 1, 0},  {-7205, 3600, 3, 3595}, {17, 10, 1, 7}};
  for (const Case& c : cases) EXPECT_EQ(wrapIndex(c.value, c.period, c.k), c.expected) << c.value;
  ReportCapture cap;
  EXPECT_EQ(wrapIndex(5, 0, 1), 0);
  EXPECT_TRUE(cap.contains("period > 0"));
}

TEST(QuibMath, PolarToPointTruncatesTowardZero) {
  EXPECT_EQ(polarToPoint(cv::Point2f(10, 10), 2.5f, 1.f, 0.f), cv::Point(12, 10));
  EXPECT_EQ(polarToPoint(cv::Point2f(0, 0), 0.7f, -1.f, -1.f), cv::Point(0, 0));
  // The last two arguments are cosine and sine, not an angle: x = 0 - 1.5 = -1.5 and y = 0 + 1.5 =
  // 1.5, cut to (-1, 1).
  EXPECT_EQ(polarToPoint(cv::Point2f(0, 0), 1.5f, -1.f, -1.f), cv::Point(-1, 1));
}

TEST(QuibMath, PointAngle) {
  const cv::Point c(50, 50);
  struct Case {
    cv::Point p;
    // Degrees run counterclockwise as seen on screen, so a point below the centre, with larger y,
    // is at 270. The centre itself has no direction and is given 270 as well.
    float expected;
  } cases[] = {{{50, 60}, 270.f}, {{50, 40}, 90.f},  {{60, 50}, 0.f},   {{40, 50}, 180.f},
               {{50, 50}, 270.f}, {{60, 40}, 45.f},  {{40, 40}, 135.f}, {{40, 60}, 225.f},
               {{60, 60}, 315.f}};
  for (const Case& k : cases) EXPECT_NEAR(getPointAngle(c, k.p), k.expected, 1e-4) << k.p;
}

TEST(QuibMath, MeanAngleAcrossTheWrap) {
  struct Case {
    // The mean is taken going counterclockwise from a to b, so a smaller b first gains a period:
    // 200 and 10 give (200 + 370) / 2 = 285. A mean above the period is reduced, 370 to 10, but
    // exactly 360 stays 360. A negative angle gains one period, so -10 counts as 350.
    float a, b, expected;
  } cases[] = {{350, 10, 360}, {10, 30, 20}, {200, 10, 285}, {350, 30, 10}, {-10, 10, 360}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(getMeanAngle(c.a, c.b, 360), c.expected) << c.a << "," << c.b;
  ReportCapture cap;
  getMeanAngle(-7205.f, 10.f, 3600);  // still negative after one period
  EXPECT_TRUE(cap.contains("angle1 >= 0 && angle2 >= 0"));
}

TEST(QuibMath, MaxMinValueAndLocation) {
  cv::Mat m = (cv::Mat_<float>(2, 3) << 1, 5, 0, 5, -2, 3);
  cv::Point loc;
  EXPECT_EQ(getMaxMinValue(m, 0, &loc), 5.0);
  EXPECT_EQ(loc, cv::Point(1, 0));  // first in row-major order
  // The second argument selects the extremum: 0 for the maximum, 1 for the minimum.
  EXPECT_EQ(getMaxMinValue(m, 1, &loc), -2.0);
  EXPECT_EQ(loc, cv::Point(1, 1));
  EXPECT_EQ(getMaxMinValue(m, 0, nullptr), 5.0);

  ReportCapture cap;
  EXPECT_EQ(getMaxMinValue(cv::Mat(), 0, &loc), 0.0);
  EXPECT_EQ(loc, cv::Point(-1, -1));
  EXPECT_EQ(getMaxMinValue(cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(1)), 0, &loc), 0.0);
  // The empty matrix and the three-channel one each produce one report.
  EXPECT_EQ(cap.count(), 2u);
}

TEST(QuibMath, FitLineProfile) {
  // Over x = 0, 1, 2 the means are 1 and 2, so k = ((-1)(-1) + 0 + 0) / 2 = 0.5 and b = 2 - 0.5 =
  // 1.5.
  cv::Mat y = (cv::Mat_<uchar>(1, 3) << 1, 3, 2);  // k = 0.5, b = 1.5
  cv::Mat fitted, residual;
  fitLineProfile(y, fitted, residual);
  ASSERT_EQ(fitted.type(), CV_32F);
  ASSERT_EQ(fitted.size(), y.size());
  const float f[] = {1.5f, 2.f, 2.5f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(fitted.at<float>(i), f[i]);
    // The residual is fitted minus measured, here 0.5, -1 and 0.5; swapping the operands would
    // flip its sign.
    EXPECT_FLOAT_EQ(residual.at<float>(i), f[i] - y.at<uchar>(i));
  }
  // A column profile on an exact line, and a single sample.
  cv::Mat col = (cv::Mat_<float>(4, 1) << 3, 5, 7, 9);
  fitLineProfile(col, fitted, residual);
  EXPECT_EQ(fitted.size(), col.size());
  EXPECT_LT(cv::norm(residual, cv::NORM_INF), 1e-5);
  cv::Mat one = (cv::Mat_<float>(1, 1) << 4);
  // One sample has no spread in x, so a least-squares slope would be 0 / 0; the fit is expected to
  // be the sample itself.
  fitLineProfile(one, fitted, residual);
  EXPECT_FLOAT_EQ(fitted.at<float>(0), 4.f);
  EXPECT_FLOAT_EQ(residual.at<float>(0), 0.f);
}

TEST(QuibMath, RotatedRectOverlap) {
  const cv::RotatedRect square(cv::Point2f(50, 50), cv::Size2f(20, 20), 0);
  const cv::RotatedRect diamond(cv::Point2f(50, 50), cv::Size2f(20, 20), 45);
  const cv::RotatedRect shifted(cv::Point2f(60, 60), cv::Size2f(20, 20), 0);
  const cv::RotatedRect far(cv::Point2f(150, 50), cv::Size2f(20, 20), 0);
  const cv::RotatedRect inner(cv::Point2f(50, 50), cv::Size2f(4, 4), 0);
  // The two shapes do intersect, yet the answer is 0: no corner of either lies inside the other.
  // The diamond's corners are 14.1 from the centre, past the square's edges at 10. The shifted
  // square below has its corner (50, 50) inside and gives 1.
  EXPECT_EQ(rotatedRectOverlap(square, diamond, false), 0.0);
  EXPECT_EQ(rotatedRectOverlap(square, shifted, false), 1.0);
  EXPECT_EQ(rotatedRectOverlap(square, far, false), 0.0);
  // With the last argument true the result is a signed distance in pixels, positive inside and
  // negative outside.
  EXPECT_NEAR(rotatedRectOverlap(square, inner, true), 8.0, 1e-4);  // inner corner 8 px inside
  EXPECT_LT(rotatedRectOverlap(square, far, true), 0.0);
}

TEST(QuibMath, SmallPredicates) {
  int v = 5;
  // The upper limit comes before the lower one, and the return value is true when nothing had to
  // change.
  EXPECT_TRUE(clampInPlace(v, 10, 0));
  EXPECT_EQ(v, 5);
  v = -3;
  EXPECT_FALSE(clampInPlace(v, 10, 0));
  EXPECT_EQ(v, 0);
  v = 12;
  EXPECT_FALSE(clampInPlace(v, 10, 0));
  EXPECT_EQ(v, 10);

  struct RectCase {
    cv::Rect in, out;
    bool unchanged;
  } rects[] = {{{2, 3, 4, 5}, {2, 3, 4, 5}, true},
               {{-2, -3, 4, 5}, {0, 0, 4, 5}, false},
               {{8, 7, 4, 5}, {8, 7, 2, 3}, false}};
  for (const RectCase& c : rects) {
    cv::Rect r = c.in;
    EXPECT_EQ(clipRectToSize(cv::Size(10, 10), r), c.unchanged);
    EXPECT_EQ(r, c.out);
  }
  EXPECT_TRUE(pointInSize({0, 0}, {3, 2}));
  // Right and bottom limits are exclusive, so x = 3 is already outside a width of 3.
  EXPECT_FALSE(pointInSize({3, 0}, {3, 2}));
  EXPECT_FALSE(pointInSize({0, -1}, {3, 2}));
  EXPECT_TRUE(pointInRect({5, 5}, {5, 5, 1, 1}));
  EXPECT_FALSE(pointInRect({6, 5}, {5, 5, 1, 1}));
  // The limits are smallest side, largest side and largest difference between the sides. A side of
  // exactly 12 and a difference of exactly 2 still pass.
  EXPECT_TRUE(isSquareRect({0, 0, 10, 12}, 8, 12, 2));
  EXPECT_FALSE(isSquareRect({0, 0, 10, 13}, 8, 12, 5));
  // The sides differ by 4, more than the 3 allowed.
  EXPECT_FALSE(isSquareRect({0, 0, 8, 12}, 8, 12, 3));
  EXPECT_TRUE(isSquareSize({10.f, 10.5f}, 9.f, 11.f, 0.5f));
  EXPECT_TRUE(isSquareRotatedRect(cv::RotatedRect({0, 0}, {10.f, 10.5f}, 30), 9.f, 11.f, 0.5f));
  EXPECT_FALSE(isSquareRotatedRect(cv::RotatedRect({0, 0}, {10.f, 12.f}, 30), 9.f, 11.f, 0.5f));
}
