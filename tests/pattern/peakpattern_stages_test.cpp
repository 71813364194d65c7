// The search stages on drawn scenes: score finalisation with the grey-value
// check, the coarse sweep, the fine search of batches (indicated angles, the
// clamp at a near-full range) and results independent of the thread count.
#include "peakpattern_stages.h"

#include "geomhelpers.h"
#include "peakpattern_score.h"
#include "peaktrain.h"
#include "reportcapture.h"
#include "stagesfixture.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace {

using patterndraw::ScenePose;

struct StageRun {
  OptData data;
  std::vector<CoarseResult> coarse;
  std::vector<FineResult> fine;
};

void runStages(PeakPatternDescriptor& d, const cv::Mat& img, const PeakPatternParamPack& pack, int maxCount,
               StageRun& run) {
  prepareSearchData(run.data, img, d, pack, nullptr);
  if (pack.useCache) fillCompiCache(d, pack);
  coarseSearch(d, run.data, getVisitMap(run.data, 0), pack, run.coarse, maxCount);
  std::list<CoarseBatch> batches;
  makeCoarseBatches(run.coarse, batches, static_cast<int>(run.coarse.size()), 0);
  for (CoarseBatch& b : batches) {
    b.isVisited = true;
    fineSearch(d, run.coarse, b, run.data, pack, run.fine);
  }
}

const FineResult* best(const std::vector<FineResult>& v) {
  const FineResult* b = nullptr;
  for (const FineResult& f : v)
    if (!b || f.score > b->score) b = &f;
  return b;
}

double angleGap(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

// A bar symmetric under a half turn about (40, 32), 8 pixels right of the
// template centre, with a dark notch near its right end that tells the two
// half-turn poses apart. Turned by 180 about the centre, the bar matches
// itself 16 pixels to the right: offset (16, 0) at angle 180.
cv::Mat offCentreBar() {
  cv::Mat img = patterndraw::brightBlock(cv::Size(64, 64), cv::Rect2d(20, 26, 40, 12), 1.0, 60, 200);
  cv::Mat notch = patterndraw::disc(cv::Size(64, 64), cv::Point2d(52, 32), 3.5, 1.0, 60, 255);
  return cv::min(img, notch);
}

struct Scene : ::testing::Test {
  cv::Mat tmpl = patterndraw::patternTemplate(cv::Size(64, 64));
  PeakPatternDescriptorPtr desc = stagetest::makeDescriptor(tmpl);
  void SetUp() override { cv::setNumThreads(4); }
  void TearDown() override { cv::setNumThreads(-1); }
};

// ---------------------------------------------------------------------------
// Score finalisation

TEST(MixScore, BlendsAndClamps) {
  EXPECT_DOUBLE_EQ(mixScore(60, 100, 0.5), 80);
  EXPECT_DOUBLE_EQ(mixScore(60, 90, 0.5), 75);
  EXPECT_DOUBLE_EQ(mixScore(30, 100, 0.5), 65);
  EXPECT_DOUBLE_EQ(mixScore(90, 150, 1), 100);
  EXPECT_DOUBLE_EQ(mixScore(10, -50, 1), 0);
  EXPECT_DOUBLE_EQ(mixScore(120, 50, 0), 100);
}

TEST_F(Scene, FinalScoreOfTheTemplateAtItsOwnPose) {
  OptData data;
  PeakPatternParamPack pack = stagetest::makePack(0, 0);
  prepareSearchData(data, tmpl, *desc, pack, nullptr);
  for (bool ignoreMissing : {true, false}) {
    pack.ignoreMissing = ignoreMissing;
    FineResult pose;
    pose.x = {32, 32, 0, 1};
    finalizeScore(pose, data, pack, 50, 0.5, 0, 0, 0.85, 150);
    EXPECT_GT(pose.score, 95);
    EXPECT_LE(pose.score, 100.0001);
    EXPECT_GT(pose.matchRatio, 0.95f);
    // The offsets move every lookup: the same pose scored from (22, 27).
    FineResult shifted;
    shifted.x = {22, 27, 0, 1};
    finalizeScore(shifted, data, pack, 50, 0.5, 10, 5, 0.85, 150);
    EXPECT_DOUBLE_EQ(shifted.score, pose.score);
  }
  // A minimum match ratio above the pose's gives 0.
  FineResult pose;
  pose.x = {32, 32, 0, 1};
  finalizeScore(pose, data, pack, 50, 1.5, 0, 0, 0.85, 150);
  EXPECT_EQ(pose.score, 0);
}

TEST_F(Scene, GreyValueCheckBlendsTheCorrelationOfTheRegion) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl, {ScenePose{90, 70, 0, 1}});
  OptData data;
  PeakPatternParamPack pack = stagetest::makePack(0, 0);
  prepareSearchData(data, scene, *desc, pack, nullptr);
  FineResult plain;
  plain.x = {90, 70, 0, 1};
  finalizeScore(plain, data, pack, 50, 0, 0, 0, 0.85, 150);
  ASSERT_GT(plain.score, 80);

  // Oracle: the template against the same-sized crop under the pose.
  cv::Mat ncc;
  cv::matchTemplate(scene(cv::Rect(58, 38, 64, 64)), tmpl, ncc, cv::TM_CCOEFF_NORMED);
  pack.grayValueWeight = 0.5f;
  FineResult mixed;
  mixed.x = plain.x;
  finalizeScore(mixed, data, pack, 50, 0, 0, 0, 0.85, 150);
  EXPECT_NEAR(mixed.score, mixScore(plain.score, ncc.at<float>(0, 0) * 100.0, 0.5), 0.5);

  // Shifted by 6 pixels the correlation drops and so does the blend.
  FineResult off;
  off.x = {96, 70, 0, 1};
  finalizeScore(off, data, pack, 0, 0, 0, 0, 0.85, 150);
  cv::matchTemplate(scene(cv::Rect(64, 38, 64, 64)), tmpl, ncc, cv::TM_CCOEFF_NORMED);
  FineResult offPlain = off;
  PeakPatternParamPack noGrey = pack;
  noGrey.grayValueWeight = 0;
  finalizeScore(offPlain, data, noGrey, 0, 0, 0, 0, 0.85, 150);
  EXPECT_NEAR(off.score, mixScore(offPlain.score, ncc.at<float>(0, 0) * 100.0, 0.5), 1.0);
}

