// The trained template of the edge-peak matcher (PeakPatternDescriptor), its
// stored form, and its peaks compiled per (angle, scale) with their cache.
//
// Peaks are cv::Vec4f (x, y, gradient magnitude, direction in degrees) in the
// pixels of the descriptor's own image. Compiled sets hold the peaks rotated
// and scaled about the template centre, relative to it, with each direction
// replaced by its cosine and sine, four per CompiQuad plus up to three plain
// peaks with rounded positions.
#pragma once

#include "mrcore.h"

#include "cvutils.h"
#include "simdquad.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct OptData;  // working set of one prepared search image
struct PartStructure;  // the full-resolution peaks the search level sees too
class PeakPatternDescriptor;

// ---------------------------------------------------------------------------
// Compiled peak sets

struct CompiPeaks {
  float angle = 0.f;  // degrees
  float scale = 1.f;
  // Peaks outside the quads: (x, y, cos, sin), x and y rounded (halves away
  // from zero).
  std::vector<cv::Vec4f> plainPeaks;
  // Box of the compiled positions relative to the centre.
  int minX = INT_MAX, maxX = INT_MIN, minY = INT_MAX, maxY = INT_MIN;
  int64_t plainCount = 0;  // plainPeaks.size()
  AlignedBuffer<CompiQuad> quads;
  int compiQuadCount = 0;  // quads.size()

  CompiPeaks() = default;
  CompiPeaks(float a, float s) : angle(a), scale(s) {}
  CompiPeaks(const CompiPeaks&) = delete;
  CompiPeaks& operator=(const CompiPeaks&) = delete;
};
using CompiPeaksPtr = std::shared_ptr<CompiPeaks>;

// Compiled sets cached by (angle, scale), at most one per pair; pairs are
// compared exactly. The sets lie in an open-addressed table at most half
// full, hashed by the float (angle + 180) * 256 + scale, its bits mixed by
// a multiply.
class CompiCache {
 public:
  // The ranges the cache was last filled for; -1 each when cleared.
  float angleMin = -1.f, angleMax = -1.f, scaleMin = -1.f, scaleMax = -1.f;

