// Detection entries of the edge-peak matcher: the search pipeline from the
// prepared working set through two coarse sweeps, batches, fine search and
// suppression to the final stage.
#include "mrcore.h"

#include "peakdetect.h"

#include "geomhelpers.h"

#include "peakpattern_cropsmooth.h"
#include "peakpattern_final.h"
#include "peakpattern_optdata.h"
#include "peakpattern_stages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <list>

namespace {

// Search-level position to input pixels.
cv::Vec3f toInput(const FineResult& r, const cv::Point2f& off, double sLevel, double score) {
  return cv::Vec3f(static_cast<float>((r.x[0] - off.x) / sLevel), static_cast<float>((r.x[1] - off.y) / sLevel),
                   static_cast<float>(score));
}

struct Search {
  const cv::Mat& img;
  PeakPatternDescriptor& desc;
  PeakPatternParamPack& pack;
  const int maxCount;
  const bool single;  // one result asked for
  const bool doFinal;
  OptData& data;
  CropSmoother crops;  // the refinement crops' smoothing, shared
  std::vector<CoarseResult> coarseResults;
  std::list<CoarseBatch> coarseBatches;
  std::vector<FineResult> fineResults;
  std::vector<int> finIdxs;
  std::vector<unsigned char> finalised;
  std::vector<cv::Vec3f> cand;
  int found = 0;
  size_t sweepStart = 0;  // the first fine result of the current sweep
  long long climbEvals = 0;  // hit scores the fine search's climbs computed

  Search(const cv::Mat& i, PeakPatternDescriptor& d, PeakPatternParamPack& p, int m, bool f, OptData& w)
      : img(i), desc(d), pack(p), maxCount(m), single(m == 1), doFinal(f), data(w), crops(i) {}

  void suppress() {
    std::vector<int> kept;
    kept.reserve(static_cast<size_t>(std::max<size_t>(1, std::min<size_t>(maxCount, fineResults.size()))));
    suppressAfresh(desc, fineResults, maxCount, kept, pack);
    finIdxs = kept;
    found = static_cast<int>(finIdxs.size());
  }

  void finalStage() {
    found = runFinalStage(img, desc, pack, data, fineResults, finIdxs, finalised, maxCount, sweepStart, &crops);
  }

  // Two coarse candidates of one instance often climb to the same fine
  // pose: a new fine result within half a search-level pixel and half a fine
  // step of an earlier one is that result again, and is dropped (the
  // earlier one takes its score when higher and not yet refined), so that
  // no pose is refined twice.
  void dropRepeats(size_t from) {
    auto same = [&](const FineResult& a, const FineResult& b) {
      return a.x.size() == 4 && b.x.size() == 4 && std::fabs(a.x[0] - b.x[0]) <= 0.5 &&
             std::fabs(a.x[1] - b.x[1]) <= 0.5 &&
             std::fabs(angleDiff(static_cast<float>(a.x[2]), static_cast<float>(b.x[2]))) <= 0.5 * desc.fineAStep &&
             std::fabs(a.x[3] - b.x[3]) <= 0.5 * desc.fineSStep;
    };
    size_t end = from;
    for (size_t i = from; i < fineResults.size(); ++i) {
      FineResult& r = fineResults[i];
      size_t j = 0;
      while (j < end && !same(fineResults[j], r)) ++j;
      if (j == end) {
        if (end != i) fineResults[end] = std::move(r);
        ++end;
        continue;
      }
      FineResult& e = fineResults[j];
      if (r.score > e.score && e.score >= 0 && e.finScore < 0 && (j >= finalised.size() || !finalised[j])) {
        e.x = r.x;
        e.score = r.score;
        e.matchRatio = r.matchRatio;
      }
    }
    fineResults.resize(end);
  }

