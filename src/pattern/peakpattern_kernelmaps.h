// Map access shared by the scoring kernels: the usability checks of a
// working set, one-pixel gradient lookups and four-lane gathers.
#pragma once

#include "mrcore.h"

#include "peakpattern_optdata.h"
#include "peakpattern.h"
#include "simdquad.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace peakkernels {

// Plain pointers to the maps of one working set.
struct MapView {
  const cv::Mat* sx;
  const cv::Mat* sy;
  const cv::Mat* mag;
  int cols, rows;
};

inline MapView mapView(const OptData& d) {
  return {&d.sobel_x, &d.sobel_y, &d.magnitude, d.smoothedImg.cols, d.smoothedImg.rows};
}

// Base addresses and row steps of the maps the lane gathers read.
struct LaneMaps {
  const uchar* baseX;
  const uchar* baseY;
  const uchar* baseM;
  size_t stepX, stepY, stepM;
  cv::v_int64x2 vbaseX, vbaseY;  // the Sobel bases for the bicubic sampler
  cv::v_int32x4 vstepX, vstepY;
  // The Sobel maps share their row step and the magnitude map (when read)
  // has twice it: one 32-bit byte offset per lane serves all three (the
  // maps hold less than 2^31 bytes, see mapsUsable).
  bool oneStep;
};

inline LaneMaps laneMaps(const OptData& d, bool withMag = false) {
  LaneMaps l;
  l.baseX = d.sobel_x.data;
  l.baseY = d.sobel_y.data;
  l.stepX = d.sobel_x.step[0];
  l.stepY = d.sobel_y.step[0];
  l.vbaseX = broadcastData(d.sobel_x);
  l.vbaseY = broadcastData(d.sobel_y);
  l.vstepX = broadcastStep(d.sobel_x);
  l.vstepY = broadcastStep(d.sobel_y);
  l.baseM = withMag ? d.magnitude.data : nullptr;
  l.stepM = withMag ? d.magnitude.step[0] : 0;
  l.oneStep = l.stepY == l.stepX && (!withMag || l.stepM == 2 * l.stepX) && l.stepX < (size_t(1) << 30);
  return l;
}

// Smallest working size the kernels score: outside lanes are moved to
// (1, 1) and the bicubic sampler then reads rows and columns 0..3.
constexpr int kMinWorkSide = 4;

inline bool mapFits(const cv::Mat& m, int type, int cols, int rows) {
  return m.type() == type && m.dims == 2 && m.cols == cols && m.rows == rows && m.data != nullptr &&
         static_cast<uint64_t>(m.rows) * m.step[0] < (uint64_t(1) << 31);
}

// The working set can be scored: a scorable descriptor, Sobel maps of the
// working size (at least 4 x 4) addressable by 32-bit offsets, and weight
// sets covering the peaks. A working size below 4 x 4 gives 0 without a
// report here (the search preparation reports it once); the rest is
// reported.
inline bool mapsUsable(const OptData& d, bool withMag) {
  const int cols = d.smoothedImg.cols, rows = d.smoothedImg.rows;
  if (cols < kMinWorkSide || rows < kMinWorkSide) return false;
  if (!MR_CHECK(d.pDesc != nullptr)) return false;
  if (!MR_CHECK_SCORABLE(*d.pDesc)) return false;
  if (!MR_CHECK(mapFits(d.sobel_x, CV_16SC1, cols, rows) && mapFits(d.sobel_y, CV_16SC1, cols, rows)))
    return false;
  if (withMag && !MR_CHECK(mapFits(d.magnitude, CV_32FC1, cols, rows))) return false;
  return true;
}

inline bool weightsCover(const PeakPatternDescriptor& desc, const std::vector<float>& w,
                         const AlignedBuffer<FloatQuad>& wq) {
  return MR_CHECK(w.size() >= static_cast<size_t>(desc.pcount) &&
                  wq.size() >= static_cast<size_t>(desc.quadCount));
}

inline bool fineUsable(const OptData& d, const std::vector<float>& w, const AlignedBuffer<FloatQuad>& wq) {
  return mapsUsable(d, false) && weightsCover(*d.pDesc, w, wq);
}

// The compiled set belongs to the working set's descriptor: its quads and
// plain peaks add up to the descriptor's peak count.
inline bool setMatches(const PeakPatternDescriptor& desc, const CompiPeaks& set) {
  return MR_CHECK(set.compiQuadCount >= 0 && set.quads.size() >= static_cast<size_t>(set.compiQuadCount) &&
                  set.plainPeaks.size() + 4 * static_cast<size_t>(set.compiQuadCount) ==
                      static_cast<size_t>(desc.pcount));
}