TEST_F(Scene, NoCorrelationWhenEvenAPerfectMatchCannotReachTheThreshold) {
  ReportCapture cap;
  OptData data;
  PeakPatternParamPack pack = stagetest::makePack(0, 0);
  prepareSearchData(data, tmpl, *desc, pack, nullptr);
  pack.grayValueWeight = 0.5f;
  // A template image of another type would be reported if it were used.
  PeakPatternDescriptor& d = *desc;
  d.tempImg.convertTo(d.tempImg, CV_16U);
  FineResult pose;
  pose.x = {40, 32, 0, 1};  // 8 pixels off: a low peak score
  finalizeScore(pose, data, pack, 100, 0, 0, 0, 0.85, 150);
  EXPECT_EQ(pose.score, 0);
  EXPECT_TRUE(cap.empty());
  // With a reachable threshold the check runs, is refused, and the peak
  // score stands.
  pose.x = {32, 32, 0, 1};
  finalizeScore(pose, data, pack, 50, 0, 0, 0, 0.85, 150);
  EXPECT_GT(pose.score, 95);
  EXPECT_TRUE(cap.contains("types differ"));
  // No template image: no check at all.
  d.tempImg.release();
  cap.clear();
  finalizeScore(pose, data, pack, 50, 0, 0, 0, 0.85, 150);
  EXPECT_GT(pose.score, 95);
  EXPECT_TRUE(cap.empty());
}

TEST_F(Scene, MaskedTemplateRescalesTheCorrelationByTheMaskRatio) {
  cv::Mat mask(64, 64, CV_8U, cv::Scalar(255));
  mask(cv::Rect(0, 0, 64, 16)).setTo(0);
  desc->tempMask = mask;
  desc->maskRatio = 0.25f;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl, {ScenePose{90, 70, 0, 1}});
  OptData data;
  PeakPatternParamPack pack = stagetest::makePack(0, 0);
  prepareSearchData(data, scene, *desc, pack, nullptr);
  FineResult plain;
  plain.x = {90, 70, 0, 1};
  finalizeScore(plain, data, pack, 0, 0, 0, 0, 0.85, 150);
  pack.grayValueWeight = 1.f;
  FineResult pose = plain;
  finalizeScore(pose, data, pack, 0, 0, 0, 0, 0.85, 150);
  // Oracle: masked template against the masked crop, then (ncc - r) / (1 - r).
  cv::Mat crop = scene(cv::Rect(58, 38, 64, 64)).clone(), mt, ncc;
  cv::bitwise_and(crop, mask, crop);
  cv::bitwise_and(tmpl, mask, mt);
  cv::matchTemplate(crop, mt, ncc, cv::TM_CCOEFF_NORMED);
  EXPECT_NEAR(pose.score, 100 * (ncc.at<float>(0, 0) - 0.25) / 0.75, 1.0);
  EXPECT_FALSE(desc->maskedTempImg.empty());
  // A region that correlates exactly at the mask ratio scores 0: the blend
  // then is 0 whatever the peak score.
  EXPECT_DOUBLE_EQ(mixScore(plain.score, 100 * (0.25 - 0.25) / 0.75, 1.0), 0);
}

