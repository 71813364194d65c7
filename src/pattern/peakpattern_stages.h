// Stages of the edge-peak search between the prepared working set and the
// final refinement: the coarse grid sweep, batching and the fine search of
// a batch, overlap suppression, the discrete pose search over a box of
// poses (with the compiled-set cache it reads), and score finalisation with
// the grey-value check.
//
// Positions are search-level pixels of the working set (OptData), angles
// degrees, scores raw kernel sums until finalizeScore turns them into
// percent of the template weight. The parallel loops use the pack's
// threadCount as stripe count; every iteration writes only its own slots,
// so results do not depend on the thread count.
#pragma once

#include "mrcore.h"

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "peakpattern.h"
#include "peaksearch.h"

struct OptData;
class CoarseRampScorer;

// ---------------------------------------------------------------------------
// Discrete pose search

// Grid of [lo, hi] with step d: the multiples of d from the first one not
// below lo; count = ceil((hi - lo) / d), plus one when lo is a multiple and
// hi is reached. Non-finite input, d <= 0 or an absurd count give count 0.
void getGridRange(double lo, double hi, double step, int& count, double& first);

// One axis of the pose grids: the nodes first + k step, k = 0 .. count - 1,
// are origin plus the grid of [lo - origin, hi - origin] (getGridRange).
// Angle grids take origin 0, scale grids 1.
struct PoseGrid {
  int count = 0;
  double first = 0, step = 1;
  double at(int k) const { return first + step * k; }
  double end() const { return at(count - 1); }
};
PoseGrid makePoseGrid(double lo, double hi, double step, double origin);

// Node evaluation of the pose searches: the score of (angle, scale) climbed
// from (x, y), which it moves to the climbed position.
using PoseNodeEval = std::function<double(double angle, double scale, double& x, double& y)>;

// Two-level grid search over the angle grid (step aStep) and, per angle,
// the scale grid (step sStep, nodes 1 + multiples) of the box lower..upper
// (x, y, angle, scale); the start position is the pose's own. Writes the
// best node into pose.x and its score into pose.score. An empty grid is
// reported and leaves pose.x unchanged with score 0.
void searchPoseGridEval(const std::vector<double>& lower, const std::vector<double>& upper, double aStep,
                        double sStep, const PoseNodeEval& eval, FineResult& pose);
// Biased walk outward from angle 0 and scale 1, stopping at the first node
// that does not improve; the start position is the middle of the box.
void searchPoseBiasedEval(const std::vector<double>& lower, const std::vector<double>& upper, double aStep,
                          double sStep, const PoseNodeEval& eval, FineResult& pose);

// The two variants on a working set: nodes are the compiled sets of
// data.pDesc (cached ones when its cache is filled), climbed by hillClimb
// (its hit scores counted into `evals` when given).
void searchPoseGrid(const std::vector<double>& lower, const std::vector<double>& upper, const OptData& data,
                    FineResult& pose, long long* evals = nullptr);
void searchPoseBiased(const std::vector<double>& lower, const std::vector<double>& upper, const OptData& data,
                      FineResult& pose, long long* evals = nullptr);

// Fills desc.compiCache with the sets of the fine grid of the pack's angle
// and scale ranges; nothing when the cache was filled for exactly these
// ranges. Runs before any parallel loop.
void fillCompiCache(PeakPatternDescriptor& desc, const PeakPatternParamPack& pack);

// ---------------------------------------------------------------------------
// Score finalisation

// clamp(a + w (b - a), 0, 100).
double mixScore(double a, double b, double w);

// Scores pose.x (plus the offset) with the counting cosine kernel of
// data.pDesc: pose.matchRatio = well-matched weight share, pose.score =
// percent of wtotal, 0 below minMatchRatio; blended with the normalised
// cross-correlation of the template image when pack.grayValueWeight is set.
void finalizeScore(FineResult& pose, const OptData& data, const PeakPatternParamPack& pack, int acThres,
                   double minMatchRatio, int offsetX, int offsetY, double goodMatchThres, double noiseThres);

