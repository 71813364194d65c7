// Area downscaling of the search image: OpenCV's INTER_AREA decimation of
// an 8-bit grey image by a factor that is not a whole number, worked four
// source rows at a time (eight on AVX2). Every output pixel goes through
// the same float operations in the same order as in cv::resize, so the
// bytes are the same.
#include "mrcore.h"

#include "peakpattern_optdata.h"
#include "simdquad.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace {

// The cells of one direction: output cell d covers the source samples
// idx[first[d]] .. idx[first[d + 1] - 1] (consecutive, ascending) with the
// weights w, each a fraction of the cell's width.
struct CellTable {
  std::vector<int> first;
  std::vector<int> idx;
  std::vector<float> w;
};

// Source size n to d cells of `cell` samples each: whole samples weigh
// 1 / width, the cut samples at either end their covered part of it; the
// last cell ends at the source's end (its width is what is left). Cut parts
// under 0.001 of a sample are left out.
CellTable cellTable(int n, int d, double cell) {
  CellTable t;
  t.first.reserve(static_cast<size_t>(d) + 1);
  t.idx.reserve(static_cast<size_t>(n) * 2);
  t.w.reserve(static_cast<size_t>(n) * 2);
  for (int c = 0; c < d; ++c) {
    t.first.push_back(static_cast<int>(t.idx.size()));
    const double from = c * cell, to = from + cell;
    const double width = std::min(cell, n - from);
    int lo = cvCeil(from), hi = cvFloor(to);
    hi = std::min(hi, n - 1);
    lo = std::min(lo, hi);
    if (lo - from > 1e-3) {
      t.idx.push_back(lo - 1);
      t.w.push_back(static_cast<float>((lo - from) / width));
    }
    for (int s = lo; s < hi; ++s) {
      t.idx.push_back(s);
      t.w.push_back(static_cast<float>(1.0 / width));
    }
    if (to - hi > 1e-3) {
      t.idx.push_back(hi);
      t.w.push_back(static_cast<float>(std::min(std::min(to - hi, 1.0), width) / width));
    }
  }
  t.first.push_back(static_cast<int>(t.idx.size()));
  return t;
}

class AreaRows : public cv::ParallelLoopBody {
 public:
  AreaRows(const cv::Mat& src, cv::Mat& dst, const CellTable& xt, const CellTable& yt)
      : src_(src), dst_(dst), xt_(xt), yt_(yt) {}

  void operator()(const cv::Range& rows) const override {
#ifdef MR_SIMD_AVX2
    if (cpuHasAvx2()) {
      sumRows<8>(rows);
      return;
    }
#endif
    sumRows<4>(rows);
  }

 private:
  // Output rows `rows`, their source rows summed across L at a time.
  template <int L>
  void sumRows(const cv::Range& rows) const {
    const int sw = src_.cols, dw = dst_.cols;
    // L source rows side by side (one byte of each per column), their
    // weighted cell sums along x (L floats per output column), and the
    // output row being summed.
    std::vector<uchar> lanes(static_cast<size_t>(sw) * L + 16);
    std::vector<float> across(static_cast<size_t>(dw) * L);
    std::vector<float> sum(static_cast<size_t>(dw));
    int base = -1;  // the first source row held in `across`, -1 for none
    const int lastRow = yt_.idx[static_cast<size_t>(yt_.first[static_cast<size_t>(rows.end)] - 1)];
    for (int dy = rows.start; dy < rows.end; ++dy) {
      const int j0 = yt_.first[static_cast<size_t>(dy)], j1 = yt_.first[static_cast<size_t>(dy) + 1];
      for (int j = j0; j < j1; ++j) {
        const int sy = yt_.idx[static_cast<size_t>(j)];
        if (base < 0 || sy >= base + L) {
          base = sy;
#ifdef MR_SIMD_AVX2
          if (L == 8)
            sumAcross8(base, std::min(lastRow, base + 7), lanes.data(), across.data());
          else
#endif
            sumAcross(base, std::min(lastRow, base + 3), lanes.data(), across.data());
        }
        const float beta = yt_.w[static_cast<size_t>(j)];
        const float* a = across.data() + (sy - base);
        if (j == j0)
          for (int dx = 0; dx < dw; ++dx) sum[static_cast<size_t>(dx)] = beta * a[L * dx];
        else
          for (int dx = 0; dx < dw; ++dx) sum[static_cast<size_t>(dx)] += beta * a[L * dx];
      }
      uchar* out = dst_.ptr<uchar>(dy);
#ifdef MR_SIMD_AVX2
      if (L == 8) {
        storeRow8(sum.data(), out, dw);
        continue;
      }
#endif
      for (int dx = 0; dx < dw; ++dx) out[dx] = cv::saturate_cast<uchar>(sum[static_cast<size_t>(dx)]);
    }
  }

