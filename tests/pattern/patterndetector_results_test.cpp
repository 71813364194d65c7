// What a search hands back: the images handed in are only read, no result
// outside [acThres, 100] leaves the matcher, and the same search gives the
// same poses at any thread count.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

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

// Close neighbours of several parts on a textured bench, searched for more
// results than there are instances at 1, 4 and 7 stripes, twice each: every
// search returns the same poses and scores, pose for pose.
struct ThreadCase {
  const char* name;
  const char* part;
  unsigned seed;
  double spacing;  // distance of neighbouring centres along a row, pixels
};

class ThreadCount : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, SameResultsAtAnyStripeCount) {
  const ThreadCase& c = GetParam();
  const cv::Mat tmpl = patterndraw::benchScene(cv::Size(160, 120), c.part, {ScenePose{80, 60, 0, 1}}, 120);
  cv::RNG rng(c.seed);
  std::vector<ScenePose> instances;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 4; ++col)
      instances.push_back({90 + col * c.spacing + rng.uniform(-4.0, 4.0), 90 + row * 150 + rng.uniform(-4.0, 4.0),
                           rng.uniform(-180.0, 180.0), rng.uniform(0.92, 1.08)});
  const cv::Mat scene = patterndraw::benchScene(cv::Size(640, 480), c.part, instances, c.seed);
  PatternDetector det;
  det.angle = 180;
  det.scale = 10;
  det.accLevel = 3;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  std::vector<cv::Vec4f> first;
  std::vector<float> firstScores;
  for (int threads : {1, 4, 7, 1, 4, 7}) {
    det.threadNum = threads;
    std::vector<cv::Vec4f> poses;
    std::vector<float> scores;
    const int n = det.detectMulti(scene, &poses, &scores, nullptr, 0, static_cast<int>(instances.size()) + 2, nullptr);
    ASSERT_EQ(static_cast<size_t>(n), poses.size());
    if (first.empty() && firstScores.empty()) {
      first = poses;
      firstScores = scores;
      EXPECT_GE(n, static_cast<int>(instances.size()) - 1);
      continue;
    }
    ASSERT_EQ(poses.size(), first.size()) << threads << " stripes";
    for (size_t i = 0; i < poses.size(); ++i) {
      EXPECT_EQ(poses[i], first[i]) << threads << " stripes, result " << i;
      EXPECT_EQ(scores[i], firstScores[i]) << threads << " stripes, result " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bench, ThreadCount,
                         ::testing::Values(ThreadCase{"plates", "plate", 5, 125}, ThreadCase{"brackets", "bracket", 6, 140},
                                           ThreadCase{"plates_close", "plate", 7, 112},
                                           ThreadCase{"brackets_close", "bracket", 8, 132}),
                         [](const ::testing::TestParamInfo<ThreadCase>& i) { return std::string(i.param.name); });

}  // namespace
