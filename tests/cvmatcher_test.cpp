/*
 * Checks group matching with cv::BFMatcher as the oracle: the fixture trains both matchers on the
 * same two descriptor sets, so unmasked results must agree exactly. Masked, unusable and cloned
 * cases have answers known beforehand instead. Output vectors often hold old entries when passed
 * in, which shows that a call replaces them. ReportCapture tells input that quietly gives nothing
 * from input that is reported.
 */
#include "cvmatcher.h"

#include <gtest/gtest.h>

#include "reportcapture.h"

using BrakkenUtils::GroupMatcher;

namespace {

// Distances are compared with exact equality and the order of matches counts, so both matchers
// must do the same arithmetic and break ties alike. The size checks come first because the loops
// index b by a's lengths.
bool sameMatches(const std::vector<std::vector<cv::DMatch>>& a, const std::vector<std::vector<cv::DMatch>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (a[i][j].queryIdx != b[i][j].queryIdx || a[i][j].trainIdx != b[i][j].trainIdx ||
          a[i][j].imgIdx != b[i][j].imgIdx || a[i][j].distance != b[i][j].distance)
        return false;
  }
  return true;
}

struct MatcherFixture : ::testing::Test {
  cv::Mat query = cv::Mat(6, 8, CV_32F), setA = cv::Mat(10, 8, CV_32F), setB = cv::Mat(7, 8, CV_32F);
  GroupMatcher m;
  cv::BFMatcher ref;
  void SetUp() override {
    cv::randu(query, 0, 1);
    cv::randu(setA, 0, 1);
    cv::randu(setB, 0, 1);
    m.add(std::vector<cv::Mat>{setA, setB});
    ref.add(std::vector<cv::Mat>{setA, setB});
  }
};

TEST_F(MatcherFixture, WithoutMasksEqualsTheBaseMatcher) {
  std::vector<std::vector<cv::DMatch>> ours, base;
  m.groupKnnMatch(query, ours, 3, {});
  ref.knnMatch(query, base, 3);
  EXPECT_TRUE(sameMatches(ours, base));
  m.groupRadiusMatch(query, ours, 1.0f, {});  // the vector is reused: no stale entries
  ref.radiusMatch(query, base, 1.0f);
  EXPECT_TRUE(sameMatches(ours, base));
  EXPECT_FALSE(m.isMaskSupported());
}

TEST_F(MatcherFixture, MasksExcludePairs) {
  cv::Mat maskA = cv::Mat::zeros(query.rows, setA.rows, CV_8U);
  maskA.col(4).setTo(1);  // only training row 4 of set A
  const std::vector<cv::Mat> masks = {maskA, cv::Mat::zeros(query.rows, setB.rows, CV_8U)};
  std::vector<std::vector<cv::DMatch>> ours;
  // Two neighbours are asked for, but the masks leave one candidate per query: row 4 of set A.
  // Each result row is therefore one entry long, not padded to two.
  m.groupKnnMatch(query, ours, 2, masks, true);
  ASSERT_EQ(ours.size(), static_cast<size_t>(query.rows));
  for (const auto& row : ours) {
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].imgIdx, 0);
    EXPECT_EQ(row[0].trainIdx, 4);
  }
}

TEST_F(MatcherFixture, UnusableInputGivesNoMatches) {
  std::vector<std::vector<cv::DMatch>> out(3);
  ReportCapture cap;
  m.groupKnnMatch(cv::Mat(), out, 2, {});
  EXPECT_TRUE(out.empty());
  GroupMatcher untrained;
  out.resize(2);
  untrained.groupKnnMatch(query, out, 2, {});
  EXPECT_TRUE(out.empty());
  // An empty query and a matcher without training data are ordinary cases: the output is cleared
  // and nothing is reported. The count further down relies on this, since the same capture stays
  // in use.
  EXPECT_TRUE(cap.empty());
  // One mask for two sets; a mask of the wrong size; a mask of the wrong type.
  const std::vector<std::vector<cv::Mat>> bad = {
      {cv::Mat::ones(query.rows, setA.rows, CV_8U)},
      {cv::Mat::ones(query.rows, setA.rows + 1, CV_8U), cv::Mat()},
      {cv::Mat::ones(query.rows, setA.rows, CV_32F), cv::Mat()},
  };
  for (const auto& masks : bad) {
    out.resize(1);
    m.groupRadiusMatch(query, out, 5.f, masks);
    EXPECT_TRUE(out.empty());
  }
  // One report per bad mask list, three in total, so a refused call must not report once per query
  // or per training set.
  EXPECT_EQ(cap.count(), bad.size());
}

TEST(GroupMatcher, CloneIsAnUntrainedL2Matcher) {
  GroupMatcher hamming(cv::NORM_HAMMING, true);
  hamming.add(std::vector<cv::Mat>{cv::Mat::ones(3, 4, CV_8U)});
  const cv::Ptr<cv::DescriptorMatcher> c = hamming.clone(false);
  auto* g = dynamic_cast<GroupMatcher*>(c.get());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->getTrainDescriptors().empty());
  EXPECT_FALSE(g->isMaskSupported());
  // L2 on float descriptors works; Hamming would refuse them.
  cv::Mat q = (cv::Mat_<float>(1, 2) << 0, 0), t = (cv::Mat_<float>(2, 2) << 3, 4, 1, 0);
  g->add(std::vector<cv::Mat>{t});
  std::vector<std::vector<cv::DMatch>> out;
  g->groupKnnMatch(q, out, 2, {});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 2u);
  EXPECT_FLOAT_EQ(out[0][0].distance, 1.f);
  EXPECT_FLOAT_EQ(out[0][1].distance, 5.f);  // L2, not L2 squared; no cross-check
}

}  // namespace
