// Derivative filters and step edges along image rows; masked filters,
// morphological gradients, masked histogram equalisation and background
// removal; focus and edge-position measures on the Laplacian.
#pragma once

#include "mrcore.h"

#include <vector>

// ---------------------------------------------------------------------------
// Derivatives and step edges

// Two-tap backward difference along rows: dst(x, y) = img(x, y) - img(x - 1, y)
// as CV_32F with img's size and channel count; column 0 reads itself and
// gives 0. An empty img gives an empty result.
cv::Mat horizontalDiff(const cv::Mat& img);

// 1 x w kernel of the type: +value in columns 0 .. w/2 - 1, 0 in the middle,
// -value after it. An even w is reported and then refused by OpenCV's range
// check (an exception).
cv::Mat makeStepKernel(int w, int type, double value);

// Sum of the w/2 pixels left of each pixel minus the sum of the w/2 right of
// it (CV_32F, reflected border); an even w is reported and widened by one.
cv::Mat horizontalStepDerivative(const cv::Mat& img, int w);

// 1 where img(x - 1) > img(x + 1) along the row, else 0 (CV_32F).
cv::Mat positiveStepMask(const cv::Mat& img);

// Vertical filter with the caller's n floats as an n x 1 kernel centred on
// row n / 2 (reflected border). A null kernel or n < 1 is reported and gives
// an empty matrix.
cv::Mat filterColumnKernel(const cv::Mat& src, const float* kernel, int n, int ddepth);

// Horizontal Gaussian smoothing of each row on its own (width ksize, sigma 1).
// src and dst may be the same matrix.
void gaussianBlurRows(const cv::Mat& src, cv::Mat& dst, int ksize);

// Appends, row by row, the (x, y) with margin <= x < cols - margin whose value
// lies within 1e-4 of `value`. img must be CV_32FC1 (else reported, points
// unchanged); a negative margin counts as 0.
void findValuePoints(const cv::Mat& img, std::vector<cv::Point>& points, float value, int margin);

// In a CV_32FC1 image of zeros and ones, the places where a clean run of 30
// ones meets a clean run of 30 zeros along a row (points replaced). Candidates
// whose 30-pixel windows leave the image are skipped (reported once).
void findStepEdgePoints(const cv::Mat& img, std::vector<cv::Point>& points, int margin);

// ---------------------------------------------------------------------------
// Masked filters, morphology, equalisation, background

// Mean of the masked pixels in each ksize box (mask values weight the sum),
// as 8 bits; 0 where the box holds no mask value. ddepth is the type of the
// sums (with the source's channel count for a multi-channel source and a
// single-channel mask).
void maskedBoxMean(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mask, int ddepth, const cv::Size& ksize);

// Dilation minus erosion with the structuring element (outside neutral).
void morphologicalGradient(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel);
// ... with a ksize x ksize square of ones.
void morphologicalGradientSquare(const cv::Mat& src, cv::Mat& dst, int ksize);
// ... with a ksize x 1 column of ones.
void morphologicalGradientColumn(const cv::Mat& src, cv::Mat& dst, int ksize);

// Histogram equalisation whose mapping is learnt from the masked pixels only
// and applied to every pixel; an empty mask is plain cv::equalizeHist. A
// mask selecting nothing gives zeros; the masked form needs a CV_8UC1 src
// (else reported, dst untouched).
void equalizeHistMasked(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mask);

// img minus the background (saturated), the background first resized
// bilinearly to img's size when it differs.
cv::Mat subtractBackground(const cv::Mat& img, const cv::Mat& background);

// Zero matrix with one cv::circle drawn, the radius truncated toward zero. A
// radius that is not a finite int is reported and gives the zero matrix.
cv::Mat makeCircleMask(int rows, int cols, int type, const cv::Point& centre, double radius,
                       const cv::Scalar& colour, int thickness, int lineType, int shift);

// ---------------------------------------------------------------------------
// Focus and edge positions

// Variance of the (kernel size 1) Laplacian of the grey image over the mask
// (null: all pixels); the Laplacian is shared into *lapOut when given.
double laplacianVariance(const cv::Mat& img, const cv::Mat* mask, cv::Mat* lapOut);

// (row + column) / factor of the first largest (smallest) Laplacian value; a
// factor other than 1 first stretches the width by it (cubic) and uses the
// 3 x 3 Laplacian.
double maxLaplacianPosition(const cv::Mat& img, float factor);
double minLaplacianPosition(const cv::Mat& img, float factor);
