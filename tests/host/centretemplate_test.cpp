// The centre template hubcut cuts, checked as the inspected hubs lie: hubs
// whose middle holds bolt holes and spoke stems that turn with them, cut on a
// calibration image and run on images of the hub turned through a spoke
// pitch; and what a run says of its centre search.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "hosttest.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string str(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A hub drawn by hubgen with its valve at 100 degrees plus `turn`, moved by
// (3, -2) when turned; the points a user reads off it unturned.
struct Hub {
  std::string size, spokes, shape, bolts, valveDis, spokeWidth;
  int width = 0, height = 0;
  double pitch() const { return 360.0 / std::stoi(spokes); }
  std::vector<std::string> args(const std::string& dir, const std::string& name, double turn, int seed) const {
    return {"--out",    dir,   "--name",   name,     "--size",  size,  "--spokes",    spokes,
            "--bolts",  bolts, "--angle",  str(100.0 + turn),     "--valve-dis", valveDis,
            "--spoke-shape", shape, "--channels", "1", "--seed", std::to_string(seed),
            "--shift",  turn == 0.0 ? "0,0" : "3,-2"};
  }
  // C, V and S: S on the spoke (or stem) half a pitch clockwise of the valve,
  // where hubgen draws it, at the valve's distance.
  std::vector<std::string> points() const {
    const double vd = std::stod(valveDis), cx = width / 2, cy = height / 2;
    auto at = [&](double deg) {
      const double a = deg * kPi / 180.0;
      return str(std::lround(cx + vd * std::cos(a))) + "," + str(std::lround(cy - vd * std::sin(a)));
    };
    return {"--center", str(cx) + "," + str(cy), "--valve", at(100.0), "--spoke", at(100.0 - pitch() / 2.0),
            "--spoke-width", spokeWidth};
  }
};

// The bundled sample task with hubcut's printed values and barNum set.
bool writeTask(const std::string& path, const QJsonObject& values, int spokes) {
  QJsonObject task =
      QJsonDocument::fromJson(hosttest::readFile(QString::fromStdString(hosttest::samplesDir() + "/moto/hub.json")))
          .object();
  QJsonObject params = task["params"].toObject();
  for (auto it = values.begin(); it != values.end(); ++it) params[it.key()] = it.value();
  params["barNum"] = spokes;
  task["params"] = params;
  return !values.isEmpty() && hosttest::writeFile(QString::fromStdString(path), QJsonDocument(task).toJson());
}

const Hub kBoltHub{"1600x1200", "5", "straight", "5", "250", "28", 1600, 1200};
const Hub kYHub{"800x600", "4", "y", "4", "130", "14", 800, 600};

TEST(CentreTemplate, DefaultCutFindsTheHubTurnedThroughAPitch) {
  // Both middles hold bolt holes and spoke stems that turn with the hub;
  // a template of 0.8 x valveDis put the centre on them at some turns.
  for (const Hub& hub : {kBoltHub, kYHub}) {
    SCOPED_TRACE(hub.size);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string d = dir.path().toStdString();
    ASSERT_EQ(hosttest::run(hosttest::hubgen(), hub.args(d, "calib", 0.0, 21), d).status, 0);
    std::vector<std::string> batch = {"batch", d + "/cut/task.json"};
    std::vector<double> truths;
    for (double turn = 0.0; turn <= hub.pitch() + 1e-9; turn += 4.5) {
      const std::string name = "t" + std::to_string(truths.size());
      const hosttest::Output gen =
          hosttest::run(hosttest::hubgen(), hub.args(d, name, turn, 30 + static_cast<int>(truths.size())), d);
      ASSERT_EQ(gen.status, 0) << gen.err.constData();
      batch.push_back(d + "/" + name + ".png");
      truths.push_back(100.0 + turn);
    }
    std::vector<std::string> cutArgs = {d + "/calib.png", "--out", d + "/cut"};
    for (const std::string& p : hub.points()) cutArgs.push_back(p);
    const hosttest::Output cut = hosttest::run(hosttest::hubcut(), cutArgs, d);
    ASSERT_EQ(cut.status, 0) << cut.err.constData();
    EXPECT_NE(cut.err.indexOf("hubcut: centre template "), -1) << cut.err.constData();
    EXPECT_EQ(cut.err.indexOf("warning"), -1) << cut.err.constData();
    ASSERT_TRUE(writeTask(d + "/cut/task.json", cut.json(), std::stoi(hub.spokes)));

    const hosttest::Output out = hosttest::run(hosttest::valveHost(), batch, d);
    ASSERT_EQ(out.status, 0) << out.err.constData();
    const QStringList lines = out.outLines();
    ASSERT_EQ(lines.size(), static_cast<int>(truths.size())) << out.out.constData();
    // Every turn found at error 0, read as turned within what V, read to
    // the whole pixel, and the whole-pixel centre give (0.44 degrees a pixel
    // at valveDis 130).
    for (int i = 0; i < lines.size(); ++i) {
      const QJsonObject results = QJsonDocument::fromJson(lines[i].toUtf8()).object()["results"].toObject();
      EXPECT_EQ(results["error"].toInt(-1), 0) << "turned " << truths[static_cast<size_t>(i)] - 100.0 << ": "
                                               << lines[i].toStdString();
      EXPECT_LT(std::fabs(results["angle"].toDouble() - truths[static_cast<size_t>(i)]), 1.0)
          << lines[i].toStdString();
    }
  }
}

