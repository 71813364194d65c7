// Small dark (rubber) valves on the bright rim band of motorcycle hubs: the
// valve fills a quarter of the valve template's width or less, so the metal
// around it dominates a plain (not mean-subtracted) match. The hub's own
// template must find such a valve at its angle; templates without the
// valve's structure, and the own template on the hub without its valve,
// must give no valve angle.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QPointF>

#include <cmath>
#include <string>
#include <vector>

#include "algeg.h"
#include "qtlogcapture.h"
#include "recordinghost.h"
#include "smallvalvehub.h"

namespace {

using smallvalve::Drawing;

const QString kNoValveApart = QStringLiteral("no valve told apart");

struct Result {
  double angle, score;
  int error;
  bool told;  // the run warned that no valve is told apart
};

Result runTask(const Drawing& s, const cv::Mat& image, const cv::Mat& valve, const cv::Mat& bar) {
  algEg algo;
  RecordingAlgorithm alg;
  RecordingTask task;
  algo.declareParams(nullptr, &alg);
  const smallvalve::Cut own = smallvalve::cutTemplates(s);
  alg.setParamValue("center", QPointF(smallvalve::kCentre.x, smallvalve::kCentre.y));
  alg.setParamValue("centerAlg", 1);
  alg.setParamValue("centerOffset", 25);
  alg.setParamValue("centerRoi", QVariant::fromValue(own.centreRoi));
  alg.setParamValue("barNum", s.spokes);
  alg.setParamValue("barScore", 60);
  alg.setParamValue("scoreTh", 85);
  alg.setParamValue("withinOffset", smallvalve::within(s));
  alg.setParamValue("valveDis", smallvalve::valveDis());
  alg.setParamValue("valveWidth", s.valveWidth);
  alg.setParamValue("barTemplate", QVariant::fromValue(bar));
  alg.setParamValue("valveTemplate", QVariant::fromValue(valve));
  task.record().taskModelName = "HUB12##b";
  task.record().taskImage = image;
  task.setVariable("station", 1);
  QtLogCapture log;
  EXPECT_TRUE(algo.Exec(&task, &alg));
  return {alg.result("angle").toDouble(), alg.result("score").toDouble(), alg.result("error").toInt(),
          log.contains(kNoValveApart)};
}

struct ValveCase {
  std::string name;
  Drawing drawing;
};

Drawing drawing(double diameter, double valveWidth) {
  Drawing s;
  s.valveDiameter = diameter;
  s.valveWidth = valveWidth;
  s.seed = static_cast<int>(diameter * 7 + valveWidth);
  return s;
}

// Each was refused as telling no valve apart by a plain match's lead over
// the other bands (leads under 0.01), where the run finds the valve at its
// angle without that check.
std::vector<ValveCase> smallValves() {
  std::vector<ValveCase> cases;
  auto add = [&cases](const std::string& name, Drawing s) { cases.push_back({name, s}); };
  add("15 px, clean", drawing(15, 33));
  Drawing s = drawing(15, 35);
  s.lowContrast = true;
  add("15 px, low contrast", s);
  s = drawing(15, 33);
  s.glare = true;
  s.jpegQuality = 75;
  add("15 px, rim glare, JPEG 75", s);
  s = drawing(20, 35);
  s.lowContrast = true;
  s.dust = true;
  add("20 px, low contrast, dust", s);
  // Dust specks of more contrast than the valve's.
  for (const double width : {33.0, 35.0}) {
    s = drawing(15, width);
    s.lowContrast = true;
    s.dust = true;
    add("15 px, low contrast, dust, valveWidth " + std::to_string(static_cast<int>(width)), s);
  }
  s = drawing(17, 34);
  s.rowNoise = 6;
  s.noise = 4;
  add("17 px, row noise", s);
  s = drawing(19, 35);
  s.lowContrast = true;
  s.rowNoise = 3;
  add("19 px, low contrast, row noise", s);
  s = drawing(20, 35);
  s.cover = 0.5;
  add("20 px, half covered", s);
  s = drawing(20, 33);
  s.cover = 0.7;
  s.spokes = 7;
  add("20 px, mostly covered, 7 spokes", s);
  s = drawing(20, 35);
  s.jpegQuality = 80;
  add("20 px, JPEG 80", s);
  return cases;
}

double angleError(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

TEST(SmallDarkValve, OwnTemplateFindsTheValveAtItsAngle) {
  for (const ValveCase& c : smallValves()) {
    SCOPED_TRACE(c.name);
    const smallvalve::Cut own = smallvalve::cutTemplates(c.drawing);
    const Result r = runTask(c.drawing, smallvalve::taskImage(c.drawing, c.drawing.angle, true), own.valve, own.bar);
    EXPECT_EQ(r.error, 0) << "angle " << r.angle << " score " << r.score;
    // Within a few steps: dust and a clip move the plain match a little.
    EXPECT_LT(angleError(r.angle, c.drawing.angle), 0.4) << r.angle;
    EXPECT_GT(r.score, 0.98);
    EXPECT_FALSE(r.told);
  }
}

// n x n pixels of two greys.
cv::Mat checkerboard(int n) {
  cv::Mat c(n, n, CV_8UC1);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) c.at<uchar>(y, x) = (x + y) % 2 ? 128 : 64;
  return c;
}

TEST(SmallDarkValve, WithoutTheValveOrItsStructureNothingPasses) {
  Drawing low = drawing(20, 35);
  low.lowContrast = true;
  for (const Drawing& hub : {drawing(15, 33), low}) {
    const smallvalve::Cut own = smallvalve::cutTemplates(hub);
    const double halfPitch = 180.0 / hub.spokes;
    cv::Mat texture(own.valve.size(), CV_8UC1);
    cv::RNG(1).fill(texture, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat calib = smallvalve::calibration(hub);
    const cv::Point2d rim = hubdraw::polar(smallvalve::kCentre, 0.95 * smallvalve::kRadius, hub.calibAngle);
    const struct {
      std::string name;
      cv::Mat valve, bar;
    } templates[] = {
        {"strip crop of the rim band between two spokes", smallvalve::stripCrop(hub, hub.calibAngle + halfPitch * 2),
         own.bar},
        {"strip crop of the rim band over a spoke", smallvalve::stripCrop(hub, hub.calibAngle + halfPitch), own.bar},
        {"image crop of the rim", calib(cv::Rect(static_cast<int>(rim.x) - own.valve.cols / 2,
                                                 static_cast<int>(rim.y) - own.valve.rows / 2, own.valve.cols,
                                                 own.valve.rows)).clone(),
         own.bar},
        {"valve and spoke templates swapped", own.bar, own.valve},
        {"8 x 8 flat grey", cv::Mat(8, 8, CV_8UC1, cv::Scalar(128)), own.bar},
        {"4 x 4 checkerboard", checkerboard(4), own.bar},
        {"random texture", texture, own.bar},
    };
    for (const bool valve : {true, false}) {
      Drawing task = hub;
      task.valve = valve;
      const cv::Mat image = smallvalve::taskImage(task, task.angle, true);
      for (const auto& t : templates) {
        SCOPED_TRACE(testing::Message() << hub.valveDiameter << " px valve" << (hub.lowContrast ? ", low contrast" : "")
                                        << ", " << t.name << (valve ? ", with valve" : ", without valve"));
        const Result r = runTask(task, image, t.valve, t.bar);
        EXPECT_EQ(r.error, 8) << "angle " << r.angle << " score " << r.score;
        EXPECT_GE(r.angle, 361);
      }
      if (!valve) {
        SCOPED_TRACE("own template, hub without its valve");
        const Result r = runTask(task, image, own.valve, own.bar);
        EXPECT_EQ(r.error, 8) << "angle " << r.angle << " score " << r.score;
        EXPECT_GE(r.angle, 361);
        EXPECT_TRUE(r.told);
      }
    }
  }
}

}  // namespace
