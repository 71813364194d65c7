// The matcher end to end on synthetic scenes: accuracy, robustness, several
// instances, suppression, entry checks and edge cases.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detectfixture.h"
#include "peakpattern_optdata.h"
#include "reportcapture.h"

using namespace detectfixture;
using patterndraw::ScenePose;

namespace {

// circlePoses keeps positions at least 120 pixels from the left and right borders and 110 from the
// top and bottom. Half the diagonal of the largest pattern used with it, 128 x 128 at scale 1.095,
// is about 99 pixels, so it fits at every turn.
const cv::Size kScene(640, 480);

// 24 poses over the whole circle (a random angle within each 15-degree
// step), scales within +-10 %, random sub-pixel positions.
std::vector<ScenePose> circlePoses() {
  // The fixed seed makes each call return the same list. The draws per pose are taken in a fixed
  // order, so adding or moving one changes all the poses after it.
  cv::RNG rng(20261214);
  std::vector<ScenePose> v;
  for (int k = 0; k < 24; ++k) {
    ScenePose p;
    // Step 0 covers -180 to -165 degrees and step 23 covers 165 to 180, so the seam at the half
    // turn is approached from both sides.
    p.angle = -180 + 15 * k + rng.uniform(0.0, 15.0);
    // Kept slightly inside the 10 percent that circlePack searches, so that no true scale lies on
    // the limit of the range.
    p.scale = 1 + rng.uniform(-0.095, 0.095);
    p.x = rng.uniform(120.0, 520.0);
    p.y = rng.uniform(110.0, 370.0);
    v.push_back(p);
  }
  return v;
}

// Search settings that cover everything circlePoses can produce: the full circle and 10 percent of
// scale. The pack is built for the trained() descriptor, so tests with another template build
// their own.
PeakPatternParamPack circlePack(int code, int acThres = 70) {
  PeakPackSettings s;
  s.angle = 180;
  s.scale = 10;
  s.acThres = acThres;
  return makePeakPack(s, trained().get(), code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accuracy

class DetectAccuracy : public ::testing::TestWithParam<int> {};

// Each pose gets a scene of its own and has to meet limits on position, angle and scale; the
// squared errors are gathered for a stricter limit over the whole set.
TEST_P(DetectAccuracy, CleanScenesMeetTheGoal) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  double sp = 0, sa = 0;
  int n = 0;
  for (const ScenePose& p : circlePoses()) {
    const cv::Mat img = patterndraw::patternScene(kScene, tmpl(), {p});
    PeakPatternParamPack pack = circlePack(GetParam());
    cv::Vec4f pose;
    const float score = detectPeakPattern(img, *d, pose, nullptr, pack);
    EXPECT_GE(score, 85) << p.angle;
    // A miss has already failed the score check above, and its pose says nothing about accuracy,
    // so it stays out of the sums.
    if (score <= 0) continue;
    const double e = posError(pose, p), a = angleDiff(pose[2], p.angle);
    EXPECT_LE(std::abs(pose[3] - p.scale), 0.005) << p.angle;
    EXPECT_LT(e, 0.1) << p.angle;
    EXPECT_LT(std::abs(a), 0.2) << p.angle;
    sp += e * e;
    sa += a * a;
    ++n;
  }
  // Stops here if every pose was missed, since the means below divide by n.
  ASSERT_GT(n, 0);
  // The root mean square may be only half the limit of a single pose. One pose 0.09 pixels off
  // among 24 otherwise exact ones gives sqrt(0.0081 / 24), about 0.018, and passes; all of them
  // 0.09 off would fail.
  EXPECT_LE(std::sqrt(sp / n), 0.05);
  EXPECT_LE(std::sqrt(sa / n), 0.05);
}

// The accuracy goal is held for these two codes; 0x11 and 0x12 refine less and have wider limits
// in DetectLowCodes.
INSTANTIATE_TEST_SUITE_P(Codes, DetectAccuracy, ::testing::Values(0x23, 0x44));

// Larger patterns, whose self scores fall below half within a quarter turn,
// are found at every turn too.
TEST(DetectAccuracyLarger, EveryTurnIsFound) {
  for (cv::Size size : {cv::Size(96, 72), cv::Size(128, 128)}) {
    const cv::Mat t = patterndraw::patternTemplate(size, 1.2, kGround);
    // Trained from this very template, and the pack below is built from the same descriptor, as
    // circlePack would take the one of trained().
    const PeakPatternDescriptorPtr d = train(t);
    ASSERT_TRUE(d) << size;
    for (const ScenePose& p : circlePoses()) {
      const cv::Mat img = patterndraw::patternScene(kScene, t, {p});
      PeakPackSettings s;
      s.angle = 180;
      s.scale = 10;
      PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x23);
      cv::Vec4f pose;
      const float score = detectPeakPattern(img, *d, pose, nullptr, pack);
      EXPECT_GE(score, 85) << size << " " << p.angle;
      if (score <= 0) continue;
      EXPECT_LT(posError(pose, p), 0.2) << size << " " << p.angle;
      EXPECT_LT(std::abs(angleDiff(pose[2], p.angle)), 0.2) << size << " " << p.angle;
    }
  }
}

// Each chosen pose is searched in two scenes, one with noise and changed brightness, one partly
// hidden among clutter. Accuracy is checked only where something was found; the two counters catch
// the misses at the end.
TEST(DetectRobustness, NoiseGainOcclusionAndClutter) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  const std::vector<ScenePose> poses = circlePoses();
  int foundNoisy = 0, foundHidden = 0;
  // Every third pose, indices 0, 3 and so on to 21, makes 8 poses about 45 degrees apart.
  for (size_t k = 0; k < poses.size(); k += 3) {
    const ScenePose& p = poses[k];
    patterndraw::SceneOptions noisy;
    noisy.noiseSigma = 5;
    noisy.gain = 0.8;
    noisy.offset = 25;
    noisy.seed = static_cast<unsigned>(k + 1);
    PeakPatternParamPack pack = circlePack(0x23);
    cv::Vec4f pose;
    float score = detectPeakPattern(patterndraw::patternScene(kScene, tmpl(), {p}, noisy), *d, pose, nullptr, pack);
    if (score > 0) {
      ++foundNoisy;
      EXPECT_GE(score, 85) << p.angle;
      EXPECT_LE(posError(pose, p), 0.25) << p.angle;
      EXPECT_LE(std::abs(angleDiff(pose[2], p.angle)), 0.25) << p.angle;
    }

    patterndraw::SceneOptions hidden;
    hidden.occlusion = 0.2;
    hidden.clutter = 40;
    hidden.seed = static_cast<unsigned>(k + 7);
    // Built again so that the second search starts from the same settings, whatever the first one
    // did with its pack.
    pack = circlePack(0x23);
    score = detectPeakPattern(patterndraw::patternScene(kScene, tmpl(), {p}, hidden), *d, pose, nullptr, pack);
    if (score > 0) {
      ++foundHidden;
      // With a fifth of the pattern hidden a score of 85 cannot be asked for; a reported result
      // must still reach the acceptance threshold, 70 here. The pose limits are twice those of the
      // noisy scene.
      EXPECT_GE(score, pack.acThres) << p.angle;
      EXPECT_LE(posError(pose, p), 0.5) << p.angle;
      EXPECT_LE(std::abs(angleDiff(pose[2], p.angle)), 0.5) << p.angle;
    }
  }
  // Every one of the 8 poses is found both ways.
  EXPECT_EQ(foundNoisy, 8);
  EXPECT_EQ(foundHidden, 8);
}

