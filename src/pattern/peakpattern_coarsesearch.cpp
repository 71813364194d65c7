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

namespace {

// Sets beyond this count do not fit the 8-bit index grid.
constexpr int kMaxValidSets = 256;

// Local maxima below the coarse threshold kept for the fine search when
// fewer results are asked for.
constexpr int kMinWaiting = 2;

// Places beyond the count asked for.
constexpr int kSparePlaces = 2;

// Beyond the places asked for, a waiting maximum scoring at least this share
// of the best coarse score opens a place of its own, up to kMaxAlikePlaces
// places in all: the coarse score of an instance turned between two
// compiled angles falls well below that of a part sharing most of its edges
// that lies on a compiled angle (a loose cap head beside the whole cap), and
// a few such parts must not crowd the instance out.
constexpr double kAlikePlace = 0.8;
constexpr size_t kMaxAlikePlaces = 8;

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

// One interval of the breadth-first bisection: the position to pick next and
// the positions and values at the interval's two ends.
struct BisectEntry {
  int idx, endIdxA, endIdxB;
  float endA, endB;
};

// Breadth-first bisection of positions 0 .. count - 1: the nominal position
// first, then the two extremes, then the midpoints. value(p) is the angle or
// scale at position p; firstThres the threshold of position 0; thres(c, e)
// the threshold of a picked value c against its interval's ends.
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
  picked[0] = true;
  order.push_back(0);
  thresholds.push_back(firstThres);
  std::deque<BisectEntry> list;
  list.push_back({count - 2, 0, count - 2, nominal, endHi});
  list.push_back({count - 1, 0, count - 1, nominal, endLo});
  while (!list.empty() && static_cast<int>(thresholds.size()) < count) {
    const BisectEntry e = list.front();
    list.pop_front();
    const float c = value(e.idx);
    if (!picked[e.idx]) {
      picked[e.idx] = true;
      order.push_back(e.idx);
      thresholds.push_back(thres(c, e.endA, e.endB));
    }
    if (std::abs(e.idx - e.endIdxA) > 1) list.push_back({(e.idx + e.endIdxA) / 2, e.idx, e.endIdxA, c, e.endA});
    if (std::abs(e.idx - e.endIdxB) > 1) list.push_back({(e.idx + e.endIdxB) / 2, e.idx, e.endIdxB, c, e.endB});
  }
  // Every position is picked for the odd counts the ranges give; any other
  // count still evaluates each position once.
  for (int k = 0; k < count; ++k)
    if (!picked[k]) {
      order.push_back(k);
      thresholds.push_back(0.0);
    }
  for (int k = 0; k < count; ++k)
    if ((k == 0 || isPowerOfTwo(k)) && k != 1 && k != count - 1) checkPoints[k] = true;
}

// A search over more than one scale takes at least this many candidates
// from the local maxima below the threshold: there a wrong scale's fit at a
// near cell may rank above a turned instance's own cell.
constexpr int kMinCandidates = 4;

