// Every clean instance inside the searched range is found: drawn templates
// pasted at the ends of the scale range and at every turn of a full-turn
// search, against the exact poses they were pasted at.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "patterndraw.h"
#include "peakdetect.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"
#include "peakpattern_stages.h"
#include "peakpackdefaults.h"
#include "peaktrain.h"

namespace {

using patterndraw::ScenePose;

constexpr double kGround = 60;

double angleGap(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return std::fabs(d);
}

struct Template {
  std::string name;
  cv::Mat img;
  PeakPatternDescriptorPtr desc;
};

// The drawn templates, trained once; all on the scenes' ground.
std::vector<Template>& templates() {
  static std::vector<Template> v = [] {
    std::vector<Template> t = {
        {"pattern 64x48", patterndraw::patternTemplate(cv::Size(64, 48), 1.2, kGround), nullptr},
        {"pattern 128x96", patterndraw::patternTemplate(cv::Size(128, 96), 1.2, kGround), nullptr},
        {"bracket", patterndraw::bracket(cv::Size(128, 64), 1.0, kGround, 200), nullptr},
        {"text", patterndraw::text(cv::Size(176, 64), "AB-17", 1.0, kGround, 200), nullptr},
        {"text 160x56", patterndraw::text(cv::Size(160, 56), "AB-17", 1.0, kGround, 200), nullptr},
        {"valve stem", patterndraw::valveStem(cv::Size(48, 64), 1.0, kGround, 200), nullptr},
    };
    for (Template& e : t) {
      e.desc = createPeakPatternDesc(e.img, 0.5f, nullptr);
      if (e.desc && !finalizePeakPatternDesc(e.img, e.desc, {})) e.desc.reset();
    }
    return t;
  }();
  return v;
}

const Template& byName(const std::string& name) {
  for (const Template& t : templates())
    if (t.name == name) return t;
  return templates().front();
}

// One instance per scene, at a sub-pixel position in the middle of a
// square scene big enough for it at any turn; `k` varies the fraction.
cv::Mat sceneOf(const cv::Mat& t, const ScenePose& p, int k, ScenePose& placed) {
  const int side = static_cast<int>(std::ceil(std::hypot(t.cols, t.rows) * p.scale)) + 16;
  placed = p;
  placed.x = side * 0.5 + 0.31 + 0.1 * (k % 3);
  placed.y = side * 0.5 + 0.57 - 0.1 * (k % 4);
  return patterndraw::patternScene(cv::Size(side, side), t, {placed});
}

struct Tally {
  int found = 0, total = 0;
  std::string missed;
};

// Searches the scene of one instance and counts it found when the best pose
// lies within the tolerances of the pasted one.
void searchOne(const Template& t, const ScenePose& pose, int k, int angle, int scale, double posTol,
               double angleTol, double scaleTol, Tally& tally) {
  ScenePose truth;
  const cv::Mat scene = sceneOf(t.img, pose, k, truth);
  PeakPackSettings s;
  s.angle = angle;
  s.scale = scale;
  PeakPatternParamPack pack = makePeakPack(s, t.desc.get(), 0x23);
  cv::Vec4f f;
  const float score = detectPeakPattern(scene, *t.desc, f, nullptr, pack);
  ++tally.total;
  if (score > 0 && std::hypot(f[0] - truth.x, f[1] - truth.y) <= posTol && angleGap(f[2], truth.angle) <= angleTol &&
      std::fabs(f[3] - truth.scale) <= scaleTol) {
    ++tally.found;
    return;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, " (%g deg, %g: %.1f at %.2f %.2f %.2f %.3f)", truth.angle, truth.scale, score,
                f[0] - truth.x, f[1] - truth.y, f[2], f[3]);
  tally.missed += buf;
}

struct ScaleCase {
  int scale;  // half range, percent
  std::vector<double> scales;
};

// Scales 0.5 to 1.5 with a 50 % range, 0.7 and 1.3 with 30 %, each at three
// turns inside a 15-degree range.
TEST(PatternRange, EveryScaleOfTheRangeIsFound) {
  struct ScaleCase {
    int scale;  // half range, percent
    std::vector<double> scales;
  };
  const ScaleCase cases[] = {{50, {0.5, 0.6, 0.75, 1, 1.25, 1.5}}, {30, {0.7, 1.3}}};
  int k = 0;
  for (const Template& t : templates()) {
    ASSERT_TRUE(t.desc) << t.name;
    if (t.name == "text 160x56") continue;  // turned only
    for (const ScaleCase& c : cases) {
      Tally tally;
      for (double sc : c.scales) {
        for (double turn : {-12.0, 3.0, 11.0})
          searchOne(t, ScenePose{0, 0, turn, sc}, k++, 15, c.scale, 2.0, 1.0, 0.02, tally);
      }
      EXPECT_EQ(tally.found, tally.total) << t.name << ", scale " << c.scale << ", missed:" << tally.missed;
    }
  }
}

// Elongated templates at every 5 degrees of a full-turn search.
TEST(PatternRange, EveryTurnOfAFullTurnIsFound) {
  for (const char* name : {"bracket", "text", "text 160x56"}) {
    const Template& t = byName(name);
    ASSERT_TRUE(t.desc) << name;
    Tally tally;
    for (int i = 0; i < 72; ++i) searchOne(t, ScenePose{0, 0, -180.0 + 5 * i, 1}, i, 180, 1, 0.5, 0.5, 0.02, tally);
    EXPECT_EQ(tally.found, tally.total) << name << ", missed:" << tally.missed;
  }
}

// The plates and drawings of the scale-range grid, trained once: a 4-fold
// square, a notched square, a notched bar, a small hexagon with an
// off-centre hole, the bracket and a text.
std::vector<Template>& gridTemplates() {
  static std::vector<Template> v = [] {
    std::vector<Template> t = {
        {"square", patterndraw::notchedPlate(cv::Size(80, 80), {60, 60}, {}, 1.0, kGround, 200), nullptr},
        {"notched square", patterndraw::notchedPlate(cv::Size(80, 80), {60, 60}, {12, 8}, 1.0, kGround, 200), nullptr},
        {"notched bar", patterndraw::notchedPlate(cv::Size(110, 60), {90, 40}, {6, 5}, 1.0, kGround, 200), nullptr},
        {"hexagon", patterndraw::holedHexagon(cv::Size(56, 56), 40, 5, {6, 3}, 1.0, kGround, 200), nullptr},
        {"bracket", patterndraw::bracket(cv::Size(130, 64), 1.0, kGround, 200), nullptr},
        {"text", patterndraw::text(cv::Size(160, 56), "AB-17", 1.0, kGround, 200), nullptr},
    };
    for (Template& e : t) {
      e.desc = createPeakPatternDesc(e.img, 0.5f, nullptr);
      if (e.desc && !finalizePeakPatternDesc(e.img, e.desc, {})) e.desc.reset();
    }
    return t;
  }();
  return v;
}

// One instance in a scene with noise of sigma 2, searched with `angle` 15
// and `scale` 50; counted found within 2 px, 1.5 degrees and 0.03 of scale.
cv::Mat gridScene(const Template& t, double turn, double scale, int k, ScenePose& truth) {
  const int side = static_cast<int>(std::ceil(std::hypot(t.img.cols, t.img.rows) * scale)) + 16;
  truth = ScenePose{side * 0.5 + 0.31 + 0.1 * (k % 3), side * 0.5 + 0.57 - 0.1 * (k % 4), turn, scale};
  patterndraw::SceneOptions o;
  o.ground = kGround;
  o.noiseSigma = 2;
  o.seed = static_cast<unsigned>(k + 1);
  return patterndraw::patternScene(cv::Size(side, side), t.img, {truth}, o);
}

void searchGridOne(const Template& t, double turn, double scale, int k, bool strict, Tally& tally) {
  ScenePose truth;
  const cv::Mat scene = gridScene(t, turn, scale, k, truth);
  PeakPackSettings s;
  s.angle = 15;
  s.scale = 50;
  s.strictScore = strict;
  PeakPatternParamPack pack = makePeakPack(s, t.desc.get(), 0x23);
  cv::Vec4f f;
  const float score = detectPeakPattern(scene, *t.desc, f, nullptr, pack);
  ++tally.total;
  if (score >= pack.acThres && std::hypot(f[0] - truth.x, f[1] - truth.y) <= 2.0 && angleGap(f[2], turn) <= 1.5 &&
      std::fabs(f[3] - scale) <= 0.03) {
    ++tally.found;
    return;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, " (%g deg, %g: %.1f at %.2f %.2f %.2f %.3f)", turn, scale, score, f[0] - truth.x,
                f[1] - truth.y, f[2], f[3]);
  tally.missed += buf;
}

// The grid of scales 0.55 .. 1.45 (step 0.05) and turns -14 .. 14 (step 4)
// in a +-15 degree, +-50 % search, strict and not; every `every`-th scale
// and turn, the sample shifted per template so that the templates together
// cover more of the grid.
void searchScaleGrid(int every) {
  int k = 0, shift = 0;
  for (const Template& t : gridTemplates()) {
    ASSERT_TRUE(t.desc) << t.name;
    for (bool strict : {false, true}) {
      Tally tally;
      for (int i = shift % every; i < 19; i += every)
        for (int j = (shift / every) % every; j < 8; j += every)
          searchGridOne(t, -14.0 + 4 * j, 0.55 + 0.05 * i, k++, strict, tally);
      EXPECT_EQ(tally.found, tally.total) << t.name << (strict ? ", strict" : "") << ", missed:" << tally.missed;
      std::printf("%s%s: %d of %d\n", t.name.c_str(), strict ? " strict" : "", tally.found, tally.total);
    }
    ++shift;
  }
}

TEST(PatternRange, EveryScaleAndTurnOfTheGridIsFound) { searchScaleGrid(3); }

// The whole grid (152 instances per template), for measurements.
TEST(PatternRange, DISABLED_EveryScaleAndTurnOfTheWholeGridIsFound) { searchScaleGrid(1); }

// Long templates turned near the end of the range, where one compiled angle
// stands for the whole range: the coarse sweep of a single search still
// gives a candidate whose fine box holds the instance (its position within
// the box's margin, its scale within half a compiled scale step), though a
// wrong scale's fit at a near cell scores more there.
TEST(PatternRange, ATurnedInstanceGetsACandidateOfItsScale) {
  struct Case {
    const char* name;
    double turn, scale;
  };
  const Case cases[] = {{"text", 14, 1.0}, {"text", 14, 1.3}, {"text", 10, 1.3}, {"text", -14, 1.25},
                        {"bracket", 14, 0.9}, {"bracket", -14, 1.2}, {"bracket", 14, 1.4}};
  int k = 0;
  for (const Case& c : cases) {
    const Template* t = nullptr;
    for (const Template& e : gridTemplates())
      if (e.name == c.name) t = &e;
    ASSERT_TRUE(t && t->desc) << c.name;
    const PeakPatternDescriptor& d = *t->desc;
    ScenePose truth;
    const cv::Mat scene = gridScene(*t, c.turn, c.scale, k++, truth);
    PeakPackSettings s;
    s.angle = 15;
    s.scale = 50;
    PeakPatternParamPack pack = makePeakPack(s, t->desc.get(), 0x23);
    fillCompiCache(*t->desc, pack);
    OptData data;
    prepareSearchData(data, scene, d, pack, nullptr);
    std::vector<CoarseResult> results;
    coarseSearch(d, data, getVisitMap(data, 0), pack, results, 1);
    const double x = truth.x * d.sLevel + data.offset.x, y = truth.y * d.sLevel + data.offset.y;
    const double m = 2.0 * d.gLevel + 1.0;  // the fine box's smoothing reach
    bool held = false;
    for (const CoarseResult& r : results)
      held = held || (std::fabs(r.x[0] - x) <= pack.coarseStepX + m && std::fabs(r.x[1] - y) <= pack.coarseStepY + m &&
                      std::fabs(r.x[3] - c.scale) <= d.compiScaleHalfStep + 1e-6 &&
                      std::fabs(r.x[2] - c.turn) <= d.compiAngleHalfStep + 1e-6);
    EXPECT_TRUE(held) << c.name << " at " << c.turn << " deg, scale " << c.scale << ": " << results.size()
                      << " candidates";
  }
}

// The exact 60 px square (an erf-blurred block) at scale 0.8 of the same
// search at twelve turns, strict and not: a refinement whose optimum lies
// beyond its first box walks to it rather than stopping at the box's side.
TEST(PatternRange, TheExactSquareAtFourFifthsIsFoundAtEveryTurn) {
  static const Template t = [] {
    Template e{"exact square",
               patterndraw::brightBlock(cv::Size(72, 72), cv::Rect2d(6, 6, 60, 60), 1.0, kGround, 200), nullptr};
    e.desc = trainPeakPatternDesc(e.img, 0.5f, nullptr);
    return e;
  }();
  ASSERT_TRUE(t.desc);
  for (bool strict : {false, true}) {
    Tally tally;
    int k = 0;
    for (double turn : {-12.0, 3.0, 11.0, 0.0, -6.0, 7.0, -14.0, -9.0, -2.0, 5.0, 9.0, 14.0})
      searchGridOne(t, turn, 0.8, k++, strict, tally);
    EXPECT_EQ(tally.found, tally.total) << (strict ? "strict" : "") << ", missed:" << tally.missed;
  }
}

// Clean instances with noise at every 5 degrees of a full turn, each at its
// own sub-pixel position and noise: a bracket and two texts, whose coarse
// grid steps differ along and across them, so that the grid meets most
// turns crosswise.
TEST(PatternRange, EveryTurnOfANoisyFullTurnIsFound) {
  struct TurnCase {
    const char* name;
    cv::Mat img;
    int pad;  // scene side beyond the template's diagonal
  };
  const TurnCase cases[] = {
      {"bracket 130x60", patterndraw::bracket(cv::Size(130, 60), 1.0, kGround, 200), 24},
      {"text 160x65", patterndraw::text(cv::Size(160, 65), "AB-17", 1.0, kGround, 200), 16},
      {"text 160x40", patterndraw::text(cv::Size(160, 40), "AB-17", 1.0, kGround, 200), 24},
  };
  for (const TurnCase& c : cases) {
    const PeakPatternDescriptorPtr d = trainPeakPatternDesc(c.img, 0.5f, nullptr);
    ASSERT_TRUE(d) << c.name;
    PeakPackSettings s;
    s.angle = 180;
    s.scale = 0;
    int found = 0;
    std::string missed;
    const int side = static_cast<int>(std::ceil(std::hypot(c.img.cols, c.img.rows))) + c.pad;
    for (int k = 0; k < 72; ++k) {
      const ScenePose truth{side * 0.5 + 0.31 + 0.13 * (k % 5), side * 0.5 + 0.57 - 0.11 * (k % 7), -180.0 + 5 * k, 1};
      patterndraw::SceneOptions o;
      o.ground = kGround;
      o.noiseSigma = 2;
      o.seed = static_cast<unsigned>(k + 1);
      const cv::Mat scene = patterndraw::patternScene(cv::Size(side, side), c.img, {truth}, o);
      PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x23);
      cv::Vec4f f;
      const float score = detectPeakPattern(scene, *d, f, nullptr, pack);
      if (score > 0 && std::hypot(f[0] - truth.x, f[1] - truth.y) <= 2 && angleGap(f[2], truth.angle) <= 1.5) {
        ++found;
        continue;
      }
      char buf[96];
      std::snprintf(buf, sizeof buf, " (%g deg: %.1f at %.2f %.2f %.2f)", truth.angle, score, f[0] - truth.x,
                    f[1] - truth.y, f[2]);
      missed += buf;
    }
    EXPECT_EQ(found, 72) << c.name << ", missed:" << missed;
  }
}