  // Kept results not in doubt: the search ends once they fill the count.
  // Within a sweep, a search for one result also walks on past an unsettled
  // one (withinSweep), for a candidate scoring higher at full resolution;
  // it does not start another sweep for it.
  // A single search that gave up the doubt of a result in the first sweep
  // (it scores below acThres at full resolution) looks through the second
  // sweep too (moreSweeps), as a search at a higher acThres would, where
  // that result is rejected.
  int settled(bool withinSweep, bool moreSweeps) const {
    return static_cast<int>(std::count_if(finIdxs.begin(), finIdxs.end(), [&](int i) {
      const FineResult& r = fineResults[static_cast<size_t>(i)];
      return !isDoubtful(r, pack) && !(withinSweep && single && isUnsettled(r, pack)) &&
             !(moreSweeps && single && r.doubtGivenUp);
    }));
  }

  // A kept result whose score lies at least halfway from acThres to 100 is
  // an instance, not a near miss: a single search takes it without looking
  // further.
  bool sure() const {
    const double level = sureLevel(pack);
    return std::any_of(finIdxs.begin(), finIdxs.end(),
                       [&](int i) { return fineResults[static_cast<size_t>(i)].score >= level; });
  }

  // The fine search's climbs read the hit score from the pair map once
  // reading it from the two Sobel maps has cost them about what building
  // the map costs (a score read from the map saves, per quad of peaks,
  // about eight times the build's cost per working pixel): a search that
  // climbs little never builds it. Built or not, every score is the same.
  void usePairsOnceClimbed() {
    const double pixels = static_cast<double>(data.workCols()) * data.workRows();
    if (!data.hitPairsReady && static_cast<double>(climbEvals) * desc.quadCount >= pixels / 8)
      computeHitPairs(data);
  }

  // The coarse sweeps' ramp sums read the ramp words once the first grid
  // pass alone is expected to save what building them costs: a word read
  // saves, per quad of peaks, about a ninth of the build's cost per working
  // pixel, and the pass scores at least one set at each position it visits
  // (about one in 4 stepX stepY of the places the visit map holds). Built or
  // not, every score is the same.
  void rampWordsIfWorth(const cv::Mat& visit) {
    if (data.rampWordsReady || visit.empty() || visit.type() != CV_8UC1) return;
    const double cells = 4.0 * std::max(1, pack.coarseStepX) * std::max(1, pack.coarseStepY);
    const double visits = cv::countNonZero(visit) / cells;
    const double pixels = static_cast<double>(data.workCols()) * data.workRows();
    if (visits * desc.quadCount >= pixels / 9) computeRampWords(data);
  }

  // One sweep; true when enough results are final.
  bool sweep(int r, bool collect) {
    const int first = static_cast<int>(coarseResults.size());
    sweepStart = fineResults.size();
    const cv::Mat& visit = getVisitMap(data, r);
    if (r == 0) rampWordsIfWorth(visit);
    coarseSearch(desc, data, visit, pack, coarseResults, maxCount);
    const size_t n = coarseResults.size();
    if (collect) cand.reserve(n + 2);
    fineResults.reserve(n);
    makeCoarseBatches(coarseResults, coarseBatches, static_cast<int>(n) - first, first);
    double stopScore = 0;
    if (first == 0 && !coarseBatches.empty()) stopScore = 0.5 * coarseBatches.front().lowerBound;
    const cv::Point2f off = data.offset;
    const bool collectBatch = collect && !pack.strictScore;
    for (auto it = coarseBatches.begin(); it != coarseBatches.end();) {
      CoarseBatch& batch = *it;
      ++it;
      const bool last = it == coarseBatches.end();
      bool newFine = false;
      if (!batch.isVisited) {
        batch.isVisited = true;
        const size_t before = fineResults.size();
        std::vector<FineResult> collected;
        usePairsOnceClimbed();
        fineSearch(desc, coarseResults, batch, data, pack, fineResults, collectBatch ? &collected : nullptr, doFinal,
                   &climbEvals);
        for (const FineResult& c : collected)
          if (c.score > 0 && c.x.size() == 4) cand.push_back(toInput(c, off, desc.sLevel, c.score));
        dropRepeats(before);
        newFine = fineResults.size() != before;
        if (newFine || last) suppress();
      }
      // The first sweep ends with the band below half of its first one.
      const bool horizon = last || (r == 0 && stopScore > batch.lowerBound);
      // A single result is chosen from every candidate up to the sweep's
      // horizon, unless one is already sure: a later band may hold the
      // instance that a wrong pose of an earlier one outscored at the coarse
      // level.
      const bool decide = single ? (found > 0 && (horizon || (newFine && sure()))) || last
                                 : (newFine && found >= maxCount) || last;
      if (decide) {
        if (doFinal) finalStage();
        if (settled(true, r == 0) >= maxCount) return true;
      }
      if (horizon && r == 0) break;
    }
    return settled(false, r == 0) >= maxCount;
  }
};

// Working sets keep their buffers from one search to the next. A map that is
// a view of the caller's image or mask (no scaling and no smoothing share
// the input) must not outlive the search: a later search would take it for
// a buffer of its own and write into the caller's pixels.
class CallerViewsRelease {
 public:
  CallerViewsRelease(PeakPatternDescriptor& desc, const cv::Mat& img, const cv::Mat* mask)
      : desc_(desc), img_(img), mask_(mask) {}
  ~CallerViewsRelease() {
    for (PeakPatternDescriptor* d : {&desc_, desc_.oriDescPtr.get()}) {
      if (!d) continue;
      release(d->searchData.get());
      for (const auto& t : d->threadData) release(t.get());
    }
  }
  CallerViewsRelease(const CallerViewsRelease&) = delete;
  CallerViewsRelease& operator=(const CallerViewsRelease&) = delete;

