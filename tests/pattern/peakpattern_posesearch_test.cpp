// Discrete pose search: node grids, the schedules of the grid and biased
// variants driven by a recording evaluator, and the compiled-set cache.
#include "peakpattern_stages.h"

#include "reportcapture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>

namespace {

// Drives the pose searches with scripted scores instead of an image, so the nodes they visit can
// be compared one by one. Recorder supplies the evaluator: it logs the node and its starting
// position, shifts the position and returns the test's score, and the search leaves its best node
// in the FineResult. The range table settles which nodes exist at all. The cache tests then cover
// lookup by angle and scale, and when filling builds new sets.
struct GridCase {
  double lo, hi, step;
  int count;
  double first;
};

TEST(PoseGridRange, Table) {
  // Nodes are whole multiples of the step, the first at or above the lower end. The last may pass
  // the upper end: 2.5..7.5 by 2 starts at 4 and has three nodes, so it reaches 8. An excess of
  // exactly half a step adds none: -14.5..15.5 has 30 nodes, -14 to 15.
  const GridCase cases[] = {
      {-15, 15, 1, 31, -15},   {-14.5, 15.5, 1, 30, -14}, {0.3, 0.6, 1, 1, 1},     {0.3, 0.3, 1, 0, 1},
      {0, 0, 1, 1, 0},         {-0.01, 0.01, 1, 1, 0},    {2, 8, 2, 4, 2},         {2.5, 7.5, 2, 3, 4},
      {-180, 180, 1, 361, -180}, {-0.5, 0.5, 0.25, 5, -0.5},
  };
  for (const GridCase& c : cases) {
    // A count no case expects, so a call that leaves n unwritten fails.
    int n = -7;
    double first = -99;
    getGridRange(c.lo, c.hi, c.step, n, first);
    EXPECT_EQ(n, c.count) << c.lo << ".." << c.hi << " step " << c.step;
    if (n > 0) {
      EXPECT_NEAR(first, c.first, 1e-12) << c.lo << ".." << c.hi;
    }
  }
  // Unusable input gives no nodes.
  for (double step : {0.0, -1.0, double(NAN)}) {
    int n = -7;
    double first = 0;
    getGridRange(-1, 1, step, n, first);
    EXPECT_EQ(n, 0);
  }
  int n = -7;
  double first = 0;
  getGridRange(NAN, 1, 1, n, first);
  EXPECT_EQ(n, 0);
  // Far more nodes than an int can count: the answer is none, not an overflowed number.
  getGridRange(-1e300, 1e300, 1, n, first);
  EXPECT_EQ(n, 0);
}

// Records every evaluated node and scores it from a table (missing: -100).
struct Recorder {
  std::vector<std::pair<double, double>> nodes;
  std::vector<cv::Point2d> starts;
  // Must be set before the evaluator runs; calling an empty std::function throws.
  std::function<double(double, double)> score;
  cv::Point2d move{0, 0};  // added to the position by each evaluation
  // The evaluator holds a pointer to this recorder, which must therefore outlive the search and
  // stay where it is. x and y are references, so the search sees the shifted position, while
  // starts keeps the one before the shift.
  PoseNodeEval eval() {
    return [this](double a, double s, double& x, double& y) {
      nodes.emplace_back(a, s);
      starts.emplace_back(x, y);
      x += move.x;
      y += move.y;
      return score(a, s);
    };
  }
  std::vector<double> angles() const {
    std::vector<double> v;
    for (auto& n : nodes) v.push_back(n.first);
    return v;
  }
};

// One corner of the search box in the order x, y, angle, scale, as in a pose's x. The same eight
// numbers give the lower or the upper corner, depending on the flag.
std::vector<double> box(double x0, double x1, double y0, double y1, double a0, double a1, double s0, double s1,
                        bool upper) {
  return upper ? std::vector<double>{x1, y1, a1, s1} : std::vector<double>{x0, y0, a0, s0};
}

TEST(PoseSearchGrid, NineAngleNodesCoarseThenAroundTheBest) {
  Recorder r;
  // The peak at 5 lies between the coarse nodes, so only the second pass can reach it.
  r.score = [](double a, double) { return -std::fabs(a - 5.0); };
  FineResult pose;
  pose.x = {10, 20, 0, 1};
  const auto lo = box(0, 0, 0, 0, 0, 8, 1, 1, false), hi = box(0, 0, 0, 0, 0, 8, 1, 1, true);
  searchPoseGridEval(lo, hi, 1.0, 0.01, r.eval(), pose);
  // Coarse 0, 2, 4, 6, 8 (4 wins the tie with 6), then 2..6 without 4.
  EXPECT_EQ(r.angles(), (std::vector<double>{0, 2, 4, 6, 8, 2, 3, 5, 6}));
  EXPECT_EQ(pose.x[2], 5);
  EXPECT_EQ(pose.x[3], 1);
  EXPECT_EQ(pose.score, 0);
  for (const cv::Point2d& s : r.starts) EXPECT_EQ(s, cv::Point2d(10, 20));  // the pose's own position
}

TEST(PoseSearchGrid, SmallGridsVisitEveryNodeOnceAndScalesAreOnePlusMultiples) {
  Recorder r;
  r.score = [](double a, double s) { return a + 10 * s; };
  r.move = {0.5, -0.25};
  FineResult pose;
  pose.x = {3, 4, 0, 1};
  // Three angles (c = 1) and scales 0.45..1.05 -> 0.5, 0.75, 1.
  searchPoseGridEval(box(0, 0, 0, 0, -1, 1, 0.45, 1.05, false), box(0, 0, 0, 0, -1, 1, 0.45, 1.05, true), 1.0,
                     0.25, r.eval(), pose);
  ASSERT_EQ(r.nodes.size(), 9u);
  std::map<std::pair<double, double>, int> seen;
  // Rounded to three decimals so that scales differing only in floating-point error count as one
  // node.
  for (auto& n : r.nodes) seen[{n.first, std::round(n.second * 1000) / 1000}]++;
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_NEAR(r.nodes[0].second, 0.5, 1e-12);
  EXPECT_NEAR(pose.x[2], 1, 1e-12);
  EXPECT_NEAR(pose.x[3], 1.0, 1e-12);
  // The best node is angle 1, scale 1 (score 11). Its position is a single move from (3, 4), so
  // moves do not add up over the nine nodes.
  EXPECT_EQ(pose.x[0], 3.5);  // the climbed position of the best node
  EXPECT_EQ(pose.x[1], 3.75);
}

TEST(PoseSearchGrid, EmptyGridLeavesThePoseUnscored) {
  ReportCapture cap;
  Recorder r;
  r.score = [](double, double) { return 1.0; };
  FineResult pose;
  pose.x = {1, 2, 0.3, 1};
  // No whole multiple of the step 1 lies at 0.3, so the angle grid is empty although the box is
  // valid.
  const auto lo = box(0, 0, 0, 0, 0.3, 0.3, 1, 1, false), hi = box(0, 0, 0, 0, 0.3, 0.3, 1, 1, true);
  searchPoseGridEval(lo, hi, 1.0, 0.01, r.eval(), pose);
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_EQ(pose.x, (std::vector<double>{1, 2, 0.3, 1}));
  EXPECT_EQ(pose.score, 0);
  EXPECT_TRUE(cap.contains("mxScore != -DBL_MAX"));
  // Without this, the report of the first search would satisfy the check on the second.
  cap.clear();
  searchPoseBiasedEval(lo, hi, 1.0, 0.01, r.eval(), pose);
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_EQ(pose.x, (std::vector<double>{1, 2, 0.3, 1}));
  EXPECT_TRUE(cap.contains("mxScore != -DBL_MAX"));
}

TEST(PoseSearchBiased, WalksUpFromZeroThenDownWhileImproving) {
  struct Case {
    std::map<double, double> score;
    std::vector<double> expected;
    double best;
  };
  // Each direction ends at its first node that does not beat the best so far. In the second case
  // angle 1 (4 against 5) ends the upward walk, so the 9 at angle 2 is never seen. In the third,
  // -1 scores 2, more than node 0 but less than the best 3, and -2 is not tried.
  const Case cases[] = {
      {{{0, 1}, {1, 2}, {2, 3}, {-1, 4}, {-2, 5}}, {0, 1, 2, -1, -2}, -2},
      {{{0, 5}, {1, 4}, {2, 9}, {-1, 3}, {-2, 9}}, {0, 1, -1}, 0},
      {{{0, 1}, {1, 3}, {2, 2}, {-1, 2}, {-2, 9}}, {0, 1, 2, -1}, 1},
  };
  for (const Case& c : cases) {
    Recorder r;
    // at() throws for an angle missing from the table, so a step off the grid cannot pass
    // unnoticed.
    r.score = [&c](double a, double) { return c.score.at(a); };
    FineResult pose;
    pose.x = {0, 0, 0, 1};
    searchPoseBiasedEval(box(0, 0, 0, 0, -2, 2, 1, 1, false), box(0, 0, 0, 0, -2, 2, 1, 1, true), 1.0, 0.01,
                         r.eval(), pose);
    EXPECT_EQ(r.angles(), c.expected);
    EXPECT_EQ(pose.x[2], c.best);
  }
}

TEST(PoseSearchBiased, StartsInTheBoxMiddleAndFollowsImprovements) {
  Recorder r;
  // The angle term outweighs the scale term, so each higher angle improves and the walk goes on to
  // 2.
  r.score = [](double a, double s) { return a * 10 - std::fabs(s - 1.5); };
  r.move = {1, 2};
  FineResult pose;
  pose.x = {-50, -50, 0, 1};  // ignored: the walk starts in the box middle
  // x nodes 11..20 (middle 16), y nodes 0..4 (middle 2); angles 0..2 upward;
  // scales 0.5..1.75 straddle 1: 1, 1.25, 1.5, 1.75 (stops), then 0.75.
  searchPoseBiasedEval(box(10.5, 20, -0.5, 4, 0, 2, 0.5, 1.75, false), box(10.5, 20, -0.5, 4, 0, 2, 0.5, 1.75, true),
                       1.0, 0.25, r.eval(), pose);
  ASSERT_GE(r.starts.size(), 5u);
  EXPECT_EQ(r.starts[0], cv::Point2d(16, 2));
  std::vector<double> firstScales;
  for (size_t i = 0; i < r.nodes.size() && r.nodes[i].first == 0; ++i) firstScales.push_back(r.nodes[i].second);
  // At angle 0 the scores are -0.5, -0.25, 0 and -0.25 going up, then -0.75 at scale 0.75. That
  // last one ends the downward walk, so 0.5 is never visited.
  ASSERT_EQ(firstScales.size(), 5u);
  const double expect[] = {1, 1.25, 1.5, 1.75, 0.75};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(firstScales[i], expect[i], 1e-12);
  // The scale nodes of one angle start from the same position; the next
  // angle starts from the best position of the previous one.
  for (size_t i = 0; i < r.nodes.size(); ++i)
    if (r.nodes[i].first == 1) {
      // The middle (16, 2) plus one move of (1, 2).
      EXPECT_EQ(r.starts[i], cv::Point2d(17, 4));
      break;
    }
  EXPECT_EQ(pose.x[2], 2);
  EXPECT_NEAR(pose.x[3], 1.5, 1e-12);
}

TEST(PoseSearchBiased, OneSidedGridsWalkFromTheirInnerEnd) {
  Recorder r;
  r.score = [](double a, double) { return -std::fabs(a - 6); };
  FineResult pose;
  pose.x = {0, 0, 0, 1};
  searchPoseBiasedEval(box(0, 0, 0, 0, 3, 9, 1, 1, false), box(0, 0, 0, 0, 3, 9, 1, 1, true), 1.0, 0.01, r.eval(), pose);
  EXPECT_EQ(r.angles(), (std::vector<double>{3, 4, 5, 6, 7}));
  // angles() lists everything recorded, so the first walk has to go before the second is compared.
  r.nodes.clear();
  searchPoseBiasedEval(box(0, 0, 0, 0, -9, -3, 1, 1, false), box(0, 0, 0, 0, -9, -3, 1, 1, true), 1.0, 0.01, r.eval(),
                       pose);
  // The score falls from -9 at -3 to -10 at -4, which ends the walk after two nodes.
  EXPECT_EQ(r.angles(), (std::vector<double>{-3, -4}));
}

// The cache's table as it grows past many sets: each pair is found as the
// set first added under it, exactly (0 and -0 alike), others are not; a
// second set under a pair and a null set are refused; emptying the sets
// keeps the ranges, clearing resets them.
TEST(CompiCacheTable, FindsEachSetAddedUnderItsExactPair) {
  CompiCache cache;
  EXPECT_FALSE(cache.find(0.f, 1.f));
  std::vector<CompiPeaksPtr> sets;
  // 361 angles from -90 to 90 by 0.5 and four scales make 1444 sets. Halves are exact in a float,
  // so the angle keys carry no rounding.
  for (int a = -180; a <= 180; ++a)
    for (float s : {0.5f, 0.95f, 1.f, 1.05f}) {
      sets.push_back(std::make_shared<CompiPeaks>(static_cast<float>(a) * 0.5f, s));
      ASSERT_TRUE(cache.insert(sets.back()));
    }
  EXPECT_EQ(cache.size(), sets.size());
  for (const CompiPeaksPtr& set : sets) {
    EXPECT_TRUE(cache.find(set->angle, set->scale) == set);
    EXPECT_FALSE(cache.insert(std::make_shared<CompiPeaks>(set->angle, set->scale)));
  }
  EXPECT_TRUE(cache.find(-0.f, 1.f) == cache.find(0.f, 1.f));
  EXPECT_FALSE(cache.find(0.25f, 1.f));
  // The very next float above 1 is already another key: lookup has no tolerance.
  EXPECT_FALSE(cache.find(0.f, std::nextafter(1.f, 2.f)));
  EXPECT_FALSE(cache.find(std::nanf(""), 1.f));
  EXPECT_FALSE(cache.insert(nullptr));
  EXPECT_EQ(cache.size(), sets.size());
  // A value other than the reset one, -1, so that clearSets and clear can be told apart below.
  cache.angleMin = 1.f;
  cache.clearSets();
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(cache.find(0.f, 1.f));
  EXPECT_EQ(cache.angleMin, 1.f);
  cache.reserve(3);
  EXPECT_TRUE(cache.insert(sets[0]));
  EXPECT_TRUE(cache.find(sets[0]->angle, sets[0]->scale) == sets[0]);
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.angleMin, -1.f);
}

