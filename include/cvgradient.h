// Derivative images and gradient magnitude.
#pragma once

#include "mrcore.h"

#include <opencv2/core/hal/intrin.hpp>

// Per-pixel Euclidean length of two CV_16SC1 derivative images of equal size,
// as CV_32FC1. mag is written in place when it already is a CV_32FC1 matrix of
// that size, otherwise it is reallocated. Inputs of another type or of
// different sizes are reported and leave mag released (empty).
void sobelMagnitude(const cv::Mat& sobelX, const cv::Mat& sobelY, cv::Mat& mag);

// Eight magnitudes at once: lanes 0-3 go to lo, lanes 4-7 to hi. Each lane is
// sqrtf(float(x*x + y*y)) with the sum of squares taken as an unsigned 32-bit
// value, so the single pair (-32768, -32768) gives sqrtf(2^31) like every
// other pair gives its root.
inline void sobelMagnitude8(const cv::v_int16x8& x, const cv::v_int16x8& y,
                            cv::v_float32x4& lo, cv::v_float32x4& hi) {
  cv::v_int32x4 xx0, xx1, yy0, yy1;
  cv::v_mul_expand(x, x, xx0, xx1);
  cv::v_mul_expand(y, y, yy0, yy1);
  // The only sum that does not fit int32 is 2^31, which wraps to INT32_MIN and
  // converts to -2^31 exactly; its absolute value is the true sum.
  lo = cv::v_sqrt(cv::v_abs(cv::v_cvt_f32(xx0 + yy0)));
  hi = cv::v_sqrt(cv::v_abs(cv::v_cvt_f32(xx1 + yy1)));
}

// Derivative of the grey version of src. dx and dy select the derivative in
// each direction: 0 none, +-1 the two-tap difference, |d| >= 3 (odd) the Sobel
// first derivative with kernel size |d|. With both, the result is the
// gradient magnitude. absolute takes |derivative| for a single direction.
// ddepth is CV_8U, CV_16U, CV_32F or CV_64F (negative: src's depth); 8- and
// 16-bit outputs are scaled so that a magnitude of 128 times the kernel gain
// maps to the top of the range. OpenCV's filter errors pass through.
void computeGradient(const cv::Mat& src, cv::Mat& dst, int dx, int dy, bool absolute,
                     int ddepth);
