/*
 * Exercises DetectRoi: shapes are added or subtracted, angle, scale and reserve are set, and
 * queries then yield a crop rectangle, a cut image and a mask. Setters and shape calls leave the
 * region dirty and the next query recomputes its geometry, so tests that read fields such as
 * roiRect, roiSize or the two maps run a query first. Expected results come from plain OpenCV
 * drawing and warping calls, from hand-counted sizes, or from geometric inside tests.
 * ReportCapture objects collect the reports raised during their lifetime, so each is created
 * before the call it watches.
 */
#include "mrcore.h"

#include "detectroi.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "reportcapture.h"
#include "roishapes.h"

namespace {

using Pts = std::vector<cv::Point2f>;

// Corners run top-left, top-right, bottom-right, bottom-left with y pointing down. Equal
// coordinates are allowed and give a zero-extent rectangle, which one of the uncuttable cases
// relies on.
Pts rectPts(float x1, float y1, float x2, float y2) { return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}; }

Pts rotatedRectPts(const cv::RotatedRect& rr) {
  // RotatedRect::points writes four points through a bare pointer, so the vector must already hold
  // four elements.
  Pts p(4);
  rr.points(p.data());
  return p;
}

// The generator is created anew with a constant seed, so two calls with the same size and type
// give identical pixels and tests can call this repeatedly without passing the image around.
cv::Mat testImage(int rows = 150, int cols = 200, int type = CV_8UC1) {
  cv::Mat img(rows, cols, type);
  cv::RNG rng(12345);
  rng.fill(img, cv::RNG::UNIFORM, 1, 256);  // no zero pixel: padding is recognisable
  return img;
}

// Tells a view from a copy: a view's first pixel lies inside the parent's buffer, between
// datastart and dataend, while a copied or warped cut has a buffer of its own.
bool sharesPixels(const cv::Mat& view, const cv::Mat& img) {
  return view.data >= img.datastart && view.data < img.dataend;
}

// The reference rectangle (10, 20)-(110, 70).
DetectRoi refRegion(float angle = 0.f, float scale = 1.f, int reserve = 0) {
  // No query is made here, so the returned region still has its geometry to compute. Callers that
  // inspect fields directly must trigger that with a getter or a cut.
  DetectRoi roi;
  roi.addRoi(rectPts(10, 20, 110, 70), RoiShapeType::Rectangle, nullptr);
  roi.setAngle(angle);
  roi.setScale(scale);
  roi.setReserveSize(reserve);
  return roi;
}

