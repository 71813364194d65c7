/*
 * Checks the helpers that derive a mapping from matching points, and the image warp built on four
 * corners. Similarity results are collected in a small struct and applied to points again, so
 * tests can check where a point lands as well as the raw parameters. The matrix tests compare with
 * known shifts and with OpenCV's own solution, after removing the free scale of a homography where
 * needed. Refused input is expected to give an empty matrix, and in the warp tests the reports are
 * checked too.
 */
#include "mrcore.h"

#include "geommapping.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

// The angle is in degrees. The translation is added after scaling and rotating, so it is in target
// units.
struct Similarity {
  double tx = 0, ty = 0, angle = 0, scale = 0;
};

Similarity similarity(cv::Point2f p0, cv::Point2f p1, cv::Point2f q0, cv::Point2f q1) {
  Similarity s;
  getSimilarityParams(p0, p1, q0, q1, s.tx, s.ty, s.angle, s.scale);
  return s;
}

// With angle 90 and scale 2, the point (1, 0) goes to (0, 2) plus the translation: a positive
// angle turns +x towards +y.
cv::Point2d applySimilarity(const Similarity& s, cv::Point2f p) {
  const double r = s.angle * CV_PI / 180.0;
  return {s.scale * (std::cos(r) * p.x - std::sin(r) * p.y) + s.tx,
          s.scale * (std::sin(r) * p.x + std::cos(r) * p.y) + s.ty};
}

struct SimilarityCase {
  const char* name;
  cv::Point2f p0, p1, q0, q1;
  double angle, scale, tx, ty;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SimilarityCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const SimilarityCase& c, std::ostream* os) { *os << c.name; }

class SimilarityParams : public ::testing::TestWithParam<SimilarityCase> {};

TEST_P(SimilarityParams, AngleScaleAndTranslation) {
  const SimilarityCase& c = GetParam();
  const Similarity s = similarity(c.p0, c.p1, c.q0, c.q1);
  EXPECT_NEAR(s.angle, c.angle, 1e-4);
  EXPECT_NEAR(s.scale, c.scale, 1e-6);
  EXPECT_NEAR(s.tx, c.tx, 1e-5);
  EXPECT_NEAR(s.ty, c.ty, 1e-5);
}

// For shift, (1,1) goes to (5,5) without a turn, so t = (4,4). For quarterTurnScaled the length
// grows from 1 to 2, which gives scale 2. The last case shows that a turn of -90 is returned as
// 270.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimilarityParams,
    ::testing::Values(SimilarityCase{"identity", {0, 0}, {1, 0}, {0, 0}, {1, 0}, 0, 1, 0, 0},
                      SimilarityCase{"shift", {1, 1}, {2, 1}, {5, 5}, {6, 5}, 0, 1, 4, 4},
                      SimilarityCase{"quarterTurnScaled", {0, 0}, {1, 0}, {0, 0}, {0, 2}, 90, 2, 0, 0},
                      SimilarityCase{"minusQuarterIs270", {0, 0}, {1, 0}, {0, 0}, {0, -1}, 270, 1, 0, 0}));

