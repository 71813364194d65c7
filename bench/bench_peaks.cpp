// Edge-peak extraction against the gradient work it cannot avoid (two 3x3
// Sobel to float, magnitude and phase in degrees) on the same image, with
// Canny as a second reference, and the key-peak entry on template-sized
// images. OpenCV runs on one thread on both sides.
#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "edgepeaks.h"
#include "keypeaks.h"
#include "patterndraw.h"

namespace {

const cv::Mat& scene() {
  static const cv::Mat img = patterndraw::edgeScene(cv::Size(2048, 2048), 600, 7);
  return img;
}

// Gradients and peaks into buffers the caller keeps between calls, as the
// baseline keeps its own.
void BM_EdgePeaks2048(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& img = scene();
  std::vector<cv::Vec4f> peaks;
  cv::Mat sx, sy, mag, dir;
  computeGradients(img, sx, sy, mag, dir, 3);  // first touch of the buffers, untimed
  extractPeaks(img, sx, sy, mag, dir, &peaks, 0, 0, nullptr, nullptr, 1);
  for (auto _ : state) {
    peaks.clear();
    computeGradients(img, sx, sy, mag, dir, 3);
    extractPeaks(img, sx, sy, mag, dir, &peaks, 0, 0, nullptr, nullptr, 1);
    benchmark::DoNotOptimize(peaks.data());
  }
  state.counters["peaks"] = static_cast<double>(peaks.size());
}
BENCHMARK(BM_EdgePeaks2048)->Unit(benchmark::kMillisecond);

void BM_EdgePeaksWithMap2048(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& img = scene();
  std::vector<cv::Vec4f> peaks;
  cv::Mat sx, sy, mag, dir, map;
  computeGradients(img, sx, sy, mag, dir, 3);
  extractPeaks(img, sx, sy, mag, dir, &peaks, 0, 0, nullptr, &map, 1);
  for (auto _ : state) {
    peaks.clear();
    computeGradients(img, sx, sy, mag, dir, 3);
    extractPeaks(img, sx, sy, mag, dir, &peaks, 0, 0, nullptr, &map, 1);
    benchmark::DoNotOptimize(peaks.data());
  }
}
BENCHMARK(BM_EdgePeaksWithMap2048)->Unit(benchmark::kMillisecond);

void BM_Baseline_Gradients2048(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& img = scene();
  cv::Mat sx, sy, mag, dir;
  cv::Sobel(img, sx, CV_32F, 1, 0, 3);
  cv::Sobel(img, sy, CV_32F, 0, 1, 3);
  cv::magnitude(sx, sy, mag);
  cv::phase(sx, sy, dir, true);
  for (auto _ : state) {
    cv::Sobel(img, sx, CV_32F, 1, 0, 3);
    cv::Sobel(img, sy, CV_32F, 0, 1, 3);
    cv::magnitude(sx, sy, mag);
    cv::phase(sx, sy, dir, true);
    benchmark::DoNotOptimize(dir.data);
  }
}
BENCHMARK(BM_Baseline_Gradients2048)->Unit(benchmark::kMillisecond);

void BM_Reference_Canny2048(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& img = scene();
  cv::Mat edges;
  cv::Canny(img, edges, 40, 100);
  for (auto _ : state) {
    cv::Canny(img, edges, 40, 100);
    benchmark::DoNotOptimize(edges.data);
  }
}
BENCHMARK(BM_Reference_Canny2048)->Unit(benchmark::kMillisecond);

// A template of the given side: blocks and discs, as training sees them.
void BM_KeyPeaks(benchmark::State& state) {
  cv::setNumThreads(1);
  const int side = static_cast<int>(state.range(0));
  const cv::Mat img = patterndraw::edgeScene(cv::Size(side, side), side / 8, 3);
  std::vector<cv::Vec4f> kps;
  std::vector<float> wts;
  KeyPeakInfo info;
  for (auto _ : state) {
    info = extractKeyPeaks(img, 0, 1.f, 0, 0xFF03, &kps, &wts, nullptr);
    benchmark::DoNotOptimize(kps.data());
  }
  state.counters["keyPeaks"] = info.keyPeakCount;
}
BENCHMARK(BM_KeyPeaks)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv,
                                     benchsupport::RatioPairs{
                                         {"BM_EdgePeaks2048", "BM_Baseline_Gradients2048"},
                                         {"BM_EdgePeaksWithMap2048", "BM_Baseline_Gradients2048"},
                                         {"BM_Reference_Canny2048", "BM_Baseline_Gradients2048"},
                                     });
}
