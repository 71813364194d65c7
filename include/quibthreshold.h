// Binary thresholding of 8-bit grey images with a given threshold or one
// chosen from the grey-level histogram, optionally over a mask only.
//
// Method codes: 0 fixed, 2 cumulative share, 3 cumulative count, 4 Otsu,
// 8 fuzzy entropy; any other value below 100 behaves as 0. Adding 100 selects
// the same method with inverted output.
#pragma once

#include "mrcore.h"

#include <vector>

namespace quib_base {

// dst = 255 where src > value, else 0 (inverted for methods >= 100), over the
// whole image; returns value, the threshold used. A mask (CV_8UC1, src's size,
// 255 inside; empty = none) restricts only the histogram. A threshold rule
// whose target is never reached gives -1 (every pixel 255, 0 when inverted).
// A src that is not a non-empty CV_8UC1 image, a mask of another size or type,
// or a NaN thresh is reported and gives -1 with an empty dst.
int thresholdImage(const cv::Mat& src, cv::Mat& dst, double thresh, int method, cv::Mat mask = cv::Mat());

// thresholdImage with the first threshold of the list; an empty list gives 0
// and leaves dst untouched.
int thresholdImageByList(const cv::Mat& src, cv::Mat& dst, std::vector<double> thresholds, int method,
                         cv::Mat mask = cv::Mat());

// 256-bin CV_32F histogram (256 x 1) of channel 0 over [0, 256); total is the
// pixel count (rows*cols, or sum(mask)/255 with a mask).
void calcGrayHist(const cv::Mat& src, cv::Mat& hist, int& total, const cv::Mat& mask);

// Threshold from a 256-bin CV_32F histogram: type 3 first bin whose running
// count reaches x; type 2 first bin whose running share reaches x (0..1);
// type 4 Otsu; type 8 fuzzy entropy; other types trunc(x). -1 when no bin
// qualifies (also for an empty histogram with types 2 and 4).
int getThresFromHist(const cv::Mat& hist, int total, double x, int type);

// Huang's fuzzy-entropy threshold of a 256-bin CV_32F histogram. With at
// most two occupied levels next to each other, or one, the lowest occupied
// level; 0 for an empty histogram.
int getFuzzyEntropyThres(const cv::Mat& hist);

}  // namespace quib_base
