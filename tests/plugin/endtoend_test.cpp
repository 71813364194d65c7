// Whole tasks through the recording host layer on drawn motorcycle and car
// hubs with a known valve angle: centre search, spoke check, band search,
// confirmation, publication.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointF>
#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "algeg.h"
#include "batchtest.h"
#include "gantrel.h"
#include "generatedhub.h"
#include "hubdraw.h"
#include "qtlogcapture.h"
#include "quibmath.h"
#include "quibrand.h"
#include "recordinghost.h"

namespace {

// A motorcycle hub: dark background, hub disc, rim, a rotationally
// symmetric boss, straight spokes and a valve stem with a cap. The valve lies
// `within` steps (0.1 degree) counter-clockwise from a spoke's centre.
struct HubScene {
  cv::Size size{900, 700};
  cv::Point2d centre{450, 350};
  int spokes = 5;
  double valveDeg = 123.4;
  int within = 300;
  double valveDis = 230;
  std::vector<int> erased;  // spokes left out
  int seed = 1;
};

using hubdraw::polar;
using hubdraw::stripColumns;

cv::Mat drawHub(const HubScene& s) {
  hubdraw::StemHub h;  // its defaults are this scene's hub
  h.size = s.size;
  h.centre = s.centre;
  h.spokes = s.spokes;
  h.erased = s.erased;
  h.valveDeg = s.valveDeg;
  h.within = s.within;
  h.valveDis = s.valveDis;
  h.noiseSeed = static_cast<uint64>(s.seed) * 7919u + 11u;
  return hubdraw::drawStemHub(h);
}

// Templates an integrator cuts on a calibration image of the same hub.
struct Templates {
  cv::Mat centre, spoke, valve;
};

constexpr float kValveWidth = 20;  // ring of 61 rows around valveDis

Templates cutTemplates(const HubScene& calibration) {
  const cv::Mat img = drawHub(calibration);
  Templates t;
  const cv::Point c(static_cast<int>(calibration.centre.x), static_cast<int>(calibration.centre.y));
  t.centre = img(cv::Rect(c.x - 80, c.y - 80, 161, 161)).clone();
  cv::Mat strip;
  const int ring = static_cast<int>(2 * kValveWidth + 20) / 2;
  quib_base::polarUnwrap(img, strip, c, static_cast<int>(calibration.valveDis) - ring,
                         static_cast<int>(calibration.valveDis) + ring, 3600);
  const int valveCol = static_cast<int>(std::lround(calibration.valveDeg * 10));
  // A spoke away from the valve: two pitches on.
  const int spokeCol = valveCol - calibration.within + 2 * 3600 / calibration.spokes;
  t.spoke = stripColumns(strip, spokeCol, 121);
  t.valve = stripColumns(strip, valveCol, 81);
  return t;
}

QVariant matVariant(const cv::Mat& m) { return QVariant::fromValue(m); }

// One task through the recording host.
struct HubTask {
  algEg algo;
  RecordingAlgorithm alg;
  RecordingTask task;
  HubScene scene;

  explicit HubTask(const HubScene& s, const Templates& t) : scene(s) {
    algo.declareParams(nullptr, &alg);
    alg.setParamValue("center", QPointF(s.centre.x, s.centre.y));
    alg.setParamValue("centerAlg", 1);
    alg.setParamValue("centerRoi", matVariant(t.centre));
    alg.setParamValue("barTemplate", matVariant(t.spoke));
    alg.setParamValue("valveTemplate", matVariant(t.valve));
    alg.setParamValue("barNum", s.spokes);
    alg.setParamValue("barScore", 95);  // a flat face still scores about 0.91
    alg.setParamValue("withinOffset", s.within);
    alg.setParamValue("valveDis", s.valveDis);
    alg.setParamValue("valveWidth", kValveWidth);
    alg.setParamValue("scoreTh", 90);
    task.record().taskModelName = "HUB12##b";
    task.record().taskImageName = "/samples/HUB12/a001.png";
    task.record().taskImage = drawHub(s);
    task.setVariable("station", 1);
  }
  bool run() { return algo.Exec(&task, &alg); }
  double angle() const { return alg.result("angle").toDouble(); }
  double score() const { return alg.result("score").toDouble(); }
  int error() const { return alg.result("error").toInt(); }
};

// Circular difference in degrees.
double angleError(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HubScene calibration;
    calibration.valveDeg = 200;
    calibration.seed = 99;
    templates_ = new Templates(cutTemplates(calibration));
  }
  static void TearDownTestSuite() {
    delete templates_;
    templates_ = nullptr;
  }
  static const Templates& templates() { return *templates_; }

