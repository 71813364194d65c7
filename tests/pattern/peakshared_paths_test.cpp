/*
 * Checks how single edge peaks become ordered paths and how those paths are then rated. HandPeaks
 * turns loose pixels into the raster-ordered peak list and bordered index map that linkPeaks
 * needs; findLinks proposes a neighbour ahead and behind for each peak, and only links named from
 * both sides survive. The classification tests work on path records without real peaks, because
 * length and mean magnitude are enough to set the short and weak flags and the weight.
 */
#include "mrcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "keypeaks.h"
#include "peakpaths.h"
#include "reportcapture.h"

namespace {

// Pixel coordinates without the map border; dir is in degrees with y pointing down, so 90 points
// down the image.
struct HandPeak {
  int x, y;
  float dir;
  float mag;
};

// Peaks in raster order and their index map with a border of 1, as the
// extraction makes them, from pixels given in any order.
struct HandPeaks {
  std::vector<cv::Vec4f> peaks;
  cv::Mat map;
  int cols, rows;
  HandPeaks(int cols_, int rows_, std::vector<HandPeak> pts) : cols(cols_), rows(rows_) {
    // Sorting by row and then column makes index order equal raster order, which the expected
    // starting points and index lists rely on.
    std::sort(pts.begin(), pts.end(), [](const HandPeak& a, const HandPeak& b) {
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    // The border of -1 lets the neighbours of a peak at the image edge be read without a bounds
    // test; this is why pixel (x, y) sits at map row y + 1, column x + 1.
    map = cv::Mat(rows + 2, cols + 2, CV_32SC1, cv::Scalar(-1));
    for (const HandPeak& p : pts) {
      map.at<int>(p.y + 1, p.x + 1) = static_cast<int>(peaks.size());
      peaks.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), p.mag, p.dir);
    }
  }
  int index(int x, int y) const { return map.at<int>(y + 1, x + 1); }
  std::vector<PeakPathInfo> link() const {
    std::vector<PeakPathInfo> paths;
    // linkPeaks takes the last valid column and row, not the size, hence the - 1 on both.
    linkPeaks(cols - 1, rows - 1, peaks, map, &paths);
    return paths;
  }
};

// The outline of a bright block (2, 2)-(7, 5): directions point inward,
// corners halfway between their edges.
std::vector<HandPeak> blockOutline() {
  // 16 pixels in all: 12 on the edges with magnitude 100 and 4 corners with 80. They are listed
  // out of raster order, as HandPeaks sorts them.
  std::vector<HandPeak> pts;
  for (int x = 3; x <= 6; ++x) {
    pts.push_back({x, 2, 90.f, 100.f});
    pts.push_back({x, 5, 270.f, 100.f});
  }
  for (int y = 3; y <= 4; ++y) {
    pts.push_back({2, y, 0.f, 100.f});
    pts.push_back({7, y, 180.f, 100.f});
  }
  pts.push_back({2, 2, 45.f, 80.f});
  pts.push_back({7, 2, 135.f, 80.f});
  pts.push_back({7, 5, 225.f, 80.f});
  pts.push_back({2, 5, 315.f, 80.f});
  return pts;
}

TEST(PeakPaths, BlockOutlineIsOneClosedPathFromItsLowestIndex) {
  const HandPeaks hp(10, 8, blockOutline());
  const std::vector<PeakPathInfo> paths = hp.link();
  ASSERT_EQ(paths.size(), 1u);
  const PeakPathInfo& p = paths[0];
  EXPECT_TRUE(p.closed);
  // Clockwise on screen (bright side on the right), from (2, 2).
  std::vector<int> expect;
  // The four loops add 6, 3, 5 and 2 indices, so each corner appears once and the starting pixel
  // is not repeated at the end of the closed path.
  for (int x = 2; x <= 7; ++x) expect.push_back(hp.index(x, 2));
  for (int y = 3; y <= 5; ++y) expect.push_back(hp.index(7, y));
  for (int x = 6; x >= 2; --x) expect.push_back(hp.index(x, 5));
  for (int y = 4; y >= 3; --y) expect.push_back(hp.index(2, y));
  EXPECT_EQ(p.idxs, expect);
  EXPECT_EQ(p.idxs.front(), 0);
  EXPECT_FLOAT_EQ(p.sumMag, 12 * 100.f + 4 * 80.f);
  EXPECT_FLOAT_EQ(p.avgMag, (12 * 100.f + 4 * 80.f) / 16.f);
  EXPECT_FALSE(p.isShort);
  EXPECT_FALSE(p.isWeak);
  EXPECT_EQ(p.weight, 1.f);
}

TEST(PeakPaths, StraightEdgeOrderFollowsTheBrightSide) {
  // Direction 90 puts the bright side below, so keeping it on the right means walking towards
  // larger x; 270 puts it above and reverses the order.
  for (float dir : {90.f, 270.f}) {
    std::vector<HandPeak> pts;
    for (int x = 1; x <= 10; ++x) pts.push_back({x, 3, dir, 50.f});
    const HandPeaks hp(12, 7, pts);
    const std::vector<PeakPathInfo> paths = hp.link();
    ASSERT_EQ(paths.size(), 1u) << dir;
    EXPECT_FALSE(paths[0].closed);
    std::vector<int> expect;
    for (int i = 0; i < 10; ++i) expect.push_back(dir == 90.f ? i : 9 - i);
    EXPECT_EQ(paths[0].idxs, expect) << dir;
  }
}

TEST(PeakPaths, ChainsOfThreeOrFewerAreDropped) {
  for (int n = 1; n <= 5; ++n) {
    std::vector<HandPeak> pts;
    for (int y = 0; y < n; ++y) pts.push_back({4, y, 0.f, 50.f});
    const HandPeaks hp(9, 9, pts);
    const std::vector<PeakPathInfo> paths = hp.link();
    // The limit is on the number of peaks: a chain of 3 vanishes and one of 4 is kept.
    ASSERT_EQ(paths.size(), n > 3 ? 1u : 0u) << n;
    if (n > 3) {
      // Direction 0: ahead is up, so the path runs from the bottom peak.
      EXPECT_EQ(paths[0].idxs.front(), n - 1);
      EXPECT_EQ(paths[0].idxs.back(), 0);
    }
  }
}

TEST(PeakPaths, OneSidedLinksAreDropped) {
  // a names b ahead, but b's link behind is c; c-b-(2,1)-(2,0) is mutual.
  const HandPeaks hp(6, 6,
                     {{2, 0, 0.f, 50.f}, {2, 1, 0.f, 50.f}, {1, 2, 90.f, 50.f}, {2, 2, 0.f, 50.f}, {1, 3, 90.f, 50.f}});
  int next, prev;
  const int a = hp.index(1, 3);
  // The peak at image row 3 lies in map row 4, so the rows above, at and below it are 3, 4 and 5,
  // and its map column is 1 + 1 = 2.
  findLinks(hp.map.ptr<int>(3), hp.map.ptr<int>(4), hp.map.ptr<int>(5), 90.f, 2, next, prev);
  EXPECT_EQ(next, hp.index(2, 2));  // the candidate before the mutual test
  EXPECT_EQ(prev, hp.index(1, 2));
  const std::vector<PeakPathInfo> paths = hp.link();
  ASSERT_EQ(paths.size(), 1u);
  // b looks behind it to the left before down-left, so it answers c and not a. The link from a is
  // therefore dropped, and a is left alone, too short for a path.
  const std::vector<int> expect = {hp.index(1, 2), hp.index(2, 2), hp.index(2, 1), hp.index(2, 0)};
  EXPECT_EQ(paths[0].idxs, expect);
  EXPECT_EQ(std::count(paths[0].idxs.begin(), paths[0].idxs.end(), a), 0);
}

TEST(PeakPaths, FindLinksByOctant) {
  // Every neighbour of the centre of a 3 x 3 map is a peak, numbered by
  // neighbour: U 0, UR 1, R 2, DR 3, D 4, DL 5, L 6, UL 7.
  const int rows[3][3] = {{7, 0, 1}, {6, 8, 2}, {5, 4, 3}};
  // Each quarter turn includes its lower bound: 44.9 still links up and down, while 45 already
  // links right and left. Directions outside [0, 360), and NaN, match no sector and give -1 for
  // both.
  struct Case {
    float dir;
    int next, prev;
  } cases[] = {{0.f, 0, 4},    {44.9f, 0, 4},  {45.f, 2, 6},   {90.f, 2, 6},   {135.f, 4, 0},
               {180.f, 4, 0},  {225.f, 6, 2},  {270.f, 6, 2},  {315.f, 0, 4},  {359.9f, 0, 4},
               {360.f, -1, -1}, {-0.1f, -1, -1}, {NAN, -1, -1}};
  for (const Case& c : cases) {
    // Both outputs start at 99, a number no cell holds, so a result that was not written can't
    // pass for -1.
    int next = 99, prev = 99;
    findLinks(rows[0], rows[1], rows[2], c.dir, 1, next, prev);
    EXPECT_EQ(next, c.next) << c.dir;
    EXPECT_EQ(prev, c.prev) << c.dir;
  }
  // Fallbacks in order: at [0, 45) without U the next is R, then UR, then UL.
  const int noU[3][3] = {{7, -1, 1}, {6, 8, 2}, {5, 4, 3}};
  int next, prev;
  findLinks(noU[0], noU[1], noU[2], 10.f, 1, next, prev);
  EXPECT_EQ(next, 2);
  const int onlyUL[3][3] = {{7, -1, -1}, {-1, 8, -1}, {-1, -1, -1}};
  findLinks(onlyUL[0], onlyUL[1], onlyUL[2], 10.f, 1, next, prev);
  EXPECT_EQ(next, 7);
  // With direction 10 the link behind searches the lower side, so the single upper-left neighbour
  // is a candidate for next but not for prev.
  EXPECT_EQ(prev, -1);
}

TEST(PeakPaths, RefusesMapsThatDoNotCoverTheImage) {
  const HandPeaks hp(10, 8, blockOutline());
  std::vector<PeakPathInfo> paths;
  ReportCapture rc;
  // The map has 10 + 2 columns, while a last column of 20 would have to read beyond them.
  linkPeaks(20, 8, hp.peaks, hp.map, &paths);  // map too narrow
  EXPECT_FALSE(rc.empty());
  cv::Mat stray = hp.map.clone();
  stray.at<int>(1, 1) = 1000;  // names no peak
  rc.clear();
  // The bad entry sits at pixel (0, 0), away from the outline; it is reported, and the block still
  // links into its one path.
  linkPeaks(9, 7, hp.peaks, stray, &paths);
  EXPECT_FALSE(rc.empty());
  EXPECT_EQ(paths.size(), 1u);
}

PeakPathInfo pathOf(int n, float avgMag) {
  PeakPathInfo p;
  // The indices are placeholders, since the classification needs only how many there are.
  p.idxs.assign(static_cast<size_t>(n), 0);
  p.avgMag = avgMag;
  p.sumMag = avgMag * n;
  return p;
}

TEST(PeakPathsClassify, FixedThresholds) {
  // The longest path has 60 peaks and the strongest mean is 80. The weight is r / sin(r), where r
  // is the length ratio for a short path, the magnitude ratio for a weak one and 1 for neither.
  // The limits themselves pass: 6 peaks are not short and 40 is not weak.
  std::vector<PeakPathInfo> paths = {pathOf(5, 80.f), pathOf(6, 80.f), pathOf(60, 39.9f),
                                     pathOf(60, 40.f), pathOf(5, 39.9f), pathOf(30, 80.f)};
  KeyPeakInfo info;
  classifyPaths(&paths, false, 1.f, 100, info);
  EXPECT_EQ(info.weakThreshold, 40.f);
  EXPECT_EQ(info.shortThreshold, 6.f);
  struct Expect {
    bool isShort, isWeak;
    float weight;
  } expect[] = {{true, false, (5.f / 60) / std::sin(5.f / 60)},
                {false, false, 1.f / std::sin(1.f)},
                {false, true, (39.9f / 80) / std::sin(39.9f / 80)},
                {false, false, 1.18840f},
                {true, true, 1.f},  // both: ignored, weight kept
                {false, false, 1.18840f}};
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].isShort, expect[i].isShort) << i;
    EXPECT_EQ(paths[i].isWeak, expect[i].isWeak) << i;
    EXPECT_NEAR(paths[i].weight, expect[i].weight, 1e-5) << i;
  }
  EXPECT_FALSE(isUsablePath(paths[4]));
  EXPECT_TRUE(isUsablePath(paths[0]));
}