TEST_F(Scene, PoseHalfOffTheImageScoresWithoutAnException) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl, {ScenePose{10, 150, 30, 1.2}});
  OptData data;
  PeakPatternParamPack pack = stagetest::makePack(0, 0);
  pack.grayValueWeight = 0.5f;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  for (double x : {-40.0, 0.0, 10.0, 195.0, 260.0}) {
    FineResult pose;
    pose.x = {x, 150, 30, 1.2};
    EXPECT_NO_THROW(finalizeScore(pose, data, pack, 0, 0, 0, 0, 0.85, 150));
    EXPECT_GE(pose.score, 0);
    EXPECT_LE(pose.score, 100);
  }
}

// ---------------------------------------------------------------------------
// Coarse and fine search

TEST_F(Scene, FindsAPastedTemplate) {
  const ScenePose truth{150.3, 110.6, 7, 1};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl, {truth});
  for (bool bias : {false, true}) {
    PeakPatternParamPack pack = stagetest::makePack(15, 0);
    pack.bias = bias;
    StageRun run;
    runStages(*desc, scene, pack, 3, run);
    ASSERT_FALSE(run.coarse.empty());
    const FineResult* b = best(run.fine);
    ASSERT_TRUE(b) << bias;
    EXPECT_NEAR(b->x[0], truth.x, 1.0) << bias;
    EXPECT_NEAR(b->x[1], truth.y, 1.0) << bias;
    EXPECT_NEAR(b->x[2], truth.angle, 1.5) << bias;
    EXPECT_GT(b->score, 80);
    EXPECT_GE(b->matchRatio, 0.5f);
  }
}

// A clean instance turned by a quarter turn, visited at its centre with the
// sets of angles 0, 90 and -90 and a check point after the nominal set: the
// nominal set scores little there. The visit goes on to the matching set as
// long as the nominal score reaches half the stop threshold, and stops below
// that.
TEST_F(Scene, CoarseVisitStopsOnlyBelowHalfTheStopThreshold) {
  const ScenePose truth{150, 110, 90, 1};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl, {truth});
  const PeakPatternParamPack pack = stagetest::makePack(180, 0);
  OptData data;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  CoarseSetLists lists;
  for (float a : {0.f, 90.f, -90.f}) lists.sets.push_back(compilePeaks(*desc, a, 1.f));
  lists.angleCount = 3;
  lists.scaleCount = 1;
  lists.angleStopCheckPoints = {true, false, false};
  lists.scaleStopCheckPoints = {false};
  lists.scaleStopThresholds = {0.0};
  const int x = 150, y = 110;
  const double nominal = coarseRampScore(*lists.sets[0], x, y, data);
  const double turned = coarseRampScore(*lists.sets[1], x, y, data);
  ASSERT_GT(nominal, 0);
  ASSERT_GT(turned, 2 * nominal);
  ASSERT_GT(turned, coarseRampScore(*lists.sets[2], x, y, data));

  for (double ratio : {1.5, 2.0}) {
    lists.angleStopThresholds = {ratio * nominal, 0.0, 0.0};
    double score = 0;
    uchar idx = 9;
    visitCoarse(lists, CoarseRampScorer(data), x, y, score, idx);
    EXPECT_EQ(score, turned) << ratio;
    EXPECT_EQ(idx, 1) << ratio;
  }
  lists.angleStopThresholds = {2.5 * nominal, 0.0, 0.0};
  double score = 0;
  uchar idx = 9;
  visitCoarse(lists, CoarseRampScorer(data), x, y, score, idx);
  EXPECT_EQ(score, nominal);
  EXPECT_EQ(idx, 0);
}

