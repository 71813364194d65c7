// The edge-peak matcher end to end against brute-force rotated template
// matching on the same synthetic scenes: latency (median, p95), training
// time, peak memory, and the position and angle errors of both.
//
// Baselines: cv::matchTemplate (TM_CCOEFF_NORMED) of the template rotated
// (and scaled) in 1-degree (1-percent) steps over the same ranges, the best
// peak refined by parabolas in x, y, angle and scale ("brute"); and the same
// on a 2-level pyramid, searched at half size in 2-degree (2-percent) steps
// and refined at full size around the best ("pyr2"). The baselines run once
// per case (they are slow), with OpenCV's default thread count.
//
// The "parts" cases search drawn machine parts (a valve cap, a connector, an
// L-plate, a lever, a gear, a bracket and a text, 120-177 px) in cluttered
// 800 x 600 scenes with noise of sigma 2 over a scale range (`scale` 10 and
// 50, a whole turn and +-15 degrees) at one thread; the gears (14 and 20
// teeth, with a keyway) also over a whole turn without a scale range. Their
// baseline is one cv::matchTemplate of the untransformed template over the
// scene ("ncc1"), a fixed amount of work against which a slower search
// shows; the +-15 degree, 10 % cases have pyr2 too. The ".../none" cases
// search the same kind of scenes without the part, where the search finds
// nothing to stop it early (their counter `accepts` counts results). The
// ".../weak40" cases search scenes whose contrast is halved about the ground
// with 40 % of the part's width hidden by a flat patch, at acThres 40 over a
// whole turn and a 10 % scale range: candidates short of sure at full
// resolution, among which a search for one result chooses there. The
// ".../cut50" cases search the weak scenes (".../none/cut50": scenes without
// the part) with a template cut with its background from a photo of the
// part on a scratched bench, at acThres 50: its true instances score low at
// full resolution over all its peaks, and other parts and ground pass the
// search level, so that many candidates are refined there.
#include "mrcore.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "benchsupport.h"
#include "patterndraw.h"
#include "peakdetect.h"
#include "peakpackdefaults.h"
#include "peaktrain.h"

