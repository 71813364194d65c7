// Overlap suppression of fine results: best first, a result is dropped when
// an already kept, better result's centre lies inside its own (shrunken or
// widened) rotated footprint and the two poses stand on the same edges;
// kept centres live in a 2-d k-d tree.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "brakkenmodule.h"
#include "geomlines.h"
#include "kdtree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

// Kept-list positions travel through the tree's data pointer as integers
// (position + 1, so that no entry is a null pointer). The list may grow
// freely; nothing points into it.
void* keptTag(size_t pos) { return reinterpret_cast<void*>(static_cast<intptr_t>(pos + 1)); }
size_t keptPos(void* tag) { return static_cast<size_t>(reinterpret_cast<intptr_t>(tag) - 1); }

double rankScore(const FineResult& r) { return std::isnan(r.score) ? -DBL_MAX : r.score; }

// Ranking: results in doubt rank after all others, among themselves by their
// evidence at full resolution; the others by their fine score.
bool ranksBefore(const FineResult& a, const FineResult& b, const PeakPatternParamPack& pack) {
  const bool da = isDoubtful(a, pack), db = isDoubtful(b, pack);
  if (da != db) return db;
  if (da) return doubtEvidence(a) > doubtEvidence(b);
  return rankScore(a) > rankScore(b);
}

// A result the final stage rejected (score -1) or one without a score is
// never kept, and suppresses nothing.
bool rejected(const FineResult& r) { return !(r.score >= 0); }

}  // namespace

void suppressOverlaps(const PeakPatternDescriptor& desc, std::vector<FineResult>& fineResults, int maxCount,
                      std::vector<int>& kept, const PeakPatternParamPack& pack, std::vector<int>& order,
                      int firstNew) {
  kept.clear();
  const int n = static_cast<int>(fineResults.size());

  if (maxCount == 1) {
    // The first of the best: a held result first; then results by their
    // fine scores, an unsettled one by its full-resolution score instead
    // (compared as floats), so that only a candidate promising more than it
    // holds is refined next; results in doubt last.
    auto tier = [&](const FineResult& r) { return r.held ? 0 : isDoubtful(r, pack) ? 2 : 1; };
    auto evidence = [&](const FineResult& r) {
      return static_cast<float>(isUnsettled(r, pack) ? r.fullScore : r.score);
    };
    int bestIdx = -1;
    for (int i = 0; i < n; ++i) {
      const FineResult& r = fineResults[i];
      if (rejected(r)) continue;
      if (bestIdx < 0) {
        bestIdx = i;
        continue;
      }
      const FineResult& b = fineResults[bestIdx];
      const int tr = tier(r), tb = tier(b);
      if (tr != tb) {
        if (tr < tb) bestIdx = i;
      } else if (tr == 2 ? doubtEvidence(r) > doubtEvidence(b) : evidence(r) > evidence(b)) {
        bestIdx = i;
      }
    }
    if (bestIdx >= 0) kept.push_back(bestIdx);
    return;
  }

  if (!MR_CHECK(firstNew >= 0 && firstNew <= n)) firstNew = std::min(std::max(firstNew, 0), n);
  for (int i = firstNew; i < n; ++i) order.push_back(i);
  std::sort(order.begin(), order.end(), [&fineResults, &pack](int a, int b) {
    if (a < 0) return false;
    if (b < 0) return true;
    return ranksBefore(fineResults[a], fineResults[b], pack);
  });
  if (maxCount < 1) return;  // nothing may be kept

  const float k = 1.f + brakken::clamp(2.f * pack.overlapRatio - 1.f, -0.7f, 0.7f);
  const float w = static_cast<float>(desc.w), h = static_cast<float>(desc.h);

  KdTree* tree = kdTreeCreate(2);
  if (!tree) MR_REPORT("suppressOverlaps: no memory for the k-d tree; nothing is suppressed");
  std::vector<cv::Point2f> corners;
  std::unique_ptr<PeakPlacement> placement;  // made when first needed
  for (size_t oi = 0; oi < order.size(); ++oi) {
    const int b = order[oi];
    if (b < 0) continue;
    if (!MR_CHECK(b < n && fineResults[b].x.size() >= 4)) continue;
    FineResult& fr = fineResults[b];
    if (rejected(fr)) continue;
    const float x = static_cast<float>(fr.x[0]), y = static_cast<float>(fr.x[1]);
    const float scale = static_cast<float>(fr.x[3]);
    const cv::RotatedRect foot(cv::Point2f(x, y), cv::Size2f((w * scale - 2.f) * k, (h * scale - 2.f) * k),
                               static_cast<float>(fr.x[2]));
    const double radius = std::max(foot.size.width / 2.f, foot.size.height / 2.f);
    const double pos[2] = {fr.x[0], fr.x[1]};
    corners.clear();
    bool suppressed = false;
    if (tree) {
      KdResultSet* res = kdTreeRadiusSearch(tree, pos, radius);
      if (!res) {
        MR_REPORT("suppressOverlaps: no memory for a query; the result is kept");
      } else {
        for (; !kdResultAtEnd(res); kdResultNext(res)) {
          FineResult& keptRes = fineResults[kept[keptPos(kdResultData(res))]];
          if (corners.empty()) GeomUtils::getRotatedRectCorners(foot, corners);
          const cv::Point2f kc(static_cast<float>(keptRes.x[0]), static_cast<float>(keptRes.x[1]));
          if (GeomUtils::isPointInConvexQuad(corners, kc)) {
            // Two parts lying apart, unless this one is a near miss waiting
            // for its check at full resolution or in doubt after it: beside
            // a better result it does not stand on its own.
            if (pack.strictScore || (fr.score >= pack.acThres && !isDoubtful(fr, pack))) {
              if (!placement) placement = std::make_unique<PeakPlacement>(desc);
              if (placement->apart(fr.x, keptRes.x)) continue;
            }
            order[oi] = -1;
            keptRes.nbIdxs.push_back(b);
            keptRes.nbIdxs.insert(keptRes.nbIdxs.end(), fr.nbIdxs.begin(), fr.nbIdxs.end());
            suppressed = true;
            break;
          }
        }
        kdResultFree(res);
      }
    }
    if (suppressed) continue;
    kept.push_back(b);
    if (static_cast<int>(kept.size()) >= maxCount) break;
    if (tree && kdTreeInsert(tree, pos, keptTag(kept.size() - 1)) != 0)
      MR_REPORT("suppressOverlaps: no memory to insert a kept result");
  }
  kdTreeFree(tree);
}

bool isDoubtful(const FineResult& r, const PeakPatternParamPack& pack) {
  return !pack.strictScore && r.fullScore >= 0 && r.fullScore < pack.acThres;
}

double sureLevel(const PeakPatternParamPack& pack) { return pack.acThres + 0.5 * (100.0 - pack.acThres); }

bool isUnsettled(const FineResult& r, const PeakPatternParamPack& pack) {
  return !pack.strictScore && !r.held && r.fullScore >= pack.acThres && r.fullScore < sureLevel(pack);
}

double doubtEvidence(const FineResult& r) { return std::max(r.fullScore, r.partScore); }

void suppressAfresh(const PeakPatternDescriptor& desc, std::vector<FineResult>& fineResults, int maxCount,
                    std::vector<int>& kept, const PeakPatternParamPack& pack) {
  for (FineResult& r : fineResults) r.nbIdxs.clear();
  std::vector<int> order;
  order.reserve(fineResults.size());
  suppressOverlaps(desc, fineResults, maxCount, kept, pack, order, 0);
}
