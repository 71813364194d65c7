// Coarse search without the kernels: thresholds by distance, the order of
// the compiled sets with their stop tables, and candidate extraction.
#include "peakpattern_stages.h"

#include "peakpattern_optdata.h"
#include "reportcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace {

PeakPatternDescriptor gridDescriptor(int angleCount, int scaleCount) {
  PeakPatternDescriptor d;
  d.cen = cv::Point2f(8, 8);
  for (int i = 0; i < 6; ++i) {
    d.peaks.emplace_back(static_cast<float>(2 * i), static_cast<float>(16 - i), 400.f, static_cast<float>(60 * i));
    d.weights.push_back(1.f);
  }
  d.buildPeakQuads();
  d.setCompiAngleCount(angleCount);
  d.setCompiScaleCount(scaleCount);
  for (int j = 0; j < 37; ++j) d.coarseAngleThres.push_back(100.0 - j);
  for (int j = 0; j < 11; ++j) d.coarseScaleThres.push_back(50.0 - j);
  d.compilePeaksVec();
  return d;
}

struct ValidSets {
  std::vector<CompiPeaksPtr> sets;
  std::vector<double> at, st;
  std::vector<bool> ac, sc;
};

ValidSets valid(const PeakPatternDescriptor& d, const PeakPatternParamPack& p) {
  ValidSets v;
  getValidCompiPeaks(d, p, v.sets, v.at, v.ac, v.st, v.sc);
  return v;
}

TEST(CoarseThresholds, FiveUnitBucketsClampedToTheTable) {
  PeakPatternDescriptor d = gridDescriptor(8, 5);
  EXPECT_EQ(getCoarseAngleThres(d, 0.f), 100);
  EXPECT_EQ(getCoarseAngleThres(d, 5.f), 99);
  EXPECT_EQ(getCoarseAngleThres(d, -7.f), 98);
  EXPECT_EQ(getCoarseAngleThres(d, 180.f), 64);
  EXPECT_EQ(getCoarseAngleThres(d, 200.f), 64);  // beyond the table: its last entry
  EXPECT_EQ(getCoarseAngleThres(d, NAN), 64);
  EXPECT_EQ(getCoarseScaleThres(d, 0.f), 50);
  EXPECT_EQ(getCoarseScaleThres(d, 0.07f), 48);
  EXPECT_EQ(getCoarseScaleThres(d, -0.5f), 40);
  EXPECT_EQ(getCoarseScaleThres(d, 0.8f), 40);
  d.coarseAngleThres.clear();
  EXPECT_EQ(getCoarseAngleThres(d, 10.f), 0);
}

TEST(ValidCompiPeaks, NineAnglesInBisectionOrderWithCheckPoints) {
  const PeakPatternDescriptor d = gridDescriptor(8, 5);  // 9 angles of 45 degrees, 5 scales
  PeakPatternParamPack p;
  p.angleMin = -180;
  p.angleMax = 180;
  p.scaleMin = 1;
  p.scaleMax = 1;
  const ValidSets v = valid(d, p);
  ASSERT_EQ(v.sets.size(), 9u);
  std::vector<int> order;
  for (const CompiPeaksPtr& s : v.sets)
    order.push_back(static_cast<int>(std::find(d.compiPeaksVec.begin(), d.compiPeaksVec.end(), s) - d.compiPeaksVec.begin()));
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 5), (std::vector<int>{0, 7, 8, 3, 4}));
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<int> checks;
  for (size_t k = 0; k < v.ac.size(); ++k)
    if (v.ac[k]) checks.push_back(static_cast<int>(k));
  EXPECT_EQ(checks, (std::vector<int>{0, 2, 4}));
  ASSERT_EQ(v.at.size(), 9u);
  EXPECT_EQ(v.at[0], 64);  // max(|-180|, |180|) -> bucket 36
  // Set 7 (+180) against its ends 0 and 180: half of 180 -> bucket 18.
  EXPECT_EQ(v.at[1], 100 - 18);
  EXPECT_EQ(v.st, (std::vector<double>{0}));
}

