// Search parameters as a default pattern detector fills them, for tests and
// benchmarks that drive the matcher without the detector module.
#pragma once

#include "peakpattern.h"
#include "peaksearch.h"

#include <thread>

// The detector's parameters that shape a search, with its defaults.
using PeakPackSettings = PeakPatternSearchSettings;

// The pack the detector fills before a search with these settings; `desc`
// null means untrained (coarse steps 0). defaultCode is 0x23 for a single
// detection, 0x12 for multiple.
inline PeakPatternParamPack makePeakPack(const PeakPackSettings& s, const PeakPatternDescriptor* desc,
                                         int defaultCode = 0x23) {
  return makePeakPatternParamPack(s, desc, defaultCode, std::thread::hardware_concurrency());
}

// The pack of a default detector's single detection.
inline PeakPatternParamPack makeDefaultPeakPack(const PeakPatternDescriptor* desc, int defaultCode = 0x23) {
  return makePeakPack(PeakPackSettings(), desc, defaultCode);
}
