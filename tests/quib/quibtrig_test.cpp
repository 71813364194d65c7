/*
 * Checks the cache of cosine and sine tables, one pair per total, where entry i belongs to the
 * angle 2 * pi * i / total. A test registers a total with initTrigTable, reads it through table
 * pointers or single values, and gives it back with releaseTrigTable. Registered totals outlive a
 * test, so the tests use different totals and do not assume an empty cache. ReportCapture collects
 * the messages of refused calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quibtrig.h"
#include "reportcapture.h"

using namespace quib_base;

TEST(QuibTrigTable, ValuesMatchStdTrigAndRepeatRegistrationKeepsTable) {
  ASSERT_TRUE(initTrigTable(7));
  const double* cosT = getCosTable(7);
  const double* sinT = getSinTable(7);
  ASSERT_NE(cosT, nullptr);
  ASSERT_NE(sinT, nullptr);
  EXPECT_TRUE(initTrigTable(7));
  EXPECT_EQ(getCosTable(7), cosT);  // nothing reallocated
  EXPECT_EQ(getSinTable(7), sinT);
  for (int i = 0; i < 7; ++i) {
    const double a = 2.0 * M_PI * i / 7.0;
    EXPECT_NEAR(cosT[i], std::cos(a), 1e-15);
    EXPECT_NEAR(sinT[i], std::sin(a), 1e-15);
    EXPECT_EQ(getCosValue(7, i), cosT[i]);
    EXPECT_EQ(getSinValue(7, i), sinT[i]);
  }
  EXPECT_TRUE(releaseTrigTable(7));
}

TEST(QuibTrigTable, QuarterTurnOf3600IsNotExactlyZero) {
  initTrigTable(3600);
  // Compared exactly, so the expected angle divides before it multiplies; another order could
  // round differently. The double nearest pi / 2 is slightly off, so its cosine is tiny but not
  // zero.
  EXPECT_EQ(getCosValue(3600, 900), std::cos(6.283185307179586 / 3600 * 900));
  EXPECT_NE(getCosValue(3600, 900), 0.0);
  EXPECT_LT(std::fabs(getCosValue(3600, 900)), 1e-15);
  EXPECT_EQ(getSinValue(3600, 900), 1.0);
}

TEST(QuibTrigTable, BadLookupsReportAndGiveNeutralValues) {
  initTrigTable(11);
  struct Case {
    int total, index;
  } cases[] = {{11, 11}, {11, -1}, {0, 0}, {-3, 0}};
  for (const Case& c : cases) {
    ReportCapture cap;
    EXPECT_EQ(getCosValue(c.total, c.index), 0.0);
    EXPECT_EQ(getSinValue(c.total, c.index), 0.0);
    EXPECT_TRUE(cap.contains("total >= 1 && index >= 0 && index < total")) << c.total << "/" << c.index;
  }
  ReportCapture cap;
  // The index is in range here, so the range condition holds and the lookup itself has to fail.
  EXPECT_EQ(getCosValue(9973, 5), 0.0);  // never registered
  EXPECT_EQ(getCosTable(9973), nullptr);
  EXPECT_EQ(getSinTable(9973), nullptr);
  EXPECT_TRUE(cap.contains("it != trigMap.end()"));
  releaseTrigTable(11);
}

TEST(QuibTrigTable, ReleaseKeepsOtherTablesAndFreesItsSlot) {
  ASSERT_TRUE(initTrigTable(13));
  ASSERT_TRUE(initTrigTable(17));
  const double* cos17 = getCosTable(17);
  EXPECT_TRUE(releaseTrigTable(13));
  EXPECT_FALSE(releaseTrigTable(13));
  EXPECT_FALSE(releaseTrigTable(9967));
  // Registering 19 after 13 has gone must leave the table of 17 where it is and unchanged.
  ASSERT_TRUE(initTrigTable(19));
  EXPECT_EQ(getCosTable(17), cos17);
  for (int i = 0; i < 17; ++i) EXPECT_NEAR(getCosTable(17)[i], std::cos(2.0 * M_PI * i / 17.0), 1e-15);
  for (int i = 0; i < 19; ++i) EXPECT_NEAR(getSinTable(19)[i], std::sin(2.0 * M_PI * i / 19.0), 1e-15);
  {
    ReportCapture cap;
    EXPECT_EQ(getCosTable(13), nullptr);
  }
  releaseTrigTable(17);
  releaseTrigTable(19);
}

TEST(QuibTrigTable, FullCacheRefusesNewTotalsButKeepsPresentOnes) {
  ASSERT_TRUE(initTrigTable(23));
  std::vector<int> added;
  for (int t = 5000; static_cast<int>(added.size()) < ZQ_MAX_TRIG_VALUE_NUM; ++t) {
    ReportCapture cap;
    initTrigTable(t);
    // The limit counts totals already present, such as 23, so fewer than the maximum may fit; the
    // first report ends the loop and its total is not recorded.
    if (!cap.empty()) break;  // full
    added.push_back(t);
  }
  {
    ReportCapture cap;
    EXPECT_FALSE(initTrigTable(4999));
    EXPECT_TRUE(cap.contains("total >= 1 && trigVec.size() < ZQ_MAX_TRIG_VALUE_NUM"));
    EXPECT_EQ(getCosTable(4999), nullptr);
    EXPECT_TRUE(initTrigTable(23));  // present: still fine
  }
  // Free slots can be taken again without disturbing the rest.
  const double* cos23 = getCosTable(23);
  for (int t : added) releaseTrigTable(t);
  ASSERT_TRUE(initTrigTable(4999));
  EXPECT_EQ(getCosTable(23), cos23);
  EXPECT_NEAR(getCosValue(4999, 1), std::cos(2.0 * M_PI / 4999), 1e-15);
  releaseTrigTable(4999);
  releaseTrigTable(23);
}

TEST(QuibTrigTable, TotalBelowOneIsRefused) {
  ReportCapture cap;
  EXPECT_FALSE(initTrigTable(0));
  EXPECT_FALSE(initTrigTable(-4));
  EXPECT_TRUE(cap.contains("total >= 1"));
}
