// hubcut's checks of the points it is given, on generated hubs whose valve
// and spokes lie where their truth says: a spoke point on no spoke or off the
// image is refused, and the valve's centre is measured near a valve point
// clicked off it along the ring.
#include "mrcore.h"

#include <gtest/gtest.h>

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

struct Hub {
  cv::Point2d centre;
  double valveDis = 0, angle = 0;
  int spokes = 0;
};

// A hub made by hubgen into dir as NAME.png with its truth.
Hub generate(const std::string& dir, const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--out", dir, "--name", name, "--channels", "1", "--seed", "4"};
  args.insert(args.end(), extra.begin(), extra.end());
  const hosttest::Output out = hosttest::run(hosttest::hubgen(), args, dir);
  EXPECT_EQ(out.status, 0) << out.err.constData();
  const QJsonObject t =
      QJsonDocument::fromJson(hosttest::readFile(QString::fromStdString(dir + "/" + name + ".truth.json"))).object();
  Hub h;
  h.centre = {t["center"].toArray()[0].toDouble(), t["center"].toArray()[1].toDouble()};
  h.valveDis = t["valveDis"].toDouble();
  h.angle = t["angle"].toDouble();
  h.spokes = t["spokes"].toInt();
  return h;
}

// The point at radius r and direction deg about c, in whole pixels.
std::string pointAt(cv::Point2d c, double r, double deg) {
  const double a = deg * kPi / 180.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld,%ld", std::lround(c.x + r * std::cos(a)), std::lround(c.y - r * std::sin(a)));
  return buf;
}

std::string centreArg(const Hub& h) { return pointAt(h.centre, 0.0, 0.0); }

hosttest::Output hubcut(const std::string& dir, const std::string& image, const Hub& h, const std::string& valve,
                        const std::string& spoke, double spokeWidth) {
  char width[32];
  std::snprintf(width, sizeof width, "%g", spokeWidth);
  // Every case cuts into the same folder, over the files of the one before.
  return hosttest::run(hosttest::binDir() + "/hubcut",
                       {dir + "/" + image, "--center", centreArg(h), "--valve", valve, "--spoke", spoke,
                        "--spoke-width", width, "--valve-width", "10", "--out", dir + "/cut", "--force"},
                       dir);
}

TEST(HubcutPoints, SpokePointOnNoSpokeIsRefused) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  // Motorcycle hub: 5 spokes 12 pixels wide (0.05 x the hub radius), the
  // valve midway between two of them. Car hub: 5 spokes of 0.4 x the pitch
  // and windows of 0.6 x the pitch onto the fixture.
  const Hub moto = generate(d, "moto", {});
  const Hub car = generate(d, "car", {"--type", "car", "--size", "680x540"});
  const double motoWidth = 0.05 * 0.46 * 600, carWidth = 0.4 * 72.0 * kPi / 180.0 * car.valveDis;
  struct Case {
    const char* what;
    const Hub* hub;
    const char* image;
    double spokeWidth;
    double fromSpoke;       // degrees counter-clockwise from a spoke's centre line
    const char* spoke;      // an explicit point instead, when set
    const char* message;    // empty: accepted
  };
  const double motoW = motoWidth / moto.valveDis * 180.0 / kPi, carW = carWidth / car.valveDis * 180.0 / kPi;
  const Case cases[] = {
      {"moto: on the spoke's centre line", &moto, "moto.png", motoWidth, 0.0, nullptr, ""},
      {"moto: a third of its width off the centre line", &moto, "moto.png", motoWidth, 0.3 * motoW, nullptr, ""},
      {"moto: in the middle of a gap", &moto, "moto.png", motoWidth, -36.0, nullptr, "lies on no spoke"},
      {"moto: in a gap beside the spoke", &moto, "moto.png", motoWidth, -1.5 * motoW, nullptr, "lies on no spoke"},
      {"moto: just past the spoke's edge", &moto, "moto.png", motoWidth, 0.75 * motoW, nullptr, "lies on no spoke"},
      {"moto: left of the image", &moto, "moto.png", motoWidth, 0.0, "-3,250", "lies outside the image"},
      {"moto: below the image", &moto, "moto.png", motoWidth, 0.0, "400,600", "lies outside the image"},
      {"car: on the spoke", &car, "car.png", carWidth, 0.1 * carW, nullptr, ""},
      {"car: in a window", &car, "car.png", carWidth, -36.0, nullptr, "lies on no spoke"},
      {"car: off the image", &car, "car.png", carWidth, 0.0, "700,10", "lies outside the image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Hub& h = *c.hub;
    const double spokeDeg = h.angle - 180.0 / h.spokes + c.fromSpoke;  // the valve lies half a pitch past a spoke
    const std::string spoke = c.spoke != nullptr ? c.spoke : pointAt(h.centre, 0.9 * h.valveDis, spokeDeg);
    const hosttest::Output out =
        hubcut(d, c.image, h, pointAt(h.centre, h.valveDis, h.angle), spoke, std::round(c.spokeWidth));
    if (*c.message == '\0') {
      EXPECT_EQ(out.status, 0) << out.err.constData();
      EXPECT_FALSE(out.json().isEmpty());
      continue;
    }
    EXPECT_EQ(out.status, 2) << out.err.constData();
    EXPECT_NE(out.err.indexOf(c.message), -1) << out.err.constData();
    // The width it asks for is the one it checks: along the ring.
    if (std::string(c.message) == "lies on no spoke") {
      EXPECT_NE(out.err.indexOf("pixels wide along the ring (--spoke-width: the arc of the valve's circle a spoke "
                                "covers)"),
                -1)
          << out.err.constData();
    }
    EXPECT_TRUE(out.out.isEmpty());
  }
}

