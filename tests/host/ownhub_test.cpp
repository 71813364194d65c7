// The README's first inspection of one's own hub, followed on generated hubs:
// points and a spoke width read off a calibration image, templates and ring
// values from hubcut, a sample task with those keys changed, and the run's
// angle on another image of the hub against its truth.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "hosttest.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

QJsonObject readJson(const QString& path) { return QJsonDocument::fromJson(hosttest::readFile(path)).object(); }

// The point at radius r and direction deg (counter-clockwise as the image is
// seen) about c, in whole pixels as read off an image.
cv::Point pointAt(cv::Point2d c, double r, double deg) {
  const double a = deg * kPi / 180.0;
  return {static_cast<int>(std::lround(c.x + r * std::cos(a))), static_cast<int>(std::lround(c.y - r * std::sin(a)))};
}

// Width in pixels of the bright spoke crossing the circle of radius r about
// c near direction deg: the arc, within 8 degrees either side, over which the
// grey lies above the middle of its range there.
double spokeWidth(const cv::Mat& grey, cv::Point2d c, double r, double deg) {
  std::vector<int> values;
  for (double d = deg - 8.0; d <= deg + 8.0; d += 0.05) {
    const cv::Point p = pointAt(c, r, d);
    values.push_back(grey.at<uchar>(p));
  }
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double mid = (*lo + *hi) / 2.0;
  const auto bright = std::count_if(values.begin(), values.end(), [&](int v) { return v > mid; });
  return static_cast<double>(bright) * 0.05 * kPi / 180.0 * r;
}

std::string str(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

double angleError(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

TEST(FirstInspection, ValuesMeasuredOnACalibrationImageGiveTheValveAngle) {
  struct Case {
    const char* spokes;
    const char* within;  // steps from a spoke to the valve, counter-clockwise
    const char* valveWidth;
    const char* size;
    double calibAngle, runAngle;
    const char* shift;  // of the hub in the inspected image
    const char* channels;
  };
  const Case cases[] = {
      {"5", "360", "10", "800x600", 200.0, 57.3, "3,-2", "3"},  // the samples' layout
      {"6", "150", "10", "900x700", 10.0, 301.5, "0,0", "1"},   // valve near a spoke
      {"4", "700", "14", "800x640", 300.0, 123.4, "-4,2", "3"}, // wider valve, 70 of 90 degrees
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spokes) + " spokes, within " + c.within);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string d = dir.path().toStdString();
    auto generate = [&](const char* name, double angle, const char* shift, const char* seed) {
      return hosttest::run(hosttest::hubgen(),
                           {"--out", d, "--name", name, "--spokes", c.spokes, "--within", c.within, "--valve-width",
                            c.valveWidth, "--size", c.size, "--angle", str(angle), "--shift", shift, "--channels",
                            c.channels, "--seed", seed},
                           d);
    };
    // The calibration image, and the image to inspect: the same hub turned
    // and moved.
    const hosttest::Output calib = generate("calib", c.calibAngle, "0,0", "21");
    ASSERT_EQ(calib.status, 0) << calib.err.constData();
    const hosttest::Output run = generate("run", c.runAngle, c.shift, "22");
    ASSERT_EQ(run.status, 0) << run.err.constData();

    // Step 2: the points and widths read off the calibration image. Where
    // the hub and its valve are is known from its truth; the spoke lies
    // `within` steps clockwise of the valve, and its width is measured.
    const QJsonObject truth = readJson(dir.path() + "/calib.truth.json");
    const cv::Point2d centre(truth["center"].toArray()[0].toDouble(), truth["center"].toArray()[1].toDouble());
    const double valveDis = truth["valveDis"].toDouble();
    const double spokeDeg = c.calibAngle - std::stod(c.within) / 10.0;
    const cv::Mat grey = cv::imread(d + "/calib.png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    const cv::Point v = pointAt(centre, valveDis, c.calibAngle);
    const cv::Point s = pointAt(centre, 0.9 * valveDis, spokeDeg);
    const double width = spokeWidth(grey, centre, valveDis, spokeDeg);
    ASSERT_GT(width, 4.0);

    // Step 3: hubcut.
    auto xy = [](cv::Point2d p) { return str(p.x) + "," + str(p.y); };
    const hosttest::Output cut =
        hosttest::run(hosttest::binDir() + "/hubcut",
                      {d + "/calib.png", "--center", xy(centre), "--valve", xy(v), "--spoke", xy(s), "--spoke-width",
                       str(std::round(width)), "--valve-width", c.valveWidth, "--out", d + "/myhub"},
                      d);
    ASSERT_EQ(cut.status, 0) << cut.err.constData();
    const QJsonObject values = cut.json();
    ASSERT_EQ(values.size(), 7) << cut.out.constData();

    // Step 4: a sample task with the printed keys, the image and barNum set.
    QJsonObject task = readJson(QString::fromStdString(hosttest::samplesDir() + "/moto/hub.json"));
    ASSERT_FALSE(task.isEmpty());
    QJsonObject params = task["params"].toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
      ASSERT_TRUE(params.contains(it.key())) << it.key().toStdString();
      params[it.key()] = it.value();
    }
    params["barNum"] = std::stoi(c.spokes);
    task["params"] = params;
    task["image"] = "../run.png";
    const QString taskPath = dir.path() + "/myhub/task.json";
    ASSERT_TRUE(hosttest::writeFile(taskPath, QJsonDocument(task).toJson()));

    // Step 5: the run.
    const hosttest::Output out = hosttest::run(hosttest::valveHost(), {"run", taskPath.toStdString()}, d);
    ASSERT_EQ(out.status, 0) << out.err.constData();
    const QJsonObject results = out.json()["results"].toObject();
    EXPECT_EQ(results["error"].toInt(), 0) << out.out.constData();
    EXPECT_LT(angleError(results["angle"].toDouble(), c.runAngle), 0.5) << out.out.constData();
  }
}

