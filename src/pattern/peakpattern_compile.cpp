// Peak compilation per angle and scale: full and plain compilation, the
// descriptor's grid of compiled sets and the cache of the fine grid.
#include "mrcore.h"

#include "geomangle.h"
#include "peakpattern.h"
#include "peakpattern_kernelmaps.h"
#include "peakpattern_stages.h"
#include "peaktransform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Rounds the transformed plain peaks (halves away from zero), turns their
// directions into (cos, sin) (or takes them from `lend`, a set of as many
// plain peaks at the same angle) and widens the box by their integer
// positions.
void finishPlainPeaks(CompiPeaks& cp, const CompiPeaks* lend = nullptr) {
  if (lend && lend->plainPeaks.size() != cp.plainPeaks.size()) lend = nullptr;
  for (size_t i = 0; i < cp.plainPeaks.size(); ++i) {
    cv::Vec4f& p = cp.plainPeaks[i];
    const float x = std::round(p[0]), y = std::round(p[1]);
    if (lend) {
      p = cv::Vec4f(x, y, lend->plainPeaks[i][2], lend->plainPeaks[i][3]);
    } else {
      const float rad = p[3] / 57.29578f;  // as degToRadF32x4
      p = cv::Vec4f(x, y, std::cos(rad), std::sin(rad));
    }
    const int ix = cvRound(x), iy = cvRound(y);
    cp.minX = std::min(cp.minX, ix);
    cp.maxX = std::max(cp.maxX, ix);
    cp.minY = std::min(cp.minY, iy);
    cp.maxY = std::max(cp.maxY, iy);
  }
  cp.plainCount = static_cast<int64_t>(cp.plainPeaks.size());
}

// The set's box of quad positions: the four-lane minima and maxima of x and
// y, each lane over the quads in order.
struct QuadBox {
  cv::v_float32x4 minX = cv::v_setall_f32(FLT_MAX), minY = minX;
  cv::v_float32x4 maxX = cv::v_setzero_f32(), maxY = maxX;  // maxima start at 0
  void add(const cv::v_float32x4& x, const cv::v_float32x4& y) {
    minX = cv::v_min(minX, x);
    maxX = cv::v_max(maxX, x);
    minY = cv::v_min(minY, y);
    maxY = cv::v_max(maxY, y);
  }
};

// The quads turned, scaled and their directions made cosines and sines in
// four lanes (the quads already hold peakQuadTransform's output).
void compileQuads(CompiQuad* q, int quads, const CompiQuad* lent, QuadBox& box) {
  if (lent) {
    for (int i = 0; i < quads; ++i) {
      q[i].set(2, lent[i].get(2));
      q[i].set(3, lent[i].get(3));
    }
  } else {
    for (int i = 0; i < quads; ++i) {
      const cv::v_float32x4 rad = degToRadF32x4(q[i].get(2));
      q[i].set(2, cosF32x4(rad));
      q[i].set(3, sinF32x4(rad));
    }
  }
  for (int i = 0; i < quads; ++i) box.add(q[i].get(0), q[i].get(1));
}

