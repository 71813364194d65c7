// Coarse scoring kernels on a compiled peak set at an integer position: the
// cosine ramp against the magnitude map, the hit score, and the peak
// agreement used by training.
#include "mrcore.h"

#include "peakpattern_score.h"

#include "peakpattern_kernelmaps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using namespace peakkernels;

namespace {

using cv::v_float32x4;
using cv::v_int32x4;

// Ramp of a cosine: 0 at or below 0.5, 1 at or above 2/sqrt(5).
double rampOf(double c) {
  if (c <= 0.5) return 0.0;
  if (c >= COS_RAMP_TOP) return 1.0;
  return (c - 0.5) / COS_RAMP_SPAN;
}

struct RampSampler {
  static constexpr bool kWithMag = true;
  static constexpr bool kHits = false;
  // One peak; the value includes the weight. Never a hit.
  double one(const MapView& mv, int px, int py, float c, float s, float w, bool&) const {
    short gx, gy;
    float m;
    gradientAtWithMag(mv, px, py, gx, gy, m);
    if (m < 150.f) return 0.0;
    const double cosv = (static_cast<double>(c) * gx + static_cast<double>(s) * gy) / m;
    return rampOf(cosv) * w;
  }
  CV_ALWAYS_INLINE v_float32x4 lanes(const LaneMaps& lm, const v_int32x4& ix, const v_int32x4& iy,
                                     const v_float32x4& c, const v_float32x4& s, const v_float32x4& w,
                                     v_float32x4& hit) const {
    v_float32x4 gx, gy, m;
    gatherGradientsWithMag(lm, ix, iy, gx, gy, m);
    const v_float32x4 cosv = (c * gx + s * gy) / m;  // m = 0 lanes are dropped below
    v_float32x4 ramp = (cosv - SIMD_F32_HALF) / SIMD_F32_COS_RAMP_SPAN;
    ramp = cv::v_min(cv::v_max(ramp, SIMD_F32_ZERO), SIMD_F32_ONE);
    hit = SIMD_F32_ZERO;
    return cv::v_select(m > SIMD_F32_MAG_FLOOR, ramp * w, SIMD_F32_ZERO);
  }
};

struct HitSampler {
  static constexpr bool kWithMag = false;
  static constexpr bool kHits = true;
  double one(const MapView& mv, int px, int py, float c, float s, float w, bool& hit) const {
    short gx, gy;
    gradientAt(mv, px, py, gx, gy);
    const double p = static_cast<double>(c) * gx + static_cast<double>(s) * gy;
    hit = (std::abs(gx) >= 150 || std::abs(gy) >= 150) && p > 0;
    return hit ? p * w : 0.0;
  }
  CV_ALWAYS_INLINE v_float32x4 lanes(const LaneMaps& lm, const v_int32x4& ix, const v_int32x4& iy,
                                     const v_float32x4& c, const v_float32x4& s, const v_float32x4& w,
                                     v_float32x4& hit) const {
    v_float32x4 gx, gy;
    gatherGradients(lm, ix, iy, gx, gy);
    const v_float32x4 p = c * gx + s * gy;
    hit = ((cv::v_abs(gx) >= SIMD_F32_MAG_FLOOR) | (cv::v_abs(gy) >= SIMD_F32_MAG_FLOOR)) & (p > SIMD_F32_ZERO);
    return cv::v_select(hit, p * w, SIMD_F32_ZERO);
  }
};

// Adds the plain peaks of a set (those after its quads) at (x, y) to total
// and hits; with check, those outside the working set add nothing.
template <typename Sampler>
CV_ALWAYS_INLINE void addPlainPeaks(const CompiPeaks& set, int x, int y, const MapView& mv, const Sampler& sampler,
                   const std::vector<float>& weights, int pcount, bool check, double& total, int& hits) {
  const int first = 4 * set.compiQuadCount;
  for (int i = first; i < pcount; ++i) {
    const cv::Vec4f& p = set.plainPeaks[static_cast<size_t>(i - first)];
    // Whole-number offsets: the sum is exact in double and tested before it
    // is converted, so that no position overflows an int.
    const double fx = static_cast<double>(p[0]) + x, fy = static_cast<double>(p[1]) + y;
    if (check && !(fx >= 0 && fx <= mv.cols - 1 && fy >= 0 && fy <= mv.rows - 1)) continue;
    bool hit = false;
    total += sampler.one(mv, static_cast<int>(fx), static_cast<int>(fy), p[2], p[3],
                         weights[static_cast<size_t>(i)], hit);
    hits += hit ? 1 : 0;
  }
}

// One quad of a set at (vx, vy) in four lanes, added to acc and hitCount.
// With check, lanes outside 0..upX, 0..upY read (0, 0) and add nothing,
// and a quad wholly outside is skipped.
template <typename Sampler>
CV_ALWAYS_INLINE void addQuad(const Sampler& sampler, const LaneMaps& lm, const CompiQuad& q, const FloatQuad& w,
                              const v_int32x4& vx, const v_int32x4& vy, bool check, const v_int32x4& upX,
                              const v_int32x4& upY, v_float32x4& acc, int& hitCount) {
  v_int32x4 ix = cv::v_round(q.get(0)) + vx, iy = cv::v_round(q.get(1)) + vy;
  v_float32x4 hit;
  if (check) {
    const v_int32x4 in = (ix <= upX) & (ix >= SIMD_S32_ZERO) & (iy <= upY) & (iy >= SIMD_S32_ZERO);
    if (!cv::v_check_any(in)) return;  // a group wholly outside adds nothing
    ix = cv::v_select(in, ix, SIMD_S32_ZERO);
    iy = cv::v_select(in, iy, SIMD_S32_ZERO);
    const v_float32x4 inF = cv::v_reinterpret_as_f32(in);
    const v_float32x4 v = sampler.lanes(lm, ix, iy, q.get(2), q.get(3), w.get(), hit);
    hit = hit & inF;
    acc += cv::v_select(inF, v, SIMD_F32_ZERO);
  } else {
    acc += sampler.lanes(lm, ix, iy, q.get(2), q.get(3), w.get(), hit);
  }
  if (Sampler::kHits) hitCount += countSetLanes(hit);
}

// Every this many quads a bounded sum checks whether it can still reach
// its bound.
constexpr int kBoundCheckQuads = 2;

// The checks of the coarse kernels: the working set can be scored with
// these weights and the set belongs to its descriptor.
template <typename Sampler>
bool coarseUsable(const CompiPeaks& set, const OptData& data, const std::vector<float>& weights,
                  const AlignedBuffer<FloatQuad>& weightQuads) {
  if (!mapsUsable(data, Sampler::kWithMag)) return false;
  const PeakPatternDescriptor& d = *data.pDesc;
  return setMatches(d, set) && weightsCover(d, weights, weightQuads) &&
         MR_CHECK(weightQuads.size() >= static_cast<size_t>(set.compiQuadCount));
}

#ifdef MR_SIMD_AVX2
// Eight int16 at byte offsets o[0..7] from base, converted.
MR_TARGET_AVX2 CV_ALWAYS_INLINE __m256 sobelLanes8(const uchar* base, const int* o) {
  const __m128i v = _mm_setr_epi16(loadAt<short>(base, static_cast<size_t>(o[0])),
                                   loadAt<short>(base, static_cast<size_t>(o[1])),
                                   loadAt<short>(base, static_cast<size_t>(o[2])),
                                   loadAt<short>(base, static_cast<size_t>(o[3])),
                                   loadAt<short>(base, static_cast<size_t>(o[4])),
                                   loadAt<short>(base, static_cast<size_t>(o[5])),
                                   loadAt<short>(base, static_cast<size_t>(o[6])),
                                   loadAt<short>(base, static_cast<size_t>(o[7])));
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
}

// The lane byte offsets of the three maps. With one row step (OneStep) the
// Sobel maps share x and the magnitude map's offsets are twice those.
struct LaneOffsets8 {
  alignas(32) int x[8];
  alignas(32) int y[8];
  alignas(32) int m[8];
};

// The samplers' constants in eight lanes, taken once per sum (the compiler
// cannot keep the shared four-lane constants in registers across a loop
// that stores lane offsets).
struct LaneConsts8 {
  __m256 span, floor;
  MR_TARGET_AVX2 LaneConsts8()
      : span(_mm256_set1_ps(cv::v_extract_n<0>(SIMD_F32_COS_RAMP_SPAN))),
        floor(_mm256_set1_ps(cv::v_extract_n<0>(SIMD_F32_MAG_FLOOR))) {}
};

// RampSampler::lanes' arithmetic in eight lanes, on the lanes' Sobel values
// and magnitudes however they were read. Never a hit.
MR_TARGET_AVX2 CV_ALWAYS_INLINE __m256 rampOf8(__m256 gx, __m256 gy, __m256 m, __m256 c, __m256 s, __m256 w,
                                              const LaneConsts8& k, __m256& hit) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 cosv = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(c, gx), _mm256_mul_ps(s, gy)), m);
  __m256 ramp = _mm256_div_ps(_mm256_sub_ps(cosv, _mm256_set1_ps(0.5f)), k.span);
  ramp = _mm256_min_ps(_mm256_max_ps(ramp, zero), _mm256_set1_ps(1.f));
  hit = zero;
  return _mm256_blendv_ps(zero, _mm256_mul_ps(ramp, w), _mm256_cmp_ps(m, k.floor, _CMP_GT_OS));
}

