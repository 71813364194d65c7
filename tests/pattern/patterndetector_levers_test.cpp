// Levers lying side by side (bounding boxes under a pixel apart), each
// turned anywhere in a whole turn, and two levers apart whose boxes overlap:
// detectMulti must return every lever once, at the count of levers and at
// two more. A lever beside its neighbour is weaker at the coarse level than
// the neighbour's maxima standing over it at other turns, and a maximum
// between two levers may outscore both of their own; each lever must still
// become a candidate.
#include "mrcore.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixturetruth.h"
#include "patterndetector.h"

namespace {

using fixturetruth::TruePose;
using fixturetruth::angleOff;
using fixturetruth::readInstances;

class LeversSideBySide : public ::testing::TestWithParam<const char*> {};

// Every result lies on one lever, within 0.5 px, 0.3 degrees and 0.005 of
// scale (the search refines to a few hundredths of a pixel here), and every
// lever has exactly one result.
TEST_P(LeversSideBySide, EveryLeverOnceAtTheCountAndTwoMore) {
  const std::string dir = std::string(MR_PATTERN_DATA_DIR) + "/" + GetParam();
  const cv::Mat tmpl = cv::imread(dir + "/template.png", cv::IMREAD_GRAYSCALE);
  const cv::Mat scene = cv::imread(dir + "/scene.png", cv::IMREAD_GRAYSCALE);
  const std::vector<TruePose> truths = readInstances(dir + "/truth.json");
  ASSERT_FALSE(tmpl.empty());
  ASSERT_FALSE(scene.empty());
  ASSERT_GE(truths.size(), 2u);

  PatternDetector det;
  det.angle = 180;
  det.scale = 10;
  det.acThres = 70;
  det.accLevel = 3;
  det.threadNum = 4;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  const int levers = static_cast<int>(truths.size());
  for (int maxCount : {levers, levers + 2}) {
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int n = det.detectMulti(scene, &poses, &scores, nullptr, 0, maxCount, nullptr);
    ASSERT_EQ(static_cast<size_t>(n), poses.size());
    std::vector<int> hits(truths.size(), 0);
    for (const cv::Vec4f& r : poses) {
      int on = -1;
      for (size_t i = 0; i < truths.size(); ++i) {
        const TruePose& t = truths[i];
        if (std::hypot(r[0] - t.x, r[1] - t.y) <= 0.5 && angleOff(r[2], t.angle) <= 0.3 &&
            std::fabs(r[3] - t.scale) <= 0.005)
          on = static_cast<int>(i);
      }
      EXPECT_GE(on, 0) << "maxCount " << maxCount << ": result (" << r[0] << ", " << r[1] << ", " << r[2] << ", "
                       << r[3] << ") on no lever";
      if (on >= 0) ++hits[static_cast<size_t>(on)];
    }
    for (size_t i = 0; i < truths.size(); ++i)
      EXPECT_EQ(hits[i], 1) << "maxCount " << maxCount << ": lever " << i << " at (" << truths[i].x << ", "
                            << truths[i].y << ", " << truths[i].angle << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, LeversSideBySide, ::testing::Values("levers-a", "levers-b", "levers-two"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string name = i.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
