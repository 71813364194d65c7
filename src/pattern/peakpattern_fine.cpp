// Fine search of a batch of coarse candidates: each candidate's box is
// searched in position, angle and scale, its score finalised, the
// template's indicated alternative angles tried, and the accepted results
// appended in batch order. Also the pose-search variants on a working set.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "geomhelpers.h"
#include "mrparallel.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace {

PoseNodeEval nodeEval(const OptData& data, long long* evals) {
  const PeakPatternDescriptor& d = *data.pDesc;
  const bool useCache = !d.compiCache.empty();
  return [&d, &data, useCache, evals](double a, double s, double& x, double& y) {
    return hillClimb(getCompiPeaks(useCache, d, static_cast<float>(a), static_cast<float>(s)), data, x, y, evals);
  };
}

// The searched pose within the range: a grid node a rounding beyond a
// bound (or a pose left where it was by an empty grid) is brought onto the
// bound, so that it is scored inside the range. Angles only for a range of
// less than a whole turn within [-180, 180].
void searchPose(const std::vector<double>& lower, const std::vector<double>& upper, const OptData& data,
                const PeakPatternParamPack& pack, FineResult& pose, long long* evals) {
  if (pack.bias)
    searchPoseBiased(lower, upper, data, pose, evals);
  else
    searchPoseGrid(lower, upper, data, pose, evals);
  if (pose.x.size() < 4) return;
  if (pack.angleMax - pack.angleMin < 360 && pack.angleMin >= -180 && pack.angleMax <= 180 &&
      pack.angleMin <= pack.angleMax)
    pose.x[2] = std::min<double>(pack.angleMax, std::max<double>(pack.angleMin, pose.x[2]));
  if (pack.scaleMin <= pack.scaleMax)
    pose.x[3] = std::min<double>(pack.scaleMax, std::max<double>(pack.scaleMin, pose.x[3]));
}

// Offset measured at angle 0, turned to a pose at angle t (cos c, sin s):
// poses turn +x toward +y.
cv::Point2d turnOffset(const cv::Point2f& o, double c, double s) {
  return cv::Point2d(o.x * c - o.y * s, o.x * s + o.y * c);
}

}  // namespace

void searchPoseGrid(const std::vector<double>& lower, const std::vector<double>& upper, const OptData& data,
                    FineResult& pose, long long* evals) {
  if (!MR_CHECK(data.pDesc)) return;
  // The second level of the grid search comes back to nodes of the first
  // (an angle node with all its scales): a node climbed from the same
  // position gives what it gave before.
  struct Key {
    double angle, scale, x, y;
    bool operator==(const Key& o) const { return angle == o.angle && scale == o.scale && x == o.x && y == o.y; }
  };
  // The bits of the four values mixed by multiplies (a zero of either sign
  // hashes as +0, as the keys compare); cheaper than four byte hashes.
  struct KeyHash {
    static uint64_t bitsOf(double v) {
      uint64_t b = 0;
      if (v != 0.0) std::memcpy(&b, &v, sizeof b);
      return b;
    }
    size_t operator()(const Key& k) const {
      uint64_t h = 0x9e3779b97f4a7c15ull;
      for (double v : {k.angle, k.scale, k.x, k.y}) {
        h = (h ^ bitsOf(v)) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
      }
      return static_cast<size_t>(h);
    }
  };
  struct Climbed {
    double score, x, y;
  };
  std::unordered_map<Key, Climbed, KeyHash> seen;
  const PoseNodeEval climb = nodeEval(data, evals);
  const PoseNodeEval eval = [&](double a, double s, double& x, double& y) {
    const Key k{a, s, x, y};
    const auto it = seen.find(k);
    if (it != seen.end()) {
      x = it->second.x;
      y = it->second.y;
      return it->second.score;
    }
    const double v = climb(a, s, x, y);
    seen.emplace(k, Climbed{v, x, y});
    return v;
  };
  searchPoseGridEval(lower, upper, data.pDesc->fineAStep, data.pDesc->fineSStep, eval, pose);
}

