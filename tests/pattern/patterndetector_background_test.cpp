// Templates cut from a photo with their background: a bracket photographed
// on a scratched bench, the template the 150 x 150 square around it. The
// scratches in the template match nothing in another photo, so a true
// instance scores low over all full-resolution peaks; it is found on the
// part structure the search level sees.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "detectfixture.h"
#include "patterndetector.h"
#include "patterndraw.h"
#include "peakpattern_stages.h"

namespace {

using patterndraw::ScenePose;

struct BenchShot {
  cv::Mat tmpl, scene;
  std::vector<ScenePose> brackets;
};

// What lies on the bench of the scene.
enum class Lying { brackets, nothing, lPlates, gears };

// The bench photo of the template (with 1 + seed % 6 long scratches across
// the cut square) and a scene of another part of the bench with `count`
// brackets at scales 0.85-1.1 and turns within +-40 degrees, 130 px apart;
// or with the bench bare; or with `count` L-plates or gears at scales
// 0.9-1.1, turned anyhow.
BenchShot benchShot(unsigned seed, int count, Lying lying = Lying::brackets) {
  const cv::Mat bracket = patterndraw::bracket(cv::Size(100, 50), 1.0, 0, 255);
  const bool others = lying == Lying::lPlates || lying == Lying::gears;
  const cv::Mat part = lying == Lying::lPlates ? patterndraw::lPlate(cv::Size(120, 105), 1.0, 0, 255)
                       : lying == Lying::gears ? patterndraw::gear(cv::Size(110, 110), 15, 1.0, 0, 255)
                                               : bracket;
  cv::RNG rng(seed * 7919u + 13u);
  BenchShot s;
  cv::Mat ground = patterndraw::scratchedGround(cv::Size(400, 300), rng, 40, 110, 60);
  patterndraw::addScratches(ground, rng, 1 + static_cast<int>(seed % 6), cv::Rect2d(125, 75, 150, 150), 100, 160);
  s.tmpl = patterndraw::photoOnGround(ground, bracket, {ScenePose{200, 150, 0, 1}}, 185, rng, 2)(
               cv::Rect(125, 75, 150, 150))
               .clone();
  const cv::Size size(480, 360);
  const double turn = others ? 180 : 40, smallest = others ? 0.9 : 0.85;
  std::vector<ScenePose> poses;
  for (int tries = 0; tries < 5000 && static_cast<int>(poses.size()) < count; ++tries) {
    ScenePose p;
    p.angle = rng.uniform(-turn, turn);
    p.scale = rng.uniform(smallest, 1.1);
    p.x = rng.uniform(70.0, size.width - 70.0);
    p.y = rng.uniform(70.0, size.height - 70.0);
    bool apart = true;
    for (const ScenePose& q : poses) apart = apart && std::hypot(p.x - q.x, p.y - q.y) >= 130;
    if (apart) poses.push_back(p);
  }
  if (lying == Lying::nothing) poses.clear();
  if (lying == Lying::brackets) s.brackets = poses;
  s.scene = patterndraw::photoOnGround(patterndraw::scratchedGround(size, rng, 40, 110, size.area() / 2000), part,
                                       poses, 185, rng, 2);
  return s;
}

bool onBracket(const cv::Vec4f& p, const ScenePose& t) {
  return detectfixture::posError(p, t) <= 2 && std::fabs(detectfixture::angleDiff(p[2], t.angle)) <= 1.5 &&
         std::fabs(p[3] - t.scale) <= 0.03;
}

std::string listed(const std::vector<cv::Vec4f>& poses, const std::vector<float>& scores) {
  std::string s;
  for (size_t i = 0; i < poses.size() && i < scores.size(); ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " (%.1f %.1f %.2f %.3f: %.1f)", poses[i][0], poses[i][1], poses[i][2], poses[i][3],
                  scores[i]);
    s += buf;
  }
  return s;
}

// The detector trained on the template, searching turns within +-angle and
// scales within 25 % at accLevel.
bool trainBench(PatternDetector& det, const cv::Mat& tmpl, int angle, int accLevel) {
  det.angle = angle;
  det.scale = 25;
  det.accLevel = accLevel;
  return det.train(tmpl, nullptr);
}

