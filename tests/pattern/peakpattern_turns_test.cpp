// Near-symmetric templates (gears with a keyway and two holes, irregular
// polygons, an arrow, a kite) come back at their true turn, also after a
// store and read; training lists a square's, a hexagon's and a gear's own
// turns and nothing else; and no pose is ever returned outside the searched
// angle and scale range.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "detectfixture.h"
#include "reportcapture.h"

using namespace detectfixture;
using patterndraw::ScenePose;

namespace {

// A named template.
struct TurnCase {
  std::string name;
  cv::Mat tmpl;
};

cv::Mat gearTemplate(int teeth, int side) { return patterndraw::gear(cv::Size(side, side), teeth, 1.0, kGround, 190); }

cv::Mat polygonTemplate(const std::vector<cv::Point2d>& v) {
  return patterndraw::polygon(cv::Size(64, 64), v, 1.0, 190, kGround);
}

// n poses with angles spread evenly over [-range, range] (a random share of
// each step), random sub-pixel positions around the scene centre, scale 1.
std::vector<ScenePose> spreadPoses(int n, double range, cv::Size scene, unsigned seed) {
  cv::RNG rng(seed);
  std::vector<ScenePose> v;
  const double step = 2 * range / n;
  for (int k = 0; k < n; ++k) {
    ScenePose p;
    p.angle = -range + step * (k + rng.uniform(0.0, 1.0));
    p.x = scene.width / 2.0 + rng.uniform(-6.0, 6.0);
    p.y = scene.height / 2.0 + rng.uniform(-6.0, 6.0);
    v.push_back(p);
  }
  return v;
}

cv::Size sceneFor(const cv::Mat& t) {
  const int side = static_cast<int>(std::ceil(std::hypot(t.cols, t.rows))) + 24;
  return cv::Size(side, side);
}

// Searches each pose alone in its scene over +-range (scale fixed) and
// expects the true turn (within a degree: sharp corners pull the angle
// by some tenths) and the position within 0.5 px.
void expectTrueTurns(const TurnCase& c, const PeakPatternDescriptorPtr& d, int range, int count, unsigned seed) {
  const cv::Size scene = sceneFor(c.tmpl);
  for (const ScenePose& p : spreadPoses(count, range, scene, seed)) {
    PeakPackSettings s;
    s.angle = range;
    s.scale = 0;
    PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x23);
    cv::Vec4f pose;
    const float score = detectPeakPattern(patterndraw::patternScene(scene, c.tmpl, {p}), *d, pose, nullptr, pack);
    const double a = angleDiff(pose[2], p.angle), e = posError(pose, p);
    const bool ok = score > 0 && std::abs(a) < 1.0 && e < 0.5;
    EXPECT_TRUE(ok) << c.name << " +-" << range << ": true " << p.angle << " found " << pose[2] << " (" << e
                    << " px, score " << score << ")";
  }
}

// Trains on the template and searches it over a whole turn and over +-45
// and +-20 degrees.
PeakPatternDescriptorPtr expectTrueTurnsEverywhere(const TurnCase& c, int fullTurnCount) {
  const PeakPatternDescriptorPtr d = train(c.tmpl);
  EXPECT_TRUE(d && d->oriDescPtr) << c.name;
  if (!d || !d->oriDescPtr) return d;
  expectTrueTurns(c, d, 180, fullTurnCount, 11);
  expectTrueTurns(c, d, 45, 8, 12);
  expectTrueTurns(c, d, 20, 8, 13);
  return d;
}

// ---------------------------------------------------------------------------
// Gears: every tooth count at a small size, where self-tuning finds no
// indicated angle, and at a larger one, where it does.

struct GearCase {
  int teeth, side;
  bool indicated;  // self-tuning indicates angles at this size
};

class GearTurns : public ::testing::TestWithParam<GearCase> {};

TEST_P(GearTurns, EveryPoseAtItsTrueTurn) {
  const GearCase g = GetParam();
  const TurnCase c{std::to_string(g.teeth) + " teeth, " + std::to_string(g.side) + " px",
                   gearTemplate(g.teeth, g.side)};
  const PeakPatternDescriptorPtr d = expectTrueTurnsEverywhere(c, 24);
  ASSERT_TRUE(d);
  EXPECT_EQ(!d->indicateAngles.empty(), g.indicated) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Gears, GearTurns,
                         ::testing::Values(GearCase{12, 40, false}, GearCase{12, 120, true},
                                           GearCase{15, 56, false}, GearCase{15, 120, true},
                                           GearCase{18, 64, false}, GearCase{18, 120, true},
                                           GearCase{21, 80, false}, GearCase{21, 120, true},
                                           GearCase{24, 96, false}, GearCase{24, 128, true},
                                           GearCase{30, 96, false}, GearCase{30, 128, true}),
                         [](const ::testing::TestParamInfo<GearCase>& i) {
                           return "t" + std::to_string(i.param.teeth) + "s" + std::to_string(i.param.side);
                         });

