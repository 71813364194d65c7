// Stop levels of the coarse visit, measured on the template: the coarse
// score that a compiled set reaches at the best of the grid cells around a
// true instance turned and scaled against it by up to a given distance.
//
// A scene holds the instance at any turn and sub-pixel position, and a set
// reads it at whole scene pixels of a grid that does not turn with it. The
// measurement follows that: a set's whole offsets, placed at the grid cells
// around the instance, are mapped into the template's frame and read there,
// for the grid lying along the instance (the nominal set) and across it
// (the set turned by a quarter). The levels keep a margin for what this
// leaves out (the rounding of the other sets, the resampling of a scene,
// placements and turns between those measured).
#include "mrcore.h"

#include "peaktrain.h"

#include "peakpattern_optdata.h"
#include "peakpattern_score.h"
#include "peakpattern_stages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr int kGridTurns = 2;         // the grid along the instance and across it
constexpr int kScaleSampleStep = 2;   // scales measured every 10 percent
constexpr double kKeep = 0.9;         // margin: a level is at most 0.9 of the measured
constexpr double kSlack = 1.0;        // score less one peak
constexpr double kLowShare = 0.25;    // levels below this share of the top one do not stop
// The template is read at whole pixels, up to half a pixel from where a
// scene's pixel would fall: the cells are taken that much farther out,
// where the score falls steeply across a narrow part.
constexpr double kReadSlack = 0.5;

// The template's unit gradients at its descriptor scale, 0 where the
// magnitude is below the coarse kernel's floor.
struct Field {
  cv::Mat unit;  // CV_32FC2
  cv::Point2f c;
  float rampScale = 1.f;
};

// A compiled set as the coarse kernel reads it, turned back into the
// template's frame: its whole offsets from the cell and its unit
// directions turned back by the set's angle, and the coarse weights (peaks
// of weight 0 left out). The offsets keep the set's own rounding.
struct NominalSet {
  std::vector<float> ox, oy, dx, dy, w;
};

bool buildField(const PeakPatternDescriptor& d, Field& f) {
  // The template image is already at the descriptor's scale: prepared as a
  // search image at factor 1, its maps are those the coarse kernel reads.
  OptData w;
  w.pDesc = &d;
  f.c = d.cen;
  prepareImage(d.tempImg, 1.0, d.gLevel, w.scaledImg, w.smoothedImg, true, &f.c);
  if (w.smoothedImg.empty()) return false;
  computeGradientMaps(w.smoothedImg, w, false);
  if (w.sobel_x.empty() || w.sobel_x.type() != CV_16SC1 || w.sobel_y.size() != w.sobel_x.size()) return false;
  const float floor = std::max(150.f, static_cast<float>(d.noiseThreshold));
  f.rampScale = static_cast<float>(1.0 / COS_RAMP_SPAN);
  f.unit.create(w.sobel_x.rows, w.sobel_x.cols, CV_32FC2);
  for (int y = 0; y < f.unit.rows; ++y) {
    const short* sx = w.sobel_x.ptr<short>(y);
    const short* sy = w.sobel_y.ptr<short>(y);
    cv::Vec2f* u = f.unit.ptr<cv::Vec2f>(y);
    for (int x = 0; x < f.unit.cols; ++x) {
      const float gx = sx[x], gy = sy[x], m = std::sqrt(gx * gx + gy * gy);
      u[x] = m < floor ? cv::Vec2f(0.f, 0.f) : cv::Vec2f(gx / m, gy / m);
    }
  }
  return true;
}