TEST(CompiCacheFill, FillsTheFineGridAndRefillsOnlyForNewRanges) {
  PeakPatternDescriptor d;
  d.cen = cv::Point2f(10, 10);
  for (int i = 0; i < 9; ++i) {
    d.peaks.emplace_back(static_cast<float>(i * 2), static_cast<float>(20 - i), 300.f, static_cast<float>(i * 40));
    d.weights.push_back(1.f);
  }
  d.buildPeakQuads();
  d.fineAStep = 1.0;
  d.fineSStep = 0.25;
  PeakPatternParamPack pack;
  pack.angleMin = -2;
  pack.angleMax = 2;
  pack.scaleMin = 0.75f;
  pack.scaleMax = 1.25f;
  fillCompiCache(d, pack);
  // Five angles from -2 to 2 times the scales 0.75, 1 and 1.25.
  EXPECT_EQ(d.compiCache.size(), 15u);
  // Holding this pointer keeps the first set alive, so a set built later cannot turn up at the
  // same address and pass for it.
  const CompiPeaksPtr s0 = d.compiCache.find(-2.f, 0.75f);
  ASSERT_TRUE(s0);
  ASSERT_TRUE(d.compiCache.find(0.f, 1.f));
  EXPECT_TRUE(getCompiPeaks(true, d, 0.f, 1.f) == d.compiCache.find(0.f, 1.f));
  fillCompiCache(d, pack);  // same ranges: the very same sets stay
  EXPECT_TRUE(d.compiCache.find(-2.f, 0.75f) == s0);
  pack.angleMax = 3;
  fillCompiCache(d, pack);
  EXPECT_EQ(d.compiCache.size(), 18u);
  // Six angles now make 18 sets. The pair (-2, 0.75) lies in both ranges yet has a new set: a
  // changed range rebuilds the cache instead of extending it.
  EXPECT_FALSE(d.compiCache.find(-2.f, 0.75f) == s0);
  EXPECT_EQ(d.compiCache.angleMax, 3.f);
}

}  // namespace
