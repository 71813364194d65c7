// The run of one task through the recording host: failure paths, centre
// check, model check, publication, task map and batch switch.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QPointF>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "algeg.h"
#include "gantrel.h"
#include "hubdraw.h"
#include "modelverfication.h"
#include "qtlogcapture.h"
#include "quibmath.h"
#include "quibrand.h"
#include "recordinghost.h"

namespace {

// Drives algEg::Exec against a recording host and checks what it publishes, logs and leaves in the
// task record. A typical test builds a RunTask, overrides a few parameters or task fields, opens a
// QtLogCapture, runs, and reads results back by key. Settings have to be in place before the run,
// and the capture has to be open before it to see its messages. Some tests swap process-wide
// state, namely the random source, OpenCV's default allocator or Qt's logging rules, and put it
// back afterwards so that later tests are not affected.
QVariant matVariant(const cv::Mat& m) { return QVariant::fromValue(m); }

// A textured 640 x 480 task with a centre template cut at the configured
// centre (320, 240); no valve or spoke template, so detection is skipped.
struct RunTask {
  algEg algo;
  RecordingAlgorithm alg;
  RecordingTask task;
  cv::Mat image;

  // The parameters are declared before values are set on the same host. Station is 1 by default,
  // so a test that needs the model check has to set station 2 itself.
  RunTask() {
    algo.declareParams(nullptr, &alg);
    image.create(480, 640, CV_8UC1);
    // The fixed seed gives the same texture in each run; the upper bound is exclusive, so grey
    // values go from 40 to 199.
    cv::RNG rng(5);
    rng.fill(image, cv::RNG::UNIFORM, 40, 200);
    // Assigning a cv::Mat shares the pixels, so drawing into image would alter the task image as
    // well; a test that draws clones it first.
    task.record().taskImage = image;
    task.record().taskModelName = "HUB12##b";
    task.record().taskImageName = "/set/HUB12/a001.png";
    task.setVariable("station", 1);
    alg.setParamValue("center", QPointF(320, 240));
    // An 81 pixel square has its middle pixel 40 from its corner: 280 + 40 = 320 and 200 + 40 =
    // 240, the configured centre.
    alg.setParamValue("centerRoi", matVariant(image(cv::Rect(280, 200, 81, 81)).clone()));
  }
  bool run() { return algo.Exec(&task, &alg); }
  QVariant result(const char* key) const { return alg.result(key); }
  // An invalid QVariant converts to 0, so error 0 alone does not prove that a result was
  // published; the tests also check the return value of run().
  int error() const { return result("error").toInt(); }
  QString tip() const { return result("resultTip").toString(); }
  double angle() const { return result("angle").toDouble(); }
};

// Each row changes one aspect of a fresh RunTask. A false return means the run was refused and
// published nothing; a true return can still carry an error code, such as 2 for an empty model
// name or 16 for a refused model.
TEST(TaskRun, FailurePaths) {
  struct Case {
    const char* what;
    std::function<void(RunTask&)> setup;
    bool ok;
    int error;
    const char* tip;
    std::vector<const char*> warnings;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows fix the limits of the centre check: 640.5 is refused on an image 640 wide, (640, 480)
  // is accepted, negative values are accepted and NaN is refused in either coordinate. An empty
  // warning list means that no message is checked, not that none may appear.
  const Case cases[] = {
      {"empty image", [](RunTask& t) { t.task.record().taskImage = cv::Mat(); }, false, 0, "",
       {"valve detect, gray is empty"}},
      {"two-channel image",
       [](RunTask& t) { t.task.record().taskImage = cv::Mat(480, 640, CV_8UC2, cv::Scalar(9, 9)); },
       false, 0, "", {"valve detect, gray is empty"}},
      {"16-bit image",
       [](RunTask& t) { t.task.record().taskImage = cv::Mat(480, 640, CV_16UC1, cv::Scalar(900)); },
       false, 0, "", {"valve detect, gray is empty"}},
      {"centre beyond the image",
       [](RunTask& t) { t.alg.setParamValue("center", QPointF(640.5, 0)); }, false, 0, "",
       {"center point big "}},
      {"centre x not a number",
       [nan](RunTask& t) { t.alg.setParamValue("center", QPointF(nan, 5)); }, false, 0, "",
       {"center point big "}},
      {"centre y not a number",
       [nan](RunTask& t) { t.alg.setParamValue("center", QPointF(5, nan)); }, false, 0, "",
       {"center point big "}},
      {"negative centre passes",
       [](RunTask& t) {
         // -1e300 fits neither float nor int, so the run has to cope with a centre that cannot be
         // converted to a pixel position.
         t.alg.setParamValue("center", QPointF(-5, -1e300));
         t.alg.setParamValue("centerAlg", 1);  // the search window lies outside the image
       },
       true, 0, "/90",
       {"valve detection: center point is null, background is empty"}},
      {"centre at the image size passes",
       [](RunTask& t) { t.alg.setParamValue("center", QPointF(640, 480)); }, true, 0, "/90",
       {"valve detection: can not get template for detecting"}},
      {"no centre template", [](RunTask& t) { t.alg.clearParamValue("centerRoi"); }, true, 0,
       "/90",
       {"valve detection: fail to get CenterRoi",
        "valve detection: center point is null, background is empty",
        "valve detection: some param is missing"}},
      {"16-bit centre template",
       [](RunTask& t) {
         // The size is that of the usual template and only the depth differs, so the warning comes
         // from the depth. The run still completes with error 0.
         t.alg.setParamValue("centerRoi", matVariant(cv::Mat(81, 81, CV_16UC1, cv::Scalar(7))));
       },
       true, 0, "/90", {"valve detection: fail to get CenterRoi"}},
      {"empty model name", [](RunTask& t) { t.task.record().taskModelName.clear(); }, true, 2,
       "no obj; /90", {}},
      {"score threshold in the hint", [](RunTask& t) { t.alg.setParamValue("scoreTh", 85.5); },
       true, 0, "/85.5", {}},
      {"unconvertible valve template",
       [](RunTask& t) {
         // Only the valve template is 16-bit; the bar template is 8-bit, so one unusable template
         // of the pair is enough to skip detection.
         t.alg.setParamValue("valveTemplate", matVariant(cv::Mat(60, 81, CV_16UC1, cv::Scalar(1))));
         t.alg.setParamValue("barTemplate", matVariant(cv::Mat(61, 121, CV_8UC1, cv::Scalar(1))));
       },
       true, 0, "/90", {"valve detection: can not get template for detecting"}},
      {"station 2, base and weight sizes differ",
       [](RunTask& t) {
         t.task.setVariable("station", 2);
         t.alg.setParamValue("baseImage", matVariant(cv::Mat(400, 400, CV_32FC1, cv::Scalar(1))));
         // One extra row, 401 against 400, is enough for the refusal.
         t.alg.setParamValue("weightMat", matVariant(cv::Mat(401, 400, CV_32FC1, cv::Scalar(1))));
       },
       true, 16, "model is not matched; /90", {}},
      {"station 2, colour base image",
       [](RunTask& t) {
         t.task.setVariable("station", 2);
         t.alg.setParamValue("baseImage", matVariant(cv::Mat(400, 400, CV_8UC3, cv::Scalar::all(1))));
         t.alg.setParamValue("weightMat", matVariant(cv::Mat(400, 400, CV_32FC1, cv::Scalar(1))));
       },
       true, 16, "model is not matched; /90", {}},
      {"station 2 without a hub crop",
       [](RunTask& t) {
         t.task.setVariable("station", 2);
         t.alg.setParamValue("baseImage", matVariant(cv::Mat(400, 400, CV_32FC1, cv::Scalar(1))));
         // Base and weight agree here, so the refusal has to come from the hub crop, which is
         // empty because the centre was not searched.
         t.alg.setParamValue("weightMat", matVariant(cv::Mat(400, 400, CV_32FC1, cv::Scalar(1))));
       },
       true, 16, "model is not matched; /90", {}},
      {"station 1 ignores the model images",
       [](RunTask& t) {
         // The same 400 and 401 row pair that station 2 refuses. Station stays at the
         // constructor's 1, and error 0 shows that the pair is not judged there.
         t.alg.setParamValue("baseImage", matVariant(cv::Mat(400, 400, CV_32FC1, cv::Scalar(1))));
         t.alg.setParamValue("weightMat", matVariant(cv::Mat(401, 400, CV_32FC1, cv::Scalar(1))));
       },
       true, 0, "/90", {}},
  };
  for (const Case& c : cases) {
    RunTask t;
    c.setup(t);
    // Opened after the setup, so only messages of the run itself can satisfy the expected
    // warnings.
    QtLogCapture log;
    EXPECT_EQ(t.run(), c.ok) << c.what;
    for (const char* w : c.warnings) EXPECT_TRUE(log.contains(w)) << c.what << ": " << w;
    // A refused run must leave no partial output: no result at all, and task data still invalid,
    // as RunTask never sets it.
    if (!c.ok) {
      EXPECT_TRUE(t.alg.results().isEmpty()) << c.what;
      EXPECT_FALSE(t.task.record().taskData.isValid()) << c.what;
      continue;
    }
    EXPECT_EQ(t.error(), c.error) << c.what;
    EXPECT_EQ(t.tip(), QString::fromLatin1(c.tip)) << c.what;
    EXPECT_EQ(t.result("score").toDouble(), 0) << c.what;
    if (c.error == 0) {
      // Both markers lie above 360, so they cannot be mistaken for an angle that was found: 3610
      // when the run has no error, 361 when it has one. The jitter adds less than 0.025.
      EXPECT_GE(t.angle(), 3610) << c.what;  // no angle, plus the jitter
      EXPECT_LT(t.angle(), 3610.025) << c.what;
    } else {
      EXPECT_GE(t.angle(), 361) << c.what;
      EXPECT_LT(t.angle(), 361.025) << c.what;
    }
  }
}

// Pins the order of the reads as well as their keys and types. The numbers index the host's
// type-name table: 0 is INT, 3 DOUBLE, 6 POINTF, 9 ROI and 10 MAT. Keys are compared literally, so
// cirlceArea has to keep its spelling to match the host's stored parameter.
TEST(TaskRun, ReadsTheTwentyThreeInputsByKeyAndType) {
  RunTask t;
  ASSERT_TRUE(t.run());
  const std::vector<std::pair<const char*, int>> expected = {
      {"scoreTh", 3},       {"barScore", 0},      {"withinOffset", 0}, {"barNum", 0},
      {"flagCircle", 0},    {"cirlceArea", 9},    {"cMatchScore", 3},  {"wheelType", 0},
      {"backgroundThresh", 0}, {"valveOffset", 0}, {"startOffset", 0}, {"valveWidth", 3},
      {"valveDis", 3},      {"startDis", 3},      {"centerRoi", 10},   {"center", 6},
      {"centerAlg", 0},     {"centerOffset", 0},  {"background", 10},  {"valveTemplate", 10},
      {"barTemplate", 10},  {"weightMat", 10},    {"baseImage", 10}};
  const auto& requests = t.alg.requests();
  // Stops the test on a different count, since the loop below indexes both lists with the same i.
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].key, QLatin1String(expected[i].first)) << i;
    EXPECT_EQ(requests[i].typeId, expected[i].second) << expected[i].first;
  }
}

