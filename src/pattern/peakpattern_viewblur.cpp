// Gaussian smoothing of an 8-bit view, bit for bit as the library's
// separable filter gives it: a row pass into a buffer of whole rows, then a
// column pass, each with the library's arithmetic per pixel.
#include "mrcore.h"

#include "peakpattern_viewblur.h"

#include "simdquad.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace {

constexpr int kMaxHalf = 32;
// Up to this half width the library's Gaussian kernels sum to 1 closely
// enough to count as smoothing kernels, which it runs in fixed point.
constexpr int kFixedMaxHalf = 4;

struct Taps {
  int half = 0;
  bool fixed = false;
  std::vector<int> ik;    // fixed point: the kernel in 8 fraction bits
  std::vector<float> fk;  // fixed point: ik / 2^16 (the column pass's); else the kernel itself
};

Taps tapsFor(int half) {
  Taps t;
  t.half = half;
  t.fixed = half <= kFixedMaxHalf;
  const int n = 2 * half + 1;
  const cv::Mat g = cv::getGaussianKernel(n, 0, CV_32F);
  t.fk.resize(static_cast<size_t>(n));
  if (t.fixed) {
    cv::Mat gi;
    g.convertTo(gi, CV_32S, 256);
    t.ik.assign(gi.ptr<int>(), gi.ptr<int>() + n);
    for (int i = 0; i < n; ++i)
      t.fk[static_cast<size_t>(i)] = static_cast<float>(t.ik[static_cast<size_t>(i)] * (1.0 / 65536));
  } else {
    for (int i = 0; i < n; ++i) t.fk[static_cast<size_t>(i)] = g.ptr<float>()[i];
  }
  return t;
}

inline uchar roundToByte(float s) {
  const long v = std::lrint(s);
  return static_cast<uchar>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#ifdef MR_SIMD_AVX2
#define MR_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))

MR_TARGET_AVX2_FMA inline __m256i loadI(const int* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight float sums rounded to the nearest (ties to even) and saturated to
// bytes, as the library packs them.
MR_TARGET_AVX2_FMA inline void storeBytes(uchar* dst, __m256 s) {
  const __m256i v = _mm256_cvtps_epi32(s);
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(w, w));
}

// The passes take B vectors of eight pixels per tap (four, then one), so
// that each tap's broadcast and loop step serve 8 B pixels.

// Fixed point row sums of 8 B pixels from c (the centre sample of the
// first): symmetric integer sums, exact in any order.
template <int B>
MR_TARGET_AVX2_FMA inline void rowFixedBlock(const int* c, const int* k, int half, int* out) {
  __m256i acc[B];
  const __m256i k0 = _mm256_set1_epi32(k[0]);
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) acc[b] = _mm256_mullo_epi32(loadI(c + 8 * b), k0);
  for (int j = 1; j <= half; ++j) {
    const __m256i kj = _mm256_set1_epi32(k[j]);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
      acc[b] = _mm256_add_epi32(acc[b],
                                _mm256_mullo_epi32(_mm256_add_epi32(loadI(c + 8 * b - j), loadI(c + 8 * b + j)), kj));
  }
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * b), acc[b]);
}

// Fixed point row pass over a padded row p (w + 2 half pixels).
MR_TARGET_AVX2_FMA void rowFixed(const uchar* p, int w, const Taps& t, int* wide, int* out) {
  const int half = t.half, n = w + 2 * half;
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i),
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i))));
  for (; i < n; ++i) wide[i] = p[i];
  const int* k = t.ik.data() + half;
  int x = 0;
  for (; x + 64 <= w; x += 64) rowFixedBlock<8>(wide + x + half, k, half, out + x);
  for (; x + 32 <= w; x += 32) rowFixedBlock<4>(wide + x + half, k, half, out + x);
  for (; x + 8 <= w; x += 8) rowFixedBlock<1>(wide + x + half, k, half, out + x);
  // The last pixels with the eight before them (the same sums again).
  if (x < w && w >= 8) {
    rowFixedBlock<1>(wide + w - 8 + half, k, half, out + w - 8);
    return;
  }
  for (; x < w; ++x) {
    const int* c = wide + x + half;
    int acc = k[0] * c[0];
    for (int j = 1; j <= half; ++j) acc += k[j] * (c[-j] + c[j]);
    out[x] = acc;
  }
}