// One row of settings with the two results expected for it: rect is the upright crop in the image,
// size is the region image after turning and scaling. They differ as soon as angle or scale comes
// into play.
struct GeometryCase {
  const char* name;
  float angle;
  float scale;
  int reserve;
  cv::Rect rect;
  cv::Size size;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages in place of raw bytes. It has to stay in the same namespace as the type.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class RegionGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(RegionGeometry, CropRectangleAndRegionSize) {
  const GeometryCase& c = GetParam();
  DetectRoi roi = refRegion(c.angle, c.scale, c.reserve);
  // The getters are asked before any image is cut, which shows that the geometry of a region that
  // is not mask-only follows from its shapes and settings alone.
  EXPECT_EQ(roi.getRoiRect(), c.rect);
  EXPECT_EQ(roi.getRoiSize(), c.size);
  const cv::Mat img = testImage();
  cv::Mat mask;
  const cv::Mat cut = roi.getRoiImage(img, &mask);
  EXPECT_EQ(cut.size(), c.size);
  EXPECT_EQ(cut.type(), img.type());
  // An empty mask means that every pixel of the cut belongs to the region, so the size is compared
  // just when a mask was produced.
  if (!mask.empty()) {
    EXPECT_EQ(mask.size(), c.size);
  }
}

// Unwarped sizes count both end pixels: 110 - 10 + 1 = 101 by 70 - 20 + 1 = 51. Reserve 5 widens
// each side: 10 - 5 = 5 and 101 + 10 = 111. Warped sizes take the whole part of the extent less
// one: 100 * 0.5 = 50 gives 49 and 50 * 0.5 = 25 gives 24. With a quarter turn and reserve 5 the
// extent is 60 x 110, hence 59 x 109.
INSTANTIATE_TEST_SUITE_P(
    Rectangle, RegionGeometry,
    ::testing::Values(GeometryCase{"plain", 0.f, 1.f, 0, {10, 20, 101, 51}, {101, 51}},
                      GeometryCase{"reserve5", 0.f, 1.f, 5, {5, 15, 111, 61}, {111, 61}},
                      // Turned extent 50 x 100: one less than its whole part.
                      GeometryCase{"angle90", 90.f, 1.f, 0, {10, 20, 101, 51}, {49, 99}},
                      GeometryCase{"angle90reserve5", 90.f, 1.f, 5, {5, 15, 111, 61}, {59, 109}},
                      GeometryCase{"scaleHalf", 0.f, 0.5f, 0, {10, 20, 101, 51}, {49, 24}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

TEST(DetectRegion, UnrotatedRectangleIsAViewWithoutMask) {
  DetectRoi roi = refRegion();
  const cv::Mat img = testImage();
  // The mask starts non-empty so that the later emptiness check proves the call released it. A
  // default-constructed mask would pass even if the call ignored its argument.
  cv::Mat mask(3, 3, CV_8UC1);
  const cv::Mat cut = roi.getRoiImage(img, &mask);
  EXPECT_TRUE(sharesPixels(cut, img));
  // An infinity norm of zero means that no pixel differs, so this is an exact comparison of the
  // whole crop.
  EXPECT_EQ(cv::norm(cut, img(cv::Rect(10, 20, 101, 51)), cv::NORM_INF), 0.0);
  EXPECT_FALSE(roi.isMaskNeeded());
  EXPECT_TRUE(mask.empty());
  EXPECT_TRUE(roi.getMask(img.size()).empty());
  // The two maps are not inverses of each other. imgToRoiMat starts from the crop's corner, so
  // without turn or scale it is the identity, while roiToImgMat leads back to whole-image
  // coordinates and carries the corner (10, 20) as its shift.
  const cv::Mat identity = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
  const cv::Mat shifted = (cv::Mat_<double>(2, 3) << 1, 0, 10, 0, 1, 20);
  EXPECT_EQ(cv::norm(roi.imgToRoiMat, identity, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(roi.roiToImgMat, shifted, cv::NORM_INF), 0.0);
}

TEST(DetectRegion, QuarterTurnMapsCentreBack) {
  DetectRoi roi = refRegion(90.f);
  // Besides checking the size, this query computes the maps that pointToImage uses below.
  ASSERT_EQ(roi.getRoiSize(), cv::Size(49, 99));
  // Half of the 49 x 99 region image is (24.5, 49.5). It must land on the middle of the rectangle,
  // ((10 + 110) / 2, (20 + 70) / 2) = (60, 45). The coordinates are changed in place.
  double x = 24.5, y = 49.5;
  roi.pointToImage(x, y);
  EXPECT_NEAR(x, 60.0, 1e-9);
  EXPECT_NEAR(y, 45.0, 1e-9);
  // A turned rectangle that lies axis-parallel in the region image needs no mask.
  EXPECT_FALSE(roi.isMaskNeeded());
}

TEST(DetectRegion, CircleMaskEqualsOpenCvCircle) {
  DetectRoi roi;
  // A circle is given by its centre and one rim point, here with radius 70 - 50 = 20. Its box runs
  // from 30 to 70 in x and from 20 to 60 in y, which is 41 pixels each way.
  roi.addRoi({{50, 40}, {70, 40}}, RoiShapeType::Circle, nullptr);
  EXPECT_TRUE(roi.isMaskNeeded());
  const cv::Mat img = testImage();
  cv::Mat mask;
  roi.getRoiImage(img, &mask);
  ASSERT_EQ(roi.roiRect, cv::Rect(30, 20, 41, 41));
  cv::Mat expected(41, 41, CV_8UC1, cv::Scalar(0));
  // The mask is in crop coordinates, so the centre is moved by the crop's corner (30, 20) before
  // drawing.
  cv::circle(expected, cv::Point(50 - 30, 40 - 20), 20, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  ASSERT_EQ(mask.size(), expected.size());
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
}

TEST(DetectRegion, OnlySubtractedShapesCannotBeCut) {
  DetectRoi roi;
  roi.subRoi(rectPts(10, 10, 50, 50), RoiShapeType::Rectangle, nullptr);
  // isEmpty asks whether there are shapes, not whether there is something to cut. With a
  // subtracted shape alone it is false although the crop rectangle and the size stay empty.
  EXPECT_FALSE(roi.isEmpty());
  const cv::Mat img = testImage();
  cv::Mat mask(3, 3, CV_8UC1);
  const cv::Mat cut = roi.getRoiImage(img, &mask);
  // Equal data pointers show that the input itself came back, without a copy. The same check marks
  // the fallback in the other tests of regions that cannot be cut.
  EXPECT_EQ(cut.data, img.data);
  EXPECT_EQ(cut.size(), img.size());
  EXPECT_TRUE(mask.empty());
  EXPECT_EQ(roi.getRoiRect(), cv::Rect());
  EXPECT_EQ(roi.getRoiSize(), cv::Size());
}

TEST(DetectRegion, CropOverTheBorderIsZeroOutside) {
  DetectRoi roi;
  roi.addRoi(rectPts(-10, -5, 30, 30), RoiShapeType::Rectangle, nullptr);
  const cv::Mat img = testImage();
  const cv::Mat cut = roi.getRoiImage(img, nullptr);
  // From -10 to 30 are 41 columns and from -5 to 30 are 36 rows. The first 10 columns and 5 rows
  // lie outside the image, which leaves 31 x 31 pixels taken from the image's origin.
  ASSERT_EQ(cut.size(), cv::Size(41, 36));
  EXPECT_EQ(cv::countNonZero(cut(cv::Rect(0, 0, 41, 5))), 0);
  EXPECT_EQ(cv::countNonZero(cut(cv::Rect(0, 0, 10, 36))), 0);
  EXPECT_EQ(cv::norm(cut(cv::Rect(10, 5, 31, 31)), img(cv::Rect(0, 0, 31, 31)), cv::NORM_INF), 0.0);
}

// A region that lies wholly off the image (or only touches it) is cut as a
// zero image of its own size, turned or not.
TEST(DetectRegion, OffImageRegionGivesZeroImage) {
  const cv::Mat img = testImage();
  for (float angle : {0.f, 30.f}) {
    // The third rectangle starts at x = 200, one past the last column 199 of the 200-wide image,
    // so it touches the border without sharing a pixel with it.
    for (const Pts& pts : {rectPts(500, 400, 560, 440), rectPts(-80, -60, -20, -10), rectPts(200, 0, 240, 30)}) {
      DetectRoi roi;
      roi.addRoi(pts, RoiShapeType::Rectangle, nullptr);
      roi.setAngle(angle);
      cv::Mat mask;
      cv::Mat cut;
      ASSERT_NO_THROW(cut = roi.getRoiImage(img, &mask));
      EXPECT_EQ(cut.size(), roi.getRoiSize());
      EXPECT_EQ(cv::countNonZero(cut), 0);
      // At 30 degrees these upright rectangles lie slanted in the region image, so a mask is due
      // even though no pixel comes from the image. Without a turn they fill the cut and get none.
      if (angle != 0.f) {
        EXPECT_EQ(mask.size(), cut.size());
      }
    }
  }
}

// The turned crop equals a plain warp of the whole image by the region's map
// (shifted by the crop's corner) wherever the mask is set.
TEST(DetectRegion, RotatedCropMatchesWarpOfWholeImage) {
  const cv::Mat img = testImage();
  DetectRoi roi;
  // The rectangle is tilted by 20 degrees and the region turned by 35, so it does not end up
  // axis-parallel and a mask must appear.
  roi.addRoi(rotatedRectPts(cv::RotatedRect(cv::Point2f(100, 75), cv::Size2f(80, 40), 20)),
             RoiShapeType::Rectangle, nullptr);
  roi.setAngle(35.f);
  roi.setScale(0.8f);
  roi.setInterFlag(cv::INTER_LINEAR);
  cv::Mat mask;
  const cv::Mat cut = roi.getRoiImage(img, &mask);
  ASSERT_FALSE(mask.empty());
  ASSERT_EQ(mask.size(), cut.size());

  // Copying a cv::Mat shares its buffer. Without the clone the subtractions below would alter the
  // region's own map.
  cv::Mat full = roi.imgToRoiMat.clone();
  const cv::Matx23d m = roi.imgToRoiMat;
  // For an image point p the crop point is p - corner, and M * (p - corner) + t equals M * p + (t
  // - M * corner). Only the shift column changes. The unmodified coefficients in m are read for
  // both rows.
  full.at<double>(0, 2) -= m(0, 0) * roi.roiRect.x + m(0, 1) * roi.roiRect.y;
  full.at<double>(1, 2) -= m(1, 0) * roi.roiRect.x + m(1, 1) * roi.roiRect.y;
  cv::Mat expected;
  cv::warpAffine(img, expected, full, roi.roiSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

  cv::Mat inner;
  // The default 3 x 3 erosion drops the outermost mask pixels. There the interpolation may reach
  // past the crop's edge, where the crop warp sees the zero border and the whole-image warp sees
  // real neighbours.
  cv::erode(mask, inner, cv::Mat());
  // Guards against a vacuous comparison: the scaled rectangle covers about 80 * 40 * 0.8 * 0.8 =
  // 2048 pixels, so well over 1000 must survive the erosion.
  ASSERT_GT(cv::countNonZero(inner), 1000);
  cv::Mat diff;
  cv::absdiff(cut, expected, diff);
  double worst = 0;
  cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, inner);
  // One grey level is allowed because the two warps reach the same position through different
  // shifts and may round the interpolated value differently.
  EXPECT_LE(worst, 1.0);
}

TEST(DetectRegion, SettersMarkOnlyRealChanges) {
  DetectRoi roi = refRegion(30.f);
  // The query brings the geometry up to date and clears dirty, so the checks below see just the
  // effect of the setters that follow.
  ASSERT_FALSE(roi.getRoiSize().empty());
  EXPECT_FALSE(roi.dirty);
  roi.setAngle(30.f);
  roi.setScale(1.f);
  roi.setReserveSize(0);
  roi.setInterFlag(cv::INTER_CUBIC);
  EXPECT_FALSE(roi.dirty);
  roi.setAngle(cv::Point2f(1, 0));  // 90 degrees from the y axis
  EXPECT_TRUE(roi.dirty);
  EXPECT_FLOAT_EQ(roi.angle, 90.f);
  // Clears dirty again. Otherwise the flag set by the 90-degree change would still be up and the
  // NaN check below would prove nothing.
  ASSERT_FALSE(roi.getRoiSize().empty());
  // NaN must count as a change, even though comparisons with it behave unusually, so that the next
  // query does not keep using the geometry of the old angle.
  roi.setAngle(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(roi.dirty);
}

TEST(DetectRegion, ClearKeepsSettings) {
  DetectRoi roi = refRegion(30.f, 0.5f, 3);
  // Geometry is computed before clearing, so that the hasGeometry check afterwards shows it being
  // dropped and not merely never built.
  ASSERT_FALSE(roi.getRoiSize().empty());
  roi.clear();
  EXPECT_TRUE(roi.isEmpty());
  EXPECT_TRUE(roi.roiHull.empty());
  EXPECT_FALSE(roi.hasGeometry());
  EXPECT_FLOAT_EQ(roi.angle, 30.f);
  EXPECT_FLOAT_EQ(roi.scale, 0.5f);
  EXPECT_EQ(roi.reserveSize, 3);
}

// Settings and shapes that leave nothing to cut: the region gives the input
// itself and an empty mask, and has no geometry (mapping does nothing).
struct UncuttableCase {
  const char* name;
  // Runs on a freshly constructed region and adds the shapes and settings that make it impossible
  // to cut.
  std::function<void(DetectRoi&)> setup;
};

void PrintTo(const UncuttableCase& c, std::ostream* os) { *os << c.name; }

class UncuttableRegion : public ::testing::TestWithParam<UncuttableCase> {};

// Each case must behave the same through every query: no exception, the input returned as it is,
// an empty mask, an empty size and unchanged points. Callers can therefore use the result without
// checking the settings beforehand.
TEST_P(UncuttableRegion, GivesInputAndEmptyMask) {
  const cv::Mat img = testImage();
  DetectRoi roi;
  GetParam().setup(roi);
  ReportCapture cap;  // oversized regions are reported
  cv::Mat mask(3, 3, CV_8UC1), cut;
  ASSERT_NO_THROW(cut = roi.getRoiImage(img, &mask));
  EXPECT_EQ(cut.data, img.data);
  EXPECT_TRUE(mask.empty());
  EXPECT_TRUE(roi.getMask(img.size()).empty());
  EXPECT_EQ(roi.getRoiSize(), cv::Size());
  EXPECT_FALSE(roi.hasGeometry());
  // The float overload is used here, whereas other tests pass doubles. With no geometry both
  // coordinates must come back exactly as given.
  float x = 5.f, y = 7.f;
  roi.pointToImage(x, y);
  EXPECT_EQ(x, 5.f);
  EXPECT_EQ(y, 7.f);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

void addRef(DetectRoi& r) { r.addRoi(rectPts(10, 20, 110, 70), RoiShapeType::Rectangle, nullptr); }

// The faults fall into three groups: settings that are not finite or not positive, sizes that
// vanish, and sizes that exceed what can be represented or allocated. For tinyScale the extent 100
// x 50 becomes 1 x 0.5, and whole part less one leaves no pixel. For hugeReserve, widening by
// INT_MAX on both sides exceeds the int range.
INSTANTIATE_TEST_SUITE_P(
    Faults, UncuttableRegion,
    ::testing::Values(
        UncuttableCase{"noShapes", [](DetectRoi&) {}},
        UncuttableCase{"nanAngle", [](DetectRoi& r) { addRef(r); r.setAngle(kNaN); }},
        UncuttableCase{"infAngle", [](DetectRoi& r) { addRef(r); r.setAngle(kInf); }},
        UncuttableCase{"nanScale", [](DetectRoi& r) { addRef(r); r.setScale(kNaN); }},
        UncuttableCase{"infScale", [](DetectRoi& r) { addRef(r); r.setScale(kInf); }},
        UncuttableCase{"zeroScale", [](DetectRoi& r) { addRef(r); r.setScale(0.f); }},
        UncuttableCase{"negativeScale", [](DetectRoi& r) { addRef(r); r.setScale(-1.f); }},
        UncuttableCase{"hugeScale", [](DetectRoi& r) { addRef(r); r.setScale(FLT_MAX); }},
        UncuttableCase{"tinyScale", [](DetectRoi& r) { addRef(r); r.setScale(0.01f); }},
        UncuttableCase{"hugeReserve", [](DetectRoi& r) { addRef(r); r.setReserveSize(INT_MAX); }},
        UncuttableCase{"pointRectangleTurned",
                       [](DetectRoi& r) {
                         // All four corners coincide, so the turned extent is 0 x 0 and the rule
                         // of whole part less one leaves no positive side.
                         r.addRoi(rectPts(40, 40, 40, 40), RoiShapeType::Rectangle, nullptr);
                         r.setAngle(30.f);
                       }},
        UncuttableCase{"thinRectangleScaled",
                       [](DetectRoi& r) {
                         // The width extent is 41 - 40 = 1. Scaled by 0.9 its whole part is 0, and
                         // less one gives -1, so there is no width although the height would be
                         // fine.
                         r.addRoi(rectPts(40, 40, 41, 90), RoiShapeType::Rectangle, nullptr);
                         r.setScale(0.9f);
                       }},
        UncuttableCase{"hugeRectangle",
                       [](DetectRoi& r) { r.addRoi(rectPts(0, 0, 1e6f, 1e6f), RoiShapeType::Rectangle, nullptr); }},
        UncuttableCase{"farRectangle",
                       [](DetectRoi& r) {
                         // Coordinates of 1e30 are finite floats but far beyond int, so they
                         // cannot be turned into a pixel rectangle.
                         r.addRoi(rectPts(1e30f, 1e30f, 2e30f, 2e30f), RoiShapeType::Rectangle, nullptr);
                       }}),
    [](const ::testing::TestParamInfo<UncuttableCase>& info) { return std::string(info.param.name); });

// OpenCV's warp refuses images of 32767 pixels or more on a side, and a
// warped region image of more than 2^28 pixels would take seconds: a turned or
// scaled region that large is reported and cannot be cut.
TEST(DetectRegion, OversizedWarpIsReportedAndNotCut) {
  // Each row breaks one limit. Turned or halved, the 40001-wide crop is too long as a warp source,
  // even though halving would give a result of only 19999. Doubling 20000 gives a result near
  // 40000 from an acceptable source. In the last row the sides stay below 32767, but 17000 * 17000
  // = 289,000,000 exceeds 2^28 = 268,435,456.
  struct Case {
    const char* name;
    Pts pts;
    float angle, scale;
  } cases[] = {
      {"long rectangle turned", rectPts(0, 0, 40000, 10), 1.f, 1.f},
      {"long rectangle scaled", rectPts(0, 0, 40000, 10), 0.f, 0.5f},
      {"region image too long", rectPts(0, 0, 20000, 10), 0.f, 2.f},
      {"area too large", rectPts(0, 0, 17000, 17000), 1.f, 1.f},
  };
  const cv::Mat img = testImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectRoi roi;
    roi.addRoi(c.pts, RoiShapeType::Rectangle, nullptr);
    roi.setAngle(c.angle);
    roi.setScale(c.scale);
    // Created anew for each row, so the report found below belongs to this region and not to an
    // earlier one.
    ReportCapture cap;
    cv::Mat mask(3, 3, CV_8UC1), cut;
    ASSERT_NO_THROW(cut = roi.getRoiImage(img, &mask));
    EXPECT_EQ(cut.data, img.data);
    EXPECT_TRUE(mask.empty());
    EXPECT_FALSE(roi.hasGeometry());
    ASSERT_NO_THROW(mask = roi.getMask(img.size()));
    EXPECT_TRUE(mask.empty());
    EXPECT_EQ(roi.getRoiSize(), cv::Size());
    // On failure the message shows the first captured condition, or an empty text if nothing was
    // reported. The empty check keeps the index valid.
    EXPECT_TRUE(cap.contains("warpable")) << (cap.empty() ? "" : cap.conditions()[0]);
  }

  // Inside the limits a long region is cut: scaled ...
  DetectRoi scaled;
  // The crop is 32001 wide, just under the warp's limit, and the result is 32000 * 0.5 = 16000
  // less one, hence 15999.
  scaled.addRoi(rectPts(0, 0, 32000, 10), RoiShapeType::Rectangle, nullptr);
  scaled.setScale(0.5f);
  ReportCapture cap;
  cv::Mat cut = scaled.getRoiImage(img);
  EXPECT_EQ(cut.cols, 15999);
  EXPECT_EQ(cut.size(), scaled.getRoiSize());
  // ... and, unwarped, longer still.
  DetectRoi plain;
  // Without turn or scale no warp takes place, so the warp limit does not apply and the size
  // counts both ends: 40001 x 11. The part beyond the image is padding.
  plain.addRoi(rectPts(0, 0, 40000, 10), RoiShapeType::Rectangle, nullptr);
  cut = plain.getRoiImage(img);
  EXPECT_EQ(cut.size(), cv::Size(40001, 11));
  // The capture has been alive since before the scaled cut, so this covers both of the accepted
  // regions.
  EXPECT_TRUE(cap.empty());
}

// A mask image too large for the warp paints nothing into a turned region's
// mask, with a report.
TEST(DetectRegion, OversizedMaskImageIsSkippedInATurnedRegion) {
  const cv::Mat big(10, 40000, CV_8UC1, cv::Scalar(255));
  DetectRoi roi;
  // The polygon is small, so the region itself is well within the limits. Only the mask image with
  // its 40000 columns is too large for the warp that would turn it.
  roi.addRoi({{0, 0}, {0, 0}, {50, 0}, {50, 9}, {0, 9}}, RoiShapeType::Mask, &big);
  roi.setAngle(1.f);
  const cv::Mat img = testImage();
  ReportCapture cap;
  cv::Mat mask, cut;
  // The failure stays local to the one shape: the image is still cut and a mask of the right size
  // is delivered, with nothing set in it. An empty mask would wrongly read as every pixel
  // belonging to the region.
  ASSERT_NO_THROW(cut = roi.getRoiImage(img, &mask));
  EXPECT_EQ(cut.size(), roi.getRoiSize());
  ASSERT_EQ(mask.size(), cut.size());
  EXPECT_EQ(cv::countNonZero(mask), 0);
  EXPECT_TRUE(cap.contains("SHRT_MAX"));

  // A mask image below the limit is painted.
  const cv::Mat small(10, 60, CV_8UC1, cv::Scalar(255));
  DetectRoi fits;
  fits.addRoi({{0, 0}, {0, 0}, {50, 0}, {50, 9}, {0, 9}}, RoiShapeType::Mask, &small);
  fits.setAngle(1.f);
  fits.getRoiImage(img, &mask);
  EXPECT_GT(cv::countNonZero(mask), 0);
}

TEST(DetectRegion, MaskOnlyRegionFollowsTheImage) {
  DetectRoi roi;
  // In mask-only mode the image is not cropped. The region restricts it through a mask of the
  // image's own size, so the geometry depends on the image passed in.
  roi.maskOnly = true;
  roi.addRoi({{50, 40}, {70, 40}}, RoiShapeType::Circle, nullptr);
  // A query without an image cannot size a mask-only region ...
  EXPECT_EQ(roi.getRoiSize(), cv::Size());
  // ... and must not keep it from being computed for the next image.
  const cv::Mat img = testImage();
  cv::Mat mask;
  cv::Mat cut = roi.getRoiImage(img, &mask);
  EXPECT_EQ(cut.data, img.data);
  ASSERT_EQ(mask.size(), img.size());
  cv::Mat expected(img.size(), CV_8UC1, cv::Scalar(0));
  // The circle is drawn at its image position (50, 40) with no corner subtracted, since the mask
  // covers the whole image.
  cv::circle(expected, cv::Point(50, 40), 20, cv::Scalar(255), cv::FILLED);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);

  // A second image of another size gets a mask of its own size.
  const cv::Mat big = testImage(300, 320);
  cut = roi.getRoiImage(big, &mask);
  EXPECT_EQ(cut.data, big.data);
  EXPECT_EQ(mask.size(), big.size());
  EXPECT_EQ(roi.roiSize, big.size());

  // Queries without an image give the last cut's geometry.
  EXPECT_EQ(roi.getRoiRect(), cv::Rect(0, 0, big.cols, big.rows));
  EXPECT_EQ(roi.getRoiSize(), big.size());
  EXPECT_TRUE(roi.hasGeometry());
  // An empty size stands for having no image at hand, so the mask comes back in the size of the
  // last image cut.
  EXPECT_EQ(roi.getMask(cv::Size()).size(), big.size());

  // An empty image cannot be cut: the input itself and no mask; the last
  // cut's geometry stays.
  const cv::Mat none;
  cut = roi.getRoiImage(none, &mask);
  EXPECT_TRUE(cut.empty());
  EXPECT_TRUE(mask.empty());
  EXPECT_TRUE(roi.hasGeometry());
  EXPECT_EQ(roi.getRoiSize(), big.size());
}

// A mask-only region of one rectangle still restricts the whole image.
TEST(DetectRegion, MaskOnlyRectangleHasAMask) {
  DetectRoi roi;
  roi.maskOnly = true;
  roi.addRoi(rectPts(10, 20, 110, 70), RoiShapeType::Rectangle, nullptr);
  // The same rectangle in a normal region needs no mask because the crop already expresses it.
  // Here nothing is cropped, so the mask is the only thing that carries the restriction.
  EXPECT_TRUE(roi.isMaskNeeded());
  const cv::Mat img = testImage();
  cv::Mat mask;
  roi.getRoiImage(img, &mask);
  ASSERT_EQ(mask.size(), img.size());
  // The total and the count inside the rectangle are both 101 * 51 = 5151, so every set pixel lies
  // inside it and none outside.
  EXPECT_EQ(cv::countNonZero(mask), 101 * 51);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(10, 20, 101, 51))), 101 * 51);
}

TEST(DetectRegion, RecoversAfterBadSetting) {
  DetectRoi roi = refRegion(30.f);
  const cv::Mat img = testImage();
  ASSERT_FALSE(roi.getRoiSize().empty());
  roi.setAngle(kNaN);
  // With the NaN angle the geometry computed a moment ago must not be reused, so the input itself
  // comes back.
  EXPECT_EQ(roi.getRoiImage(img, nullptr).data, img.data);
  roi.setAngle(90.f);
  // A valid angle alone restores the region. The shapes were kept through the failed query and the
  // size is that of the quarter turn again.
  EXPECT_EQ(roi.getRoiImage(img, nullptr).size(), cv::Size(49, 99));
}

// A mask shape without a usable 8-bit single-channel mask is dropped.
TEST(DetectRegion, MaskShapeNeedsAUsableMask) {
  static const cv::Mat empty, colour(20, 30, CV_8UC3, cv::Scalar::all(255)),
      floating(20, 30, CV_32FC1, cv::Scalar(255));
  const Pts pts{{10, 10}, {10, 10}, {40, 10}, {40, 30}};
  for (const cv::Mat* bad : {static_cast<const cv::Mat*>(nullptr), &empty, &colour, &floating}) {
    DetectRoi roi;
    roi.addRoi(pts, RoiShapeType::Mask, bad);
    // Adding and subtracting go through the same requirement, so neither list may gain an entry,
    // and isEmpty confirms both at once.
    roi.subRoi(pts, RoiShapeType::Mask, bad);
    EXPECT_TRUE(roi.isEmpty());
  }
  cv::Mat good(20, 30, CV_8UC1, cv::Scalar(0));
  good(cv::Rect(5, 5, 10, 10)).setTo(255);
  DetectRoi roi;
  roi.addRoi(pts, RoiShapeType::Mask, &good);
  ASSERT_EQ(roi.addRois.size(), 1u);
  // The shape shares the caller's buffer.
  EXPECT_EQ(static_cast<const DetectRoi::RoiMask&>(*roi.addRois[0]).mask.data, good.data);
  const cv::Mat mask = roi.getMask(cv::Size());
  // The points span 10 to 40 and 10 to 30, so the region is 31 x 21, one more each way than the 30
  // x 20 mask image.
  ASSERT_EQ(mask.size(), cv::Size(31, 21));
  // The set block has 10 * 10 = 100 pixels. A total of exactly 100 also shows that the last column
  // and row, which the mask image does not reach, remain clear.
  EXPECT_EQ(cv::countNonZero(mask), 100);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(5, 5, 10, 10))), 100);
}

