// Search image preparation: scaling and smoothing with the parent view's
// margin, Sobel and magnitude maps, coarse skip masks and coarse grids of
// the matcher's working set.
#include "mrcore.h"

#include "peakpattern_optdata.h"

#include "peakpattern_cropsmooth.h"
#include "peakpattern_viewblur.h"
#include "simdquad.h"

#include "cvgradient.h"
#include "peakpattern.h"
#include "peaksearch.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr double kFloatEps = 1.1920928955078125e-07;

// dst must not write into src's pixels (dst may still share them from an
// earlier call): such a header is dropped before dst is written.
void detachFrom(cv::Mat& dst, const cv::Mat& src) {
  if (!dst.empty() && dst.datastart == src.datastart) dst.release();
}

// Brings m to a whole buffer of exactly cols x rows of `type`: its own
// allocation when that has this size (a view of it widened back to all of
// it), else a new one. The filters that read these maps take the pixels
// around a view from its parent; in a larger buffer kept from an earlier
// image those would be stale, and a search would depend on the one before.
void fitWhole(cv::Mat& m, int cols, int rows, int type) {
  cv::Size whole;
  cv::Point ofs;
  if (!m.empty() && m.dims == 2) m.locateROI(whole, ofs);
  if (whole == cv::Size(cols, rows))
    OptData::fitMat(m, cols, rows, type);
  else
    m = cv::Mat(rows, cols, type);
}

// Brings dst back to a reusable buffer of `size` and `type` (fitWhole).
void reuseAs(cv::Mat& dst, const cv::Mat& src, cv::Size size, int type) {
  detachFrom(dst, src);
  if (!dst.empty()) fitWhole(dst, size.width, size.height, type);
}

void smooth(const cv::Mat& src, cv::Mat& dst, int smoothHalf) {
  const int k = 2 * smoothHalf + 1;
  reuseAs(dst, src, src.size(), src.type());
  // A view is smoothed as the library smooths it, in fewer instructions.
  if (!blurViewAsLibrary(src, smoothHalf, dst))
    cv::GaussianBlur(src, dst, cv::Size(k, k), 0, 0, cv::BORDER_REFLECT_101);
}

// Output size of cv::resize with factors s (rounded like the library does).
cv::Size scaledSize(cv::Size in, double s) {
  return cv::Size(cvRound(in.width * s), cvRound(in.height * s));
}

void resizeArea(const cv::Mat& src, cv::Mat& dst, double s) {
  reuseAs(dst, src, scaledSize(src.size(), s), src.type());
  resizeAreaBy(src, dst, s);
}

// One row of the pair map, eight pixels at a time: each word holds x, then
// y (x in the low half on the little-endian targets the lane kernels
// serve); a pixel whose Sobel values are both below 150 in size holds
// (0, 0).
void hitPairsRow(const short* gx, const short* gy, int32_t* out, int cols) {
  const cv::v_uint16x8 floor = cv::v_setall_u16(150);
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    const cv::v_int16x8 x = cv::v_load(gx + c), y = cv::v_load(gy + c);
    const cv::v_int16x8 strong = cv::v_reinterpret_as_s16((cv::v_abs(x) >= floor) | (cv::v_abs(y) >= floor));
    cv::v_int16x8 lo, hi;
    cv::v_zip(x & strong, y & strong, lo, hi);
    cv::v_store(reinterpret_cast<short*>(out + c), lo);
    cv::v_store(reinterpret_cast<short*>(out + c + 4), hi);
  }
  for (; c < cols; ++c) {
    const bool strong = std::abs(gx[c]) >= 150 || std::abs(gy[c]) >= 150;
    short* pair = reinterpret_cast<short*>(out + c);
    pair[0] = strong ? gx[c] : short(0);
    pair[1] = strong ? gy[c] : short(0);
  }
}

#ifdef MR_SIMD_AVX2
// All ones where |v| >= floor, the size read unsigned (that of -32768 is
// 32768).
MR_TARGET_AVX2 inline __m256i atLeast(__m256i v, __m256i floor) {
  const __m256i a = _mm256_abs_epi16(v);
  return _mm256_cmpeq_epi16(_mm256_max_epu16(a, floor), a);
}

