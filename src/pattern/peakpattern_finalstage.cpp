// Final stage of the edge-peak search as the search runs it: the kept fine
// results merged with the close results they suppressed, refined at full
// resolution side by side (each from what was settled before the pass),
// scored there, rejected below the acceptance threshold, and freed places
// refilled from the other candidates.
#include "mrcore.h"

#include "peakpattern_final.h"

#include "geomangle.h"
#include "geomhelpers.h"
#include "mrparallel.h"
#include "peakpattern_stages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

namespace {

// Merges a weak result with the close neighbours it suppressed: weighted
// means of x, y and scale, the dominant angle of the weighted angles.
// Neighbours without a positive score (rejected results) take no part.
void mergeNeighbours(FineResult& f, const std::vector<FineResult>& fineResults) {
  if (!(f.score < 85) || f.nbIdxs.empty()) return;
  const double w0 = f.score;
  double sx = f.x[0] * w0, sy = f.x[1] * w0, ss = f.x[3] * w0, sw = w0;
  std::vector<float> angles{static_cast<float>(f.x[2])}, weights{static_cast<float>(w0)};
  for (int b : f.nbIdxs) {
    if (!MR_CHECK(b >= 0 && b < static_cast<int>(fineResults.size()))) continue;
    const FineResult& n = fineResults[static_cast<size_t>(b)];
    if (n.x.size() != 4 || !(n.score > 0)) continue;
    if (getSquaredDistance(n.x[0], n.x[1], f.x[0], f.x[1]) > 8) continue;
    sx += n.x[0] * n.score;
    sy += n.x[1] * n.score;
    ss += n.x[3] * n.score;
    sw += n.score;
    angles.push_back(static_cast<float>(n.x[2]));
    weights.push_back(static_cast<float>(n.score));
  }
  if (!(sw > 0)) return;
  f.x[0] = sx / sw;
  f.x[1] = sy / sw;
  f.x[3] = ss / sw;
  const float dom = GeomUtils::getDominantAngle(angles, -180.f, 180.f, 36.f, &weights);
  if (dom != -FLT_MAX) f.x[2] = wrapAngle180(dom);
}

// Brings the template's kept working sets to at least count, none empty.
void keepWorkingSets(PeakPatternDescriptor& ori, size_t count) {
  while (ori.threadData.size() < count) ori.threadData.push_back(std::make_shared<OptData>());
  for (auto& t : ori.threadData)
    if (!t) t = std::make_shared<OptData>();
}

// True when fine result a competes with b for the same instance: its centre
// lies within half the shorter side of b's footprint, it stands for another
// pose (more than a search-level pixel, a fine angle step or a fine scale
// step apart), and the two parts do not lie apart (a neighbour whose box
// nests with b's is an instance of its own). The placement is made when
// first needed.
bool competes(const FineResult& a, const FineResult& b, const PeakPatternDescriptor& desc,
              std::unique_ptr<PeakPlacement>& placement) {
  if (a.x.size() != 4 || b.x.size() != 4) return false;
  const double d = std::hypot(a.x[0] - b.x[0], a.x[1] - b.x[1]);
  if (!(d < 0.5 * std::min(desc.w, desc.h) * b.x[3])) return false;
  const bool other = d > 1.0 ||
                     std::fabs(angleDiff(static_cast<float>(a.x[2]), static_cast<float>(b.x[2]))) > desc.fineAStep ||
                     std::fabs(a.x[3] - b.x[3]) > desc.fineSStep;
  if (!other) return false;
  if (!placement) placement = std::make_unique<PeakPlacement>(desc);
  return !placement->apart(a.x, b.x);
}

// True when two refined poses (input pixels) stand for one pose: within a
// pixel, a fine angle step and a fine scale step of each other.
bool samePose(const std::vector<double>& a, const std::vector<double>& b, const PeakPatternDescriptor& ori) {
  if (a.size() != 4 || b.size() != 4) return false;
  return std::hypot(a[0] - b[0], a[1] - b[1]) <= 1.0 &&
         std::fabs(angleDiff(static_cast<float>(a[2]), static_cast<float>(b[2]))) <= ori.fineAStep &&
         std::fabs(a[3] - b[3]) <= ori.fineSStep;
}

// The score a search reports for a result: its full-resolution score with
// strictScore, its fine score (or the full-resolution or part score a near
// miss took) without.
double reportedScore(const FineResult& r, const PeakPatternParamPack& pack) {
  return pack.strictScore ? r.finScore : r.score;
}

// Candidates refined onto one pose report its best score, whichever of them
// a search keeps: which candidates a search holds, and which of them ranks
// first by its full-resolution evidence, depends on acThres; a pose's score
// must not. Kept takes the score other reports, measured alike at this
// acThres, when other is a candidate still standing (not rejected) whose
// final pose is kept's.
void takeSamePoseScore(FineResult& kept, const FineResult& other, const PeakPatternParamPack& pack,
                       const PeakPatternDescriptor& ori) {
  if (&kept == &other || !(other.score >= 0) || !samePose(kept.finX, other.finX, ori)) return;
  const double best = std::max(reportedScore(kept, pack), reportedScore(other, pack));
  (pack.strictScore ? kept.finScore : kept.score) = best;
}

// One result of a final-stage pass: what its refinement reads, all taken
// from the fine results before the pass, and what it gives back. The pass's
// parallel iterations read only their own job and write only into it, so
// the outcome does not depend on the order or the thread count.
struct FinalJob {
  int idx = -1;
  bool run = false;
  bool pending = false;
  FineResult start;  // merged with its neighbours, input pixels
  // Accepted results outside the pass that compete with it (indices of
  // fine results, refined as rivals before the pass).
  std::vector<int> rivals;
  // The neighbours' final poses and scores (strict mode).
  std::vector<std::pair<double, std::vector<double>>> nbFinals;
  // Outputs.
  std::vector<double> finX;
  double finScore = -1, score = 0, fullScore = -1, partScore = -1;
  bool failed = false, rejected = false;
  // Refined to a full-resolution score below acThres: judged once its score
  // over the part structure is known, in the working set it was refined in
  // (the full image, or its focus slot at the offset), unless that score is
  // known already (partKnown).
  bool judgePart = false, onFull = false, partKnown = false;
  int fx = 0, fy = 0;
  // Refined from the pose a refinement as a rival starts from (its fine
  // pose, not merged with neighbours): its own refined pose, objective and
  // full-resolution score, kept as that rival refinement's outcome, and
  // whether a rival's pose replaced it.
  bool asRival = false, replaced = false;
  std::vector<double> ownX;
  double ownObjective = 0, ownScore = -1;
};

// The pose a refinement of fine result r as a rival starts from: its fine
// pose in input pixels, then its fine score.
std::vector<double> rivalStartOf(const FineResult& r, const cv::Point2f& off, double sLevel) {
  if (r.x.size() != 4) return {};
  return {(r.x[0] - off.x) / sLevel, (r.x[1] - off.y) / sLevel, r.x[2], r.x[3], r.score};
}

// The least part score that keeps a result the search level accepted but
// that matches too little of the template at full resolution to score
// there (a full-resolution score of 0), at an acThres above it; below it,
// acThres. The coverage demanded at full resolution grows with acThres, so
// without it an instance a search at 60 returns scoring 70 or more could
// be lost at 70 for its coverage alone. Measured on templates cut with
// their background: true instances scoring 0 over all peaks score 61 and
// more over their part structure; other parts and bare ground that the
// search level accepts, up to 60.5.
constexpr double kLeastPart = 60;

// Results refined to a full-resolution score below acThres. A template cut
// from a photo with its background carries fine texture and scratches that
// no other photo matches: its true instances score low over all peaks.
// Their part structure (the peaks the search level sees too) still matches,
// while a wrong part that fits the search level's few, blurred edges
// matches little of it. So a result whose part score is sure (sureLevel)
// stands on it as on a full-resolution score: with strictScore it is kept
// with that score. Without strictScore, one whose part score reaches
// acThres is kept in doubt, and a waiting result takes its part score in
// both cases; otherwise the rule over all peaks stands: a waiting result is
// rejected, and so is any result matching less of the template than the
// search level demands (a full-resolution score of 0) unless its part
// score reaches kLeastPart (at an acThres above it). Results in doubt rank
// by the better of the two scores.
void judgeOnPartStructure(PeakPatternDescriptor& desc, const PeakPatternParamPack& pack, const OptData* full,
                          std::vector<FinalJob>& jobs, double goodMatchThreshold, float minMatchCount,
                          int scoreNoiseThreshold) {
  std::vector<int> judged;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].judgePart) judged.push_back(static_cast<int>(i));
  if (judged.empty()) return;
  const PartStructure& part = partStructureOf(desc);
  const PeakPatternDescriptor& ori = *desc.oriDescPtr;
  auto score = [&](int k) {
    FinalJob& job = jobs[static_cast<size_t>(judged[static_cast<size_t>(k)])];
    if (job.partKnown) return;
    if (part.whole) {
      job.partScore = job.fullScore;
      return;
    }
    OptData fullCopy;
    const OptData* e = nullptr;
    if (job.onFull) {
      full->copyMapsTo(fullCopy, true, false);
      e = &fullCopy;
    } else {
      e = ori.threadData[static_cast<size_t>(judged[static_cast<size_t>(k)])].get();
    }
    FineResult f;
    f.x = job.finX;
    finalizePartScore(f, *e, pack, part, pack.acThres, minMatchCount, -job.fx, -job.fy, goodMatchThreshold,
                      scoreNoiseThreshold);
    job.partScore = f.score;
  };
  mrpar::forEachParallel(static_cast<int>(judged.size()), score, pack.threadCount);
  const double sure = sureLevel(pack);
  const double least = std::min<double>(pack.acThres, kLeastPart);
  for (int i : judged) {
    FinalJob& job = jobs[static_cast<size_t>(i)];
    if (pack.strictScore) {
      if (job.partScore >= sure) job.finScore = job.fullScore = job.partScore;
      continue;
    }
    if (job.partScore >= pack.acThres) {
      if (job.partScore >= sure) job.fullScore = job.partScore;
      if (job.score < pack.acThres) job.score = job.partScore;
    } else if (job.pending || (!(job.fullScore > 0) && job.partScore < least)) {
      job.rejected = true;
    }
  }
}