// The template's part structure at full resolution: the peaks of the
// full-resolution descriptor that the search level sees too (an edge of
// about the same direction in the search-level template image, at least a
// quarter as strong as the median there of the search level's own peaks).
// The others, fine detail the search level does not resolve, are mostly
// the texture and scratches of a template cut from a photo with its
// background: no other photo matches them. Straight runs of peaks that run
// on over the template's border at both ends, scratches the search level
// does see, are left out too (leaveOutBorderLines).
struct PartStructure {
  std::uint64_t signature = 0;  // of the peaks and levels it was found for
  bool whole = true;            // every positive weight is on the structure
  std::vector<float> weights;   // the full-resolution weights, 0 off the structure
  AlignedBuffer<FloatQuad> weightQuads;
  double total = 0;             // sum of the positive weights kept
};
// Fills `part` for desc and its full-resolution descriptor; without a
// usable search-level template image every peak counts as structure.
void findPartStructure(const PeakPatternDescriptor& desc, PartStructure& part);
// Clears keep[i] (one entry per peak of ori, a full-resolution descriptor
// with its template image) for the positive-weight peaks on straight runs
// that the template shows running on over its border at both ends: a
// part's own straight edge, framed by ground, ends at the part's corners.
void leaveOutBorderLines(const PeakPatternDescriptor& ori, std::vector<unsigned char>& keep);
// desc's partStructure, found anew when missing or found for other peaks,
// weights, levels or template image.
const PartStructure& partStructureOf(PeakPatternDescriptor& desc);

// finalizeScore over the part structure's weights: percent of their sum,
// the coverage counted over them; data.pDesc must be the full-resolution
// descriptor the structure was found for.
void finalizePartScore(FineResult& pose, const OptData& data, const PeakPatternParamPack& pack,
                       const PartStructure& part, int acThres, double minMatchRatio, int offsetX, int offsetY,
                       double goodMatchThres, double noiseThres);

// Builds the masked template image of desc and of its full-resolution
// descriptor (when they have a mask) ahead of the parallel loops that read
// it.
void prepareMaskedTemplate(PeakPatternDescriptor& desc);

// ---------------------------------------------------------------------------
// Coarse search

// Fills data.visitMap for sweep 0 (edges in the template's magnitude band)
// or 1 (the other edges), cut by data.mask; another sweep is reported and
// gives emptyMat.
const cv::Mat& getVisitMap(OptData& data, int sweep);

// Coarse threshold of an angle distance (5-degree buckets) and of a scale
// distance (5-percent buckets); a bucket beyond the table gives its last
// entry, an empty table 0.
double getCoarseAngleThres(const PeakPatternDescriptor& desc, float angle);
double getCoarseScaleThres(const PeakPatternDescriptor& desc, float scaleDiff);

// True when desc holds measured stop levels (coarseStopThres) of full size.
bool hasCoarseStopLevels(const PeakPatternDescriptor& desc);
// The measured stop level for an instance up to `angle` degrees and
// `scaleDiff` off the nominal set, by 5-degree and 5-percent buckets (beyond
// the table: its last bucket); 0 without measured levels.
double getCoarseStopLevel(const PeakPatternDescriptor& desc, float angle, float scaleDiff);

// The compiled sets of the pack's ranges in evaluation order (scale-major,
// breadth-first bisection of each range) with their early-stop thresholds
// and check points.
void getValidCompiPeaks(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                        std::vector<CompiPeaksPtr>& validCompiPeaksVec, std::vector<double>& angleStopThresholds,
                        std::vector<bool>& angleStopCheckPoints, std::vector<double>& scaleStopThresholds,
                        std::vector<bool>& scaleStopCheckPoints);

// The lists that visitCoarse evaluates.
struct CoarseSetLists {
  std::vector<CompiPeaksPtr> sets;  // angleCount x scaleCount, scale-major
  std::vector<double> angleStopThresholds;
  std::vector<bool> angleStopCheckPoints;
  std::vector<double> scaleStopThresholds;
  std::vector<bool> scaleStopCheckPoints;
  // The angles stop below threshold x factor: half for self scores at the
  // exact pose, 1 for measured stop levels.
  double angleStopFactor = 0.5;
  int angleCount = 0;
  int scaleCount = 0;
  // With measured levels, entry s * angleCount + e: the level scale check
  // point s stops at when the angles of every scale visited so far went at
  // least to position e (the whole list: e = angleCount - 1). Empty: the
  // scale check points stop at scaleStopThresholds.
  std::vector<double> scaleStopByAngleEnd;
};

// The lists of the pack's ranges (getValidCompiPeaks) with their stop
// factor, counts and, with measured levels, the scale stops by how far the
// angles went.
void makeCoarseSetLists(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack, CoarseSetLists& lists);

// Scores one grid position: the best coarse score over the sets into
// `score`, its set position into `idx`; -1 and 0 when nothing scored. The
// angles of a scale stop at a check point whose best stays below its stop
// threshold times angleStopFactor, the scales at one whose best stays below
// its threshold (scaleStopByAngleEnd's for how far the angles went, when
// filled). `ramp` is the scorer of the working set's data.
void visitCoarse(const CoarseSetLists& lists, const CoarseRampScorer& ramp, int x, int y, double& score,
                 uchar& idx);

