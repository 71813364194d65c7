// Hub centre finding: template matching on motorcycle hubs, background
// difference and circle fits on car hubs.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gantrel.h"
#include "hubdraw.h"
#include "quibfit.h"
#include "quibrand.h"
#include "qtlogcapture.h"
#include "reportcapture.h"

namespace {

// Deterministic replacement of the runtime's random source for RANSAC.
uint32_t lcgState = 1;
int lcgRand() {
  lcgState = lcgState * 1103515245u + 12345u;
  return static_cast<int>((lcgState >> 1) & 0x7fffffff);
}

class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lcgState = 20240601u;
    previous_ = quib_base::setRandSource(&lcgRand);
  }
  void TearDown() override { quib_base::setRandSource(previous_); }

  Gantrel gantrel;

 private:
  quib_base::RandSource previous_ = nullptr;
};

// Car hub on a textured fixture: the empty fixture and the same view with a
// bright hub disc, both with independent sensor noise.
struct CarScene {
  cv::Mat image;
  cv::Mat background;
  cv::Point2f centre;
  float radius = 0.f;
};

void addNoise(cv::Mat& img, cv::RNG& rng, double sigma) {
  cv::Mat noise(img.size(), CV_16SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  cv::Mat wide;
  img.convertTo(wide, CV_16S);
  wide += noise;
  wide.convertTo(img, CV_8U);
}

CarScene makeCarScene(cv::Size size, cv::Point2f centre, float radius) {
  cv::RNG rng(777);
  CarScene scene;
  cv::Mat fixture(size, CV_8UC1);
  rng.fill(fixture, cv::RNG::UNIFORM, 20, 60);
  cv::GaussianBlur(fixture, fixture, cv::Size(5, 5), 0);
  scene.background = fixture.clone();
  scene.image = fixture.clone();
  const int shift = 4;  // sub-pixel drawing: coordinates times 16
  cv::circle(scene.image, cv::Point(cvRound(centre.x * 16), cvRound(centre.y * 16)), cvRound(radius * 16),
             cv::Scalar(170), cv::FILLED, cv::LINE_AA, shift);
  // Spokes and a dark centre bore: structure inside the hub must not matter.
  for (int k = 0; k < 5; ++k) {
    const double a = k * CV_2PI / 5;
    const cv::Point end(cvRound(centre.x + 0.8 * radius * std::cos(a)), cvRound(centre.y + 0.8 * radius * std::sin(a)));
    cv::line(scene.image, cv::Point(cvRound(centre.x), cvRound(centre.y)), end, cv::Scalar(230), 40);
  }
  cv::circle(scene.image, cv::Point(cvRound(centre.x), cvRound(centre.y)), cvRound(radius * 0.15), cv::Scalar(110),
             cv::FILLED);
  addNoise(scene.image, rng, 4.0);
  addNoise(scene.background, rng, 4.0);
  scene.centre = centre;
  scene.radius = radius;
  return scene;
}

const CarScene& carScene() {
  static const CarScene scene = makeCarScene(cv::Size(2448, 2048), cv::Point2f(1251.3f, 1017.6f), 600.f);
  return scene;
}

InputParam carParams(const CarScene& scene) {
  InputParam in;
  in.centerAlg = 1;
  in.wheelType = 1;
  in.background = scene.background;
  in.backgroundThresh = 40;
  return in;
}

ZQ_DETECTOR_ROI_DATA rectRegion(float cx, float cy, float w, float h) {
  ZQ_DETECTOR_ROI_DATA region;
  DetectorRoiShape shape;
  shape.kind = 1;
  shape.values = {cx, cy, w, h};
  region.shapeGroups.append(QList<DetectorRoiShape>{shape});
  return region;
}

bool isFinite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Textured grey image for template matching (blurred noise: one clear peak).
cv::Mat textureImage(cv::Size size, uint64 seed) {
  cv::RNG rng(seed);
  cv::Mat img(size, CV_8UC1);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
  return img;
}

TEST_F(CenterTest, ConfiguredCentreWhenSearchIsOff) {
  const CarScene& scene = carScene();
  const cv::Mat templ = textureImage(cv::Size(61, 61), 3);
  for (int wheelType : {0, 1, 2}) {
    InputParam in = carParams(scene);
    in.centerAlg = 0;
    in.wheelType = wheelType;
    cv::Mat gray = scene.image;
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(gray, templ, in, cv::Point2f(321.f, 654.f), crop);
    EXPECT_EQ(found, cv::Point2f(321.f, 654.f)) << "wheelType " << wheelType;
    EXPECT_TRUE(crop.empty()) << "wheelType " << wheelType;
  }
}

TEST_F(CenterTest, CarHubWithoutBackgroundKeepsConfiguredCentre) {
  const CarScene& scene = carScene();
  InputParam in = carParams(scene);
  in.background = cv::Mat();
  cv::Mat gray = scene.image;
  cv::Mat crop;
  EXPECT_EQ(gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(100.f, 200.f), crop), cv::Point2f(100.f, 200.f));
  EXPECT_TRUE(crop.empty());
}

