// Coarse search: the sweep over the coarse grid and the parts around its grid
// passes (visit maps, coarse thresholds, the order of the compiled sets with
// their early-stop tables, candidate extraction from the score grid).
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "cvutils.h"
#include "geomhelpers.h"
#include "mrparallel.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

namespace {

// Sets beyond this count do not fit the 8-bit index grid.
constexpr int kMaxValidSets = 256;

// Local maxima below the coarse threshold kept for the fine search when
// fewer results are asked for.
constexpr int kMinWaiting = 2;

// Places beyond the count asked for; when several instances are asked
// for, coarseSearch asks for places for kSparePlacesSeveral: at the coarse
// level a text turned between two compiled angles scores no better than the
// clutter around it, and each instance asked for may bring such a rival.
constexpr int kSparePlaces = 2;
constexpr int kSparePlacesSeveral = 4;

// Beyond the places asked for, a waiting maximum scoring at least this share
// of the best coarse score opens a place of its own, up to kMaxAlikePlaces
// places in all: the coarse score of an instance turned between two
// compiled angles falls well below that of a part sharing most of its edges
// that lies on a compiled angle (a loose cap head beside the whole cap), and
// a few such parts must not crowd the instance out.
constexpr double kAlikePlace = 0.8;
constexpr size_t kMaxAlikePlaces = 8;

// Where the coarse sets lie at one turn and an instance turned as far from
// it as the range allows may score below kTurnRankShare of its score at that
// turn (its grid score no longer tells it from the clutter), the best
// kTurnRanked maxima, waiting and held above the threshold, rank by their
// best score over turns: a far-turned instance keeps a grid score among the
// best of its scene's maxima, if not the best.
constexpr double kTurnRankShare = 0.5;
constexpr size_t kTurnRanked = 2 * kMaxAlikePlaces;

// Bucket of a non-negative distance in 5-unit steps, computed in float; a
// bucket beyond the table gives its last entry, an empty table 0.
double thresholdBucket(const std::vector<double>& table, float dist) {
  if (table.empty()) return 0.0;
  const float b = std::ceil(std::fabs(dist) / 5.f);
  const size_t last = table.size() - 1;
  if (!(b < static_cast<float>(last))) return table[last];  // also NaN
  return table[static_cast<size_t>(b)];
}

// 2 round(v) + 1 with ties to even, at least 1 (a NaN or negative value
// gives 1, as does a reversed range).
int oddCount(float v) {
  const float r = std::nearbyint(v);
  if (!(r > 0.f)) return 1;
  if (r >= 1e6f) return 2000001;
  return 2 * static_cast<int>(r) + 1;
}

// Float rounding of the range bounds and set values (degrees, scale).
constexpr double kAngleSlack = 1e-4;
constexpr double kScaleSlack = 1e-6;

// Breadth-first bisection of positions 0 .. count - 1 by their values: the
// nominal position first, then the two extremes, then level by level the
// position nearest the middle of each interval between picked ones (the
// positions need not be sorted by value: the sets lie 0, +1, -1, +2, -2, ...
// steps from the nominal one). value(p) is the angle or scale at position
// p; firstThres the threshold of position 0; thres(c, e) the threshold of a
// picked value c against its interval's ends, the extremes measured against
// the nominal value and the range's bounds endHi and endLo.
template <typename Value, typename Thres>
void bisectOrder(int count, double firstThres, float endHi, float endLo, float nominal, Value value, Thres thres,
                 std::vector<int>& order, std::vector<double>& thresholds, std::vector<bool>& checkPoints) {
  order.clear();
  thresholds.clear();
  checkPoints.assign(count, false);
  if (count <= 2) {
    for (int k = 0; k < count; ++k) order.push_back(k);
    thresholds.assign(count, 0.0);
    return;
  }
  std::vector<bool> picked(count, false);
  auto pick = [&](int p, double t) {
    picked[p] = true;
    order.push_back(p);
    thresholds.push_back(t);
  };
  // The unpicked position strictly between the values of a and b nearest
  // their middle (ties to the lower position), or -1.
  auto between = [&](int a, int b) {
    const float lo = std::min(value(a), value(b)), hi = std::max(value(a), value(b)), mid = 0.5f * (lo + hi);
    int best = -1;
    float bestGap = 0.f;
    for (int p = 0; p < count; ++p) {
      if (picked[p] || !(value(p) > lo && value(p) < hi)) continue;
      const float gap = std::fabs(value(p) - mid);
      if (best < 0 || gap < bestGap) {
        best = p;
        bestGap = gap;
      }
    }
    return best;
  };
  struct Interval {
    int a, b;
  };
  std::deque<Interval> list;
  pick(0, firstThres);
  pick(count - 2, thres(value(count - 2), nominal, endHi));
  pick(count - 1, thres(value(count - 1), nominal, endLo));
  list.push_back({count - 2, 0});
  list.push_back({count - 1, 0});
  while (!list.empty()) {
    const Interval e = list.front();
    list.pop_front();
    const int c = between(e.a, e.b);
    if (c < 0) continue;
    pick(c, thres(value(c), value(e.a), value(e.b)));
    list.push_back({c, e.a});
    list.push_back({c, e.b});
  }
  // Positions whose values repeat or fall outside the extremes are
  // evaluated last, once each.
  for (int k = 0; k < count; ++k)
    if (!picked[k]) pick(k, 0.0);
  for (int k = 0; k < count; ++k)
    if ((k == 0 || isPowerOfTwo(k)) && k != 1 && k != count - 1) checkPoints[k] = true;
}

// How far an instance anywhere in [lo, hi] may lie from the nearest of the
// first `n` values of `order` (value(p) of each position p): the largest
// distance over the range, around the circle for a whole turn. -1 when the
// range is not a pair of finite ordered numbers.
template <typename Value>
double coverageOf(const std::vector<int>& order, size_t n, Value value, double lo, double hi, bool circle) {
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi) || n == 0 || n > order.size()) return -1.0;
  std::vector<double> v;
  for (size_t k = 0; k < n; ++k) v.push_back(value(order[k]));
  if (circle) {
    for (double& a : v) a = a - 360.0 * std::floor((a + 180.0) / 360.0);  // into [-180, 180)
    std::sort(v.begin(), v.end());
    double gap = v.front() + 360.0 - v.back();
    for (size_t k = 1; k < v.size(); ++k) gap = std::max(gap, v[k] - v[k - 1]);
    return 0.5 * gap;
  }
  std::sort(v.begin(), v.end());
  auto dist = [&](double x) {
    double d = DBL_MAX;
    for (double a : v) d = std::min(d, std::fabs(x - a));
    return d;
  };
  double cover = std::max(dist(lo), dist(hi));
  for (size_t k = 1; k < v.size(); ++k) {
    const double mid = std::min(hi, std::max(lo, 0.5 * (v[k - 1] + v[k])));
    cover = std::max(cover, dist(mid));
  }
  return cover;
}