// 0x12 refines with at most 5 evaluations; 0x11 not at all, so its pose is
// the fine candidate converted to input pixels, exactly as the candidate map
// lists it. Both stay within a search-level pixel or so of the truth.
TEST(DetectLowCodes, PoseWithinASearchPixel) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  const std::vector<ScenePose> poses = circlePoses();
  int found = 0;
  // Every second of the 24 poses, hence the 12 expected below; a pose missed by the first search
  // is skipped and shows up in that count.
  for (size_t k = 0; k < poses.size(); k += 2) {
    const ScenePose& p = poses[k];
    const cv::Mat img = patterndraw::patternScene(kScene, tmpl(), {p});
    PeakPatternParamPack pack = circlePack(0x12);
    cv::Vec4f pose;
    if (detectPeakPattern(img, *d, pose, nullptr, pack) <= 0) continue;
    ++found;
    // The limit is 1.5 pixels of the search level, turned into input pixels: at a level of 0.5
    // that is 3 pixels.
    EXPECT_LE(posError(pose, p), 1.5 / d->sLevel) << p.angle;

    pack = circlePack(0x11);
    cv::Mat cand;
    ASSERT_GT(detectPeakPattern(img, *d, pose, &cand, pack), 0.f);
    EXPECT_LE(posError(pose, p), 1.5 / d->sLevel) << p.angle;
    bool listed = false;
    for (int c = 0; c < cand.cols; ++c) {
      const cv::Vec3f e = cand.at<cv::Vec3f>(0, c);
      // Exact float equality is meant: without refinement the pose and the list entry come from
      // the same converted candidate, so a merely close entry would not do.
      listed |= e[0] == pose[0] && e[1] == pose[1];
    }
    EXPECT_TRUE(listed) << p.angle;
  }
  EXPECT_EQ(found, 12);
}

