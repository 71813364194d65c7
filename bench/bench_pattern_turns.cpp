// The cost of the full-resolution turn check on gears with a keyway: the
// search over a whole turn with the template's self turns listed ("check")
// against the same search with the list emptied ("nocheck"), in one run.
//
// gear/...: a 21-tooth gear at 80 and 160 px, 12 turns over a whole turn,
// in a small clean scene (the final stage dominates) and in a 640 x 480 one;
// median time per search and the wrong results (turn off by a degree or
// more, position by 0.5 px or more, or nothing found).
//
// square/..., hexagon/...: the same for a 60 px square in an 80 px template
// (3 self turns; its results are right modulo 90 degrees) and a 40 px
// hexagon with an off-centre hole in a 56 px one (5 near turns), each in
// its small clean scene.
//
// set/gears: the accuracy set, run once: gears of 12-36 teeth (step 3) at
// 48-220 px, each at 36 turns over a whole turn in its small clean scene;
// the wrong results and the summed search time of both variants.
#include "mrcore.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "benchsupport.h"
#include "patterndraw.h"
#include "peakdetect.h"
#include "peakpackdefaults.h"
#include "peaktrain.h"

namespace {

constexpr double kGround = 60;

double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return d;
}

// Shapes by tooth count: a gear of that many teeth, or one of these.
constexpr int kSquare = -4, kHexagon = -6;

cv::Mat gearOf(int teeth, int side) {
  if (teeth == kSquare) return patterndraw::brightBlock(cv::Size(side, side), cv::Rect2d(10, 10, side - 20, side - 20),
                                                        1.0, kGround, 190);
  if (teeth == kHexagon)
    return patterndraw::regularPolygon(cv::Size(side, side), 6, (side - 16) / 2.0, 0, 1.0, kGround, 190,
                                       cv::Point2d(7, -3), 4);
  return patterndraw::gear(cv::Size(side, side), teeth, 1.0, kGround, 190);
}

// The trained gear, with its turn list (check) or with it emptied.
PeakPatternDescriptorPtr trainedGear(int teeth, int side, bool check) {
  static std::map<std::pair<int, int>, std::pair<PeakPatternDescriptorPtr, PeakPatternDescriptorPtr>> cache;
  auto& e = cache[{teeth, side}];
  if (!e.first) {
    const cv::Mat t = gearOf(teeth, side);
    e.first = trainPeakPatternDesc(t, 0.5f, nullptr);
    e.second = trainPeakPatternDesc(t, 0.5f, nullptr);
    if (e.second && e.second->oriDescPtr) e.second->oriDescPtr->selfTurns.clear();
  }
  return check ? e.first : e.second;
}

cv::Size smallScene(int side) {
  const int s = static_cast<int>(std::ceil(std::hypot(side, side))) + 24;
  return cv::Size(s, s);
}

struct Scene {
  cv::Mat img;
  patterndraw::ScenePose truth;
};

// n scenes, the turns spread evenly over a whole turn (a random share of
// each step), sub-pixel positions around the centre.
std::vector<Scene> scenesOf(int teeth, int side, cv::Size size, int n, unsigned seed) {
  const cv::Mat t = gearOf(teeth, side);
  cv::RNG rng(seed);
  std::vector<Scene> v;
  const double step = 360.0 / n;
  for (int k = 0; k < n; ++k) {
    patterndraw::ScenePose p;
    p.angle = -180 + step * (k + rng.uniform(0.0, 1.0));
    p.x = size.width / 2.0 + rng.uniform(-6.0, 6.0);
    p.y = size.height / 2.0 + rng.uniform(-6.0, 6.0);
    v.push_back({patterndraw::patternScene(size, t, {p}), p});
  }
  return v;
}

// Searches one scene over a whole turn (scale fixed); true when the result
// is right (its turn modulo the shape's symmetry period).
bool searchRight(const Scene& sc, PeakPatternDescriptor& d, double& ms, double period = 360) {
  PeakPackSettings s;
  s.angle = 180;
  s.scale = 0;
  s.threadNum = 1;
  PeakPatternParamPack pack = makePeakPack(s, &d, 0x23);
  cv::Vec4f pose;
  const auto t0 = std::chrono::steady_clock::now();
  const float score = detectPeakPattern(sc.img, d, pose, nullptr, pack, nullptr);
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double off = std::fmod(std::abs(angleDiff(pose[2], sc.truth.angle)), period);
  return score > 0 && std::min(off, period - off) < 1.0 &&
         std::hypot(pose[0] - sc.truth.x, pose[1] - sc.truth.y) < 0.5;
}

