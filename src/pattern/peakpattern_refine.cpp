// Hill climb on the coarse hit score, the parabolic vertex, the refinement
// objectives handed to the bounded optimiser, and the one-peak reference
// forms of the fine kernels.
#include "mrcore.h"

#include "peakpattern_score.h"

#include "cvutils.h"
#include "geomangle.h"
#include "geomhelpers.h"
#include "peakpattern_kernelmaps.h"

#include <cfloat>
#include <cmath>
#include <cstring>

using namespace peakkernels;

// ---------------------------------------------------------------------------
// Hill climb

double parabolaVertexOffset(double c, double l, double r) {
  const float a = static_cast<float>((l + r) / 2 - c);
  if (a == 0.f) return 0.0;
  const float b = static_cast<float>((r - l) / 2);
  return static_cast<double>(-b / (2.f * a));
}

double hillClimb(const CompiPeaksPtr& set, const OptData& data, double& x, double& y, long long* evals) {
  if (!MR_CHECK(set != nullptr)) return 0.0;
  // Evaluation positions are truncated to int: positions that cannot be are
  // left where they are.
  constexpr double kLimit = 1e9;
  if (!(std::fabs(x) < kLimit && std::fabs(y) < kLimit)) return 0.0;
  const CoarseHitScorer score(*set, data);
  // A climb that turns comes back to positions it scored (a step in x then
  // in y meets an earlier neighbour): the first ones are kept and reused.
  constexpr int kKept = 32;
  int keptX[kKept], keptY[kKept];
  double keptV[kKept];
  int keptCount = 0;
  // Where each kept position is: an open-addressed table of kept indices
  // (-1 free) twice the size of the list, so that a lookup probes a slot or
  // two instead of scanning the list. It finds what the scan would.
  constexpr int kSlots = 2 * kKept;
  signed char slots[kSlots];
  std::memset(slots, -1, sizeof slots);
  // The centre and its neighbours, in the order a step asks for them.
  enum { kC, kL, kR, kU, kD };
  double nb[5] = {0, 0, 0, 0, 0};
  enum Move { kNone, kPlusX, kMinusX, kPlusY, kMinusY };
  Move last = kNone;
  for (;;) {
    // A step's positions (the first step's start, then the neighbours),
    // asked in turn: each is looked up among the kept scores, and those the
    // step scores are kept (and counted) in that order, as scoring them one
    // by one would; the new positions are then scored together. The
    // positions kept in this step are the first ones it scores, in order,
    // so a kept index from stepStart on is a place among them.
    int xs[5], ys[5], n = 0;
    int from[5];  // per asked position: its place among those scored, or -1 (known)
    const int stepStart = keptCount;
    // Inlined: called apart, the call costs about as much as the lookup.
    auto ask = [&](int which, double px, double py) __attribute__((always_inline)) {
      const int ix = static_cast<int>(px), iy = static_cast<int>(py);
      unsigned h = (static_cast<unsigned>(ix) * 0x9E3779B1u ^ static_cast<unsigned>(iy) * 0x85EBCA77u) >> 26;
      for (int k; (k = slots[h]) >= 0; h = (h + 1) & (kSlots - 1))
        if (keptX[k] == ix && keptY[k] == iy) {
          if (k < stepStart) {
            nb[which] = keptV[k];
            from[which] = -1;
          } else {
            from[which] = k - stepStart;
          }
          return;
        }
      if (evals) ++*evals;
      if (keptCount < kKept) {
        slots[h] = static_cast<signed char>(keptCount);
        keptX[keptCount] = ix;
        keptY[keptCount] = iy;
        ++keptCount;
      }
      xs[n] = ix;
      ys[n] = iy;
      from[which] = n++;
    };
    if (last == kNone) {
      // The start is scored with its four neighbours, in one pass.
      ask(kC, x, y);
    } else {
      from[kC] = -1;
    }
    from[kL] = from[kR] = from[kU] = from[kD] = -1;
    if (last != kPlusX) ask(kL, x - 1, y);
    if (last != kMinusX) ask(kR, x + 1, y);
    if (last != kPlusY) ask(kU, x, y - 1);
    if (last != kMinusY) ask(kD, x, y + 1);
    double got[5];
    score.score(xs, ys, n, got);
    for (int k = stepStart; k < keptCount; ++k) keptV[k] = got[k - stepStart];
    for (int w = kC; w <= kD; ++w)
      if (from[w] >= 0) nb[w] = got[from[w]];
    double& c = nb[kC];
    double &L = nb[kL], &R = nb[kR], &U = nb[kU], &D = nb[kD];
    const double mx = R > L ? R : L;
    const double my = D > U ? D : U;
    if (c >= mx && c >= my) {
      x += parabolaVertexOffset(c, L, R);
      y += parabolaVertexOffset(c, U, D);
      return c;
    }
    // Moves stay inside the range that the truncation can represent.
    if (!(std::fabs(x) < kLimit && std::fabs(y) < kLimit)) return c;
    if (mx > my) {
      if (L > R) {
        x -= 1;
        R = c;
        last = kMinusX;
      } else {
        x += 1;
        L = c;
        last = kPlusX;
      }
      c = mx;
    } else {
      if (U > D) {
        y -= 1;
        D = c;
        last = kMinusY;
      } else {
        y += 1;
        U = c;
        last = kPlusY;
      }
      c = my;
    }
  }
}

