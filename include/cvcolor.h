// Grey, colour and single-plane conversions.
#pragma once

#include "mrcore.h"

// Grey version of src: 3 channels BGR->grey, 4 channels BGRA->grey (true).
// A 1-channel (or empty) src is assigned to dst, which then shares its pixels
// (false). Other channel counts are reported and leave dst untouched (false).
bool convertToGray(const cv::Mat& src, cv::Mat& dst);

// Three-channel BGR version of src: 4 channels BGRA->BGR and 1 channel
// grey->BGR (true); a 3-channel src is shared into dst (false); other channel
// counts are reported and leave dst untouched (false).
bool convertToBgr(const cv::Mat& src, cv::Mat& dst);

// Replaces img by cv::cvtColor(img, code); headers that shared the old buffer
// keep the old pixels. OpenCV's errors pass through.
void convertColor(cv::Mat& img, int code);

// Plane `index` of img as a new single-channel matrix; an empty matrix for an
// index outside [0, channels) or an empty image.
cv::Mat getChannel(const cv::Mat& img, int index);

// Plane 0 of img as a new single-channel matrix; empty for an empty image.
cv::Mat getFirstChannel(const cv::Mat& img);

// Full-saturation BGR rendering of an 8-bit hue plane (OpenCV's 0..179 hue).
// The value plane is 255 everywhere when `value` is null, else *value.
cv::Mat hueToBgr(const cv::Mat& hue, const cv::Mat* value);