void searchPoseBiased(const std::vector<double>& lower, const std::vector<double>& upper, const OptData& data,
                      FineResult& pose, long long* evals) {
  if (!MR_CHECK(data.pDesc)) return;
  searchPoseBiasedEval(lower, upper, data.pDesc->fineAStep, data.pDesc->fineSStep, nodeEval(data, evals), pose);
}

double evalIndicatedScore(const FineResult& fr, const OptData& data, const PeakPatternParamPack& pack) {
  if (!MR_CHECK(data.pDesc && fr.x.size() >= 4)) return 0.0;
  if (pack.ignoreMissing)
    return scoreIndicatedPositiveCosine(fr.x[0], fr.x[1], fr.x[2], fr.x[3], data, PointPositiveCosine(150.0));
  return scoreIndicatedCosine(fr.x[0], fr.x[1], fr.x[2], fr.x[3], data, PointCosine(150.0));
}

void fineSearch(PeakPatternDescriptor& desc, const std::vector<CoarseResult>& coarseResults,
                const CoarseBatch& batch, const OptData& data, const PeakPatternParamPack& pack,
                std::vector<FineResult>& fineResults, std::vector<FineResult>* candidates, bool fullCheck,
                long long* climbEvals) {
  if (!MR_CHECK(data.pDesc)) return;
  // The grey-value check reads the masked template inside the loop.
  prepareMaskedTemplate(desc);
  const FineSearchValues v = getFineSearchValues(desc, pack, cv::Size(data.workCols(), data.workRows()));
  const int n = static_cast<int>(batch.resultIdxs.size());
  std::vector<FineResult> slots(n);
  std::vector<long long> evals(static_cast<size_t>(n), 0);  // per candidate, summed after the loop
  if (candidates) candidates->assign(n, FineResult());
  // Files and prunings can leave the offsets shorter than the angles.
  const size_t indicated = std::min(desc.indicateAngles.size(), desc.indicateOffsets.size());

  auto searchOne = [&](int i) {
    const int ci = batch.resultIdxs[i];
    if (!MR_CHECK(ci >= 0 && static_cast<size_t>(ci) < coarseResults.size())) return;
    const CoarseResult& cr = coarseResults[ci];
    if (cr.x.size() < 4) return;
    FineResult fr;
    fr.x = cr.x;
    const float px = static_cast<float>(fr.x[0]), py = static_cast<float>(fr.x[1]);
    if (!(px >= v.imgRect.x && px < v.imgRect.x + v.imgRect.width && py >= v.imgRect.y &&
          py < v.imgRect.y + v.imgRect.height))
      return;
    std::vector<double> lower, upper;
    double lowerCut = 0, upperCut = 0;
    getFineBounds(cr, pack, desc, lower, upper, lowerCut, upperCut);
    long long* ev = &evals[static_cast<size_t>(i)];
    searchPose(lower, upper, data, pack, fr, ev);
    finalizeScore(fr, data, pack, v.acThres, v.halfMinMatchCount, 0, 0, 0.85, 150.0);
    if (candidates) (*candidates)[i] = fr;

    // A pose on a bound of the range whose box was cut there may stand for
    // an instance beyond the bound: where the template resembles itself
    // turned, for the turn of an instance inside the range, up to the cut
    // away from the pose's turn. A turn landing just beyond the other bound
    // is then searched from that bound, its box widened by the cut.
    const bool pinnedLow = lowerCut > 0 && fr.x[2] - desc.fineAStep < pack.angleMin;
    const bool pinnedHigh = upperCut > 0 && fr.x[2] + desc.fineAStep > pack.angleMax;
    auto turnStart = [&](const FineResult& from, size_t j, float& a) {
      a = wrapAngle180(static_cast<float>(from.x[2] + desc.indicateAngles[j]));
      const double reach = desc.fineAStep + 5.0;
      if (pinnedLow && a > pack.angleMax && a - reach - lowerCut <= pack.angleMax) a = pack.angleMax;
      if (pinnedHigh && a < pack.angleMin && a + reach + upperCut >= pack.angleMin) a = pack.angleMin;
      return a >= pack.angleMin && a <= pack.angleMax;
    };
    // The pose turned by its j-th indicated turn, searched in its indicated
    // box; false when the turn lies outside the range.
    auto searchTurn = [&](const FineResult& from, size_t j, FineResult& cand) {
      float a = 0.f;
      if (!turnStart(from, j, a)) return false;
      cand = from;
      const double t = from.x[2] * kGeomPi / 180.0;
      const cv::Point2d o = turnOffset(desc.indicateOffsets[j], std::cos(t), std::sin(t));
      cand.x[0] += o.x;
      cand.x[1] += o.y;
      cand.x[2] = a;
      getIndicateBounds(cand, pack, desc, lowerCut, upperCut, lower, upper);
      searchPose(lower, upper, data, pack, cand, ev);
      return true;
    };
    if ((pinnedLow || pinnedHigh) && !(v.searchIndicate && fr.score >= v.halfAcThres)) {
      // Searched whatever the pose's score (the bound is not where it
      // matches best) and also where the turns look alike at this level
      // (the final stage tells them apart): a turn scoring higher replaces
      // the pose.
      const FineResult cur = fr;
      for (size_t j = 0; j < indicated; ++j) {
        FineResult cand;
        if (!searchTurn(cur, j, cand)) continue;
        finalizeScore(cand, data, pack, v.acThres, v.halfMinMatchCount, 0, 0, 0.85, 150.0);
        if (cand.score > fr.score) fr = cand;
      }
      if (candidates) (*candidates)[i] = fr;
    } else if (v.searchIndicate && fr.score >= v.halfAcThres) {
      const FineResult cur = fr;
      bool evaluated = false, changed = false;
      double best = 0;
      for (size_t j = 0; j < indicated; ++j) {
        FineResult cand;
        if (!searchTurn(cur, j, cand)) continue;
        if (!evaluated) {
          best = evalIndicatedScore(cur, data, pack);
          evaluated = true;
        }
        const double w = evalIndicatedScore(cand, data, pack);
        if (w > best) {
          best = w;
          fr = cand;
          changed = true;
        }
      }
      if (changed) {
        finalizeScore(fr, data, pack, v.acThres, v.halfMinMatchCount, 0, 0, 0.85, 150.0);
        if (candidates) (*candidates)[i] = fr;
      }
    }
    // A near miss at the search level, which may resolve a small or turned
    // instance poorly, waits for its score at full resolution.
    const bool checkFull = fullCheck && !pack.strictScore && fr.score < v.acThres && fr.score >= v.fullCheckThres;
    if (!pack.strictScore && !checkFull && v.minMatchCount > fr.matchRatio) fr.score = 0;
    if (fr.score >= v.acThres || checkFull) slots[i] = std::move(fr);
  };

  // Candidates of one pose (a scale alike around two cells, a maximum
  // listed twice) are searched once: the search depends on the pose alone.
  std::vector<int> sameAs(static_cast<size_t>(n), -1), unique;
  for (int i = 0; i < n; ++i) {
    const int ci = batch.resultIdxs[i];
    if (ci >= 0 && static_cast<size_t>(ci) < coarseResults.size())
      for (int j : unique) {
        const int cj = batch.resultIdxs[j];
        if (coarseResults[ci].x == coarseResults[cj].x) {
          sameAs[i] = j;
          break;
        }
      }
    if (sameAs[i] < 0) unique.push_back(i);
  }
  mrpar::parallelFor(
      cv::Range(0, static_cast<int>(unique.size())),
      cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) searchOne(unique[k]);
      }),
      std::max(1, pack.threadCount));
  for (int i = 0; i < n; ++i) {
    const int j = sameAs[i];
    if (j < 0) continue;
    slots[i] = slots[j];
    if (candidates) (*candidates)[i] = (*candidates)[j];
  }

  if (climbEvals)
    for (long long e : evals) *climbEvals += e;
  for (FineResult& fr : slots)
    if (fr.score > 0) fineResults.push_back(std::move(fr));
  if (candidates)
    candidates->erase(std::remove_if(candidates->begin(), candidates->end(),
                                     [](const FineResult& f) { return f.score <= 0; }),
                      candidates->end());
}
