// Fine scoring kernels: the descriptor's peaks placed at a continuous pose,
// sampled four lanes at a time (plus the remaining peaks one at a time),
// with the point, cosine and bicubic samplers and the plain and counting
// scorers.
#include "mrcore.h"

#include "peakpattern_score.h"

#include "cvutils.h"
#include "geomangle.h"
#include "geomhelpers.h"
#include "peakpattern_kernelmaps.h"

#include <cmath>

using namespace peakkernels;

namespace {

using cv::v_float32x4;

// ---------------------------------------------------------------------------
// Samplers: one-peak form (pixel or position already inside) and lane form
// (lane positions already moved inside).

struct ProjectionSampler {
  double one(const MapView& mv, float x, float y, float dir) const {
    short gx, gy;
    gradientAt(mv, static_cast<int>(x), static_cast<int>(y), gx, gy);
    const double r = static_cast<double>(degToRad(dir));
    return std::cos(r) * gx + std::sin(r) * gy;
  }
  v_float32x4 lanes(const LaneMaps& lm, const v_float32x4& x, const v_float32x4& y,
                    const v_float32x4& dir) const {
    v_float32x4 gx, gy;
    gatherGradients(lm, cv::v_trunc(x), cv::v_trunc(y), gx, gy);
    v_float32x4 c, s;
    sinCosF32x4(degToRadF32x4(dir), c, s);
    return c * gx + s * gy;
  }
};

template <bool PositiveOnly>
struct CosineSampler {
  double floor;
  v_float32x4 floorQ;
  explicit CosineSampler(double f, float ff) : floor(f), floorQ(cv::v_setall_f32(ff)) {}
  double one(const MapView& mv, float x, float y, float dir) const {
    short gx, gy;
    gradientAt(mv, static_cast<int>(x), static_cast<int>(y), gx, gy);
    if (gx == 0 && gy == 0) return 0.0;
    const double r = static_cast<double>(degToRad(dir));
    const double p = std::cos(r) * gx + std::sin(r) * gy;
    if (PositiveOnly && p <= 0) return 0.0;
    const double g = std::sqrt(static_cast<double>(gx) * gx + static_cast<double>(gy) * gy);
    if (g < floor) return 0.0;
    return p / g;
  }
  v_float32x4 lanes(const LaneMaps& lm, const v_float32x4& x, const v_float32x4& y,
                    const v_float32x4& dir) const {
    v_float32x4 gx, gy;
    gatherGradients(lm, cv::v_trunc(x), cv::v_trunc(y), gx, gy);
    v_float32x4 c, s;
    sinCosF32x4(degToRadF32x4(dir), c, s);
    const v_float32x4 p = c * gx + s * gy;
    const v_float32x4 g = cv::v_sqrt(gx * gx + gy * gy);
    const v_float32x4 v = p / g;  // lanes with g = 0 are dropped below
    v_float32x4 keep = g > floorQ;
    if (PositiveOnly) keep = keep & (v > SIMD_F32_ZERO);
    return cv::v_select(keep, v, SIMD_F32_ZERO);
  }
};

// The two Sobel maps sampled one at a time (maps with unlike row steps).
__attribute__((always_inline)) inline void sampleMapsApart(const LaneMaps& lm, const v_float32x4& x,
                                                           const v_float32x4& y, v_float32x4& bx, v_float32x4& by) {
  bx = bicubicSampleS16(lm.vbaseX, lm.vstepX, x, y);
  by = bicubicSampleS16(lm.vbaseY, lm.vstepY, x, y);
}

// The sampled gradient projected on the peaks' directions.
__attribute__((always_inline)) inline v_float32x4 projectOn(const v_float32x4& bx, const v_float32x4& by,
                                                            const v_float32x4& dir) {
  v_float32x4 c, s;
  sinCosF32x4(degToRadF32x4(dir), c, s);
  return c * bx + s * by;
}

struct BicubicSampler {
  double one(const MapView& mv, float x, float y, float dir) const {
    float bx = 0.f, by = 0.f;
    bicubicSample2(*mv.sx, *mv.sy, x, y, bx, by);
    const double r = static_cast<double>(degToRad(dir));
    return std::cos(r) * bx + std::sin(r) * by;
  }
  v_float32x4 lanes(const LaneMaps& lm, const v_float32x4& x, const v_float32x4& y,
                    const v_float32x4& dir) const {
    v_float32x4 bx, by;
    if (lm.oneStep)
      bicubicSamplePairS16(lm.vbaseX, lm.vbaseY, lm.vstepX, x, y, bx, by);
    else
      sampleMapsApart(lm, x, y, bx, by);
    return projectOn(bx, by, dir);
  }
};

#ifdef MR_SIMD_AVX2
// k3 t3 + k2 t2 + k1 t + p1 in double, rounded to float, in four lanes.
MR_TARGET_AVX2 __attribute__((always_inline)) inline __m128 polyLanes4(__m128 k3, __m128 k2, __m128 k1, __m128 p1,
                                                                     __m256d t3, __m256d t2, __m256d t) {
  const __m256d v = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(k3), t3), _mm256_mul_pd(_mm256_cvtps_pd(k2), t2)),
                    _mm256_mul_pd(_mm256_cvtps_pd(k1), t)),
      _mm256_cvtps_pd(p1));
  return _mm256_cvtpd_ps(v);
}