TEST_F(CenterTest, CarHubFoundWithinPixelAndSquareCrop) {
  const CarScene& scene = carScene();
  InputParam in = carParams(scene);
  cv::Mat gray = scene.image;
  cv::Mat crop;
  const cv::Point2f found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(1200.f, 1000.f), crop);
  EXPECT_NEAR(found.x, scene.centre.x, 1.5f);
  EXPECT_NEAR(found.y, scene.centre.y, 1.5f);
  ASSERT_FALSE(crop.empty());
  EXPECT_EQ(crop.rows, crop.cols);
  EXPECT_EQ(crop.cols % 4, 0);
  // The crop's side is the hub's diameter at the 416-column scale.
  const float s = 2448.f / 416.f;
  EXPECT_NEAR(crop.cols, 2.f * scene.radius / s, 4.5f);
  EXPECT_EQ(crop.type(), CV_8UC1);
}

TEST_F(CenterTest, CircleRecordAndCoarseCrop) {
  const CarScene& scene = carScene();
  quib_base::quibCircle circle;
  const cv::Mat fine = gantrel.findCircleObject(scene.image, scene.background, 40, &circle);
  ASSERT_FALSE(fine.empty());
  EXPECT_NEAR(circle.center.x, scene.centre.x, 1.5f);
  EXPECT_NEAR(circle.center.y, scene.centre.y, 1.5f);
  EXPECT_NEAR(circle.radius, scene.radius, 1.5f);

  // Without a circle record only the coarse stage runs: a crop of the
  // 416-column image about 2 (r + 1) wide.
  const cv::Mat coarse = gantrel.findCircleObject(scene.image, scene.background, 40, nullptr);
  ASSERT_FALSE(coarse.empty());
  const float coarseRadius = scene.radius * 416.f / 2448.f;
  EXPECT_NEAR(coarse.cols, 2.f * (coarseRadius + 1.f), 4.f);
  EXPECT_NEAR(coarse.rows, 2.f * (coarseRadius + 1.f), 4.f);
}

TEST_F(CenterTest, CoarseCentreIsCarriedToFullResolutionWhereResizeSampled) {
  // A hub whose rim steps through four radii 8 px apart, one step per
  // degree: the 416-column stage sees a smooth disc, while at full
  // resolution no 150 ray hits agree on one circle, so the circle keeps the
  // coarse centre carried back. Mapped as the resize samples (pixel centres
  // at (x + 0.5) * scale - 0.5) and rounded, it lies on the hub's centre;
  // scaling the coordinates alone and truncating put it 3 px up and left.
  const cv::Point2d centres[] = {{1224, 1024}, {1251, 1017}, {1190.5, 1040.25}};
  for (const cv::Point2d& c : centres) {
    SCOPED_TRACE(testing::Message() << c);
    cv::RNG rng(777);
    cv::Mat background(2048, 2448, CV_8UC1);
    rng.fill(background, cv::RNG::UNIFORM, 20, 60);
    cv::GaussianBlur(background, background, cv::Size(5, 5), 0);
    cv::Mat image = background.clone();
    std::vector<cv::Point> rim;
    for (int k = 0; k < 4 * 360; ++k) {
      const double deg = k * 0.25;
      const double r = 600.0 + 8.0 * (static_cast<int>(deg) % 4 - 1.5);
      const double a = deg * CV_PI / 180.0;
      rim.emplace_back(cvRound((c.x + r * std::cos(a)) * 16), cvRound((c.y - r * std::sin(a)) * 16));
    }
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{rim}, cv::Scalar(170), cv::LINE_AA, 4);
    quib_base::quibCircle circle;
    ASSERT_FALSE(gantrel.findCircleObject(image, background, 40, &circle).empty());
    EXPECT_LE(std::fabs(circle.center.x - c.x), 0.75) << circle.center.x;
    EXPECT_LE(std::fabs(circle.center.y - c.y), 0.75) << circle.center.y;
  }
}

