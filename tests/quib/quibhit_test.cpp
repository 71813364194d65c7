/*
 * Exercises the search for white (255) pixels along rays from a centre and along image columns or
 * rows, then the grouping of profile entries into index runs. Ray results come back twice: a list
 * of hit points in ray order, and a one-row float matrix of radii in which -1 marks a ray without
 * a hit. Runs have inclusive start and end indices plus a period, and a cyclic run may wrap past
 * the end to index 0. Expected values are worked out by hand or by a direct scan, and refused
 * input is recognised by the condition text that ReportCapture collects.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "quibhit.h"
#include "quibmath.h"
#include "reportcapture.h"

using namespace quib_base;
using quib_base::quib_hit::MoutainClamp;

namespace {

// The background is 0 and the disc 255, the value the hit searches look for. cv::circle clips at
// the border, so the centre may lie close enough to an edge for part of the disc to be cut off.
cv::Mat disc(cv::Size size, cv::Point c, int r) {
  cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
  cv::circle(m, c, r, cv::Scalar(255), cv::FILLED);
  return m;
}

// Both indices are inclusive, so run(4, 4, 5) is one entry long. A start greater than the end
// describes a run that wraps, such as 8, 9, 0, 1 for run(8, 1, 10, 1).
MoutainClamp run(int start, int end, int period, int cyclic = 0) {
  MoutainClamp m(period, cyclic);
  m.start = start;
  m.end = end;
  return m;
}

}  // namespace

TEST(QuibRayHits, InwardRaysFindTheDiscEdgeInAngleOrder) {
  const cv::Point c(200, 200);
  const cv::Mat bin = disc({400, 400}, c, 100);
  cv::Mat radii;
  std::vector<cv::Point> hits;
  // Direction 1 walks from the outer radius towards the centre, so the first white sample lies on
  // the rim although the whole disc is white. With 360 rays, ray k points at k degrees.
  getRayHits(bin, radii, hits, c, 0, 150, 360, 1);
  ASSERT_EQ(hits.size(), 360u);
  ASSERT_EQ(radii.size(), cv::Size(360, 1));
  ASSERT_EQ(radii.type(), CV_32F);
  for (int k = 0; k < 360; ++k) {
    const double d = std::hypot(hits[k].x - c.x, hits[k].y - c.y);
    EXPECT_LE(std::fabs(d - 100.0), 2.0) << k;
    EXPECT_LE(std::fabs(radii.at<float>(k) - 100.f), 2.f) << k;
    EXPECT_EQ(bin.at<uchar>(hits[k]), 255);
    float a = getPointAngle(c, hits[k]);
    // Whole-pixel hits can fall slightly below the zero-degree axis, where the angle reads near
    // 360. Taking 360 off turns 359.5 into -0.5, which can be compared with a small k.
    if (k < 10 && a > 350.f) a -= 360.f;
    EXPECT_NEAR(a, k, 1.5) << k;
  }
  EXPECT_EQ(hits[0].y, 200);
  EXPECT_GT(hits[0].x, 200);

  // Swapped radii scan the same range.
  std::vector<cv::Point> swapped;
  getRayHits(bin, radii, swapped, c, 150, 0, 360, 1);
  EXPECT_EQ(swapped, hits);
  // A huge outer radius finishes quickly with the same hits.
  std::vector<cv::Point> huge;
  getRayHits(bin, radii, huge, c, 0, 1000000000, 360, 1);
  EXPECT_EQ(huge, hits);
}

TEST(QuibRayHits, OutwardFromTheCentreHitsTheCentre) {
  const cv::Point c(50, 50);
  const cv::Mat bin = disc({100, 100}, c, 20);
  cv::Mat radii;
  std::vector<cv::Point> hits;
  getRayHits(bin, radii, hits, c, 0, 40, 36, 0);
  ASSERT_EQ(hits.size(), 36u);
  // Direction 0 starts at the inner radius, here 0, so the first sample of every ray is the white
  // centre itself. The 36 equal points are all kept; duplicates are not merged.
  for (const cv::Point& p : hits) EXPECT_EQ(p, c);
  for (int k = 0; k < 36; ++k) EXPECT_EQ(radii.at<float>(k), 0.f);
}

TEST(QuibRayHits, NoHitsAndOtherDirections) {
  const cv::Mat black = cv::Mat::zeros(100, 100, CV_8UC1);
  cv::Mat radii;
  // The list starts non-empty so that the check below proves the call clears old hits.
  std::vector<cv::Point> hits = {{1, 1}};
  getRayHits(black, radii, hits, {50, 50}, 0, 60, 90, 1);
  EXPECT_TRUE(hits.empty());
  // The comparison yields a mask that is non-zero where a radius differs from -1, so a count of 0
  // means that no ray reports a hit.
  EXPECT_EQ(cv::countNonZero(radii != -1.f), 0);

  const cv::Mat bin = disc({100, 100}, {50, 50}, 20);
  getRayHits(bin, radii, hits, {50, 50}, 0, 60, 90, 2);
  EXPECT_TRUE(hits.empty());

  struct Case {
    cv::Mat bin;
    int total;
    // Text of the violated condition, which must turn up in the captured reports.
    const char* report;
  } bad[] = {{cv::Mat(100, 100, CV_16UC1, cv::Scalar(255)), 90, "bin.type() == CV_8UC1"},
             {bin, 0, "total >= 1"}};
  for (const Case& c : bad) {
    ReportCapture cap;
    hits = {{1, 1}};
    getRayHits(c.bin, radii, hits, {50, 50}, 0, 60, c.total, 1);
    EXPECT_TRUE(hits.empty()) << c.report;
    EXPECT_TRUE(cap.contains(c.report)) << c.report;
  }
  {
    // An empty image (whose type reads as CV_8UC1) has nothing to read, even
    // at the samples just left of and above its corner.
    ReportCapture cap;
    hits = {{1, 1}};
    getRayHits(cv::Mat(), radii, hits, {0, 0}, 0, 60, 90, 0);
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(cap.contains("!bin.empty()"));
  }
  ReportCapture cap;
  // A negative radius is reported, yet the scan still runs: coming in from radius 60, all 90 rays
  // meet the disc of radius 20.
  getRayHits(bin, radii, hits, {50, 50}, -5, 60, 90, 1);
  EXPECT_TRUE(cap.contains("nIn >= 0 && nOut >= 0"));
  EXPECT_EQ(hits.size(), 90u);
}

TEST(QuibRayHits, DiscPartlyOutsideTheImageIsScannedSafely) {
  // Centre near the corner: most rays leave the image long before nOut.
  const cv::Point c(15, 20);
  const cv::Mat bin = disc({60, 50}, c, 30);
  cv::Mat radii;
  std::vector<cv::Point> hits;
  getRayHits(bin, radii, hits, c, 0, 200, 360, 1);
  ASSERT_FALSE(hits.empty());
  for (const cv::Point& p : hits) {
    ASSERT_TRUE(pointInRect(p, cv::Rect(0, 0, bin.cols, bin.rows))) << p;
    EXPECT_EQ(bin.at<uchar>(p), 255);
  }
  // Centre far outside the image.
  getRayHits(bin, radii, hits, {-100000, 5}, 0, 200000, 720, 1);
  // The number of hits is left open here; what matters is that any point returned can be used to
  // index the image.
  for (const cv::Point& p : hits) ASSERT_TRUE(pointInRect(p, cv::Rect(0, 0, bin.cols, bin.rows))) << p;
}

TEST(QuibRayHits, EqualsADirectScanOfEveryRay) {
  // Sparse random hits; centres inside, on the border and outside the image,
  // both directions. The oracle walks each ray sample by sample.
  cv::Mat bin(70, 90, CV_8UC1);
  cv::RNG(17).fill(bin, cv::RNG::UNIFORM, 0, 256);
  bin = (bin > 250) & 255;  // about 2 % hits
  // Truncation goes towards zero, so a sample at x = -0.4 reads column 0. A white corner makes
  // such samples just outside the image count in the comparison.
  bin.at<uchar>(0, 0) = 255;
  const int total = 180;
  const double step = 6.283185307179586 / total;
  struct Case {
    cv::Point c;
    int nIn, nOut, dir;
  } cases[] = {{{45, 35}, 0, 60, 0},    {{45, 35}, 5, 60, 1},   {{0, 0}, 0, 200, 1},
               {{-40, 90}, 20, 200, 0}, {{-40, 90}, 20, 200, 1}, {{130, -25}, 0, 70, 0}};
  for (const Case& c : cases) {
    std::vector<cv::Point> expected;
    std::vector<float> expectedRadii(total, -1.f);
    for (int k = 0; k < total; ++k) {
      const double cs = std::cos(step * k), sn = std::sin(step * k);
      // Both radii are sampled: 5 to 60 gives 56 samples, with r running from 60 down to 5 for
      // direction 1.
      for (int i = 0; i <= c.nOut - c.nIn; ++i) {
        const int r = c.dir == 0 ? c.nIn + i : c.nOut - i;
        const int x = static_cast<int>(std::trunc(c.c.x + r * cs));
        // The sine term is subtracted because image rows grow downwards while angles grow
        // counter-clockwise.
        const int y = static_cast<int>(std::trunc(c.c.y - r * sn));
        if (x >= 0 && x < bin.cols && y >= 0 && y < bin.rows && bin.at<uchar>(y, x) == 255) {
          expected.emplace_back(x, y);
          expectedRadii[k] = static_cast<float>(r);
          break;
        }
      }
    }
    cv::Mat radii;
    std::vector<cv::Point> hits;
    getRayHits(bin, radii, hits, c.c, c.nIn, c.nOut, total, c.dir);
    // Guards against a case without hits, where comparing two empty lists would prove nothing.
    EXPECT_FALSE(expected.empty()) << c.c;
    // Rays without a hit add no point, so list positions are not ray numbers; the radii keep one
    // entry per ray.
    EXPECT_EQ(hits, expected) << c.c << " dir " << c.dir;
    ASSERT_EQ(radii.size(), cv::Size(total, 1));
    for (int k = 0; k < total; ++k) EXPECT_EQ(radii.at<float>(k), expectedRadii[k]) << c.c << " ray " << k;
  }
}

TEST(QuibLineHits, FirstHitPerColumnOrRow) {
  cv::Mat bin = cv::Mat::zeros(4, 5, CV_8UC1);
  // Column 0 gets two hits so that the vertical directions differ: from the top row 1 comes first,
  // from the bottom row 3.
  bin.at<uchar>(1, 0) = 255;
  bin.at<uchar>(3, 0) = 255;
  bin.at<uchar>(2, 3) = 255;
  bin.at<uchar>(0, 4) = 200;  // not a hit
  struct Case {
    int dir;
    std::vector<float> expected;
  } cases[] = {{emHitUp2Down, {1, 0, 0, 2, 0}},
               {emDown2Up, {3, 0, 0, 2, 0}},
               {emLeft2Right, {0, 0, 3, 0}},
               {emRight2Left, {0, 0, 3, 0}}};
  for (const Case& c : cases) {
    cv::Mat profile;
    // The limits are passed in reverse, 3 then 1, and still mean the inclusive range 1 to 3. A new
    // profile holds 0 where nothing is hit, so a 0 alone does not tell a miss from a hit at index
    // 0.
    const int n = getLineHits(bin, profile, 3, 1, c.dir);
    ASSERT_EQ(n, static_cast<int>(c.expected.size())) << c.dir;
    // Vertical scans give one row with an entry per column, horizontal scans one column with an
    // entry per row.
    const cv::Size shape = c.dir <= emDown2Up ? cv::Size(5, 1) : cv::Size(1, 4);
    ASSERT_EQ(profile.size(), shape);
    for (int i = 0; i < n; ++i) EXPECT_EQ(profile.at<float>(i), c.expected[i]) << c.dir << "@" << i;
  }
  // A given profile keeps its entries where nothing is hit; a wrongly
  // sized one is replaced instead of being overrun.
  cv::Mat given(1, 5, CV_32F, cv::Scalar(-7));
  getLineHits(bin, given, 0, 3, emHitUp2Down);
  EXPECT_EQ(given.at<float>(1), -7.f);
  EXPECT_EQ(given.at<float>(0), 1.f);
  cv::Mat tooShort(1, 2, CV_32F, cv::Scalar(-7));
  getLineHits(bin, tooShort, 0, 3, emHitUp2Down);
  EXPECT_EQ(tooShort.size(), cv::Size(5, 1));

  ReportCapture cap;
  cv::Mat profile;
  EXPECT_EQ(getLineHits(bin, profile, 0, 3, 4), 0);
  EXPECT_TRUE(cap.contains("emHit >= emHitUp2Down && emHit <= emRight2Left"));
  getLineHits(bin, profile, -1, 3, emHitUp2Down);
  EXPECT_TRUE(cap.contains("nMin >= 0 && nMax >= 0"));
}

TEST(QuibMoutainClamps, RunsOfAProfile) {
  // Entries equal to the 5.f passed below belong to a run. The last one has no lower entry after
  // it, so its run must be closed by the end of the profile.
  const cv::Mat profile = (cv::Mat_<float>(1, 5) << 0, 5, 5, 0, 5);
  std::vector<MoutainClamp> runs;
  getMoutainClamps(profile, runs, 5.f, 5);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].start, 1);
  EXPECT_EQ(runs[0].end, 2);
  EXPECT_EQ(runs[1].start, 4);
  EXPECT_EQ(runs[1].end, 4);
  EXPECT_EQ(runs[1].period, 5);
  EXPECT_EQ(runs[1].cyclic, 0);

  std::vector<MoutainClamp> more;
  getMoutainClamps(profile, more, 5.f, 50);  // n limited to the profile
  EXPECT_EQ(more.size(), 2u);
  getMoutainClamps(profile, more, 5.f, 3);   // appended: (1, 2) ends at n - 1
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].end, 2);
}

TEST(QuibMoutainClamps, MergeBySpacing) {
  // The results fit a spacing measured as next start minus previous end: 4 - 2 = 2 joins at gap 2
  // but not at gap 1. Across the end the period is added, so 0 + 10 - 9 = 1 joins at gap 1 but not
  // at gap 0. A minimum length of 2 drops the single entry (4, 4).
  struct Case {
    int gap, minLength;
    bool cyclic;
    std::vector<MoutainClamp> in;
    std::vector<std::pair<int, int>> expected;
  } cases[] = {
      {2, 1, false, {run(1, 2, 5), run(4, 4, 5)}, {{1, 4}}},
      {1, 1, false, {run(1, 2, 5), run(4, 4, 5)}, {{1, 2}, {4, 4}}},
      {1, 2, false, {run(1, 2, 5), run(4, 4, 5)}, {{1, 2}}},
      {1, 1, true, {run(0, 1, 10), run(8, 9, 10)}, {{8, 1}}},           // joined across the end
      {0, 1, true, {run(0, 1, 10), run(8, 9, 10)}, {{0, 1}, {8, 9}}},   // too far across the end
      {1, 1, true, {run(3, 4, 10)}, {{3, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<MoutainClamp> runs = c.in;
    mergeMoutainClamps(runs, 10, c.gap, c.minLength, c.cyclic);
    ASSERT_EQ(runs.size(), c.expected.size()) << c.gap << "/" << c.cyclic;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].start, c.expected[i].first);
      EXPECT_EQ(runs[i].end, c.expected[i].second);
      // The flag follows the argument even for runs that do not wrap; the inputs all start with 0.
      EXPECT_EQ(runs[i].cyclic, c.cyclic ? 1 : 0);
    }
  }
  std::vector<MoutainClamp> none;
  mergeMoutainClamps(none, 10, 1, 1, true);
  EXPECT_TRUE(none.empty());
}

TEST(QuibMoutainClamps, LengthRectsAndSums) {
  const MoutainClamp wrapped = run(8, 1, 10, 1);
  EXPECT_EQ(clampLength(wrapped), 4);
  EXPECT_EQ(clampLength(run(2, 5, 10)), 4);
  // Rows come before columns in the arguments. A wrapped run needs two rectangles, the part up to
  // the end first and the part from index 0 second.
  const std::vector<cv::Rect> col = clampRects(wrapped, 10, 1);
  ASSERT_EQ(col.size(), 2u);
  EXPECT_EQ(col[0], cv::Rect(0, 8, 1, 2));
  EXPECT_EQ(col[1], cv::Rect(0, 0, 1, 2));
  const std::vector<cv::Rect> row = clampRects(run(2, 5, 10), 1, 10);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], cv::Rect(2, 0, 4, 1));

  cv::Mat profile(10, 1, CV_32F);
  for (int i = 0; i < 10; ++i) profile.at<float>(i) = static_cast<float>(i);
  EXPECT_EQ(clampSum(wrapped, profile), 8 + 9 + 0 + 1);
  EXPECT_EQ(clampSum(run(2, 40, 10), profile), 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9);  // clipped to the profile

  int a = 5, b = 3;
  // False means the two values were out of order and have been swapped in place; true means they
  // were left as they were.
  EXPECT_FALSE(orderPair(a, b));
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 5);
  EXPECT_TRUE(orderPair(a, b));
}

TEST(QuibMoutainClamps, PickLongestAndBrightest) {
  // An empty list gives the run 0 to 0 with period 360, which looks like a real run of one entry,
  // so callers must test for an empty list themselves.
  const MoutainClamp none = getLongestClamp({}, true);
  EXPECT_EQ(none.start, 0);
  EXPECT_EQ(none.end, 0);
  EXPECT_EQ(none.period, 360);
  EXPECT_EQ(none.cyclic, 0);
  EXPECT_EQ(getMaxMeanClamp(cv::Mat(), {}).period, 360);

  // The runs below have lengths 4, 2, 3, 4 and means 1, 9, 5, 3.75, so the longest and the
  // brightest are different runs.
  const cv::Mat profile = (cv::Mat_<float>(1, 10) << 1, 1, 1, 1, 9, 9, 0, 5, 5, 5);
  const std::vector<MoutainClamp> runs = {run(0, 3, 10), run(4, 5, 10), run(7, 9, 10), run(6, 9, 10)};
  const MoutainClamp longest = getLongestClamp(runs, false);
  EXPECT_EQ(longest.start, 0);  // first of the two of length 4
  EXPECT_EQ(getLongestClamp(runs, true).start, 0);
  EXPECT_EQ(getMaxMeanClamp(profile, runs).start, 4);
  // A cyclic run covering the whole period has length 0: no division by 0.
  const std::vector<MoutainClamp> full = {run(0, 9, 10, 1), run(7, 9, 10, 1)};
  // Ten entries are 0 modulo the period of 10, so this full circle cannot be told from an empty
  // run by its length.
  EXPECT_EQ(clampLength(full[0]), 0);
  EXPECT_EQ(getMaxMeanClamp(profile, full).start, 7);
}