// An instance turned by 90 and scaled by 1.1, visited with the sets of 0
// and 90 degrees at scale 1 and of 90 and 0 at scale 1.1: a scale check
// point takes the level of how far the angles of the visited scales went.
// All of them: the level for a turned instance within their reach; the
// nominal one only (the angles stopped there): the level for an instance
// turned anywhere. The visit stops where that level is above its score.
TEST_F(Scene, ScaleCheckPointTakesTheLevelOfHowFarTheAnglesWent) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl, {ScenePose{150, 110, 90, 1.1}});
  const PeakPatternParamPack pack = stagetest::makePack(180, 0.1f);
  OptData data;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  CoarseSetLists lists;
  lists.sets = {compilePeaks(*desc, 0.f, 1.f), compilePeaks(*desc, 90.f, 1.f), compilePeaks(*desc, 90.f, 1.1f),
                compilePeaks(*desc, 0.f, 1.1f)};
  lists.angleCount = 2;
  lists.scaleCount = 2;
  lists.angleStopFactor = 1;
  lists.angleStopCheckPoints = {true, false};
  lists.scaleStopCheckPoints = {true, false};
  lists.scaleStopThresholds = {0.0, 0.0};
  const int x = 150, y = 110;
  std::vector<double> v;
  for (const CompiPeaksPtr& set : lists.sets) v.push_back(coarseRampScore(*set, x, y, data));
  const double angleStop = 2 * v[0] + 1;  // stops the angles after the nominal set
  ASSERT_GT(v[1], angleStop);
  ASSERT_GT(v[2], v[1]);  // the matching set
  ASSERT_GT(v[2], v[3]);
  struct Case {
    double angleStop;
    double afterNominal, afterBoth;  // the scale levels when the angles went to 0, to 1
    double score;
    int idx;
  };
  const double big = 10 * v[2];
  const Case cases[] = {
      {0, 0, big, v[1], 1},  // the angles went on: the level for a turned instance stops
      {0, big, 0, v[2], 2},  // that level below the score: the next scale
      {angleStop, 0, big, v[2], 2},  // the angles stopped: the level for any turn, here 0
      {angleStop, big, 0, v[0], 0},
  };
  for (const Case& c : cases) {
    lists.angleStopThresholds = {c.angleStop, 0.0};
    lists.scaleStopByAngleEnd = {c.afterNominal, c.afterBoth, 0.0, 0.0};
    double score = 0;
    uchar idx = 9;
    visitCoarse(lists, CoarseRampScorer(data), x, y, score, idx);
    EXPECT_EQ(score, c.score) << c.angleStop << " " << c.afterNominal << " " << c.afterBoth;
    EXPECT_EQ(idx, c.idx);
  }
}

// Candidates at one pose are searched once: a batch holding a candidate
// twice gives what searching each candidate on its own gives.
TEST_F(Scene, CandidatesOfOnePoseGiveWhatEachGivesAlone) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl, {ScenePose{150, 110, 7, 1}});
  const PeakPatternParamPack pack = stagetest::makePack(15, 0.1f);
  OptData data;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  fillCompiCache(*desc, pack);
  std::vector<CoarseResult> coarse(3);
  coarse[0].x = {150, 110, 0, 1};
  coarse[1].x = {152, 110, 0, 1};
  coarse[2].x = coarse[0].x;
  for (CoarseResult& c : coarse) c.score = 50;
  CoarseBatch batch;
  batch.resultIdxs = {0, 1, 2};
  std::vector<FineResult> fine, cands;
  fineSearch(*desc, coarse, batch, data, pack, fine, &cands);
  std::vector<FineResult> alone, aloneCands;
  for (int i : {0, 1, 2}) {
    CoarseBatch one;
    one.resultIdxs = {i};
    std::vector<FineResult> c;
    fineSearch(*desc, coarse, one, data, pack, alone, &c);
    aloneCands.insert(aloneCands.end(), c.begin(), c.end());
  }
  ASSERT_EQ(fine.size(), 3u);
  ASSERT_EQ(fine.size(), alone.size());
  ASSERT_EQ(cands.size(), aloneCands.size());
  for (size_t i = 0; i < fine.size(); ++i) {
    EXPECT_EQ(fine[i].x, alone[i].x);
    EXPECT_EQ(fine[i].score, alone[i].score);
    EXPECT_EQ(cands[i].x, aloneCands[i].x);
  }
  EXPECT_EQ(fine[0].x, fine[2].x);
}

