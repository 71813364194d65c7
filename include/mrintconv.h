// Float-to-integer conversions that are defined for every input, and the
// modulo that always lands in [0, period).
//
// A plain static_cast of NaN or of a value outside the target range is
// undefined behaviour. The code base relies on two defined meanings, kept
// apart by name:
//   truncSaturating - toward zero, clamped to the range, NaN gives 0;
//   truncHardware   - what the x86 conversion instruction gives: toward zero,
//                     NaN and every value outside the int range give INT_MIN.
#pragma once

#include <climits>
#include <cmath>
#include <type_traits>

namespace mrint {

// Truncation toward zero; values beyond the int range saturate, NaN gives 0.
inline int truncSaturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// The same for 64-bit integers.
inline long long truncSaturating64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return LLONG_MAX;
  if (v <= -9.2233720368547758e18) return LLONG_MIN;
  return static_cast<long long>(v);
}

// Truncation toward zero with the hardware's answer for the rest: NaN and
// values that do not fit in an int (after truncation) give INT_MIN.
inline int truncHardware(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
  return static_cast<int>(v);
}

// value mod period in [0, period), for a positive period (a true modulo:
// negative values wrap as well).
template <typename Int>
inline Int positiveModulo(Int value, Int period) {
  static_assert(std::is_integral<Int>::value && std::is_signed<Int>::value, "signed integers only");
  const Int r = value % period;
  return r < 0 ? r + period : r;
}

}  // namespace mrint
