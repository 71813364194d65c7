// Template training plus finalisation end to end on drawn valve-like stems of
// 40 x 60 and 80 x 120 and on a 200 x 200 arrow, against the plain OpenCV
// image work that training cannot avoid on the same template: at each of
// the 11 smoothing levels a Gaussian blur, two 5 x 5 Sobel derivatives and
// their magnitude. Training alone and finalisation alone are measured too,
// so that their shares of the whole print after the table.
#include "peaktrain.h"

#include "patterndraw.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "benchsupport.h"

#include <string>
#include <vector>

namespace {

cv::Mat templateOf(int which) {
  switch (which) {
    case 0:
      return patterndraw::valveStem({40, 60}, 1.0, 40, 200);
    case 1:
      return patterndraw::valveStem({80, 120}, 1.0, 40, 200);
    default:
      return patterndraw::arrow({200, 200}, 1.0, 40, 200);
  }
}

void BM_TrainAndFinalise(benchmark::State& state) {
  const cv::Mat img = templateOf(static_cast<int>(state.range(0)));
  int peaks = 0;
  for (auto _ : state) {
    const PeakPatternDescriptorPtr d = trainPeakPatternDesc(img, 0.5f, nullptr);
    if (!d) {
      state.SkipWithError("training failed");
      break;
    }
    peaks = d->pcount;
  }
  state.counters["peaks"] = peaks;
}

void BM_TrainOnly(benchmark::State& state) {
  const cv::Mat img = templateOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const PeakPatternDescriptorPtr d = createPeakPatternDesc(img, 0.5f, nullptr);
    benchmark::DoNotOptimize(d.get());
  }
}

void BM_FinaliseOnly(benchmark::State& state) {
  const cv::Mat img = templateOf(static_cast<int>(state.range(0)));
  const PeakPatternDescriptorPtr d = createPeakPatternDesc(img, 0.5f, nullptr);
  if (!d) {
    state.SkipWithError("training failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(finalizePeakPatternDesc(img, d, {}));
}

void BM_Baseline_SmoothingLevels(benchmark::State& state) {
  const cv::Mat img = templateOf(static_cast<int>(state.range(0)));
  cv::Mat smooth, gx, gy, mag;
  for (auto _ : state) {
    for (int g = 0; g <= 10; ++g) {
      cv::GaussianBlur(img, smooth, cv::Size(2 * g + 1, 2 * g + 1), 0, 0, cv::BORDER_REFLECT_101);
      cv::Sobel(smooth, gx, CV_32F, 1, 0, 5);
      cv::Sobel(smooth, gy, CV_32F, 0, 1, 5);
      cv::magnitude(gx, gy, mag);
      benchmark::DoNotOptimize(mag.data);
    }
  }
}

void args(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);
}

BENCHMARK(BM_TrainAndFinalise)->Apply(args);
BENCHMARK(BM_TrainOnly)->Apply(args);
BENCHMARK(BM_FinaliseOnly)->Apply(args);
BENCHMARK(BM_Baseline_SmoothingLevels)->Apply(args);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::RatioPairs pairs;
  for (int i = 0; i < 3; ++i) {
    const std::string arg = "/" + std::to_string(i) + "/repeats:5";
    pairs.emplace_back("BM_TrainAndFinalise" + arg, "BM_Baseline_SmoothingLevels" + arg);
    pairs.emplace_back("BM_TrainOnly" + arg, "BM_TrainAndFinalise" + arg);
    pairs.emplace_back("BM_FinaliseOnly" + arg, "BM_TrainAndFinalise" + arg);
  }
  std::printf("templates: 0 = valve stem 40 x 60, 1 = valve stem 80 x 120, 2 = arrow 200 x 200\n");
  return benchsupport::runWithRatios(argc, argv, pairs);
}