 private:
  void release(OptData* data) const {
    if (!data) return;
    data->releaseViewsOf(img_);
    if (mask_) data->releaseViewsOf(*mask_);
  }
  PeakPatternDescriptor& desc_;
  const cv::Mat& img_;
  const cv::Mat* mask_;
};

int runSearch(const cv::Mat& img, PeakPatternDescriptor& desc, std::vector<cv::Vec4f>* poses,
              std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack, int maxCount,
              const cv::Mat* mask) {
  PeakPatternDescriptor& ori = *desc.oriDescPtr;
  const CallerViewsRelease releaseViews(desc, img, mask);
  // Compiled-set caches.
  if (pack.useCache) {
    fillCompiCache(desc, pack);
    fillCompiCache(ori, pack);
  } else {
    desc.compiCache.clearSets();
    ori.compiCache.clearSets();
  }
  // Working sets.
  if (!desc.searchData) desc.searchData = std::make_shared<OptData>();
  if (!ori.searchData) ori.searchData = std::make_shared<OptData>();
  // Coarse steps, at least 1.
  pack.coarseStepX = std::max(1, std::min(pack.coarseStepX, desc.maxCoarseStepX));
  pack.coarseStepY = std::max(1, std::min(pack.coarseStepY, desc.maxCoarseStepY));
  const bool doFinal = poses != nullptr || pack.strictScore;

  OptData& data = *desc.searchData;
  data.pParams = &pack;
  prepareSearchData(data, img, desc, pack, mask);
  prepareMaskedTemplate(desc);

  // No search keeps more results than its sweeps can find candidates (two
  // per coarse grid cell), so the per-result working sets and reservations
  // need not follow an outsized maxCount.
  const long long cells = static_cast<long long>(data.coarseScores.cols) * data.coarseScores.rows;
  const size_t slots = static_cast<size_t>(std::max<long long>(1, std::min<long long>(maxCount, 2 * cells)));
  while (ori.threadData.size() < slots) ori.threadData.push_back(std::make_shared<OptData>());

  Search s(img, desc, pack, maxCount, doFinal, data);
  s.finIdxs.reserve(slots);
  for (int r = 0; r <= 1; ++r)
    if (s.sweep(r, candMap != nullptr)) break;

  const int found = s.found;
  if (scores) {
    scores->reserve(scores->size() + static_cast<size_t>(found));
    for (int idx : s.finIdxs) {
      const FineResult& f = s.fineResults[static_cast<size_t>(idx)];
      scores->push_back(static_cast<float>(pack.strictScore ? f.finScore : f.score));
    }
  }
  if (poses) {
    poses->resize(static_cast<size_t>(found));
    for (int k = 0; k < found; ++k) {
      const FineResult& f = s.fineResults[static_cast<size_t>(s.finIdxs[static_cast<size_t>(k)])];
      cv::Vec4f p;
      if (f.finX.size() == 4) {
        p = cv::Vec4f(static_cast<float>(f.finX[0]), static_cast<float>(f.finX[1]), static_cast<float>(f.finX[2]),
                      static_cast<float>(f.finX[3]));
      } else if (f.x.size() == 4) {  // not reached: every kept result passed the final stage
        const cv::Vec3f xy = toInput(f, data.offset, desc.sLevel, 0);
        p = cv::Vec4f(xy[0], xy[1], static_cast<float>(f.x[2]), static_cast<float>(f.x[3]));
      }
      (*poses)[static_cast<size_t>(k)] = p;
    }
  }
  if (candMap) {
    if (pack.strictScore) {
      for (const FineResult& f : s.fineResults)
        if (f.finScore > 0 && f.x.size() == 4) s.cand.push_back(toInput(f, data.offset, desc.sLevel, f.finScore));
    }
    s.cand.emplace_back(0.f, 0.f, FLT_MAX);
    s.cand.emplace_back(static_cast<float>(img.cols), static_cast<float>(img.rows), FLT_MAX);
    cv::Mat(1, static_cast<int>(s.cand.size()), CV_32FC3, s.cand.data()).copyTo(*candMap);
  }
  return found;
}

}  // namespace

