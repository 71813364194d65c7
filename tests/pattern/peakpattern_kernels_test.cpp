// Fine and coarse scoring kernels on hand-built descriptors and maps: known
// sums on a synthetic rectangle, lanes against the one-peak reference, the
// border and tiny-image rules, and the coarse ramp, hit and agreement
// scores.
#include "peakpattern_score.h"

#include "patterndraw.h"
#include "reportcapture.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>

namespace {

PeakPatternDescriptor makeDesc(cv::Point2f cen, const std::vector<cv::Vec4f>& peaks,
                               const std::vector<float>& weights) {
  PeakPatternDescriptor d;
  d.cen = cen;
  d.peaks = peaks;
  d.weights = weights;
  d.indicateWeights = weights;
  d.coarseWeights = weights;
  d.w = 20;
  d.h = 20;
  d.sLevel = 1.0;
  d.wtotal = 0;
  for (float w : weights) d.wtotal += w > 0 ? w : 0;
  d.buildPeakQuads();
  return d;
}

// Working set of a grey image at scale 1, no smoothing, with magnitude.
void prepare(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& d) {
  data.pDesc = &d;
  prepareImage(img, 1.0, 0, data.scaledImg, data.smoothedImg, false, nullptr);
  computeGradientMaps(data.smoothedImg, data, true);
}

// Working set with hand-written maps.
void handMaps(OptData& data, const cv::Mat& sx, const cv::Mat& sy, const PeakPatternDescriptor& d,
              float magnitude = -1.f) {
  data.pDesc = &d;
  data.smoothedImg = cv::Mat(sx.size(), CV_8U, cv::Scalar(0));
  data.sobel_x = sx;
  data.sobel_y = sy;
  if (magnitude >= 0) {
    data.magnitude = cv::Mat(sx.size(), CV_32F, cv::Scalar(magnitude));
  } else {
    cv::Mat fx, fy;
    sx.convertTo(fx, CV_32F);
    sy.convertTo(fy, CV_32F);
    cv::magnitude(fx, fy, data.magnitude);
  }
  data.validRect = cv::Rect(0, 0, sx.cols, sx.rows);
}

// ---------------------------------------------------------------------------
// A bright block [30, 90] x [25, 75] on a dark ground; peaks sit on its
// edge pixels (+0.25, so that truncation keeps the pixel under float
// rounding), away from the corners, pointing dark to bright.
struct RectangleFixture : ::testing::Test {
  cv::Mat img;
  std::vector<cv::Vec4f> all;
  const cv::Point2f cen{60.f, 50.f};
  void SetUp() override {
    img = patterndraw::brightBlock(cv::Size(120, 100), cv::Rect2d(30, 25, 60, 50), 1.0, 40, 220);
    for (float y = 31.25f; y < 70.f; y += 4.f) {
      all.emplace_back(30.25f, y, 0.f, 0.f);
      all.emplace_back(90.25f, y, 0.f, 180.f);
    }
    for (float x = 36.25f; x < 85.f; x += 4.f) {
      all.emplace_back(x, 25.25f, 0.f, 90.f);
      all.emplace_back(x, 75.25f, 0.f, 270.f);
    }
  }
  PeakPatternDescriptor desc(size_t n) const {
    std::vector<cv::Vec4f> p(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    return makeDesc(cen, p, std::vector<float>(n, 1.f));
  }
};

TEST_F(RectangleFixture, OwnPoseScoresEveryPeak) {
  const PointCosine cosine(150);
  const PointPositiveCosine positive(150);
  cv::Mat inverted;
  cv::bitwise_not(img, inverted);
  for (size_t n : {16u, 17u, 18u, 19u, 36u}) {
    SCOPED_TRACE(n);
    const PeakPatternDescriptor d = desc(n);
    OptData data, inv;
    prepare(data, img, d);
    prepare(inv, inverted, d);
    const double N = static_cast<double>(n);
    EXPECT_NEAR(scorePositiveCosine(60, 50, 0, 1, data, positive), N, 1e-4 * N);
    EXPECT_NEAR(scoreIndicatedCosine(60, 50, 0, 1, data, cosine), N, 1e-4 * N);
    float counted = -1.f;
    EXPECT_NEAR(scorePositiveCosineCounted(60, 50, 0, 1, data, positive, CountingScorer(0.85, &counted)), N,
                1e-4 * N);
    EXPECT_FLOAT_EQ(counted, static_cast<float>(N));
    // Opposite polarity: -1 per peak for the cosine, nothing for the positive one.
    EXPECT_NEAR(scoreIndicatedCosine(60, 50, 0, 1, inv, cosine), -N, 1e-4 * N);
    EXPECT_NEAR(scoreCosineCounted(60, 50, 0, 1, inv, cosine, CountingScorer(0.85, &counted)), -N, 1e-4 * N);
    EXPECT_EQ(counted, 0.f);
    EXPECT_EQ(scoreIndicatedPositiveCosine(60, 50, 0, 1, inv, positive), 0.0);
    EXPECT_GT(scoreProjection(60, 50, 0, 1, data), 0.0);
    EXPECT_LT(scoreProjection(60, 50, 0, 1, inv), 0.0);
    EXPECT_GT(scoreBicubicProjection(60, 50, 0, 1, data), 0.0);
  }
}

TEST_F(RectangleFixture, QuarterTurnOfImageAndPoseKeepsTheScore) {
  cv::Mat turned;
  // Pixel (x, y) -> (99 - y, x); the pose is moved by half a pixel in x so
  // that a peak at p + 0.25 lands on 99 - p + 0.25 and reads the same pixel.
  cv::rotate(img, turned, cv::ROTATE_90_CLOCKWISE);
  const PointPositiveCosine positive(150);
  for (size_t n : {20u, 23u}) {
    const PeakPatternDescriptor d = desc(n);
    OptData a, b;
    prepare(a, img, d);
    prepare(b, turned, d);
    const double pa = scoreProjection(60, 50, 0, 1, a), pb = scoreProjection(49.5, 60, 90, 1, b);
    EXPECT_NEAR(pb, pa, 1e-4 * std::abs(pa));
    EXPECT_NEAR(scorePositiveCosine(49.5, 60, 90, 1, b, positive), static_cast<double>(n), 1e-3);
  }
}

TEST_F(RectangleFixture, PosesWithinOnePixelOfTheBorderScoreZero) {
  // Every peak at the centre: the pose is where every peak lands.
  const std::vector<cv::Vec4f> p(7, cv::Vec4f(60.f, 50.f, 0.f, 0.f));
  const PeakPatternDescriptor d = makeDesc(cen, p, std::vector<float>(7, 1.f));
  OptData data;
  prepare(data, img, d);
  // A uniform strong gradient, so that any inside peak would count.
  data.sobel_x.setTo(1000);
  const PointCosine cosine(150);
  const PointPositiveCosine positive(150);
  float counted = 0;
  for (cv::Point2d pose : {cv::Point2d(1, 50), cv::Point2d(0.5, 50), cv::Point2d(118, 50), cv::Point2d(60, 1),
                           cv::Point2d(60, 98), cv::Point2d(119.5, 99.5)}) {
    SCOPED_TRACE(pose);
    EXPECT_EQ(scoreProjection(pose.x, pose.y, 0, 1, data), 0.0);
    EXPECT_EQ(scoreBicubicProjection(pose.x, pose.y, 0, 1, data), 0.0);
    EXPECT_EQ(scoreIndicatedCosine(pose.x, pose.y, 0, 1, data, cosine), 0.0);
    EXPECT_EQ(scoreIndicatedPositiveCosine(pose.x, pose.y, 0, 1, data, positive), 0.0);
    EXPECT_EQ(scorePositiveCosine(pose.x, pose.y, 0, 1, data, positive), 0.0);
    EXPECT_EQ(scoreCosineCounted(pose.x, pose.y, 0, 1, data, cosine, CountingScorer(0.5, &counted)), 0.0);
    EXPECT_EQ(scorePositiveCosineCounted(pose.x, pose.y, 0, 1, data, positive, CountingScorer(0.5, &counted)),
              0.0);
  }
  EXPECT_EQ(scoreProjection(1.01, 50, 0, 1, data), 7000.0);  // just inside
}

// ---------------------------------------------------------------------------

TEST(FineKernels, LanesAgreeWithTheOnePeakReference) {
  const cv::Mat scene = patterndraw::edgeScene(cv::Size(200, 160), 14, 5);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> px(0.f, 60.f), py(0.f, 50.f), dir(0.f, 360.f), w(-0.5f, 1.5f);
  std::uniform_real_distribution<double> X(-10, 210), Y(-10, 170), A(-180, 180), S(0.8, 1.2);
  for (size_t n : {64u, 67u}) {
    std::vector<cv::Vec4f> peaks;
    std::vector<float> weights;
    for (size_t i = 0; i < n; ++i) {
      peaks.emplace_back(px(rng), py(rng), 500.f, dir(rng));
      weights.push_back(w(rng));
    }
    const PeakPatternDescriptor d = makeDesc(cv::Point2f(30, 25), peaks, weights);
    OptData data;
    prepare(data, scene, d);
    double gmax = 0;
    cv::minMaxLoc(cv::abs(data.sobel_x) + cv::abs(data.sobel_y), nullptr, &gmax);
    double wabs = 0;
    for (float v : weights) wabs += std::abs(v);
    const PointCosine cosine(150);
    const PointPositiveCosine positive(150);
    float c1 = 0, c2 = 0;
    for (int k = 0; k < 200; ++k) {
      const double x = X(rng), y = Y(rng), a = A(rng), s = S(rng);
      SCOPED_TRACE(cv::Vec4d(x, y, a, s));
      const double ref = peakref::scoreProjection(x, y, a, s, data);
      EXPECT_NEAR(scoreProjection(x, y, a, s, data), ref, 1e-4 * std::abs(ref) + 1e-5 * wabs * gmax);
      const double bref = peakref::scoreBicubicProjection(x, y, a, s, data);
      EXPECT_NEAR(scoreBicubicProjection(x, y, a, s, data), bref, 1e-4 * std::abs(bref) + 1e-5 * wabs * gmax);
      const double cref = peakref::scoreCosine(x, y, a, s, data, 150, false, d.weights);
      const double pref = peakref::scoreCosine(x, y, a, s, data, 150, true, d.weights);
      const double tol = 1e-4 * wabs;
      EXPECT_NEAR(scoreIndicatedCosine(x, y, a, s, data, cosine), cref, tol);
      EXPECT_NEAR(scoreIndicatedPositiveCosine(x, y, a, s, data, positive), pref, tol);
      EXPECT_NEAR(scorePositiveCosine(x, y, a, s, data, positive), pref, tol);
      EXPECT_NEAR(scoreCosineCounted(x, y, a, s, data, cosine, CountingScorer(0.85, &c1)), cref, tol);
      EXPECT_NEAR(scorePositiveCosineCounted(x, y, a, s, data, positive, CountingScorer(0.85, &c2)), pref, tol);
      EXPECT_EQ(c1, c2);  // only positive values reach the threshold
    }
  }
}

// A peak at the centre pointing along acos(0.9): cosine 0.9 on a gradient
// (1000, 0).
TEST(FineKernels, CountingScorerCountsPositiveWeightsAboveThreshold) {
  const float dir = static_cast<float>(std::acos(0.9) * 180 / CV_PI);
  const cv::Mat sx(12, 12, CV_16S, cv::Scalar(1000)), sy(12, 12, CV_16S, cv::Scalar(0));
  for (float w : {2.f, -1.f}) {
    for (size_t n : {1u, 4u, 5u}) {
      SCOPED_TRACE(cv::Vec2f(w, static_cast<float>(n)));
      const PeakPatternDescriptor d =
          makeDesc(cv::Point2f(6, 6), std::vector<cv::Vec4f>(n, cv::Vec4f(6, 6, 0, dir)), std::vector<float>(n, w));
      OptData data;
      handMaps(data, sx, sy, d);
      float counter = 7.f;
      const double sum = scoreCosineCounted(6, 6, 0, 1, data, PointCosine(150), CountingScorer(0.85, &counter));
      EXPECT_NEAR(sum, 0.9 * w * static_cast<double>(n), 1e-5);
      EXPECT_EQ(counter, w > 0 ? w * static_cast<float>(n) : 0.f);
    }
  }
}

TEST(FineKernels, MagnitudeAtTheFloorCountsForSinglePeaksOnly) {
  const cv::Mat sx(12, 12, CV_16S, cv::Scalar(150)), sy(12, 12, CV_16S, cv::Scalar(0));
  const struct {
    size_t n;
    double expected;
  } cases[] = {{1, 1.0}, {3, 3.0}, {4, 0.0}, {5, 1.0}};
  for (const auto& c : cases) {
    const PeakPatternDescriptor d = makeDesc(cv::Point2f(6, 6), std::vector<cv::Vec4f>(c.n, cv::Vec4f(6, 6, 0, 0)),
                                             std::vector<float>(c.n, 1.f));
    OptData data;
    handMaps(data, sx, sy, d);
    EXPECT_NEAR(scoreIndicatedCosine(6, 6, 0, 1, data, PointCosine(150)), c.expected, 1e-6) << c.n;
    EXPECT_NEAR(scorePositiveCosine(6, 6, 0, 1, data, PointPositiveCosine(150)), c.expected, 1e-6) << c.n;
  }
}

// Working images below 4 x 4, far-outside and NaN poses: 0, and nothing is
// read outside the maps (the sanitizers watch).
TEST(Kernels, TinyImagesAndWildPosesScoreZero) {
  const std::vector<cv::Vec4f> peaks = {{2, 2, 0, 0}, {3, 2, 0, 90}, {2, 3, 0, 180}, {1, 1, 0, 270}, {2, 1, 0, 45}};
  const PeakPatternDescriptor d = makeDesc(cv::Point2f(2.5f, 2.5f), peaks, std::vector<float>(5, 1.f));
  const CompiPeaksPtr set = compilePeaks(d, 0, 1);
  const double nan = std::nan("");
  const PointCosine cosine(0);
  const PointPositiveCosine positive(0);
  float counter = 0;
  for (int rows = 1; rows <= 4; ++rows) {
    for (int cols = 1; cols <= 4; ++cols) {
      SCOPED_TRACE(cv::Size(cols, rows));
      ReportCapture reports;
      cv::Mat img(rows, cols, CV_8U);
      cv::randu(img, 0, 256);
      OptData data;
      prepare(data, img, d);
      data.sobel_x.setTo(1000);
      data.magnitude.setTo(1000);
      const bool tiny = rows < 4 || cols < 4;
      for (cv::Vec4d p : {cv::Vec4d(0, 0, 0, 1), cv::Vec4d(1.5, 1.5, 0, 1), cv::Vec4d(2, 2, 30, 1),
                          cv::Vec4d(1e9, 1e9, 0, 1), cv::Vec4d(-1e30, 5, 0, 1), cv::Vec4d(nan, 1, 0, 1),
                          cv::Vec4d(2, 2, nan, 1), cv::Vec4d(2, 2, 0, nan), cv::Vec4d(2, 2, 0, 1e30)}) {
        const bool wild = !(std::abs(p[0]) < 1e6 && std::abs(p[1]) < 1e6 && std::abs(p[2]) < 1e6 &&
                            std::abs(p[3]) < 1e6);
        const double scores[] = {
            scoreProjection(p[0], p[1], p[2], p[3], data),
            scoreBicubicProjection(p[0], p[1], p[2], p[3], data),
            scoreIndicatedCosine(p[0], p[1], p[2], p[3], data, cosine),
            scoreIndicatedPositiveCosine(p[0], p[1], p[2], p[3], data, positive),
            scorePositiveCosine(p[0], p[1], p[2], p[3], data, positive),
            scoreCosineCounted(p[0], p[1], p[2], p[3], data, cosine, CountingScorer(0.5, &counter)),
            scorePositiveCosineCounted(p[0], p[1], p[2], p[3], data, positive, CountingScorer(0.5, &counter)),
        };
        for (double s : scores) {
          EXPECT_FALSE(std::isnan(s));
          if (tiny || wild) {
            EXPECT_EQ(s, 0.0) << p;
          }
        }
      }
      for (cv::Point pos : {cv::Point(0, 0), cv::Point(1, 1), cv::Point(2, 2), cv::Point(INT_MAX, INT_MIN),
                            cv::Point(-1000000, 3)}) {
        const double r = coarseRampScore(*set, pos.x, pos.y, data), h = coarseHitScore(*set, pos.x, pos.y, data);
        EXPECT_EQ(CoarseRampScorer(data)(*set, pos.x, pos.y), r);
        if (tiny) {
          EXPECT_EQ(r, 0.0);
          EXPECT_EQ(h, 0.0);
        }
      }
      double x = 2, y = 2;
      const double climbed = hillClimb(set, data, x, y);
      if (tiny) {
        EXPECT_EQ(climbed, 0.0);
      }
      x = nan;
      EXPECT_EQ(hillClimb(set, data, x, y), 0.0);
      EXPECT_TRUE(reports.empty());  // a small image is input, not a fault
    }
  }
}

// ---------------------------------------------------------------------------
// Coarse kernels

// n peaks at the centre (4, 4) of 9 x 9 maps pointing along +x.
PeakPatternDescriptor centred(size_t n, const std::vector<float>& w = {}) {
  return makeDesc(cv::Point2f(4, 4), std::vector<cv::Vec4f>(n, cv::Vec4f(4, 4, 0, 0)),
                  w.empty() ? std::vector<float>(n, 1.f) : w);
}

// n peaks at random places in a 30 x 24 box centred at (15, 12), random
// directions, weights in [wLow, 1.5): the same descriptor for the same seed.
PeakPatternDescriptor randomDesc(unsigned seed, int n, float wLow) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> px(0.f, 30.f), py(0.f, 24.f), dir(0.f, 360.f), w(wLow, 1.5f);
  std::vector<cv::Vec4f> peaks;
  std::vector<float> weights;
  for (int i = 0; i < n; ++i) {
    peaks.emplace_back(px(rng), py(rng), 500.f, dir(rng));
    weights.push_back(w(rng));
  }
  return makeDesc(cv::Point2f(15, 12), peaks, weights);
}

// An edge scene with uniform noise in [0, noise) added, so that many
// gradients are weak but not zero.
cv::Mat noisyEdgeScene(cv::Size size, int a, int b, int noise) {
  cv::Mat scene = patterndraw::edgeScene(size, a, b);
  cv::Mat n(scene.size(), CV_8U);
  cv::randu(n, 0, noise);
  return scene + n;
}

TEST(CoarseKernels, RampOfTheCosine) {
  const struct {
    double cosine, ramp;
  } cases[] = {{0.5, 0.0}, {0.7, 0.2 / (2 / std::sqrt(5.0) - 0.5)}, {0.95, 1.0}, {0.3, 0.0}, {-1.0, 0.0}};
  for (const auto& c : cases) {
    const cv::Mat sx(9, 9, CV_16S, cv::Scalar(cvRound(1000 * c.cosine)));
    const cv::Mat sy(9, 9, CV_16S, cv::Scalar(cvRound(1000 * std::sqrt(1 - c.cosine * c.cosine))));
    for (size_t n : {1u, 4u, 5u}) {
      SCOPED_TRACE(cv::Vec2d(c.cosine, static_cast<double>(n)));
      const PeakPatternDescriptor d = centred(n);
      OptData data;
      handMaps(data, sx, sy, d, 1000.f);
      const CompiPeaksPtr set = compilePeaks(d, 0, 1);
      const double expected = c.ramp * static_cast<double>(n);
      EXPECT_NEAR(coarseRampScore(*set, 4, 4, data), expected, 1e-5);
      EXPECT_NEAR(peakref::coarseRampScore(*set, 4, 4, data), expected, 1e-9);
    }
  }
  // A magnitude of 150 or less gives nothing.
  const cv::Mat sx(9, 9, CV_16S, cv::Scalar(140)), sy(9, 9, CV_16S, cv::Scalar(0));
  const PeakPatternDescriptor d = centred(5);
  OptData data;
  handMaps(data, sx, sy, d);
  EXPECT_EQ(coarseRampScore(*compilePeaks(d, 0, 1), 4, 4, data), 0.0);
}

TEST(CoarseKernels, HitScoreIsSumTimesHits) {
  // Pixels (3..6, 4): gx 100, 200, 300, 400; gy 200 makes each a hit.
  cv::Mat sx(9, 9, CV_16S, cv::Scalar(0)), sy(9, 9, CV_16S, cv::Scalar(0));
  for (int k = 0; k < 4; ++k) {
    sx.at<short>(4, 3 + k) = static_cast<short>(100 * (k + 1));
    sy.at<short>(4, 3 + k) = 200;
  }
  for (size_t n : {3u, 4u}) {
    std::vector<cv::Vec4f> p;
    for (size_t k = 0; k < n; ++k) p.emplace_back(3.f + static_cast<float>(k), 4.f, 0.f, 0.f);
    const PeakPatternDescriptor d = makeDesc(cv::Point2f(4, 4), p, std::vector<float>(n, 1.f));
    OptData data;
    handMaps(data, sx, sy, d);
    const CompiPeaksPtr set = compilePeaks(d, 0, 1);
    const double expected = n == 3 ? 600.0 * 3 : 1000.0 * 4;
    EXPECT_NEAR(coarseHitScore(*set, 4, 4, data), expected, 1e-3) << n;
    EXPECT_NEAR(peakref::coarseHitScore(*set, 4, 4, data), expected, 1e-9) << n;
    // Moved right by 3: the first peak reads column 6 (400, a hit), the
    // others zeros, and the fourth lies outside (column 9) and is dropped.
    EXPECT_NEAR(coarseHitScore(*set, 7, 4, data), 400.0, 1e-3);
    EXPECT_NEAR(peakref::coarseHitScore(*set, 7, 4, data), 400.0, 1e-9);
  }
  // No hit: both components below 150.
  const cv::Mat weak(9, 9, CV_16S, cv::Scalar(100));
  const PeakPatternDescriptor d = centred(5);
  OptData data;
  handMaps(data, weak, weak, d);
  EXPECT_EQ(coarseHitScore(*compilePeaks(d, 0, 1), 4, 4, data), 0.0);
}

TEST(CoarseKernels, LanesAgreeWithTheReferenceAlsoAtTheBorder) {
  const cv::Mat scene = patterndraw::edgeScene(cv::Size(90, 70), 10, 9);
  const PeakPatternDescriptor d = randomDesc(3, 43, 0.2f);
  OptData data;
  prepare(data, scene, d);
  for (float angle : {0.f, 33.f, -120.f}) {
    const CompiPeaksPtr set = compilePeaks(d, angle, 1.1f);
    for (int y = -20; y < 90; y += 7) {
      for (int x = -20; x < 110; x += 5) {
        const double r = peakref::coarseRampScore(*set, x, y, data);
        EXPECT_NEAR(coarseRampScore(*set, x, y, data), r, 1e-4 * std::max(1.0, std::abs(r)));
        const double h = peakref::coarseHitScore(*set, x, y, data);
        EXPECT_NEAR(coarseHitScore(*set, x, y, data), h, 1e-4 * std::max(1.0, std::abs(h)));
      }
    }
  }
}

// The working set's maps as views into wider buffers, each padded
// differently: their row steps no longer match.
void padMaps(OptData& data) {
  auto padded = [](const cv::Mat& m, int extra) {
    cv::Mat wide(m.rows + 2, m.cols + extra, m.type(), cv::Scalar::all(0));
    cv::Mat view = wide(cv::Rect(1, 1, m.cols, m.rows));
    m.copyTo(view);
    return view;
  };
  data.sobel_x = padded(data.sobel_x, 3);
  data.sobel_y = padded(data.sobel_y, 8);
  data.magnitude = padded(data.magnitude, 5);
}

// Where the CPU has AVX2, the bicubic score takes two quads at a time: on
// descriptors of odd and even quad counts, with and without plain peaks,
// at poses inside, across the border and wholly outside, and on maps of one
// row step and of several, and read from the float pair map, it is the
// four-lane score, bit for bit (the plain peaks too, sampled one at a
// time); on a noisy scene and on a 0/255 checkerboard, whose gradients are
// the largest a scene gives.
TEST(FineKernels, BicubicScoreTwoQuadsAtATimeIsTheFourLaneScore) {
  cv::Mat checker(90, 120, CV_8UC1);
  for (int y = 0; y < checker.rows; ++y)
    for (int x = 0; x < checker.cols; ++x) checker.at<uchar>(y, x) = ((x / 7 + y / 5) % 2) ? 255 : 0;
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> X(-45, 165), Y(-35, 125), A(-720, 720), S(0.7, 1.4);
  for (const cv::Mat& scene : {noisyEdgeScene(cv::Size(120, 90), 12, 5, 30), checker}) {
    for (int n : {4, 8, 38, 41, 64}) {
      const PeakPatternDescriptor d = randomDesc(static_cast<unsigned>(300 + n), n, -0.8f);
      OptData plain, views, pairs;
      prepare(plain, scene, d);
      prepare(views, scene, d);
      padMaps(views);
      prepare(pairs, scene, d);
      computeGradPairs(pairs);
      ASSERT_EQ(pairs.gradPairsReady, cpuHasAvx2());
      int nonZero = 0;
      for (int k = 0; k < 400; ++k) {
        const double x = X(rng), y = Y(rng), a = k % 8 == 0 ? 45.0 * (k / 8 % 17 - 8) : A(rng), s = S(rng);
        for (const OptData* data : {&plain, &views, &pairs}) {
          const double four = scoreBicubicProjectionFourLanes(x, y, a, s, *data);
          ASSERT_EQ(scoreBicubicProjection(x, y, a, s, *data), four) << n << " " << cv::Vec4d(x, y, a, s);
          nonZero += four != 0;
        }
      }
      EXPECT_GT(nonZero, 200) << n;
    }
  }
}

// The bicubic score reads the float pair map only while it holds the
// working set's maps: shared by copyMapsTo when ready, left unready by maps
// copied from a set without one and by new gradient maps, and not read when
// its size is not the working size. A ready map of the right size is read.
TEST(FineKernels, FloatPairMapIsReadOnlyWhileItHoldsTheMaps) {
  const cv::Mat scene = noisyEdgeScene(cv::Size(120, 90), 12, 5, 30);
  const PeakPatternDescriptor d = randomDesc(77, 40, -0.8f);
  OptData plain, pairs;
  prepare(plain, scene, d);
  prepare(pairs, scene, d);
  computeGradPairs(pairs);
  if (!cpuHasAvx2()) {
    EXPECT_FALSE(pairs.gradPairsReady);
    return;
  }
  ASSERT_TRUE(pairs.gradPairsReady);
  const double x = 61.3, y = 44.8, a = 17.0, s = 1.05;
  const double want = scoreBicubicProjectionFourLanes(x, y, a, s, plain);
  ASSERT_NE(want, 0.0);
  EXPECT_EQ(scoreBicubicProjection(x, y, a, s, pairs), want);

  OptData shared;
  pairs.copyMapsTo(shared, true, false);
  EXPECT_TRUE(shared.gradPairsReady);
  EXPECT_EQ(scoreBicubicProjection(x, y, a, s, shared), want);
  OptData source;
  prepare(source, noisyEdgeScene(cv::Size(120, 90), 14, 3, 30), d);
  source.copyMapsTo(shared, true, false);
  EXPECT_FALSE(shared.gradPairsReady);
  EXPECT_EQ(scoreBicubicProjection(x, y, a, s, shared), scoreBicubicProjectionFourLanes(x, y, a, s, source));

  // Read where ready: a map of other values changes the score; one of
  // another size is not read.
  const cv::Mat kept = pairs.gradPairs.clone();
  pairs.gradPairs.setTo(cv::Scalar::all(1000));
  EXPECT_NE(scoreBicubicProjection(x, y, a, s, pairs), want);
  pairs.gradPairs = cv::Mat(5, 5, CV_32FC2, cv::Scalar::all(1000));
  EXPECT_EQ(scoreBicubicProjection(x, y, a, s, pairs), want);
  pairs.gradPairs = kept;

  prepare(pairs, noisyEdgeScene(cv::Size(120, 90), 14, 3, 30), d);
  EXPECT_FALSE(pairs.gradPairsReady);
}

// The kernels read maps of any row step: views into wider buffers score as
// the continuous maps do, bit for bit, at the border too.
TEST(CoarseKernels, MapsOfAnyRowStepScoreAlike) {
  const cv::Mat scene = patterndraw::edgeScene(cv::Size(90, 70), 10, 9);
  const PeakPatternDescriptor d = randomDesc(5, 37, -0.5f);
  OptData plain, views;
  prepare(plain, scene, d);
  prepare(views, scene, d);
  padMaps(views);
  ASSERT_NE(views.sobel_x.step[0], views.sobel_y.step[0]);
  for (float angle : {0.f, 47.f, -150.f}) {
    const CompiPeaksPtr set = compilePeaks(d, angle, 0.9f);
    for (int y = -10; y < 80; y += 3)
      for (int x = -10; x < 100; x += 4) {
        EXPECT_EQ(coarseRampScore(*set, x, y, views), coarseRampScore(*set, x, y, plain)) << x << " " << y;
        EXPECT_EQ(coarseHitScore(*set, x, y, views), coarseHitScore(*set, x, y, plain)) << x << " " << y;
        EXPECT_EQ(CoarseHitScorer(*set, views)(x, y), coarseHitScore(*set, x, y, plain)) << x << " " << y;
      }
  }
}

// The hit score read from the packed pair map (both Sobel values in one
// word, weak pixels zeroed) is the one read from the two Sobel maps, bit
// for bit, inside and across the border, on a scene where many gradients
// are weak but not zero; climbs end alike. New gradient maps, or maps
// copied from a working set without one, invalidate the pair map, and a
// pair map of another size is not read.
TEST(CoarseKernels, PackedPairMapScoresAsTheSobelMaps) {
  cv::Mat scene = patterndraw::edgeScene(cv::Size(90, 70), 10, 9);
  cv::Mat noise(scene.size(), CV_8U);
  cv::randu(noise, 0, 6);
  scene += noise;
  const PeakPatternDescriptor d = randomDesc(11, 38, -0.5f);  // not whole quads: plain peaks too
  OptData plain, packed;
  prepare(plain, scene, d);
  prepare(packed, scene, d);
  computeHitPairs(packed);
  ASSERT_TRUE(packed.hitPairsReady);
  const cv::Mat weakNonZero = (cv::abs(plain.sobel_x) < 150) & (cv::abs(plain.sobel_y) < 150) & (plain.sobel_x != 0);
  ASSERT_GT(cv::countNonZero(weakNonZero), 500);

  auto expectAlike = [&](const OptData& a, const OptData& b, const char* what) {
    for (float angle : {0.f, 47.f, -150.f}) {
      const CompiPeaksPtr set = compilePeaks(d, angle, 0.9f);
      const CoarseHitScorer sa(*set, a), sb(*set, b);
      for (int y = -10; y < 80; y += 3)
        for (int x = -10; x < 100; x += 4) EXPECT_EQ(sa(x, y), sb(x, y)) << what << " " << x << " " << y;
      for (cv::Point start : {cv::Point(20, 20), cv::Point(60, 40), cv::Point(2, 65)}) {
        double ax = start.x, ay = start.y, bx = start.x, by = start.y;
        long long ea = 0, eb = 0;
        EXPECT_EQ(hillClimb(set, a, ax, ay, &ea), hillClimb(set, b, bx, by, &eb)) << what;
        EXPECT_EQ(ax, bx);
        EXPECT_EQ(ay, by);
        EXPECT_EQ(ea, eb) << what;  // the same positions scored, however many at a time
      }
    }
  };
  expectAlike(packed, plain, "packed");

  OptData shared;
  packed.copyMapsTo(shared, true, false);
  EXPECT_TRUE(shared.hitPairsReady);
  expectAlike(shared, plain, "shared");
  // Maps copied from a working set without a pair map leave none ready.
  const cv::Mat shifted = patterndraw::edgeScene(cv::Size(90, 70), 12, 3);
  OptData source;
  prepare(source, shifted, d);
  source.copyMapsTo(shared, true, false);
  EXPECT_FALSE(shared.hitPairsReady);
  expectAlike(shared, source, "copied over");

  cv::Mat wrongSize = packed.hitPairs.clone();
  packed.hitPairs = cv::Mat(5, 5, CV_32S, cv::Scalar(0x7fff7fff));
  expectAlike(packed, plain, "wrong size");
  packed.hitPairs = wrongSize;

  const cv::Mat other = patterndraw::edgeScene(cv::Size(90, 70), 14, 5);
  prepare(packed, other, d);
  EXPECT_FALSE(packed.hitPairsReady);
  prepare(plain, other, d);
  expectAlike(packed, plain, "remapped");
}

// Read from the pair map, the hit score, in four lanes and two quads at a
// time where the CPU allows: sets of odd and even quad counts, with and
// without plain peaks and negative weights, score as the four-lane sum of
// the Sobel maps, bit for bit, at every position in and around the working
// set. The largest set has more quads than the scorer holds in itself.
TEST(CoarseKernels, PairMapSumsOfAnyQuadCountAreTheFourLaneSums) {
  const cv::Mat scene = noisyEdgeScene(cv::Size(64, 48), 8, 7, 40);
  for (int n : {4, 8, 38, 41, 64, 290}) {
    const PeakPatternDescriptor d = randomDesc(static_cast<unsigned>(100 + n), n, -0.8f);
    OptData plain, packed;
    prepare(plain, scene, d);
    prepare(packed, scene, d);
    computeHitPairs(packed);
    ASSERT_TRUE(packed.hitPairsReady);
    for (float angle : {0.f, 71.f, -135.f}) {
      const CompiPeaksPtr set = compilePeaks(d, angle, 1.f);
      const CoarseHitScorer wide(*set, packed), narrow(*set, packed, false);
      for (int y = -30; y < 80; ++y)
        for (int x = -34; x < 98; ++x) {
          const double expected = coarseHitScore(*set, x, y, plain);
          ASSERT_EQ(wide(x, y), expected) << n << " " << angle << " " << x << " " << y;
          ASSERT_EQ(narrow(x, y), expected) << n << " " << angle << " " << x << " " << y;
          // A climb's step: the first scores its start with its four
          // neighbours at once, the later ones fewer; inside or not.
          const int xs[5] = {x, x - 1, x + 1, x, x}, ys[5] = {y, y, y, y - 1, y + 1};
          for (int count = 1; count <= 5; ++count) {
            double got[5];
            wide.score(xs, ys, count, got);
            for (int k = 0; k < count; ++k) ASSERT_EQ(got[k], wide(xs[k], ys[k])) << count << " " << x << " " << y;
          }
        }
    }
  }
}

// The pair map lies in a buffer with a zero margin around it, read as
// outside is. One working set computes its pair map for scenes of other
// sizes in turn, so that its buffer is reused: much larger before, a little
// larger, the same size again (the margin kept), then larger (a new
// buffer). Each time, with sets reaching into the margin and past it, the
// scorer gives the hit score of the Sobel maps at every position, alone and
// five at a time.
TEST(CoarseKernels, PairMapMarginReadsAsOutsideWhateverTheBufferHeld) {
  const PeakPatternDescriptor d = randomDesc(5, 41, -0.8f);
  OptData packed;
  int seed = 3;
  for (cv::Size size : {cv::Size(120, 90), cv::Size(44, 36), cv::Size(50, 40), cv::Size(50, 40), cv::Size(96, 80)}) {
    const cv::Mat scene = noisyEdgeScene(size, seed, seed + 4, 40);
    ++seed;
    OptData plain;
    prepare(plain, scene, d);
    prepare(packed, scene, d);
    computeHitPairs(packed);
    ASSERT_TRUE(packed.hitPairsReady);
    for (float angle : {0.f, 100.f}) {
      const CompiPeaksPtr set = compilePeaks(d, angle, 1.2f);
      const CoarseHitScorer wide(*set, packed);
      for (int y = -60; y < size.height + 60; y += 2)
        for (int x = -60; x < size.width + 60; x += 3) {
          const double expected = coarseHitScore(*set, x, y, plain);
          ASSERT_EQ(wide(x, y), expected) << size << " " << angle << " " << x << " " << y;
          const int xs[5] = {x, x - 1, x + 1, x, x}, ys[5] = {y, y, y, y - 1, y + 1};
          double got[5];
          wide.score(xs, ys, 5, got);
          for (int k = 0; k < 5; ++k)
            ASSERT_EQ(got[k], coarseHitScore(*set, xs[k], ys[k], plain)) << size << " " << x << " " << y << " " << k;
        }
    }
  }
}

// The ramp and hit sums take two quads at a time where the CPU allows, over
// maps of one row step and of several, and the ramp sums of the scorer read
// the ramp words where they are ready: on gradients that sit on the
// magnitude floor (150 exactly) or next to it, with odd and even quad
// counts and negative weights, inside and across the border (where lanes
// outside read the strong gradient at pixel (0, 0) and must add nothing),
// they are the four-lane sums, bit for bit, with and without a bound.
TEST(CoarseKernels, RampAndHitSumsOfAnyQuadCountAreTheFourLaneSums) {
  const cv::Size size(64, 48);
  cv::Mat sx(size, CV_16S), sy(size, CV_16S);
  const short pairs[][2] = {{150, 0}, {0, -150}, {90, 120}, {-120, 90}, {149, 0}, {151, 0}, {0, 0}, {300, -400}};
  cv::RNG rng(5);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const int k = rng.uniform(0, 10);
      const bool listed = k < 8;
      sx.at<short>(y, x) = listed ? pairs[k][0] : static_cast<short>(rng.uniform(-600, 600));
      sy.at<short>(y, x) = listed ? pairs[k][1] : static_cast<short>(rng.uniform(-600, 600));
    }
  sx.at<short>(0, 0) = 300;
  sy.at<short>(0, 0) = 400;
  for (int n : {4, 8, 38, 41, 64}) {
    const PeakPatternDescriptor d = randomDesc(static_cast<unsigned>(200 + n), n, -0.8f);
    const std::vector<double> rest = coarseRampRest(d);
    OptData plain, views, words;
    handMaps(plain, sx, sy, d);
    handMaps(views, sx.clone(), sy.clone(), d);
    padMaps(views);
    handMaps(words, sx, sy, d);
    computeRampWords(words);
    ASSERT_EQ(words.rampWordsReady, cpuHasAvx2());
    // The ramp scorers of the three working sets, in both forms.
    const CoarseRampScorer scorers[] = {CoarseRampScorer(plain), CoarseRampScorer(plain, false),
                                        CoarseRampScorer(views), CoarseRampScorer(views, false),
                                        CoarseRampScorer(words), CoarseRampScorer(words, false)};
    for (float angle : {0.f, 71.f, -135.f}) {
      const CompiPeaksPtr set = compilePeaks(d, angle, 1.f);
      for (int y = -4; y < 52; y += 2)
        for (int x = -4; x < 68; x += 3) {
          const double r = coarseRampScore(*set, x, y, plain, false), h = coarseHitScore(*set, x, y, plain, false);
          for (const OptData* data : {&plain, &views}) {
            ASSERT_EQ(coarseRampScore(*set, x, y, *data), r) << n << " " << x << " " << y;
            ASSERT_EQ(coarseRampScore(*set, x, y, *data, false), r) << n << " " << x << " " << y;
            ASSERT_EQ(coarseHitScore(*set, x, y, *data), h) << n << " " << x << " " << y;
            for (double bound : {0.5 * r, r, r + 1e-3, 2 * r + 1, 100.0})
              ASSERT_EQ(coarseRampScoreAbove(*set, x, y, *data, bound, rest),
                        coarseRampScoreAbove(*set, x, y, plain, bound, rest, false))
                  << n << " " << x << " " << y << " bound " << bound;
          }
          for (const CoarseRampScorer& ramp : scorers) {
            ASSERT_EQ(ramp(*set, x, y), r) << n << " " << x << " " << y;
            for (double bound : {0.5 * r, r, r + 1e-3, 2 * r + 1, 100.0})
              ASSERT_EQ(ramp.above(*set, x, y, bound, rest),
                        coarseRampScoreAbove(*set, x, y, plain, bound, rest, false))
                  << n << " " << x << " " << y << " bound " << bound;
            // Without a rest table of the set's size: the plain score.
            ASSERT_EQ(ramp.above(*set, x, y, 100.0, {}), r) << n << " " << x << " " << y;
          }
        }
    }
  }
}

