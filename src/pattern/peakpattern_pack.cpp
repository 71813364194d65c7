// The search parameters: the pack filled from the detector's settings, the
// accuracy codes and the coarse-step rule.
#include "mrcore.h"

#include "peaksearch.h"

#include "brakkenmodule.h"
#include "peakpattern.h"

namespace {

// Everything of the pack but the coarse steps.
void fillPackParameters(PeakPatternParamPack& pack, const PeakPatternSearchSettings& s, int defaultCode,
                        unsigned hardwareThreads) {
  // The angle and scale ranges index the descriptor's threshold tables and
  // size the angle grids: keep them within what the tables cover.
  const int angleRange = brakken::clamp(s.angle, 0, 180);
  const int scaleRange = brakken::clamp(s.scale, 0, 50);
  pack.acThres = s.acThres;
  pack.coarseACThres = s.coarseACThres;
  pack.angleMin = -static_cast<float>(angleRange);
  pack.angleMax = static_cast<float>(angleRange);
  pack.scaleMin = 1.f - static_cast<float>(scaleRange) / 100.f;
  pack.scaleMax = 1.f + static_cast<float>(scaleRange) / 100.f;
  pack.overlapRatio = 1.f - static_cast<float>(s.overlap) / 100.f;
  pack.ignorePolarity = s.ignorePolarity;
  pack.ignoreMissing = s.ignoreMissing;
  pack.useCache = s.useCache;
  pack.strictScore = s.strictScore;
  pack.grayValueWeight = static_cast<float>(s.grayValueWeight) / 100.f;

  if (s.threadNum != 0) {
    pack.threadCount = s.threadNum;
  } else {
    const long long h = static_cast<long long>(hardwareThreads);
    pack.threadCount = static_cast<int>(brakken::clamp(h - 1, 2LL, 8LL));
  }

  pack.accuracyCode = s.accLevel >= 0 ? accLevelToCode(s.accLevel) : defaultCode;

  pack.bias = s.bias;
  if (pack.accuracyCode != 0x44 && angleRange <= 5 && scaleRange <= 5) pack.bias = true;
}

// The coarse steps for the template `desc` (null: untrained), then the
// positive step settings.
void fillPackSteps(PeakPatternParamPack& pack, const PeakPatternSearchSettings& s,
                   const PeakPatternDescriptor* desc) {
  if (desc) {
    const int mx = desc->maxCoarseStepX;
    const int my = desc->maxCoarseStepY;
    pack.coarseStepX = brakken::clamp(getCoarseStep(pack.accuracyCode, mx), 1, mx);
    pack.coarseStepY = brakken::clamp(getCoarseStep(pack.accuracyCode, my), 1, my);
  } else {
    pack.coarseStepX = getCoarseStep(pack.accuracyCode, 0);
    pack.coarseStepY = getCoarseStep(pack.accuracyCode, 0);
  }
  if (s.coarseStepX > 0) pack.coarseStepX = s.coarseStepX;
  if (s.coarseStepY > 0) pack.coarseStepY = s.coarseStepY;
}

}  // namespace

PeakPatternParamPack makePeakPatternParamPack(const PeakPatternSearchSettings& settings,
                                              const PeakPatternDescriptor* desc, int defaultCode,
                                              unsigned hardwareThreads) {
  PeakPatternParamPack pack;
  fillPackParameters(pack, settings, defaultCode, hardwareThreads);
  fillPackSteps(pack, settings, desc);
  return pack;
}

int accLevelToCode(int accLevel) {
  switch (accLevel) {
    case 0:
      return 0x11;
    case 1:
      return 0x12;
    case 2:
      return 0x22;
    case 3:
      return 0x23;
    case 4:
      return 0x44;
    default:
      return 0;
  }
}

int getCoarseStep(int code, int maxStep) {
  const int n = code & 0xF;
  if (n >= 4) return std::min(2, maxStep);
  if (n == 3) return brakken::clamp(2, maxStep / 2, maxStep);
  // maxStep - 2 and - 1 in 64 bits: INT_MIN must not wrap.
  if (n == 2) return brakken::clamp(4, static_cast<int>(std::max<long long>(INT_MIN, maxStep - 2LL)), maxStep);
  return brakken::clamp(8, static_cast<int>(std::max<long long>(INT_MIN, maxStep - 1LL)), maxStep);
}
