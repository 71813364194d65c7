#include "mrcore.h"

#include "cvmatcher.h"

namespace BrakkenUtils {

cv::Ptr<cv::DescriptorMatcher> GroupMatcher::clone(bool /*emptyTrainData*/) const {
  return cv::makePtr<GroupMatcher>(cv::NORM_L2, false);
}

bool GroupMatcher::canMatch(const cv::Mat& query, const std::vector<cv::Mat>& masks) const {
  if (query.empty() || trainDescCollection.empty()) return false;
  // The base implementation indexes the masks by set and by query and
  // training row without checking them.
  if (masks.empty()) return true;
  bool ok = masks.size() == trainDescCollection.size();
  for (size_t i = 0; ok && i < masks.size(); ++i)
    ok = masks[i].empty() || (masks[i].type() == CV_8UC1 && masks[i].rows == query.rows &&
                              masks[i].cols == trainDescCollection[i].rows);
  return MR_CHECK(ok && "one CV_8UC1 mask of query rows x set rows per training set");
}

void GroupMatcher::groupKnnMatch(const cv::Mat& queryDescriptors, std::vector<std::vector<cv::DMatch>>& matches,
                                 int k, const std::vector<cv::Mat>& masks, bool compactResult) {
  // The implementations append to what the vector holds; the base's public
  // entries start from an empty list too.
  matches.clear();
  if (!canMatch(queryDescriptors, masks)) return;
  cv::BFMatcher::knnMatchImpl(queryDescriptors, matches, k, masks, compactResult);
}

void GroupMatcher::groupRadiusMatch(const cv::Mat& queryDescriptors, std::vector<std::vector<cv::DMatch>>& matches,
                                    float maxDistance, const std::vector<cv::Mat>& masks, bool compactResult) {
  matches.clear();
  if (!canMatch(queryDescriptors, masks)) return;
  cv::BFMatcher::radiusMatchImpl(queryDescriptors, matches, maxDistance, masks, compactResult);
}

}  // namespace BrakkenUtils
