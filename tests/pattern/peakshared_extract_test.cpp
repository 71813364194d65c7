/*
 * Tests the way from a grey image to subpixel edge peaks: Sobel derivatives give magnitude and
 * direction, the direction picks two opposite neighbours, a pixel that reaches the threshold and
 * beats them becomes a peak, and a parabola through the three magnitudes refines it. A peak holds
 * x, y, magnitude and direction in degrees. The steps are checked against hand-computed values,
 * synthetic edges with known positions and a plain pixel-by-pixel scan that must agree exactly.
 * The Sobel variants for downsampled images and small windows are compared with cv::Sobel.
 */
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "edgepeaks.h"
#include "geomhelpers.h"
#include "patterndraw.h"
#include "reportcapture.h"

namespace {

// Derivatives along x and y, their magnitude, and the direction in degrees, as computeGradients
// fills them for one image.
struct Grad {
  cv::Mat sx, sy, mag, dir;
};

Grad gradientsOf(const cv::Mat& img) {
  Grad g;
  computeGradients(img, g.sx, g.sy, g.mag, g.dir, 3);
  return g;
}

// Runs the whole chain with a 3 x 3 kernel and no limit on the count. The final 1 pads the index
// map by one cell on each side; threshold 0 still acts as 20 because of the clamp.
std::vector<cv::Vec4f> peaksOf(const cv::Mat& img, int threshold = 0, cv::Mat* map = nullptr,
                               const cv::Mat* mask = nullptr) {
  std::vector<cv::Vec4f> peaks;
  Grad g = gradientsOf(img);
  extractPeaks(img, g.sx, g.sy, g.mag, g.dir, &peaks, threshold, 0, mask, map, 1);
  return peaks;
}

// Hand-made gradient images: a magnitude map with direction 0 everywhere and
// the x derivative equal to it.
struct HandGrad {
  cv::Mat img, sx, sy, mag, dir;
  HandGrad(int rows, int cols)
      : img(rows, cols, CV_8UC1, cv::Scalar(0)), sx(rows, cols, CV_32F, cv::Scalar(0)),
        sy(rows, cols, CV_32F, cv::Scalar(0)), mag(rows, cols, CV_32F, cv::Scalar(0)),
        dir(rows, cols, CV_32F, cv::Scalar(0)) {}
  // Sets magnitude and x derivative together, because the refinement takes both; with sy and the
  // direction at 0 the shift runs purely along x.
  void set(int r, int c, float m) {
    mag.at<float>(r, c) = m;
    sx.at<float>(r, c) = m;
  }
  std::vector<cv::Vec4f> extract(int threshold, int maxCount = 0) {
    std::vector<cv::Vec4f> peaks;
    extractPeaks(img, sx, sy, mag, dir, &peaks, threshold, maxCount, nullptr, nullptr, 0);
    return peaks;
  }
};

TEST(EdgePeakTable, OffsetsTimesTheirLength) {
  const float r2 = std::sqrt(2.f);
  // Entry k points to 45 * k degrees with y downwards. The diagonal offsets are multiplied by
  // their length, so (1, 1) becomes (1.414, 1.414), a step of length 2.
  const float expect[8][4] = {{1, 0, 1, 0},    {1, 1, r2, r2},   {0, 1, 0, 1},    {-1, 1, -r2, r2},
                              {-1, 0, -1, 0},  {-1, -1, -r2, -r2}, {0, -1, 0, -1}, {1, -1, r2, -r2}};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(neighbourOffsets[k].dx, expect[k][0]) << k;
    EXPECT_EQ(neighbourOffsets[k].dy, expect[k][1]) << k;
    EXPECT_FLOAT_EQ(neighbourOffsets[k].fx, expect[k][2]) << k;
    EXPECT_FLOAT_EQ(neighbourOffsets[k].fy, expect[k][3]) << k;
  }
}