TEST(CentreTemplate, GivenSideIsCheckedAndTheRunSaysWhereItMatched) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const Hub& hub = kBoltHub;
  ASSERT_EQ(hosttest::run(hosttest::hubgen(), hub.args(d, "calib", 0.0, 21), d).status, 0);
  ASSERT_EQ(hosttest::run(hosttest::hubgen(), hub.args(d, "turned", 36.0, 22), d).status, 0);
  std::vector<std::string> cutArgs = {d + "/calib.png", "--out", d + "/cut", "--center-size", "200"};
  for (const std::string& p : hub.points()) cutArgs.push_back(p);
  const hosttest::Output cut = hosttest::run(hosttest::hubcut(), cutArgs, d);
  ASSERT_EQ(cut.status, 0) << cut.err.constData();
  EXPECT_NE(cut.err.indexOf("hubcut: warning: the centre template of 200 pixels (--center-size) misses the centre on "
                            "the calibration image turned about it by 28.5 to 43.5 degrees and every 72 degrees on"),
            -1)
      << cut.err.constData();
  EXPECT_NE(cut.err.indexOf("leave out --center-size"), -1) << cut.err.constData();
  ASSERT_TRUE(writeTask(d + "/cut/task.json", cut.json(), 5));

  // A run found at its centre says so; one the template puts elsewhere
  // names the cause, beside the warnings it always gave.
  const QRegularExpression line(QStringLiteral(
      "centre search: the centre template \\(200 x 200\\) matched best at \\((\\d+), (\\d+)\\), score ([0-9.]+), "
      "([0-9.]+) pixels from center \\(800, 600\\), centerOffset 25(.*)"));
  struct Case {
    const char* image;
    int error;
  };
  for (const Case& c : {Case{"calib.png", 0}, Case{"turned.png", 8}}) {
    SCOPED_TRACE(c.image);
    const hosttest::Output out =
        hosttest::run(hosttest::valveHost(), {"run", d + "/cut/task.json", "--image", d + "/" + c.image, "--verbose"}, d);
    ASSERT_EQ(out.status, 0) << out.err.constData();
    const QJsonObject results = out.json()["results"].toObject();
    EXPECT_EQ(results["error"].toInt(-1), c.error);
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(out.err));
    ASSERT_TRUE(m.hasMatch()) << out.err.constData();
    const QJsonArray centre = results["centerPoint"].toArray();
    EXPECT_EQ(m.captured(1).toInt(), centre[0].toInt());
    EXPECT_EQ(m.captured(2).toInt(), centre[1].toInt());
    EXPECT_NEAR(m.captured(4).toDouble(), std::hypot(centre[0].toInt() - 800, centre[1].toInt() - 600), 0.051);
    const double score = m.captured(3).toDouble();
    const bool stops = m.captured(5).startsWith(QStringLiteral(": farther, the run stops (error 8). Likely cause: the "
                                                               "centre template holds parts that turn with the hub"));
    if (c.error == 0) {
      EXPECT_DOUBLE_EQ(score, 1.0);
      EXPECT_FALSE(stops) << m.captured(5).toStdString();
      EXPECT_EQ(out.err.indexOf("some param is missing"), -1);
    } else {
      EXPECT_GT(score, 0.0);
      EXPECT_LT(score, 0.9);
      EXPECT_TRUE(stops) << m.captured(5).toStdString();
      EXPECT_NE(m.captured(5).indexOf(QStringLiteral("cut a smaller one")), -1);
      EXPECT_NE(out.err.indexOf("plug-in warning: valve detection: some param is missing"), -1)
          << out.err.constData();
    }
  }
  // Without --verbose the run prints only its warnings.
  const hosttest::Output quiet =
      hosttest::run(hosttest::valveHost(), {"run", d + "/cut/task.json", "--image", d + "/turned.png"}, d);
  EXPECT_EQ(quiet.err, QByteArray("plug-in warning: valve detection: some param is missing\n"));
}

TEST(CentreTemplate, NoSideFoundOnEveryTurnIsSaid) {
  // The hub's middle replaced by noise: no template finds it turned.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const Hub& hub = kYHub;
  ASSERT_EQ(hosttest::run(hosttest::hubgen(), hub.args(d, "calib", 0.0, 21), d).status, 0);
  cv::Mat img = cv::imread(d + "/calib.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(img.empty());
  cv::Mat noise(160, 160, CV_8UC1);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  noise.copyTo(img(cv::Rect(320, 220, 160, 160)));
  ASSERT_TRUE(cv::imwrite(d + "/calib.png", img));
  std::vector<std::string> cutArgs = {d + "/calib.png", "--out", d + "/cut"};
  for (const std::string& p : hub.points()) cutArgs.push_back(p);
  const hosttest::Output cut = hosttest::run(hosttest::hubcut(), cutArgs, d);
  ASSERT_EQ(cut.status, 0) << cut.err.constData();
  EXPECT_NE(cut.err.indexOf("hubcut: warning: no centre template from 104 down to 16 pixels finds the centre on every "
                            "turn of the calibration image about it; the one cut, 104 pixels, misses it"),
            -1)
      << cut.err.constData();
  EXPECT_NE(cut.err.indexOf("set centerAlg 0"), -1) << cut.err.constData();
  EXPECT_EQ(cv::imread(d + "/cut/hub.centerRoi.png", cv::IMREAD_GRAYSCALE).cols, 104);
}

}  // namespace
