// Internal conversion helpers of the toolkit sources.
#pragma once

#include "mrcore.h"

#include <climits>
#include <cmath>

namespace quib_base {
namespace detail {

// Truncation toward zero that never overflows: values beyond the int range
// saturate, NaN gives 0.
inline int truncToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace detail
}  // namespace quib_base