TEST(EdgePeakNeighbours, SectorsIncludeTheirUpperBound) {
  struct Case {
    float d;
    // dp is the neighbour along the gradient and dn the opposite one, (dp + 4) % 8. Sector k ends
    // at 45 * k + 22.5 inclusive, so 22.5 is still sector 0 and 22.6 is sector 1. Values past
    // 337.5, negative ones and NaN fall into sector 0; 400 is not wrapped to 40, which would give
    // sector 1.
    int dp, dn;
  } cases[] = {{0.f, 0, 4},     {22.5f, 0, 4},   {22.6f, 1, 5},   {67.5f, 1, 5},   {90.f, 2, 6},
               {112.5f, 2, 6},  {135.f, 3, 7},   {180.f, 4, 0},   {202.5f, 4, 0},  {225.f, 5, 1},
               {270.f, 6, 2},   {315.f, 7, 3},   {337.5f, 7, 3},  {337.6f, 0, 4},  {359.9f, 0, 4},
               {-10.f, 0, 4},   {400.f, 0, 4},   {NAN, 0, 4}};
  for (const Case& c : cases) {
    // Starting at -1, which is no valid index, shows up an output that was left unset.
    int dp = -1, dn = -1;
    getNeighbourPair(c.d, dp, dn);
    EXPECT_EQ(dp, c.dp) << c.d;
    EXPECT_EQ(dn, c.dn) << c.d;
  }
}

TEST(EdgePeakRefine, ParabolaVertexAlongTheGradient) {
  // Parabola through (-1, 80), (0, 100), (1, 60): h = -30, c = -10,
  // s = -1/6, magnitude 100 + 10/12.
  float x, y, m;
  // The order is centre, backward, forward. The backward 80 is larger than the forward 60, so the
  // vertex moves a sixth of a pixel backwards.
  refineSubpixel(100.f, 80.f, 60.f, 100.f, 0.f, 10.f, 20.f, neighbourOffsets[0], x, y, m);
  EXPECT_NEAR(x, 10.f - 1.f / 6.f, 1e-6);
  EXPECT_FLOAT_EQ(y, 20.f);
  EXPECT_NEAR(m, 100.f + 10.f / 12.f, 1e-4);

  // The same magnitudes on a diagonal gradient: the offset is twice as long.
  const float g = 100.f / std::sqrt(2.f);
  refineSubpixel(100.f, 80.f, 60.f, g, g, 10.f, 20.f, neighbourOffsets[1], x, y, m);
  // The table step has length 2 on a diagonal, so a sixth of it is 2/6; the two checks below fix
  // the sign, towards the backward neighbour.
  EXPECT_NEAR(std::hypot(x - 10.f, y - 20.f), 2.f / 6.f, 1e-5);
  EXPECT_LT(x, 10.f);
  EXPECT_LT(y, 20.f);

  // A flat triple gives the pixel.
  refineSubpixel(50.f, 50.f, 50.f, 50.f, 0.f, 3.f, 4.f, neighbourOffsets[0], x, y, m);
  // With three equal magnitudes h is 0 and the vertex formula would divide by zero, so the
  // position and magnitude must come back unchanged.
  EXPECT_EQ(x, 3.f);
  EXPECT_EQ(y, 4.f);
  EXPECT_EQ(m, 50.f);
}

TEST(EdgePeakExtract, StepEdgeHalfwayBetweenColumnsInRasterOrder) {
  // Dark columns 0..4, bright columns 5..11: equal magnitudes 4 * 150 at
  // columns 4 and 5; the peak is column 5's pixel, refined by half a pixel.
  cv::Mat img(10, 12, CV_8UC1, cv::Scalar(50));
  img.colRange(5, 12).setTo(200);
  cv::Mat map;
  const std::vector<cv::Vec4f> peaks = peaksOf(img, 0, &map);
  // The outermost rows have no complete neighbourhood, so 10 rows give peaks in rows 1 to 8.
  ASSERT_EQ(peaks.size(), 8u);
  ASSERT_EQ(map.type(), CV_32SC1);
  ASSERT_EQ(map.size(), cv::Size(14, 12));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(peaks[i][0], 4.5f);
    EXPECT_EQ(peaks[i][1], static_cast<float>(i + 1));
    // Column 5 has 600 behind it and 0 ahead: h = -300, c = -300, s = -0.5. That moves x from 5 to
    // 4.5 and raises the magnitude to 675.
    EXPECT_FLOAT_EQ(peaks[i][2], 600.f + 300.f * 0.5f / 2.f);
    EXPECT_EQ(peaks[i][3], 0.f);
    EXPECT_EQ(map.at<int>(i + 2, 6), i);  // border 1 + (row, col 5)
  }
  // Cells without a peak hold a negative value, since 0 is already the index of the first peak.
  EXPECT_EQ(cv::countNonZero(map >= 0), 8);
}