// RampSampler::lanes in eight lanes: the same operations per lane.
template <bool OneStep>
MR_TARGET_AVX2 CV_ALWAYS_INLINE __m256 rampLanes8(const LaneMaps& lm, const LaneOffsets8& o, __m256 c, __m256 s,
                                                 __m256 w, const LaneConsts8& k, __m256& hit) {
  const __m256 gx = sobelLanes8(lm.baseX, o.x), gy = sobelLanes8(lm.baseY, OneStep ? o.x : o.y);
  auto mo = [&](int k) { return OneStep ? 2 * static_cast<size_t>(o.x[k]) : static_cast<size_t>(o.m[k]); };
  const __m256 m = _mm256_setr_ps(loadAt<float>(lm.baseM, mo(0)), loadAt<float>(lm.baseM, mo(1)),
                                  loadAt<float>(lm.baseM, mo(2)), loadAt<float>(lm.baseM, mo(3)),
                                  loadAt<float>(lm.baseM, mo(4)), loadAt<float>(lm.baseM, mo(5)),
                                  loadAt<float>(lm.baseM, mo(6)), loadAt<float>(lm.baseM, mo(7)));
  return rampOf8(gx, gy, m, c, s, w, k, hit);
}

// rampLanes8 read from the ramp words (rampWords, 8 bytes per pixel, at
// byte offsets o.x): one 64-bit load per lane gives both Sobel values and
// the magnitude, the same values the three maps hold.
MR_TARGET_AVX2 CV_ALWAYS_INLINE __m256 rampWordLanes8(const uchar* words, const LaneOffsets8& o, __m256 c, __m256 s,
                                                     __m256 w, const LaneConsts8& k, __m256& hit) {
  auto two = [&](int a, int b) {
    return _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(words + o.x[a])),
                        reinterpret_cast<const double*>(words + o.x[b]));
  };
  // Pixels 0 1 | 4 5 and 2 3 | 6 7, each (Sobel word, magnitude).
  const __m256 a = _mm256_castpd_ps(_mm256_set_m128d(two(4, 5), two(0, 1)));
  const __m256 b = _mm256_castpd_ps(_mm256_set_m128d(two(6, 7), two(2, 3)));
  const __m256i xy = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256 m = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  const __m256 gx = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(xy, 16), 16));
  const __m256 gy = _mm256_cvtepi32_ps(_mm256_srai_epi32(xy, 16));
  return rampOf8(gx, gy, m, c, s, w, k, hit);
}

// HitSampler::lanes in eight lanes, as rampLanes8.
template <bool OneStep>
MR_TARGET_AVX2 CV_ALWAYS_INLINE __m256 hitLanes8(const LaneMaps& lm, const LaneOffsets8& o, __m256 c, __m256 s,
                                                __m256 w, const LaneConsts8& k, __m256& hit) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 gx = sobelLanes8(lm.baseX, o.x), gy = sobelLanes8(lm.baseY, OneStep ? o.x : o.y);
  const __m256 p = _mm256_add_ps(_mm256_mul_ps(c, gx), _mm256_mul_ps(s, gy));
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  hit = _mm256_and_ps(_mm256_or_ps(_mm256_cmp_ps(_mm256_and_ps(gx, absMask), k.floor, _CMP_GE_OS),
                                   _mm256_cmp_ps(_mm256_and_ps(gy, absMask), k.floor, _CMP_GE_OS)),
                      _mm256_cmp_ps(p, zero, _CMP_GT_OS));
  return _mm256_blendv_ps(zero, _mm256_mul_ps(p, w), hit);
}