// The two Sobel values at an integer pixel.
inline void gradientAt(const MapView& mv, int x, int y, short& gx, short& gy) {
  if (!(x >= 0 && y >= 0 && x < mv.sx->cols && y < mv.sy->rows)) {
    MR_REPORT("x >= 0 && y >= 0 && x < sobel_x.cols && y < sobel_y.rows");
    gx = gy = 0;
    return;
  }
  gx = mv.sx->ptr<short>(y)[x];
  gy = mv.sy->ptr<short>(y)[x];
}

// The same plus the magnitude; a magnitude below 150 gives (0, 0) and 1.
inline void gradientAtWithMag(const MapView& mv, int x, int y, short& gx, short& gy, float& m) {
  gradientAt(mv, x, y, gx, gy);
  m = (x >= 0 && y >= 0 && x < mv.mag->cols && y < mv.mag->rows) ? mv.mag->ptr<float>(y)[x] : 0.f;
  if (m < 150.f) {
    gx = gy = 0;
    m = 1.f;
  }
}

// The T at byte offset `offset` from base.
template <typename T>
CV_ALWAYS_INLINE T loadAt(const uchar* base, size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof(T));
  return v;
}

// Sobel values at four integer lane positions (all inside). The addresses
// are formed per lane in pointer width (from one 32-bit byte offset per
// lane when the maps share their step).
CV_ALWAYS_INLINE void gatherGradients(const LaneMaps& l, const cv::v_int32x4& ix, const cv::v_int32x4& iy,
                                      cv::v_float32x4& gx, cv::v_float32x4& gy) {
  if (l.oneStep) {
    // Inside lanes: y step + 2 x stays below the maps' 2^31 bytes.
    alignas(16) int o[4];
    cv::v_store_aligned(o, iy * l.vstepX + (ix + ix));
    const short a[4] = {loadAt<short>(l.baseX, o[0]), loadAt<short>(l.baseX, o[1]), loadAt<short>(l.baseX, o[2]),
                        loadAt<short>(l.baseX, o[3])};
    const short b[4] = {loadAt<short>(l.baseY, o[0]), loadAt<short>(l.baseY, o[1]), loadAt<short>(l.baseY, o[2]),
                        loadAt<short>(l.baseY, o[3])};
    gx = cv::v_cvt_f32(cv::v_load_expand(a));
    gy = cv::v_cvt_f32(cv::v_load_expand(b));
    return;
  }
  alignas(16) int xs[4], ys[4];
  cv::v_store_aligned(xs, ix);
  cv::v_store_aligned(ys, iy);
  short a[4], b[4];
  for (int k = 0; k < 4; ++k) {
    const size_t col = static_cast<size_t>(xs[k]) * sizeof(short);
    std::memcpy(&a[k], l.baseX + static_cast<size_t>(ys[k]) * l.stepX + col, sizeof(short));
    std::memcpy(&b[k], l.baseY + static_cast<size_t>(ys[k]) * l.stepY + col, sizeof(short));
  }
  gx = cv::v_cvt_f32(cv::v_int32x4(a[0], a[1], a[2], a[3]));
  gy = cv::v_cvt_f32(cv::v_int32x4(b[0], b[1], b[2], b[3]));
}

// Sobel values and magnitudes at four integer lane positions (all inside).
CV_ALWAYS_INLINE void gatherGradientsWithMag(const LaneMaps& l, const cv::v_int32x4& ix, const cv::v_int32x4& iy,
                                             cv::v_float32x4& gx, cv::v_float32x4& gy, cv::v_float32x4& m) {
  if (l.oneStep) {
    alignas(16) int o[4];
    cv::v_store_aligned(o, iy * l.vstepX + (ix + ix));
    const short a[4] = {loadAt<short>(l.baseX, o[0]), loadAt<short>(l.baseX, o[1]), loadAt<short>(l.baseX, o[2]),
                        loadAt<short>(l.baseX, o[3])};
    const short b[4] = {loadAt<short>(l.baseY, o[0]), loadAt<short>(l.baseY, o[1]), loadAt<short>(l.baseY, o[2]),
                        loadAt<short>(l.baseY, o[3])};
    gx = cv::v_cvt_f32(cv::v_load_expand(a));
    gy = cv::v_cvt_f32(cv::v_load_expand(b));
    // The magnitude map's step is twice the Sobel maps': its offsets double.
    m = cv::v_float32x4(loadAt<float>(l.baseM, 2 * static_cast<size_t>(o[0])),
                        loadAt<float>(l.baseM, 2 * static_cast<size_t>(o[1])),
                        loadAt<float>(l.baseM, 2 * static_cast<size_t>(o[2])),
                        loadAt<float>(l.baseM, 2 * static_cast<size_t>(o[3])));
    return;
  }
  alignas(16) int xs[4], ys[4];
  cv::v_store_aligned(xs, ix);
  cv::v_store_aligned(ys, iy);
  short a[4], b[4];
  float c[4];
  for (int k = 0; k < 4; ++k) {
    const size_t x = static_cast<size_t>(xs[k]), y = static_cast<size_t>(ys[k]);
    std::memcpy(&a[k], l.baseX + y * l.stepX + x * sizeof(short), sizeof(short));
    std::memcpy(&b[k], l.baseY + y * l.stepY + x * sizeof(short), sizeof(short));
    std::memcpy(&c[k], l.baseM + y * l.stepM + x * sizeof(float), sizeof(float));
  }
  gx = cv::v_cvt_f32(cv::v_int32x4(a[0], a[1], a[2], a[3]));
  gy = cv::v_cvt_f32(cv::v_int32x4(b[0], b[1], b[2], b[3]));
  m = cv::v_float32x4(c[0], c[1], c[2], c[3]);
}

