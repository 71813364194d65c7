// The matcher operations behind PatternDetector: training, pruning and the
// two searches. Called with the detector's lock held; they take no lock and
// may raise OpenCV errors, which the detector catches.
#pragma once

#include "mrcore.h"

#include <vector>

#include "peakpattern.h"
#include "peaksearch.h"

namespace patternengine {

// A trained and finalised template of the grey image, or null.
PeakPatternDescriptorPtr trainTemplate(const cv::Mat& gray, float detailLevel, const cv::Mat* mask);

// Prunes the listed peaks from desc in place and tunes it again.
bool pruneTemplate(const cv::Mat& gray, const PeakPatternDescriptorPtr& desc, const std::vector<int>& pruneIdx);

// Best pose (written only when found) and its score.
float searchOne(const cv::Mat& gray, PeakPatternDescriptor& desc, cv::Vec4f& pose, cv::Mat* candMap,
                PeakPatternParamPack& pack, const cv::Mat* mask);

// Up to maxCount poses; the number found.
int searchMany(const cv::Mat& gray, PeakPatternDescriptor& desc, std::vector<cv::Vec4f>* poses,
               std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack, int maxCount,
               const cv::Mat* mask);

}  // namespace patternengine
