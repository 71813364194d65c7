// The part structure's straight-run rule on drawn parts: a part framed by
// its ground, at margins of 8 to 16 px, loses no peak to it, its straight
// outer edges along the border included, whether drawn on a flat ground
// (upright and turned) or photographed on a grained bench; the same bench
// photo with dark scratches running across the part from border to border
// loses peaks on the scratches and nowhere else.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "patterndraw.h"
#include "peakpattern_stages.h"
#include "peaktrain.h"

namespace {

constexpr double kGround = 60, kBright = 190, kSigma = 1.0;

struct Kind {
  const char* name;
  std::function<cv::Mat()> draw;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"valvecap", [] { return patterndraw::valveCap(cv::Size(138, 177), 7, kSigma, kGround, kBright); }},
      {"connector", [] { return patterndraw::connector(cv::Size(150, 110), 5, kSigma, kGround, kBright); }},
      {"lplate", [] { return patterndraw::lPlate(cv::Size(150, 131), kSigma, kGround, kBright); }},
      {"lever", [] { return patterndraw::lever(cv::Size(173, 120), 55, kSigma, kGround, kBright); }},
      {"gear", [] { return patterndraw::gear(cv::Size(120, 120), 15, kSigma, kGround, kBright); }},
      {"bracket", [] { return patterndraw::bracket(cv::Size(150, 76), kSigma, kGround, kBright); }},
      {"text", [] { return patterndraw::text(cv::Size(131, 84), "G4", kSigma, kGround, kBright); }},
      {"flange", [] { return patterndraw::flange(cv::Size(140, 140), kSigma, kGround, kBright); }},
      {"plate", [] {
         return patterndraw::notchedPlate(cv::Size(150, 110), cv::Size2d(128, 84), cv::Size2d(30, 18), kSigma,
                                          kGround, kBright);
       }},
  };
  return k;
}

// The drawn part turned by `turn` degrees (cubic, about its centre) and cut
// with `margin` px of ground around its half-contrast box; CV_32F.
cv::Mat framed(const cv::Mat& part, double turn, int margin) {
  cv::Mat f;
  cv::copyMakeBorder(part, f, 60, 60, 60, 60, cv::BORDER_CONSTANT, cv::Scalar(kGround));
  f.convertTo(f, CV_32F);
  if (turn != 0) {
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(f.cols / 2.f, f.rows / 2.f), turn, 1.0);
    cv::warpAffine(f, f, rot, f.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(kGround));
  }
  const cv::Rect box = cv::boundingRect(f > (kGround + kBright) / 2);
  return f(cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin)).clone();
}

cv::Mat toGrey(const cv::Mat& f) {
  cv::Mat g;
  f.convertTo(g, CV_8U);  // rounds and saturates
  return g;
}

