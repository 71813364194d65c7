// Peak compilation and four-lane trigonometry against plain baselines in the
// same run: compiling a descriptor's grid of 45 and 231 (angle, scale) sets
// against OpenCV doing the same arithmetic per set (cv::transform of the
// positions by the 2x3 matrix and cv::polarToCart of the turned directions),
// and the Cephes four-lane sine and cosine against std::sin and std::cos.
#include "geomangle.h"
#include "peakpattern.h"
#include "simdquad.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

PeakPatternDescriptor makeDescriptor(int peaks, int sets) {
  PeakPatternDescriptor d;
  d.cen = cv::Point2f(60.5f, 40.25f);
  // Seeding by the peak count gives our case and the OpenCV case identical peaks for the same
  // size.
  cv::RNG rng(static_cast<uint64>(peaks));
  for (int i = 0; i < peaks; ++i) {
    d.peaks.emplace_back(rng.uniform(0.f, 121.f), rng.uniform(0.f, 81.f), rng.uniform(100.f, 900.f),
                         rng.uniform(0.f, 360.f));
    d.weights.push_back(1.f);
  }
  d.buildPeakQuads();
  // Only 231 changes the grid; any other value keeps the descriptor's default counts. compileOurs
  // reports an error if the result does not match the requested number.
  if (sets == 231) {
    d.setCompiAngleCount(20);
    d.setCompiScaleCount(11);
  }
  return d;
}

// The (angle, scale) pairs of the descriptor's grid.
std::vector<std::pair<float, float>> gridPairs(PeakPatternDescriptor& d) {
  d.compilePeaksVec();
  std::vector<std::pair<float, float>> g;
  for (const CompiPeaksPtr& p : d.compiPeaksVec) g.emplace_back(p->angle, p->scale);
  // The compiled sets served only to read the grid, so they are dropped once their angles and
  // scales are copied.
  d.compiPeaksVec.clear();
  return g;
}

void compileOurs(benchmark::State& state, int sets, int peaks) {
  PeakPatternDescriptor d = makeDescriptor(peaks, sets);
  for (auto _ : state) {
    d.compilePeaksVec();
    benchmark::DoNotOptimize(d.compiPeaksVec.data());
  }
  // Checked after the last pass, so it also catches compiled sets piling up from one pass to the
  // next, besides a grid of the wrong size.
  if (d.compiPeaksVec.size() != static_cast<size_t>(sets)) state.SkipWithError("unexpected grid size");
}

