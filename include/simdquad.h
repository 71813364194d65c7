// Four-lane building blocks of the pattern matcher: 16-byte aligned buffers of
// four-lane groups (weights, peaks, compiled peaks), lane-vector constants,
// and small routines on OpenCV's 128-bit universal intrinsics: image address
// gathers, a four-lane Catmull-Rom cubic, bicubic samplers of CV_16S images
// (one map, or two with one row step), lane blends, a lane count, degrees to
// radians, and Cephes sine and cosine; and the pair sampler's eight-lane form
// for CPUs with AVX2, asked at run time.
//
// The routines take no locks, allocate nothing and check no bounds.
#pragma once

#include "mrcore.h"

#include <opencv2/core/hal/intrin.hpp>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

// ---------------------------------------------------------------------------
// Element types: lane vector k of a quad is lane[k][0..3].

// Four floats (weights or coefficients).
struct alignas(16) FloatQuad {
  float lane[1][4];
  cv::v_float32x4 get() const { return cv::v_load_aligned(lane[0]); }
  void set(const cv::v_float32x4& v) { cv::v_store_aligned(lane[0], v); }
};

// Four peaks in lanes: x, y, direction (degrees).
struct alignas(16) PeakQuad {
  float lane[3][4];
  cv::v_float32x4 get(int k) const { return cv::v_load_aligned(lane[k]); }
  void set(int k, const cv::v_float32x4& v) { cv::v_store_aligned(lane[k], v); }
};

// Four compiled peaks in lanes: x, y, cos, sin.
struct alignas(16) CompiQuad {
  float lane[4][4];
  cv::v_float32x4 get(int k) const { return cv::v_load_aligned(lane[k]); }
  void set(int k, const cv::v_float32x4& v) { cv::v_store_aligned(lane[k], v); }
};

inline PeakQuad makePeakQuad(const cv::v_float32x4& x, const cv::v_float32x4& y,
                             const cv::v_float32x4& dir) {
  PeakQuad q;
  q.set(0, x);
  q.set(1, y);
  q.set(2, dir);
  return q;
}

// The fourth lane vector is zero.
inline CompiQuad makeCompiQuad(const cv::v_float32x4& a, const cv::v_float32x4& b,
                               const cv::v_float32x4& c) {
  CompiQuad q;
  q.set(0, a);
  q.set(1, b);
  q.set(2, c);
  q.set(3, cv::v_setzero_f32());
  return q;
}

// ---------------------------------------------------------------------------
// Aligned buffer

namespace simdquaddetail {
// Reports a failed aligned allocation of `bytes`.
void reportAllocFailure(size_t count, size_t elementSize);
}  // namespace simdquaddetail

struct AlignedDeleter {
  void operator()(void* p) const {
    if (p) std::free(p);
  }
};