TEST_F(CenterTest, CarHubRefusals) {
  const CarScene& scene = carScene();
  struct Case {
    const char* name;
    cv::Mat image;
    cv::Mat background;
  };
  cv::Mat colourImage;
  cv::cvtColor(scene.image, colourImage, cv::COLOR_GRAY2BGR);
  const Case cases[] = {
      {"499 rows", scene.image.rowRange(0, 499), scene.background.rowRange(0, 499)},
      {"empty image", cv::Mat(), scene.background},
      {"empty background", scene.image, cv::Mat()},
      {"colour image", colourImage, scene.background},
      {"16-bit background", scene.image, cv::Mat(scene.background.size(), CV_16UC1, cv::Scalar(0))},
  };
  for (const Case& c : cases) {
    ReportCapture cap;
    InputParam in = carParams(scene);
    in.background = c.background;
    cv::Mat gray = c.image;
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(1200.f, 1000.f), crop);
    if (c.background.empty()) {
      EXPECT_EQ(found, cv::Point2f(1200.f, 1000.f)) << c.name;
    } else {
      EXPECT_EQ(found, cv::Point2f(0.f, 0.f)) << c.name;
    }
    EXPECT_TRUE(crop.empty()) << c.name;
  }
}

TEST_F(CenterTest, FlatForegroundGivesFiniteResult) {
  // A rectangle's outline makes ray hits on straight edges: degenerate
  // circle fits must not yield a NaN centre.
  cv::Mat background(2048, 2448, CV_8UC1, cv::Scalar(30));
  for (const cv::Rect& r : {cv::Rect(424, 824, 1600, 400), cv::Rect(624, 424, 1200, 1200)}) {
    cv::Mat image = background.clone();
    image(r).setTo(cv::Scalar(200));
    quib_base::quibCircle circle;
    EXPECT_NO_THROW(gantrel.findCircleObject(image, background, 40, &circle));
    EXPECT_TRUE(isFinite(circle.center)) << r;
    EXPECT_TRUE(std::isfinite(circle.radius)) << r;

    InputParam in;
    in.centerAlg = 1;
    in.wheelType = 1;
    in.background = background;
    in.backgroundThresh = 40;
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(image, cv::Mat(), in, cv::Point2f(1224.f, 1024.f), crop);
    EXPECT_TRUE(isFinite(found)) << r;
  }
}

TEST_F(CenterTest, BackgroundOfAnotherSize) {
  // A smooth fixture rescales without changing the difference: the hub is
  // found at both stages, and nothing throws at full resolution.
  cv::Mat background(2048, 2448, CV_8UC1);
  for (int y = 0; y < background.rows; ++y) background.row(y).setTo(cv::Scalar(20 + y / 64));
  cv::Mat image = background.clone();
  const cv::Point2f centre(1180.4f, 990.7f);
  cv::circle(image, cv::Point(cvRound(centre.x * 16), cvRound(centre.y * 16)), 580 * 16, cv::Scalar(200), cv::FILLED,
             cv::LINE_AA, 4);
  cv::Mat halfBackground;
  cv::resize(background, halfBackground, cv::Size(1224, 1024), 0, 0, cv::INTER_AREA);
  quib_base::quibCircle circle;
  cv::Mat crop;
  ASSERT_NO_THROW(crop = gantrel.findCircleObject(image, halfBackground, 40, &circle));
  EXPECT_FALSE(crop.empty());
  EXPECT_NEAR(circle.center.x, centre.x, 1.5f);
  EXPECT_NEAR(circle.center.y, centre.y, 1.5f);
  EXPECT_NEAR(circle.radius, 580.f, 1.5f);
}

// A scene whose coarse stage sees a hub ring that the full-resolution stage
// does not, so that the fine fit lands on a small disc at the ring's centre.
// The image is 4 x (416 x 600) and the background is given at the coarse
// size. Inside the ring the background is 0 only on isolated dots: the coarse
// difference keeps them (the closing joins them into a ring), while the
// bilinear enlargement of the background for the full-resolution difference
// fills them in above the threshold. Around the centre the background is 0,
// so the bright disc there shows only at full resolution (the coarse opening
// along rows removes it).
struct RingScene {
  cv::Mat image;
  cv::Mat background;
  cv::Point centre;  // full-resolution disc centre
};

