// Descriptor finalisation: the self-tuned search fields, the indication of
// symmetric templates, pruning with its backup, and small or one-edge
// templates.
#include "peaktrain.h"

#include "patterndraw.h"
#include "reportcapture.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

double positiveSum(const std::vector<float>& w) {
  double s = 0;
  for (float v : w)
    if (v > 0) s += v;
  return s;
}

cv::Mat arrowTemplate() { return patterndraw::arrow({64, 64}, 1.0, 40, 200); }
cv::Mat crossTemplate() { return patterndraw::cross({96, 96}, 20, 1.0, 40, 200); }

PeakPatternDescriptorPtr trainAndFinalise(const cv::Mat& img) {
  return trainPeakPatternDesc(img, 0.5f, nullptr);
}

// Everything the search reads from the tuned pair, compared exactly.
void expectSameDescriptor(const PeakPatternDescriptor& a, const PeakPatternDescriptor& b) {
  EXPECT_EQ(a.peaks, b.peaks);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.wtotal, b.wtotal);
  EXPECT_EQ(a.pcount, b.pcount);
  EXPECT_EQ(a.quadCount, b.quadCount);
  EXPECT_EQ(a.coarseAngleThres, b.coarseAngleThres);
  EXPECT_EQ(a.coarseScaleThres, b.coarseScaleThres);
  EXPECT_EQ(a.coarseStopThres, b.coarseStopThres);
  EXPECT_EQ(a.compiAngleCount, b.compiAngleCount);
  EXPECT_EQ(a.compiScaleCount, b.compiScaleCount);
  EXPECT_EQ(a.indicatedCycle, b.indicatedCycle);
  EXPECT_EQ(a.indicateAngles, b.indicateAngles);
  EXPECT_EQ(a.indicateWeights, b.indicateWeights);
  EXPECT_EQ(a.coarseWeights, b.coarseWeights);
  EXPECT_EQ(a.maxCoarseStepX, b.maxCoarseStepX);
  EXPECT_EQ(a.maxCoarseStepY, b.maxCoarseStepY);
  EXPECT_EQ(a.noiseThreshold, b.noiseThreshold);
  EXPECT_EQ(a.coarseVisitNbThres, b.coarseVisitNbThres);
  EXPECT_EQ(a.fineThresFactor, b.fineThresFactor);
  EXPECT_EQ(a.coverageFactor, b.coverageFactor);
  EXPECT_EQ(a.pruneList, b.pruneList);
  ASSERT_EQ(a.compiPeaksVec.size(), b.compiPeaksVec.size());
  for (size_t i = 0; i < a.compiPeaksVec.size(); ++i) {
    EXPECT_EQ(a.compiPeaksVec[i]->angle, b.compiPeaksVec[i]->angle);
    EXPECT_EQ(a.compiPeaksVec[i]->scale, b.compiPeaksVec[i]->scale);
    EXPECT_EQ(a.compiPeaksVec[i]->plainPeaks, b.compiPeaksVec[i]->plainPeaks);
    EXPECT_EQ(a.compiPeaksVec[i]->compiQuadCount, b.compiPeaksVec[i]->compiQuadCount);
  }
  ASSERT_TRUE(a.oriDescPtr && b.oriDescPtr);
  EXPECT_EQ(a.oriDescPtr->peaks, b.oriDescPtr->peaks);
  EXPECT_EQ(a.oriDescPtr->wtotal, b.oriDescPtr->wtotal);
  EXPECT_EQ(a.oriDescPtr->pcount, b.oriDescPtr->pcount);
}

}  // namespace

