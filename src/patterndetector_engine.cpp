// Matcher operations behind PatternDetector. Template training and the
// search pipeline are not yet part of the library: each operation refuses
// with a report, so that the detector stays untrained and finds nothing.
#include "mrcore.h"

#include "patterndetector_engine.h"

namespace patternengine {

PeakPatternDescriptorPtr trainTemplate(const cv::Mat&, float, const cv::Mat*) {
  MR_REPORT("pattern training is not available in this build");
  return nullptr;
}

bool pruneTemplate(const cv::Mat&, const PeakPatternDescriptorPtr&, const std::vector<int>&) {
  MR_REPORT("pattern training is not available in this build");
  return false;
}

float searchOne(const cv::Mat&, PeakPatternDescriptor&, cv::Vec4f&, cv::Mat*, PeakPatternParamPack&,
                const cv::Mat*) {
  MR_REPORT("pattern search is not available in this build");
  return 0.f;
}

int searchMany(const cv::Mat&, PeakPatternDescriptor&, std::vector<cv::Vec4f>*, std::vector<float>*, cv::Mat*,
               PeakPatternParamPack&, int, const cv::Mat*) {
  MR_REPORT("pattern search is not available in this build");
  return 0;
}

}  // namespace patternengine
