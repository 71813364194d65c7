// A valve cap turned about half a turn, searched over the whole turn and
// scales 0.9-1.1. Small at the search level, the template has one coarse set
// for every turn: there the turned cap scores below round clutter and below
// its own head seen upright (the cap turned half a turn about its head), and
// must still be among the places the fine search looks at.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "patterndraw.h"

namespace {

using patterndraw::ScenePose;

const std::string kDir = MR_PATTERN_DATA_DIR "/valvecap-turned/";

double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return std::fabs(d);
}

const cv::Mat& capTemplate() {
  static const cv::Mat t = cv::imread(kDir + "template.png", cv::IMREAD_GRAYSCALE);
  return t;
}

// The fixture's cap, trained once, searched over the whole turn and scales
// 0.9-1.1.
PatternDetector& capDetector() {
  static PatternDetector det;
  static const bool trained = det.train(capTemplate(), nullptr);
  EXPECT_TRUE(trained);
  det.angle = 180;
  det.scale = 10;
  det.acThres = 70;
  return det;
}

// The fixture: the cap turned 159.8 degrees at scale 0.955 among 14 pieces of
// clutter on a shaded ground.
TEST(PatternDetectorTurnedCap, FindsTheFixtureCap) {
  const cv::Mat scene = cv::imread(kDir + "scene.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(capTemplate().empty());
  ASSERT_FALSE(scene.empty());
  cv::FileStorage fs(kDir + "truth.json", cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  const cv::FileNode t = fs["truth"];
  const ScenePose truth{static_cast<double>(t["x"]), static_cast<double>(t["y"]),
                        static_cast<double>(t["angleDegCW"]), static_cast<double>(t["scale"])};

  cv::Vec4f pose;
  const float score = capDetector().detect(scene, &pose, nullptr, nullptr);
  EXPECT_GE(score, 70.f);
  EXPECT_NEAR(pose[0], truth.x, 0.1);
  EXPECT_NEAR(pose[1], truth.y, 0.1);
  EXPECT_LT(angleDiff(pose[2], truth.angle), 0.1);
  EXPECT_NEAR(pose[3], truth.scale, 0.005);
}

// Drawn scenes of the same kind: the fixture's cap pasted near a half turn on
// a plain ground beside a few large round pieces (discs, a ring, an
// ellipse), each of which outscores the turned cap at the coarse level.
struct Piece {
  int kind;  // 0 disc, 1 ring, 2 ellipse
  double x, y, a, b, grey;
};

struct DrawnCase {
  ScenePose cap;
  unsigned seed;  // of the noise
};

cv::Mat piece(const Piece& p) {
  const double m = 5, w = 2 * p.a + 2 * m, h = 2 * (p.kind == 2 ? p.b : p.a) + 2 * m;
  auto ellipse = [](cv::Point2d c, double rx, double ry) {
    std::vector<cv::Point2d> v;
    for (int i = 0; i < 64; ++i)
      v.emplace_back(c.x + rx * std::cos(i * CV_PI / 32), c.y + ry * std::sin(i * CV_PI / 32));
    return v;
  };
  const cv::Size size(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
  const cv::Point2d c(w / 2, h / 2);
  if (p.kind == 1)
    return patterndraw::polygons(size, {ellipse(c, p.a, p.a)}, {ellipse(c, p.a - p.b, p.a - p.b)}, 1.0, 95, p.grey);
  return patterndraw::polygons(size, {ellipse(c, p.a, p.kind == 2 ? p.b : p.a)}, {}, 1.0, 95, p.grey);
}

const std::vector<Piece> kRound = {{0, 110, 110, 48, 0, 200}, {1, 520, 120, 52, 13, 190},
                                   {2, 540, 360, 30, 58, 215}, {0, 110, 370, 40, 0, 180}};

// The scene of a case, with or without its cap.
cv::Mat drawScene(const cv::Mat& tmpl, const DrawnCase& dc, bool withCap) {
  cv::Mat acc(480, 640, CV_32FC1, cv::Scalar(95));
  for (const Piece& p : kRound) patterndraw::pasteTemplateCubic(acc, piece(p), {p.x, p.y, 0, 1}, 95);
  // The template's ground is 128: pasted additively, the cap lies on the
  // scene's own ground without a frame.
  if (withCap) patterndraw::pasteTemplateCubic(acc, tmpl, dc.cap, 128, 0, 170, 1.0, true);
  cv::Mat noise(acc.size(), CV_32F);
  cv::RNG rng(dc.seed);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  acc += noise;
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

TEST(PatternDetectorTurnedCap, FindsDrawnCapsNearAHalfTurn) {
  const cv::Mat& tmpl = capTemplate();
  ASSERT_FALSE(tmpl.empty());
  const DrawnCase cases[] = {
      {{309.2, 254.8, 164.7, 0.919}, 3},
      {{310.7, 232.5, -170.5, 0.991}, 14},
      {{328.8, 230.2, 142.9, 1.010}, 5},
      {{333.3, 228.0, -163.6, 1.091}, 24},
      {{303.6, 253.4, -145.2, 1.029}, 2},
  };
  PatternDetector& det = capDetector();
  for (const DrawnCase& dc : cases) {
    SCOPED_TRACE(testing::Message() << "cap at " << dc.cap.angle << " degrees, scale " << dc.cap.scale);
    const cv::Mat scene = drawScene(tmpl, dc, true);
    cv::Vec4f pose;
    const float score = det.detect(scene, &pose, nullptr, nullptr);
    EXPECT_GE(score, 70.f);
    EXPECT_NEAR(pose[0], dc.cap.x, 0.5);
    EXPECT_NEAR(pose[1], dc.cap.y, 0.5);
    EXPECT_LT(angleDiff(pose[2], dc.cap.angle), 0.5);
    EXPECT_NEAR(pose[3], dc.cap.scale, 0.01);
  }
  // The same ground and pieces without the cap: nothing.
  cv::Vec4f pose;
  EXPECT_EQ(det.detect(drawScene(tmpl, cases[0], false), &pose, nullptr, nullptr), 0.f);
}

// Printed text cut from a textured photo, small at the search level (one
// coarse set for every turn), turned far from upright in the lower part of
// an 800 x 600 textured scene, after twenty and more maxima (most of them
// weaker) in the scan order: the maxima that take their turned scores must be
// the best by grid score, not the first scanned, or those above it outrank
// the text.
TEST(PatternDetectorTurnedCap, FindsTextLyingBelowManyWeakerMaxima) {
  const std::string dir = MR_PATTERN_DATA_DIR "/text-low/";
  const struct {
    const char* name;
    ScenePose truth;
  } cases[] = {
      {"0", {510.109, 469.421, -38.454, 0.9830}},
      {"2", {468.583, 468.625, 136.535, 0.9596}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << c.name);
    const cv::Mat tmpl = cv::imread(dir + "template" + c.name + ".png", cv::IMREAD_GRAYSCALE);
    const cv::Mat scene = cv::imread(dir + "scene" + c.name + ".png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(tmpl.empty());
    ASSERT_FALSE(scene.empty());
    PatternDetector det;
    ASSERT_TRUE(det.train(tmpl, nullptr));
    det.angle = 180;
    det.scale = 10;
    det.acThres = 70;
    cv::Vec4f pose;
    const float score = det.detect(scene, &pose, nullptr, nullptr);
    EXPECT_GE(score, 70.f);
    EXPECT_NEAR(pose[0], c.truth.x, 1.0);
    EXPECT_NEAR(pose[1], c.truth.y, 1.0);
    EXPECT_LT(angleDiff(pose[2], c.truth.angle), 1.0);
    EXPECT_NEAR(pose[3], c.truth.scale, 0.02);
  }
}

}  // namespace