// A non-copyable array of `count` elements whose storage is 16-byte aligned.
// Elements are raw lane data: never constructed or destroyed one by one.
// A failed allocation is reported and leaves the buffer without storage and
// with count 0. empty() tests the storage, not the count: a buffer allocated
// with 0 elements holds (minimal) storage and is not empty.
template <typename T>
class AlignedBuffer {
  static_assert(alignof(T) == 16 && sizeof(T) % 16 == 0, "four-lane element types only");

 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t n) { allocate(n); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(std::move(o.data_)), count_(o.count_) { o.count_ = 0; }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      data_ = std::move(o.data_);
      count_ = o.count_;
      o.count_ = 0;
    }
    return *this;
  }

  // New storage of n elements (contents undefined); the old one is freed.
  void allocate(size_t n) {
    data_.reset();
    count_ = 0;
    if (n > SIZE_MAX / sizeof(T)) {
      simdquaddetail::reportAllocFailure(n, sizeof(T));
      return;
    }
    const size_t bytes = n == 0 ? 16 : n * sizeof(T);  // a multiple of 16
    void* p = std::aligned_alloc(16, bytes);
    if (!p) {
      simdquaddetail::reportAllocFailure(n, sizeof(T));
      return;
    }
    data_.reset(static_cast<T*>(p));
    count_ = n;
  }
  // Frees the storage: empty, count 0.
  void release() {
    data_.reset();
    count_ = 0;
  }

  T& operator[](size_t i) { return data_.get()[i]; }
  const T& operator[](size_t i) const { return data_.get()[i]; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return count_; }
  bool empty() const { return !data_; }

 private:
  std::unique_ptr<T, AlignedDeleter> data_;
  size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Lane-vector constants, created during static initialisation (all lanes
// hold the value). Not to be read by other static initialisers.

extern const cv::v_float32x4 SIMD_F32_ZERO;
extern const cv::v_float32x4 SIMD_F32_ONE;
extern const cv::v_float32x4 SIMD_F32_1P5;
extern const cv::v_float32x4 SIMD_F32_TWO;
extern const cv::v_float32x4 SIMD_F32_2P5;
extern const cv::v_float32x4 SIMD_F32_RAD2DEG;  // 57.29578, 180 / pi as a float
extern const cv::v_int32x4 SIMD_S32_ZERO;
extern const cv::v_int32x4 SIMD_S32_ONE;
extern const cv::v_int32x4 SIMD_S32_TWO;
extern const cv::v_int32x4 SIMD_S32_FOUR;

// The matcher's ramp and floor constants, initialised in this order.
extern const double COS_RAMP_TOP;   // 2 / sqrt(5), the cosine of 26.57 degrees
extern const double COS_RAMP_SPAN;  // COS_RAMP_TOP - 0.5
extern const cv::v_float32x4 SIMD_F32_MAG_FLOOR;      // 150
extern const cv::v_float32x4 SIMD_F32_HALF;           // 0.5
extern const cv::v_float32x4 SIMD_F32_COS_RAMP_SPAN;  // COS_RAMP_SPAN as a float
extern const cv::v_float32x4 SIMD_F32_0P85;           // 0.85

// ---------------------------------------------------------------------------
// Address and gather routines. Addresses travel as 64-bit lanes; offsets are
// byte offsets in 32-bit lanes, sign-extended when added.

// Four byte addresses.
struct LaneAddresses {
  const uchar* p[4];
};

// The matrix's data address in both 64-bit lanes.
inline cv::v_int64x2 broadcastData(const cv::Mat& m) {
  return cv::v_setall_s64(static_cast<int64>(reinterpret_cast<intptr_t>(m.data)));
}

// The matrix's row step in bytes (truncated to int) in all lanes.
inline cv::v_int32x4 broadcastStep(const cv::Mat& m) {
  return cv::v_setall_s32(static_cast<int>(m.step[0]));
}

inline LaneAddresses laneAddresses(const cv::v_int64x2& base, const cv::v_int32x4& offsets) {
  const intptr_t b = static_cast<intptr_t>(cv::v_extract_n<0>(base));
  int o[4];
  cv::v_store(o, offsets);
  LaneAddresses a;
  for (int k = 0; k < 4; ++k)
    a.p[k] = reinterpret_cast<const uchar*>(b + static_cast<intptr_t>(o[k]));
  return a;
}

// Lane k = the int16 at base + offset k, converted to float.
inline cv::v_float32x4 gatherS16(const cv::v_int64x2& base, const cv::v_int32x4& offsets) {
  const LaneAddresses a = laneAddresses(base, offsets);
  int16_t s[4];
  for (int k = 0; k < 4; ++k) std::memcpy(&s[k], a.p[k], sizeof(int16_t));
  return cv::v_float32x4(s[0], s[1], s[2], s[3]);
}

// Lane k = the 32 bits at base + offset k (read as float or int by the caller).
inline cv::v_int32x4 gather32(const cv::v_int64x2& base, const cv::v_int32x4& offsets) {
  const LaneAddresses a = laneAddresses(base, offsets);
  int v[4];
  for (int k = 0; k < 4; ++k) std::memcpy(&v[k], a.p[k], sizeof(int));
  return cv::v_int32x4(v[0], v[1], v[2], v[3]);
}

// Four consecutive int16, sign-extended and converted, in memory order.
inline cv::v_float32x4 loadS16x4(const short* p) { return cv::v_cvt_f32(cv::v_load_expand(p)); }

// ---------------------------------------------------------------------------
// Interpolation

// Catmull-Rom cubic through s0..s3 at the fraction t between s1 and s2, given
// t^3, t^2 and t, in a fixed float evaluation order.
inline cv::v_float32x4 cubicInterp4(const cv::v_float32x4& s0, const cv::v_float32x4& s1,
                                    const cv::v_float32x4& s2, const cv::v_float32x4& s3,
                                    const cv::v_float32x4& t3, const cv::v_float32x4& t2,
                                    const cv::v_float32x4& t) {
  // Halving by a product: the same value as the quotient, bit for bit, at
  // a fraction of a division's latency.
  const cv::v_float32x4 A = s0 * SIMD_F32_HALF, B = s3 * SIMD_F32_HALF;
  const cv::v_float32x4 c3 = ((SIMD_F32_1P5 * s1 - SIMD_F32_1P5 * s2) + B) - A;
  const cv::v_float32x4 c2 = ((s0 - SIMD_F32_2P5 * s1) + SIMD_F32_TWO * s2) - B;
  const cv::v_float32x4 c1 = s2 * SIMD_F32_HALF - A;
  return ((c3 * t3 + c2 * t2) + c1 * t) + s1;
}

// Four neighbouring int16 columns interpolated across four rows.
inline cv::v_float32x4 cubicInterpRowsS16(const uchar* r0, const uchar* r1, const uchar* r2,
                                          const uchar* r3, const cv::v_float32x4& t3,
                                          const cv::v_float32x4& t2, const cv::v_float32x4& t) {
  return cubicInterp4(loadS16x4(reinterpret_cast<const short*>(r0)),
                      loadS16x4(reinterpret_cast<const short*>(r1)),
                      loadS16x4(reinterpret_cast<const short*>(r2)),
                      loadS16x4(reinterpret_cast<const short*>(r3)), t3, t2, t);
}

// Bicubic samples of a CV_16S image (data address `base`, row step `step`)
// at four points. The 4x4 neighbourhood of every point (columns
// floor(x)-1 .. floor(x)+2, rows floor(y)-1 .. floor(y)+2) must lie inside.
inline cv::v_float32x4 bicubicSampleS16(const cv::v_int64x2& base, const cv::v_int32x4& step,
                                        const cv::v_float32x4& x, const cv::v_float32x4& y) {
  const cv::v_int32x4 ix = cv::v_floor(x), iy = cv::v_floor(y);
  const cv::v_float32x4 fx = x - cv::v_cvt_f32(ix), fy = y - cv::v_cvt_f32(iy);
  const cv::v_float32x4 fx2 = fx * fx, fx3 = fx2 * fx;
  const cv::v_float32x4 fy2 = fy * fy, fy3 = fy2 * fy;
  const cv::v_int32x4 o = iy * step + (ix - SIMD_S32_ONE) * SIMD_S32_TWO;
  const LaneAddresses r0 = laneAddresses(base, o - step), r1 = laneAddresses(base, o),
                      r2 = laneAddresses(base, o + step), r3 = laneAddresses(base, o + step * SIMD_S32_TWO);
  float ty3[4], ty2[4], ty[4];
  cv::v_store(ty3, fy3);
  cv::v_store(ty2, fy2);
  cv::v_store(ty, fy);
  cv::v_float32x4 c[4];
  for (int k = 0; k < 4; ++k)
    c[k] = cubicInterpRowsS16(r0.p[k], r1.p[k], r2.p[k], r3.p[k], cv::v_setall_f32(ty3[k]),
                              cv::v_setall_f32(ty2[k]), cv::v_setall_f32(ty[k]));
  cv::v_float32x4 col0, col1, col2, col3;
  cv::v_transpose4x4(c[0], c[1], c[2], c[3], col0, col1, col2, col3);
  return cubicInterp4(col0, col1, col2, col3, fx3, fx2, fx);
}

// The cells of four points for the pair samplers: the byte offsets of each
// point's four rows (from a map's origin), the y fraction and its powers per
// point, and the x fractions and their powers.
struct BicubicCells {
  int rows[4][4];  // [row][point]
  float ty3[4], ty2[4], ty[4];
  cv::v_float32x4 fx, fx2, fx3;
};

inline void bicubicCells(const cv::v_int32x4& step, const cv::v_float32x4& x, const cv::v_float32x4& y,
                         BicubicCells& c) {
  const cv::v_int32x4 ix = cv::v_floor(x), iy = cv::v_floor(y);
  c.fx = x - cv::v_cvt_f32(ix);
  const cv::v_float32x4 fy = y - cv::v_cvt_f32(iy);
  c.fx2 = c.fx * c.fx;
  c.fx3 = c.fx2 * c.fx;
  const cv::v_float32x4 fy2 = fy * fy, fy3 = fy2 * fy;
  const cv::v_int32x4 o = iy * step + (ix - SIMD_S32_ONE) * SIMD_S32_TWO;
  cv::v_store(c.rows[0], o - step);
  cv::v_store(c.rows[1], o);
  cv::v_store(c.rows[2], o + step);
  cv::v_store(c.rows[3], o + step * SIMD_S32_TWO);
  cv::v_store(c.ty3, fy3);
  cv::v_store(c.ty2, fy2);
  cv::v_store(c.ty, fy);
}

// bicubicSampleS16 of two CV_16S images with one row step (the two Sobel
// maps) at the same four points, each sample bit for bit as there: the
// cells are worked out once for both.
inline void bicubicSamplePairS16(const cv::v_int64x2& baseA, const cv::v_int64x2& baseB,
                                 const cv::v_int32x4& step, const cv::v_float32x4& x,
                                 const cv::v_float32x4& y, cv::v_float32x4& a, cv::v_float32x4& b) {
  BicubicCells cl;
  bicubicCells(step, x, y, cl);
  const intptr_t pa = static_cast<intptr_t>(cv::v_extract_n<0>(baseA));
  const intptr_t pb = static_cast<intptr_t>(cv::v_extract_n<0>(baseB));
  cv::v_float32x4 ca[4], cb[4];
  for (int k = 0; k < 4; ++k) {
    const cv::v_float32x4 t3 = cv::v_setall_f32(cl.ty3[k]), t2 = cv::v_setall_f32(cl.ty2[k]);
    const cv::v_float32x4 t = cv::v_setall_f32(cl.ty[k]);
    auto at = [&](intptr_t p, int r) {
      return reinterpret_cast<const uchar*>(p + static_cast<intptr_t>(cl.rows[r][k]));
    };
    ca[k] = cubicInterpRowsS16(at(pa, 0), at(pa, 1), at(pa, 2), at(pa, 3), t3, t2, t);
    cb[k] = cubicInterpRowsS16(at(pb, 0), at(pb, 1), at(pb, 2), at(pb, 3), t3, t2, t);
  }
  cv::v_float32x4 c0, c1, c2, c3;
  cv::v_transpose4x4(ca[0], ca[1], ca[2], ca[3], c0, c1, c2, c3);
  a = cubicInterp4(c0, c1, c2, c3, cl.fx3, cl.fx2, cl.fx);
  cv::v_transpose4x4(cb[0], cb[1], cb[2], cb[3], c0, c1, c2, c3);
  b = cubicInterp4(c0, c1, c2, c3, cl.fx3, cl.fx2, cl.fx);
}

// ---------------------------------------------------------------------------
// Wider forms for CPUs with AVX2. Where the compiler can build them
// (MR_SIMD_AVX2), a function marked MR_TARGET_AVX2 is compiled for AVX2 and
// may only run where cpuHasAvx2() says so; the build itself assumes no more
// than the baseline.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && CV_SSE2
#define MR_SIMD_AVX2 1
#define MR_TARGET_AVX2 __attribute__((target("avx2")))

// True on a CPU (and system) that runs AVX2 code.
inline bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// block(x) at x = 0, N, 2N, ... while a whole block fits, then once more at
// cols - N if columns are left: a row of at least N columns is covered, its
// last columns worked twice. For passes whose outputs at a column depend on
// their inputs alone (the second pass writes the same values).
template <int N, typename Block>
MR_TARGET_AVX2 __attribute__((always_inline)) inline void overlappedBlocks(int cols, const Block& block) {
  int x = 0;
  for (; x + N <= cols; x += N) block(x);
  if (x < cols) block(cols - N);
}

namespace simdquaddetail {
// cubicInterp4 in eight lanes.
MR_TARGET_AVX2 inline __m256 cubicInterp8(__m256 s0, __m256 s1, __m256 s2, __m256 s3, __m256 t3, __m256 t2,
                                          __m256 t) {
  const __m256 half = _mm256_set1_ps(0.5f), p15 = _mm256_set1_ps(1.5f), p25 = _mm256_set1_ps(2.5f),
               two = _mm256_set1_ps(2.f);
  const __m256 A = _mm256_mul_ps(s0, half), B = _mm256_mul_ps(s3, half);
  const __m256 c3 =
      _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(p15, s1), _mm256_mul_ps(p15, s2)), B), A);
  const __m256 c2 =
      _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(s0, _mm256_mul_ps(p25, s1)), _mm256_mul_ps(two, s2)), B);
  const __m256 c1 = _mm256_sub_ps(_mm256_mul_ps(s2, half), A);
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c3, t3), _mm256_mul_ps(c2, t2)), _mm256_mul_ps(c1, t)), s1);
}

