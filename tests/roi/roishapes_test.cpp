/*
 * Feeds vertex lists to the region shapes and checks the results: which lists setVertexes takes,
 * how getVertexes orders them, what hull mergeHull grows and which pixels draw changes. Shapes
 * come from createShape by integer code, or are built directly when a test needs their fields or
 * drawing calls. Geometry is set before it is hulled or drawn, and a mask also gets its pixels
 * first. Where a report is expected, a ReportCapture is created ahead of the call that makes it.
 */
#include "mrcore.h"

#include "roishapes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "reportcapture.h"

namespace {

using Pts = std::vector<cv::Point2f>;

const cv::Mat kIdentity = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A size mismatch leaves only this helper, because ASSERT returns from the function it stands in.
// A tolerance of 0 asks for exact equality, and NaN fails at any tolerance.
void expectPointsNear(const Pts& actual, const Pts& expected, float tol) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i].x, expected[i].x, tol) << "point " << i;
    EXPECT_NEAR(actual[i].y, expected[i].y, tol) << "point " << i;
  }
}

struct VertexCase {
  const char* name;
  int type;
  Pts points;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VertexCase.
void PrintTo(const VertexCase& c, std::ostream* os) { *os << c.name; }

class ShapeVertexes : public ::testing::TestWithParam<VertexCase> {};

// Too few or non-finite points are refused and leave the shape as it was;
// enough points are accepted.
TEST_P(ShapeVertexes, AcceptsOnlyEnoughFinitePoints) {
  const VertexCase& c = GetParam();
  auto shape = createShape(c.type);
  ASSERT_TRUE(shape);
  EXPECT_EQ(static_cast<int>(shape->type), c.type);
  EXPECT_TRUE(shape->isValid());
  const Pts before = shape->getVertexes();
  EXPECT_EQ(shape->setVertexes(c.points), c.accepted);
  if (!c.accepted) expectPointsNear(shape->getVertexes(), before, 0.f);
}

// The fewest points a sector takes: centre (50, 50), then radii 10 and 20 at 0 degrees, one point
// at 90 degrees, and radii 20 and 10 at 180 degrees.
const Pts kSix{{50, 50}, {60, 50}, {70, 50}, {50, 70}, {30, 50}, {40, 50}};

// Codes 1 to 7 each appear with one point too few and with just enough: 4 for codes 1 and 7, 3 for
// 2, 4 and 6, 2 for 3, and 6 for 5. The NaN and infinity rows have enough points, so the bad value
// alone causes their refusal.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeVertexes,
    ::testing::Values(VertexCase{"rect3", 1, {{0, 0}, {1, 0}, {1, 1}}, false},
                      VertexCase{"rect4", 1, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true},
                      VertexCase{"rectNaN", 1, {{0, 0}, {kNaN, 0}, {1, 1}, {0, 1}}, false},
                      VertexCase{"poly2", 2, {{0, 0}, {1, 0}}, false},
                      VertexCase{"poly3", 2, {{0, 0}, {1, 0}, {1, 1}}, true},
                      VertexCase{"circle1", 3, {{0, 0}}, false},
                      VertexCase{"circle2", 3, {{0, 0}, {3, 4}}, true},
                      VertexCase{"circleInf", 3, {{0, 0}, {std::numeric_limits<float>::infinity(), 4}}, false},
                      VertexCase{"annulus2", 4, {{0, 0}, {3, 4}}, false},
                      VertexCase{"annulus3", 4, {{0, 0}, {3, 4}, {1, 0}}, true},
                      VertexCase{"sector5", 5, Pts(kSix.begin(), kSix.begin() + 5), false},
                      VertexCase{"sector6", 5, kSix, true},
                      VertexCase{"ellipse2", 6, {{0, 0}, {3, 0}}, false},
                      VertexCase{"ellipse3", 6, {{0, 0}, {3, 0}, {0, 5}}, true},
                      VertexCase{"mask3", 7, {{0, 0}, {1, 0}, {1, 1}}, false},
                      VertexCase{"mask4", 7, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true}),
    [](const ::testing::TestParamInfo<VertexCase>& info) { return std::string(info.param.name); });