// The ramp words hold each pixel's two Sobel values and its magnitude, on
// maps of a width that is not a multiple of eight and on views; the
// scorer reads them only while they belong to the working set: new
// gradient maps and maps copied from another set leave them unready, and
// a ready map of the wrong size is not read. Where ready they are read.
TEST(CoarseKernels, RampWordsHoldTheMapsAndAreReadOnlyWhileTheyBelongToThem) {
  const cv::Mat scene = patterndraw::edgeScene(cv::Size(61, 45), 9, 4);
  const PeakPatternDescriptor d = randomDesc(19, 40, -0.5f);
  OptData data;
  prepare(data, scene, d);
  computeRampWords(data);
  if (!cpuHasAvx2()) {
    EXPECT_FALSE(data.rampWordsReady);
    return;
  }
  ASSERT_TRUE(data.rampWordsReady);
  OptData views;
  prepare(views, scene, d);
  padMaps(views);
  computeRampWords(views);
  ASSERT_TRUE(views.rampWordsReady);
  for (const OptData* o : {&data, &views}) {
    ASSERT_EQ(o->rampWords.size(), o->sobel_x.size());
    for (int y = 0; y < o->sobel_x.rows; ++y)
      for (int x = 0; x < o->sobel_x.cols; ++x) {
        const cv::Vec2i w = o->rampWords.at<cv::Vec2i>(y, x);
        ASSERT_EQ(static_cast<short>(w[0] & 0xffff), o->sobel_x.at<short>(y, x)) << x << " " << y;
        ASSERT_EQ(static_cast<short>(static_cast<uint32_t>(w[0]) >> 16), o->sobel_y.at<short>(y, x)) << x << " " << y;
        ASSERT_EQ(std::memcmp(&w[1], &o->magnitude.at<float>(y, x), sizeof(float)), 0) << x << " " << y;
      }
  }

  const CompiPeaksPtr set = compilePeaks(d, 20.f, 1.f);
  const int x = 30, y = 22;
  const double want = coarseRampScore(*set, x, y, data, false);
  ASSERT_GT(want, 0.0);
  EXPECT_EQ(CoarseRampScorer(data)(*set, x, y), want);
  // Read where ready: words of other values change the score; words of
  // another size are not read.
  const cv::Mat kept = data.rampWords.clone();
  data.rampWords.setTo(cv::Scalar::all(0));
  EXPECT_NE(CoarseRampScorer(data)(*set, x, y), want);
  data.rampWords = cv::Mat(5, 5, CV_32SC2, cv::Scalar::all(0));
  EXPECT_EQ(CoarseRampScorer(data)(*set, x, y), want);
  data.rampWords = kept;
  EXPECT_EQ(CoarseRampScorer(data)(*set, x, y), want);

  // Copied maps: the magnitude stays the target's own, so its words are not ready.
  OptData other;
  prepare(other, patterndraw::edgeScene(cv::Size(61, 45), 11, 6), d);
  computeRampWords(other);
  data.copyMapsTo(other, true, false);
  EXPECT_FALSE(other.rampWordsReady);
  // New gradient maps.
  computeGradientMaps(data.smoothedImg, data, true);
  EXPECT_FALSE(data.rampWordsReady);
}

