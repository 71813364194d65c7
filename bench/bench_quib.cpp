// Toolkit speed against plain OpenCV doing the same amount of work, measured
// in one run; the ratios (toolkit / OpenCV) are printed after the table.
#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "quibfit.h"
#include "quibmatch.h"
#include "quibmath.h"
#include "quibrand.h"
#include "quibthreshold.h"

namespace {

// The static is filled by the lambda on the first call, and later calls return a cv::Mat header
// that shares the same pixels, so a benchmark must treat the image as read-only. The fixed seed
// gives the same noise in each run. The upper bound 256 is exclusive, so pixels start as 0 to 255
// before the blur.
cv::Mat hubImage() {
  static const cv::Mat img = [] {
    cv::Mat m(1536, 2048, CV_8UC1);
    cv::RNG(1).fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 0);
    return m;
  }();
  return img;
}

// The outer circle must stay inside the 2048 x 1536 image: with radius 560 it spans x 464 to 1584
// and y 208 to 1328.
const cv::Point kCenter(1024, 768);
const int kRIn = 500, kROut = 560;  // 61 rows

void BM_PolarUnwrap(benchmark::State& state) {
  const cv::Mat img = hubImage();
  cv::Mat strip;
  for (auto _ : state) {
    quib_base::polarUnwrap(img, strip, kCenter, kRIn, kROut, 3600);
    benchmark::DoNotOptimize(strip.data);
  }
}
BENCHMARK(BM_PolarUnwrap)->Unit(benchmark::kMicrosecond);

// Same number of samples (61 radii x 3600 angles) by OpenCV's polar warp.
void warpPolarBench(benchmark::State& state, int interpolation) {
  const cv::Mat img = hubImage();
  cv::Mat polar;
  for (auto _ : state) {
    // In warpPolar the width is the radius and the height the angle, so the output is 3600 rows of
    // 61 columns. The columns run from the centre out to kROut, so it is the sample count that
    // matches, not the ring.
    cv::warpPolar(img, polar, cv::Size(kROut - kRIn + 1, 3600), cv::Point2f(kCenter), kROut,
                  interpolation | cv::WARP_POLAR_LINEAR | cv::WARP_FILL_OUTLIERS);
    benchmark::DoNotOptimize(polar.data);
  }
}
void BM_WarpPolarNearest(benchmark::State& state) { warpPolarBench(state, cv::INTER_NEAREST); }
void BM_WarpPolarLinear(benchmark::State& state) { warpPolarBench(state, cv::INTER_LINEAR); }
BENCHMARK(BM_WarpPolarNearest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarpPolarLinear)->Unit(benchmark::kMicrosecond);

// Built once from hubImage() and shared in the same way. Callers fetch it ahead of their timed
// loop, so the unwrap never counts towards a matching time.
cv::Mat strip() {
  static const cv::Mat s = [] {
    cv::Mat out;
    quib_base::polarUnwrap(hubImage(), out, kCenter, kRIn, kROut, 3600);
    return out;
  }();
  return s;
}

void BM_LoopMatchTemplate(benchmark::State& state) {
  const cv::Mat s = strip();
  // The template takes columns 1000 to 1149 at full strip height, which leaves it only the angular
  // direction to slide in. The clone gives it memory of its own.
  const cv::Mat temp = s(cv::Rect(1000, 0, 150, s.rows)).clone();
  cv::Mat result;
  for (auto _ : state) {
    quib_base::loopMatchTemplate(s, temp, quib_base::emLoopMatX, result, cv::TM_CCORR_NORMED);
    benchmark::DoNotOptimize(result.data);
  }
}
BENCHMARK(BM_LoopMatchTemplate)->Unit(benchmark::kMicrosecond);

void BM_MatchTemplatePreExtended(benchmark::State& state) {
  const cv::Mat s = strip();
  const cv::Mat temp = s(cv::Rect(1000, 0, 150, s.rows)).clone();
  cv::Mat ext, result;
  // Repeating the first 149 columns at the end lets the template run across the seam: 3600 + 149 =
  // 3749 columns, and 3749 - 150 + 1 = 3600 scores, one per angle. This happens before the loop,
  // so only the matching is timed.
  cv::hconcat(s, s.colRange(0, temp.cols - 1), ext);
  for (auto _ : state) {
    cv::matchTemplate(ext, temp, result, cv::TM_CCORR_NORMED);
    benchmark::DoNotOptimize(result.data);
  }
}
BENCHMARK(BM_MatchTemplatePreExtended)->Unit(benchmark::kMicrosecond);