// coarseSum two quads at a time: each lane's value comes from the
// sampler's operations (the maps read at the addresses the four-lane
// gathers form, of one row step or not), and the two quads are added
// to the four-lane sum one after the other, so the same sum and hit count,
// bit for bit; with Bounded it gives up where coarseSum does, with the same
// value. With Check, lanes outside read (0, 0) and add nothing, as there; a
// quad wholly outside adds +0, which leaves the sum as it is (a sum that
// starts at +0 is never -0). With Words (RampSampler only) the lanes are
// read from the ramp words (rampWordsUsable), whatever OneStep.
template <typename Sampler, bool Bounded, bool Check, bool OneStep, bool Words = false>
MR_TARGET_AVX2 double coarseSumAvx2(const CompiPeaks& set, int x, int y, const OptData& data, const MapView& mv,
                                    const LaneMaps& lm, const Sampler& sampler, const std::vector<float>& weights,
                                    const AlignedBuffer<FloatQuad>& weightQuads, int& hits, double bound,
                                    const double* rest) {
  static_assert(kBoundCheckQuads == 2, "a bounded sum checks between pairs of quads");
  const PeakPatternDescriptor& d = *data.pDesc;
  const CompiQuad* q = set.quads.data();
  const FloatQuad* wq = weightQuads.data();
  const int quads = set.compiQuadCount;
  const __m256i vx = _mm256_set1_epi32(x), vy = _mm256_set1_epi32(y);
  const __m256i upX = _mm256_set1_epi32(mv.cols - 1), upY = _mm256_set1_epi32(mv.rows - 1);
  // Inside lanes' offsets stay below each map's 2^31 bytes (mapsUsable).
  const __m256i stepX = _mm256_set1_epi32(static_cast<int>(lm.stepX));
  const __m256i stepY = _mm256_set1_epi32(static_cast<int>(lm.stepY));
  const __m256i stepM = _mm256_set1_epi32(static_cast<int>(lm.stepM));
  const __m256i stepW = _mm256_set1_epi32(Words ? static_cast<int>(data.rampWords.step[0]) : 0);
  const uchar* words = Words ? data.rampWords.data : nullptr;
  const __m256i zeroI = _mm256_setzero_si256();
  const LaneConsts8 k;
  v_float32x4 acc = cv::v_setzero_f32();
  int hitCount = 0;
  int i = 0;
  for (; i + 1 < quads; i += 2) {
    if (Bounded && i > 0) {
      const double most = static_cast<double>(cv::v_reduce_sum(acc)) + rest[i];
      if (most < bound) {
        hits = hitCount;
        return most;
      }
    }
    __m256i ix = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_loadu2_m128(q[i + 1].lane[0], q[i].lane[0])), vx);
    __m256i iy = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_loadu2_m128(q[i + 1].lane[1], q[i].lane[1])), vy);
    __m256i in = _mm256_set1_epi32(-1);
    if (Check) {
      const __m256i out =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(ix, upX), _mm256_cmpgt_epi32(zeroI, ix)),
                          _mm256_or_si256(_mm256_cmpgt_epi32(iy, upY), _mm256_cmpgt_epi32(zeroI, iy)));
      if (_mm256_movemask_ps(_mm256_castsi256_ps(out)) == 0xFF) continue;  // both quads wholly outside
      in = _mm256_xor_si256(out, _mm256_set1_epi32(-1));
      ix = _mm256_and_si256(ix, in);
      iy = _mm256_and_si256(iy, in);
    }
    LaneOffsets8 o;
    const __m256i ix2 = _mm256_add_epi32(ix, ix);
    if (Words)
      _mm256_store_si256(reinterpret_cast<__m256i*>(o.x),
                         _mm256_add_epi32(_mm256_mullo_epi32(iy, stepW), _mm256_slli_epi32(ix, 3)));
    else
      _mm256_store_si256(reinterpret_cast<__m256i*>(o.x), _mm256_add_epi32(_mm256_mullo_epi32(iy, stepX), ix2));
    if (!OneStep && !Words) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(o.y), _mm256_add_epi32(_mm256_mullo_epi32(iy, stepY), ix2));
      if (!Sampler::kHits)
        _mm256_store_si256(reinterpret_cast<__m256i*>(o.m),
                           _mm256_add_epi32(_mm256_mullo_epi32(iy, stepM), _mm256_add_epi32(ix2, ix2)));
    }
    const __m256 c = _mm256_loadu2_m128(q[i + 1].lane[2], q[i].lane[2]);
    const __m256 s = _mm256_loadu2_m128(q[i + 1].lane[3], q[i].lane[3]);
    // The weight quads lie one after another.
    const __m256 w = _mm256_loadu_ps(wq[i].lane[0]);
    __m256 hit;
    static_assert(!Words || !Sampler::kHits, "the ramp words serve the ramp sums");
    __m256 v = Sampler::kHits ? hitLanes8<OneStep>(lm, o, c, s, w, k, hit)
               : Words        ? rampWordLanes8(words, o, c, s, w, k, hit)
                              : rampLanes8<OneStep>(lm, o, c, s, w, k, hit);
    if (Check) {
      const __m256 inF = _mm256_castsi256_ps(in);
      hit = _mm256_and_ps(hit, inF);
      v = _mm256_and_ps(v, inF);
    }
    acc = v_float32x4(_mm_add_ps(acc.val, _mm256_castps256_ps128(v)));
    acc = v_float32x4(_mm_add_ps(acc.val, _mm256_extractf128_ps(v, 1)));
    if (Sampler::kHits) hitCount += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(hit)));
  }
  if (i < quads) {
    // The last quad as coarseSum takes it.
    if (Bounded && i > 0) {
      const double most = static_cast<double>(cv::v_reduce_sum(acc)) + rest[i];
      if (most < bound) {
        hits = hitCount;
        return most;
      }
    }
    addQuad(sampler, lm, q[i], wq[i], cv::v_setall_s32(x), cv::v_setall_s32(y), Check,
            cv::v_setall_s32(mv.cols - 1), cv::v_setall_s32(mv.rows - 1), acc, hitCount);
  }
  hits = hitCount;
  double total = static_cast<double>(cv::v_reduce_sum(acc));
  addPlainPeaks(set, x, y, mv, sampler, weights, d.pcount, Check, total, hits);
  return total;
}
#endif

// Shared body of the coarse kernels on a set and working set that passed
// coarseUsable; hits counts the hit lanes and peaks. Maps of one row step
// (LaneMaps::oneStep) are read through one byte offset per lane. With
// `rest` (Bounded), the sum gives up once what it holds plus rest[i] (the
// most the quads from i on and the plain peaks can add) stays below
// `bound`, and returns that sum, which the score cannot reach; otherwise
// the sum is the unbounded one, bit for bit.
// `check` is data.needsBoundsCheck(set, x, y) (coarseSum works it out).
template <typename Sampler, bool Bounded = false>
double coarseSumAt(const CompiPeaks& set, int x, int y, bool check, const OptData& data, const MapView& mv,
                   const LaneMaps& lm, const Sampler& sampler, const std::vector<float>& weights,
                   const AlignedBuffer<FloatQuad>& weightQuads, int& hits, double bound, const double* rest,
                   bool wide) {
  const PeakPatternDescriptor& d = *data.pDesc;
#ifdef MR_SIMD_AVX2
  if (wide && cpuHasAvx2()) {
    auto eight = check ? (lm.oneStep ? &coarseSumAvx2<Sampler, Bounded, true, true>
                                    : &coarseSumAvx2<Sampler, Bounded, true, false>)
                      : (lm.oneStep ? &coarseSumAvx2<Sampler, Bounded, false, true>
                                    : &coarseSumAvx2<Sampler, Bounded, false, false>);
    return eight(set, x, y, data, mv, lm, sampler, weights, weightQuads, hits, bound, rest);
  }
#endif
  const v_int32x4 vx = cv::v_setall_s32(x), vy = cv::v_setall_s32(y);
  const v_int32x4 upX = cv::v_setall_s32(mv.cols - 1), upY = cv::v_setall_s32(mv.rows - 1);
  v_float32x4 acc = cv::v_setzero_f32();
  const CompiQuad* q = set.quads.data();
  const FloatQuad* wq = weightQuads.data();
  const int quads = set.compiQuadCount;
  int hitCount = 0;
  for (int i = 0; i < quads; ++i) {
    if (Bounded && i % kBoundCheckQuads == 0 && i > 0) {
      const double most = static_cast<double>(cv::v_reduce_sum(acc)) + rest[i];
      if (most < bound) {
        hits = hitCount;
        return most;
      }
    }
    if (!check && lm.oneStep)  // the common case, compiled on its own: inside, one offset per lane
      addQuad(sampler, lm, q[i], wq[i], vx, vy, false, upX, upY, acc, hitCount);
    else
      addQuad(sampler, lm, q[i], wq[i], vx, vy, check, upX, upY, acc, hitCount);
  }
  hits = hitCount;
  double total = static_cast<double>(cv::v_reduce_sum(acc));

  addPlainPeaks(set, x, y, mv, sampler, weights, d.pcount, check, total, hits);
  return total;
}

