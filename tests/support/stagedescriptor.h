// A search-ready descriptor built from the key peaks of a template image with
// fixed tuning values, for tests and benchmarks that drive the search stages
// without training.
#pragma once

#include "keypeaks.h"
#include "peakpattern.h"

#include <algorithm>
#include <memory>

namespace stagetest {

// Descriptor at the template's own resolution: key peaks with their
// weights, centre (cols / 2, rows / 2), coarse thresholds at `coarseShare`
// of the positive peak count, every position near an edge visited.
inline PeakPatternDescriptorPtr makeDescriptor(const cv::Mat& tmpl, double coarseShare = 0.4) {
  auto d = std::make_shared<PeakPatternDescriptor>();
  extractKeyPeaks(tmpl, 0, 1.f, 0, 0x3, &d->peaks, &d->weights, nullptr);
  d->tempImg = tmpl.clone();
  d->w = tmpl.cols;
  d->h = tmpl.rows;
  d->cen = cv::Point2f(tmpl.cols / 2.f, tmpl.rows / 2.f);
  d->wtotal = 0;
  double positive = 0;
  for (float w : d->weights) {
    d->wtotal += w > 0 ? w : 0;
    positive += w > 0 ? 1 : 0;
    d->coarseWeights.push_back(w > 0 ? 1.f : (w < 0 ? -1.f : 0.f));
  }
  d->indicateWeights = d->weights;
  d->sLevel = 1.0;
  d->gLevel = 1;
  d->noiseThreshold = 150;
  d->coarseSkipMagKSize = std::max(tmpl.cols, tmpl.rows) / 2;
  d->coarseSkipMagBound = FloatRange{0.f, 1e9f};
  d->coarseSkipNbMagLowerBound = 150;
  d->coarseAngleThres.assign(37, coarseShare * positive);
  d->coarseScaleThres.assign(11, coarseShare * positive);
  d->coarseVisitNbThres = coarseShare * positive / 2;
  d->fineAStep = 1.0;
  d->fineSStep = 0.01;
  d->fineThresFactor = 0.5;
  d->coverageFactor = 0.5;
  d->maxCoarseStepX = 4;
  d->maxCoarseStepY = 4;
  d->buildPeakQuads();
  d->compilePeaksVec();
  return d;
}

}  // namespace stagetest