  // Source rows r0 .. r1 (at most four; missing lanes repeat r1) summed
  // over each x cell into across[4 dx + lane]. Each lane adds its weighted
  // samples to 0 in the cell's order, as the plain loop does.
  void sumAcross(int r0, int r1, uchar* quad, float* across) const {
    const int sw = src_.cols;
    const uchar* r[4];
    for (int k = 0; k < 4; ++k) r[k] = src_.ptr<uchar>(std::min(r0 + k, r1));
    int x = 0;
    for (; x + 16 <= sw; x += 16)
      cv::v_store_interleave(quad + 4 * x, cv::v_load(r[0] + x), cv::v_load(r[1] + x), cv::v_load(r[2] + x),
                             cv::v_load(r[3] + x));
    for (; x < sw; ++x)
      for (int k = 0; k < 4; ++k) quad[4 * x + k] = r[k][x];
    const int dw = dst_.cols;
    const int* first = xt_.first.data();
    const int* idx = xt_.idx.data();
    const float* w = xt_.w.data();
    for (int dx = 0; dx < dw; ++dx) {
      cv::v_float32x4 acc = cv::v_setzero_f32();
      for (int e = first[dx]; e < first[dx + 1]; ++e) {
        const cv::v_uint32x4 px = cv::v_load_expand_q(quad + 4 * idx[e]);
        acc = acc + cv::v_cvt_f32(cv::v_reinterpret_as_s32(px)) * cv::v_setall_f32(w[e]);
      }
      cv::v_store(across + 4 * dx, acc);
    }
  }

#ifdef MR_SIMD_AVX2
  // The summed row rounded to bytes as cv::saturate_cast does (to nearest,
  // ties to even, then clamped), eight at a time.
  MR_TARGET_AVX2 static void storeRow8(const float* sum, uchar* out, int dw) {
    int dx = 0;
    for (; dx + 8 <= dw; dx += 8) {
      const __m256i i = _mm256_cvtps_epi32(_mm256_loadu_ps(sum + dx));
      const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + dx), _mm_packus_epi16(w, w));
    }
    for (; dx < dw; ++dx) out[dx] = cv::saturate_cast<uchar>(sum[dx]);
  }

  // sumAcross for eight rows r0 .. r1 (missing lanes repeat r1): each lane
  // goes through the same multiplies and adds as above.
  MR_TARGET_AVX2 void sumAcross8(int r0, int r1, uchar* oct, float* across) const {
    const int sw = src_.cols;
    const uchar* r[8];
    for (int k = 0; k < 8; ++k) r[k] = src_.ptr<uchar>(std::min(r0 + k, r1));
    int x = 0;
    for (; x + 16 <= sw; x += 16) {
      __m128i v[8];
      for (int k = 0; k < 8; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + x));
      // Bytes of row pairs, then quads, then the eight rows of each column.
      const __m128i p01l = _mm_unpacklo_epi8(v[0], v[1]), p01h = _mm_unpackhi_epi8(v[0], v[1]);
      const __m128i p23l = _mm_unpacklo_epi8(v[2], v[3]), p23h = _mm_unpackhi_epi8(v[2], v[3]);
      const __m128i p45l = _mm_unpacklo_epi8(v[4], v[5]), p45h = _mm_unpackhi_epi8(v[4], v[5]);
      const __m128i p67l = _mm_unpacklo_epi8(v[6], v[7]), p67h = _mm_unpackhi_epi8(v[6], v[7]);
      const __m128i q[4] = {_mm_unpacklo_epi16(p01l, p23l), _mm_unpackhi_epi16(p01l, p23l),
                            _mm_unpacklo_epi16(p01h, p23h), _mm_unpackhi_epi16(p01h, p23h)};
      const __m128i t[4] = {_mm_unpacklo_epi16(p45l, p67l), _mm_unpackhi_epi16(p45l, p67l),
                            _mm_unpacklo_epi16(p45h, p67h), _mm_unpackhi_epi16(p45h, p67h)};
      __m128i* o = reinterpret_cast<__m128i*>(oct + 8 * x);
      for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(o + 2 * k, _mm_unpacklo_epi32(q[k], t[k]));
        _mm_storeu_si128(o + 2 * k + 1, _mm_unpackhi_epi32(q[k], t[k]));
      }
    }
    for (; x < sw; ++x)
      for (int k = 0; k < 8; ++k) oct[8 * x + k] = r[k][x];
    const int dw = dst_.cols;
    const int* first = xt_.first.data();
    const int* idx = xt_.idx.data();
    const float* w = xt_.w.data();
    for (int dx = 0; dx < dw; ++dx) {
      __m256 acc = _mm256_setzero_ps();
      for (int e = first[dx]; e < first[dx + 1]; ++e) {
        const __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(oct + 8 * idx[e]));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(px)), _mm256_set1_ps(w[e])));
      }
      _mm256_storeu_ps(across + 8 * dx, acc);
    }
  }
#endif

  const cv::Mat& src_;
  cv::Mat& dst_;
  const CellTable& xt_;
  const CellTable& yt_;
};

}  // namespace

void resizeAreaBy(const cv::Mat& src, cv::Mat& dst, double s) {
  // The size and factors as cv::resize takes them from a scale factor.
  const double cell = 1.0 / s;
  const int icell = cv::saturate_cast<int>(cell);
  const cv::Size dsize(cv::saturate_cast<int>(src.cols * s), cv::saturate_cast<int>(src.rows * s));
  const bool ours = src.type() == CV_8UC1 && src.dims == 2 && !src.empty() && std::isfinite(s) && s > 0 &&
                    cell >= 1 && std::abs(cell - icell) >= DBL_EPSILON && dsize.width > 0 &&
                    dsize.height > 0 && dsize != src.size();
  if (!ours) {
    // Whole-number factors (OpenCV's block means), other types and sizes.
    cv::resize(src, dst, cv::Size(), s, s, cv::INTER_AREA);
    return;
  }
  const CellTable xt = cellTable(src.cols, dsize.width, cell);
  const CellTable yt = cellTable(src.rows, dsize.height, cell);
  dst.create(dsize, CV_8UC1);
  cv::parallel_for_(cv::Range(0, dsize.height), AreaRows(src, dst, xt, yt),
                    static_cast<double>(dst.total()) / (1 << 16));
}
