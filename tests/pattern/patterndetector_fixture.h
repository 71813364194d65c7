// Hand-made templates installed in a PatternDetector without training, for
// the tests of the pack, the stored form, the drawings and the locks.
#pragma once

#include "mrcore.h"

#include <memory>
#include <string>
#include <vector>

#include "patterndetector.h"

namespace pdtest {

// A detector whose template can be set directly.
class InstallableDetector : public PatternDetector {
 public:
  void install(PeakPatternDescriptorPtr d) {
    WriteLock lock(descMutex);
    templateDesc = std::move(d);
  }
  PeakPatternDescriptorPtr installed() {
    SharedLock lock(descMutex);
    return templateDesc;
  }
};

// Full-resolution template 20 x 10 with its centre at (10, 5): a peak on the
// centre (direction 0), one 4 px right of it (direction 90), one of weight 0
// 4 px left of it (direction 180), drawInterval 10.
inline std::shared_ptr<PeakPatternDescriptor> makeFullResolution() {
  auto f = std::make_shared<PeakPatternDescriptor>();
  f->w = 20;
  f->h = 10;
  f->cen = cv::Point2f(10.f, 5.f);
  f->peaks = {{10.f, 5.f, 500.f, 0.f}, {14.f, 5.f, 400.f, 90.f}, {6.f, 5.f, 300.f, 180.f}};
  f->weights = {1.f, 0.5f, 0.f};
  f->wtotal = 1.5;
  f->sLevel = 1.0;
  f->gLevel = 1;
  f->drawInterval = 10.0;
  f->fineAStep = 1.0;  // tuned steps, as training leaves them
  f->fineSStep = 0.01;
  f->tempImg = cv::Mat(10, 20, CV_8UC1, cv::Scalar(90));
  f->updatePeakRect();
  f->buildPeakQuads();
  f->compilePeaksVec();
  return f;
}

// Search template at half resolution (w 10, h 5, centre (5, 2.5)), four
// peaks, with its full-resolution template; the largest coarse steps are
// maxX and maxY.
inline std::shared_ptr<PeakPatternDescriptor> makeTemplate(int maxX = 8, int maxY = 8) {
  auto d = std::make_shared<PeakPatternDescriptor>();
  d->w = 10;
  d->h = 5;
  d->cen = cv::Point2f(5.f, 2.5f);
  d->peaks = {{5.f, 2.5f, 500.f, 0.f}, {7.f, 2.5f, 400.f, 90.f}, {3.f, 2.5f, 300.f, 180.f}, {5.f, 4.f, 200.f, 270.f}};
  d->weights = {1.f, 0.5f, 0.25f, 0.f};
  d->wtotal = 1.75;
  d->sLevel = 0.5;
  d->gLevel = 1;
  d->drawInterval = 3.0;
  d->maxCoarseStepX = maxX;
  d->maxCoarseStepY = maxY;
  // Coarse scores, at most one per peak.
  for (int j = 0; j < 37; ++j) d->coarseAngleThres.push_back(3.6 - j / 10.0);
  for (int j = 0; j < 11; ++j) d->coarseScaleThres.push_back(3.0 - j / 10.0);
  d->coarseWeights = {1.f, 1.f, 1.f, 0.f};
  d->fineAStep = 2.0;
  d->fineSStep = 0.02;
  d->tempImg = cv::Mat(5, 10, CV_8UC1, cv::Scalar(90));
  d->oriDescPtr = makeFullResolution();
  d->updatePeakRect();
  d->buildPeakQuads();
  d->compilePeaksVec();
  return d;
}

// The detector's stored form as YAML text.
inline std::string storeDetector(const PatternDetector& det) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  det.write(fs);
  return fs.releaseAndGetString();
}

// Reads a stored form (YAML or XML text) into det.
inline bool loadDetector(PatternDetector& det, const std::string& text) {
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  return det.read(fs.root());
}

}  // namespace pdtest
