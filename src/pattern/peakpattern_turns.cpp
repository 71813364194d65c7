// Turns at which a template resembles itself (a gear's tooth pitches), found
// on the full-resolution template at training, and the check after the final
// refinement that the found pose is not one of those turns away from a
// better one.
//
// The search level can barely tell such turns apart (a keyway is a pixel or
// two there), so the check compares them at full resolution: each listed
// turn of the found pose is scored by the full-resolution set compiled at
// that turn, hill-climbed to its best position, over all weights.
#include "mrcore.h"

#include "peakpattern_final.h"
#include "peaktrain.h"

#include "geomhelpers.h"
#include "mrparallel.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kTurnSteps = 360;     // agreement scored every degree
constexpr double kMinTurn = 2.0;    // turns closer to 0 belong to the pose itself
constexpr double kMinDip = 0.05;    // share a turn's score must dip by towards 0
constexpr size_t kMaxTurns = 90;    // the strongest turns kept
constexpr double kTurnMargin = 0.01;  // share of the weight a turn must win by
constexpr double kCosineFloor = 150.0;
constexpr double kWalkShare = 0.05;   // turns this close to the pose are walked

// Agreement of f's peaks compiled at `angle`, hill-climbed from (cx, cy).
double agreementAt(const PeakPatternDescriptor& f, const OptData& w, double angle, int cx, int cy) {
  const CompiPeaksPtr p = compilePlainPeaks(f.cen, static_cast<float>(angle), 1.f, f.peaks);
  double x = cx, y = cy;
  return peakAgreementScore(p, x, y, w);
}

bool inRange(double a, const PeakPatternParamPack& pack) {
  if (pack.angleMax - pack.angleMin >= 360) return true;
  return a >= pack.angleMin && a <= pack.angleMax;
}

}  // namespace

void tuneSelfTurns(PeakPatternDescriptor& f, const cv::Mat& img) {
  f.selfTurns.clear();
  if (img.empty() || f.peaks.empty() || !(f.wtotal > 0) || !f.isScorable()) return;
  OptData w;
  cv::Point2f c = f.cen;
  prepareImage(img, 1.0, f.gLevel, w.scaledImg, w.smoothedImg, true, &c);
  computeGradientMaps(w.smoothedImg, w, false);
  w.pDesc = &f;
  const int cx = cvRound(c.x), cy = cvRound(c.y);

  std::vector<double> s(kTurnSteps);
  mrpar::parallelFor(cv::Range(0, kTurnSteps), cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) {
                       for (int i = r.start; i < r.end; ++i)
                         s[static_cast<size_t>(i)] = agreementAt(f, w, i, cx, cy);
                     }));
  const double half = s[0] / 2;
  if (!(half > 0)) return;

  // Local maxima at or above half the score at 0. A maximum counts only
  // when the score dips clearly below it on the way back to 0: bumps on the
  // flank of the peak at 0 are no turns of their own.
  auto dipsBefore0 = [&](int i) {
    const int dir = i <= kTurnSteps / 2 ? -1 : 1;
    double low = s[static_cast<size_t>(i)];
    for (int j = i; j > 0 && j < kTurnSteps; j += dir) low = std::min(low, s[static_cast<size_t>(j)]);
    return low < (1 - kMinDip) * s[static_cast<size_t>(i)];
  };
  std::vector<int> maxima;
  for (int i = 1; i < kTurnSteps; ++i) {
    const double v = s[static_cast<size_t>(i)];
    const double l = s[static_cast<size_t>(i - 1)], r = s[static_cast<size_t>((i + 1) % kTurnSteps)];
    if (v >= half && v >= l && v > r && dipsBefore0(i)) maxima.push_back(i);
  }
  // Each located to a tenth of a degree: the best of the fifths of a degree
  // around it, then the vertex of the parabola through that one and its
  // neighbours.
  struct Turn {
    double angle, score;
  };
  std::vector<Turn> turns(maxima.size());
  mrpar::parallelFor(cv::Range(0, static_cast<int>(maxima.size())),
                     cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) {
                       for (int k = r.start; k < r.end; ++k) {
                         const double centre = maxima[static_cast<size_t>(k)];
                         const double step = 0.2;
                         double v[9];
                         for (int j = 0; j < 9; ++j)
                           v[j] = j == 4 ? s[static_cast<size_t>(centre)]
                                         : agreementAt(f, w, centre + (j - 4) * step, cx, cy);
                         int best = 4;
                         for (int j = 0; j < 9; ++j)
                           if (v[j] > v[best]) best = j;
                         double a = centre + (best - 4) * step;
                         if (best > 0 && best < 8)
                           a += step * std::max(-0.5, std::min(0.5, parabolaVertexOffset(v[best], v[best - 1],
                                                                                        v[best + 1])));
                         turns[static_cast<size_t>(k)] = {a, v[best]};
                       }
                     }));
  turns.erase(std::remove_if(turns.begin(), turns.end(),
                             [](const Turn& t) {
                               const double a = wrapAngle180(static_cast<float>(t.angle));
                               return std::fabs(a) < kMinTurn;
                             }),
              turns.end());
  if (turns.size() > kMaxTurns) {
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.score > b.score; });
    turns.resize(kMaxTurns);
  }
  for (const Turn& t : turns) f.selfTurns.push_back(wrapAngle180(static_cast<float>(t.angle)));
  std::sort(f.selfTurns.begin(), f.selfTurns.end());
}