TEST(FinalizeDescriptor, TunedFieldsWithinTheirRanges) {
  for (const cv::Mat& img : {arrowTemplate(), crossTemplate(), patterndraw::valveStem({40, 60}, 1.0, 40, 200)}) {
    ReportCapture reports;
    const PeakPatternDescriptorPtr d = trainAndFinalise(img);
    ASSERT_TRUE(d);
    EXPECT_TRUE(reports.empty()) << reports.conditions().front();
    const PeakPatternDescriptor& f = *d->oriDescPtr;
    EXPECT_TRUE(d->pruneList.empty());
    EXPECT_FALSE(d->backupDescPtr);

    ASSERT_EQ(d->coarseAngleThres.size(), 37u);
    ASSERT_EQ(d->coarseScaleThres.size(), 11u);
    for (size_t j = 1; j < 37; ++j) EXPECT_LE(d->coarseAngleThres[j], d->coarseAngleThres[j - 1]);
    for (size_t j = 1; j < 11; ++j) EXPECT_LE(d->coarseScaleThres[j], d->coarseScaleThres[j - 1]);
    EXPECT_LT(d->coarseAngleThres[0], 1e300);
    EXPECT_TRUE(std::set<int>({5, 7, 9, 11}).count(d->compiScaleCount));
    EXPECT_TRUE(std::set<int>({1, 2, 4, 6, 8, 12, 16, 20}).count(d->compiAngleBaseCount));
    const int h = d->compiAngleCount / 2, hs = d->compiScaleCount / 2;
    EXPECT_EQ(d->compiPeaksVec.size(), static_cast<size_t>((2 * h + 1) * (2 * hs + 1)));
    EXPECT_TRUE(f.compiPeaksVec.empty());

    for (const PeakPatternDescriptor* e : {static_cast<const PeakPatternDescriptor*>(d.get()), &f}) {
      EXPECT_GE(e->fineAStep, 1.0);
      EXPECT_LE(e->fineAStep, 5.0);
      EXPECT_EQ(e->fineAStep, std::floor(e->fineAStep));
      EXPECT_GE(e->fineSStep, 0.01 - 1e-12);
      EXPECT_LE(e->fineSStep, 0.05 + 1e-12);
      EXPECT_EQ(e->pcount, static_cast<int>(e->peaks.size()));
      EXPECT_EQ(e->quadCount, e->pcount / 4);
      EXPECT_EQ(e->peakQuads.size(), static_cast<size_t>(e->quadCount));
    }
    EXPECT_GE(d->fineThresFactor, 0.5);
    EXPECT_LE(d->fineThresFactor, 0.85);
    EXPECT_GE(d->coverageFactor, 0.5);
    EXPECT_LE(d->coverageFactor, 0.85);
    EXPECT_GE(f.coverageFactor, 0.5);
    EXPECT_LE(f.coverageFactor, 1.0);
    EXPECT_GE(d->compiAngleScoreFactor, 0.85f);
    EXPECT_LE(d->compiAngleScoreFactor, 1.f);
    EXPECT_GE(d->compiScaleScoreFactor, 0.85f);
    EXPECT_LE(d->compiScaleScoreFactor, 1.f);
    EXPECT_GE(d->noiseThreshold, 150);
    EXPECT_LE(d->noiseThreshold, 1000);
    EXPECT_GE(d->maxCoarseStepX, 1);
    EXPECT_LE(d->maxCoarseStepX, 7);
    EXPECT_GE(d->maxCoarseStepY, 1);
    EXPECT_LE(d->maxCoarseStepY, 7);
    EXPECT_GT(d->coarseSkipMagKSize, 0);
    EXPECT_EQ(d->coarseSkipMagKSize % 2, 1);
    EXPECT_LE(d->coarseSkipNbMagLowerBound, 1000.0);
    EXPECT_GE(d->coarseSkipMagBound.start, 150.f);
    EXPECT_GT(d->coarseSkipMagBound.end, d->coarseSkipMagBound.start);
    ASSERT_EQ(d->coarseWeights.size(), d->weights.size());
    for (size_t i = 0; i < d->weights.size(); ++i)
      EXPECT_EQ(d->coarseWeights[i], d->weights[i] > 0 ? 1.f : d->weights[i] < 0 ? -1.f : 0.f);
  }
}