TEST(ShapeConstruction, RectangleKeepsFirstFourCorners) {
  DetectRoi::RoiRectangle r;
  EXPECT_EQ(r.vertexes.size(), 4u);
  // The fifth point (9, 9) is dropped without making the call fail.
  ASSERT_TRUE(r.setVertexes({{0, 0}, {4, 0}, {4, 2}, {0, 2}, {9, 9}}));
  expectPointsNear(r.getVertexes(), {{0, 0}, {4, 0}, {4, 2}, {0, 2}}, 0.f);
  EXPECT_EQ(&r.vertexesRef(), &r.vertexes);
}

TEST(ShapeConstruction, AnnulusOrdersItsRadii) {
  DetectRoi::RoiAnnulus a;
  // The farther point comes first here, yet distance 10 becomes the outer radius and 4 the inner.
  // Directions are not kept: (0, 4) comes back as (4, 0), ahead of (10, 0).
  ASSERT_TRUE(a.setVertexes({{0, 0}, {10, 0}, {0, 4}}));
  EXPECT_FLOAT_EQ(a.radius, 10.f);
  EXPECT_FLOAT_EQ(a.innerRadius, 4.f);
  expectPointsNear(a.getVertexes(), {{0, 0}, {4, 0}, {10, 0}}, 0.f);
}

TEST(ShapeConstruction, EllipseSwapsAxesSoMajorIsLonger) {
  DetectRoi::RoiEllipse e;
  // The first axis has length 3 and the second 5, so they trade places and the angle follows the
  // longer one: (0, 5) points to 90 degrees.
  ASSERT_TRUE(e.setVertexes({{0, 0}, {3, 0}, {0, 5}}));
  EXPECT_FLOAT_EQ(e.semiMajor, 5.f);
  EXPECT_FLOAT_EQ(e.semiMinor, 3.f);
  expectPointsNear(e.getVertexes(), {{0, 0}, {0, 5}, {3, 0}}, 0.f);
  EXPECT_NEAR(e.getAngle(), 90.f, 1e-3f);
}

TEST(ShapeConstruction, SectorRunsCounterClockwiseAcrossZero) {
  const cv::Point2f c(20, 20);
  auto at = [&](float deg, float r) {
    const double a = deg * CV_PI / 180.0;
    return cv::Point2f(c.x + r * static_cast<float>(std::cos(a)), c.y + r * static_cast<float>(std::sin(a)));
  };
  DetectRoi::RoiAnnulusSector s;
  // The start at 350 degrees becomes -10 so that it stays below the end at 10, giving a span of 20
  // degrees and not 340. The middle point's distance of 7 sets neither radius. The outer point may
  // come before the inner one, unlike in kSix.
  ASSERT_TRUE(s.setVertexes({c, at(350, 10), at(350, 5), at(0, 7), at(10, 5), at(10, 10)}));
  EXPECT_NEAR(s.startAngle, -10.f, 1e-3f);
  EXPECT_NEAR(s.endAngle, 10.f, 1e-3f);
  EXPECT_NEAR(s.radius, 10.f, 1e-4f);
  EXPECT_NEAR(s.innerRadius, 5.f, 1e-4f);
}

// A sector point on the centre has no direction: it counts as 0 degrees
// instead of producing NaN.
TEST(ShapeConstruction, SectorPointOnCentreGivesFiniteAngles) {
  DetectRoi::RoiAnnulusSector s;
  // The third point equals the centre, and the start still comes out as 0 degrees; the last two
  // points lie straight along +y, hence 90.
  ASSERT_TRUE(s.setVertexes({{20, 20}, {30, 20}, {20, 20}, {20, 25}, {20, 30}, {20, 31}}));
  EXPECT_TRUE(std::isfinite(s.startAngle));
  EXPECT_TRUE(std::isfinite(s.endAngle));
  EXPECT_FLOAT_EQ(s.startAngle, 0.f);
  EXPECT_NEAR(s.endAngle, 90.f, 1e-3f);
  cv::Mat canvas(40, 40, CV_8UC1, cv::Scalar(0));
  s.draw(canvas, cv::Point(0, 0), kIdentity, cv::Scalar(255), 0);
  EXPECT_FALSE(s.mergeHull({}).empty());
}