NominalSet setAt(const PeakPatternDescriptor& d, float angle) {
  NominalSet n;
  const CompiPeaksPtr set = compilePeaks(d, angle, 1.f);
  const double rad = -angle * CV_PI / 180, cs = std::cos(rad), sn = std::sin(rad);
  const int first = 4 * set->compiQuadCount;
  for (int i = 0; i < d.pcount; ++i) {
    float x, y, c, s;
    if (i < first) {
      const CompiQuad& q = set->quads[static_cast<size_t>(i / 4)];
      x = std::nearbyint(q.lane[0][i % 4]);  // as the kernel rounds its lanes
      y = std::nearbyint(q.lane[1][i % 4]);
      c = q.lane[2][i % 4];
      s = q.lane[3][i % 4];
    } else {
      const cv::Vec4f& p = set->plainPeaks[static_cast<size_t>(i - first)];
      x = p[0], y = p[1], c = p[2], s = p[3];
    }
    const float wt = d.coarseWeights[static_cast<size_t>(i)];
    if (wt == 0.f) continue;
    n.ox.push_back(static_cast<float>(cs * x - sn * y));
    n.oy.push_back(static_cast<float>(sn * x + cs * y));
    n.dx.push_back(static_cast<float>(cs * c - sn * s));
    n.dy.push_back(static_cast<float>(sn * c + cs * s));
    n.w.push_back(wt);
  }
  return n;
}

// Coarse score of the set at one cell, with the set's offsets (ux, uy) and
// directions (dx, dy) already mapped into the template's frame and the cell
// at (cx, cy) there. Peaks outside the template read nothing, as on the
// flat ground around a clean instance.
float cellScore(const Field& f, const NominalSet& n, const std::vector<float>& ux, const std::vector<float>& uy,
                const std::vector<float>& dx, const std::vector<float>& dy, float cx, float cy) {
  float total = 0;
  const size_t count = n.w.size();
  // Positions beyond this reach are outside anyway, and keep the rounding
  // below within an int.
  const float reach = static_cast<float>(f.unit.cols + f.unit.rows);
  const float* units = f.unit.ptr<float>();
  const size_t stride = f.unit.step1();
  for (size_t i = 0; i < count; ++i) {
    const float fx = ux[i] + cx, fy = uy[i] + cy;
    if (!(std::fabs(fx) < reach && std::fabs(fy) < reach)) continue;
    const int x = cvRound(fx), y = cvRound(fy);
    if (x < 0 || y < 0 || x >= f.unit.cols || y >= f.unit.rows) continue;
    const float* u = units + static_cast<size_t>(y) * stride + 2 * static_cast<size_t>(x);
    const float cosv = dx[i] * u[0] + dy[i] * u[1];
    total += n.w[i] * std::min(1.f, std::max(0.f, (cosv - 0.5f) * f.rampScale));
  }
  return total;
}

}  // namespace

