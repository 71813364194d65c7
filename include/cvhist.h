// One-dimensional histograms over a value range and lookup tables filled
// over a range of entries.
#pragma once

#include "mrcore.h"

// Histogram of img's first channel over [lo, hi) in histSize uniform bins:
// a histSize x 1 CV_32F matrix, bin k counting the pixels selected by mask
// (empty, or CV_8UC1 of img's size, non-zero selects) whose value v satisfies
// lo + k*w <= v < lo + (k+1)*w, w = (hi - lo) / histSize; a value equal to hi
// is not counted. When lo >= hi: a 1 x 1 CV_32SC1 matrix holding img's pixel
// count, whatever the mask. OpenCV's own checks of cv::calcHist apply (depth
// 8U, 16U or 32F; histSize > 0; mask type and size) and raise its errors.
cv::Mat calcHist1D(const cv::Mat& img, const cv::Mat& mask, int histSize, int lo, int hi);

// Writes `value` into a range of entries of a lookup table, never clearing
// the others. The table must be a continuous 8-bit matrix of 1 or 3 channels
// (entry i: byte i, or bytes 3i..3i+2); any other table is reported and left
// unchanged.
// - 1 channel: entries min(lo[0], hi[0]) .. max(lo[0], hi[0]), bounds
//   truncated toward zero (either order).
// - 3 channels: for i from trunc(min(lo[0..2])) to trunc(max(hi[0..2])),
//   channel c of entry i gets value when lo[c] <= i <= hi[c] (exact double
//   comparison, so 9 is not inside a lower bound of 9.7).
// Bounds are clipped to the table's entries, so nothing outside it is
// written; a NaN among the bounds read writes nothing.
void setLutRange(const cv::Scalar& lo, const cv::Scalar& hi, cv::Mat& lut, uchar value);