TEST(TaskRun, SpokeScoreFloorOfFifty) {
  // The valve ring (radii 50 to 110) is black but for one spoke: the three
  // other spoke positions score 0. A configured spoke score of 0 runs as 50,
  // so the spoke check fails; without the floor 0 < 0 would let it pass.
  RunTask t;
  cv::Mat img = t.image.clone();
  // Radius 112 blackens the texture 2 pixels beyond the ring's outer edge at 110, so no texture
  // leaks into the ring.
  cv::circle(img, cv::Point(320, 240), 112, cv::Scalar(0), cv::FILLED);
  // The sector from -3 to 3 degrees is the one bright spoke, on the axis to the right of the
  // centre.
  cv::ellipse(img, cv::Point(320, 240), cv::Size(112, 112), 0, -3, 3, cv::Scalar(200), cv::FILLED);
  // Radius 48 stays inside the ring's inner edge at 50, so the ring itself is unchanged.
  cv::circle(img, cv::Point(320, 240), 48, cv::Scalar(150), cv::FILLED);  // the sector's tip
  t.task.record().taskImage = img;
  // 61 rows cover the radii 50 to 110. At 0.1 degree per column the lit columns 30 to 89 span 6
  // degrees, the width of the drawn sector.
  cv::Mat spoke(61, 120, CV_8UC1, cv::Scalar(0));
  spoke.colRange(30, 90).setTo(200);
  t.alg.setParamValue("barTemplate", matVariant(spoke));
  // Any textured patch will do: a missing valve template would end the run before the spoke check
  // is reached.
  t.alg.setParamValue("valveTemplate", matVariant(t.image(cv::Rect(0, 0, 40, 40)).clone()));
  t.alg.setParamValue("barNum", 4);
  // With a width of 20 the ring reaches (2 * 20 + 20) / 2 = 30 to either side of 80, which gives
  // the radii 50 to 110.
  t.alg.setParamValue("valveDis", 80.0);
  t.alg.setParamValue("valveWidth", 20.0);
  t.alg.setParamValue("barScore", 0);
  QtLogCapture log;
  ASSERT_TRUE(t.run());
  // Shows that the search really started, so that error 8 stems from the spoke check and not from
  // an input refused earlier.
  EXPECT_TRUE(log.contains("valve detection: try finding"));
  EXPECT_TRUE(log.contains("bar check is failed"));
  EXPECT_EQ(t.error(), 8);
}