// ---------------------------------------------------------------------------
// The 64 x 64 shapes that resemble themselves at other turns.

TEST(ShapeTurns, TrianglePentagonArrowAndKite) {
  const TurnCase cases[] = {
      {"triangle", polygonTemplate({{8, 16}, {58, 26}, {24, 52}})},
      {"pentagon", polygonTemplate({{14, 20}, {34, 9}, {55, 24}, {47, 53}, {17, 49}})},
      {"arrow", patterndraw::arrow(cv::Size(64, 64), 1.0, kGround, 190)},
      {"kite", polygonTemplate({{6, 32}, {26, 16}, {58, 32}, {26, 48}})},
  };
  for (const TurnCase& c : cases) expectTrueTurnsEverywhere(c, 24);
}

// ---------------------------------------------------------------------------
// The listed turns are the shape's own symmetries, one entry each: no bumps
// on the flanks of a turn, no near-copies of one.

struct ListCase {
  std::string name;
  cv::Mat tmpl;
  std::vector<double> turns;  // expected, degrees
  double tolerance;           // degrees
};

std::vector<double> multiplesOf(double step) {
  std::vector<double> v;
  for (int k = 1; k * step < 360 - step / 2; ++k) v.push_back(k * step);
  return v;
}

TEST(SelfTurnList, HoldsTheSymmetriesOnly) {
  const ListCase cases[] = {
      {"square 60 px", patterndraw::brightBlock(cv::Size(80, 80), cv::Rect2d(10, 10, 60, 60), 1.0, kGround, 190),
       multiplesOf(90), 1.0},
      // The hole breaks the hexagon's symmetry: its turns are near ones.
      {"hexagon 40 px, off-centre hole",
       patterndraw::regularPolygon(cv::Size(56, 56), 6, 20, 0, 1.0, kGround, 190, cv::Point2d(7, -3), 4),
       multiplesOf(60), 3.0},
      {"gear 21 teeth, 80 px", gearTemplate(21, 80), multiplesOf(360.0 / 21), 1.0},
  };
  for (const ListCase& c : cases) {
    const PeakPatternDescriptorPtr d = train(c.tmpl);
    ASSERT_TRUE(d && d->oriDescPtr) << c.name;
    const std::vector<float>& listed = d->oriDescPtr->selfTurns;
    EXPECT_EQ(listed.size(), c.turns.size()) << c.name;
    for (double t : c.turns) {
      int near = 0;
      for (float a : listed) near += std::abs(angleDiff(a, t)) <= c.tolerance;
      EXPECT_EQ(near, 1) << c.name << ": turn " << t;
    }
  }
}

// A gear whose 2 px teeth the search level blurs into a plain ring still
// lists each of its tooth turns once (read from the unsmoothed template).
TEST(SelfTurnList, HoldsBlurredToothTurns) {
  const PeakPatternDescriptorPtr d = train(gearTemplate(36, 80));
  ASSERT_TRUE(d && d->oriDescPtr);
  const std::vector<float>& listed = d->oriDescPtr->selfTurns;
  for (double t : multiplesOf(10)) {
    int near = 0;
    for (float a : listed) near += std::abs(angleDiff(a, t)) <= 1.0;
    EXPECT_EQ(near, 1) << "turn " << t;
  }
  EXPECT_LE(listed.size(), 40u);
}

// ---------------------------------------------------------------------------
// Stored and read back, a gear keeps its turns and finds the same poses;
// a form without them (as stored before) reads with none.

std::string storeText(const PeakPatternDescriptor& d) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "desc" << "{";
  d.write(fs);
  fs << "}";
  return fs.releaseAndGetString();
}

PeakPatternDescriptorPtr readText(const std::string& text) {
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  return readPeakPatternDescriptor(fs["desc"]);
}