TEST(ValidCompiPeaks, EveryOddCountPicksEveryPosition) {
  const PeakPatternDescriptor d = gridDescriptor(40, 5);  // 41 angles of 9 degrees
  for (int n = 3; n <= 41; n += 2) {
    PeakPatternParamPack p;
    p.angleMax = 9.f * (n - 1) / 2.f;
    p.angleMin = -p.angleMax;
    p.scaleMin = p.scaleMax = 1;
    const ValidSets v = valid(d, p);
    ASSERT_EQ(v.sets.size(), static_cast<size_t>(n));
    std::vector<CompiPeaksPtr> a(v.sets), b(d.compiPeaksVec.begin(), d.compiPeaksVec.begin() + n);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << n;
    EXPECT_EQ(v.at.size(), static_cast<size_t>(n));
  }
}

TEST(ValidCompiPeaks, CountsRoundHalvesToEvenAndScalesFollowTheAngles) {
  PeakPatternDescriptor d = gridDescriptor(12, 5);  // step 30
  PeakPatternParamPack p;
  p.angleMin = -15;
  p.angleMax = 15;  // 15 / 30 = 0.5 -> 0 -> 1 angle
  p.scaleMin = 0.75f;
  p.scaleMax = 1.25f;  // 0.25 / 0.25 = 1 -> 3 scales
  ValidSets v = valid(d, p);
  ASSERT_EQ(v.sets.size(), 3u);
  EXPECT_EQ(v.at, (std::vector<double>{0}));
  EXPECT_EQ(v.sets[0]->scale, 1.f);
  EXPECT_EQ(v.sets[1]->scale, 1.25f);
  EXPECT_EQ(v.sets[2]->scale, 0.75f);
  EXPECT_EQ(v.st[0], 45);  // scale distance 0.25 -> bucket 5
  p.angleMin = -45;
  p.angleMax = 45;  // 1.5 -> 2 -> 5 angles
  v = valid(d, p);
  ASSERT_EQ(v.sets.size(), 15u);
  for (int s = 0; s < 3; ++s)
    for (int a = 0; a < 5; ++a) EXPECT_EQ(v.sets[s * 5 + a]->scale, v.sets[s * 5]->scale);
}

// Measured stop levels replace the self-score tables: an angle is looked up
// at its distance with the instance up to half a scale step off (the whole
// range with one scale), a scale at its distance with the instance turned
// anywhere in the angle range.
TEST(ValidCompiPeaks, MeasuredStopLevelsByAngleAndScaleDistance) {
  PeakPatternDescriptor d = gridDescriptor(8, 5);  // 9 angles of 45 degrees, 5 scales of 0.25
  for (int j = 0; j < PeakPatternDescriptor::kCoarseStopAngles; ++j)
    for (int k = 0; k < PeakPatternDescriptor::kCoarseStopScales; ++k) d.coarseStopThres.push_back(1000.0 - 20 * j - k);
  ASSERT_TRUE(hasCoarseStopLevels(d));
  EXPECT_EQ(getCoarseStopLevel(d, 7.f, 0.07f), 1000 - 20 * 2 - 2);
  EXPECT_EQ(getCoarseStopLevel(d, 400.f, 3.f), 1000 - 20 * 36 - 10);  // beyond the table: its last bucket
  EXPECT_EQ(getCoarseStopLevel(d, NAN, NAN), 1000 - 20 * 36 - 10);
  PeakPatternParamPack p;
  p.angleMin = -180;
  p.angleMax = 180;
  p.scaleMin = 0.5f;
  p.scaleMax = 1.5f;
  ValidSets v = valid(d, p);
  ASSERT_EQ(v.sets.size(), 45u);
  // Half a scale step, 0.125 -> bucket 3; the whole turn -> bucket 36.
  EXPECT_EQ(v.at[0], 1000 - 20 * 36 - 3);
  EXPECT_EQ(v.at[1], 1000 - 20 * 18 - 3);  // set +180 against its ends 0 and 180
  EXPECT_EQ(v.st[0], 1000 - 20 * 36 - 10);  // scale range 0.5 -> bucket 10
  EXPECT_EQ(v.st[1], 1000 - 20 * 36 - 5);   // set 1.5 against its ends 1 and 1.5
  p.scaleMin = p.scaleMax = 1;
  p.angleMin = -30;
  p.angleMax = 30;  // 30 / 45 -> 1 -> 3 angles
  v = valid(d, p);
  ASSERT_EQ(v.sets.size(), 3u);
  EXPECT_EQ(v.at[0], 1000 - 20 * 6);  // one scale and no range: bucket 0
  p.scaleMin = 0.92f;
  p.scaleMax = 1.08f;  // one scale standing for the whole range -> bucket 2
  v = valid(d, p);
  EXPECT_EQ(v.at[0], 1000 - 20 * 6 - 2);
  d.coarseStopThres.pop_back();  // not the full table: the self-score tables serve
  EXPECT_FALSE(hasCoarseStopLevels(d));
  v = valid(d, p);
  EXPECT_EQ(v.at[0], 100 - 6);
}