// hitPairsRow sixteen pixels at a time. A row's last pixels are taken with
// the sixteen before them (written twice, alike); a row narrower than that
// as hitPairsRow does it.
MR_TARGET_AVX2 void hitPairsRowAvx2(const short* gx, const short* gy, int32_t* out, int cols) {
  if (cols < 16) {
    hitPairsRow(gx, gy, out, cols);
    return;
  }
  const __m256i floor = _mm256_set1_epi16(150);
  auto block = [&](int c) MR_TARGET_AVX2 {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gx + c));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gy + c));
    const __m256i keep = _mm256_or_si256(atLeast(x, floor), atLeast(y, floor));
    const __m256i kx = _mm256_and_si256(x, keep), ky = _mm256_and_si256(y, keep);
    // Interleaved within each 128-bit half: pixels 0-3 | 8-11 and 4-7 | 12-15.
    const __m256i lo = _mm256_unpacklo_epi16(kx, ky), hi = _mm256_unpackhi_epi16(kx, ky);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
  };
  overlappedBlocks<16>(cols, block);
}
#endif

#ifdef MR_SIMD_AVX2
// One row of the float pair map: gx and gy as floats, side by side per
// pixel, eight pixels at a time (the last eight overlapping the ones
// before), a row narrower than that one by one.
MR_TARGET_AVX2 void gradPairsRowAvx2(const short* gx, const short* gy, float* out, int cols) {
  if (cols < 8) {
    for (int c = 0; c < cols; ++c) {
      out[2 * c] = static_cast<float>(gx[c]);
      out[2 * c + 1] = static_cast<float>(gy[c]);
    }
    return;
  }
  auto block = [&](int c) MR_TARGET_AVX2 {
    const __m256 x =
        _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gx + c))));
    const __m256 y =
        _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gy + c))));
    // Interleaved within each 128-bit half: pixels 0-1 | 4-5 and 2-3 | 6-7.
    const __m256 lo = _mm256_unpacklo_ps(x, y), hi = _mm256_unpackhi_ps(x, y);
    _mm256_storeu_ps(out + 2 * c, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 2 * c + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  };
  overlappedBlocks<8>(cols, block);
}

// One row of the ramp words: per pixel gx in the low 16 bits and gy in the
// high 16 bits of one word, then the magnitude's float bits; eight pixels
// at a time (the last eight overlapping the ones before), a row narrower
// than that one by one.
MR_TARGET_AVX2 void rampWordsRowAvx2(const short* gx, const short* gy, const float* mag, int32_t* out, int cols) {
  if (cols < 8) {
    for (int c = 0; c < cols; ++c) {
      out[2 * c] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(gx[c])) |
                                        (static_cast<uint32_t>(static_cast<uint16_t>(gy[c])) << 16));
      std::memcpy(out + 2 * c + 1, mag + c, sizeof(float));
    }
    return;
  }
  auto block = [&](int c) MR_TARGET_AVX2 {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gx + c));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gy + c));
    const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mag + c));
    const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mag + c + 4));
    const __m128i xy0 = _mm_unpacklo_epi16(x, y), xy1 = _mm_unpackhi_epi16(x, y);
    __m128i* o = reinterpret_cast<__m128i*>(out + 2 * c);
    _mm_storeu_si128(o, _mm_unpacklo_epi32(xy0, m0));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(xy0, m0));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(xy1, m1));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(xy1, m1));
  };
  overlappedBlocks<8>(cols, block);
}
#endif

// The zero margin around a hit pair map, in pixels on each side: a set
// overhanging the working set by up to this much (as a refinement's climbs
// near its crop's edges do) is read without lane checks.
constexpr int kHitPairsMargin = 32;

bool byteOffsetsFit(const cv::Mat& m) {
  return m.empty() || static_cast<uint64_t>(m.rows) * m.step[0] < (uint64_t(1) << 31);
}

}  // namespace

// ---------------------------------------------------------------------------

void OptData::fitMat(cv::Mat& m, int cols, int rows, int type) {
  if (!MR_CHECK(cols >= 0 && rows >= 0)) {
    m.release();
    return;
  }
  if (m.type() == type && m.cols == cols && m.rows == rows && m.dims <= 2) return;
  if (m.type() == type && !m.empty() && m.dims == 2) {
    cv::Size whole;
    cv::Point ofs;
    m.locateROI(whole, ofs);
    if (whole.width >= cols && whole.height >= rows) {
      m.adjustROI(ofs.y, rows - m.rows - ofs.y, ofs.x, cols - m.cols - ofs.x);
      MR_CHECK(m.cols == cols && m.rows == rows);
      return;
    }
  }
  m = cv::Mat(rows, cols, type);
}

