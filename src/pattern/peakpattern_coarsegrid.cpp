// Coarse search, the grid passes: every second row and column of the coarse
// grid is scored, then the unvisited cells around promising ones.
#include "mrcore.h"

#include "peakstages.h"

#include "mrparallel.h"
#include "peakoptdata.h"
#include "peakscore.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

void visitCoarse(const CoarseSetLists& lists, const OptData& data, int x, int y, double& score, uchar& idx) {
  score = -1;
  idx = 0;
  for (int s = 0; s < lists.scaleCount; ++s) {
    double best = -1;
    int bestIdx = 0;
    for (int a = 0; a < lists.angleCount; ++a) {
      const int p = s * lists.angleCount + a;
      const double v = coarseRampScore(*lists.sets[p], x, y, data);
      if (v > best) {
        best = v;
        bestIdx = p;
      }
      if (lists.angleStopCheckPoints[a] && lists.angleStopThresholds[a] * lists.angleStopFactor > best) break;
    }
    if (best > score) {
      score = best;
      idx = static_cast<uchar>(bestIdx);
    }
    if (lists.scaleStopCheckPoints[s] && lists.scaleStopThresholds[s] > score) break;
  }
}

void coarseGridPass1(const CoarseSetLists& lists, OptData& data, const cv::Mat& visitMap, int stepX, int stepY,
                     const cv::Range& evenRows) {
  const int cols = data.workCols();
  for (int k = evenRows.start; k < evenRows.end; ++k) {
    const int i = 2 * k, y = i * stepY;
    const uchar* vm = visitMap.ptr<uchar>(y);
    double* s = data.coarseScores.ptr<double>(i);
    uchar* ix = data.coarseIdx.ptr<uchar>(i);
    for (int j = 0, x = 0; x < cols; j += 2, x += 2 * stepX)
      if (vm[x]) visitCoarse(lists, data, x, y, s[j], ix[j]);
  }
}

std::vector<uchar> coarseGridSeeds(const OptData& data, double nbThres) {
  const cv::Mat& scores = data.coarseScores;
  const int gx = scores.cols, gy = scores.rows;
  std::vector<uchar> seeds(static_cast<size_t>(gx) * gy, 0);
  for (int i = 0; i < gy; i += 2) {
    const double* s = scores.ptr<double>(i);
    for (int j = 0; j < gx; j += 2) seeds[static_cast<size_t>(i) * gx + j] = s[j] > nbThres;
  }
  return seeds;
}

void coarseGridPass2(const CoarseSetLists& lists, OptData& data, const std::vector<uchar>& seeds, int stepX,
                     int stepY, const cv::Range& rows) {
  cv::Mat& scores = data.coarseScores;
  const int gx = scores.cols, gy = scores.rows;
  if (!MR_CHECK(seeds.size() == static_cast<size_t>(gx) * gy)) return;
  auto seeded = [&](int i, int j) {
    for (int ii = std::max(i - 1, 0); ii <= std::min(i + 1, gy - 1); ++ii) {
      if (ii & 1) continue;
      for (int jj = std::max(j - 1, 0); jj <= std::min(j + 1, gx - 1); ++jj)
        if (!(jj & 1) && seeds[static_cast<size_t>(ii) * gx + jj]) return true;
    }
    return false;
  };
  for (int i = rows.start; i < rows.end; ++i) {
    double* s = scores.ptr<double>(i);
    uchar* ix = data.coarseIdx.ptr<uchar>(i);
    for (int j = 0; j < gx; ++j)
      if (s[j] == 0 && seeded(i, j)) visitCoarse(lists, data, j * stepX, i * stepY, s[j], ix[j]);
  }
}

void coarseSearch(const PeakPatternDescriptor& desc, OptData& data, const cv::Mat& visitMap,
                  const PeakPatternParamPack& pack, std::vector<CoarseResult>& coarseResults, int maxCount) {
  const float angleRange = std::max(std::fabs(pack.angleMin), std::fabs(pack.angleMax));
  const double angleFull = getCoarseAngleThres(desc, std::min(desc.compiAngleStep, angleRange));
  const float scaleRange = std::max(std::fabs(pack.scaleMin - 1.f), std::fabs(pack.scaleMax - 1.f));
  const double scaleFull = getCoarseScaleThres(desc, std::min(desc.compiScaleStep, scaleRange));

  CoarseSetLists lists;
  getValidCompiPeaks(desc, pack, lists.sets, lists.angleStopThresholds, lists.angleStopCheckPoints,
                     lists.scaleStopThresholds, lists.scaleStopCheckPoints);
  // Self scores at the exact pose stand for a grid cell up to half a step
  // off only at half their value; measured levels hold at the cell.
  lists.angleStopFactor = hasCoarseStopLevels(desc) ? 1.0 : 0.5;
  lists.angleCount = static_cast<int>(lists.angleStopThresholds.size());
  lists.scaleCount = static_cast<int>(lists.scaleStopThresholds.size());
  const size_t compiPeaksCount = lists.sets.size();
  if (!(compiPeaksCount > 0 && compiPeaksCount <= desc.compiPeaksVec.size()))
    MR_REPORT("compiPeaksCount > 0 && compiPeaksCount <= templateDesc.compiPeaksVec.size()");
  if (compiPeaksCount != static_cast<size_t>(lists.angleCount) * lists.scaleCount) {
    MR_REPORT("compiPeaksCount == angleCount * scaleCount");
    return;
  }
  if (compiPeaksCount == 0) return;

  const int cols = data.workCols(), rows = data.workRows();
  const int stepX = std::max(1, pack.coarseStepX), stepY = std::max(1, pack.coarseStepY);
  cv::Mat& scores = data.coarseScores;
  cv::Mat& idx = data.coarseIdx;
  const int gx = (cols + stepX - 1) / stepX, gy = (rows + stepY - 1) / stepY;
  if (!MR_CHECK(scores.type() == CV_64FC1 && idx.type() == CV_8UC1 && scores.cols == gx && scores.rows == gy &&
                idx.size() == scores.size() && visitMap.type() == CV_8UC1 && visitMap.cols == cols &&
                visitMap.rows == rows))
    return;
  const double stripes = std::max(1, pack.threadCount);
  const int evenRows = (gy + 1) / 2;
  mrpar::parallelFor(
      cv::Range(0, evenRows),
      cv::ParallelLoopBodyLambdaWrapper(
          [&](const cv::Range& r) { coarseGridPass1(lists, data, visitMap, stepX, stepY, r); }),
      stripes);
  const std::vector<uchar> seeds = coarseGridSeeds(data, desc.coarseVisitNbThres);
  mrpar::parallelFor(
      cv::Range(0, gy),
      cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) { coarseGridPass2(lists, data, seeds, stepX, stepY, r); }),
      stripes);

  if (maxCount > 0) coarseResults.reserve(std::min(static_cast<size_t>(maxCount), coarseResults.size() + scores.total()));

  float threshold;
  if (scaleRange < FLT_EPSILON)
    threshold = saturateToFloat(angleFull);
  else if (angleRange < FLT_EPSILON)
    threshold = saturateToFloat(scaleFull);
  else
    threshold = saturateToFloat(std::max(angleFull, scaleFull));
  extractCoarseResults(scores, idx, lists.sets, data, visitMap, coarseResults, pack, threshold, maxCount);
}