 private:
  static Templates* templates_;
};
Templates* EndToEnd::templates_ = nullptr;

TEST_F(EndToEnd, ValveAngleOnMotorcycleHubs) {
  // 359.5 lies across the strip's seam; at 0.4 the band continues past column 0.
  for (double truth : {12.3, 123.4, 359.5, 0.4, 250.0}) {
    HubScene s;
    s.valveDeg = truth;
    s.seed = static_cast<int>(truth * 10) + 3;
    HubTask t(s, templates());
    ASSERT_TRUE(t.run()) << truth;
    EXPECT_EQ(t.error(), 0) << truth;
    EXPECT_LT(angleError(t.angle(), truth), 0.5) << truth << " published " << t.angle();
    EXPECT_GE(t.angle(), 0);
    EXPECT_LT(t.angle(), 360);
    EXPECT_GE(t.score(), 0.9) << truth;
    EXPECT_EQ(t.alg.result("resultTip").toString(), QStringLiteral("/90"));
    const QPointF centre = t.alg.result("centerPoint").toPointF();
    EXPECT_EQ(centre, QPointF(450, 350));
  }
}

TEST_F(EndToEnd, ValveJustBeforeColumnZero) {
  // The expected column (spoke + withinOffset) lies 6 steps past the seam
  // while the valve sits 2 steps before it: the match lands before column 0.
  HubScene s;
  s.valveDeg = 359.8;
  s.within = 294;
  HubTask t(s, templates());
  t.alg.setParamValue("withinOffset", 300);
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.error(), 0);
  EXPECT_LT(angleError(t.angle(), 359.8), 0.5) << t.angle();
  EXPECT_LT(t.angle(), 360);
}

// withinOffset is taken within one turn: whole turns more or less give the
// same result, where a value about 3.6e8 or more lost the valve (error 8).
TEST_F(EndToEnd, WholeTurnsOfWithinOffsetGiveTheSameResult) {
  HubScene s;
  HubTask reduced(s, templates());
  ASSERT_TRUE(reduced.run());
  ASSERT_EQ(reduced.error(), 0);
  ASSERT_LT(angleError(reduced.angle(), s.valveDeg), 0.5) << reduced.angle();
  for (int turns : {1, -1, 100000, 596000, -596000}) {
    HubTask t(s, templates());
    t.alg.setParamValue("withinOffset", s.within + turns * 3600);
    ASSERT_TRUE(t.run());
    EXPECT_EQ(t.error(), 0) << turns;
    EXPECT_EQ(t.angle(), reduced.angle()) << turns;
    EXPECT_EQ(t.score(), reduced.score()) << turns;
  }
}

TEST_F(EndToEnd, RawAngleStaysInsideOneTurn) {
  // The same scene straight through the detector: without wrapping, the
  // strip column would be -2, a negative table index for overlay and batch.
  HubScene s;
  s.valveDeg = 359.8;
  s.within = 294;
  cv::Mat gray = drawHub(s);
  InputParam in;
  in.angleSteps = 3600;
  in.centerPoint = cv::Point2f(450, 350);
  in.barNum = 5;
  in.barScore = 95;
  in.withinOffset = 300;
  in.valveDis = static_cast<float>(s.valveDis);
  in.valveWidth = kValveWidth;
  in.scoreTh = 90;
  in.barTemplate = templates().spoke;
  in.valveTemplate = templates().valve;
  OutputParam out;
  cv::Mat display;
  Gantrel g;
  ASSERT_TRUE(g.detect(gray, in, out, display));
  EXPECT_GE(out.rawAngle, 3590);
  EXPECT_LT(out.rawAngle, 3600);
  EXPECT_EQ(out.error, 0);
}