int detectPeakPatterns(const cv::Mat& img, PeakPatternDescriptor& desc, std::vector<cv::Vec4f>* poses,
                       std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack, int maxCount,
                       const cv::Mat* mask) {
  if (img.empty() || desc.pcount < 1) {
    MR_REPORT("!img.empty() && templateDesc.pcount > 0");
    return 0;
  }
  if (mask && !mask->empty() && mask->size() != img.size()) {
    MR_REPORT("mask->size() == img.size()");
    return 0;
  }
  // Refusals: inputs the stages cannot work on.
  if (!MR_CHECK(maxCount >= 1) || !MR_CHECK(desc.oriDescPtr) || !MR_CHECK(img.type() == CV_8UC1) ||
      !MR_CHECK(!mask || mask->empty() || mask->type() == CV_8UC1) ||
      !MR_CHECK(std::isfinite(desc.sLevel) && desc.sLevel > 0))
    return 0;
  // Ranges the stages convert to grids, boxes and crops must be numbers.
  if (!MR_CHECK(std::isfinite(pack.angleMin) && std::isfinite(pack.angleMax) && std::isfinite(pack.scaleMin) &&
                std::isfinite(pack.scaleMax) && std::isfinite(pack.overlapRatio) &&
                std::isfinite(pack.grayValueWeight)))
    return 0;
  // The working image must hold at least 4 x 4 pixels.
  if (!MR_CHECK(std::floor(img.cols * desc.sLevel) >= 4 && std::floor(img.rows * desc.sLevel) >= 4)) return 0;
  try {
    return runSearch(img, desc, poses, scores, candMap, pack, maxCount, mask);
  } catch (const std::exception& e) {
    MR_REPORT(e.what());
    return 0;
  }
}

int detectPeakPatterns(const cv::Mat& img, const PeakPatternDescriptorPtr& desc, std::vector<cv::Vec4f>* poses,
                       std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack, int maxCount,
                       const cv::Mat* mask) {
  if (!MR_CHECK(desc)) return 0;
  return detectPeakPatterns(img, *desc, poses, scores, candMap, pack, maxCount, mask);
}

float detectPeakPattern(const cv::Mat& img, PeakPatternDescriptor& desc, cv::Vec4f& pose, cv::Mat* candMap,
                        PeakPatternParamPack& pack, const cv::Mat* mask) {
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  const int n = detectPeakPatterns(img, desc, &poses, &scores, candMap, pack, 1, mask);
  if (n <= 0 || poses.empty() || scores.empty()) return 0.f;
  pose = poses[0];
  return scores[0];
}
