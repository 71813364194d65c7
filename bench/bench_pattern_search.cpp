// The matcher's coarse sweep and the fine search of one batch, with 7
// stripes against 1 in the same run, and the plain OpenCV template match of
// the same template on the same image as baseline. Also prints the bytes of
// the compiled-set cache for a wide search range.
#include "mrcore.h"

#include "benchsupport.h"
#include "patterndraw.h"
#include "peakpattern_optdata.h"
#include "peakpattern.h"
#include "peaksearch.h"
#include "peakpattern_stages.h"
#include "stagedescriptor.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace {

using patterndraw::ScenePose;

// The stage tests' descriptor of a 64 x 64 template, with the tuning values
// a trained one of this size typically gets.
PeakPatternDescriptorPtr makeDescriptor(const cv::Mat& tmpl) {
  PeakPatternDescriptorPtr d = stagetest::makeDescriptor(tmpl);
  double positive = 0;
  for (float w : d->weights) positive += w > 0 ? 1 : 0;
  d->coarseSkipMagKSize = 8;
  d->coarseAngleThres.clear();
  d->coarseScaleThres.clear();
  for (int j = 0; j < 37; ++j) d->coarseAngleThres.push_back(positive * std::max(0.3, 0.6 - 0.02 * j));
  for (int j = 0; j < 11; ++j) d->coarseScaleThres.push_back(positive * std::max(0.3, 0.6 - 0.03 * j));
  d->coarseVisitNbThres = 0.2 * positive;
  d->coverageFactor = 1.0;
  return d;
}

struct Fixture {
  cv::Mat tmpl, scene;
  PeakPatternDescriptorPtr desc;
  PeakPatternParamPack pack;
  OptData data;
};

// Scenes by size, ranges by half-width; built once.
Fixture& fixture(int size, int angle) {
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> all;
  auto& f = all[{size, angle}];
  if (f) return *f;
  f.reset(new Fixture);
  f->tmpl = patterndraw::patternTemplate(cv::Size(64, 64));
  const cv::Size sz = size == 640 ? cv::Size(640, 480) : cv::Size(2048, 2048);
  std::vector<ScenePose> poses;
  for (int y = 80; y + 80 < sz.height; y += 230)
    for (int x = 80; x + 80 < sz.width; x += 260) poses.push_back(ScenePose{x + 0.3, y + 0.6, (x + y) % 25 - 12.0, 1});
  patterndraw::SceneOptions opt;
  opt.noiseSigma = 4;
  opt.clutter = sz.area() / 20000;
  f->scene = patterndraw::patternScene(sz, f->tmpl, poses, opt);
  f->desc = makeDescriptor(f->tmpl);
  f->pack.acThres = 60;
  f->pack.angleMin = static_cast<float>(-angle);
  f->pack.angleMax = static_cast<float>(angle);
  f->pack.scaleMin = 1.f;
  f->pack.scaleMax = 1.f;
  f->pack.coarseStepX = f->pack.coarseStepY = 2;
  f->pack.ignoreMissing = true;
  f->pack.grayValueWeight = 0;
  prepareSearchData(f->data, f->scene, *f->desc, f->pack, nullptr);
  fillCompiCache(*f->desc, f->pack);
  getVisitMap(f->data, 0);
  return *f;
}

void BM_Coarse(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  PeakPatternParamPack pack = f.pack;
  pack.threadCount = static_cast<int>(state.range(2));
  std::vector<CoarseResult> res;
  for (auto _ : state) {
    f.data.coarseScores.setTo(0);
    res.clear();
    coarseSearch(*f.desc, f.data, f.data.visitMap, pack, res, 50);
    benchmark::DoNotOptimize(res.data());
  }
  state.counters["candidates"] = static_cast<double>(res.size());
}

void BM_MatchTemplate(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 15);
  cv::Mat map;
  for (auto _ : state) {
    cv::matchTemplate(f.scene, f.tmpl, map, cv::TM_CCOEFF_NORMED);
    benchmark::DoNotOptimize(map.data);
  }
}