// cubicInterp's operations in each lane: the coefficients in float, the
// polynomial in double, rounded back to float.
MR_TARGET_AVX2 __attribute__((always_inline)) inline __m256 cubicLanes8(__m256 p0, __m256 p1, __m256 p2, __m256 p3,
                                                                      __m256d t3, __m256d t2, __m256d t) {
  const __m256 half = _mm256_set1_ps(0.5f), p15 = _mm256_set1_ps(1.5f), p25 = _mm256_set1_ps(2.5f),
               two = _mm256_set1_ps(2.f);
  const __m256 n0h = _mm256_mul_ps(_mm256_xor_ps(p0, _mm256_set1_ps(-0.f)), half);  // -p0 / 2
  const __m256 p3h = _mm256_mul_ps(p3, half);
  const __m256 k3 =
      _mm256_add_ps(_mm256_sub_ps(_mm256_add_ps(n0h, _mm256_mul_ps(p15, p1)), _mm256_mul_ps(p15, p2)), p3h);
  const __m256 k2 =
      _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(p0, _mm256_mul_ps(p25, p1)), _mm256_mul_ps(two, p2)), p3h);
  const __m256 k1 = _mm256_add_ps(n0h, _mm256_mul_ps(p2, half));
  const __m128 lo = polyLanes4(_mm256_castps256_ps128(k3), _mm256_castps256_ps128(k2), _mm256_castps256_ps128(k1),
                               _mm256_castps256_ps128(p1), t3, t2, t);
  const __m128 hi = polyLanes4(_mm256_extractf128_ps(k3, 1), _mm256_extractf128_ps(k2, 1),
                               _mm256_extractf128_ps(k1, 1), _mm256_extractf128_ps(p1, 1), t3, t2, t);
  return _mm256_set_m128(hi, lo);
}

// cubicLanes8 in four lanes.
MR_TARGET_AVX2 __attribute__((always_inline)) inline __m128 cubicLanes4(__m128 p0, __m128 p1, __m128 p2, __m128 p3,
                                                                      __m256d t3, __m256d t2, __m256d t) {
  const __m128 half = _mm_set1_ps(0.5f), p15 = _mm_set1_ps(1.5f), p25 = _mm_set1_ps(2.5f), two = _mm_set1_ps(2.f);
  const __m128 n0h = _mm_mul_ps(_mm_xor_ps(p0, _mm_set1_ps(-0.f)), half);
  const __m128 p3h = _mm_mul_ps(p3, half);
  const __m128 k3 = _mm_add_ps(_mm_sub_ps(_mm_add_ps(n0h, _mm_mul_ps(p15, p1)), _mm_mul_ps(p15, p2)), p3h);
  const __m128 k2 = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(p0, _mm_mul_ps(p25, p1)), _mm_mul_ps(two, p2)), p3h);
  const __m128 k1 = _mm_add_ps(n0h, _mm_mul_ps(p2, half));
  return polyLanes4(k3, k2, k1, p1, t3, t2, t);
}