namespace {

constexpr double kGround = 60;
constexpr int kScenes = 6;  // scenes per case, cycled by the detector's iterations

// The drawn parts: grey and blur of the scene sets' parts.
constexpr double kPartGrey = 190;
constexpr double kPartSigma = 1.0;

struct Case {
  cv::Size scene;
  int tmpl;       // template side (the test pattern)
  int angle;      // half range, degrees
  int scale;      // half range, percent
  std::string part = std::string();  // a drawn part's kind instead of the test pattern
  bool absent = false;                // the scenes lack the part
  bool weak = false;                  // halved contrast, occluded part, acThres 40
  int cutAc = 0;                      // above 0: the template cut from a bench photo, this acThres
};

constexpr int kWeakAcThres = 40;
constexpr double kWeakOcclusion = 0.4;

const cv::Mat& templateOf(const Case& c);

// The drawn part photographed on a scratched bench (its shape bright on the
// bench's grain) and cut with the bench around it, at the drawn template's
// size and centre.
cv::Mat cutFromBench(const cv::Mat& drawn) {
  cv::Mat cover;
  cv::compare(drawn, 0.5 * (kGround + kPartGrey), cover, cv::CMP_GT);
  cv::RNG rng(static_cast<uint64>(drawn.cols) * 977 + static_cast<uint64>(drawn.rows));
  const cv::Size photo(cover.cols + 160, cover.rows + 160);
  const cv::Mat ground = patterndraw::scratchedGround(photo, rng, 40, 110, photo.area() / 2000);
  const cv::Mat shot = patterndraw::photoOnGround(
      ground, cover, {patterndraw::ScenePose{photo.width / 2.0, photo.height / 2.0, 0, 1}}, 185, rng, 2);
  return shot(cv::Rect((photo.width - cover.cols) / 2, (photo.height - cover.rows) / 2, cover.cols, cover.rows))
      .clone();
}

// The template of a case, drawn once per part or side (and cut once).
const cv::Mat& templateOf(const Case& c) {
  static std::map<std::string, cv::Mat> cache;
  const std::string key = (c.part.empty() ? std::to_string(c.tmpl) : c.part) + (c.cutAc > 0 ? "/cut" : "");
  cv::Mat& t = cache[key];
  if (!t.empty()) return t;
  if (c.cutAc > 0) {
    Case drawn = c;
    drawn.cutAc = 0;
    t = cutFromBench(templateOf(drawn));
    return t;
  }
  const double g = kGround, b = kPartGrey, sg = kPartSigma;
  if (c.part.empty())
    t = patterndraw::patternTemplate(cv::Size(c.tmpl, c.tmpl), 1.2, kGround);
  else if (c.part == "valvecap")
    t = patterndraw::valveCap(cv::Size(138, 177), 7, sg, g, b);
  else if (c.part == "connector")
    t = patterndraw::connector(cv::Size(150, 110), 5, sg, g, b);
  else if (c.part == "lplate")
    t = patterndraw::lPlate(cv::Size(150, 131), sg, g, b);
  else if (c.part == "lever")
    t = patterndraw::lever(cv::Size(173, 120), 55, sg, g, b);
  else if (c.part == "gear")
    t = patterndraw::gear(cv::Size(120, 120), 14, sg, g, b);
  else if (c.part == "gear20")
    t = patterndraw::gear(cv::Size(128, 128), 20, sg, g, b);
  else if (c.part == "bracket")
    t = patterndraw::bracket(cv::Size(150, 76), sg, g, b);
  else
    t = patterndraw::text(cv::Size(168, 80), "Q4G", sg, g, b);
  return t;
}

struct Scene {
  cv::Mat img;
  patterndraw::ScenePose truth;
};

double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return d;
}

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

const std::vector<Scene>& scenesOf(const Case& c) {
  static std::map<std::string, std::vector<Scene>> cache;
  const std::string key = std::to_string(c.scene.width) + "/" + std::to_string(c.tmpl) + "/" +
                          std::to_string(c.angle) + "/" + std::to_string(c.scale) + "/" + c.part +
                          (c.absent ? "/none" : "") + (c.weak ? "/weak" : "");
  auto& v = cache[key];
  if (!v.empty()) return v;
  // The scenes hold the drawn part, also for a cut template.
  Case drawn = c;
  drawn.cutAc = 0;
  const cv::Mat& t = templateOf(drawn);
  uint64 seed = static_cast<uint64>(c.scene.width * 131 + c.tmpl * 7 + c.angle * 3 + c.scale);
  for (char ch : c.part) seed = seed * 31 + static_cast<unsigned char>(ch);
  if (c.weak) seed = seed * 31 + 1;
  cv::RNG rng(seed);
  for (int k = 0; k < kScenes; ++k) {
    patterndraw::ScenePose p;
    // Inside the scene at any turn and scale of the range.
    const double r =
        c.part.empty() ? c.tmpl * 0.75 + 4 : 0.5 * std::hypot(t.cols, t.rows) * (1 + c.scale / 100.0) + 4;
    p.x = rng.uniform(r, c.scene.width - r);
    p.y = rng.uniform(r, c.scene.height - r);
    p.angle = rng.uniform(-static_cast<double>(c.angle), static_cast<double>(c.angle));
    p.scale = 1 + rng.uniform(-static_cast<double>(c.scale), c.scale + 1e-9) / 100.0;
    patterndraw::SceneOptions o;
    o.ground = kGround;
    o.seed = static_cast<unsigned>(k + 1);
    o.clutter = c.scene.area() / 20000;
    if (!c.part.empty()) o.noiseSigma = 2;
    if (c.weak) {
      o.gain = 0.5;
      o.offset = 0.5 * kGround;
      o.occlusion = kWeakOcclusion;
      o.occluderGrey = kGround;
    }
    std::vector<patterndraw::ScenePose> poses;
    if (!c.absent) poses.push_back(p);
    v.push_back({patterndraw::patternScene(c.scene, t, poses, o), p});
  }
  return v;
}