// The fine search reads the hit score from the pair map as from the two
// Sobel maps: the same candidates bit for bit, and the same count of the
// hit scores its climbs computed.
TEST_F(Scene, FineSearchOnThePairMapGivesWhatItGivesWithout) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl,
                                                  {ScenePose{150, 110, 7, 1}, ScenePose{80, 70, -10, 1.05}});
  const PeakPatternParamPack pack = stagetest::makePack(15, 0.1f);
  OptData plain, packed;
  prepareSearchData(plain, scene, *desc, pack, nullptr);
  prepareSearchData(packed, scene, *desc, pack, nullptr);
  computeHitPairs(packed);
  ASSERT_TRUE(packed.hitPairsReady);
  fillCompiCache(*desc, pack);
  std::vector<CoarseResult> coarse(3);
  coarse[0].x = {148, 112, 0, 1};
  coarse[1].x = {82, 69, -6, 1};
  coarse[2].x = {230, 40, 10, 0.95};  // no instance there
  for (CoarseResult& c : coarse) c.score = 50;
  CoarseBatch batch;
  batch.resultIdxs = {0, 1, 2};
  std::vector<FineResult> finePlain, finePacked, candsPlain, candsPacked;
  long long evalsPlain = 0, evalsPacked = 0;
  fineSearch(*desc, coarse, batch, plain, pack, finePlain, &candsPlain, false, &evalsPlain);
  fineSearch(*desc, coarse, batch, packed, pack, finePacked, &candsPacked, false, &evalsPacked);
  EXPECT_GT(evalsPlain, 0);
  EXPECT_EQ(evalsPlain, evalsPacked);
  ASSERT_EQ(candsPlain.size(), candsPacked.size());
  for (size_t i = 0; i < candsPlain.size(); ++i) {
    EXPECT_EQ(candsPlain[i].x, candsPacked[i].x) << i;
    EXPECT_EQ(candsPlain[i].score, candsPacked[i].score) << i;
  }
  ASSERT_EQ(finePlain.size(), finePacked.size());
  EXPECT_GE(finePlain.size(), 2u);
}

// The grid pose search gives what climbing every node of the grid gives.
TEST_F(Scene, GridPoseSearchAsEveryNodeClimbed) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl, {ScenePose{150.3, 109.6, 8.6, 1.06}});
  const PeakPatternParamPack pack = stagetest::makePack(15, 0.1f);
  OptData data;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  fillCompiCache(*desc, pack);
  const PeakPatternDescriptor& d = *desc;
  const PoseNodeEval climb = [&](double a, double s, double& x, double& y) {
    return hillClimb(getCompiPeaks(true, d, static_cast<float>(a), static_cast<float>(s)), data, x, y);
  };
  for (const cv::Point2d& start : {cv::Point2d(150, 110), cv::Point2d(147, 112)}) {
    const std::vector<double> lower{start.x - 4, start.y - 4, -12, 0.92}, upper{start.x + 4, start.y + 4, 14, 1.1};
    FineResult a, b;
    a.x = b.x = {start.x, start.y, 0, 1};
    searchPoseGrid(lower, upper, data, a);
    searchPoseGridEval(lower, upper, d.fineAStep, d.fineSStep, climb, b);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.score, b.score);
    EXPECT_GT(a.score, 0);
  }
}

TEST_F(Scene, NoCandidateOutsideTheImageRectIsSearched) {
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), tmpl, {ScenePose{150, 110, 0, 1}});
  PeakPatternParamPack pack = stagetest::makePack(15, 0);
  OptData data;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  std::vector<CoarseResult> coarse(2);
  coarse[0].x = {2, 3, 0, 1};  // within 0.207 x 64 of the border
  coarse[1].x = {290, 200, 0, 1};
  coarse[0].score = coarse[1].score = 50;
  CoarseBatch batch;
  batch.resultIdxs = {0, 1};
  std::vector<FineResult> fine, cands;
  fineSearch(*desc, coarse, batch, data, pack, fine, &cands);
  EXPECT_TRUE(fine.empty());
  EXPECT_TRUE(cands.empty());
}