bool findBetterTurn(const OptData& data, const FineResult& pose, const PeakPatternDescriptor& ori,
                    const PeakPatternParamPack& pack, FineResult& turned) {
  if (ori.selfTurns.empty() || pose.x.size() != 4 || !(ori.wtotal > 0) || data.pDesc != &ori) return false;
  if (pack.angleMin == pack.angleMax) return false;
  for (double v : pose.x)
    if (!std::isfinite(v)) return false;
  const double s = pose.x[3];
  const PointPositiveCosine sampler(kCosineFloor);
  auto climbed = [&](double a, double& x, double& y) {
    const CompiPeaksPtr set = compilePeaks(ori, static_cast<float>(a), static_cast<float>(s));
    hillClimb(set, data, x, y);
    return scorePositiveCosine(x, y, a, s, data, sampler);
  };
  double x0 = pose.x[0], y0 = pose.x[1];
  const double ref = climbed(pose.x[2], x0, y0);
  double best = ref + kTurnMargin * ori.wtotal;
  bool found = false;
  for (float t : ori.selfTurns) {
    double a = wrapAngle180(static_cast<float>(pose.x[2]) + t);
    if (!inRange(a, pack)) continue;
    double x = pose.x[0], y = pose.x[1];
    double v = climbed(a, x, y);
    // The listed turn is known to about a tenth of a degree, the pose's
    // own turn is refined: a turn that comes close is walked to its best
    // angle before it is compared. A turn about the pose's centre keeps the
    // position, so the walk scores the climbed position alone and climbs
    // once at the angle it ends on.
    if (v > ref - kWalkShare * ori.wtotal) {
      const double a0 = a;
      for (double step : {0.5, 0.25}) {
        for (int k = 0; k < 4; ++k) {
          bool moved = false;
          for (double dir : {1.0, -1.0}) {
            const double b = wrapAngle180(static_cast<float>(a + dir * step));
            if (!inRange(b, pack)) continue;
            const double w = scorePositiveCosine(x, y, b, s, data, sampler);
            if (w > v) {
              v = w;
              a = b;
              moved = true;
              break;
            }
          }
          if (!moved) break;
        }
      }
      if (a != a0) {
        double bx = x, by = y;
        const double w = climbed(a, bx, by);
        if (w > v) {
          v = w;
          x = bx;
          y = by;
        }
      }
    }
    if (v > best) {
      best = v;
      turned = pose;
      turned.x = {x, y, a, s};
      found = true;
    }
  }
  return found;
}