// ---------------------------------------------------------------------------
// Several instances and suppression

TEST(DetectInstances, ThreeOfFiveInDescendingOrderWithoutTheSecondSweep) {
  // Five copies are in the scene and three are asked for. The two outputs behave differently:
  // poses are replaced, scores are appended.
  const auto& d = trained();
  ASSERT_TRUE(d);
  std::vector<ScenePose> poses = {
      {110.3, 100.6, 5, 1}, {320.8, 110.2, -7, 1}, {530.1, 95.9, 11, 1}, {200.5, 330.4, -3, 1}, {450.7, 360.1, 9, 1}};
  const cv::Mat img = patterndraw::patternScene(kScene, tmpl(), poses);
  PeakPatternParamPack pack = makeDefaultPeakPack(d.get(), 0x12);
  std::vector<cv::Vec4f> found;
  // An earlier entry in the vector, which explains 4 scores for 3 results and why the order is
  // checked from index 1.
  std::vector<float> scores{-5.f};
  ASSERT_EQ(detectPeakPatterns(img, *d, &found, &scores, nullptr, pack, 3), 3);
  ASSERT_EQ(found.size(), 3u);
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_EQ(scores[0], -5.f);  // earlier contents stay in front
  EXPECT_GE(scores[1], scores[2]);
  EXPECT_GE(scores[2], scores[3]);
  for (const cv::Vec4f& f : found) {
    double best = 1e9;
    // Which three of the five are returned is left open, so each result is measured against its
    // nearest true pose.
    for (const ScenePose& p : poses) best = std::min(best, posError(f, p));
    EXPECT_LT(best, 1.0);
  }
  // The visit map is still the one of sweep 0: edges inside the band.
  const OptData& s = *d->searchData;
  // The visit map is rebuilt from its two masks and compared pixel by pixel.
  cv::Mat sweep0 = s.nbMagMask & s.skipMask;
  EXPECT_EQ(cv::countNonZero(s.visitMap != sweep0), 0);
}