// Float row sums of 8 B pixels from a (the first tap's sample of the
// first): one fused multiply-add per tap, left to right.
template <int B>
MR_TARGET_AVX2_FMA inline void rowFloatBlock(const float* a, const float* k, int taps, float* out) {
  __m256 s[B];
  const __m256 k0 = _mm256_set1_ps(k[0]);
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) s[b] = _mm256_mul_ps(_mm256_loadu_ps(a + 8 * b), k0);
  for (int j = 1; j < taps; ++j) {
    const __m256 kj = _mm256_set1_ps(k[j]);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) s[b] = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * b + j), kj, s[b]);
  }
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) _mm256_storeu_ps(out + 8 * b, s[b]);
}

// Float row pass over a padded row p.
MR_TARGET_AVX2_FMA void rowFloat(const uchar* p, int w, const Taps& t, float* wide, float* out) {
  const int n = w + 2 * t.half, taps = 2 * t.half + 1;
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(
        wide + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)))));
  for (; i < n; ++i) wide[i] = p[i];
  const float* k = t.fk.data();
  int x = 0;
  for (; x + 64 <= w; x += 64) rowFloatBlock<8>(wide + x, k, taps, out + x);
  for (; x + 32 <= w; x += 32) rowFloatBlock<4>(wide + x, k, taps, out + x);
  for (; x + 8 <= w; x += 8) rowFloatBlock<1>(wide + x, k, taps, out + x);
  // The last pixels with the eight before them (the same sums again).
  if (x < w && w >= 8) {
    rowFloatBlock<1>(wide + w - 8, k, taps, out + w - 8);
    return;
  }
  for (; x < w; ++x) {
    float s = wide[x] * k[0];
    for (int j = 1; j < taps; ++j) s = std::fma(wide[x + j], k[j], s);
    out[x] = s;
  }
}

// Fixed point column sums of 8 B pixels at x, in float: the centre row's
// sums (c[0]) times its tap, then the symmetric pairs, one fused
// multiply-add per pair.
template <int B>
MR_TARGET_AVX2_FMA inline void columnFixedBlock(const int* const* c, int x, const float* f, int half, uchar* dst) {
  __m256 s[B];
  const __m256 f0 = _mm256_set1_ps(f[0]);
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) s[b] = _mm256_mul_ps(_mm256_cvtepi32_ps(loadI(c[0] + x + 8 * b)), f0);
  for (int j = 1; j <= half; ++j) {
    const __m256 fj = _mm256_set1_ps(f[j]);
    const int* below = c[j] + x;
    const int* above = c[-j] + x;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
      s[b] =
          _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(loadI(below + 8 * b), loadI(above + 8 * b))), fj, s[b]);
  }
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) storeBytes(dst + x + 8 * b, s[b]);
}

// Fixed point column pass for one output row; c points at the centre row's
// sums, c[j] the rows j below. Float up to the row's last width % 4 pixels,
// integers (rounded once) for those.
MR_TARGET_AVX2_FMA void columnFixed(const int* const* c, int w, const Taps& t, uchar* dst) {
  const int half = t.half;
  const float* f = t.fk.data() + half;
  const int* k = t.ik.data() + half;
  const int body = w - w % 4;
  int x = 0;
  for (; x + 64 <= body; x += 64) columnFixedBlock<8>(c, x, f, half, dst);
  for (; x + 32 <= body; x += 32) columnFixedBlock<4>(c, x, f, half, dst);
  for (; x + 8 <= body; x += 8) columnFixedBlock<1>(c, x, f, half, dst);
  // The body's last pixels with the eight before them (the same sums again).
  if (x < body && body >= 8) {
    columnFixedBlock<1>(c, body - 8, f, half, dst);
    x = body;
  }
  for (; x < body; ++x) {
    float s = static_cast<float>(c[0][x]) * f[0];
    for (int j = 1; j <= half; ++j) s = std::fma(static_cast<float>(c[j][x] + c[-j][x]), f[j], s);
    dst[x] = roundToByte(s);
  }
  for (; x < w; ++x) {
    int sum = k[0] * c[0][x];
    for (int j = 1; j <= half; ++j) sum += k[j] * (c[j][x] + c[-j][x]);
    dst[x] = cv::saturate_cast<uchar>((sum + (1 << 15)) >> 16);
  }
}