struct Trained {
  PeakPatternDescriptorPtr desc;
  double trainMs = 0;
};

const Trained& trainedOf(const Case& c) {
  static std::map<std::string, Trained> cache;
  const std::string key = (c.part.empty() ? std::to_string(c.tmpl) : c.part) + (c.cutAc > 0 ? "/cut" : "");
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const cv::Mat& t = templateOf(c);
  Trained tr;
  const auto t0 = std::chrono::steady_clock::now();
  tr.desc = trainPeakPatternDesc(t, 0.5f, nullptr);
  tr.trainMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return cache[key] = tr;
}

void setLatencyCounters(benchmark::State& st, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  st.counters["median_ms"] = ms[ms.size() / 2];
  st.counters["p95_ms"] = ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(0.95 * ms.size())) - 1)];
}

void setErrorCounters(benchmark::State& st, double sumPos2, double sumAng2, int n, int misses) {
  if (n > 0) {
    st.counters["pos_rms_px"] = std::sqrt(sumPos2 / n);
    st.counters["ang_rms_deg"] = std::sqrt(sumAng2 / n);
  }
  st.counters["misses"] = misses;
  st.counters["peak_MB"] = peakRssMb();
}

// ---------------------------------------------------------------------------
// Detector

void runDetector(benchmark::State& st, Case c, int threads) {
  const Trained& tr = trainedOf(c);
  if (!tr.desc) {
    st.SkipWithError("training failed");
    return;
  }
  const auto& scenes = scenesOf(c);
  PeakPackSettings s;
  s.angle = c.angle;
  s.scale = c.scale;
  s.threadNum = threads;
  if (c.weak) s.acThres = kWeakAcThres;
  if (c.cutAc > 0) s.acThres = c.cutAc;
  std::vector<double> ms;
  double sp = 0, sa = 0;
  int n = 0, misses = 0, k = 0;
  if (!c.part.empty()) {
    // The first search over a range compiles the template's sets for it:
    // the parts cases time searches alone.
    PeakPatternParamPack pack = makePeakPack(s, tr.desc.get(), 0x23);
    cv::Vec4f pose;
    detectPeakPattern(scenes[0].img, *tr.desc, pose, nullptr, pack, nullptr);
  }
  for (auto _ : st) {
    const Scene& sc = scenes[static_cast<size_t>(k++ % kScenes)];
    PeakPatternParamPack pack = makePeakPack(s, tr.desc.get(), 0x23);
    cv::Vec4f pose;
    const auto t0 = std::chrono::steady_clock::now();
    const float score = detectPeakPattern(sc.img, *tr.desc, pose, nullptr, pack, nullptr);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (score <= 0 || c.absent) {
      misses += score <= 0;
      continue;
    }
    sp += std::pow(pose[0] - sc.truth.x, 2) + std::pow(pose[1] - sc.truth.y, 2);
    sa += std::pow(angleDiff(pose[2], sc.truth.angle), 2);
    ++n;
  }
  setLatencyCounters(st, ms);
  if (c.absent) {
    st.counters["accepts"] = static_cast<double>(ms.size()) - misses;
    st.counters["peak_MB"] = peakRssMb();
  } else {
    setErrorCounters(st, sp, sa, n, misses);
  }
  st.counters["train_ms"] = tr.trainMs;
}

// ---------------------------------------------------------------------------
// Brute-force baselines

struct Found {
  double x = 0, y = 0, angle = 0, scale = 1, score = -2;
};

