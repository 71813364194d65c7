// Scoring kernels and search preparation of the pattern matcher against
// plain baselines in the same run:
// - fine kernels (point and bicubic projection) at 64, 256 and 1024 peaks,
//   four lanes against the one-peak reference, in time per peak, with the
//   heap allocations per call after warm-up;
// - the coarse ramp kernel per position, with the set wholly inside (no
//   bounds work) and straddling the border, against the one-peak reference;
// - the search preparation at 640 x 480 and 2048 x 2048 for levels 1, 0.5,
//   0.3 and 0.25 against the same OpenCV calls into fresh matrices, with a
//   check that a second preparation of the same size allocates no map anew;
// - the area downscale by 0.3 and 0.25625 (no whole-number inverse) at those
//   sizes against cv::resize (INTER_AREA), which gives the same bytes;
// - the refinement crops' smoothing of one search (crops of 203 x 203 on a
//   640 x 480 scene: 32 around four places, 32 spread over it, or two apart;
//   kernels 5 x 5 and 15 x 15) against cv::GaussianBlur of each crop's view,
//   which gives the same bytes.
#include "cvgradient.h"
#include "peakpattern_cropsmooth.h"
#include "peakpattern_optdata.h"
#include "peakpattern.h"
#include "peakpattern_score.h"
#include "peaksearch.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "benchsupport.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Heap allocations of the whole process, counted for the per-call figure.
// Only allocation is replaced: the library's operator delete releases
// malloc'ed memory with free. Sanitizer builds keep their own allocator and
// report no count (-1).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MR_BENCH_COUNT_ALLOCS 0
#else
#define MR_BENCH_COUNT_ALLOCS 1
#endif
namespace {
std::atomic<long long> g_allocs{0};
}
#if MR_BENCH_COUNT_ALLOCS
__attribute__((noinline)) void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#endif