void tuneCoarseStops(PeakPatternDescriptor& d) {
  d.coarseStopThres.clear();
  if (d.tempImg.empty() || d.tempImg.type() != CV_8UC1 || d.peaks.empty() || !d.isScorable() ||
      d.coarseWeights.size() < d.peaks.size())
    return;
  Field f;
  if (!buildField(d, f)) return;
  // The grid lies along the instance or across it: its steps differ in x
  // and y. The set that meets an instance across the grid is turned by a
  // quarter, and reads with its own rounding.
  std::vector<NominalSet> sets;
  for (int g = 0; g < kGridTurns; ++g) sets.push_back(setAt(d, static_cast<float>(180.0 * g / kGridTurns)));
  const size_t count = sets[0].w.size();
  double floorScore = 0;  // the lowest score a set can give
  for (float v : sets[0].w)
    if (v < 0) floorScore += v;

  // The grid cells around an instance half a step off in x (the two cells
  // either side), in y, and in both (the four around it); the instance is
  // found when one of them scores on, so each placement takes its best cell
  // and the level is the worst placement's.
  const double hx = std::max(1, d.maxCoarseStepX) / 2.0 + kReadSlack;
  const double hy = std::max(1, d.maxCoarseStepY) / 2.0 + kReadSlack;
  const double ox[8] = {-hx, hx, 0, 0, -hx, hx, -hx, hx}, oy[8] = {0, 0, -hy, hy, -hy, -hy, hy, hy};
  std::vector<cv::Point2d> cells;
  for (int g = 0; g < kGridTurns; ++g) {
    const double r = g * CV_PI / kGridTurns, cg = std::cos(r), sg = std::sin(r);
    for (int q = 0; q < 8; ++q) cells.emplace_back(cg * ox[q] - sg * oy[q], sg * ox[q] + cg * oy[q]);
  }

  const int A = PeakPatternDescriptor::kCoarseStopAngles, K = PeakPatternDescriptor::kCoarseStopScales;
  std::vector<float> dx(count), dy(count), ux(count), uy(count);
  std::vector<double> samples(static_cast<size_t>(A) * K, DBL_MAX);
  // The lowest score, or `ceiling` when none is lower, of an instance turned
  // by 5 j degrees either way and scaled by 5 m percent either way. A scene
  // point q of an instance turned by a and scaled by s about its centre
  // reads the template at c + R(-a) q / s; the set's directions turn by -a
  // the same way. A placement stops at its first cell that reaches the
  // lowest score so far: its best cell cannot lower it. A sample kept at a
  // ceiling only says it is not lower; the entries that reuse it are never
  // above that ceiling.
  auto sample = [&](int j, int m, double ceiling) {
    double& kept = samples[static_cast<size_t>(j) * K + m];
    if (kept != DBL_MAX) return kept;
    double e = ceiling;
    for (int g = 0; g < kGridTurns; ++g) {
      const NominalSet& n = sets[static_cast<size_t>(g)];
      for (int sa : {-1, 1}) {
        if ((j == 0 || j == A - 1) && sa > 0) continue;
        const double rad = sa * 5.0 * j * CV_PI / 180, cs = std::cos(rad), sn = std::sin(rad);
        for (size_t i = 0; i < count; ++i) {
          dx[i] = static_cast<float>(cs * n.dx[i] - sn * n.dy[i]);
          dy[i] = static_cast<float>(sn * n.dx[i] + cs * n.dy[i]);
        }
        for (int ss : {-1, 1}) {
          if (m == 0 && ss > 0) continue;
          const double inv = 1 / (1 + ss * 0.05 * m);
          for (size_t i = 0; i < count; ++i) {
            ux[i] = static_cast<float>((cs * n.ox[i] - sn * n.oy[i]) * inv);
            uy[i] = static_cast<float>((sn * n.ox[i] + cs * n.oy[i]) * inv);
          }
          auto cellAt = [&](const cv::Point2d& o) {
            const float cx = static_cast<float>(f.c.x + (cs * o.x - sn * o.y) * inv);
            const float cy = static_cast<float>(f.c.y + (sn * o.x + cs * o.y) * inv);
            return static_cast<double>(cellScore(f, n, ux, uy, dx, dy, cx, cy));
          };
          e = std::min(e, cellAt(cv::Point2d(0, 0)));
          for (const auto& placement : {std::make_pair(0, 2), std::make_pair(2, 4), std::make_pair(4, 8)}) {
            double best = -DBL_MAX;
            for (int q = placement.first; q < placement.second && best < e; ++q)
              best = std::max(best, cellAt(cells[static_cast<size_t>(8 * g + q)]));
            e = std::min(e, best);
          }
        }
      }
    }
    kept = e;
    return e;
  };

  // Entry (j, k): the lowest score within 5 j degrees and 5 k percent, the
  // scales taken at the next measured one out. Where the level has fallen
  // below a quarter of the top one it stops too little to pay for its
  // measurement: from there outwards the entries take the lowest score a
  // set can give, and are not measured.
  const double low = kLowShare * sample(0, 0, DBL_MAX);
  std::vector<double> table(static_cast<size_t>(A) * K, DBL_MAX);
  auto at = [&](int j, int k) -> double& { return table[static_cast<size_t>(j) * K + k]; };
  for (int k = 0; k < K; ++k) {
    const int m = std::min(K - 1, kScaleSampleStep * ((k + kScaleSampleStep - 1) / kScaleSampleStep));
    for (int j = 0; j < A; ++j) {
      double e = DBL_MAX;
      if (j > 0) e = std::min(e, at(j - 1, k));
      if (k > 0) e = std::min(e, at(j, k - 1));
      at(j, k) = e <= low ? floorScore : std::min(e, sample(j, m, e));
    }
  }
  for (double& e : table) e = std::max(floorScore, std::min(e, kKeep * e - kSlack));
  d.coarseStopThres = std::move(table);
}