// Pixels of the published image in the band of the model-judge line
// (baseline 700) against the line drawn by OpenCV on the same background.
void expectJudgeLine(const QImage& image, const std::string& text) {
  cv::Mat expected(image.height(), image.width(), CV_8UC3, cv::Scalar::all(100));
  cv::putText(expected, text, cv::Point(10, 700), cv::FONT_HERSHEY_COMPLEX, 2.0,
              cv::Scalar(0, 0, 255), 3, cv::LINE_8);
  int differ = 0;
  for (int y = 640; y < 720; ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      const cv::Vec3b e = expected.at<cv::Vec3b>(y, x);
      // OpenCV stores blue first, so e[2] is red. Differences are counted and reported once
      // instead of failing for each pixel.
      if (qRed(p) != e[2] || qGreen(p) != e[1] || qBlue(p) != e[0]) ++differ;
    }
  EXPECT_EQ(differ, 0) << text;
}

TEST(TaskRun, JudgeScoresOfRefusedModelChecks) {
  // 365: the hub crop (empty here: the centre was not searched) is 5 or more
  // pixels narrower than the base image; 366: base and weight sizes differ.
  struct Case {
    cv::Size weight;
    const char* line;
  };
  // cv::Size is width, then height, so the second weight is one row taller than the base. The crop
  // is empty in both rows, hence 366 in the second shows that the size comparison decides before
  // the crop width.
  const Case cases[] = {{{400, 400}, "model judge score = 365.0000>0.2000"},
                        {{400, 401}, "model judge score = 366.0000>0.2000"}};
  for (const Case& c : cases) {
    RunTask t;
    // 800 rows put baseline 700 on the image, and the rows below 480 keep the plain grey 100 that
    // expectJudgeLine draws on.
    cv::Mat tall(800, 640, CV_8UC1, cv::Scalar(100));
    t.image.copyTo(tall.rowRange(0, 480));
    t.task.record().taskImage = tall;
    t.task.setVariable("station", 2);
    t.alg.setParamValue("baseImage", matVariant(cv::Mat(400, 400, CV_32FC1, cv::Scalar(1))));
    t.alg.setParamValue("weightMat", matVariant(cv::Mat(c.weight, CV_32FC1, cv::Scalar(1))));
    ASSERT_TRUE(t.run());
    EXPECT_EQ(t.error(), 16);
    expectJudgeLine(t.result("image").value<QImage>(), c.line);
  }
}