// The coverage less `slack`: the rounding of float bounds must not push a
// distance into the next bucket of the stop levels.
template <typename Value>
double coverageOf(const std::vector<int>& order, size_t n, Value value, double lo, double hi, bool circle,
                  double slack) {
  const double c = coverageOf(order, n, value, lo, hi, circle);
  return c < 0 ? c : std::max(0.0, c - slack);
}

// A search over more than one scale takes at least this many candidates
// from the local maxima below the threshold: there a wrong scale's fit at a
// near cell may rank above a turned instance's own cell.
constexpr int kMinCandidates = 4;

// Another scale of the range whose best set scores at least this share of
// a candidate's cell becomes a candidate too.
constexpr double kAlikeScale = 0.9;

// The turns at which the maxima of a coarse level whose sets all lie at one
// turn are ranked (turnedScore): spaced twice the turn within which the
// template's own coarse score keeps kAlikePlace of its value
// (coarseAngleThres), at least two fine steps, on the fine grid inside the
// range. Empty when the sets lie at more than one turn, when an instance
// turned as far from them as the range allows keeps kTurnRankShare of that
// score, or when the range holds no such turn besides theirs. Empty too
// when the score falls below kAlikePlace within the table's first turn
// (a gear, whose teeth meet at a fraction of a turn): turns that close
// would cost a search of their own, and such a template's own maxima
// keep their rank by grid score.
std::vector<float> rankingTurns(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                                const std::vector<CompiPeaksPtr>& sets) {
  std::vector<float> angles;
  if (sets.empty() || !sets.front() || desc.coarseAngleThres.empty()) return angles;
  for (const CompiPeaksPtr& p : sets)
    if (!p || p->angle != sets.front()->angle) return angles;
  const std::vector<double>& table = desc.coarseAngleThres;
  size_t held = 0;
  while (held + 1 < table.size() && table[held + 1] >= kAlikePlace * table[0]) ++held;
  if (held == 0) return angles;
  const double fa = desc.fineAStep > 0 ? desc.fineAStep : 1.0;
  const double step = std::max(10.0 * static_cast<double>(held), 2.0 * fa);
  const double a0 = sets.front()->angle;
  const bool circle = static_cast<double>(pack.angleMax) - pack.angleMin >= 360.0 - 1e-3;
  const double far = circle ? 180.0
                            : std::min(180.0, std::max(std::fabs(pack.angleMin - a0), std::fabs(pack.angleMax - a0)));
  if (!(thresholdBucket(table, static_cast<float>(far)) < kTurnRankShare * table[0])) return angles;
  const int n = static_cast<int>(std::floor(far / step));
  const double lo = fa * std::ceil(pack.angleMin / fa), hi = fa * std::floor(pack.angleMax / fa);
  if (n < 1 || !(lo <= hi)) return angles;
  for (int k = -n; k <= n; ++k) {
    double t = a0 + k * step;
    if (circle) t = wrapAngle180(static_cast<float>(t));
    const float g = static_cast<float>(std::min(hi, std::max(lo, fa * std::nearbyint(t / fa))));
    if (std::find(angles.begin(), angles.end(), g) == angles.end()) angles.push_back(g);
  }
  return angles;
}

// The best coarse score of the turned sets over grid cell (gx, gy) and the
// cells around it, at least `floor`: what an instance turned far from the
// sets' turn scores near its own maximum.
double turnedScore(const std::vector<CompiPeaksPtr>& turns, const OptData& data, const CoarseRampScorer& ramp,
                   const std::vector<double>& rest, int gx, int gy, int stepX, int stepY, double floor) {
  const int cols = data.workCols(), rows = data.workRows();
  double best = floor;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int x = (gx + dx) * stepX, y = (gy + dy) * stepY;
      if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
      for (const CompiPeaksPtr& t : turns) best = std::max(best, ramp.above(*t, x, y, best, rest));
    }
  return best;
}

