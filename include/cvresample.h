// Resampling of images and 1-D profiles, a row second-difference filter,
// block reduction and in-place type conversion.
#pragma once

#include "mrcore.h"

#include <vector>

// Downscales a single-channel image to dsize by summing the source over each
// output cell (interpolated on its CV_64F integral image): a cell is
// (W' + 1) / w by (H' + 1) / h source pixels, W' x H' being the source after
// any upscaling in one direction, and the last cells end just short of the
// far edges. The result is CV_64F and holds sums, not means. When dsize is at
// least the source size in both directions the result is a bilinear resize
// of img's type. An empty or multi-channel img or a non-positive dsize is
// reported and gives an empty matrix.
cv::Mat resizeBySum(const cv::Mat& img, const cv::Size& dsize);

// CV_32F image of width 2 * cols - 1: even columns 2k are source column k, odd
// columns the mean of their neighbours. Empty for an empty img.
cv::Mat stretchWidth2x(const cv::Mat& img);

// dst = the median of each row of src with aperture ksize (cv::medianBlur of
// the row alone). src and dst may be the same matrix. OpenCV's errors (a bad
// ksize for the depth) pass through.
void medianBlurRows(const cv::Mat& src, cv::Mat& dst, int ksize);

// Linear interpolation at pos in n float samples taken every step units;
// positions at or beyond the last sample give the last sample. n < 1 or a
// null array gives 0; a negative or NaN pos, or a step that is not positive,
// is reported and gives values[0].
float interpolateAt(const float* values, int n, float step, float pos);

// count samples of vec at evenly spaced positions from `from` to `to`
// (interpolateVector); the last is vec's last element when `to` is its last
// index. The loop stops at the first position reaching `to`. count <= 0 gives
// an empty vector; an empty vec is reported and gives count zeros.
std::vector<double> resampleVector(const std::vector<double>& vec, float from, float to, int count);

// For i = 0..n-1 the first smallest value of signal within halfWin of
// floor(i * (m - 1) / n) (m the signal's length): its index goes to idx[i],
// its value to dst (1 x (n + 1) CV_32F, dst[n] = dst[0]). The signal is a
// continuous CV_32FC1 row or column. An empty or other signal, n < 1 or
// halfWin < 0 is reported and leaves dst and idx empty.
void sampleMinima(const cv::Mat& signal, cv::Mat& dst, std::vector<int>& idx, int n, int halfWin);

// Filters a one-row signal with the zero-sum second-difference kernel of
// ksize 1, 3, 5, 7 or 9 (ksize + 2 taps, reflect-101 border). More than one
// row is reported and filtered row by row; another ksize is reported ("0")
// and OpenCV then raises its error for the empty kernel.
void rowLaplacian(const cv::Mat& src, cv::Mat& dst, int ddepth, int ksize);

// One value per whole block (cv::REDUCE_SUM, _AVG, _MAX or _MIN in src's
// depth; integer means are rounded per stage): dst is floor(rows / height) x
// floor(cols / width). Partial blocks at the right and bottom are ignored.
// A block side <= 0 or an image without a whole block gives false with dst
// released; OpenCV rejects unsupported operation and depth pairs.
bool blockReduce(const cv::Mat& src, cv::Mat& dst, const cv::Size& blockSize, int reduceOp);

// m converted to rtype (saturating); m then refers to the new data and
// headers that shared the old data keep it.
void convertInPlace(cv::Mat& m, int rtype);
