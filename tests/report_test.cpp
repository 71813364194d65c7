/*
 * Checks the diagnostics macros and the saturating conversion to float. A check returns its
 * condition and reports the condition's text on failure, to the installed hook or, without one, to
 * standard error.
 */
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

TEST(Report, WithoutAHookTheReportGoesToStandardErrorWithFileAndLine) {
  const mrdiag::ReportHook previous = mrdiag::setReportHook(nullptr);
  testing::internal::CaptureStderr();
  // Names the line of the MR_CHECK below, so the two statements must stay adjacent.
  const int line = __LINE__ + 1;
  const bool ok = MR_CHECK(1 + 1 == 3);
  MR_REPORT("explicit message");
  const std::string err = testing::internal::GetCapturedStderr();
  // Restored before the assertions, so later tests get their hook back.
  mrdiag::setReportHook(previous);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("1 + 1 == 3"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string(__FILE__) + ":" + std::to_string(line)), std::string::npos) << err;
  EXPECT_NE(err.find("explicit message"), std::string::npos) << err;
}

TEST(Report, SaturatingDoubleToFloatIsOpenCvsConversion) {
  cv::Vec2f v = cv::Vec2f(3e38f, 0.f) * 10.0;
  // 3e38 * 10 is beyond FLT_MAX, about 3.4e38, so it clamps.
  EXPECT_EQ(v[0], FLT_MAX);
  EXPECT_EQ(saturateToFloat(-1e300), -FLT_MAX);
  EXPECT_EQ(saturateToFloat(HUGE_VAL), FLT_MAX);
  EXPECT_TRUE(std::isnan(saturateToFloat(NAN)));
  EXPECT_EQ(saturateToFloat(0.1), 0.1f);
}