TEST(SimilarityParams, RayForms) {
  Similarity s;
  getSimilarityParamsFromScaledRays({0, 0}, 0, {0, 0}, 0, 3, s.tx, s.ty, s.angle, s.scale);
  EXPECT_NEAR(s.angle, 0, 1e-6);
  EXPECT_NEAR(s.scale, 3, 1e-6);
  // The ray forms take directions in degrees and a ready scale; the resulting angle is the second
  // direction minus the first, 90 - 0.
  getSimilarityParamsFromScaledRays({0, 0}, 0, {0, 0}, 90, 3, s.tx, s.ty, s.angle, s.scale);
  EXPECT_NEAR(s.angle, 90, 1e-4);
  EXPECT_NEAR(s.scale, 3, 1e-6);
  // Each side from its own origin: the ray at (11, 12) about (10, 10) turned
  // by 30 degrees onto the ray at (3, 3) about (0, 0).
  getSimilarityParamsFromRaysAt({10, 10}, {11, 12}, 10, {0, 0}, {3, 3}, 40, s.tx, s.ty, s.angle, s.scale);
  EXPECT_NEAR(s.angle, 30, 1e-4);
  EXPECT_NEAR(s.scale, 1, 1e-6);
  // The parameters act on offsets from each side's own origin, so the input is (11,12) - (10,10) =
  // (1,2), not the absolute point.
  const cv::Point2d mapped = applySimilarity(s, {1, 2});
  EXPECT_NEAR(mapped.x, 3, 1e-5);
  EXPECT_NEAR(mapped.y, 3, 1e-5);
  getSimilarityParamsFromScaledRaysAt({10, 10}, {11, 12}, 10, {0, 0}, {3, 3}, 40, 2, s.tx, s.ty, s.angle, s.scale);
  EXPECT_NEAR(s.scale, 2, 1e-6);
  // The scale comes from the second and third points, 1 apart on the source side and 2 apart on
  // the target side. Using the first point with the second would give 1, and with the third 1.5.
  getSimilarityParamsFromPoints({1, 1}, {2, 1}, {3, 1}, {0, 0}, {0, 1}, {0, 3}, s.tx, s.ty, s.angle, s.scale);
  EXPECT_NEAR(s.angle, 90, 1e-4);
  EXPECT_NEAR(s.scale, 2, 1e-6);
}

// scale * R * p + t carries p0 onto q0 and p1 onto q1, also when B lies within
// a hair of vertical, where the turned x component of A is mostly rounding.
TEST(SimilarityParams, CarriesBothPointsIncludingNearVertical) {
  cv::RNG rng(3);
  for (int i = 0; i < 400; ++i) {
    const cv::Point2f p0(rng.uniform(-50.f, 50.f), rng.uniform(-50.f, 50.f));
    const cv::Point2f q0(rng.uniform(-50.f, 50.f), rng.uniform(-50.f, 50.f));
    // Until the origins are added below, p1 and q1 are offsets. Even rounds keep this nearly
    // vertical target, pointing down when i is a multiple of 4; odd rounds replace both offsets
    // with random ones.
    cv::Point2f p1(1, 0), q1(rng.uniform(-1e-6f, 1e-6f), rng.uniform(0.5f, 3.f));
    if (i % 2) {
      p1 = cv::Point2f(rng.uniform(-5.f, 5.f), rng.uniform(-5.f, 5.f));
      q1 = cv::Point2f(rng.uniform(-5.f, 5.f), rng.uniform(-5.f, 5.f));
    } else if (i % 4 == 0) {
      q1.y = -q1.y;
    }
    p1 += p0;
    q1 += q0;
    const Similarity s = similarity(p0, p1, q0, q1);
    const double len = cv::norm(q1 - q0);
    for (const auto& pq : {std::make_pair(p0, q0), std::make_pair(p1, q1)}) {
      const cv::Point2d m = applySimilarity(s, pq.first);
      // The tolerance grows with the target length, because rounding errors are scaled along with
      // the points, and never drops below 1e-5.
      EXPECT_LE(cv::norm(m - cv::Point2d(pq.second)), 1e-5 * std::max(1.0, len)) << "case " << i;
    }
  }
  // The ratio of lengths, not the division by a rounded x component.
  for (float bx : {-2e-7f, -1e-6f, 5e-7f}) {
    EXPECT_NEAR(similarity({0, 0}, {1, 0}, {0, 0}, {bx, 1}).scale, 1.0, 1e-6) << bx;
  }
}

TEST(SimilarityParams, ZeroLengthSourceGivesInfiniteScale) {
  // Dividing by the zero source length gives infinity rather than an exception or a fallback
  // scale, so callers have to test for it.
  EXPECT_TRUE(std::isinf(similarity({2, 2}, {2, 2}, {0, 0}, {1, 0}).scale));
}