TEST(FinalizeDescriptor, IndicationOfSymmetricTemplates) {
  const PeakPatternDescriptorPtr cross = trainAndFinalise(crossTemplate());
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->indicatedCycle, 90.f);
  EXPECT_EQ(cross->indicateAngles, (std::vector<float>{90.f, 180.f, 270.f}));
  EXPECT_EQ(cross->indicateOffsets.size(), 3u);
  ASSERT_EQ(cross->indicateWeights.size(), cross->weights.size());
  const double b = std::nearbyint(45.0 / cross->compiAngleStep);
  EXPECT_EQ(cross->compiAngleCount, 2 * static_cast<int>(b) + 1);
  for (size_t i = 0; i < cross->weights.size(); ++i) {
    EXPECT_GE(cross->indicateWeights[i], 0.f);
    EXPECT_LE(cross->indicateWeights[i], std::max(cross->weights[i], 0.f));
  }

  // The small arrow resembles itself at a few unevenly spaced turns: they
  // are indicated, but they are no period, so the compiled angles are
  // those of the base count.
  const PeakPatternDescriptorPtr arrow = trainAndFinalise(arrowTemplate());
  ASSERT_TRUE(arrow);
  EXPECT_FALSE(arrow->indicateAngles.empty());
  EXPECT_EQ(arrow->indicatedCycle, -1.f);
  EXPECT_EQ(arrow->compiAngleCount, arrow->compiAngleBaseCount);
  EXPECT_EQ(arrow->indicateOffsets.size(), arrow->indicateAngles.size());
  EXPECT_EQ(arrow->indicateWeights.size(), arrow->weights.size());

  // L-shapes resemble themselves at no turn.
  for (cv::Size size : {cv::Size(64, 64), cv::Size(200, 120)}) {
    const double w = size.width, h = size.height;
    const cv::Mat l = patterndraw::blockUnion(size, cv::Rect2d(0.2 * w, 0.15 * h, 0.2 * w, 0.7 * h),
                                              cv::Rect2d(0.2 * w, 0.65 * h, 0.6 * w, 0.2 * h), 1.0, 40, 200);
    const PeakPatternDescriptorPtr d = trainAndFinalise(l);
    ASSERT_TRUE(d);
    EXPECT_LE(d->indicatedCycle, 0.f);
    EXPECT_TRUE(d->indicateAngles.empty());
    EXPECT_TRUE(d->indicateWeights.empty());
    EXPECT_EQ(d->compiAngleCount, d->compiAngleBaseCount);
  }
}

// The compiled angles follow how fast the self score falls with the turn. A
// disc resembles itself at every turn: one compiled angle. The structured
// test pattern falls below half its score on one side only at 30, 45 and
// 90 degrees, and stays far below it at most other turns: a single compiled
// angle would leave the coarse search blind to those turns, so it keeps the
// 8 angles whose half step (22.5) scores above half on both sides.
TEST(FinalizeDescriptor, CompiledAnglesFollowTheFallOfTheSelfScore) {
  const PeakPatternDescriptorPtr disc =
      trainAndFinalise(patterndraw::disc({64, 64}, {31.5, 31.5}, 18, 1.0, 200, 40));
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->compiAngleBaseCount, 1);
  // The larger patterns' self scores fall below half at +-90 and +-45
  // degrees; 2 or 4 sets would leave the turns between them unseen.
  for (cv::Size size : {cv::Size(64, 48), cv::Size(64, 64), cv::Size(96, 72), cv::Size(128, 128)}) {
    const PeakPatternDescriptorPtr d = trainAndFinalise(patterndraw::patternTemplate(size));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->compiAngleBaseCount, 8) << size;
    EXPECT_EQ(d->compiAngleCount, 8) << size;
    EXPECT_EQ(d->compiAngleStep, 45.f) << size;
  }
}

TEST(PruneDescriptor, RemovesListedPeaksFromTheTrainedState) {
  const cv::Mat img = arrowTemplate();
  const PeakPatternDescriptorPtr d = trainAndFinalise(img);
  ASSERT_TRUE(d);
  const std::vector<cv::Vec4f> trainedD = d->peaks, trainedF = d->oriDescPtr->peaks;
  const std::vector<float> trainedW = d->weights;
  const int n = static_cast<int>(trainedD.size());

  ASSERT_TRUE(finalizePeakPatternDesc(img, d, {n, 0}));
  ASSERT_TRUE(d->backupDescPtr);
  EXPECT_EQ(d->pruneList, (std::vector<int>{0, n}));
  EXPECT_EQ(d->peaks, std::vector<cv::Vec4f>(trainedD.begin() + 1, trainedD.end()));
  EXPECT_EQ(d->oriDescPtr->peaks, std::vector<cv::Vec4f>(trainedF.begin() + 1, trainedF.end()));
  EXPECT_DOUBLE_EQ(d->wtotal, positiveSum(std::vector<float>(trainedW.begin() + 1, trainedW.end())));
  EXPECT_DOUBLE_EQ(d->oriDescPtr->wtotal, positiveSum(d->oriDescPtr->weights));
  // The full-resolution template survives the restore.
  EXPECT_EQ(d->oriDescPtr->tempImg.size(), img.size());
  EXPECT_FALSE(d->tempImg.empty());

  // A later list starts again from the trained peaks: [3, 3] removes peak 3
  // of the trained list only.
  ASSERT_TRUE(finalizePeakPatternDesc(img, d, {3, 3}));
  std::vector<cv::Vec4f> expected = trainedD;
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(d->peaks, expected);
  EXPECT_EQ(d->oriDescPtr->peaks, trainedF);
  EXPECT_EQ(d->pruneList, (std::vector<int>{3}));

  // An empty list restores everything.
  ASSERT_TRUE(finalizePeakPatternDesc(img, d, {}));
  EXPECT_EQ(d->peaks, trainedD);
  EXPECT_TRUE(d->pruneList.empty());
  EXPECT_DOUBLE_EQ(d->wtotal, positiveSum(trainedW));
}