// The template turned by `angle` and scaled about its centre into a square
// canvas of ground, with the centre at (r, r).
cv::Mat turnedTemplate(const cv::Mat& t, double angle, double scale, int& r) {
  r = static_cast<int>(std::ceil(0.5 * std::hypot(t.cols, t.rows) * scale)) + 1;
  const double a = angle * CV_PI / 180, cs = std::cos(a) * scale, sn = std::sin(a) * scale;
  const double cx = t.cols / 2.0, cy = t.rows / 2.0;
  const cv::Matx23d m(cs, -sn, r - (cs * cx - sn * cy), sn, cs, r - (sn * cx + cs * cy));
  cv::Mat out;
  cv::warpAffine(t, out, m, cv::Size(2 * r + 1, 2 * r + 1), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(kGround));
  return out;
}

double parabola(double l, double c, double r) {
  const double d = l - 2 * c + r;
  return d < 0 ? 0.5 * (l - r) / d : 0.0;
}

// Correlation score of the turned template at the centre position (x, y) of
// img (whole pixels), or -2 outside.
double scoreAt(const cv::Mat& img, const cv::Mat& t, double angle, double scale, int x, int y) {
  int r = 0;
  const cv::Mat tt = turnedTemplate(t, angle, scale, r);
  const cv::Rect roi(x - r, y - r, tt.cols, tt.rows);
  if ((roi & cv::Rect(0, 0, img.cols, img.rows)) != roi) return -2;
  cv::Mat res;
  cv::matchTemplate(img(roi), tt, res, cv::TM_CCOEFF_NORMED);
  return res.at<float>(0, 0);
}

// Best of the angle and scale grids over img (or over roi of img when given).
Found bruteSearch(const cv::Mat& img, const cv::Mat& t, double a0, double a1, double aStep, double s0, double s1,
                  double sStep, const cv::Rect& roi = cv::Rect()) {
  Found best;
  cv::Mat bestRes;
  int bestR = 0;
  const cv::Rect area = roi.area() > 0 ? roi : cv::Rect(0, 0, img.cols, img.rows);
  for (double s = s0; s <= s1 + 1e-9; s += sStep) {
    for (double a = a0; a <= a1 + 1e-9; a += aStep) {
      int r = 0;
      const cv::Mat tt = turnedTemplate(t, a, s, r);
      if (tt.cols > area.width || tt.rows > area.height) continue;
      cv::Mat res;
      cv::matchTemplate(img(area), tt, res, cv::TM_CCOEFF_NORMED);
      double mx = 0;
      cv::Point loc;
      cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
      if (mx > best.score) {
        best = {static_cast<double>(loc.x), static_cast<double>(loc.y), a, s, mx};
        bestRes = res;
        bestR = r;
      }
    }
  }
  if (best.score <= -2) return best;
  const int lx = static_cast<int>(best.x), ly = static_cast<int>(best.y);
  double dx = 0, dy = 0;
  if (lx > 0 && lx < bestRes.cols - 1)
    dx = parabola(bestRes.at<float>(ly, lx - 1), bestRes.at<float>(ly, lx), bestRes.at<float>(ly, lx + 1));
  if (ly > 0 && ly < bestRes.rows - 1)
    dy = parabola(bestRes.at<float>(ly - 1, lx), bestRes.at<float>(ly, lx), bestRes.at<float>(ly + 1, lx));
  const int cx = area.x + lx + bestR, cy = area.y + ly + bestR;
  Found f = best;
  f.x = cx + dx;
  f.y = cy + dy;
  // Angle and scale by parabolas through the neighbouring grid nodes.
  const double al = scoreAt(img, t, best.angle - aStep, best.scale, cx, cy);
  const double ar = scoreAt(img, t, best.angle + aStep, best.scale, cx, cy);
  if (al > -2 && ar > -2) f.angle += aStep * parabola(al, best.score, ar);
  if (s1 > s0) {
    const double sl = scoreAt(img, t, best.angle, best.scale - sStep, cx, cy);
    const double sr = scoreAt(img, t, best.angle, best.scale + sStep, cx, cy);
    if (sl > -2 && sr > -2) f.scale += sStep * parabola(sl, best.score, sr);
  }
  return f;
}