// detectMulti's count, with the poses cut to it.
int searchMulti(PatternDetector& det, const cv::Mat& scene, int maxCount, std::vector<cv::Vec4f>& poses,
                std::vector<float>& scores) {
  const int n = det.detectMulti(scene, &poses, &scores, nullptr, 0, maxCount, nullptr);
  poses.resize(static_cast<size_t>(std::max(n, 0)));
  return n;
}

struct BackgroundCase {
  unsigned seed;
  int brackets;
  bool strict;
};

class BackgroundTemplate : public ::testing::TestWithParam<BackgroundCase> {};

// detect returns one of the brackets, detectMulti asked for as many as there
// are returns each once and nothing else, with scores in [acThres, 100].
TEST_P(BackgroundTemplate, EveryBracketFound) {
  const BackgroundCase& c = GetParam();
  const BenchShot s = benchShot(c.seed, c.brackets);
  ASSERT_EQ(static_cast<int>(s.brackets.size()), c.brackets);
  PatternDetector det;
  det.strictScore = c.strict;
  ASSERT_TRUE(trainBench(det, s.tmpl, 45, 3));

  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  const int n = searchMulti(det, s.scene, c.brackets, poses, scores);
  const std::string got = listed(poses, scores);
  EXPECT_EQ(n, c.brackets) << got;
  for (const ScenePose& t : s.brackets) {
    int hits = 0;
    for (const cv::Vec4f& p : poses) hits += onBracket(p, t) ? 1 : 0;
    EXPECT_EQ(hits, 1) << "bracket at " << t.x << " " << t.y << " " << t.angle << " " << t.scale << " in" << got;
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_GE(scores[static_cast<size_t>(i)], det.acThres) << got;
    EXPECT_LE(scores[static_cast<size_t>(i)], 100.f) << got;
  }

  cv::Vec4f pose(-1, -1, -1, -1);
  const float score = det.detect(s.scene, &pose, nullptr, nullptr);
  EXPECT_GE(score, det.acThres);
  bool hit = false;
  for (const ScenePose& t : s.brackets) hit = hit || onBracket(pose, t);
  EXPECT_TRUE(hit) << "detect: " << pose[0] << " " << pose[1] << " " << pose[2] << " " << pose[3] << " at " << score;
}

void PrintTo(const BackgroundCase& c, std::ostream* os) {
  *os << "seed " << c.seed << ", " << c.brackets << " bracket(s)" << (c.strict ? ", strict" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Bench, BackgroundTemplate,
    ::testing::Values(BackgroundCase{34, 3, false}, BackgroundCase{41, 3, false}, BackgroundCase{36, 3, false},
                      BackgroundCase{26, 3, true}, BackgroundCase{29, 3, true}, BackgroundCase{34, 1, false},
                      BackgroundCase{41, 1, false}, BackgroundCase{53, 1, false}, BackgroundCase{26, 1, true},
                      BackgroundCase{28, 1, true}),
    [](const ::testing::TestParamInfo<BackgroundCase>& i) {
      return "seed" + std::to_string(i.param.seed) + "_brackets" + std::to_string(i.param.brackets) +
             (i.param.strict ? "_strict" : "");
    });

// The same templates on the bench without a bracket: nothing is accepted.
TEST(BackgroundTemplate, BareBenchGivesNothing) {
  for (unsigned seed : {34u, 41u, 26u}) {
    const BenchShot s = benchShot(seed, 3, Lying::nothing);
    PatternDetector det;
    ASSERT_TRUE(trainBench(det, s.tmpl, 45, 3));
    for (bool strict : {false, true}) {
      det.strictScore = strict;
      std::vector<cv::Vec4f> poses;
      std::vector<float> scores;
      const int n = searchMulti(det, s.scene, 3, poses, scores);
      EXPECT_EQ(n, 0) << "seed " << seed << (strict ? " strict" : "") << ":" << listed(poses, scores);
      cv::Vec4f pose;
      EXPECT_EQ(det.detect(s.scene, &pose, nullptr, nullptr), 0.f) << "seed " << seed << (strict ? " strict" : "");
    }
  }
}

struct OtherPartsCase {
  unsigned seed;
  Lying lying;
  int accLevel, maxCount;
};

class OtherPartsOnBench : public ::testing::TestWithParam<OtherPartsCase> {};

// The bracket searched among other parts, angle 180: many candidates refine
// onto the few poses where an L-plate or a gear fits best, in several passes
// of the final stage. Whatever is accepted there, no pose comes back twice.
TEST_P(OtherPartsOnBench, NoPoseTwice) {
  const OtherPartsCase& c = GetParam();
  const BenchShot s = benchShot(c.seed, 3, c.lying);
  PatternDetector det;
  ASSERT_TRUE(trainBench(det, s.tmpl, 180, c.accLevel));
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  const int n = searchMulti(det, s.scene, c.maxCount, poses, scores);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const cv::Vec4f &a = poses[static_cast<size_t>(i)], &b = poses[static_cast<size_t>(j)];
      EXPECT_FALSE(std::hypot(a[0] - b[0], a[1] - b[1]) <= 1 && std::fabs(detectfixture::angleDiff(a[2], b[2])) <= 1)
          << "results " << i << " and " << j << " on one pose:" << listed(poses, scores);
    }
}