// getVertexes of a shape fed to a new shape of the same class rebuilds it.
TEST(ShapeConstruction, VertexesRoundTrip) {
  const std::vector<std::pair<int, Pts>> cases{
      {1, {{1, 2}, {11, 2}, {11, 8}, {1, 8}}},
      {2, {{1, 2}, {11, 2}, {6, 9}}},
      {3, {{5, 5}, {8, 9}}},
      {4, {{5, 5}, {8, 9}, {5, 7}}},
      {5, kSix},
      {6, {{5, 5}, {5, 9}, {8, 5}}},
      {7, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto a = createShape(c.first);
    auto b = createShape(c.first);
    ASSERT_TRUE(a->setVertexes(c.second));
    ASSERT_TRUE(b->setVertexes(a->getVertexes()));
    // The comparison is with the output of a and not with the input list, because the first
    // setVertexes may reorder the points.
    expectPointsNear(b->getVertexes(), a->getVertexes(), 1e-4f);
  }
}

TEST(ShapeFactory, UnknownCodesAreReported) {
  for (int code : {0, 8, -1}) {
    // A fresh capture for each code keeps one code's report from satisfying the check for the
    // next.
    ReportCapture cap;
    EXPECT_FALSE(createShape(code));
    EXPECT_TRUE(cap.contains("unexpected shape type")) << code;
  }
}

TEST(ShapeFactory, CircleFamilyHasNoVertexReference) {
  ReportCapture cap;
  DetectRoi::RoiAnnulus a;
  EXPECT_TRUE(a.vertexesRef().empty());
  EXPECT_TRUE(cap.contains("cannot get vertex of circle roi by reference"));
  cap.clear();
  DetectRoi::RoiEllipse e;
  EXPECT_TRUE(e.vertexesRef().empty());
  EXPECT_TRUE(cap.empty());
}

TEST(ShapeHull, CircleAddsItsCircumscribedSquare) {
  DetectRoi::RoiCircle c;
  ASSERT_TRUE(c.setVertexes({{50, 50}, {60, 50}}));
  const Pts hull = c.mergeHull({});
  ASSERT_EQ(hull.size(), 4u);
  // The hull may start at any corner, so the extremes are gathered from all four: radius 10 about
  // (50, 50) gives 40 to 60.
  float x0 = hull[0].x, x1 = x0, y0 = hull[0].y, y1 = y0;
  for (const auto& p : hull) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  const cv::Rect2f box(x0, y0, x1 - x0, y1 - y0);
  EXPECT_NEAR(box.x, 40.f, 1e-3f);
  EXPECT_NEAR(box.y, 40.f, 1e-3f);
  EXPECT_NEAR(box.width, 20.f, 1e-3f);
  EXPECT_NEAR(box.height, 20.f, 1e-3f);

  // With an existing hull (a small rectangle turned by 30 degrees inside the
  // circle) the square turns with the hull's minimum-area rectangle.
  std::vector<cv::Point2f> small(4);
  // The call writes four corners through the raw pointer, so the vector must already hold four
  // elements.
  cv::RotatedRect(cv::Point2f(50, 50), cv::Size2f(6, 3), 30).points(small.data());
  const Pts turned = c.mergeHull(small);
  ASSERT_EQ(turned.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(cv::norm(turned[i] - cv::Point2f(50, 50)), 10 * std::sqrt(2.0), 1e-3);
    const cv::Point2f edge = turned[(i + 1) % 4] - turned[i];
    EXPECT_NEAR(cv::norm(edge), 20.0, 1e-3);
    // Folds the four edge directions into one: 30, 120, 210 and 300 all leave 30 modulo 90. Adding
    // 360 first lifts atan2's negative results, as fmod keeps the sign.
    const double dir = std::fmod(std::atan2(edge.y, edge.x) * 180.0 / CV_PI + 360.0, 90.0);
    EXPECT_NEAR(std::min(std::fabs(dir - 30.0), 90.0 - std::fabs(dir - 30.0)), 0.0, 1e-2);
  }
}

TEST(ShapeHull, ShapesMergeIntoOneConvexHull) {
  DetectRoi::RoiRectangle r;
  ASSERT_TRUE(r.setVertexes({{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
  DetectRoi::RoiPolygon p;
  ASSERT_TRUE(p.setVertexes({{5, 5}, {20, 5}, {20, 20}}));
  // The first shape's hull is the second's input, which is how several shapes build one outline.
  // (5, 5) and (10, 10) fall inside it and vanish.
  const Pts hull = p.mergeHull(r.mergeHull({}));
  EXPECT_EQ(hull.size(), 5u);  // (0,0) (10,0) (20,5) (20,20) (0,10)
  EXPECT_DOUBLE_EQ(cv::contourArea(hull), 275.0);
}

// Drawing with the identity transform equals OpenCV's own drawing at the
// shape's coordinates minus the offset.
TEST(ShapeDraw, RectangleAndCircleMatchOpenCv) {
  const cv::Point offset(10, 10);
  {
    DetectRoi::RoiRectangle r;
    ASSERT_TRUE(r.setVertexes({{15, 12}, {45, 18}, {40, 38}, {12, 30}}));
    cv::Mat canvas(40, 50, CV_8UC1, cv::Scalar(0)), expected = canvas.clone();
    r.draw(canvas, offset, kIdentity, cv::Scalar(255), 0);
    const std::vector<cv::Point> pts{{5, 2}, {35, 8}, {30, 28}, {2, 20}};
    cv::fillConvexPoly(expected, pts, cv::Scalar(255), cv::LINE_8, 0);
    EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0.0);
  }
  {
    DetectRoi::RoiCircle c;
    ASSERT_TRUE(c.setVertexes({{30, 25}, {30, 37.5f}}));
    cv::Mat canvas(40, 50, CV_8UC1, cv::Scalar(0)), expected = canvas.clone();
    c.draw(canvas, offset, kIdentity, cv::Scalar(255), 0);
    // The centre (30, 25) less the offset is (20, 15), and the radius of 12.5 goes up to 13;
    // rounding halves to even would give 12.
    cv::circle(expected, cv::Point(20, 15), 13, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
    EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0.0);
  }
}

TEST(ShapeDraw, AnnulusPaintsTheRingOnly) {
  DetectRoi::RoiAnnulus a;
  ASSERT_TRUE(a.setVertexes({{30, 30}, {50, 30}, {40, 30}}));
  cv::Mat canvas(60, 60, CV_8UC1, cv::Scalar(0));
  a.draw(canvas, cv::Point(0, 0), kIdentity, cv::Scalar(255), 0);
  cv::Mat expected(60, 60, CV_8UC1, cv::Scalar(0));
  cv::circle(expected, cv::Point(30, 30), 20, cv::Scalar(255), cv::FILLED);
  cv::circle(expected, cv::Point(30, 30), 10, cv::Scalar(0), cv::FILLED);
  EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0.0);

  // Subtracted from a full canvas it clears the ring and keeps the rest.
  cv::Mat full(60, 60, CV_8UC1, cv::Scalar(255));
  // The hole must stay 0 on the first canvas and 255 on this one, so draw can't paint a disc and
  // then refill its middle with a fixed value.
  a.draw(full, cv::Point(0, 0), kIdentity, cv::Scalar(0), 0);
  EXPECT_EQ(cv::norm(full, 255 - expected, cv::NORM_INF), 0.0);
}

TEST(ShapeDraw, SectorCoversItsAnglesBetweenTheRadii) {
  DetectRoi::RoiAnnulusSector s;
  // Centre (30, 30), radii 10 and 20, from 0 to 90 degrees (towards +y).
  ASSERT_TRUE(s.setVertexes({{30, 30}, {50, 30}, {40, 30}, {37, 37}, {30, 40}, {30, 50}}));
  cv::Mat canvas(60, 60, CV_8UC1, cv::Scalar(0));
  s.draw(canvas, cv::Point(0, 0), kIdentity, cv::Scalar(255), 0);
  // The row comes before the column, so (32, 45) is x 45, y 32. The samples keep clear of the
  // borders and don't depend on how edges are rasterised.
  EXPECT_EQ(canvas.at<uchar>(40, 40), 255);  // 45 degrees, radius 14
  EXPECT_EQ(canvas.at<uchar>(32, 45), 255);  // near 0 degrees, radius 15
  EXPECT_EQ(canvas.at<uchar>(33, 33), 0);    // inside the inner radius
  EXPECT_EQ(canvas.at<uchar>(20, 20), 0);    // 225 degrees
  EXPECT_EQ(canvas.at<uchar>(55, 55), 0);    // beyond the outer radius
}

cv::Mat testMask() {
  cv::Mat m(20, 30, CV_8UC1, cv::Scalar(0));
  // Two nested blocks with greys on either side of 100, so a draw that thresholds there keeps the
  // inner one alone.
  m(cv::Rect(5, 4, 20, 12)).setTo(99);
  m(cv::Rect(8, 6, 14, 8)).setTo(200);
  return m;
}

TEST(ShapeDraw, MaskIsPlacedAtItsOriginMinusOffset) {
  DetectRoi::RoiMask m;
  // Cutting 12.7 and 3.9 gives 12 and 3, where rounding would give 13 and 4.
  ASSERT_TRUE(m.setVertexes({{22.7f, 13.9f}, {22, 13}, {52, 13}, {52, 33}}));
  m.mask = testMask();
  cv::Mat canvas(40, 50, CV_8UC1, cv::Scalar(0));
  m.draw(canvas, cv::Point(10, 10), kIdentity, cv::Scalar(255), 0);
  // Origin minus offset truncated: (12, 3); the pixels >= 100 land there.
  cv::Mat expected(40, 50, CV_8UC1, cv::Scalar(0));
  expected(cv::Rect(12 + 8, 3 + 6, 14, 8)).setTo(255);
  EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0.0);

  // With fractional bits the mask's grey values are blended by max.
  cv::Mat soft(40, 50, CV_8UC1, cv::Scalar(0));
  m.draw(soft, cv::Point(10, 10), kIdentity, cv::Scalar(255), 2);
  // The corner pixels of both blocks show their exact grey, so the place is still (12, 3).
  EXPECT_EQ(soft.at<uchar>(3 + 4, 12 + 5), 99);
  EXPECT_EQ(soft.at<uchar>(3 + 6, 12 + 8), 200);
}

// A subtracted mask lowers pixels at most, whatever the transform or shift.
TEST(ShapeDraw, SubtractedMaskNeverRaisesAPixel) {
  DetectRoi::RoiMask m;
  ASSERT_TRUE(m.setVertexes({{3, 2}, {3, 2}, {33, 2}, {33, 22}}));
  m.mask = testMask();
  cv::Mat turned = cv::getRotationMatrix2D(cv::Point2f(20, 15), 30, 0.8);
  cv::Mat before(40, 50, CV_8UC1);
  cv::RNG rng(7);
  rng.fill(before, cv::RNG::UNIFORM, 0, 256);
  for (const cv::Mat& t : {kIdentity, turned}) {
    for (int shift : {0, 3}) {
      cv::Mat canvas = before.clone();
      m.draw(canvas, cv::Point(0, 0), t, cv::Scalar(0), shift);
      EXPECT_EQ(cv::countNonZero(canvas > before), 0) << "shift " << shift;
      // Without this check a draw that did nothing would pass.
      EXPECT_GT(cv::countNonZero(canvas < before), 0) << "shift " << shift;
    }
  }
}

// A mask that lies wholly outside the canvas changes nothing and raises nothing.
TEST(ShapeDraw, MaskOffTheCanvasChangesNothing) {
  DetectRoi::RoiMask m;
  ASSERT_TRUE(m.setVertexes({{500, -300}, {500, -300}, {530, -300}, {530, -280}}));
  m.mask = testMask();
  cv::Mat turned = cv::getRotationMatrix2D(cv::Point2f(20, 15), 30, 1.0);
  for (const cv::Mat& t : {kIdentity, turned}) {
    for (const cv::Scalar& colour : {cv::Scalar(255), cv::Scalar(0)}) {
      for (int shift : {0, 1}) {
        // 77 differs from both colours, so a pixel written with either would show.
        cv::Mat canvas(40, 50, CV_8UC1, cv::Scalar(77));
        EXPECT_NO_THROW(m.draw(canvas, cv::Point(0, 0), t, colour, shift));
        EXPECT_EQ(cv::countNonZero(canvas != 77), 0);
      }
    }
  }
}

TEST(ShapeDraw, UnsupportedShiftIsReportedNotRaised) {
  DetectRoi::RoiCircle c;
  ASSERT_TRUE(c.setVertexes({{10, 10}, {15, 10}}));
  cv::Mat canvas(20, 20, CV_8UC1, cv::Scalar(0));
  ReportCapture cap;
  // OpenCV's drawing calls take 0 to 16 fractional bits and throw outside that range. The two
  // calls must leave two reports and an untouched canvas instead.
  EXPECT_NO_THROW(c.draw(canvas, cv::Point(0, 0), kIdentity, cv::Scalar(255), 17));
  EXPECT_NO_THROW(c.draw(canvas, cv::Point(0, 0), kIdentity, cv::Scalar(255), -1));
  EXPECT_EQ(cap.count(), 2u);
  EXPECT_EQ(cv::countNonZero(canvas), 0);
}

}  // namespace