// bicubicSample2 of two CV_16S maps at (x, y), the same values: the four
// rows of both maps interpolated along x in eight lanes, then the two maps
// along y in two. False, nothing written, where bicubicSample2 would refuse.
MR_TARGET_AVX2 bool bicubicSample2Avx2(const cv::Mat& m1, const cv::Mat& m2, float x, float y, float& v1,
                                       float& v2) {
  if (!(m1.type() == CV_16SC1 && m2.type() == CV_16SC1 && m1.rows == m2.rows && m1.cols == m2.cols &&
        m1.dims == 2 && m2.dims == 2 && x >= 1 && y >= 1 && x < m1.cols - 2 && y < m1.rows - 2 &&
        m1.data != nullptr && m2.data != nullptr))
    return false;
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const double tx = static_cast<double>(x - static_cast<float>(x0));
  const double ty = static_cast<double>(y - static_cast<float>(y0));
  const double tx2 = tx * tx, tx3 = tx2 * tx;
  const double ty2 = ty * ty, ty3 = ty2 * ty;
  // Columns x0 - 1 .. x0 + 2 of rows y0 - 1 .. y0 + 2: four shorts a row.
  const uchar* b1 = m1.ptr(y0 - 1) + static_cast<std::ptrdiff_t>(x0 - 1) * 2;
  const uchar* b2 = m2.ptr(y0 - 1) + static_cast<std::ptrdiff_t>(x0 - 1) * 2;
  const size_t s1 = m1.step[0], s2 = m2.step[0];
  const __m128i a01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b1)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b1 + s1)));
  const __m128i a23 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b1 + 2 * s1)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b1 + 3 * s1)));
  const __m128i b01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b2)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b2 + s2)));
  const __m128i b23 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b2 + 2 * s2)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b2 + 3 * s2)));
  // Per column, the four rows of the first map then those of the second.
  const __m128i as0 = _mm_unpacklo_epi16(a01, a23), as1 = _mm_unpackhi_epi16(a01, a23);
  const __m128i bs0 = _mm_unpacklo_epi16(b01, b23), bs1 = _mm_unpackhi_epi16(b01, b23);
  const __m128i a01c = _mm_unpacklo_epi16(as0, as1), a23c = _mm_unpackhi_epi16(as0, as1);
  const __m128i b01c = _mm_unpacklo_epi16(bs0, bs1), b23c = _mm_unpackhi_epi16(bs0, bs1);
  const __m256 c0 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(a01c, b01c)));
  const __m256 c1 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpackhi_epi64(a01c, b01c)));
  const __m256 c2 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(a23c, b23c)));
  const __m256 c3 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpackhi_epi64(a23c, b23c)));
  const __m256 rows =
      cubicLanes8(c0, c1, c2, c3, _mm256_set1_pd(tx3), _mm256_set1_pd(tx2), _mm256_set1_pd(tx));
  // Along y: lanes 0 and 1 hold the first and the second map.
  const __m128 r1 = _mm256_castps256_ps128(rows), r2 = _mm256_extractf128_ps(rows, 1);
  const __m128 u01 = _mm_unpacklo_ps(r1, r2), u23 = _mm_unpackhi_ps(r1, r2);
  const __m128 v = cubicLanes4(u01, _mm_movehl_ps(u01, u01), u23, _mm_movehl_ps(u23, u23), _mm256_set1_pd(ty3),
                               _mm256_set1_pd(ty2), _mm256_set1_pd(ty));
  v1 = _mm_cvtss_f32(v);
  v2 = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
  return true;
}