// cubicInterp8 of samples that are whole numbers of magnitude at most
// 2^15 (the Sobel maps' values). Its coefficients c3, c2 and c1 are then
// multiples of 0.5 below 2^19, exact whatever the order of their sums, so
// they are formed here in fewer operations; the cubic itself keeps
// cubicInterp4's order. The same value, bit for bit.
MR_TARGET_AVX2 inline __m256 cubicInterp8Whole(__m256 s0, __m256 s1, __m256 s2, __m256 s3, __m256 t3, __m256 t2,
                                               __m256 t) {
  const __m256 half = _mm256_set1_ps(0.5f), p15 = _mm256_set1_ps(1.5f);
  const __m256 c1 = _mm256_mul_ps(_mm256_sub_ps(s2, s0), half);
  const __m256 c3 =
      _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(s1, s2), p15), _mm256_mul_ps(_mm256_sub_ps(s3, s0), half));
  const __m256 c2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(s0, s2), half), s1), c3);
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c3, t3), _mm256_mul_ps(c2, t2)), _mm256_mul_ps(c1, t)), s1);
}

// Four int16 of each of two rows, converted, side by side.
MR_TARGET_AVX2 inline __m256 loadS16Pair(const uchar* a, const uchar* b) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(lo, hi)));
}

// The cells of four points for the eight-lane pair samplers, as
// bicubicCells works them out: the byte offset of each point's first row
// (rows 1-3 lie one row step after another), and the fractions and their
// powers, each four in both halves.
struct CellsAvx2 {
  alignas(16) int row0[4];
  __m256 ty3, ty2, ty, fx3, fx2, fx;
};

