// Final stage of the search: refinement box, merge, strict choice among
// neighbours and optimiser failures, on crafted kept results.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>

#include "detectfixture.h"
#include "peakpattern_final.h"
#include "peakpattern_optdata.h"
#include "peakpattern_stages.h"
#include "reportcapture.h"

using namespace detectfixture;

namespace {

int countLines(const std::string& out, const std::string& prefix) {
  int n = 0;
  size_t pos = 0;
  while ((pos = out.find(prefix, pos)) != std::string::npos) {
    if (pos == 0 || out[pos - 1] == '\n') ++n;
    pos += prefix.size();
  }
  return n;
}

// A clean scene with the pattern at `truth` and a search-level working set
// prepared on it (through a search without the final stage).
struct StageScene {
  patterndraw::ScenePose truth{200.37, 150.62, 12.3, 1.0};
  cv::Mat img;
  PeakPatternDescriptorPtr d;

  StageScene() {
    d = trained();
    img = patterndraw::patternScene(cv::Size(400, 300), tmpl(), {truth});
    if (d) {
      PeakPatternParamPack pack = makeDefaultPeakPack(d.get());
      std::vector<float> scores;
      detectPeakPatterns(img, *d, nullptr, &scores, nullptr, pack, 1);
    }
  }
  // A fine result at the true pose in search-level pixels.
  FineResult atTruth(double score) const {
    FineResult r;
    const OptData& s = *d->searchData;
    r.x = {truth.x * d->sLevel + s.offset.x, truth.y * d->sLevel + s.offset.y, truth.angle, truth.scale};
    r.score = score;
    return r;
  }
};

}  // namespace

TEST(FinalBounds, BoxAroundAPose) {
  PeakPatternDescriptor d, o;
  d.sLevel = 0.5;
  d.fineAStep = 1;
  d.fineSStep = 0.01;
  o.w = 64;
  o.h = 48;
  struct Row {
    float aMin, aMax;
    double angle;
    double lo2, hi2;  // expected angle bounds
  };
  // half = 48 / 2 = 24 px, one search pixel = 2 px: ds = 2 / 24,
  // da = atan(2 / 24) = 4.763642 degrees.
  const double da = 4.763642;
  const Row rows[] = {
      {-15, 15, 10, 10 - da - 1, 15},          // upper above the range: lowered
      {-15, 15, -14, -15, -14 + da + 1},       // lower below: raised
      {-180, 180, 178, 178 - da - 1, 178 + da + 1},  // wrapped value inside: kept
      {-180, 180, -179, -179 - da - 1, -179 + da + 1},
  };
  for (const Row& r : rows) {
    PeakPatternParamPack p;
    p.angleMin = r.aMin;
    p.angleMax = r.aMax;
    p.scaleMin = 0.9f;
    p.scaleMax = 1.1f;
    std::vector<double> lo, hi;
    getFinalBounds({100, 50, r.angle, 1.0}, p, d, o, lo, hi);
    ASSERT_EQ(lo.size(), 4u);
    EXPECT_DOUBLE_EQ(lo[0], 97);
    EXPECT_DOUBLE_EQ(hi[1], 53);
    EXPECT_NEAR(lo[2], r.lo2, 1e-4) << r.angle;
    EXPECT_NEAR(hi[2], r.hi2, 1e-4) << r.angle;
    EXPECT_NEAR(lo[3], 1 - 2.0 / 24 - 0.01, 1e-9);
    EXPECT_NEAR(hi[3], 1 + 2.0 / 24 + 0.01, 1e-9);
  }
  // Scale bounds are cut to the range.
  PeakPatternParamPack p;
  p.scaleMin = 0.99f;
  p.scaleMax = 1.01f;
  std::vector<double> lo, hi;
  getFinalBounds({100, 50, 0, 1.0}, p, d, o, lo, hi);
  EXPECT_DOUBLE_EQ(lo[3], 0.99f);
  EXPECT_DOUBLE_EQ(hi[3], 1.01f);
}

