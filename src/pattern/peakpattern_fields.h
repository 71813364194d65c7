// The stored keys of a peak-pattern descriptor, each with its field and the
// bounds of what training, pruning and self-tuning can put in it. Writing,
// reading and the check of a read form all follow this one list.
#pragma once

#include "peakpattern.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace peakfields {

enum Presence { kAlways, kWhenSet };  // kWhenSet: the key is left out while the field is empty

// Inclusive bounds of every number of a field, per component (x, y,
// magnitude, direction of a peak; x, y of a point; only the first for plain
// numbers). Bounds that follow from the template's size, its peaks or its
// weights name the keys they follow from and are checked once the fixed ones
// have passed, so that a wild size is reported as itself rather than through
// a field measured against it.
struct Range {
  double lo, hi;
};
struct Bounds {
  Range c[4];
  const char* from;  // the keys derived bounds follow from; null for fixed ones
};
inline Bounds fixed(double lo, double hi) { return {{{lo, hi}, {lo, hi}, {lo, hi}, {lo, hi}}, nullptr}; }
inline Bounds derived(const char* from, Range x) { return {{x, x, x, x}, from}; }
inline Bounds derived(const char* from, Range x, Range y) { return {{x, y, x, y}, from}; }
inline Bounds derived(const char* from, Range x, Range y, Range m, Range d) { return {{x, y, m, d}, from}; }

// Largest template side; the scale training reaches for a template of that
// side (it keeps at least 16 pixels on the longer side) is the lowest sLevel.
constexpr double kMaxSide = 65536;
// A peak's magnitude: the 3 x 3 Sobel gradient of an 8-bit image.
constexpr double kMaxPeakMagnitude = 4 * 255 * 1.4142135623730951;
// The search's magnitude: the 5 x 5 Sobel gradient of an 8-bit image.
constexpr double kMaxMagnitude = 48 * 255 * 1.4142135623730951;
// Key-peak weights: the positive ones have a mean of 1 over the peaks first
// extracted, each times its path's weight (at most 1 / sin 1); the negative
// ones are minus a path's weight.
constexpr double kMaxWeight = 1e4;
constexpr double kMinWeight = -2;
constexpr int kMaxGLevel = 10;
constexpr int kMaxAngleBaseCount = 20;
// The compiled angle count after the cycle rule: 2 b + 1, b at most 180 over
// the smallest step (18 degrees).
constexpr int kMaxAngleCount = 21;
constexpr int kMaxScaleCount = 11;
constexpr int kDefaultCoarseStep = 8;  // an untuned full-resolution descriptor keeps it

// Size of the coarse-skip dilation that training and tuning never exceed:
// twice the template's diagonal, plus one.
inline int maxCoarseSkipKSize(int w, int h) {
  const double k = 2 * std::ceil(std::hypot(static_cast<double>(w), static_cast<double>(h))) + 1;
  return static_cast<int>(std::min(k, 2147483647.0));
}

inline double positiveSum(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += x > 0 ? x : 0;
  return s;
}