// bicubicCells with SSE4.1's floor and 32-bit multiply: the same cells
// (the floor is exact either way, and the multiply keeps the low 32 bits as
// the baseline form does), for pixels of 1 << PixelShift bytes.
template <int PixelShift>
MR_TARGET_AVX2 __attribute__((always_inline)) inline void cellsAvx2(int step, __m128 x, __m128 y, CellsAvx2& c) {
  const __m128i ix = _mm_cvtps_epi32(_mm_floor_ps(x)), iy = _mm_cvtps_epi32(_mm_floor_ps(y));
  const __m128 fx = _mm_sub_ps(x, _mm_cvtepi32_ps(ix)), fy = _mm_sub_ps(y, _mm_cvtepi32_ps(iy));
  const __m128 fx2 = _mm_mul_ps(fx, fx), fy2 = _mm_mul_ps(fy, fy);
  const __m128i st = _mm_set1_epi32(step);
  const __m128i o =
      _mm_add_epi32(_mm_mullo_epi32(iy, st), _mm_slli_epi32(_mm_sub_epi32(ix, _mm_set1_epi32(1)), PixelShift));
  _mm_store_si128(reinterpret_cast<__m128i*>(c.row0), _mm_sub_epi32(o, st));
  c.fx = _mm256_set_m128(fx, fx);
  c.fx2 = _mm256_set_m128(fx2, fx2);
  c.fx3 = _mm256_set_m128(_mm_mul_ps(fx2, fx), _mm_mul_ps(fx2, fx));
  c.ty = _mm256_set_m128(fy, fy);
  c.ty2 = _mm256_set_m128(fy2, fy2);
  c.ty3 = _mm256_set_m128(_mm_mul_ps(fy2, fy), _mm_mul_ps(fy2, fy));
}