TEST(PruneDescriptor, SameListTwiceGivesTheSameDescriptor) {
  const cv::Mat img = crossTemplate();
  const PeakPatternDescriptorPtr a = trainAndFinalise(img);
  ASSERT_TRUE(a);
  const int n = a->pcount;
  // Removes as many peaks each time, so stale counts would go unnoticed.
  const std::vector<int> list = {1, 2, 5, n + 1};
  ASSERT_TRUE(finalizePeakPatternDesc(img, a, list));
  const PeakPatternDescriptor first(*a);  // partial copy of the plain fields
  const std::vector<cv::Vec4f> firstF = a->oriDescPtr->peaks;
  const double firstWF = a->oriDescPtr->wtotal;
  const PeakPatternDescriptorPtr b = trainAndFinalise(img);
  ASSERT_TRUE(b);
  ASSERT_TRUE(finalizePeakPatternDesc(img, b, list));
  ASSERT_TRUE(finalizePeakPatternDesc(img, a, list));
  expectSameDescriptor(*a, *b);
  EXPECT_EQ(a->peaks, first.peaks);
  EXPECT_EQ(a->wtotal, first.wtotal);
  EXPECT_DOUBLE_EQ(a->wtotal, positiveSum(a->weights));
  EXPECT_EQ(a->oriDescPtr->peaks, firstF);
  EXPECT_EQ(a->oriDescPtr->wtotal, firstWF);
}

TEST(PruneDescriptor, BadListsChangeNothing) {
  const cv::Mat img = arrowTemplate();
  const PeakPatternDescriptorPtr d = trainAndFinalise(img);
  ASSERT_TRUE(d);
  ASSERT_TRUE(finalizePeakPatternDesc(img, d, {2}));
  const PeakPatternDescriptorPtr ref = trainAndFinalise(img);
  ASSERT_TRUE(finalizePeakPatternDesc(img, ref, {2}));
  const int total = static_cast<int>(d->backupDescPtr->peaks.size() + d->backupDescPtr->oriDescPtr->peaks.size());
  for (const std::vector<int>& list : {std::vector<int>{total + 5}, std::vector<int>{1, 4, 100000},
                                       std::vector<int>{-1, 3}, std::vector<int>{total, total + 1}}) {
    ReportCapture reports;
    EXPECT_FALSE(finalizePeakPatternDesc(img, d, list));
    EXPECT_TRUE(reports.contains("should never happen"));
    expectSameDescriptor(*d, *ref);
  }
}

TEST(PruneDescriptor, EmptyingADescriptorRestoresIt) {
  const cv::Mat img = arrowTemplate();
  const PeakPatternDescriptorPtr d = trainAndFinalise(img);
  ASSERT_TRUE(d);
  const std::vector<cv::Vec4f> trainedD = d->peaks, trainedF = d->oriDescPtr->peaks;
  ASSERT_TRUE(finalizePeakPatternDesc(img, d, {4}));
  const std::vector<double> prunedStops = d->coarseStopThres;
  std::vector<int> all(trainedD.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  EXPECT_FALSE(finalizePeakPatternDesc(img, d, all));
  EXPECT_EQ(d->peaks, trainedD);
  EXPECT_EQ(d->oriDescPtr->peaks, trainedF);
  EXPECT_EQ(d->pcount, static_cast<int>(trainedD.size()));
  EXPECT_DOUBLE_EQ(d->wtotal, positiveSum(d->weights));
  EXPECT_EQ(d->pruneList, (std::vector<int>{4}));  // the earlier list stays
  // Left searchable: quads and grid match the restored peaks.
  EXPECT_EQ(d->peakQuads.size(), trainedD.size() / 4);
  EXPECT_EQ(d->coarseWeights.size(), trainedD.size());
  EXPECT_FALSE(d->compiPeaksVec.empty());
  EXPECT_EQ(d->oriDescPtr->tempImg.size(), img.size());
  // The coarse stop levels are measured again for the restored peaks.
  const std::vector<double> restoredStops = d->coarseStopThres;
  EXPECT_NE(restoredStops, prunedStops);
  tuneCoarseStops(*d);
  EXPECT_EQ(restoredStops, d->coarseStopThres);
}

TEST(PruneDescriptor, PruningTheSymmetryAwayClearsTheIndication) {
  const cv::Mat img = crossTemplate();
  const PeakPatternDescriptorPtr d = trainAndFinalise(img);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->indicatedCycle, 90.f);
  // Keep only the peaks of the left and the upper arm: an L is not
  // self-similar under any turn.
  std::vector<int> list;
  for (int i = 0; i < d->pcount; ++i) {
    const cv::Vec4f& p = d->peaks[static_cast<size_t>(i)];
    if (p[0] > d->cen.x + 2 || p[1] > d->cen.y + 2) list.push_back(i);
  }
  ASSERT_LT(list.size(), static_cast<size_t>(d->pcount));
  ASSERT_TRUE(finalizePeakPatternDesc(img, d, list));
  EXPECT_LE(d->indicatedCycle, 0.f);
  EXPECT_TRUE(d->indicateWeights.empty() || d->indicateWeights.size() == d->weights.size());
  EXPECT_EQ(d->compiAngleCount, d->compiAngleBaseCount);
  EXPECT_EQ(d->indicateOffsets.size(), d->indicateAngles.size());
}