// Within 0.05 px on the four axis directions, for edges at quarter pixels.
TEST(EdgePeakExtract, ErfEdgeSubpixelOnTheAxes) {
  for (double x0 : {20.0, 20.25, 20.5, 20.75}) {
    for (int k = 0; k < 4; ++k) {
      const double dirDeg = 90.0 * k;
      const cv::Mat img = patterndraw::erfEdge(cv::Size(41, 41), cv::Point2d(x0, x0), dirDeg, 0.8, 50, 200);
      const std::vector<cv::Vec4f> peaks = peaksOf(img);
      const bool vertical = k % 2 == 0;  // the gradient runs along x
      // One peak for each of the 41 - 2 = 39 interior lines that cross the edge; a doubled or
      // missing one would change the count.
      ASSERT_EQ(peaks.size(), 39u) << x0 << " " << dirDeg;
      for (const cv::Vec4f& p : peaks) {
        const float across = vertical ? p[0] : p[1];
        const float along = vertical ? p[1] : p[0];
        EXPECT_NEAR(across, x0, 0.05) << x0 << " " << dirDeg;
        // On an axis the refinement shifts the peak across the edge only, so the other coordinate
        // stays a whole pixel number.
        EXPECT_EQ(along, std::round(along));
        EXPECT_EQ(p[3], static_cast<float>(dirDeg));
      }
    }
  }
}

TEST(EdgePeakExtract, DarkDiscDirectionsPointOutward) {
  const cv::Point2d c(30.3, 29.6);
  const cv::Mat img = patterndraw::disc(cv::Size(61, 61), c, 15.0, 0.8, 40, 220);
  const std::vector<cv::Vec4f> peaks = peaksOf(img);
  // The circumference is about 2 * pi * 15 = 94 pixels, so 80 peaks mean that most of the ring was
  // found and the loop below has something to check.
  ASSERT_GT(peaks.size(), 80u);
  for (const cv::Vec4f& p : peaks) {
    // The image gets brighter away from the disc, so the gradient should point from the centre
    // through the peak. Both angles use y downwards and need no sign change.
    const float outward = wrapAngle360(radToDeg(std::atan2(p[1] - c.y, p[0] - c.x)));
    EXPECT_LT(angleDiff(p[3], outward), 8.f) << p;
    // Off the axes the doubled diagonal step biases the position by up to
    // about 0.15 px beyond the parabola's own error on a curved edge.
    EXPECT_NEAR(std::hypot(p[0] - c.x, p[1] - c.y), 15.0, 0.35) << p;
    EXPECT_GE(p[3], 0.f);
    EXPECT_LT(p[3], 360.f);
  }
}

