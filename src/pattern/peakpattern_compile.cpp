// Peak compilation per angle and scale: full and plain compilation, the
// descriptor's grid of compiled sets and the cache of the fine grid.
#include "mrcore.h"

#include "peakpattern.h"
#include "peakpattern_stages.h"
#include "peaktransform.h"

#include <algorithm>
#include <cmath>

namespace {

// Rounds the transformed plain peaks (halves away from zero), turns their
// directions into (cos, sin) and widens the box by their integer positions.
void finishPlainPeaks(CompiPeaks& cp) {
  for (cv::Vec4f& p : cp.plainPeaks) {
    const float x = std::round(p[0]), y = std::round(p[1]);
    const float rad = p[3] / 57.29578f;  // as degToRadF32x4
    p = cv::Vec4f(x, y, std::cos(rad), std::sin(rad));
    const int ix = cvRound(x), iy = cvRound(y);
    cp.minX = std::min(cp.minX, ix);
    cp.maxX = std::max(cp.maxX, ix);
    cp.minY = std::min(cp.minY, iy);
    cp.maxY = std::max(cp.maxY, iy);
  }
  cp.plainCount = static_cast<int64_t>(cp.plainPeaks.size());
}

}  // namespace

CompiPeaksPtr compilePeaks(const PeakPatternDescriptor& d, float angle, float scale) {
  auto cp = std::make_shared<CompiPeaks>(angle, scale);
  peakQuadTransform(d.peakQuads, &cp->quads, d.cen, 0.f, 0.f, angle, scale);
  cp->compiQuadCount = static_cast<int>(cp->quads.size());

  cv::v_float32x4 minX = cv::v_setall_f32(FLT_MAX), minY = minX;
  cv::v_float32x4 maxX = cv::v_setzero_f32(), maxY = maxX;  // maxima start at 0
  CompiQuad* q = cp->quads.data();
  for (int i = 0; i < cp->compiQuadCount; ++i) {
    const cv::v_float32x4 x = q[i].get(0), y = q[i].get(1);
    const cv::v_float32x4 rad = degToRadF32x4(q[i].get(2));
    q[i].set(2, cosF32x4(rad));
    q[i].set(3, sinF32x4(rad));
    minX = cv::v_min(minX, x);
    maxX = cv::v_max(maxX, x);
    minY = cv::v_min(minY, y);
    maxY = cv::v_max(maxY, y);
  }
  if (cp->compiQuadCount > 0) {
    cp->minX = cvFloor(cv::v_reduce_min(minX));
    cp->maxX = cvCeil(cv::v_reduce_max(maxX));
    cp->minY = cvFloor(cv::v_reduce_min(minY));
    cp->maxY = cvCeil(cv::v_reduce_max(maxY));
  } else {
    cp->maxX = 0;
    cp->maxY = 0;
  }

  // The peaks after the last complete quad (all of them when there are no
  // quads); never past the end when the quads are out of date.
  const size_t first = std::min(d.peaks.size(), static_cast<size_t>(cp->compiQuadCount) * 4);
  peakSetTransform(d.peaks.begin() + static_cast<std::ptrdiff_t>(first), d.peaks.end(), &cp->plainPeaks,
                   d.cen, 0.f, 0.f, angle, scale);
  finishPlainPeaks(*cp);
  return cp;
}

CompiPeaksPtr compilePlainPeaks(const cv::Point2f& centre, float angle, float scale,
                                const std::vector<cv::Vec4f>& peaks) {
  auto cp = std::make_shared<CompiPeaks>(angle, scale);
  peakSetTransform(peaks, &cp->plainPeaks, centre, 0.f, 0.f, angle, scale);
  finishPlainPeaks(*cp);
  cp->compiQuadCount = 0;
  return cp;
}

