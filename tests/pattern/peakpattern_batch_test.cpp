// Batching of coarse candidates, the values of a batch search and the
// search boxes (with the clamp at a near-full angle range).
#include "peakpattern_stages.h"

#include "reportcapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

std::vector<CoarseResult> coarse(const std::vector<double>& scores) {
  std::vector<CoarseResult> v;
  for (double s : scores) {
    CoarseResult r;
    r.x = {0, 0, 0, 1};
    r.score = s;
    v.push_back(r);
  }
  return v;
}

std::set<int> asSet(const std::vector<int>& v) { return std::set<int>(v.begin(), v.end()); }

TEST(CoarseBatches, BandsAtNinetyPercentAndStrongerNewResultsGoInFront) {
  std::vector<CoarseResult> res = coarse({80, 100, 50, 89, 95});
  std::list<CoarseBatch> batches;
  makeCoarseBatches(res, batches, 0, 0);
  EXPECT_TRUE(batches.empty());
  makeCoarseBatches(res, batches, 5, 0);
  ASSERT_EQ(batches.size(), 4u);
  auto it = batches.begin();
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{1, 4}));  // 100, 95
  EXPECT_DOUBLE_EQ(it->lowerBound, 90);
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{3}));  // 89
  EXPECT_DOUBLE_EQ(it->lowerBound, 0.9 * 89);
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{0}));  // 80 < 80.1
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{2}));
  EXPECT_DOUBLE_EQ(it->lowerBound, 45);
  for (auto& b : batches) b.isVisited = true;

  // A second sweep: 120 reaches the first band, 85 the third, 30 none.
  for (const CoarseResult& r : coarse({85, 30, 120})) res.push_back(r);
  makeCoarseBatches(res, batches, 3, 5);
  ASSERT_EQ(batches.size(), 7u);
  it = batches.begin();
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{7}));
  EXPECT_EQ(it->lowerBound, 0);
  EXPECT_FALSE(it->isVisited);
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{1, 4}));
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{5}));  // 85 >= 80.1, before the band of 89
  EXPECT_EQ(it->lowerBound, 0);
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{3}));
  ++it;
  ++it;
  ++it;
  EXPECT_EQ(it->resultIdxs, (std::vector<int>{6}));  // 30: a new band at the end
  EXPECT_DOUBLE_EQ(it->lowerBound, 27);
}

TEST(CoarseBatches, EqualScoresShareABandInEitherOrder) {
  const std::vector<CoarseResult> res = coarse({70, 70, 70, 60});
  std::list<CoarseBatch> batches;
  makeCoarseBatches(res, batches, 4, 0);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(asSet(batches.front().resultIdxs), (std::set<int>{0, 1, 2}));
}

TEST(FineSearchValues, ThresholdsCoverageAndImageRect) {
  PeakPatternDescriptor d;
  d.w = 100;
  d.h = 60;
  d.fineThresFactor = 0.5;
  PeakPatternParamPack pack;
  pack.acThres = 70;
  pack.coarseACThres = 0;
  pack.overlapRatio = 0.25f;
  pack.strictScore = true;
  FineSearchValues v = getFineSearchValues(d, pack, cv::Size(640, 480));
  EXPECT_EQ(v.acThres, 35);
  EXPECT_EQ(v.halfAcThres, 17);
  EXPECT_EQ(v.imgRect, cv::Rect2f(0, 0, 640, 480));  // k = 0
  pack.coarseACThres = 60;
  EXPECT_EQ(getFineSearchValues(d, pack, cv::Size(640, 480)).acThres, 60);
  pack.strictScore = false;
  pack.overlapRatio = 0.5f;
  v = getFineSearchValues(d, pack, cv::Size(640, 480));
  EXPECT_EQ(v.acThres, 70);
  EXPECT_FLOAT_EQ(v.minMatchCount, 0.5f);
  EXPECT_EQ(v.halfMinMatchCount, 0);
  const double k = std::sqrt(0.5) - 0.5;  // about 0.207
  EXPECT_NEAR(v.imgRect.x, 100 * k, 1e-4);
  EXPECT_NEAR(v.imgRect.y, 60 * k, 1e-4);
  EXPECT_NEAR(v.imgRect.width, 640 - 200 * k, 1e-3);
  EXPECT_FALSE(v.searchIndicate);
  d.indicateAngles = {180};
  EXPECT_TRUE(getFineSearchValues(d, pack, cv::Size(640, 480)).searchIndicate);
  d.indicateInOri = true;
  EXPECT_FALSE(getFineSearchValues(d, pack, cv::Size(640, 480)).searchIndicate);
  d.coverageFactor = 5;
  pack.overlapRatio = 1;
  EXPECT_EQ(getFineSearchValues(d, pack, cv::Size(640, 480)).halfMinMatchCount, 2);
}

struct BoundsCase {
  float angleMin, angleMax;
  double angle;
  double lo, hi, lowerCut, upperCut;
};