// ---------------------------------------------------------------------------
// Objectives

namespace {

using Kernel = double (*)(double, double, double, double, const OptData&);

double poseObjectiveWith(Kernel k, double x, double y, double angle, double scale, double* grad,
                         const OptData& data) {
  const double f = k(x, y, angle, scale, data);
  if (grad) {
    grad[0] = k(x + 0.1, y, angle, scale, data) - f;
    grad[1] = k(x, y + 0.1, angle, scale, data) - f;
    grad[2] = k(x, y, angle + 0.1, scale, data) - f;
    grad[3] = k(x, y, angle, scale + 0.1, data) - f;
  }
  return f;
}

// Pose components of the optimiser's variables, in variable order (-1
// ends the list): 0 x, 1 y, 2 angle, 3 scale.
struct VarLayout {
  int count;
  int component[4];
};
constexpr VarLayout kFull{4, {0, 1, 2, 3}};
constexpr VarLayout kXY{2, {0, 1, -1, -1}};
constexpr VarLayout kXYAngle{3, {0, 1, 2, -1}};
constexpr VarLayout kXYScale{3, {0, 1, 3, -1}};

double objectiveWith(Kernel k, const VarLayout& layout, unsigned n, const double* x, double* grad,
                     void* data) {
  if (!MR_CHECK(data)) return -DBL_MAX;
  if (!MR_CHECK(x != nullptr && n >= static_cast<unsigned>(layout.count))) return -DBL_MAX;
  const OptData& d = *static_cast<const OptData*>(data);
  double pose[4] = {0, 0, d.fixedAngle, d.fixedScale};
  for (int v = 0; v < layout.count; ++v) pose[layout.component[v]] = x[v];
  const double f = k(pose[0], pose[1], pose[2], pose[3], d);
  if (grad) {
    // Forward differences (step 0.1, not divided) of the free variables
    // only, in the optimiser's variable order.
    for (unsigned v = 0; v < n; ++v) {
      if (v >= static_cast<unsigned>(layout.count)) {
        grad[v] = 0;
        continue;
      }
      double p[4] = {pose[0], pose[1], pose[2], pose[3]};
      p[layout.component[v]] += 0.1;
      grad[v] = k(p[0], p[1], p[2], p[3], d) - f;
    }
  }
  return f;
}

}  // namespace

double poseObjective(double x, double y, double angle, double scale, double* grad, const OptData& data) {
  return poseObjectiveWith(&scoreProjection, x, y, angle, scale, grad, data);
}

double poseObjectiveBicubic(double x, double y, double angle, double scale, double* grad,
                            const OptData& data) {
  return poseObjectiveWith(&scoreBicubicProjection, x, y, angle, scale, grad, data);
}