TEST(FirstInspection, CarStepsWithTheThresholdRuleGiveTheValveAngle) {
  // The README's car hub: hubcut on the sample's calibration image at the
  // points it reads off, the car sample task with those values, the image
  // and the fixture image, and backgroundThresh = the border's 90th
  // percentile that --verbose prints on the calibration image + a drift of
  // 10 + 12. The hub turned and moved is found, at its own light and
  // brightened by the drift.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const std::string car = hosttest::samplesDir() + "/car/";
  const hosttest::Output cut = hosttest::run(
      hosttest::hubcut(),
      {car + "car.png", "--center", "340,270", "--valve", "200,321", "--spoke", "197,229", "--spoke-width", "75",
       "--valve-width", "10", "--out", d + "/mycar"},
      d);
  ASSERT_EQ(cut.status, 0) << cut.err.constData();
  const QJsonObject values = cut.json();
  ASSERT_EQ(values.size(), 7) << cut.out.constData();

  QJsonObject task = readJson(QString::fromStdString(car + "car.json"));
  ASSERT_FALSE(task.isEmpty());
  QJsonObject params = task["params"].toObject();
  for (auto it = values.begin(); it != values.end(); ++it) {
    ASSERT_TRUE(params.contains(it.key())) << it.key().toStdString();
    params[it.key()] = it.value();
  }
  params["background"] = QString::fromStdString(car + "car.background.png");
  task["params"] = params;
  task["image"] = QString::fromStdString(car + "car-b.png");
  const std::string taskPath = d + "/mycar/task.json";
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(taskPath), QJsonDocument(task).toJson()));

  const hosttest::Output calib =
      hosttest::run(hosttest::valveHost(), {"run", taskPath, "--image", car + "car.png", "--verbose"}, d);
  ASSERT_EQ(calib.status, 0) << calib.err.constData();
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("hub search: .* (\\d+) \\(90th percentile\\);")).match(QString::fromUtf8(calib.err));
  ASSERT_TRUE(m.hasMatch()) << calib.err.constData();
  const int drift = 10;
  const std::string thresh = "backgroundThresh=" + std::to_string(m.captured(1).toInt() + drift + 12);

  const cv::Mat inspected = cv::imread(car + "car-b.png", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(inspected.empty());
  cv::Mat brightened;
  cv::add(inspected, cv::Scalar::all(drift), brightened);
  ASSERT_TRUE(cv::imwrite(d + "/brightened.png", brightened));
  const double truth = readJson(QString::fromStdString(car + "car-b.truth.json"))["angle"].toDouble();
  for (const std::string& image : {car + "car-b.png", d + "/brightened.png"}) {
    SCOPED_TRACE(image);
    const hosttest::Output out =
        hosttest::run(hosttest::valveHost(), {"run", taskPath, "--image", image, "--set", thresh}, d);
    ASSERT_EQ(out.status, 0) << out.err.constData();
    const QJsonObject results = out.json()["results"].toObject();
    EXPECT_EQ(results["error"].toInt(-1), 0) << out.out.constData();
    EXPECT_LT(angleError(results["angle"].toDouble(), truth), 0.6) << out.out.constData();
  }
}

TEST(FirstInspection, HubcutRefusesWhatTheRunCannotUse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  ASSERT_EQ(hosttest::run(hosttest::hubgen(), {"--out", d, "--name", "h"}, d).status, 0);
  const std::string img = d + "/h.png";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<std::string> points = {"--valve", "294,139", "--spoke", "409,107", "--spoke-width", "14"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), points.begin(), points.end());
    return a;
  };
  const Case cases[] = {
      {with({img, "--center", "90,300"}), "the run inspects no such hub"},
      {with({img, "--center", "400,300", "--center-size", "500"}), "use --center-size"},
      {with({d + "/missing.png", "--center", "400,300"}), "cannot read image"},
      {with({img, "--center", "400,x"}), "bad value for --center"},
      {{img, "--center", "400,300", "--valve", "294,139", "--spoke", "409,107"}, "--spoke-width is required"},
      {with({img, "--center", "400,300", "--valve-width", "0"}), "bad value for --valve-width"},
      {{img, "--center", "400,300", "--valve", "294,139", "--spoke", "409,107", "--spoke-width", "1e300"},
       "spans more than half a turn"},
      {{img, "--center", "400,300", "--valve", "900,139", "--spoke", "409,107", "--spoke-width", "14"},
       "lies outside the image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const hosttest::Output out = hosttest::run(hosttest::binDir() + "/hubcut", c.args, d);
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.err.indexOf(c.message), -1) << out.err.constData();
    EXPECT_TRUE(out.out.isEmpty());
  }
}

}  // namespace