// Lane K of four values held in both halves, in all eight lanes.
template <int K>
MR_TARGET_AVX2 __attribute__((always_inline)) inline __m256 laneAll(__m256 v) {
  return _mm256_permute_ps(v, K * 0x55);
}

// Point K's row cubics: its four rows, read by load from the first row's
// address and the row step (step3 = 3 step), interpolated along y.
template <int K, typename Load>
MR_TARGET_AVX2 __attribute__((always_inline)) inline __m256 rowCubics(const CellsAvx2& c, intptr_t step,
                                                                     intptr_t step3, const Load& load) {
  const uchar* p = load.base + c.row0[K];
  return cubicInterp8Whole(load(p), load(p + step), load(p + 2 * step), load(p + step3), laneAll<K>(c.ty3),
                           laneAll<K>(c.ty2), laneAll<K>(c.ty));
}

// A row of four taps of both maps at address p: from two int16 maps (p in
// map a, the same place in map b lies toBase bytes on; map a in lanes 0-3,
// b in 4-7), or from a map of float pairs (a0 b0 a1 b1 a2 b2 a3 b3).
struct S16PairRows {
  const uchar* base;
  intptr_t toB;
  MR_TARGET_AVX2 __attribute__((always_inline)) __m256 operator()(const uchar* p) const {
    return loadS16Pair(p, reinterpret_cast<const uchar*>(reinterpret_cast<intptr_t>(p) + toB));
  }
};
struct F32PairRows {
  const uchar* base;
  MR_TARGET_AVX2 __attribute__((always_inline)) __m256 operator()(const uchar* p) const {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  }
};