template <typename Sampler, bool Bounded = false>
double coarseSum(const CompiPeaks& set, int x, int y, const OptData& data, const MapView& mv, const LaneMaps& lm,
                 const Sampler& sampler, const std::vector<float>& weights,
                 const AlignedBuffer<FloatQuad>& weightQuads, int& hits, double bound = 0.0,
                 const double* rest = nullptr, bool wide = true) {
  return coarseSumAt<Sampler, Bounded>(set, x, y, data.needsBoundsCheck(set, x, y), data, mv, lm, sampler, weights,
                                       weightQuads, hits, bound, rest, wide);
}

// The checks, then the sum; 0 where the checks fail.
template <typename Sampler, bool Bounded = false>
double coarseScore(const CompiPeaks& set, int x, int y, const OptData& data, const Sampler& sampler,
                   const std::vector<float>& weights, const AlignedBuffer<FloatQuad>& weightQuads, int& hits,
                   double bound = 0.0, const double* rest = nullptr, bool wide = true) {
  hits = 0;
  if (!coarseUsable<Sampler>(set, data, weights, weightQuads)) return 0.0;
  return coarseSum<Sampler, Bounded>(set, x, y, data, mapView(data), laneMaps(data, Sampler::kWithMag), sampler,
                                     weights, weightQuads, hits, bound, rest, wide);
}

// One 32-bit word at a byte offset (either sign) from p.
CV_ALWAYS_INLINE int wordAt(const uchar* p, ptrdiff_t offset) {
  int v;
  std::memcpy(&v, p + offset, sizeof(int));
  return v;
}

// The hit sum of a set read from hitPairs: one word per lane gives both
// Sobel values, a weak pixel (0, 0) scores p = 0 and is no hit, as
// HitSampler has it. lanes places the set's quads (peak offsets rounded as
// coarseSum rounds them). Without Check the set and its origin lie inside
// the working set; with Check lanes and plain peaks outside add nothing.
// The same sum and hit count as coarseSum with HitSampler, bit for bit.
template <bool Check>
double coarseHitSumPairs(const CompiPeaks& set, int x, int y, const OptData& data, const MapView& mv,
                         const HitLaneQuad* lanes, int& hits) {
  const PeakPatternDescriptor& d = *data.pDesc;
  const uchar* base = data.hitPairs.data;
  const ptrdiff_t at = static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(data.hitPairs.step[0]) +
                       4 * static_cast<ptrdiff_t>(x);
  // Without Check the origin lies inside too (see CoarseHitScorer), and so
  // does every lane's word.
  const uchar* origin = Check ? nullptr : base + at;
  const v_float32x4 zero = cv::v_setzero_f32();
  v_float32x4 acc = zero;
  const CompiQuad* q = set.quads.data();
  const FloatQuad* wq = d.weightQuads.data();
  const int quads = set.compiQuadCount;
  int hitCount = 0;
  const v_int32x4 vx = cv::v_setall_s32(x), vy = cv::v_setall_s32(y);
  const v_int32x4 upX = cv::v_setall_s32(mv.cols - 1), upY = cv::v_setall_s32(mv.rows - 1);
  for (int i = 0; i < quads; ++i) {
    const ptrdiff_t* offs = lanes[i].offs;
    v_int32x4 g;
    if (Check) {
      const v_int32x4 ix = cv::v_load(lanes[i].ix) + vx, iy = cv::v_load(lanes[i].iy) + vy;
      const v_int32x4 in = (ix <= upX) & (ix >= SIMD_S32_ZERO) & (iy <= upY) & (iy >= SIMD_S32_ZERO);
      if (!cv::v_check_any(in)) continue;  // a group wholly outside adds nothing
      alignas(16) int m[4];
      cv::v_store_aligned(m, in);
      // An outside lane reads (0, 0): no hit, nothing added.
      g = v_int32x4(m[0] ? loadAt<int>(base, static_cast<size_t>(at + offs[0])) : 0,
                    m[1] ? loadAt<int>(base, static_cast<size_t>(at + offs[1])) : 0,
                    m[2] ? loadAt<int>(base, static_cast<size_t>(at + offs[2])) : 0,
                    m[3] ? loadAt<int>(base, static_cast<size_t>(at + offs[3])) : 0);
    } else {
      g = v_int32x4(wordAt(origin, offs[0]), wordAt(origin, offs[1]), wordAt(origin, offs[2]),
                    wordAt(origin, offs[3]));
    }
    const v_float32x4 gx = cv::v_cvt_f32((g << 16) >> 16), gy = cv::v_cvt_f32(g >> 16);
    const v_float32x4 p = q[i].get(2) * gx + q[i].get(3) * gy;
    const v_float32x4 hit = p > zero;
    acc += (p * wq[i].get()) & hit;  // +0 where no hit, as a select gives
    hitCount += countSetLanes(hit);
  }
  hits = hitCount;
  double total = static_cast<double>(cv::v_reduce_sum(acc));
  addPlainPeaks(set, x, y, mv, HitSampler(), d.weights, d.pcount, Check, total, hits);
  return total;
}

#ifdef MR_SIMD_AVX2
// Quads i and j (lanes 0-3 and 4-7) with their words g: each lane's value
// as coarseHitSumPairs works it out, added to the four-lane sum quad i
// first. Each lane's hits are counted down in hitLanes (a hit's mask is
// -1), summed once at the end.
MR_TARGET_AVX2 CV_ALWAYS_INLINE void addHitWords(__m256 c, __m256 s, __m256 w, __m256i g, __m128& acc,
                                                __m256i& hitLanes) {
  const __m256 gx = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(g, 16), 16));
  const __m256 gy = _mm256_cvtepi32_ps(_mm256_srai_epi32(g, 16));
  const __m256 p = _mm256_add_ps(_mm256_mul_ps(c, gx), _mm256_mul_ps(s, gy));
  const __m256 hit = _mm256_cmp_ps(p, _mm256_setzero_ps(), _CMP_GT_OQ);
  const __m256 v = _mm256_and_ps(_mm256_mul_ps(p, w), hit);
  acc = _mm_add_ps(acc, _mm256_castps256_ps128(v));
  acc = _mm_add_ps(acc, _mm256_extractf128_ps(v, 1));
  hitLanes = _mm256_add_epi32(hitLanes, _mm256_castps_si256(hit));
}

