// Batching of coarse candidates into bands of similar score, the values
// fixed per batch search, and the search boxes around a coarse pose and an
// indicated-angle pose.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "brakkenmodule.h"
#include "geomhelpers.h"
#include "indexsort.h"
#include "mrintconv.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace {

using mrint::truncSaturating;

// A range this close to a whole turn lets a box bound cross +-180.
constexpr double kFullTurnSlack = 1e-3;

bool inRange(float a, const PeakPatternParamPack& pack) { return a >= pack.angleMin && a <= pack.angleMax; }

// The box's angle bounds are clamped to the searched range; a bound beyond
// +-180 is left to wrap only when the range covers the whole turn, since a
// narrower range would let the wrapped bound reach angles outside it.
void clampBoxAngles(double& lo, double& hi, const PeakPatternParamPack& pack, double* lowerCut,
                    double* upperCut) {
  const bool fullTurn = static_cast<double>(pack.angleMax) - pack.angleMin >= 360.0 - kFullTurnSlack;
  if (lo < pack.angleMin && !(fullTurn && inRange(wrapAngle180(static_cast<float>(lo)), pack))) {
    if (lowerCut) *lowerCut = pack.angleMin - lo;
    lo = pack.angleMin;
  }
  if (hi > pack.angleMax && !(fullTurn && inRange(wrapAngle180(static_cast<float>(hi)), pack))) {
    if (upperCut) *upperCut = hi - pack.angleMax;
    hi = pack.angleMax;
  }
}

// A side [lo, hi] cut by a bound of the range [mn, mx] to less than one
// node step (a coarse set on or beyond the bound) may hold no node of the
// pose grid: it is widened inward to one step, so the candidate is scored
// at the nearest nodes inside the range instead of not at all.
void keepOneStep(double& lo, double& hi, double mn, double mx, double step) {
  if (!(hi - lo < step) || !(mn <= mx)) return;
  if (lo <= mn)
    hi = std::min(mx, std::max(hi, lo + step));
  else if (hi >= mx)
    lo = std::max(mn, std::min(lo, hi - step));
}

// Position margin of the boxes: a coarse step plus the smoothing reach.
void positionBounds(const std::vector<double>& x, const PeakPatternParamPack& pack, const PeakPatternDescriptor& desc,
                    std::vector<double>& lower, std::vector<double>& upper) {
  const double m = 2.0 * desc.gLevel + 1.0;
  lower.assign(4, 0.0);
  upper.assign(4, 0.0);
  lower[0] = x[0] - pack.coarseStepX - m;
  lower[1] = x[1] - pack.coarseStepY - m;
  upper[0] = x[0] + pack.coarseStepX + m;
  upper[1] = x[1] + pack.coarseStepY + m;
}

}  // namespace

FineSearchValues getFineSearchValues(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                                     const cv::Size& workingSize) {
  FineSearchValues v;
  v.acThres = pack.acThres;
  if (pack.strictScore)
    v.acThres = pack.coarseACThres > 0 ? pack.coarseACThres
                                       : truncSaturating(pack.acThres * desc.fineThresFactor);
  v.minMatchCount = saturateToFloat(desc.coverageFactor * static_cast<double>(pack.overlapRatio));
  v.halfAcThres = v.acThres / 2;
  v.halfMinMatchCount = truncSaturating(v.minMatchCount / 2.0);
  v.fullCheckThres = pack.coarseACThres > 0 ? pack.coarseACThres : truncSaturating(pack.acThres * desc.fineThresFactor);
  float k = std::sqrt(pack.overlapRatio) - 0.5f;
  if (!(k > 0.f)) k = 0.f;
  const float w = static_cast<float>(desc.w), h = static_cast<float>(desc.h);
  v.imgRect = cv::Rect2f(w * k, h * k, workingSize.width - 2.f * w * k, workingSize.height - 2.f * h * k);
  v.indicateCount = static_cast<int>(desc.indicateAngles.size());
  v.searchIndicate = v.indicateCount >= 1 && !desc.indicateInOri;
  return v;
}

