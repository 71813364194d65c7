// sceneeval: runs the cases of a partscenes manifest through PatternDetector's
// public interface (train, parameters, detect or detectMulti) and reports
// what comes back against the true poses.
//
//   sceneeval MANIFEST [--threads N] [--repeat R] [--strict 0|1] [--acc L]
//             [--extra K] [--filter SUBSTR] [--csv FILE] [--quiet] [--alone R]
//             [--ac A] [--below L]
//   sceneeval MANIFEST --compare-threads 1,4,7 [--filter SUBSTR] [--extra K]
//
// Poses compare in the manifest's convention: (x, y, angle, scale) of the
// template centre (cols / 2, rows / 2), the angle turning +x towards +y,
// which is what PatternDetector returns. A result is on a true pose when it
// lies within max(3 px, 2 % of the template diagonal), 3 degrees (modulo
// 360) and 0.03 of scale of it.
//
// Times are those of the detect or detectMulti call alone, the median of
// --repeat calls: use 3 or more, since the first search of a template over a
// new range compiles its peaks for it.
//
// One detector per template, trained once, runs every case of that
// template in manifest order; each case hands in its own copy of the scene,
// compared with a clone after each call and again after the last case, so
// that a search writing into an image handed to an earlier search shows up.
//
// Per case: truths found, lost, results on no truth ("wrong", with the
// distance and angle to the nearest truth and the decoy they lie on),
// second results on one truth, scores outside [acThres, 100] (a detect
// score other than 0 counts as a result), results returned against
// maxCount, on negative cases the results accepted (false accepts; mirrors
// of near-symmetric parts apart), two results on one pose (within 1 px and
// 1 degree, on a truth or not), the time, and changed images. Then one
// SUMMARY line per set.
//
// --ac A searches every case at acThres A instead of the manifest's. With
// --below L, each case is searched once more at acThres L: a pose returned
// there with a score of at least the case's acThres that the search at
// acThres returned nowhere near (within the truth tolerances), though it
// returned fewer results than asked for or one scoring lower, is "missed
// above acThres", counted apart on a truth and elsewhere; a pose both
// searches return with scores apart by more than 0.01 is "rescored".
//
// With --alone R, each instance a multi case lost is searched once more by
// detect with a mask letting its centre lie only within R px of the true
// one: "alone" counts the lost instances detect finds that way.
#include "mrcore.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patterndetector.h"

namespace {

struct Pose {
  double x = 0, y = 0, angle = 0, scale = 1;
};

struct Truth {
  Pose pose;
  int close = 0;
};

struct Decoy {
  Pose pose;
  std::string label;
};

struct Case {
  std::string name, set, tmpl, scene, mode;
  int angle = 180, scale = 0, acThres = 70, strict = 0, accLevel = -1, maxCount = 1;
  int negative = 0, mirrorOfNearSymmetric = 0;
  std::vector<Truth> truths;
  std::vector<Decoy> decoys;
};

struct Result {
  cv::Vec4f pose;
  float score = 0;
};

struct Options {
  std::string manifest, filter, csv;
  int threads = 1, repeat = 1, strict = -1, acc = -100, extra = 0, alone = 0, ac = -1, below = -1;
  std::vector<int> compareThreads;
  bool quiet = false;
};

// What one case gave.
struct Outcome {
  int found = 0, lost = 0, wrong = 0, dup = 0, outOfRange = 0, falseAccept = 0, returned = 0, asked = 0;
  int lostClose = 0, closeTruths = 0;
  int lostFoundAlone = 0, samePose = 0;
  int missedTrue = 0, missedOther = 0;  // above acThres at --below, not returned at acThres
  int rescored = 0;                     // one pose, another score at --below
  std::vector<size_t> lostIdx;
  int poseWrittenOnZero = 0, countMismatch = 0, unstable = 0, nearSymAccept = 0;
  long changedPixels = 0;  // right after its own calls
  long changedLater = 0;   // at the end, by later searches
  double ms = 0;
  std::vector<Result> results;
  std::vector<std::string> notes;
};

double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return d;
}

