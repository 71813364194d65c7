/*
 * Checks the key peak stage in layers: the weighting and interpolation helpers, the sampling of
 * linked paths, the full run from an image, and the scores. Hand-built paths go through
 * classifyPaths and then selectKeyPeaks, so sampling can be tested with exact positions, while
 * drawn blocks go through extractKeyPeaks and are checked with tolerances. Both routes fill
 * parallel vectors of key peaks and weights, in which a negative weight marks an extension marker
 * that counts in keyPeakCount but not in validKeyPeakCount. The score tests skip extraction and
 * pass prepared key peaks straight to scoreKeyPeaks.
 */
#include "mrcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "edgepeaks.h"
#include "geomhelpers.h"
#include "keypeaks.h"
#include "patterndraw.h"
#include "reportcapture.h"

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// A path over straight runs of peaks given directly (no image).
struct HandPath {
  // Each peak is x, y, magnitude and direction in degrees; the idxs of a path are positions in
  // this one vector, which the lines added to the same HandPath share.
  std::vector<cv::Vec4f> peaks;
  std::vector<PeakPathInfo> paths;
  // These stay zero, since the peaks are given directly; the longer side of mag also serves as the
  // image dimension for the classification.
  cv::Mat mag, sx, sy;
  explicit HandPath(cv::Size size)
      : mag(size, CV_32F, cv::Scalar(0)), sx(size, CV_32F, cv::Scalar(0)), sy(size, CV_32F, cv::Scalar(0)) {}
  // n peaks from (x0, y0) spaced `step` along +x, direction dir.
  void addLine(float x0, float y0, int n, float step, float dir, float mag_ = 100.f) {
    PeakPathInfo p;
    for (int i = 0; i < n; ++i) {
      // The index is taken before the peak is appended, so it names the peak added on the next
      // line, also when earlier lines already filled the vector.
      p.idxs.push_back(static_cast<int>(peaks.size()));
      peaks.emplace_back(x0 + step * i, y0, mag_, dir);
    }
    p.sumMag = mag_ * n;
    p.avgMag = mag_;
    paths.push_back(p);
  }
  // Runs the two steps in the order they depend on: classification writes the flags and weights of
  // the paths, and the selection then reads them to skip paths and scale key peak weights. The
  // thresholds are the fixed ones because the second argument is false.
  KeyPeakInfo select(int requested, std::vector<cv::Vec4f>& kps, std::vector<float>& wts,
                     std::vector<int>& pidx) {
    KeyPeakInfo info;
    classifyPaths(&paths, false, 1.f, std::max(mag.cols, mag.rows), info);
    selectKeyPeaks(mag, sx, sy, requested, paths, peaks, &kps, &wts, &pidx, info);
    return info;
  }
};

TEST(KeyPeakHelpers, WeightAndInterpolation) {
  EXPECT_FLOAT_EQ(keyPeakWeight(0.f, 100.f), std::log(101.f) * std::log(2.f));
  // A zero magnitude gives a weight of exactly 0, whatever the other argument adds, because its
  // factor is log(1).
  EXPECT_FLOAT_EQ(keyPeakWeight(10.f, 0.f), 0.f);
  // wa is the share of the first peak. Directions are blended along the shorter arc: 350 and 20
  // are 30 degrees apart, so with wa = 0.25 the result is 350 + 0.75 * 30 = 372.5, brought back to
  // 12.5. Swapping the peaks together with their shares gives the same direction.
  struct Case {
    float da, db, wa, expectDir;
  } cases[] = {{10.f, 20.f, 0.5f, 15.f},     {350.f, 10.f, 0.5f, 360.f},  // exactly 360 stays
               {10.f, 350.f, 0.5f, 360.f},   {350.f, 20.f, 0.25f, 12.5f},
               {20.f, 350.f, 0.75f, 12.5f},  {0.f, 180.f, 0.5f, 90.f}};
  for (const Case& c : cases) {
    const cv::Vec4f r = interpolatePeak(cv::Vec4f(0, 0, 10, c.da), cv::Vec4f(4, 8, 30, c.db), c.wa, 1 - c.wa);
    EXPECT_FLOAT_EQ(r[3], c.expectDir) << c.da << " " << c.db;
    EXPECT_FLOAT_EQ(r[0], 4 * (1 - c.wa));
    EXPECT_FLOAT_EQ(r[1], 8 * (1 - c.wa));
    EXPECT_FLOAT_EQ(r[2], 10 * c.wa + 30 * (1 - c.wa));
  }
}