// The measured stop levels hold where they are used: in a search image, the
// nominal set scored at the best of the grid cells around a pasted instance
// (those that may stand for it) reaches the level of the instance's turn
// and scale.
TEST(CoarseStops, AnInstanceReachesItsStopLevelAtACellAroundIt) {
  const Template& t = byName("pattern 64x48");
  ASSERT_TRUE(t.desc);
  const PeakPatternDescriptor& d = *t.desc;
  ASSERT_TRUE(hasCoarseStopLevels(d));
  PeakPatternParamPack pack = makePeakPack(PeakPackSettings(), &d, 0x23);
  const int sx = d.maxCoarseStepX, sy = d.maxCoarseStepY;
  int k = 0;
  for (double turn : {0.0, 40.0, -95.0, 150.0})
    for (double scale : {0.5, 0.8, 1.0, 1.3}) {
      ScenePose truth;
      const cv::Mat scene = sceneOf(t.img, ScenePose{0, 0, turn, scale}, k++, truth);
      OptData data;
      prepareSearchData(data, scene, d, pack, nullptr);
      const double x = truth.x * d.sLevel + data.offset.x, y = truth.y * d.sLevel + data.offset.y;
      const int x0 = sx * cvFloor(x / sx), y0 = sy * cvFloor(y / sy);
      double v = -1e9;
      for (int cy : {y0, y0 + sy})
        for (int cx : {x0, x0 + sx}) v = std::max(v, coarseRampScore(*d.compiPeaksVec[0], cx, cy, data));
      EXPECT_GE(v + 0.5, getCoarseStopLevel(d, static_cast<float>(turn), static_cast<float>(scale - 1)))
          << turn << " deg, scale " << scale;
    }
}

