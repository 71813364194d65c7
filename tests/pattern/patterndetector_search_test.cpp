// PatternDetector detection end to end on drawn scenes: the image, region and
// rectangle forms, stored templates searched after reloading, and pruned
// templates searched strictly with the grey-value check.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "patterndetector_fixture.h"
#include "patterndraw.h"

namespace {

using patterndraw::ScenePose;

double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return std::fabs(d);
}

const cv::Mat& templ() {
  static const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48));
  return t;
}

TEST(PatternDetectorSearch, FindsThePastedTemplate) {
  PatternDetector det;
  ASSERT_TRUE(det.train(templ(), nullptr));
  const ScenePose truth{150.3, 110.7, 6.0, 1.0};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(320, 240), templ(), {truth});
  cv::Vec4f pose;
  cv::Mat cand;
  const float score = det.detect(scene, &pose, &cand, nullptr);
  EXPECT_GT(score, 80.f);
  EXPECT_NEAR(pose[0], truth.x, 0.5);
  EXPECT_NEAR(pose[1], truth.y, 0.5);
  EXPECT_LT(angleDiff(pose[2], truth.angle), 0.5);
  EXPECT_EQ(cand.type(), CV_32FC3);

  // Two copies, several wanted.
  const cv::Mat two = patterndraw::patternScene(cv::Size(400, 240), templ(),
                                                {{100, 110, 0, 1}, {290, 120, -8, 1}});
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  EXPECT_EQ(det.detectMulti(two, &poses, &scores, nullptr, 0, 2, nullptr), 2);
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_GT(scores[1], 70.f);

  // Nothing there: 0, the pose as the caller set it.
  cv::Vec4f kept(1, 2, 3, 4);
  EXPECT_EQ(det.detect(cv::Mat(240, 320, CV_8UC1, cv::Scalar(60)), &kept, nullptr, nullptr), 0.f);
  EXPECT_EQ(kept, cv::Vec4f(1, 2, 3, 4));
}

// A region turned by 30 degrees shows the template turned by 30 more: the
// position comes back in image coordinates, the angle as found in the region.
TEST(PatternDetectorSearch, TurnedRegionGivesImagePositionAndRegionAngle) {
  PatternDetector det;
  det.angle = 50;
  ASSERT_TRUE(det.train(templ(), nullptr));
  const ScenePose truth{205.6, 148.2, 4.0, 1.0};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(400, 300), templ(), {truth});
  DetectRoi roi;
  roi.addRoi({{120, 80}, {290, 80}, {290, 220}, {120, 220}}, RoiShapeType::Rectangle, nullptr);
  roi.setAngle(30.f);
  cv::Vec4f pose;
  cv::Mat cand;
  ASSERT_GT(det.detectInRoi(scene, roi, &pose, &cand), 70.f);
  EXPECT_NEAR(pose[0], truth.x, 0.5);
  EXPECT_NEAR(pose[1], truth.y, 0.5);
  EXPECT_LT(angleDiff(pose[2], truth.angle + 30.0), 0.5);
  ASSERT_EQ(cand.type(), CV_32FC3);
  bool near = false;
  for (int c = 0; c < cand.cols; ++c) {
    const cv::Vec3f e = cand.at<cv::Vec3f>(0, c);
    near = near || (e[2] < FLT_MAX && std::hypot(e[0] - truth.x, e[1] - truth.y) < 2.0);
  }
  EXPECT_TRUE(near);

  // The rectangle form with three corners searches the whole image.
  det.angle = 15;
  cv::Vec4f whole;
  ASSERT_GT(det.detectInRect(scene, {{120, 80}, {290, 80}, {290, 220}}, &whole, nullptr), 70.f);
  EXPECT_NEAR(whole[0], truth.x, 0.5);
  EXPECT_LT(angleDiff(whole[2], truth.angle), 0.5);
}

// A trained detector stored and read back searches exactly as before, also
// for a template that resembles itself when turned (its indicated angles).
TEST(PatternDetectorSearch, ReloadedTemplatesFindTheSamePoses) {
  const cv::Mat cross = patterndraw::cross(cv::Size(64, 64), 14, 1.0, 40, 200);
  struct Case {
    const char* name;
    cv::Mat tmpl;
    ScenePose truth;
  };
  const Case cases[] = {{"asymmetric", templ(), {160.4, 120.2, 7, 1}}, {"4-fold", cross, {150.7, 118.3, 9, 1}}};
  for (const Case& c : cases) {
    PatternDetector det;
    det.angle = 180;
    ASSERT_TRUE(det.train(c.tmpl, nullptr)) << c.name;
    const cv::Mat scene = patterndraw::patternScene(cv::Size(320, 240), c.tmpl, {c.truth});
    cv::Vec4f before;
    const float scoreBefore = det.detect(scene, &before, nullptr, nullptr);
    ASSERT_GT(scoreBefore, 70.f) << c.name;

    PatternDetector back;
    ASSERT_TRUE(pdtest::loadDetector(back, pdtest::storeDetector(det))) << c.name;
    ASSERT_TRUE(back.isTrained());
    cv::Vec4f after;
    const float scoreAfter = back.detect(scene, &after, nullptr, nullptr);
    EXPECT_NEAR(scoreAfter, scoreBefore, 1e-6) << c.name;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(after[k], before[k], 1e-6) << c.name << " " << k;
  }
}

// A pruned template searched strictly with the grey-value check.
TEST(PatternDetectorSearch, PrunedTemplateSearchesStrictlyWithGreyCheck) {
  PatternDetector det;
  ASSERT_TRUE(det.train(templ(), nullptr));
  ASSERT_TRUE(det.prune(templ(), {0}));
  det.strictScore = true;
  det.grayValueWeight = 50;
  const ScenePose truth{140.2, 100.9, 3, 1};
  const cv::Mat scene = patterndraw::patternScene(cv::Size(300, 220), templ(), {truth});
  cv::Vec4f pose;
  EXPECT_GT(det.detect(scene, &pose, nullptr, nullptr), 50.f);
  EXPECT_NEAR(pose[0], truth.x, 0.5);
  EXPECT_NEAR(pose[1], truth.y, 0.5);
}

}  // namespace
