// Compiled peak sets against the raw peaks rotated and scaled in double
// precision, the grid order, and the cache keys.
#include "peakpattern.h"
#include "peakpattern_stages.h"
#include "peaktransform.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

namespace {

PeakPatternDescriptor makeDescriptor(int n, unsigned seed) {
  PeakPatternDescriptor d;
  d.cen = cv::Point2f(20.5f, 15.25f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> px(0.f, 41.f), py(0.f, 30.f), dir(0.f, 360.f), mag(100.f, 900.f);
  for (int i = 0; i < n; ++i) {
    d.peaks.emplace_back(px(rng), py(rng), mag(rng), dir(rng));
    d.weights.push_back(1.f);
  }
  d.buildPeakQuads();
  return d;
}

struct Expected {
  double x, y, c, s;
};

Expected oracle(const PeakPatternDescriptor& d, size_t i, float angle, float scale) {
  const double a = angle * CV_PI / 180, dx = d.peaks[i][0] - d.cen.x, dy = d.peaks[i][1] - d.cen.y;
  // The direction in radians as the compilation defines it: the turned
  // float direction divided by 57.29578 in single precision.
  const double dir = static_cast<double>((d.peaks[i][3] + angle) / 57.29578f);
  return {scale * (std::cos(a) * dx - std::sin(a) * dy), scale * (std::sin(a) * dx + std::cos(a) * dy),
          std::cos(dir), std::sin(dir)};
}

TEST(CompilePeaks, MatchesRotatedScaledPeaks) {
  for (int n : {3, 4, 10, 17}) {
    const PeakPatternDescriptor d = makeDescriptor(n, static_cast<unsigned>(n));
    ASSERT_TRUE(d.isScorable());
    for (float angle : {0.f, 45.f, -135.f, 180.f, 200.f, 7.3f}) {
      for (float scale : {1.f, 0.5f, 1.25f}) {
        const CompiPeaksPtr cp = compilePeaks(d, angle, scale);
        ASSERT_TRUE(cp);
        EXPECT_EQ(cp->angle, angle);
        EXPECT_EQ(cp->scale, scale);
        ASSERT_EQ(cp->compiQuadCount, n / 4);
        ASSERT_EQ(cp->quads.size(), static_cast<size_t>(n / 4));
        ASSERT_EQ(cp->plainPeaks.size(), static_cast<size_t>(n % 4));
        EXPECT_EQ(cp->plainCount, n % 4);
        for (int i = 0; i < n; ++i) {
          const Expected e = oracle(d, static_cast<size_t>(i), angle, scale);
          double x, y, c, s;
          if (i < 4 * cp->compiQuadCount) {
            const CompiQuad& q = cp->quads[static_cast<size_t>(i / 4)];
            x = q.lane[0][i % 4], y = q.lane[1][i % 4], c = q.lane[2][i % 4], s = q.lane[3][i % 4];
            EXPECT_NEAR(x, e.x, 1e-4);
            EXPECT_NEAR(y, e.y, 1e-4);
          } else {
            const cv::Vec4f& p = cp->plainPeaks[static_cast<size_t>(i - 4 * cp->compiQuadCount)];
            x = p[0], y = p[1], c = p[2], s = p[3];
            EXPECT_EQ(x, std::round(x));
            EXPECT_EQ(y, std::round(y));
            EXPECT_LE(std::fabs(x - e.x), 0.5 + 1e-4);
            EXPECT_LE(std::fabs(y - e.y), 0.5 + 1e-4);
          }
          EXPECT_NEAR(c, e.c, 2e-7) << n << " " << angle << " " << i;
          EXPECT_NEAR(s, e.s, 2e-7) << n << " " << angle << " " << i;
          EXPECT_LE(cp->minX, std::floor(x));
          EXPECT_GE(cp->maxX, std::ceil(x));
          EXPECT_LE(cp->minY, std::floor(y));
          EXPECT_GE(cp->maxY, std::ceil(y));
        }
      }
    }
  }
}

TEST(CompilePeaks, PlainRoundingAndBoxStarts) {
  // Halves round away from zero in the plain part; quad lanes keep fractions.
  PeakPatternDescriptor d;
  d.cen = cv::Point2f(10.f, 10.f);
  d.peaks = {{12.5f, 7.5f, 1, 0}, {7.5f, 12.5f, 1, 90}, {9.5f, 10.5f, 1, 180}};
  d.weights = {1, 1, 1};
  d.buildPeakQuads();
  const CompiPeaksPtr cp = compilePeaks(d, 0.f, 1.f);
  ASSERT_EQ(cp->plainPeaks.size(), 3u);
  EXPECT_EQ(cp->plainPeaks[0][0], 3.f);
  EXPECT_EQ(cp->plainPeaks[0][1], -3.f);
  EXPECT_EQ(cp->plainPeaks[1][0], -3.f);
  EXPECT_EQ(cp->plainPeaks[2][0], -1.f);
  EXPECT_EQ(cp->plainPeaks[2][1], 1.f);
  EXPECT_EQ(cp->minX, -3);
  EXPECT_EQ(cp->maxX, 3);
  EXPECT_EQ(cp->minY, -3);
  EXPECT_EQ(cp->maxY, 3);

  // With no quads the box maxima start at 0; the plain compilation starts
  // its box from the extreme integers.
  PeakPatternDescriptor left;
  left.cen = cv::Point2f(10.f, 10.f);
  left.peaks = {{5.f, 3.f, 1, 0}, {6.f, 4.f, 1, 0}};
  left.weights = {1, 1};
  left.buildPeakQuads();
  const CompiPeaksPtr lp = compilePeaks(left, 0.f, 1.f);
  EXPECT_EQ(lp->minX, -5);
  EXPECT_EQ(lp->maxX, 0);
  EXPECT_EQ(lp->maxY, 0);
  const CompiPeaksPtr pp = compilePlainPeaks(left.cen, 0.f, 1.f, left.peaks);
  EXPECT_EQ(pp->maxX, -4);
  EXPECT_EQ(pp->maxY, -6);
  EXPECT_EQ(pp->plainCount, 2);
  EXPECT_EQ(pp->compiQuadCount, 0);
  const CompiPeaksPtr none = compilePlainPeaks(left.cen, 0.f, 1.f, {});
  EXPECT_EQ(none->minX, INT_MAX);
  EXPECT_EQ(none->maxX, INT_MIN);

  // Quad positions are not rounded; 8 quad peaks + 2 plain peaks for 10.
  PeakPatternDescriptor ten = makeDescriptor(10, 99);
  EXPECT_EQ(ten.quadCount, 2);
  const CompiPeaksPtr tp = compilePeaks(ten, 30.f, 1.f);
  EXPECT_NE(tp->quads[0].lane[0][0], std::round(tp->quads[0].lane[0][0]));
  EXPECT_EQ(tp->plainCount, 2);
}

// The four-lane compilation: the quad transform, then each quad's cosines,
// sines and box lanes in order.
struct FourLaneSet {
  AlignedBuffer<CompiQuad> quads;
  int minX = 0, maxX = 0, minY = 0, maxY = 0;
};

FourLaneSet fourLaneSet(const PeakPatternDescriptor& d, float angle, float scale) {
  FourLaneSet r;
  peakQuadTransform(d.peakQuads, &r.quads, d.cen, 0.f, 0.f, angle, scale);
  cv::v_float32x4 minX = cv::v_setall_f32(FLT_MAX), minY = minX, maxX = cv::v_setzero_f32(), maxY = maxX;
  for (size_t i = 0; i < r.quads.size(); ++i) {
    CompiQuad& q = r.quads[i];
    const cv::v_float32x4 rad = degToRadF32x4(q.get(2));
    q.set(2, cosF32x4(rad));
    q.set(3, sinF32x4(rad));
    minX = cv::v_min(minX, q.get(0));
    maxX = cv::v_max(maxX, q.get(0));
    minY = cv::v_min(minY, q.get(1));
    maxY = cv::v_max(maxY, q.get(1));
  }
  r.minX = cvFloor(cv::v_reduce_min(minX));
  r.maxX = cvCeil(cv::v_reduce_max(maxX));
  r.minY = cvFloor(cv::v_reduce_min(minY));
  r.maxY = cvCeil(cv::v_reduce_max(maxY));
  return r;
}

// n bytes at p and q alike (an empty range may have no storage at all).
bool sameBytes(const void* p, const void* q, size_t n) { return n == 0 || std::memcmp(p, q, n) == 0; }

bool sameBits(const CompiPeaks& a, const CompiPeaks& b) {
  return a.compiQuadCount == b.compiQuadCount && a.quads.size() == b.quads.size() &&
         sameBytes(a.quads.data(), b.quads.data(), a.quads.size() * sizeof(CompiQuad)) &&
         a.plainPeaks.size() == b.plainPeaks.size() &&
         sameBytes(a.plainPeaks.data(), b.plainPeaks.data(), a.plainPeaks.size() * sizeof(cv::Vec4f)) &&
         a.minX == b.minX && a.maxX == b.maxX && a.minY == b.minY && a.maxY == b.maxY;
}

// Quads are compiled two at a time where the CPU allows, and a set of the
// same angle lends its cosines and sines: both give the four-lane set, bit
// for bit, for odd and even quad counts; a lender of another angle or
// another peak count lends nothing.
TEST(CompilePeaks, PairsAndLentDirectionsGiveTheFourLaneSet) {
  for (int n : {4, 9, 12, 23, 64}) {
    const PeakPatternDescriptor d = makeDescriptor(n, static_cast<unsigned>(7 * n));
    const PeakPatternDescriptor other = makeDescriptor(n + 4, 5);
    for (float angle : {0.f, 33.3f, -179.5f, 180.f}) {
      const CompiPeaksPtr lender = compilePeaks(d, angle, 1.f);
      const CompiPeaksPtr offAngle = compilePeaks(d, angle + 1.f, 1.f);
      const CompiPeaksPtr otherCount = compilePeaks(other, angle, 1.f);
      for (float scale : {1.f, 0.93f, 1.37f}) {
        const FourLaneSet ref = fourLaneSet(d, angle, scale);
        const CompiPeaksPtr cp = compilePeaks(d, angle, scale);
        ASSERT_EQ(cp->quads.size(), ref.quads.size());
        EXPECT_TRUE(sameBytes(cp->quads.data(), ref.quads.data(), ref.quads.size() * sizeof(CompiQuad)))
            << n << " " << angle << " " << scale;
        // The plain peaks may widen the box.
        EXPECT_LE(cp->minX, ref.minX);
        EXPECT_GE(cp->maxX, ref.maxX);
        if (n % 4 == 0) {
          EXPECT_EQ(cp->minX, ref.minX);
          EXPECT_EQ(cp->maxX, ref.maxX);
          EXPECT_EQ(cp->minY, ref.minY);
          EXPECT_EQ(cp->maxY, ref.maxY);
        }
        for (const CompiPeaksPtr& from : {lender, offAngle, otherCount})
          EXPECT_TRUE(sameBits(*compilePeaks(d, angle, scale, from.get()), *cp)) << n << " " << angle << " " << scale;
      }
    }
  }
}

// The descriptor's grid and the fine grid's cache compile their later
// scales with the first scale's directions: every set is the one compiled
// on its own.
TEST(CompilePeaks, GridAndCacheSetsAreTheSetsCompiledAlone) {
  PeakPatternDescriptor d = makeDescriptor(27, 12);
  d.setCompiAngleCount(12);
  d.setCompiScaleCount(5);
  d.compilePeaksVec();
  ASSERT_EQ(d.compiPeaksVec.size(), 13u * 5u);
  for (const CompiPeaksPtr& set : d.compiPeaksVec)
    EXPECT_TRUE(sameBits(*set, *compilePeaks(d, set->angle, set->scale))) << set->angle << " " << set->scale;

  d.fineAStep = 2.5;
  d.fineSStep = 0.05;
  PeakPatternParamPack pack;
  pack.angleMin = -30;
  pack.angleMax = 40;
  pack.scaleMin = 0.8f;
  pack.scaleMax = 1.2f;
  fillCompiCache(d, pack);
  const PoseGrid ga = makePoseGrid(pack.angleMin, pack.angleMax, d.fineAStep, 0.0);
  const PoseGrid gs = makePoseGrid(pack.scaleMin, pack.scaleMax, d.fineSStep, 1.0);
  ASSERT_EQ(ga.count, 29);
  ASSERT_EQ(gs.count, 9);
  ASSERT_EQ(d.compiCache.size(), 29u * 9u);
  for (int j = 0; j < ga.count; ++j)
    for (int i = 0; i < gs.count; ++i) {
      const float angle = static_cast<float>(ga.at(j)), scale = static_cast<float>(gs.at(i));
      const CompiPeaksPtr set = d.compiCache.find(angle, scale);
      ASSERT_TRUE(set) << angle << " " << scale;
      EXPECT_TRUE(sameBits(*set, *compilePeaks(d, angle, scale))) << angle << " " << scale;
    }
}

std::vector<std::pair<float, float>> gridOf(const PeakPatternDescriptor& d) {
  std::vector<std::pair<float, float>> g;
  for (const CompiPeaksPtr& p : d.compiPeaksVec) g.emplace_back(p->angle, p->scale);
  return g;
}

TEST(CompilePeaksVec, GridOrderCountsAndCycle) {
  PeakPatternDescriptor d = makeDescriptor(9, 4);
  d.compilePeaksVec();
  const float angles[] = {0, 45, -45, 90, -90, 135, -135, 180, -180};
  const float scales[] = {1, 1.25f, 0.75f, 1.5f, 0.5f};
  std::vector<std::pair<float, float>> expected;
  for (float s : scales)
    for (float a : angles) expected.emplace_back(a, s);
  EXPECT_EQ(gridOf(d), expected);

  // A 90-degree cycle: base 8 gives 3 compiled angles 45 degrees apart.
  d.indicatedCycle = 90.f;
  d.setCompiAngleCount(8);
  EXPECT_EQ(d.compiAngleCount, 3);
  EXPECT_EQ(d.compiAngleBaseCount, 8);
  EXPECT_EQ(d.compiAngleStep, 45.f);
  d.setCompiScaleCount(1);
  EXPECT_EQ(d.compiScaleStep, INFINITY);
  d.compilePeaksVec();
  EXPECT_EQ(gridOf(d), (std::vector<std::pair<float, float>>{{0, 1}, {45, 1}, {-45, 1}}));

  // 20 angles and 11 scales: 21 x 11 sets, angles and scales clamped.
  PeakPatternDescriptor big = makeDescriptor(5, 5);
  big.setCompiAngleCount(20);
  big.setCompiScaleCount(11);
  big.compilePeaksVec();
  ASSERT_EQ(big.compiPeaksVec.size(), 231u);
  EXPECT_EQ(big.compiPeaksVec[19]->angle, 180.f);
  EXPECT_EQ(big.compiPeaksVec[20]->angle, -180.f);
  EXPECT_FLOAT_EQ(big.compiPeaksVec[21 * 9]->scale, 1.5f);
  EXPECT_FLOAT_EQ(big.compiPeaksVec[21 * 10]->scale, 0.5f);

  big.compiCache.insert(big.compiPeaksVec[0]);
  big.oriDescPtr = std::make_shared<PeakPatternDescriptor>();
  big.oriDescPtr->compilePeaksVec();
  big.clearCompiled();
  EXPECT_TRUE(big.compiPeaksVec.empty());
  EXPECT_TRUE(big.compiCache.empty());
  EXPECT_EQ(big.compiCache.angleMin, -1.f);
  EXPECT_TRUE(big.oriDescPtr->compiPeaksVec.empty());
}

TEST(CompiCacheTest, ExactKeysAndUncachedMisses) {
  PeakPatternDescriptor d = makeDescriptor(6, 8);
  ASSERT_TRUE(d.compiCache.insert(compilePeaks(d, 10.f, 1.f)));
  ASSERT_TRUE(d.compiCache.insert(compilePeaks(d, 180.f, 1.f)));
  ASSERT_TRUE(d.compiCache.insert(compilePeaks(d, -160.f, 1.f)));
  EXPECT_FALSE(d.compiCache.insert(compilePeaks(d, 10.f, 1.f)));  // one per pair
  EXPECT_EQ(d.compiCache.size(), 3u);

  const CompiPeaksPtr hit = d.compiCache.find(10.f, 1.f);
  ASSERT_TRUE(hit);
  EXPECT_EQ(getCompiPeaks(true, d, 10.f, 1.f), hit);
  EXPECT_NE(getCompiPeaks(false, d, 10.f, 1.f), hit);
  EXPECT_FALSE(d.compiCache.find(10.f, 1.01f));
  EXPECT_FALSE(d.compiCache.find(-180.f, 1.f));
  EXPECT_TRUE(d.compiCache.find(180.f, 1.f));

  // 200 is looked up at -160; found, the cached set itself comes back.
  EXPECT_EQ(getCompiPeaks(true, d, 200.f, 1.f), d.compiCache.find(-160.f, 1.f));
  EXPECT_EQ(getCompiPeaks(true, d, -520.f + 360.f, 1.f), d.compiCache.find(200.f - 360.f, 1.f));
  // A miss compiles at the angle as given and is not cached.
  const CompiPeaksPtr miss = getCompiPeaks(true, d, 190.f, 1.f);
  EXPECT_EQ(miss->angle, 190.f);
  EXPECT_EQ(d.compiCache.size(), 3u);
  d.compiCache.angleMin = 3.f;
  d.compiCache.clear();
  EXPECT_TRUE(d.compiCache.empty());
  EXPECT_EQ(d.compiCache.angleMin, -1.f);
  EXPECT_EQ(d.compiCache.scaleMax, -1.f);
}

}  // namespace