TEST(DetectInstances, OverlapDecidesForTwoCloseCopies) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  patterndraw::SceneOptions o;
  o.additive = true;
  // Copies of equal angle and scale, 0.3 of a width apart, share 70 percent of one box, or 0.7 /
  // 1.3, about 54 percent, of their union. Either figure lies between the two overlap limits tried
  // below.
  const double dx = 0.3 * tmpl().cols;
  const cv::Mat img = patterndraw::patternScene(kScene, tmpl(), {{300.2, 240.7, 0, 1}, {300.2 + dx, 240.7, 0, 1}}, o);
  for (int overlap : {50, 90}) {
    PeakPackSettings s;
    s.overlap = overlap;
    s.acThres = 50;
    PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x12);
    std::vector<cv::Vec4f> found;
    const int n = detectPeakPatterns(img, *d, &found, nullptr, nullptr, pack, 2);
    // At 50 the second copy counts as the same instance and is dropped; at 90 both stay.
    EXPECT_EQ(n, overlap == 50 ? 1 : 2) << overlap;
  }
}

// The parallel stages write only their own slots: one stripe or seven give
// the same results, the final stage refining several kept results at once.
TEST(DetectThreads, OneOrSevenStripesGiveTheSameResults) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  const std::vector<ScenePose> poses = {{120.3, 110.6, 25, 1.03}, {330.8, 120.2, -17, 0.97}, {520.1, 300.9, 140, 1},
                                        {220.5, 350.4, -95, 1.05}};
  const cv::Mat img = patterndraw::patternScene(kScene, tmpl(), poses);
  std::vector<cv::Vec4f> found[2];
  std::vector<float> scores[2];
  int n[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    PeakPackSettings s;
    s.angle = 180;
    s.scale = 10;
    s.threadNum = k == 0 ? 1 : 7;
    PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x23);
    n[k] = detectPeakPatterns(img, *d, &found[k], &scores[k], nullptr, pack, 4);
  }
  // Three or more results are needed for several of them to be refined side by side; fewer would
  // make the comparison say little.
  EXPECT_GE(n[0], 3);
  EXPECT_EQ(n[0], n[1]);
  // Exact and in order: even a change in the last bit, or two results swapped, counts as a
  // difference.
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(scores[0], scores[1]);
}

// ---------------------------------------------------------------------------
// Entry checks and edge cases

TEST(DetectEdges, RefusedInputsGiveZeroAndTouchNothing) {
  // Every row is searched with outputs that already hold values, so that both a wrong return and a
  // stray write are noticed. A refusal must also leave a report.
  const auto& d = trained();
  ASSERT_TRUE(d);
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), tmpl(), {{100, 80, 0, 1}});
  PeakPatternDescriptor empty;
  // A reference to the shared descriptor, not a copy, so whatever a row changes in it must be put
  // back before the next one.
  PeakPatternDescriptor& full = *d;
  struct Row {
    const char* what;
    cv::Mat img;
    PeakPatternDescriptor* desc;
    int maxCount;
    bool dropOri;
  };
  const Row rows[] = {
      {"descriptor without peaks", scene, &empty, 1, false},
      {"empty image", cv::Mat(), &full, 1, false},
      {"3 x 3 image", cv::Mat(3, 3, CV_8UC1, cv::Scalar(60)), &full, 1, false},
      {"7 x 7 image", cv::Mat(7, 7, CV_8UC1, cv::Scalar(60)), &full, 1, false},
      {"maxCount 0", scene, &full, 0, false},
      {"maxCount -3", scene, &full, -3, false},
      {"no full-resolution descriptor", scene, &full, 1, true},
      {"colour image", cv::Mat(100, 100, CV_8UC3, cv::Scalar(60, 60, 60)), &full, 1, false},
  };
  for (const Row& r : rows) {
    // This row only applies where the scaled image falls below 4 pixels. At level 0.5 the side is
    // floor(3.5) = 3 and the row runs; at 0.6 it is floor(4.2) = 4 and the row is skipped. The
    // std::string makes this a comparison of text instead of pointers.
    if (r.what == std::string("7 x 7 image") && std::floor(7 * d->sLevel) >= 4) continue;
    // Held here and restored at the end of the loop body. The checks in between are EXPECT, not
    // ASSERT, because a fatal failure would return early and leave later tests without the
    // full-resolution descriptor.
    std::shared_ptr<PeakPatternDescriptor> ori = r.desc->oriDescPtr;
    if (r.dropOri) r.desc->oriDescPtr.reset();
    PeakPatternParamPack pack = makeDefaultPeakPack(d.get());
    std::vector<cv::Vec4f> poses{cv::Vec4f(1, 2, 3, 4)};
    std::vector<float> scores{7.f};
    cv::Mat cand(1, 1, CV_32FC3, cv::Scalar(5, 5, 5));
    // A new capture for each row, so that a report from an earlier row cannot satisfy the check.
    ReportCapture reports;
    EXPECT_EQ(detectPeakPatterns(r.img, *r.desc, &poses, &scores, &cand, pack, r.maxCount), 0) << r.what;
    EXPECT_FALSE(reports.empty()) << r.what;
    EXPECT_EQ(poses.size(), 1u) << r.what;
    EXPECT_EQ(poses[0], cv::Vec4f(1, 2, 3, 4)) << r.what;
    EXPECT_EQ(scores, std::vector<float>{7.f}) << r.what;
    EXPECT_EQ(cand.cols, 1) << r.what;
    // The single-result call has no count to pass, so the rows about maxCount do not apply to it.
    if (r.maxCount == 1) {
      cv::Vec4f pose(9, 9, 9, 9);
      EXPECT_EQ(detectPeakPattern(r.img, *r.desc, pose, nullptr, pack), 0.f) << r.what;
      EXPECT_EQ(pose, cv::Vec4f(9, 9, 9, 9)) << r.what;
    }
    r.desc->oriDescPtr = ori;
  }
  ReportCapture reports;
  PeakPatternParamPack pack = makeDefaultPeakPack(d.get());
  // All outputs may be null as well, and the refusal still returns 0.
  EXPECT_EQ(detectPeakPatterns(cv::Mat(), *d, nullptr, nullptr, nullptr, pack, 1), 0);
  // The report carries the text of the failed condition, so rewording that condition in the
  // matcher means changing this string too.
  EXPECT_TRUE(reports.contains("!img.empty() && templateDesc.pcount > 0"));
}