Found pyramidSearch(const cv::Mat& img, const cv::Mat& t, const Case& c) {
  cv::Mat img1, t1;
  cv::pyrDown(img, img1);
  cv::pyrDown(t, t1);
  const double s = c.scale / 100.0;
  const Found coarse = bruteSearch(img1, t1, -c.angle, c.angle, 2, 1 - s, 1 + s, s > 0 ? 0.02 : 1);
  if (coarse.score <= -2) return coarse;
  const int half = static_cast<int>(std::ceil(0.5 * std::hypot(t.cols, t.rows) * (1 + s))) + 4;
  const cv::Rect roi = cv::Rect(static_cast<int>(coarse.x * 2) - half, static_cast<int>(coarse.y * 2) - half,
                                2 * half + 1, 2 * half + 1) &
                       cv::Rect(0, 0, img.cols, img.rows);
  const double sl = std::max(1 - s, coarse.scale - 0.02), sh = std::min(1 + s, coarse.scale + 0.02);
  return bruteSearch(img, t, coarse.angle - 2, coarse.angle + 2, 1, sl, sh, s > 0 ? 0.01 : 1, roi);
}

void runBaseline(benchmark::State& st, Case c, bool pyramid) {
  const auto& scenes = scenesOf(c);
  const cv::Mat& t = templateOf(c);
  std::vector<double> ms;
  double sp = 0, sa = 0;
  int n = 0, k = 0;
  for (auto _ : st) {
    const Scene& sc = scenes[static_cast<size_t>(k++ % kScenes)];
    const auto t0 = std::chrono::steady_clock::now();
    const double s = c.scale / 100.0;
    const Found f = pyramid ? pyramidSearch(sc.img, t, c)
                            : bruteSearch(sc.img, t, -c.angle, c.angle, 1, 1 - s, 1 + s, s > 0 ? 0.01 : 1);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    sp += std::pow(f.x - sc.truth.x, 2) + std::pow(f.y - sc.truth.y, 2);
    sa += std::pow(angleDiff(f.angle, sc.truth.angle), 2);
    ++n;
  }
  setLatencyCounters(st, ms);
  setErrorCounters(st, sp, sa, n, 0);
}