// Deterministic replacement of the runtime's random source (RANSAC draws).
uint32_t lcgState = 1;
// Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on any
// platform. The shift drops the lowest bit, which merely alternates in such a generator, and keeps
// the result non-negative: state 1 becomes 1103527590 and yields 551763795.
int lcgRand() {
  lcgState = lcgState * 1103515245u + 12345u;
  return static_cast<int>((lcgState >> 1) & 0x7fffffff);
}

// Runs four combinations: valve on a spoke or valve search, each with a matching and a foreign
// base image. The expected crop is computed first through Gantrel and then has to reappear inside
// Exec, which works only if inputs and random draws are identical.
TEST(TaskRun, HubModelCheckAtStationTwo) {
  // A car hub on its fixture. The base image is the run's own hub crop
  // prepared as the verifier prepares it, with weight 1 in the annulus: it
  // matches at 0 degrees. A foreign base image does not.
  hubdraw::HubSpec hub;
  hub.type = "car";
  hub.width = 680;
  hub.height = 540;
  const hubdraw::HubGeom geom = hubdraw::geometry(hub);
  const cv::Mat image = hubdraw::finish(hub, hubdraw::renderHub(hub, geom, hub.angle, {0, 0}), 1, false);
  const cv::Mat background = hubdraw::finish(hub, hubdraw::fixture(hub), 3, false);
  cv::Mat strip;
  // 3600 columns make one column 0.1 degree; the rows reach 20 pixels to either side of the valve
  // radius.
  quib_base::polarUnwrap(image, strip, geom.centre, static_cast<int>(geom.valveDis) - 20,
                         static_cast<int>(geom.valveDis) + 20, 3600);
  // The former source is kept so that it can be put back at the end of the test.
  const quib_base::RandSource previous = quib_base::setRandSource(&lcgRand);

  // The crop the run will cut, with the same random draws.
  InputParam in;
  in.centerAlg = 1;
  in.wheelType = 1;
  in.background = background;
  in.backgroundThresh = 15;
  cv::Mat gray = image.clone();
  cv::Mat crop;
  // The same seed is set again right before Exec, so both centre searches draw the same sequence.
  lcgState = 77;
  Gantrel().getCenterPoints(gray, cv::Mat(), in, cv::Point2f(geom.centre), crop);
  ASSERT_FALSE(crop.empty());
  // The integer division comes before the cast, so a crop 401 wide has its centre at 200, not
  // 200.5.
  const cv::Point2f c(static_cast<float>(crop.cols / 2), static_cast<float>(crop.rows / 2));
  // The crop is prepared in a clone because the untouched one is still needed for the weight and
  // for the size of the foreign image.
  cv::Mat own = crop.clone();
  normalizeModelImage(own, createAnnulusMask(own, c, -1, -1, 0), 127, 20, 256);
  const cv::Mat weight = createAnnulusMask(crop, c, -1, -1, CV_32F);
  // It has the crop's size and the float type, so a refusal must come from comparing content and
  // not from a size check. The noise has mean 127 and deviation 40.
  cv::Mat foreign(crop.size(), CV_32FC1);
  cv::randn(foreign, 127, 40);

  // Templates for the car-hub valve search, cut as the hub generator cuts
  // them from the hub's own strip (valve at hub.angle, its spoke `within`
  // steps before it).
  const double pi = 3.14159265358979323846;
  cv::Mat ring;
  // (2 * 10 + 20) / 2 = 20, where 10 is the valveWidth set below; the template then has as many
  // rows as the ring that the run unwraps.
  const int ringHalf = static_cast<int>(2.0f * 10.0f + 20.0f) / 2;
  quib_base::polarUnwrap(image, ring, geom.centre, static_cast<int>(geom.valveDis) - ringHalf,
                         static_cast<int>(geom.valveDis) + ringHalf, 3600);
  // The modulo is needed for angles just below a full turn: 359.97 degrees rounds to column 3600,
  // which is column 0.
  const int valveCol = static_cast<int>(std::lround(hub.angle * 10.0)) % 3600;
  // 0.4 of the spoke pitch in steps of 0.1 degree. The template is 60 columns wider, but at most
  // 0.9 of the pitch, a cap that takes over below 12 degrees: a pitch of 10 gives 90 columns
  // instead of 100. Adding 3600 before the modulo keeps the start column from going negative.
  const int spokeSteps = static_cast<int>(0.4 * geom.pitch * 1800.0 / 180.0);
  const cv::Mat spokeTemplate = hubdraw::stripColumns(
      ring, (valveCol - geom.within + 3600) % 3600, std::min(static_cast<int>(0.9 * geom.pitch * 10.0), spokeSteps + 60));
  // The width is an arc of 16 pixels turned into steps, plus 40 columns, and at most 0.6 of the
  // pitch. At a valveDis of 160 the arc is 0.1 radian, so 57 + 40 = 97 columns.
  const cv::Mat valveTemplate = hubdraw::stripColumns(
      ring, valveCol,
      std::min(static_cast<int>(2.0 * 8.0 / geom.valveDis * 1800.0 / pi) + 40, static_cast<int>(0.6 * geom.pitch * 10.0)));

  for (const bool valveSearch : {false, true})
  for (const cv::Mat& base : {own, foreign}) {
    SCOPED_TRACE(valveSearch ? "valve search" : "valve on a spoke");
    // The list holds headers that share their pixels with own and foreign, so the data pointer
    // tells which one this pass uses. The host gets a clone later, which could not be compared
    // this way.
    const bool matches = base.data == own.data;
    algEg algo;
    RecordingAlgorithm alg;
    RecordingTask task;
    algo.declareParams(nullptr, &alg);
    alg.setParamValue("center", QPointF(geom.centre.x, geom.centre.y));
    alg.setParamValue("centerAlg", 1);
    // A corner patch that does not show the hub centre. The expected crop was cut with an empty
    // template, so the patch must not influence the centre, yet it has to be present, as a run
    // without one skips detection.
    alg.setParamValue("centerRoi", matVariant(image(cv::Rect(0, 0, 40, 40)).clone()));
    alg.setParamValue("centerOffset", 25);
    alg.setParamValue("wheelType", 1);
    alg.setParamValue("background", matVariant(background));
    alg.setParamValue("backgroundThresh", 15);
    if (valveSearch) {
      // The car hub's own valve search: a pattern detector in every band.
      alg.setParamValue("flagCircle", 0);
      alg.setParamValue("barScore", 60);
      alg.setParamValue("withinOffset", geom.within);
      alg.setParamValue("barTemplate", matVariant(spokeTemplate));
      alg.setParamValue("valveTemplate", matVariant(valveTemplate));
    } else {
      alg.setParamValue("flagCircle", 1);  // the valve on a spoke
      // 100 columns are 10 degrees of the ring. The clone makes them a matrix of their own instead
      // of a view into strip.
      alg.setParamValue("barTemplate", matVariant(strip.colRange(0, 100).clone()));
    }
    alg.setParamValue("barNum", hub.spokes);
    alg.setParamValue("valveDis", geom.valveDis);
    alg.setParamValue("valveWidth", 10.0);
    // No score from 0 upwards is below this threshold, so it cannot turn a found valve into an
    // error.
    alg.setParamValue("scoreTh", 0.0);
    alg.setParamValue("baseImage", matVariant(base.clone()));
    alg.setParamValue("weightMat", matVariant(weight));
    task.record().taskImage = image;
    task.record().taskModelName = "HUB12##b";
    task.setVariable("station", 2);
    QtLogCapture log;
    lcgState = 77;
    ASSERT_TRUE(algo.Exec(&task, &alg));
    // The model check comes before the valve search, so a refused base image means that the search
    // is never started.
    EXPECT_EQ(log.contains("valve detection: try finding"), matches);
    if (matches) {
      EXPECT_EQ(alg.result("error").toInt(), 0);
      EXPECT_GT(alg.result("score").toDouble(), 0);
      EXPECT_LT(alg.result("angle").toDouble(), 360);  // an angle was found
      if (valveSearch) {
        // Half a degree is five columns of the unwrapped ring.
        EXPECT_NEAR(alg.result("angle").toDouble(), hub.angle, 0.5);
        EXPECT_GT(alg.result("score").toDouble(), 0.85);
      }
    } else {
      EXPECT_EQ(alg.result("error").toInt(), 16);
      EXPECT_EQ(alg.result("score").toDouble(), 0);
      EXPECT_TRUE(log.contains("valve detection: some param is missing"));
    }
  }
  quib_base::setRandSource(previous);
}

