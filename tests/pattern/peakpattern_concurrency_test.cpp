// The search stages' shared state under concurrent use, driven from plain
// threads (OpenCV's own pool is not visible to ThreadSanitizer): the first
// masked grey-value check of a fresh descriptor, the second coarse grid pass
// on neighbouring stripes, and fine searches sharing one descriptor.
#include "peakpattern_stages.h"

#include "peakpattern_score.h"
#include "stagesfixture.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <thread>

namespace {

using patterndraw::ScenePose;

// Every test here starts its own std::thread objects, so OpenCV is held to one thread while it
// runs. The setting is global to the process, and TearDown passes a negative count, which gives
// OpenCV its default back for the tests that follow.
struct StagesConcurrency : ::testing::Test {
  cv::Mat tmpl = patterndraw::patternTemplate(cv::Size(48, 48));
  void SetUp() override { cv::setNumThreads(1); }
  void TearDown() override { cv::setNumThreads(-1); }
};

// Eight threads score the same pose on one shared descriptor. The zeroed 12 of 48 mask columns are
// the quarter that maskRatio states.
TEST_F(StagesConcurrency, FirstMaskedGreyCheckFromEightThreads) {
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl);
  d->tempMask = cv::Mat(48, 48, CV_8U, cv::Scalar(255));
  d->tempMask(cv::Rect(0, 0, 12, 48)).setTo(0);
  d->maskRatio = 0.25f;
  // The image must not exist yet, or the threads would only read it and its first creation would
  // go untested.
  ASSERT_TRUE(d->maskedTempImg.empty());
  const cv::Mat scene = patterndraw::patternScene(cv::Size(160, 120), tmpl, {ScenePose{80, 60, 5, 1}});
  PeakPatternParamPack pack = stagetest::makePack(10, 0);
  pack.grayValueWeight = 0.5f;
  OptData data;
  prepareSearchData(data, scene, *d, pack, nullptr);
  // Sized before the threads start: each one holds a reference to its own element, which a
  // reallocation would leave dangling.
  std::vector<FineResult> poses(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < poses.size(); ++i) {
    poses[i].x = {80, 60, 5, 1};
    threads.emplace_back([&, i] { finalizeScore(poses[i], data, pack, 0, 0, 0, 0, 0.85, 150); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(d->maskedTempImg.empty());
  EXPECT_GT(poses[0].score, 50);
  // Compared without tolerance: equal poses on equal data must score alike, whichever thread came
  // first.
  for (const FineResult& p : poses) EXPECT_EQ(p.score, poses[0].score);
}

// Pass 2 runs once serially and once in threads from the same pass 1 state, and both results must
// agree in every cell.
TEST_F(StagesConcurrency, CoarsePassTwoOnNeighbouringStripes) {
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl, 0.2);
  const cv::Mat scene = patterndraw::patternScene(
      cv::Size(200, 150), tmpl, {ScenePose{60, 50, 5, 1}, ScenePose{140, 95, -10, 1}},
      patterndraw::SceneOptions{60, 1, 0, 3, 0, 170, 4, false, 2});
  PeakPatternParamPack pack = stagetest::makePack(20, 0);
  OptData data;
  prepareSearchData(data, scene, *d, pack, nullptr);
  const cv::Mat& visit = getVisitMap(data, 0);
  CoarseSetLists lists;
  getValidCompiPeaks(*d, pack, lists.sets, lists.angleStopThresholds, lists.angleStopCheckPoints,
                     lists.scaleStopThresholds, lists.scaleStopCheckPoints);
  lists.angleCount = static_cast<int>(lists.angleStopThresholds.size());
  lists.scaleCount = static_cast<int>(lists.scaleStopThresholds.size());
  const int gy = data.coarseScores.rows;
  // The range is rounded up so that an odd grid keeps its last even row: 7 rows give 0 to 4,
  // standing for rows 0, 2, 4 and 6.
  coarseGridPass1(lists, data, visit, 2, 2, cv::Range(0, (gy + 1) / 2));
  const std::vector<uchar> seeds = coarseGridSeeds(data, d->coarseVisitNbThres);
  // Pass 2 writes into these matrices in place, so the starting state needs deep copies; plain
  // assignment would share the pixels.
  const cv::Mat afterPass1 = data.coarseScores.clone(), idx1 = data.coarseIdx.clone();

  // Serial reference.
  coarseGridPass2(lists, data, seeds, 2, 2, cv::Range(0, gy));
  const cv::Mat serial = data.coarseScores.clone(), serialIdx = data.coarseIdx.clone();
  // Pass 2 has to change something, otherwise the comparison below would hold even if the threads
  // did nothing.
  ASSERT_GT(cv::countNonZero(serial != afterPass1), 0);

  // One row per stripe, rows dealt round-robin to four threads, so that
  // every odd row lies between two even rows of other threads.
  afterPass1.copyTo(data.coarseScores);
  idx1.copyTo(data.coarseIdx);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes rows t, t + 4, t + 8 and so on: row 4 belongs to thread 0, its neighbours 3
      // and 5 to threads 3 and 1.
      for (int i = t; i < gy; i += 4) coarseGridPass2(lists, data, seeds, 2, 2, cv::Range(i, i + 1));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cv::countNonZero(data.coarseScores != serial), 0);
  EXPECT_EQ(cv::countNonZero(data.coarseIdx != serialIdx), 0);
}

// Four threads refine the same coarse result, which starts at angle 0 for an instance at -4
// degrees, and must agree exactly.
TEST_F(StagesConcurrency, FineSearchesShareOneDescriptor) {
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl);
  d->tempMask = cv::Mat(48, 48, CV_8U, cv::Scalar(255));
  d->tempMask(cv::Rect(36, 0, 12, 48)).setTo(0);
  d->maskRatio = 0.25f;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(180, 140), tmpl, {ScenePose{90, 70, -4, 1}});
  PeakPatternParamPack pack = stagetest::makePack(10, 0.02f, 1);
  pack.grayValueWeight = 0.4f;
  // Filled before any thread starts, because it inserts into the descriptor that all of them use.
  fillCompiCache(*d, pack);
  std::vector<CoarseResult> coarse(1);
  coarse[0].x = {90, 70, 0, 1};
  coarse[0].score = 10;
  CoarseBatch batch;
  batch.resultIdxs = {0};
  std::vector<std::vector<FineResult>> out(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] {
      // The search data belongs to the thread; the descriptor, pack, coarse list and batch are
      // shared.
      OptData data;
      prepareSearchData(data, scene, *d, pack, nullptr);
      fineSearch(*d, coarse, batch, data, pack, out[i]);
    });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(out[0].size(), 1u);
  for (const auto& o : out) {
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].x, out[0][0].x);
    EXPECT_EQ(o[0].score, out[0][0].score);
  }
}

}  // namespace
