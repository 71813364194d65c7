// Lane-vector constants of the four-lane routines and the matcher, and the
// aligned buffer's allocation report.
#include "mrcore.h"

#include "simdquad.h"

#include <cmath>
#include <cstdio>

// These vectors are set by calls at start-up, and C++ leaves that order open between source files,
// so a global initialiser elsewhere must not read them.
const cv::v_float32x4 SIMD_F32_ZERO = cv::v_setall_f32(0.f);
const cv::v_float32x4 SIMD_F32_ONE = cv::v_setall_f32(1.f);
const cv::v_float32x4 SIMD_F32_1P5 = cv::v_setall_f32(1.5f);
const cv::v_float32x4 SIMD_F32_TWO = cv::v_setall_f32(2.f);
const cv::v_float32x4 SIMD_F32_2P5 = cv::v_setall_f32(2.5f);
// 180 / pi in single precision: one radian becomes 57.29578 degrees.
const cv::v_float32x4 SIMD_F32_RAD2DEG = cv::v_setall_f32(57.29578f);
const cv::v_int32x4 SIMD_S32_ZERO = cv::v_setall_s32(0);
const cv::v_int32x4 SIMD_S32_ONE = cv::v_setall_s32(1);
const cv::v_int32x4 SIMD_S32_TWO = cv::v_setall_s32(2);
const cv::v_int32x4 SIMD_S32_FOUR = cv::v_setall_s32(4);

// Same translation unit, so initialised in this order.
const double COS_RAMP_TOP = 2.0 / std::sqrt(5.0);
// Width of the cosine ramp from 0.5 up to its top: 0.894427 - 0.5 = 0.394427.
const double COS_RAMP_SPAN = COS_RAMP_TOP - 0.5;
const cv::v_float32x4 SIMD_F32_MAG_FLOOR = cv::v_setall_f32(150.f);
const cv::v_float32x4 SIMD_F32_HALF = cv::v_setall_f32(0.5f);
const cv::v_float32x4 SIMD_F32_COS_RAMP_SPAN = cv::v_setall_f32(static_cast<float>(COS_RAMP_SPAN));
const cv::v_float32x4 SIMD_F32_0P85 = cv::v_setall_f32(0.85f);

namespace simdquaddetail {

void reportAllocFailure(size_t count, size_t elementSize) {
  // A stack buffer, so the report needs no heap of its own after an allocation has failed. Two
  // 20-digit counts still fit: 46 + 40 characters.
  char text[128];
  std::snprintf(text, sizeof text, "aligned allocation failed: %zu elements of %zu bytes", count,
                elementSize);
  MR_REPORT(text);
}

}  // namespace simdquaddetail