void PrintTo(const OtherPartsCase& c, std::ostream* os) {
  *os << "seed " << c.seed << (c.lying == Lying::gears ? ", gears" : ", L-plates") << ", accLevel " << c.accLevel
      << ", maxCount " << c.maxCount;
}

INSTANTIATE_TEST_SUITE_P(Bench, OtherPartsOnBench,
                         ::testing::Values(OtherPartsCase{72, Lying::lPlates, 3, 3},
                                           OtherPartsCase{72, Lying::lPlates, 3, 5},
                                           OtherPartsCase{168, Lying::lPlates, 4, 3},
                                           OtherPartsCase{390, Lying::lPlates, 4, 3},
                                           OtherPartsCase{131, Lying::gears, 4, 3},
                                           OtherPartsCase{212, Lying::gears, 3, 5}),
                         [](const ::testing::TestParamInfo<OtherPartsCase>& i) {
                           return "seed" + std::to_string(i.param.seed) +
                                  (i.param.lying == Lying::gears ? "_gears" : "_lplates") + "_acc" +
                                  std::to_string(i.param.accLevel) + "_max" + std::to_string(i.param.maxCount);
                         });

// The part structure: every peak of a template drawn on a flat ground (so
// that such templates are judged as before); about half the weight of the
// scratched bench template; found again when the peaks change.
TEST(PartStructure, ScratchesLeftOutFoundAgainForNewPeaks) {
  const PeakPatternDescriptorPtr clean =
      detectfixture::train(patterndraw::bracket(cv::Size(150, 76), 1.0, detectfixture::kGround, 190));
  ASSERT_TRUE(clean && clean->oriDescPtr);
  EXPECT_TRUE(partStructureOf(*clean).whole);
  EXPECT_EQ(partStructureOf(*clean).total, clean->oriDescPtr->wtotal);

  const PeakPatternDescriptorPtr bench = detectfixture::train(benchShot(34, 3).tmpl);
  ASSERT_TRUE(bench && bench->oriDescPtr);
  PeakPatternDescriptor& ori = *bench->oriDescPtr;
  const PartStructure& part = partStructureOf(*bench);
  ASSERT_FALSE(part.whole);
  EXPECT_GT(part.total, 0.3 * ori.wtotal);
  EXPECT_LT(part.total, 0.8 * ori.wtotal);
  // A structure peak loses its weight (as a prune would take it): the
  // structure follows.
  size_t k = 0;
  while (k < part.weights.size() && !(part.weights[k] > 0)) ++k;
  ASSERT_LT(k, ori.weights.size());
  const double before = part.total, w = ori.weights[k];
  ori.weights[k] = 0.f;
  ori.wtotal -= w;
  ori.buildPeakQuads();
  EXPECT_NEAR(partStructureOf(*bench).total, before - w, 1e-3);
}

}  // namespace
