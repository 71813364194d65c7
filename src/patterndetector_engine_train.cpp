// Matcher operations behind PatternDetector: training and pruning. The
// trained descriptor is finalised with an empty prune list before it is
// handed out, so a detector installs only searchable templates.
#include "mrcore.h"

#include "patterndetector_engine.h"

#include "peaktrain.h"

namespace patternengine {

PeakPatternDescriptorPtr trainTemplate(const cv::Mat& gray, float detailLevel, const cv::Mat* mask) {
  PeakPatternDescriptorPtr desc = createPeakPatternDesc(gray, detailLevel, mask);
  if (!desc) return nullptr;
  const std::vector<int> emptyList;
  if (!finalizePeakPatternDesc(gray, desc, emptyList)) return nullptr;
  return desc;
}

bool pruneTemplate(const cv::Mat& gray, const PeakPatternDescriptorPtr& desc, const std::vector<int>& pruneIdx) {
  return finalizePeakPatternDesc(gray, desc, pruneIdx);
}

}  // namespace patternengine
