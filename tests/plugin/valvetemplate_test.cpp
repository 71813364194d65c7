// Valve templates on motorcycle hubs of the hub generator, with their valve
// and with it painted out: a template without the valve's structure (plain
// metal, the rim, a flat or tiny image, a spoke) never gives a pass, while
// the hub's own template keeps its angle, score and error bits.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QPointF>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "algeg.h"
#include "generatedhub.h"
#include "hubdraw.h"
#include "qtlogcapture.h"
#include "recordinghost.h"

namespace {

using hubdraw::HubGeom;
using hubdraw::HubSpec;

constexpr double kPi = 3.14159265358979323846;
const QString kTellsNothing = QStringLiteral("no valve told apart");

QVariant matVariant(const cv::Mat& m) { return QVariant::fromValue(m); }

// A motorcycle hub as `hubgen` makes it (by default valve at 123.4 degrees), the same
// hub with its valve painted out in the open area's grey, and the task
// hubgen writes for it.
struct MotoHub {
  HubSpec drawing;
  HubGeom geom;
  cv::Mat withValve, withoutValve, centreRoi;
  GeneratorTemplates own;

  MotoHub(double noise, int seed, int spokes = 5, double angle = 123.4) {
    drawing.noise = noise;
    drawing.seed = seed;
    drawing.spokes = spokes;
    drawing.angle = angle;
    geom = hubdraw::geometry(drawing);
    const cv::Mat calib = hubdraw::finish(drawing, hubdraw::renderHub(drawing, geom, drawing.angle, {0, 0}), seed + 1, false);
    own = generatorTemplates(drawing, geom, calib, drawing.angle);
    const int half = static_cast<int>(0.3 * geom.radius);
    centreRoi = calib(cv::Rect(geom.centre.x - half, geom.centre.y - half, 2 * half, 2 * half)).clone();
    cv::Mat drawn = hubdraw::renderHub(drawing, geom, drawing.angle, {0, 0});
    withValve = hubdraw::finish(drawing, drawn, seed, true);
    const double valveR = std::max(4.0, 0.8 * drawing.valveWidth);
    hubdraw::disc(drawn, hubdraw::polar(geom.centre, geom.valveDis, drawing.angle), valveR + 2, 35);
    withoutValve = hubdraw::finish(drawing, drawn, seed, true);
  }