// The farthest any angle of a whole turn lies from the given ones, on a
// quarter-degree grid.
double turnCoverage(const std::vector<float>& angles) {
  double cover = 0;
  for (double t = -180; t < 180; t += 0.25) {
    double d = 360;
    for (float a : angles) {
      double g = std::fmod(std::fabs(t - a), 360.0);
      d = std::min(d, std::min(g, 360 - g));
    }
    cover = std::max(cover, d);
  }
  return cover;
}

// Over a whole turn the angles are bisected by their values whatever their
// count (the sets lie 0, +1, -1, +2, -2, ... steps from the nominal one),
// and each check point stops at the level of the farthest an instance may
// lie from the angles visited so far: 13 angles of 30 degrees are within
// 30 of every turn after 9 of them.
TEST(ValidCompiPeaks, CheckPointsStopAtTheLevelOfTheTurnsCoverage) {
  for (int count : {8, 10, 12, 16}) {
    PeakPatternDescriptor d = gridDescriptor(count, 1);
    for (int j = 0; j < PeakPatternDescriptor::kCoarseStopAngles; ++j)
      for (int k = 0; k < PeakPatternDescriptor::kCoarseStopScales; ++k)
        d.coarseStopThres.push_back(1000.0 - 20 * j - k);
    PeakPatternParamPack p;
    p.angleMin = -180;
    p.angleMax = 180;
    p.scaleMin = p.scaleMax = 1;
    const ValidSets v = valid(d, p);
    ASSERT_EQ(v.sets.size(), static_cast<size_t>(count + 1));
    std::vector<float> seen;
    for (size_t k = 0; k < v.sets.size(); ++k) {
      seen.push_back(v.sets[k]->angle);
      if (!v.ac[k]) continue;
      const double cover = turnCoverage(seen);
      EXPECT_EQ(v.at[k], getCoarseStopLevel(d, static_cast<float>(cover), 0.f)) << count << " angles, check " << k;
      if (k == 8) {
        EXPECT_LE(cover, 2 * 180.0 / count + 1e-9) << count;
      }
    }
  }
}

// With measured levels a scale check point stops at the level of how far
// the angles of the visited scales went: all of them leave a turned
// instance within half a compiled step, the nominal set alone anywhere.
TEST(ValidCompiPeaks, ScaleCheckPointsStopByHowFarTheAnglesWent) {
  PeakPatternDescriptor d = gridDescriptor(12, 7);  // 13 angles of 30 degrees, scales 1 +- k / 6
  for (int j = 0; j < PeakPatternDescriptor::kCoarseStopAngles; ++j)
    for (int k = 0; k < PeakPatternDescriptor::kCoarseStopScales; ++k) d.coarseStopThres.push_back(1000.0 - 20 * j - k);
  PeakPatternParamPack p;
  p.angleMin = -180;
  p.angleMax = 180;
  p.scaleMin = 0.9f;
  p.scaleMax = 1.1f;
  CoarseSetLists lists;
  makeCoarseSetLists(d, p, lists);
  ASSERT_EQ(lists.angleCount, 13);
  ASSERT_EQ(lists.scaleCount, 3);
  ASSERT_EQ(lists.scaleStopByAngleEnd.size(), 39u);
  // The nominal scale stands for 0.9 .. 1.1: 10 percent (not 11 for the
  // float bounds' rounding).
  EXPECT_EQ(lists.scaleStopByAngleEnd[12], getCoarseStopLevel(d, 15.f, 0.1f - 1e-4f));
  EXPECT_EQ(lists.scaleStopByAngleEnd[12], 1000 - 20 * 3 - 2);
  EXPECT_EQ(lists.scaleStopByAngleEnd[0], 1000 - 20 * 36 - 2);  // the nominal set alone
  EXPECT_EQ(lists.scaleStopByAngleEnd[4], 1000 - 20 * 9 - 2);   // 0, 180, +-90: within 45
  // The self-score tables keep the plain scale thresholds.
  d.coarseStopThres.clear();
  makeCoarseSetLists(d, p, lists);
  EXPECT_TRUE(lists.scaleStopByAngleEnd.empty());
}

