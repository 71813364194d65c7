// The 5x5 Sobel derivatives of an 8-bit grey image, both in one pass: the
// rows are smoothed and differentiated once for the two maps. Every sum is
// a whole number well inside 16 bits, so the maps are cv::Sobel's exactly.
#include "mrcore.h"

#include "peakpattern_optdata.h"
#include "simdquad.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

namespace {

// Row pass over one extended row e (cols + 4 samples, the row's two
// neighbours either side included): s = [1 4 6 4 1] * e (up to 4080),
// d = [-1 -2 0 2 1] * e (within +-765).
void rowPass(const short* e, int cols, short* s, short* d) {
  int x = 0;
  const cv::v_int16x8 four = cv::v_setall_s16(4), six = cv::v_setall_s16(6);
  for (; x + 8 <= cols; x += 8) {
    const cv::v_int16x8 a = cv::v_load(e + x), b = cv::v_load(e + x + 1), c = cv::v_load(e + x + 2),
                        f = cv::v_load(e + x + 3), g = cv::v_load(e + x + 4);
    cv::v_store(s + x, a + g + cv::v_mul_wrap(b + f, four) + cv::v_mul_wrap(c, six));
    const cv::v_int16x8 bf = f - b;
    cv::v_store(d + x, g - a + bf + bf);
  }
  for (; x < cols; ++x) {
    s[x] = static_cast<short>(e[x] + e[x + 4] + 4 * (e[x + 1] + e[x + 3]) + 6 * e[x + 2]);
    d[x] = static_cast<short>(e[x + 4] - e[x] + 2 * (e[x + 3] - e[x + 1]));
  }
}

// Column pass for one output row from the row passes of its five rows (top
// to bottom): dx = [1 4 6 4 1] over d (within +-12240), dy = [-1 -2 0 2 1]
// over s (within +-12240).
void columnPass(const short* const s[5], const short* const d[5], int cols, short* dx, short* dy) {
  int x = 0;
  const cv::v_int16x8 four = cv::v_setall_s16(4), six = cv::v_setall_s16(6);
  for (; x + 8 <= cols; x += 8) {
    const cv::v_int16x8 d0 = cv::v_load(d[0] + x), d1 = cv::v_load(d[1] + x), d2 = cv::v_load(d[2] + x),
                        d3 = cv::v_load(d[3] + x), d4 = cv::v_load(d[4] + x);
    cv::v_store(dx + x, d0 + d4 + cv::v_mul_wrap(d1 + d3, four) + cv::v_mul_wrap(d2, six));
    const cv::v_int16x8 s0 = cv::v_load(s[0] + x), s1 = cv::v_load(s[1] + x), s3 = cv::v_load(s[3] + x),
                        s4 = cv::v_load(s[4] + x);
    const cv::v_int16x8 s13 = s3 - s1;
    cv::v_store(dy + x, s4 - s0 + s13 + s13);
  }
  for (; x < cols; ++x) {
    dx[x] = static_cast<short>(d[0][x] + d[4][x] + 4 * (d[1][x] + d[3][x]) + 6 * d[2][x]);
    dy[x] = static_cast<short>(s[4][x] - s[0][x] + 2 * (s[3][x] - s[1][x]));
  }
}

#ifdef MR_SIMD_AVX2
// The row and column passes sixteen samples at a time on a CPU with AVX2
// (whole-number sums: the same values), the rest as above.
MR_TARGET_AVX2 inline __m256i load16(const short* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

MR_TARGET_AVX2 inline void store16(short* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// a + e + 4 (b + d) + 6 c and e - a + 2 (d - b), the two five-tap sums.
MR_TARGET_AVX2 inline void fiveTaps(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i& smooth,
                                    __m256i& diff) {
  const __m256i inner =
      _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(b, d), _mm256_set1_epi16(4)),
                       _mm256_mullo_epi16(c, _mm256_set1_epi16(6)));
  smooth = _mm256_add_epi16(_mm256_add_epi16(a, e), inner);
  const __m256i db = _mm256_sub_epi16(d, b);
  diff = _mm256_add_epi16(_mm256_sub_epi16(e, a), _mm256_add_epi16(db, db));
}

// Sixteen columns at a time, the last sixteen stepped back to (overlappedBlocks).
MR_TARGET_AVX2 void rowPassAvx2(const short* e, int cols, short* s, short* d) {
  if (cols < 16) {
    rowPass(e, cols, s, d);
    return;
  }
  overlappedBlocks<16>(cols, [&](int x) MR_TARGET_AVX2 {
    __m256i sm, df;
    fiveTaps(load16(e + x), load16(e + x + 1), load16(e + x + 2), load16(e + x + 3), load16(e + x + 4), sm, df);
    store16(s + x, sm);
    store16(d + x, df);
  });
}

MR_TARGET_AVX2 void columnPassAvx2(const short* const s[5], const short* const d[5], int cols, short* dx,
                                   short* dy) {
  if (cols < 16) {
    columnPass(s, d, cols, dx, dy);
    return;
  }
  overlappedBlocks<16>(cols, [&](int x) MR_TARGET_AVX2 {
    __m256i sm, df;
    fiveTaps(load16(d[0] + x), load16(d[1] + x), load16(d[2] + x), load16(d[3] + x), load16(d[4] + x), sm, df);
    store16(dx + x, sm);
    __m256i unused;
    fiveTaps(load16(s[0] + x), load16(s[1] + x), load16(s[2] + x), load16(s[3] + x), load16(s[4] + x), unused, df);
    store16(dy + x, df);
  });
}

// A row's bytes widened to 16 bits, sixteen at a time (the last sixteen
// stepped back to).
MR_TARGET_AVX2 void widenAvx2(const uchar* row, int cols, short* e) {
  if (cols < 16) {
    for (int x = 0; x < cols; ++x) e[x] = row[x];
    return;
  }
  overlappedBlocks<16>(cols, [&](int x) MR_TARGET_AVX2 {
    store16(e + x, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x))));
  });
}
#endif

}  // namespace