namespace {

// A busy grey scene: blurred blocks and discs of random grey levels.
cv::Mat scene(cv::Size size, unsigned seed) {
  cv::Mat img(size, CV_8U, cv::Scalar(128));
  cv::RNG rng(seed);
  const int shapes = size.area() / 4000 + 8;
  for (int i = 0; i < shapes; ++i) {
    const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const int r = rng.uniform(6, 40);
    const cv::Scalar g(rng.uniform(0, 256));
    if (i % 2)
      cv::circle(img, c, r, g, cv::FILLED, cv::LINE_AA);
    else
      cv::rectangle(img, cv::Rect(c.x, c.y, r, rng.uniform(6, 40)), g, cv::FILLED);
  }
  cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
  return img;
}

PeakPatternDescriptor makeDescriptor(int peaks) {
  PeakPatternDescriptor d;
  d.cen = cv::Point2f(60.f, 45.f);
  d.w = 120;
  d.h = 90;
  d.sLevel = 1.0;
  d.gLevel = 1;
  cv::RNG rng(static_cast<uint64>(peaks));
  for (int i = 0; i < peaks; ++i) {
    d.peaks.emplace_back(rng.uniform(0.f, 120.f), rng.uniform(0.f, 90.f), 500.f, rng.uniform(0.f, 360.f));
    d.weights.push_back(1.f);
  }
  d.coarseWeights = d.weights;
  d.buildPeakQuads();
  return d;
}

struct FineSetup {
  PeakPatternDescriptor desc;
  OptData data;
  cv::Mat img;
  std::vector<cv::Vec4d> poses;
  explicit FineSetup(int peaks) : desc(makeDescriptor(peaks)), img(scene(cv::Size(640, 480), 1)) {
    data.pDesc = &desc;
    prepareImage(img, 1.0, 1, data.scaledImg, data.smoothedImg, false, nullptr);
    computeGradientMaps(data.smoothedImg, data, false);
    // Poses as a refinement visits them: around one pose, within 2 px, 2
    // degrees and 2 percent of scale.
    cv::RNG rng(7);
    for (int i = 0; i < 64; ++i)
      poses.emplace_back(320 + rng.uniform(-2.0, 2.0), 240 + rng.uniform(-2.0, 2.0), 30 + rng.uniform(-2.0, 2.0),
                         rng.uniform(0.98, 1.02));
  }
};

using FineKernel = double (*)(double, double, double, double, const OptData&);

void fine(benchmark::State& state, FineKernel kernel, int peaks) {
  FineSetup s(peaks);
  double sink = 0;
  for (const cv::Vec4d& p : s.poses) sink += kernel(p[0], p[1], p[2], p[3], s.data);  // warm-up
  const long long before = g_allocs.load();
  long long calls = 0;
  for (auto _ : state) {
    for (const cv::Vec4d& p : s.poses) sink += kernel(p[0], p[1], p[2], p[3], s.data);
    calls += static_cast<long long>(s.poses.size());
  }
  benchmark::DoNotOptimize(sink);
  state.counters["allocsPerCall"] =
      !MR_BENCH_COUNT_ALLOCS ? -1.0
      : calls               ? static_cast<double>(g_allocs.load() - before) / static_cast<double>(calls)
                            : 0.0;
  // Items are peaks: the reported time per item is the time per peak.
  state.SetItemsProcessed(calls * peaks);
  state.counters["nsPerPeak"] = benchmark::Counter(static_cast<double>(calls * peaks),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

using CoarseKernel = double (*)(const CompiPeaks&, int, int, const OptData&);

// Positions as a coarse grid row visits them (every second pixel), wholly
// inside, or along the left and right borders (the set partly outside).
void coarse(benchmark::State& state, CoarseKernel kernel, bool border) {
  FineSetup s(256);
  s.data.pDesc = &s.desc;
  computeGradientMaps(s.data.smoothedImg, s.data, true);
  const CompiPeaksPtr set = compilePeaks(s.desc, 20.f, 1.f);
  std::vector<cv::Point> pos;
  for (int k = 0; k < 64; ++k) {
    if (border)
      pos.emplace_back(k % 2 ? 5 + (k % 8) : 634 - (k % 8), 200 + k / 8);
    else
      pos.emplace_back(200 + 2 * k, 240);
  }
  if (s.data.needsBoundsCheck(*set, pos[0].x, pos[0].y) != border) state.SkipWithError("unexpected placement");
  double sink = 0;
  for (auto _ : state)
    for (const cv::Point& p : pos) sink += kernel(*set, p.x, p.y, s.data);
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pos.size()));
}

void prepOurs(benchmark::State& state, cv::Size size, double level) {
  PeakPatternDescriptor d = makeDescriptor(16);
  d.sLevel = level;
  d.gLevel = 2;
  d.coarseSkipMagKSize = 3;
  d.coarseSkipMagBound = FloatRange(150.f, 2000.f);
  d.coarseSkipNbMagLowerBound = 200;
  PeakPatternParamPack pack;
  const cv::Mat img = scene(size, 3);
  OptData data;
  prepareSearchData(data, img, d, pack, nullptr);
  const uchar* maps[] = {data.smoothedImg.datastart, data.sobel_x.datastart, data.magnitude.datastart,
                         data.nbMag.datastart, data.visitMap.datastart};
  for (auto _ : state) {
    prepareSearchData(data, img, d, pack, nullptr);
    benchmark::DoNotOptimize(data.nbMagMask.data);
  }
  const uchar* again[] = {data.smoothedImg.datastart, data.sobel_x.datastart, data.magnitude.datastart,
                          data.nbMag.datastart, data.visitMap.datastart};
  int moved = 0;
  for (size_t i = 0; i < 5; ++i) moved += maps[i] != again[i];
  state.counters["mapsReallocated"] = moved;
}

// The same OpenCV calls into fresh matrices.
void prepOpenCV(benchmark::State& state, cv::Size size, double level) {
  const cv::Mat img = scene(size, 3);
  for (auto _ : state) {
    cv::Mat scaled, smoothed, sx, sy, mag, box, dil;
    if (level != 1.0)
      cv::resize(img, scaled, cv::Size(), level, level, cv::INTER_AREA);
    else
      scaled = img;
    cv::GaussianBlur(scaled, smoothed, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(smoothed, sx, CV_16S, 1, 0, 5, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(smoothed, sy, CV_16S, 0, 1, 5, 1, 0, cv::BORDER_REFLECT_101);
    sobelMagnitude(sx, sy, mag);
    cv::boxFilter(mag, box, -1, cv::Size(45, 45), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    cv::dilate(mag, dil, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    benchmark::DoNotOptimize(dil.data);
  }
}

// The search image's downscale against OpenCV's.
void downscale(benchmark::State& state, cv::Size size, double level, bool ours) {
  const cv::Mat img = scene(size, 3);
  cv::Mat out;
  for (auto _ : state) {
    if (ours)
      resizeAreaBy(img, out, level);
    else
      cv::resize(img, out, cv::Size(), level, level, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
}

// The crops of one search's refinements: 32 around four places, each a few
// pixels from the place (rivals refined onto one instance); 32 spread over
// the scene; or two in opposite corners.
enum class Layout { Around, Spread, Two };

std::vector<cv::Rect> searchCrops(cv::Size size, Layout layout) {
  cv::RNG rng(5);
  const int side = 203;
  std::vector<cv::Rect> out;
  if (layout == Layout::Two) {
    out.emplace_back(0, 0, side, side);
    out.emplace_back(size.width - side, size.height - side, side, side);
    return out;
  }
  for (int i = 0; i < 32; ++i) {
    cv::Point at;
    if (layout == Layout::Around) {
      const cv::Point place((i % 4) * (size.width - side) / 3, (i % 4 < 2 ? 0 : size.height - side));
      at = place + cv::Point(rng.uniform(-20, 21), rng.uniform(-20, 21));
    } else {
      at = cv::Point(rng.uniform(0, size.width - side + 1), rng.uniform(0, size.height - side + 1));
    }
    out.push_back(cv::Rect(at, cv::Size(side, side)) & cv::Rect(cv::Point(), size));
  }
  return out;
}

void crops(benchmark::State& state, Layout layout, int half, bool ours) {
  const cv::Mat img = scene(cv::Size(640, 480), 4);
  const std::vector<cv::Rect> rects = searchCrops(img.size(), layout);
  cv::Mat scaled, smoothed;
  for (auto _ : state) {
    CropSmoother shared(img);
    for (const cv::Rect& r : rects) {
      if (ours)
        prepareCrop(img, r, half, &shared, scaled, smoothed);
      else
        cv::GaussianBlur(img(r), smoothed, cv::Size(2 * half + 1, 2 * half + 1), 0, 0, cv::BORDER_REFLECT_101);
      benchmark::DoNotOptimize(smoothed.data);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  for (int peaks : {64, 256, 1024}) {
    const std::string n = std::to_string(peaks);
    benchmark::RegisterBenchmark(("fine/point/" + n + "/ours").c_str(), fine, &scoreProjection, peaks);
    benchmark::RegisterBenchmark(("fine/point/" + n + "/scalar").c_str(), fine, &peakref::scoreProjection, peaks);
    benchmark::RegisterBenchmark(("fine/bicubic/" + n + "/ours").c_str(), fine, &scoreBicubicProjection, peaks);
    benchmark::RegisterBenchmark(("fine/bicubic/" + n + "/four").c_str(), fine, &scoreBicubicProjectionFourLanes,
                                 peaks);
    benchmark::RegisterBenchmark(("fine/bicubic/" + n + "/scalar").c_str(), fine, &peakref::scoreBicubicProjection,
                                 peaks);
  }
  // The coarse ramp kernel as the search calls it, and in four lanes only.
  const CoarseKernel ramp = [](const CompiPeaks& set, int x, int y, const OptData& data) {
    return coarseRampScore(set, x, y, data);
  };
  const CoarseKernel rampFour = [](const CompiPeaks& set, int x, int y, const OptData& data) {
    return coarseRampScore(set, x, y, data, false);
  };
  for (bool border : {false, true}) {
    const std::string b = border ? "coarse/ramp/border" : "coarse/ramp/inside";
    benchmark::RegisterBenchmark((b + "/ours").c_str(), coarse, ramp, border);
    benchmark::RegisterBenchmark((b + "/four").c_str(), coarse, rampFour, border);
    benchmark::RegisterBenchmark((b + "/scalar").c_str(), coarse, &peakref::coarseRampScore, border);
  }
  for (cv::Size size : {cv::Size(640, 480), cv::Size(2048, 2048)})
    for (double level : {1.0, 0.5, 0.3, 0.25}) {
      const std::string base = "prepare/" + std::to_string(size.width) + "x" + std::to_string(size.height) + "/" +
                               std::to_string(level).substr(0, 4);
      benchmark::RegisterBenchmark((base + "/ours").c_str(), prepOurs, size, level)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "/opencv").c_str(), prepOpenCV, size, level)
          ->Unit(benchmark::kMillisecond);
    }
  for (cv::Size size : {cv::Size(640, 480), cv::Size(2048, 2048)})
    for (double level : {0.3, 0.25625}) {
      const std::string base = "downscale/" + std::to_string(size.width) + "x" + std::to_string(size.height) + "/" +
                               std::to_string(level).substr(0, 6);
      benchmark::RegisterBenchmark((base + "/ours").c_str(), downscale, size, level, true)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/opencv").c_str(), downscale, size, level, false)
          ->Unit(benchmark::kMicrosecond);
    }
  for (Layout layout : {Layout::Around, Layout::Spread, Layout::Two})
    for (int half : {2, 7}) {
      const char* name = layout == Layout::Around ? "around" : layout == Layout::Spread ? "spread" : "two";
      const std::string base = std::string("crops/") + name + "/" + std::to_string(half);
      benchmark::RegisterBenchmark((base + "/ours").c_str(), crops, layout, half, true)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/opencv").c_str(), crops, layout, half, false)
          ->Unit(benchmark::kMicrosecond);
    }
  return benchsupport::runWithRatios(argc, argv, [](const benchsupport::Times& t) {
    benchsupport::RatioPairs pairs = benchsupport::suffixPairs(t, "/ours", "/scalar");
    const benchsupport::RatioPairs prep = benchsupport::suffixPairs(t, "/ours", "/opencv");
    pairs.insert(pairs.end(), prep.begin(), prep.end());
    return pairs;
  });
}