RingScene makeRingScene(int discRadius) {
  RingScene scene;
  const cv::Point coarseCentre(208, 300);
  scene.centre = cv::Point(4 * coarseCentre.x + 1, 4 * coarseCentre.y + 1);
  scene.background = cv::Mat(600, 416, CV_8UC1, cv::Scalar(255));
  for (int y = 0; y < scene.background.rows; ++y) {
    for (int x = 0; x < scene.background.cols; ++x) {
      const double d = std::hypot(x - coarseCentre.x, y - coarseCentre.y);
      if (d <= 30.0 || (d >= 90.0 && d <= 110.0 && x % 2 == 0 && y % 2 == 0))
        scene.background.at<uchar>(y, x) = 0;
    }
  }
  scene.image = cv::Mat(2400, 1664, CV_8UC1, cv::Scalar(0));
  cv::circle(scene.image, scene.centre, 460, cv::Scalar(200), cv::FILLED);
  cv::circle(scene.image, scene.centre, 340, cv::Scalar(0), cv::FILLED);
  cv::circle(scene.image, scene.centre, discRadius, cv::Scalar(255), cv::FILLED);
  return scene;
}

TEST_F(CenterTest, FineCropBelowFourCoarsePixels) {
  // s = 4: the crop's side is 4 * trunc(2 r2 / 4 / 4), 0 for a fine circle
  // narrower than 16 pixels, where resizing to 0 x 0 would throw.
  const float s = 4.f;
  struct Case {
    int discRadius;
    int cropSide;  // 0: no crop
  };
  for (const Case& c : {Case{5, 0}, Case{12, 4}}) {
    const RingScene scene = makeRingScene(c.discRadius);
    quib_base::quibCircle circle;
    cv::Mat crop;
    ASSERT_NO_THROW(crop = gantrel.findCircleObject(scene.image, scene.background, 150, &circle))
        << c.discRadius;
    // The fine fit found the disc, not the coarse ring of radius 111 * s.
    EXPECT_NEAR(circle.radius, c.discRadius, 1.5f) << c.discRadius;
    EXPECT_NEAR(circle.center.x, scene.centre.x, 1.5f) << c.discRadius;
    EXPECT_NEAR(circle.center.y, scene.centre.y, 1.5f) << c.discRadius;
    if (c.cropSide == 0) {
      EXPECT_LT(std::trunc(2.f * circle.radius) / s, 4.f);
      EXPECT_TRUE(crop.empty()) << c.discRadius;
    } else {
      EXPECT_EQ(crop.size(), cv::Size(c.cropSide, c.cropSide)) << c.discRadius;
    }

    // The car-hub path without a rectangle passes the empty crop on and
    // returns the fine circle's centre.
    InputParam in;
    in.centerAlg = 1;
    in.wheelType = 1;
    in.background = scene.background;
    in.backgroundThresh = 150;
    cv::Mat gray = scene.image;
    cv::Mat hubCrop;
    cv::Point2f found;
    ASSERT_NO_THROW(found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(), hubCrop)) << c.discRadius;
    EXPECT_NEAR(found.x, scene.centre.x, 1.5f) << c.discRadius;
    EXPECT_NEAR(found.y, scene.centre.y, 1.5f) << c.discRadius;
    EXPECT_EQ(hubCrop.cols, c.cropSide) << c.discRadius;
  }
}

TEST_F(CenterTest, SearchRectangle) {
  const CarScene& scene = carScene();
  struct Case {
    const char* name;
    ZQ_DETECTOR_ROI_DATA region;
    bool found;              // hub inside the searchable part
    cv::Point2f corner;      // returned when the search fails
  };
  const Case cases[] = {
      {"around the hub", rectRegion(1250.f, 1000.f, 1600.f, 1500.f), true, {}},
      // Reaches past the left and top borders: the part inside is searched and
      // the circle is mapped back by that part's corner.
      {"past the borders", rectRegion(800.f, 700.f, 2400.f, 2200.f), true, {}},
      {"too low to search", rectRegion(1000.f, 900.f, 400.f, 300.f), false, {800.f, 750.f}},
      {"odd size", rectRegion(1000.f, 900.f, 401.f, 301.f), false, {799.f, 749.f}},
      {"outside the image", rectRegion(6000.f, 5000.f, 400.f, 600.f), false, {5800.f, 4700.f}},
  };
  for (const Case& c : cases) {
    InputParam in = carParams(scene);
    in.cirlceArea = c.region;
    cv::Mat gray = scene.image;
    cv::Mat crop;
    cv::Point2f found;
    ASSERT_NO_THROW(found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(1200.f, 1000.f), crop))
        << c.name;
    if (c.found) {
      EXPECT_NEAR(found.x, scene.centre.x, 1.5f) << c.name;
      EXPECT_NEAR(found.y, scene.centre.y, 1.5f) << c.name;
    } else {
      EXPECT_EQ(found, c.corner) << c.name;
    }
    // The crop always comes from the coarse search over the whole image.
    EXPECT_FALSE(crop.empty()) << c.name;
  }
}