// Where the coarse sets all lie at one turn (rankingTurns), the best
// kTurnRanked maxima by grid score of the waiting list (in scan order) and of the
// held results from first0 on take their turned scores (turnedScore) as
// ranks in `rank` and `heldRank`, which come filled with their grid scores.
void rankByTurns(const std::vector<CompiPeaksPtr>& validCompiPeaksVec, const cv::Mat& coarseIdx, const OptData& data,
                 const PeakPatternParamPack& pack, const std::vector<cv::Point>& waitinglist,
                 const std::vector<CoarseResult>& coarseResults, size_t first0, std::vector<double>& rank,
                 std::vector<double>& heldRank) {
  const int stepX = std::max(1, pack.coarseStepX), stepY = std::max(1, pack.coarseStepY);
  const std::vector<float> turns = rankingTurns(*data.pDesc, pack, validCompiPeaksVec);
  if (turns.empty()) return;
  std::vector<size_t> heldBest(heldRank.size());
  for (size_t i = 0; i < heldBest.size(); ++i) heldBest[i] = i;
  const size_t nh = std::min(heldBest.size(), kTurnRanked);
  std::partial_sort(heldBest.begin(), heldBest.begin() + static_cast<std::ptrdiff_t>(nh), heldBest.end(),
                    [&](size_t a, size_t b) {
                      return heldRank[a] > heldRank[b] || (heldRank[a] == heldRank[b] && a < b);
                    });
  heldBest.resize(nh);
  // The waiting list lies in scan order: its best maxima by grid score.
  std::vector<size_t> waitBest(waitinglist.size());
  for (size_t i = 0; i < waitBest.size(); ++i) waitBest[i] = i;
  const size_t nw = std::min(waitBest.size(), kTurnRanked);
  std::partial_sort(waitBest.begin(), waitBest.begin() + static_cast<std::ptrdiff_t>(nw), waitBest.end(),
                    [&](size_t a, size_t b) { return rank[a] > rank[b] || (rank[a] == rank[b] && a < b); });
  waitBest.resize(nw);
  // The sets of a maximum's scale at the turns, made ahead of the loop.
  const PeakPatternDescriptor& desc = *data.pDesc;
  const bool useCache = !desc.compiCache.empty();
  std::vector<float> scales;
  std::vector<std::vector<CompiPeaksPtr>> turnSets;
  auto scaleSlot = [&](float scale) {
    const size_t at = static_cast<size_t>(std::find(scales.begin(), scales.end(), scale) - scales.begin());
    if (at == scales.size()) {
      scales.push_back(scale);
      turnSets.emplace_back();
      for (float a : turns) turnSets.back().push_back(getCompiPeaks(useCache, desc, a, scale));
    }
    return at;
  };
  struct Job {
    int gx, gy;
    size_t slot;
    double* rank;
  };
  std::vector<Job> jobs;
  for (size_t k : waitBest) {
    const cv::Point& c = waitinglist[k];
    const size_t set = coarseIdx.at<uchar>(c.y, c.x);
    if (set >= validCompiPeaksVec.size()) continue;
    jobs.push_back({c.x, c.y, scaleSlot(validCompiPeaksVec[set]->scale), &rank[k]});
  }
  for (size_t h : heldBest) {
    const CoarseResult& r = coarseResults[first0 + h];
    if (r.x.size() < 4) continue;
    jobs.push_back({static_cast<int>(r.x[0]) / stepX, static_cast<int>(r.x[1]) / stepY,
                    scaleSlot(static_cast<float>(r.x[3])), &heldRank[h]});
  }
  const std::vector<double> rest = coarseRampRest(desc);
  const CoarseRampScorer ramp(data);
  mrpar::forEachParallel(
      static_cast<int>(jobs.size()),
      [&](int k) {
        const Job& j = jobs[static_cast<size_t>(k)];
        *j.rank = turnedScore(turnSets[j.slot], data, ramp, rest, j.gx, j.gy, stepX, stepY, *j.rank);
      },
      std::max(1, pack.threadCount));
}

}  // namespace

void addAlikeScales(const CoarseSetLists& lists, const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                    const OptData& data, size_t first, std::vector<CoarseResult>& coarseResults) {
  if (lists.scaleCount < 2 || lists.angleCount < 1 ||
      lists.sets.size() != static_cast<size_t>(lists.scaleCount) * lists.angleCount)
    return;
  const int cols = data.workCols(), rows = data.workRows();
  const int stepX = std::max(1, pack.coarseStepX), stepY = std::max(1, pack.coarseStepY);
  const bool useCache = !desc.compiCache.empty();
  // The angles of each scale: its listed sets, and the fine-grid angles a
  // quarter and half a compiled step to either side of them (inside the
  // range) that stand for a turned instance between them.
  const double fa = desc.fineAStep > 0 ? desc.fineAStep : 1.0;
  const double lo = fa * std::ceil(pack.angleMin / fa), hi = fa * std::floor(pack.angleMax / fa);
  std::vector<std::vector<CompiPeaksPtr>> byScale(static_cast<size_t>(lists.scaleCount));
  for (int sc = 0; sc < lists.scaleCount; ++sc) {
    std::vector<CompiPeaksPtr>& sets = byScale[static_cast<size_t>(sc)];
    std::vector<float> angles;
    for (int a = 0; a < lists.angleCount; ++a) {
      const CompiPeaksPtr& set = lists.sets[static_cast<size_t>(sc * lists.angleCount + a)];
      sets.push_back(set);
      angles.push_back(set->angle);
    }
    for (int a = 0; a < lists.angleCount; ++a)
      for (double q : {-0.5, -0.25, 0.25, 0.5}) {
        const double t = lists.sets[static_cast<size_t>(sc * lists.angleCount + a)]->angle + q * desc.compiAngleStep;
        if (!(lo <= hi)) continue;
        const float g = static_cast<float>(std::min(hi, std::max(lo, fa * std::nearbyint(t / fa))));
        if (std::find(angles.begin(), angles.end(), g) != angles.end()) continue;
        angles.push_back(g);
        sets.push_back(getCompiPeaks(useCache, desc, g, sets.front()->scale));
      }
  }
  // Scores by cell and set, shared by the candidates whose neighbourhoods
  // overlap. A score is summed only as far as it can still matter: up to
  // the best of its scale so far or the alike share of the best there,
  // whichever is higher; below that bound only an upper bound is kept.
  std::vector<size_t> offset(byScale.size() + 1, 0);
  for (size_t sc = 0; sc < byScale.size(); ++sc) offset[sc + 1] = offset[sc] + byScale[sc].size();
  struct Known {
    std::vector<double> value;  // the score, an upper bound of it, or NaN
    std::vector<unsigned char> exact;
  };
  std::unordered_map<long long, Known> known;
  const std::vector<double> rest = coarseRampRest(desc);
  const CoarseRampScorer ramp(data);
  // The other scales are looked for at the candidate's turn: the angles
  // within a compiled step of its set's.
  const float reach = desc.compiAngleStep * (1.f + 1e-4f);
  const size_t end = coarseResults.size();
  // A candidate's sets at its turn: per scale, the positions in byScale of
  // those within reach, in order (nearFrom[sc] .. nearFrom[sc + 1]).
  std::vector<size_t> near, nearFrom(byScale.size() + 1, 0);
  for (size_t r = first; r < end; ++r) {
    const CoarseResult cr = coarseResults[r];
    if (cr.x.size() < 4) continue;
    const int x0 = static_cast<int>(cr.x[0]), y0 = static_cast<int>(cr.x[1]);
    near.clear();
    for (size_t sc = 0; sc < byScale.size(); ++sc) {
      for (size_t k = 0; k < byScale[sc].size(); ++k)
        if (angleDiff(byScale[sc][k]->angle, static_cast<float>(cr.x[2])) <= reach) near.push_back(k);
      nearFrom[sc + 1] = near.size();
    }
    // The best set of each scale over the cell and its neighbours.
    struct Best {
      double score = -1;
      int x = 0, y = 0;
      const CompiPeaks* set = nullptr;
    };
    std::vector<Best> best(static_cast<size_t>(lists.scaleCount));
    double top = cr.score;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = x0 + dx * stepX, y = y0 + dy * stepY;
        if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
        Known& cell = known[static_cast<long long>(y) * cols + x];
        if (cell.value.empty()) {
          cell.value.assign(offset.back(), std::numeric_limits<double>::quiet_NaN());
          cell.exact.assign(offset.back(), 0);
        }
        for (int sc = 0; sc < lists.scaleCount; ++sc) {
          const std::vector<CompiPeaksPtr>& sets = byScale[static_cast<size_t>(sc)];
          Best& b = best[static_cast<size_t>(sc)];
          for (size_t j = nearFrom[static_cast<size_t>(sc)]; j < nearFrom[static_cast<size_t>(sc) + 1]; ++j) {
            const size_t k = near[j];
            const size_t at = offset[static_cast<size_t>(sc)] + k;
            const double bound = std::max(b.score, kAlikeScale * top);
            double v = cell.value[at];
            if (!cell.exact[at]) {
              if (v < bound) continue;  // known not to reach it (false for NaN: not scored yet)
              v = ramp.above(*sets[k], x, y, bound, rest);
              cell.value[at] = v;
              cell.exact[at] = !(v < bound);
              if (v < bound) continue;
            }
            if (v > b.score) b = Best{v, x, y, sets[k].get()};
            top = std::max(top, v);
          }
        }
      }
    for (const Best& b : best) {
      if (!b.set || !(b.score > 0) || b.score < kAlikeScale * top) continue;
      if (b.x == x0 && b.y == y0 && b.set->angle == cr.x[2] && b.set->scale == cr.x[3]) continue;
      CoarseResult n;
      n.x = {static_cast<double>(b.x), static_cast<double>(b.y), b.set->angle, b.set->scale};
      n.score = b.score;
      coarseResults.push_back(std::move(n));
    }
  }
}

