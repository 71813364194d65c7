// Scoring kernels of the edge-peak matcher and the local optimisers on top
// of them.
//
// Fine kernels place the descriptor's peaks at a continuous pose (x, y,
// angle in degrees, scale), sample the gradient of a prepared OptData under
// each peak, turn it into a value (sampler), weigh it (scorer) and return the
// raw weighted sum. Coarse kernels place a compiled peak set at an integer
// position. Four peaks are processed per step in 128-bit lanes; the peaks
// that do not fill a group follow one at a time (lane sums in float, the
// rest in double). Peaks outside the valid area contribute 0, and every
// kernel returns 0 on a working image smaller than 4 x 4.
//
// The plain one-peak reference forms (namespace peakref) compute the same
// sums without lanes; they exist for tests and benchmarks.
#pragma once

#include "mrcore.h"

#include "peakpattern_optdata.h"
#include "peakpattern.h"

#include <cstdint>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// Samplers: the value of one peak from the gradient under it.

// g . d, the gradient at the peak's pixel projected on its direction.
struct PointProjection {};

// (g . d) / |g| where |g| reaches the floor, else 0 (one peak: |g| >= floor;
// lanes: |g| > floor).
struct PointCosine {
  double floor;
  float floorF;
  explicit PointCosine(double f = 150.0) : floor(f), floorF(static_cast<float>(f)) {}
};

// As PointCosine, but 0 where g . d is not positive.
struct PointPositiveCosine {
  double floor;
  float floorF;
  explicit PointPositiveCosine(double f = 150.0) : floor(f), floorF(static_cast<float>(f)) {}
};

// g . d with g interpolated bicubically at the exact position.
struct BicubicProjection {};

// ---------------------------------------------------------------------------
// Scorers: the contribution of a sampled value v with weight w.

// v * w.
struct PlainScorer {};

// v * w; also adds w to *counter when w > 0 and v >= threshold. The
// constructor sets *counter to 0. A counter belongs to one thread.
struct CountingScorer {
  double threshold;
  float thresholdF;
  float* counter;
  CountingScorer(double thr, float* c) : threshold(thr), thresholdF(static_cast<float>(thr)), counter(c) {
    if (counter) *counter = 0.f;
  }
};

// ---------------------------------------------------------------------------
// Fine kernels. Pose (x, y) in working coordinates, angle in degrees.

// PointProjection, PlainScorer, weights.
double scoreProjection(double x, double y, double angle, double scale, const OptData& data);
// BicubicProjection, PlainScorer, weights.
double scoreBicubicProjection(double x, double y, double angle, double scale, const OptData& data);
// The same in four lanes only, as a CPU without AVX2 takes it (for comparison).
double scoreBicubicProjectionFourLanes(double x, double y, double angle, double scale, const OptData& data);
// PointCosine, PlainScorer, indicateWeights.
double scoreIndicatedCosine(double x, double y, double angle, double scale, const OptData& data,
                            const PointCosine& sampler);
// PointPositiveCosine, PlainScorer, indicateWeights.
double scoreIndicatedPositiveCosine(double x, double y, double angle, double scale, const OptData& data,
                                    const PointPositiveCosine& sampler);
// PointPositiveCosine, PlainScorer, weights.
double scorePositiveCosine(double x, double y, double angle, double scale, const OptData& data,
                           const PointPositiveCosine& sampler);
// PointCosine, CountingScorer, weights.
double scoreCosineCounted(double x, double y, double angle, double scale, const OptData& data,
                          const PointCosine& sampler, const CountingScorer& scorer);
// PointCosine (PointPositiveCosine when positiveOnly) with the given floor,
// CountingScorer, a weight set of the caller indexed like data.pDesc's
// peaks, with its four-lane copy.
double scoreCosineCountedWith(double x, double y, double angle, double scale, const OptData& data, bool positiveOnly,
                              double floor, const CountingScorer& c, const std::vector<float>& weights,
                              const AlignedBuffer<FloatQuad>& weightQuads);
