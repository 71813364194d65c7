#pragma once
// Command-line numbers of the hub tools: the whole argument must be a finite
// number, else the option is a usage error.
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace numarg {

inline bool parseDouble(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace numarg
