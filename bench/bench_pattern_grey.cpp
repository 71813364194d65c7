// The grey-value check of PatternDetector with a masked template (trained
// through a turned rectangle) on twelve clean copies of a 64 x 48 pattern in
// a 640 x 480 scene, searched with detectMulti (strictScore off, weight 100),
// against the same search without the check and the unmasked template with
// it; and reading a stored pruned detector (with its trained state) against
// the same detector stored unpruned.
#include "benchsupport.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "patterndetector.h"
#include "patterndraw.h"

namespace {

struct Scene {
  cv::Mat templ, train, scene;
  std::vector<cv::Point2f> rect;
};

const Scene& scene() {
  static const Scene s = [] {
    Scene m;
    m.templ = patterndraw::patternTemplate(cv::Size(64, 48));
    m.train = patterndraw::patternScene(cv::Size(200, 180), m.templ, {{100, 90, 0, 1}});
    cv::Point2f c[4];
    cv::RotatedRect(cv::Point2f(100, 90), cv::Size2f(86, 70), 20).points(c);
    m.rect.assign(c, c + 4);
    std::vector<patterndraw::ScenePose> poses;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        poses.push_back({90.0 + 150 * k + 0.37 * r, 90.0 + 150 * r + 0.21 * k, -11.0 + 2 * (4 * r + k), 1.0});
    m.scene = patterndraw::patternScene(cv::Size(640, 480), m.templ, poses);
    return m;
  }();
  return s;
}

// state.range(0): 0 masked with the check, 1 masked without it, 2 unmasked with it.
void BM_DetectMulti(benchmark::State& state) {
  const Scene& s = scene();
  PatternDetector det;
  const bool masked = state.range(0) != 2;
  if (!(masked ? det.trainRect(s.train, s.rect) : det.train(s.templ, nullptr))) {
    state.SkipWithError("training failed");
    return;
  }
  det.grayValueWeight = state.range(0) == 1 ? 0 : 100;
  det.acThres = 60;
  det.threadNum = 1;
  det.enableDetectMutex = false;
  for (auto _ : state) {
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    benchmark::DoNotOptimize(det.detectMulti(s.scene, &poses, &scores, nullptr, 0, 12, nullptr));
  }
}

std::string storedDetector(bool pruned) {
  const Scene& s = scene();
  PatternDetector det;
  det.train(s.templ, nullptr);
  if (pruned) det.prune(s.templ, {0, 1, 2});
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  det.write(fs);
  return fs.releaseAndGetString();
}

// state.range(0): 1 pruned (stored with its trained state), 0 as trained.
void BM_Read(benchmark::State& state) {
  const std::string text = storedDetector(state.range(0) == 1);
  for (auto _ : state) {
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    PatternDetector det;
    benchmark::DoNotOptimize(det.read(fs.root()));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_DetectMulti)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  const benchsupport::RatioPairs pairs = {
      {"BM_DetectMulti/0/repeats:5/real_time", "BM_DetectMulti/1/repeats:5/real_time"},
      {"BM_DetectMulti/0/repeats:5/real_time", "BM_DetectMulti/2/repeats:5/real_time"},
      {"BM_Read/1/repeats:5/real_time", "BM_Read/0/repeats:5/real_time"},
  };
  std::printf("detectMulti: 0 = masked, grey check weight 100; 1 = masked, no check; 2 = unmasked, weight 100\n");
  std::printf("read: 0 = stored as trained; 1 = stored pruned, with its trained state\n");
  return benchsupport::runWithRatios(argc, argv, pairs);
}