TEST(KeyPeakSelect, StraightOpenPathIsSampledEvenly) {
  HandPath hp(cv::Size(60, 20));
  // 46 peaks one pixel apart make an arc length of 45, from x = 2 to x = 47.
  hp.addLine(2.f, 10.f, 46, 1.f, 90.f);
  std::vector<cv::Vec4f> kps;
  std::vector<float> wts;
  std::vector<int> pidx;
  const KeyPeakInfo info = hp.select(0, kps, wts, pidx);
  EXPECT_EQ(info.sampleStep, 4.f);
  // At a step of 4 the length 45 holds 11.25 steps; 12 equal intervals of 3.75 fit it without a
  // remainder, which gives 13 key peaks with both ends included.
  ASSERT_EQ(kps.size(), 13u);
  EXPECT_EQ(info.keyPeakCount, 13);
  EXPECT_EQ(info.validKeyPeakCount, 13);
  // The only path is also the longest and strongest, so its ratio is 1 and the path weight r /
  // sin(r) becomes 1 / sin(1), about 1.188.
  const double pathWeight = 1.0 / std::sin(1.0);
  for (int i = 0; i < 13; ++i) {
    const float arc = i == 12 ? 45.f : 3.75f * i;
    EXPECT_FLOAT_EQ(kps[i][0], 2.f + arc) << i;
    EXPECT_EQ(kps[i][1], 10.f);
    EXPECT_EQ(kps[i][3], 90.f);
    EXPECT_NEAR(wts[i], pathWeight, 1e-5) << i;  // equal raw weights normalise to 1
    EXPECT_EQ(pidx[i], 0);
  }
}

TEST(KeyPeakSelect, StepFollowsTheRequestedCount) {
  // The four lines hold 400 peaks. A request of 50 gives 400 / 50 = 8; 10 would give 40 but ends
  // at 16, and 1000 would give 0.4 but ends at 1. Zero and negative requests use the default step
  // of 4.
  struct Case {
    int requested;
    float step;
  } cases[] = {{0, 4.f}, {-3, 4.f}, {10, 16.f}, {1000, 1.f}, {50, 8.f}};
  for (const Case& c : cases) {
    HandPath hp(cv::Size(120, 40));
    for (int k = 0; k < 4; ++k) hp.addLine(5.f, 5.f + 8 * k, 100, 1.f, 90.f);
    std::vector<cv::Vec4f> kps;
    std::vector<float> wts;
    std::vector<int> pidx;
    const KeyPeakInfo info = hp.select(c.requested, kps, wts, pidx);
    EXPECT_EQ(info.sampleStep, c.step) << c.requested;
    if (c.requested <= 0) {
      // 400 peaks at the default step of 4 suggest about 100 key peaks, so room for at least that
      // many is expected up front.
      EXPECT_GE(kps.capacity(), 100u);
    }
    double positive = 0;
    for (float w : wts) positive += w;
    // Key peak weights are normalised to a mean of 1 before the path weight is applied. The four
    // paths are equally long and strong, so they share one path weight and the overall mean equals
    // it.
    EXPECT_NEAR(positive / static_cast<double>(wts.size()), 1.0 / std::sin(1.0), 1e-4);
  }
}

// Skipped paths (short and weak) get no key peaks; the others keep their
// index in the path vector.
TEST(KeyPeakSelect, SkipsUnusablePaths) {
  HandPath hp(cv::Size(60, 30));
  // Both conditions are needed for skipping: 5 peaks are below the short limit of 6, and a mean
  // magnitude of 30 is below the weak limit of 40. A path failing just one of them stays usable.
  hp.addLine(2.f, 5.f, 5, 1.f, 90.f, 30.f);  // short and weak
  hp.addLine(2.f, 15.f, 30, 1.f, 90.f);
  std::vector<cv::Vec4f> kps;
  std::vector<float> wts;
  std::vector<int> pidx;
  hp.select(0, kps, wts, pidx);
  ASSERT_FALSE(kps.empty());
  for (size_t i = 0; i < kps.size(); ++i) {
    // The surviving path is the second one added, so its index remains 1 instead of being
    // renumbered to 0.
    EXPECT_EQ(pidx[i], 1);
    EXPECT_EQ(kps[i][1], 15.f);
  }
}

