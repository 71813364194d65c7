// Brute-force descriptor matcher whose group entries match directly against
// the added training sets with one mask per set.
#pragma once

#include "mrcore.h"

#include <opencv2/features2d.hpp>

#include <vector>

namespace BrakkenUtils {

class GroupMatcher : public cv::BFMatcher {
 public:
  explicit GroupMatcher(int normType = cv::NORM_L2, bool crossCheck = false) : cv::BFMatcher(normType, crossCheck) {}
  ~GroupMatcher() override {}

  bool isMaskSupported() const override { return false; }
  // An untrained L2 matcher without cross-check, whatever this one's settings.
  cv::Ptr<cv::DescriptorMatcher> clone(bool emptyTrainData = false) const override;

  // k nearest training descriptors of each query row over the added sets;
  // masks: empty, or one per added set (empty, or CV_8UC1 of query rows x set
  // rows). An empty query, no added set or a mask list of another shape gives
  // no matches (the latter reported). `matches` is cleared first.
  void groupKnnMatch(const cv::Mat& queryDescriptors, std::vector<std::vector<cv::DMatch>>& matches, int k,
                     const std::vector<cv::Mat>& masks, bool compactResult = false);
  // Training descriptors within maxDistance, with the same masks and refusals.
  void groupRadiusMatch(const cv::Mat& queryDescriptors, std::vector<std::vector<cv::DMatch>>& matches,
                        float maxDistance, const std::vector<cv::Mat>& masks, bool compactResult = false);

 private:
  bool canMatch(const cv::Mat& queryDescriptors, const std::vector<cv::Mat>& masks) const;
};

}  // namespace BrakkenUtils