// The grid passes of a sweep over a range of rows, run by coarseSearch in
// parallel stripes. Pass 1 scores the even rows 2k (k in evenRows) at even
// columns where visitMap allows. Pass 2 scores each still unvisited cell of
// `rows` next to a seed, an even cell whose pass-1 score exceeded the
// neighbour threshold (coarseGridSeeds): each cell decides from the pass-1
// grid alone and is written by its own row's stripe only.
void coarseGridPass1(const CoarseSetLists& lists, OptData& data, const cv::Mat& visitMap, int stepX, int stepY,
                     const cv::Range& evenRows);
std::vector<uchar> coarseGridSeeds(const OptData& data, double nbThres);
void coarseGridPass2(const CoarseSetLists& lists, OptData& data, const std::vector<uchar>& seeds, int stepX,
                     int stepY, const cv::Range& rows);

// One coarse sweep over data's grids, appending candidates.
void coarseSearch(const PeakPatternDescriptor& desc, OptData& data, const cv::Mat& visitMap,
                  const PeakPatternParamPack& pack, std::vector<CoarseResult>& coarseResults, int maxCount);

// Local maxima of the score grid at or above `threshold` become candidates;
// up to maxCount places in all are filled from those above half of it, best
// first. With data.pDesc, candidates each of whose centres lies in the
// other's footprint (the overlap suppression's) count as one place (one
// whose footprint only holds the other's centre opens a place, beside the
// count when of the other's scale, and joins the other's place where no
// new place is left), and a filled place takes up to two more of its maxima,
// those of a compiled set (turn and scale) it does not hold yet first;
// where the sets all lie at one turn and an
// instance turned as far as the range allows may score below half of its
// score at that turn, the best maxima rank by their best coarse score over
// turns around their cells. The places reach two beyond maxCount
// (coarseSearch asks for two more when several instances are asked for).
void extractCoarseResults(const cv::Mat& coarseScores, const cv::Mat& coarseIdx,
                          const std::vector<CompiPeaksPtr>& validCompiPeaksVec, const OptData& data,
                          const cv::Mat& visitMap, std::vector<CoarseResult>& coarseResults,
                          const PeakPatternParamPack& pack, float threshold, int maxCount);

// With more than one scale in the lists: for each candidate from `first`
// on, the sets of every scale (the listed angles and the fine-grid angles a
// quarter and half a compiled step to either side, inside the range) are
// scored at its cell and the cells around it, and the best of each scale
// that scores alike (at least 0.9 of the best there) becomes a candidate
// too. A wrong scale may take a cell by a little, and the fine box reaches
// only half a scale step from its set.
void addAlikeScales(const CoarseSetLists& lists, const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                    const OptData& data, size_t first, std::vector<CoarseResult>& coarseResults);

// Appends the candidate of set position p at (x, y) with score v.
void addToCoarseResult(std::vector<CoarseResult>& coarseResults, const std::vector<CompiPeaksPtr>& validCompiPeaksVec,
                       int p, int x, int y, double v);

// ---------------------------------------------------------------------------
// Batches and fine search

// Values fixed per batch search.
struct FineSearchValues {
  int acThres = 0;            // acceptance threshold, percent
  float minMatchCount = 0.f;  // coverageFactor x overlapRatio
  int halfAcThres = 0;
  int halfMinMatchCount = 0;
  // Without strictScore: the least search-level score of a candidate kept
  // for a check at full resolution (the strict search's fine threshold).
  int fullCheckThres = 0;
  cv::Rect2f imgRect;         // where a candidate's position must lie
  int indicateCount = 0;
  bool searchIndicate = false;
};
FineSearchValues getFineSearchValues(const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                                     const cv::Size& workingSize);

// Bands the coarse results first .. first + count - 1 into batches of
// scores down to 0.9 of each band's first; stronger new results go in front
// of an existing band.
void makeCoarseBatches(const std::vector<CoarseResult>& coarseResults, std::list<CoarseBatch>& coarseBatches,
                       int count, int first);

// Fine search of one batch in parallel; appends the accepted results to
// fineResults in batch order. With `candidates`, it receives every
// candidate with a positive score. With fullCheck and without strictScore,
// a candidate scoring below acThres but at least fullCheckThres is
// appended too, with its search-level score: the final stage accepts it
// only on its score at full resolution. With `climbEvals`, the hit scores
// its climbs computed are added there.
void fineSearch(PeakPatternDescriptor& desc, const std::vector<CoarseResult>& coarseResults,
                const CoarseBatch& batch, const OptData& data, const PeakPatternParamPack& pack,
                std::vector<FineResult>& fineResults, std::vector<FineResult>* candidates = nullptr,
                bool fullCheck = false, long long* climbEvals = nullptr);

// Search box around a coarse pose and the angle amounts cut at the range.
void getFineBounds(const CoarseResult& cr, const PeakPatternParamPack& pack, const PeakPatternDescriptor& desc,
                   std::vector<double>& lower, std::vector<double>& upper, double& lowerCut, double& upperCut);
