// What every part of the image library shares about images: the process-wide
// empty matrix and zero scalar, sub-pixel samplers, vector interpolation,
// histogram index statistics, small matrix and size tests, and the region
// crop with zero padding.
#pragma once

#include "mrcore.h"

#include <vector>

// Process-wide empty matrix (no rows, columns or data) and zero scalar. They
// are created by the library's static initialisation and only read after it:
// no static initialiser may read them. Functions return emptyMat (or a copy)
// when they have no image to give and pass it as "no mask"; drawing code takes
// a colour equal to zeroScalar as "no colour chosen".
extern const cv::Mat emptyMat;
extern const cv::Scalar zeroScalar;

// Two floats, start then end.
struct FloatRange {
  float start;
  float end;
  FloatRange() : start(0.f), end(0.f) {}
  FloatRange(float s, float e) : start(s), end(e) {}
};

// True when the widths or the heights differ.
inline bool sizeNotEqual(const cv::Size& a, const cv::Size& b) { return a.width != b.width || a.height != b.height; }

// (n & (n - 1)) == 0, so 0 counts as a power of two. Computed unsigned so
// that INT_MIN does not overflow.
inline bool isPowerOfTwo(int n) {
  unsigned u = static_cast<unsigned>(n);
  return (u & (u - 1u)) == 0u;
}

// True when the CV_64F matrix has 1 on its diagonal and 0 elsewhere (compared
// exactly; NaN fails). A 2x3 affine [1 0 0; 0 1 0] is an identity. Another
// element type is reported and gives false; an empty matrix gives true.
bool isIdentity(const cv::Mat& m);

// ---------------------------------------------------------------------------
// Interpolation kernels

// (a*r0[i] + b*r0[j])*c + (a*r1[i] + b*r1[j])*d in double: a, b weight the
// columns i, j; c, d the rows r0, r1.
template <typename T>
inline double bilinearInterp(const T* r0, const T* r1, int i, int j, double a, double b, double c, double d) {
  return (a * r0[i] + b * r0[j]) * c + (a * r1[i] + b * r1[j]) * d;
}

// Catmull-Rom cubic (a = -0.5) through p0..p3 at fraction t between p1 and p2,
// given t^3, t^2 and t. Coefficients in float, the polynomial in double.
inline float cubicInterp(float p0, float p1, float p2, float p3, double t3, double t2, double t) {
  float k3 = -p0 / 2 + 1.5f * p1 - 1.5f * p2 + p3 / 2;
  float k2 = p0 - 2.5f * p1 + 2 * p2 - p3 / 2;
  float k1 = -p0 / 2 + p2 / 2;
  return static_cast<float>(k3 * t3 + k2 * t2 + k1 * t + p1);
}

// cubicInterp along each of four CV_16S rows at columns c0..c3 with the x
// powers, then once across the four results with the y powers.
inline float bicubicInterp(const short* r0, const short* r1, const short* r2, const short* r3, int c0, int c1,
                           int c2, int c3, double tx3, double tx2, double tx, double ty3, double ty2, double ty) {
  float v0 = cubicInterp(r0[c0], r0[c1], r0[c2], r0[c3], tx3, tx2, tx);
  float v1 = cubicInterp(r1[c0], r1[c1], r1[c2], r1[c3], tx3, tx2, tx);
  float v2 = cubicInterp(r2[c0], r2[c1], r2[c2], r2[c3], tx3, tx2, tx);
  float v3 = cubicInterp(r3[c0], r3[c1], r3[c2], r3[c3], tx3, tx2, tx);
  return cubicInterp(v0, v1, v2, v3, ty3, ty2, ty);
}

// ---------------------------------------------------------------------------
// Samplers. Each reports a failed precondition; a point outside its bounds,
// an empty or wrongly typed image then gives 0 and nothing is read.

// Bilinear value of a single-channel image of element type T (float for
// CV_32F, double for CV_64F) at (x, y); needs 0 <= x < cols - 1 and
// 0 <= y < rows - 1.
namespace cvutilsdetail {
// Reports why bilinearSample refused (img, x, y) for element type `type`.
void reportBilinearSample(const cv::Mat& img, float x, float y, int type);
}  // namespace cvutilsdetail

template <typename T>
inline T bilinearSample(const cv::Mat& img, float x, float y) {
  // One test on the fast path; the reports live out of line.
  if (!(img.type() == cv::traits::Type<T>::value && x >= 0 && y >= 0 && x < img.cols - 1 && y < img.rows - 1 &&
        img.data != nullptr)) {
    cvutilsdetail::reportBilinearSample(img, x, y, cv::traits::Type<T>::value);
    return T(0);
  }
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  int x1 = x0 + 1, y1 = y0 + 1;
  double a = static_cast<double>(static_cast<float>(x1) - x), b = 1.0 - a;
  double c = static_cast<double>(static_cast<float>(y1) - y), d = 1.0 - c;
  return static_cast<T>(bilinearInterp(img.ptr<T>(y0), img.ptr<T>(y1), x0, x1, a, b, c, d));
}

// Bilinear value of a CV_32FC1 image at (x, y) for 0 <= x < cols and
// 0 <= y < rows; the right and lower neighbours are clamped to the last
// column and row (the weights come from the unclamped indices). Not rounded
// to float.
double bilinearSampleClamped(const cv::Mat& img, float x, float y);

// Catmull-Rom bicubic value of each of two CV_16SC1 images of one size at
// (x, y), from the 4x4 block of rows y0-1..y0+2 and columns x0-1..x0+2;
// needs 1 <= x < cols - 2 and 1 <= y < rows - 2. Each image is addressed with
// its own row stride. On a failed precondition both values are 0.
void bicubicSample2(const cv::Mat& img1, const cv::Mat& img2, float x, float y, float& value1, float& value2);

// Linear interpolation between vec[i] and vec[i + 1], i = trunc(x); needs
// 0 <= x < size - 1. Outside that the nearer end value is returned (after a
// report); an empty vector gives 0 and a one-element vector its element.
double interpolateVector(const std::vector<double>& vec, float x);

// Weighted mean and sample standard deviation of the bin index of a one-row
// CV_32F histogram; either output may be null. Counts are whole numbers: the
// running count is truncated after each bin. No non-zero bin gives NaN.
void histMeanStdDev(const cv::Mat& hist, double* mean, double* stdDev);

// ---------------------------------------------------------------------------
// Region crop

// The rectangle `roi` of `img`, always roi.height x roi.width of img's type:
// - inside the image (far edges may touch it): a view sharing img's pixels;
// - otherwise a new zero image with the overlapping part copied in
//   (all zero when the rectangle misses the image);
// - a negative width or height, a non-2-D image or an allocation failure is
//   reported and gives an empty matrix. Never throws.
// Callers that must not alter img compare data pointers and clone first.
cv::Mat cropRoi(const cv::Mat& img, const cv::Rect& roi);