// True when start (input pixels) is the pose a refinement as a rival
// starts from, rivalStart (see rivalStartOf).
bool startsAt(const FineResult& start, const std::vector<double>& rivalStart) {
  return start.x.size() == 4 && rivalStart.size() == 5 &&
         std::equal(start.x.begin(), start.x.end(), rivalStart.begin()) && rivalStart[4] == start.score;
}

// The best of the job's refined rivals replaces the pose f where it scores
// above bestFull at full resolution. A rival that refines onto the kept
// pose stands for it: only another pose scoring higher replaces it. True
// when one did.
bool takeBetterRival(const FinalJob& job, const std::vector<FineResult>& fineResults,
                     const PeakPatternDescriptor& ori, FineResult& f, double& bestFull, double& fineScore) {
  bool replaced = false;
  for (int h : job.rivals) {
    const FineResult& rival = fineResults[static_cast<size_t>(h)];
    if (rival.rivalX.size() != 4) continue;
    if (rival.rivalScore > bestFull && !samePose(rival.rivalX, f.x, ori)) {
      bestFull = rival.rivalScore;
      f.x = rival.rivalX;
      f.score = rival.rivalObjective;
      fineScore = rival.score;
      replaced = true;
    }
  }
  return replaced;
}

// True when a kept result's refinement would repeat the one it had as a
// rival: it starts from the same pose, and what judges it is known (its
// score at acThres or more, else its part score at its own refined pose;
// a result whose pose a rival replaces is refined afresh, as it is judged
// in its own working set).
bool reuseRival(const FinalJob& job, const std::vector<FineResult>& fineResults, const PeakPatternParamPack& pack,
                const PeakPatternDescriptor& ori) {
  if (pack.strictScore) return false;
  const FineResult& own = fineResults[static_cast<size_t>(job.idx)];
  if (own.rivalX.size() != 4 || !startsAt(job.start, own.rivalStart)) return false;
  FineResult at;
  at.x = own.rivalX;
  double bestFull = own.rivalScore, fineScore = 0;
  const bool replaced = takeBetterRival(job, fineResults, ori, at, bestFull, fineScore);
  if (bestFull >= pack.acThres) return true;
  return !replaced && own.rivalPart >= 0;
}