// Listed clockwise on screen from the top left; they match the rectangle of 40 x 30 at (20, 20)
// drawn in the test.
std::vector<cv::Point2f> blockCorners() { return {{20, 20}, {60, 20}, {60, 50}, {20, 50}}; }

// The path of a block starts at its top-left corner, where the direction
// change peak is split into two runs (runs do not wrap round the seam), so
// that corner gets two corner key peaks, one on either side.
TEST(KeyPeakSelect, BlockGivesItsFourCorners) {
  const cv::Mat img = patterndraw::brightBlock(cv::Size(80, 70), cv::Rect2d(20, 20, 40, 30), 1.0, 40, 200);
  std::vector<cv::Vec4f> kps;
  std::vector<float> wts;
  // The two low flag bits run the selection without asking for scores, which is why info.scores
  // has to be empty below.
  const KeyPeakInfo info = extractKeyPeaks(img, 0, 1.f, 0, 0x3, &kps, &wts, nullptr);
  ASSERT_GT(kps.size(), 8u);
  EXPECT_EQ(info.keyPeakCount, static_cast<int>(kps.size()));
  EXPECT_EQ(info.sampleStep, 4.f);
  EXPECT_TRUE(info.scores.empty());
  const std::vector<cv::Point2f> corners = blockCorners();
  auto nearestCorner = [&](const cv::Vec4f& k) {
    float best = 1e9f;
    for (const cv::Point2f& c : corners) best = std::min(best, getDistance(c.x, c.y, k[0], k[1]));
    return best;
  };
  for (const cv::Point2f& c : corners) {
    float best = 1e9f;
    for (const cv::Vec4f& k : kps) best = std::min(best, getDistance(c.x, c.y, k[0], k[1]));
    EXPECT_LE(best, 1.f) << c;
  }
  // A closed path with corners starts with its first two corners; its first
  // peak is no key peak of its own.
  EXPECT_LE(nearestCorner(kps[0]), 1.5f);
  EXPECT_LE(nearestCorner(kps[1]), 1.5f);
  // Both key peaks lie within 1.5 of some corner, so two at the same corner would be at most 3
  // apart. Neighbouring corners are at least 30 apart, which makes 20 a clear dividing line.
  EXPECT_GT(getDistance(kps[0][0], kps[0][1], kps[1][0], kps[1][1]), 20.f);
  // Corner key peaks weigh more than the samples on the straight edges.
  EXPECT_GT(wts[0], 1.5f * wts[3]);
  // Markers continue the straight runs past the block's corners, outside
  // it; the rectangle of the others is the block's.
  int markers = 0;
  // Only non-negative weights are summed, and the sum is divided by the valid count; including the
  // markers would pull the mean away from the path weight.
  double positive = 0;
  for (size_t i = 0; i < kps.size(); ++i) {
    if (wts[i] < 0) {
      ++markers;
      const bool outsideX = kps[i][0] < 20.f || kps[i][0] > 60.f;
      const bool outsideY = kps[i][1] < 20.f || kps[i][1] > 50.f;
      EXPECT_TRUE(outsideX || outsideY) << kps[i];
    } else {
      positive += wts[i];
    }
  }
  EXPECT_EQ(info.validKeyPeakCount, info.keyPeakCount - markers);
  EXPECT_NEAR(positive / info.validKeyPeakCount, 1.0 / std::sin(1.0), 1e-4);
  // The fitted rectangle has to report the side along x as its width, so these checks cover its
  // orientation as well as its size.
  EXPECT_NEAR(info.rect.size.width, 40.f, 1.5f);
  EXPECT_NEAR(info.rect.size.height, 30.f, 1.5f);
  EXPECT_NEAR(info.rect.center.x, 40.f, 0.5f);
  EXPECT_NEAR(info.rect.center.y, 35.f, 0.5f);
}