// A small car scene (the search needs 500 rows) for the foreground checks.
const CarScene& smallCarScene() {
  static const CarScene scene = makeCarScene(cv::Size(680, 540), cv::Point2f(352.f, 261.f), 200.f);
  return scene;
}

cv::Mat brighter(const cv::Mat& image, int levels) {
  cv::Mat out;
  cv::add(image, cv::Scalar(levels), out);
  return out;
}

TEST_F(CenterTest, ForegroundReachingTheScanEdgeIsNoHub) {
  // An image brighter than the fixture image by more than the threshold is
  // foreground everywhere: every ray stops at the edge of the scan, whose own
  // outline is no hub. Without a rectangle there is no centre and no crop;
  // with one, its top-left corner (x0, y0) is returned. A rectangle that does
  // not hold the hub (its coarse scan reaches half the rectangle's width from
  // its centre) sees no fixture around it either.
  const CarScene& scene = smallCarScene();
  struct Case {
    const char* name;
    int levels;  // added to the image; the threshold is 40
    ZQ_DETECTOR_ROI_DATA region;
    cv::Point2f expected;
  };
  const Case cases[] = {
      {"brighter by 45", 45, {}, {0.f, 0.f}},
      {"brighter by 60", 60, {}, {0.f, 0.f}},
      {"brighter by 120", 120, {}, {0.f, 0.f}},
      {"brighter by 60, rectangle about the hub", 60, rectRegion(352.f, 261.f, 520.f, 520.f), {92.f, 1.f}},
      {"brighter by 120, whole image as rectangle", 120, rectRegion(340.f, 270.f, 680.f, 540.f), {0.f, 0.f}},
      {"rectangle inside the hub", 0, rectRegion(352.f, 270.f, 300.f, 520.f), {202.f, 10.f}},
      {"hub wider than the rectangle", 0, rectRegion(352.f, 270.f, 360.f, 530.f), {172.f, 5.f}},
  };
  for (const Case& c : cases) {
    InputParam in = carParams(scene);
    in.cirlceArea = c.region;
    cv::Mat gray = brighter(scene.image, c.levels);
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(352.f, 261.f), crop);
    EXPECT_EQ(found, c.expected) << c.name;
    if (c.levels > 0) {
      EXPECT_TRUE(crop.empty()) << c.name;
    }

    quib_base::quibCircle circle;
    if (c.region.shapeGroups.isEmpty()) {
      EXPECT_TRUE(gantrel.findCircleObject(gray, scene.background, in.backgroundThresh, &circle).empty()) << c.name;
      EXPECT_EQ(circle.radius, 0.f) << c.name;
    }
  }
}

TEST_F(CenterTest, HubSearchLineGivesTheCircleFitsCount) {
  // What decides "no hub" is the circle fit: 150 outline points within 3 px
  // (coarse pixels) of one circle. A foreground of sectors of different radii
  // about one centre puts every ray on an outline, but a circle holds at
  // least the rays of one radius and, passing off the centre, some of the
  // others. The hub-search line gives that count, and on a failed search
  // names the cause.
  const cv::Size size(832, 624);  // 416 x 312 at the coarse scale
  const cv::Point centre(416, 312);
  struct Case {
    const char* name;
    std::vector<int> radii;  // full-resolution radii of equal sectors
    int minHeld;             // the rays of one sector, less those at its borders
    bool found;
  };
  const Case cases[] = {
      {"one disc", {150}, 355, true},
      {"two halves 60 px apart", {120, 180}, 175, true},
      {"three thirds 60 px apart", {100, 160, 220}, 115, false},
      {"four quarters 60 px apart", {80, 140, 200, 260}, 85, false},
  };
  const QRegularExpression re(
      QStringLiteral("hub search: .* (\\d+) of 360 rays end at the edge of the scan, (\\d+) on the hub's outline; "
                     "(\\d+) of them within 3 px of the fitted circle \\(150 needed\\)(.*)"));
  for (const Case& c : cases) {
    const cv::Mat background(size, CV_8UC1, cv::Scalar(50));
    cv::Mat image = background.clone();
    const double sector = 360.0 / static_cast<double>(c.radii.size());
    for (size_t k = 0; k < c.radii.size(); ++k)
      cv::ellipse(image, centre, cv::Size(c.radii[k], c.radii[k]), 0, static_cast<double>(k) * sector,
                  static_cast<double>(k + 1) * sector, cv::Scalar(170), cv::FILLED, cv::LINE_8);
    QtLogCapture log;
    quib_base::quibCircle circle;
    gantrel.findCircleObject(image, background, 40, &circle);
    QRegularExpressionMatch m;
    for (const QString& line : log.all())
      if ((m = re.match(line)).hasMatch()) break;
    ASSERT_TRUE(m.hasMatch()) << c.name << ": " << log.all().join(QStringLiteral("\n")).toStdString();
    EXPECT_EQ(m.captured(1).toInt(), 0) << c.name;
    EXPECT_EQ(m.captured(2).toInt(), 360) << c.name;
    const int held = m.captured(3).toInt();
    EXPECT_GE(held, c.minHeld) << c.name;
    EXPECT_EQ(held >= 150, c.found) << c.name << ": " << held;
    EXPECT_EQ(circle.radius > 0.f, c.found) << c.name;
    const bool noHub =
        m.captured(4).startsWith(QStringLiteral(": no hub: backgroundThresh or the fixture image's light ("));
    EXPECT_EQ(noHub, !c.found) << c.name << ": " << m.captured(4).toStdString();
  }
}