// Merge of a weak result: neighbours within a squared distance of 8 with a
// positive score take part, weighted by score; rejected neighbours (score
// -1) and far ones do not. No optimiser (code 0x11).
TEST(FinalStage, MergeWeighsOnlyCloseNeighboursWithPositiveScores) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  const double sl = sc.d->sLevel;
  struct Row {
    double nbScore;
    double nbDx;  // neighbour offset in x and y, search pixels
    double expectDx;
  };
  const Row rows[] = {
      {-1, 1, 0},                    // rejected neighbour: skipped
      {40, 1, 40.0 / 120},           // (80 x + 40 (x + 1)) / 120
      {40, 2.5, 0},                  // squared distance 12.5 > 8
  };
  for (const Row& r : rows) {
    std::vector<FineResult> fr(2);
    fr[0] = sc.atTruth(80);
    fr[0].nbIdxs = {1};
    fr[1] = sc.atTruth(r.nbScore);
    fr[1].x[0] += r.nbDx;
    fr[1].x[1] += r.nbDx;
    std::vector<int> kept{0};
    std::vector<unsigned char> flags;
    PeakPatternParamPack pack = makeDefaultPeakPack(sc.d.get(), 0x11);
    refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
    ASSERT_EQ(fr[0].finX.size(), 4u);
    const FineResult base = sc.atTruth(80);
    const cv::Point2f off = sc.d->searchData->offset;
    EXPECT_NEAR(fr[0].finX[0], (base.x[0] + r.expectDx - off.x) / sl, 1e-9) << r.nbScore << " " << r.nbDx;
    EXPECT_NEAR(fr[0].finX[1], (base.x[1] + r.expectDx - off.y) / sl, 1e-9);
    EXPECT_NEAR(fr[0].finX[2], sc.truth.angle, 1e-3);
    EXPECT_EQ(fr[0].finScore, 80);
  }
}

// Strict mode: a finalised neighbour replaces the refined pose only when it
// scores better than the refined result itself.
TEST(FinalStage, StrictNeighbourWinsOnlyWithAHigherScore) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  std::vector<FineResult> fr(2);
  fr[0] = sc.atTruth(90);
  fr[0].nbIdxs = {1};
  fr[1] = sc.atTruth(80);
  fr[1].x[0] += 30;
  fr[1].finX = {sc.truth.x + 15, sc.truth.y, 0, 1};
  fr[1].finScore = 75;  // above acThres, below the refined score
  PeakPackSettings s;
  s.strictScore = true;
  PeakPatternParamPack pack = makePeakPack(s, sc.d.get(), 0x23);
  std::vector<int> kept{0};
  std::vector<unsigned char> flags;
  refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(fr[0].finX[0], sc.truth.x, 0.1);
  EXPECT_NEAR(fr[0].finX[1], sc.truth.y, 0.1);
  EXPECT_GT(fr[0].finScore, 85);

  // A neighbour that scores higher than the refined result takes over.
  fr[0] = sc.atTruth(90);
  fr[0].nbIdxs = {1};
  fr[1].finScore = 101;
  refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
  EXPECT_EQ(fr[0].finX, fr[1].finX);
  EXPECT_EQ(fr[0].finScore, 101);
}

// An optimiser failure (an inverted angle range gives invalid bounds)
// prints one "nlopt failed: " line, keeps the pose from before the
// optimiser and finalises the result once.
TEST(FinalStage, OptimiserFailureKeepsThePoseAndIsReportedOnce) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  std::vector<FineResult> fr{sc.atTruth(90)};
  PeakPatternParamPack pack = makeDefaultPeakPack(sc.d.get(), 0x12);
  pack.angleMin = 20;
  pack.angleMax = -20;
  std::vector<int> kept{0};
  std::vector<unsigned char> flags;
  ReportCapture reports;
  testing::internal::CaptureStdout();
  refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
  refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(out, "nlopt failed: "), 1) << out;
  const cv::Point2f off = sc.d->searchData->offset;
  ASSERT_EQ(fr[0].finX.size(), 4u);
  EXPECT_DOUBLE_EQ(fr[0].finX[0], (sc.atTruth(90).x[0] - off.x) / sc.d->sLevel);
  EXPECT_DOUBLE_EQ(fr[0].finX[2], sc.truth.angle);
  EXPECT_EQ(fr[0].finScore, 90);

  // A refinement whose own pose failed is not refined again, even when its
  // score reads as not finalised.
  fr[0].finScore = -HUGE_VAL;
  testing::internal::CaptureStdout();
  refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FinalStage, RefinePoseReportsTheFailureAndLeavesThePose) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  const PeakPatternDescriptor& o = *sc.d->oriDescPtr;
  OptData e;
  e.pDesc = &o;
  prepareFullData(e, sc.img, o);
  PeakPatternParamPack pack = makeDefaultPeakPack(sc.d.get(), 0x12);
  e.pParams = &pack;
  FineResult f;
  f.x = {sc.truth.x + 0.4, sc.truth.y - 0.3, sc.truth.angle, 1.0};
  f.score = 77;
  FineResult before = f;
  EXPECT_TRUE(refinePose(e, f, o, *sc.d, pack));
  EXPECT_NE(f.x, before.x);
  f = before;
  pack.scaleMin = 1.2f;  // above scaleMax: invalid bounds
  ReportCapture reports;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(refinePose(e, f, o, *sc.d, pack));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("nlopt failed: ", 0), 0u) << out;
  EXPECT_EQ(f.x, before.x);
  EXPECT_EQ(f.score, 77);
}

