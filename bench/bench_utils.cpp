// Image utility timings against the plain OpenCV way of getting the same
// answer, measured in the same run. Every case is registered twice, as
// "<case>/ours" and "<case>/opencv"; the closing table gives opencv / ours
// (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <opencv2/imgproc.hpp>

#include "autothreshold.h"
#include "cvgradient.h"
#include "localextrema.h"

namespace {

cv::Mat randomShorts(cv::Size size, uint64 seed) {
  cv::Mat m(size, CV_16SC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::NORMAL, 0, 600);  // typical Sobel 5x5 response spread
  return m;
}

void registerMagnitude(int w, int h) {
  const std::string name = "SobelMagnitude/" + std::to_string(w) + "x" + std::to_string(h);
  benchmark::RegisterBenchmark((name + "/ours").c_str(), [w, h](benchmark::State& st) {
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
      x.convertTo(fx, CV_32F);
      y.convertTo(fy, CV_32F);
      cv::magnitude(fx, fy, mag);
      benchmark::DoNotOptimize(mag.data);
    }
  })->Unit(benchmark::kMicrosecond);
}

cv::Mat bimodalImage() {
  const cv::Size size(2048, 2048);
  cv::Mat img(size, CV_8UC1), b(size, CV_8UC1), sel(size, CV_8UC1);
  cv::RNG rng(3);
  rng.fill(img, cv::RNG::NORMAL, 60, 20);
  rng.fill(b, cv::RNG::NORMAL, 180, 25);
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
    for (auto _ : st)
      benchmark::DoNotOptimize(cv::threshold(img, out, 0, 255, cv::THRESH_BINARY | type));
  })->Unit(benchmark::kMicrosecond);
}

// A smooth float profile with noise, as the edge-peak code passes it.
cv::Mat profile() {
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
    const cv::Mat mask = v > level;
    std::vector<int> idx;
    for (auto _ : st) {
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
      cv::compare(v, double(level), mask, cv::CMP_GT);
      benchmark::DoNotOptimize(mask.data);
    }
  })->Unit(benchmark::kMicrosecond);
}

// Console output plus a closing table of opencv / ours per case.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-40s %12s %12s %8s\n", "case", "ours", "opencv", "ratio");
    for (const auto& [name, ours] : times_) {
      const size_t cut = name.rfind("/ours");
      if (cut == std::string::npos) continue;
      const std::string base = name.substr(0, cut);
      const auto other = times_.find(base + "/opencv");
      if (other == times_.end() || ours <= 0) continue;
      std::printf("%-40s %10.1fus %10.1fus %7.2fx\n", base.c_str(), ours, other->second,
                  other->second / ours);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  registerMagnitude(640, 480);
  registerMagnitude(2048, 2048);
  registerThreshold("otsu", cv::THRESH_OTSU);
  registerThreshold("triangle", cv::THRESH_TRIANGLE);
  registerMaxima();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
