// Search parameters as a default pattern detector fills them, for tests and
// benchmarks that drive the matcher without the detector module.
#pragma once

#include "peakpattern.h"
#include "peaksearch.h"

#include <algorithm>
#include <thread>

// The detector's parameters that shape a search, with its defaults.
struct PeakPackSettings {
  int acThres = 70;
  int coarseACThres = 0;
  int angle = 15;  // half-width of the angle range, degrees
  int scale = 1;   // half-width of the scale range, percent
  int overlap = 50;
  bool ignorePolarity = false;
  bool ignoreMissing = true;
  int threadNum = 0;  // 0: hardware threads - 1, clamped to 2..8
  int accLevel = -1;  // negative: the default code
  int coarseStepX = 0;
  int coarseStepY = 0;
  bool bias = false;
  bool useCache = true;
  bool strictScore = false;
  int grayValueWeight = 0;  // percent
};

// Fills every field of the pack as the detector does before a search;
// `desc` null means untrained (coarse steps 0). defaultCode is 0x23 for a
// single detection, 0x12 for multiple.
inline PeakPatternParamPack makePeakPack(const PeakPackSettings& s, const PeakPatternDescriptor* desc,
                                         int defaultCode = 0x23) {
  PeakPatternParamPack p;
  p.acThres = s.acThres;
  p.coarseACThres = s.coarseACThres;
  p.ignorePolarity = s.ignorePolarity;
  p.ignoreMissing = s.ignoreMissing;
  p.useCache = s.useCache;
  p.strictScore = s.strictScore;
  p.angleMin = static_cast<float>(-s.angle);
  p.angleMax = static_cast<float>(s.angle);
  p.scaleMin = 1.f - static_cast<float>(s.scale) / 100.f;
  p.scaleMax = 1.f + static_cast<float>(s.scale) / 100.f;
  p.overlapRatio = 1.f - static_cast<float>(s.overlap) / 100.f;
  p.grayValueWeight = static_cast<float>(s.grayValueWeight) / 100.f;
  if (s.threadNum != 0) {
    p.threadCount = s.threadNum;
  } else {
    const int h = static_cast<int>(std::thread::hardware_concurrency());
    p.threadCount = std::min(8, std::max(2, h - 1));
  }
  p.accuracyCode = s.accLevel >= 0 ? accLevelToCode(s.accLevel) : defaultCode;
  if (desc) {
    const int mx = desc->maxCoarseStepX, my = desc->maxCoarseStepY;
    p.coarseStepX = std::min(mx, std::max(1, getCoarseStep(p.accuracyCode, mx)));
    p.coarseStepY = std::min(my, std::max(1, getCoarseStep(p.accuracyCode, my)));
  } else {
    p.coarseStepX = getCoarseStep(p.accuracyCode, 0);
    p.coarseStepY = getCoarseStep(p.accuracyCode, 0);
  }
  if (s.coarseStepX > 0) p.coarseStepX = s.coarseStepX;
  if (s.coarseStepY > 0) p.coarseStepY = s.coarseStepY;
  p.bias = s.bias;
  if (p.accuracyCode != 0x44 && s.angle <= 5 && s.scale <= 5) p.bias = true;
  return p;
}

// The pack of a default detector's single detection.
inline PeakPatternParamPack makeDefaultPeakPack(const PeakPatternDescriptor* desc, int defaultCode = 0x23) {
  return makePeakPack(PeakPackSettings(), desc, defaultCode);
}
