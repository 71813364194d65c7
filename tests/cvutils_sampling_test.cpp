/*
 * Checks the small shared helpers of cvutils.h and its interpolation functions, from single-kernel
 * values up to sampling whole images, vectors and histograms. Images built from linear functions
 * give the expected value at any fractional point, while other tests compare against hand-worked
 * blends or OpenCV statistics. The samplers differ in how close to the edge a point may lie, and
 * the tests pin down those limits. Bad points, types or sizes must leave a report and a defined
 * fallback value, which ReportCapture and preset outputs make visible.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "cvutils.h"
#include "reportcapture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(CvUtilsShared, ConstantsAndSmallTests) {
  EXPECT_TRUE(emptyMat.empty());
  EXPECT_EQ(emptyMat.rows, 0);
  EXPECT_EQ(emptyMat.cols, 0);
  EXPECT_EQ(emptyMat.data, nullptr);
  EXPECT_EQ(zeroScalar, cv::Scalar(0, 0, 0, 0));

  FloatRange def;
  EXPECT_EQ(def.start, 0.f);
  EXPECT_EQ(def.end, 0.f);
  FloatRange r(1.5f, -2.f);
  EXPECT_EQ(r.start, 1.5f);
  EXPECT_EQ(r.end, -2.f);

  EXPECT_TRUE(sizeNotEqual({3, 4}, {3, 5}));
  EXPECT_TRUE(sizeNotEqual({2, 4}, {3, 4}));
  EXPECT_FALSE(sizeNotEqual({3, 4}, {3, 4}));

  // The expected answers follow the bit pattern, with at most one bit set: 0 passes with none, and
  // INT_MIN passes because only its sign bit is set, while -1 has all bits set.
  const std::pair<int, bool> pow2[] = {{0, true}, {1, true}, {64, true}, {12, false},
                                       {-1, false}, {INT_MIN, true}, {1 << 30, true}, {3, false}};
  for (const auto& c : pow2) EXPECT_EQ(isPowerOfTwo(c.first), c.second) << c.first;
}

TEST(CvUtilsShared, IsIdentityComparesExactly) {
  // A 2 x 3 affine matrix counts as identity when its last column, the translation, is zero as
  // well.
  EXPECT_TRUE(isIdentity((cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0)));
  EXPECT_TRUE(isIdentity(cv::Mat::eye(3, 3, CV_64F)));
  EXPECT_TRUE(isIdentity(cv::Mat::eye(2, 3, CV_64F)(cv::Rect(0, 0, 2, 2))));  // a view
  EXPECT_FALSE(isIdentity((cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 1e-9)));
  // 1 + 1e-15 is still a distinct double, so any tolerance in the comparison would make this fail.
  EXPECT_FALSE(isIdentity((cv::Mat_<double>(2, 2) << 1, 0, 0, 1 + 1e-15)));
  EXPECT_FALSE(isIdentity((cv::Mat_<double>(2, 2) << 1, std::nan(""), 0, 1)));
  EXPECT_FALSE(isIdentity((cv::Mat_<double>(3, 2) << 1, 0, 0, 1, 0, 1)));
  ReportCapture cap;
  EXPECT_FALSE(isIdentity(cv::Mat::eye(2, 3, CV_32F)));  // 4-byte elements are not read as doubles
  EXPECT_FALSE(cap.empty());
}

TEST(CvUtilsSampling, KernelValues) {
  // The last three arguments are the cube, the square and the value of t, here for t = 0.5. On
  // evenly spaced points the curve is a straight line, so halfway between 1 and 2 it gives 1.5.
  EXPECT_EQ(cubicInterp(0, 1, 2, 3, 0.125, 0.25, 0.5), 1.5f);
  // A lone 1 at p1 shows the weight of that point: (2 - 5 * 0.25 + 3 * 0.125) / 2 = 0.5625.
  EXPECT_EQ(cubicInterp(0, 1, 0, 0, 0.125, 0.25, 0.5), 0.5625f);
  EXPECT_EQ(cubicInterp(5, -3, 8, 2, 0, 0, 0), -3.f);  // t = 0 gives p1
  EXPECT_EQ(cubicInterp(5, -3, 8, 2, 1, 1, 1), 8.f);   // t = 1 gives p2
  const double r0[] = {1, 2}, r1[] = {3, 5};
  // Columns are blended first, giving 1.75 and 4.5 for the two rows, and the row weights then give
  // 3.125.
  EXPECT_EQ(bilinearInterp(r0, r1, 0, 1, 0.25, 0.75, 0.5, 0.5), (0.25 * 1 + 0.75 * 2) * 0.5 + (0.25 * 3 + 0.75 * 5) * 0.5);
}

// f(x, y) = 2x - 3y + 7 sampled on a grid; bilinear interpolation is exact on it.
template <typename T>
cv::Mat linearImage(int rows, int cols) {
  cv::Mat m(rows, cols, cv::traits::Type<T>::value);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<T>(y, x) = static_cast<T>(2 * x - 3 * y + 7);
  return m;
}

TEST(CvUtilsSampling, BilinearIsExactOnLinearFunctionsInBothDepths) {
  // The image has 10 columns and 8 rows, and bilinearSample needs a neighbour to the right and
  // below, so (8.999, 6.999) sits just inside the limits x < 9 and y < 7.
  const float pts[][2] = {{0, 0}, {0.5f, 0.5f}, {3.25f, 1.75f}, {8.999f, 6.999f}, {4, 5}, {0.1f, 6.5f}};
  const cv::Mat f = linearImage<float>(8, 10);
  const cv::Mat d = linearImage<double>(8, 10);
  ReportCapture cap;
  for (const auto& p : pts) {
    const double expected = 2.0 * p[0] - 3.0 * p[1] + 7;
    EXPECT_NEAR(bilinearSample<float>(f, p[0], p[1]), expected, 1e-4) << p[0] << "," << p[1];
    EXPECT_NEAR(bilinearSample<double>(d, p[0], p[1]), expected, 1e-5) << p[0] << "," << p[1];
    EXPECT_NEAR(bilinearSampleClamped(f, p[0], p[1]), expected, 1e-4) << p[0] << "," << p[1];
  }
  EXPECT_TRUE(cap.empty());

  const cv::Mat m3 = (cv::Mat_<float>(3, 3) << 0, 1, 2, 3, 4, 5, 6, 7, 8);
  // The centre of the first four pixels: (0 + 1 + 3 + 4) / 4 = 2.
  EXPECT_EQ(bilinearSample<float>(m3, 0.5f, 0.5f), 2.f);
  EXPECT_EQ(bilinearSample<float>(m3, 1.f, 1.f), 4.f);
  // A view: rows are addressed through the view's own step.
  const cv::Mat big = linearImage<float>(20, 20);
  const cv::Mat view = big(cv::Rect(3, 4, 6, 5));
  // The view begins at column 3, row 4 of the big image, so the function is evaluated at (4.5,
  // 6.25), giving 9 - 18.75 + 7 = -2.75.
  EXPECT_FLOAT_EQ(bilinearSample<float>(view, 1.5f, 2.25f), 2.f * (3 + 1.5f) - 3.f * (4 + 2.25f) + 7);
}

TEST(CvUtilsSampling, ClampedSampleBlendsAlongTheOtherAxisOnTheLastColumnAndRow) {
  const cv::Mat m3 = (cv::Mat_<float>(3, 3) << 0, 1, 2, 3, 4, 5, 6, 7, 8);
  // Unlike bilinearSample, this one accepts points up to x < cols and y < rows. Past the last
  // column both column neighbours are the same pixel, so the fraction 0.5 has no effect.
  EXPECT_EQ(bilinearSampleClamped(m3, 2.5f, 0.f), 2.0);
  // Weights come from the unclamped indices: on the last column only the
  // row blend remains.
  EXPECT_DOUBLE_EQ(bilinearSampleClamped(m3, 2.f, 0.5f), 3.5);
  EXPECT_DOUBLE_EQ(bilinearSampleClamped(m3, 0.5f, 2.f), 6.5);
  EXPECT_DOUBLE_EQ(bilinearSampleClamped(m3, 2.75f, 2.75f), 8.0);
  const cv::Mat one = (cv::Mat_<float>(1, 1) << 42.f);
  EXPECT_EQ(bilinearSampleClamped(one, 0.5f, 0.5f), 42.0);
  // The result is the double blend, not rounded to float.
  const cv::Mat m2 = (cv::Mat_<float>(2, 2) << 0.1f, 0.2f, 0.3f, 0.4f);
  // The first weight is formed in float and only then widened, so it is not the double nearest
  // 0.7. The exact comparison below needs the same order of rounding as the sampler.
  const double a = static_cast<double>(1.f - 0.3f), b = 1 - a;
  EXPECT_EQ(bilinearSampleClamped(m2, 0.3f, 0.f), (a * 0.1f + b * 0.2f) * 1.0 + (a * 0.3f + b * 0.4f) * 0.0);
}

// Value = 3 * column - 2 * row + 5 (values stay well inside 16 bits).
cv::Mat rampS16(int rows, int cols, double ax, double ay, double c) {
  cv::Mat m(rows, cols, CV_16S);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<short>(y, x) = static_cast<short>(ax * x + ay * y + c);
  return m;
}

TEST(CvUtilsSampling, BicubicReproducesRampsAndPixels) {
  const cv::Mat xr = rampS16(6, 6, 1, 0, 0);  // value = column index
  float v1 = -1, v2 = -1;
  // The 4 x 4 neighbourhood starts one pixel before the point and ends two after it, so y = 1 is
  // the smallest row allowed.
  bicubicSample2(xr, xr, 1.5f, 1.f, v1, v2);
  EXPECT_EQ(v1, 1.5f);
  EXPECT_EQ(v2, 1.5f);

  const cv::Mat gx = rampS16(12, 16, 3, -2, 50);
  const cv::Mat gy = rampS16(12, 16, -1, 4, -20);
  ReportCapture cap;
  // The loops stay within 1 <= y < rows - 2 and 1 <= x < cols - 2, that is below 10 and 14 for
  // this 12 x 16 image, so no report may appear.
  for (float y = 1.f; y < 10.f; y += 0.37f) {
    for (float x = 1.f; x < 14.f; x += 0.61f) {
      bicubicSample2(gx, gy, x, y, v1, v2);
      EXPECT_NEAR(v1, 3.0 * x - 2.0 * y + 50, 2e-4) << x << "," << y;
      EXPECT_NEAR(v2, -1.0 * x + 4.0 * y - 20, 2e-4) << x << "," << y;
    }
  }
  // At whole coordinates the fractions are zero and the curve passes through the pixel itself,
  // which allows an exact comparison.
  for (int y = 1; y < 10; ++y) {
    for (int x = 1; x < 14; ++x) {
      bicubicSample2(gx, gy, static_cast<float>(x), static_cast<float>(y), v1, v2);
      EXPECT_EQ(v1, gx.at<short>(y, x));
      EXPECT_EQ(v2, gy.at<short>(y, x));
    }
  }
  EXPECT_TRUE(cap.empty());
}

TEST(CvUtilsSampling, BicubicUsesEachImagesOwnStride) {
  cv::RNG rng(7);
  cv::Mat a(10, 12, CV_16S), bigB(40, 50, CV_16S);
  rng.fill(a, cv::RNG::UNIFORM, -500, 500);
  rng.fill(bigB, cv::RNG::UNIFORM, -500, 500);
  const cv::Mat b = bigB(cv::Rect(7, 30, 12, 10));  // same size, wider stride, ends at the buffer's last row
  // The clone holds the same values with tightly packed rows. Using one image's stride for both
  // would read wrong pixels from the view and make the two results differ.
  const cv::Mat bCopy = b.clone();
  for (float y = 1.f; y < 7.9f; y += 0.45f) {
    for (float x = 1.f; x < 9.9f; x += 0.55f) {
      float va, vb, ra, rb;
      bicubicSample2(a, b, x, y, va, vb);
      bicubicSample2(a, bCopy, x, y, ra, rb);
      EXPECT_EQ(va, ra);
      EXPECT_EQ(vb, rb) << x << "," << y;
      // Swapping the images swaps the values.
      bicubicSample2(b, a, x, y, ra, rb);
      EXPECT_EQ(ra, vb);
      EXPECT_EQ(rb, va);
    }
  }
}

TEST(CvUtilsSampling, BadPointsAndImagesAreReportedAndGiveZero) {
  // Images allocated to the exact size: any read outside them shows under ASan.
  const cv::Mat f = linearImage<float>(4, 5);
  const cv::Mat d = linearImage<double>(4, 5);
  const cv::Mat s = rampS16(5, 6, 1, 1, 1);
  struct Pt {
    float x, y;
  };
  // For 4 rows and 5 columns, x = 4 and y = 3 are the first refused values, as no neighbour
  // follows them. NaN fails because any ordered comparison with it is false.
  const Pt bilinearBad[] = {{-0.5f, 1}, {1, -0.01f}, {4, 1}, {1, 3}, {kNaN, 1}, {1, kNaN}, {1e30f, 1}, {-1e30f, -1e30f}};
  for (const Pt& p : bilinearBad) {
    ReportCapture cap;
    EXPECT_EQ(bilinearSample<float>(f, p.x, p.y), 0.f) << p.x << "," << p.y;
    EXPECT_EQ(bilinearSample<double>(d, p.x, p.y), 0.0) << p.x << "," << p.y;
    EXPECT_TRUE(cap.contains("x >= 0 && y >= 0 && x < img.cols - 1 && y < img.rows - 1"));
  }
  const Pt clampedBad[] = {{5, 0}, {0, 4}, {-0.1f, 0}, {kNaN, kNaN}, {1e30f, 0}};
  for (const Pt& p : clampedBad) {
    ReportCapture cap;
    EXPECT_EQ(bilinearSampleClamped(f, p.x, p.y), 0.0) << p.x << "," << p.y;
    EXPECT_TRUE(cap.contains("x >= 0 && y >= 0 && x < img.cols && y < img.rows"));
  }
  // With 5 rows and 6 columns the valid range is 1 <= x < 4 and 1 <= y < 3.
  const Pt bicubicBad[] = {{0.9f, 2}, {2, 0.5f}, {4, 2}, {2, 3}, {kNaN, 2}, {-1e30f, 2}};
  for (const Pt& p : bicubicBad) {
    ReportCapture cap;
    // Starting from 9 shows that a refused call writes zeros instead of leaving the outputs as
    // they were.
    float v1 = 9, v2 = 9;
    bicubicSample2(s, s, p.x, p.y, v1, v2);
    EXPECT_EQ(v1, 0.f) << p.x << "," << p.y;
    EXPECT_EQ(v2, 0.f);
    EXPECT_TRUE(cap.contains("x >= 1 && y >= 1 && x < img1.cols - 2 && y < img1.rows - 2"));
  }

  // Every failed precondition is reported, not only the first.
  ReportCapture cap;
  EXPECT_EQ(bilinearSample<float>(emptyMat, 0.5f, 0.5f), 0.f);
  EXPECT_TRUE(cap.contains("!img.empty()"));
  EXPECT_TRUE(cap.contains("x >= 0 && y >= 0 && x < img.cols - 1 && y < img.rows - 1"));
  cap.clear();
  EXPECT_EQ(bilinearSampleClamped(emptyMat, 0.f, 0.f), 0.0);
  EXPECT_TRUE(cap.contains("!img.empty()"));
  EXPECT_TRUE(cap.contains("x >= 0 && y >= 0 && x < img.cols && y < img.rows"));
  cap.clear();
  EXPECT_EQ(bilinearSample<float>(d, 0.5f, 0.5f), 0.f);  // a double image read as float
  EXPECT_EQ(bilinearSample<double>(f, 0.5f, 0.5f), 0.0);
  EXPECT_EQ(bilinearSampleClamped(cv::Mat(3, 3, CV_8U, cv::Scalar(1)), 0.5f, 0.5f), 0.0);
  // The points are within range in all three calls, so each adds just one report, for the element
  // type.
  EXPECT_EQ(cap.count(), 3u);
  float v1 = 9, v2 = 9;
  cap.clear();
  bicubicSample2(s, emptyMat, 2, 2, v1, v2);
  EXPECT_TRUE(cap.contains("!img1.empty() && !img2.empty()"));
  EXPECT_TRUE(cap.contains("img1.size == img2.size"));
  EXPECT_EQ(v1, 0.f);
  cap.clear();
  bicubicSample2(s, rampS16(4, 6, 1, 1, 1), 0.5f, 2, v1, v2);  // outside and of another size
  EXPECT_TRUE(cap.contains("x >= 1 && y >= 1 && x < img1.cols - 2 && y < img1.rows - 2"));
  EXPECT_TRUE(cap.contains("img1.size == img2.size"));
  cap.clear();
  // (2, 2.5) is valid for the 5-row image, but a 4-row image allows only y < 2. The size check is
  // what keeps the second image from being read past its end.
  bicubicSample2(s, rampS16(4, 6, 1, 1, 1), 2, 2.5f, v1, v2);  // the second image is shorter
  EXPECT_TRUE(cap.contains("img1.size == img2.size"));
  EXPECT_EQ(v2, 0.f);
  cap.clear();
  cv::Mat s8(5, 6, CV_8U, cv::Scalar(3));
  bicubicSample2(s8, s8, 2, 2, v1, v2);  // bytes are not read as 16-bit values
  EXPECT_FALSE(cap.empty());
  EXPECT_EQ(v1, 0.f);
}

TEST(CvUtilsSampling, InterpolateVector) {
  const std::vector<double> v = {10, 20, 30};
  // A quarter of the way from 20 to 30.
  EXPECT_EQ(interpolateVector(v, 1.25f), 22.5);
  EXPECT_EQ(interpolateVector(v, 0.f), 10.0);
  EXPECT_NEAR(interpolateVector(v, 1.9999f), 29.999, 1e-9 + 1e-3);
  struct Case {
    std::vector<double> vec;
    float x;
    double expected;
  };
  // Out-of-range positions are reported but still give the nearest end element, with NaN treated
  // like a low position. The last index is itself out of range, as x must be below size - 1, so a
  // one-element vector has no unreported position. An empty vector gives 0.
  const Case bad[] = {
      {v, -1.f, 10.0}, {v, 2.f, 30.0}, {v, 1e30f, 30.0}, {v, kNaN, 10.0},
      {{}, 0.f, 0.0},  {{}, 5.f, 0.0}, {{7.0}, 0.f, 7.0}, {{7.0}, -3.f, 7.0},
  };
  for (const Case& c : bad) {
    ReportCapture cap;
    EXPECT_EQ(interpolateVector(c.vec, c.x), c.expected) << "size " << c.vec.size() << " x " << c.x;
    EXPECT_TRUE(cap.contains("x >= 0 && x < vec.size() - 1"));
  }
}

TEST(CvUtilsSampling, HistogramIndexStatistics) {
  double mean = -1, sd = -1;
  // Each bin index is a sample value and its content the number of such samples: four 1s and four
  // 3s. The mean is 16 / 8 = 2, and the squared deviations sum to 8, divided by n - 1 = 7.
  histMeanStdDev((cv::Mat_<float>(1, 4) << 0, 4, 0, 4), &mean, &sd);
  EXPECT_DOUBLE_EQ(mean, 2.0);
  EXPECT_DOUBLE_EQ(sd, std::sqrt(8.0 / 7.0));
  // A single sample has n - 1 = 0, and the deviation must come out as 0 rather than as a division
  // by zero.
  histMeanStdDev((cv::Mat_<float>(1, 2) << 0, 1), &mean, &sd);
  EXPECT_EQ(mean, 1.0);
  EXPECT_EQ(sd, 0.0);
  // Either output may be omitted.
  mean = -1;
  histMeanStdDev((cv::Mat_<float>(1, 3) << 1, 1, 1), &mean, nullptr);
  EXPECT_EQ(mean, 1.0);
  sd = -1;
  histMeanStdDev((cv::Mat_<float>(1, 3) << 1, 0, 1), nullptr, &sd);
  EXPECT_DOUBLE_EQ(sd, std::sqrt(2.0));
  // No non-zero bin: 0 / 0.
  histMeanStdDev(cv::Mat::zeros(1, 5, CV_32F), &mean, &sd);
  EXPECT_TRUE(std::isnan(mean));

  // Oracle: the sample statistics of the expanded samples.
  cv::RNG rng(3);
  for (int trial = 0; trial < 5; ++trial) {
    cv::Mat h(1, 64, CV_32F);
    std::vector<double> samples;
    for (int i = 0; i < h.cols; ++i) {
      // About one bin in four is filled, so most trials contain many gaps between occupied bins.
      int n = rng.uniform(0, 4) == 0 ? rng.uniform(0, 50) : 0;
      h.at<float>(i) = static_cast<float>(n);
      samples.insert(samples.end(), n, i);
    }
    // The scaling by n / (n - 1) below needs at least two samples.
    if (samples.size() < 2) continue;
    cv::Scalar m, s;
    cv::meanStdDev(samples, m, s);
    const double n = static_cast<double>(samples.size());
    histMeanStdDev(h, &mean, &sd);
    EXPECT_NEAR(mean, m[0], 1e-9);
    // cv::meanStdDev divides by n, so its result is scaled by sqrt(n / (n - 1)) to match the
    // sample deviation.
    EXPECT_NEAR(sd, s[0] * std::sqrt(n / (n - 1)), 1e-9);
  }

  ReportCapture cap;
  histMeanStdDev(cv::Mat(1, 4, CV_8U, cv::Scalar(2)), &mean, &sd);  // bytes are not read as floats
  EXPECT_FALSE(cap.empty());
  // A refused histogram sets both outputs to 0, which differs from the NaN mean of a valid
  // histogram without counts.
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(sd, 0.0);
}

}  // namespace