  // Empties the sets and sets the four ranges to -1.
  void clear();
  // Empties the sets only.
  void clearSets();
  // Makes room for n sets.
  void reserve(size_t n);
  // Adds the set under its (angle, scale); false when that pair is present
  // already (the cached set is kept) or the pointer is null.
  bool insert(const CompiPeaksPtr& set);
  // The set cached for exactly (angle, scale), or null.
  CompiPeaksPtr find(float angle, float scale) const;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Slot {
    float angle = 0.f, scale = 0.f;
    CompiPeaksPtr set;  // null: the slot is free
  };
  // The slot holding (angle, scale), or the free slot where it would go;
  // the table must have one.
  size_t slotOf(float angle, float scale) const;
  // Brings the table to `slots` slots (a power of two), the sets kept.
  void rehash(size_t slots);
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Full compilation of d's quads and the peaks after them at (angle, scale)
// about d.cen. Never null. The peaks' cosines and sines depend on the angle
// alone: `sameAngle`, a set of d compiled at this angle, lends them instead
// of working them out again (the same set, bit for bit).
CompiPeaksPtr compilePeaks(const PeakPatternDescriptor& d, float angle, float scale,
                           const CompiPeaks* sameAngle = nullptr);

// All peaks of `peaks` compiled plain about `centre`. Never null.
CompiPeaksPtr compilePlainPeaks(const cv::Point2f& centre, float angle, float scale,
                                const std::vector<cv::Vec4f>& peaks);

// Appends to d.compiPeaksVec the sets of `scale` for the angles 0, +step,
// -step, ..., +h step, -h step (clamped to [-180, 180]).
void compileScale(int h, PeakPatternDescriptor& d, float scale);

// With useCache, looks (angle brought into [-180, 180] by one turn) up in
// d's cache and returns the cached set; otherwise, or on a miss, compiles at
// the angle as given. A set compiled here is not cached.
CompiPeaksPtr getCompiPeaks(bool useCache, const PeakPatternDescriptor& d, float angle, float scale);

// ---------------------------------------------------------------------------
// Descriptor

class PeakPatternDescriptor {
 public:
  cv::Mat tempImg;   // template image at the descriptor's scale (8-bit grey)
  cv::Mat tempMask;  // its mask (255 inside); empty when trained without one
  cv::Point2f cen;   // template centre
  int w = 0, h = 0;  // size of the descriptor's image
  std::vector<cv::Vec4f> peaks;
  std::vector<float> weights;  // one per peak; <= 0 does not count to wtotal
  double wtotal = 0;           // sum of the positive weights
  double sLevel = 0;           // scale of the descriptor's image (1 = template)
  int gLevel = 3;              // smoothing level of the image preparation
  std::vector<double> coarseAngleThres;  // 37 thresholds by angle distance
  std::vector<double> coarseScaleThres;  // 11 thresholds by scale distance
  // Stop levels of the coarse visit, measured from tempImg at training and
  // at reading (never stored): entry j * kCoarseStopScales + k is a lower
  // bound of the coarse score a compiled set reaches at the best grid cell
  // around a clean instance turned against it by up to 5 j degrees and
  // scaled by up to 5 k percent, the grid lying at any turn to the
  // instance; measured with a margin, and the lowest score a set can give
  // where the level falls below a quarter of the top one. Empty when there
  // is no template image; the visit then stops by the tables above.
  std::vector<double> coarseStopThres;
  static constexpr int kCoarseStopAngles = 37;
  static constexpr int kCoarseStopScales = 11;
  int coarseSkipMagKSize = 0;
  FloatRange coarseSkipMagBound;
  double coarseSkipNbMagLowerBound = 0;
  double coarseVisitNbThres = 0;
  int noiseThreshold = 0;
  double fineThresFactor = 0.5;
  double coverageFactor = 1.0;
  int compiAngleCount = 8;  // compiled angle count, after the cycle rule
  float compiAngleStep = 45.f;
  float compiAngleHalfStep = 22.5f;
  int compiScaleCount = 5;
  float compiScaleStep = 0.25f;
  float compiScaleHalfStep = 0.125f;
  float compiAngleScoreFactor = 1.f;
  float compiScaleScoreFactor = 1.f;
  int maxCoarseStepX = 8;
  int maxCoarseStepY = 8;
  std::vector<float> indicateAngles;         // angles where the template resembles itself
  std::vector<cv::Point2f> indicateOffsets;  // one offset from cen per indicated angle
  std::vector<float> indicateWeights;        // per-peak weights telling those angles apart
  bool indicateInOri = false;
  float indicatedCycle = -1.f;  // angular period in degrees; <= 0 none
  std::vector<float> coarseWeights;
  double fineAStep = 1.0;
  double fineSStep = 1.0;
  std::vector<CompiPeaksPtr> compiPeaksVec;  // scale-major grid of compiled sets
  CompiCache compiCache;
  std::shared_ptr<PeakPatternDescriptor> oriDescPtr;     // full-resolution descriptor
  std::shared_ptr<PeakPatternDescriptor> backupDescPtr;  // partial copy before pruning
  std::shared_ptr<OptData> searchData;
  std::vector<std::shared_ptr<OptData>> threadData;
  // The part structure of the full-resolution peaks, found by the final
  // stage when it first needs it and again when the peaks have changed; not
  // stored.
  std::shared_ptr<PartStructure> partStructure;
  std::vector<int> pruneList;  // sorted indices of pruned peaks
  double drawInterval = 1.0;
  cv::RotatedRect peakRect;  // from cv::minAreaRect; angle range and side order not fixed
  float detailLevel = 0.5f;
  cv::Mat maskedTempImg;
  float maskRatio = 0.f;
  int pcount = 0;  // number of peaks the quads were built from
  AlignedBuffer<PeakQuad> peakQuads;
  AlignedBuffer<FloatQuad> weightQuads;
  AlignedBuffer<FloatQuad> coarseWeightQuads;
  AlignedBuffer<FloatQuad> indicateWeightQuads;
  int quadCount = 0;  // pcount / 4
  // Angle count before the cycle rule: the compiled count is always derived
  // from it, so that the rule is applied once. Stored as
  // "compiAngleBaseCount".
  int compiAngleBaseCount = 8;
  // Turns (degrees, in (-180, 180], 0 left out) at which the template
  // agrees with itself nearly as well as unturned, found at training on
  // the full-resolution descriptor; the final refinement checks them.
  // Stored as "selfTurns"; empty when none were found or the stored form
  // predates them.
  std::vector<float> selfTurns;