// The column cubics of the pair samplers: the four points' row cubics c[k]
// (map a in lanes 0-3, map b in 4-7, by tap column) transposed, both maps
// at once (the shuffles keep to their halves), and interpolated along x.
MR_TARGET_AVX2 __attribute__((always_inline)) inline void columnCubics(const __m256 (&c)[4], const CellsAvx2& cl,
                                                                       cv::v_float32x4& a, cv::v_float32x4& b) {
  const __m256 u0 = _mm256_unpacklo_ps(c[0], c[1]), u1 = _mm256_unpackhi_ps(c[0], c[1]);
  const __m256 u2 = _mm256_unpacklo_ps(c[2], c[3]), u3 = _mm256_unpackhi_ps(c[2], c[3]);
  const __m256 col0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 col1 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 col2 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 col3 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 r = cubicInterp8(col0, col1, col2, col3, cl.fx3, cl.fx2, cl.fx);
  a = cv::v_float32x4(_mm256_castps256_ps128(r));
  b = cv::v_float32x4(_mm256_extractf128_ps(r, 1));
}
}  // namespace simdquaddetail

// The pair sampler in eight lanes, the two maps side by side: the same
// operations on the same values as bicubicSamplePairS16 in the same order
// (the row cubics' coefficients, exact, aside), so the same samples, bit
// for bit, in about half the instructions.
MR_TARGET_AVX2 __attribute__((always_inline)) inline void bicubicSamplePairS16Avx2(
    const cv::v_int64x2& baseA, const cv::v_int64x2& baseB, const cv::v_int32x4& step, const cv::v_float32x4& x,
    const cv::v_float32x4& y, cv::v_float32x4& a, cv::v_float32x4& b) {
  using namespace simdquaddetail;
  const int st = _mm_cvtsi128_si32(step.val);
  CellsAvx2 cl;
  cellsAvx2<1>(st, x.val, y.val, cl);
  const uchar* pa = reinterpret_cast<const uchar*>(static_cast<intptr_t>(cv::v_extract_n<0>(baseA)));
  const uchar* pb = reinterpret_cast<const uchar*>(static_cast<intptr_t>(cv::v_extract_n<0>(baseB)));
  const S16PairRows load{pa, reinterpret_cast<intptr_t>(pb) - reinterpret_cast<intptr_t>(pa)};
  const intptr_t st3 = 3 * static_cast<intptr_t>(st);
  const __m256 c[4] = {rowCubics<0>(cl, st, st3, load), rowCubics<1>(cl, st, st3, load),
                       rowCubics<2>(cl, st, st3, load), rowCubics<3>(cl, st, st3, load)};
  columnCubics(c, cl, a, b);
}

