/*
 * Checks a gradient magnitude for pairs of 16-bit derivative images, and a gradient function that
 * goes from an image to a chosen output depth. Magnitudes are compared with a double-precision
 * hypot, either within one float step or exactly, over widths that exercise both the block and the
 * scalar arithmetic. Gradients are compared with hand-worked ramps and with a reference rebuilt
 * from cv::Sobel, a magnitude and a scale. Further tests fix when an output buffer is reused,
 * released or left alone, with a ReportCapture in place before each call expected to report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "cvgradient.h"
#include "reportcapture.h"

namespace {

cv::Mat randomShorts(int rows, int cols, cv::RNG& rng) {
  cv::Mat m(rows, cols, CV_16SC1);
  // The upper bound is exclusive, so this covers the full range of short. The generator is passed
  // by reference and moves on with each call, so x and y differ while a fixed seed keeps runs
  // repeatable.
  rng.fill(m, cv::RNG::UNIFORM, -32768, 32768);
  return m;
}

// Working in double keeps the squares from overflowing and leaves the final cast as the
// significant rounding.
float hypotOf(short x, short y) { return static_cast<float>(std::hypot(double(x), double(y))); }

// Distance in units in the last place between two positive floats.
int ulps(float a, float b) {
  int32_t ia, ib;
  // Bit patterns of non-negative floats, read as integers, rise in step with their values, so the
  // difference counts the floats between them; neighbouring floats differ by 1.
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return std::abs(ia - ib);
}

// The ASSERT macros need a void function, and a failure leaves only this helper, not the calling
// test. Type and size are checked first because the element reads below depend on them.
void expectNearHypot(const cv::Mat& x, const cv::Mat& y, const cv::Mat& mag) {
  ASSERT_EQ(mag.type(), CV_32FC1);
  ASSERT_EQ(mag.size(), x.size());
  for (int r = 0; r < x.rows; ++r)
    for (int c = 0; c < x.cols; ++c) {
      const short a = x.at<short>(r, c), b = y.at<short>(r, c);
      ASSERT_LE(ulps(mag.at<float>(r, c), hypotOf(a, b)), 1) << r << "," << c << ": " << a << ", " << b;
    }
}

}  // namespace

TEST(SobelMagnitude, WithinOneUlpOfHypotForEveryWidth) {
  cv::RNG rng(3);
  // Widths 1 to 33 run from less than one block of 8 to four blocks plus one element, so every
  // remainder occurs.
  for (int cols = 1; cols <= 33; ++cols) {
    SCOPED_TRACE(cols);
    const cv::Mat x = randomShorts(3, cols, rng), y = randomShorts(3, cols, rng);
    cv::Mat mag;
    sobelMagnitude(x, y, mag);
    expectNearHypot(x, y, mag);

    // Views: rows with their own strides, written into a view of a larger output.
    const cv::Mat bx = randomShorts(5, cols + 3, rng), by = randomShorts(5, cols + 3, rng);
    // The views are narrower than their parents, so their rows are not contiguous and each Mat
    // must be walked with its own stride.
    const cv::Rect roi(1, 1, cols, 3);
    cv::Mat big(6, cols + 5, CV_32FC1, cv::Scalar(-1));
    cv::Mat view = big(cv::Rect(2, 2, cols, 3));
    sobelMagnitude(bx(roi), by(roi), view);
    // A fitting view is filled where it lies; a new allocation would leave the parent without the
    // result.
    EXPECT_EQ(view.data, big.ptr<uchar>(2) + 2 * sizeof(float));
    expectNearHypot(bx(roi), by(roi), view);
    // No magnitude is negative, so a surviving -1 proves that the rows above the view, and the
    // elements just left and right of it, were not written.
    EXPECT_EQ(cv::countNonZero(big.rowRange(0, 2) != -1), 0);
    EXPECT_EQ(big.at<float>(2, 1), -1.f);
    EXPECT_EQ(big.at<float>(4, cols + 2), -1.f);
  }
}

// Block elements are sqrtf(float(x*x + y*y)), the last 1..8 of each processed
// row float(hypot(x, y)).
TEST(SobelMagnitude, BlockAndScalarElements) {
  struct Case {
    int rows, cols, firstScalar;  // in the flattened order
  };
  // The scalar tail starts at 8*((n-1)/8) in integer division: 16 elements give 8, not 16, because
  // at least one element is left to the tail. The 10x10 case is contiguous and handled as one row
  // of 100, so its tail starts at 96 and not anew in each row.
  const Case cases[] = {{1, 8, 0}, {1, 9, 8}, {1, 16, 8}, {1, 17, 16}, {10, 10, 96}};
  cv::RNG rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const cv::Mat x = randomShorts(c.rows, c.cols, rng), y = randomShorts(c.rows, c.cols, rng);
    cv::Mat mag;
    sobelMagnitude(x, y, mag);
    const int n = c.rows * c.cols;
    for (int i = 0; i < n; ++i) {
      const int a = x.ptr<short>()[i], b = y.ptr<short>()[i];
      // The block path rounds the integer sum to float before taking the root, while the scalar
      // path rounds once at the end. The last bit can differ, so exact comparison shows which path
      // produced an element.
      const float expected = i < c.firstScalar ? std::sqrt(float(a * a + b * b))
                                               : hypotOf(short(a), short(b));
      ASSERT_EQ(mag.ptr<float>()[i], expected) << i;
    }
  }
}

TEST(SobelMagnitude, PinnedValuesOnBothPaths) {
  struct Case {
    short x, y;
    float expected;
  };
  const Case cases[] = {
      {3, -4, 5.f},
      {32767, 32767, 46339.535f},
      {-32768, -32768, 46340.95f},  // the sum of squares does not fit int32
      {-32768, 0, 32768.f},
      {0, 0, 0.f},
  };
  for (const auto& c : cases) {
    // Two contiguous rows double the count: one column gives 2 elements, all scalar, while 8
    // columns give 16, split into 8 block and 8 scalar ones. Every width above 1 thus runs both
    // paths.
    for (int cols : {1, 8, 9, 24, 25}) {
      cv::Mat mag;
      sobelMagnitude(cv::Mat(2, cols, CV_16SC1, cv::Scalar(c.x)),
                     cv::Mat(2, cols, CV_16SC1, cv::Scalar(c.y)), mag);
      for (int i = 0; i < 2 * cols; ++i)
        ASSERT_EQ(mag.ptr<float>()[i], c.expected) << c.x << "," << c.y << " at " << i;
    }
  }
  // Confirms the literal in the table: the product is about 46339.5358, and floats of that size
  // are 1/256 apart.
  EXPECT_FLOAT_EQ(46339.535f, float(32767 * std::sqrt(2.0)));
}

TEST(SobelMagnitude, ReusesFittingOutputAndReplacesOthers) {
  const cv::Mat x(4, 6, CV_16SC1, cv::Scalar(3)), y(4, 6, CV_16SC1, cv::Scalar(4));
  cv::Mat mag(4, 6, CV_32FC1, cv::Scalar(0));
  // A second header on the same buffer, so the 5 read through it (from 3 and 4) shows that the
  // existing memory was written.
  const cv::Mat shared = mag;
  sobelMagnitude(x, y, mag);
  EXPECT_EQ(mag.data, shared.data);
  EXPECT_EQ(shared.at<float>(3, 5), 5.f);

  for (const cv::Mat& old : {cv::Mat(4, 7, CV_32FC1, cv::Scalar(0)),
                             cv::Mat(4, 6, CV_16SC1, cv::Scalar(0)),
                             cv::Mat(4, 6, CV_32FC2, cv::Scalar::all(0))}) {
    cv::Mat out = old;
    sobelMagnitude(x, y, out);
    // The old header keeps its buffer alive, so a new allocation cannot land on the same address.
    EXPECT_NE(out.data, old.data);
    EXPECT_EQ(out.type(), CV_32FC1);
    EXPECT_EQ(out.size(), x.size());
    EXPECT_EQ(cv::countNonZero(old.reshape(1) != 0), 0);  // the old buffer is left alone
    EXPECT_EQ(cv::countNonZero(out != 5.f), 0);
  }

  // The output may be one of the inputs.
  cv::Mat inPlace = x.clone();
  // The output needs another element type than the input it replaces, so the source pixels must
  // stay available until the new buffer is filled.
  sobelMagnitude(inPlace, y, inPlace);
  EXPECT_EQ(inPlace.type(), CV_32FC1);
  EXPECT_EQ(cv::countNonZero(inPlace != 5.f), 0);
}

TEST(SobelMagnitude, RefusesMismatchedOrWrongTypedInputs) {
  struct Case {
    const char* name;
    cv::Mat x, y;
    const char* report;
  };
  const cv::Mat s(4, 9, CV_16SC1, cv::Scalar(1));
  // The empty pair agrees in size, and a default Mat has type CV_8UC1, so it is the type check
  // that refuses it.
  const Case cases[] = {
      {"sizes differ", s, cv::Mat(4, 8, CV_16SC1, cv::Scalar(1)), "sobelX.size == sobelY.size"},
      {"8-bit pair", cv::Mat(4, 9, CV_8UC1), cv::Mat(4, 9, CV_8UC1), "CV_16SC1"},
      {"8-bit signed y", s, cv::Mat(4, 9, CV_8SC1), "CV_16SC1"},
      {"two channels", cv::Mat(4, 9, CV_16SC2), cv::Mat(4, 9, CV_16SC2), "CV_16SC1"},
      {"empty", cv::Mat(), cv::Mat(), "CV_16SC1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture cap;
    // Starts non-empty, so that an empty Mat afterwards shows the refused call released it.
    cv::Mat mag(2, 2, CV_32FC1);
    sobelMagnitude(c.x, c.y, mag);
    EXPECT_TRUE(mag.empty());
    EXPECT_TRUE(cap.contains(c.report));
  }
}

TEST(ComputeGradient, TwoTapDifferenceOnRamp) {
  cv::Mat ramp(3, 10, CV_8UC1);
  for (int c = 0; c < 10; ++c) ramp.col(c).setTo(c * 3);
  cv::Mat dst;
  computeGradient(ramp, dst, 1, 0, false, CV_32F);
  ASSERT_EQ(dst.type(), CV_32FC1);
  EXPECT_EQ(dst.at<float>(1, 0), -3.f);  // reflected border: src(0) - src(1)
  EXPECT_EQ(cv::countNonZero(dst.colRange(1, 10) != 3.f), 0);

  // The slope is now 1, and 8-bit output is scaled by 255/128, giving 1.99, rounded to 2. The -1
  // at the border saturates to 0 unless the absolute value is requested, as in the next call.
  computeGradient(ramp / 3, dst, 1, 0, false, CV_8U);
  ASSERT_EQ(dst.type(), CV_8UC1);
  EXPECT_EQ(dst.at<uchar>(0, 0), 0);
  EXPECT_EQ(cv::countNonZero(dst.colRange(1, 10) != 2), 0);

  computeGradient(ramp / 3, dst, 1, 0, true, CV_8U);
  EXPECT_EQ(dst.at<uchar>(2, 0), 2);

  // The sign of the size is ignored: -1 still gives a positive result for values rising downwards.
  // Row 0 is -3 before scaling and saturates to 0.
  computeGradient(ramp.t(), dst, 0, -1, false, CV_16U);
  ASSERT_EQ(dst.type(), CV_16UC1);
  EXPECT_EQ(dst.at<ushort>(0, 1), 0);
  EXPECT_EQ(dst.at<ushort>(5, 2), cv::saturate_cast<ushort>(3 * 65535.0 / 128));
}

TEST(ComputeGradient, MatchesOpenCvDerivatives) {
  cv::RNG rng(5);
  cv::Mat bgr(31, 37, CV_8UC3);
  rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);

  struct Case {
    int dx, dy, ddepth;
    bool absolute;
  };
  const Case cases[] = {
      {3, 0, CV_32F, false}, {-3, 0, CV_32F, false}, {0, 5, CV_64F, true},
      {3, 3, CV_32F, false}, {7, 0, CV_8U, false},   {5, 5, CV_16U, false},
      {7, 7, CV_32F, false}, {0, 3, CV_8U, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + " " + std::to_string(c.dy) + " depth " +
                 std::to_string(c.ddepth));
    const int kx = std::abs(c.dx), ky = std::abs(c.dy);
    // A 5x5 Sobel on 8-bit data reaches at most 16*3*255=12240 and fits a short; a 7x7 one can
    // reach 64*10*255=163200, so float is needed.
    const int mid = (kx <= 5 && ky <= 5) ? CV_16S : CV_32F;
    cv::Mat gx, gy, f;
    double gain = 1;
    // The gain is half the kernel's response to a slope of one per pixel: 4 for size 3, 64 for
    // size 5 and 1024 for size 7.
    if (kx) cv::Sobel(grey, gx, mid, 1, 0, kx), gain = std::pow(2.0, 2 * kx - 4);
    if (ky) cv::Sobel(grey, gy, mid, 0, 1, ky), gain = std::pow(2.0, 2 * ky - 4);
    if (kx && ky) {
      gx.convertTo(gx, CV_32F);
      gy.convertTo(gy, CV_32F);
      cv::magnitude(gx, gy, f);
      gain = std::hypot(std::pow(2.0, 2 * kx - 4), std::pow(2.0, 2 * ky - 4));
    } else {
      f = kx ? gx : gy;
      // The absolute value comes before the conversion, since negative values would otherwise
      // saturate to 0 in unsigned output. A magnitude needs no such step.
      if (c.absolute) f = cv::abs(f);
    }
    cv::Mat expected;
    // Integer depths are scaled and float depths are not. With size 3 the divisor is 128*4, so a
    // derivative of 512 maps to 255 in 8 bits.
    if (c.ddepth == CV_8U || c.ddepth == CV_16U)
      f.convertTo(expected, c.ddepth, (c.ddepth == CV_8U ? 255.0 : 65535.0) / (128 * gain));
    else
      f.convertTo(expected, c.ddepth);

    cv::Mat dst;
    // Receives the colour image while the reference uses grey, so the conversion to grey is part
    // of what is compared.
    computeGradient(bgr, dst, c.dx, c.dy, c.absolute, c.ddepth);
    ASSERT_EQ(dst.type(), expected.type());
    cv::Mat diff;
    cv::absdiff(dst, expected, diff);
    // The 16-bit magnitude may differ from cv::magnitude in the last float bit.
    double tolerance = (kx && ky && mid == CV_16S) ? 1.0 : 0.0;
    // In integer output a last-bit difference can tip the rounding by a whole step, so 1 is
    // allowed there; float output gets 0.01.
    if (c.ddepth == CV_32F || c.ddepth == CV_64F) tolerance *= 1e-2;
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), tolerance);
  }
}

TEST(ComputeGradient, DepthRulesAndReports) {
  const cv::Mat img(8, 8, CV_8UC1, cv::Scalar(9));
  cv::Mat dst;
  {
    // A negative depth takes the source's; above 5 the derivative is float.
    cv::Mat src(12, 12, CV_32FC1), expected;
    cv::randu(src, 0, 100);
    cv::Sobel(src, expected, CV_32F, 1, 0, 9);
    computeGradient(src, dst, 9, 0, false, -1);
    ASSERT_EQ(dst.type(), CV_32FC1);
    EXPECT_EQ(cv::norm(dst, expected, cv::NORM_INF), 0);
  }
  {
    ReportCapture cap;
    cv::Mat out(2, 2, CV_8UC1);
    // With both sizes zero there is no direction to differentiate; the call reports and releases
    // the output, whatever the depth.
    computeGradient(img, out, 0, 0, false, CV_8U);
    EXPECT_TRUE(cap.contains("dx != 0 || dy != 0"));
    EXPECT_TRUE(out.empty());
    computeGradient(img, out, 0, 0, false, CV_32F);
    EXPECT_TRUE(out.empty());
  }
  {
    ReportCapture cap;
    cv::Mat out(2, 2, CV_8UC1, cv::Scalar(4));
    const cv::Mat before = out;
    computeGradient(cv::Mat(8, 8, CV_32FC1, cv::Scalar(1)), out, 7, 0, false, CV_8S);
    EXPECT_TRUE(cap.contains("ddepth == CV_8U"));
    EXPECT_TRUE(cap.contains("we should never get here"));
    // Unlike the zero-size case, an unsupported output depth leaves the output's buffer in place.
    EXPECT_EQ(out.data, before.data);
  }
  // An even kernel size is not turned into a report; the exception reaches the caller.
  EXPECT_THROW(computeGradient(img, dst, 4, 0, false, CV_8U), cv::Exception);
}
