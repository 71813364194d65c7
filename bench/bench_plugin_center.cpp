// Hub centre search on a full car image and the 360-rotation hub-model
// verification, each against a plain OpenCV baseline of the same run.
//
// Printed after the table: the ratio of each measured operation to its
// baseline (best run of each over its repetitions), the verification's speed-up from one thread to all threads, and
// the verification's peak memory (growth of the resident set's high-water
// mark during one verification in a fresh process).
#include "mrcore.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <QtGlobal>

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gantrel.h"
#include "modelverfication.h"
#include "quibfit.h"

namespace {

struct CarScene {
  cv::Mat image;
  cv::Mat background;
};

// 2448 x 2048 car hub (r = 600) on a textured fixture, with sensor noise.
const CarScene& carScene() {
  static const CarScene scene = [] {
    CarScene s;
    cv::RNG rng(4242);
    cv::Mat fixture(2048, 2448, CV_8UC1);
    rng.fill(fixture, cv::RNG::UNIFORM, 20, 60);
    cv::GaussianBlur(fixture, fixture, cv::Size(5, 5), 0);
    s.background = fixture.clone();
    s.image = fixture.clone();
    const cv::Point c(1250, 1010);
    cv::circle(s.image, c, 600, cv::Scalar(170), cv::FILLED, cv::LINE_AA);
    for (int k = 0; k < 5; ++k) {
      const double a = k * CV_2PI / 5;
      cv::line(s.image, c, c + cv::Point(cvRound(480 * std::cos(a)), cvRound(480 * std::sin(a))), cv::Scalar(230), 40);
    }
    for (cv::Mat* m : {&s.image, &s.background}) {
      cv::Mat noise(m->size(), CV_16SC1), wide;
      rng.fill(noise, cv::RNG::NORMAL, 0, 4);
      m->convertTo(wide, CV_16S);
      wide += noise;
      wide.convertTo(*m, CV_8U);
    }
    return s;
  }();
  return scene;
}

// 416 x 416 hub crop with spokes and a valve hole.
cv::Mat hubCrop(int variant) {
  cv::Mat img(416, 416, CV_8UC1, cv::Scalar(25));
  const cv::Point c(208, 208);
  cv::circle(img, c, 190, cv::Scalar(95), cv::FILLED, cv::LINE_AA);
  cv::circle(img, c, 166, cv::Scalar(55), cv::FILLED, cv::LINE_AA);
  for (int k = 0; k < 5; ++k) {
    const double a = (10 + 72 * k + 7 * variant) * CV_PI / 180;
    cv::line(img, c, c + cv::Point(cvRound(166 * std::cos(a)), cvRound(-166 * std::sin(a))), cv::Scalar(185),
             14 + 5 * k, cv::LINE_AA);
  }
  cv::circle(img, c + cv::Point(94, -100), 10, cv::Scalar(235), cv::FILLED, cv::LINE_AA);
  cv::circle(img, c, 50, cv::Scalar(150), cv::FILLED, cv::LINE_AA);
  return img;
}

struct Verification {
  cv::Mat hub;
  cv::Mat base;
  cv::Mat weight;
};

const Verification& verification() {
  static const Verification v = [] {
    Verification r;
    r.hub = hubCrop(1);
    r.base = hubCrop(0);
    const cv::Mat selection = createAnnulusMask(r.base, cv::Point2f(208.f, 208.f), -1.f, -1.f, 0);
    normalizeModelImage(r.base, selection, 127.0, 20.0, 256);
    r.weight = cv::Mat(416, 416, CV_32FC1, cv::Scalar(1.0));
    return r;
  }();
  return v;
}

double runVerification() {
  const Verification& v = verification();
  modelVerfication verifier(20.0, 127.0);
  verifier.setWeightMat(v.weight);
  cv::Mat base = v.base;
  double judge = 0.0;
  verifier.objectVerification(v.hub, base, 0.2, 360, judge);
  return judge;
}

// Threads for a benchmark argument: 0 means all of OpenCV's threads.
int threadsOf(int64_t arg) { return arg == 0 ? cv::getNumberOfCPUs() : static_cast<int>(arg); }

void BM_FindCircleObject(benchmark::State& state) {
  const CarScene& scene = carScene();
  Gantrel gantrel;
  for (auto _ : state) {
    quib_base::quibCircle circle;
    cv::Mat crop = gantrel.findCircleObject(scene.image, scene.background, 40, &circle);
    if (crop.empty()) {
      state.SkipWithError("no hub found");
      break;
    }
    benchmark::DoNotOptimize(crop.data);
  }
}
BENCHMARK(BM_FindCircleObject)->Unit(benchmark::kMillisecond);

// The unavoidable work of the search: scaling to 416 columns and the
// full-resolution difference and threshold.
void BM_FindCircleBaseline(benchmark::State& state) {
  const CarScene& scene = carScene();
  for (auto _ : state) {
    cv::Mat small, smallBg, fore, bin;
    cv::resize(scene.image, small, cv::Size(416, 348), 0, 0, cv::INTER_LINEAR);
    cv::resize(scene.background, smallBg, cv::Size(416, 348), 0, 0, cv::INTER_LINEAR);
    cv::subtract(scene.image, scene.background, fore);
    cv::threshold(fore, bin, 40, 255, cv::THRESH_BINARY);
    benchmark::DoNotOptimize(bin.data);
  }
}
BENCHMARK(BM_FindCircleBaseline)->Unit(benchmark::kMillisecond);

void BM_Verification(benchmark::State& state) {
  const int previous = cv::getNumThreads();
  cv::setNumThreads(threadsOf(state.range(0)));
  for (auto _ : state) {
    const double judge = runVerification();
    if (!(judge < 0.2)) {
      state.SkipWithError("verification rejected the hub");
      break;
    }
  }
  state.counters["threads"] = cv::getNumThreads();
  cv::setNumThreads(previous);
}
BENCHMARK(BM_Verification)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain OpenCV, one thread: 360 rotations, each compared by absdiff, two
// products and an L2 norm over the weight's sum.
void BM_VerificationBaseline(benchmark::State& state) {
  const int previous = cv::getNumThreads();
  cv::setNumThreads(1);
  const Verification& v = verification();
  cv::Mat img;
  v.hub.convertTo(img, CV_32F);
  const cv::Mat mask = createAnnulusMask(img, cv::Point2f(208.f, 208.f), -1.f, -1.f, CV_32F);
  for (auto _ : state) {
    float best = FLT_MAX;
    for (int i = 0; i < 360; ++i) {
      cv::Mat rot, diff;
      cv::warpAffine(img, rot, cv::getRotationMatrix2D(cv::Point2f(208.f, 208.f), i, 1.0), img.size(),
                     cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
      cv::absdiff(v.base, rot, diff);
      diff = diff.mul(mask).mul(v.weight);
      best = std::min(best, static_cast<float>(cv::norm(diff, cv::NORM_L2) / cv::sum(v.weight)[0]));
    }
    benchmark::DoNotOptimize(best);
  }
  cv::setNumThreads(previous);
}
BENCHMARK(BM_VerificationBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident-set figures of this process, in kB.
long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Growth of the resident high-water mark during one verification, in MB;
// negative when the mark cannot be reset here.
double peakMemoryMb(int threads) {
  cv::setNumThreads(threads);
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!reset) return -1.0;
    reset << "5";
  }
  const long before = statusKb("VmRSS");
  runVerification();
  const long peak = statusKb("VmHWM");
  if (before < 0 || peak < 0) return -1.0;
  return (peak - before) / 1024.0;
}


void quietMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(quietMessages);
  verification();
  // Memory first, while the process has not yet grown its heap for other runs.
  const int allThreads = cv::getNumberOfCPUs();
  const double peakAll = peakMemoryMb(allThreads);
  const double peakOne = peakMemoryMb(1);
  cv::setNumThreads(-1);

  benchsupport::RatioReporter reporter;
  const int status = benchsupport::runWithRatios(
      argc, argv,
      {{"BM_FindCircleObject", "BM_FindCircleBaseline"},
       {"BM_Verification/1/real_time", "BM_VerificationBaseline/real_time"},
       {"BM_Verification/0/real_time", "BM_VerificationBaseline/real_time"}},
      &reporter);
  if (status != 0) return status;
  const auto& t = reporter.times();
  const auto one = t.find("BM_Verification/1/real_time"), all = t.find("BM_Verification/0/real_time");
  if (one != t.end() && all != t.end() && all->second > 0)
    std::printf("Verification speed-up, 1 -> %d threads: %.2fx\n", allThreads, one->second / all->second);
  std::printf("Verification peak memory: %.1f MB (%d threads), %.1f MB (1 thread)\n", peakAll, allThreads, peakOne);
  return 0;
}
