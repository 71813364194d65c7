// Image utility timings against the plain OpenCV way of getting the same
// answer, measured in the same run. Every case is registered twice, as
// "<case>/ours" and "<case>/opencv"; the closing table gives opencv / ours
// (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

#include "autothreshold.h"
#include "cvgradient.h"
#include "localextrema.h"

namespace {

// The seed alone decides the content, so equal seeds and sizes give equal matrices.
cv::Mat randomShorts(cv::Size size, uint64 seed) {
  cv::Mat m(size, CV_16SC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::NORMAL, 0, 600);  // typical Sobel 5x5 response spread
  return m;
}

// Registers both cases for one image size, with the size in the name. The lambdas run after this
// function has returned, so they must capture w and h by value.
void registerMagnitude(int w, int h) {
  const std::string name = "SobelMagnitude/" + std::to_string(w) + "x" + std::to_string(h);
  benchmark::RegisterBenchmark((name + "/ours").c_str(), [w, h](benchmark::State& st) {
    // Different seeds keep x and y from being identical; the OpenCV case uses the same two, so
    // both sides work on the same data.
    const cv::Mat x = randomShorts({w, h}, 1), y = randomShorts({w, h}, 2);
    cv::Mat mag;
    for (auto _ : st) {
      sobelMagnitude(x, y, mag);
      benchmark::DoNotOptimize(mag.data);
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((name + "/opencv").c_str(), [w, h](benchmark::State& st) {
    const cv::Mat x = randomShorts({w, h}, 1), y = randomShorts({w, h}, 2);
    cv::Mat fx, fy, mag;
    for (auto _ : st) {
      // cv::magnitude accepts only floating-point input, so the conversion from 16-bit is part of
      // the plain OpenCV route and is timed with it.
      x.convertTo(fx, CV_32F);
      y.convertTo(fy, CV_32F);
      cv::magnitude(fx, fy, mag);
      benchmark::DoNotOptimize(mag.data);
    }
  })->Unit(benchmark::kMicrosecond);
}

// Mixes a dark population around 60 with a bright one around 180, giving the histogram two peaks
// for the automatic threshold to separate. Values outside 0 to 255 saturate.
cv::Mat bimodalImage() {
  const cv::Size size(2048, 2048);
  cv::Mat img(size, CV_8UC1), b(size, CV_8UC1), sel(size, CV_8UC1);
  cv::RNG rng(3);
  rng.fill(img, cv::RNG::NORMAL, 60, 20);
  rng.fill(b, cv::RNG::NORMAL, 180, 25);
  // The upper bound is exclusive, so the selector holds 0 or 1. As a copy mask it replaces roughly
  // half of the dark pixels with bright ones.
  rng.fill(sel, cv::RNG::UNIFORM, 0, 2);
  b.copyTo(img, sel);
  return img;
}

void registerThreshold(const char* label, int type) {
  const std::string name = std::string("AutoThreshold/") + label + "/2048x2048";
  benchmark::RegisterBenchmark((name + "/ours").c_str(), [type](benchmark::State& st) {
    const cv::Mat img = bimodalImage();
    for (auto _ : st) benchmark::DoNotOptimize(getAutoThresValue(img, type));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((name + "/opencv").c_str(), [type](benchmark::State& st) {
    const cv::Mat img = bimodalImage();
    cv::Mat out;
    // With the Otsu or triangle flag set, OpenCV ignores the given threshold of 0 and returns the
    // one it computed. The call also writes the binary image, and that work is in its time.
    for (auto _ : st)
      benchmark::DoNotOptimize(cv::threshold(img, out, 0, 255, cv::THRESH_BINARY | type));
  })->Unit(benchmark::kMicrosecond);
}

// A smooth float profile with noise, as the edge-peak code passes it.
cv::Mat profile() {
  // The seed is set on each call, so all four maxima cases see the same signal. The slow wave
  // repeats about every 483 samples and the fast one about every 30, which puts many small peaks
  // on each broad one.
  cv::Mat v(100000, 1, CV_32FC1);
  cv::RNG rng(4);
  for (int i = 0; i < v.rows; ++i)
    v.at<float>(i) = 50.f * std::sin(i * 0.013f) + 20.f * std::sin(i * 0.21f) +
                     static_cast<float>(rng.gaussian(3.0));
  return v;
}

void registerMaxima() {
  const float level = 30.f;
  // Baseline: one plain OpenCV pass over the same signal that builds the
  // mask (threshold form) or finds the masked maximum (mask form).
  benchmark::RegisterBenchmark("LocalMaxima/mask/100000/ours", [level](benchmark::State& st) {
    const cv::Mat v = profile();
    // Built outside the loop, so the mask form does not pay for the comparison, whereas the
    // threshold form passes the level itself.
    const cv::Mat mask = v > level;
    std::vector<int> idx;
    for (auto _ : st) {
      // Clearing empties the vector but keeps its capacity, so each pass starts with no indices
      // and without giving up the storage.
      idx.clear();
      benchmark::DoNotOptimize(getLocalMaxima(v, mask, &idx));
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("LocalMaxima/mask/100000/opencv", [level](benchmark::State& st) {
    const cv::Mat v = profile();
    const cv::Mat mask = v > level;
    for (auto _ : st) {
      double mx;
      cv::Point at;
      // The null pointers skip the minimum and its position; only the largest value under the mask
      // and its place are asked for.
      cv::minMaxLoc(v, nullptr, &mx, nullptr, &at, mask);
      benchmark::DoNotOptimize(mx);
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("LocalMaxima/threshold/100000/ours", [level](benchmark::State& st) {
    const cv::Mat v = profile();
    std::vector<int> idx;
    for (auto _ : st) {
      idx.clear();
      benchmark::DoNotOptimize(getLocalMaxima(v, double(level), &idx));
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("LocalMaxima/threshold/100000/opencv", [level](benchmark::State& st) {
    const cv::Mat v = profile();
    cv::Mat mask;
    for (auto _ : st) {
      // CMP_GT is the same strict comparison as v > level in the mask form, so a sample equal to
      // 30 is left out in both.
      cv::compare(v, double(level), mask, cv::CMP_GT);
      benchmark::DoNotOptimize(mask.data);
    }
  })->Unit(benchmark::kMicrosecond);
}


}  // namespace

// The cases are registered here at run time instead of by macro, so these calls must come before
// runWithRatios.
int main(int argc, char** argv) {
  registerMagnitude(640, 480);
  registerMagnitude(2048, 2048);
  registerThreshold("otsu", cv::THRESH_OTSU);
  registerThreshold("triangle", cv::THRESH_TRIANGLE);
  registerMaxima();
  // Pairs are formed from the measured names, so the two halves of a case must share everything
  // before "/ours" and "/opencv".
  return benchsupport::runWithRatios(argc, argv, [](const benchsupport::Times& t) {
    return benchsupport::suffixPairs(t, "/ours", "/opencv");
  });
}