// The bicubic sampler with the eight-lane pair sampler: the same values.
struct BicubicSamplerAvx2 : BicubicSampler {
  MR_TARGET_AVX2 double one(const MapView& mv, float x, float y, float dir) const {
    float bx = 0.f, by = 0.f;
    if (!bicubicSample2Avx2(*mv.sx, *mv.sy, x, y, bx, by)) bicubicSample2(*mv.sx, *mv.sy, x, y, bx, by);
    const double r = static_cast<double>(degToRad(dir));
    return std::cos(r) * bx + std::sin(r) * by;
  }
  MR_TARGET_AVX2 v_float32x4 lanes(const LaneMaps& lm, const v_float32x4& x, const v_float32x4& y,
                                   const v_float32x4& dir) const {
    v_float32x4 bx, by;
    if (lm.oneStep)
      bicubicSamplePairS16Avx2(lm.vbaseX, lm.vbaseY, lm.vstepX, x, y, bx, by);
    else
      sampleMapsApart(lm, x, y, bx, by);
    return projectOn(bx, by, dir);
  }
};
#endif

// ---------------------------------------------------------------------------
// Scorers

struct PlainScore {
  bool zeroAddsNothing() const { return true; }
  double one(double v, float w) const { return v * w; }
  v_float32x4 lanes(const v_float32x4& v, const v_float32x4& w) const { return v * w; }
  void finish() const {}
};

struct CountingScore {
  double threshold;
  v_float32x4 thresholdQ;
  float* counter;
  mutable v_float32x4 counted = cv::v_setzero_f32();
  CountingScore(const CountingScorer& s)
      : threshold(s.threshold), thresholdQ(cv::v_setall_f32(s.thresholdF)), counter(s.counter) {}
  // A zero value is counted only with a threshold of 0 or less.
  bool zeroAddsNothing() const { return !(0.0 >= threshold); }
  double one(double v, float w) const {
    if (counter && w > 0 && v >= threshold) *counter += w;
    return v * w;
  }
  v_float32x4 lanes(const v_float32x4& v, const v_float32x4& w) const {
    const v_float32x4 hit = (w > SIMD_F32_ZERO) & (v >= thresholdQ);
    counted += cv::v_select(hit, w, SIMD_F32_ZERO);
    return v * w;
  }
  // Lane counts are added before the remaining peaks count theirs.
  void flushLanes() const {
    if (counter) *counter += cv::v_reduce_sum(counted);
    counted = cv::v_setzero_f32();
  }
};

template <typename Scorer>
void flushLanes(const Scorer&) {}
template <>
void flushLanes<CountingScore>(const CountingScore& s) {
  s.flushLanes();
}

// ---------------------------------------------------------------------------

// A pose placed on a working set: its maps, the bounds a peak must lie
// within (1 < x < colBound, 1 < y < rowBound), the angle in float and the
// affine transform of the peaks.
struct PosePlace {
  MapView mv;
  LaneMaps lm;
  int colBound, rowBound;
  float fa, m00, m01, m02, m10, m11, m12;
};

__attribute__((always_inline)) inline PosePlace placePose(double x, double y, double angle, double scale,
                                                          const OptData& data) {
  const PeakPatternDescriptor& d = *data.pDesc;
  PosePlace p{mapView(data), laneMaps(data), 0, 0, static_cast<float>(angle), 0, 0, 0, 0, 0, 0};
  p.colBound = p.mv.cols - 2;
  p.rowBound = p.mv.rows - 2;
  const cv::Matx23f M = GeomUtils::getRotationAffine(d.cen, p.fa, static_cast<float>(scale),
                                                     static_cast<float>(x), static_cast<float>(y));
  p.m00 = M(0, 0), p.m01 = M(0, 1), p.m02 = M(0, 2), p.m10 = M(1, 0), p.m11 = M(1, 1), p.m12 = M(1, 2);
  return p;
}