// Strict mode: when the best kept result fails the full-resolution check,
// the freed slot goes to the next accepted result (maxCount 1).
TEST(FinalStage, StrictRemovalRefillsTheFreedSlot) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  std::vector<FineResult> fr(2);
  fr[0] = sc.atTruth(95);  // the best, where there is no pattern
  fr[0].x[0] -= 120 * sc.d->sLevel;
  fr[1] = sc.atTruth(90);
  PeakPackSettings s;
  s.strictScore = true;
  PeakPatternParamPack pack = makePeakPack(s, sc.d.get(), 0x23);
  std::vector<int> order, kept;
  kept.reserve(1);
  suppressOverlaps(*sc.d, fr, 1, kept, pack, order, 0);
  ASSERT_EQ(kept, std::vector<int>{0});
  std::vector<unsigned char> flags;
  EXPECT_EQ(runFinalStage(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags, 1), 1);
  ASSERT_EQ(kept, std::vector<int>{1});
  EXPECT_EQ(fr[0].score, -1);
  EXPECT_GE(fr[1].finScore, 85);
  EXPECT_NEAR(fr[1].finX[0], sc.truth.x, 0.1);
  EXPECT_NEAR(fr[1].finX[1], sc.truth.y, 0.1);

  // Nothing left to take the slot: the stage ends with what it has.
  std::vector<FineResult> one{fr[0]};
  one[0].score = 95;
  one[0].finScore = -1;
  one[0].finX.clear();
  std::vector<int> kept1{0};
  std::vector<unsigned char> flags1;
  EXPECT_EQ(runFinalStage(sc.img, *sc.d, pack, *sc.d->searchData, one, kept1, flags1, 1), 0);
}

// Without strictScore, a result the fine search accepted reports its
// search-level score whatever it scores at full resolution, at any acThres;
// a near miss kept below acThres waits for its full-resolution score, which
// it reports. The instance scores over 90 at full resolution.
TEST(FinalStage, AnAcceptedResultReportsItsSearchLevelScoreAndANearMissItsFullScore) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  struct Row {
    double fine;
    int acThres;
    bool waits;
  };
  for (const Row& row : {Row{45, 40, false}, Row{55, 50, false}, Row{65, 60, false}, Row{75, 70, false},
                         Row{85, 80, false}, Row{60, 70, true}, Row{70, 80, true}}) {
    PeakPatternParamPack pack = makeDefaultPeakPack(sc.d.get(), 0x23);
    pack.acThres = row.acThres;
    std::vector<FineResult> fr{sc.atTruth(row.fine)};
    std::vector<int> kept{0};
    std::vector<unsigned char> flags;
    ASSERT_EQ(runFinalStage(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags, 1), 1) << row.fine;
    EXPECT_NEAR(fr[0].finX[0], sc.truth.x, 0.2) << row.fine;
    if (row.waits)
      EXPECT_GT(fr[0].score, 90) << "fine " << row.fine << " at acThres " << row.acThres;
    else
      EXPECT_EQ(fr[0].score, row.fine) << "at acThres " << row.acThres;
  }
}