TEST_F(Scene, NearFullRangeNeverReturnsAnAngleOutsideIt) {
  // Templates at 180 and at 172: with +-170 neither may come back at its
  // true angle; the boxes stop at 170.
  const cv::Mat scene = patterndraw::patternScene(
      cv::Size(320, 200), tmpl, {ScenePose{90, 100, 180, 1}, ScenePose{230, 100, 172, 1}});
  PeakPatternParamPack pack = stagetest::makePack(170, 0);
  pack.acThres = 20;
  StageRun run;
  runStages(*desc, scene, pack, 10, run);
  ASSERT_FALSE(run.fine.empty());
  for (const FineResult& f : run.fine) {
    EXPECT_GE(f.x[2], -170.0);
    EXPECT_LE(f.x[2], 170.0);
  }
}

// Results of a stage as comparable values.
std::multiset<std::tuple<double, double, double, double, double>> asSet(const std::vector<CoarseResult>& v) {
  std::multiset<std::tuple<double, double, double, double, double>> s;
  for (const CoarseResult& r : v) s.emplace(r.x[0], r.x[1], r.x[2], r.x[3], r.score);
  return s;
}
std::multiset<std::tuple<double, double, double, double, double>> asSet(const std::vector<FineResult>& v) {
  std::multiset<std::tuple<double, double, double, double, double>> s;
  for (const FineResult& r : v) s.emplace(r.x[0], r.x[1], r.x[2], r.x[3], r.score);
  return s;
}

TEST_F(Scene, ParallelResultsDoNotDependOnTheThreadCount) {
  const cv::Mat scene = patterndraw::patternScene(
      cv::Size(360, 260), tmpl,
      {ScenePose{80, 70, 10, 1}, ScenePose{250, 90, -8, 1.04}, ScenePose{170, 190, 3, 0.97}},
      patterndraw::SceneOptions{60, 1, 0, 4, 0, 170, 6, false, 3});
  cv::setNumThreads(8);
  StageRun ref;
  runStages(*desc, scene, stagetest::makePack(12, 0.05f, 1), 10, ref);
  ASSERT_GE(ref.fine.size(), 3u);
  for (int threads : {2, 7}) {
    StageRun run;
    runStages(*desc, scene, stagetest::makePack(12, 0.05f, threads), 10, run);
    EXPECT_EQ(asSet(run.coarse), asSet(ref.coarse)) << threads;
    EXPECT_EQ(asSet(run.fine), asSet(ref.fine)) << threads;
    EXPECT_EQ(cv::countNonZero(run.data.coarseScores != ref.data.coarseScores), 0);
  }
}

TEST(IndicatedAngles, OffsetTurnsWithThePose) {
  cv::setNumThreads(2);
  const cv::Mat tmpl = offCentreBar();
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl);
  d->indicateAngles = {180.f};
  d->indicateOffsets = {cv::Point2f(16.f, 0.f)};
  const ScenePose truth{160, 120, 60, 1};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(320, 240), tmpl, {truth});
  PeakPatternParamPack pack = stagetest::makePack(180, 0);
  OptData data;
  prepareSearchData(data, scene, *d, pack, nullptr);
  fillCompiCache(*d, pack);
  // The coarse candidate sits on the half-turn twin: the pose whose bar
  // covers the true bar, turned by 180 (its notch on the wrong end).
  const double t = truth.angle * CV_PI / 180;
  const cv::Point2d twin(truth.x + 16 * std::cos(t), truth.y + 16 * std::sin(t));
  std::vector<CoarseResult> coarse(1);
  coarse[0].x = {std::round(twin.x), std::round(twin.y), truth.angle - 180, 1};
  coarse[0].score = 100;
  CoarseBatch batch;
  batch.resultIdxs = {0};
  std::vector<FineResult> fine, cands;
  fineSearch(*d, coarse, batch, data, pack, fine, &cands);
  ASSERT_EQ(fine.size(), 1u);
  // The offset measured at angle 0 is turned with the found pose (+x toward
  // +y): twin + R(-120) (16, 0) is the true pose. Turned the other way it
  // would land 2 x 16 x sin(120) = 27.7 pixels away, outside the box.
  EXPECT_NEAR(fine[0].x[0], truth.x, 2.0);
  EXPECT_NEAR(fine[0].x[1], truth.y, 2.0);
  EXPECT_LT(angleGap(fine[0].x[2], truth.angle), 1.5);
  // Without the indication the twin stays.
  d->indicateAngles.clear();
  d->indicateOffsets.clear();
  fine.clear();
  fineSearch(*d, coarse, batch, data, pack, fine, &cands);
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_LT(angleGap(fine[0].x[2], truth.angle - 180), 1.5);
  cv::setNumThreads(-1);
}

