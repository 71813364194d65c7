// Peak-set transforms: hand-computed poses, quad and range forms agreeing,
// and the output preconditions.
#include "peaktransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "reportcapture.h"

namespace {

// A peak is moved so that centre becomes the origin, turned by angle in degrees, scaled, and then
// shifted by (tx, ty). Components of in and expected are x, y, magnitude and direction.
struct PoseCase {
  cv::Point2f centre;
  float tx, ty, angle, scale;
  cv::Vec4f in, expected;
};

// In the third pose (11, 10) is 1 right of the centre, doubled to (2, 0). The angle is simply
// added to the direction without wrapping, so 350 + 20 stays 370 and 350 - 360 becomes -10;
// magnitude never changes.
TEST(PeakSetTransform, HandComputedPoses) {
  const PoseCase cases[] = {
      {{7.f, 3.f}, 7.f, 3.f, 0.f, 1.f, {12.5f, -4.f, 9.f, 33.f}, {12.5f, -4.f, 9.f, 33.f}},
      {{0.f, 0.f}, 0.f, 0.f, 90.f, 1.f, {1.f, 0.f, 5.f, 10.f}, {0.f, 1.f, 5.f, 100.f}},
      {{10.f, 10.f}, 0.f, 0.f, 0.f, 2.f, {11.f, 10.f, 1.f, 0.f}, {2.f, 0.f, 1.f, 0.f}},
      {{0.f, 0.f}, 4.f, -2.f, 20.f, 1.f, {0.f, 0.f, 2.f, 350.f}, {4.f, -2.f, 2.f, 370.f}},
      {{0.f, 0.f}, 0.f, 0.f, -360.f, 1.f, {0.f, 0.f, 2.f, 350.f}, {0.f, 0.f, 2.f, -10.f}},
  };
  for (const PoseCase& c : cases) {
    PeakVector out;
    peakSetTransform(PeakVector{c.in}, &out, c.centre, c.tx, c.ty, c.angle, c.scale);
    ASSERT_EQ(out.size(), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[0][k], c.expected[k], 1e-5) << "angle " << c.angle << " k " << k;
  }
}

// A fixed seed makes a failure repeatable with the same standard library.
PeakVector randomPeaks(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-50.f, 80.f), dir(0.f, 360.f), mag(10.f, 900.f);
  PeakVector p(n);
  for (auto& v : p) v = cv::Vec4f(pos(rng), pos(rng), mag(rng), dir(rng));
  return p;
}

// Packs four peaks per quad, with x, y and direction in lanes 0 to 2. Magnitude is left out, and
// peaks beyond the last full group of four are dropped.
AlignedBuffer<PeakQuad> quadsOf(const PeakVector& p) {
  AlignedBuffer<PeakQuad> q(p.size() / 4);
  for (size_t k = 0; k < q.size(); ++k)
    for (int l = 0; l < 4; ++l) {
      q[k].lane[0][l] = p[4 * k + l][0];
      q[k].lane[1][l] = p[4 * k + l][1];
      q[k].lane[2][l] = p[4 * k + l][3];
    }
  return q;
}

TEST(PeakQuadTransform, AgreesWithRangeFormAndDoubleOracle) {
  // Seven peaks make one full quad and three left over, so the range form is also checked on a
  // count that is not a multiple of four.
  const PeakVector peaks = randomPeaks(7, 1);
  const AlignedBuffer<PeakQuad> quads = quadsOf(peaks);
  const cv::Point2f cen(12.25f, -3.5f);
  for (float angle : {0.f, 37.5f, -123.f, 180.f}) {
    for (float scale : {1.f, 0.75f, 1.31f}) {
      PeakVector range;
      peakSetTransform(peaks.begin(), peaks.end(), &range, cen, 40.f, 17.f, angle, scale);
      AlignedBuffer<PeakQuad> pq;
      AlignedBuffer<CompiQuad> cq;
      peakQuadTransform(quads, &pq, cen, 40.f, 17.f, angle, scale);
      peakQuadTransform(quads, &cq, cen, 40.f, 17.f, angle, scale);
      ASSERT_EQ(pq.size(), 1u);
      ASSERT_EQ(cq.size(), 1u);
      const double a = angle * CV_PI / 180;
      for (int l = 0; l < 4; ++l) {
        // The same single-precision arithmetic in both forms.
        EXPECT_EQ(pq[0].lane[0][l], range[l][0]);
        EXPECT_EQ(pq[0].lane[1][l], range[l][1]);
        EXPECT_EQ(pq[0].lane[2][l], range[l][3]);
        EXPECT_EQ(cq[0].lane[0][l], range[l][0]);
        EXPECT_EQ(cq[0].lane[2][l], range[l][3]);
        // The fourth lane of a CompiQuad has no counterpart in the source quad and must come out
        // as zero.
        EXPECT_EQ(cq[0].lane[3][l], 0.f);
      }
      for (size_t i = 0; i < peaks.size(); ++i) {
        const double dx = peaks[i][0] - cen.x, dy = peaks[i][1] - cen.y;
        // The double-precision reference is held only to 1e-4, because the transform works in
        // single precision; the two float forms above have to match exactly.
        EXPECT_NEAR(range[i][0], 40 + scale * (std::cos(a) * dx - std::sin(a) * dy), 1e-4);
        EXPECT_NEAR(range[i][1], 17 + scale * (std::sin(a) * dx + std::cos(a) * dy), 1e-4);
        EXPECT_EQ(range[i][2], peaks[i][2]);
      }
    }
  }
}

TEST(PeakTransformOutputs, PreconditionsAndEmptyInputs) {
  ReportCapture reports;
  const PeakVector peaks = randomPeaks(4, 2);
  PeakVector out{cv::Vec4f(1, 2, 3, 4)};
  // An empty input returns before the output is examined, so the old element stays and nothing is
  // reported.
  peakSetTransform(PeakVector(), &out, cv::Point2f(), 0, 0, 10, 1);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(reports.empty());
  peakSetTransform(peaks, &out, cv::Point2f(), 0, 0, 0, 1);
  EXPECT_TRUE(reports.contains("transed->empty()"));
  // The filled output is reported but kept: the four new peaks follow the old one, giving 1 + 4 =
  // 5. With angle 0, scale 1 and no shift they arrive unchanged, so exact comparison works.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], cv::Vec4f(1, 2, 3, 4));
  EXPECT_EQ(out[4], peaks[3]);

  // The quad form discards old content; an input without storage changes nothing.
  reports.clear();
  AlignedBuffer<PeakQuad> q(3);
  peakQuadTransform(AlignedBuffer<PeakQuad>(), &q, cv::Point2f(), 0, 0, 0, 1);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_TRUE(reports.empty());
  // Four peaks make one quad, so the size drops from 3 to 1, unlike the range form, which appends.
  peakQuadTransform(quadsOf(peaks), &q, cv::Point2f(), 0, 0, 0, 1);
  EXPECT_TRUE(reports.contains("transed->empty()"));
  ASSERT_EQ(q.size(), 1u);
  // Lane 1 holds y and slot 2 is the third peak of the group.
  EXPECT_EQ(q[0].lane[1][2], peaks[2][1]);
}

}  // namespace
