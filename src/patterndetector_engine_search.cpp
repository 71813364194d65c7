// Matcher operations behind PatternDetector: the two searches. The matcher's
// search pipeline is not yet part of the library: both refuse with a
// report, so that a detection finds nothing.
#include "mrcore.h"

#include "patterndetector_engine.h"

namespace patternengine {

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
