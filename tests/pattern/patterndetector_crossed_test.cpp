// Templates cut from a photo in which long dark scratches cross the part
// itself: a flange and a connector on a scratched bench, each template with
// 6 to 8 scratches 2-3 px wide over the part, searched in photos of another
// part of the bench over a whole turn. Scratches that wide are edges the
// search level sees; the part structure leaves out those running from
// border to border, so some such templates are found as cut. Where the
// others still hold a true instance below acThres, the remedies are a mask
// at training that paints the scratches out, or a template cut from a photo
// of a clean part.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "detectfixture.h"
#include "patterndetector.h"
#include "patterndraw.h"

namespace {

using patterndraw::ScenePose;

enum class Part { flange, connector };

// What lies on the bench of the scene.
enum class Lying { part, nothing, others };

struct CrossedShot {
  cv::Mat tmpl;
  cv::Mat scratchMask;  // the template's size: 0 on the scratches and 2 px around them, 255 elsewhere
  cv::Mat scene;
  std::vector<ScenePose> parts;
};

cv::Mat cover(Part part) {
  return part == Part::flange ? patterndraw::flange(cv::Size(140, 140), 1.0, 0, 255)
                              : patterndraw::connector(cv::Size(150, 110), 5, 1.0, 0, 255);
}

// The template: the part upright on a bench photo with 6 + seed % 3 long
// dark scratches across it (none when `clean`), cut with a 12 px margin
// around the part; the
// scene: another part of the bench with the part at a scale within 0.9-1.1
// and any turn, bare, or with three L-plates or brackets.
CrossedShot crossedShot(unsigned seed, Part part, Lying lying, bool clean = false) {
  const cv::Mat c = cover(part);
  cv::RNG rng(seed * 7919u + 71u);
  const cv::Rect box = cv::boundingRect(c > 50);
  const int hx = std::max(c.cols / 2 - box.x, box.x + box.width - c.cols / 2) + 12;
  const int hy = std::max(c.rows / 2 - box.y, box.y + box.height - c.rows / 2) + 12;
  const cv::Size photo(2 * hx + 160, 2 * hy + 160);
  const cv::Rect cut(80, 80, 2 * hx, 2 * hy);
  CrossedShot s;
  cv::Mat marks;
  s.tmpl = patterndraw::photoOnGround(patterndraw::scratchedGround(photo, rng, 40, 110, photo.area() / 2000), c,
                                      {ScenePose{hx + 80.0, hy + 80.0, 0, 1}}, 185, rng, 2,
                                      clean ? 0 : 6 + static_cast<int>(seed % 3), &marks)(cut)
               .clone();
  cv::Mat keep = marks(cut) > -8;
  cv::erode(keep, s.scratchMask, cv::Mat(), cv::Point(-1, -1), 2);

  const cv::Size size(480, 360);
  const cv::Mat other = seed % 2 ? patterndraw::lPlate(cv::Size(120, 105), 1.0, 0, 255)
                                 : patterndraw::bracket(cv::Size(130, 66), 1.0, 0, 255);
  const int count = lying == Lying::part ? 1 : lying == Lying::others ? 3 : 0;
  std::vector<ScenePose> poses;
  for (int tries = 0; tries < 5000 && static_cast<int>(poses.size()) < count; ++tries) {
    ScenePose p;
    p.angle = rng.uniform(-180.0, 180.0);
    p.scale = rng.uniform(0.9, 1.1);
    const double r = 0.5 * std::hypot(2 * hx, 2 * hy) * p.scale + 3;
    p.x = rng.uniform(r, size.width - r);
    p.y = rng.uniform(r, size.height - r);
    bool apart = true;
    for (const ScenePose& q : poses) apart = apart && std::hypot(p.x - q.x, p.y - q.y) >= 150;
    if (apart) poses.push_back(p);
  }
  if (lying == Lying::part) s.parts = poses;
  s.scene = patterndraw::photoOnGround(patterndraw::scratchedGround(size, rng, 40, 110, size.area() / 2000),
                                       lying == Lying::part ? c : other, poses, 185, rng, 2);
  return s;
}

bool onPart(const cv::Vec4f& p, const ScenePose& t) {
  return detectfixture::posError(p, t) <= 3 && std::fabs(detectfixture::angleDiff(p[2], t.angle)) <= 3 &&
         std::fabs(p[3] - t.scale) <= 0.03;
}

// How the template is made: as cut, trained with the scratches masked
// out, or cut from a photo without scratches across the part.
enum class Remedy { none, mask, cleanPart };

struct CrossedCase {
  unsigned seed;
  Part part;
  Remedy remedy;
};

class CrossedTemplate : public ::testing::TestWithParam<CrossedCase> {};

// The part is found at its pose, over a whole turn and scales 0.9-1.1, and
// the same template accepts nothing on a bare bench or among other parts.
TEST_P(CrossedTemplate, FoundAndNothingElse) {
  const CrossedCase& c = GetParam();
  const CrossedShot s = crossedShot(c.seed, c.part, Lying::part, c.remedy == Remedy::cleanPart);
  ASSERT_EQ(s.parts.size(), 1u);
  PatternDetector det;
  det.angle = 180;
  det.scale = 10;
  ASSERT_TRUE(det.train(s.tmpl, c.remedy == Remedy::mask ? &s.scratchMask : nullptr));
  cv::Vec4f pose(-1, -1, -1, -1);
  const float score = det.detect(s.scene, &pose, nullptr, nullptr);
  const ScenePose& t = s.parts[0];
  EXPECT_GE(score, det.acThres);
  EXPECT_TRUE(onPart(pose, t)) << "at " << pose[0] << " " << pose[1] << " " << pose[2] << " " << pose[3] << " ("
                               << score << "), the part at " << t.x << " " << t.y << " " << t.angle << " " << t.scale;
  for (Lying lying : {Lying::nothing, Lying::others}) {
    const CrossedShot neg = crossedShot(c.seed + 100, c.part, lying);
    EXPECT_EQ(det.detect(neg.scene, &pose, nullptr, nullptr), 0.f)
        << (lying == Lying::nothing ? "bare bench" : "other parts") << ": " << pose[0] << " " << pose[1] << " "
        << pose[2] << " " << pose[3];
  }
}

const char* const kRemedyNames[] = {"asCut", "masked", "cleanPart"};

void PrintTo(const CrossedCase& c, std::ostream* os) {
  *os << "seed " << c.seed << (c.part == Part::flange ? ", flange, " : ", connector, ")
      << kRemedyNames[static_cast<int>(c.remedy)];
}

INSTANTIATE_TEST_SUITE_P(
    Bench, CrossedTemplate,
    ::testing::Values(CrossedCase{4, Part::connector, Remedy::none}, CrossedCase{3, Part::flange, Remedy::none},
                      CrossedCase{5, Part::connector, Remedy::mask}, CrossedCase{5, Part::flange, Remedy::mask},
                      CrossedCase{6, Part::flange, Remedy::mask}, CrossedCase{4, Part::flange, Remedy::cleanPart}),
    [](const ::testing::TestParamInfo<CrossedCase>& i) {
      return "seed" + std::to_string(i.param.seed) + (i.param.part == Part::flange ? "_flange_" : "_connector_") +
             kRemedyNames[static_cast<int>(i.param.remedy)];
    });

}  // namespace