namespace {

// Angle of index 2k - 1 (+k steps) or 2k (-k steps), clamped to a half turn.
float gridAngle(int k, float step) {
  return std::min(180.f, std::max(-180.f, static_cast<float>(k) * step));
}

// Appends the sets of one scale in grid order; each new set takes the place
// of the set at the same index in `previous` (when given), which is released
// as soon as its successor exists.
void appendScale(int h, PeakPatternDescriptor& d, float scale, std::vector<CompiPeaksPtr>* previous) {
  auto add = [&](float angle) {
    d.compiPeaksVec.push_back(compilePeaks(d, angle, scale));
    const size_t i = d.compiPeaksVec.size() - 1;
    if (previous && i < previous->size()) (*previous)[i].reset();
  };
  add(0.f);
  for (int k = 1; k <= h; ++k) {
    const float a = gridAngle(k, d.compiAngleStep);
    add(a);
    add(-a);
  }
}

}  // namespace

void compileScale(int h, PeakPatternDescriptor& d, float scale) { appendScale(h, d, scale, nullptr); }

void PeakPatternDescriptor::compilePeaksVec() {
  // The old sets are released one by one as their successors are made, so
  // that recompiling reuses their memory instead of handing the whole grid
  // back to the system and faulting it in again.
  std::vector<CompiPeaksPtr> previous;
  previous.swap(compiPeaksVec);
  if (compiAngleCount > 0 && compiScaleCount > 0)
    compiPeaksVec.reserve(static_cast<size_t>(compiAngleCount) * static_cast<size_t>(compiScaleCount));
  const int h = compiAngleCount / 2, hs = compiScaleCount / 2;
  appendScale(h, *this, 1.f, &previous);
  for (int k = 1; k <= hs; ++k) {
    const float up = 1.f + static_cast<float>(k) * compiScaleStep;
    const float down = 1.f - static_cast<float>(k) * compiScaleStep;
    appendScale(h, *this, std::min(1.5f, std::max(0.5f, up)), &previous);
    appendScale(h, *this, std::min(1.5f, std::max(0.5f, down)), &previous);
  }
}

void PeakPatternDescriptor::clearCompiled() {
  compiCache.clear();
  compiPeaksVec.clear();
  if (oriDescPtr && oriDescPtr.get() != this) oriDescPtr->clearCompiled();
}

void CompiCache::clear() {
  sets_.clear();
  angleMin = angleMax = scaleMin = scaleMax = -1.f;
}

bool CompiCache::insert(const CompiPeaksPtr& set) {
  if (!set) return false;
  return sets_.emplace(Key{set->angle, set->scale}, set).second;
}

CompiPeaksPtr CompiCache::find(float angle, float scale) const {
  const auto it = sets_.find(Key{angle, scale});
  return it == sets_.end() ? CompiPeaksPtr() : it->second;
}

CompiPeaksPtr getCompiPeaks(bool useCache, const PeakPatternDescriptor& d, float angle, float scale) {
  if (useCache) {
    float key = angle;
    if (key > 180.f)
      key -= 360.f;
    else if (key < -180.f)
      key += 360.f;
    if (CompiPeaksPtr hit = d.compiCache.find(key, scale)) return hit;
  }
  return compilePeaks(d, angle, scale);
}

void fillCompiCache(PeakPatternDescriptor& desc, const PeakPatternParamPack& pack) {
  CompiCache& cache = desc.compiCache;
  if (cache.angleMin == pack.angleMin && cache.angleMax == pack.angleMax && cache.scaleMin == pack.scaleMin &&
      cache.scaleMax == pack.scaleMax)
    return;
  // The ranges are marked only once the sets are in: a fill that fails (an
  // allocation refused) leaves the cache empty and unmarked.
  cache.clear();
  const PoseGrid gs = makePoseGrid(pack.scaleMin, pack.scaleMax, desc.fineSStep, 1.0);
  const PoseGrid ga = makePoseGrid(pack.angleMin, pack.angleMax, desc.fineAStep, 0.0);
  try {
    for (int i = 0; i < gs.count; ++i)
      for (int j = 0; j < ga.count; ++j)
        cache.insert(compilePeaks(desc, static_cast<float>(ga.at(j)), static_cast<float>(gs.at(i))));
  } catch (...) {
    cache.clear();
    throw;
  }
  cache.angleMin = pack.angleMin;
  cache.angleMax = pack.angleMax;
  cache.scaleMin = pack.scaleMin;
  cache.scaleMax = pack.scaleMax;
}