// The hits counted down in hitLanes.
MR_TARGET_AVX2 CV_ALWAYS_INLINE int hitsOf(__m256i hitLanes) {
  const __m128i h = _mm_add_epi32(_mm256_castsi256_si128(hitLanes), _mm256_extracti128_si256(hitLanes, 1));
  const __m128i h2 = _mm_add_epi32(h, _mm_unpackhi_epi64(h, h));
  return -_mm_cvtsi128_si32(_mm_add_epi32(h2, _mm_srli_epi64(h2, 32)));
}

MR_TARGET_AVX2 CV_ALWAYS_INLINE void addHitPair(const CompiQuad& qi, const CompiQuad& qj, __m256 w, __m256i g,
                                               __m128& acc, __m256i& hitLanes) {
  addHitWords(_mm256_loadu2_m128(qj.lane[2], qi.lane[2]), _mm256_loadu2_m128(qj.lane[3], qi.lane[3]), w, g, acc,
              hitLanes);
}

// The eight words of quads a and b at origin.
MR_TARGET_AVX2 CV_ALWAYS_INLINE __m256i wordsAt(const uchar* origin, const HitLaneQuad& a, const HitLaneQuad& b) {
  return _mm256_setr_epi32(wordAt(origin, a.offs[0]), wordAt(origin, a.offs[1]), wordAt(origin, a.offs[2]),
                           wordAt(origin, a.offs[3]), wordAt(origin, b.offs[0]), wordAt(origin, b.offs[1]),
                           wordAt(origin, b.offs[2]), wordAt(origin, b.offs[3]));
}

// Bit k set where lane k of quads a (lanes 0-3) and b (4-7), placed at
// (vx, vy), lies outside 0..upX, 0..upY.
MR_TARGET_AVX2 CV_ALWAYS_INLINE int outsideLanes(const HitLaneQuad& a, const HitLaneQuad& b, __m256i vx, __m256i vy,
                                                __m256i upX, __m256i upY) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ix = _mm256_add_epi32(
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b.ix), reinterpret_cast<const __m128i*>(a.ix)), vx);
  const __m256i iy = _mm256_add_epi32(
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b.iy), reinterpret_cast<const __m128i*>(a.iy)), vy);
  const __m256i o = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(ix, upX), _mm256_cmpgt_epi32(zero, ix)),
                                    _mm256_or_si256(_mm256_cmpgt_epi32(iy, upY), _mm256_cmpgt_epi32(zero, iy)));
  return _mm256_movemask_ps(_mm256_castsi256_ps(o));
}

// coarseHitSumPairs<true> (a set across the border) two quads at a time,
// the same sum and hit count, bit for bit: the lanes' values come from the
// same operations and the two quads are added one after the other. A
// missing second quad's lanes, a lane outside and a quad wholly outside add
// +0, which leaves the sum as it is (a sum that starts at +0 is never -0).
MR_TARGET_AVX2 double coarseHitSumPairsBorderAvx2(const CompiPeaks& set, int x, int y, const OptData& data,
                                                  const MapView& mv, const HitLaneQuad* lanes, int& hits) {
  const PeakPatternDescriptor& d = *data.pDesc;
  const uchar* base = data.hitPairs.data;
  const ptrdiff_t at = static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(data.hitPairs.step[0]) +
                       4 * static_cast<ptrdiff_t>(x);
  const CompiQuad* q = set.quads.data();
  const FloatQuad* wq = d.weightQuads.data();
  const int quads = set.compiQuadCount;
  const __m256i vx = _mm256_set1_epi32(x), vy = _mm256_set1_epi32(y);
  const __m256i upX = _mm256_set1_epi32(mv.cols - 1), upY = _mm256_set1_epi32(mv.rows - 1);
  __m128 acc = _mm_setzero_ps();
  __m256i hitLanes = _mm256_setzero_si256();
  // Lane k of l's word (the lane inside), and the same as 0 where bit k of
  // out is set.
  auto inWord = [&](const HitLaneQuad& l, int k) { return loadAt<int>(base, static_cast<size_t>(at + l.offs[k])); };
  auto word = [&](const HitLaneQuad& l, int k, int out) { return (out >> k) & 1 ? 0 : inWord(l, k); };
  int i = 0;
  for (; i + 1 < quads; i += 2) {
    const HitLaneQuad& a = lanes[i];
    const HitLaneQuad& b = lanes[i + 1];
    const int out = outsideLanes(a, b, vx, vy, upX, upY);
    if (out == 0xFF) continue;
    // Most pairs of a set across the border lie wholly inside: their words
    // are read without a check per lane.
    const __m256i g =
        out == 0 ? _mm256_setr_epi32(inWord(a, 0), inWord(a, 1), inWord(a, 2), inWord(a, 3), inWord(b, 0),
                                     inWord(b, 1), inWord(b, 2), inWord(b, 3))
                 : _mm256_setr_epi32(word(a, 0, out), word(a, 1, out), word(a, 2, out), word(a, 3, out),
                                     word(b, 0, out >> 4), word(b, 1, out >> 4), word(b, 2, out >> 4),
                                     word(b, 3, out >> 4));
    // The weight quads lie one after another.
    addHitPair(q[i], q[i + 1], _mm256_loadu_ps(wq[i].lane[0]), g, acc, hitLanes);
  }
  if (i < quads) {
    const HitLaneQuad& a = lanes[i];
    const int out = outsideLanes(a, a, vx, vy, upX, upY);
    if ((out & 15) != 15) {
      const __m256i g = _mm256_setr_epi32(word(a, 0, out), word(a, 1, out), word(a, 2, out), word(a, 3, out), 0, 0,
                                          0, 0);
      addHitPair(q[i], q[i], _mm256_loadu2_m128(wq[i].lane[0], wq[i].lane[0]), g, acc, hitLanes);
    }
  }
  hits = hitsOf(hitLanes);
  double total = static_cast<double>(cv::v_reduce_sum(v_float32x4(acc)));
  addPlainPeaks(set, x, y, mv, HitSampler(), d.weights, d.pcount, true, total, hits);
  return total;
}

