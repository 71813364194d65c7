// Sub-pixel samplers and the padded region crop against plain OpenCV ways of
// doing the same work, and the reader-writer mutex against a bare
// std::shared_mutex. OpenCV runs on one thread here: the samplers are called
// per point from inside the matcher's own parallel loops.
#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <shared_mutex>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cvutils.h"
#include "rwmutex.h"

namespace {

constexpr int kPoints = 10000;

// map and pts hold the same positions in the same order, so the per-point loops and the cv::remap
// baselines sample identical places. f32 feeds the bilinear pair, gx and gy the bicubic pair.
struct SampleData {
  cv::Mat f32, gx, gy, map;  // map: 1 x kPoints CV_32FC2 of sample positions
  std::vector<cv::Point2f> pts;
  SampleData() {
    cv::RNG rng(1);
    f32.create(480, 640, CV_32F);
    rng.fill(f32, cv::RNG::UNIFORM, 0, 255);
    gx.create(480, 640, CV_16S);
    gy.create(480, 640, CV_16S);
    rng.fill(gx, cv::RNG::UNIFORM, -1000, 1000);
    rng.fill(gy, cv::RNG::UNIFORM, -1000, 1000);
    map.create(1, kPoints, CV_32FC2);
    for (int i = 0; i < kPoints; ++i) {
      // The margins keep a 4 x 4 cubic neighbourhood inside the 640 x 480 image: x just under 636
      // reaches columns 634 to 637, and y just under 476 reaches rows 474 to 477. Border handling
      // therefore plays no part in the comparison.
      cv::Point2f p(rng.uniform(2.f, 636.f), rng.uniform(2.f, 476.f));
      pts.push_back(p);
      map.at<cv::Point2f>(i) = p;
    }
  }
};

const SampleData& data() {
  // Built on the first call. Each sampler benchmark calls data() ahead of its timed loop, so
  // filling the images is not measured.
  static const SampleData d;
  return d;
}

void BM_BilinearSample(benchmark::State& state) {
  const SampleData& d = data();
  for (auto _ : state) {
    float acc = 0;
    for (const cv::Point2f& p : d.pts) acc += bilinearSample<float>(d.f32, p.x, p.y);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_BilinearSample);

void BM_Baseline_RemapLinear(benchmark::State& state) {
  const SampleData& d = data();
  cv::Mat out;
  for (auto _ : state) {
    // out takes the size of the map, 1 x kPoints, on the first pass; later passes reuse that
    // buffer.
    cv::remap(d.f32, out, d.map, cv::noArray(), cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_Baseline_RemapLinear);

void BM_BicubicSample2(benchmark::State& state) {
  const SampleData& d = data();
  for (auto _ : state) {
    float acc = 0;
    for (const cv::Point2f& p : d.pts) {
      float a, b;
      bicubicSample2(d.gx, d.gy, p.x, p.y, a, b);
      // Both outputs enter the sum, so neither interpolation can be dropped as unused.
      acc += a + b;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_BicubicSample2);

// Both gradient images through OpenCV's cubic remap (the same two values per point).
void BM_Baseline_RemapCubicPair(benchmark::State& state) {
  const SampleData& d = data();
  cv::Mat fx, fy, ox, oy;
  // cv::remap returns the type of its source, so 16-bit input would round the results to whole
  // numbers. Converting to float keeps the fractions, and doing it here leaves its cost untimed.
  d.gx.convertTo(fx, CV_32F);
  d.gy.convertTo(fy, CV_32F);
  for (auto _ : state) {
    cv::remap(fx, ox, d.map, cv::noArray(), cv::INTER_CUBIC);
    cv::remap(fy, oy, d.map, cv::noArray(), cv::INTER_CUBIC);
    benchmark::DoNotOptimize(ox.data);
    benchmark::DoNotOptimize(oy.data);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_Baseline_RemapCubicPair);

// A 200 x 200 region hanging over the top-left corner of a 640 x 480 image.
const cv::Rect kCornerRoi(-60, -40, 200, 200);

void BM_CropRoiPadded(benchmark::State& state) {
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  for (auto _ : state) {
    cv::Mat out = cropRoi(img, kCornerRoi);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CropRoiPadded);

void BM_Baseline_CopyMakeBorder(benchmark::State& state) {
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  // The intersection is 140 x 160 at (0, 0): columns -60 to -1 and rows -40 to -1 of the region
  // lie outside the image.
  const cv::Rect inside = kCornerRoi & cv::Rect(0, 0, img.cols, img.rows);
  for (auto _ : state) {
    cv::Mat out;
    // 40 rows on top and 60 columns on the left bring 140 x 160 back to 200 x 200. out is declared
    // inside the loop, so each pass pays for a new buffer.
    cv::copyMakeBorder(img(inside), out, 40, 0, 60, 0, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar::all(0));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Baseline_CopyMakeBorder);

void BM_WriteLock(benchmark::State& state) {
  RwMutex m;
  for (auto _ : state) {
    // The guard lives for one pass, so the figure covers taking and releasing the lock. The mutex
    // is local and the benchmark runs on one thread, so there is no contention.
    WriteLock writeLock(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteLock);

void BM_SharedLock(benchmark::State& state) {
  RwMutex m;
  for (auto _ : state) {
    SharedLock sharedLock(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SharedLock);

void BM_Baseline_SharedMutexExclusive(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    std::unique_lock<std::shared_mutex> lock(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_SharedMutexExclusive);

void BM_Baseline_SharedMutexShared(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_SharedMutexShared);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  // Each pair names our case first and its baseline second. The strings repeat the registered
  // function names, so renaming a benchmark means changing them here too.
  return benchsupport::runWithRatios(argc, argv,
                                     {{"BM_BilinearSample", "BM_Baseline_RemapLinear"},
                                      {"BM_BicubicSample2", "BM_Baseline_RemapCubicPair"},
                                      {"BM_CropRoiPadded", "BM_Baseline_CopyMakeBorder"},
                                      {"BM_WriteLock", "BM_Baseline_SharedMutexExclusive"},
                                      {"BM_SharedLock", "BM_Baseline_SharedMutexShared"}});
}