// The stored keys and their fields, in stored order; `field` is called with
// (key, field, presence) for images and (key, field, presence, bounds) for
// numbers. A new key is one more line. The compiled counts go through their
// setters after reading; the nested "oriDesc" and "backupDesc" maps follow
// the list.
template <typename Descriptor, typename Field>
void forEachStoredField(Descriptor& d, Field&& field) {
  const double w = d.w, h = d.h, longer = std::max(w, h), diagonal = std::hypot(w, h);
  const double n = static_cast<double>(d.peaks.size());
  // wtotal is the sum of the positive weights, up to the rounding of a sum
  // in single precision.
  const double total = positiveSum(d.weights);
  const Range wtotal{total * (1 - 1e-4), total * (1 + 1e-4)};
  // Self-agreement and coarse scores add up at most one per peak.
  const Range score{-n, n};
  const char* const kSize = "\"w\", \"h\"";
  const char* const kPeaks = "the number of \"peaks\"";
  const double listed = n + (d.oriDescPtr ? static_cast<double>(d.oriDescPtr->peaks.size()) : 0.0) +
                        static_cast<double>(d.pruneList.size());
  field("tempImg", d.tempImg, kWhenSet);
  field("tempMask", d.tempMask, kWhenSet);
  field("cen", d.cen, kAlways, derived(kSize, {0, w}, {0, h}));
  field("w", d.w, kAlways, fixed(2, kMaxSide));
  field("h", d.h, kAlways, fixed(2, kMaxSide));
  field("peaks", d.peaks, kAlways,
        derived(kSize, {-w, 2 * w}, {-h, 2 * h}, {0, kMaxPeakMagnitude}, {-360, 360}));
  field("weights", d.weights, kAlways, fixed(kMinWeight, kMaxWeight));
  field("wtotal", d.wtotal, kAlways, derived("\"weights\"", wtotal));
  field("sLevel", d.sLevel, kAlways, fixed(16 / kMaxSide, 1));
  field("gLevel", d.gLevel, kAlways, fixed(0, kMaxGLevel));
  field("coarseAngleThres", d.coarseAngleThres, kWhenSet, derived(kPeaks, score));
  field("coarseScaleThres", d.coarseScaleThres, kWhenSet, derived(kPeaks, score));
  field("coarseSkipMagKSize", d.coarseSkipMagKSize, kAlways, derived(kSize, {0, 2 * std::ceil(diagonal) + 1}));
  field("coarseSkipMagBoundStart", d.coarseSkipMagBound.start, kAlways, fixed(0, kMaxMagnitude));
  field("coarseSkipMagBoundEnd", d.coarseSkipMagBound.end, kAlways, fixed(0, kMaxMagnitude + 1000));
  field("coarseSkipNbMagLowerBound", d.coarseSkipNbMagLowerBound, kAlways, fixed(0, 1000));
  field("coarseVisitNbThres", d.coarseVisitNbThres, kAlways, derived(kPeaks, score));
  field("noiseThreshold", d.noiseThreshold, kAlways, fixed(0, 1000));
  field("fineThresFactor", d.fineThresFactor, kAlways, fixed(0.5, 0.85));
  field("coverageFactor", d.coverageFactor, kAlways, fixed(0.5, 1));
  field("compiAngleCount", d.compiAngleCount, kAlways, fixed(1, kMaxAngleCount));
  field("compiScaleCount", d.compiScaleCount, kAlways, fixed(1, kMaxScaleCount));
  field("compiAngleScoreFactor", d.compiAngleScoreFactor, kAlways, fixed(0.85, 1));
  field("compiScaleScoreFactor", d.compiScaleScoreFactor, kAlways, fixed(0.85, 1));
  field("maxCoarseStepX", d.maxCoarseStepX, kAlways, derived(kSize, {1, std::max<double>(kDefaultCoarseStep, longer)}));
  field("maxCoarseStepY", d.maxCoarseStepY, kAlways, derived(kSize, {1, std::max<double>(kDefaultCoarseStep, longer)}));
  field("indicateAngles", d.indicateAngles, kWhenSet, fixed(-360, 360));
  field("indicateWeights", d.indicateWeights, kWhenSet, fixed(0, kMaxWeight));
  field("indicateInOri", d.indicateInOri, kAlways, fixed(0, 1));
  field("indicatedCycle", d.indicatedCycle, kAlways, fixed(-1, 360));
  field("coarseWeights", d.coarseWeights, kWhenSet, fixed(-1, 1));
  field("fineAStep", d.fineAStep, kAlways, fixed(1, 5));
  field("fineSStep", d.fineSStep, kAlways, fixed(0.01, 0.05));
  field("pruneList", d.pruneList, kWhenSet, derived(kPeaks, {0, listed - 1}));
  field("drawInterval", d.drawInterval, kAlways, derived(kSize, {0, diagonal}));
  field("detailLevel", d.detailLevel, kAlways, fixed(-FLT_MAX, FLT_MAX));
  // At least one pixel of the template lies inside its mask.
  field("maskRatio", d.maskRatio, kAlways, derived(kSize, {0, 1 - 0.5 / (w * h)}));
  // Additions after the original keys (readers by name pass over them): the
  // offsets of the indicated angles and the angle count before the cycle rule.
  field("indicateOffsets", d.indicateOffsets, kWhenSet, derived(kSize, {-w, w}, {-h, h}));
  field("compiAngleBaseCount", d.compiAngleBaseCount, kAlways, fixed(1, kMaxAngleBaseCount));
  // The turns at which the full-resolution template resembles itself.
  field("selfTurns", d.selfTurns, kWhenSet, fixed(-180, 180));
}

}  // namespace peakfields