// coarseHitSumPairs<false> (a set inside) two quads at a time at N
// positions (xs, ys) in one pass over the quads: each lane's value comes
// from the same operations, and each position's two quads are added to its
// four-lane sum one after the other, so the same sums and hit counts, bit
// for bit; each position's score (sum times hits) goes to scores. A missing
// second quad's lanes add +0. A set within the pair map's zero margin reads
// (0, 0) outside, which adds nothing, as the border sum's lanes outside do;
// its plain peaks are checked (plainCheck).
template <int N>
MR_TARGET_AVX2 void coarseHitSumsPairsAvx2(const CompiPeaks& set, const int* xs, const int* ys, const OptData& data,
                                           const MapView& mv, const HitLaneQuad* lanes, const bool* plainCheck,
                                           double* scores) {
  const PeakPatternDescriptor& d = *data.pDesc;
  const ptrdiff_t step = static_cast<ptrdiff_t>(data.hitPairs.step[0]);
  const uchar* origin[N];
  __m128 acc[N];
  __m256i hitLanes[N];
  for (int k = 0; k < N; ++k) {
    origin[k] = data.hitPairs.data + static_cast<ptrdiff_t>(ys[k]) * step + 4 * static_cast<ptrdiff_t>(xs[k]);
    acc[k] = _mm_setzero_ps();
    hitLanes[k] = _mm256_setzero_si256();
  }
  const CompiQuad* q = set.quads.data();
  const FloatQuad* wq = d.weightQuads.data();
  const int quads = set.compiQuadCount;
  int i = 0;
  for (; i + 1 < quads; i += 2) {
    const HitLaneQuad& a = lanes[i];
    const HitLaneQuad& b = lanes[i + 1];
    const __m256 c = _mm256_loadu2_m128(q[i + 1].lane[2], q[i].lane[2]);
    const __m256 s = _mm256_loadu2_m128(q[i + 1].lane[3], q[i].lane[3]);
    const __m256 w = _mm256_loadu_ps(wq[i].lane[0]);
#pragma GCC unroll 5
    for (int k = 0; k < N; ++k) addHitWords(c, s, w, wordsAt(origin[k], a, b), acc[k], hitLanes[k]);
  }
  if (i < quads) {
    const HitLaneQuad& a = lanes[i];
    const __m256 c = _mm256_loadu2_m128(q[i].lane[2], q[i].lane[2]);
    const __m256 s = _mm256_loadu2_m128(q[i].lane[3], q[i].lane[3]);
    const __m256 w = _mm256_loadu2_m128(wq[i].lane[0], wq[i].lane[0]);
    for (int k = 0; k < N; ++k) {
      const __m256i g = _mm256_setr_epi32(wordAt(origin[k], a.offs[0]), wordAt(origin[k], a.offs[1]),
                                          wordAt(origin[k], a.offs[2]), wordAt(origin[k], a.offs[3]), 0, 0, 0, 0);
      addHitWords(c, s, w, g, acc[k], hitLanes[k]);
    }
  }
  for (int k = 0; k < N; ++k) {
    int hits = hitsOf(hitLanes[k]);
    double total = static_cast<double>(cv::v_reduce_sum(v_float32x4(acc[k])));
    addPlainPeaks(set, xs[k], ys[k], mv, HitSampler(), d.weights, d.pcount, plainCheck[k], total, hits);
    scores[k] = total * hits;
  }
}
#endif

// hitPairs can stand for the Sobel maps of this working set.
bool hitPairsUsable(const OptData& data) {
  const cv::Mat& h = data.hitPairs;
  return data.hitPairsReady && h.type() == CV_32SC1 && h.cols == data.workCols() && h.rows == data.workRows() &&
         static_cast<uint64_t>(h.rows) * h.step[0] < (uint64_t(1) << 31);
}

// rampWords can stand for the Sobel and magnitude maps of this working set.
bool rampWordsUsable(const OptData& data) {
  const cv::Mat& w = data.rampWords;
  return data.rampWordsReady && w.type() == CV_32SC2 && w.cols == data.workCols() && w.rows == data.workRows() &&
         static_cast<uint64_t>(w.rows) * w.step[0] < (uint64_t(1) << 31);
}

}  // namespace

double coarseRampScore(const CompiPeaks& set, int x, int y, const OptData& data, bool wide) {
  if (!data.pDesc) return 0.0;
  int hits = 0;
  return coarseScore(set, x, y, data, RampSampler(), data.pDesc->coarseWeights, data.pDesc->coarseWeightQuads,
                     hits, 0.0, nullptr, wide);
}

double coarseHitScore(const CompiPeaks& set, int x, int y, const OptData& data, bool wide) {
  if (!data.pDesc) return 0.0;
  int hits = 0;
  const double sum = coarseScore(set, x, y, data, HitSampler(), data.pDesc->weights, data.pDesc->weightQuads, hits,
                                 0.0, nullptr, wide);
  return sum * hits;
}

#ifdef MR_SIMD_AVX2
namespace {
// The set's quads placed on a pair map of row step `step` (below 2^31
// bytes, see hitPairsUsable): rounded offsets and byte offsets, as the
// constructor's four-lane loop works them out, the byte offsets in 64-bit
// lanes.
MR_TARGET_AVX2 void placeLanesAvx2(const CompiPeaks& set, ptrdiff_t step, HitLaneQuad* lanes) {
  const __m256i vstep = _mm256_set1_epi64x(static_cast<long long>(step));
  for (int i = 0; i < set.compiQuadCount; ++i) {
    HitLaneQuad& l = lanes[i];
    const __m128i ix = _mm_cvtps_epi32(_mm_load_ps(set.quads[static_cast<size_t>(i)].lane[0]));
    const __m128i iy = _mm_cvtps_epi32(_mm_load_ps(set.quads[static_cast<size_t>(i)].lane[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.ix), ix);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.iy), iy);
    const __m256i offs = _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(iy), vstep),
                                          _mm256_slli_epi64(_mm256_cvtepi32_epi64(ix), 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.offs), offs);
  }
}
}  // namespace
#endif

CoarseHitScorer::CoarseHitScorer(const CompiPeaks& set, const OptData& data, bool wide)
    : set_(set), data_(data), usable_(data.pDesc && coarseUsable<HitSampler>(set, data, data.pDesc->weights,
                                                                             data.pDesc->weightQuads)),
      pairs_(usable_ && hitPairsUsable(data)) {
  if (!pairs_) return;
  // Where the set lies wholly inside the working set (no bounds check) and
  // the position itself is inside.
  const int64_t cols = data.workCols(), rows = data.workRows();
  inside_.x0 = std::max<int64_t>(0, -static_cast<int64_t>(set.minX));
  inside_.x1 = std::min<int64_t>(cols - 1, cols - 1 - static_cast<int64_t>(set.maxX));
  inside_.y0 = std::max<int64_t>(0, -static_cast<int64_t>(set.minY));
  inside_.y1 = std::min<int64_t>(rows - 1, rows - 1 - static_cast<int64_t>(set.maxY));
  // The zero margin the map's buffer holds around it (computeHitPairs),
  // where the buffer reaches that far.
  int64_t m = data.hitPairsMargin;
  if (m > 0) {
    const cv::Mat& h = data.hitPairs;
    const int64_t at = h.data - h.datastart, end = h.dataend - h.datastart, st = static_cast<int64_t>(h.step[0]);
    if (!(at - m * st - 4 * m >= 0 && at + (rows - 1 + m) * st + 4 * (cols + m) <= end)) m = 0;
  }
  withinMargin_.x0 = std::max<int64_t>(-m, -m - static_cast<int64_t>(set.minX));
  withinMargin_.x1 = std::min<int64_t>(cols - 1 + m, cols - 1 + m - static_cast<int64_t>(set.maxX));
  withinMargin_.y0 = std::max<int64_t>(-m, -m - static_cast<int64_t>(set.minY));
  withinMargin_.y1 = std::min<int64_t>(rows - 1 + m, rows - 1 + m - static_cast<int64_t>(set.maxY));
#ifdef MR_SIMD_AVX2
  wide_ = wide && cpuHasAvx2();
#endif
  const ptrdiff_t step = static_cast<ptrdiff_t>(data.hitPairs.step[0]);
  // Every field is written below: the quads need no zeroing first.
  const size_t n = static_cast<size_t>(set.compiQuadCount);
  if (n <= static_cast<size_t>(kInlineQuads)) {
    lanes_ = inline_;
  } else {
    heap_.reset(new HitLaneQuad[n]);
    lanes_ = heap_.get();
  }
#ifdef MR_SIMD_AVX2
  if (wide_) {
    placeLanesAvx2(set, step, lanes_);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    HitLaneQuad& l = lanes_[i];
    cv::v_store(l.ix, cv::v_round(set.quads[i].get(0)));
    cv::v_store(l.iy, cv::v_round(set.quads[i].get(1)));
    for (size_t k = 0; k < 4; ++k) l.offs[k] = l.iy[k] * step + 4 * static_cast<ptrdiff_t>(l.ix[k]);
  }
}