// bicubicSamplePairS16Avx2 read from a map of float pairs (per pixel the
// two maps' values, exact as floats, side by side; `step` its row step in
// bytes): a row of four taps of both maps is one load, in the lanes a0 b0
// a1 b1 a2 b2 a3 b3. The row cubics work lane by lane, so their results
// are those of the int16 form, put back in its lane order before the
// column cubics: the same samples, bit for bit.
MR_TARGET_AVX2 __attribute__((always_inline)) inline void bicubicSamplePairF32Avx2(
    const uchar* base, const cv::v_int32x4& step, const cv::v_float32x4& x, const cv::v_float32x4& y,
    cv::v_float32x4& a, cv::v_float32x4& b) {
  using namespace simdquaddetail;
  const int st = _mm_cvtsi128_si32(step.val);
  CellsAvx2 cl;
  cellsAvx2<3>(st, x.val, y.val, cl);
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const F32PairRows load{base};
  const intptr_t st3 = 3 * static_cast<intptr_t>(st);
  const __m256 c[4] = {_mm256_permutevar8x32_ps(rowCubics<0>(cl, st, st3, load), order),
                       _mm256_permutevar8x32_ps(rowCubics<1>(cl, st, st3, load), order),
                       _mm256_permutevar8x32_ps(rowCubics<2>(cl, st, st3, load), order),
                       _mm256_permutevar8x32_ps(rowCubics<3>(cl, st, st3, load), order)};
  columnCubics(c, cl, a, b);
}
#endif

// ---------------------------------------------------------------------------
// Lane logic. Masks are looked at by their sign bits only.

// Lane k = b's lane k when the sign bit of mask lane k is set, else a's.
inline cv::v_float32x4 blendF32(const cv::v_float32x4& a, const cv::v_float32x4& b,
                                const cv::v_float32x4& mask) {
  const cv::v_float32x4 m = cv::v_reinterpret_as_f32(cv::v_reinterpret_as_s32(mask) >> 31);
  return cv::v_select(m, b, a);
}

