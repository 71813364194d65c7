// Grey-level statistics from histograms: the dominant grey level of a region
// (peak centroid, fullest adaptive bin) and statistics robust against the
// darkest or brightest pixels of an 8-bit image (whole bins cleared from one
// or both ends until at most a fraction of the pixels is left).
#pragma once

#include "mrcore.h"

#include <utility>

// ---------------------------------------------------------------------------
// Peak statistics

// Count-weighted mean bin of the peak of img's 256-bin histogram under mask
// (empty: whole image): the region around the first highest bin over which
// the bins stay >= ratio * peak. 0 when no pixel is counted.
float histPeakCentroid(const cv::Mat& img, cv::Mat mask, float ratio);

// Count of the fullest bin of an adaptive histogram of img under mask, and
// the mean and standard deviation (either pointer may be null) of all of
// img's pixels in that bin's value range [lo, lo + w):
//   range = max - min over the whole image, w0 = clamp(range / bins,
//   widthLimits), n = clamp(ceil(range / w0), countLimits), w = range / n.
// The histogram spans [trunc(min), trunc(max)) in n bins. An n below 1 is
// reported and gives 0 (mean and deviation 0). A constant image gives its
// pixel count with mean and deviation 0.
float dominantBinStats(const cv::Mat& img, cv::Mat mask, std::pair<int, int> widthLimits,
                       std::pair<int, int> countLimits, int bins, double* mean, double* stddev);

// Makes dst an 8-bit matrix of one element per whole block of block's size
// in the CV_8UC1 img (reported otherwise) and visits those blocks row by
// row; no statistic is computed yet, so every element is 0. An empty block
// is reported and gives an empty dst.
void blockGrid(const cv::Mat& img, cv::Mat& dst, const cv::Mat& block);

// ---------------------------------------------------------------------------
// Trimmed statistics. hist becomes the 256 x 1 CV_32F histogram of img over
// [0, 256) under mask (empty: whole image) with whole bins cleared, each
// taking its share of the counted pixels off `remaining` (from 1); the walk
// stops after the clearing that leaves ratio >= remaining. Empty bins are
// passed over.

// From bin 254 down to 1 (0 and 255 are never cleared).
void trimHistHigh(const cv::Mat& img, const cv::Mat& mask, cv::Mat& hist, float ratio);
// From bin 0 up to 253 (254 and 255 are never cleared).
void trimHistLow(const cv::Mat& img, const cv::Mat& mask, cv::Mat& hist, float ratio);
// From both ends (0 and 254) inwards, the smaller of the two current bins
// first (the high one on ties), until the ends meet.
void trimHistBoth(const cv::Mat& img, const cv::Mat& mask, cv::Mat& hist, float ratio);

// Mean and sample deviation of the grey level over the trimmed histogram:
// mode 1 bright end, 2 dark end, any other both ends. stdDev may be null.
// No counted pixel gives a NaN mean and a deviation of 0.
void trimmedMeanStdDev(const cv::Mat& img, const cv::Mat& mask, double* mean, double* stdDev, float ratio, int mode);

// Copy of mask (empty: 255 over img's size) with 0 wherever img's grey level
// fell in a bin cleared by trimHistHigh. img must be CV_8UC1 (else reported,
// empty result).
cv::Mat maskWithoutBrightTail(const cv::Mat& img, const cv::Mat& mask, float ratio);

// dst = 255 where img >= t, else 0, t being the darkest grey level trimHistLow
// leaves over the whole image (256 when it leaves none: all 0).
void thresholdBrightFraction(const cv::Mat& img, cv::Mat& dst, float ratio);

// img plus d = trunc(target - m) in the first channel (saturating), m the
// mean of img under mask (type 0), the both-ends trimmed mean (types 1, 2) or
// 0 (other types). d is 0 when the trimmed histogram counts no pixel, and is
// held to the int range.
cv::Mat shiftMeanTo(const cv::Mat& img, const cv::Mat& mask, double target, float ratio, int type);
