// Discrete pose search over a box of poses: the node grids, the two-level
// grid variant and the biased walk from angle 0 and scale 1.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include <cfloat>
#include <cmath>

namespace {

// Grids beyond this many nodes come only from unusable ranges.
constexpr double kMaxGridNodes = 1e7;

// Best node found so far.
struct NodeBest {
  double score = -DBL_MAX;
  double angle = 0, scale = 1, x = 0, y = 0;
  int index = 0;  // grid index of the node (scale or angle, by context)
};

bool boxUsable(const std::vector<double>& lower, const std::vector<double>& upper) {
  return MR_CHECK(lower.size() >= 4 && upper.size() >= 4);
}

void writeBest(const NodeBest& b, FineResult& pose) {
  if (b.score == -DBL_MAX) {
    MR_REPORT("mxScore != -DBL_MAX");
    // Nothing was evaluated (an empty grid): the pose stays, unscored.
    pose.score = 0;
    return;
  }
  pose.score = b.score;
  pose.x.resize(4);
  pose.x[0] = b.x;
  pose.x[1] = b.y;
  pose.x[2] = b.angle;
  pose.x[3] = b.scale;
}

// Two-level search over the count nodes of one grid: every c-th node, then
// the 2c + 1 nodes around the best (the best itself skipped), c =
// (int) sqrt(count / 2); all nodes when c < 2. visit(k) evaluates node k
// and returns its score; the best index comes back.
template <typename Visit>
int twoLevel(int count, Visit visit) {
  double best = -DBL_MAX;
  int bestIdx = 0;
  auto run = [&](int k) {
    double v = visit(k);
    if (v > best) {
      best = v;
      bestIdx = k;
    }
  };
  const int c = static_cast<int>(std::sqrt(static_cast<double>(count / 2)));
  if (c < 2) {
    for (int k = 0; k < count; ++k) run(k);
    return bestIdx;
  }
  for (int k = 0; k < count; k += c) run(k);
  const int centre = bestIdx;
  int start = centre - c, n = 2 * c + 1;
  if (start < 0) {
    start = 0;
    n -= c;
  }
  for (int k = start; k < start + n && k < count; ++k)
    if (k != centre) run(k);
  return bestIdx;
}

}  // namespace

void getGridRange(double lo, double hi, double step, int& count, double& first) {
  count = 0;
  first = lo;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(step) || !(step > 0)) return;
  const double n = std::ceil((hi - lo) / step);
  if (!(n < kMaxGridNodes)) {
    MR_REPORT("grid range beyond 1e7 nodes");
    return;
  }
  count = n > 0 ? static_cast<int>(n) : 0;
  const double r = std::fmod(lo, step);
  if (r == 0)
    first = lo;
  else
    first = lo > 0 ? lo + step - r : lo - r;
  if (first == lo && step <= hi - first - step * (count - 1)) ++count;
}

PoseGrid makePoseGrid(double lo, double hi, double step, double origin) {
  PoseGrid g;
  g.step = step;
  getGridRange(lo - origin, hi - origin, step, g.count, g.first);
  g.first += origin;
  return g;
}

void searchPoseGridEval(const std::vector<double>& lower, const std::vector<double>& upper, double aStep,
                        double sStep, const PoseNodeEval& eval, FineResult& pose) {
  if (!boxUsable(lower, upper) || !MR_CHECK(pose.x.size() >= 2)) return;
  const PoseGrid ga = makePoseGrid(lower[2], upper[2], aStep, 0.0);
  const PoseGrid gs = makePoseGrid(lower[3], upper[3], sStep, 1.0);
  const double x0 = pose.x[0], y0 = pose.x[1];

  NodeBest best;
  twoLevel(ga.count, [&](int ka) {
    const double a = ga.at(ka);
    NodeBest sb;
    twoLevel(gs.count, [&](int ks) {
      double x = x0, y = y0;
      const double s = gs.at(ks);
      const double v = eval(a, s, x, y);
      if (v > sb.score) sb = NodeBest{v, a, s, x, y, ks};
      return v;
    });
    if (sb.score > best.score) best = sb;
    return sb.score;
  });
  writeBest(best, pose);
}

void searchPoseBiasedEval(const std::vector<double>& lower, const std::vector<double>& upper, double aStep,
                          double sStep, const PoseNodeEval& eval, FineResult& pose) {
  if (!boxUsable(lower, upper)) return;
  const PoseGrid ga = makePoseGrid(lower[2], upper[2], aStep, 0.0);
  const PoseGrid gs = makePoseGrid(lower[3], upper[3], sStep, 1.0);
  const PoseGrid gx = makePoseGrid(lower[0], upper[0], 1.0, 0.0);
  const PoseGrid gy = makePoseGrid(lower[1], upper[1], 1.0, 0.0);
  double px = gx.first + gx.count / 2, py = gy.first + gy.count / 2;

  // Walks a list of node values, stopping at the first one that does not
  // improve on `best`; node(j) gives the value of the j-th step, n steps.
  auto walk = [](int n, NodeBest& best, auto node, auto score) {
    for (int j = 0; j < n; ++j) {
      NodeBest cand = score(node(j));
      if (!(cand.score > best.score)) break;
      best = cand;
    }
  };

  // Scale walk for angle a from (sx, sy).
  auto scaleWalk = [&](double a, double sx, double sy) {
    NodeBest best;
    auto score = [&](double s) {
      double x = sx, y = sy;
      const double v = eval(a, s, x, y);
      return NodeBest{v, a, s, x, y, 0};
    };
    const int n = gs.count;
    if (n <= 0) return best;
    if (n == 1) {
      best = score(gs.first);
    } else if (gs.end() <= 1) {
      walk(n, best, [&](int j) { return gs.at(n - 1 - j); }, score);
    } else if (gs.first >= 1) {
      walk(n, best, [&](int j) { return gs.at(j); }, score);
    } else {
      const int k1 = static_cast<int>(std::lround((1.0 - gs.first) / gs.step));
      walk(n - k1, best, [&](int j) { return 1.0 + gs.step * j; }, score);
      walk(k1, best, [&](int j) { return 1.0 - gs.step * (j + 1); }, score);
    }
    return best;
  };

  NodeBest best;
  auto angleScore = [&](double a) { return scaleWalk(a, px, py); };
  // The angle walk moves the start position to each improvement.
  auto angleWalk = [&](int n, auto node) {
    for (int j = 0; j < n; ++j) {
      NodeBest cand = angleScore(node(j));
      if (!(cand.score > best.score)) break;
      best = cand;
      px = best.x;
      py = best.y;
    }
  };
  const int n = ga.count;
  if (n == 1) {
    best = angleScore(ga.first);
  } else if (n > 1) {
    if (ga.end() <= 0) {
      angleWalk(n, [&](int j) { return ga.at(n - 1 - j); });
    } else if (ga.first >= 0) {
      angleWalk(n, [&](int j) { return ga.at(j); });
    } else {
      const int k0 = static_cast<int>(std::lround(-ga.first / ga.step));
      angleWalk(n - k0, [&](int j) { return ga.step * j; });
      angleWalk(k0, [&](int j) { return -ga.step * (j + 1); });
    }
  }
  writeBest(best, pose);
}