// 360 ray hits of a hub outline (radius 100, sigma 0.5) with 30 % outliers.
std::vector<cv::Point> hubPoints() {
  // The fixed seed gives both fitting benchmarks the same points in the same order.
  cv::RNG rng(42);
  std::vector<cv::Point> pts;
  for (int k = 0; k < 360; ++k) {
    if (rng.uniform(0.0, 1.0) < 0.3) {
      pts.emplace_back(rng.uniform(100, 500), rng.uniform(100, 500));
      continue;
    }
    const double a = k * CV_PI / 180.0;
    // The sine is subtracted because image y grows downwards. Before noise and rounding, k = 90
    // gives (300, 200), straight above the centre (300, 300).
    pts.emplace_back(cvRound(300 + 100 * std::cos(a) + rng.gaussian(0.5)),
                     cvRound(300 - 100 * std::sin(a) + rng.gaussian(0.5)));
  }
  return pts;
}

// The generator state is global because lcg() is passed as a plain function pointer and cannot
// carry any of its own.
std::uint32_t g_seed = 1;
int lcg() {
  // Unsigned arithmetic wraps modulo 2^32, which is well defined. The shift below clears the top
  // bit, so the int is never negative: seed 1 becomes 1015568748 and returns 507784374.
  g_seed = g_seed * 1664525u + 1013904223u;
  return static_cast<int>(g_seed >> 1);
}

void BM_RansacFit(benchmark::State& state) {
  const std::vector<cv::Point> pts = hubPoints();
  const quib_base::RansacParam param(0.01f, 3.0f, 200, 150, 240);
  // The replaced source is kept so that it can be put back after the loop; otherwise lcg would
  // stay installed for whatever runs next.
  const quib_base::RandSource previous = quib_base::setRandSource(&lcg);
  // Reset once per call of this function, not per iteration: each measurement starts from the same
  // sequence, while successive fits continue along it.
  g_seed = 1;
  for (auto _ : state) {
    std::vector<cv::Point> inliers = quib_base::ransacFit(pts, 0, param);
    benchmark::DoNotOptimize(inliers.data());
  }
  quib_base::setRandSource(previous);
}
BENCHMARK(BM_RansacFit)->Unit(benchmark::kMicrosecond);

// OpenCV has no RANSAC circle; its least-squares conic fit of the same
// points is the nearest plain counterpart.
void BM_FitEllipse(benchmark::State& state) {
  const std::vector<cv::Point> pts = hubPoints();
  for (auto _ : state) {
    // All 360 points enter this fit, outliers included, so the pair compares running time and not
    // the quality of the result.
    cv::RotatedRect r = cv::fitEllipse(pts);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FitEllipse)->Unit(benchmark::kMicrosecond);

void BM_ThresholdFixed(benchmark::State& state) {
  const cv::Mat img = hubImage();
  cv::Mat dst;
  for (auto _ : state) benchmark::DoNotOptimize(quib_base::thresholdImage(img, dst, 128, 0));
}
BENCHMARK(BM_ThresholdFixed)->Unit(benchmark::kMicrosecond);

void BM_CvThreshold(benchmark::State& state) {
  const cv::Mat img = hubImage();
  cv::Mat dst;
  // The destination has the same size and type on each pass, so OpenCV allocates it once and then
  // reuses the buffer.
  for (auto _ : state) benchmark::DoNotOptimize(cv::threshold(img, dst, 128, 255, cv::THRESH_BINARY));
}
BENCHMARK(BM_CvThreshold)->Unit(benchmark::kMicrosecond);


}  // namespace

// Each pair names the toolkit benchmark first and its OpenCV counterpart second. The names are
// plain strings, so renaming a BM_ function means changing them here too.
int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv,
                                     {{"BM_PolarUnwrap", "BM_WarpPolarNearest"},
                                      {"BM_PolarUnwrap", "BM_WarpPolarLinear"},
                                      {"BM_LoopMatchTemplate", "BM_MatchTemplatePreExtended"},
                                      {"BM_RansacFit", "BM_FitEllipse"},
                                      {"BM_ThresholdFixed", "BM_CvThreshold"}});
}