bool readCases(const std::string& path, std::vector<Case>& cases, std::string& convention) {
  cv::FileStorage fs;
  try {
    fs.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "sceneeval: %s: %s\n", path.c_str(), e.what());
    return false;
  }
  if (!fs.isOpened()) {
    std::fprintf(stderr, "sceneeval: %s: cannot read\n", path.c_str());
    return false;
  }
  convention = static_cast<std::string>(fs["convention"]);
  for (const cv::FileNode& n : fs["cases"]) {
    Case c;
    c.name = static_cast<std::string>(n["name"]);
    c.set = static_cast<std::string>(n["set"]);
    c.tmpl = static_cast<std::string>(n["template"]);
    c.scene = static_cast<std::string>(n["scene"]);
    c.mode = static_cast<std::string>(n["mode"]);
    c.angle = static_cast<int>(n["angle"]);
    c.scale = static_cast<int>(n["scale"]);
    c.acThres = static_cast<int>(n["acThres"]);
    c.strict = static_cast<int>(n["strictScore"]);
    c.accLevel = static_cast<int>(n["accLevel"]);
    c.maxCount = static_cast<int>(n["maxCount"]);
    c.negative = static_cast<int>(n["negative"]);
    c.mirrorOfNearSymmetric = static_cast<int>(n["mirrorOfNearSymmetric"]);
    for (const cv::FileNode& t : n["truths"]) {
      Truth tr;
      tr.pose = {static_cast<double>(t["x"]), static_cast<double>(t["y"]), static_cast<double>(t["angle"]),
                 static_cast<double>(t["scale"])};
      tr.close = static_cast<int>(t["close"]);
      c.truths.push_back(tr);
    }
    for (const cv::FileNode& d : n["decoys"]) {
      Decoy dc;
      dc.pose = {static_cast<double>(d["x"]), static_cast<double>(d["y"]), static_cast<double>(d["angle"]),
                 static_cast<double>(d["scale"])};
      dc.label = static_cast<std::string>(d["label"]);
      c.decoys.push_back(dc);
    }
    cases.push_back(c);
  }
  return true;
}

std::string dirOf(const std::string& path) {
  const size_t s = path.rfind('/');
  return s == std::string::npos ? std::string(".") : path.substr(0, s);
}

long changedPixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::compare(a, b, diff, cv::CMP_NE);
  return cv::countNonZero(diff);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One trained detector per template file.
struct Trained {
  cv::Mat img;
  std::unique_ptr<PatternDetector> det;
  double diag = 0;
};

Trained* trainedFor(std::map<std::string, Trained>& detectors, const std::string& base, const std::string& file,
                    int threads) {
  auto it = detectors.find(file);
  if (it != detectors.end()) return it->second.det ? &it->second : nullptr;
  Trained& t = detectors[file];
  t.img = cv::imread(base + "/" + file, cv::IMREAD_GRAYSCALE);
  if (t.img.empty()) {
    std::fprintf(stderr, "sceneeval: %s: cannot read template\n", file.c_str());
    return nullptr;
  }
  auto det = std::make_unique<PatternDetector>();
  det->threadNum = threads;
  if (!det->train(t.img, nullptr)) {
    std::fprintf(stderr, "sceneeval: %s: training failed\n", file.c_str());
    return nullptr;
  }
  const cv::Point2f c = det->getTemplateCenter();
  if (std::abs(c.x - t.img.cols / 2.0) > 0.01 || std::abs(c.y - t.img.rows / 2.0) > 0.01)
    std::printf("note: %s: template centre (%.2f, %.2f), the manifest's is (%.1f, %.1f)\n", file.c_str(), c.x, c.y,
                t.img.cols / 2.0, t.img.rows / 2.0);
  t.diag = std::hypot(t.img.cols, t.img.rows);
  t.det = std::move(det);
  return &t;
}

void setParameters(PatternDetector& det, const Case& c, const Options& o, int threads) {
  det.acThres = c.acThres;
  det.angle = c.angle;
  det.scale = c.scale;
  det.strictScore = (o.strict >= 0 ? o.strict : c.strict) != 0;
  det.accLevel = o.acc != -100 ? o.acc : c.accLevel;
  det.threadNum = threads;
}

int maxCountOf(const Case& c, const Options& o) { return c.maxCount + (c.mode == "multi" ? o.extra : 0); }

