// Scenes searched with templates cut from a photo with their background
// (texture and scratches in the template that the scene does not hold):
// detect at acThres 70 finds the part within 2 px and 1 degree, as a search
// at a lower acThres does, with the same score; a scene without the part
// gives nothing scoring 70.
#include "mrcore.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "fixturetruth.h"
#include "patterndetector.h"

namespace {

using fixturetruth::TruePose;

using CutScene = fixturetruth::SceneCase;

class CutTemplateScene : public ::testing::TestWithParam<CutScene> {};

TEST_P(CutTemplateScene, FoundAtItsPoseAtThresholdsSeventyAndBelow) {
  const CutScene& c = GetParam();
  const fixturetruth::SceneFiles files = fixturetruth::readScene(std::string(MR_PATTERN_DATA_DIR) + "/" + c.dir);
  const cv::Mat& tmpl = files.tmpl;
  const cv::Mat& scene = files.scene;
  const std::vector<TruePose>& truths = files.truths;
  ASSERT_FALSE(tmpl.empty());
  ASSERT_FALSE(scene.empty());
  ASSERT_LE(truths.size(), 1u);

  PatternDetector det;
  det.angle = c.angle;
  det.scale = c.scale;
  det.threadNum = 2;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  struct Found {
    int acThres;
    float score;
    cv::Vec4f pose;
  };
  std::vector<Found> found;
  for (int acThres : {60, 65, 70}) {
    det.acThres = acThres;
    Found f{acThres, 0.f, cv::Vec4f(-1, -1, -1, -1)};
    f.score = det.detect(scene, &f.pose, nullptr, nullptr);
    found.push_back(f);
    if (truths.empty()) {
      // Without the part: nothing at 70, nothing reaching 70 below it.
      EXPECT_TRUE(acThres == 70 ? f.score == 0.f : f.score < 70.f)
          << "acThres " << acThres << ": " << f.score << " at (" << f.pose[0] << ", " << f.pose[1] << ")";
      continue;
    }
    const TruePose& t = truths.front();
    ASSERT_GE(f.score, acThres) << "acThres " << acThres;
    EXPECT_LE(std::hypot(f.pose[0] - t.x, f.pose[1] - t.y), 2.0) << "acThres " << acThres;
    EXPECT_LE(fixturetruth::angleOff(f.pose[2], t.angle), 1.0) << "acThres " << acThres;
    EXPECT_LE(std::fabs(f.pose[3] - t.scale), 0.02) << "acThres " << acThres;
  }
  // What a lower threshold returns scoring at least a higher one, the
  // higher returns too: the same pose, the same score.
  for (const Found& lo : found)
    for (const Found& hi : found) {
      if (hi.acThres <= lo.acThres || lo.score < hi.acThres) continue;
      EXPECT_NEAR(hi.score, lo.score, 0.01) << "acThres " << lo.acThres << " and " << hi.acThres;
      EXPECT_LE(std::hypot(hi.pose[0] - lo.pose[0], hi.pose[1] - lo.pose[1]), 0.5)
          << "acThres " << lo.acThres << " and " << hi.acThres;
    }
}

// plate-cut-covered: a plate cut from the bench with its background, a
// third of it covered. Several candidates refine onto its pose; the one kept
// at 60 and 65 scores less at the search level than the one kept at 70.
INSTANTIATE_TEST_SUITE_P(Fixtures, CutTemplateScene, ::testing::Values(CutScene{"connector-occluded-cut", 180, 10}, CutScene{"lplate-cut", 180, 0},
                                           CutScene{"valvecap-clutter", 180, 0},
                                           CutScene{"plate-cut-covered", 180, 10}),
                         fixturetruth::caseName<::testing::TestParamInfo<CutScene>>);

}  // namespace