const cv::Mat& getVisitMap(OptData& data, int sweep) {
  if (sweep != 0 && sweep != 1) {
    MR_REPORT("false && \"we should never get here\"");
    return emptyMat;
  }
  if (!MR_CHECK(data.nbMagMask.type() == CV_8UC1 && data.skipMask.type() == CV_8UC1 &&
                data.nbMagMask.size() == data.skipMask.size()))
    return emptyMat;
  if (sweep == 0) {
    cv::bitwise_and(data.nbMagMask, data.skipMask, data.visitMap);
  } else {
    cv::Mat either;
    cv::bitwise_or(data.nbMagMask, data.skipMask, either);
    cv::subtract(either, data.skipMask, data.visitMap);
  }
  if (!data.mask.empty() && MR_CHECK(data.mask.size() == data.visitMap.size() && data.mask.type() == CV_8UC1))
    cv::bitwise_and(data.visitMap, data.mask, data.visitMap);
  return data.visitMap;
}

double getCoarseAngleThres(const PeakPatternDescriptor& desc, float angle) {
  return thresholdBucket(desc.coarseAngleThres, angle);
}

double getCoarseScaleThres(const PeakPatternDescriptor& desc, float scaleDiff) {
  return thresholdBucket(desc.coarseScaleThres, 100.f * scaleDiff);
}

bool hasCoarseStopLevels(const PeakPatternDescriptor& desc) {
  return desc.coarseStopThres.size() ==
         static_cast<size_t>(PeakPatternDescriptor::kCoarseStopAngles) * PeakPatternDescriptor::kCoarseStopScales;
}

double getCoarseStopLevel(const PeakPatternDescriptor& desc, float angle, float scaleDiff) {
  if (!hasCoarseStopLevels(desc)) return 0.0;
  auto bucket = [](float dist, int count) {
    const float b = std::ceil(std::fabs(dist) / 5.f);
    return b < static_cast<float>(count - 1) ? static_cast<size_t>(b) : static_cast<size_t>(count - 1);  // also NaN
  };
  const size_t j = bucket(angle, PeakPatternDescriptor::kCoarseStopAngles);
  const size_t k = bucket(100.f * scaleDiff, PeakPatternDescriptor::kCoarseStopScales);
  return desc.coarseStopThres[j * PeakPatternDescriptor::kCoarseStopScales + k];
}