  PeakPatternDescriptor();
  // Partial copy: copy defaults, then copyFrom(other). Counts and quad
  // buffers are not built (see isScorable()).
  explicit PeakPatternDescriptor(const PeakPatternDescriptor& other);
  PeakPatternDescriptor& operator=(const PeakPatternDescriptor&) = delete;
  PeakPatternDescriptor(PeakPatternDescriptor&&) = default;
  PeakPatternDescriptor& operator=(PeakPatternDescriptor&&) = default;
  ~PeakPatternDescriptor();

  // Copies the template and tuned search fields (not images, coarse scale
  // thresholds, coarse steps, coarse weights, compiled sets, links, working
  // state, prune list, detail level or quads). Indicated offsets follow the
  // indicated angles, and the angle counts and steps are taken as they are.
  void copyFrom(const PeakPatternDescriptor& other);

  // Base count n; step 360 / n, half step; with a positive indicatedCycle
  // the compiled count becomes 2 b + 1, b = round(cycle / 2 / step).
  void setCompiAngleCount(int n);
  // Step 1 / (n - 1) (infinite for n = 1), half step.
  void setCompiScaleCount(int n);

  // Minimum-area rectangle of the positively weighted peaks.
  void updatePeakRect();
  // pcount, quadCount and the peak and weight quads from peaks and weights.
  void buildPeakQuads();
  // The grid of compiled sets over the compiled angles and scales.
  void compilePeaksVec();
  // Empties the cache and the grid, here and in the full-resolution descriptor.
  void clearCompiled();
  // backupDescPtr = a partial copy of this descriptor, whose oriDescPtr is a
  // partial copy of the full-resolution descriptor (when there is one).
  void makeBackup();
  // copyFrom(backup); the full-resolution descriptor becomes a new partial
  // copy of the backup's, keeping the template image, mask and masked image
  // of the one it replaces. Nothing happens without a backup.
  void restoreBackup();

  // True when the counts and quads match the peaks, as the scoring kernels
  // need (a partial copy is not scorable until its quads are rebuilt).
  bool isScorable() const {
    return pcount == static_cast<int>(peaks.size()) && quadCount >= 0 &&
           peakQuads.size() == static_cast<size_t>(quadCount);
  }

  // Writes the stored form into the current map of fs.
  void write(cv::FileStorage& fs) const;
  // Reads, validates and installs the stored form of `node`. A refused form
  // is reported and leaves this descriptor unchanged (false). oriDescPtr is
  // kept when the node has no "oriDesc".
  bool read(const cv::FileNode& node);
};

using PeakPatternDescriptorPtr = std::shared_ptr<PeakPatternDescriptor>;

// The stored form of `node` read into a new descriptor, validated; null
// (with a report naming the failed check) when it is refused.
PeakPatternDescriptorPtr readPeakPatternDescriptor(const cv::FileNode& node);

// Kernel-entry check: a partial copy must never be scored. Reports and yields
// false (the kernel then returns its neutral score); never aborts.
#define MR_CHECK_SCORABLE(desc) MR_CHECK((desc).isScorable())
