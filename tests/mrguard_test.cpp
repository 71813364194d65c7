// The allocation guard: refusals become a report at the caller and false.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "mrguard.h"
#include "reportcapture.h"

namespace {

std::string lastFile;
int lastLine = 0;
// Copies the file name into a string, so it can be read after the report is over; a null name
// becomes an empty one.
void recordPlace(const char*, const char* file, int line) {
  lastFile = file ? file : "";
  lastLine = line;
}

TEST(AllocationGuard, RefusalsAreReportedAndGiveFalse) {
  ReportCapture reports;
  // OpenCV throws its own exception for a negative row count, a different type from the bad_alloc
  // below.
  EXPECT_FALSE(mrdiag::guardAllocation("cv refusal", [] { cv::Mat m(-1, 4, CV_8UC1); }));
  EXPECT_FALSE(mrdiag::guardAllocation("heap exhausted", [] { throw std::bad_alloc(); }));
  EXPECT_TRUE(reports.contains("cv refusal"));
  EXPECT_TRUE(reports.contains("heap exhausted"));
  EXPECT_EQ(reports.count(), 2u);
}

TEST(AllocationGuard, SuccessRunsTheStepOnceWithoutReport) {
  ReportCapture reports;
  cv::Mat m;
  int runs = 0;
  EXPECT_TRUE(mrdiag::guardAllocation("unused", [&] {
    ++runs;
    m = cv::Mat::zeros(3, 4, CV_32F);
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(m.size(), cv::Size(4, 3));
  EXPECT_TRUE(reports.empty());
}

TEST(AllocationGuard, OtherExceptionsAreNotSwallowed) {
  ReportCapture reports;
  EXPECT_THROW(mrdiag::guardAllocation("unused", [] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(reports.empty());
}

TEST(AllocationGuard, ReportNamesTheCallersFileAndLine) {
  const mrdiag::ReportHook previous = mrdiag::setReportHook(&recordPlace);
  // The guarded call must stay on the line directly after this one: the expected number is this
  // line plus one, so anything put between them makes the test fail.
  const int line = __LINE__ + 1;
  mrdiag::guardAllocation("here", [] { throw std::bad_alloc(); });
  // Put back before the checks, so that later reports reach the earlier hook again.
  mrdiag::setReportHook(previous);
  EXPECT_NE(lastFile.find("mrguard_test.cpp"), std::string::npos) << lastFile;
  EXPECT_EQ(lastLine, line);
}

}  // namespace
