// Colour images turned into single-channel maps for colour segmentation:
// green-to-blue ratios, distances to a reference colour on the HSV cone,
// unions of colour ranges; random channel pairs of pixels and scalar
// clamping.
#pragma once

#include "mrcore.h"

#include <map>
#include <utility>
#include <vector>

// (G - offset) / B per pixel of a BGR image, times scale, as rounded and
// saturated 8 bits; 0 where B is 0. Red is not used.
cv::Mat greenBlueRatio(const cv::Mat& bgr, float scale, float offset);

// (G - a * B * B + c) / B per pixel, times 255, as rounded and saturated
// 8 bits; 0 where B is 0. b is accepted but not used.
cv::Mat greenBlueModelRatio(const cv::Mat& bgr, float a, float b, float c);

// CV_32F map of hsvDistance from every pixel of a CV_8UC3 HSV image to the
// colour. Another type is reported and gives a zero map of hsv's size.
cv::Mat hsvDistanceMap(const cv::Mat& hsv, const cv::Vec3b& colour);

// hsvDistanceMap to reference's per-channel mean, each channel truncated to
// an integer and stored in 8 bits.
cv::Mat hsvDistanceToMeanOf(const cv::Mat& hsv, const cv::Mat& reference);

// hsvDistanceToMeanOf with hsv as its own reference.
cv::Mat hsvDistanceToMean(const cv::Mat& hsv);

// Lower and upper bound (both inclusive, per channel) of colour ranges; the
// labels only order the entries.
using ColourRanges = std::map<int, std::pair<cv::Scalar, cv::Scalar>>;

// CV_8U mask of img's size: 255 where a pixel lies in any of the ranges
// (OR of cv::inRange).
cv::Mat multiRangeMask(const cv::Mat& img, const ColourRanges& ranges);

// Appends min(count, pixels) points (channel 0, channel 1) of random pixels of
// a CV_8UC3 image (row, then column, drawn uniformly; repeats possible).
// rng is a copy: the caller's generator does not advance. Another type is
// reported and nothing is appended.
void sampleChannelPairs(const cv::Mat& img, std::vector<cv::Point>& samples, cv::RNG rng, int count);

// min(max(v, lo), hi) for each of the four elements.
cv::Scalar clampScalar(const cv::Scalar& s, int lo, int hi);
