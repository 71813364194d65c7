#include <gtest/gtest.h>

#include "mrcore.h"
#include "reportcapture.h"

TEST(Report, CheckYieldsConditionAndReportsOnlyFailures) {
  ReportCapture capture;
  int n = 3;
  EXPECT_TRUE(MR_CHECK(n > 0));
  EXPECT_TRUE(capture.empty());
  EXPECT_FALSE(MR_CHECK(n < 0));
  ASSERT_EQ(capture.conditions().size(), 1u);
  EXPECT_EQ(capture.conditions()[0], "n < 0");
}

TEST(Report, SaturatingDoubleToFloatIsOpenCvsConversion) {
  cv::Vec2f v = cv::Vec2f(3e38f, 0.f) * 10.0;
  EXPECT_EQ(v[0], FLT_MAX);
  EXPECT_EQ(saturateToFloat(-1e300), -FLT_MAX);
  EXPECT_EQ(saturateToFloat(HUGE_VAL), FLT_MAX);
  EXPECT_TRUE(std::isnan(saturateToFloat(NAN)));
  EXPECT_EQ(saturateToFloat(0.1), 0.1f);
}
