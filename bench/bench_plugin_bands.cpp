// Band comparison of the valve search (every candidate band matched against
// every other, wrapping along the rows) against a plain OpenCV baseline of
// the same pairs: cv::copyMakeBorder with BORDER_WRAP and cv::matchTemplate.
//
// Arguments: spokes, band rows, band columns. The counter "ns_per_unit" is
// the time per unit of work (spokes squared times band area), the measure
// that the detection's work budget bounds.
#include "mrcore.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "gantrel.h"

namespace {

std::vector<cv::Mat> makeBands(int n, int rows, int cols) {
  cv::RNG rng(99);
  std::vector<cv::Mat> bands(n);
  for (cv::Mat& b : bands) {
    b.create(rows, cols, CV_8UC1);
    rng.fill(b, cv::RNG::UNIFORM, 40, 220);
  }
  return bands;
}

void setWork(benchmark::State& state, int n, int rows, int cols) {
  const double work = static_cast<double>(n) * n * rows * cols;
  state.counters["ns_per_unit"] =
      benchmark::Counter(work * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BandSimilarity_Ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const int cols = static_cast<int>(state.range(2));
  const std::vector<cv::Mat> bands = makeBands(n, rows, cols);
  for (auto _ : state) benchmark::DoNotOptimize(bandSimilarity(bands).data);
  setWork(state, n, rows, cols);
}

void BM_BandSimilarity_OpenCv(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const int cols = static_cast<int>(state.range(2));
  const std::vector<cv::Mat> bands = makeBands(n, rows, cols);
  for (auto _ : state) {
    cv::Mat sim(n, n, CV_32F);
    for (int i = 0; i < n; ++i) {
      cv::Mat wrapped, res;
      cv::copyMakeBorder(bands[i], wrapped, 0, rows - 1, 0, 0, cv::BORDER_WRAP);
      for (int j = 0; j < n; ++j) {
        cv::matchTemplate(wrapped, bands[j], res, cv::TM_CCORR_NORMED);
        double m = 0;
        cv::minMaxLoc(res, nullptr, &m);
        sim.at<float>(i, j) = static_cast<float>(m);
      }
    }
    benchmark::DoNotOptimize(sim.data);
  }
  setWork(state, n, rows, cols);
}

// Spokes, band rows (3/5 of the ring on motorcycle hubs), band columns: the
// bundled motorcycle sample's bands (107 x 24) at 36 spokes and at 108, the
// most the work budget admits for them; a wide ring.
void bandArgs(benchmark::internal::Benchmark* b) {
  b->Args({36, 24, 107})->Args({108, 24, 107})->Args({36, 150, 101})
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BandSimilarity_Ours)->Apply(bandArgs);
BENCHMARK(BM_BandSimilarity_OpenCv)->Apply(bandArgs);

}  // namespace

int main(int argc, char** argv) {
  // Pairs "..._Ours/<args>" with "..._OpenCv/<args>".
  return benchsupport::runWithRatios(argc, argv, [](const benchsupport::Times& t) {
    benchsupport::RatioPairs pairs;
    const std::string ours = "_Ours/", base = "_OpenCv/";
    for (const auto& entry : t) {
      const size_t at = entry.first.find(ours);
      if (at == std::string::npos) continue;
      std::string other = entry.first;
      other.replace(at, ours.size(), base);
      if (t.count(other)) pairs.emplace_back(entry.first, other);
    }
    return pairs;
  });
}