// Float column sums of 8 B pixels at x: the symmetric pairs added, then
// one fused multiply-add per pair, the centre first.
template <int B>
MR_TARGET_AVX2_FMA inline void columnFloatBlock(const float* const* c, int x, const float* f, int half, uchar* dst) {
  __m256 s[B];
  const __m256 f0 = _mm256_set1_ps(f[0]);
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) s[b] = _mm256_mul_ps(_mm256_loadu_ps(c[0] + x + 8 * b), f0);
  for (int j = 1; j <= half; ++j) {
    const __m256 fj = _mm256_set1_ps(f[j]);
    const float* below = c[j] + x;
    const float* above = c[-j] + x;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
      s[b] = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 8 * b), _mm256_loadu_ps(above + 8 * b)), fj, s[b]);
  }
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) storeBytes(dst + x + 8 * b, s[b]);
}

// Float column pass for one output row.
MR_TARGET_AVX2_FMA void columnFloat(const float* const* c, int w, const Taps& t, uchar* dst) {
  const int half = t.half;
  const float* f = t.fk.data() + half;
  int x = 0;
  for (; x + 64 <= w; x += 64) columnFloatBlock<8>(c, x, f, half, dst);
  for (; x + 32 <= w; x += 32) columnFloatBlock<4>(c, x, f, half, dst);
  for (; x + 8 <= w; x += 8) columnFloatBlock<1>(c, x, f, half, dst);
  // The last pixels with the eight before them (the same sums again).
  if (x < w && w >= 8) {
    columnFloatBlock<1>(c, w - 8, f, half, dst);
    return;
  }
  for (; x < w; ++x) {
    float s = c[0][x] * f[0];
    for (int j = 1; j <= half; ++j) s = std::fma(c[j][x] + c[-j][x], f[j], s);
    dst[x] = roundToByte(s);
  }
}