// Search box around an indicated-angle pose.
void getIndicateBounds(const FineResult& fr, const PeakPatternParamPack& pack, const PeakPatternDescriptor& desc,
                       double lowerCut, double upperCut, std::vector<double>& lower, std::vector<double>& upper);
// Raw indicated-weight cosine score of the pose.
double evalIndicatedScore(const FineResult& fr, const OptData& data, const PeakPatternParamPack& pack);

// ---------------------------------------------------------------------------
// Overlap suppression

// Fills `kept` (descending rank: score, results in doubt last) with the fine
// results that no better kept result overlaps, at most maxCount; a
// suppressed result and its own neighbours go to the suppressor's nbIdxs.
// A kept result inside a result's footprint does not suppress it when the
// two parts lie apart (PeakPlacement::apart) and the result stands on its
// own (accepted at the search level, not in doubt at full resolution):
// parts whose boxes nest, as an L in another's corner, are two instances.
// Results without a score of 0 or more (rejected by the final stage) are
// neither kept nor suppress others. `order` persists across the calls of
// one search; firstNew is the number of results it already holds.
void suppressOverlaps(const PeakPatternDescriptor& desc, std::vector<FineResult>& fineResults, int maxCount,
                      std::vector<int>& kept, const PeakPatternParamPack& pack, std::vector<int>& order,
                      int firstNew);

// True for a result accepted at the search level whose refined pose scores
// below acThres at full resolution (without strictScore): it keeps a place
// only while no other candidate wants it, and ranks after every other
// result (among its like by doubtEvidence).
bool isDoubtful(const FineResult& r, const PeakPatternParamPack& pack);
// Halfway from acThres to 100: a score there marks an instance, not a near
// miss.
double sureLevel(const PeakPatternParamPack& pack);
// True for a result refined to a full-resolution score from acThres up to
// short of sureLevel and not held (without strictScore). A search for one
// result looks on, within the sweep, for one that scores higher there (see
// runFinalStage): the result ranks by its full-resolution score among the
// candidates ranked by their fine scores, so that only a candidate promising
// more is refined next.
bool isUnsettled(const FineResult& r, const PeakPatternParamPack& pack);

// What ranks results in doubt among themselves: the better of their scores
// at full resolution over all peaks and over the part structure.
double doubtEvidence(const FineResult& r);

// suppressOverlaps over every fine result afresh (a fresh order, every
// nbIdxs cleared first): a result suppressed by one that has since lost its
// place (rejected, or ranked after a new candidate) can be kept again.
void suppressAfresh(const PeakPatternDescriptor& desc, std::vector<FineResult>& fineResults, int maxCount,
                    std::vector<int>& kept, const PeakPatternParamPack& pack);

// ---------------------------------------------------------------------------
// Two poses of one part or two parts

// The positively weighted peaks of a descriptor on a raster of its template
// pixels, and the template's part, to tell whether two poses of the
// template stand on the same edges or for two parts lying apart.
class PeakPlacement {
 public:
  explicit PeakPlacement(const PeakPatternDescriptor& desc);
  // Share of the positive peak weight that, placed at pose a (x, y, angle,
  // scale, in the pixels the descriptor's peaks are measured in), lies
  // within tol px of a peak placed at pose b whose direction agrees within
  // 30 degrees: near 1 for two poses of one instance, near 0 for two
  // instances side by side, whose facing edges point opposite ways. 1 when
  // it cannot be told (no positive weight, a malformed pose).
  double sharedShare(const std::vector<double>& a, const std::vector<double>& b, double tol) const;
  // True when the two poses stand for two parts lying apart: placed at
  // either, less than 2 % of the template's weight lies on the other's
  // edges (within 1.5 px) or inside the other's part.
  bool apart(const std::vector<double>& a, const std::vector<double>& b) const;
  // Share of the positive peak weight that, placed at pose a, lies inside
  // the part (the template image's pixels away from its ground, shrunk by a
  // pixel) placed at pose b; 1 when it cannot be told.
  double insideShare(const std::vector<double>& a, const std::vector<double>& b) const;

 private:
  // The weight share of the peaks placed at pose a for which onPeak(x, y,
  // direction) holds, the peak given in b's template pixels and direction;
  // 1 for a malformed pose.
  template <typename OnPeak>
  double weighPlaced(const std::vector<double>& a, const std::vector<double>& b, OnPeak onPeak) const;
  const PeakPatternDescriptor& desc_;
  cv::Mat body_;
  int cols_ = 1, rows_ = 1;
  double total_ = 0;
  std::vector<int> cellStart_;  // per raster cell, the first of its peaks in cellPeaks_
  std::vector<int> cellPeaks_;
};
