// The first include of every source of the library, the plug-in, the host
// and the tools, and of every library header before any OpenCV header.
//
// It brings in OpenCV's core and, immediately after it, installs the
// saturating double-to-float conversion as OpenCV's saturate_cast
// specialisation, so that OpenCV templates instantiated in our code (for
// example a float vector scaled by a double) saturate the same way. A
// specialisation has to be declared before the first use of its template;
// coming first in every source makes that hold for every header the source
// includes (tools/check_layering.sh checks both rules). Tests and benchmarks
// need it only before code of their own, which every library header they
// include already provides: they include it where they like, or not at all.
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
