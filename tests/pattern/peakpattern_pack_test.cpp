// Search records and parameter pack defaults, accuracy codes, coarse steps.
#include "peaksearch.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Pins the values that search records and the parameter pack hold before anything sets them, and
// two mappings: accuracy level to code, and code with largest step to coarse step. They meet in
// the default pack, whose code 0x23 is what level 3 gives.
TEST(SearchRecords, Defaults) {
  const CoarseResult c;
  EXPECT_EQ(c.score, 0.0);
  EXPECT_TRUE(c.x.empty());
  const CoarseBatch b;
  EXPECT_FALSE(b.isVisited);
  EXPECT_EQ(b.lowerBound, 0.0);
  EXPECT_TRUE(b.resultIdxs.empty());
  const FineResult f;
  EXPECT_EQ(f.score, -1.0);
  EXPECT_EQ(f.finScore, -1.0);
  EXPECT_TRUE(f.finX.empty());
  EXPECT_TRUE(f.nbIdxs.empty());
  EXPECT_EQ(f.matchRatio, 0.f);
}

TEST(ParamPack, PackDefaults) {
  const PeakPatternParamPack p;
  EXPECT_EQ(p.acThres, 50);
  EXPECT_EQ(p.coarseACThres, 0);
  EXPECT_EQ(p.angleMin, -15.f);
  EXPECT_EQ(p.angleMax, 15.f);
  EXPECT_EQ(p.scaleMin, 0.9f);
  EXPECT_EQ(p.scaleMax, 1.1f);
  EXPECT_EQ(p.overlapRatio, 0.5f);
  EXPECT_FALSE(p.ignorePolarity);
  EXPECT_FALSE(p.ignoreMissing);
  EXPECT_EQ(p.threadCount, 2);
  EXPECT_EQ(p.accuracyCode, 0x23);
  EXPECT_EQ(p.coarseStepX, 2);
  EXPECT_EQ(p.coarseStepY, 2);
  EXPECT_FALSE(p.bias);
  EXPECT_TRUE(p.useCache);
  EXPECT_FALSE(p.strictScore);
  EXPECT_EQ(p.grayValueWeight, 0.5f);
}

TEST(ParamPack, AccuracyCodes) {
  // Indexed by level. Level 5 already gives 0, as do 100 and -1.
  const int expected[] = {0x11, 0x12, 0x22, 0x23, 0x44, 0};
  for (int level = 0; level <= 5; ++level) EXPECT_EQ(accLevelToCode(level), expected[level]) << level;
  EXPECT_EQ(accLevelToCode(100), 0);
  EXPECT_EQ(accLevelToCode(-1), 0);
}

TEST(ParamPack, CoarseStepRule) {
  struct Case {
    int code, maxStep, step;
  };
  // Code 0x23 halves the largest step (16 gives 8) but stays at 2 for 3, and 0x11 stops at 15.
  // With a largest step of 1 or 0 the code no longer matters. INT_MIN must come back unchanged, so
  // nothing may be subtracted from it first.
  const Case cases[] = {
      {0x44, 8, 2}, {0x23, 8, 4}, {0x12, 8, 6}, {0x22, 8, 6}, {0x11, 8, 8}, {0, 8, 8}, {0x15, 8, 2},
      {0x23, 3, 2}, {0x44, 3, 2}, {0x12, 3, 3}, {0x11, 3, 3}, {0x44, 1, 1}, {0x23, 1, 1}, {0x12, 1, 1},
      {0x11, 1, 1}, {0, 1, 1},    {0x23, 0, 0}, {0x44, 0, 0}, {0x12, 0, 0}, {0x11, 0, 0}, {0x23, 16, 8},
      {0x12, 16, 14}, {0x11, 16, 15}, {0x12, INT_MIN, INT_MIN}, {0x11, INT_MIN, INT_MIN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(getCoarseStep(c.code, c.maxStep), c.step) << std::hex << c.code << std::dec << " max " << c.maxStep;
}

}  // namespace