TEST(EdgePeakExtract, ThresholdIsClampedTo20To100) {
  struct Case {
    int given;
    // Inputs from 0 to 19 act as 20, so 0 does not switch the threshold off, and inputs above 100
    // act as 100.
    int acting;
  } clampCases[] = {{-5, 20}, {0, 20}, {15, 20}, {20, 20}, {57, 57}, {100, 100}, {250, 100}};
  for (const Case& c : clampCases) EXPECT_EQ(clampMagThreshold(c.given), c.acting) << c.given;

  // A single ridge of the given magnitude: found exactly when it reaches the
  // acting threshold.
  struct Ridge {
    int threshold;
    float magnitude;
    bool found;
  } ridges[] = {{0, 20.f, true},    {0, 19.9f, false}, {15, 19.9f, false}, {15, 20.f, true},
                {250, 99.9f, false}, {250, 100.f, true}, {60, 59.f, false},  {60, 60.f, true}};
  for (const Ridge& r : ridges) {
    // The neighbours of the ridge are 0, so it is a maximum at any of these magnitudes and the
    // threshold alone decides. Reaching it exactly is enough: 20 passes and 19.9 fails.
    HandGrad g(5, 7);
    g.set(2, 3, r.magnitude);
    EXPECT_EQ(g.extract(r.threshold).size(), r.found ? 1u : 0u) << r.threshold << " " << r.magnitude;
  }

  // Negative: the truncated mean magnitude (here 7.9 -> 7, then 20).
  HandGrad g(10, 10);
  g.mag.setTo(7.9f);
  g.sx.setTo(7.9f);
  // With the ridge and its two zeros the mean is (97 * 7.9 + 20) / 100, about 7.86. It still
  // truncates to 7 and is raised to 20, which the ridge just reaches and the background does not.
  g.set(5, 5, 20.f);
  g.mag.at<float>(5, 4) = 0.f;  // keep the ridge a maximum in its row
  g.mag.at<float>(5, 6) = 0.f;
  EXPECT_EQ(g.extract(-1).size(), 1u);
  // Lowering the magnitude alone is enough to lose the peak, since the threshold looks at the
  // magnitude and not at the derivatives.
  g.mag.at<float>(5, 5) = 19.f;
  EXPECT_EQ(g.extract(-1).size(), 0u);
}

TEST(EdgePeakExtract, MaximumCountKeepsTheStrongest) {
  HandGrad g(5, 13);
  const float mags[] = {30.f, 90.f, 50.f, 90.f, 40.f};
  // The ridges sit in columns 2, 4, 6, 8 and 10 with a zero column between them, so none
  // suppresses another and equal zeros on both sides keep x whole.
  for (int i = 0; i < 5; ++i) g.set(2, 2 + 2 * i, mags[i]);
  const std::vector<cv::Vec4f> all = g.extract(0);
  ASSERT_EQ(all.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i], cv::Vec4f(2.f + 2 * i, 2.f, mags[i], 0.f));  // raster order
  // With a limit the result is ordered by falling magnitude instead of raster order: both 90s and
  // the 50 stay, the 40 and the 30 go.
  const std::vector<cv::Vec4f> top = g.extract(0, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0][2], 90.f);
  EXPECT_EQ(top[1][2], 90.f);
  EXPECT_EQ(top[2][2], 50.f);
  // A limit equal to the number found drops nothing, and a negative limit means no limit, just
  // like 0.
  EXPECT_EQ(g.extract(0, 5).size(), 5u);
  EXPECT_EQ(g.extract(0, -1).size(), 5u);
}

TEST(EdgePeakExtract, EqualNeighboursAcrossTheEdgeFavourTheForwardOne) {
  // Two equal pixels side by side along the gradient: only the one further
  // along it (its forward neighbour is lower) is a peak.
  HandGrad g(5, 8);
  g.set(2, 3, 80.f);
  g.set(2, 4, 80.f);
  const std::vector<cv::Vec4f> peaks = g.extract(0);
  // Column 3 fails because its forward neighbour is equal, not lower. Column 4 passes, as a tie
  // behind it is allowed, and is refined from 4 to 3.5. If ties were allowed on both sides, the
  // edge would be reported twice.
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0][0], 3.5f);
}