// The part's coverage (255 on it) photographed on a bench of smooth grain
// between grey 40 and 110 (no scratches of its own), with `crossing` long
// dark scratches across the part, cut with `margin` px around its box;
// `marks` receives the scratches' depth per pixel of the cut (0 off them).
cv::Mat benchPhoto(const cv::Mat& part, int margin, int crossing, unsigned seed, cv::Mat* marks = nullptr) {
  cv::Mat cover;
  part.convertTo(cover, CV_8U, 255.0 / (kBright - kGround), -255.0 * kGround / (kBright - kGround));
  cv::Mat f;
  cv::copyMakeBorder(cover, f, 60, 60, 60, 60, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Rect box = cv::boundingRect(f > 127);
  const cv::Rect cut(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
  // The part's box centred on the cover, so that the cut is centred on it.
  cover = f(cv::Rect(cut.x - 20, cut.y - 20, cut.width + 40, cut.height + 40)).clone();
  cv::RNG rng(seed);
  const cv::Size photo(cover.cols + 120, cover.rows + 120);
  const cv::Mat ground = patterndraw::scratchedGround(photo, rng, 40, 110, 0);
  cv::Mat all;
  const cv::Mat shot = patterndraw::photoOnGround(ground, cover, {{photo.width / 2.0, photo.height / 2.0, 0, 1}}, 185,
                                                  rng, 2, crossing, &all);
  const cv::Rect inPhoto((photo.width - cut.width) / 2, (photo.height - cut.height) / 2, cut.width, cut.height);
  if (marks) *marks = all(inPhoto).clone();
  return shot(inPhoto).clone();
}

// The full-resolution descriptor of the trained template.
PeakPatternDescriptorPtr fullResolution(const cv::Mat& grey) {
  const PeakPatternDescriptorPtr d = trainPeakPatternDesc(grey, 0.5f, nullptr);
  return d ? d->oriDescPtr : nullptr;
}

// keep[i] after the rule, starting from every peak kept.
std::vector<unsigned char> afterRule(const PeakPatternDescriptor& ori) {
  std::vector<unsigned char> keep(ori.peaks.size(), 1);
  leaveOutBorderLines(ori, keep);
  return keep;
}

// Where keep leaves out a positive-weight peak of ori: "(x,y)" each.
std::string leftOut(const PeakPatternDescriptor& ori, const std::vector<unsigned char>& keep) {
  std::string s;
  for (size_t i = 0; i < keep.size(); ++i)
    if (ori.weights[i] > 0 && !keep[i])
      s += " (" + std::to_string(cvRound(ori.peaks[i][0])) + "," + std::to_string(cvRound(ori.peaks[i][1])) + ")";
  return s;
}

class StraightRunRule : public ::testing::TestWithParam<size_t> {};

TEST_P(StraightRunRule, PartFramedByGroundLosesNothing) {
  const Kind& kind = kinds()[GetParam()];
  const cv::Mat part = kind.draw();
  for (int margin : {8, 10, 12, 16}) {
    for (double turn : {0.0, 90.0, 30.0}) {
      const PeakPatternDescriptorPtr ori = fullResolution(toGrey(framed(part, turn, margin)));
      ASSERT_TRUE(ori) << kind.name << " margin " << margin << " turn " << turn;
      EXPECT_EQ(leftOut(*ori, afterRule(*ori)), "")
          << kind.name << " on the flat ground, margin " << margin << ", turn " << turn << ": left out";
    }
    const PeakPatternDescriptorPtr ori = fullResolution(benchPhoto(part, margin, 0, 17u * margin));
    ASSERT_TRUE(ori) << kind.name << " on the bench, margin " << margin;
    EXPECT_EQ(leftOut(*ori, afterRule(*ori)), "") << kind.name << " on the bench, margin " << margin << ": left out";
  }
}

INSTANTIATE_TEST_SUITE_P(DrawnParts, StraightRunRule, ::testing::Range<size_t>(0, kinds().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(kinds()[i.param].name); });

// Over every kind and margin, a third of the weight on the scratches or more
// (a scratch whose peaks stop short of the border stays) and nothing farther
// than 5 px from them: where a scratch runs along a part's edge at a shallow
// angle, the edge's peaks on its line go with it.
TEST(StraightRunRule, ScratchesAcrossLeftOutNothingElse) {
  double on = 0, onLeft = 0;
  for (const Kind& kind : kinds()) {
    const cv::Mat part = kind.draw();
    for (int margin : {8, 12, 16}) {
      cv::Mat marks;
      const PeakPatternDescriptorPtr ori = fullResolution(benchPhoto(part, margin, 3, 31u * margin, &marks));
      ASSERT_TRUE(ori) << kind.name << " margin " << margin;
      // On a scratch: where it took off 20 grey levels or more.
      cv::Mat dist;
      cv::distanceTransform(marks > -20, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
      const std::vector<unsigned char> keep = afterRule(*ori);
      for (size_t i = 0; i < keep.size(); ++i) {
        if (!(ori->weights[i] > 0)) continue;
        const cv::Vec4f& p = ori->peaks[i];
        const int x = std::min(std::max(cvRound(p[0]), 0), dist.cols - 1);
        const int y = std::min(std::max(cvRound(p[1]), 0), dist.rows - 1);
        const float d = dist.at<float>(y, x);
        if (d <= 3) {
          on += ori->weights[i];
          if (!keep[i]) onLeft += ori->weights[i];
        }
        EXPECT_TRUE(keep[i] || d <= 5) << kind.name << " margin " << margin << ": (" << p[0] << ", " << p[1]
                                       << ") left out, " << d << " px from a scratch";
      }
    }
  }
  EXPECT_GE(onLeft, 0.3 * on);
}

}  // namespace
