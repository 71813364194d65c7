// The contrast a search needs. The coarse search looks only near scene
// edges whose gradient reaches half that of the template's own edges around
// its centre, and at most a 5 x 5 Sobel magnitude of 1000 in the working
// image (a sharp step of about 21 grey levels): a part drawn much fainter
// than its template is never looked at, at any acThres, on a clean ground as
// among other parts. Trained on a template of the scene's contrast, or
// searched in the scene with its contrast stretched, it is found.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>

#include "patterndraw.h"

namespace {

using patterndraw::ScenePose;

constexpr double kGround = 60, kBright = 190;

cv::Mat drawG4() { return patterndraw::text(cv::Size(131, 84), "G4", 1.0, kGround, kBright); }
cv::Mat drawLPlate() { return patterndraw::lPlate(cv::Size(150, 131), 1.0, kGround, kBright); }

// What the searching user does.
enum class Use {
  Template,       // the template as drawn, at 130 grey levels of contrast
  FaintTemplate,  // the template's contrast brought down to the scene's
  Stretched,      // the scene's contrast stretched about its ground, x 4
};

struct FaintCase {
  const char* name;
  cv::Mat (*draw)();
  double contrast;  // the part's grey levels above its ground in the scene
  bool clutter;     // other parts at full contrast around it
  Use use;
  bool found;
};

const ScenePose kTruth{318.4, 243.7, 23.0, 1.0};

// The part at the given contrast, turned, at least 150 px from the border of
// a 640 x 480 scene, with noise of sigma 3.9 over the whole scene; with
// clutter, characters and a bracket at full contrast around it.
cv::Mat faintScene(const cv::Mat& full, double contrast, bool clutter) {
  cv::Mat acc(480, 640, CV_32FC1, cv::Scalar(kGround));
  if (clutter) {
    const struct {
      const char* text;
      ScenePose pose;
    } chars[] = {{"5", {90, 90, 30, 1}}, {"2", {560, 380, -70, 1}}, {"R", {110, 400, 160, 1}},
                 {"7", {560, 80, 10, 1}}};
    for (const auto& c : chars)
      patterndraw::pasteTemplateCubic(acc, patterndraw::text(cv::Size(48, 48), c.text, 1.0, kGround, 200),
                                      c.pose, kGround);
    patterndraw::pasteTemplateCubic(acc, patterndraw::bracket(cv::Size(100, 50), 1.0, kGround, 170),
                                    {320, 60, -15, 1}, kGround);
  }
  cv::Mat part(acc.size(), CV_32FC1, cv::Scalar(kGround));
  patterndraw::pasteTemplateCubic(part, full, kTruth, kGround);
  acc += (part - kGround) * (contrast / (kBright - kGround));
  cv::Mat noise(acc.size(), CV_32FC1);
  cv::RNG(11).fill(noise, cv::RNG::NORMAL, 0, 3.9);
  acc += noise;
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

bool atTruth(const cv::Vec4f& pose) {
  return std::hypot(pose[0] - kTruth.x, pose[1] - kTruth.y) < 3.0 &&
         std::fabs(std::remainder(pose[2] - kTruth.angle, 360.0)) < 3.0;
}

class FaintPart : public ::testing::TestWithParam<FaintCase> {};

TEST_P(FaintPart, FoundWhereItsEdgesAreStrongEnough) {
  const FaintCase& c = GetParam();
  const cv::Mat full = c.draw();
  cv::Mat scene = faintScene(full, c.contrast, c.clutter);
  cv::Mat tmpl = full;
  const double gain = c.contrast / (kBright - kGround);
  if (c.use == Use::FaintTemplate) full.convertTo(tmpl, CV_8U, gain, (1 - gain) * kGround);
  if (c.use == Use::Stretched) scene.convertTo(scene, CV_8U, 4.0, -3.0 * kGround);

  PatternDetector det;
  det.angle = 180;
  ASSERT_TRUE(det.train(tmpl, nullptr)) << c.name;
  for (bool strict : {false, true}) {
    det.strictScore = strict;
    const std::string what = std::string(c.name) + (strict ? " strict" : "");
    cv::Vec4f pose(0, 0, 0, 0);
    const float score = det.detect(scene, &pose, nullptr, nullptr);
    if (!c.found) {
      // Not looked at: nothing, or another part, comes back.
      if (!c.clutter) {
        EXPECT_EQ(score, 0.f) << what;
      }
      EXPECT_FALSE(score > 0 && atTruth(pose)) << what;
      // Nor at a threshold down to 10.
      det.acThres = 10;
      EXPECT_FALSE(det.detect(scene, &pose, nullptr, nullptr) > 0 && atTruth(pose)) << what << " at acThres 10";
      det.acThres = 70;
      continue;
    }
    EXPECT_GE(score, 70.f) << what;
    EXPECT_TRUE(atTruth(pose)) << what << ": " << pose[0] << " " << pose[1] << " " << pose[2];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contrast, FaintPart,
    ::testing::Values(
        // Strokes 11 grey levels above the ground: plainly visible, never
        // looked at with the template drawn at 130.
        FaintCase{"text_11", drawG4, 11, false, Use::Template, false},
        FaintCase{"text_11_faint_template", drawG4, 11, false, Use::FaintTemplate, true},
        FaintCase{"text_11_stretched", drawG4, 11, false, Use::Stretched, true},
        FaintCase{"text_11_among_parts", drawG4, 11, true, Use::Template, false},
        FaintCase{"text_11_among_parts_faint_template", drawG4, 11, true, Use::FaintTemplate, true},
        // The smallest contrasts at which every drawn scene was found.
        FaintCase{"text_24", drawG4, 24, false, Use::Template, true},
        FaintCase{"lplate_12", drawLPlate, 12, false, Use::Template, false},
        FaintCase{"lplate_21", drawLPlate, 21, false, Use::Template, true},
        FaintCase{"lplate_8_faint_template", drawLPlate, 8, false, Use::FaintTemplate, true},
        FaintCase{"lplate_8_stretched", drawLPlate, 8, false, Use::Stretched, true}),
    [](const ::testing::TestParamInfo<FaintCase>& i) { return std::string(i.param.name); });

}  // namespace