double objectiveFull(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreProjection, kFull, n, x, grad, data);
}
double objectiveXY(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreProjection, kXY, n, x, grad, data);
}
double objectiveXYAngle(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreProjection, kXYAngle, n, x, grad, data);
}
double objectiveXYScale(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreProjection, kXYScale, n, x, grad, data);
}
double objectiveFullBicubic(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreBicubicProjection, kFull, n, x, grad, data);
}
double objectiveXYBicubic(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreBicubicProjection, kXY, n, x, grad, data);
}
double objectiveXYAngleBicubic(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreBicubicProjection, kXYAngle, n, x, grad, data);
}
double objectiveXYScaleBicubic(unsigned n, const double* x, double* grad, void* data) {
  return objectiveWith(&scoreBicubicProjection, kXYScale, n, x, grad, data);
}

// ---------------------------------------------------------------------------
// One-peak reference forms of the fine kernels: every peak transformed and
// sampled alone, trigonometry in double, sums in double.

namespace peakref {

namespace {

template <typename Value>
double fineRef(double x, double y, double angle, double scale, const OptData& data,
               const std::vector<float>& weights, const Value& value) {
  if (!mapsUsable(data, false)) return 0.0;
  const PeakPatternDescriptor& d = *data.pDesc;
  if (!MR_CHECK(weights.size() >= static_cast<size_t>(d.pcount))) return 0.0;
  const MapView mv = mapView(data);
  const float cb = static_cast<float>(mv.cols - 2), rb = static_cast<float>(mv.rows - 2);
  const float fa = static_cast<float>(angle);
  const cv::Matx23f M = GeomUtils::getRotationAffine(d.cen, fa, static_cast<float>(scale),
                                                     static_cast<float>(x), static_cast<float>(y));
  double total = 0.0;
  for (int i = 0; i < d.pcount; ++i) {
    const cv::Vec4f& p = d.peaks[static_cast<size_t>(i)];
    const float tx = (M(0, 0) * p[0] + M(0, 1) * p[1]) + M(0, 2);
    const float ty = (M(1, 0) * p[0] + M(1, 1) * p[1]) + M(1, 2);
    if (!(tx > 1.f && ty > 1.f && tx < cb && ty < rb)) continue;
    const float dir = p[3] + fa;
    const double r = static_cast<double>(dir) * CV_PI / 180.0;
    total += value(mv, tx, ty, std::cos(r), std::sin(r)) * weights[static_cast<size_t>(i)];
  }
  return total;
}

}  // namespace

double scoreProjection(double x, double y, double angle, double scale, const OptData& data) {
  if (!data.pDesc) return 0.0;
  return fineRef(x, y, angle, scale, data, data.pDesc->weights,
                 [](const MapView& mv, float tx, float ty, double c, double s) {
                   short gx, gy;
                   gradientAt(mv, static_cast<int>(tx), static_cast<int>(ty), gx, gy);
                   return c * gx + s * gy;
                 });
}

double scoreBicubicProjection(double x, double y, double angle, double scale, const OptData& data) {
  if (!data.pDesc) return 0.0;
  return fineRef(x, y, angle, scale, data, data.pDesc->weights,
                 [](const MapView& mv, float tx, float ty, double c, double s) {
                   float bx = 0.f, by = 0.f;
                   bicubicSample2(*mv.sx, *mv.sy, tx, ty, bx, by);
                   return c * bx + s * by;
                 });
}

double scoreCosine(double x, double y, double angle, double scale, const OptData& data, double floor,
                   bool positiveOnly, const std::vector<float>& weights) {
  return fineRef(x, y, angle, scale, data, weights,
                 [floor, positiveOnly](const MapView& mv, float tx, float ty, double c, double s) {
                   short gx, gy;
                   gradientAt(mv, static_cast<int>(tx), static_cast<int>(ty), gx, gy);
                   const float g = std::sqrt(static_cast<float>(gx * gx + gy * gy));
                   if (!(g > floor)) return 0.0;
                   const double v = (c * gx + s * gy) / g;
                   return positiveOnly && v <= 0 ? 0.0 : v;
                 });
}

}  // namespace peakref
