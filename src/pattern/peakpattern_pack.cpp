// Accuracy codes and the coarse-step rule of the search parameters.
#include "mrcore.h"

#include "peaksearch.h"

#include "brakkenmodule.h"

int accLevelToCode(int accLevel) {
  switch (accLevel) {
    case 0:
      return 0x11;
    case 1:
      return 0x12;
    case 2:
      return 0x22;
    case 3:
      return 0x23;
    case 4:
      return 0x44;
    default:
      return 0;
  }
}

int getCoarseStep(int code, int maxStep) {
  const int n = code & 0xF;
  if (n >= 4) return std::min(2, maxStep);
  if (n == 3) return brakken::clamp(2, maxStep / 2, maxStep);
  // maxStep - 2 and - 1 in 64 bits: INT_MIN must not wrap.
  if (n == 2) return brakken::clamp(4, static_cast<int>(std::max<long long>(INT_MIN, maxStep - 2LL)), maxStep);
  return brakken::clamp(8, static_cast<int>(std::max<long long>(INT_MIN, maxStep - 1LL)), maxStep);
}