// A car hub of the generator as a noisy camera sees it: pixel noise of
// sigma grey levels and a grey offset per row (sigma rowSigma), drawn apart in
// each image.
cv::Mat noisyCamera(const cv::Mat& grey, const hubdraw::HubSpec& s, int seed, double rowSigma) {
  const cv::Mat finished = hubdraw::finish(s, grey, seed, false);
  cv::Mat wide;
  finished.convertTo(wide, CV_32F);
  cv::RNG rng(static_cast<uint64>(seed) * 31u + 5u);
  for (int y = 0; y < wide.rows; ++y) wide.row(y) += rng.gaussian(rowSigma);
  cv::Mat out;
  wide.convertTo(out, CV_8U);
  return out;
}

// 90th percentile of the difference image - background (saturated) along the
// border of both scaled to the search's 416 columns.
int borderP90(const cv::Mat& image, const cv::Mat& background) {
  const cv::Size coarse(416, static_cast<int>(std::floor(static_cast<float>(416.0 / image.cols * image.rows))));
  cv::Mat a, b, diff;
  cv::resize(image, a, coarse, 0, 0, cv::INTER_LINEAR);
  cv::resize(background, b, coarse, 0, 0, cv::INTER_LINEAR);
  cv::subtract(a, b, diff);
  std::vector<uchar> v;
  for (int x = 0; x < diff.cols; ++x) v.insert(v.end(), {diff.at<uchar>(0, x), diff.at<uchar>(diff.rows - 1, x)});
  for (int y = 1; y < diff.rows - 1; ++y) v.insert(v.end(), {diff.at<uchar>(y, 0), diff.at<uchar>(y, diff.cols - 1)});
  std::sort(v.begin(), v.end());
  return v[v.size() * 9 / 10];
}

TEST_F(CenterTest, BorderPercentilePlusDriftPlusTwelveFindsHubsOnNoisyCameras) {
  // The threshold rule the docs give: the border's 90th percentile on the
  // calibration image with its fixture image (P, on the hub-search line),
  // plus the drift D of the light, plus 12. It finds the hub on the
  // calibration image and on another image of the hub (turned, moved, its
  // own noise) brightened by D, where the default 15 finds none.
  struct Case {
    const char* name;
    int width, height;
    double sigma, rowSigma;
    int seed;
    cv::Point2d shift;  // of the inspected hub
  };
  const Case cases[] = {
      {"800 x 600, noise 9, row noise 6", 800, 600, 9.0, 6.0, 11, {14.0, -9.0}},
      {"1024 x 768, noise 6, row noise 6", 1024, 768, 6.0, 6.0, 23, {-12.0, 15.0}},
      {"680 x 540, noise 9, row noise 3", 680, 540, 9.0, 3.0, 37, {6.0, 11.0}},
  };
  const QRegularExpression re(QStringLiteral("hub search: .* (\\d+) \\(90th percentile\\);"));
  for (const Case& c : cases) {
    hubdraw::HubSpec s;
    s.type = "car";
    s.width = c.width;
    s.height = c.height;
    s.noise = c.sigma;
    const hubdraw::HubGeom g = hubdraw::geometry(s);
    const cv::Mat background = noisyCamera(hubdraw::fixture(s), s, c.seed, c.rowSigma);
    const cv::Mat calibration = noisyCamera(hubdraw::renderHub(s, g, 200.0, {0.0, 0.0}), s, c.seed + 1, c.rowSigma);
    const cv::Mat inspected = noisyCamera(hubdraw::renderHub(s, g, 75.0, c.shift), s, c.seed + 2, c.rowSigma);

    QtLogCapture log;
    quib_base::quibCircle circle;
    EXPECT_TRUE(gantrel.findCircleObject(calibration, background, 15, &circle).empty()) << c.name;
    QRegularExpressionMatch m;
    for (const QString& line : log.all())
      if ((m = re.match(line)).hasMatch()) break;
    ASSERT_TRUE(m.hasMatch()) << c.name;
    const int p90 = m.captured(1).toInt();
    EXPECT_EQ(p90, borderP90(calibration, background)) << c.name;

    for (int drift : {0, 10, 30}) {
      const int thresh = p90 + drift + 12;
      struct Run {
        const char* what;
        cv::Mat image;
        cv::Point2d centre;
      };
      const Run runs[] = {{"calibration image", calibration, cv::Point2d(g.centre)},
                          {"inspected image", brighter(inspected, drift), cv::Point2d(g.centre) + c.shift}};
      for (const Run& r : runs) {
        circle = quib_base::quibCircle();
        const bool found = !gantrel.findCircleObject(r.image, background, thresh, &circle).empty();
        EXPECT_TRUE(found) << c.name << ", " << r.what << ", drift " << drift;
        if (!found) continue;
        EXPECT_LE(std::hypot(circle.center.x - r.centre.x, circle.center.y - r.centre.y), 1.5)
            << c.name << ", " << r.what << ", drift " << drift;
        EXPECT_NEAR(circle.radius, g.radius, 2.0) << c.name << ", " << r.what << ", drift " << drift;
      }
    }
  }
}

