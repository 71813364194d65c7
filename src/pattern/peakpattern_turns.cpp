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
#include <cfloat>
#include <cmath>
#include <vector>

namespace {

constexpr double kMinTurn = 2.0;    // turns closer to 0 belong to the pose itself
constexpr double kMaxScanStep = 3;  // degrees between scanned turns at most
constexpr double kMinLevel = 0.25;  // share of the score at 0 a turn must reach
constexpr double kMinRise = 0.1;    // share of the score at 0 a turn must rise by on both sides
constexpr size_t kMaxTurns = 90;    // the strongest turns kept
constexpr double kTurnMargin = 0.01;  // share of the weight a turn must win by
constexpr double kCosineFloor = 150.0;
constexpr double kWalkShare = 0.05;   // turns this close to the pose are walked
constexpr size_t kWalked = 3;         // the best climbed turns walked at most
constexpr int kMaxMoves = 2;          // whole-pixel moves of a scanned turn's climb
constexpr double kMinRepeatShare = 1.0 / 3;  // share of a ring's varying power its repeats hold
constexpr double kMinRingPower = 0.1;        // share of the most varying ring's power a ring must have

// Coarse hit score of f's peaks compiled at `angle`, at the best whole
// position a few moves from (cx, cy) reach. It weighs each hit by its
// gradient along the peak and by the count of hits, so it falls off sharply
// where a turned edge leaves its twin: flanks and partial matches stay low.
// A turn of the template resembles it about its centre, within a pixel or
// two; a longer climb only finds other parts of the template.
double hitsAt(const PeakPatternDescriptor& f, const OptData& w, double angle, int cx, int cy) {
  const CompiPeaksPtr p = compilePeaks(f, static_cast<float>(angle), 1.f);
  cv::Point at(cx, cy), from(cx, cy);
  double c = coarseHitScore(*p, at.x, at.y, w);
  for (int k = 0; k < kMaxMoves; ++k) {
    cv::Point next = at;
    double best = c;
    for (const cv::Point d : {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)}) {
      const cv::Point q = at + d;
      if (k > 0 && q == from) continue;  // scored lower one move ago
      const double v = coarseHitScore(*p, q.x, q.y, w);
      if (v > best) {
        best = v;
        next = q;
      }
    }
    if (next == at) break;
    from = at;
    at = next;
    c = best;
  }
  return c;
}

bool inRange(double a, const PeakPatternParamPack& pack) {
  if (pack.angleMax - pack.angleMin >= 360) return true;
  return a >= pack.angleMin && a <= pack.angleMax;
}

// Rise of the local maximum s[i] of the circular scan above its
// surroundings: s[i] minus the higher of the lowest values met on each side
// before a value above s[i] (over the whole circle when there is none).
double riseOf(const std::vector<double>& s, int i) {
  const int n = static_cast<int>(s.size());
  const double v = s[static_cast<size_t>(i)];
  double col = -DBL_MAX;
  for (int dir : {1, -1}) {
    double low = v;
    for (int k = 1; k < n; ++k) {
      const double u = s[static_cast<size_t>(((i + dir * k) % n + n) % n)];
      if (u > v) break;
      low = std::min(low, u);
    }
    col = std::max(col, low);
  }
  return v - col;
}

