// Near the ends of a partial angle range: a bar told from its half turn by a
// small notch, turned just inside either end so that its half turn lies just
// outside. Every instance is found at its own pose, strict and not, and no
// result leaves the range or is accepted at a wrong angle.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "detectfixture.h"
#include "patterndraw.h"
#include "peakdetect.h"
#include "peakpattern_final.h"
#include "peakpattern_optdata.h"
#include "peakpackdefaults.h"
#include "peaktrain.h"

namespace {

using patterndraw::ScenePose;

constexpr double kGround = 60;

double angleGap(double a, double b) { return std::fabs(detectfixture::angleDiff(a, b)); }

struct Bar {
  const char* name;
  double notchOffset;
};

// The bar in two template frames: a wider margin tunes coarser steps (the
// range's bounds are nodes of the fine angle grid), a narrow one finer
// steps (they are not).
const PeakPatternDescriptorPtr& trainedBar(int which, cv::Mat& img) {
  static cv::Mat imgs[4];
  static PeakPatternDescriptorPtr descs[4];
  const double offsets[4] = {0, 25, 0, 25};
  const cv::Size frames[4] = {{112, 62}, {112, 62}, {100, 50}, {100, 50}};
  if (!descs[which]) {
    imgs[which] = patterndraw::notchedBar(frames[which], 90, 40, 6, 5, offsets[which], 1.0, kGround, 200);
    descs[which] = trainPeakPatternDesc(imgs[which], 0.5f, nullptr);
  }
  img = imgs[which];
  return descs[which];
}

struct EndsCase {
  int angle;    // searched range +-angle
  int which;    // 0 / 2 centred notch, 1 / 3 off-centre notch (frames above)
  bool strict;
};

class RangeEnds : public ::testing::TestWithParam<EndsCase> {};

TEST_P(RangeEnds, InstancesInsideEitherEndAreFoundAtTheirOwnPose) {
  const EndsCase c = GetParam();
  cv::Mat img;
  const PeakPatternDescriptorPtr& desc = trainedBar(c.which, img);
  ASSERT_TRUE(desc);
  PeakPackSettings s;
  s.angle = c.angle;
  s.scale = 1;
  s.strictScore = c.strict;
  int found = 0, total = 0, outside = 0;
  std::string missed;
  const int side = 128;
  for (int end : {-1, 1})
    for (int inside = 1; inside <= 30; ++inside) {
      ScenePose truth;
      truth.angle = end * (c.angle - inside);
      truth.x = side * 0.5 + 0.31 + 0.1 * (inside % 3);
      truth.y = side * 0.5 + 0.57 - 0.1 * (inside % 4);
      patterndraw::SceneOptions opt;
      opt.ground = kGround;
      opt.noiseSigma = 2;
      opt.seed = static_cast<unsigned>(inside * 2 + (end > 0));
      const cv::Mat scene = patterndraw::patternScene(cv::Size(side, side), img, {truth}, opt);
      PeakPatternParamPack pack = makePeakPack(s, desc.get(), 0x23);
      cv::Vec4f f;
      const float score = detectPeakPattern(scene, *desc, f, nullptr, pack);
      ++total;
      if (score > 0 && (f[2] < -c.angle - 1e-3 || f[2] > c.angle + 1e-3)) ++outside;
      if (score > 0 && std::hypot(f[0] - truth.x, f[1] - truth.y) <= 2 && angleGap(f[2], truth.angle) <= 1.5 &&
          std::fabs(f[3] - 1) <= 0.03) {
        ++found;
        continue;
      }
      char buf[160];
      std::snprintf(buf, sizeof buf, " (%g deg: %.1f at %.2f %.2f %.2f %.3f)", truth.angle, score, f[0] - truth.x,
                    f[1] - truth.y, f[2], f[3]);
      missed += buf;
    }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(found, total) << "missed:" << missed;
}

INSTANTIATE_TEST_SUITE_P(NotchedBar, RangeEnds,
                         ::testing::Values(EndsCase{90, 0, false}, EndsCase{90, 1, false}, EndsCase{90, 0, true},
                                           EndsCase{90, 1, true}, EndsCase{90, 2, false}, EndsCase{90, 3, false},
                                           EndsCase{90, 2, true}, EndsCase{90, 3, true}, EndsCase{45, 0, false},
                                           EndsCase{45, 3, true}, EndsCase{60, 1, false}, EndsCase{60, 2, true}));

// The full-resolution refinement handed the half turn of an instance
// pinned on the range's bound (the instance turned inside, its half turn
// just outside): the pose either stays on the bound with its score there
// (scored there) or reaches the instance's own turn, never a listed turn in between; with
// the discrete pre-search (accuracy 0x23) and without it (0x12, where the
// turn check alone may move the pose).
TEST(RangeEndsRefine, APinnedHalfTurnMovesOnlyToTheInstance) {
  for (int code : {0x23, 0x12})
  for (int which : {0, 1, 2, 3}) {
    cv::Mat img;
    const PeakPatternDescriptorPtr& desc = trainedBar(which, img);
    ASSERT_TRUE(desc && desc->oriDescPtr);
    const PeakPatternDescriptor& ori = *desc->oriDescPtr;
    PeakPackSettings s;
    s.angle = 90;
    s.scale = 1;
    PeakPatternParamPack pack = makePeakPack(s, desc.get(), code);
    for (int end : {-1, 1})
      for (int inside : {4, 8, 12, 16, 20}) {
        ScenePose truth;
        truth.angle = end * (90 - inside);
        truth.x = 80.4;
        truth.y = 79.7;
        patterndraw::SceneOptions opt;
        opt.ground = kGround;
        opt.noiseSigma = 2;
        opt.seed = static_cast<unsigned>(inside);
        const cv::Mat scene = patterndraw::patternScene(cv::Size(160, 160), img, {truth}, opt);
        OptData e;
        e.pDesc = &ori;
        e.pParams = &pack;
        prepareFullData(e, scene, ori);
        FineResult f;
        f.x = {truth.x, truth.y, -end * 90.0, 1.0};  // the half turn, on the other bound
        f.score = 80;
        ASSERT_TRUE(refinePose(e, f, ori, *desc, pack));
        // On the bound within the refinement's tolerance: 0x12 allows the
        // optimiser five steps from a start a tenth of the box inside.
        const bool onBound = std::fabs(std::fabs(f.x[2]) - 90) <= 1.5;
        const bool atInstance = angleGap(f.x[2], truth.angle) <= 1.5 && std::hypot(f.x[0] - truth.x, f.x[1] - truth.y) <= 2;
        EXPECT_TRUE(onBound || atInstance) << "code " << code << ", frame " << which << ", instance at " << truth.angle << ": refined to "
                                           << f.x[2] << " at " << f.x[0] - truth.x << " " << f.x[1] - truth.y;
      }
  }
}

}  // namespace