TEST(PeakPathsClassify, AdaptiveThresholds) {
  // The factor is 0.8 - 0.4 * detail, applied to the strongest mean and to the longest path. When
  // that path is longer than maxDim, the short limit is raised to at least half of maxDim in whole
  // numbers, so 299 gives 149 instead of 300 * 0.4 = 120.
  struct Case {
    float detail;
    int longest, maxDim;
    float weak, shortT;
  } cases[] = {
      {1.0f, 60, 200, 100.f * 0.4f, 60 * 0.4f},  // factor 0.4
      {0.5f, 60, 200, 100.f * 0.6f, 60 * 0.6f},  // factor 0.6
      {1.0f, 300, 200, 100.f * 0.4f, 120.f},     // max(120, 100)
      {1.0f, 300, 700, 100.f * 0.4f, 120.f},     // not longer than maxDim
      {1.0f, 300, 299, 100.f * 0.4f, 149.f},     // max(120, 299 / 2 = 149)
  };
  for (const Case& c : cases) {
    std::vector<PeakPathInfo> paths = {pathOf(c.longest, 100.f), pathOf(c.longest / 2, 100.f),
                                       pathOf(c.longest, 30.f)};
    KeyPeakInfo info;
    classifyPaths(&paths, true, c.detail, c.maxDim, info);
    EXPECT_FLOAT_EQ(info.weakThreshold, c.weak) << c.detail << " " << c.longest;
    EXPECT_FLOAT_EQ(info.shortThreshold, c.shortT) << c.detail << " " << c.longest;
    // Half of the longest path is short only in the second row, where the limit 36 exceeds 30; in
    // the others it stays below that half.
    EXPECT_EQ(paths[1].isShort, c.shortT > c.longest / 2);
    EXPECT_TRUE(paths[2].isWeak);
  }
  // A path half as long as the longest, which is short: 0.5 / sin(0.5).
  std::vector<PeakPathInfo> paths = {pathOf(60, 100.f), pathOf(30, 100.f)};
  KeyPeakInfo info;
  classifyPaths(&paths, true, 0.25f, 1000, info);  // factor 0.7: threshold 42
  EXPECT_TRUE(paths[1].isShort);
  EXPECT_NEAR(paths[1].weight, 1.04291f, 1e-5);
}

}  // namespace
