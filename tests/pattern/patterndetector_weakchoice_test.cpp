// A search for one result among weak instances (contrast halved, part
// occluded) at a low acThres: a wrong pose that outscores the instance at the
// search level, but scores less at full resolution and short of sure there,
// must not take the single place. The search looks further and returns the
// instance, with a score of at least acThres.
//
// Past the refinements a search spends on poses in doubt (accepted at the
// search level, below acThres at full resolution), the first sweep's best
// such pose is kept by its search-level score. A search for one result then
// still looks through the second sweep, as a search at a higher acThres
// does (where that pose is rejected), for a result scoring at acThres at
// full resolution; the second sweep's own poses in doubt do not replace the
// first sweep's.
//
// The second sweep extracts the cells its second grid pass scored off its
// visit map, and counts the alike places it opens within itself, also where
// they lie within a place of the first sweep.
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
#include <initializer_list>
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

// Searches the scene of a fixture folder for one result at each acThres and
// expects the fixture's single instance.
void expectInstanceAt(const char* dir, int angle, int scale, std::initializer_list<int> thresholds) {
  const fixturetruth::SceneFiles files = fixturetruth::readScene(std::string(MR_PATTERN_DATA_DIR) + "/" + dir);
  ASSERT_FALSE(files.tmpl.empty());
  ASSERT_FALSE(files.scene.empty());
  ASSERT_EQ(files.truths.size(), 1u);
  const TruePose& t = files.truths.front();
  PatternDetector det;
  det.angle = angle;
  det.scale = scale;
  det.threadNum = 2;
  ASSERT_TRUE(det.train(files.tmpl, nullptr));
  for (int acThres : thresholds) {
    det.acThres = acThres;
    cv::Vec4f pose(-1, -1, -1, -1);
    const float score = det.detect(files.scene, &pose, nullptr, nullptr);
    EXPECT_GE(score, acThres) << dir << " at " << acThres;
    EXPECT_LE(std::hypot(pose[0] - t.x, pose[1] - t.y), 2.0)
        << dir << " at " << acThres << ": " << score << " at (" << pose[0] << ", " << pose[1] << ")";
    EXPECT_LE(fixturetruth::angleOff(pose[2], t.angle), 1.0) << dir << " at " << acThres;
    EXPECT_LE(std::fabs(pose[3] - t.scale), 0.02) << dir << " at " << acThres;
  }
}

// Text at a quarter of its contrast among clutter: every candidate of the
// first sweep is a wrong pose scoring 50-58 at full resolution, the text
// lies among the second sweep's places and scores 98 there. A search at 80
// rejects the wrong poses and finds it; at 60 and 70 they are in doubt, and
// the search must not end on one of them.
TEST(SecondSweep, FindsTheInstanceBehindFirstSweepPosesInDoubt) {
  expectInstanceAt("weak-text-quarter", 180, 0, {60, 70, 80});
}

// A flange cut with its background, half covered: it scores 50 at full
// resolution at 60 (in doubt) and is the first sweep's pose; the second
// sweep's best pose scores no more than 54 there (in doubt too) with a
// higher search-level score, and must not replace it.
TEST(SecondSweep, ItsPosesInDoubtDoNotReplaceTheFirstSweeps) { expectInstanceAt("weak-flange-cut-doubt", 180, 10, {60}); }

// A connector at a quarter of its contrast among clutter: its neighbourhood
// magnitude keeps its centre off both sweeps' visit maps. The second sweep's
// second grid pass scores the cells beside its visited ones, the instance's
// coarse peak among them (62 against a coarse threshold of 34), and the
// visited cells beside that peak are no maxima: unless the cells only this
// sweep scored are extracted too, the connector is no candidate at any
// acThres.
TEST(SecondSweep, ExtractsTheCellsItsSecondGridPassScored) {
  expectInstanceAt("weak-connector-quarter", 180, 10, {40, 60, 80});
}

// The same text at a quarter of its contrast, turned and scaled, among
// clutter that the first sweep gave more than eight places, all of them
// rejected at 70 and 80. The text's coarse maximum in the second sweep is
// below the coarse threshold but alike to that sweep's best: the alike
// places are counted within the sweep, or the first sweep's places leave it
// none.
TEST(SecondSweep, CountsItsOwnAlikePlaces) { expectInstanceAt("weak-text-quarter-scaled", 180, 10, {70, 80}); }

// A gear cut with its background at a quarter of its contrast: its maximum
// in the second sweep, the best of that sweep, lies within the footprint
// of a place of the first sweep (clutter searched there at its own maximum
// and rejected). It opens a place of its own instead of standing in as an
// alternative of that place, which the filled count leaves out.
TEST(SecondSweep, OpensAPlaceInsideAnEarlierSweepsPlace) {
  expectInstanceAt("weak-gear-cut-quarter", 180, 10, {50, 80});
}

}  // namespace

// A detector keeps its working sets, those of the rivals' refinements among
// them, from one search to the next. Searching scenes of other sizes and
// contents in turn, each search returns what a freshly trained detector
// returns on its scene, bit for bit: nothing a search leaves behind changes
// the next one.
TEST(WorkingSets, SearchesInTurnGiveWhatAFreshDetectorGives) {
  const fixturetruth::SceneFiles plate =
      fixturetruth::readScene(std::string(MR_PATTERN_DATA_DIR) + "/weak-plate-cut");
  const fixturetruth::SceneFiles lever =
      fixturetruth::readScene(std::string(MR_PATTERN_DATA_DIR) + "/weak-lever-cut-a");
  ASSERT_FALSE(plate.tmpl.empty());
  ASSERT_FALSE(plate.scene.empty());
  ASSERT_FALSE(lever.scene.empty());
  const cv::Mat part = plate.scene(cv::Rect(plate.scene.cols / 8, plate.scene.rows / 8, plate.scene.cols * 3 / 4,
                                            plate.scene.rows * 3 / 4))
                           .clone();
  auto configured = [](PatternDetector& d, int acThres) {
    d.angle = 180;
    d.scale = 0;
    d.threadNum = 2;
    d.acThres = acThres;
  };
  for (int acThres : {40, 50}) {
    PatternDetector det;
    configured(det, acThres);
    ASSERT_TRUE(det.train(plate.tmpl, nullptr));
    for (const cv::Mat* scene : {&plate.scene, &lever.scene, &part, &plate.scene}) {
      cv::Vec4f pose(-1, -1, -1, -1), freshPose(-1, -1, -1, -1);
      const float score = det.detect(*scene, &pose, nullptr, nullptr);
      PatternDetector fresh;
      configured(fresh, acThres);
      ASSERT_TRUE(fresh.train(plate.tmpl, nullptr));
      const float freshScore = fresh.detect(*scene, &freshPose, nullptr, nullptr);
      EXPECT_EQ(score, freshScore) << "acThres " << acThres << ", scene " << scene->size();
      EXPECT_EQ(pose, freshPose) << "acThres " << acThres << ", scene " << scene->size();
    }
  }
}
