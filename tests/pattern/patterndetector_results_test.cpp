// What a search hands back: the images handed in are only read, no result
// outside [acThres, 100] leaves the matcher, the same search gives the same
// poses at any thread count and after any other search, and instances close
// to each other come back once each.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "fixturetruth.h"
#include "patterndraw.h"

namespace {

using patterndraw::ScenePose;

// A gear's full-resolution template is smoothed with a half width of 1, so
// at scales below 1 its crops are not smoothed at all.
const cv::Mat& gearTempl() {
  static const cv::Mat t = patterndraw::gear(cv::Size(96, 96), 12, 1.0, 60, 200);
  return t;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// One detector searches a sequence of scenes whose instances lie at scales
// below and above 1: the working set's full-resolution crop of a scene found
// below 1 is not smoothed, so it is a view of that scene, which a later
// search must not take for a buffer of its own.
TEST(SearchInputs, ImagesHandedInAreOnlyRead) {
  PatternDetector det;
  det.angle = 40;
  det.scale = 20;
  ASSERT_TRUE(det.train(gearTempl(), nullptr));
  const std::vector<ScenePose> poses = {{150.3, 120.7, 12, 0.84}, {170.6, 110.2, -25, 1.17}, {140.1, 125.4, 3, 0.88},
                                        {160.8, 118.9, 31, 1.12}, {155.5, 121.3, -8, 0.83}, {149.2, 116.6, 20, 1.0}};
  std::vector<cv::Mat> scenes, copies;
  for (size_t k = 0; k < poses.size(); ++k) {
    patterndraw::SceneOptions opt;
    opt.noiseSigma = 2;
    opt.clutter = 4;
    opt.seed = static_cast<unsigned>(k + 1);
    scenes.push_back(patterndraw::patternScene(cv::Size(320, 240), gearTempl(), {poses[k]}, opt));
    copies.push_back(scenes.back().clone());
  }
  // Single and multiple searches, the whole sequence twice; a view into a
  // larger buffer too (the caller's region of interest).
  cv::Mat big(480, 640, CV_8UC1, cv::Scalar(60));
  scenes[0].copyTo(big(cv::Rect(100, 50, 320, 240)));
  const cv::Mat bigCopy = big.clone();
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < scenes.size(); ++k) {
      const cv::Mat& img = scenes[k];
      cv::Vec4f pose;
      EXPECT_GT(det.detect(img, &pose, nullptr, nullptr), 70.f) << "scene " << k;
      std::vector<cv::Vec4f> found;
      std::vector<float> scores;
      det.detectMulti(img, &found, &scores, nullptr, 0, 2, nullptr);
    }
    cv::Vec4f pose;
    det.detect(big(cv::Rect(100, 50, 320, 240)), &pose, nullptr, nullptr);
  }
  for (size_t k = 0; k < scenes.size(); ++k) EXPECT_TRUE(sameImage(scenes[k], copies[k])) << "scene " << k;
  EXPECT_TRUE(sameImage(big, bigCopy));
}

}  // namespace