// The scan step by step, one pixel at a time, from the gradient images.
std::vector<cv::Vec4f> referencePeaks(const Grad& g, float t, const cv::Mat& mask) {
  // Same order as neighbourOffsets, written out again so that the reference picks its neighbours
  // without the table.
  static const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1}, dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  std::vector<cv::Vec4f> out;
  // Leaving out the outermost rows and columns keeps the neighbour reads below inside the image.
  for (int r = 1; r < g.mag.rows - 1; ++r) {
    for (int c = 1; c < g.mag.cols - 1; ++c) {
      if (!mask.empty() && mask.at<uchar>(r, c) == 0) continue;
      const float m = g.mag.at<float>(r, c);
      if (t > m) continue;
      const float d = g.dir.at<float>(r, c);
      const double dd = d;
      int dp = 0;
      // dp stays 0 unless a sector from 1 to 7 matches, which covers both ends of the circle: up
      // to 22.5 and above 337.5.
      for (int k = 1; k < 8; ++k)
        if (dd > 22.5 + 45.0 * (k - 1) && dd <= 22.5 + 45.0 * k) dp = k;
      const int dn = (dp + 4) % 8;
      const float mF = g.mag.at<float>(r + dy[dp], c + dx[dp]);
      const float mB = g.mag.at<float>(r + dy[dn], c + dx[dn]);
      // Ties count behind but not ahead, so a pair of equal pixels across an edge gives one peak.
      if (!(m >= mB && m > mF)) continue;
      float x, y, pm;
      // The refinement is the shared function, so this scan checks the choice of pixels and
      // neighbours; the parabola has its own test above.
      refineSubpixel(m, mB, mF, g.sx.at<float>(r, c), g.sy.at<float>(r, c), static_cast<float>(c),
                     static_cast<float>(r), neighbourOffsets[dp], x, y, pm);
      out.emplace_back(x, y, pm, d);
    }
  }
  return out;
}

// Every column position (blocks of four and the columns after them), every
// direction, with and without a mask.
TEST(EdgePeakExtract, SameAsThePixelByPixelScan) {
  // The interior is two columns narrower, so widths 37 to 40 leave 3, 0, 1 and 2 columns after the
  // blocks of four.
  for (int cols : {37, 38, 39, 40, 67}) {
    const cv::Mat img = patterndraw::edgeScene(cv::Size(cols, 53), 12, static_cast<unsigned>(cols));
    Grad g = gradientsOf(img);
    cv::Mat mask(img.size(), CV_8UC1);
    // The upper bound is exclusive, so the mask holds 0 and 1. This also shows that any non-zero
    // value lets a pixel through, not just 255.
    cv::randu(mask, 0, 2);
    for (const cv::Mat& m : {cv::Mat(), mask}) {
      for (int threshold : {0, 45}) {
        std::vector<cv::Vec4f> peaks;
        extractPeaks(img, g.sx, g.sy, g.mag, g.dir, &peaks, threshold, 0, &m, nullptr, 1);
        const std::vector<cv::Vec4f> expect = referencePeaks(g, static_cast<float>(clampMagThreshold(threshold)), m);
        // Guards against two empty lists agreeing with each other.
        ASSERT_GT(expect.size(), 20u);
        ASSERT_EQ(peaks.size(), expect.size()) << cols;
        // Exact float equality is intended: the fast scan has to give the same bits, in the same
        // order, as the reference.
        for (size_t i = 0; i < peaks.size(); ++i) EXPECT_EQ(peaks[i], expect[i]) << cols << " " << i;
      }
    }
  }
}

TEST(EdgePeakExtract, NothingFromFlatTinyOrMaskedImages) {
  // A flat image has zero gradients, which stay below the lowest acting threshold of 20.
  EXPECT_TRUE(peaksOf(cv::Mat(20, 20, CV_8UC1, cv::Scalar(90))).empty());
  cv::Mat thin(2, 20, CV_8UC1, cv::Scalar(0));
  thin.colRange(10, 20).setTo(255);
  // Two rows, and two columns after the transpose, leave no pixel with a complete neighbourhood,
  // however strong the edge is.
  EXPECT_TRUE(peaksOf(thin).empty());
  EXPECT_TRUE(peaksOf(thin.t()).empty());

  cv::Mat img(10, 12, CV_8UC1, cv::Scalar(50));
  img.colRange(5, 12).setTo(200);
  cv::Mat mask(img.size(), CV_8UC1, cv::Scalar(255));
  mask.rowRange(0, 5).setTo(0);
  const std::vector<cv::Vec4f> masked = peaksOf(img, 0, nullptr, &mask);
  // The mask removes rows 0 to 4, so of the interior rows 1 to 8 the four from 5 to 8 remain.
  ASSERT_EQ(masked.size(), 4u);
  for (const cv::Vec4f& p : masked) EXPECT_GE(p[1], 5.f);
  const cv::Mat emptyMask;
  // A pointer to an empty mask counts as no mask at all, so it neither blocks the pixels nor
  // causes a refusal.
  EXPECT_EQ(peaksOf(img, 0, nullptr, &emptyMask).size(), 8u);
}

