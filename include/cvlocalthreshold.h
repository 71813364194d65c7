// Binary masks (255/0, CV_8U, of the input's size) from thresholds that adapt
// to an 8-bit grey image: per block, per row, per column profile; a mask of
// the pixels below a level; morphological opening.
#pragma once

#include "mrcore.h"

// Block-wise threshold t = mean + k * deviation of each blockW x blockH block
// (both ends of its histogram trimmed at ratio): mode 0 marks pixels above t,
// mode 1 pixels below it, any other mode leaves the mask 0. Whole blocks from
// the top-left corner, then the band of partial blocks below them, then a
// strip of blocks flush with the right edge (clipped at the bottom), which
// overlaps and recomputes the last block column. A side <= 0 is reported and
// gives a zero mask.
cv::Mat blockThreshold(const cv::Mat& img, int blockW, int blockH, float k, int mode, float ratio);
// blockThreshold with mode 0 (bright pixels).
cv::Mat blockThresholdBright(const cv::Mat& img, int blockW, int blockH, float k, float ratio);
// blockThreshold with mode 1 (dark pixels).
cv::Mat blockThresholdDark(const cv::Mat& img, int blockW, int blockH, float k, float ratio);

// Per row, 255 where a pixel is above fraction times the row's mean.
cv::Mat rowMeanThreshold(const cv::Mat& img, float fraction);

// Per row (as a one-row image), cv::adaptiveThreshold with the mean method,
// THRESH_BINARY, maximum 255, blockSize and c. OpenCV's errors pass through.
cv::Mat rowAdaptiveThreshold(const cv::Mat& img, int blockSize, int c);

// 255 where img(r, c) >= profile[c] * factor, else 0. img must be CV_8UC1
// and profile a continuous CV_64F matrix of at least cols values (else
// reported, zero mask).
cv::Mat profileThreshold(const cv::Mat& img, const cv::Mat& profile, float factor);

// dst = src where src < level, 0 elsewhere. dst may be src.
void maskHighlights(const cv::Mat& src, cv::Mat& dst, float level);

// Morphological opening in place: erode, then dilate, one iteration each,
// kernel anchored at its centre, constant border at the morphology's default
// value.
void openWithKernel(cv::Mat& img, const cv::Mat& kernel);
// openWithKernel with an a x a kernel of ones.
void openSquare(cv::Mat& img, int a);