TEST_F(CenterTest, HubCutByTheRectangleIsFittedOnItsOutline) {
  // A rectangle that cuts off a side of the hub, or whose scan (half its
  // width about its centre) does not reach all of the hub's outline: the rays
  // there end at the edge of the scan. The circle is fitted to the rest of
  // the outline, not pulled towards that edge.
  const CarScene& scene = smallCarScene();
  struct Case {
    const char* name;
    ZQ_DETECTOR_ROI_DATA region;
  };
  const Case cases[] = {
      {"right side cut by 12 px", rectRegion(290.f, 261.f, 500.f, 520.f)},
      {"left side cut by 12 px", rectRegion(414.f, 261.f, 500.f, 520.f)},
      // The hub (15, 10) px off the rectangle's centre reaches 2 and 6 px past
      // the scan's radius (half the width) there: about half the rays end at
      // the edge of the scan, and fitted with the rest they pulled the centre
      // 2 to 3.5 px towards the rectangle's centre.
      {"hub off the centre, 2 px past the scan", rectRegion(337.f, 251.f, 400.f, 500.f)},
      {"hub off the centre, 6 px past the scan", rectRegion(337.f, 251.f, 392.f, 500.f)},
  };
  for (const Case& c : cases) {
    InputParam in = carParams(scene);
    in.cirlceArea = c.region;
    cv::Mat gray = scene.image;
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(352.f, 261.f), crop);
    EXPECT_NEAR(found.x, scene.centre.x, 0.5f) << c.name;
    EXPECT_NEAR(found.y, scene.centre.y, 0.5f) << c.name;
  }
}

TEST_F(CenterTest, MalformedRegionMeansWholeImageSearch) {
  // A region the plug-in refuses counts as no region: the hub is searched on
  // the whole image, as without a region.
  const CarScene& scene = carScene();
  DetectorRoiShape threeValues;
  threeValues.kind = 1;
  threeValues.values = {1250.f, 1000.f, 1600.f};
  ZQ_DETECTOR_ROI_DATA emptyGroup;
  emptyGroup.shapeGroups.append(QList<DetectorRoiShape>{});
  ZQ_DETECTOR_ROI_DATA shortShape;
  shortShape.shapeGroups.append(QList<DetectorRoiShape>{threeValues});
  for (const ZQ_DETECTOR_ROI_DATA& region : {emptyGroup, shortShape}) {
    InputParam in = carParams(scene);
    in.cirlceArea = region;
    cv::Mat gray = scene.image;
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(1200.f, 1000.f), crop);
    EXPECT_NEAR(found.x, scene.centre.x, 1.5f) << region.shapeGroups.front().size();
    EXPECT_NEAR(found.y, scene.centre.y, 1.5f) << region.shapeGroups.front().size();
    EXPECT_FALSE(crop.empty());
  }
}