void sobel5Pair(const cv::Mat& src, cv::Mat& dx, cv::Mat& dy) {
  if (!MR_CHECK(!src.empty() && src.type() == CV_8UC1 && src.dims == 2)) return;
  const int cols = src.cols, rows = src.rows;
  cv::Size whole;
  cv::Point ofs;
  src.locateROI(whole, ofs);
  if (dx.type() != CV_16S || dx.size() != src.size()) dx.create(rows, cols, CV_16S);
  if (dy.type() != CV_16S || dy.size() != src.size()) dy.create(rows, cols, CV_16S);
  // Too small a parent for a plain reflection of two pixels: OpenCV's own.
  if (whole.width < 5 || whole.height < 5) {
    cv::Sobel(src, dx, CV_16S, 1, 0, 5, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(src, dy, CV_16S, 0, 1, 5, 1, 0, cv::BORDER_REFLECT_101);
    return;
  }
  auto rowFn = &rowPass;
  auto columnFn = &columnPass;
#ifdef MR_SIMD_AVX2
  if (cpuHasAvx2()) {
    rowFn = &rowPassAvx2;
    columnFn = &columnPassAvx2;
  }
#endif
  // As cv::Sobel on a view: the parent's pixels around it take part, the
  // parent's edges reflect (101).
  std::vector<int> colOf(static_cast<size_t>(cols) + 4);
  for (int i : {0, 1, cols + 2, cols + 3})
    colOf[static_cast<size_t>(i)] = cv::borderInterpolate(ofs.x + i - 2, whole.width, cv::BORDER_REFLECT_101) - ofs.x;
  const uchar* origin = src.ptr<uchar>(0);
  const size_t step = src.step[0];
  std::vector<short> ext(static_cast<size_t>(cols) + 4);
  std::vector<short> ring(static_cast<size_t>(cols) * 10);
  // The ring's five slots, oldest row first: a row pass of s and d each.
  short* slot[5];
  for (int k = 0; k < 5; ++k) slot[k] = ring.data() + static_cast<size_t>(k) * 2 * static_cast<size_t>(cols);
  // Row pass of local row r (-2 .. rows + 1) into slot `into`.
  auto fill = [&](int r, short* into) {
    const int gy = r >= 0 && r < rows && ofs.y + r < whole.height
                       ? r
                       : cv::borderInterpolate(ofs.y + r, whole.height, cv::BORDER_REFLECT_101) - ofs.y;
    const uchar* row = origin + static_cast<std::ptrdiff_t>(gy) * static_cast<std::ptrdiff_t>(step);
    short* e = ext.data();
    for (int i : {0, 1, cols + 2, cols + 3}) e[i] = row[colOf[static_cast<size_t>(i)]];
#ifdef MR_SIMD_AVX2
    if (cpuHasAvx2()) {
      widenAvx2(row, cols, e + 2);
    } else
#endif
    {
      int x = 0;
      for (; x + 8 <= cols; x += 8) cv::v_store(e + 2 + x, cv::v_reinterpret_as_s16(cv::v_load_expand(row + x)));
      for (; x < cols; ++x) e[2 + x] = row[x];
    }
    rowFn(ext.data(), cols, into, into + cols);
  };
  for (int k = 0; k < 4; ++k) fill(k - 2, slot[k + 1]);
  for (int y = 0; y < rows; ++y) {
    // The oldest slot takes the newest row.
    short* const oldest = slot[0];
    for (int k = 0; k < 4; ++k) slot[k] = slot[k + 1];
    slot[4] = oldest;
    fill(y + 2, slot[4]);
    const short* s[5];
    const short* d[5];
    for (int k = 0; k < 5; ++k) {
      s[k] = slot[k];
      d[k] = slot[k] + cols;
    }
    columnFn(s, d, cols, dx.ptr<short>(y), dy.ptr<short>(y));
  }
}