// One quad moved to the pose in registers (the four-lane peak-set
// transform), lanes outside the bounds moved to (1, 1) before the lookups
// and zeroed after, added to acc; a quad wholly outside is skipped where it
// would add 0.
template <typename Sampler, typename Scorer>
__attribute__((always_inline)) inline void addQuad(const PosePlace& p, const PeakQuad& q, const FloatQuad& w,
                                                   const Sampler& sampler, const Scorer& scorer,
                                                   v_float32x4& acc) {
  const v_float32x4 qx = q.get(0), qy = q.get(1);
  v_float32x4 px = (cv::v_setall_f32(p.m00) * qx + cv::v_setall_f32(p.m01) * qy) + cv::v_setall_f32(p.m02);
  v_float32x4 py = (cv::v_setall_f32(p.m10) * qx + cv::v_setall_f32(p.m11) * qy) + cv::v_setall_f32(p.m12);
  const v_float32x4 dir = q.get(2) + cv::v_setall_f32(p.fa);
  const v_float32x4 upX = cv::v_setall_f32(static_cast<float>(p.colBound));
  const v_float32x4 upY = cv::v_setall_f32(static_cast<float>(p.rowBound));
  const v_float32x4 lo = SIMD_F32_ONE;
  const v_float32x4 inside = (px < upX) & (px > lo) & (py < upY) & (py > lo);
  if (scorer.zeroAddsNothing() && !cv::v_check_any(inside)) return;  // a group wholly outside adds 0
  px = cv::v_select(inside, px, lo);
  py = cv::v_select(inside, py, lo);
  const v_float32x4 v = cv::v_select(inside, sampler.lanes(p.lm, px, py, dir), SIMD_F32_ZERO);
  acc += scorer.lanes(v, w.get());
}

// The peaks after the quads, one at a time, added to total.
template <typename Sampler, typename Scorer>
__attribute__((always_inline)) inline void addPlainPeaks(const PosePlace& p, const PeakPatternDescriptor& d,
                                                         const Sampler& sampler, const Scorer& scorer,
                                                         const std::vector<float>& weights, double& total) {
  const float cb = static_cast<float>(p.colBound), rb = static_cast<float>(p.rowBound);
  for (int i = 4 * d.quadCount; i < d.pcount; ++i) {
    const cv::Vec4f& k = d.peaks[static_cast<size_t>(i)];
    const float tx = (p.m00 * k[0] + p.m01 * k[1]) + p.m02;
    const float ty = (p.m10 * k[0] + p.m11 * k[1]) + p.m12;
    if (!(tx > 1.f && ty > 1.f && tx < cb && ty < rb)) continue;
    total += scorer.one(sampler.one(p.mv, tx, ty, k[3] + p.fa), weights[static_cast<size_t>(i)]);
  }
}

// The fine kernel: every quad by addQuad, then the plain peaks. Always
// inlined: into a caller compiled for AVX2 it brings that sampler's lanes
// inline with it.
template <typename Sampler, typename Scorer>
__attribute__((always_inline)) inline double scorePose(double x, double y, double angle, double scale,
                                                       const OptData& data, const Sampler& sampler,
                                                       const Scorer& scorer, const std::vector<float>& weights,
                                                       const AlignedBuffer<FloatQuad>& weightQuads) {
  if (!fineUsable(data, weights, weightQuads)) return 0.0;
  const PeakPatternDescriptor& d = *data.pDesc;
  const PosePlace p = placePose(x, y, angle, scale, data);
  v_float32x4 acc = cv::v_setzero_f32();
  const PeakQuad* q = d.peakQuads.data();
  const FloatQuad* wq = weightQuads.data();
  for (int i = 0; i < d.quadCount; ++i) addQuad(p, q[i], wq[i], sampler, scorer, acc);
  double total = static_cast<double>(cv::v_reduce_sum(acc));
  flushLanes(scorer);
  addPlainPeaks(p, d, sampler, scorer, weights, total);
  return total;
}

#ifdef MR_SIMD_AVX2
// Both Sobel maps bicubic-sampled at four lane positions (inside), from
// the float pair map when there is one (pairs, its row step pairStep).
MR_TARGET_AVX2 CV_ALWAYS_INLINE void sampleHalf(const LaneMaps& lm, const uchar* pairs, const cv::v_int32x4& pairStep,
                                               __m128 x, __m128 y, v_float32x4& bx, v_float32x4& by) {
  if (pairs)
    bicubicSamplePairF32Avx2(pairs, pairStep, v_float32x4(x), v_float32x4(y), bx, by);
  else if (lm.oneStep)
    bicubicSamplePairS16Avx2(lm.vbaseX, lm.vbaseY, lm.vstepX, v_float32x4(x), v_float32x4(y), bx, by);
  else
    sampleMapsApart(lm, v_float32x4(x), v_float32x4(y), bx, by);
}