TEST_F(EndToEnd, BatchModeComparesWithTheAnnotation) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkpath("HUB12-out"));
  const QString image = dir.filePath("HUB12/a001.png");
  const double truth = 123.4;
  HubScene s;
  s.valveDeg = truth;
  const cv::Point2d valve = polar(s.centre, s.valveDis, truth);
  struct Case {
    double shift;  // annotation moved right by this much
    const char* result;
  };
  for (const Case& c : {Case{0, "result:1"}, Case{150, "result:0"}}) {
    {
      cv::FileStorage fs(dir.filePath("HUB12-out/a001.xml").toStdString(), cv::FileStorage::WRITE);
      const int x = static_cast<int>(valve.x + c.shift), y = static_cast<int>(valve.y);
      fs << "region0" << "{" << "id" << 1 << "points"
         << std::vector<cv::Point>{{x - 6, y - 6}, {x + 6, y + 6}} << "}";
    }
    HubTask t(s, templates());
    t.task.record().taskImageName = image;
    t.task.setVariable("wf_batch_test", true);
    t.task.setVariable("folderBase", dir.path());
    t.task.setVariable("fileName", "batch.log");
    ASSERT_TRUE(t.run());
    EXPECT_EQ(t.error(), 0);
    // The verdict is published as well, after the seven results.
    EXPECT_EQ(t.alg.resultKeys().last(), QStringLiteral("batchTest"));
    const QVariantMap verdict = t.alg.result("batchTest").toMap();
    EXPECT_EQ(verdict.value("result"), QVariant(c.result[7] == '1' ? 1 : 0)) << c.result;
    EXPECT_EQ(verdict.value("annotation").toString(), dir.filePath("HUB12-out/a001.xml"));
  }
  QFile log(dir.filePath("batch.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = log.readAll().split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].endsWith(", model:HUB12##b, result:1, file:" + image.toUtf8() + "\r"));
  EXPECT_TRUE(lines[1].endsWith(", model:HUB12##b, result:0, file:" + image.toUtf8() + "\r"));
}

TEST_F(EndToEnd, StartOffsetMovesTheZeroDirection) {
  struct Case {
    double valveDeg;
    int startOffset;
    double angle;  // valve minus start, taken into [0, 360) degrees
  };
  const Case cases[] = {
      {123.4, 1500, 333.4},     // zero direction at 150 degrees
      {359.5, -50, 4.5},        // offsets outside one turn: whole turns are dropped
      {0.4, 3650, 355.4},
      {123.4, INT_MIN, 208.2},  // 123.4 + 214748364.8 degrees
  };
  for (const Case& c : cases) {
    HubScene s;
    s.valveDeg = c.valveDeg;
    s.seed = static_cast<int>(c.valveDeg * 10) + 3;
    HubTask t(s, templates());
    t.alg.setParamValue("startOffset", c.startOffset);
    ASSERT_TRUE(t.run());
    EXPECT_EQ(t.error(), 0) << c.startOffset;
    EXPECT_LT(angleError(t.angle(), c.angle), 0.5) << c.startOffset << ": " << t.angle();
    EXPECT_GE(t.angle(), 0) << c.startOffset;
    EXPECT_LT(t.angle(), 360) << c.startOffset;
  }
}

TEST_F(EndToEnd, ShiftedHubIsFoundAroundItsCentre) {
  HubScene s;
  s.valveDeg = 77.7;
  s.centre = cv::Point2d(457, 344);  // 7 px right, 6 px up of the calibrated centre
  HubTask t(s, templates());
  t.alg.setParamValue("center", QPointF(450, 350));
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.error(), 0);
  EXPECT_EQ(t.alg.result("centerPoint").toPointF(), QPointF(457, 344));
  EXPECT_LT(angleError(t.angle(), 77.7), 0.5) << t.angle();
}

TEST_F(EndToEnd, TwoMissingSpokesFailTheSpokeCheck) {
  HubScene s;
  s.valveDeg = 123.4;
  s.erased = {2, 4};
  HubTask t(s, templates());
  QtLogCapture log;
  ASSERT_TRUE(t.run());
  EXPECT_TRUE(log.contains("bar check is failed"));
  EXPECT_NEAR(t.angle(), 361, 0.025);  // error bit 8
  EXPECT_EQ(t.score(), 0);
  EXPECT_EQ(t.error(), 8);

  // One missing spoke is tolerated.
  s.erased = {2};
  HubTask one(s, templates());
  ASSERT_TRUE(one.run());
  EXPECT_EQ(one.error(), 0);
  EXPECT_LT(angleError(one.angle(), 123.4), 0.5);
}

TEST_F(EndToEnd, BlackImageGivesNoAngle) {
  HubScene s;
  HubTask t(s, templates());
  t.task.record().taskImage.setTo(0);
  t.alg.setParamValue("centerAlg", 0);  // the configured centre reaches the dark test
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.error(), 8);
  EXPECT_EQ(t.score(), 0);
  EXPECT_NEAR(t.angle(), 361, 0.025);
  EXPECT_EQ(t.alg.result("resultTip").toString(), QStringLiteral("less than scoreTh; /90"));

  t.alg.setParamValue("scoreTh", 0);  // without an error bit the no-angle value shows
  t.alg.clearRun();
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.error(), 0);
  EXPECT_GE(t.angle(), 3610);
  EXPECT_LT(t.angle(), 3610.025);
}