TEST(ValidCompiPeaks, UnusablePacksStayInsideTheTables) {
  ReportCapture cap;
  const PeakPatternDescriptor d = gridDescriptor(8, 5);
  struct Range {
    float a0, a1, s0, s1;
  };
  for (const Range& r : {Range{-200, 200, 1, 1}, Range{-15, 15, 0.2f, 1.8f}, Range{10, -10, 1, 1},
                         Range{-200, -190, 1.5f, 0.5f}, Range{NAN, NAN, NAN, NAN}}) {
    PeakPatternParamPack p;
    p.angleMin = r.a0;
    p.angleMax = r.a1;
    p.scaleMin = r.s0;
    p.scaleMax = r.s1;
    const ValidSets v = valid(d, p);
    ASSERT_FALSE(v.sets.empty());
    EXPECT_EQ(v.sets.size(), v.at.size() * v.st.size());
    for (const CompiPeaksPtr& s : v.sets) EXPECT_TRUE(s);
  }
  PeakPatternDescriptor empty;
  PeakPatternParamPack p;
  const ValidSets v = valid(empty, p);
  EXPECT_TRUE(v.sets.empty());
}

// Hand-made grids for the extraction.
struct Extract : ::testing::Test {
  PeakPatternDescriptor d = gridDescriptor(8, 5);
  std::vector<CompiPeaksPtr> sets;
  PeakPatternParamPack pack;
  OptData data;
  cv::Mat scores, idx, visit;
  std::vector<CoarseResult> results;
  void SetUp() override {
    sets = {d.compiPeaksVec[0], d.compiPeaksVec[1], d.compiPeaksVec[2]};
    pack.coarseStepX = 4;
    pack.coarseStepY = 3;
    scores = cv::Mat::zeros(7, 8, CV_64F);
    idx = cv::Mat::zeros(7, 8, CV_8U);
    visit = cv::Mat(21, 32, CV_8U, cv::Scalar(255));
  }
  void fill(double v) {
    scores.setTo(v);
  }
  void run(float thr, int maxCount) {
    extractCoarseResults(scores, idx, sets, data, visit, results, pack, thr, maxCount);
  }
};

TEST_F(Extract, TiesWithLeftOrUpperNeighbourCountOthersDoNot) {
  fill(1);
  scores.at<double>(2, 2) = 10;
  scores.at<double>(2, 1) = 10;  // left tie: (2, 2) is the maximum
  scores.at<double>(4, 5) = 10;
  scores.at<double>(4, 6) = 10;  // right tie: (4, 6) is the maximum
  scores.at<double>(5, 3) = 10;
  scores.at<double>(4, 3) = 10;  // upper tie: (5, 3) is the maximum
  idx.at<uchar>(2, 2) = 1;
  idx.at<uchar>(4, 6) = 2;
  run(5, 10);
  std::vector<std::pair<double, double>> got;
  for (const CoarseResult& r : results) got.emplace_back(r.x[0], r.x[1]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{8, 6}, {12, 15}, {24, 12}}));
  for (const CoarseResult& r : results) {
    ASSERT_EQ(r.x.size(), 4u);
    EXPECT_EQ(r.score, 10);
    if (r.x[0] == 8) {
      EXPECT_EQ(r.x[2], sets[1]->angle);
    }
    if (r.x[0] == 24) {
      EXPECT_EQ(r.x[2], sets[2]->angle);
    }
  }
}

TEST_F(Extract, BordersAndUnvisitedNeighboursAreNeverCandidates) {
  fill(1);
  scores.at<double>(0, 3) = 10;  // border rows and columns
  scores.at<double>(6, 3) = 10;
  scores.at<double>(3, 0) = 10;
  scores.at<double>(3, 7) = 10;
  scores.at<double>(3, 3) = 10;  // three unvisited neighbours
  scores.at<double>(3, 2) = 0;
  scores.at<double>(3, 4) = 0;
  scores.at<double>(2, 3) = 0;
  run(5, 10);
  EXPECT_TRUE(results.empty());
  scores.at<double>(2, 3) = 1;  // two unvisited: a candidate
  run(5, 10);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].x[0], 12);
  EXPECT_EQ(results[0].x[1], 9);
  EXPECT_EQ(results[0].x[3], 1);
}