// A ramp sum with a bound is the plain one, bit for bit, wherever it
// reaches the bound; below it, a value between the plain one and the bound.
TEST(CoarseKernels, BoundedRampSumIsExactWhereItReachesItsBound) {
  const cv::Mat scene = patterndraw::edgeScene(cv::Size(90, 70), 10, 9);
  const PeakPatternDescriptor d = randomDesc(7, 45, -0.3f);
  const std::vector<double> rest = coarseRampRest(d);
  ASSERT_EQ(rest.size(), static_cast<size_t>(d.quadCount) + 1);
  OptData data;
  prepare(data, scene, d);
  int below = 0, reached = 0;
  for (float angle : {0.f, 90.f, -33.f}) {
    const CompiPeaksPtr set = compilePeaks(d, angle, 1.f);
    for (int y = -6; y < 76; y += 4)
      for (int x = -6; x < 96; x += 4) {
        const double r = coarseRampScore(*set, x, y, data);
        for (double bound : {-1.0, 0.5 * r, r, r + 1e-3, 2 * r + 1, 100.0}) {
          const double v = coarseRampScoreAbove(*set, x, y, data, bound, rest);
          if (r >= bound) {
            EXPECT_EQ(v, r) << x << " " << y << " bound " << bound;
            ++reached;
          } else {
            EXPECT_LT(v, bound) << x << " " << y;
            EXPECT_GE(v, r - 1e-4) << x << " " << y;
            ++below;
          }
        }
      }
  }
  EXPECT_GT(below, 100);
  EXPECT_GT(reached, 100);
}