TEST(DetectEdges, MaskOfAnotherSizeIsRefusedAndAnEmptyMaskIsNone) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  const ScenePose p{150.4, 120.3, 4, 1};
  const cv::Mat img = patterndraw::patternScene(cv::Size(300, 240), tmpl(), {p});
  PeakPatternParamPack pack = makeDefaultPeakPack(d.get());
  const cv::Mat wrong(100, 100, CV_8UC1, cv::Scalar(255));
  ReportCapture reports;
  std::vector<float> scores;
  EXPECT_EQ(detectPeakPatterns(img, *d, nullptr, &scores, nullptr, pack, 1, &wrong), 0);
  EXPECT_TRUE(reports.contains("mask->size() == img.size()"));
  EXPECT_TRUE(scores.empty());

  cv::Vec4f a, b;
  // A matrix without data, passed by a valid pointer, must act like a null pointer: same score,
  // same pose, to the bit.
  const cv::Mat none;
  const float sa = detectPeakPattern(img, *d, a, nullptr, pack, nullptr);
  const float sb = detectPeakPattern(img, *d, b, nullptr, pack, &none);
  EXPECT_GT(sa, 0.f);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(a, b);
  // A mask that excludes the instance hides it.
  cv::Mat away(img.size(), CV_8UC1, cv::Scalar(0));
  // Only the top left 60 x 60 pixels remain open, while the instance lies at (150.4, 120.3).
  away(cv::Rect(0, 0, 60, 60)).setTo(255);
  EXPECT_EQ(detectPeakPattern(img, *d, b, nullptr, pack, &away), 0.f);
}