// Runs the case's search once; `written` tells whether detect wrote the pose.
std::vector<Result> runOnce(PatternDetector& det, const Case& c, const Options& o, const cv::Mat& img, double& ms,
                            Outcome* out) {
  std::vector<Result> results;
  if (c.mode == "multi") {
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int maxCount = maxCountOf(c, o);
    const auto t0 = std::chrono::steady_clock::now();
    const int n = det.detectMulti(img, &poses, &scores, nullptr, 0, maxCount, nullptr);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (out && (n < 0 || static_cast<size_t>(n) > poses.size() || static_cast<size_t>(n) > scores.size()))
      ++out->countMismatch;
    const int k = std::max(0, std::min({n, static_cast<int>(poses.size()), static_cast<int>(scores.size())}));
    for (int i = 0; i < k; ++i) results.push_back({poses[static_cast<size_t>(i)], scores[static_cast<size_t>(i)]});
  } else {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Vec4f pose(nan, nan, nan, nan);
    const auto t0 = std::chrono::steady_clock::now();
    const float score = det.detect(img, &pose, nullptr, nullptr);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const bool written = !std::isnan(pose[0]);
    if (score != 0) results.push_back({pose, score});
    else if (written && out) ++out->poseWrittenOnZero;
  }
  return results;
}

bool samePoses(const std::vector<Result>& a, const std::vector<Result>& b, double* dPos = nullptr,
               double* dAng = nullptr) {
  double mp = 0, ma = 0;
  bool same = a.size() == b.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    mp = std::max(mp, static_cast<double>(std::hypot(a[i].pose[0] - b[i].pose[0], a[i].pose[1] - b[i].pose[1])));
    ma = std::max(ma, std::abs(angleDiff(a[i].pose[2], b[i].pose[2])));
    if (std::abs(a[i].pose[3] - b[i].pose[3]) > 1e-4f || std::abs(a[i].score - b[i].score) > 1e-3f) same = false;
  }
  if (mp > 1e-3 || ma > 1e-3) same = false;
  if (dPos) *dPos = mp;
  if (dAng) *dAng = ma;
  return same;
}