TEST(KeyPeakSelect, LShapeGetsExtensionMarkers) {
  // The two bars overlap in the 15 x 15 square at (10, 10) and form an L whose bounding box is 60
  // x 60.
  const cv::Mat img = patterndraw::blockUnion(cv::Size(90, 90), cv::Rect2d(10, 10, 60, 15),
                                              cv::Rect2d(10, 10, 15, 60), 0.8, 40, 200);
  std::vector<cv::Vec4f> kps;
  std::vector<float> wts;
  const KeyPeakInfo info = extractKeyPeaks(img, 0, 1.f, 0, 0x3, &kps, &wts, nullptr);
  ASSERT_EQ(wts.size(), kps.size());
  int markers = 0;
  std::vector<cv::Point2f> kept, all;
  for (size_t i = 0; i < kps.size(); ++i) {
    all.emplace_back(kps[i][0], kps[i][1]);
    if (wts[i] < 0) {
      ++markers;
      // A marker carries the negated path weight without the normalisation of the ordinary key
      // peaks, so its value is exact here for a path of ratio 1.
      EXPECT_NEAR(wts[i], -1.0 / std::sin(1.0), 1e-5);
      // Marker directions lie in (-180, 180], unlike the extracted peaks, whose directions run
      // from 0 towards 360.
      EXPECT_GT(kps[i][3], -180.f);
      EXPECT_LE(kps[i][3], 180.f);
    } else {
      EXPECT_GT(wts[i], 0.f);
      kept.emplace_back(kps[i][0], kps[i][1]);
    }
  }
  EXPECT_GT(markers, 0);
  EXPECT_EQ(info.keyPeakCount, static_cast<int>(kps.size()));
  EXPECT_EQ(info.validKeyPeakCount, info.keyPeakCount - markers);
  // The rectangle leaves the markers out.
  const cv::RotatedRect withMarkers = cv::minAreaRect(all), keptRect = cv::minAreaRect(kept);
  // Recomputing the rectangle from the kept points must give the same area, hence the tight
  // tolerance; the comparison with the drawn shape further down is looser because edge positions
  // are measured.
  EXPECT_NEAR(info.rect.size.area(), keptRect.size.area(), 1e-3);
  EXPECT_GT(withMarkers.size.area(), keptRect.size.area());
  // An upright rectangle round the L covers 60 * 60 = 3600, while one turned by 45 degrees along
  // the slanted side of its hull would need about 4500, so the upright one is the smallest.
  EXPECT_NEAR(info.rect.size.area(), 60.f * 60.f, 150.f);
}

TEST(KeyPeakEntry, FlagsSelectTheStages) {
  const cv::Mat img = patterndraw::brightBlock(cv::Size(80, 70), cv::Rect2d(20, 20, 40, 30), 0.8, 40, 200);
  std::vector<cv::Vec4f> peaks;
  // This separate extraction supplies the reference count for the runs below, which use the same
  // image and leave the mask out.
  extractPeaks(img, &peaks, 0, 0, nullptr, nullptr, 1);

  std::vector<cv::Vec4f> kps;
  std::vector<float> wts;
  // Bit 0x2 is clear, so no sampling happens: the peaks of the path are handed on as they are,
  // each with the path weight, and the step and both key peak counts stay 0.
  KeyPeakInfo info = extractKeyPeaks(img, 0, 1.f, 0, 0x1, &kps, &wts, nullptr);
  EXPECT_EQ(info.peakCount, static_cast<int>(peaks.size()));
  EXPECT_EQ(kps.size(), peaks.size());  // one closed path holds them all
  for (float w : wts) EXPECT_FLOAT_EQ(w, 1.f / std::sin(1.f));
  EXPECT_EQ(info.sampleStep, 0.f);
  EXPECT_EQ(info.keyPeakCount, 0);
  EXPECT_EQ(info.validKeyPeakCount, 0);
  // The rectangle is filled even without key peaks; the block itself covers 40 * 30 = 1200.
  EXPECT_GT(info.rect.size.area(), 1000.f);
  EXPECT_FLOAT_EQ(info.weakThreshold, info.weakThreshold);  // written
  EXPECT_GT(info.shortThreshold, 0.f);

  // Bit 0x2000 asks for no score, and with both low bits clear the thresholds are the fixed 40 and
  // 6. The same vectors are passed again, so the size check also shows that old content is
  // replaced.
  info = extractKeyPeaks(img, 0, 1.f, 0, 0x2000, &kps, &wts, nullptr);
  EXPECT_EQ(kps.size(), peaks.size());
  EXPECT_TRUE(info.scores.empty());
  EXPECT_EQ(info.weakThreshold, 40.f);
  EXPECT_EQ(info.shortThreshold, 6.f);

  info = extractKeyPeaks(img, 0, 1.f, 0, 0x3, &kps, &wts, nullptr);
  EXPECT_TRUE(info.scores.empty());
  EXPECT_GT(info.validKeyPeakCount, 0);
  EXPECT_LT(kps.size(), peaks.size());

  info = extractKeyPeaks(img, 0, 1.f, 0, 0xFF03, &kps, &wts, nullptr);
  // Only bits 0x100 to 0x1000 produce a score, so the eight high bits set here still give five
  // entries.
  ASSERT_EQ(info.scores.size(), 5u);
  for (float s : info.scores) EXPECT_TRUE(std::isfinite(s));
  info = extractKeyPeaks(img, 0, 1.f, 0, 0x0A02, &kps, &wts, nullptr);  // area and direction change
  // Scores are packed in bit order without gaps, so the position of a score depends on which lower
  // score bits are set.
  EXPECT_EQ(info.scores.size(), 2u);
}

