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

// The same for 64-bit integers.
inline long long truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return LLONG_MAX;
  if (v <= -9.2233720368547758e18) return LLONG_MIN;
  return static_cast<long long>(v);
}

}  // namespace detail
}  // namespace quib_base
