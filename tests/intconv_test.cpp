// The two float-to-int conversions and the positive modulo.
#include "mrintconv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One input with the result expected from each conversion; the two columns differ for values of
// 2^31 and above and for NaN.
struct ConvCase {
  double v;
  int saturating;
  int hardware;
};

TEST(IntConv, SaturatingAndHardwareDifferOnlyOutsideTheRange) {
  const ConvCase cases[] = {
      {0.0, 0, 0},
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {2147483647.0, INT_MAX, INT_MAX},
      {2147483647.9, INT_MAX, INT_MAX},  // truncates into the range
      {2147483648.0, INT_MAX, INT_MIN},
      {-2147483648.0, INT_MIN, INT_MIN},
      {-2147483648.9, INT_MIN, INT_MIN},  // truncates into the range
      {-2147483649.0, INT_MIN, INT_MIN},
      {1e300, INT_MAX, INT_MIN},
      {kInf, INT_MAX, INT_MIN},
      {-kInf, INT_MIN, INT_MIN},
      {kNaN, 0, INT_MIN},
  };
  // Values too far below the range can't tell the conversions apart, since both give INT_MIN.
  for (const ConvCase& c : cases) {
    EXPECT_EQ(mrint::truncSaturating(c.v), c.saturating) << c.v;
    EXPECT_EQ(mrint::truncHardware(c.v), c.hardware) << c.v;
  }
}

TEST(IntConv, HardwareMatchesTheFloatBoundaries) {
  // Floats next to 2^31 are 128 (below) and 256 (above) apart.
  EXPECT_EQ(mrint::truncHardware(2147483520.f), 2147483520);
  EXPECT_EQ(mrint::truncHardware(2147483648.f), INT_MIN);
  EXPECT_EQ(mrint::truncHardware(-2147483648.f), INT_MIN);
  // INT_MIN here marks a value out of range, while for -2^31 just above it is the exact result;
  // the caller can't distinguish them.
  EXPECT_EQ(mrint::truncHardware(-2147483904.f), INT_MIN);
  EXPECT_EQ(mrint::truncHardware(-2147483520.f), -2147483520);
}

TEST(IntConv, Saturating64) {
  EXPECT_EQ(mrint::truncSaturating64(-3.7), -3);
  // 1e19 lies beyond 2^63, about 9.22e18, so it is clamped to the limit.
  EXPECT_EQ(mrint::truncSaturating64(1e19), LLONG_MAX);
  EXPECT_EQ(mrint::truncSaturating64(-1e19), LLONG_MIN);
  EXPECT_EQ(mrint::truncSaturating64(kNaN), 0);
}

TEST(IntConv, PositiveModuloWrapsNegativesIntoThePeriod) {
  EXPECT_EQ(mrint::positiveModulo(7, 5), 2);
  // The C++ remainder takes the dividend's sign: -7 % 5 is -2, and adding the period gives 3.
  EXPECT_EQ(mrint::positiveModulo(-7, 5), 3);
  // A remainder of 0 must stay 0 and not become 5.
  EXPECT_EQ(mrint::positiveModulo(-5, 5), 0);
  EXPECT_EQ(mrint::positiveModulo(INT_MIN, 3600), 2752);  // -2147483648 = -596524 * 3600 + 2752
  // The dividend doesn't fit an int, hence the 64-bit type; its remainder of -1600 becomes 2000.
  EXPECT_EQ(mrint::positiveModulo<int64_t>(-7000000000LL, 3600), 2000);
}

}  // namespace