// The limit is 25 pixels, inclusive, on the straight distance and not per axis: (15, 20) is
// exactly 25 and passes, while (15, 21) is about 25.8 and fails although both parts are below 25.
// Negative offsets count the same way.
TEST(TaskRun, CentreDistanceCheck) {
  // The centre template is a distinct patch pasted dx, dy away from the
  // configured centre; the search finds it there.
  struct Case {
    int dx, dy;
    int error;
  };
  const Case cases[] = {{0, 0, 0}, {25, 0, 0}, {26, 0, 8}, {15, 20, 0}, {15, 21, 8}, {-20, -15, 0}};
  cv::Mat patch(81, 81, CV_8UC1);
  cv::RNG rng(11);
  rng.fill(patch, cv::RNG::UNIFORM, 0, 256);
  // Red pixels of the overlay in the band of the calibration line (baseline
  // 600); the grey texture has none.
  auto calibrationLineShown = [](const QImage& image) {
    for (int y = 560; y < 606; ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) == qRgb(255, 0, 0)) return true;
    return false;
  };
  for (const Case& c : cases) {
    RunTask t;
    // Taller than the task image so that the calibration line is on it.
    cv::Mat tall(720, 640, CV_8UC1, cv::Scalar(100));
    t.image.copyTo(tall.rowRange(0, 480));
    // The patch's middle pixel lands on (320 + dx, 240 + dy), which is the centre the search has
    // to report.
    patch.copyTo(tall(cv::Rect(280 + c.dx, 200 + c.dy, 81, 81)));
    t.task.record().taskImage = tall;
    t.alg.setParamValue("centerRoi", matVariant(patch));
    t.alg.setParamValue("centerAlg", 1);
    ASSERT_TRUE(t.run());
    EXPECT_EQ(t.error(), c.error) << c.dx << ", " << c.dy;
    // The centre found is published even when its distance makes the run end with error 8.
    EXPECT_EQ(t.result("centerPoint").toPointF(), QPointF(320 + c.dx, 240 + c.dy));
    EXPECT_EQ(t.tip(), c.error ? QStringLiteral("less than scoreTh; /90") : QStringLiteral("/90"));
    EXPECT_EQ(calibrationLineShown(t.result("image").value<QImage>()), c.error != 0)
        << c.dx << ", " << c.dy;
  }
}