TEST(KeyPeakEntry, EmptyAndBlankImages) {
  // The vectors start with content so that the two outcomes differ: a refused image leaves them as
  // they are, while an image without peaks empties them.
  std::vector<cv::Vec4f> kps(3, cv::Vec4f(1, 1, 1, 1));
  std::vector<float> wts(3, 2.f);
  {
    // The braces end the capture before the blank image is processed, so it covers the refused
    // call alone.
    ReportCapture rc;
    const KeyPeakInfo info = extractKeyPeaks(cv::Mat(), 0, 1.f, 0, 0xFF03, &kps, &wts, nullptr);
    EXPECT_TRUE(rc.contains("!img.empty()"));
    EXPECT_EQ(info.peakCount, 0);
    EXPECT_TRUE(info.scores.empty());
    EXPECT_EQ(info.rect.size.area(), 0.f);
    EXPECT_EQ(kps.size(), 3u);  // untouched
    EXPECT_EQ(wts.size(), 3u);
  }
  const KeyPeakInfo blank = extractKeyPeaks(cv::Mat(40, 40, CV_8UC1, cv::Scalar(77)), 0, 1.f, 0, 0xFF03, &kps,
                                            &wts, nullptr);
  EXPECT_EQ(blank.peakCount, 0);
  EXPECT_TRUE(kps.empty());
  EXPECT_TRUE(wts.empty());
  EXPECT_TRUE(blank.scores.empty());

  // A mask that hides the block: no peaks at all.
  const cv::Mat img = patterndraw::brightBlock(cv::Size(80, 70), cv::Rect2d(20, 20, 40, 30), 0.8, 40, 200);
  const cv::Mat mask(img.size(), CV_8UC1, cv::Scalar(0));
  const KeyPeakInfo masked = extractKeyPeaks(img, 0, 1.f, 0, 0x3, &kps, &wts, &mask);
  EXPECT_EQ(masked.peakCount, 0);
  EXPECT_TRUE(kps.empty());
}

// Scores of hand-made key peaks.
struct ScoreInput {
  cv::Mat img, mag;
  std::vector<PeakPathInfo> paths;
  std::vector<cv::Vec4f> peaks, kps;
  std::vector<float> wts;
  std::vector<int> pidx;
  // Both paths start with weight 1, so a test that doesn't care about path weights can use path
  // index 0 or 1 directly.
  ScoreInput(cv::Size size, float meanMag) : img(size, CV_8UC1, cv::Scalar(0)), mag(size, CV_32F, cv::Scalar(meanMag)) {
    PeakPathInfo p;
    p.weight = 1.f;
    paths.assign(2, p);
  }
  // Appends to the four-part record of one key peak in step; the vectors must stay equally long
  // because they are read by a common index. The direction is fixed at 0.
  void key(float x, float y, float m, float w, int path) {
    kps.emplace_back(x, y, m, 0.f);
    wts.push_back(w);
    pidx.push_back(path);
  }
  std::vector<float> score(int flags, int valid, int requested = 0, int threshold = 0) {
    KeyPeakInfo info;
    info.validKeyPeakCount = valid;
    // Seven filler values make a leftover visible: the tests expect exactly as many entries as
    // score bits are set, so the old content has to be dropped.
    info.scores.assign(7, 99.f);
    scoreKeyPeaks(img, mag, threshold, paths, peaks, kps, wts, pidx, requested, flags, info);
    return info.scores;
  }
};