// A subtracted mask far outside the crop leaves the region's mask whole.
TEST(DetectRegion, SubtractedMaskOffTheCropIsHarmless) {
  cv::Mat hole(20, 20, CV_8UC1, cv::Scalar(255));
  for (float angle : {0.f, 25.f}) {
    DetectRoi roi;
    // A circle is used because it needs a mask in any position, so there is something to compare
    // at both angles.
    roi.addRoi({{60, 50}, {80, 50}}, RoiShapeType::Circle, nullptr);
    roi.subRoi({{400, 400}, {400, 400}, {420, 400}, {420, 420}}, RoiShapeType::Mask, &hole);
    roi.setAngle(angle);
    DetectRoi plain;
    plain.addRoi({{60, 50}, {80, 50}}, RoiShapeType::Circle, nullptr);
    plain.setAngle(angle);
    cv::Mat mask;
    ASSERT_NO_THROW(mask = roi.getMask(cv::Size()));
    const cv::Mat expected = plain.getMask(cv::Size());
    // Equal sizes show that the subtracted shape near (400, 400) did not enlarge the region.
    ASSERT_EQ(mask.size(), expected.size());
    EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
  }
}

// Subtracted shapes may reach far beyond the region (they do not enter its
// hull): they clear exactly what a small shape with the same edges inside the
// region clears, without overflowing or stalling the drawing.
TEST(DetectRegion, FarReachingSubtractedShapes) {
  // One billion still fits an int as a pixel position, but with 3 fractional bits it becomes 8e9,
  // beyond the int maximum of about 2.1e9. The cases therefore test conversion and clipping as
  // well as drawing.
  const float big = 1e9f;
  struct Case {
    const char* name;
    int type;
    Pts far;
    Pts near;
    int nearType;
  };
  // Each far shape is paired with a small one that has the same effect on the region (0, 0)-(120,
  // 100). The half planes clear everything down to y = 50, the covering circle clears the whole
  // region, and the far circle clears nothing, like its partner near (-300, -300).
  const std::vector<Case> cases{
      {"halfPlaneRectangle", RoiShapeType::Rectangle, rectPts(-big, -big, big, 50), rectPts(-90, -90, 210, 50),
       RoiShapeType::Rectangle},
      {"halfPlanePolygon", RoiShapeType::Polygon, {{-big, 50}, {big, 50}, {0, -big}}, rectPts(-90, -90, 210, 50),
       RoiShapeType::Polygon},
      {"coveringCircle", RoiShapeType::Circle, {{60, 60}, {60 + big, 60}}, rectPts(-90, -90, 210, 210),
       RoiShapeType::Rectangle},
      {"farCircle", RoiShapeType::Circle, {{big, big}, {big + 10, big}}, rectPts(-300, -300, -290, -290),
       RoiShapeType::Rectangle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int fracBit : {0, 3}) {
      for (float angle : {0.f, 30.f}) {
        DetectRoi withFar, withNear;
        for (DetectRoi* r : {&withFar, &withNear}) {
          r->addRoi(rectPts(0, 0, 120, 100), RoiShapeType::Rectangle, nullptr);
          // fracBit is a plain field, so it is set before the first query here, when the region
          // has not yet drawn a mask.
          r->fracBit = fracBit;
          r->setAngle(angle);
        }
        withFar.subRoi(c.far, c.type, nullptr);
        if (!c.near.empty()) withNear.subRoi(c.near, c.nearType, nullptr);
        cv::Mat a, b;
        ASSERT_NO_THROW(a = withFar.getMask(cv::Size()));
        b = withNear.getMask(cv::Size());
        ASSERT_EQ(a.size(), b.size());
        // Soft (anti-aliased) edges are compared at half height, and clipped
        // edges may round differently by one pixel along the edge.
        a = a >= 128;
        b = b >= 128;
        cv::Mat grown;
        cv::dilate(b, grown, cv::Mat());
        // Pixels of one mask beyond a one-pixel widening of the other must not exist. The same
        // test with the roles swapped follows, since one direction alone would accept a mask that
        // is too small.
        EXPECT_EQ(cv::countNonZero(a & ~grown), 0) << fracBit << " " << angle;
        cv::dilate(a, grown, cv::Mat());
        EXPECT_EQ(cv::countNonZero(b & ~grown), 0) << fracBit << " " << angle;
      }
    }
  }

  // A huge disc whose rim crosses the region: rows above the rim are cleared.
  DetectRoi roi;
  roi.addRoi(rectPts(0, 0, 120, 100), RoiShapeType::Rectangle, nullptr);
  // The radius is 1,000,050, so across the 60 pixels to either side the rim rises by only about 60
  // * 60 / (2 * 1e6) = 0.002 and is practically the straight line y = 50.
  roi.subRoi({{60, -1e6f}, {60, 50}}, RoiShapeType::Circle, nullptr);
  const cv::Mat mask = roi.getMask(cv::Size());
  ASSERT_EQ(mask.size(), cv::Size(121, 101));
  EXPECT_EQ(cv::countNonZero(mask.rowRange(0, 49)), 0);
  // Rows 52 to 100 are 49 full rows of 121 pixels. Rows 49 to 51 around the rim are left unchecked
  // because rounding decides them.
  EXPECT_EQ(cv::countNonZero(mask.rowRange(52, 101)), 121 * 49);

  // A huge subtracted ellipse and sector reaching over the region.
  for (int type : {static_cast<int>(RoiShapeType::Ellipse), static_cast<int>(RoiShapeType::AnnulusSector)}) {
    DetectRoi r;
    r.addRoi(rectPts(0, 0, 120, 100), RoiShapeType::Rectangle, nullptr);
    r.setAngle(10.f);
    if (type == RoiShapeType::Ellipse)
      r.subRoi({{60, -1e8f}, {60, 50}, {60 + 2e8f, -1e8f}}, type, nullptr);
    else
      r.subRoi({{60, -1e8f}, {60, 50}, {60, -5e7f}, {60, 50}, {61, 50}, {59, 50}}, type, nullptr);
    // Makes sure the shape was accepted. Had it been dropped, the mask would keep its pixels
    // anyway and the check below would say nothing.
    ASSERT_EQ(r.subRois.size(), 1u);
    cv::Mat m;
    ASSERT_NO_THROW(m = r.getMask(cv::Size()));
    EXPECT_GT(cv::countNonZero(m), 0);
  }
}

