#include "cvfilter.h"

#include <gtest/gtest.h>

namespace {

TEST(HorizontalDiff, BackwardDifferenceWithReflectedBorder) {
  const cv::Mat d = horizontalDiff(cv::Mat(cv::Matx14f(1, 4, 9, 16)));
  ASSERT_EQ(d.type(), CV_32F);
  EXPECT_EQ(cv::norm(d, cv::Mat(cv::Matx14f(0, 3, 5, 7)), cv::NORM_INF), 0.0);
  const cv::Mat two = horizontalDiff(cv::Mat(cv::Matx23f(1, 2, 4, 0, -1, 5)));
  EXPECT_EQ(cv::norm(two, cv::Mat(cv::Matx23f(0, 1, 2, 0, -1, 6)), cv::NORM_INF), 0.0);
  EXPECT_TRUE(horizontalDiff(cv::Mat()).empty());
}

}  // namespace