// Counts the matrices allocated while it is the default allocator.
class CountingAllocator : public cv::MatAllocator {
 public:
  // Both pointers are read before this object becomes the default, so previous_ can never point to
  // itself. The destructor puts the former allocator back.
  CountingAllocator() : std_(cv::Mat::getStdAllocator()), previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(this);
  }
  ~CountingAllocator() override { cv::Mat::setDefaultAllocator(previous_); }
  // Only the count is added; the standard allocator does the work and records itself in the block.
  // Matrices that outlive this object are therefore still released correctly, as happens when the
  // RunTask is destroyed after it. Headers that share pixels do not come through here.
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    ++count;
    return std_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { std_->deallocate(data); }
  // Mutable because allocate is const in the interface, atomic because OpenCV may allocate from
  // several threads.
  mutable std::atomic<long> count{0};

 private:
  cv::MatAllocator* std_;
  cv::MatAllocator* previous_;
};

TEST(TaskRun, TheCentreSearchLineIsMadeOnlyWhenDebugOutputIsOn) {
  // Its score is one more template match: with debug output off the run
  // makes no line and allocates fewer matrices, and publishes the same.
  struct Outcome {
    long matrices;
    QVariantMap results;
    bool lineSeen;
  };
  auto runWith = [](bool debugOn) {
    QLoggingCategory::setFilterRules(debugOn ? QStringLiteral("default.debug=true")
                                             : QStringLiteral("default.debug=false"));
    RunTask t;
    t.alg.setParamValue("centerAlg", 1);
    QtLogCapture log;
    // Declared after the RunTask, so the matrices of the fixture are not counted, only those of
    // the run.
    CountingAllocator counting;
    EXPECT_TRUE(t.run());
    Outcome o{counting.count.load(), {}, log.contains(QStringLiteral("centre search: the centre template"))};
    // The angle is among the compared values, so its jitter has to repeat too; the image and its
    // name are not compared.
    for (const char* key : {"score", "angle", "error", "centerPoint", "resultTip"}) o.results.insert(key, t.result(key));
    return o;
  };
  runWith(true);  // the first run's one-off allocations
  // The declarators are evaluated from left to right, so the run with debug output comes first.
  const Outcome on = runWith(true), off = runWith(false);
  // An empty rule string removes the test's filter for the tests that follow.
  QLoggingCategory::setFilterRules(QString());
  EXPECT_TRUE(on.lineSeen);
  EXPECT_FALSE(off.lineSeen);
  EXPECT_LT(off.matrices, on.matrices);
  EXPECT_EQ(off.results, on.results);
  EXPECT_EQ(on.results.value("error").toInt(), 0);
  EXPECT_EQ(on.results.value("centerPoint").toPointF(), QPointF(320, 240));
}