// A refined result stands on its full-resolution score bestFull from
// acThres up (a waiting result then reports it); below, it is judged after
// the pass on its part structure too. True when it stands.
bool standsOnFull(FinalJob& job, double bestFull, double& fineScore, const PeakPatternParamPack& pack) {
  job.fullScore = bestFull;
  if (bestFull >= pack.acThres) {
    if (fineScore < pack.acThres) fineScore = bestFull;
    return true;
  }
  job.judgePart = true;
  return false;
}

}  // namespace

void refineFinalResults(const cv::Mat& img, PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                        const OptData& searchData, std::vector<FineResult>& fineResults,
                        std::vector<int>& finIdxs, std::vector<unsigned char>& finalised, CropSmoother* crops) {
  if (!MR_CHECK(desc.oriDescPtr)) return;
  PeakPatternDescriptor& ori = *desc.oriDescPtr;
  const int n = static_cast<int>(finIdxs.size());
  finalised.resize(fineResults.size(), 0);
  const bool doFinOpt = (pack.accuracyCode & 15) >= 2;
  const int scoreNoiseThreshold = std::min(300, std::max(150, desc.noiseThreshold));
  const float minMatchCount = static_cast<float>(ori.coverageFactor * pack.overlapRatio);
  const float goodMatchThreshold = static_cast<float>(0.85 * pack.acThres / 100);
  const long long workArea = static_cast<long long>(searchData.workCols()) * searchData.workRows();
  const bool prepareFullImg = static_cast<long long>(n) * desc.w * desc.h > workArea / 2;
  const double sLevel = desc.sLevel;
  const cv::Point2f off = searchData.offset;
  auto toInputPose = [&](FineResult& f) {
    f.x[0] = (f.x[0] - off.x) / sLevel;
    f.x[1] = (f.x[1] - off.y) / sLevel;
  };

  OptData* full = nullptr;
  if (doFinOpt && n > 0 && prepareFullImg) {
    if (!ori.searchData) ori.searchData = std::make_shared<OptData>();
    full = ori.searchData.get();
    full->pDesc = &ori;
    full->pParams = &pack;
    if (desc.sLevel != 1 || ori.gLevel != desc.gLevel)
      prepareFullData(*full, img, ori);
    else
      searchData.copyMapsTo(*full, false, false);
    if (!full->hitPairsReady) computeHitPairs(*full);
    if (!full->gradPairsReady) computeGradPairs(*full);
  }
  if (doFinOpt && !prepareFullImg) keepWorkingSets(ori, static_cast<size_t>(std::max(n, 0)));

  // What each iteration reads, settled before the pass.
  std::vector<FinalJob> jobs(static_cast<size_t>(std::max(n, 0)));
  std::unique_ptr<PeakPlacement> placement;  // made when first needed
  for (int i = 0; i < n; ++i) {
    FinalJob& job = jobs[static_cast<size_t>(i)];
    const int idx = finIdxs[static_cast<size_t>(i)];
    job.idx = idx;
    if (idx < 0 || idx >= static_cast<int>(fineResults.size())) {
      MR_REPORT("idx >= 0 && idx < fineResults.size()");
      continue;
    }
    const FineResult& r = fineResults[static_cast<size_t>(idx)];
    if (r.finScore >= 0 || finalised[static_cast<size_t>(idx)] || r.x.size() != 4) continue;
    job.run = true;
    job.start = r;
    job.score = r.score;
    // Without strictScore, a result below acThres was kept by the fine
    // search for its score at full resolution.
    job.pending = !pack.strictScore && r.score < pack.acThres;
    mergeNeighbours(job.start, fineResults);
    toInputPose(job.start);
    if (doFinOpt && !pack.strictScore) {
      for (size_t h = 0; h < fineResults.size(); ++h) {
        const FineResult& nb = fineResults[h];
        // Results refined in this pass stand for themselves.
        if (static_cast<int>(h) == idx ||
            std::find(finIdxs.begin(), finIdxs.end(), static_cast<int>(h)) != finIdxs.end() ||
            !(nb.score >= pack.acThres) || !competes(nb, r, desc, placement))
          continue;
        job.rivals.push_back(static_cast<int>(h));
      }
    }
    if (doFinOpt && pack.strictScore) {
      for (int h : r.nbIdxs) {
        if (h < 0 || h >= static_cast<int>(fineResults.size())) {
          MR_REPORT("d >= 0 && d < fineResults.size()");
          continue;
        }
        const FineResult& nb = fineResults[static_cast<size_t>(h)];
        if (nb.finX.size() == 4) job.nbFinals.emplace_back(nb.finScore, nb.finX);
      }
    }
  }

  // Rivals are refined once a search, side by side, before the pass: several
  // kept results may compete with one rival, in this pass and later ones.
  std::vector<int> rivalIdx;
  for (const FinalJob& job : jobs)
    for (int h : job.rivals)
      if (fineResults[static_cast<size_t>(h)].rivalScore < 0) rivalIdx.push_back(h);
  std::sort(rivalIdx.begin(), rivalIdx.end());
  rivalIdx.erase(std::unique(rivalIdx.begin(), rivalIdx.end()), rivalIdx.end());
  if (!rivalIdx.empty()) {
    std::vector<FineResult> refined(rivalIdx.size());
    const PartStructure& part = partStructureOf(desc);
    // A rival's crop is worked in a working set of its own after the n the
    // kept results take, which keeps its buffers from one search to the next
    // (fresh buffers per crop cost their pages again every time).
    const size_t firstRival = static_cast<size_t>(std::max(n, 0));
    if (doFinOpt && !prepareFullImg) keepWorkingSets(ori, firstRival + rivalIdx.size());
    auto refineRival = [&](int k) {
      FineResult g = fineResults[static_cast<size_t>(rivalIdx[static_cast<size_t>(k)])];
      FineResult& out = refined[static_cast<size_t>(k)];
      out.rivalScore = 0;
      out.rivalStart = rivalStartOf(g, off, sLevel);
      toInputPose(g);
      OptData local;
      OptData& own = prepareFullImg || !doFinOpt ? local : *ori.threadData[firstRival + static_cast<size_t>(k)];
      int gx = 0, gy = 0;
      if (prepareFullImg) {
        full->copyMapsTo(own, true, false);
      } else {
        own.pParams = &pack;
        if (!prepareFocusData(own, img, ori, sLevel, g, gx, gy, crops)) return;
      }
      g.x[0] -= gx;
      g.x[1] -= gy;
      if (!refinePose(own, g, ori, desc, pack)) return;
      g.x[0] += gx;
      g.x[1] += gy;
      FineResult scored = g;
      finalizeScore(scored, own, pack, pack.acThres, minMatchCount, -gx, -gy, goodMatchThreshold,
                    scoreNoiseThreshold);
      out.rivalX = g.x;
      out.rivalObjective = g.score;
      out.rivalScore = scored.score;
      // Should this result be refined as a kept one later from the same
      // start, its part score there is what judges it.
      if (scored.score < pack.acThres) {
        FineResult onPart = g;
        if (part.whole)
          onPart.score = scored.score;
        else
          finalizePartScore(onPart, own, pack, part, pack.acThres, minMatchCount, -gx, -gy, goodMatchThreshold,
                            scoreNoiseThreshold);
        out.rivalPart = onPart.score;
      }
    };
    mrpar::forEachParallel(static_cast<int>(rivalIdx.size()), refineRival, pack.threadCount);
    for (size_t k = 0; k < rivalIdx.size(); ++k) {
      FineResult& r = fineResults[static_cast<size_t>(rivalIdx[k])];
      r.rivalX = std::move(refined[k].rivalX);
      r.rivalObjective = refined[k].rivalObjective;
      r.rivalScore = refined[k].rivalScore;
      r.rivalStart = std::move(refined[k].rivalStart);
      r.rivalPart = refined[k].rivalPart;
    }
  }

  auto step = [&](int i) {
    FinalJob& job = jobs[static_cast<size_t>(i)];
    if (!job.run) return;
    FineResult f = job.start;
    double fineScore = job.score;
    int fx = 0, fy = 0;
    if (doFinOpt && reuseRival(job, fineResults, pack, ori)) {
      // Refined as a rival before from this very start: the same pose and
      // scores, taken as they are.
      const FineResult& own = fineResults[static_cast<size_t>(job.idx)];
      f.x = own.rivalX;
      f.score = own.rivalObjective;
      double bestFull = own.rivalScore;
      takeBetterRival(job, fineResults, ori, f, bestFull, fineScore);
      if (!standsOnFull(job, bestFull, fineScore, pack)) {
        job.partKnown = true;
        job.partScore = own.rivalPart;
      }
      job.finX = f.x;
      job.finScore = f.score;
      job.score = fineScore;
      return;
    }
    if (doFinOpt) {
      OptData fullCopy;
      OptData* e = nullptr;
      bool refined = false;
      if (prepareFullImg) {
        full->copyMapsTo(fullCopy, true, false);
        e = &fullCopy;
        refined = refinePose(*e, f, ori, desc, pack);
      } else {
        e = ori.threadData[static_cast<size_t>(i)].get();
        e->pParams = &pack;
        if (prepareFocusData(*e, img, ori, sLevel, f, fx, fy, crops)) {
          f.x[0] -= fx;
          f.x[1] -= fy;
          refined = refinePose(*e, f, ori, desc, pack);
          f.x[0] += fx;
          f.x[1] += fy;
        } else {
          e = nullptr;
        }
      }
      if (!refined) job.failed = true;
      if (job.pending && !(refined && e)) job.rejected = true;
      if (!pack.strictScore && refined && e) {
        // Full resolution decides between the kept pose and the distinct
        // accepted poses around it: at the search level a small instance
        // may score below a wrong scale's fit that shares two of its edges.
        FineResult kept = f;
        finalizeScore(kept, *e, pack, pack.acThres, minMatchCount, -fx, -fy, goodMatchThreshold,
                      scoreNoiseThreshold);
        double bestFull = kept.score;
        if (startsAt(job.start, rivalStartOf(fineResults[static_cast<size_t>(job.idx)], off, sLevel))) {
          job.asRival = true;
          job.ownX = f.x;
          job.ownObjective = f.score;
          job.ownScore = kept.score;
        }
        if (takeBetterRival(job, fineResults, ori, f, bestFull, fineScore)) job.replaced = true;
        if (!standsOnFull(job, bestFull, fineScore, pack)) {
          job.onFull = prepareFullImg;
          job.fx = fx;
          job.fy = fy;
        }
      }
      if (pack.strictScore) {
        if (e) {
          finalizeScore(f, *e, pack, pack.acThres, minMatchCount, -fx, -fy, goodMatchThreshold,
                        scoreNoiseThreshold);
        } else {
          f.score = 0;
        }
        // The best of the refined result and its finalised neighbours.
        double best = f.score;
        const std::vector<double>* bestX = nullptr;
        for (const auto& nb : job.nbFinals)
          if (nb.first > best) {
            best = nb.first;
            bestX = &nb.second;
          }
        if (bestX && best >= pack.acThres) {
          f.x = *bestX;
          f.score = best;
        }
        job.fullScore = f.score;
        if (e && f.score < pack.acThres) {
          job.judgePart = true;
          job.onFull = prepareFullImg;
          job.fx = fx;
          job.fy = fy;
        }
      }
    }
    if (job.pending && !doFinOpt) job.rejected = true;
    job.finX = f.x;
    job.finScore = f.score;
    job.score = fineScore;
  };
  if (n > 0) mrpar::forEachParallel(n, step, pack.threadCount);
  judgeOnPartStructure(desc, pack, full, jobs, goodMatchThreshold, minMatchCount, scoreNoiseThreshold);

  bool anyRejected = false;
  for (int i = 0; i < n; ++i) {
    FinalJob& job = jobs[static_cast<size_t>(i)];
    if (!job.run) continue;
    FineResult& r = fineResults[static_cast<size_t>(job.idx)];
    if (job.failed) finalised[static_cast<size_t>(job.idx)] = 1;
    r.finX = std::move(job.finX);
    r.finScore = job.finScore;
    r.score = job.score;
    r.fullScore = job.fullScore;
    r.partScore = job.partScore;
    if (job.asRival && r.rivalScore < 0) {
      // A later rival refinement of this result would repeat this one.
      r.rivalX = std::move(job.ownX);
      r.rivalObjective = job.ownObjective;
      r.rivalScore = job.ownScore;
      r.rivalStart = rivalStartOf(job.start, cv::Point2f(0.f, 0.f), 1.0);
      if (job.ownScore < pack.acThres && !job.replaced && job.partScore >= 0) r.rivalPart = job.partScore;
    }
    anyRejected = anyRejected || job.rejected;
  }

  if (pack.strictScore || anyRejected) {
    for (int k = n - 1; k >= 0; --k) {
      const int idx = finIdxs[static_cast<size_t>(k)];
      if (idx < 0 || idx >= static_cast<int>(fineResults.size())) continue;
      FineResult& r = fineResults[static_cast<size_t>(idx)];
      if (pack.strictScore ? r.finScore < pack.acThres : jobs[static_cast<size_t>(k)].rejected) {
        r.score = -1;
        finIdxs.erase(finIdxs.begin() + k);
      }
    }
  }
}