TEST(DetectRegion, SubtractedShapesCutHoles) {
  DetectRoi roi;
  roi.addRoi(rectPts(0, 0, 60, 40), RoiShapeType::Rectangle, nullptr);
  roi.subRoi({{30, 20}, {40, 20}}, RoiShapeType::Circle, nullptr);
  const cv::Mat mask = roi.getMask(cv::Size());
  // The region starts at (0, 0), so crop and image coordinates agree and the shapes can be drawn
  // without a shift. The rectangle comes first, then the circle clears its hole.
  cv::Mat expected(41, 61, CV_8UC1, cv::Scalar(0));
  cv::rectangle(expected, cv::Rect(0, 0, 61, 41), cv::Scalar(255), cv::FILLED);
  cv::circle(expected, cv::Point(30, 20), 10, cv::Scalar(0), cv::FILLED);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
}

// Curved shapes follow the region's turn and scale: every region-image pixel
// clearly inside (outside) the shape, judged in image coordinates through the
// region's map, is set (clear) in the mask.
struct CurvedCase {
  const char* name;
  int type;
  Pts points;
  // Distance-aware inside test in image coordinates: +1 clearly inside,
  // -1 clearly outside, 0 within `margin` of the outline.
  std::function<int(const cv::Point2d&, double margin)> classify;
};