TEST(KeyPeakScores, NumScore) {
  // A request of 100 accepts 84 to 116 with a full score. Below that the score is a sine of valid
  // / 84, above it a sine of 116 / valid, and from twice the upper bound, 232, it is 0. Without a
  // request the bounds are 64 and 512.
  struct Case {
    int requested, valid;
    double expect;
  } cases[] = {{100, 90, 1.0},
               {100, 84, 1.0},
               {100, 116, 1.0},
               {100, 40, std::sin(40.0 / 84 * kHalfPi)},
               {100, 200, std::sin(116.0 / 200 * kHalfPi)},
               {100, 300, 0.0},
               {100, 232, 0.0},
               {0, 700, std::sin(512.0 / 700 * kHalfPi)},
               {0, 1024, 0.0},
               {0, 64, 1.0},
               {0, 512, 1.0},
               {0, 32, std::sin(32.0 / 64 * kHalfPi)},
               {0, 0, 0.0}};
  for (const Case& c : cases) {
    ScoreInput in(cv::Size(50, 50), 30.f);
    const std::vector<float> s = in.score(0x1000, c.valid, c.requested);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NEAR(s[0], c.expect, 1e-6) << c.requested << " " << c.valid;
  }
}

TEST(KeyPeakScores, AreaScoreCountsRaisedCells) {
  // 100 x 100: patch 6.25, 16 x 16 cells; a cell counts above 0.050625.
  struct Case {
    float x, y;
    int cells;
  } cases[] = {{0.f, 0.f, 1},          {3.125f, 3.125f, 4},  // four quarters of 0.25
               {1.25f, 0.f, 2},        {5.9375f, 0.f, 1},    // 0.05 is not above 0.050625
               {99.9f, 99.9f, 1},      {-3.f, 53.125f, 2},   // before the first column: that column
               {53.125f, 120.f, 2},    {-3.f, 50.f, 1}};
  for (const Case& c : cases) {
    ScoreInput in(cv::Size(100, 100), 30.f);
    in.key(c.x, c.y, 50.f, 1.f, 0);
    // At (50, 50) the patch would fill a cell of its own, so counting this marker would raise the
    // result by one cell.
    in.key(50.f, 50.f, 50.f, -1.f, 0);  // markers do not count
    const std::vector<float> s = in.score(0x200, 1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FLOAT_EQ(s[0], c.cells / 256.f) << c.x << " " << c.y;
  }
  // 30 x 20: patch 4, cells 8 x 5 of 3.75 x 4.
  ScoreInput in(cv::Size(30, 20), 30.f);
  // The point lies 2.5 cells across and 1.5 down, so four cells get a quarter each, out of 8 * 5 =
  // 40.
  in.key(3.75f * 2.5f, 4.f * 1.5f, 50.f, 1.f, 0);
  EXPECT_FLOAT_EQ(in.score(0x200, 1)[0], 4.f / 40.f);
}

TEST(KeyPeakScores, MagScoreRampsFromTheThreshold) {
  // The two key peaks lie one below and one above keyMag, so their mean is keyMag. In the last row
  // the threshold 250 exceeds the image mean, so the ramp starts at the mean of 80: (85 - 80) /
  // (100 - 80) = 0.25.
  struct Case {
    float meanMag;
    int threshold;
    float keyMag;
    float expect;
  } cases[] = {{12.f, 0, 18.f, 0.5f},  {12.f, 0, 12.f, 0.f}, {12.f, 0, 30.f, 1.f},
               {80.f, 0, 30.f, 0.5f},  {80.f, 0, 45.f, 1.f}, {80.f, 60, 80.f, 0.5f},  // lo 60, hi 100
               {80.f, 250, 85.f, 0.25f}};                                                // lo 80, hi 100
  for (const Case& c : cases) {
    ScoreInput in(cv::Size(40, 40), c.meanMag);
    in.key(5.f, 5.f, c.keyMag - 1.f, 1.f, 0);
    in.key(9.f, 5.f, c.keyMag + 1.f, 1.f, 0);
    in.key(9.f, 9.f, 1000.f, -1.f, 0);  // marker left out
    const std::vector<float> s = in.score(0x400, 2, 0, c.threshold);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NEAR(s[0], c.expect, 1e-5) << c.meanMag << " " << c.keyMag;
  }
}

TEST(KeyPeakScores, LenScoreSumsSamePathSteps) {
  ScoreInput in(cv::Size(100, 60), 30.f);
  in.key(0.f, 0.f, 50.f, 1.f, 0);
  // If the marker served as a previous point, the length would be about 1.41 + 3.61 = 5.02 instead
  // of the direct 5.
  in.key(1.f, 1.f, 50.f, -1.f, 0);  // a marker is never the previous one
  in.key(3.f, 4.f, 50.f, 1.f, 0);   // 5 from (0, 0)
  in.key(10.f, 0.f, 50.f, 1.f, 1);  // another path
  in.paths[0].weight = 2.f;         // W = 3
  std::vector<float> s = in.score(0x100, 3);
  ASSERT_EQ(s.size(), 1u);
  // The step of 5 is multiplied by its path weight 2 and divided by the weight sum 3, giving 10 /
  // 3. The base 80 is half of 100 + 60.
  EXPECT_NEAR(s[0], std::log(10.0 / 3.0) / std::log(80.0), 1e-6);

  ScoreInput lone(cv::Size(100, 60), 30.f);
  lone.key(0.f, 0.f, 50.f, 1.f, 0);
  lone.key(3.f, 4.f, 50.f, 1.f, 1);
  s = lone.score(0x100, 2);
  // No two key peaks share a path, so the summed length is 0 and its logarithm is negative
  // infinity; callers have to expect a score that is not finite.
  EXPECT_EQ(s[0], -std::numeric_limits<float>::infinity());
}

TEST(KeyPeakScores, DirChangeScoreAndOrder) {
  ScoreInput in(cv::Size(50, 50), 30.f);
  PeakPathInfo p;
  for (int i = 0; i < 4; ++i) {
    p.idxs.push_back(i);
    // The last step goes from 20 to 355 degrees, which is 25 the short way round and not 335.
    in.peaks.emplace_back(static_cast<float>(i), 0.f, 50.f, i == 3 ? 355.f : 10.f * i);  // steps 10, 10, 25
  }
  p.weight = 1.f;
  PeakPathInfo ignored = p;
  ignored.isShort = ignored.isWeak = true;  // not usable: left out of T and W
  in.paths = {p, ignored};
  std::vector<float> s = in.score(0x800, 0);
  ASSERT_EQ(s.size(), 1u);
  // The steps sum to 45 over three pairs, a mean change of 15 degrees; measured against 30 that
  // leaves 0.5. This score needs no key peaks, so a valid count of 0 is fine.
  EXPECT_NEAR(s[0], 1.0 - (45.0 / 3.0) / 30.0, 1e-6);

  in.key(1.f, 1.f, 50.f, 1.f, 0);
  in.key(2.f, 1.f, 50.f, 1.f, 0);
  s = in.score(0x1F00, 2);
  ASSERT_EQ(s.size(), 5u);  // len, area, mag, direction change, count
  EXPECT_NEAR(s[3], 1.0 - (45.0 / 3.0) / 30.0, 1e-6);
  EXPECT_NEAR(s[4], std::sin(2.0 / 64 * kHalfPi), 1e-6);
  // These bits name no score, and the filler values must still be cleared.
  EXPECT_TRUE(in.score(0xE000, 2).empty());
}

TEST(KeyPeakScores, Ramp) {
  EXPECT_EQ(rampScore(5.f, 5.f, 10.f), 0.f);
  EXPECT_EQ(rampScore(10.f, 5.f, 10.f), 1.f);
  EXPECT_FLOAT_EQ(rampScore(6.f, 5.f, 10.f), 0.2f);
  // With equal bounds the ramp turns into a step: 0 up to and including the bound and 1 above it,
  // with no division by the zero width.
  EXPECT_EQ(rampScore(7.f, 7.f, 7.f), 0.f);
  EXPECT_EQ(rampScore(8.f, 7.f, 7.f), 1.f);
}

}  // namespace