void CoarseHitScorer::score(const int* xs, const int* ys, int n, double* out) const {
#ifdef MR_SIMD_AVX2
  bool batch = usable_ && pairs_ && wide_ && n >= 2 && n <= 5;
  bool plainCheck[5] = {false, false, false, false, false};
  for (int k = 0; batch && k < n; ++k) {
    plainCheck[k] = !inside_.holds(xs[k], ys[k]);
    batch = !plainCheck[k] || withinMargin_.holds(xs[k], ys[k]);
  }
  if (batch) {
    const MapView mv = mapView(data_);
    switch (n) {
      case 2:
        coarseHitSumsPairsAvx2<2>(set_, xs, ys, data_, mv, lanes_, plainCheck, out);
        break;
      case 3:
        coarseHitSumsPairsAvx2<3>(set_, xs, ys, data_, mv, lanes_, plainCheck, out);
        break;
      case 4:
        coarseHitSumsPairsAvx2<4>(set_, xs, ys, data_, mv, lanes_, plainCheck, out);
        break;
      default:
        coarseHitSumsPairsAvx2<5>(set_, xs, ys, data_, mv, lanes_, plainCheck, out);
    }
    return;
  }
#endif
  for (int k = 0; k < n; ++k) out[k] = (*this)(xs[k], ys[k]);
}

double CoarseHitScorer::operator()(int x, int y) const {
  if (!usable_) return 0.0;
  int hits = 0;
  if (pairs_) {
    const bool inside = inside_.holds(x, y);
    const MapView mv = mapView(data_);
#ifdef MR_SIMD_AVX2
    if (wide_) {
      const bool plainCheck = !inside;
      if (inside || withinMargin_.holds(x, y)) {
        double score = 0;
        coarseHitSumsPairsAvx2<1>(set_, &x, &y, data_, mv, lanes_, &plainCheck, &score);
        return score;
      }
      const double sum = coarseHitSumPairsBorderAvx2(set_, x, y, data_, mv, lanes_, hits);
      return sum * hits;
    }
#endif
    const double sum = inside ? coarseHitSumPairs<false>(set_, x, y, data_, mv, lanes_, hits)
                              : coarseHitSumPairs<true>(set_, x, y, data_, mv, lanes_, hits);
    return sum * hits;
  }
  const double sum = coarseSum(set_, x, y, data_, mapView(data_), laneMaps(data_, false), HitSampler(),
                               data_.pDesc->weights, data_.pDesc->weightQuads, hits);
  return sum * hits;
}

std::vector<double> coarseRampRest(const PeakPatternDescriptor& d) {
  const int quads = d.quadCount, count = std::max(0, d.pcount);
  if (d.coarseWeights.size() < static_cast<size_t>(count) || quads < 0 || 4 * quads > count) return {};
  std::vector<double> rest(static_cast<size_t>(quads) + 1, 0.0);
  // Peak i sits in quad i / 4 (the plain peaks from 4 quads on).
  double total = 0;
  for (int i = count - 1; i >= 0; --i) {
    total += std::max(0.f, d.coarseWeights[static_cast<size_t>(i)]);
    if (i % 4 == 0 && i / 4 <= quads) rest[static_cast<size_t>(i / 4)] = total;
  }
  // Float sums may round up by a few units in the last place over a set:
  // the margin keeps a bound that the exact sum reaches from giving up.
  const double margin = 1e-4 * total + 1e-6;
  for (double& r : rest) r += margin;
  return rest;
}

double coarseRampScoreAbove(const CompiPeaks& set, int x, int y, const OptData& data, double bound,
                            const std::vector<double>& rest, bool wide) {
  if (!data.pDesc) return 0.0;
  int hits = 0;
  if (rest.size() != static_cast<size_t>(std::max(0, set.compiQuadCount)) + 1)
    return coarseScore(set, x, y, data, RampSampler(), data.pDesc->coarseWeights, data.pDesc->coarseWeightQuads,
                       hits, 0.0, nullptr, wide);
  return coarseScore<RampSampler, true>(set, x, y, data, RampSampler(), data.pDesc->coarseWeights,
                                        data.pDesc->coarseWeightQuads, hits, bound, rest.data(), wide);
}

namespace {

// A ramp sum at one position, inside (Check false) or reaching past the
// working set (Check true); the four-lane form below has the eight-lane
// form's signature.
using RampSumFn = double (*)(const CompiPeaks&, int, int, const OptData&, const MapView&, const LaneMaps&,
                             const RampSampler&, const std::vector<float>&, const AlignedBuffer<FloatQuad>&, int&,
                             double, const double*);

template <bool Bounded, bool Check>
double rampSumFourLanes(const CompiPeaks& set, int x, int y, const OptData& data, const MapView& mv,
                        const LaneMaps& lm, const RampSampler& sampler, const std::vector<float>& weights,
                        const AlignedBuffer<FloatQuad>& weightQuads, int& hits, double bound, const double* rest) {
  return coarseSumAt<RampSampler, Bounded>(set, x, y, Check, data, mv, lm, sampler, weights, weightQuads, hits,
                                           bound, rest, false);
}

// The sums coarseSumAt would take, by bound and Check; from the ramp words
// where they are usable (words), the same sums.
template <bool Bounded>
void pickRampSums(const LaneMaps& lm, bool wide, bool words, RampSumFn (&fn)[2]) {
  fn[0] = &rampSumFourLanes<Bounded, false>;
  fn[1] = &rampSumFourLanes<Bounded, true>;
#ifdef MR_SIMD_AVX2
  if (wide && cpuHasAvx2() && words) {
    fn[0] = &coarseSumAvx2<RampSampler, Bounded, false, true, true>;
    fn[1] = &coarseSumAvx2<RampSampler, Bounded, true, true, true>;
  } else if (wide && cpuHasAvx2()) {
    fn[0] = lm.oneStep ? &coarseSumAvx2<RampSampler, Bounded, false, true>
                       : &coarseSumAvx2<RampSampler, Bounded, false, false>;
    fn[1] = lm.oneStep ? &coarseSumAvx2<RampSampler, Bounded, true, true>
                       : &coarseSumAvx2<RampSampler, Bounded, true, false>;
  }
#else
  (void)lm;
  (void)wide;
  (void)words;
#endif
}

}  // namespace

