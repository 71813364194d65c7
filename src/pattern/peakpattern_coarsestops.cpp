// Stop levels of the coarse visit, measured on the template: the coarse
// score that the nominal compiled set reaches at the best of the grid cells
// around a true instance turned and scaled by up to a given distance.
#include "mrcore.h"

#include "peaktrain.h"

#include "mrparallel.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace {

constexpr int kTurns = 72;    // instance turns every 5 degrees from -180
constexpr int kScales = 21;   // instance scales 0.50, 0.55, ..., 1.50

}  // namespace

void tuneCoarseStops(PeakPatternDescriptor& d) {
  d.coarseStopThres.clear();
  if (d.tempImg.empty() || d.tempImg.type() != CV_8UC1 || d.peaks.empty() || !d.isScorable() ||
      d.coarseWeights.size() < d.peaks.size())
    return;
  // The template image is already at the descriptor's scale: prepared as a
  // search image at factor 1, its maps are those the coarse kernel reads.
  OptData w;
  w.pDesc = &d;
  cv::Point2f c = d.cen;
  prepareImage(d.tempImg, 1.0, d.gLevel, w.scaledImg, w.smoothedImg, true, &c);
  if (w.smoothedImg.empty()) return;
  computeGradientMaps(w.smoothedImg, w, true);
  if (w.magnitude.empty()) return;

  // The grid cells around a true instance: with the instance on a cell, that
  // cell; half a step off in x (or y), the two cells on either side; half a
  // step off in both, the four cells around it. The instance is found when
  // one of them scores on, so each placement takes its best cell, and the
  // level is the worst placement's.
  const double hx = std::max(1, d.maxCoarseStepX) / 2.0, hy = std::max(1, d.maxCoarseStepY) / 2.0;
  const std::vector<std::vector<cv::Point2d>> placements = {
      {{0, 0}}, {{-hx, 0}, {hx, 0}}, {{0, -hy}, {0, hy}}, {{-hx, -hy}, {hx, -hy}, {-hx, hy}, {hx, hy}}};

  // The nominal set scored on an instance turned by a and scaled by s equals
  // the set turned by -a and scaled by 1 / s scored on the template, at the
  // cell's offset mapped back the same way.
  std::vector<double> lowest(static_cast<size_t>(kTurns) * kScales, DBL_MAX);
  mrpar::parallelFor(cv::Range(0, kTurns * kScales), cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) {
                       for (int i = r.start; i < r.end; ++i) {
                         const int a = -180 + 5 * (i / kScales);
                         const double s = 1 + (-50 + 5 * (i % kScales)) / 100.0;
                         const CompiPeaksPtr set =
                             compilePlainPeaks(d.cen, static_cast<float>(-a), static_cast<float>(1 / s), d.peaks);
                         const double rad = -a * CV_PI / 180, cs = std::cos(rad) / s, sn = std::sin(rad) / s;
                         double v = DBL_MAX;
                         for (const std::vector<cv::Point2d>& cells : placements) {
                           double best = -DBL_MAX;
                           for (const cv::Point2d& o : cells) {
                             const int x = cvRound(c.x + cs * o.x - sn * o.y), y = cvRound(c.y + sn * o.x + cs * o.y);
                             best = std::max(best, coarseRampScore(*set, x, y, w));
                           }
                           v = std::min(v, best);
                         }
                         lowest[static_cast<size_t>(i)] = v;
                       }
                     }));

  // Entry (j, k): the lowest score within 5 j degrees and 5 k percent.
  d.coarseStopThres.assign(static_cast<size_t>(PeakPatternDescriptor::kCoarseStopAngles) * PeakPatternDescriptor::kCoarseStopScales, DBL_MAX);
  for (int i = 0; i < kTurns * kScales; ++i) {
    const int j = std::abs(-180 + 5 * (i / kScales)) / 5, k = std::abs(-50 + 5 * (i % kScales)) / 5;
    double& e = d.coarseStopThres[static_cast<size_t>(j) * PeakPatternDescriptor::kCoarseStopScales + k];
    e = std::min(e, lowest[static_cast<size_t>(i)]);
  }
  for (int j = 0; j < PeakPatternDescriptor::kCoarseStopAngles; ++j)
    for (int k = 0; k < PeakPatternDescriptor::kCoarseStopScales; ++k) {
      double& e = d.coarseStopThres[static_cast<size_t>(j) * PeakPatternDescriptor::kCoarseStopScales + k];
      if (j > 0) e = std::min(e, d.coarseStopThres[static_cast<size_t>(j - 1) * PeakPatternDescriptor::kCoarseStopScales + k]);
      if (k > 0) e = std::min(e, d.coarseStopThres[static_cast<size_t>(j) * PeakPatternDescriptor::kCoarseStopScales + k - 1]);
    }
}