// Judges the results against the truths.
void judge(const Case& c, double diag, Outcome& out) {
  const double tolPos = std::max(3.0, 0.02 * diag), tolAng = 3, tolScale = 0.03;
  std::vector<int> hits(c.truths.size(), 0);
  char buf[256];
  for (const Result& r : out.results) {
    const bool inRange = r.score >= c.acThres && r.score <= 100 && !std::isnan(r.score);
    if (!inRange) {
      ++out.outOfRange;
      std::snprintf(buf, sizeof(buf), "score %.2f outside [%d, 100] at (%.1f, %.1f, %.1f, %.3f)", r.score, c.acThres,
                    r.pose[0], r.pose[1], r.pose[2], r.pose[3]);
      out.notes.push_back(buf);
    }
    int best = -1;
    double bestD = 1e18, nearD = 1e18, nearA = 0;
    for (size_t i = 0; i < c.truths.size(); ++i) {
      const Pose& t = c.truths[i].pose;
      const double d = std::hypot(r.pose[0] - t.x, r.pose[1] - t.y);
      const double a = angleDiff(r.pose[2], t.angle);
      if (d < nearD) nearD = d, nearA = a;
      if (d <= tolPos && std::abs(a) <= tolAng && std::abs(r.pose[3] - t.scale) <= tolScale && d < bestD)
        best = static_cast<int>(i), bestD = d;
    }
    if (best >= 0) {
      if (hits[static_cast<size_t>(best)]++ > 0) {
        ++out.dup;
        std::snprintf(buf, sizeof(buf), "duplicate on truth %d, score %.2f", best, r.score);
        out.notes.push_back(buf);
      }
      continue;
    }
    std::string decoy;
    for (const Decoy& d : c.decoys)
      if (std::hypot(r.pose[0] - d.pose.x, r.pose[1] - d.pose.y) <= 3 * tolPos &&
          std::abs(angleDiff(r.pose[2], d.pose.angle)) <= 10)
        decoy = d.label;
    if (c.negative) {
      if (inRange) {
        if (c.mirrorOfNearSymmetric) ++out.nearSymAccept;
        else ++out.falseAccept;
      }
      std::snprintf(buf, sizeof(buf), "%s at (%.1f, %.1f, %.1f, %.3f) score %.2f%s%s",
                    inRange ? (c.mirrorOfNearSymmetric ? "accepted near-symmetric mirror" : "false accept")
                            : "rejected result returned",
                    r.pose[0], r.pose[1], r.pose[2], r.pose[3], r.score, decoy.empty() ? "" : ": ", decoy.c_str());
      out.notes.push_back(buf);
      continue;
    }
    ++out.wrong;
    std::snprintf(buf, sizeof(buf), "wrong at (%.1f, %.1f, %.1f, %.3f) score %.2f: %.1f px, %.1f deg from the nearest truth%s%s",
                  r.pose[0], r.pose[1], r.pose[2], r.pose[3], r.score, nearD, nearA, decoy.empty() ? "" : "; ",
                  decoy.c_str());
    out.notes.push_back(buf);
  }
  for (size_t i = 0; i < c.truths.size(); ++i) {
    out.closeTruths += c.truths[i].close;
    if (hits[i] > 0) ++out.found;
    else ++out.lost, out.lostClose += c.truths[i].close, out.lostIdx.push_back(i);
  }
  for (size_t i = 0; i < out.results.size(); ++i)
    for (size_t j = i + 1; j < out.results.size(); ++j) {
      const cv::Vec4f &a = out.results[i].pose, &b = out.results[j].pose;
      if (std::hypot(a[0] - b[0], a[1] - b[1]) > 1 || std::abs(angleDiff(a[2], b[2])) > 1) continue;
      ++out.samePose;
      std::snprintf(buf, sizeof(buf), "results %zu and %zu on one pose (%.1f, %.1f, %.1f, %.3f) score %.2f and %.2f", i, j,
                    a[0], a[1], a[2], a[3], out.results[i].score, out.results[j].score);
      out.notes.push_back(buf);
    }
}

// Each lost instance searched by detect with its centre masked to within
// `radius` px of the true one; notes what came back.
void searchLostAlone(PatternDetector& det, const Case& c, const cv::Mat& img, double diag, int radius, Outcome& out) {
  const double tolPos = std::max(3.0, 0.02 * diag), tolAng = 3, tolScale = 0.03;
  char buf[256];
  for (size_t i : out.lostIdx) {
    const Pose& t = c.truths[i].pose;
    cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
    cv::circle(mask, cv::Point(cvRound(t.x), cvRound(t.y)), radius, cv::Scalar(255), cv::FILLED);
    cv::Vec4f pose(0, 0, 0, 0);
    const float score = det.detect(img, &pose, nullptr, &mask);
    const double d = std::hypot(pose[0] - t.x, pose[1] - t.y), a = angleDiff(pose[2], t.angle);
    const bool on = score > 0 && d <= tolPos && std::abs(a) <= tolAng && std::abs(pose[3] - t.scale) <= tolScale;
    out.lostFoundAlone += on;
    std::snprintf(buf, sizeof(buf), "lost truth %zu (%.1f, %.1f, %.1f, %.3f, close %d): alone %s, score %.2f, %.2f px, %.2f deg",
                  i, t.x, t.y, t.angle, t.scale, c.truths[i].close, on ? "found" : "not found", score, d, a);
    out.notes.push_back(buf);
  }
}

struct Summary {
  int cases = 0, truths = 0, found = 0, lost = 0, wrong = 0, dup = 0, outOfRange = 0, falseAccept = 0;
  int negatives = 0, changed = 0, changedLater = 0, returned = 0, asked = 0, poseWrittenOnZero = 0;
  int countMismatch = 0, unstable = 0, nearSymAccept = 0, lostClose = 0, closeTruths = 0, lostFoundAlone = 0;
  int samePose = 0, missedTrue = 0, missedOther = 0, rescored = 0;
  double msScaled = 0, msUnscaled = 0;
  int nScaled = 0, nUnscaled = 0;
};