TEST(RotationFromPointPairs, LosesTheSense) {
  const cv::Point2f a0(0, 0), a1(10, 0);
  for (double deg : {30.0, -30.0}) {
    const double r = deg * CV_PI / 180.0;
    const cv::Point2f b0(5, 5), b1(5 + 10 * static_cast<float>(std::cos(r)), 5 + 10 * static_cast<float>(std::sin(r)));
    double cx, cy, angle, scale;
    getRotationFromPointPairs(a0, a1, b0, b1, cx, cy, angle, scale);
    // Turns of 30 and -30 degrees both come back as 30, so the direction of rotation can't be
    // recovered from this result. The returned centre is the midpoint of the second pair.
    EXPECT_NEAR(angle, 30, 1e-3) << deg;
    EXPECT_NEAR(scale, 1, 1e-6) << deg;
    EXPECT_NEAR(cx, (b0.x + b1.x) / 2.0, 1e-6);
    EXPECT_NEAR(cy, (b0.y + b1.y) / 2.0, 1e-6);
  }
  // Starting at -1 shows that angle and scale are really written. A pair without length falls back
  // to no turn and scale 1, while the centre is still the midpoint (2, 1).
  double cx, cy, angle = -1, scale = -1;
  getRotationFromPointPairs({1, 1}, {1, 1}, {0, 0}, {4, 2}, cx, cy, angle, scale);  // vanishing pair
  EXPECT_EQ(angle, 0);
  EXPECT_EQ(scale, 1);
  EXPECT_EQ(cx, 2);
  EXPECT_EQ(cy, 1);
}

// ---------------------------------------------------------------------------

const std::vector<cv::Point2d> kGeneral{{3, 4}, {40, 7}, {35, 52}, {-6, 30}, {18, 18}};

std::vector<cv::Point2d> shifted(const std::vector<cv::Point2d>& v, cv::Point2d d) {
  std::vector<cv::Point2d> out(v);
  for (auto& p : out) p += d;
  return out;
}

TEST(PointsMappingMat, EveryTypeRecoversAShift) {
  const auto dst = shifted(kGeneral, {5, -2});
  for (int type : {PntMapTypeAffine, PntMapTypeRigid, PntMapTypeHomo}) {
    SCOPED_TRACE(type);
    const cv::Mat m = getPointsMappingMat(kGeneral, dst, type);
    ASSERT_EQ(m.type(), CV_64FC1);
    ASSERT_EQ(m.size(), cv::Size(3, 3));
    // A homography is defined only up to a factor, so the matrix is divided by its last element
    // before its entries are read as a shift.
    const cv::Mat n = m / m.at<double>(2, 2);
    EXPECT_NEAR(n.at<double>(0, 2), 5, 1e-6);
    EXPECT_NEAR(n.at<double>(1, 2), -2, 1e-6);
    // The rectangle selects the first two columns over all three rows. They must equal the
    // identity, which rules out rotation, scaling and perspective terms.
    EXPECT_LE(cv::norm(n(cv::Rect(0, 0, 2, 3)), cv::Mat::eye(3, 2, CV_64F), cv::NORM_INF), 1e-8);
  }
}

TEST(PointsMappingMat, HomographyMatchesPerspectiveTransform) {
  const std::vector<cv::Point2f> src{{0, 0}, {100, 0}, {100, 80}, {0, 80}};
  const std::vector<cv::Point2f> dst{{10, 5}, {120, 20}, {95, 110}, {-5, 90}};
  // Four pairs in general position determine a homography up to scale, so OpenCV's exact solution
  // can serve as the reference once both are normalised.
  const cv::Mat ref = cv::getPerspectiveTransform(src, dst);
  const cv::Mat m = getPointsMappingMat({src.begin(), src.end()}, {dst.begin(), dst.end()}, PntMapTypeHomo);
  ASSERT_EQ(m.size(), cv::Size(3, 3));
  EXPECT_LE(cv::norm(m / m.at<double>(2, 2), ref / ref.at<double>(2, 2), cv::NORM_INF), 1e-9);

  // An unknown type is reported and solved as a homography.
  ReportCapture reports;
  const cv::Mat other = getPointsMappingMat({src.begin(), src.end()}, {dst.begin(), dst.end()}, 7);
  EXPECT_TRUE(reports.contains("type == EnumPntsMappingType::PntMapTypeHomo"));
  // No normalisation here: the fallback has to give the same matrix as the homography type,
  // including its scale.
  EXPECT_LE(cv::norm(other, m, cv::NORM_INF), 1e-12);
}