bool OptData::needsBoundsCheck(const CompiPeaks& set, int x, int y) const {
  const int64_t X = x, Y = y;
  return !(X + set.minX >= 0 && X + set.maxX < smoothedImg.cols && Y + set.minY >= 0 &&
           Y + set.maxY < smoothedImg.rows);
}

void OptData::copyMapsTo(OptData& target, bool withRefs, bool withCoarse) const {
  if (&target == this) return;
  target.scaledImg = scaledImg;
  target.smoothedImg = smoothedImg;
  target.visitMap = visitMap;
  target.sobel_x = sobel_x;
  target.sobel_y = sobel_y;
  // Without a pair map here the target keeps its buffer for its own.
  if (hitPairsReady) {
    target.hitPairs = hitPairs;
    target.hitPairsMargin = hitPairsMargin;
  }
  target.hitPairsReady = hitPairsReady;
  if (gradPairsReady) target.gradPairs = gradPairs;
  target.gradPairsReady = gradPairsReady;
  // The ramp words hold the magnitude too, which stays the target's own.
  target.rampWordsReady = false;
  if (withRefs) {
    target.pDesc = pDesc;
    target.pParams = pParams;
  }
  if (withCoarse) {
    target.coarseScores = coarseScores;
    target.coarseIdx = coarseIdx;
  }
}

void OptData::releaseViewsOf(const cv::Mat& m) {
  if (m.empty() || m.datastart == nullptr) return;
  auto shares = [&m](const cv::Mat& a) {
    if (a.empty() || a.datastart == nullptr) return false;
    if (a.u != nullptr && a.u == m.u) return true;
    return a.datastart < m.dataend && m.datastart < a.dataend;
  };
  for (cv::Mat* a : {&scaledImg, &smoothedImg, &visitMap, &mask, &skipMask, &nbMagMask, &sobel_x, &sobel_y,
                     &coarseScores, &coarseIdx, &magnitude, &nbMag, &trainMask})
    if (shares(*a)) a->release();
}

// ---------------------------------------------------------------------------

void prepareCrop(const cv::Mat& img, const cv::Rect& r, int smoothHalf, CropSmoother* shared, cv::Mat& scaledImg,
                 cv::Mat& smoothedImg) {
  const cv::Mat src = img(r);
  if (shared && smoothHalf >= 1) {
    reuseAs(smoothedImg, src, src.size(), src.type());
    if (shared->smooth(r, smoothHalf, smoothedImg)) {
      scaledImg = src;
      return;
    }
  }
  prepareImage(src, 1.0, smoothHalf, scaledImg, smoothedImg, false, nullptr);
}