void BM_FineBatch(benchmark::State& state) {
  Fixture& f = fixture(640, static_cast<int>(state.range(0)));
  PeakPatternParamPack pack = f.pack;
  pack.threadCount = 7;
  f.data.coarseScores.setTo(0);
  std::vector<CoarseResult> coarse;
  coarseSearch(*f.desc, f.data, f.data.visitMap, pack, coarse, 50);
  std::list<CoarseBatch> batches;
  makeCoarseBatches(coarse, batches, static_cast<int>(coarse.size()), 0);
  if (batches.empty()) {
    state.SkipWithError("no batch");
    return;
  }
  pack.threadCount = static_cast<int>(state.range(1));
  std::vector<FineResult> fine;
  for (auto _ : state) {
    fine.clear();
    fineSearch(*f.desc, coarse, batches.front(), f.data, pack, fine);
    benchmark::DoNotOptimize(fine.data());
  }
  state.counters["batch"] = static_cast<double>(batches.front().resultIdxs.size());
  state.counters["accepted"] = static_cast<double>(fine.size());
}

void printCacheBytes() {
  const cv::Mat tmpl = patterndraw::patternTemplate(cv::Size(64, 64));
  PeakPatternDescriptorPtr d = makeDescriptor(tmpl);
  PeakPatternParamPack pack;
  pack.angleMin = -180;
  pack.angleMax = 180;
  pack.scaleMin = 0.8f;
  pack.scaleMax = 1.2f;
  const double t0 = static_cast<double>(cv::getTickCount());
  fillCompiCache(*d, pack);
  const double ms = (static_cast<double>(cv::getTickCount()) - t0) * 1000.0 / cv::getTickFrequency();
  const CompiPeaksPtr one = compilePeaks(*d, 0.f, 1.f);
  const size_t perSet = sizeof(CompiPeaks) + one->quads.size() * sizeof(CompiQuad) +
                        one->plainPeaks.size() * sizeof(cv::Vec4f) + 2 * sizeof(void*) + 32;
  std::printf("compiled-set cache at +-180 degrees, +-20 %% (fine steps %.0f degree, %.2f): %zu sets of %d peaks, "
              "about %.1f MB, filled in %.0f ms\n",
              d->fineAStep, d->fineSStep, d->compiCache.size(), d->pcount,
              static_cast<double>(d->compiCache.size() * perSet) / (1024.0 * 1024.0), ms);
}

}  // namespace

BENCHMARK(BM_Coarse)
    ->ArgNames({"size", "angle", "threads"})
    ->Args({640, 15, 1})
    ->Args({640, 15, 7})
    ->Args({640, 180, 1})
    ->Args({640, 180, 7})
    ->Args({2048, 15, 1})
    ->Args({2048, 15, 7})
    ->Args({2048, 180, 1})
    ->Args({2048, 180, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_MatchTemplate)->ArgNames({"size"})->Arg(640)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FineBatch)
    ->ArgNames({"angle", "threads"})
    ->Args({15, 1})
    ->Args({15, 7})
    ->Args({180, 1})
    ->Args({180, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);

int main(int argc, char** argv) {
  cv::setNumThreads(8);
  printCacheBytes();
  return benchsupport::runWithRatios(argc, argv, [](const benchsupport::Times& t) {
    benchsupport::RatioPairs pairs;
    for (const char* size : {"640", "2048"})
      for (const char* angle : {"15", "180"}) {
        const std::string base = std::string("BM_Coarse/size:") + size + "/angle:" + angle;
        const std::string t7 = base + "/threads:7/repeats:3/real_time", t1 = base + "/threads:1/repeats:3/real_time";
        const std::string mt = std::string("BM_MatchTemplate/size:") + size + "/repeats:3/real_time";
        if (t.count(t7) && t.count(t1)) pairs.emplace_back(t7, t1);
        if (t.count(t1) && t.count(mt)) pairs.emplace_back(t1, mt);
      }
    for (const char* angle : {"15", "180"}) {
      const std::string base = std::string("BM_FineBatch/angle:") + angle;
      const std::string t7 = base + "/threads:7/repeats:3/real_time", t1 = base + "/threads:1/repeats:3/real_time";
      if (t.count(t7) && t.count(t1)) pairs.emplace_back(t7, t1);
    }
    return pairs;
  });
}