// The smoothing of a view (8-bit, single channel) with taps t.
template <typename Sum>
void blurWith(const cv::Mat& view, const Taps& t, cv::Mat& dst) {
  cv::Size whole;
  cv::Point ofs;
  view.locateROI(whole, ofs);
  const int w = view.cols, h = view.rows, half = t.half, n = w + 2 * half, rows = h + 2 * half;
  // Padded columns read straight from the parent row, and the others'
  // reflected places.
  const int lo = std::max(0, half - ofs.x), hi = std::min(n, whole.width - ofs.x + half);
  std::vector<int> from(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    from[static_cast<size_t>(i)] = cv::borderInterpolate(ofs.x - half + i, whole.width, cv::BORDER_REFLECT_101);
  // Every element is written before it is read: no zeroing.
  const std::unique_ptr<uchar[]> padded(new uchar[static_cast<size_t>(n)]);
  const std::unique_ptr<Sum[]> wide(new Sum[static_cast<size_t>(n)]);
  const std::unique_ptr<Sum[]> sums(new Sum[static_cast<size_t>(rows) * static_cast<size_t>(w)]);
  for (int j = 0; j < rows; ++j) {
    const int y = cv::borderInterpolate(ofs.y - half + j, whole.height, cv::BORDER_REFLECT_101);
    const uchar* src = view.datastart + static_cast<size_t>(y) * view.step[0];
    for (int i = 0; i < std::min(lo, n); ++i) padded[static_cast<size_t>(i)] = src[from[static_cast<size_t>(i)]];
    if (hi > lo) std::memcpy(padded.get() + lo, src + (ofs.x - half + lo), static_cast<size_t>(hi - lo));
    for (int i = std::max(hi, lo); i < n; ++i) padded[static_cast<size_t>(i)] = src[from[static_cast<size_t>(i)]];
    Sum* out = sums.get() + static_cast<size_t>(j) * static_cast<size_t>(w);
    if constexpr (std::is_same<Sum, int>::value)
      rowFixed(padded.get(), w, t, wide.get(), out);
    else
      rowFloat(padded.get(), w, t, wide.get(), out);
  }
  dst.create(h, w, CV_8UC1);
  std::vector<const Sum*> ptrs(static_cast<size_t>(2 * half + 1));
  for (int y = 0; y < h; ++y) {
    for (int j = 0; j <= 2 * half; ++j)
      ptrs[static_cast<size_t>(j)] = sums.get() + static_cast<size_t>(y + j) * static_cast<size_t>(w);
    if constexpr (std::is_same<Sum, int>::value)
      columnFixed(ptrs.data() + half, w, t, dst.ptr<uchar>(y));
    else
      columnFloat(ptrs.data() + half, w, t, dst.ptr<uchar>(y));
  }
}

void blurTaps(const cv::Mat& view, const Taps& t, cv::Mat& dst) {
  if (t.fixed)
    blurWith<int>(view, t, dst);
  else
    blurWith<float>(view, t, dst);
}

// The library's smoothing is checked once per kernel on a small view that
// reaches past its parent's edges, over a ramp that puts many sums on a
// rounding edge, and noise: a kernel it smooths otherwise is left to it.
// (A probe this small finds a different filter, not every rare rounding
// apart; the tests compare whole sets of views.)
bool agreesWithLibrary(const Taps& t) {
  cv::Mat parent(20, 26, CV_8UC1);
  cv::RNG rng(7);
  for (int y = 0; y < parent.rows; ++y)
    for (int x = 0; x < parent.cols; ++x)
      parent.at<uchar>(y, x) = static_cast<uchar>(y < 10 ? (7 * x + 3 * y) % 256 : rng.uniform(0, 256));
  const cv::Mat view = parent(cv::Rect(1, 2, 23, 17));
  cv::Mat ours, theirs;
  blurTaps(view, t, ours);
  const int k = 2 * t.half + 1;
  cv::GaussianBlur(view, theirs, cv::Size(k, k), 0, 0, cv::BORDER_REFLECT_101);
  return cv::norm(ours, theirs, cv::NORM_INF) == 0;
}

struct Kernel {
  std::once_flag once;
  Taps taps;
  bool ours = false;
};

Kernel* kernelFor(int half) {
  static Kernel kernels[kMaxHalf + 1];
  Kernel& k = kernels[half];
  std::call_once(k.once, [&k, half] {
    k.taps = tapsFor(half);
    k.ours = agreesWithLibrary(k.taps);
  });
  return k.ours ? &k : nullptr;
}
#endif

}  // namespace

bool blurViewAsLibrary(const cv::Mat& view, int half, cv::Mat& dst) {
#ifdef MR_SIMD_AVX2
  if (view.empty() || view.dims != 2 || view.type() != CV_8UC1 || !view.isSubmatrix() || half < 1 || half > kMaxHalf)
    return false;
  // The library runs its AVX2 code, with fused multiply-adds, on such CPUs only.
  if (!cpuHasAvx2() || !__builtin_cpu_supports("fma") || !cv::checkHardwareSupport(CV_CPU_AVX2) ||
      !cv::checkHardwareSupport(CV_CPU_FMA3))
    return false;
  const Kernel* k = kernelFor(half);
  if (!k) return false;
  blurTaps(view, k->taps, dst);
  return true;
#else
  (void)view;
  (void)half;
  (void)dst;
  return false;
#endif
}