void prepareImage(const cv::Mat& src, double scale, int smoothHalf, cv::Mat& scaledImg,
                  cv::Mat& smoothedImg, bool useParent, cv::Point2f* offset) {
  // Scaling to nothing (or by a factor that is not a positive number) has no
  // image to give: both outputs become empty rather than let OpenCV throw.
  const bool noScale = std::fabs(scale - 1.0) < kFloatEps;
  const cv::Size target = noScale ? src.size() : scaledSize(src.size(), scale);
  if (!MR_CHECK(!src.empty() && src.dims == 2 && std::isfinite(scale) && scale > 0 &&
                target.width > 0 && target.height > 0)) {
    scaledImg.release();
    smoothedImg.release();
    return;
  }
  cv::Size whole;
  cv::Point ofs;
  src.locateROI(whole, ofs);
  const bool inParent = useParent && (whole.width != src.cols || whole.height != src.rows);

  if (noScale) {
    if (smoothHalf < 1) {
      scaledImg = src;
      smoothedImg = scaledImg;
    } else if (inParent) {
      const int top = std::min(ofs.y, 1), left = std::min(ofs.x, 1);
      const int bottom = ofs.y + src.rows < whole.height ? 1 : 0;
      const int right = ofs.x + src.cols < whole.width ? 1 : 0;
      cv::Mat widened = src;
      widened.adjustROI(top, bottom, left, right);
      smooth(widened, smoothedImg, smoothHalf);
      const cv::Rect r(left, top, widened.cols - left - right, widened.rows - top - bottom);
      scaledImg = widened(r);
      smoothedImg = smoothedImg(r);
      if (smoothedImg.cols != src.cols || smoothedImg.rows != src.rows)
        MR_REPORT("sgMat.cols == img.cols && sgMat.rows == img.rows");
    } else {
      scaledImg = src;
      smooth(scaledImg, smoothedImg, smoothHalf);
    }
    return;
  }

  if (inParent) {
    const int m = static_cast<int>(std::ceil((smoothHalf + 1) / scale));
    const int top = std::min(ofs.y, m), left = std::min(ofs.x, m);
    const int bottom = std::min(m, whole.height - ofs.y - src.rows);
    const int right = std::min(m, whole.width - ofs.x - src.cols);
    cv::Mat widened = src;
    widened.adjustROI(top, bottom, left, right);
    resizeArea(widened, scaledImg, scale);
    if (smoothHalf < 1)
      smoothedImg = scaledImg;
    else
      smooth(scaledImg, smoothedImg, smoothHalf);
    const cv::Rect r(left, top, widened.cols - left - right, widened.rows - top - bottom);
    const cv::Rect2f rf(static_cast<float>(r.x * scale), static_cast<float>(r.y * scale),
                        static_cast<float>(r.width * scale), static_cast<float>(r.height * scale));
    const int x0 = static_cast<int>(std::floor(rf.x)), y0 = static_cast<int>(std::floor(rf.y));
    const int x1 = static_cast<int>(std::ceil(rf.x + rf.width)), y1 = static_cast<int>(std::ceil(rf.y + rf.height));
    const cv::Rect crop = cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, smoothedImg.cols, smoothedImg.rows);
    scaledImg = scaledImg(crop);
    smoothedImg = smoothedImg(crop);
    if (offset) {
      offset->x = static_cast<float>((static_cast<double>(offset->x) + left) * scale - crop.x);
      offset->y = static_cast<float>((static_cast<double>(offset->y) + top) * scale - crop.y);
    }
    return;
  }

  resizeArea(src, scaledImg, scale);
  if (smoothHalf < 1)
    smoothedImg = scaledImg;
  else
    smooth(scaledImg, smoothedImg, smoothHalf);
  if (offset) {
    offset->x = static_cast<float>(offset->x * scale);
    offset->y = static_cast<float>(offset->y * scale);
  }
}

void computeHitPairs(OptData& data) {
  data.hitPairsReady = false;
  const cv::Mat &sx = data.sobel_x, &sy = data.sobel_y;
  if (sx.empty() || sx.type() != CV_16SC1 || sy.size() != sx.size() || sy.type() != CV_16SC1) return;
  // The map is a view into a buffer with kHitPairsMargin pixels of zeros
  // around it. A buffer shared with another working set (copyMapsTo) is
  // left to it; an own one large enough is reused (crops of other sizes
  // follow one another). Only the view is ever written, so a buffer that
  // last held a view of this size with its margin zeroed keeps it zero.
  const int m = kHitPairsMargin;
  cv::Mat& h = data.hitPairs;
  if (h.u != nullptr && h.u->refcount > 1) h.release();
  bool zeroed = false;
  if (!h.empty() && h.type() == CV_32SC1 && h.dims == 2) {
    cv::Size whole;
    cv::Point at;
    h.locateROI(whole, at);
    zeroed = data.hitPairsMargin == m && at == cv::Point(m, m) && h.size() == sx.size();
    h.adjustROI(at.y, whole.height - at.y - h.rows, at.x, whole.width - at.x - h.cols);
  }
  if (h.empty() || h.type() != CV_32SC1 || h.dims != 2 || h.cols < sx.cols + 2 * m || h.rows < sx.rows + 2 * m) {
    h = cv::Mat(sx.rows + 2 * m, sx.cols + 2 * m, CV_32S);
    zeroed = false;
  }
  if (!zeroed) {
    const size_t frame = static_cast<size_t>(sx.cols + 2 * m) * sizeof(int32_t);
    for (int r = 0; r < m; ++r) {
      std::memset(h.ptr(r), 0, frame);
      std::memset(h.ptr(sx.rows + m + r), 0, frame);
    }
    // A row's right margin, the rest of its buffer row and the next row's
    // left margin lie in one run, unless the buffer is much wider.
    const size_t side = static_cast<size_t>(m) * sizeof(int32_t);
    const size_t run = h.step[0] - static_cast<size_t>(sx.cols) * sizeof(int32_t);
    for (int r = m - 1; r < sx.rows + m; ++r) {
      if (run <= 4 * side) {
        std::memset(h.ptr<int32_t>(r) + sx.cols + m, 0, run);
      } else {
        if (r >= m) std::memset(h.ptr<int32_t>(r) + sx.cols + m, 0, side);
        if (r + 1 < sx.rows + m) std::memset(h.ptr(r + 1), 0, side);
      }
    }
  }
  h = h(cv::Rect(m, m, sx.cols, sx.rows));
  data.hitPairsMargin = m;
  if (!byteOffsetsFit(h)) return;
  auto rowFn = &hitPairsRow;
#ifdef MR_SIMD_AVX2
  if (cpuHasAvx2()) rowFn = &hitPairsRowAvx2;
#endif
  for (int r = 0; r < sx.rows; ++r) rowFn(sx.ptr<short>(r), sy.ptr<short>(r), data.hitPairs.ptr<int32_t>(r), sx.cols);
  data.hitPairsReady = true;
}