// Another scale of the range whose best set scores at least this share of
// a candidate's cell becomes a candidate too.
constexpr double kAlikeScale = 0.9;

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
  const size_t end = coarseResults.size();
  for (size_t r = first; r < end; ++r) {
    const CoarseResult cr = coarseResults[r];
    if (cr.x.size() < 4) continue;
    const int x0 = static_cast<int>(cr.x[0]), y0 = static_cast<int>(cr.x[1]);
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
        for (int sc = 0; sc < lists.scaleCount; ++sc)
          for (const CompiPeaksPtr& set : byScale[static_cast<size_t>(sc)]) {
            const double v = coarseRampScore(*set, x, y, data);
            Best& b = best[static_cast<size_t>(sc)];
            if (v > b.score) b = Best{v, x, y, set.get()};
            top = std::max(top, v);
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
  const float scaleReach = scaleCount > 1 ? std::min(desc.compiScaleHalfStep, scaleRange) : scaleRange;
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

  validCompiPeaksVec.reserve(static_cast<size_t>(angleCount) * scaleCount);
  for (int s : scaleOrder)
    for (int a : angleOrder) validCompiPeaksVec.push_back(desc.compiPeaksVec[static_cast<size_t>(s) * maxAngleCount + a]);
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
    // The fill counts places, not candidates: a maximum whose footprint (as
    // the overlap suppression draws it: the template at the set's turn and
    // scale, shrunk or widened by the permitted overlap) holds another's
    // centre, or whose centre lies in the other's, stands for the same
    // instance, and must not take the place of a weaker instance elsewhere.
    // A filled place also takes its next best maxima (up to
    // kFillAlternatives), since a weak instance's best maximum may hold a
    // set of the wrong scale or turn.
    constexpr int kFillAlternatives = 2;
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
    auto same = [&](const Spot& a, const Spot& b) { return holds(a, b) || holds(b, a); };
    std::vector<Spot> held;
    for (const CoarseResult& c : coarseResults) {
      if (c.x.size() < 4) continue;
      const Spot p = spot(c.x[0], c.x[1], c.x[2], c.x[3]);
      if (std::none_of(held.begin(), held.end(), [&](const Spot& q) { return same(p, q); })) held.push_back(p);
    }
    // Places enough above the threshold: only alike maxima open more.
    const bool filled = held.size() >= static_cast<size_t>(wanted);
    if (filled && held.size() >= kMaxAlikePlaces) return;
    std::sort(waitinglist.begin(), waitinglist.end(),
              [&](const cv::Point& a, const cv::Point& b) { return scoreAt(a) > scoreAt(b); });
    // Held places come first; each place takes up to kFillAlternatives
    // further maxima.
    std::vector<Spot> places = held;
    std::vector<int> extra(places.size(), 0);
    const size_t limit = static_cast<size_t>(wanted);
    double top = waitinglist.empty() ? 0.0 : scoreAt(waitinglist.front());
    for (size_t i = first0; i < coarseResults.size(); ++i) top = std::max(top, coarseResults[i].score);
    const double alike = kAlikePlace * top;
    for (const cv::Point& c : waitinglist) {
      const size_t set = coarseIdx.at<uchar>(c.y, c.x);
      if (set >= validCompiPeaksVec.size() || !validCompiPeaksVec[set]) continue;
      const Spot p = spot(c.x * stepX, c.y * stepY, validCompiPeaksVec[set]->angle, validCompiPeaksVec[set]->scale);
      size_t f = 0;
      while (f < places.size() && !same(p, places[f])) ++f;
      if (f < places.size()) {
        if (filled || extra[f] >= kFillAlternatives) continue;
        ++extra[f];
      } else {
        if (places.size() >= limit && !(places.size() < kMaxAlikePlaces && scoreAt(c) >= alike)) continue;
        places.push_back(p);
        extra.push_back(0);
      }
      add(c);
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

void coarseSearch(const PeakPatternDescriptor& desc, OptData& data, const cv::Mat& visitMap,
                  const PeakPatternParamPack& pack, std::vector<CoarseResult>& coarseResults, int maxCount) {
  const float angleRange = std::max(std::fabs(pack.angleMin), std::fabs(pack.angleMax));
  const double angleFull = getCoarseAngleThres(desc, std::min(desc.compiAngleStep, angleRange));
  const float scaleRange = std::max(std::fabs(pack.scaleMin - 1.f), std::fabs(pack.scaleMax - 1.f));
  const double scaleFull = getCoarseScaleThres(desc, std::min(desc.compiScaleStep, scaleRange));

  CoarseSetLists lists;
  getValidCompiPeaks(desc, pack, lists.sets, lists.angleStopThresholds, lists.angleStopCheckPoints,
                     lists.scaleStopThresholds, lists.scaleStopCheckPoints);
  // Self scores at the exact pose stand for a grid cell up to half a step
  // off only at half their value; measured levels hold at the cell.
  lists.angleStopFactor = hasCoarseStopLevels(desc) ? 1.0 : 0.5;
  lists.angleCount = static_cast<int>(lists.angleStopThresholds.size());
  lists.scaleCount = static_cast<int>(lists.scaleStopThresholds.size());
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

  if (maxCount > 0) coarseResults.reserve(std::min(static_cast<size_t>(maxCount), coarseResults.size() + scores.total()));

  float threshold;
  if (scaleRange < FLT_EPSILON)
    threshold = saturateToFloat(angleFull);
  else if (angleRange < FLT_EPSILON)
    threshold = saturateToFloat(scaleFull);
  else
    threshold = saturateToFloat(std::max(angleFull, scaleFull));
  const size_t first = coarseResults.size();
  extractCoarseResults(scores, idx, lists.sets, data, visitMap, coarseResults, pack, threshold,
                       std::max(maxCount, lists.scaleCount > 1 ? kMinCandidates : 1));
  addAlikeScales(lists, desc, pack, data, first, coarseResults);
}