TEST(TaskRun, PublishesSevenResultsInOrder) {
  RunTask t;
  // Starts with the flag false and one foreign entry: the run has to turn the existing flag to
  // true, keep line at 7 and add no third key.
  t.task.record().taskData = QVariantMap{{"model_cali", false}, {"line", 7}};
  ASSERT_TRUE(t.run());
  const QStringList keys{"image", "score", "angle", "error", "centerPoint", "resultTip", "imageName"};
  EXPECT_EQ(t.alg.resultKeys(), keys);
  const int types[] = {QMetaType::QImage,   QMetaType::Double,  QMetaType::Double,
                       QMetaType::Int,      QMetaType::QPointF, QMetaType::QString,
                       QMetaType::QString};
  for (int i = 0; i < keys.size(); ++i)
    EXPECT_EQ(t.alg.results()[i].second.userType(), types[i]) << keys[i].toStdString();
  const QImage image = t.result("image").value<QImage>();
  EXPECT_EQ(image.size(), QSize(640, 480));
  EXPECT_EQ(t.result("imageName").toString(), QStringLiteral("/set/HUB12/a001.png"));
  EXPECT_EQ(t.result("centerPoint").toPointF(), QPointF(320, 240));

  const QVariantMap data = t.task.record().taskData.toMap();
  EXPECT_EQ(data.value("model_cali").userType(), QMetaType::Bool);
  EXPECT_TRUE(data.value("model_cali").toBool());
  EXPECT_EQ(data.value("line").toInt(), 7);
  EXPECT_EQ(data.size(), 2);
}

TEST(TaskRun, TaskDataOfAnotherKindIsLeftAlone) {
  RunTask t;
  // A string cannot take the model_cali key. The run has to leave it in place and log that, not
  // replace it with a map.
  t.task.record().taskData = QVariant(QStringLiteral("host data"));
  QtLogCapture log;
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.task.record().taskData, QVariant(QStringLiteral("host data")));
  EXPECT_TRUE(log.contains("model_cali not written"));

  RunTask fresh;  // no task data yet: a map is created
  ASSERT_TRUE(fresh.run());
  EXPECT_TRUE(fresh.task.record().taskData.toMap().value("model_cali").toBool());
}