// Two candidates that refine onto one pose stand for it once, and the pose
// reports the better of their scores, whichever of them is kept: at a low
// acThres the candidate ranked first (here the one scoring less at the
// search level) must not report less than a search at a higher acThres,
// which keeps the other.
TEST(FinalStage, CandidatesRefinedOntoOnePoseReportItsBestScore) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  struct Row {
    double first, second;
    int acThres;
    double least;  // the score the kept result must reach at least
  };
  for (const Row& row : {Row{66, 97, 50, 97}, Row{66, 97, 60, 97}, Row{97, 66, 50, 97}, Row{66, 97, 70, 97}}) {
    PeakPatternParamPack pack = makeDefaultPeakPack(sc.d.get(), 0x23);
    pack.acThres = row.acThres;
    std::vector<FineResult> fr{sc.atTruth(row.first), sc.atTruth(row.second)};
    std::vector<int> kept{0, 1};
    std::vector<unsigned char> flags;
    ASSERT_EQ(runFinalStage(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags, 2), 1)
        << row.first << ", " << row.second << " at acThres " << row.acThres;
    const FineResult& r = fr[static_cast<size_t>(kept.front())];
    EXPECT_NEAR(r.finX[0], sc.truth.x, 0.2);
    EXPECT_GE(r.score, row.least) << row.first << ", " << row.second << " at acThres " << row.acThres;
    EXPECT_LE(r.score, 100) << row.first << ", " << row.second << " at acThres " << row.acThres;
  }
}

// Without strictScore, a result refined once from its fine pose, as a rival
// of a kept result or as a kept result itself, is not refined again from
// that pose in a later pass: the later pass takes the earlier outcome (its
// focus slot is left unprepared), which is what a refinement afresh gives.
TEST(FinalStage, ARefinementIsNotRepeatedFromTheSameStart) {
  StageScene sc;
  ASSERT_TRUE(sc.d);
  PeakPatternDescriptor& ori = *sc.d->oriDescPtr;
  PeakPatternParamPack pack = makeDefaultPeakPack(sc.d.get(), 0x23);
  const double shift = 3;  // search-level pixels: a competing pose of the same instance
  auto scene = [&] {
    std::vector<FineResult> fr{sc.atTruth(88), sc.atTruth(90)};
    fr[0].x[0] += shift;
    fr[0].x[1] += shift;
    return fr;
  };
  auto refine = [&](std::vector<FineResult>& fr, int idx) {
    std::vector<int> kept{idx};
    std::vector<unsigned char> flags(fr.size(), 0);
    refineFinalResults(sc.img, *sc.d, pack, *sc.d->searchData, fr, kept, flags);
  };
  // The true pose refined alone, afresh.
  std::vector<FineResult> alone{sc.atTruth(90)};
  refine(alone, 0);
  ASSERT_EQ(alone[0].finX.size(), 4u);
  ASSERT_GE(alone[0].fullScore, pack.acThres);

  // Refined first as the rival of the shifted result, then kept itself.
  std::vector<FineResult> fr = scene();
  refine(fr, 0);
  ASSERT_EQ(fr[1].rivalX.size(), 4u) << "the true pose competes as a rival";
  ASSERT_FALSE(ori.threadData.empty());
  ori.threadData[0] = std::make_shared<OptData>();
  refine(fr, 1);
  EXPECT_TRUE(ori.threadData[0]->sobel_x.empty()) << "refined again";
  EXPECT_EQ(fr[1].finX, alone[0].finX);
  EXPECT_EQ(fr[1].finScore, alone[0].finScore);
  EXPECT_EQ(fr[1].fullScore, alone[0].fullScore);
  EXPECT_EQ(fr[1].score, alone[0].score);

  // Kept first, then the rival of the shifted result: its outcome stands as
  // the rival's, which the shifted result takes.
  fr = scene();
  refine(fr, 1);
  ASSERT_EQ(fr[1].rivalX, alone[0].finX);
  EXPECT_EQ(fr[1].rivalScore, alone[0].fullScore);
  std::vector<FineResult> fresh = scene();
  refine(fresh, 0);
  refine(fr, 0);
  EXPECT_EQ(fr[0].finX, fresh[0].finX);
  EXPECT_EQ(fr[0].fullScore, fresh[0].fullScore);
  EXPECT_EQ(fr[0].score, fresh[0].score);
}