// The bicubic score two quads at a time: the placement, the lane checks and
// the projection in eight lanes, each half sampled by the eight-lane pair
// sampler, and the two quads added to the four-lane sum one after the
// other; the same operations per lane as scorePose with BicubicSampler, so
// the same score, bit for bit. A quad wholly outside adds +0 here where
// scorePose skips it, which leaves the sum as it is (a sum that starts at +0
// is never -0).
MR_TARGET_AVX2 double scoreBicubicAvx2(double x, double y, double angle, double scale, const OptData& data) {
  const PeakPatternDescriptor& d = *data.pDesc;
  if (!fineUsable(data, d.weights, d.weightQuads)) return 0.0;
  const PosePlace p = placePose(x, y, angle, scale, data);
  const LaneMaps& lm = p.lm;
  const __m256 a00 = _mm256_set1_ps(p.m00), a01 = _mm256_set1_ps(p.m01), a02 = _mm256_set1_ps(p.m02);
  const __m256 a10 = _mm256_set1_ps(p.m10), a11 = _mm256_set1_ps(p.m11), a12 = _mm256_set1_ps(p.m12);
  const __m256 va = _mm256_set1_ps(p.fa);
  const __m256 upX = _mm256_set1_ps(static_cast<float>(p.colBound));
  const __m256 upY = _mm256_set1_ps(static_cast<float>(p.rowBound));
  const __m256 lo = _mm256_set1_ps(1.f), zero = _mm256_setzero_ps();
  const __m256 rad2deg = _mm256_set1_ps(cv::v_extract_n<0>(SIMD_F32_RAD2DEG));
  const PeakQuad* q = d.peakQuads.data();
  const FloatQuad* wq = d.weightQuads.data();
  const BicubicSamplerAvx2 sampler;
  // The float pair map holds the same values as the Sobel maps.
  const cv::Mat& gp = data.gradPairs;
  const bool pairsUsable = data.gradPairsReady && gp.type() == CV_32FC2 && gp.cols == p.mv.cols &&
                           gp.rows == p.mv.rows && static_cast<uint64_t>(gp.rows) * gp.step[0] < (uint64_t(1) << 31);
  const uchar* pairs = pairsUsable ? gp.data : nullptr;
  const cv::v_int32x4 pairStep = cv::v_setall_s32(pairsUsable ? static_cast<int>(gp.step[0]) : 0);
  __m128 acc = _mm_setzero_ps();
  int i = 0;
  for (; i + 1 < d.quadCount; i += 2) {
    const __m256 qx = _mm256_loadu2_m128(q[i + 1].lane[0], q[i].lane[0]);
    const __m256 qy = _mm256_loadu2_m128(q[i + 1].lane[1], q[i].lane[1]);
    __m256 px = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a00, qx), _mm256_mul_ps(a01, qy)), a02);
    __m256 py = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a10, qx), _mm256_mul_ps(a11, qy)), a12);
    const __m256 dir = _mm256_add_ps(_mm256_loadu2_m128(q[i + 1].lane[2], q[i].lane[2]), va);
    const __m256 inside = _mm256_and_ps(
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(px, upX, _CMP_LT_OS), _mm256_cmp_ps(px, lo, _CMP_GT_OS)),
                      _mm256_cmp_ps(py, upY, _CMP_LT_OS)),
        _mm256_cmp_ps(py, lo, _CMP_GT_OS));
    const int in = _mm256_movemask_ps(inside);
    if (in == 0) continue;  // both quads wholly outside add 0
    px = _mm256_blendv_ps(lo, px, inside);
    py = _mm256_blendv_ps(lo, py, inside);
    v_float32x4 bx0 = cv::v_setzero_f32(), by0 = bx0, bx1 = bx0, by1 = bx0;
    if (in & 15) sampleHalf(lm, pairs, pairStep, _mm256_castps256_ps128(px), _mm256_castps256_ps128(py), bx0, by0);
    if (in >> 4) sampleHalf(lm, pairs, pairStep, _mm256_extractf128_ps(px, 1), _mm256_extractf128_ps(py, 1), bx1, by1);
    const __m256 bx = _mm256_set_m128(bx1.val, bx0.val), by = _mm256_set_m128(by1.val, by0.val);
    __m256 c, sn;
    sinCosF32x8(_mm256_div_ps(dir, rad2deg), c, sn);
    const __m256 v = _mm256_blendv_ps(zero, _mm256_add_ps(_mm256_mul_ps(c, bx), _mm256_mul_ps(sn, by)), inside);
    // The weight quads lie one after another.
    const __m256 wv = _mm256_mul_ps(v, _mm256_loadu_ps(wq[i].lane[0]));
    acc = _mm_add_ps(acc, _mm256_castps256_ps128(wv));
    acc = _mm_add_ps(acc, _mm256_extractf128_ps(wv, 1));
  }
  // The last quad, and the plain peaks, as scorePose takes them.
  v_float32x4 acc4(acc);
  if (i < d.quadCount) addQuad(p, q[i], wq[i], sampler, PlainScore(), acc4);
  double total = static_cast<double>(cv::v_reduce_sum(acc4));
  addPlainPeaks(p, d, sampler, PlainScore(), d.weights, total);
  return total;
}
#endif

}  // namespace

