// A search for one result among weak instances (contrast halved, part
// occluded) at a low acThres: a wrong pose that outscores the instance at the
// search level, but scores less at full resolution and short of sure there,
// must not take the single place. The search looks further and returns the
// instance, with a score of at least acThres.
//
// A weak lever cut to a quarter of its contrast among clutter: the long
// template's footprint at a clutter maximum reaches over a weaker clutter
// maximum beside it, which opens a place of its own; that place must not
// count among the places the coarse fill keeps, or the lever's own maximum
// finds none left (all eight alike places taken in the first scene, all
// three in the second) and never becomes a candidate.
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

using WeakScene = fixturetruth::SceneCase;

class WeakInstanceChoice : public ::testing::TestWithParam<WeakScene> {};

TEST_P(WeakInstanceChoice, SingleSearchAtLowThresholdReturnsTheInstance) {
  const WeakScene& c = GetParam();
  const fixturetruth::SceneFiles files = fixturetruth::readScene(std::string(MR_PATTERN_DATA_DIR) + "/" + c.dir);
  const cv::Mat& tmpl = files.tmpl;
  const cv::Mat& scene = files.scene;
  const std::vector<TruePose>& truths = files.truths;
  ASSERT_FALSE(tmpl.empty());
  ASSERT_FALSE(scene.empty());
  ASSERT_EQ(truths.size(), 1u);
  const TruePose& t = truths.front();

  PatternDetector det;
  det.angle = c.angle;
  det.scale = c.scale;
  det.threadNum = 2;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  for (int acThres : {40, 50}) {
    det.acThres = acThres;
    cv::Vec4f pose(-1, -1, -1, -1);
    const float score = det.detect(scene, &pose, nullptr, nullptr);
    ASSERT_GE(score, acThres) << "acThres " << acThres;
    EXPECT_LE(std::hypot(pose[0] - t.x, pose[1] - t.y), 2.0)
        << "acThres " << acThres << ": " << score << " at (" << pose[0] << ", " << pose[1] << ")";
    EXPECT_LE(fixturetruth::angleOff(pose[2], t.angle), 1.0) << "acThres " << acThres;
    EXPECT_LE(std::fabs(pose[3] - t.scale), 0.02) << "acThres " << acThres;
  }
}

const auto sceneName = fixturetruth::caseName<::testing::TestParamInfo<WeakScene>>;

INSTANTIATE_TEST_SUITE_P(Scenes, WeakInstanceChoice,
                         ::testing::Values(WeakScene{"weak-text-cut", 180, 0}, WeakScene{"weak-text-flat", 180, 0},
                                           WeakScene{"weak-plate-cut", 180, 0}),
                         sceneName);
INSTANTIATE_TEST_SUITE_P(LongPartBesideClutter, WeakInstanceChoice,
                         ::testing::Values(WeakScene{"weak-lever-cut-a", 180, 10}, WeakScene{"weak-lever-cut-b", 180, 0}),
                         sceneName);

}  // namespace