void PrintTo(const CurvedCase& c, std::ostream* os) { *os << c.name; }

// The common centre of the curved shapes, used by polar and by both classifiers. Points and
// classifiers agree only as long as they share it.
const cv::Point2d kC(100, 75);

// Angles grow from the x axis towards the y axis, which is clockwise on screen because y points
// down. For example polar(90, 20) is (100, 95).
cv::Point2f polar(double deg, double r) {
  const double a = deg * CV_PI / 180.0;
  return cv::Point2f(static_cast<float>(kC.x + r * std::cos(a)), static_cast<float>(kC.y + r * std::sin(a)));
}

int classifyEllipse(const cv::Point2d& q, double m, double a, double b, double thetaDeg) {
  const double t = thetaDeg * CV_PI / 180.0;
  const cv::Point2d d = q - kC;
  // Turns the offset into the ellipse's own axes: u runs along the axis of length a, v along the
  // one of length b.
  const double u = d.x * std::cos(t) + d.y * std::sin(t);
  const double v = -d.x * std::sin(t) + d.y * std::cos(t);
  auto inside = [&](double aa, double bb) { return (u / aa) * (u / aa) + (v / bb) * (v / bb) <= 1.0; };
  // Tests a shrunken and a grown ellipse. With a = 40 and m = 2.5, a point on the long axis at 37
  // is inside (limit 37.5), at 43 outside (limit 42.5), and at 40 undecided. The margin must be
  // smaller than both half axes, which holds here: at most 2.5 / 0.7 = 3.6 against 20.
  if (inside(a - m, b - m)) return 1;
  if (!inside(a + m, b + m)) return -1;
  return 0;
}