#ifdef MR_SIMD_AVX2
// peakQuadTransform and compileQuads in one pass, two quads at a time: the
// same operations per lane, and each quad's lanes added to the box in
// order, so the same set, bit for bit.
MR_TARGET_AVX2 void compileQuadsAvx2(const PeakQuad* in, CompiQuad* q, int quads, const cv::Matx23f& M,
                                     float angle, const CompiQuad* lent, QuadBox& box) {
  const __m256 m00 = _mm256_set1_ps(M(0, 0)), m01 = _mm256_set1_ps(M(0, 1)), m02 = _mm256_set1_ps(M(0, 2));
  const __m256 m10 = _mm256_set1_ps(M(1, 0)), m11 = _mm256_set1_ps(M(1, 1)), m12 = _mm256_set1_ps(M(1, 2));
  const __m256 va = _mm256_set1_ps(angle);
  const __m256 rad2deg = _mm256_set1_ps(cv::v_extract_n<0>(SIMD_F32_RAD2DEG));
  __m128 minX = box.minX.val, maxX = box.maxX.val, minY = box.minY.val, maxY = box.maxY.val;
  auto addBox = [&](__m128 x, __m128 y) {
    minX = _mm_min_ps(minX, x);
    maxX = _mm_max_ps(maxX, x);
    minY = _mm_min_ps(minY, y);
    maxY = _mm_max_ps(maxY, y);
  };
  int i = 0;
  for (; i + 1 < quads; i += 2) {
    const __m256 x = _mm256_loadu2_m128(in[i + 1].lane[0], in[i].lane[0]);
    const __m256 y = _mm256_loadu2_m128(in[i + 1].lane[1], in[i].lane[1]);
    const __m256 px = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(m00, x), _mm256_mul_ps(m01, y)), m02);
    const __m256 py = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(m10, x), _mm256_mul_ps(m11, y)), m12);
    _mm256_storeu2_m128(q[i + 1].lane[0], q[i].lane[0], px);
    _mm256_storeu2_m128(q[i + 1].lane[1], q[i].lane[1], py);
    if (lent) {
      _mm_store_ps(q[i].lane[2], _mm_load_ps(lent[i].lane[2]));
      _mm_store_ps(q[i].lane[3], _mm_load_ps(lent[i].lane[3]));
      _mm_store_ps(q[i + 1].lane[2], _mm_load_ps(lent[i + 1].lane[2]));
      _mm_store_ps(q[i + 1].lane[3], _mm_load_ps(lent[i + 1].lane[3]));
    } else {
      const __m256 dir = _mm256_add_ps(_mm256_loadu2_m128(in[i + 1].lane[2], in[i].lane[2]), va);
      __m256 c, sn;
      peakkernels::sinCosF32x8(_mm256_div_ps(dir, rad2deg), c, sn);
      _mm256_storeu2_m128(q[i + 1].lane[2], q[i].lane[2], c);
      _mm256_storeu2_m128(q[i + 1].lane[3], q[i].lane[3], sn);
    }
    addBox(_mm256_castps256_ps128(px), _mm256_castps256_ps128(py));
    addBox(_mm256_extractf128_ps(px, 1), _mm256_extractf128_ps(py, 1));
  }
  box.minX = cv::v_float32x4(minX);
  box.maxX = cv::v_float32x4(maxX);
  box.minY = cv::v_float32x4(minY);
  box.maxY = cv::v_float32x4(maxY);
  if (i < quads) {
    // The last quad as the four-lane transform writes it.
    const cv::v_float32x4 x = in[i].get(0), y = in[i].get(1), d = in[i].get(2);
    q[i].set(0, (cv::v_setall_f32(M(0, 0)) * x + cv::v_setall_f32(M(0, 1)) * y) + cv::v_setall_f32(M(0, 2)));
    q[i].set(1, (cv::v_setall_f32(M(1, 0)) * x + cv::v_setall_f32(M(1, 1)) * y) + cv::v_setall_f32(M(1, 2)));
    q[i].set(2, d + cv::v_setall_f32(angle));
    compileQuads(q + i, 1, lent ? lent + i : nullptr, box);
  }
}
#endif

// sameAngle where it can lend to a set of `quads` quads at `angle`, else
// null: a lender of another angle or another quad count lends nothing.
const CompiPeaks* lenderFor(const CompiPeaks* sameAngle, float angle, int quads) {
  return sameAngle && sameAngle->angle == angle && sameAngle->compiQuadCount == quads ? sameAngle : nullptr;
}

}  // namespace

