// A search-ready descriptor built from the key peaks of a template image with
// fixed tuning values (stagedescriptor.h), and a pack of fixed parameters,
// for driving the search stages directly.
#pragma once

#include "patterndraw.h"
#include "peakpattern_optdata.h"
#include "peakpattern.h"
#include "peaksearch.h"
#include "peakpattern_stages.h"
#include "stagedescriptor.h"

namespace stagetest {

inline PeakPatternParamPack makePack(float angle, float scaleDelta, int threads = 2) {
  PeakPatternParamPack p;
  p.acThres = 50;
  p.angleMin = -angle;
  p.angleMax = angle;
  p.scaleMin = 1.f - scaleDelta;
  p.scaleMax = 1.f + scaleDelta;
  p.overlapRatio = 0.5f;
  p.ignoreMissing = true;
  p.threadCount = threads;
  p.coarseStepX = 2;
  p.coarseStepY = 2;
  p.grayValueWeight = 0.f;
  return p;
}

}  // namespace stagetest