int classifySector(const cv::Point2d& q, double m, double inner, double outer, double start, double end) {
  const cv::Point2d d = q - kC;
  const double r = std::hypot(d.x, d.y);
  if (r > outer + m) return -1;
  // Annulus and circle pass 0 to 360 and have no side rays, so the angular part is skipped for
  // them.
  const bool fullTurn = end - start >= 360.0;
  if (!fullTurn) {
    // Angular margin of m at this radius; pixels near the two side rays
    // (where the outer and the inner pie meet) are left undecided.
    const double delta = r > m ? std::asin(m / r) * 180.0 / CV_PI : 360.0;
    double phi = std::atan2(d.y, d.x) * 180.0 / CV_PI;
    while (phi < start) phi += 360.0;
    while (phi >= start + 360.0) phi -= 360.0;
    // After wrapping, phi lies in [start, start + 360), so -90 becomes 270 for a start of 200. The
    // directions outside the sector then form one gap from end to start + 360, narrowed by delta
    // on both ends.
    if (phi > end + delta && phi < start + 360.0 - delta) return -1;
    if (phi < start + delta || phi > end - delta) return 0;
  }
  // Reached with the direction settled, so only the radius remains. For a circle the inner radius
  // is 0 and this cannot be true. Pixels within m of its centre stay undecided.
  if (r < inner - m) return -1;
  if (r >= inner + m && r <= outer - m) return 1;
  return 0;
}

class CurvedShapeInTurnedRegion : public ::testing::TestWithParam<CurvedCase> {};

TEST_P(CurvedShapeInTurnedRegion, MaskMatchesTheShape) {
  const CurvedCase& c = GetParam();
  for (const cv::Vec2f& setting : {cv::Vec2f(25.f, 0.7f), cv::Vec2f(-60.f, 1.3f), cv::Vec2f(0.f, 1.f)}) {
    SCOPED_TRACE(::testing::Message() << "angle " << setting[0] << " scale " << setting[1]);
    DetectRoi roi;
    roi.addRoi(c.points, c.type, nullptr);
    // Confirms that the points were accepted as a shape of this type before the mask is judged.
    ASSERT_EQ(roi.addRois.size(), 1u);
    roi.setAngle(setting[0]);
    roi.setScale(setting[1]);
    const cv::Mat mask = roi.getMask(cv::Size());
    ASSERT_EQ(mask.size(), roi.roiSize);
    // Radii are drawn rounded up and outlines rasterised: allow 2.5 region pixels.
    const double margin = 2.5 / setting[1];
    int checkedInside = 0, wrong = 0;
    for (int y = 0; y < mask.rows; ++y) {
      for (int x = 0; x < mask.cols; ++x) {
        double qx = x, qy = y;
        // Each mask pixel is carried back to the image and judged there. The classifiers therefore
        // need to know nothing about turn or scale, and an error in the map shows up as wrong
        // pixels.
        roi.pointToImage(qx, qy);
        const int cls = c.classify(cv::Point2d(qx, qy), margin);
        const bool set = mask.at<uchar>(y, x) != 0;
        if (cls == 1) ++checkedInside;
        if ((cls == 1 && !set) || (cls == -1 && set)) ++wrong;
      }
    }
    // Undecided pixels are skipped, so enough clearly inside ones are required. Otherwise a margin
    // or map that leaves nothing to check would pass with no wrong pixel.
    EXPECT_GT(checkedInside, 300);
    EXPECT_EQ(wrong, 0);
  }
}

// The numbers handed to each classifier repeat the shape's points: the ellipse has half axes 40 at
// 30 degrees and 20 at 120, and the sector spans radii 20 to 45 from 200 to 320 degrees, with the
// point at 260 between its sides. Change the points and the numbers together.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CurvedShapeInTurnedRegion,
    ::testing::Values(
        CurvedCase{"ellipse", RoiShapeType::Ellipse,
                   {cv::Point2f(kC), polar(30, 40), polar(120, 20)},
                   [](const cv::Point2d& q, double m) { return classifyEllipse(q, m, 40, 20, 30); }},
        CurvedCase{"sector", RoiShapeType::AnnulusSector,
                   {cv::Point2f(kC), polar(200, 45), polar(200, 20), polar(260, 30), polar(320, 20), polar(320, 45)},
                   [](const cv::Point2d& q, double m) { return classifySector(q, m, 20, 45, 200, 320); }},
        CurvedCase{"annulus", RoiShapeType::Annulus,
                   {cv::Point2f(kC), polar(0, 15), polar(0, 40)},
                   [](const cv::Point2d& q, double m) { return classifySector(q, m, 15, 40, 0, 360); }},
        CurvedCase{"circle", RoiShapeType::Circle,
                   {cv::Point2f(kC), polar(77, 35)},
                   [](const cv::Point2d& q, double m) { return classifySector(q, m, 0, 35, 0, 360); }}),
    [](const ::testing::TestParamInfo<CurvedCase>& info) { return std::string(info.param.name); });

// The turned ellipse's mask agrees with the polygon through its outline.
TEST(DetectRegion, TurnedEllipseMatchesItsPolygon) {
  const Pts ellipsePts{cv::Point2f(kC), polar(30.5, 40), polar(120.5, 20)};
  DetectRoi::RoiEllipse shape;
  ASSERT_TRUE(shape.setVertexes(ellipsePts));
  // The polygon through the ellipse's own outline points: the same hull.
  const Pts outline = shape.mergeHull({});

  DetectRoi ellipse, polygon;
  ellipse.addRoi(ellipsePts, RoiShapeType::Ellipse, nullptr);
  polygon.addRoi(outline, RoiShapeType::Polygon, nullptr);
  for (DetectRoi* r : {&ellipse, &polygon}) r->setAngle(40.f);
  // Equal hulls lead to the same crop and region size, which is what allows the two masks to be
  // compared pixel by pixel below.
  ASSERT_EQ(ellipse.roiHull, polygon.roiHull);
  const cv::Mat a = ellipse.getMask(cv::Size()), b = polygon.getMask(cv::Size());
  ASSERT_EQ(a.size(), b.size());
  cv::Mat grownA, grownB;
  cv::dilate(a, grownA, cv::Mat());
  cv::dilate(b, grownB, cv::Mat());
  EXPECT_EQ(cv::countNonZero(a & ~grownB), 0);
  EXPECT_EQ(cv::countNonZero(b & ~grownA), 0);
}