TEST(FinalizeDescriptor, OneEdgeAndNarrowTemplates) {
  // A long straight edge: the coarse score stays high all along it, so the
  // region reaches the border of the score grid.
  const cv::Mat edge = patterndraw::erfEdge({48, 160}, {24, 80}, 0, 1.0, 40, 200);
  ReportCapture reports;
  const PeakPatternDescriptorPtr d = trainAndFinalise(edge);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sLevel, 1.0);
  // The coarse score holds along the edge (rows -4 ... 4 all in the region,
  // ring rows -5 and 5) and vanishes 4 columns off it (ring columns -4 and
  // 4): spans 10 and 8.
  EXPECT_EQ(d->maxCoarseStepY, 7);
  EXPECT_EQ(d->maxCoarseStepX, 5);
  // 22 of the 36 ring cells score 0 (below a quarter of the best): their
  // mean is the visit threshold.
  EXPECT_EQ(d->coarseVisitNbThres, 0.0);

  // A 6-pixel-wide template with an edge along it: the coarse step exceeds
  // the width.
  const cv::Mat narrow = patterndraw::erfEdge({6, 64}, {3, 32}, 90, 0.8, 40, 200);
  const PeakPatternDescriptorPtr n = trainAndFinalise(narrow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->w, 6);
  EXPECT_GE(n->coarseSkipMagBound.start, 150.f);

  const cv::Mat tiny = patterndraw::brightBlock({6, 6}, cv::Rect2d(1.5, 1.5, 3, 3), 0.6, 40, 200);
  const PeakPatternDescriptorPtr t = createPeakPatternDesc(tiny, 0.5f, nullptr);
  if (t) finalizePeakPatternDesc(tiny, t, {});
}

TEST(FinalizeDescriptor, RefusedCalls) {
  const cv::Mat img = arrowTemplate();
  EXPECT_FALSE(finalizePeakPatternDesc(img, nullptr, {}));
  {
    ReportCapture reports;
    const PeakPatternDescriptorPtr empty = std::make_shared<PeakPatternDescriptor>();
    EXPECT_FALSE(finalizePeakPatternDesc(img, empty, {}));
    EXPECT_TRUE(reports.contains("!img.empty() && pTemplateDesc->pcount > 0"));
  }
  const PeakPatternDescriptorPtr d = createPeakPatternDesc(img, 0.5f, nullptr);
  ASSERT_TRUE(d);
  {
    ReportCapture reports;
    EXPECT_FALSE(finalizePeakPatternDesc(cv::Mat(), d, {}));
    EXPECT_TRUE(reports.contains("!img.empty() && pTemplateDesc->pcount > 0"));
  }
  // Without its full-resolution descriptor: false, but left searchable.
  const PeakPatternDescriptorPtr f = d->oriDescPtr;
  d->oriDescPtr.reset();
  EXPECT_FALSE(finalizePeakPatternDesc(img, d, {}));
  EXPECT_FALSE(d->compiPeaksVec.empty());
  d->oriDescPtr = f;
  // Only extension markers left: no weight to score against.
  const PeakPatternDescriptorPtr m = createPeakPatternDesc(img, 0.5f, nullptr);
  ASSERT_TRUE(m);
  for (float& w : m->weights) w = -1.f;
  m->wtotal = 0;
  EXPECT_FALSE(finalizePeakPatternDesc(img, m, {}));
}