constexpr int kTurns = 12;

void runGear(benchmark::State& st, int teeth, int side, bool smallSize, bool check) {
  const PeakPatternDescriptorPtr d = trainedGear(teeth, side, check);
  if (!d) {
    st.SkipWithError("training failed");
    return;
  }
  static std::map<std::string, std::vector<Scene>> cache;
  const cv::Size size = smallSize ? smallScene(side) : cv::Size(640, 480);
  auto& scenes = cache[std::to_string(teeth) + "/" + std::to_string(side) + "/" + std::to_string(smallSize)];
  if (scenes.empty()) scenes = scenesOf(teeth, side, size, kTurns, static_cast<unsigned>(teeth * 1000 + side));
  std::vector<double> ms;
  int wrong = 0, k = 0;
  for (auto _ : st) {
    const Scene& sc = scenes[static_cast<size_t>(k++ % kTurns)];
    double t = 0;
    if (!searchRight(sc, *d, t, teeth == kSquare ? 90 : 360) && k <= kTurns) ++wrong;
    ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  st.counters["median_ms"] = ms[ms.size() / 2];
  st.counters["wrong"] = wrong;
  st.counters["turns"] = static_cast<double>(d->oriDescPtr ? d->oriDescPtr->selfTurns.size() : 0);
}

void runSet(benchmark::State& st) {
  int wrongCheck = 0, wrongPlain = 0, poses = 0;
  double msCheck = 0, msPlain = 0;
  for (auto _ : st) {
    for (int teeth = 12; teeth <= 36; teeth += 3) {
      for (int side : {48, 64, 80, 110, 160, 220}) {
        const PeakPatternDescriptorPtr dc = trainedGear(teeth, side, true);
        const PeakPatternDescriptorPtr dp = trainedGear(teeth, side, false);
        if (!dc || !dp) continue;
        for (const Scene& sc : scenesOf(teeth, side, smallScene(side), 36, static_cast<unsigned>(teeth * 7 + side))) {
          double t = 0;
          wrongCheck += !searchRight(sc, *dc, t);
          msCheck += t;
          wrongPlain += !searchRight(sc, *dp, t);
          msPlain += t;
          ++poses;
        }
      }
    }
  }
  st.counters["poses"] = poses;
  st.counters["wrong_check"] = wrongCheck;
  st.counters["wrong_nocheck"] = wrongPlain;
  st.counters["ms_check"] = msCheck;
  st.counters["ms_nocheck"] = msPlain;
  st.counters["time_ratio"] = msPlain > 0 ? msCheck / msPlain : 0;
}

// ".../check/..." pairs with ".../nocheck/...".
benchsupport::RatioPairs pairsOf(const benchsupport::Times& times) {
  benchsupport::RatioPairs pairs;
  for (const auto& t : times) {
    const size_t at = t.first.find("/check/");
    if (at == std::string::npos) continue;
    std::string base = t.first;
    base.replace(at, 7, "/nocheck/");
    if (times.count(base)) pairs.emplace_back(t.first, base);
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  for (int side : {80, 160})
    for (bool smallSize : {true, false})
      for (bool check : {true, false}) {
        const std::string name = "gear/t21/s" + std::to_string(side) + (smallSize ? "/small" : "/640x480") +
                                 (check ? "/check/" : "/nocheck/") + "th1";
        benchmark::RegisterBenchmark(name.c_str(), [side, smallSize, check](benchmark::State& st) {
          runGear(st, 21, side, smallSize, check);
        })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(2 * kTurns);
      }
  for (const auto& shape : {std::make_pair(kSquare, 80), std::make_pair(kHexagon, 56)})
    for (bool check : {true, false}) {
      const std::string name = std::string(shape.first == kSquare ? "square/s60" : "hexagon/s40") + "/small" +
                               (check ? "/check/" : "/nocheck/") + "th1";
      benchmark::RegisterBenchmark(name.c_str(), [shape, check](benchmark::State& st) {
        runGear(st, shape.first, shape.second, true, check);
      })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2 * kTurns);
    }
  benchmark::RegisterBenchmark("set/gears", runSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  return benchsupport::runWithRatios(argc, argv, pairsOf);
}