// Byte i = b's byte i when the sign bit of mask byte i is set, else a's.
inline cv::v_int32x4 blendBytes(const cv::v_int32x4& a, const cv::v_int32x4& b, const cv::v_int32x4& mask) {
  const cv::v_int8x16 m = cv::v_reinterpret_as_s8(mask) < cv::v_setzero_s8();
  return cv::v_reinterpret_as_s32(cv::v_select(m, cv::v_reinterpret_as_s8(b), cv::v_reinterpret_as_s8(a)));
}

// The same 16 bytes as float lanes.
template <typename V>
inline cv::v_float32x4 asF32(const V& v) {
  return cv::v_reinterpret_as_f32(v);
}

// Number of lanes whose sign bit is set (the true lanes of a comparison).
inline int countSetLanes(const cv::v_float32x4& m) {
  static const signed char kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  return kBits[cv::v_signmask(m) & 15];
}

// ---------------------------------------------------------------------------
// Trigonometry

// Degrees to radians: a division by SIMD_F32_RAD2DEG.
inline cv::v_float32x4 degToRadF32x4(const cv::v_float32x4& d) { return d / SIMD_F32_RAD2DEG; }

namespace simdquaddetail {
// Range reduction shared by sine and cosine: j (bit 0 cleared) and the
// polynomials P (cosine) and Q (sine) of the reduced argument.
inline void cephesReduce(const cv::v_float32x4& x, cv::v_int32x4& j, cv::v_float32x4& P,
                         cv::v_float32x4& Q) {
  using namespace cv;
  v_float32x4 y = v_abs(x);
  j = v_trunc(y * v_setall_f32(1.2732395f)) + v_setall_s32(1);
  j = j & v_setall_s32(~1);
  const v_float32x4 zj = v_cvt_f32(j);
  y = ((y - zj * v_setall_f32(0.78515625f)) - zj * v_setall_f32(2.4187565e-4f)) -
      zj * v_setall_f32(3.7748951e-8f);
  const v_float32x4 z = y * y;
  P = ((v_setall_f32(2.4433157e-5f) * z - v_setall_f32(1.3887316e-3f)) * z +
       v_setall_f32(4.1666646e-2f)) *
          z * z -
      v_setall_f32(0.5f) * z + v_setall_f32(1.0f);
  Q = ((v_setall_f32(-1.9515296e-4f) * z + v_setall_f32(8.3321612e-3f)) * z -
       v_setall_f32(1.6666655e-1f)) *
          z * y +
      y;
}
}  // namespace simdquaddetail

// Per-lane Cephes single-precision cosine of radians.
inline cv::v_float32x4 cosF32x4(const cv::v_float32x4& x) {
  using namespace cv;
  v_int32x4 j;
  v_float32x4 P, Q;
  simdquaddetail::cephesReduce(x, j, P, Q);
  const v_int32x4 jp = j - v_setall_s32(2);
  const v_int32x4 zero = v_setzero_s32();
  const v_int32x4 useQ = (jp & v_setall_s32(2)) == zero;
  const v_int32x4 flip = ((jp & v_setall_s32(4)) == zero) & v_setall_s32(INT32_MIN);
  const v_int32x4 r = v_select(useQ, v_reinterpret_as_s32(Q), v_reinterpret_as_s32(P));
  return v_reinterpret_as_f32(r ^ flip);
}

// Per-lane Cephes single-precision sine of radians.
inline cv::v_float32x4 sinF32x4(const cv::v_float32x4& x) {
  using namespace cv;
  v_int32x4 j;
  v_float32x4 P, Q;
  simdquaddetail::cephesReduce(x, j, P, Q);
  const v_int32x4 zero = v_setzero_s32();
  const v_int32x4 sign = v_setall_s32(INT32_MIN);
  const v_int32x4 useQ = (j & v_setall_s32(2)) == zero;
  const v_int32x4 flip = (((j & v_setall_s32(4)) != zero) & sign) ^ (v_reinterpret_as_s32(x) & sign);
  const v_int32x4 r = v_select(useQ, v_reinterpret_as_s32(Q), v_reinterpret_as_s32(P));
  return v_reinterpret_as_f32(r ^ flip);
}