TEST_F(EndToEnd, ValveOnASpokeTakesTheNearestSpoke) {
  // 5 spokes with the valve 30 degrees past one of them; the valve is
  // expected near the spoke at 93.4 degrees.
  HubScene s;
  s.valveDeg = 123.4;
  HubTask t(s, templates());
  t.alg.setParamValue("flagCircle", 1);
  t.alg.setParamValue("valveTemplate", QVariant());  // not needed on a spoke
  t.alg.setParamValue("valveOffset", 950);
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.error(), 0);
  EXPECT_LT(angleError(t.angle(), 93.4), 0.5) << t.angle();

  // Across the seam: spokes at 21.4 + k * 72, expected at 359 degrees.
  s.valveDeg = 51.4;
  HubTask seam(s, templates());
  seam.alg.setParamValue("flagCircle", 1);
  seam.alg.setParamValue("valveOffset", 3590);
  ASSERT_TRUE(seam.run());
  EXPECT_LT(angleError(seam.angle(), 21.4), 0.5) << seam.angle();
}

TEST_F(EndToEnd, OneSpokeUsesOneBand) {
  HubScene s;
  s.spokes = 1;
  s.valveDeg = 210.5;
  HubTask t(s, templates());
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.error(), 0);
  EXPECT_LT(angleError(t.angle(), 210.5), 0.5) << t.angle();
}

TEST_F(EndToEnd, ColourImageGivesTheSameResult) {
  HubScene s;
  s.valveDeg = 42.0;
  HubTask grey(s, templates());
  ASSERT_TRUE(grey.run());
  HubTask colour(s, templates());
  cv::cvtColor(grey.task.record().taskImage, colour.task.record().taskImage, cv::COLOR_GRAY2BGR);
  ASSERT_TRUE(colour.run());
  EXPECT_NEAR(colour.angle(), grey.angle(), 0.03);  // up to the jitter
  EXPECT_DOUBLE_EQ(colour.score(), grey.score());
  const QImage image = colour.alg.result("image").value<QImage>();
  EXPECT_EQ(image.size(), QSize(900, 700));
}

// ---------------------------------------------------------------------------
// Car hubs: the centre found from the background (difference, ray scans and
// circle fits), then the pattern detector in the bands.

// Deterministic replacement of the runtime's random source (RANSAC draws and
// the published jitter).
uint32_t carRandState = 1;
int carRand() {
  carRandState = carRandState * 1103515245u + 12345u;
  return static_cast<int>((carRandState >> 1) & 0x7fffffff);
}

// A 680 x 540 car hub with 5 spokes on its fixture.
struct CarHub {
  hubdraw::HubSpec hub;
  hubdraw::HubGeom geom;
  cv::Mat background;

  CarHub() {
    hub.type = "car";
    hub.width = 680;
    hub.height = 540;
    hub.noise = 1.5;
    geom = hubdraw::geometry(hub);
    background = hubdraw::finish(hub, hubdraw::fixture(hub), 7, false);
  }

  // One task at station 1 on the hub with its valve at `angle` and its
  // centre moved by `shift` from the calibrated one. The templates are cut
  // as the hub generator cuts them, from a calibration rendering with the
  // valve at the same angle and the hub on its calibrated centre: the
  // fixture seen through the hub's windows then matches, and only the
  // centre can move the angle.
  void setUp(RecordingAlgorithm& alg, RecordingTask& task, double angle, cv::Point2d shift, int seed) const {
    const cv::Mat calib = hubdraw::finish(hub, hubdraw::renderHub(hub, geom, angle, {0, 0}), seed + 100, false);
    const GeneratorTemplates t = generatorTemplates(hub, geom, calib, angle);

    alg.setParamValue("center", QPointF(geom.centre.x, geom.centre.y));
    alg.setParamValue("centerAlg", 1);
    alg.setParamValue("centerOffset", 25);
    alg.setParamValue("centerRoi", matVariant(background(cv::Rect(0, 0, 40, 40)).clone()));
    alg.setParamValue("wheelType", 1);
    alg.setParamValue("background", matVariant(background));
    alg.setParamValue("backgroundThresh", 15);
    alg.setParamValue("flagCircle", 0);
    alg.setParamValue("barNum", hub.spokes);
    alg.setParamValue("barScore", 60);
    alg.setParamValue("scoreTh", 85);
    alg.setParamValue("withinOffset", geom.within);
    alg.setParamValue("valveDis", geom.valveDis);
    alg.setParamValue("valveWidth", hub.valveWidth);
    alg.setParamValue("barTemplate", matVariant(t.bar));
    alg.setParamValue("valveTemplate", matVariant(t.valve));
    task.record().taskModelName = "HUB12##b";
    task.record().taskImageName = "/samples/HUB12/a001.png";
    task.record().taskImage = hubdraw::finish(hub, hubdraw::renderHub(hub, geom, angle, shift), seed, false);
    task.setVariable("station", 1);
  }
};