void computeGradPairs(OptData& data) {
  data.gradPairsReady = false;
#ifdef MR_SIMD_AVX2
  if (!cpuHasAvx2()) return;
  const cv::Mat &sx = data.sobel_x, &sy = data.sobel_y;
  if (sx.empty() || sx.type() != CV_16SC1 || sy.size() != sx.size() || sy.type() != CV_16SC1) return;
  // A buffer shared with another working set (copyMapsTo) is left to it;
  // an own one large enough is reused (crops of other sizes follow one
  // another), so that each crop does not fault in fresh pages.
  if (data.gradPairs.u != nullptr && data.gradPairs.u->refcount > 1) data.gradPairs.release();
  OptData::fitMat(data.gradPairs, sx.cols, sx.rows, CV_32FC2);
  if (!byteOffsetsFit(data.gradPairs)) return;
  for (int r = 0; r < sx.rows; ++r)
    gradPairsRowAvx2(sx.ptr<short>(r), sy.ptr<short>(r), data.gradPairs.ptr<float>(r), sx.cols);
  data.gradPairsReady = true;
#endif
}

void computeRampWords(OptData& data) {
  data.rampWordsReady = false;
#ifdef MR_SIMD_AVX2
  if (!cpuHasAvx2()) return;
  const cv::Mat &sx = data.sobel_x, &sy = data.sobel_y, &mag = data.magnitude;
  if (sx.empty() || sx.type() != CV_16SC1 || sy.size() != sx.size() || sy.type() != CV_16SC1 ||
      mag.size() != sx.size() || mag.type() != CV_32FC1)
    return;
  if (data.rampWords.u != nullptr && data.rampWords.u->refcount > 1) data.rampWords.release();
  OptData::fitMat(data.rampWords, sx.cols, sx.rows, CV_32SC2);
  if (!byteOffsetsFit(data.rampWords)) return;
  for (int r = 0; r < sx.rows; ++r)
    rampWordsRowAvx2(sx.ptr<short>(r), sy.ptr<short>(r), mag.ptr<float>(r), data.rampWords.ptr<int32_t>(r),
                     sx.cols);
  data.rampWordsReady = true;
#endif
}