// A search that ran and found nothing differs from a refused one: the pose vector is resized to
// zero and the candidate map is written, whereas a refusal leaves both as they were.
TEST(DetectEdges, AMissStillClosesTheCandidateMap) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  const cv::Mat blank(150, 200, CV_8UC1, cv::Scalar(60));
  PeakPatternParamPack pack = makeDefaultPeakPack(d.get());
  cv::Mat cand;
  std::vector<cv::Vec4f> poses{cv::Vec4f(1, 1, 1, 1)};
  EXPECT_EQ(detectPeakPatterns(blank, *d, &poses, nullptr, &cand, pack, 2), 0);
  EXPECT_TRUE(poses.empty());  // resized to the count
  ASSERT_EQ(cand.type(), CV_32FC3);
  // With no candidates only the two closing elements are left: the origin and the image's width
  // and height, each with FLT_MAX as third value.
  ASSERT_EQ(cand.cols, 2);
  EXPECT_EQ(cand.at<cv::Vec3f>(0, 0), cv::Vec3f(0, 0, FLT_MAX));
  EXPECT_EQ(cand.at<cv::Vec3f>(0, 1), cv::Vec3f(200, 150, FLT_MAX));

  // An image smaller than the template is searched and finds nothing; the
  // candidate map may list weak candidates before the closing elements.
  const cv::Mat small = patterndraw::patternScene(cv::Size(40, 30), tmpl(), {{20, 15, 0, 1}});
  std::vector<float> scores{3.f};
  EXPECT_EQ(detectPeakPatterns(small, *d, nullptr, &scores, &cand, pack, 1), 0);
  // Scores are appended, so a miss adds nothing and the earlier entry stays.
  EXPECT_EQ(scores, std::vector<float>{3.f});
  ASSERT_GE(cand.cols, 2);
  EXPECT_EQ(cand.at<cv::Vec3f>(0, cand.cols - 1), cv::Vec3f(40, 30, FLT_MAX));
}

TEST(DetectEdges, FixedAngleAndTheHalfTurn) {
  const auto& d = trained();
  ASSERT_TRUE(d);
  PeakPackSettings s;
  // With no angle or scale range the pose has to come back as exactly 0 and 1, with no tolerance;
  // only the position is refined.
  s.angle = 0;
  s.scale = 0;
  PeakPatternParamPack pack = makePeakPack(s, d.get(), 0x23);
  const ScenePose p{210.35, 160.8, 0, 1};
  cv::Vec4f pose;
  EXPECT_GE(detectPeakPattern(patterndraw::patternScene(cv::Size(420, 320), tmpl(), {p}), *d, pose, nullptr, pack), 85.f);
  EXPECT_EQ(pose[2], 0.f);
  EXPECT_EQ(pose[3], 1.f);
  EXPECT_LE(posError(pose, p), 0.05);

  // Angles on both sides of the half turn, where the same direction can be written with either
  // sign: 179.6 and -180.4 are one angle. The result is therefore compared through angleDiff and
  // not by plain subtraction.
  for (double a : {178.0, -179.0, 179.6}) {
    const ScenePose q{200.6, 150.2, a, 1};
    PeakPatternParamPack full = circlePack(0x23);
    EXPECT_GE(detectPeakPattern(patterndraw::patternScene(cv::Size(400, 300), tmpl(), {q}), *d, pose, nullptr, full), 85.f);
    EXPECT_LE(std::abs(angleDiff(pose[2], a)), 0.1) << a;
    EXPECT_LE(posError(pose, q), 0.05) << a;
  }
}

