// Illumination normalisation: radial and angular brightness correction,
// local contrast and range normalisation, and safe element-wise division.
#pragma once

#include "mrcore.h"

// src divided by the weighted mean brightness at each pixel's distance from
// center (a radial profile of bins about one pixel wide, read linearly) and
// multiplied by target; a pixel whose profile value is 0 becomes 0. src is
// CV_32FC1, weightMat empty (weight 1) or CV_32FC1 of src's size, center
// finite and within 2^24 pixels of the image corners; otherwise the call is
// reported and gives an empty matrix.
cv::Mat normalizeRadialIllumination(const cv::Mat& src, const cv::Point2f& center, const cv::Mat& weightMat,
                                    float target);

// img(y, x) *= scales[k], k the integer part of angleIdx(y, x). img is
// CV_32FC1 (a view is fine), angleIdx CV_32FC1 of at least img's size,
// scales a continuous CV_32FC1 row or column; otherwise the call is reported
// and img is left unchanged. Pixels whose index is not in [0, n) keep their
// value.
void scaleByAngleBin(cv::Mat& img, const cv::Mat& scales, const cv::Mat& angleIdx);

// Maps each CV_8UC1 pixel's (2 * halfWin + 1)^2 window to targetMean and
// targetStd (integral images); a band of halfWin pixels along the edges keeps
// the source values and a flat window gives 0. Returns false, touching
// nothing, for halfWin < 0, another type, or a window not smaller than both
// sides of src.
bool normalizeLocalContrast(const cv::Mat& src, cv::Mat& dst, int halfWin, double targetMean, double targetStd);

// dst = (src - mean) / deviation within mask, converted to rtype, and 0
// outside the mask. Returns false, leaving dst untouched, when the deviation
// is below 1e-5f (a constant or empty image).
bool standardizeMasked(const cv::Mat& src, cv::Mat& dst, int rtype, const cv::Mat& mask);

// img's masked range [min, max] stretched linearly to [lo, hi], saturated to
// img's type; a zero range gives lo.
cv::Mat stretchToRange(const cv::Mat& img, double lo, double hi, const cv::Mat& mask);

// Each row divided by its maximum (saturated to img's type); a row whose
// maximum is 0 becomes 0.
cv::Mat normalizeRowsByMax(const cv::Mat& img);

// img(r, c) = img(r, c) * gains[c], truncated and saturated to 0..255. img is
// CV_8UC1 and gains a continuous CV_64FC1 of at least cols values; otherwise
// the call is reported and img is left unchanged.
void applyColumnGains(cv::Mat& img, const cv::Mat& gains);

// a / b element-wise where each element of b below 1e-7 is first replaced by
// a's element there; a zero divisor gives 0. So those elements become 1, or
// 0 where a is 0 too. OpenCV raises its error for mismatched a and b.
cv::Mat safeDivide(const cv::Mat& a, const cv::Mat& b);

// s / b element-wise where each element of b below 1e-7 is first replaced by
// s; a zero divisor (s = 0) gives 0.
cv::Mat safeDivide(double s, const cv::Mat& b);

// img becomes a single-channel CV_32F image (its first channel) whose mean in
// every whole-degree sector about centre is target. Sectors no pixel covers
// are left as they are. weights is empty (weight 1) or CV_32FC1 of img's
// size; binWidth must give 360 bins (floor(360 / binWidth)). Otherwise, or
// for a non-finite centre, the call is reported and img is left unchanged.
void equalizeAngularIllumination(cv::Mat& img, cv::Mat weights, const cv::Point2f& centre, float binWidth,
                                 float target);

// Scales a CV_32FC1 img sector by sector so that its weighted angular means
// about centre follow those of reference (same size and type). weights is
// CV_32FC1 of img's size and binWidth must give 360 bins; otherwise the call
// is reported and img is left unchanged.
void matchAngularIllumination(cv::Mat& img, const cv::Mat& weights, const cv::Point2f& centre, float binWidth,
                              const cv::Mat& reference);

// Scales img by safeDivide(tarHist, hist) at each pixel's whole-degree angle
// in angMat (scaleByAngleBin). hist and tarHist are CV_32FC1 rows of one
// size; otherwise the call is reported and img is left unchanged. centre and
// binWidth are not used.
void applyHistRatio(cv::Mat& img, const cv::Mat& hist, const cv::Point2f& centre, float binWidth,
                    const cv::Mat& tarHist, const cv::Mat& angMat);