void getValidCompiPeaks(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                        std::vector<CompiPeaksPtr>& validCompiPeaksVec, std::vector<double>& angleStopThresholds,
                        std::vector<bool>& angleStopCheckPoints, std::vector<double>& scaleStopThresholds,
                        std::vector<bool>& scaleStopCheckPoints) {
  validCompiPeaksVec.clear();
  const int maxAngleCount = 2 * (desc.compiAngleCount / 2) + 1;
  int angleCount = std::min(maxAngleCount, oddCount(pack.angleMax / desc.compiAngleStep));
  int scaleCount = std::min(desc.compiScaleCount, oddCount((1.f - pack.scaleMin) / desc.compiScaleStep));
  angleCount = std::max(angleCount, 1);
  scaleCount = std::max(scaleCount, 1);
  // The grid must hold every set asked for.
  const size_t gridSize = desc.compiPeaksVec.size();
  while (scaleCount > 0 && static_cast<size_t>(scaleCount - 1) * maxAngleCount + angleCount > gridSize) --scaleCount;
  if (angleCount > static_cast<int>(gridSize)) angleCount = static_cast<int>(gridSize);
  if (angleCount * scaleCount > kMaxValidSets) {
    MR_REPORT("compiPeaksCount <= 256");
    scaleCount = std::max(1, kMaxValidSets / angleCount);
    angleCount = std::min(angleCount, kMaxValidSets);
  }
  if (scaleCount <= 0 || angleCount <= 0) {
    MR_REPORT("templateDesc.compiPeaksVec.size() > 0");
    angleStopThresholds.clear();
    angleStopCheckPoints.clear();
    scaleStopThresholds.clear();
    scaleStopCheckPoints.clear();
    return;
  }
  for (const CompiPeaksPtr& p : desc.compiPeaksVec)
    if (!p) {
      MR_REPORT("compiPeaksVec holds a null set");
      return;
    }

  std::vector<int> angleOrder, scaleOrder;
  const float angleRange = std::max(std::fabs(pack.angleMin), std::fabs(pack.angleMax));
  const float scaleRange = std::max(std::fabs(pack.scaleMin - 1.f), std::fabs(pack.scaleMax - 1.f));
  // With measured stop levels, an angle stops at the level the nominal set
  // reaches over the angle distance while the instance's scale lies up to
  // half a scale step off the set's (the whole scale range with one scale);
  // a scale stops at the level reached over the scale distance while the
  // instance may be turned anywhere in the range, since the angles of a
  // scale may have stopped after the nominal one.
  const bool measured = hasCoarseStopLevels(desc);
  const float scaleReach = static_cast<float>(
      std::max(0.0, (scaleCount > 1 ? std::min(desc.compiScaleHalfStep, scaleRange) : scaleRange) - kScaleSlack));
  auto angleStop = [&](float dist) {
    return measured ? getCoarseStopLevel(desc, dist, scaleReach) : getCoarseAngleThres(desc, dist);
  };
  auto scaleStop = [&](float dist) {
    return measured ? getCoarseStopLevel(desc, angleRange, dist) : getCoarseScaleThres(desc, dist);
  };
  bisectOrder(
      angleCount, angleStop(angleRange), pack.angleMax, pack.angleMin, 0.f,
      [&](int p) { return desc.compiPeaksVec[p]->angle; },
      [&](float c, float endA, float endB) { return angleStop(std::max(angleDiff(c, endB), angleDiff(c, endA)) / 2.f); },
      angleOrder, angleStopThresholds, angleStopCheckPoints);
  bisectOrder(
      scaleCount, scaleStop(scaleRange), pack.scaleMax, pack.scaleMin, 1.f,
      [&](int p) { return desc.compiPeaksVec[static_cast<size_t>(p) * maxAngleCount]->scale; },
      [&](float c, float endA, float endB) {
        return scaleStop(std::max(std::fabs(c - endB) / 2.f, std::fabs(c - endA) / 2.f));
      },
      scaleOrder, scaleStopThresholds, scaleStopCheckPoints);
  // At a check point the visit has picked the values so far: the threshold
  // is at most the level of the farthest an instance in the range may lie
  // from all of them.
  const bool circle = static_cast<double>(pack.angleMax) - pack.angleMin >= 360.0 - 1e-3;
  for (int k = 0; k < angleCount; ++k) {
    if (!angleStopCheckPoints[k]) continue;
    const double cover = coverageOf(
        angleOrder, static_cast<size_t>(k) + 1, [&](int p) { return desc.compiPeaksVec[p]->angle; }, pack.angleMin,
        pack.angleMax, circle, kAngleSlack);
    if (cover >= 0) angleStopThresholds[k] = std::min(angleStopThresholds[k], angleStop(static_cast<float>(cover)));
  }
  for (int k = 0; k < scaleCount; ++k) {
    if (!scaleStopCheckPoints[k]) continue;
    const double cover = coverageOf(
        scaleOrder, static_cast<size_t>(k) + 1,
        [&](int p) { return desc.compiPeaksVec[static_cast<size_t>(p) * maxAngleCount]->scale; }, pack.scaleMin,
        pack.scaleMax, false, kScaleSlack);
    if (cover >= 0) scaleStopThresholds[k] = std::min(scaleStopThresholds[k], scaleStop(static_cast<float>(cover)));
  }

  validCompiPeaksVec.reserve(static_cast<size_t>(angleCount) * scaleCount);
  for (int s : scaleOrder)
    for (int a : angleOrder) validCompiPeaksVec.push_back(desc.compiPeaksVec[static_cast<size_t>(s) * maxAngleCount + a]);
}