namespace {

// A mirrored part shares many edges with the template: near misses at the
// search level that the full-resolution check rejects. No search may hand
// back such a result.
struct MirrorCase {
  const char* name;
  cv::Mat (*draw)();
  double angle;
};

cv::Mat drawPattern() { return patterndraw::patternTemplate(cv::Size(64, 48)); }
cv::Mat drawBracket() { return patterndraw::bracket(cv::Size(130, 60), 1.0, 60, 200); }
cv::Mat drawText() { return patterndraw::text(cv::Size(160, 56), "AB-17", 1.0, 60, 200); }
cv::Mat drawGear() { return patterndraw::gear(cv::Size(96, 96), 12, 1.0, 60, 200); }

class MirroredPart : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirroredPart, NoRejectedResultLeavesTheSearch) {
  const MirrorCase& c = GetParam();
  const cv::Mat t = c.draw();
  cv::Mat mirrored;
  cv::flip(t, mirrored, 1);
  for (bool strict : {false, true}) {
    PatternDetector det;
    det.angle = 180;
    det.strictScore = strict;
    ASSERT_TRUE(det.train(t, nullptr));
    for (int k = 0; k < 8; ++k) {
      patterndraw::SceneOptions opt;
      opt.noiseSigma = 2;
      opt.seed = static_cast<unsigned>(k + 11);
      const double a = c.angle + 45.0 * k;
      const cv::Mat scene = patterndraw::patternScene(cv::Size(400, 300), mirrored, {{200.4, 150.6, a, 1.0}}, opt);
      const cv::Vec4f untouched(1, 2, 3, 4);
      cv::Vec4f pose = untouched;
      const float score = det.detect(scene, &pose, nullptr, nullptr);
      EXPECT_TRUE(score == 0.f || (score >= det.acThres && score <= 100.f))
          << c.name << " strict " << strict << " turn " << a << ": " << score;
      if (score == 0.f) {
        EXPECT_EQ(pose, untouched) << c.name << " turn " << a;
      }
      std::vector<cv::Vec4f> poses;
      std::vector<float> scores;
      det.accLevel = 3;
      const int n = det.detectMulti(scene, &poses, &scores, nullptr, 0, 3, nullptr);
      det.accLevel = -1;
      EXPECT_EQ(static_cast<size_t>(n), poses.size());
      EXPECT_EQ(static_cast<size_t>(n), scores.size());
      for (float s : scores)
        EXPECT_TRUE(s >= det.acThres && s <= 100.f) << c.name << " strict " << strict << " turn " << a << ": " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, MirroredPart,
                         ::testing::Values(MirrorCase{"pattern", drawPattern, 10.0},
                                           MirrorCase{"bracket", drawBracket, 5.0},
                                           MirrorCase{"text", drawText, 20.0},
                                           MirrorCase{"gear", drawGear, 0.0}),
                         [](const ::testing::TestParamInfo<MirrorCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// L-plates lying close together at scales around 1, in two scenes searched
// in turn by one detector for every instance at 1, 4 and 7 stripes, three
// times each: every search of a scene returns the same poses and scores,
// pose for pose. (A search that wrote into the scene searched before it,
// or read what another iteration of a parallel pass was writing, gave
// other poses on a later call.)
struct ThreadCase {
  const char* name;
  double angle;  // searched range, +- degrees
  std::vector<ScenePose> first, second;
};

class ThreadCount : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, SameResultsAtAnyStripeCount) {
  const ThreadCase& c = GetParam();
  const cv::Mat tmpl = patterndraw::lPlate(cv::Size(150, 131), 1.0, 60, 190);
  patterndraw::SceneOptions opt;
  opt.noiseSigma = 3;
  opt.clutter = 5;
  opt.additive = true;
  std::vector<cv::Mat> scenes;
  for (const auto* inst : {&c.first, &c.second}) {
    opt.seed = static_cast<unsigned>(17 + scenes.size());
    scenes.push_back(patterndraw::patternScene(cv::Size(1024, 768), tmpl, *inst, opt));
  }
  PatternDetector det;
  det.angle = static_cast<int>(c.angle);
  det.scale = 10;
  det.accLevel = 3;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  std::vector<std::vector<cv::Vec4f>> firstPoses(2);
  std::vector<std::vector<float>> firstScores(2);
  std::vector<bool> seen(2, false);
  for (int threads : {1, 4, 7, 1, 4, 7, 1, 4, 7}) {
    det.threadNum = threads;
    for (size_t k = 0; k < scenes.size(); ++k) {
      const int asked = static_cast<int>(k == 0 ? c.first.size() : c.second.size());
      std::vector<cv::Vec4f> poses;
      std::vector<float> scores;
      const int n = det.detectMulti(scenes[k], &poses, &scores, nullptr, 0, asked, nullptr);
      ASSERT_EQ(static_cast<size_t>(n), poses.size());
      if (!seen[k]) {
        firstPoses[k] = poses;
        firstScores[k] = scores;
        seen[k] = true;
        EXPECT_EQ(n, asked) << "scene " << k;
        continue;
      }
      ASSERT_EQ(poses.size(), firstPoses[k].size()) << "scene " << k << ", " << threads << " stripes";
      for (size_t i = 0; i < poses.size(); ++i) {
        EXPECT_EQ(poses[i], firstPoses[k][i]) << "scene " << k << ", " << threads << " stripes, result " << i;
        EXPECT_EQ(scores[i], firstScores[k][i]) << "scene " << k << ", " << threads << " stripes, result " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LPlates, ThreadCount,
    ::testing::Values(
        ThreadCase{"full_turn",
                   180,
                   {{170.2, 160.5, 35.0, 0.92}, {330.8, 168.9, -140.2, 0.94}, {500.1, 420.3, 95.7, 0.95},
                    {660.4, 430.9, -60.1, 0.91}},
                   {{870.59, 229.72, 138.93, 1.0944}, {658.24, 254.16, -57.62, 1.0756}, {260.7, 600.8, -5.2, 1.02}}},
        ThreadCase{"thirty",
                   30,
                   {{212.4, 180.7, -12.5, 0.93}, {367.9, 186.2, 21.0, 0.96}, {640.3, 500.6, 4.4, 0.91}},
                   {{790.8, 496.1, -27.3, 1.08}, {300.6, 520.2, 14.1, 1.05}, {700.3, 200.8, -3.3, 1.0}}}),
    [](const ::testing::TestParamInfo<ThreadCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A search's result does not depend on the searches before it: a weak
// bracket (contrast halved, half of it covered) searched at acThres 40 by a
// detector that first searched another scene of the same template (without
// a scale range) gives the pose and score a fresh detector gives. (The
// working sets' buffers kept from the scene before held its pixels around
// the next crops: the refinement of one candidate ended on another scale,
// and another candidate's score was returned.)
TEST(SearchOrder, ASceneGivesWhatItGivesAloneAfterAnother) {
  const std::string dir = std::string(MR_PATTERN_DATA_DIR) + "/weak-bracket-cut-pair";
  const fixturetruth::SceneFiles files = fixturetruth::readScene(dir);
  const cv::Mat before = cv::imread(dir + "/before.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(files.tmpl.empty());
  ASSERT_FALSE(files.scene.empty());
  ASSERT_FALSE(before.empty());
  auto search = [&](bool afterAnother, cv::Vec4f& pose) {
    PatternDetector det;
    det.threadNum = 1;
    if (!det.train(files.tmpl, nullptr)) return -2.f;
    det.angle = 180;
    det.acThres = 40;
    if (afterAnother) {
      det.scale = 0;
      cv::Vec4f other;
      det.detect(before, &other, nullptr, nullptr);
    }
    det.scale = 10;
    return det.detect(files.scene, &pose, nullptr, nullptr);
  };
  cv::Vec4f alone(-1, -1, -1, -1), after(-1, -1, -1, -1);
  const float aloneScore = search(false, alone);
  const float afterScore = search(true, after);
  ASSERT_GE(aloneScore, 40);
  EXPECT_EQ(afterScore, aloneScore);
  EXPECT_EQ(after, alone);
}

}  // namespace

namespace {

// A valve cap (a ribbed head on a threaded stem) among loose heads of the
// same cap: a loose head fits most of the template's edges, turned as it
// lies or half a turn about the head's centre, and outscores the cap at
// the coarse level. The single search must return the cap, which scores
// far higher, as the multiple search and the strict search do.
struct CapCase {
  const char* name;
  ScenePose cap;
  std::vector<ScenePose> heads;  // template poses with the head on a loose head
};

class ValveCapAmongHeads : public ::testing::TestWithParam<CapCase> {};

TEST_P(ValveCapAmongHeads, DetectReturnsTheCap) {
  const CapCase& c = GetParam();
  const cv::Mat cap = patterndraw::valveCap(cv::Size(138, 177), 7, 1.0, 60, 190);
  const cv::Mat head = patterndraw::valveCap(cv::Size(138, 177), 7, 1.0, 60, 190, false);
  cv::Mat canvas(600, 800, CV_32FC1, cv::Scalar(60));
  patterndraw::pasteTemplateCubic(canvas, cap, c.cap, 60, 0, 170, 1.0);
  for (const ScenePose& h : c.heads) patterndraw::pasteTemplateCubic(canvas, head, h, 60, 0, 170, 1.0);
  cv::Mat noise(canvas.size(), CV_32FC1);
  cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 2);
  cv::Mat scene;
  cv::Mat(canvas + noise).convertTo(scene, CV_8U);

  PatternDetector det;
  det.angle = 180;
  ASSERT_TRUE(det.train(cap, nullptr));
  auto onCap = [&](const cv::Vec4f& p) {
    return std::hypot(p[0] - c.cap.x, p[1] - c.cap.y) < 3 &&
           std::fabs(std::remainder(p[2] - c.cap.angle, 360.0)) < 2;
  };
  for (bool strict : {false, true}) {
    det.strictScore = strict;
    cv::Vec4f pose;
    const float score = det.detect(scene, &pose, nullptr, nullptr);
    EXPECT_TRUE(score > 0 && onCap(pose)) << c.name << (strict ? " strict" : "") << ": " << pose[0] << " "
                                          << pose[1] << " " << pose[2] << " scored " << score;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ValveCapAmongHeads,
    ::testing::Values(CapCase{"two_heads_a", {267.37, 357.05, -34.72, 1}, {{659.09, 131.35, 135.43, 1}, {661.12, 441.87, 91.69, 1}}},
                      CapCase{"two_heads_b", {590.55, 439.29, -104.56, 1}, {{280.55, 402.18, -67.12, 1}, {537.96, 225.49, -65.15, 1}}},
                      CapCase{"two_heads_c", {442.33, 264.64, -57.91, 1}, {{352.62, 484.44, -24.38, 1}, {584.58, 504.66, -45.48, 1}}},
                      CapCase{"one_head", {421.55, 133.15, 79.61, 1}, {{154.81, 140.59, -156.93, 1}}}),
    [](const ::testing::TestParamInfo<CapCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Close neighbours: rows of parts whose turned boxes lie 1 px apart, searched
// for as many results as instances and for more. Every instance comes back
// once, at its pose, no pose twice, and asking for more never returns fewer.
struct NeighbourCase {
  const char* name;
  cv::Mat (*draw)();
  std::vector<double> angles;  // one per instance, left to right in two rows
  double scale;
};

cv::Mat drawLPlate() { return patterndraw::lPlate(cv::Size(150, 131), 1.0, 60, 190); }
cv::Mat drawLever() { return patterndraw::lever(cv::Size(173, 120), 55, 1.0, 60, 190); }
cv::Mat drawG4() { return patterndraw::text(cv::Size(131, 84), "G4", 1.0, 60, 190); }
cv::Mat drawQ4G() { return patterndraw::text(cv::Size(168, 80), "Q4G", 1.0, 60, 190); }

// Half the width and height of the box of the template turned by angle.
cv::Point2d halfBox(const cv::Mat& t, double angle, double scale) {
  const double a = angle * CV_PI / 180, c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  return {0.5 * scale * (t.cols * c + t.rows * s), 0.5 * scale * (t.cols * s + t.rows * c)};
}

// How many of the first `got` poses lie on each true pose (3 px, 3 degrees).
std::vector<int> hitsOn(const std::vector<cv::Vec4f>& poses, int got, const std::vector<ScenePose>& truth) {
  std::vector<int> hits(truth.size(), 0);
  for (int i = 0; i < got && i < static_cast<int>(poses.size()); ++i)
    for (size_t t = 0; t < truth.size(); ++t)
      if (std::hypot(poses[i][0] - truth[t].x, poses[i][1] - truth[t].y) < 3 &&
          std::fabs(std::remainder(poses[i][2] - truth[t].angle, 360.0)) < 3)
        ++hits[t];
  return hits;
}

class CloseNeighbours : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(CloseNeighbours, EveryInstanceOnceAtAnyCount) {
  const NeighbourCase& c = GetParam();
  const cv::Mat tmpl = c.draw();
  std::vector<ScenePose> truth;
  const size_t perRow = (c.angles.size() + 1) / 2;
  double y = 20;
  for (size_t row = 0; row * perRow < c.angles.size(); ++row) {
    double x = 20, rowHeight = 0;
    for (size_t k = row * perRow; k < std::min(c.angles.size(), (row + 1) * perRow); ++k)
      rowHeight = std::max(rowHeight, 2 * halfBox(tmpl, c.angles[k], c.scale).y);
    for (size_t k = row * perRow; k < std::min(c.angles.size(), (row + 1) * perRow); ++k) {
      const cv::Point2d h = halfBox(tmpl, c.angles[k], c.scale);
      truth.push_back({x + h.x, y + rowHeight / 2, c.angles[k], c.scale});
      x += 2 * h.x + 1;  // the next box 1 px to the right
    }
    y += rowHeight + 1;  // the next row 1 px below
  }
  patterndraw::SceneOptions opt;
  opt.noiseSigma = 3;
  opt.clutter = 6;
  opt.additive = true;
  opt.seed = 5;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(1024, 768), tmpl, truth, opt);
  PatternDetector det;
  det.angle = 180;
  det.scale = 10;
  det.accLevel = 3;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  const int n = static_cast<int>(truth.size());
  int previous = 0;
  for (int asked : {n, n + 1, n + 2, n + 4}) {
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int got = det.detectMulti(scene, &poses, &scores, nullptr, 0, asked, nullptr);
    EXPECT_GE(got, previous) << c.name << ": fewer for " << asked << " asked";
    previous = got;
    const std::vector<int> hits = hitsOn(poses, got, truth);
    for (size_t t = 0; t < truth.size(); ++t)
      EXPECT_EQ(hits[t], 1) << c.name << ", " << asked << " asked: instance " << t << " at " << truth[t].x << " "
                            << truth[t].y << " " << truth[t].angle;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, CloseNeighbours,
    ::testing::Values(NeighbourCase{"lplates", drawLPlate, {12, -140, 95, -33, 170, 61, -88, 140}, 1.0},
                      NeighbourCase{"lplates_small", drawLPlate, {-20, 44, 133, -101, 7, -166, 80, -58}, 0.92},
                      NeighbourCase{"levers", drawLever, {3, 178, -92, 37, -150, 88}, 1.0},
                      NeighbourCase{"levers_large", drawLever, {-45, 135, 10, -170, 60, -120}, 1.07},
                      NeighbourCase{"texts_g4", drawG4, {-170, 25, 112, -63, 150, -12, 78, -121, 5, 171}, 1.0},
                      NeighbourCase{"texts_q4g", drawQ4G, {160, -37, 81, -108, 14, -159, 129, 52}, 0.95}),
    [](const ::testing::TestParamInfo<NeighbourCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Two parts whose turned boxes nest or overlap while the parts themselves lie
// 2 px or more apart: an L in another's corner, a lever's fork by another's
// boss, texts across each other. Each is found alone; searched for two
// and for four, both come back once, with nothing else.
struct NestedCase {
  const char* name;
  cv::Mat (*draw)();
  int angle;  // searched turn, +-degrees
  int scale;  // searched scale range, percent
  ScenePose a, b;
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedNeighbours : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedNeighbours, BothInstancesOnce) {
  const NestedCase& c = GetParam();
  const cv::Mat tmpl = c.draw();
  const std::vector<ScenePose> truth{c.a, c.b};
  patterndraw::SceneOptions opt;
  opt.noiseSigma = 3;
  opt.additive = true;
  opt.seed = 11;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(640, 480), tmpl, truth, opt);
  PatternDetector det;
  det.angle = c.angle;
  det.scale = c.scale;
  det.accLevel = 3;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  for (int asked : {2, 4}) {
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int got = det.detectMulti(scene, &poses, &scores, nullptr, 0, asked, nullptr);
    const std::vector<int> hits = hitsOn(poses, got, truth);
    EXPECT_EQ(got, 2) << c.name << ", " << asked << " asked";
    for (size_t t = 0; t < truth.size(); ++t)
      EXPECT_EQ(hits[t], 1) << c.name << ", " << asked << " asked: instance at " << truth[t].x << " "
                            << truth[t].y << " " << truth[t].angle;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, NestedNeighbours,
    ::testing::Values(
        NestedCase{"lplates_in_corner", drawLPlate, 180, 10, {398.2, 261.1, 151.6, 0.973}, {342.1, 303.5, -38.6, 1}},
        NestedCase{"lplates_nested", drawLPlate, 180, 10, {307.5, 188.3, 126.6, 1}, {218.6, 208.3, 16.4, 1.069}},
        NestedCase{"lplates_nested_small", drawLPlate, 180, 10, {331.9, 184.4, -17.8, 1}, {267.8, 141.2, 110.6, 0.918}},
        NestedCase{"lplates_corner_to_edge", drawLPlate, 180, 10, {374.4, 181.9, 7.3, 1}, {454.2, 137.3, 44.4, 1}},
        NestedCase{"levers_crossed", drawLever, 180, 10, {262.6, 306.6, -122.8, 0.916}, {325.4, 313.2, 102.3, 0.935}},
        NestedCase{"levers_fork_to_boss", drawLever, 180, 10, {259.7, 308.1, 56.9, 1}, {194.3, 293.3, -68.9, 1}},
        NestedCase{"levers_side_by_side", drawLever, 30, 10, {235.3, 241.4, -16.5, 1}, {309.3, 272.4, 2.7, 1}},
        NestedCase{"texts_q4g_across", drawQ4G, 180, 0, {300.6, 244.5, -109.8, 1}, {307.9, 194.1, 0.8, 1}},
        NestedCase{"texts_g4_side_by_side", drawG4, 30, 0, {286.2, 245.8, 14.6, 1}, {346.7, 227.8, 10.2, 1}}),
    [](const ::testing::TestParamInfo<NestedCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Texts turned between two compiled angles among many blocks and discs: at
// the coarse level such a text scores no better than the clutter, and with
// places for two more instances than asked one text was left out. Asked
// for three and for five, every text comes back once.
struct ClutterCase {
  const char* name;
  unsigned seed;  // clutter and noise
  std::vector<ScenePose> texts;
};

void PrintTo(const ClutterCase& c, std::ostream* os) { *os << c.name; }

class TextsAmongClutter : public ::testing::TestWithParam<ClutterCase> {};

TEST_P(TextsAmongClutter, EveryTextOnce) {
  const ClutterCase& c = GetParam();
  const cv::Mat tmpl = drawG4();
  patterndraw::SceneOptions opt;
  opt.noiseSigma = 3;
  opt.clutter = 30;
  opt.additive = true;
  opt.seed = c.seed;
  const cv::Mat scene = patterndraw::patternScene(cv::Size(1024, 768), tmpl, c.texts, opt);
  PatternDetector det;
  det.angle = 180;
  det.scale = 10;
  det.accLevel = 3;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  const int n = static_cast<int>(c.texts.size());
  for (int asked : {n, n + 2}) {
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int got = det.detectMulti(scene, &poses, &scores, nullptr, 0, asked, nullptr);
    const std::vector<int> hits = hitsOn(poses, got, c.texts);
    for (size_t t = 0; t < c.texts.size(); ++t)
      EXPECT_EQ(hits[t], 1) << c.name << ", " << asked << " asked: text at " << c.texts[t].x << " "
                            << c.texts[t].y << " " << c.texts[t].angle;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, TextsAmongClutter,
    ::testing::Values(
        ClutterCase{"seed_5011", 5011, {{263.5, 585.6, -14.5, 0.950}, {812.2, 491.9, -114.7, 1}, {389.8, 356.1, 152.7, 1}}},
        ClutterCase{"seed_5014", 5014, {{657.4, 163.7, -99.5, 1.004}, {888.3, 125.7, -169.5, 0.960}, {522.8, 628.5, 105.2, 1}}},
        ClutterCase{"seed_5026", 5026,
                    {{699.9, 421.9, 111.6, 1}, {841.6, 125.2, -13.6, 1.084}, {258.8, 358.3, -163.4, 1.058}}}),
    [](const ::testing::TestParamInfo<ClutterCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Other parts in the scene: a connector template fits a gear's or a cap's
// blurred edges above acThres at the search level, and a bracket template a
// connector's; at full resolution their refined poses match almost nothing
// of the template, and no search may accept them.
struct WrongPartCase {
  const char* name;
  cv::Mat (*templ)();
  cv::Mat (*part)();
  int scale;
  unsigned sceneSeed;  // noise and clutter
  uint64 poseSeed;     // where the part lies
  double noise;
};

cv::Mat drawCap() { return patterndraw::valveCap(cv::Size(138, 177), 7, 1.0, 60, 190); }
cv::Mat drawConnector() { return patterndraw::connector(cv::Size(150, 110), 5, 1.0, 60, 190); }
cv::Mat drawGear120() { return patterndraw::gear(cv::Size(120, 120), 14, 1.0, 60, 190); }
cv::Mat drawBracket150() { return patterndraw::bracket(cv::Size(150, 76), 1.0, 60, 190); }

class WrongPart : public ::testing::TestWithParam<WrongPartCase> {};

TEST_P(WrongPart, IsNotAccepted) {
  const WrongPartCase& c = GetParam();
  PatternDetector det;
  det.angle = 180;
  det.scale = c.scale;
  ASSERT_TRUE(det.train(c.templ(), nullptr));
  patterndraw::SceneOptions opt;
  opt.noiseSigma = c.noise;
  opt.clutter = 10;
  opt.seed = c.sceneSeed;
  cv::RNG rng(c.poseSeed);
  const ScenePose at{rng.uniform(200.0, 600.0), rng.uniform(200.0, 400.0), rng.uniform(-180.0, 180.0),
                     c.scale ? rng.uniform(0.9, 1.1) : 1.0};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(800, 600), c.part(), {at}, opt);
  cv::Vec4f pose;
  EXPECT_EQ(det.detect(scene, &pose, nullptr, nullptr), 0.f) << c.name << ": " << pose[0] << " " << pose[1] << " "
                                                             << pose[2] << " " << pose[3];
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, WrongPart,
    ::testing::Values(WrongPartCase{"connector_in_cap", drawConnector, drawCap, 10, 28, 125, 3},
                      WrongPartCase{"connector_in_gear", drawConnector, drawGear120, 0, 10, 47, 3},
                      WrongPartCase{"connector_in_gear_2", drawConnector, drawGear120, 0, 17, 78, 4},
                      WrongPartCase{"connector_in_gear_scaled", drawConnector, drawGear120, 10, 17, 78, 4},
                      WrongPartCase{"connector_in_gear_scaled_2", drawConnector, drawGear120, 10, 24, 109, 2},
                      WrongPartCase{"connector_in_gear_scaled_3", drawConnector, drawGear120, 10, 31, 140, 3},
                      WrongPartCase{"bracket_in_connector", drawBracket150, drawConnector, 10, 8, 40, 3}),
    [](const ::testing::TestParamInfo<WrongPartCase>& i) { return std::string(i.param.name); });

}  // namespace
