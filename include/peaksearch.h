// Records of one search of the edge-peak matcher: the per-search parameter
// pack and how it is filled from the detector's settings, the accuracy codes
// with the coarse-step rule, and the candidate records passed from stage to
// stage.
#pragma once

#include <vector>

class PeakPatternDescriptor;

// Per-search parameters. A fresh pack holds these defaults; the detector
// overwrites every field before a search.
struct PeakPatternParamPack {
  int acThres = 50;         // accept threshold, percent of the template weight
  int coarseACThres = 0;    // second accept threshold, percent
  float angleMin = -15.f;   // searched angles, degrees
  float angleMax = 15.f;
  float scaleMin = 0.9f;    // searched scales
  float scaleMax = 1.1f;
  float overlapRatio = 0.5f;
  bool ignorePolarity = false;
  bool ignoreMissing = false;
  int threadCount = 2;      // stripes of the parallel loops
  int accuracyCode = 0x23;  // low nibble: coarse step and refinement; high: pre-search
  int coarseStepX = 2;
  int coarseStepY = 2;
  bool bias = false;
  bool useCache = true;     // compiled-peak cache
  bool strictScore = false;
  float grayValueWeight = 0.5f;
};

// The detector's parameters that shape a search (PatternDetector's fields of
// the same names), with a default detector's values.
struct PeakPatternSearchSettings {
  int acThres = 70;
  int coarseACThres = 0;
  int angle = 15;           // searched angles: -angle .. +angle degrees
  int scale = 1;            // searched scales: 1 -/+ scale percent
  int overlap = 50;         // permitted overlap of two results, percent
  bool ignorePolarity = false;
  bool ignoreMissing = true;
  int threadNum = 0;        // 0: hardware threads - 1, clamped to 2..8
  int accLevel = -1;        // negative: the search's default code
  int coarseStepX = 0;      // replaces the coarse step when > 0
  int coarseStepY = 0;
  bool bias = false;
  bool useCache = true;
  bool strictScore = false;
  int grayValueWeight = 0;  // percent
};

// The pack of a search with these settings, every field filled: `angle` is
// taken within [0, 180] and `scale` within [0, 50]; defaultCode is the
// accuracy code for a negative accLevel (0x23 single, 0x12 multiple
// detection); hardwareThreads the runtime's thread count (0: unknown). The
// coarse steps come from desc's largest steps (null: untrained, steps 0).
PeakPatternParamPack makePeakPatternParamPack(const PeakPatternSearchSettings& settings,
                                              const PeakPatternDescriptor* desc, int defaultCode,
                                              unsigned hardwareThreads);

// Accuracy code of a level: 0 0x11, 1 0x12, 2 0x22, 3 0x23, 4 0x44; any
// other level (negative ones included) 0. Callers use their default code for
// negative levels.
int accLevelToCode(int accLevel);

// Coarse grid step for an accuracy code and a largest step, n = code & 0xF:
// n >= 4 min(2, maxStep); n = 3 clamp(2, maxStep / 2, maxStep);
// n = 2 clamp(4, maxStep - 2, maxStep); n < 2 clamp(8, maxStep - 1, maxStep),
// clamp(v, lo, hi) = min(hi, max(lo, v)).
int getCoarseStep(int code, int maxStep);

// One coarse candidate.
struct CoarseResult {
  std::vector<double> x;  // x, y (whole search-level pixels), angle (degrees), scale
  double score = 0;
};

// A band of coarse candidates of similar score.
struct CoarseBatch {
  std::vector<int> resultIdxs;  // into the coarse results, descending score
  bool isVisited = false;
  double lowerBound = 0;        // 0.9 times the first result's score
};

// One fine candidate.
struct FineResult {
  std::vector<double> x;     // search-level x, y, angle (degrees), scale
  double score = -1;         // fine score, percent
  std::vector<double> finX;  // pose after the final stage, input-image pixels
  double finScore = -1;      // negative: not yet handled by the final stage
  double fullScore = -1;     // percent at full resolution after the final stage (over
                             // the part structure where that alone is sure);
                             // negative: not measured
  double partScore = -1;     // percent at full resolution over the template's part
                             // structure, where fullScore stays below acThres;
                             // negative: not measured
  // The pose refined as a rival of a kept result (input pixels; empty when
  // not refined as one), the optimiser's objective there and its score at
  // full resolution (percent; 0 when the refinement failed, negative when
  // not tried).
  std::vector<double> rivalX;
  double rivalObjective = 0;
  double rivalScore = -1;
  // Where that refinement started (x, y, angle, scale in input pixels, then
  // the fine score) and, where rivalScore is below acThres, the score at
  // rivalX over the part structure (negative: not measured): a later
  // refinement of this result from the same start takes them instead of
  // repeating the work.
  std::vector<double> rivalStart;
  double rivalPart = -1;
  std::vector<int> nbIdxs;   // fine results this one suppressed
  float matchRatio = 0.f;    // share of the template weight matched well
  bool held = false;         // a single search's pick among results short of
                             // sure at full resolution, once it stopped looking
  bool doubtGivenUp = false; // scored below acThres at full resolution and kept,
                             // once the search stopped looking, by its fine score
};