// Per set: positions relative to the centre by cv::transform; per angle,
// directions turned and converted to cosine and sine by cv::polarToCart
// (they do not depend on the scale), shared by that angle's sets.
void compileOpenCV(benchmark::State& state, int sets, int peaks) {
  PeakPatternDescriptor d = makeDescriptor(peaks, sets);
  const std::vector<std::pair<float, float>> grid = gridPairs(d);
  // One row per peak: the two channels make cv::transform treat each element as a point, and dir
  // keeps the directions in degrees.
  cv::Mat pos(peaks, 1, CV_32FC2), dir(peaks, 1, CV_32FC1);
  for (int i = 0; i < peaks; ++i) {
    pos.at<cv::Vec2f>(i) = cv::Vec2f(d.peaks[static_cast<size_t>(i)][0], d.peaks[static_cast<size_t>(i)][1]);
    dir.at<float>(i) = d.peaks[static_cast<size_t>(i)][3];
  }
  // Three matrices per set: positions, cosines and sines. Set 2, for example, fills slots 6, 7 and
  // 8.
  std::vector<cv::Mat> out(grid.size() * 3);
  for (auto _ : state) {
    // Declared inside the timed loop so that every pass computes its directions again; kept
    // outside, it would leave all passes but the first without that work. The float key matches
    // only exactly equal angles.
    std::map<float, std::pair<cv::Mat, cv::Mat>> byAngle;
    for (size_t k = 0; k < grid.size(); ++k) {
      const cv::Matx23f M = GeomUtils::getRotationAffine(d.cen, grid[k].first, grid[k].second, 0.f, 0.f);
      // A new matrix for each set, because out stores headers that share pixel data. Reusing one
      // would let each transform overwrite the positions of the sets before it.
      cv::Mat xy;
      cv::transform(pos, xy, cv::Mat(M));
      auto it = byAngle.find(grid[k].first);
      if (it == byAngle.end()) {
        cv::Mat turned, c, s;
        cv::add(dir, cv::Scalar(grid[k].first), turned);
        // An empty magnitude stands for 1 everywhere, so c and s are plain cosines and sines; the
        // last argument says the angles are in degrees.
        cv::polarToCart(cv::Mat(), turned, c, s, true);
        it = byAngle.emplace(grid[k].first, std::make_pair(c, s)).first;
      }
      out[3 * k] = xy;
      // Sets of one angle share these buffers without a copy, and reference counting keeps them
      // alive after byAngle is destroyed.
      out[3 * k + 1] = it->second.first;
      out[3 * k + 2] = it->second.second;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// Must stay a multiple of 4: trigOurs loads and stores four values per step with no loop for a
// remainder, so another count would run past the end of the vectors.
constexpr int kTrigCount = 4096;

const std::vector<float>& trigInputs() {
  static const std::vector<float> v = [] {
    cv::RNG rng(3);
    std::vector<float> x(kTrigCount);
    // Radians, a little over three turns either way, so the inputs cover negative values and
    // arguments well beyond one period.
    for (float& f : x) f = rng.uniform(-20.f, 20.f);
    return x;
  }();
  return v;
}

void trigOurs(benchmark::State& state) {
  const std::vector<float>& x = trigInputs();
  std::vector<float> c(kTrigCount), s(kTrigCount);
  for (auto _ : state) {
    for (int i = 0; i < kTrigCount; i += 4) {
      const cv::v_float32x4 v = cv::v_load(x.data() + i);
      cv::v_store(c.data() + i, cosF32x4(v));
      cv::v_store(s.data() + i, sinF32x4(v));
    }
    benchmark::DoNotOptimize(c.data());
    benchmark::DoNotOptimize(s.data());
  }
  // The accuracy check runs after timing on the results of the last pass, against double-precision
  // sine and cosine. maxErr is the worst absolute error over both functions.
  double worst = 0;
  for (int i = 0; i < kTrigCount; ++i) {
    worst = std::max(worst, std::fabs(c[static_cast<size_t>(i)] - std::cos(static_cast<double>(x[static_cast<size_t>(i)]))));
    worst = std::max(worst, std::fabs(s[static_cast<size_t>(i)] - std::sin(static_cast<double>(x[static_cast<size_t>(i)]))));
  }
  state.counters["maxErr"] = worst;
  state.SetItemsProcessed(state.iterations() * kTrigCount);
}

void trigStd(benchmark::State& state) {
  const std::vector<float>& x = trigInputs();
  std::vector<float> c(kTrigCount), s(kTrigCount);
  for (auto _ : state) {
    for (int i = 0; i < kTrigCount; ++i) {
      // The float argument selects the single-precision overloads, so the maxErr of this baseline
      // shows ordinary float error for comparison with ours.
      c[static_cast<size_t>(i)] = std::cos(x[static_cast<size_t>(i)]);
      s[static_cast<size_t>(i)] = std::sin(x[static_cast<size_t>(i)]);
    }
    benchmark::DoNotOptimize(c.data());
    benchmark::DoNotOptimize(s.data());
  }
  double worst = 0;
  for (int i = 0; i < kTrigCount; ++i) {
    worst = std::max(worst, std::fabs(c[static_cast<size_t>(i)] - std::cos(static_cast<double>(x[static_cast<size_t>(i)]))));
    worst = std::max(worst, std::fabs(s[static_cast<size_t>(i)] - std::sin(static_cast<double>(x[static_cast<size_t>(i)]))));
  }
  state.counters["maxErr"] = worst;
  state.SetItemsProcessed(state.iterations() * kTrigCount);
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  for (int sets : {45, 231})
    for (int peaks : {64, 256, 1024}) {
      // Both variants share this base name, for example compile/45sets/64peaks, and differ only in
      // the ending by which they are paired later.
      const std::string base = "compile/" + std::to_string(sets) + "sets/" + std::to_string(peaks) + "peaks";
      benchmark::RegisterBenchmark((base + "/ours").c_str(), compileOurs, sets, peaks);
      benchmark::RegisterBenchmark((base + "/opencv").c_str(), compileOpenCV, sets, peaks);
    }
  benchmark::RegisterBenchmark("sincos/4096/ours", trigOurs);
  benchmark::RegisterBenchmark("sincos/4096/std", trigStd);
  return benchsupport::runWithRatios(argc, argv, [](const benchsupport::Times& t) {
    // Two passes over the times, because the compile cases have a baseline ending in /opencv and
    // the trigonometry case one ending in /std.
    benchsupport::RatioPairs pairs = benchsupport::suffixPairs(t, "/ours", "/opencv");
    const benchsupport::RatioPairs trig = benchsupport::suffixPairs(t, "/ours", "/std");
    pairs.insert(pairs.end(), trig.begin(), trig.end());
    return pairs;
  });
}