TEST(DetectRegion, FractionalBitsGiveSoftEdges) {
  DetectRoi roi;
  // The radius is 20.5. With the 4 bits set below, positions are kept in sixteenths, so it is
  // exactly 328 / 16.
  roi.addRoi({{50, 40}, {70.5f, 40}}, RoiShapeType::Circle, nullptr);
  roi.fracBit = 4;
  const cv::Mat mask = roi.getMask(cv::Size());
  // Values strictly between 0 and 255 are the partly covered rim pixels. The centre check below
  // shows that the interior is still fully set.
  cv::Mat partial = (mask > 0) & (mask < 255);
  EXPECT_GT(cv::countNonZero(partial), 0);
  EXPECT_EQ(mask.at<uchar>(mask.rows / 2, mask.cols / 2), 255);
}

// Fractional bits that OpenCV's drawing refuses are reported and clamped.
TEST(DetectRegion, UnsupportedFractionalBitsAreReported) {
  const cv::Mat img = testImage();
  // OpenCV's shape drawing accepts 0 to 16 fractional bits, so one value lies above the range and
  // one below.
  for (int bits : {40, -3}) {
    DetectRoi roi;
    roi.addRoi({{50, 40}, {70, 40}}, RoiShapeType::Circle, nullptr);
    roi.setAngle(20.f);
    roi.fracBit = bits;
    ReportCapture cap;
    cv::Mat mask, cut;
    ASSERT_NO_THROW(cut = roi.getRoiImage(img, &mask)) << bits;
    EXPECT_EQ(cut.size(), roi.roiSize);
    EXPECT_EQ(mask.size(), roi.roiSize);
    // Clamping must still leave a drawn circle. Sizes alone would also fit a mask on which nothing
    // was painted.
    EXPECT_GT(cv::countNonZero(mask), 0);
    EXPECT_TRUE(cap.contains("fracBit")) << bits;
  }
}

// The warp uses the region's interpolation and border settings as they are
// when OpenCV's warp accepts them; settings it would raise on (or a
// transparent border, which leaves the new image uninitialised) are reported
// and replaced by linear interpolation and a constant border.
struct WarpFlagCase {
  // interFlag and border are what the region is given. usedFlag and usedBorder are what the warp
  // must effectively run with, and reported tells whether the two pairs are expected to differ
  // with a report.
  const char* name;
  int interFlag;
  int border;
  int usedFlag;
  int usedBorder;
  bool reported;
};

void PrintTo(const WarpFlagCase& c, std::ostream* os) { *os << c.name; }

class RegionWarpFlags : public ::testing::TestWithParam<WarpFlagCase> {};

TEST_P(RegionWarpFlags, CutEqualsPlainWarpOfTheCrop) {
  const WarpFlagCase& c = GetParam();
  const cv::Mat img = testImage();
  DetectRoi roi = refRegion(30.f, 0.9f);
  roi.setInterFlag(c.interFlag);
  roi.borderMode = c.border;
  ReportCapture cap;
  cv::Mat cut;
  ASSERT_NO_THROW(cut = roi.getRoiImage(img, nullptr));
  EXPECT_EQ(!cap.empty(), c.reported);
  ASSERT_EQ(roi.roiRect, cv::Rect(10, 20, 101, 51));  // inside the image: the crop is a view
  cv::Mat expected;
  // Only the crop is warped, so imgToRoiMat applies without a shift. This also matters for the
  // border: modes such as replicate or wrap act at the crop's edge, and a warp of the whole image
  // would bring in real neighbours there.
  cv::warpAffine(img(roi.roiRect), expected, roi.imgToRoiMat, roi.roiSize, c.usedFlag, c.usedBorder,
                 cv::Scalar(0));
  ASSERT_EQ(cut.size(), expected.size());
  EXPECT_EQ(cv::norm(cut, expected, cv::NORM_INF), 0.0);
}

// Flag and border are judged separately: a bad border keeps the nearest-neighbour flag, and a bad
// flag keeps its constant border. The cubic row also shows that the extra fill-outliers bit is
// passed through and not taken for an unknown interpolation.
INSTANTIATE_TEST_SUITE_P(
    Settings, RegionWarpFlags,
    ::testing::Values(
        WarpFlagCase{"nearestReplicate", cv::INTER_NEAREST, cv::BORDER_REPLICATE, cv::INTER_NEAREST,
                     cv::BORDER_REPLICATE, false},
        WarpFlagCase{"cubicFillOutliersReflect", cv::INTER_CUBIC | cv::WARP_FILL_OUTLIERS, cv::BORDER_REFLECT,
                     cv::INTER_CUBIC | cv::WARP_FILL_OUTLIERS, cv::BORDER_REFLECT, false},
        WarpFlagCase{"lanczosWrap", cv::INTER_LANCZOS4, cv::BORDER_WRAP, cv::INTER_LANCZOS4, cv::BORDER_WRAP, false},
        WarpFlagCase{"linearExact", cv::INTER_LINEAR_EXACT, cv::BORDER_CONSTANT, cv::INTER_LINEAR,
                     cv::BORDER_CONSTANT, true},
        WarpFlagCase{"interMax", cv::INTER_MAX, cv::BORDER_CONSTANT, cv::INTER_LINEAR, cv::BORDER_CONSTANT, true},
        WarpFlagCase{"negativeFlag", -1, cv::BORDER_CONSTANT, cv::INTER_LINEAR, cv::BORDER_CONSTANT, true},
        WarpFlagCase{"transparentBorder", cv::INTER_NEAREST, cv::BORDER_TRANSPARENT, cv::INTER_NEAREST,
                     cv::BORDER_CONSTANT, true},
        WarpFlagCase{"isolatedBorder", cv::INTER_NEAREST, cv::BORDER_ISOLATED, cv::INTER_NEAREST,
                     cv::BORDER_CONSTANT, true}),
    [](const ::testing::TestParamInfo<WarpFlagCase>& info) { return std::string(info.param.name); });