// PointPositiveCosine, CountingScorer, weights.
double scorePositiveCosineCounted(double x, double y, double angle, double scale, const OptData& data,
                                  const PointPositiveCosine& sampler, const CountingScorer& scorer);

// ---------------------------------------------------------------------------
// Coarse kernels on a compiled set at an integer working position. Where the
// CPU has AVX2 they take two quads at a time, unless `wide` is false (the
// four-lane form a CPU without AVX2 takes, for comparison); the same value.

// Sum of ramp(cos) * coarse weight, the cosine taken against the magnitude
// map (magnitudes up to 150 give 0); ramp 0 at cos <= 0.5, 1 at >= 2/sqrt(5).
double coarseRampScore(const CompiPeaks& set, int x, int y, const OptData& data, bool wide = true);

// The most the quads from i on and the plain peaks after them can add to
// coarseRampScore (with a margin for the float sums): entry i, i = 0 ..
// quadCount; the last entry holds the plain peaks. Empty for a descriptor
// whose coarse weights do not cover its peaks.
std::vector<double> coarseRampRest(const PeakPatternDescriptor& d);
// coarseRampScore where it reaches `bound`, bit for bit; below it, possibly
// a value between the score and the bound (the summing gives up once the
// rest, coarseRampRest(d), cannot bring it there). Without a rest table of
// the set's size: coarseRampScore.
double coarseRampScoreAbove(const CompiPeaks& set, int x, int y, const OptData& data, double bound,
                            const std::vector<double>& rest, bool wide = true);

// coarseRampScore and coarseRampScoreAbove of any sets of one working set
// at many positions, the same values bit for bit: the working set's checks
// and map addresses are taken once, a set's own checks and whether it
// reaches past the working set at each call.
class CoarseRampScorer {
 public:
  explicit CoarseRampScorer(const OptData& data, bool wide = true);
  ~CoarseRampScorer();
  CoarseRampScorer(const CoarseRampScorer&) = delete;
  CoarseRampScorer& operator=(const CoarseRampScorer&) = delete;

  double operator()(const CompiPeaks& set, int x, int y) const;
  double above(const CompiPeaks& set, int x, int y, double bound, const std::vector<double>& rest) const;

 private:
  bool setUsable(const CompiPeaks& set) const;
  bool outside(const CompiPeaks& set, int x, int y) const;

  struct Kernels;
  const OptData& data_;
  bool usable_;   // the maps and the descriptor can be scored
  bool covered_;  // with usable_: the coarse weights cover the peaks
  std::unique_ptr<const Kernels> kernels_;  // with usable_: the maps and the sums to take
};

// (sum of (g . d) * weight over hit peaks) * (number of hits); a hit has
// |gx| >= 150 or |gy| >= 150 and g . d > 0. No hit gives 0.
double coarseHitScore(const CompiPeaks& set, int x, int y, const OptData& data, bool wide = true);

// One quad of a set placed on a pair map: each lane's byte offset there
// from the set's origin, and its rounded x and y offsets.
struct HitLaneQuad {
  ptrdiff_t offs[4];
  int ix[4], iy[4];
};

// coarseHitScore of one set on one working set at many positions, the
// checks of the two done once; read from the working set's pair map when
// it is ready (the same scores, bit for bit). There, where the CPU has AVX2,
// it takes two quads at a time, unless `wide` is false.
class CoarseHitScorer {
 public:
  CoarseHitScorer(const CompiPeaks& set, const OptData& data, bool wide = true);
  // lanes_ may point into the scorer itself.
  CoarseHitScorer(const CoarseHitScorer&) = delete;
  CoarseHitScorer& operator=(const CoarseHitScorer&) = delete;
  double operator()(int x, int y) const;
  // The scores at n positions (xs, ys) into out, as operator() gives them;
  // two to five positions inside the working set (or within the pair map's
  // margin) are scored in one pass.
  void score(const int* xs, const int* ys, int n, double* out) const;