// A view into a larger image: positions are those of the view, whatever
// sub-pixel offset its scaled working image has.
TEST(DetectEdges, ViewInputKeepsItsOwnCoordinates) {
  // The pointer is copied, not bound by reference, so that replacing it below leaves the shared
  // descriptor as it is.
  PeakPatternDescriptorPtr d = trained();
  ASSERT_TRUE(d);
  if (d->sLevel == 1) {  // a larger template is searched at a reduced scale
    d = train(patterndraw::patternTemplate(cv::Size(160, 120), 1.2, kGround));
    ASSERT_TRUE(d);
  }
  ASSERT_NE(d->sLevel, 1.0);
  const ScenePose p{300.37, 240.61, 6.5, 1};
  // The scene must show the template the descriptor was trained from; a width above 100 tells that
  // the larger one was taken.
  const cv::Mat t = d->oriDescPtr->w > 100 ? patterndraw::patternTemplate(cv::Size(160, 120), 1.2, kGround) : tmpl();
  const cv::Mat img = patterndraw::patternScene(cv::Size(600, 480), t, {p});
  // The view origin whose working image lies farthest off the pixel grid.
  cv::Point best(1, 1);
  // Below any offset that can count, so the first view with an offset of 0 or more is accepted.
  float bestOff = -1;
  PeakPatternParamPack pack0 = makeDefaultPeakPack(d.get(), 0x11);
  for (int k = 1; k <= 9; ++k) {
    OptData probe;
    // Views start at (1, 1) to (9, 9) and end at 509 x 429 at most, inside the 600 x 480 image.
    const cv::Mat view = img(cv::Rect(k, k, 500, 420));
    prepareSearchData(probe, view, *d, pack0, nullptr);
    if (probe.offset.x > bestOff) {
      bestOff = probe.offset.x;
      best = cv::Point(k, k);
    }
  }
  // In input pixels the chosen view must be at least 0.4 off the grid. An offset left out of the
  // result would then exceed the 0.2 allowed for 0x11 below, and by far the 0.02 for 0x23.
  ASSERT_GE(bestOff / d->sLevel, 0.4);
  const cv::Mat view = img(cv::Rect(best.x, best.y, 500, 420));
  for (int code : {0x11, 0x23}) {
    PeakPatternParamPack pw = makeDefaultPeakPack(d.get(), code), pf = pw;
    cv::Vec4f pv, pfull;
    cv::Mat cv_, cf;
    ASSERT_GT(detectPeakPattern(view, *d, pv, &cv_, pw), 0.f);
    ASSERT_GT(detectPeakPattern(img, *d, pfull, &cf, pf), 0.f);
    // The view's origin is added to bring its pose into the coordinates of the full image. The
    // unrefined code gets the wider limit, as its pose stays on the candidate grid.
    EXPECT_NEAR(pv[0] + best.x, pfull[0], code == 0x11 ? 0.2 : 0.02) << code;
    EXPECT_NEAR(pv[1] + best.y, pfull[1], code == 0x11 ? 0.2 : 0.02) << code;
    EXPECT_NEAR(pv[0] + best.x, p.x, code == 0x11 ? 0.5 : 0.05) << code;
  }
}

// Strict mode scores the refined pose again at full resolution and reports
// that score; the pose is the one of the default mode.
TEST(DetectEdges, StrictModeReportsTheFullResolutionScore) {
  // The same scene is searched in both modes; the score may differ, but the pose may move by no
  // more than a thousandth of a pixel.
  const auto& d = trained();
  ASSERT_TRUE(d);
  const ScenePose p{250.4, 190.3, 33, 1.02};
  const cv::Mat img = patterndraw::patternScene(cv::Size(500, 380), tmpl(), {p});
  PeakPackSettings s;
  s.angle = 45;
  s.scale = 5;
  PeakPatternParamPack loose = makePeakPack(s, d.get(), 0x23);
  // Set after the first pack was made, so the two packs differ in this one setting.
  s.strictScore = true;
  PeakPatternParamPack strict = makePeakPack(s, d.get(), 0x23);
  cv::Vec4f a, b;
  cv::Mat cand;
  EXPECT_GE(detectPeakPattern(img, *d, a, nullptr, loose), 85.f);
  EXPECT_GE(detectPeakPattern(img, *d, b, &cand, strict), 85.f);
  EXPECT_LE(posError(b, p), 0.05);
  EXPECT_NEAR(a[0], b[0], 1e-3);
  EXPECT_NEAR(a[1], b[1], 1e-3);
  // The candidate map lists the finalised results and the two closing ones.
  ASSERT_GE(cand.cols, 3);
  EXPECT_EQ(cand.at<cv::Vec3f>(0, cand.cols - 1), cv::Vec3f(500, 380, FLT_MAX));
}
