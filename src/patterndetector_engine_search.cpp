// Matcher operations behind PatternDetector: the two searches.
#include "mrcore.h"

#include "patterndetector_engine.h"

#include "peakdetect.h"

namespace patternengine {

// Every argument goes on to detectPeakPattern as given and nothing is caught here, so an OpenCV
// error passes up to the caller.
float searchOne(const cv::Mat& gray, PeakPatternDescriptor& desc, cv::Vec4f& pose, cv::Mat* candMap,
                PeakPatternParamPack& pack, const cv::Mat* mask) {
  return detectPeakPattern(gray, desc, pose, candMap, pack, mask);
}

// The values of poses, scores and maxCount reach detectPeakPatterns untouched, and its count is
// returned unaltered.
int searchMany(const cv::Mat& gray, PeakPatternDescriptor& desc, std::vector<cv::Vec4f>* poses,
               std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack, int maxCount,
               const cv::Mat* mask) {
  return detectPeakPatterns(gray, desc, poses, scores, candMap, pack, maxCount, mask);
}

}  // namespace patternengine