TEST(EdgePeakExtract, AppendsWithoutClearing) {
  cv::Mat img(10, 12, CV_8UC1, cv::Scalar(50));
  img.colRange(5, 12).setTo(200);
  std::vector<cv::Vec4f> peaks(2, cv::Vec4f(1, 2, 3, 4));
  // This overload takes just the image and works out the gradients itself. Eight new peaks follow
  // the two already there, so the first new one has index 2.
  extractPeaks(img, &peaks, 0, 0, nullptr, nullptr, 1);
  ASSERT_EQ(peaks.size(), 10u);
  EXPECT_EQ(peaks[0], cv::Vec4f(1, 2, 3, 4));
  EXPECT_EQ(peaks[2][0], 4.5f);
}

TEST(EdgePeakExtract, RefusesMismatchedInputs) {
  cv::Mat img(10, 12, CV_8UC1, cv::Scalar(50));
  img.colRange(5, 12).setTo(200);
  Grad g = gradientsOf(img);
  std::vector<cv::Vec4f> peaks;
  // The list and this map are shared by all the refused calls below, so the two checks at the end
  // cover each of them. The size 3 x 3 could not result from a successful call, which would give
  // 14 x 12.
  cv::Mat map(3, 3, CV_32SC1, cv::Scalar(7));
  {
    // A fresh capture in each block keeps the report of one refusal from satisfying the check of
    // the next.
    ReportCapture rc;
    cv::Mat smallMag = g.mag(cv::Rect(0, 0, 6, 5));
    extractPeaks(img, g.sx, g.sy, smallMag, g.dir, &peaks, 0, 0, nullptr, &map, 1);
    EXPECT_TRUE(rc.contains("img.size() == sobel_x.size()"));
  }
  {
    ReportCapture rc;
    const cv::Mat wrongMask(4, 4, CV_8UC1, cv::Scalar(255));
    extractPeaks(img, g.sx, g.sy, g.mag, g.dir, &peaks, 0, 0, &wrongMask, &map, 1);
    EXPECT_TRUE(rc.contains("mask->size() == img.size()"));
  }
  {
    ReportCapture rc;
    cv::Mat dir16;
    // The size still matches here, so the element type is the sole reason to refuse.
    g.dir.convertTo(dir16, CV_16S);
    extractPeaks(img, g.sx, g.sy, g.mag, dir16, &peaks, 0, 0, nullptr, &map, 1);
    EXPECT_FALSE(rc.empty());
  }
  {
    ReportCapture rc;
    extractPeaks(img, g.sx, g.sy, g.mag, g.dir, &peaks, 0, 0, nullptr, &map, -1);
    EXPECT_FALSE(rc.empty());
  }
  {
    ReportCapture rc;
    extractPeaks(cv::Mat(), &peaks, 0, 0, nullptr, &map, 1);
    EXPECT_TRUE(rc.contains("!img.empty()"));
  }
  EXPECT_TRUE(peaks.empty());
  EXPECT_EQ(map.size(), cv::Size(3, 3));  // untouched by refusals
}