CompiPeaksPtr compilePeaks(const PeakPatternDescriptor& d, float angle, float scale, const CompiPeaks* sameAngle) {
  auto cp = std::make_shared<CompiPeaks>(angle, scale);
  QuadBox box;
#ifdef MR_SIMD_AVX2
  if (cpuHasAvx2() && !d.peakQuads.empty()) {
    cp->quads.allocate(d.peakQuads.size());
    cp->compiQuadCount = static_cast<int>(cp->quads.size());  // 0 when the allocation failed
    sameAngle = lenderFor(sameAngle, angle, cp->compiQuadCount);
    const cv::Matx23f M = GeomUtils::getRotationAffine(d.cen, angle, scale, 0.f, 0.f);
    compileQuadsAvx2(d.peakQuads.data(), cp->quads.data(), cp->compiQuadCount, M, angle,
                     sameAngle ? sameAngle->quads.data() : nullptr, box);
  } else
#endif
  {
    peakQuadTransform(d.peakQuads, &cp->quads, d.cen, 0.f, 0.f, angle, scale);
    cp->compiQuadCount = static_cast<int>(cp->quads.size());
    sameAngle = lenderFor(sameAngle, angle, cp->compiQuadCount);
    compileQuads(cp->quads.data(), cp->compiQuadCount, sameAngle ? sameAngle->quads.data() : nullptr, box);
  }
  const cv::v_float32x4 &minX = box.minX, &maxX = box.maxX, &minY = box.minY, &maxY = box.maxY;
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
  finishPlainPeaks(*cp, sameAngle);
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
// as soon as its successor exists. With `lendRow`, the sets of the grid's
// first row (the same angles in the same order) lend their cosines and sines.
void appendScale(int h, PeakPatternDescriptor& d, float scale, std::vector<CompiPeaksPtr>* previous,
                 bool lendRow = false) {
  const size_t rowStart = d.compiPeaksVec.size();
  auto add = [&](float angle) {
    const size_t j = d.compiPeaksVec.size() - rowStart;
    const CompiPeaks* lender = lendRow && j < rowStart ? d.compiPeaksVec[j].get() : nullptr;
    d.compiPeaksVec.push_back(compilePeaks(d, angle, scale, lender));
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
    appendScale(h, *this, std::min(1.5f, std::max(0.5f, up)), &previous, true);
    appendScale(h, *this, std::min(1.5f, std::max(0.5f, down)), &previous, true);
  }
}

void PeakPatternDescriptor::clearCompiled() {
  compiCache.clear();
  compiPeaksVec.clear();
  if (oriDescPtr && oriDescPtr.get() != this) oriDescPtr->clearCompiled();
}

void CompiCache::clear() {
  clearSets();
  angleMin = angleMax = scaleMin = scaleMax = -1.f;
}

void CompiCache::clearSets() {
  slots_.clear();
  count_ = 0;
}

size_t CompiCache::slotOf(float angle, float scale) const {
  // + 0 makes -0 the +0 it equals.
  const float v = (angle + 180.f) * 256.f + scale + 0.f;
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const size_t mask = slots_.size() - 1;
  size_t h = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while (slots_[h].set && !(slots_[h].angle == angle && slots_[h].scale == scale)) h = (h + 1) & mask;
  return h;
}

void CompiCache::rehash(size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  for (Slot& s : old)
    if (s.set) slots_[slotOf(s.angle, s.scale)] = std::move(s);
}

void CompiCache::reserve(size_t n) {
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

bool CompiCache::insert(const CompiPeaksPtr& set) {
  if (!set) return false;
  if (2 * (count_ + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
  Slot& s = slots_[slotOf(set->angle, set->scale)];
  if (s.set) return false;
  s.angle = set->angle;
  s.scale = set->scale;
  s.set = set;
  ++count_;
  return true;
}

CompiPeaksPtr CompiCache::find(float angle, float scale) const {
  if (count_ == 0) return CompiPeaksPtr();
  return slots_[slotOf(angle, scale)].set;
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
    cache.reserve(static_cast<size_t>(gs.count) * static_cast<size_t>(ga.count));
    // The first scale's sets lend the later scales their cosines and sines.
    std::vector<CompiPeaksPtr> firstRow;
    firstRow.reserve(static_cast<size_t>(ga.count));
    for (int i = 0; i < gs.count; ++i)
      for (int j = 0; j < ga.count; ++j) {
        const CompiPeaks* lender = i > 0 ? firstRow[static_cast<size_t>(j)].get() : nullptr;
        CompiPeaksPtr set = compilePeaks(desc, static_cast<float>(ga.at(j)), static_cast<float>(gs.at(i)), lender);
        if (i == 0) firstRow.push_back(set);
        cache.insert(set);
      }
  } catch (...) {
    cache.clear();
    throw;
  }
  cache.angleMin = pack.angleMin;
  cache.angleMax = pack.angleMax;
  cache.scaleMin = pack.scaleMin;
  cache.scaleMax = pack.scaleMax;
}
