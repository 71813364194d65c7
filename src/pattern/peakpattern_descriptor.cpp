// The peak-pattern descriptor: constructors, partial copy, compiled counts,
// peak rectangle and the four-lane peak and weight groups.
#include "mrcore.h"

#include "peakpattern.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

PeakPatternDescriptor::PeakPatternDescriptor() {
  setCompiAngleCount(8);
  setCompiScaleCount(5);
}

PeakPatternDescriptor::PeakPatternDescriptor(const PeakPatternDescriptor& other) : PeakPatternDescriptor() {
  // Copy defaults where they differ from the constructor's.
  sLevel = 1.0;
  gLevel = 1;
  coverageFactor = 0.5;
  maxCoarseStepX = 1;
  maxCoarseStepY = 1;
  copyFrom(other);
}

PeakPatternDescriptor::~PeakPatternDescriptor() = default;

void PeakPatternDescriptor::copyFrom(const PeakPatternDescriptor& o) {
  if (&o == this) return;
  cen = o.cen;
  w = o.w;
  h = o.h;
  peaks = o.peaks;
  weights = o.weights;
  wtotal = o.wtotal;
  sLevel = o.sLevel;
  gLevel = o.gLevel;
  coarseAngleThres = o.coarseAngleThres;
  coarseSkipMagKSize = o.coarseSkipMagKSize;
  coarseSkipMagBound = o.coarseSkipMagBound;
  coarseSkipNbMagLowerBound = o.coarseSkipNbMagLowerBound;
  coarseVisitNbThres = o.coarseVisitNbThres;
  noiseThreshold = o.noiseThreshold;
  fineThresFactor = o.fineThresFactor;
  coverageFactor = o.coverageFactor;
  drawInterval = o.drawInterval;
  // The compiled angles are taken as they are, with the cycle they were
  // derived under: re-applying the cycle to a count that already went
  // through it would shrink the compiled grid.
  indicatedCycle = o.indicatedCycle;
  compiAngleBaseCount = o.compiAngleBaseCount;
  compiAngleCount = o.compiAngleCount;
  compiAngleStep = o.compiAngleStep;
  compiAngleHalfStep = o.compiAngleHalfStep;
  setCompiScaleCount(o.compiScaleCount);
  compiAngleScoreFactor = o.compiAngleScoreFactor;
  compiScaleScoreFactor = o.compiScaleScoreFactor;
  indicateAngles = o.indicateAngles;
  indicateOffsets = o.indicateOffsets;  // one per indicated angle
  selfTurns = o.selfTurns;
  indicateWeights = o.indicateWeights;
  indicateInOri = o.indicateInOri;
  fineAStep = o.fineAStep;
  fineSStep = o.fineSStep;
  peakRect = o.peakRect;
  maskRatio = o.maskRatio;
  quadCount = o.quadCount;
}

void PeakPatternDescriptor::setCompiAngleCount(int n) {
  compiAngleBaseCount = n;
  compiAngleCount = n;
  compiAngleStep = static_cast<float>(360.0 / static_cast<double>(n));
  compiAngleHalfStep = compiAngleStep / 2;
  if (indicatedCycle > 0) {
    const double b = std::nearbyint(static_cast<double>(indicatedCycle) / 2 / static_cast<double>(compiAngleStep));
    // b is at most 180 / step for a cycle within a turn; bounded so that a
    // wild cycle or count cannot overflow the conversion.
    compiAngleCount = 2 * static_cast<int>(std::min(std::max(b, 0.0), 1e6)) + 1;
  }
}

void PeakPatternDescriptor::setCompiScaleCount(int n) {
  compiScaleCount = n;
  compiScaleStep = static_cast<float>(1.0 / (static_cast<double>(n) - 1.0));
  compiScaleHalfStep = compiScaleStep / 2;
}

void PeakPatternDescriptor::updatePeakRect() {
  std::vector<cv::Point2f> pts;
  pts.reserve(peaks.size());
  const size_t n = std::min(peaks.size(), weights.size());
  for (size_t i = 0; i < n; ++i)
    if (weights[i] > 0) pts.emplace_back(peaks[i][0], peaks[i][1]);
  peakRect = pts.empty() ? cv::RotatedRect() : cv::minAreaRect(pts);
}

namespace {

// Groups of four of `values` (the first 4 * quads.size() entries); entries a
// short vector lacks count as 0 after a report.
void buildFloatQuads(const std::vector<float>& values, size_t count, AlignedBuffer<FloatQuad>& quads) {
  quads.allocate(count);
  const size_t n = quads.size();
  if (!MR_CHECK(values.size() >= 4 * n)) {
    for (size_t k = 0; k < n; ++k)
      for (size_t l = 0; l < 4; ++l) quads[k].lane[0][l] = 4 * k + l < values.size() ? values[4 * k + l] : 0.f;
    return;
  }
  for (size_t k = 0; k < n; ++k)
    quads[k].set(cv::v_load(values.data() + 4 * k));
}

}  // namespace

void PeakPatternDescriptor::buildPeakQuads() {
  pcount = static_cast<int>(peaks.size());
  quadCount = pcount / 4;
  peakQuads.allocate(static_cast<size_t>(quadCount));
  const size_t n = peakQuads.size();
  for (size_t k = 0; k < n; ++k) {
    PeakQuad& q = peakQuads[k];
    for (int l = 0; l < 4; ++l) {
      const cv::Vec4f& p = peaks[4 * k + static_cast<size_t>(l)];
      q.lane[0][l] = p[0];
      q.lane[1][l] = p[1];
      q.lane[2][l] = p[3];
    }
  }
  const size_t count = static_cast<size_t>(quadCount);
  buildFloatQuads(weights, count, weightQuads);
  if (!indicateWeights.empty()) buildFloatQuads(indicateWeights, count, indicateWeightQuads);
  if (!coarseWeights.empty()) buildFloatQuads(coarseWeights, count, coarseWeightQuads);
}