void makeCoarseBatches(const std::vector<CoarseResult>& coarseResults, std::list<CoarseBatch>& coarseBatches,
                       int count, int first) {
  if (count <= 0) return;
  if (!MR_CHECK(first >= 0 && static_cast<size_t>(first) < coarseResults.size())) return;
  const std::vector<size_t> sorted =
      sortIndex<CoarseResult>(coarseResults, [](const CoarseResult& a, const CoarseResult& b) { return a.score > b.score; },
                              static_cast<size_t>(count), static_cast<size_t>(first));
  size_t i = 0;
  for (auto it = coarseBatches.begin(); it != coarseBatches.end(); ++it) {
    CoarseBatch front;
    while (i < sorted.size() && coarseResults[sorted[i]].score >= it->lowerBound)
      front.resultIdxs.push_back(static_cast<int>(sorted[i++]));
    if (!front.resultIdxs.empty()) coarseBatches.insert(it, std::move(front));
  }
  if (i >= sorted.size()) return;
  CoarseBatch band;
  band.lowerBound = 0.9 * coarseResults[sorted[i]].score;
  coarseBatches.push_back(std::move(band));
  for (; i < sorted.size(); ++i) {
    const double s = coarseResults[sorted[i]].score;
    if (coarseBatches.back().lowerBound > s) {
      CoarseBatch next;
      next.lowerBound = 0.9 * s;
      coarseBatches.push_back(std::move(next));
    }
    coarseBatches.back().resultIdxs.push_back(static_cast<int>(sorted[i]));
  }
}

void getFineBounds(const CoarseResult& cr, const PeakPatternParamPack& pack, const PeakPatternDescriptor& desc,
                   std::vector<double>& lower, std::vector<double>& upper, double& lowerCut, double& upperCut) {
  lowerCut = 0;
  upperCut = 0;
  if (!MR_CHECK(cr.x.size() >= 4)) return;
  positionBounds(cr.x, pack, desc, lower, upper);
  lower[2] = cr.x[2] - desc.compiAngleHalfStep;
  upper[2] = cr.x[2] + desc.compiAngleHalfStep;
  lower[3] = std::max(static_cast<double>(pack.scaleMin), cr.x[3] - desc.compiScaleHalfStep);
  upper[3] = std::min(static_cast<double>(pack.scaleMax), cr.x[3] + desc.compiScaleHalfStep);
  clampBoxAngles(lower[2], upper[2], pack, &lowerCut, &upperCut);
  if (!(lower[2] <= upper[2])) MR_REPORT("lb[2] <= ub[2]");
  keepOneStep(lower[2], upper[2], pack.angleMin, pack.angleMax, desc.fineAStep);
  keepOneStep(lower[3], upper[3], pack.scaleMin, pack.scaleMax, desc.fineSStep);
}

void getIndicateBounds(const FineResult& fr, const PeakPatternParamPack& pack, const PeakPatternDescriptor& desc,
                       double lowerCut, double upperCut, std::vector<double>& lower, std::vector<double>& upper) {
  if (!MR_CHECK(fr.x.size() >= 4)) return;
  positionBounds(fr.x, pack, desc, lower, upper);
  lower[2] = fr.x[2] - desc.fineAStep - 5.0 - lowerCut;
  upper[2] = fr.x[2] + desc.fineAStep + 5.0 + upperCut;
  lower[3] = std::max(static_cast<double>(pack.scaleMin), fr.x[3] - desc.fineSStep);
  upper[3] = std::min(static_cast<double>(pack.scaleMax), fr.x[3] + desc.fineSStep);
  clampBoxAngles(lower[2], upper[2], pack, nullptr, nullptr);
  if (!(lower[2] <= upper[2] && fr.x[2] >= lower[2] && fr.x[2] <= upper[2]))
    MR_REPORT("lb[2] <= ub[2] && fr.x[2] >= lb[2] && fr.x[2] <= ub[2]");
  keepOneStep(lower[3], upper[3], pack.scaleMin, pack.scaleMax, desc.fineSStep);
}
