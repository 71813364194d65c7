// First include of every library source and header.
//
// It brings in OpenCV's core and, immediately after it, installs the
// saturating double-to-float conversion as OpenCV's saturate_cast
// specialisation, so that OpenCV templates instantiated in our sources (for
// example a float vector scaled by a double) saturate the same way.
//
// It also holds brakken::clamp, which every family uses.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>

namespace cv {
template <>
inline float saturate_cast<float>(double v) {
  if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(v);  // NaN stays NaN
}
}  // namespace cv

// Double to float: FLT_MAX / -FLT_MAX beyond the float range, infinities
// saturate, NaN stays NaN, otherwise rounded to the nearest float.
inline float saturateToFloat(double v) { return cv::saturate_cast<float>(v); }

namespace brakken {

// min(hi, max(lo, v)) with the standard max and min: when lo > hi the result
// is hi, and a NaN v gives lo. Unlike std::clamp, lo > hi is allowed.
template <typename T>
inline T clamp(T v, T lo, T hi) {
  return std::min(hi, std::max(lo, v));
}

}  // namespace brakken

#include "mrreport.h"