TEST(IndicatedAngles, OffsetsShorterThanTheAnglesAreNotRead) {
  cv::setNumThreads(2);
  const cv::Mat tmpl = offCentreBar();
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl);
  d->indicateAngles = {180.f, 90.f, -90.f};
  d->indicateOffsets = {cv::Point2f(16.f, 0.f)};  // one offset for three angles
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl, {ScenePose{100, 80, 0, 1}});
  PeakPatternParamPack pack = stagetest::makePack(180, 0);
  OptData data;
  prepareSearchData(data, scene, *d, pack, nullptr);
  std::vector<CoarseResult> coarse(1);
  coarse[0].x = {100, 80, 0, 1};
  coarse[0].score = 100;
  CoarseBatch batch;
  batch.resultIdxs = {0};
  std::vector<FineResult> fine;
  fineSearch(*d, coarse, batch, data, pack, fine);
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_NEAR(fine[0].x[0], 100, 1.0);
  cv::setNumThreads(-1);
}

TEST(IndicatedAngles, TheBestIndicatedScoreWinsAlsoWhenScoresAreNegative) {
  cv::setNumThreads(2);
  const cv::Mat tmpl = offCentreBar();
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl);
  // Negative indication weights: a good match scores low, every score is
  // at most 0. Three alternatives compete with the found pose.
  for (float& w : d->indicateWeights) w = -std::fabs(w);
  d->buildPeakQuads();
  d->indicateAngles = {180.f, 90.f, -90.f};
  d->indicateOffsets = {cv::Point2f(16.f, 0.f), cv::Point2f(8.f, -8.f), cv::Point2f(8.f, 8.f)};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(240, 200), tmpl, {ScenePose{120, 100, 0, 1}});
  PeakPatternParamPack pack = stagetest::makePack(180, 0);
  pack.acThres = 10;
  OptData data;
  prepareSearchData(data, scene, *d, pack, nullptr);
  std::vector<CoarseResult> coarse(1);
  coarse[0].x = {120, 100, 0, 1};
  coarse[0].score = 100;
  CoarseBatch batch;
  batch.resultIdxs = {0};
  std::vector<FineResult> fine, cands;
  fineSearch(*d, coarse, batch, data, pack, fine, &cands);
  ASSERT_EQ(cands.size(), 1u);

  // The found pose and each searched alternative, scored apart.
  std::vector<double> lower, upper;
  double lc = 0, uc = 0;
  getFineBounds(coarse[0], pack, *d, lower, upper, lc, uc);
  FineResult cur;
  cur.x = coarse[0].x;
  searchPoseGrid(lower, upper, data, cur);
  double bestScore = evalIndicatedScore(cur, data, pack);
  FineResult bestPose = cur;
  const double t = cur.x[2] * CV_PI / 180, c = std::cos(t), s = std::sin(t);
  for (size_t j = 0; j < 3; ++j) {
    FineResult cand = cur;
    const cv::Point2f o = d->indicateOffsets[j];
    cand.x[0] += o.x * c - o.y * s;
    cand.x[1] += o.x * s + o.y * c;
    cand.x[2] = wrapAngle180(static_cast<float>(cur.x[2] + d->indicateAngles[j]));
    getIndicateBounds(cand, pack, *d, lc, uc, lower, upper);
    searchPoseGrid(lower, upper, data, cand);
    const double w = evalIndicatedScore(cand, data, pack);
    EXPECT_LE(w, 0);
    if (w > bestScore) {
      bestScore = w;
      bestPose = cand;
    }
  }
  EXPECT_NEAR(cands[0].x[0], bestPose.x[0], 1e-9);
  EXPECT_NEAR(cands[0].x[1], bestPose.x[1], 1e-9);
  EXPECT_NEAR(cands[0].x[2], bestPose.x[2], 1e-9);
  cv::setNumThreads(-1);
}