// Cosine and sine of radians in lanes, one range reduction for both (the
// same values as cosF32x4 and sinF32x4).
inline void sinCosF32x4(const cv::v_float32x4& x, cv::v_float32x4& c, cv::v_float32x4& s) {
  using namespace cv;
  v_int32x4 j;
  v_float32x4 P, Q;
  simdquaddetail::cephesReduce(x, j, P, Q);
  const v_int32x4 zero = v_setzero_s32(), sign = v_setall_s32(INT32_MIN), two = v_setall_s32(2),
                  four = v_setall_s32(4);
  const v_int32x4 jp = j - two;
  const v_int32x4 cUseQ = (jp & two) == zero;
  const v_int32x4 cFlip = ((jp & four) == zero) & sign;
  c = v_reinterpret_as_f32(v_select(cUseQ, v_reinterpret_as_s32(Q), v_reinterpret_as_s32(P)) ^ cFlip);
  const v_int32x4 sUseQ = (j & two) == zero;
  const v_int32x4 sFlip = (((j & four) != zero) & sign) ^ (v_reinterpret_as_s32(x) & sign);
  s = v_reinterpret_as_f32(v_select(sUseQ, v_reinterpret_as_s32(Q), v_reinterpret_as_s32(P)) ^ sFlip);
}

#ifdef MR_SIMD_AVX2
// sinCosF32x4 in eight lanes: the same operations per lane, so the same
// values, bit for bit.
MR_TARGET_AVX2 CV_ALWAYS_INLINE void sinCosF32x8(__m256 x, __m256& c, __m256& s) {
  __m256 y = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  __m256i j = _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(y, _mm256_set1_ps(1.2732395f))),
                               _mm256_set1_epi32(1));
  j = _mm256_and_si256(j, _mm256_set1_epi32(~1));
  const __m256 zj = _mm256_cvtepi32_ps(j);
  y = _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(y, _mm256_mul_ps(zj, _mm256_set1_ps(0.78515625f))),
                                  _mm256_mul_ps(zj, _mm256_set1_ps(2.4187565e-4f))),
                    _mm256_mul_ps(zj, _mm256_set1_ps(3.7748951e-8f)));
  const __m256 z = _mm256_mul_ps(y, y);
  const __m256 P = _mm256_add_ps(
      _mm256_sub_ps(
          _mm256_mul_ps(
              _mm256_mul_ps(
                  _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(2.4433157e-5f), z),
                                                            _mm256_set1_ps(1.3887316e-3f)),
                                              z),
                                _mm256_set1_ps(4.1666646e-2f)),
                  z),
              z),
          _mm256_mul_ps(_mm256_set1_ps(0.5f), z)),
      _mm256_set1_ps(1.0f));
  const __m256 Q = _mm256_add_ps(
      _mm256_mul_ps(
          _mm256_mul_ps(
              _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-1.9515296e-4f), z),
                                                        _mm256_set1_ps(8.3321612e-3f)),
                                          z),
                            _mm256_set1_ps(1.6666655e-1f)),
              z),
          y),
      y);
  const __m256i zero = _mm256_setzero_si256(), sign = _mm256_set1_epi32(INT32_MIN), two = _mm256_set1_epi32(2),
                four = _mm256_set1_epi32(4);
  const __m256i jp = _mm256_sub_epi32(j, two);
  const __m256i cUseQ = _mm256_cmpeq_epi32(_mm256_and_si256(jp, two), zero);
  const __m256i cFlip = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(jp, four), zero), sign);
  c = _mm256_xor_ps(_mm256_blendv_ps(P, Q, _mm256_castsi256_ps(cUseQ)), _mm256_castsi256_ps(cFlip));
  const __m256i sUseQ = _mm256_cmpeq_epi32(_mm256_and_si256(j, two), zero);
  const __m256i sFlip =
      _mm256_xor_si256(_mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(j, four), zero), sign),
                       _mm256_and_si256(_mm256_castps_si256(x), sign));
  s = _mm256_xor_ps(_mm256_blendv_ps(P, Q, _mm256_castsi256_ps(sUseQ)), _mm256_castsi256_ps(sFlip));
}
#endif

}  // namespace peakkernels