TEST(TurnStore, ReadBackGearFindsTheSamePoses) {
  const cv::Mat t = gearTemplate(21, 64);
  const PeakPatternDescriptorPtr d = train(t);
  ASSERT_TRUE(d && d->oriDescPtr);
  ASSERT_FALSE(d->oriDescPtr->selfTurns.empty());
  const PeakPatternDescriptorPtr back = readText(storeText(*d));
  ASSERT_TRUE(back && back->oriDescPtr);
  EXPECT_EQ(back->oriDescPtr->selfTurns, d->oriDescPtr->selfTurns);
  EXPECT_TRUE(back->selfTurns.empty());

  const cv::Size scene = sceneFor(t);
  for (const ScenePose& p : spreadPoses(6, 180, scene, 21)) {
    const cv::Mat img = patterndraw::patternScene(scene, t, {p});
    PeakPackSettings s;
    s.angle = 180;
    s.scale = 0;
    PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x23);
    cv::Vec4f before, after;
    const float sb = detectPeakPattern(img, *d, before, nullptr, pack);
    pack = makePeakPack(s, back.get(), 0x23);
    const float sa = detectPeakPattern(img, *back, after, nullptr, pack);
    EXPECT_NEAR(sa, sb, 1e-4) << p.angle;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(after[k], before[k], 1e-4) << p.angle << " " << k;
    EXPECT_LT(std::abs(angleDiff(after[2], p.angle)), 0.2) << p.angle;
  }

  // The form without the key: no turns, nothing refused.
  std::string text = storeText(*d);
  const size_t at = text.find("selfTurns");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "unusedKey");
  const PeakPatternDescriptorPtr old = readText(text);
  ASSERT_TRUE(old && old->oriDescPtr);
  EXPECT_TRUE(old->oriDescPtr->selfTurns.empty());
}

TEST(TurnStore, MalformedTurnsAreRefused) {
  const PeakPatternDescriptorPtr d = train(gearTemplate(12, 64));
  ASSERT_TRUE(d && d->oriDescPtr);
  for (const std::vector<float>& bad : {std::vector<float>{10.f, 400.f}, std::vector<float>(361, 5.f)}) {
    d->oriDescPtr->selfTurns = bad;
    ReportCapture cap;
    EXPECT_FALSE(readText(storeText(*d)));
    EXPECT_TRUE(cap.contains("selfTurns"));
  }
}

// ---------------------------------------------------------------------------
// Searched ranges: targets inside and just outside; a found pose always
// lies within the range, an inside target at its true pose.

struct RangeCase {
  int angle, scale;  // half ranges, degrees and percent
};

class TurnRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(TurnRange, NoPoseOutsideTheRange) {
  const RangeCase r = GetParam();
  static const cv::Mat t = gearTemplate(18, 80);
  static const PeakPatternDescriptorPtr d = train(t);
  ASSERT_TRUE(d);
  const cv::Size scene = sceneFor(t);
  const double a = r.angle, s = r.scale / 100.0;
  struct Target {
    double angle, scale;
    bool inside;
  };
  const Target targets[] = {
      {0, 1, true},           {0.7 * a, 1 + 0.7 * s, true}, {-0.7 * a, 1 - 0.7 * s, true},
      {a + 1, 1, false},      {-a - 2.5, 1, false},         {a + 0.5, 1 + s + 0.02, false},
      {-a - 1, 1 - s - 0.02, false},
  };
  const float aMin = static_cast<float>(-r.angle), aMax = static_cast<float>(r.angle);
  const float sMin = 1.f - static_cast<float>(r.scale) / 100.f, sMax = 1.f + static_cast<float>(r.scale) / 100.f;
  for (const Target& g : targets) {
    const ScenePose p{scene.width / 2.0 + 0.37, scene.height / 2.0 - 0.21, g.angle, g.scale};
    PeakPackSettings ps;
    ps.angle = r.angle;
    ps.scale = r.scale;
    PeakPatternParamPack pack = makePeakPack(ps, d.get(), 0x23);
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int n = detectPeakPatterns(patterndraw::patternScene(scene, t, {p}), d, &poses, &scores, nullptr, pack, 3);
    for (int k = 0; k < n; ++k) {
      const cv::Vec4f& q = poses[static_cast<size_t>(k)];
      EXPECT_GE(q[2], aMin) << g.angle;
      EXPECT_LE(q[2], aMax) << g.angle;
      EXPECT_GE(q[3], sMin) << g.scale;
      EXPECT_LE(q[3], sMax) << g.scale;
    }
    if (g.inside) {
      ASSERT_GE(n, 1) << g.angle;
      EXPECT_LT(posError(poses[0], p), 0.5) << g.angle;
      EXPECT_LT(std::abs(angleDiff(poses[0][2], p.angle)), 0.2) << g.angle;
      EXPECT_NEAR(poses[0][3], p.scale, 0.005) << g.angle;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, TurnRange,
                         ::testing::Values(RangeCase{5, 0}, RangeCase{5, 10}, RangeCase{15, 0}, RangeCase{15, 10},
                                           RangeCase{45, 0}, RangeCase{45, 10}),
                         [](const ::testing::TestParamInfo<RangeCase>& i) {
                           return "a" + std::to_string(i.param.angle) + "s" + std::to_string(i.param.scale);
                         });

}  // namespace