TEST(CarHubEndToEnd, CentreFromTheBackgroundAndValveAngle) {
  // Hubs on whole pixels are found exactly and their valve within 0.1
  // degrees (fitted centres fall a few hundredths of a pixel either side of
  // the truth; truncating them moved the centre a pixel up and left and the
  // angle up to half a degree). Sub-pixel centres come within half a pixel
  // on each axis, their valve within what that costs at the valve's radius.
  struct Case {
    cv::Point2d shift;
    double angle;
  };
  const Case cases[] = {
      {{0, 0}, 30.5},     {{0, 0}, 123.4},    {{0, 0}, 200.0},       {{0, 0}, 301.7},
      {{3, -2}, 30.5},    {{3, -2}, 123.4},   {{3, -2}, 200.0},      {{3, -2}, 301.7},
      {{0.5, 0.5}, 77.7}, {{-2.3, 1.7}, 250.2}, {{1.25, -0.75}, 160.0},
  };
  const CarHub hub;
  const quib_base::RandSource previous = quib_base::setRandSource(&carRand);
  int seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << ", valve at " << c.angle);
    algEg algo;
    RecordingAlgorithm alg;
    RecordingTask task;
    algo.declareParams(nullptr, &alg);
    hub.setUp(alg, task, c.angle, c.shift, ++seed);
    carRandState = 77;
    ASSERT_TRUE(algo.Exec(&task, &alg));
    EXPECT_EQ(alg.result("error").toInt(), 0);
    const QPointF centre = alg.result("centerPoint").toPointF();
    const QPointF truth(hub.geom.centre.x + c.shift.x, hub.geom.centre.y + c.shift.y);
    const double angle = alg.result("angle").toDouble();
    if (c.shift.x == std::floor(c.shift.x) && c.shift.y == std::floor(c.shift.y)) {
      EXPECT_EQ(centre, truth);
      EXPECT_LT(angleError(angle, c.angle), 0.1) << angle;
    } else {
      EXPECT_LE(std::fabs(centre.x() - truth.x()), 0.5) << centre.x();
      EXPECT_LE(std::fabs(centre.y() - truth.y()), 0.5) << centre.y();
      EXPECT_LT(angleError(angle, c.angle), 0.3) << angle;
    }
  }
  quib_base::setRandSource(previous);
}

// A spoke template given as the valve template (and the valve as the spoke
// template) finds a spoke in every band at about the same score: no pass,
// where it passed with a spoke's angle.
TEST(CarHubEndToEnd, SwappedTemplatesFindNoValve) {
  const CarHub hub;
  const quib_base::RandSource previous = quib_base::setRandSource(&carRand);
  int seed = 40;
  for (double angle : {30.5, 123.4, 200.0, 301.7, 77.7, 250.2}) {
    SCOPED_TRACE(testing::Message() << "valve at " << angle);
    algEg algo;
    RecordingAlgorithm alg;
    RecordingTask task;
    algo.declareParams(nullptr, &alg);
    hub.setUp(alg, task, angle, {0, 0}, ++seed);
    const QVariant bar = alg.getParamValue("barTemplate", ZQ_TYPE_MAT);
    alg.setParamValue("barTemplate", alg.getParamValue("valveTemplate", ZQ_TYPE_MAT));
    alg.setParamValue("valveTemplate", bar);
    carRandState = 77;
    QtLogCapture log;
    ASSERT_TRUE(algo.Exec(&task, &alg));
    EXPECT_EQ(alg.result("error").toInt(), 8) << alg.result("angle").toDouble();
    EXPECT_GE(alg.result("angle").toDouble(), 361);
    EXPECT_TRUE(log.contains("no valve told apart")) << log.all().join("\n").toStdString();
  }
  quib_base::setRandSource(previous);
}