namespace {

// The evidence a kept result is ranked by after the final stage: its score
// at full resolution where one was measured, else its fine score.
double finalEvidence(const FineResult& r) { return r.fullScore >= 0 ? r.fullScore : r.score; }

// Kept results in descending order of their full-resolution evidence (ties
// keep their order).
void rankByEvidence(const std::vector<FineResult>& fineResults, std::vector<int>& finIdxs) {
  std::stable_sort(finIdxs.begin(), finIdxs.end(), [&](int a, int b) {
    return finalEvidence(fineResults[static_cast<size_t>(a)]) > finalEvidence(fineResults[static_cast<size_t>(b)]);
  });
}

// Drops a kept result whose final pose lands on the instance of a better
// one (either's centre inside the other's footprint, drawn as the overlap
// suppression draws it, at full resolution, unless the two parts lie apart
// and the weaker one is not in doubt): two candidates that refined onto one
// instance stand for it once, while parts whose boxes nest are two
// instances. The dropped result is marked rejected (score -1), so that it
// takes no place again. Returns the count dropped.
int dropFinalDuplicates(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                        std::vector<FineResult>& fineResults, std::vector<int>& finIdxs) {
  if (finIdxs.size() < 2 || !desc.oriDescPtr) return 0;
  const PeakPatternDescriptor& ori = *desc.oriDescPtr;
  const double k = 1.0 + std::min(0.7, std::max(-0.7, 2.0 * pack.overlapRatio - 1.0));
  struct Spot {
    double x, y, c, s, hw, hh;
  };
  auto spotOf = [&](const std::vector<double>& p) {
    const double a = p[2] * CV_PI / 180.0;
    return Spot{p[0], p[1], std::cos(a), std::sin(a), 0.5 * (ori.w * p[3] - 2) * k, 0.5 * (ori.h * p[3] - 2) * k};
  };
  auto holds = [](const Spot& f, const Spot& p) {
    const double dx = p.x - f.x, dy = p.y - f.y;
    return std::fabs(dx * f.c + dy * f.s) < f.hw && std::fabs(-dx * f.s + dy * f.c) < f.hh;
  };
  std::vector<int> ranked = finIdxs;
  rankByEvidence(fineResults, ranked);
  std::vector<std::pair<Spot, const std::vector<double>*>> held;
  std::vector<int> heldIdx;
  std::vector<int> dropped;
  std::unique_ptr<PeakPlacement> placement;  // made when first needed
  auto sameInstance = [&](const Spot& p, const FineResult& r, const std::pair<Spot, const std::vector<double>*>& q) {
    if (!holds(p, q.first) && !holds(q.first, p)) return false;
    if (isDoubtful(r, pack)) return true;
    if (!placement) placement = std::make_unique<PeakPlacement>(ori);
    return !placement->apart(r.finX, *q.second);
  };
  for (int idx : ranked) {
    const FineResult& r = fineResults[static_cast<size_t>(idx)];
    if (r.finX.size() != 4) continue;
    const Spot p = spotOf(r.finX);
    const auto on = std::find_if(held.begin(), held.end(), [&](const auto& q) { return sameInstance(p, r, q); });
    if (on == held.end()) {
      held.emplace_back(p, &r.finX);
      heldIdx.push_back(idx);
      continue;
    }
    dropped.push_back(idx);
    // The result standing for the instance takes the dropped one's score
    // where both lie on one pose.
    FineResult& kept = fineResults[static_cast<size_t>(heldIdx[static_cast<size_t>(on - held.begin())])];
    takeSamePoseScore(kept, fineResults[static_cast<size_t>(idx)], pack, ori);
  }
  for (int idx : dropped) {
    fineResults[static_cast<size_t>(idx)].score = -1;
    finIdxs.erase(std::find(finIdxs.begin(), finIdxs.end(), idx));
  }
  return static_cast<int>(dropped.size());
}

// True when candidate idx, not yet refined, lies next to a refined result
// that is unsettled (a single search): within a search-level pixel, a fine
// angle step and a fine scale step of its fine pose. Its refinement starts
// inside that result's box and ends on its pose.
bool besideUnsettled(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                     const std::vector<FineResult>& fineResults, const std::vector<unsigned char>& finalised,
                     int idx) {
  if (idx < 0 || idx >= static_cast<int>(fineResults.size())) return false;
  const FineResult& c = fineResults[static_cast<size_t>(idx)];
  if (c.finScore >= 0 || (static_cast<size_t>(idx) < finalised.size() && finalised[static_cast<size_t>(idx)]) ||
      c.x.size() != 4)
    return false;
  return std::any_of(fineResults.begin(), fineResults.end(), [&](const FineResult& r) {
    return &r != &c && r.finScore >= 0 && r.score >= 0 && r.x.size() == 4 && isUnsettled(r, pack) &&
           std::hypot(c.x[0] - r.x[0], c.x[1] - r.x[1]) <= 1.0 &&
           std::fabs(angleDiff(static_cast<float>(c.x[2]), static_cast<float>(r.x[2]))) <= desc.fineAStep + 1e-3 &&
           std::fabs(c.x[3] - r.x[3]) <= desc.fineSStep + 1e-6;
  });
}

}  // namespace