TEST_F(CenterTest, TemplateMatchFollowsTheHub) {
  const cv::Mat image = textureImage(cv::Size(640, 480), 11);
  const cv::Point2f calibrated(300.f, 220.f);
  const int tw = 61, th = 51;
  const cv::Mat templ = image(cv::Rect(300 - tw / 2, 220 - th / 2, tw, th)).clone();
  InputParam in;
  in.centerAlg = 1;
  in.wheelType = 0;

  cv::Mat gray = image.clone();
  cv::Mat crop;
  EXPECT_EQ(gantrel.getCenterPoints(gray, templ, in, calibrated, crop), calibrated);
  EXPECT_TRUE(crop.empty());

  // The same view shifted by (+7, -5).
  cv::Mat shifted;
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, 7, 0, 1, -5);
  cv::warpAffine(image, shifted, move, image.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
  for (int wheelType : {0, 2, 7}) {
    in.wheelType = wheelType;
    EXPECT_EQ(gantrel.getCenterPoints(shifted, templ, in, calibrated, crop), cv::Point2f(307.f, 215.f))
        << "wheelType " << wheelType;
  }
}

TEST_F(CenterTest, TemplateWindowMustFitTheImage) {
  const cv::Mat image = textureImage(cv::Size(640, 480), 5);
  const int tw = 61, th = 51;  // halves 30 and 25
  InputParam in;
  in.centerAlg = 1;
  in.wheelType = 0;
  struct Case {
    cv::Point2f centre;
    bool inside;
  };
  const Case cases[] = {
      {{30.f + 80.f, 240.f}, true},   {{30.f + 79.f, 240.f}, false},  // left border
      {{300.f, 25.f + 80.f}, true},   {{300.f, 25.f + 79.f}, false},  // top border
      {{640.f - 31.f - 80.f, 240.f}, true}, {{640.f - 30.f - 80.f, 240.f}, false},  // right border
      {{300.f, 480.f - 26.f - 80.f}, true}, {{300.f, 480.f - 25.f - 80.f}, false},  // bottom border
      {{std::nanf(""), 240.f}, false},
  };
  for (const Case& c : cases) {
    const cv::Mat templ =
        image(cv::Rect(static_cast<int>(std::isfinite(c.centre.x) ? c.centre.x : 300.f) - tw / 2,
                       static_cast<int>(c.centre.y) - th / 2, tw, th))
            .clone();
    cv::Mat gray = image;
    cv::Mat crop;
    const cv::Point2f found = gantrel.getCenterPoints(gray, templ, in, c.centre, crop);
    if (c.inside) {
      EXPECT_EQ(found, c.centre) << c.centre;
    } else {
      EXPECT_EQ(found, cv::Point2f(0.f, 0.f)) << c.centre;
    }
  }
  // A template larger than the image minus the margins, an empty template and
  // a template of another type find nothing.
  cv::Mat gray = image;
  cv::Mat crop;
  ReportCapture cap;
  EXPECT_EQ(gantrel.getCenterPoints(gray, cv::Mat(400, 100, CV_8UC1, cv::Scalar(1)), in, cv::Point2f(320.f, 240.f), crop),
            cv::Point2f(0.f, 0.f));
  EXPECT_EQ(gantrel.getCenterPoints(gray, cv::Mat(), in, cv::Point2f(320.f, 240.f), crop), cv::Point2f(0.f, 0.f));
  EXPECT_EQ(gantrel.getCenterPoints(gray, cv::Mat(31, 31, CV_32FC1, cv::Scalar(1)), in, cv::Point2f(320.f, 240.f), crop),
            cv::Point2f(0.f, 0.f));
}

TEST_F(CenterTest, ForegroundIsSaturatedDifference) {
  cv::RNG rng(9);
  cv::Mat image(37, 53, CV_8UC1), background(37, 53, CV_8UC1);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  rng.fill(background, cv::RNG::UNIFORM, 0, 256);
  cv::Mat expected;
  cv::subtract(image, background, expected);
  EXPECT_EQ(cv::norm(gantrel.getForeImage(image, background), expected, cv::NORM_INF), 0.0);

  // A background of another size is rescaled bilinearly first.
  cv::Mat small;
  cv::resize(background, small, cv::Size(20, 15), 0, 0, cv::INTER_AREA);
  cv::Mat grown;
  cv::resize(small, grown, image.size(), 0, 0, cv::INTER_LINEAR);
  cv::subtract(image, grown, expected);
  EXPECT_EQ(cv::norm(gantrel.getForeImage(image, small), expected, cv::NORM_INF), 0.0);

  // Inputs that cannot be subtracted give an empty foreground.
  cv::Mat colour;
  cv::cvtColor(background, colour, cv::COLOR_GRAY2BGR);
  EXPECT_TRUE(gantrel.getForeImage(image, colour).empty());
  EXPECT_TRUE(gantrel.getForeImage(image, cv::Mat()).empty());
}

}  // namespace