void add(Summary& s, const Case& c, const Outcome& o) {
  ++s.cases;
  s.truths += static_cast<int>(c.truths.size());
  s.found += o.found, s.lost += o.lost, s.wrong += o.wrong, s.dup += o.dup, s.outOfRange += o.outOfRange;
  s.falseAccept += o.falseAccept, s.negatives += c.negative, s.returned += o.returned, s.asked += o.asked;
  s.changed += o.changedPixels > 0, s.changedLater += o.changedLater > 0, s.poseWrittenOnZero += o.poseWrittenOnZero;
  s.countMismatch += o.countMismatch, s.unstable += o.unstable, s.nearSymAccept += o.nearSymAccept;
  s.lostClose += o.lostClose, s.closeTruths += o.closeTruths, s.lostFoundAlone += o.lostFoundAlone;
  s.samePose += o.samePose;
  s.missedTrue += o.missedTrue, s.missedOther += o.missedOther, s.rescored += o.rescored;
  if (c.scale > 0) s.msScaled += o.ms, ++s.nScaled;
  else s.msUnscaled += o.ms, ++s.nUnscaled;
}

void printSummary(const std::string& set, const Summary& s) {
  std::printf("SUMMARY %-11s cases %3d  found %d/%d  lost %d (close %d/%d)  wrong %d  dup %d  same-pose %d  out-of-range %d",
              set.c_str(), s.cases, s.found, s.truths, s.lost, s.lostClose, s.closeTruths, s.wrong, s.dup, s.samePose,
              s.outOfRange);
  if (s.lostFoundAlone > 0) std::printf("  lost-found-alone %d", s.lostFoundAlone);
  if (s.negatives > 0) std::printf("  false-accepts %d/%d", s.falseAccept, s.negatives);
  if (s.nearSymAccept > 0) std::printf("  near-symmetric-mirror-accepts %d", s.nearSymAccept);
  if (s.missedTrue + s.missedOther > 0)
    std::printf("  missed-above-acThres true %d other %d", s.missedTrue, s.missedOther);
  if (s.rescored > 0) std::printf("  rescored %d", s.rescored);
  std::printf("  returned %d/%d  changed %d  changed-later %d  pose-on-0 %d  count-mismatch %d  unstable %d", s.returned,
              s.asked, s.changed, s.changedLater, s.poseWrittenOnZero, s.countMismatch, s.unstable);
  std::printf("  ms scaled %.1f (%d)  unscaled %.1f (%d)\n", s.msScaled, s.nScaled, s.msUnscaled, s.nUnscaled);
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

// The poses a search at acThres o.below returns with a score of at least the
// case's acThres that the search at acThres (out.results) did not return.
void missedAboveThreshold(PatternDetector& det, const Case& c, const Options& o, const cv::Mat& img, double diag,
                          Outcome& out) {
  Case low = c;
  low.acThres = o.below;
  setParameters(det, low, o, o.threads);
  double ms = 0;
  const std::vector<Result> lower = runOnce(det, low, o, img, ms, nullptr);
  setParameters(det, c, o, o.threads);
  const double tolPos = std::max(3.0, 0.02 * diag), tolAng = 3, tolScale = 0.03;
  auto near = [&](const cv::Vec4f& a, double x, double y, double angle, double scale) {
    return std::hypot(a[0] - x, a[1] - y) <= tolPos && std::abs(angleDiff(a[2], angle)) <= tolAng &&
           std::abs(a[3] - scale) <= tolScale;
  };
  // A search returning fewer results than asked for had room for it; a full
  // one, only when it returned a lower score (detect: its one result).
  const bool full = static_cast<int>(out.results.size()) >= maxCountOf(c, o);
  float lowest = std::numeric_limits<float>::max();
  for (const Result& q : out.results) lowest = std::min(lowest, q.score);
  char buf[256];
  for (const Result& r : lower) {
    // The same pose (within half a pixel, half a degree and 0.005 of scale)
    // at both thresholds must score the same.
    for (const Result& q : out.results)
      if (std::hypot(q.pose[0] - r.pose[0], q.pose[1] - r.pose[1]) <= 0.5 &&
          std::abs(angleDiff(q.pose[2], r.pose[2])) <= 0.5 && std::abs(q.pose[3] - r.pose[3]) <= 0.005f &&
          std::abs(q.score - r.score) > 0.01f) {
        ++out.rescored;
        std::snprintf(buf, sizeof(buf), "(%.1f, %.1f, %.1f) scores %.2f at acThres %d, %.2f at %d", q.pose[0],
                      q.pose[1], q.pose[2], r.score, o.below, q.score, c.acThres);
        out.notes.push_back(buf);
      }
    if (!(r.score >= c.acThres)) continue;
    if (std::any_of(out.results.begin(), out.results.end(),
                    [&](const Result& q) { return near(q.pose, r.pose[0], r.pose[1], r.pose[2], r.pose[3]); }))
      continue;
    if (full && !(lowest < r.score - 0.01f)) continue;
    const bool onTruth = std::any_of(c.truths.begin(), c.truths.end(), [&](const Truth& t) {
      return near(r.pose, t.pose.x, t.pose.y, t.pose.angle, t.pose.scale);
    });
    ++(onTruth ? out.missedTrue : out.missedOther);
    std::snprintf(buf, sizeof(buf), "at acThres %d: (%.1f, %.1f, %.1f, %.3f) score %.2f%s, not returned at %d",
                  o.below, r.pose[0], r.pose[1], r.pose[2], r.pose[3], r.score, onTruth ? " on a truth" : "",
                  c.acThres);
    out.notes.push_back(buf);
  }
}

int evaluate(const Options& o, const std::vector<Case>& cases, const std::string& base) {
  cv::setNumThreads(o.threads);
  std::map<std::string, Trained> detectors;
  std::vector<const Case*> run;
  std::vector<Outcome> outs;
  std::vector<cv::Mat> images, copies;  // every image handed in, alive to the end
  FILE* csv = nullptr;
  if (!o.csv.empty()) {
    csv = std::fopen(o.csv.c_str(), "w");
    if (!csv) {
      std::fprintf(stderr, "sceneeval: %s: cannot write\n", o.csv.c_str());
      return 2;
    }
    std::fprintf(csv, "name,set,mode,template,scene,angle,scale,strict,acc,maxCount,negative,truths,found,lost,wrong,"
                      "dup,outOfRange,falseAccept,returned,changedPixels,changedLater,ms,results\n");
  }
  for (const Case& c : cases) {
    if (!o.filter.empty() && c.name.find(o.filter) == std::string::npos) continue;
    Trained* tr = trainedFor(detectors, base, c.tmpl, o.threads);
    if (!tr) return 2;
    cv::Mat img = cv::imread(base + "/" + c.scene, cv::IMREAD_GRAYSCALE);
    if (img.empty()) {
      std::fprintf(stderr, "sceneeval: %s: cannot read scene\n", c.scene.c_str());
      return 2;
    }
    const cv::Mat copy = img.clone();
    setParameters(*tr->det, c, o, o.threads);
    Outcome out;
    std::vector<double> times;
    for (int r = 0; r < std::max(1, o.repeat); ++r) {
      double ms = 0;
      std::vector<Result> res = runOnce(*tr->det, c, o, img, ms, r == 0 ? &out : nullptr);
      times.push_back(ms);
      out.changedPixels = std::max(out.changedPixels, changedPixels(img, copy));
      if (r == 0) out.results = res;
      else if (!samePoses(out.results, res)) ++out.unstable;
    }
    out.ms = median(times);
    out.returned = static_cast<int>(out.results.size());
    out.asked = c.mode == "multi" ? maxCountOf(c, o) : 1;
    judge(c, tr->diag, out);
    if (o.alone > 0 && c.mode == "multi") searchLostAlone(*tr->det, c, img, tr->diag, o.alone, out);
    if (o.below >= 0) missedAboveThreshold(*tr->det, c, o, img, tr->diag, out);
    images.push_back(img);
    copies.push_back(copy);
    run.push_back(&c);
    outs.push_back(out);
    if (!o.quiet) {
      std::printf("%-44s %s found %d/%zu wrong %d dup %d oor %d%s returned %d/%d %.1f ms%s%s\n", c.name.c_str(),
                  c.mode == "multi" ? "M" : "S", out.found, c.truths.size(), out.wrong, out.dup, out.outOfRange,
                  c.negative ? (out.falseAccept ? " FALSE-ACCEPT" : " neg") : "", out.returned, out.asked, out.ms,
                  out.changedPixels ? " IMAGE-CHANGED" : "", out.unstable ? " UNSTABLE" : "");
      for (const std::string& n : out.notes) std::printf("    %s\n", n.c_str());
      if (out.changedPixels) std::printf("    %ld pixels of the scene changed by its own search\n", out.changedPixels);
      if (out.poseWrittenOnZero) std::printf("    pose written with score 0\n");
      if (out.countMismatch) std::printf("    returned count and pose/score lists disagree\n");
    }
  }
  // Images handed to earlier searches, checked after every search ran.
  for (size_t i = 0; i < run.size(); ++i) {
    if (outs[i].changedPixels > 0) continue;
    outs[i].changedLater = changedPixels(images[i], copies[i]);
    if (outs[i].changedLater)
      std::printf("%-44s IMAGE CHANGED AFTER ITS OWN SEARCH: %ld pixels (by a later search)\n", run[i]->name.c_str(),
                  outs[i].changedLater);
  }
  std::map<std::string, Summary> sets;
  Summary all;
  for (size_t i = 0; i < run.size(); ++i) {
    const Case& c = *run[i];
    const Outcome& out = outs[i];
    add(sets[c.set], c, out);
    add(all, c, out);
    if (csv) {
      std::string res;
      char buf[128];
      for (const Result& r : out.results) {
        std::snprintf(buf, sizeof(buf), "%s%.3f:%.3f:%.3f:%.4f:%.2f", res.empty() ? "" : ";", r.pose[0], r.pose[1],
                      r.pose[2], r.pose[3], r.score);
        res += buf;
      }
      std::fprintf(csv, "%s,%s,%s,%s,%s,%d,%d,%d,%d,%d,%d,%zu,%d,%d,%d,%d,%d,%d,%d,%ld,%ld,%.4f,%s\n",
                   csvField(c.name).c_str(), c.set.c_str(), c.mode.c_str(), c.tmpl.c_str(), c.scene.c_str(), c.angle,
                   c.scale, o.strict >= 0 ? o.strict : c.strict, o.acc != -100 ? o.acc : c.accLevel, out.asked,
                   c.negative, c.truths.size(), out.found, out.lost, out.wrong, out.dup, out.outOfRange,
                   out.falseAccept, out.returned, out.changedPixels, out.changedLater, out.ms, res.c_str());
    }
  }
  if (csv) std::fclose(csv);
  for (const auto& kv : sets) printSummary(kv.first, kv.second);
  printSummary("all", all);
  return 0;
}

// Each multi case at each thread count, twice, in this process: the cases
// whose poses differ from the first run's.
int compareThreads(const Options& o, const std::vector<Case>& cases, const std::string& base) {
  std::map<std::string, Trained> detectors;
  int differing = 0, total = 0;
  std::map<std::string, std::pair<int, int>> perSet;  // differing, total
  for (const Case& c : cases) {
    if (c.mode != "multi") continue;
    if (!o.filter.empty() && c.name.find(o.filter) == std::string::npos) continue;
    cv::setNumThreads(o.compareThreads.front());
    Trained* tr = trainedFor(detectors, base, c.tmpl, o.compareThreads.front());
    if (!tr) return 2;
    const cv::Mat img = cv::imread(base + "/" + c.scene, cv::IMREAD_GRAYSCALE);
    if (img.empty()) {
      std::fprintf(stderr, "sceneeval: %s: cannot read scene\n", c.scene.c_str());
      return 2;
    }
    ++total;
    ++perSet[c.set].second;
    std::vector<Result> first;
    std::vector<std::string> lines;
    bool differs = false;
    for (int t : o.compareThreads) {
      cv::setNumThreads(t);
      setParameters(*tr->det, c, o, t);
      for (int r = 0; r < 2; ++r) {
        double ms = 0;
        Outcome out;
        out.results = runOnce(*tr->det, c, o, img, ms, nullptr);
        judge(c, tr->diag, out);
        double dp = 0, da = 0;
        const bool same = first.empty() && t == o.compareThreads.front() && r == 0 ? true
                                                                                   : samePoses(first, out.results, &dp, &da);
        if (t == o.compareThreads.front() && r == 0) first = out.results;
        if (!same) differs = true;
        char buf[200];
        std::snprintf(buf, sizeof(buf), "    threads %d run %d: %d results, found %d/%zu, lost %d, wrong %d%s (max %.2f px, %.2f deg)",
                      t, r + 1, static_cast<int>(out.results.size()), out.found, c.truths.size(), out.lost, out.wrong,
                      same ? "" : " DIFFERS", dp, da);
        lines.push_back(buf);
      }
    }
    if (differs) {
      ++differing;
      ++perSet[c.set].first;
      std::printf("%s: poses differ between runs\n", c.name.c_str());
      for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    } else if (!o.quiet) {
      std::printf("%s: same\n", c.name.c_str());
    }
  }
  for (const auto& kv : perSet)
    std::printf("SUMMARY compare-threads %-13s %d of %d cases differ\n", kv.first.c_str(), kv.second.first,
                kv.second.second);
  std::printf("SUMMARY compare-threads all           %d of %d cases differ\n", differing, total);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: sceneeval MANIFEST [--threads N] [--repeat R] [--strict 0|1] [--acc L] [--extra K]\n"
               "                 [--filter SUBSTR] [--csv FILE] [--quiet] [--alone R] [--ac A] [--below L]\n"
               "                 [--compare-threads 1,4,7]\n");
  return 2;
}

