// Overlap suppression on hand-placed fine results.
#include "peakpattern_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "patterndraw.h"
#include "peaktrain.h"

namespace {

FineResult fine(double x, double y, double score, double angle = 0, double scale = 1) {
  FineResult r;
  r.x = {x, y, angle, scale};
  r.score = score;
  return r;
}

struct Suppress : ::testing::Test {
  PeakPatternDescriptor desc;
  PeakPatternParamPack pack;
  std::vector<FineResult> results;
  std::vector<int> order, kept;
  void SetUp() override {
    desc.w = 20;  // footprint 18 x 18 at overlap 50
    desc.h = 20;
    pack.overlapRatio = 0.5f;
  }
  void run(int maxCount, int firstNew = 0) { suppressOverlaps(desc, results, maxCount, kept, pack, order, firstNew); }
};

TEST_F(Suppress, SamePositionKeepsTheBetterAndListsTheOther) {
  results = {fine(50, 50, 80), fine(50, 50, 90)};
  run(5);
  EXPECT_EQ(kept, (std::vector<int>{1}));
  EXPECT_EQ(results[1].nbIdxs, (std::vector<int>{0}));
  EXPECT_TRUE(results[0].nbIdxs.empty());
  EXPECT_EQ(order, (std::vector<int>{1, -1}));
}

TEST_F(Suppress, ASuppressedResultPassesItsNeighboursOn) {
  results = {fine(100, 100, 85), fine(105, 100, 80)};
  run(5);
  EXPECT_EQ(kept, (std::vector<int>{0}));
  EXPECT_EQ(results[0].nbIdxs, (std::vector<int>{1}));
  // A later, better result next to the kept one: the kept one goes, with
  // the result it had suppressed.
  results.push_back(fine(102, 100, 95));
  run(5, 2);
  EXPECT_EQ(kept, (std::vector<int>{2}));
  EXPECT_EQ(results[2].nbIdxs, (std::vector<int>{0, 1}));
  EXPECT_EQ(std::count(order.begin(), order.end(), -1), 2);
}

TEST_F(Suppress, MaxCountOneTakesTheFirstOfEqualBestScores) {
  results = {fine(0, 0, 50), fine(100, 0, 70), fine(0, 0, 70)};
  run(1);
  EXPECT_EQ(kept, (std::vector<int>{1}));
  EXPECT_TRUE(order.empty());
  for (const FineResult& r : results) EXPECT_TRUE(r.nbIdxs.empty());
}

TEST_F(Suppress, MaxCountBelowOneKeepsNothing) {
  for (int i = 0; i < 300; ++i) results.push_back(fine(i * 40.0, 0, 50 + i % 7));
  for (int maxCount : {0, -1, -1000}) {
    order.clear();
    kept.assign(3, 7);
    run(maxCount);
    EXPECT_TRUE(kept.empty()) << maxCount;
  }
  // Far more kept results than any reservation: indices, never pointers.
  order.clear();
  run(1000);
  EXPECT_EQ(kept.size(), 300u);
  order.clear();
  run(2);
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(Suppress, OverlapWidensOrShrinksTheFootprint) {
  struct Case {
    float overlapRatio;
    double dx;
    bool suppressed;
  };
  // Footprint sides: 18 x 1.7 = 30.6, 18, 18 x 0.3 = 5.4.
  const Case cases[] = {{1.f, 10, true}, {1.f, 15, true}, {1.f, 16, false}, {0.5f, 8.5, true},
                        {0.5f, 10, false}, {0.f, 2.5, true}, {0.f, 3, false}};
  for (const Case& c : cases) {
    pack.overlapRatio = c.overlapRatio;
    results = {fine(100, 100, 90), fine(100 + c.dx, 100, 80)};
    order.clear();
    run(5);
    EXPECT_EQ(kept.size(), c.suppressed ? 1u : 2u) << c.overlapRatio << " " << c.dx;
  }
}

TEST_F(Suppress, ACentreInAFootprintCornerBeyondTheRadiusIsMissed) {
  // (8, 8) lies inside the 18 x 18 square but 11.3 from its centre: the
  // radius is half the longer side, 9.
  results = {fine(100, 100, 90), fine(108, 108, 80)};
  run(5);
  EXPECT_EQ(kept.size(), 2u);
  // Turned by 45 degrees, an offset of (6, 6), 8.5 away, lies on the square's axis.
  results = {fine(100, 100, 90), fine(106, 106, 80, 45)};
  order.clear();
  run(5);
  EXPECT_EQ(kept.size(), 1u);
}

TEST_F(Suppress, TheTestIsAsymmetric) {
  // The kept result is large, the candidate small: the kept centre is not
  // inside the candidate's footprint, so both stand.
  results = {fine(100, 100, 90, 0, 3.0), fine(108, 100, 80, 0, 0.5)};
  run(5);
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(Suppress, KeptListIsInDescendingScoreOrder) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> sc(10, 100);
  for (int i = 0; i < 60; ++i) results.push_back(fine((i % 10) * 30.0, (i / 10) * 30.0, sc(rng)));
  run(100);
  ASSERT_EQ(kept.size(), 60u);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_GE(results[kept[i - 1]].score, results[kept[i]].score);
}

// Trained parts: a result whose box holds a better one's centre is still
// kept when the two parts lie apart (no shared edges, neither's edges
// inside the other's part), unless it is a near miss or in doubt; two
// poses of one part, or two parts drawn over each other, are suppressed.
struct SuppressParts : ::testing::Test {
  static const PeakPatternDescriptorPtr& lPlate() {
    static const PeakPatternDescriptorPtr d =
        trainPeakPatternDesc(patterndraw::lPlate(cv::Size(150, 131), 1.0, 60, 190), 0.5f, nullptr);
    return d;
  }
  PeakPatternParamPack pack;
  std::vector<int> order, kept;
  // Input-pixel poses at the search level of desc.
  static FineResult at(const PeakPatternDescriptor& d, double x, double y, double angle, double scale,
                       double score) {
    return fine(x * d.sLevel, y * d.sLevel, score, angle, scale);
  }
  size_t keptOf(const PeakPatternDescriptor& d, std::vector<FineResult> results) {
    order.clear();
    suppressOverlaps(d, results, 5, kept, pack, order, 0);
    return kept.size();
  }
};

TEST_F(SuppressParts, NestedPartsStandUnlessOneIsANearMissOrInDoubt) {
  ASSERT_TRUE(lPlate());
  const PeakPatternDescriptor& d = *lPlate();
  pack.acThres = 70;
  pack.overlapRatio = 1.f;  // footprints 1.7 times the box: each holds the other's centre
  // An L in the other's corner (their parts 2 px apart), centres 70 px apart.
  const FineResult a = at(d, 398.2, 261.1, 151.6, 0.973, 95), b = at(d, 342.1, 303.5, -38.6, 1.0, 96);
  EXPECT_EQ(keptOf(d, {a, b}), 2u);
  FineResult nearMiss = a;
  nearMiss.score = 60;
  EXPECT_EQ(keptOf(d, {nearMiss, b}), 1u);
  FineResult doubtful = a;
  doubtful.fullScore = 55;
  EXPECT_EQ(keptOf(d, {doubtful, b}), 1u);
  // One part twice: a pixel and two degrees apart.
  EXPECT_EQ(keptOf(d, {at(d, 343.1, 303.5, -36.6, 1.0, 90), b}), 1u);
}

TEST(PeakPlacement, PartsDrawnOverEachOtherMeet) {
  // Two copies of the pattern template drawn over each other, 0.3 of its
  // width apart: few edges coincide, but each one's edges cross the other.
  const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48), 1.2, 60);
  const PeakPatternDescriptorPtr d = trainPeakPatternDesc(t, 0.5f, nullptr);
  ASSERT_TRUE(d && d->oriDescPtr);
  for (const PeakPatternDescriptor* desc : {d.get(), d->oriDescPtr.get()}) {
    const PeakPlacement placement(*desc);
    const double s = desc->sLevel;
    const std::vector<double> a{300.2 * s, 240.7 * s, 0, 1}, b{(300.2 + 0.3 * 64) * s, 240.7 * s, 0, 1};
    EXPECT_FALSE(placement.apart(a, b)) << s;
    EXPECT_GT(std::max(placement.insideShare(a, b), placement.insideShare(b, a)), 0.03) << s;
    EXPECT_NEAR(placement.sharedShare(a, a, 1.5), 1.0, 1e-9) << s;
  }
}

}  // namespace