void makeCoarseSetLists(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack, CoarseSetLists& lists) {
  getValidCompiPeaks(desc, pack, lists.sets, lists.angleStopThresholds, lists.angleStopCheckPoints,
                     lists.scaleStopThresholds, lists.scaleStopCheckPoints);
  // Self scores at the exact pose stand for a grid cell up to half a step
  // off only at half their value; measured levels hold at the cell.
  const bool measured = hasCoarseStopLevels(desc);
  lists.angleStopFactor = measured ? 1.0 : 0.5;
  lists.angleCount = static_cast<int>(lists.angleStopThresholds.size());
  lists.scaleCount = static_cast<int>(lists.scaleStopThresholds.size());
  lists.scaleStopByAngleEnd.clear();
  const size_t A = static_cast<size_t>(lists.angleCount), S = static_cast<size_t>(lists.scaleCount);
  if (!measured || A == 0 || lists.sets.size() != A * S) return;
  for (const CompiPeaksPtr& p : lists.sets)
    if (!p) return;
  // The level a scale check point stops at when the angles of every scale
  // visited so far went at least to position e: an instance anywhere in
  // the range lies within the angle coverage of those positions and the
  // scale coverage of the visited scales.
  std::vector<int> positions(std::max(A, S));
  for (size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<int>(k);
  const bool circle = static_cast<double>(pack.angleMax) - pack.angleMin >= 360.0 - 1e-3;
  std::vector<double> angleCover(A), scaleCover(S);
  for (size_t e = 0; e < A; ++e)
    angleCover[e] = coverageOf(
        positions, e + 1, [&](int p) { return lists.sets[static_cast<size_t>(p)]->angle; }, pack.angleMin,
        pack.angleMax, circle, kAngleSlack);
  for (size_t s = 0; s < S; ++s)
    scaleCover[s] = coverageOf(
        positions, s + 1, [&](int p) { return lists.sets[static_cast<size_t>(p) * A]->scale; }, pack.scaleMin,
        pack.scaleMax, false, kScaleSlack);
  lists.scaleStopByAngleEnd.assign(A * S, 0.0);
  for (size_t s = 0; s < S; ++s)
    for (size_t e = 0; e < A; ++e)
      lists.scaleStopByAngleEnd[s * A + e] =
          angleCover[e] < 0 || scaleCover[s] < 0
              ? lists.scaleStopThresholds[s]
              : getCoarseStopLevel(desc, static_cast<float>(angleCover[e]), static_cast<float>(scaleCover[s]));
}

void addToCoarseResult(std::vector<CoarseResult>& coarseResults, const std::vector<CompiPeaksPtr>& validCompiPeaksVec,
                       int p, int x, int y, double v) {
  if (!MR_CHECK(p >= 0 && static_cast<size_t>(p) < validCompiPeaksVec.size())) return;
  CoarseResult r;
  r.x = {static_cast<double>(x), static_cast<double>(y), validCompiPeaksVec[p]->angle, validCompiPeaksVec[p]->scale};
  r.score = v;
  coarseResults.push_back(std::move(r));
}

void extractCoarseResults(const cv::Mat& coarseScores, const cv::Mat& coarseIdx,
                          const std::vector<CompiPeaksPtr>& validCompiPeaksVec, const OptData& data,
                          const cv::Mat& visitMap, std::vector<CoarseResult>& coarseResults,
                          const PeakPatternParamPack& pack, float threshold, int maxCount) {
  if (!MR_CHECK(coarseScores.type() == CV_64FC1 && coarseIdx.type() == CV_8UC1 &&
                coarseScores.size() == coarseIdx.size()))
    return;
  const int stepX = std::max(1, pack.coarseStepX), stepY = std::max(1, pack.coarseStepY);
  const int gy = coarseScores.rows, gx = coarseScores.cols;
  const float half = threshold / 2.f;
  bool maskTest = !coarseResults.empty();
  if (maskTest && !MR_CHECK(visitMap.type() == CV_8UC1)) maskTest = false;

  const size_t first0 = coarseResults.size();
  std::vector<cv::Point> waitinglist;
  for (int i = 1; i < gy - 1; ++i) {
    const double* up = coarseScores.ptr<double>(i - 1);
    const double* row = coarseScores.ptr<double>(i);
    const double* down = coarseScores.ptr<double>(i + 1);
    for (int j = 1; j < gx - 1; ++j) {
      if (maskTest) {
        const int x = j * stepX, y = i * stepY;
        if (x >= visitMap.cols || y >= visitMap.rows || visitMap.at<uchar>(y, x) == 0) continue;
      }
      const double v = row[j];
      if (half > v) continue;
      const int zeros = (row[j - 1] == 0) + (row[j + 1] == 0) + (up[j] == 0) + (down[j] == 0);
      if (zeros > 2) continue;
      if (!(v >= row[j - 1] && v > row[j + 1] && v >= up[j] && v > down[j])) continue;
      if (v >= threshold)
        addToCoarseResult(coarseResults, validCompiPeaksVec, coarseIdx.at<uchar>(i, j), j * stepX, i * stepY, v);
      else
        waitinglist.emplace_back(j, i);
    }
  }

  const size_t n = coarseResults.size(), waiting = waitinglist.size();
  if (!(maxCount > 0) || waiting == 0) return;
  // Places for kSparePlaces more instances than asked for, and at least two
  // from the waiting list: a near miss whose sets are scored to the end (the
  // stop levels hold for any true instance) or a clutter shape on a compiled
  // angle may outscore a true instance turned between two compiled angles at
  // the coarse level, and must not take its place. The search still ends
  // once the count asked for is found.
  const int wanted = std::max(maxCount > INT_MAX - kSparePlaces ? INT_MAX : maxCount + kSparePlaces, kMinWaiting);
  auto scoreAt = [&coarseScores](const cv::Point& c) { return coarseScores.at<double>(c.y, c.x); };
  auto add = [&](const cv::Point& c) {
    addToCoarseResult(coarseResults, validCompiPeaksVec, coarseIdx.at<uchar>(c.y, c.x), c.x * stepX, c.y * stepY,
                      scoreAt(c));
  };
  if (data.pDesc) {
    // The fill counts places, not candidates: two maxima each of whose
    // centres lies in the other's footprint (as the overlap suppression
    // draws it: the template at the set's turn and scale, shrunk or widened
    // by the permitted overlap) stand for the same instance, and the weaker
    // must not take the place of a weaker instance elsewhere. A long part's
    // footprint reaches over its neighbours: a neighbour's maximum inside it
    // whose own footprint does not reach back opens a place of its own, and
    // stands in as an alternative of the place whose footprint holds it only
    // where no place is left. Where that place is of its scale, the new
    // place does not count toward the places kept: the maxima beside a long
    // part (clutter along its sides, or a neighbour) must not leave no place
    // for a weaker instance elsewhere. (Of another scale, a footprint holds
    // the centre of a smaller one of the same instance: that place counts.)
    // A filled place also takes its next best maxima
    // of sets (turn and scale) it does not hold yet, up to kFillAlternatives,
    // since a weak instance's best maximum may hold a set of the wrong scale
    // or turn, and the instance's maximum at its own nearest set often
    // scores less than another of a set the place holds. Those others come
    // after, up to kPlaceAlternatives in all: one of them may lie beyond the
    // reach of the held maximum's refinement.
    constexpr int kFillAlternatives = 2, kPlaceAlternatives = 3;
    const double k = 1.0 + std::min(0.7, std::max(-0.7, 2.0 * pack.overlapRatio - 1.0));
    const double w = data.pDesc->w, h = data.pDesc->h;
    struct Spot {
      double x, y, c, s, hw, hh;  // centre, turn cosine and sine, half footprint
    };
    auto spot = [&](double x, double y, double angle, double scale) {
      const double a = angle * CV_PI / 180.0;
      return Spot{x, y, std::cos(a), std::sin(a), 0.5 * (w * scale - 2) * k, 0.5 * (h * scale - 2) * k};
    };
    auto holds = [](const Spot& f, const Spot& p) {
      const double dx = p.x - f.x, dy = p.y - f.y;
      return std::fabs(dx * f.c + dy * f.s) < f.hw && std::fabs(-dx * f.s + dy * f.c) < f.hh;
    };
    auto same = [&](const Spot& a, const Spot& b) { return holds(a, b) && holds(b, a); };
    auto overlaps = [&](const Spot& a, const Spot& b) { return holds(a, b) || holds(b, a); };
    // The first of `spots` for which `rel` holds with p, or spots.size().
    auto placeOf = [](const Spot& p, const std::vector<Spot>& spots, const auto& rel) {
      size_t f = 0;
      while (f < spots.size() && !rel(p, spots[f])) ++f;
      return f;
    };
    // The compiled sets (turn, scale) each place holds.
    using SetKey = std::pair<float, float>;
    std::vector<Spot> held;
    std::vector<std::vector<SetKey>> sets;
    std::vector<char> heldOwn;  // the place holds a maximum of this sweep
    for (size_t i = 0; i < coarseResults.size(); ++i) {
      const CoarseResult& c = coarseResults[i];
      if (c.x.size() < 4) continue;
      const Spot p = spot(c.x[0], c.x[1], c.x[2], c.x[3]);
      const size_t f = placeOf(p, held, same);
      if (f == held.size()) {
        held.push_back(p);
        sets.emplace_back();
        heldOwn.push_back(0);
      }
      if (i >= first0) heldOwn[f] = 1;
      sets[f].emplace_back(static_cast<float>(c.x[2]), static_cast<float>(c.x[3]));
    }
    // Places enough above the threshold: only alike maxima open more. The
    // alike places are counted within the sweep: the places of an earlier
    // sweep were searched already, and a sweep whose grid holds a faint
    // instance (its edges too weak for the first) ranks it among its own.
    const size_t ownPlaces = static_cast<size_t>(std::count(heldOwn.begin(), heldOwn.end(), 1));
    const bool filled = held.size() >= static_cast<size_t>(wanted);
    if (filled && ownPlaces >= kMaxAlikePlaces) return;
    // The maxima rank by their grid scores. Where the sets all lie at one
    // turn (a template too small at the search level for more), a grid
    // score tells little of an instance turned far from it: a part of the
    // instance that resembles it at the sets' turn (a cap's head, the cap
    // turned half a turn about it) and plain clutter outscore the instance's
    // own maximum. There the best maxima rank by their best score over
    // turns, never below their grid score, so the others stay behind them.
    std::vector<double> rank(waitinglist.size()), heldRank;
    for (size_t i = 0; i < waitinglist.size(); ++i) rank[i] = scoreAt(waitinglist[i]);
    for (size_t i = first0; i < coarseResults.size(); ++i) heldRank.push_back(coarseResults[i].score);
    rankByTurns(validCompiPeaksVec, coarseIdx, data, pack, waitinglist, coarseResults, first0, rank, heldRank);
    std::vector<size_t> order(waitinglist.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] > rank[b]; });
    // Held places come first; each place takes up to kPlaceAlternatives
    // further maxima, of sets it does not hold first.
    std::vector<Spot> places = held;
    std::vector<int> extra(places.size(), 0);
    const size_t limit = static_cast<size_t>(wanted);
    double top = order.empty() ? 0.0 : rank[order.front()];
    for (double v : heldRank) top = std::max(top, v);
    const double alike = kAlikePlace * top;
    std::vector<std::pair<cv::Point, size_t>> sameSet;  // a maximum and its place, best first
    size_t counted = places.size();                      // places but those opened beside the count
    size_t countedOwn = ownPlaces;                       // of them, those of this sweep
    for (size_t o : order) {
      const cv::Point& c = waitinglist[o];
      const size_t set = coarseIdx.at<uchar>(c.y, c.x);
      if (set >= validCompiPeaksVec.size() || !validCompiPeaksVec[set]) continue;
      const CompiPeaks& cs = *validCompiPeaksVec[set];
      const Spot p = spot(c.x * stepX, c.y * stepY, cs.angle, cs.scale);
      const SetKey key(cs.angle, cs.scale);
      size_t f = placeOf(p, places, same);
      // A place of an earlier sweep was searched at that sweep's maximum: an
      // alike maximum of this sweep inside it (a faint instance within a
      // large template's footprint of clutter) opens a place of its own.
      const bool inEarlier = f < heldOwn.size() && !heldOwn[f] && countedOwn < kMaxAlikePlaces && rank[o] >= alike;
      if (inEarlier) f = places.size();
      const size_t g = f == places.size() && !inEarlier ? placeOf(p, places, overlaps) : f;
      // In the footprint of a place of its scale (the same size), whose own
      // footprint does not reach back: a place beside the count.
      const bool beside = f == places.size() && g < places.size() && places[g].hw == p.hw && places[g].hh == p.hh;
      const bool opens = f == places.size() &&
                         (counted < limit || (countedOwn < kMaxAlikePlaces && rank[o] >= alike));
      if (f == places.size() && !opens) f = g;
      if (f < places.size()) {
        if (filled || extra[f] >= kFillAlternatives) continue;
        if (std::find(sets[f].begin(), sets[f].end(), key) != sets[f].end()) {
          sameSet.emplace_back(c, f);
          continue;
        }
        ++extra[f];
        sets[f].push_back(key);
      } else {
        if (!opens) continue;
        if (!beside) {
          ++counted;
          ++countedOwn;
        }
        places.push_back(p);
        extra.push_back(0);
        sets.emplace_back(1, key);
      }
      add(c);
    }
    for (const auto& m : sameSet) {
      if (extra[m.second] >= kPlaceAlternatives) continue;
      ++extra[m.second];
      add(m.first);
    }
    return;
  }
  if (n < static_cast<size_t>(wanted)) {
    size_t need = static_cast<size_t>(wanted) - n;
    if (need < waiting) {
      std::partial_sort(waitinglist.begin(), waitinglist.begin() + static_cast<std::ptrdiff_t>(need), waitinglist.end(),
                        [&](const cv::Point& a, const cv::Point& b) { return scoreAt(a) > scoreAt(b); });
    } else {
      need = waiting;
    }
    for (size_t i = 0; i < need; ++i) add(waitinglist[i]);
  }
}