TEST(HubcutPoints, ValveCentreMeasuredNearAValvePointOffIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const Hub moto = generate(d, "moto", {"--size", "1200x900", "--angle", "200", "--noise", "4", "--blur", "3"});
  const Hub car = generate(d, "car", {"--type", "car", "--size", "680x540", "--angle", "200"});
  const QRegularExpression seen(
      "valve centre seen at \\((\\d+), (\\d+)\\), ([0-9.]+) degrees: ([0-9.]+) pixels (clockwise|counter-clockwise)");
  struct Case {
    const Hub* hub;
    const char* image;
    double offPx;  // the valve point clicked this far along the ring, counter-clockwise
  };
  const Case cases[] = {
      {&moto, "moto.png", 0.0},  {&moto, "moto.png", 4.0},  {&moto, "moto.png", -9.0},
      {&moto, "moto.png", 15.0}, {&car, "car.png", 0.0},    {&car, "car.png", 6.0},
      {&car, "car.png", -12.0},
  };
  for (const Case& c : cases) {
    const Hub& h = *c.hub;
    SCOPED_TRACE(std::string(c.image) + ", valve point off by " + std::to_string(c.offPx));
    const double clickedDeg = h.angle + c.offPx / h.valveDis * 180.0 / kPi;
    const double spokeDeg = h.angle - 180.0 / h.spokes;
    const double spokeWidth = c.hub == &moto ? 0.05 * 0.46 * 900 : 0.4 * 72.0 * kPi / 180.0 * h.valveDis;
    const hosttest::Output out = hubcut(d, c.image, h, pointAt(h.centre, h.valveDis, clickedDeg),
                                        pointAt(h.centre, 0.9 * h.valveDis, spokeDeg), std::round(spokeWidth));
    ASSERT_EQ(out.status, 0) << out.err.constData();
    const QRegularExpressionMatch m = seen.match(QString::fromUtf8(out.err));
    ASSERT_TRUE(m.hasMatch()) << out.err.constData();
    // The centre seen lies on the true valve within a pixel along the ring,
    // whatever the click.
    const double seenDeg = m.captured(3).toDouble();
    const double alongPx = std::remainder(seenDeg - h.angle, 360.0) * kPi / 180.0 * h.valveDis;
    EXPECT_LT(std::fabs(alongPx), 1.0) << out.err.constData();
    // Distance and side reported against the clicked point (whole pixels and
    // 0.1 degree of the click's own rounding aside).
    const double reported = m.captured(4).toDouble() * (m.captured(5) == "clockwise" ? 1.0 : -1.0);
    EXPECT_NEAR(reported, c.offPx, 1.2) << out.err.constData();
    // A click more than half a degree off draws the warning, with the point to
    // give instead.
    const bool far = std::fabs(c.offPx) / h.valveDis * 180.0 / kPi > 0.7;
    EXPECT_EQ(out.err.indexOf("warning: every published angle will be") != -1, far) << out.err.constData();
    if (far) {
      const QString give = "give --valve " + m.captured(1) + "," + m.captured(2);
      EXPECT_NE(QString::fromUtf8(out.err).indexOf(give), -1) << out.err.constData();
    }
  }
}

}  // namespace