// Many fractional bits on a wide region image: shapes far from the origin are
// still drawn where OpenCV draws them with the same bits.
TEST(DetectRegion, FineFractionalBitsOnAWideImage) {
  const cv::Mat img(120, 6000, CV_8UC1, cv::Scalar(1));
  for (int bits : {12, 16}) {
    SCOPED_TRACE(bits);
    // Fixed-point factor: 4096 for 12 bits, 65536 for 16. The largest coordinate becomes 5950 *
    // 65536 = 389,939,200, which still fits an int.
    const int f = 1 << bits;
    DetectRoi roi;
    // Mask-only keeps the shapes at their image positions. A cropped region would move them near
    // the origin and the large fixed-point values would not occur.
    roi.maskOnly = true;
    roi.fracBit = bits;
    roi.addRoi({{5000.5f, 60}, {5040.5f, 60}}, RoiShapeType::Circle, nullptr);
    // The four corners do not form a true rectangle. A shape of this type is painted as the
    // quadrilateral through its corners, which is why fillConvexPoly gives the reference.
    roi.addRoi({{5800, 10}, {5950, 30}, {5900, 100}, {5790, 90}}, RoiShapeType::Rectangle, nullptr);
    cv::Mat mask;
    roi.getRoiImage(img, &mask);
    cv::Mat expected(img.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(expected, cv::Point(cvRound(5000.5 * f), 60 * f), 40 * f, cv::Scalar(255), cv::FILLED, cv::LINE_AA,
               bits);
    const std::vector<cv::Point> corners{
        {5800 * f, 10 * f}, {5950 * f, 30 * f}, {5900 * f, 100 * f}, {5790 * f, 90 * f}};
    // The circle ends at x = 5040.5 and this shape starts at 5790, so they do not overlap and the
    // drawing order has no influence.
    cv::fillConvexPoly(expected, corners, cv::Scalar(255), cv::LINE_AA, bits);
    ASSERT_EQ(mask.size(), expected.size());
    EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
  }
}

TEST(DetectRegion, CopyKeepsItsOwnMaps) {
  DetectRoi roi = refRegion(30.f);
  ASSERT_FALSE(roi.getRoiSize().empty());
  const DetectRoi copy = roi;
  // The reference values need a buffer of their own. Without the clone they would share the copy's
  // matrix and change along with it, hiding the very effect being tested.
  const cv::Mat before = copy.roiToImgMat.clone();
  roi.setAngle(60.f);
  // Setting the angle only marks the region. This query recomputes the maps, which is the moment
  // when a buffer shared with the copy would be overwritten.
  ASSERT_FALSE(roi.getRoiSize().empty());
  EXPECT_EQ(cv::norm(copy.roiToImgMat, before, cv::NORM_INF), 0.0);
}

TEST(DetectRegion, HighlightPutsTheMaskUnderTheRegion) {
  const cv::Mat img = testImage();
  DetectRoi roi;
  roi.addRoi({{120, 80}, {140, 80}}, RoiShapeType::Circle, nullptr);
  const cv::Mat hl = roi.highlightRoi(img);
  ASSERT_EQ(hl.type(), CV_8UC4);
  ASSERT_EQ(hl.size(), img.size());
  std::vector<cv::Mat> planes;
  cv::split(hl, planes);
  // A grey input is repeated in the three colour planes and the fourth plane carries the mask.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(planes[i], img, cv::NORM_INF), 0.0);
  // The mask is laid back at its place in the full image, so the circle is drawn at (120, 80) and
  // everything outside the crop must be zero.
  cv::Mat expected(img.size(), CV_8UC1, cv::Scalar(0));
  cv::circle(expected, cv::Point(120, 80), 20, cv::Scalar(255), cv::FILLED);
  EXPECT_EQ(cv::norm(planes[3], expected, cv::NORM_INF), 0.0);

  // A turned region: the alpha plane covers the rectangle in the image.
  DetectRoi turned;
  turned.addRoi(rotatedRectPts(cv::RotatedRect(cv::Point2f(100, 75), cv::Size2f(80, 40), 20)),
                RoiShapeType::Rectangle, nullptr);
  turned.setAngle(50.f);
  cv::Mat colourImg;
  cv::cvtColor(img, colourImg, cv::COLOR_GRAY2BGR);
  const cv::Mat hl2 = turned.highlightRoi(colourImg);
  ASSERT_EQ(hl2.type(), CV_8UC4);
  cv::Mat alpha;
  cv::extractChannel(hl2, alpha, 3);
  // Element access takes row first, so this is x = 100, y = 75, the centre of the rectangle.
  EXPECT_EQ(alpha.at<uchar>(75, 100), 255);
  EXPECT_EQ(alpha.at<uchar>(5, 5), 0);
  // The mask is drawn turned and brought back to the image, so its rim may gain or lose pixels.
  // The allowance is 8 percent of 3200, or 256 pixels.
  EXPECT_NEAR(cv::countNonZero(alpha), 80 * 40, 80 * 40 * 0.08);
}

// Masks of 32767 pixels or more on a side, beyond OpenCV's warp, are laid
// under the image too.
TEST(DetectRegion, HighlightOfAWideImage) {
  const cv::Mat img(12, 40010, CV_8UC1, cv::Scalar(7));
  cv::Mat expected(img.size(), CV_8UC1, cv::Scalar(0));
  // The right side is longer than the left, so this is no rectangle and a mask is needed even
  // without a turn. It spans 40002 columns.
  const std::vector<cv::Point> poly{{3, 2}, {40004, 2}, {40004, 9}, {3, 6}};
  cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255));
  // Covers both ways to such a mask: one cut to the crop and placed back, and one already in the
  // size of the image.
  for (bool maskOnly : {false, true}) {
    SCOPED_TRACE(maskOnly);
    DetectRoi roi;
    roi.maskOnly = maskOnly;
    roi.addRoi({{3, 2}, {40004, 2}, {40004, 9}, {3, 6}}, RoiShapeType::Polygon, nullptr);
    cv::Mat hl;
    ASSERT_NO_THROW(hl = roi.highlightRoi(img));
    ASSERT_EQ(hl.type(), CV_8UC4);
    cv::Mat alpha;
    cv::extractChannel(hl, alpha, 3);
    EXPECT_EQ(cv::norm(alpha, expected, cv::NORM_INF), 0.0);
  }
}

TEST(DetectRegion, HighlightRefusesUnexpectedImages) {
  DetectRoi roi;
  roi.addRoi({{50, 40}, {70, 40}}, RoiShapeType::Circle, nullptr);
  ReportCapture cap;
  // Refused images give an empty result without an exception. Accepted layouts elsewhere in these
  // tests are 8-bit with one or three channels.
  EXPECT_TRUE(roi.highlightRoi(cv::Mat(50, 60, CV_8UC2, cv::Scalar::all(1))).empty());
  EXPECT_TRUE(cap.contains("highlightRoi: unexpected channel."));
  EXPECT_TRUE(roi.highlightRoi(cv::Mat(50, 60, CV_16UC1, cv::Scalar(1))).empty());
  EXPECT_TRUE(roi.highlightRoi(cv::Mat()).empty());
  // No mask: the image itself.
  DetectRoi plain = refRegion();
  const cv::Mat img = testImage();
  // An upright rectangle has no mask to show, so the one-channel input comes back unchanged.
  // Callers cannot count on a four-channel result.
  EXPECT_EQ(plain.highlightRoi(img).data, img.data);
}

TEST(DetectRegion, CutsImagesOfOtherTypes) {
  // Covers other depths and channel counts through the warp path, since turn and scale are both
  // set. Only type and size are compared, not pixel values.
  for (int type : {CV_8UC3, CV_16UC1, CV_32FC1, CV_64FC1, CV_8UC4}) {
    const cv::Mat img = testImage(150, 200, type);
    DetectRoi roi = refRegion(30.f, 0.8f);
    cv::Mat cut;
    ASSERT_NO_THROW(cut = roi.getRoiImage(img, nullptr)) << type;
    EXPECT_EQ(cut.type(), type);
    EXPECT_EQ(cut.size(), roi.roiSize);
  }
}

TEST(DetectRegionModule, RegistryHandsOutNamedRegions) {
  // The first request for a name creates the region. The second one below must return the same
  // object, and so must the class's own getInstance.
  auto inst = getModuleInstance(moduleNameOf<DetectRoi>(), "roi-test-region");
  auto roi = std::dynamic_pointer_cast<DetectRoi>(inst);
  ASSERT_TRUE(roi);
  EXPECT_EQ(getModuleInstance(moduleNameOf<DetectRoi>(), "roi-test-region"), inst);
  EXPECT_EQ(DetectRoi::getInstance(std::string("roi-test-region")), roi);
  // Asks for a region without giving a name and checks just that an object of the right type is
  // made.
  EXPECT_TRUE(std::dynamic_pointer_cast<DetectRoi>(newModuleInstance(moduleNameOf<DetectRoi>())));
  EXPECT_TRUE(DetectRoi::deleteInstance("roi-test-region"));
  // The first deletion removed the name from the registry, so a second one finds nothing and
  // returns false. The shared pointers held here keep the object itself alive until the test ends.
  EXPECT_FALSE(DetectRoi::deleteInstance("roi-test-region"));
}

}  // namespace