// A valve template the band search finds nowhere (a flat image trains no
// detector; the valve painted out leaves nothing to find) gives no valve
// angle: bit 8 with a threshold, not inspected without one, never an angle
// with error 0.
TEST(CarHubEndToEnd, AValveFoundInNoBandGivesNoAngle) {
  const CarHub hub;
  const quib_base::RandSource previous = quib_base::setRandSource(&carRand);
  const cv::Mat flat(8, 8, CV_8UC1, cv::Scalar(128));
  for (const double scoreTh : {85.0, 0.0}) {
    SCOPED_TRACE(testing::Message() << "scoreTh " << scoreTh);
    algEg algo;
    RecordingAlgorithm alg;
    RecordingTask task;
    algo.declareParams(nullptr, &alg);
    hub.setUp(alg, task, 123.4, {0, 0}, 61);
    alg.setParamValue("valveTemplate", matVariant(flat));
    alg.setParamValue("scoreTh", scoreTh);
    carRandState = 77;
    ASSERT_TRUE(algo.Exec(&task, &alg));
    EXPECT_EQ(alg.result("score").toDouble(), 0);
    if (scoreTh > 0) {
      EXPECT_EQ(alg.result("error").toInt(), 8);
      EXPECT_GE(alg.result("angle").toDouble(), 361);
      EXPECT_LT(alg.result("angle").toDouble(), 362);
    } else {
      EXPECT_EQ(alg.result("error").toInt(), 0);
      EXPECT_GE(alg.result("angle").toDouble(), 3610) << "published as a pass";
    }
  }
  quib_base::setRandSource(previous);
}

// A task image brighter than the fixture image by more than backgroundThresh
// (15) is foreground everywhere: the centre search sees no fixture around any
// hub and finds none. Without cirlceArea no valve is searched (the warning of
// a missing centre, error 0, angle 3610 and up); with it the rectangle's
// top-left corner comes back and fails the distance check (bit 8). Brighter
// by less than the threshold, the hub is found where it is.
TEST(CarHubEndToEnd, ImageBrighterThanTheFixtureFindsNoCentre) {
  const CarHub hub;
  const quib_base::RandSource previous = quib_base::setRandSource(&carRand);
  ZQ_DETECTOR_ROI_DATA area;
  DetectorRoiShape rect;
  rect.kind = 1;
  rect.values = {340.f, 270.f, 520.f, 520.f};  // corner (80, 10)
  area.shapeGroups.append(QList<DetectorRoiShape>{rect});
  struct Case {
    int levels;
    bool withArea;
    bool found;
  };
  const Case cases[] = {
      {20, false, false}, {30, false, false}, {50, false, false}, {20, true, false},
      {50, true, false},  {10, false, true},  {10, true, true},
  };
  const cv::Point2d shift(6, -4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "brighter by " << c.levels << (c.withArea ? ", with cirlceArea" : ""));
    algEg algo;
    RecordingAlgorithm alg;
    RecordingTask task;
    algo.declareParams(nullptr, &alg);
    hub.setUp(alg, task, 200.0, shift, 71);
    cv::Mat& image = task.record().taskImage;
    cv::add(image, cv::Scalar::all(c.levels), image);
    if (c.withArea) alg.setParamValue("cirlceArea", QVariant::fromValue(area));
    carRandState = 77;
    QtLogCapture log;
    ASSERT_TRUE(algo.Exec(&task, &alg));
    const QPointF centre = alg.result("centerPoint").toPointF();
    const double angle = alg.result("angle").toDouble();
    if (c.found) {
      EXPECT_EQ(alg.result("error").toInt(), 0);
      EXPECT_EQ(centre, QPointF(hub.geom.centre.x + shift.x, hub.geom.centre.y + shift.y));
      EXPECT_LT(angleError(angle, 200.0), 0.1) << angle;
    } else if (!c.withArea) {
      EXPECT_EQ(centre, QPointF(0, 0));
      EXPECT_EQ(alg.result("error").toInt(), 0);
      EXPECT_GE(angle, 3610);
      EXPECT_TRUE(log.contains("valve detection: center point is null, background is empty"));
    } else {
      EXPECT_EQ(centre, QPointF(80, 10));
      EXPECT_EQ(alg.result("error").toInt(), 8);
      EXPECT_GE(angle, 361);
      EXPECT_LT(angle, 362);
    }
    if (!c.found) {
      EXPECT_EQ(alg.result("score").toDouble(), 0.0);
    }
  }
  quib_base::setRandSource(previous);
}

}  // namespace
