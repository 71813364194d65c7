// First include of every library source and header.
//
// It brings in OpenCV's core and, immediately after it, installs the
// saturating double-to-float conversion as OpenCV's saturate_cast
// specialisation, so that OpenCV templates instantiated in our sources (for
// example a float vector scaled by a double) saturate the same way.
#pragma once

#include <opencv2/core.hpp>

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

#include "mrreport.h"