  // A grey crop of the hub image of the valve template's size centred on (x, y).
  cv::Mat crop(double x, double y) const {
    const cv::Size size = own.valve.size();
    cv::Mat grey;
    cv::cvtColor(withValve(cv::Rect(static_cast<int>(x) - size.width / 2,
                                    static_cast<int>(y) - size.height / 2, size.width, size.height)),
                 grey, cv::COLOR_BGR2GRAY);
    return grey;
  }
};

struct Result {
  double angle, score;
  int error;
  bool told;  // the run warned that the template tells nothing apart
};

Result runTask(const MotoHub& hub, const cv::Mat& image, const cv::Mat& valve, const cv::Mat& bar,
               double scoreTh = 85) {
  algEg algo;
  RecordingAlgorithm alg;
  RecordingTask task;
  algo.declareParams(nullptr, &alg);
  alg.setParamValue("center", QPointF(hub.geom.centre.x, hub.geom.centre.y));
  alg.setParamValue("centerAlg", 1);
  alg.setParamValue("centerOffset", 25);
  alg.setParamValue("centerRoi", matVariant(hub.centreRoi));
  alg.setParamValue("barNum", hub.drawing.spokes);
  alg.setParamValue("barScore", 60);
  alg.setParamValue("scoreTh", scoreTh);
  alg.setParamValue("withinOffset", hub.geom.within);
  alg.setParamValue("valveDis", hub.geom.valveDis);
  alg.setParamValue("valveWidth", hub.drawing.valveWidth);
  alg.setParamValue("barTemplate", matVariant(bar));
  alg.setParamValue("valveTemplate", matVariant(valve));
  task.record().taskModelName = "HUB12##b";
  task.record().taskImage = image;
  task.setVariable("station", 1);
  QtLogCapture log;
  EXPECT_TRUE(algo.Exec(&task, &alg));
  return {alg.result("angle").toDouble(), alg.result("score").toDouble(), alg.result("error").toInt(),
          log.contains(kTellsNothing)};
}

double angleError(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// n x n pixels of two greys.
cv::Mat checkerboard(int n) {
  cv::Mat c(n, n, CV_8UC1);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) c.at<uchar>(y, x) = (x + y) % 2 ? 128 : 64;
  return c;
}

struct TemplateCase {
  std::string name;
  cv::Mat valve, bar;
};

// Templates a user may give by mistake, most cut from the hub's own image.
// Each passed with error 0 on these hubs before the run looked for the
// valve band's lead (the swapped pair on the hub with its valve only).
std::vector<TemplateCase> wrongTemplates(const MotoHub& hub) {
  const cv::Point c = hub.geom.centre;
  const double r = hub.geom.radius;
  const double between = (hub.drawing.angle + hub.geom.pitch) * kPi / 180;  // half-way between spokes
  cv::Mat texture(hub.own.valve.size(), CV_8UC1);
  cv::RNG(1).fill(texture, cv::RNG::UNIFORM, 0, 256);
  return {
      {"crop of plain background", hub.crop(5 + hub.own.valve.cols / 2, c.y), hub.own.bar},  // left of the hub
      {"8 x 8 flat grey", cv::Mat(8, 8, CV_8UC1, cv::Scalar(128)), hub.own.bar},
      {"crop of the rim", hub.crop(c.x, c.y - 0.9 * r), hub.own.bar},
      {"crop of the image corner", hub.crop(hub.own.valve.cols / 2, hub.own.valve.rows / 2), hub.own.bar},
      {"crop of the dark gap between spokes",
       hub.crop(c.x + hub.geom.valveDis * std::cos(between), c.y - hub.geom.valveDis * std::sin(between)),
       hub.own.bar},
      {"2 x 2 checkerboard", checkerboard(2), hub.own.bar},
      {"3 x 3 checkerboard", checkerboard(3), hub.own.bar},
      {"4 x 4 checkerboard", checkerboard(4), hub.own.bar},
      {"2 x 2 matrix", (cv::Mat_<uchar>(2, 2) << 60, 120, 180, 240), hub.own.bar},
      {"random texture", texture, hub.own.bar},
      {"valve and spoke templates swapped", hub.own.bar, hub.own.valve},
  };
}

TEST(ValveTemplate, WithoutTheValvesStructureNoHubPasses) {
  // The hub without noise, and one with the samples' noise.
  for (double noise : {0.0, 1.5}) {
    const MotoHub hub(noise, noise > 0 ? 11 : 1);
    for (const TemplateCase& t : wrongTemplates(hub)) {
      for (const bool valve : {true, false}) {
        SCOPED_TRACE(testing::Message() << "noise " << noise << ", " << t.name
                                        << (valve ? ", with valve" : ", valve painted out"));
        const Result r = runTask(hub, valve ? hub.withValve : hub.withoutValve, t.valve, t.bar);
        EXPECT_EQ(r.error, 8) << "angle " << r.angle << " score " << r.score;
        EXPECT_GE(r.angle, 361);
        EXPECT_LT(r.score, 0.85);
      }
    }
  }
}

TEST(ValveTemplate, TheHubsOwnTemplateKeepsItsResult) {
  for (double noise : {0.0, 1.5}) {
    SCOPED_TRACE(testing::Message() << "noise " << noise);
    const MotoHub hub(noise, noise > 0 ? 11 : 1);
    const Result with = runTask(hub, hub.withValve, hub.own.valve, hub.own.bar);
    EXPECT_EQ(with.error, 0);
    EXPECT_LT(angleError(with.angle, 123.4), 0.1) << with.angle;
    EXPECT_GT(with.score, 0.99);
    EXPECT_FALSE(with.told);
    // Without its valve the score stays what the match gives (below scoreTh).
    const Result without = runTask(hub, hub.withoutValve, hub.own.valve, hub.own.bar);
    EXPECT_EQ(without.error, 8);
    EXPECT_GT(without.score, 0.6);
    EXPECT_LT(without.score, 0.85);
    EXPECT_FALSE(without.told);
  }
}

TEST(ValveTemplate, RefusedTemplateGivesNoAngleAndSaysWhy) {
  const MotoHub hub(1.5, 11);
  const cv::Mat flat(8, 8, CV_8UC1, cv::Scalar(128));
  const Result r = runTask(hub, hub.withValve, flat, hub.own.bar);
  EXPECT_EQ(r.error, 8);
  EXPECT_EQ(r.score, 0);
  EXPECT_TRUE(r.told);
  // Without a threshold the run publishes no valve angle rather than a pass.
  const Result open = runTask(hub, hub.withValve, flat, hub.own.bar, 0);
  EXPECT_EQ(open.error, 0);
  EXPECT_GE(open.angle, 3610);
  EXPECT_TRUE(open.told);
  // With one spoke there is no other band: plain metal is the measure.
  const MotoHub single(1.5, 11, 1);
  for (const bool valve : {true, false}) {
    SCOPED_TRACE(valve ? "with valve" : "valve painted out");
    const Result one = runTask(single, valve ? single.withValve : single.withoutValve, flat, single.own.bar);
    EXPECT_EQ(one.error, 8);
    EXPECT_TRUE(one.told);
  }
  const Result ownOne = runTask(single, single.withValve, single.own.valve, single.own.bar);
  EXPECT_EQ(ownOne.error, 0);
  EXPECT_LT(angleError(ownOne.angle, 123.4), 0.1) << ownOne.angle;
}

TEST(ValveTemplate, ATinyTemplateNeedsALargerLead) {
  // A black and white pair of pixels on noisy hubs without a valve (7
  // spokes, noise 6, as hubgen --seed 114 and 104 makes them): its best
  // matches vary so much from band to band that one led the others by 0.055
  // and passed.
  cv::Mat pair = (cv::Mat_<uchar>(2, 2) << 0, 255, 255, 0);
  for (const auto& [seed, angle] : {std::pair<int, double>{114, 252.1}, {104, 59.1}}) {
    SCOPED_TRACE(seed);
    const MotoHub hub(6, seed, 7, angle);
    const Result r = runTask(hub, hub.withoutValve, pair, hub.own.bar);
    EXPECT_EQ(r.error, 8) << "angle " << r.angle << " score " << r.score;
    EXPECT_TRUE(r.told);
  }
}

}  // namespace