TEST(PointsMappingMat, HomographyWithoutEnoughPairsIsEmpty) {
  const std::vector<cv::Point2d> three(kGeneral.begin(), kGeneral.begin() + 3);
  const std::vector<cv::Point2d> collinear{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}};
  ReportCapture reports;
  // Three pairs give six equations for the eight unknowns of a homography.
  EXPECT_TRUE(getPointsMappingMat(three, three, PntMapTypeHomo).empty());
  EXPECT_TRUE(getPointsMappingMat(kGeneral, three, PntMapTypeHomo).empty());
  // Type 9 takes the homography route as well, so the mismatch of five points against three is
  // refused there too.
  EXPECT_TRUE(getPointsMappingMat(kGeneral, shifted(three, {1, 1}), 9).empty());
  EXPECT_TRUE(getPointsMappingMat({}, {}, PntMapTypeHomo).empty());
  // There are enough pairs here, but points on one line leave the homography undetermined.
  EXPECT_TRUE(getPointsMappingMat(collinear, collinear, PntMapTypeHomo).empty());
  // The solver kinds keep their own raise for an empty set.
  EXPECT_THROW(getPointsMappingMat({}, kGeneral, PntMapTypeAffine), cv::Exception);
}

// The fixed seed makes repeated calls return the same image, and random pixels make a shift or
// flip show up in a comparison. The upper bound 256 is exclusive.
cv::Mat patternImage() {
  cv::Mat img(48, 64, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

TEST(WarpToQuad, CornersAndMirror) {
  const cv::Mat img = patternImage();
  // Corners are pixel centres, so the last column is 63 for a width of 64. The output therefore
  // measures one more than the distance between corners.
  const float w = img.cols - 1.f, h = img.rows - 1.f;
  const cv::Mat same = warpToQuad(img, {{0, 0}, {w, 0}, {w, h}, {0, h}}, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                  cv::Scalar());
  ASSERT_EQ(same.size(), img.size());
  // Exact equality is possible because output pixels fall on whole source pixels, which leaves
  // linear interpolation nothing to blend.
  EXPECT_EQ(cv::norm(same, img, cv::NORM_INF), 0);
  cv::Mat flipped;
  cv::flip(img, flipped, 1);
  // The quad lists the source positions of the output's top-left, top-right, bottom-right and
  // bottom-left corners. Starting at the top right therefore mirrors the image.
  const cv::Mat mirrored = warpToQuad(img, {{w, 0}, {0, 0}, {0, h}, {w, h}}, cv::INTER_LINEAR,
                                      cv::BORDER_CONSTANT, cv::Scalar());
  ASSERT_EQ(mirrored.size(), img.size());
  EXPECT_EQ(cv::norm(mirrored, flipped, cv::NORM_INF), 0);
}

TEST(WarpToQuad, RefusesUnusableQuadsAndImages) {
  const cv::Mat img = patternImage();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ReportCapture reports;
  // An empty image returns quietly, before the equally unusable empty quad could cause a report.
  EXPECT_TRUE(warpToQuad(cv::Mat(), {}, 0, 0, cv::Scalar()).empty());
  EXPECT_TRUE(reports.empty());
  const std::vector<std::vector<cv::Point2f>> bad{
      {{0, 0}, {10, 0}, {10, 10}},                     // three points
      {{0, 0}, {10, 0}, {10, 10}, {0, nan}},           // not a number
      {{0, 7}, {10, 7}, {20, 7}, {30, 7}},              // collinear: no homography
      {{5, 5}, {5, 5}, {5, 5}, {5, 5}},                // coincident
  };
  for (const auto& quad : bad) {
    // Clearing in each round makes every bad quad produce its own report.
    reports.clear();
    EXPECT_TRUE(warpToQuad(img, quad, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar()).empty());
    EXPECT_FALSE(reports.empty());
  }
  // Flags the warp does not know are refused, not raised.
  reports.clear();
  // The quad covers the full 64 x 48 image and is valid, so only the flags can cause the refusal.
  EXPECT_TRUE(warpToQuad(img, {{0, 0}, {63, 0}, {63, 47}, {0, 47}}, 99, 99, cv::Scalar()).empty());
  EXPECT_FALSE(reports.empty());
}

}  // namespace