// The count of evenly spaced repeats (a gear's teeth) around c in the
// unsmoothed template: the strongest harmonic (2 to maxCount) of the grey
// profile of the ring around c where that harmonic holds the largest share
// of the ring's varying power, when that share is a third or more; 0 when
// no ring has one or the template is too small. The search level may blur
// teeth of a pixel or two into a plain ring, so their count is read from
// the image itself.
int repeatCount(const cv::Mat& img, cv::Point2f c, int maxCount) {
  if (img.channels() != 1 || maxCount < 2) return 0;
  const double r0 = std::min(std::min(c.x, c.y), std::min(img.cols - 1 - c.x, img.rows - 1 - c.y)) - 1.0;
  if (!(r0 >= 6)) return 0;
  // Radii from 3 outwards, at most 64 of them, sampled bilinearly at 512
  // angles (enough for 128 repeats).
  const int gap = static_cast<int>(std::ceil((r0 - 3) / 64.0));
  const int rings = static_cast<int>((r0 - 3) / gap) + 1;
  constexpr int kSamples = 512;
  cv::Mat grey;
  img.convertTo(grey, CV_32F);
  cv::Mat prof(rings, kSamples, CV_32F), spectrum;
  for (int j = 0; j < kSamples; ++j) {
    const double a = 2 * CV_PI * j / kSamples;
    const double ca = std::cos(a), sa = std::sin(a);
    for (int r = 0; r < rings; ++r) {
      // Inside the image by construction: r0 keeps a pixel's margin.
      const double x = c.x + (3 + r * gap) * ca, y = c.y + (3 + r * gap) * sa;
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      const double fx = x - x0, fy = y - y0;
      const float* row0 = grey.ptr<float>(y0);
      const float* row1 = grey.ptr<float>(y0 + 1);
      prof.at<float>(r, j) = static_cast<float>((1 - fy) * ((1 - fx) * row0[x0] + fx * row0[x0 + 1]) +
                                                fy * ((1 - fx) * row1[x0] + fx * row1[x0 + 1]));
    }
  }
  cv::dft(prof, spectrum, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
  const int top = std::min(maxCount, kSamples / 4);
  // Each ring's strongest harmonic and its share of the ring's varying
  // power; rings that barely vary (ground, a plain face) have no say.
  std::vector<double> all(static_cast<size_t>(rings), 0.0), share(static_cast<size_t>(rings), 0.0);
  std::vector<int> harm(static_cast<size_t>(rings), 0);
  double most = 0;
  for (int r = 0; r < rings; ++r) {
    double sum = 0, hi = -1;
    for (int k = 1; k <= kSamples / 2; ++k) {
      const cv::Vec2f v = spectrum.at<cv::Vec2f>(r, k);
      const double p = static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1];
      sum += p;
      if (k >= 2 && k <= top && p > hi) {
        hi = p;
        harm[static_cast<size_t>(r)] = k;
      }
    }
    all[static_cast<size_t>(r)] = sum;
    share[static_cast<size_t>(r)] = sum > 0 ? hi / sum : 0;
    most = std::max(most, sum);
  }
  int best = 0;
  double bestShare = 0;
  for (int r = 0; r < rings; ++r)
    if (all[static_cast<size_t>(r)] >= kMinRingPower * most && share[static_cast<size_t>(r)] > bestShare) {
      bestShare = share[static_cast<size_t>(r)];
      best = harm[static_cast<size_t>(r)];
    }
  return bestShare >= kMinRepeatShare ? best : 0;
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

  // The scan steps by the fine angle step (a pixel at the outermost peak):
  // a turn's score takes more than that to rise and fall again.
  const double fine = std::isfinite(f.fineAStep) && f.fineAStep > 0 ? f.fineAStep : 1.0;
  // A turn by -t compares the template with itself as a turn by t does, the
  // other way round: the half turn is scanned and mirrored.
  const int n = 2 * static_cast<int>(std::ceil(180.0 / std::min(std::max(fine, 1.0), kMaxScanStep)));
  const double step = 360.0 / n;
  std::vector<double> s(static_cast<size_t>(n));
  mrpar::forEachParallel(n / 2 + 1, [&](int i) { s[static_cast<size_t>(i)] = hitsAt(f, w, i * step, cx, cy); });
  for (int i = n / 2 + 1; i < n; ++i) s[static_cast<size_t>(i)] = s[static_cast<size_t>(n - i)];
  const double s0 = s[0];
  if (!(s0 > 0)) return;

  // Local maxima that reach a quarter of the score at 0 (half of its
  // agreement: the score counts hits twice) and stand out from their
  // surroundings on both sides: a bump on a flank rises little above the
  // dip before the higher peak it leans on.
  const double away = std::max(kMinTurn, fine);
  std::vector<int> maxima;
  for (int i = 1; i <= n / 2; ++i) {
    const double v = s[static_cast<size_t>(i)];
    if (!(v >= kMinLevel * s0 && v >= s[static_cast<size_t>(i - 1)] && v > s[static_cast<size_t>((i + 1) % n)]))
      continue;
    if (std::fabs(wrapAngle180(static_cast<float>(i * step))) < away) continue;
    if (riseOf(s, i) >= kMinRise * s0) maxima.push_back(i);
  }
  // Each turn of the scanned half (its mirror follows) is located by the
  // vertex of the parabola through the best of the half steps around it and
  // its neighbours.
  struct Turn {
    double angle, score;
  };
  std::vector<Turn> turns(maxima.size());
  mrpar::forEachParallel(static_cast<int>(maxima.size()), [&](int k) {
    const int i = maxima[static_cast<size_t>(k)];
    const double centre = i * step, h = step / 2;
    const double v[5] = {s[static_cast<size_t>(i - 1)], hitsAt(f, w, centre - h, cx, cy), s[static_cast<size_t>(i)],
                         hitsAt(f, w, centre + h, cx, cy), s[static_cast<size_t>((i + 1) % n)]};
    int best = 2;
    for (int j = 1; j < 4; ++j)
      if (v[j] > v[best]) best = j;
    const double a = centre + (best - 2) * h +
                     h * std::max(-0.5, std::min(0.5, parabolaVertexOffset(v[best], v[best - 1], v[best + 1])));
    turns[static_cast<size_t>(k)] = {wrapAngle180(static_cast<float>(a)), v[best]};
  });
  for (size_t k = 0, m = turns.size(); k < m; ++k) turns.push_back({-turns[k].angle, turns[k].score});
  // Turns within the fine step of each other (or of 0) are one.
  std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.score > b.score; });
  std::vector<Turn> kept;
  for (const Turn& t : turns) {
    bool near = std::fabs(t.angle) < away;
    for (const Turn& k : kept) near = near || std::fabs(wrapAngle180(static_cast<float>(t.angle - k.angle))) < fine;
    if (!near && kept.size() < kMaxTurns) kept.push_back(t);
  }
  // Evenly spaced repeats the scan saw no dips between (teeth the search
  // level blurs): their turns are listed where the template still scores a
  // quarter of its score at 0, unless the scan listed most of them.
  const int count = repeatCount(w.scaledImg, c, static_cast<int>(360.0 / away));
  if (count >= 2) {
    const double pitch = 360.0 / count;
    int seen = 0;
    for (int j = 1; j < count; ++j)
      for (const Turn& t : kept)
        if (std::fabs(wrapAngle180(static_cast<float>(t.angle - j * pitch))) < pitch / 4) {
          ++seen;
          break;
        }
    if (2 * seen < count - 1) {
      std::vector<double> v(static_cast<size_t>(count / 2 + 1));
      mrpar::forEachParallel(count / 2, [&](int j) { v[static_cast<size_t>(j + 1)] = hitsAt(f, w, (j + 1) * pitch, cx, cy); });
      for (int j = 1; j < count; ++j) {
        const double a = wrapAngle180(static_cast<float>(j * pitch));
        if (!(v[static_cast<size_t>(std::min(j, count - j))] >= kMinLevel * s0)) continue;
        bool near = false;
        for (const Turn& k : kept) near = near || std::fabs(wrapAngle180(static_cast<float>(a - k.angle))) < fine;
        if (!near && kept.size() < kMaxTurns) kept.push_back({a, v[static_cast<size_t>(std::min(j, count - j))]});
      }
    }
  }
  for (const Turn& t : kept) f.selfTurns.push_back(static_cast<float>(t.angle));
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
  struct Cand {
    double x, y, a, v;
  };
  std::vector<Cand> cands;
  for (float t : ori.selfTurns) {
    const double a = wrapAngle180(static_cast<float>(pose.x[2]) + t);
    if (!inRange(a, pack)) continue;
    double x = pose.x[0], y = pose.x[1];
    const double v = climbed(a, x, y);
    cands.push_back({x, y, a, v});
  }
  // The listed turn is known to a fraction of a degree, the pose's own turn
  // is refined: the three best climbed turns that come near the pose are
  // walked to their best angle before they are compared (walking more of
  // a gear's tooth turns costs time and lets more of them edge past the
  // true one). A turn about the pose's
  // centre keeps the position, so the walk scores the climbed position
  // alone and climbs once at the angle it ends on.
  std::sort(cands.begin(), cands.end(), [](const Cand& p, const Cand& q) { return p.v > q.v; });
  for (size_t i = 0; i < cands.size(); ++i) {
    double x = cands[i].x, y = cands[i].y, a = cands[i].a, v = cands[i].v;
    if (i < kWalked && v > ref - kWalkShare * ori.wtotal) {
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