namespace {

// The sweep's visit map with the positions of the cells it scored that held
// no score before (scoredBefore) added, inside the caller's mask. The second
// grid pass scores the cells beside strong ones wherever they lie; the peak
// of a faint instance may be such a cell off the map, and its visited
// neighbours are then no maxima: without it no sweep would extract the
// instance.
cv::Mat withCellsScoredNow(const cv::Mat& visitMap, const cv::Mat& scores, const cv::Mat& scoredBefore,
                           const cv::Mat& mask, int stepX, int stepY) {
  cv::Mat visits = visitMap.clone();
  const bool masked = !mask.empty() && mask.size() == visitMap.size() && mask.type() == CV_8UC1;
  for (int i = 0; i < scores.rows && i * stepY < visits.rows; ++i) {
    const double* s = scores.ptr<double>(i);
    const uchar* before = scoredBefore.ptr<uchar>(i);
    uchar* v = visits.ptr<uchar>(i * stepY);
    const uchar* m = masked ? mask.ptr<uchar>(i * stepY) : nullptr;
    for (int j = 0; j < scores.cols && j * stepX < visits.cols; ++j)
      if (s[j] != 0 && !before[j] && (!m || m[j * stepX])) v[j * stepX] = 255;
  }
  return visits;
}

}  // namespace