bool parseInt(const char* s, int& v) {
  char* end = nullptr;
  const long x = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || x < -1000000 || x > 1000000) return false;
  v = static_cast<int>(x);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    // "--name value" or "--name=value".
    std::string a = argv[i], joined;
    const size_t eq = a.find('=');
    const bool isJoined = a.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2;
    if (isJoined) {
      joined = a.substr(eq + 1);
      a.resize(eq);
    }
    auto next = [&]() -> const char* {
      if (isJoined) return joined.c_str();
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    const char* v = nullptr;
    if (a == "--quiet") {
      if (isJoined) return usage();
      o.quiet = true;
    } else if (a == "--threads" || a == "--repeat" || a == "--strict" || a == "--acc" || a == "--extra" ||
               a == "--alone" || a == "--ac" || a == "--below") {
      int x = 0;
      if (!(v = next()) || !parseInt(v, x)) return usage();
      if (a == "--threads") o.threads = std::max(1, x);
      else if (a == "--repeat") o.repeat = std::max(1, x);
      else if (a == "--strict") o.strict = x != 0;
      else if (a == "--acc") o.acc = x;
      else if (a == "--alone") o.alone = std::max(0, x);
      else if (a == "--ac") o.ac = std::max(0, std::min(100, x));
      else if (a == "--below") o.below = std::max(0, std::min(100, x));
      else o.extra = x;
    } else if (a == "--filter") {
      if (!(v = next())) return usage();
      o.filter = v;
    } else if (a == "--csv") {
      if (!(v = next())) return usage();
      o.csv = v;
    } else if (a == "--compare-threads") {
      if (!(v = next())) return usage();
      std::string s = v;
      for (size_t p = 0; p <= s.size();) {
        const size_t q = std::min(s.find(',', p), s.size());
        int x = 0;
        if (!parseInt(s.substr(p, q - p).c_str(), x) || x < 1) return usage();
        o.compareThreads.push_back(x);
        p = q + 1;
      }
    } else if (!a.empty() && a[0] != '-' && o.manifest.empty()) {
      o.manifest = a;
    } else {
      return usage();
    }
  }
  if (o.manifest.empty()) return usage();
  std::vector<Case> cases;
  std::string convention;
  if (!readCases(o.manifest, cases, convention)) return 2;
  if (o.ac >= 0)
    for (Case& c : cases) c.acThres = o.ac;
  std::printf("manifest %s: %zu cases; %s\n", o.manifest.c_str(), cases.size(), convention.c_str());
  const std::string base = dirOf(o.manifest);
  return o.compareThreads.empty() ? evaluate(o, cases, base) : compareThreads(o, cases, base);
}