TEST_F(Scene, UnusablePacksAreSearchedSafely) {
  ReportCapture cap;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl, {ScenePose{100, 80, 0, 1}});
  struct Range {
    float a0, a1, s0, s1;
  };
  for (const Range& r : {Range{-200, 200, 1, 1}, Range{-10, 10, 0.2f, 1.8f}, Range{10, -10, 1, 1}}) {
    PeakPatternParamPack pack = stagetest::makePack(0, 0);
    pack.angleMin = r.a0;
    pack.angleMax = r.a1;
    pack.scaleMin = r.s0;
    pack.scaleMax = r.s1;
    pack.grayValueWeight = 0.3f;
    StageRun run;
    runStages(*desc, scene, pack, 5, run);
    for (const FineResult& f : run.fine) {
      EXPECT_TRUE(std::isfinite(f.score));
      EXPECT_GE(f.x[3], 0.2 - 1e-6);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// A trained and finalised descriptor

namespace {

TEST(TrainedStages, OwnPoseScoresFullAndAPastedCopyIsFound) {
  cv::setNumThreads(2);
  const cv::Mat tmpl = patterndraw::patternTemplate(cv::Size(64, 64));
  PeakPatternDescriptorPtr d = trainPeakPatternDesc(tmpl, 0.5f, nullptr);
  ASSERT_TRUE(d);
  PeakPatternParamPack pack = stagetest::makePack(15, 0.05f);
  pack.coarseStepX = std::min(2, d->maxCoarseStepX);
  pack.coarseStepY = std::min(2, d->maxCoarseStepY);

  // The template at its own pose, in the search level's pixels.
  OptData own;
  prepareSearchData(own, tmpl, *d, pack, nullptr);
  FineResult pose;
  pose.x = {32 * d->sLevel + own.offset.x, 32 * d->sLevel + own.offset.y, 0, 1};
  finalizeScore(pose, own, pack, 50, 0, 0, 0, 0.85, 150);
  EXPECT_GT(pose.score, 90);
  EXPECT_GT(pose.matchRatio, 0.9f);

  const ScenePose truth{140.4, 100.7, -9, 1.03};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(280, 200), tmpl, {truth});
  StageRun run;
  runStages(*d, scene, pack, 2, run);
  const FineResult* b = best(run.fine);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->x[0] / d->sLevel, truth.x, 2.0);
  EXPECT_NEAR(b->x[1] / d->sLevel, truth.y, 2.0);
  EXPECT_LE(angleGap(b->x[2], truth.angle), d->fineAStep + 1.0);  // a fine step; refinement comes later
  EXPECT_GT(b->score, 70);
  cv::setNumThreads(-1);
}

}  // namespace

namespace {

// Without strictScore, a candidate just below the acceptance at the search
// level is kept for the final stage's full-resolution check only when the
// search asks for it, and only down to the strict search's fine threshold.
TEST_F(Scene, ANearMissWaitsForTheFullResolutionCheck) {
  const ScenePose truth{100, 80, 0, 1};
  patterndraw::SceneOptions o;
  o.occlusion = 0.3;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl, {truth}, o);
  PeakPatternParamPack pack = stagetest::makePack(0, 0);
  pack.acThres = 1;
  OptData data;
  prepareSearchData(data, scene, *desc, pack, nullptr);
  fillCompiCache(*desc, pack);
  std::vector<CoarseResult> coarse(1);
  coarse[0].x = {std::round(truth.x * desc->sLevel), std::round(truth.y * desc->sLevel), 0, 1};
  coarse[0].score = 100;
  CoarseBatch batch;
  batch.resultIdxs = {0};
  std::vector<FineResult> fine;
  fineSearch(*desc, coarse, batch, data, pack, fine);
  ASSERT_EQ(fine.size(), 1u);
  const double s = fine[0].score;
  ASSERT_GT(s, 20);
  pack.acThres = static_cast<int>(s) + 5;  // a near miss
  const FineSearchValues v = getFineSearchValues(*desc, pack, cv::Size(data.workCols(), data.workRows()));
  ASSERT_LE(v.fullCheckThres, s);
  fine.clear();
  fineSearch(*desc, coarse, batch, data, pack, fine);
  EXPECT_TRUE(fine.empty());
  fineSearch(*desc, coarse, batch, data, pack, fine, nullptr, true);
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_DOUBLE_EQ(fine[0].score, s);
  // Below the strict fine threshold nothing waits.
  pack.coarseACThres = static_cast<int>(s) + 1;
  fine.clear();
  fineSearch(*desc, coarse, batch, data, pack, fine, nullptr, true);
  EXPECT_TRUE(fine.empty());
}

}  // namespace