void coarseSearch(const PeakPatternDescriptor& desc, OptData& data, const cv::Mat& visitMap,
                  const PeakPatternParamPack& pack, std::vector<CoarseResult>& coarseResults, int maxCount) {
  const float angleRange = std::max(std::fabs(pack.angleMin), std::fabs(pack.angleMax));
  const double angleFull = getCoarseAngleThres(desc, std::min(desc.compiAngleStep, angleRange));
  const float scaleRange = std::max(std::fabs(pack.scaleMin - 1.f), std::fabs(pack.scaleMax - 1.f));
  const double scaleFull = getCoarseScaleThres(desc, std::min(desc.compiScaleStep, scaleRange));

  CoarseSetLists lists;
  makeCoarseSetLists(desc, pack, lists);
  const size_t compiPeaksCount = lists.sets.size();
  if (!(compiPeaksCount > 0 && compiPeaksCount <= desc.compiPeaksVec.size()))
    MR_REPORT("compiPeaksCount > 0 && compiPeaksCount <= templateDesc.compiPeaksVec.size()");
  if (compiPeaksCount != static_cast<size_t>(lists.angleCount) * lists.scaleCount) {
    MR_REPORT("compiPeaksCount == angleCount * scaleCount");
    return;
  }
  if (compiPeaksCount == 0) return;

  const int cols = data.workCols(), rows = data.workRows();
  const int stepX = std::max(1, pack.coarseStepX), stepY = std::max(1, pack.coarseStepY);
  cv::Mat& scores = data.coarseScores;
  cv::Mat& idx = data.coarseIdx;
  const int gx = (cols + stepX - 1) / stepX, gy = (rows + stepY - 1) / stepY;
  if (!MR_CHECK(scores.type() == CV_64FC1 && idx.type() == CV_8UC1 && scores.cols == gx && scores.rows == gy &&
                idx.size() == scores.size() && visitMap.type() == CV_8UC1 && visitMap.cols == cols &&
                visitMap.rows == rows))
    return;
  const double stripes = std::max(1, pack.threadCount);
  const int evenRows = (gy + 1) / 2;
  // After a sweep that found candidates the extraction takes only the
  // positions this sweep visits: note the cells the earlier sweeps scored.
  cv::Mat scoredBefore;
  if (!coarseResults.empty()) cv::compare(scores, 0.0, scoredBefore, cv::CMP_NE);
  mrpar::parallelFor(
      cv::Range(0, evenRows),
      cv::ParallelLoopBodyLambdaWrapper(
          [&](const cv::Range& r) { coarseGridPass1(lists, data, visitMap, stepX, stepY, r); }),
      stripes);
  const std::vector<uchar> seeds = coarseGridSeeds(data, desc.coarseVisitNbThres);
  mrpar::parallelFor(
      cv::Range(0, gy),
      cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) { coarseGridPass2(lists, data, seeds, stepX, stepY, r); }),
      stripes);

  const cv::Mat visits =
      scoredBefore.empty() ? visitMap : withCellsScoredNow(visitMap, scores, scoredBefore, data.mask, stepX, stepY);

  if (maxCount > 0) coarseResults.reserve(std::min(static_cast<size_t>(maxCount), coarseResults.size() + scores.total()));

  float threshold;
  if (scaleRange < FLT_EPSILON)
    threshold = saturateToFloat(angleFull);
  else if (angleRange < FLT_EPSILON)
    threshold = saturateToFloat(scaleFull);
  else
    threshold = saturateToFloat(std::max(angleFull, scaleFull));
  const size_t first = coarseResults.size();
  // Several instances asked for: places for kSparePlacesSeveral beyond them.
  int places = std::max(maxCount, lists.scaleCount > 1 ? kMinCandidates : 1);
  constexpr int more = kSparePlacesSeveral - kSparePlaces;
  if (maxCount > 1) places = places > INT_MAX - more ? INT_MAX : places + more;
  extractCoarseResults(scores, idx, lists.sets, data, visits, coarseResults, pack, threshold, places);
  addAlikeScales(lists, desc, pack, data, first, coarseResults);
}