TEST(CoarseKernels, SetOfAnotherDescriptorIsRefused) {
  const PeakPatternDescriptor small = centred(5), large = centred(11);
  const cv::Mat sx(9, 9, CV_16S, cv::Scalar(1000)), sy(9, 9, CV_16S, cv::Scalar(0));
  OptData data;
  handMaps(data, sx, sy, small);
  const CompiPeaksPtr foreign = compilePeaks(large, 0, 1);
  ReportCapture reports;
  EXPECT_EQ(coarseHitScore(*foreign, 4, 4, data), 0.0);
  EXPECT_EQ(coarseRampScore(*foreign, 4, 4, data), 0.0);
  EXPECT_TRUE(reports.contains("plainPeaks"));
  const CoarseRampScorer ramp(data);
  EXPECT_EQ(ramp(*foreign, 4, 4), 0.0);
  EXPECT_EQ(ramp.above(*foreign, 4, 4, 0.0, coarseRampRest(small)), 0.0);
  std::vector<double> values;
  double x = 4, y = 4;
  EXPECT_EQ(peakAgreementScore(foreign, x, y, data, &values), 0.0);
  EXPECT_EQ(values, std::vector<double>(foreign->plainPeaks.size(), -2.0));
}

TEST(CoarseKernels, PeakAgreementValuesForEveryPeak) {
  // Strong +x gradients only at (4, 6) and (8, 6) of 13 x 13 maps.
  cv::Mat sx(13, 13, CV_16S, cv::Scalar(0)), sy(13, 13, CV_16S, cv::Scalar(0));
  sx.at<short>(6, 4) = 1000;
  sx.at<short>(6, 8) = 1000;
  sx.at<short>(6, 5) = 700;  // cosine 0.7 for a peak pointing along +x, weak in y
  sy.at<short>(6, 5) = 714;
  const std::vector<cv::Vec4f> peaks = {
      {4, 6, 0, 0},   // +1
      {8, 6, 0, 0},   // negative weight: -1
      {6, 8, 0, 0},   // weak gradient: value -1
      {26, 6, 0, 0},  // outside: value -2
      {5, 6, 0, 0},   // ramp 0.507
  };
  const PeakPatternDescriptor d = makeDesc(cv::Point2f(6, 6), peaks, {1.f, -1.f, 1.f, 1.f, 1.f});
  OptData data;
  handMaps(data, sx, sy, d);
  const CompiPeaksPtr set = compilePlainPeaks(d.cen, 0, 1, d.peaks);
  std::vector<double> values = {9, 9};
  double x = 6, y = 6;
  const double score = peakAgreementScore(set, x, y, data, &values);
  // Hit scores 2100 here, 1000 at x - 1, 700 at x + 1, 0 above and below:
  // no move, then the parabolic offset in x.
  EXPECT_NEAR(x, 6.0 - 150.0 / 2500.0, 1e-6);
  EXPECT_EQ(y, 6.0);
  const double ramp = (0.7 / std::hypot(0.7, 0.714) - 0.5) / (2 / std::sqrt(5.0) - 0.5);
  EXPECT_NEAR(score, 1 - 1 + ramp, 1e-6);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_DOUBLE_EQ(values[0], 1.0);
  EXPECT_DOUBLE_EQ(values[1], 1.0);
  EXPECT_EQ(values[2], -1.0);
  EXPECT_EQ(values[3], -2.0);
  EXPECT_NEAR(values[4], 0.7 / std::hypot(0.7, 0.714), 1e-9);
}

}  // namespace