void computeGradientMaps(const cv::Mat& smoothed, OptData& data, bool withMagnitude) {
  data.hitPairsReady = false;
  data.gradPairsReady = false;
  data.rampWordsReady = false;
  data.validRect = cv::Rect(0, 0, smoothed.cols, smoothed.rows);
  // The Sobel maps are 16-bit derivatives of an 8-bit grey image; anything
  // else leaves empty maps, which every kernel scores 0.
  if (!MR_CHECK(!smoothed.empty() && smoothed.type() == CV_8UC1)) {
    data.validRect = cv::Rect();
    data.sobel_x.release();
    data.sobel_y.release();
    if (withMagnitude) {
      data.magnitude.release();
      data.nbMag.release();
    }
    return;
  }
  const cv::Size size = smoothed.size();
  reuseAs(data.sobel_x, smoothed, size, CV_16S);
  reuseAs(data.sobel_y, smoothed, size, CV_16S);
  sobel5Pair(smoothed, data.sobel_x, data.sobel_y);
  // The kernels gather with 32-bit byte offsets.
  MR_CHECK(byteOffsetsFit(data.sobel_x) && byteOffsetsFit(data.sobel_y));
  if (!withMagnitude) return;
  if (!MR_CHECK(data.pDesc != nullptr)) return;
  const PeakPatternDescriptor& d = *data.pDesc;

  // magnitude may still be shared with nbMag (an undilated earlier
  // preparation): each gets a buffer of its own before it is written.
  if (data.nbMag.datastart == data.magnitude.datastart) data.nbMag.release();
  // The box mean and the dilation read the magnitude map's surroundings.
  if (!data.magnitude.empty()) fitWhole(data.magnitude, size.width, size.height, CV_32F);
  sobelMagnitude(data.sobel_x, data.sobel_y, data.magnitude);
  MR_CHECK(byteOffsetsFit(data.magnitude));

  int k = std::min(d.w / 2, d.h / 2);
  if (!MR_CHECK(k >= 1)) k = 1;  // a descriptor narrower than 2 pixels: a 1 x 1 mean
  if (!data.nbMag.empty()) OptData::fitMat(data.nbMag, size.width, size.height, CV_32F);
  cv::boxFilter(data.magnitude, data.nbMag, -1, cv::Size(k, k), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  if (d.noiseThreshold > 150)
    cv::threshold(data.magnitude, data.magnitude, d.noiseThreshold, 0, cv::THRESH_TOZERO);
}

void prepareSearchData(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& desc,
                       const PeakPatternParamPack& pack, const cv::Mat* mask) {
  data.pDesc = &desc;
  data.pParams = &pack;
  data.offset = cv::Point2f(0.f, 0.f);
  prepareImage(img, desc.sLevel, desc.gLevel, data.scaledImg, data.smoothedImg, true, &data.offset);
  computeGradientMaps(data.smoothedImg, data, true);
  const int cols = data.smoothedImg.cols, rows = data.smoothedImg.rows;
  // The kernels score nothing on a smaller working image.
  MR_CHECK(data.smoothedImg.empty() || (cols >= 4 && rows >= 4));

  if (data.magnitude.size() == data.smoothedImg.size() && !data.smoothedImg.empty() &&
      data.nbMag.size() == data.smoothedImg.size()) {
    // skipMask from the box mean; nbMagMask serves as scratch for the lower
    // bound before it gets its own content below.
    const FloatRange& b = desc.coarseSkipMagBound;
    cv::compare(data.nbMag, b.end, data.skipMask, cv::CMP_LE);
    if (b.start > 150.f) {
      cv::compare(data.nbMag, b.start, data.nbMagMask, cv::CMP_GE);
      cv::bitwise_and(data.skipMask, data.nbMagMask, data.skipMask);
    }
    // Dilation size taken in float and truncated, capped so that a wild
    // scale cannot overflow the conversion, and clamped to twice the work
    // area: any wider kernel gives every pixel the map's maximum, as one of
    // exactly that width does.
    const float kf = static_cast<float>(desc.coarseSkipMagKSize) * pack.scaleMax;
    const float area = 2.f * static_cast<float>(std::max(cols, rows)) + 1.f;
    const int kd = kf > 1.f ? static_cast<int>(std::min({kf, area, 65535.f})) : 0;
    if (kd > 1) {
      const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kd, kd));
      cv::dilate(data.magnitude, data.nbMag, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                 cv::morphologyDefaultBorderValue());
    } else {
      data.nbMag = data.magnitude;
    }
    cv::compare(data.nbMag, desc.coarseSkipNbMagLowerBound, data.nbMagMask, cv::CMP_GT);
  } else {
    data.magnitude.release();
    data.nbMag.release();
    data.skipMask.release();
    data.nbMagMask.release();
  }

  // The caller's mask at working size. A mask header still shared with an
  // earlier caller is dropped before anything is written into it.
  if (data.mask.u == nullptr || data.mask.u->refcount > 1) data.mask.release();
  if (mask && !mask->empty()) {
    if (desc.sLevel == 1.0) {
      data.mask = *mask;
    } else if (cols > 0 && rows > 0) {
      if (!data.mask.empty()) OptData::fitMat(data.mask, cols, rows, mask->type());
      cv::resize(*mask, data.mask, cv::Size(cols, rows), 0, 0, cv::INTER_NEAREST);
    } else {
      data.mask.release();
    }
  } else if (!data.mask.empty()) {
    OptData::fitMat(data.mask, 0, 0, data.mask.type());  // reads as empty, buffer kept
  }

  // Coarse grids; a step below 1 counts as 1.
  const int sx = std::max(1, pack.coarseStepX), sy = std::max(1, pack.coarseStepY);
  const int cx = cols / sx + (cols % sx != 0), cy = rows / sy + (rows % sy != 0);
  OptData::fitMat(data.coarseScores, cx, cy, CV_64F);
  data.coarseScores.setTo(cv::Scalar::all(0));
  OptData::fitMat(data.coarseIdx, cx, cy, CV_8U);
  OptData::fitMat(data.visitMap, cols, rows, CV_8U);
}