TEST(FineBounds, BoxAroundACoarsePose) {
  PeakPatternDescriptor d;  // half steps 22.5 and 0.125
  d.gLevel = 2;             // m = 5
  PeakPatternParamPack pack;
  pack.coarseStepX = 4;
  pack.coarseStepY = 3;
  pack.scaleMin = 0.9f;
  pack.scaleMax = 1.1f;
  const BoundsCase cases[] = {
      {-15, 15, 0, -15, 15, 7.5, 7.5},
      {-90, 90, 45, 22.5, 67.5, 0, 0},
      // A full turn lets the box cross 180.
      {-180, 180, 180, 157.5, 202.5, 0, 0},
      {-180, 180, -180, -202.5, -157.5, 0, 0},
      // +-170: the box 157.5..202.5 would wrap to -157.5, inside the range,
      // and let poses at 171..189 through; it is clamped instead.
      {-170, 170, 180, 157.5, 170, 0, 32.5},
      {-170, 170, -180, -170, -157.5, 32.5, 0},
      {-179, 179, 180, 157.5, 179, 0, 23.5},
  };
  for (const BoundsCase& c : cases) {
    pack.angleMin = c.angleMin;
    pack.angleMax = c.angleMax;
    CoarseResult cr;
    cr.x = {50, 40, c.angle, 1.0};
    std::vector<double> lo, hi;
    double lc = -1, uc = -1;
    getFineBounds(cr, pack, d, lo, hi, lc, uc);
    ASSERT_EQ(lo.size(), 4u);
    EXPECT_EQ(lo[0], 41);
    EXPECT_EQ(hi[0], 59);
    EXPECT_EQ(lo[1], 32);
    EXPECT_EQ(hi[1], 48);
    EXPECT_NEAR(lo[2], c.lo, 1e-4) << c.angleMin << " " << c.angle;
    EXPECT_NEAR(hi[2], c.hi, 1e-4) << c.angleMin << " " << c.angle;
    EXPECT_NEAR(lc, c.lowerCut, 1e-4);
    EXPECT_NEAR(uc, c.upperCut, 1e-4);
    EXPECT_NEAR(lo[3], 0.9, 1e-6);
    EXPECT_NEAR(hi[3], 1.1, 1e-6);
  }
}

TEST(FineBounds, IndicatedBoxWidensByTheCutsAndStaysInTheRange) {
  ReportCapture cap;
  PeakPatternDescriptor d;
  d.gLevel = 1;
  d.fineAStep = 2;
  d.fineSStep = 0.02;
  PeakPatternParamPack pack;
  pack.coarseStepX = 2;
  pack.coarseStepY = 2;
  pack.angleMin = -170;
  pack.angleMax = 170;
  pack.scaleMin = 0.9f;
  pack.scaleMax = 1.1f;
  FineResult fr;
  fr.x = {10, 10, 20, 1.09};
  std::vector<double> lo, hi;
  getIndicateBounds(fr, pack, d, 3, 4, lo, hi);
  EXPECT_EQ(lo[0], 5);
  EXPECT_NEAR(lo[2], 20 - 2 - 5 - 3, 1e-9);
  EXPECT_NEAR(hi[2], 20 + 2 + 5 + 4, 1e-9);
  EXPECT_NEAR(lo[3], 1.07, 1e-6);
  EXPECT_NEAR(hi[3], 1.1, 1e-6);
  EXPECT_TRUE(cap.empty());
  fr.x[2] = 168;
  getIndicateBounds(fr, pack, d, 0, 0, lo, hi);
  EXPECT_EQ(hi[2], 170);
  EXPECT_TRUE(cap.empty());
  // A pose outside the range is reported (the box is clamped past it).
  fr.x[2] = 178;
  getIndicateBounds(fr, pack, d, 0, 0, lo, hi);
  EXPECT_TRUE(cap.contains("lb[2] <= ub[2] && fr.x[2] >= lb[2] && fr.x[2] <= ub[2]"));
}

TEST(FineBounds, ReversedRangeIsReported) {
  ReportCapture cap;
  PeakPatternDescriptor d;
  PeakPatternParamPack pack;
  pack.angleMin = 10;
  pack.angleMax = -10;
  CoarseResult cr;
  cr.x = {0, 0, 0, 1};
  std::vector<double> lo, hi;
  double lc, uc;
  getFineBounds(cr, pack, d, lo, hi, lc, uc);
  EXPECT_TRUE(cap.contains("lb[2] <= ub[2]"));
}

// A coarse set beside the range (its box reaching the range only at the
// bound, where no node of the fine grid lies) is searched at the nearest
// nodes inside the range, not on an empty grid. (A node the grid's rounding
// puts a step beyond the box is brought onto the bound by the search.)
TEST(FineBounds, ABoxCutToASliverKeepsANodeInsideTheRange) {
  struct SliverCase {
    double angle, scale;  // the coarse set
    int axis;             // 2 angle, 3 scale
  };
  PeakPatternDescriptor d;
  d.compiAngleHalfStep = 6;
  d.compiScaleHalfStep = 0.05f;
  d.fineAStep = 4;
  d.fineSStep = 0.03;
  PeakPatternParamPack pack;
  pack.angleMin = -90;
  pack.angleMax = 90;
  pack.scaleMin = 0.75f;
  pack.scaleMax = 1.25f;
  const SliverCase cases[] = {{96, 1, 2}, {-96, 1, 2}, {0, 0.7, 3}, {0, 1.3, 3}};
  for (const SliverCase& c : cases) {
    CoarseResult cr;
    cr.x = {50, 40, c.angle, c.scale};
    std::vector<double> lo, hi;
    double lc = 0, uc = 0;
    getFineBounds(cr, pack, d, lo, hi, lc, uc);
    const double mn = c.axis == 2 ? pack.angleMin : pack.scaleMin, mx = c.axis == 2 ? pack.angleMax : pack.scaleMax;
    const PoseGrid g = makePoseGrid(lo[static_cast<size_t>(c.axis)], hi[static_cast<size_t>(c.axis)],
                                    c.axis == 2 ? d.fineAStep : d.fineSStep, c.axis == 2 ? 0.0 : 1.0);
    int inside = 0;
    for (int k = 0; k < g.count; ++k) inside += g.at(k) >= mn - 1e-9 && g.at(k) <= mx + 1e-9;
    EXPECT_GE(inside, 1) << c.angle << " " << c.scale;
  }
}

}  // namespace