double scoreProjection(double x, double y, double angle, double scale, const OptData& data) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, ProjectionSampler(), PlainScore(), data.pDesc->weights,
                   data.pDesc->weightQuads);
}

double scoreBicubicProjection(double x, double y, double angle, double scale, const OptData& data) {
  if (!data.pDesc) return 0.0;
#ifdef MR_SIMD_AVX2
  if (cpuHasAvx2()) return scoreBicubicAvx2(x, y, angle, scale, data);
#endif
  return scoreBicubicProjectionFourLanes(x, y, angle, scale, data);
}

double scoreBicubicProjectionFourLanes(double x, double y, double angle, double scale, const OptData& data) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, BicubicSampler(), PlainScore(), data.pDesc->weights,
                   data.pDesc->weightQuads);
}

double scoreIndicatedCosine(double x, double y, double angle, double scale, const OptData& data,
                            const PointCosine& s) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, CosineSampler<false>(s.floor, s.floorF), PlainScore(),
                   data.pDesc->indicateWeights, data.pDesc->indicateWeightQuads);
}

double scoreIndicatedPositiveCosine(double x, double y, double angle, double scale, const OptData& data,
                                    const PointPositiveCosine& s) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, CosineSampler<true>(s.floor, s.floorF), PlainScore(),
                   data.pDesc->indicateWeights, data.pDesc->indicateWeightQuads);
}

double scorePositiveCosine(double x, double y, double angle, double scale, const OptData& data,
                           const PointPositiveCosine& s) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, CosineSampler<true>(s.floor, s.floorF), PlainScore(),
                   data.pDesc->weights, data.pDesc->weightQuads);
}

double scoreCosineCounted(double x, double y, double angle, double scale, const OptData& data,
                          const PointCosine& s, const CountingScorer& c) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, CosineSampler<false>(s.floor, s.floorF), CountingScore(c),
                   data.pDesc->weights, data.pDesc->weightQuads);
}

double scorePositiveCosineCounted(double x, double y, double angle, double scale, const OptData& data,
                                  const PointPositiveCosine& s, const CountingScorer& c) {
  if (!data.pDesc) return 0.0;
  return scorePose(x, y, angle, scale, data, CosineSampler<true>(s.floor, s.floorF), CountingScore(c),
                   data.pDesc->weights, data.pDesc->weightQuads);
}

double scoreCosineCountedWith(double x, double y, double angle, double scale, const OptData& data, bool positiveOnly,
                              double floor, const CountingScorer& c, const std::vector<float>& weights,
                              const AlignedBuffer<FloatQuad>& weightQuads) {
  if (!data.pDesc) return 0.0;
  const float floorF = static_cast<float>(floor);
  if (positiveOnly)
    return scorePose(x, y, angle, scale, data, CosineSampler<true>(floor, floorF), CountingScore(c), weights,
                     weightQuads);
  return scorePose(x, y, angle, scale, data, CosineSampler<false>(floor, floorF), CountingScore(c), weights,
                   weightQuads);
}