// The waiting list fills places for two more instances than asked for.
TEST_F(Extract, WaitingListFillsUpToMaxCountBestFirst) {
  fill(1);
  scores.at<double>(1, 1) = 6;
  scores.at<double>(1, 4) = 8;
  scores.at<double>(4, 2) = 7;
  scores.at<double>(4, 5) = 4;  // below half the threshold
  scores.at<double>(5, 6) = 12;
  run(10, 1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].score, 12);
  EXPECT_EQ(results[1].score, 8);
  EXPECT_EQ(results[2].score, 7);
  results.clear();
  run(10, 10);
  ASSERT_EQ(results.size(), 4u);  // all three waiting entries
  std::vector<double> s;
  for (auto& r : results) s.push_back(r.score);
  EXPECT_EQ(std::set<double>(s.begin() + 1, s.end()), (std::set<double>{6, 7, 8}));
}

TEST_F(Extract, LaterSweepsExtractOnlyWhereTheirVisitMapAllows) {
  fill(1);
  scores.at<double>(2, 2) = 10;
  scores.at<double>(4, 5) = 10;
  visit.setTo(0);
  visit.at<uchar>(4 * 3, 5 * 4) = 255;
  run(5, 10);  // first sweep: no mask test
  EXPECT_EQ(results.size(), 2u);
  run(5, 10);  // with candidates present, only (5, 4) passes the mask
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].x[0], 20);
  EXPECT_EQ(results[2].x[1], 12);
}

// With the descriptor known, the fill counts places: two maxima of one
// instance (each inside the other's footprint) hold one place, and the
// best waiting maxima elsewhere take the other two (one asked for, two
// spare).
TEST_F(Extract, NeighbouringMaximaHoldOnePlace) {
  fill(1);
  scores.at<double>(2, 2) = 12;  // (8, 6)
  scores.at<double>(4, 2) = 11;  // (8, 12): the same instance
  scores.at<double>(5, 6) = 7;   // (24, 15): waiting, elsewhere
  scores.at<double>(1, 6) = 6;   // (24, 3): waiting, elsewhere
  d.w = 16;
  d.h = 16;
  pack.overlapRatio = 0.5f;  // footprints 14 x 14
  data.pDesc = &d;
  run(10, 1);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2].score, 7);
  EXPECT_EQ(results[2].x[0], 24);
  EXPECT_EQ(results[3].score, 6);
  // Without the descriptor the two maxima hold two of the three places.
  results.clear();
  data.pDesc = nullptr;
  run(10, 1);
  EXPECT_EQ(results.size(), 3u);
}

// A place's further maxima are alternatives of other sets: a weaker
// maximum at a compiled turn or scale the place does not hold goes before
// stronger ones of its own set (a long part's footprint holds its
// neighbours' maxima too, and the instance's own set may score least); the
// place's own set fills the slots left, three further maxima in all.
TEST_F(Extract, APlaceTakesOtherSetsBeforeItsOwn) {
  fill(1);
  scores.at<double>(3, 3) = 18;  // (12, 9): opens the place, set 0
  scores.at<double>(1, 1) = 16;  // (4, 3): in its footprint, set 0
  scores.at<double>(1, 5) = 15;  // (20, 3): in its footprint, set 0
  scores.at<double>(5, 1) = 14;  // (4, 15): in its footprint, set 0
  scores.at<double>(5, 3) = 12;  // (12, 15): in its footprint, set 1
  idx.at<uchar>(5, 3) = 1;
  ASSERT_NE(sets[1]->angle, sets[0]->angle);
  d.w = 24;
  d.h = 24;
  pack.overlapRatio = 0.5f;  // footprints 22 x 22
  data.pDesc = &d;
  auto scoresOf = [&] {
    std::set<double> got;
    for (const CoarseResult& r : results) got.insert(r.score);
    return got;
  };
  run(20, 1);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(scoresOf(), (std::set<double>{18, 16, 15, 12}));
  // Another scale at the same turn is another set too; with every maximum
  // of one set, the three best further maxima.
  const int angles = 2 * (d.compiAngleCount / 2) + 1;
  sets.push_back(d.compiPeaksVec[static_cast<size_t>(angles)]);  // angle 0, the next scale
  ASSERT_EQ(sets[3]->angle, sets[0]->angle);
  ASSERT_NE(sets[3]->scale, sets[0]->scale);
  for (uchar set : {0, 3}) {
    idx.at<uchar>(5, 3) = set;
    results.clear();
    run(20, 1);
    EXPECT_EQ(scoresOf(), set == 3 ? (std::set<double>{18, 16, 15, 12}) : (std::set<double>{18, 16, 15, 14}))
        << "set " << int(set);
  }
}

}  // namespace
