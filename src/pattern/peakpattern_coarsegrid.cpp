// Coarse search, the grid passes: every second row and column of the coarse
// grid is scored, then the unvisited cells around promising ones.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <algorithm>

// Fills the score grid and the set index grid that candidate extraction reads. The first pass must
// finish before the seeds are taken from its scores, and the seeds must be complete before the
// second pass starts. Both passes hand a cell to visitCoarse, which tries the sets scale by scale,
// keeps the best score with its position in lists.sets, and leaves early at the stop levels. A
// grid score of 0 marks a cell as not scored yet.
void visitCoarse(const CoarseSetLists& lists, const CoarseRampScorer& ramp, int x, int y, double& score,
                 uchar& idx) {
  score = -1;
  idx = 0;
  const bool byEnd =
      lists.scaleStopByAngleEnd.size() == static_cast<size_t>(lists.scaleCount) * static_cast<size_t>(lists.angleCount);
  int reached = lists.angleCount - 1;  // how far the angles of every visited scale went
  for (int s = 0; s < lists.scaleCount; ++s) {
    double best = -1;
    int bestIdx = 0;
    for (int a = 0; a < lists.angleCount; ++a) {
      const int p = s * lists.angleCount + a;
      const double v = ramp(*lists.sets[p], x, y);
      if (v > best) {
        best = v;
        bestIdx = p;
      }
      // Compared with this scale's own best, so a strong earlier scale does not keep a poor one
      // running.
      if (lists.angleStopCheckPoints[a] && lists.angleStopThresholds[a] * lists.angleStopFactor > best) {
        reached = std::min(reached, a);
        break;
      }
    }
    if (best > score) {
      score = best;
      // Fits 8 bits because getValidCompiPeaks caps the sets at 256.
      idx = static_cast<uchar>(bestIdx);
    }
    if (!lists.scaleStopCheckPoints[s]) continue;
    // The shortest angle run so far decides: with 5 angles, breaks at a = 3 in scale 0 and a = 1
    // in scale 1 give entry 1 * 5 + 1 = 6.
    const double stop = byEnd ? lists.scaleStopByAngleEnd[static_cast<size_t>(s) * lists.angleCount + reached]
                              : lists.scaleStopThresholds[s];
    if (stop > score) break;
  }
}

void coarseGridPass1(const CoarseSetLists& lists, OptData& data, const cv::Mat& visitMap, int stepX, int stepY,
                     const cv::Range& evenRows) {
  const int cols = data.workCols();
  const CoarseRampScorer ramp(data);
  for (int k = evenRows.start; k < evenRows.end; ++k) {
    const int i = 2 * k, y = i * stepY;
    const uchar* vm = visitMap.ptr<uchar>(y);
    double* s = data.coarseScores.ptr<double>(i);
    uchar* ix = data.coarseIdx.ptr<uchar>(i);
    // The column steps in 64 bits: a step near the int range must end the
    // row, not wrap.
    for (long long j = 0, x = 0; x < cols; j += 2, x += 2LL * stepX)
      if (vm[x]) visitCoarse(lists, ramp, static_cast<int>(x), y, s[j], ix[j]);
  }
}

// A snapshot, because the second pass writes scores in parallel: reading live neighbours would
// make the result depend on thread timing.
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
      // Only even cells can be seeds: (3, 4) looks at (2, 4) and (4, 4), while (3, 3) looks at its
      // four diagonals.
      if (ii & 1) continue;
      for (int jj = std::max(j - 1, 0); jj <= std::min(j + 1, gx - 1); ++jj)
        if (!(jj & 1) && seeds[static_cast<size_t>(ii) * gx + jj]) return true;
    }
    return false;
  };
  const CoarseRampScorer ramp(data);
  for (int i = rows.start; i < rows.end; ++i) {
    double* s = scores.ptr<double>(i);
    uchar* ix = data.coarseIdx.ptr<uchar>(i);
    for (int j = 0; j < gx; ++j)
      if (s[j] == 0 && seeded(i, j)) visitCoarse(lists, ramp, j * stepX, i * stepY, s[j], ix[j]);
  }
}
