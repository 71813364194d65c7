// Map access shared by the scoring kernels: the usability checks of a
// working set, one-pixel gradient lookups and four-lane gathers.
#pragma once

#include "mrcore.h"

#include "peakoptdata.h"
#include "peakpattern.h"
#include "simdquad.h"

#include <cstdint>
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

// Base addresses and row steps in lanes.
struct LaneMaps {
  cv::v_int64x2 baseX, baseY, baseM;
  cv::v_int32x4 stepX, stepY, stepM;
};

inline LaneMaps laneMaps(const OptData& d, bool withMag = false) {
  LaneMaps l;
  l.baseX = broadcastData(d.sobel_x);
  l.baseY = broadcastData(d.sobel_y);
  l.stepX = broadcastStep(d.sobel_x);
  l.stepY = broadcastStep(d.sobel_y);
  if (withMag) {
    l.baseM = broadcastData(d.magnitude);
    l.stepM = broadcastStep(d.magnitude);
  } else {
    l.baseM = cv::v_setzero_s64();
    l.stepM = cv::v_setzero_s32();
  }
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
// sets covering the peaks. A working size below 4 x 4 gives 0 quietly
// (a tiny search image is legitimate input); the rest is reported.
inline bool mapsUsable(const OptData& d, bool withMag) {
  const int cols = d.smoothedImg.cols, rows = d.smoothedImg.rows;
  if (cols < kMinWorkSide || rows < kMinWorkSide) {
#ifndef NDEBUG
    MR_REPORT("working size >= 4 x 4");
#endif
    return false;
  }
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
  if (!MR_CHECK(x >= 0 && y >= 0 && x < mv.sx->cols && y < mv.sy->rows)) {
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

// Sobel values at four integer lane positions (all inside).
inline void gatherGradients(const LaneMaps& l, const cv::v_int32x4& ix, const cv::v_int32x4& iy,
                            cv::v_float32x4& gx, cv::v_float32x4& gy) {
  const cv::v_int32x4 col = ix * SIMD_S32_TWO;
  gx = gatherS16(l.baseX, iy * l.stepX + col);
  gy = gatherS16(l.baseY, iy * l.stepY + col);
}

// Magnitudes at four integer lane positions (all inside).
inline cv::v_float32x4 gatherMagnitudes(const LaneMaps& l, const cv::v_int32x4& ix, const cv::v_int32x4& iy) {
  return cv::v_reinterpret_as_f32(gather32(l.baseM, iy * l.stepM + ix * SIMD_S32_FOUR));
}

}  // namespace peakkernels