 private:
  const CompiPeaks& set_;
  const OptData& data_;
  bool usable_;
  bool pairs_;  // scores read data.hitPairs
  bool wide_ = false;  // with pairs_: the sums take two quads at a time
  // With pairs_: one per quad of the set, in inline_ for a set of up to
  // kInlineQuads quads (a climb builds a scorer per set it climbs), else on
  // the heap.
  static constexpr int kInlineQuads = 64;
  HitLaneQuad* lanes_ = nullptr;
  std::unique_ptr<HitLaneQuad[]> heap_;
  HitLaneQuad inline_[kInlineQuads];
  // With pairs_: the positions whose set lies wholly inside the working set
  // (OptData::needsBoundsCheck false) and that are inside it themselves;
  // and those whose set and themselves lie within the pair map's zero
  // margin around it (read as inside, the plain peaks checked).
  struct Inside {
    int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    bool holds(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  } inside_, withinMargin_;
};

// Hill-climbs (x, y) on coarseHitScore, then sums +-ramp(cos) of the plain
// peaks (sign of the peak's weight). With `values`, it is resized to one
// entry per plain peak and filled with -2 first; a scored peak writes its
// cosine, a weak gradient -1, a peak outside the image keeps -2.
double peakAgreementScore(const CompiPeaksPtr& set, double& x, double& y, const OptData& data,
                          std::vector<double>* values = nullptr);

// ---------------------------------------------------------------------------
// Local optimisers

// Moves (x, y) over the integer grid (evaluation positions truncated toward
// zero) to a local maximum of coarseHitScore, then adds the parabolic
// sub-pixel offsets. Returns the score at the final integer position. With
// `evals`, the hit scores it computed are added there.
double hillClimb(const CompiPeaksPtr& set, const OptData& data, double& x, double& y, long long* evals = nullptr);

// x of the vertex of the parabola through (-1, l), (0, c), (1, r), computed
// in single precision; 0 when it is flat.
double parabolaVertexOffset(double c, double l, double r);

// scoreProjection at the pose. With grad (4 entries): forward differences
// f(pose with component k + 0.1) - f for x, y, angle, scale.
double poseObjective(double x, double y, double angle, double scale, double* grad, const OptData& data);
// The same with scoreBicubicProjection.
double poseObjectiveBicubic(double x, double y, double angle, double scale, double* grad,
                            const OptData& data);

// NLopt objectives (maximised), user data = the OptData. Variables: Full
// (x, y, angle, scale), XY (x, y; fixedAngle, fixedScale), XYAngle (x, y,
// angle; fixedScale), XYScale (x, y, scale; fixedAngle). A gradient, when
// asked, gets n entries in variable order. A null user pointer or too few
// variables is reported and scores -DBL_MAX.
double objectiveFull(unsigned n, const double* x, double* grad, void* data);
double objectiveXY(unsigned n, const double* x, double* grad, void* data);
double objectiveXYAngle(unsigned n, const double* x, double* grad, void* data);
double objectiveXYScale(unsigned n, const double* x, double* grad, void* data);
double objectiveFullBicubic(unsigned n, const double* x, double* grad, void* data);
double objectiveXYBicubic(unsigned n, const double* x, double* grad, void* data);
double objectiveXYAngleBicubic(unsigned n, const double* x, double* grad, void* data);
double objectiveXYScaleBicubic(unsigned n, const double* x, double* grad, void* data);

// ---------------------------------------------------------------------------
// One-peak reference forms: every peak sampled singly, in double, with the
// lane rules (strict floors, |g| in single precision) so that they agree
// with the fine kernels within float rounding.
namespace peakref {
double scoreProjection(double x, double y, double angle, double scale, const OptData& data);
double scoreBicubicProjection(double x, double y, double angle, double scale, const OptData& data);
double scoreCosine(double x, double y, double angle, double scale, const OptData& data, double floor,
                   bool positiveOnly, const std::vector<float>& weights);
double coarseRampScore(const CompiPeaks& set, int x, int y, const OptData& data);
double coarseHitScore(const CompiPeaks& set, int x, int y, const OptData& data);
}  // namespace peakref