struct CoarseRampScorer::Kernels {
  MapView mv;
  LaneMaps lm;
  RampSumFn plain[2];    // by whether the set reaches past the working set
  RampSumFn bounded[2];  // the same, giving up below the bound
};

CoarseRampScorer::CoarseRampScorer(const OptData& data, bool wide)
    : data_(data), usable_(data.pDesc && mapsUsable(data, RampSampler::kWithMag)),
      covered_(usable_ && weightsCover(*data.pDesc, data.pDesc->coarseWeights, data.pDesc->coarseWeightQuads)) {
  if (!usable_) return;
  std::unique_ptr<Kernels> k(new Kernels{mapView(data), laneMaps(data, RampSampler::kWithMag), {}, {}});
  const bool words = rampWordsUsable(data);
  pickRampSums<false>(k->lm, wide, words, k->plain);
  pickRampSums<true>(k->lm, wide, words, k->bounded);
  kernels_ = std::move(k);
}

CoarseRampScorer::~CoarseRampScorer() = default;

// coarseUsable's checks of the set, in its order, the working set's taken
// from the constructor.
CV_ALWAYS_INLINE bool CoarseRampScorer::setUsable(const CompiPeaks& set) const {
  return usable_ && setMatches(*data_.pDesc, set) && covered_ &&
         MR_CHECK(data_.pDesc->coarseWeightQuads.size() >= static_cast<size_t>(set.compiQuadCount));
}

// OptData::needsBoundsCheck.
CV_ALWAYS_INLINE bool CoarseRampScorer::outside(const CompiPeaks& set, int x, int y) const {
  const int64_t X = x, Y = y;
  return !(X + set.minX >= 0 && X + set.maxX < kernels_->mv.cols && Y + set.minY >= 0 &&
           Y + set.maxY < kernels_->mv.rows);
}

double CoarseRampScorer::operator()(const CompiPeaks& set, int x, int y) const {
  if (!setUsable(set)) return 0.0;
  const PeakPatternDescriptor& d = *data_.pDesc;
  const Kernels& k = *kernels_;
  int hits = 0;
  return k.plain[outside(set, x, y)](set, x, y, data_, k.mv, k.lm, RampSampler(), d.coarseWeights,
                                     d.coarseWeightQuads, hits, 0.0, nullptr);
}

double CoarseRampScorer::above(const CompiPeaks& set, int x, int y, double bound,
                               const std::vector<double>& rest) const {
  if (rest.size() != static_cast<size_t>(std::max(0, set.compiQuadCount)) + 1) return (*this)(set, x, y);
  if (!setUsable(set)) return 0.0;
  const PeakPatternDescriptor& d = *data_.pDesc;
  const Kernels& k = *kernels_;
  int hits = 0;
  return k.bounded[outside(set, x, y)](set, x, y, data_, k.mv, k.lm, RampSampler(), d.coarseWeights,
                                       d.coarseWeightQuads, hits, bound, rest.data());
}

double peakAgreementScore(const CompiPeaksPtr& set, double& x, double& y, const OptData& data,
                          std::vector<double>* values) {
  if (!MR_CHECK(set != nullptr)) return 0.0;
  // Every entry is defined: peaks that are not scored read as -2.
  if (values) values->assign(set->plainPeaks.size(), -2.0);
  hillClimb(set, data, x, y);
  if (!mapsUsable(data, false) || !setMatches(*data.pDesc, *set)) return 0.0;
  const PeakPatternDescriptor& d = *data.pDesc;
  if (!MR_CHECK(d.weights.size() >= static_cast<size_t>(d.pcount))) return 0.0;
  const MapView mv = mapView(data);
  const size_t first = 4 * static_cast<size_t>(set->compiQuadCount);
  double total = 0.0;
  for (size_t i = 0; i < set->plainPeaks.size(); ++i) {
    const cv::Vec4f& p = set->plainPeaks[i];
    const int px = cvRound(static_cast<double>(p[0]) + x), py = cvRound(static_cast<double>(p[1]) + y);
    if (!(px > 0 && px < mv.cols - 1 && py > 0 && py < mv.rows - 1)) continue;
    short gx, gy;
    gradientAt(mv, px, py, gx, gy);
    if (std::abs(gx) < 150 && std::abs(gy) < 150) {
      if (values) (*values)[i] = -1.0;
      continue;
    }
    const double c = (static_cast<double>(p[2]) * gx + static_cast<double>(p[3]) * gy) / std::hypot(gx, gy);
    if (values) (*values)[i] = c;
    if (c <= 0.5) continue;
    // The descriptor index of plain peak i follows the quads' peaks.
    total += d.weights[first + i] > 0 ? rampOf(c) : -rampOf(c);
  }
  return total;
}

// ---------------------------------------------------------------------------
// One-peak reference forms of the coarse kernels.

namespace peakref {

namespace {

template <typename Sampler>
double coarseRef(const CompiPeaks& set, int x, int y, const OptData& data, const Sampler& sampler,
                 const std::vector<float>& weights, int& hits) {
  hits = 0;
  if (!mapsUsable(data, Sampler::kWithMag) || !setMatches(*data.pDesc, set) ||
      weights.size() < static_cast<size_t>(data.pDesc->pcount))
    return 0.0;
  const MapView mv = mapView(data);
  const bool check = data.needsBoundsCheck(set, x, y);
  double total = 0.0;
  const int pcount = data.pDesc->pcount, first = 4 * set.compiQuadCount;
  for (int i = 0; i < pcount; ++i) {
    float ox, oy, c, s;
    if (i < first) {
      const CompiQuad& q = set.quads[static_cast<size_t>(i / 4)];
      ox = std::nearbyint(q.lane[0][i % 4]);
      oy = std::nearbyint(q.lane[1][i % 4]);
      c = q.lane[2][i % 4];
      s = q.lane[3][i % 4];
    } else {
      const cv::Vec4f& p = set.plainPeaks[static_cast<size_t>(i - first)];
      ox = p[0], oy = p[1], c = p[2], s = p[3];
    }
    const double fx = static_cast<double>(ox) + x, fy = static_cast<double>(oy) + y;
    if (check && !(fx >= 0 && fx <= mv.cols - 1 && fy >= 0 && fy <= mv.rows - 1)) continue;
    bool hit = false;
    total += sampler.one(mv, static_cast<int>(fx), static_cast<int>(fy), c, s, weights[static_cast<size_t>(i)],
                         hit);
    hits += hit ? 1 : 0;
  }
  return total;
}

}  // namespace

double coarseRampScore(const CompiPeaks& set, int x, int y, const OptData& data) {
  if (!data.pDesc) return 0.0;
  int hits = 0;
  return coarseRef(set, x, y, data, RampSampler(), data.pDesc->coarseWeights, hits);
}

double coarseHitScore(const CompiPeaks& set, int x, int y, const OptData& data) {
  if (!data.pDesc) return 0.0;
  int hits = 0;
  const double sum = coarseRef(set, x, y, data, HitSampler(), data.pDesc->weights, hits);
  return sum * hits;
}

}  // namespace peakref
