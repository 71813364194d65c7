// Scenes searched with templates cut from a photo with their background
// (texture and scratches in the template that the scene does not hold):
// detect at acThres 70 finds the part within 2 px and 1 degree, as a search
// at a lower acThres does.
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

struct CutScene {
  const char* dir;
  int angle, scale;  // the search's half ranges (degrees, percent)
};

std::ostream& operator<<(std::ostream& os, const CutScene& c) { return os << c.dir; }

class CutTemplateScene : public ::testing::TestWithParam<CutScene> {};

TEST_P(CutTemplateScene, FoundAtItsPoseAtThresholdsSeventyAndBelow) {
  const CutScene& c = GetParam();
  const std::string dir = std::string(MR_PATTERN_DATA_DIR) + "/" + c.dir;
  const cv::Mat tmpl = cv::imread(dir + "/template.png", cv::IMREAD_GRAYSCALE);
  const cv::Mat scene = cv::imread(dir + "/scene.png", cv::IMREAD_GRAYSCALE);
  const std::vector<TruePose> truths = fixturetruth::readInstances(dir + "/truth.json");
  ASSERT_FALSE(tmpl.empty());
  ASSERT_FALSE(scene.empty());
  ASSERT_EQ(truths.size(), 1u);
  const TruePose& t = truths.front();

  PatternDetector det;
  det.angle = c.angle;
  det.scale = c.scale;
  det.threadNum = 2;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  for (int acThres : {70, 65, 60}) {
    det.acThres = acThres;
    cv::Vec4f pose;
    const float score = det.detect(scene, &pose, nullptr, nullptr);
    ASSERT_GE(score, acThres) << "acThres " << acThres;
    EXPECT_LE(std::hypot(pose[0] - t.x, pose[1] - t.y), 2.0) << "acThres " << acThres;
    EXPECT_LE(fixturetruth::angleOff(pose[2], t.angle), 1.0) << "acThres " << acThres;
    EXPECT_LE(std::fabs(pose[3] - t.scale), 0.02) << "acThres " << acThres;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CutTemplateScene, ::testing::Values(CutScene{"connector-occluded-cut", 180, 10}),
                         [](const ::testing::TestParamInfo<CutScene>& i) {
                           std::string name = i.param.dir;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