TEST(TaskRun, BatchSwitch) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    RunTask t;  // batch test off: the log variables are not even read
    t.task.setVariable("folderBase", dir.path());
    t.task.setVariable("fileName", "batch.log");
    ASSERT_TRUE(t.run());
    // The host records which variables are asked for, so this proves that the switch is tested
    // before the log settings are read.
    EXPECT_FALSE(t.task.variableRequests().contains("folderBase"));
    EXPECT_FALSE(t.task.variableRequests().contains("fileName"));
    EXPECT_FALSE(QFile::exists(dir.filePath("batch.log")));
  }
  // No valve found: logged with result 0, also when the annotation lies
  // exactly where a valve at step 0 (valveDis to the right of the centre)
  // would be, the point a run without the guard would compare.
  ASSERT_TRUE(QDir(dir.path()).mkpath("HUB12-out"));
  struct NoValve {
    const char* what;
    bool centreTemplate;  // without it no centre is found: (0, 0)
    cv::Point stepZero;
  };
  // Step 0 lies valveDis = 150 to the right of the centre: 320 + 150 = 470 in row 240, and 0 + 150
  // = 150 in row 0 when no centre is found.
  const NoValve noValve[] = {{"centre, no templates", true, {470, 240}},
                             {"no centre", false, {150, 0}}};
  int lines = 0;
  for (const NoValve& c : noValve) {
    {
      // The inner scope closes the storage, so the file is complete on disk before the run reads
      // it.
      cv::FileStorage fs(dir.filePath("HUB12-out/a001.xml").toStdString(), cv::FileStorage::WRITE);
      fs << "region0" << "{" << "id" << 1 << "points"
         << std::vector<cv::Point>{c.stepZero - cv::Point(4, 4), c.stepZero + cv::Point(4, 4)}
         << "}";
    }
    RunTask t;
    if (!c.centreTemplate) t.alg.clearParamValue("centerRoi");
    t.alg.setParamValue("valveDis", 150.0);
    t.task.record().taskImageName = dir.filePath("HUB12/a001.png");
    t.task.setVariable("wf_batch_test", true);
    t.task.setVariable("folderBase", dir.path());
    t.task.setVariable("fileName", "batch.log");
    ASSERT_TRUE(t.run()) << c.what;
    EXPECT_EQ(t.result("centerPoint").toPointF(),
              c.centreTemplate ? QPointF(320, 240) : QPointF(0, 0)) << c.what;
    QFile log(dir.filePath("batch.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> text = log.readAll().split('\n');
    // The log is appended to, so it holds one line after the first pass and two after the second.
    // Splitting text that ends in a newline leaves an empty last part, hence lines + 1.
    ASSERT_EQ(text.size(), ++lines + 1) << c.what;
    // The file is opened without text mode, so the carriage return before the newline is still
    // there to be checked.
    EXPECT_TRUE(text[lines - 1].endsWith(", model:HUB12##b, result:0, file:" +
                                         dir.filePath("HUB12/a001.png").toUtf8() + "\r"))
        << c.what << ": " << text[lines - 1].toStdString();
  }
  for (const char* hostile : {"../escape.log", "sub/batch.log", "..", "a\\b.log"}) {
    RunTask t;
    t.task.setVariable("wf_batch_test", true);
    // The base is a subfolder, so ../escape.log would land directly in dir, where the checks after
    // the loop look for it. A refused name does not fail the run.
    t.task.setVariable("folderBase", dir.filePath("inner"));
    t.task.setVariable("fileName", hostile);
    QtLogCapture capture;
    ASSERT_TRUE(t.run()) << hostile;
    EXPECT_TRUE(capture.contains("plain file name")) << hostile;
  }
  EXPECT_FALSE(QFile::exists(dir.filePath("escape.log")));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"batch.log"});
}

// A host whose parameter read fails with an exception.
class ThrowingAlgorithm : public RecordingAlgorithm {
 public:
  QVariant getParamValue(const QString& key, int typeId) override {
    // valveDis is the thirteenth of the 23 reads, so the exception strikes when twelve inputs have
    // already been taken.
    if (key == QLatin1String("valveDis")) throw std::runtime_error("host storage failed");
    return RecordingAlgorithm::getParamValue(key, typeId);
  }
};

TEST(TaskRun, NothingCrossesThePluginBoundary) {
  RunTask t;
  ThrowingAlgorithm alg;
  t.algo.declareParams(nullptr, &alg);
  QtLogCapture log;
  // Starts as true, so the false checked below can only come from Exec.
  bool ok = true;
  EXPECT_NO_THROW(ok = t.algo.Exec(&t.task, &alg));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.contains("host storage failed"));
  EXPECT_TRUE(alg.results().isEmpty());

  // A null task and a null algorithm are tried one at a time; both have to give false without
  // being dereferenced.
  EXPECT_FALSE(t.algo.Exec(nullptr, &t.alg));
  EXPECT_FALSE(t.algo.Exec(&t.task, nullptr));
}

}  // namespace