// The levels hold for every set of the grid, not only the nominal one: an
// instance at any turn, scored by the compiled set nearest to it at the
// grid cells around it, reaches the level of its distance to that set. The
// bracket's grid steps differ along and across it, and the grid does not
// turn with the instance.
TEST(CoarseStops, AnInstanceReachesItsStopLevelWithTheSetNearestToIt) {
  const Template& t = byName("bracket");
  ASSERT_TRUE(t.desc);
  const PeakPatternDescriptor& d = *t.desc;
  ASSERT_TRUE(hasCoarseStopLevels(d));
  PeakPackSettings settings;
  settings.angle = 180;
  PeakPatternParamPack pack = makePeakPack(settings, &d, 0x23);
  const int sx = d.maxCoarseStepX, sy = d.maxCoarseStepY;
  const int angles = 2 * (d.compiAngleCount / 2) + 1;  // the sets of the nominal scale
  ASSERT_GE(static_cast<int>(d.compiPeaksVec.size()), angles);
  for (int k = 0; k < 36; ++k) {
    const double turn = -180 + 10 * k + 0.37 * (k % 4);
    ScenePose truth;
    const cv::Mat scene = sceneOf(t.img, ScenePose{0, 0, turn, 1}, k, truth);
    OptData data;
    prepareSearchData(data, scene, d, pack, nullptr);
    // The template's centre in the working image: an area resize by s takes
    // a pixel position p to (p + 0.5) s - 0.5, in the scene as in the
    // template, and the template's half-pixel term turns with the instance.
    const double kappa = 0.5 * d.sLevel - 0.5, r = turn * CV_PI / 180;
    const double x = truth.x * d.sLevel + data.offset.x + kappa - (std::cos(r) - std::sin(r)) * kappa;
    const double y = truth.y * d.sLevel + data.offset.y + kappa - (std::sin(r) + std::cos(r)) * kappa;
    int nearest = 0;
    for (int a = 1; a < angles; ++a)
      if (angleGap(d.compiPeaksVec[a]->angle, turn) < angleGap(d.compiPeaksVec[nearest]->angle, turn)) nearest = a;
    const CompiPeaks& set = *d.compiPeaksVec[nearest];
    const int x0 = sx * cvFloor(x / sx), y0 = sy * cvFloor(y / sy);
    double v = -1e9;
    for (int cy : {y0, y0 + sy})
      for (int cx : {x0, x0 + sx}) v = std::max(v, coarseRampScore(set, cx, cy, data));
    const float gap = static_cast<float>(angleGap(set.angle, turn));
    EXPECT_GE(v, getCoarseStopLevel(d, gap, 0.f)) << turn << " deg, set at " << set.angle;
  }
}

// A stored template measures the same levels when it is read back.
TEST(CoarseStops, ReadBackTemplatesMeasureTheSameLevels) {
  const Template& t = byName("bracket");
  ASSERT_TRUE(t.desc);
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  out << "templateDesc" << "{";
  t.desc->write(out);
  out << "}";
  cv::FileStorage in(out.releaseAndGetString(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const PeakPatternDescriptorPtr back = readPeakPatternDescriptor(in["templateDesc"]);
  ASSERT_TRUE(back);
  ASSERT_TRUE(hasCoarseStopLevels(*back));
  EXPECT_EQ(back->coarseStopThres, t.desc->coarseStopThres);
  // Without its template image a descriptor has no measured levels.
  PeakPatternDescriptor bare(*back);
  bare.tempImg.release();
  bare.coarseWeights = back->coarseWeights;
  bare.buildPeakQuads();
  tuneCoarseStops(bare);
  EXPECT_FALSE(hasCoarseStopLevels(bare));
}

}  // namespace