int runFinalStage(const cv::Mat& img, PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                  const OptData& searchData, std::vector<FineResult>& fineResults, std::vector<int>& finIdxs,
                  std::vector<unsigned char>& finalised, int maxCount, size_t sweepStart, CropSmoother* crops) {
  // Refinements a search spends on candidates that end rejected or in doubt
  // before it stops looking further: past them, results in doubt keep their
  // places and near misses not yet refined are given up.
  const long long budget = 2LL * std::max(1, maxCount) + 8;
  const bool single = maxCount == 1;
  for (;;) {
    if (single) {
      // A candidate beside an unsettled result stands for it: it is dropped
      // unrefined, and the place goes to the next candidate.
      while (!finIdxs.empty() && besideUnsettled(desc, pack, fineResults, finalised, finIdxs.front())) {
        fineResults[static_cast<size_t>(finIdxs.front())].score = -1;
        suppressAfresh(desc, fineResults, maxCount, finIdxs, pack);
      }
    }
    refineFinalResults(img, desc, pack, searchData, fineResults, finIdxs, finalised, crops);
    dropFinalDuplicates(desc, pack, fineResults, finIdxs);
    long long spent = 0;
    int bestUnsettled = -1;
    for (size_t i = 0; i < fineResults.size(); ++i) {
      const FineResult& r = fineResults[i];
      const bool refined = r.finScore >= 0 || (i < finalised.size() && finalised[i]);
      const bool unsettled = single && refined && r.score >= 0 && isUnsettled(r, pack);
      if (refined && (r.score < 0 || isDoubtful(r, pack) || unsettled)) ++spent;
      if (unsettled && (bestUnsettled < 0 || r.fullScore > fineResults[static_cast<size_t>(bestUnsettled)].fullScore))
        bestUnsettled = static_cast<int>(i);
    }
    if (spent >= budget && bestUnsettled >= 0) {
      // A single search stops looking: of the results short of sure, the one
      // scoring best at full resolution is held.
      fineResults[static_cast<size_t>(bestUnsettled)].held = true;
    } else if (spent >= budget) {
      // A single search that gave up a result's doubt in an earlier sweep
      // looks on for one scoring at acThres at full resolution: this
      // sweep's results in doubt do not replace it.
      const size_t earlier = std::min(sweepStart, fineResults.size());
      const bool fallback = single && std::any_of(fineResults.begin(), fineResults.begin() + earlier,
                                                  [](const FineResult& r) { return r.doubtGivenUp && r.score >= 0; });
      for (size_t i = 0; i < fineResults.size(); ++i) {
        FineResult& r = fineResults[i];
        const bool refined = r.finScore >= 0 || (i < finalised.size() && finalised[i]);
        if (refined && isDoubtful(r, pack)) {
          if (fallback && i >= earlier) {
            r.score = -1;  // rejected: the earlier sweep's result stands
          } else {
            r.fullScore = -1;  // no longer in doubt: it ranks by its fine score
            r.doubtGivenUp = true;
          }
        } else if (!refined && r.score >= 0 && r.score < pack.acThres && !pack.strictScore)
          r.score = -1;  // a near miss left unrefined
      }
    }
    // Places freed by rejected or duplicate results, and those of results
    // in doubt, go to the next candidates.
    std::vector<int> kept;
    kept.reserve(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(maxCount), fineResults.size())));
    suppressAfresh(desc, fineResults, maxCount, kept, pack);
    // A result refined in an earlier pass and held down since may come back
    // beside one refined onto its instance meanwhile: they stand for it once,
    // and the freed place goes to the next candidate.
    while (dropFinalDuplicates(desc, pack, fineResults, kept) > 0)
      suppressAfresh(desc, fineResults, maxCount, kept, pack);
    finIdxs = kept;
    finalised.resize(fineResults.size(), 0);
    const bool pending = std::any_of(finIdxs.begin(), finIdxs.end(), [&](int i) {
      return !(fineResults[static_cast<size_t>(i)].finScore >= 0) && !finalised[static_cast<size_t>(i)];
    });
    if (!pending) break;
  }
  // A kept result takes the score of every candidate still standing that
  // was refined onto its pose, in this pass or an earlier one.
  if (const PeakPatternDescriptor* ori = desc.oriDescPtr.get()) {
    for (int k : finIdxs) {
      FineResult& kept = fineResults[static_cast<size_t>(k)];
      for (const FineResult& r : fineResults) takeSamePoseScore(kept, r, pack, *ori);
    }
  }
  // Kept results are handed back in descending order of the score they
  // report.
  std::stable_sort(finIdxs.begin(), finIdxs.end(), [&](int a, int b) {
    const FineResult& x = fineResults[static_cast<size_t>(a)];
    const FineResult& y = fineResults[static_cast<size_t>(b)];
    return pack.strictScore ? x.finScore > y.finScore : x.score > y.score;
  });
  return static_cast<int>(finIdxs.size());
}