// One correlation of the untransformed template over each scene, its best
// peak taken: the fixed reference of the parts cases.
void runReference(benchmark::State& st, Case c) {
  const auto& scenes = scenesOf(c);
  const cv::Mat& t = templateOf(c);
  int k = 0;
  for (auto _ : st) {
    const Scene& sc = scenes[static_cast<size_t>(k++ % kScenes)];
    cv::Mat res;
    cv::matchTemplate(sc.img, t, res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
    benchmark::DoNotOptimize(loc);
  }
}

std::string caseName(const Case& c) {
  if (!c.part.empty())
    return "parts/" + c.part + "/a" + std::to_string(c.angle) + "/s" + std::to_string(c.scale) +
           (c.absent ? "/none" : "") + (c.weak && c.cutAc == 0 ? "/weak40" : "") +
           (c.cutAc > 0 ? "/cut" + std::to_string(c.cutAc) : "");
  return std::to_string(c.scene.width) + "x" + std::to_string(c.scene.height) + "/t" + std::to_string(c.tmpl) +
         "/a" + std::to_string(c.angle) + "/s" + std::to_string(c.scale);
}

// "detect/<case>/thN/..." pairs with "brute/<case>/...", "pyr2/<case>/..." and
// "ncc1/<case>/...".
benchsupport::RatioPairs pairsOf(const benchsupport::Times& times) {
  benchsupport::RatioPairs pairs;
  for (const auto& t : times) {
    const std::string& name = t.first;
    if (name.rfind("detect/", 0) != 0) continue;
    const size_t th = name.find("/th");
    if (th == std::string::npos) continue;
    const std::string body = name.substr(7, th - 7);
    for (const char* base : {"brute/", "pyr2/", "ncc1/"}) {
      // The case's own baseline, not that of a longer name ("<case>/none").
      const std::string prefix = std::string(base) + body + "/iterations";
      for (const auto& u : times)
        if (u.first.rfind(prefix, 0) == 0) pairs.emplace_back(name, u.first);
    }
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  for (cv::Size scene : {cv::Size(640, 480), cv::Size(1280, 1024)})
    for (int tmpl : {64, 128})
      for (int angle : {15, 180})
        for (int scale : {0, 10}) cases.push_back({scene, tmpl, angle, scale});
  for (const Case& c : cases) {
    const std::string name = caseName(c);
    for (int th : {1, 7})
      benchmark::RegisterBenchmark(("detect/" + name + "/th" + std::to_string(th)).c_str(),
                                   [c, th](benchmark::State& st) { runDetector(st, c, th); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2 * kScenes);
    benchmark::RegisterBenchmark(("pyr2/" + name).c_str(),
                                 [c](benchmark::State& st) { runBaseline(st, c, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    // The full brute force over a whole turn and a scale range (7581
    // correlations) would take minutes a run: the pyramid variant stands in.
    if (c.angle == 180 && c.scale > 0) continue;
    benchmark::RegisterBenchmark(("brute/" + name).c_str(),
                                 [c](benchmark::State& st) { runBaseline(st, c, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  // Drawn parts over a scale range at one thread, the gears also over a
  // whole turn alone; each part over a whole turn in scenes without it.
  std::vector<Case> parts;
  for (const char* part : {"valvecap", "connector", "lplate", "lever", "gear", "bracket", "text"})
    for (int angle : {180, 15})
      for (int scale : {10, 50}) parts.push_back({cv::Size(800, 600), 0, angle, scale, part});
  parts.push_back({cv::Size(800, 600), 0, 180, 0, "gear"});
  for (int scale : {0, 10}) parts.push_back({cv::Size(800, 600), 0, 180, scale, "gear20"});
  for (const char* part : {"valvecap", "connector", "lplate", "lever", "gear", "gear20", "bracket", "text"})
    parts.push_back({cv::Size(800, 600), 0, 180, 10, part, true});
  parts.push_back({cv::Size(800, 600), 0, 180, 0, "gear", true});
  for (const char* part : {"valvecap", "lplate", "bracket", "text"})
    parts.push_back({cv::Size(800, 600), 0, 180, 10, part, false, true});
  for (const char* part : {"valvecap", "connector", "lplate", "lever", "bracket", "text"})
    parts.push_back({cv::Size(800, 600), 0, 180, 10, part, false, true, 50});
  for (const char* part : {"connector", "lever"}) parts.push_back({cv::Size(800, 600), 0, 180, 10, part, true, false, 50});
  for (const Case& c : parts) {
    const std::string name = caseName(c);
    benchmark::RegisterBenchmark(("detect/" + name + "/th1").c_str(),
                                 [c](benchmark::State& st) { runDetector(st, c, 1); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2 * kScenes);
    benchmark::RegisterBenchmark(("ncc1/" + name).c_str(), [c](benchmark::State& st) { runReference(st, c); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(kScenes);
    if (c.angle == 15 && c.scale == 10)
      benchmark::RegisterBenchmark(("pyr2/" + name).c_str(),
                                   [c](benchmark::State& st) { runBaseline(st, c, true); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  }
  benchsupport::RatioReporter rep;
  const int rc = benchsupport::runWithRatios(argc, argv, pairsOf, &rep);
  std::printf("\nspeed-up (baseline time / detector time):\n");
  for (const auto& p : pairsOf(rep.times())) {
    const double a = rep.times().at(p.first), b = rep.times().at(p.second);
    if (a > 0) std::printf("  %-52s vs %-6s %9.1fx\n", p.first.substr(0, p.first.find("/iterations")).c_str(),
                           p.second.substr(0, p.second.find('/')).c_str(), b / a);
  }
  return rc;
}