TEST(EdgePeakGradients, DirectionMatchesPhaseInDegrees) {
  const cv::Mat img = patterndraw::disc(cv::Size(40, 30), cv::Point2d(18.4, 15.2), 9.0, 1.0, 30, 210);
  Grad g = gradientsOf(img);
  cv::Mat sx, sy, mag, dir;
  cv::Sobel(img, sx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(img, sy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::magnitude(sx, sy, mag);
  cv::phase(sx, sy, dir, true);
  EXPECT_EQ(cv::norm(g.sx, sx, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(g.sy, sy, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(g.mag, mag, cv::NORM_INF), 0.0);
  // The derivatives and magnitude must match exactly, while the direction may differ from
  // cv::phase by a thousandth of a degree.
  EXPECT_LE(cv::norm(g.dir, dir, cv::NORM_INF), 1e-3);
  EXPECT_EQ(g.dir.type(), CV_32FC1);
}

// A direction matrix left from a smaller image, and non-continuous views of
// the right size, are filled correctly and never written past their end.
TEST(EdgePeakGradients, ReusedAndNonContinuousOutputs) {
  const cv::Mat img = patterndraw::disc(cv::Size(40, 30), cv::Point2d(18.4, 15.2), 9.0, 1.0, 30, 210);
  Grad ref = gradientsOf(img);

  cv::Mat sx, sy, mag, dir(5, 7, CV_32FC1, cv::Scalar(-1));
  computeGradients(img, sx, sy, mag, dir, 3);
  // The 5 x 7 matrix has the right type but is too small, so it must be reallocated before the
  // directions are written.
  ASSERT_EQ(dir.size(), img.size());
  EXPECT_EQ(cv::norm(dir, ref.dir, cv::NORM_INF), 0.0);

  cv::Mat big(60, 80, CV_32FC1, cv::Scalar(-7));
  cv::Mat bigY(60, 80, CV_32FC1, cv::Scalar(-7));
  cv::Mat bigDir(60, 80, CV_32FC1, cv::Scalar(-7));
  // The views already have the right size and type, so OpenCV keeps their memory and the results
  // land in the big matrices. Their rows are 80 floats apart but 40 wide; treating one as a single
  // block would spill into the surroundings.
  cv::Mat vx = big(cv::Rect(3, 2, 40, 30)), vy = bigY(cv::Rect(3, 2, 40, 30)), vd = bigDir(cv::Rect(3, 2, 40, 30));
  ASSERT_FALSE(vd.isContinuous());
  computeGradients(img, vx, vy, mag, vd, 3);
  EXPECT_EQ(cv::norm(vd, ref.dir, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(vx, ref.sx, cv::NORM_INF), 0.0);
  // Outside the views nothing changed.
  cv::Mat outside = bigDir.clone();
  // Resets the window in a copy, so a difference from -7 can only come from a write outside the
  // view.
  outside(cv::Rect(3, 2, 40, 30)).setTo(-7);
  EXPECT_EQ(cv::countNonZero(outside != -7), 0);

  ReportCapture rc;
  computeGradients(cv::Mat(), sx, sy, mag, dir, 3);
  EXPECT_TRUE(rc.contains("!img.empty()"));
  // A refused call clears the direction left by the earlier one, so a caller cannot mistake old
  // values for a result.
  EXPECT_TRUE(dir.empty());
  computeGradients(cv::Mat(8, 8, CV_32SC1, cv::Scalar(3)), sx, sy, mag, dir, 4);  // even kernel size
  // The capture spans both calls, hence at least two reports: one for the empty image and one for
  // the even kernel size.
  EXPECT_GE(rc.count(), 2u);
  EXPECT_TRUE(dir.empty());
}

TEST(EdgePeakSobel, DownsampledIsPlainSobelOfTheResizedImage) {
  cv::Mat img(31, 42, CV_8UC1);
  cv::randu(img, 0, 256);
  cv::Mat gx, gy, ox, oy;
  downsampledSobel(img, gx, gy, 1, 1, nullptr, nullptr);
  cv::Sobel(img, ox, CV_16S, 1, 0, 3);
  cv::Sobel(img, oy, CV_16S, 0, 1, 3);
  EXPECT_EQ(cv::norm(gx, ox, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(gy, oy, cv::NORM_INF), 0.0);

  cv::Mat mask(img.size(), CV_8UC1, cv::Scalar(255)), maskOut, small;
  // Factors 0.5 and 0.25 correspond to steps 2 and 4. The 42 x 31 image becomes 21 x 8, as 31 / 4
  // = 7.75 is rounded.
  cv::resize(img, small, cv::Size(), 0.5, 0.25, cv::INTER_NEAREST);
  downsampledSobel(img, gx, gy, 2, 4, &mask, &maskOut);
  cv::Sobel(small, ox, CV_16S, 1, 0, 3);
  EXPECT_EQ(gx.size(), small.size());
  EXPECT_EQ(gy.size(), small.size());
  EXPECT_EQ(maskOut.size(), small.size());
  EXPECT_EQ(cv::norm(gx, ox, cv::NORM_INF), 0.0);

  ReportCapture rc;
  downsampledSobel(img, gx, gy, 0, 2, &mask, &maskOut);
  EXPECT_TRUE(rc.contains("xStep > 0"));
  // gx still held the previous result, so being empty shows that the refusal clears it.
  EXPECT_TRUE(gx.empty());
  rc.clear();
  downsampledSobel(img, gx, gy, 3, 1, nullptr, nullptr);  // odd step: reported, still computed
  EXPECT_TRUE(rc.contains("xStep > 0"));
  // 42 columns at step 3 give 14.
  EXPECT_EQ(gx.cols, 14);
}

TEST(EdgePeakSobel, WindowIsClippedToWholeNeighbourhoods) {
  cv::Mat img(12, 15, CV_8UC1);
  cv::randu(img, 0, 256);
  cv::Mat ox, oy;
  cv::Sobel(img, ox, CV_16S, 1, 0, 3);
  cv::Sobel(img, oy, CV_16S, 0, 1, 3);
  struct Case {
    // hm is the half height and hn the half width: at (7, 6) with 2 and 3 the window is 7 wide and
    // 5 high. Columns are then clipped to 1..13 and rows to 1..10, where the 3 x 3 kernel fits.
    // Losing just the outermost pixels, as in the first case, is not reported; a window that
    // leaves the image is.
    int px, py, hm, hn;
    cv::Rect expect;  // window in image coordinates
    bool reported;
  } cases[] = {
      {1, 1, 1, 1, cv::Rect(1, 1, 2, 2), false},   {7, 6, 2, 3, cv::Rect(4, 4, 7, 5), false},
      {0, 0, 2, 2, cv::Rect(1, 1, 2, 2), true},    {14, 11, 1, 1, cv::Rect(13, 10, 1, 1), true},
      {7, 6, 9, 9, cv::Rect(1, 1, 13, 10), true},
  };
  for (const Case& c : cases) {
    ReportCapture rc;
    cv::Mat gx, gy, mag;
    windowSobel(img, gx, gy, mag, c.px, c.py, c.hm, c.hn);
    EXPECT_EQ(!rc.empty(), c.reported);
    ASSERT_EQ(gx.size(), c.expect.size());
    ASSERT_EQ(mag.size(), c.expect.size());
    // Inside the clipped window the kernel reads real pixels alone, so the values equal that part
    // of the full Sobel image whatever its border rule.
    EXPECT_EQ(cv::norm(gx, ox(c.expect), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(gy, oy(c.expect), cv::NORM_INF), 0.0);
    cv::Mat fx, fy, m;
    ox(c.expect).convertTo(fx, CV_32F);
    oy(c.expect).convertTo(fy, CV_32F);
    cv::magnitude(fx, fy, m);
    EXPECT_LE(cv::norm(mag, m, cv::NORM_INF), 1e-3);
  }
  ReportCapture rc;
  cv::Mat gx, gy, mag;
  windowSobel(img, gx, gy, mag, -50, -50, 1, 1);
  // Nothing remains of a window that lies completely outside, so the output is empty instead of
  // being moved to the nearest valid place.
  EXPECT_TRUE(gx.empty());
  windowSobel(cv::Mat(5, 5, CV_32F, cv::Scalar(0)), gx, gy, mag, 2, 2, 1, 1);
  EXPECT_TRUE(gx.empty());
  EXPECT_FALSE(rc.empty());
}

}  // namespace
