// The synthetic hub generator: its templates agree with the images it makes.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

#include "hosttest.h"

namespace {

// Polar strip sampled independently of the library: row i is radius
// rOut - i, column j the direction j / 10 degrees counter-clockwise.
cv::Mat strip(const cv::Mat& grey, cv::Point c, int rIn, int rOut) {
  // Both end radii are included, hence the + 1. The zero fill is what a sample falling outside the
  // image keeps.
  cv::Mat s(rOut - rIn + 1, 3600, CV_8UC1, cv::Scalar(0));
  for (int i = 0; i < s.rows; ++i) {
    const double r = rOut - i;
    for (int j = 0; j < 3600; ++j) {
      const double a = 6.283185307179586 / 3600 * j;
      // Takes the one pixel the point falls in, by truncation and without interpolation.
      // Truncation goes towards zero, so a coordinate of -0.5 becomes 0 and still counts as
      // inside. Image rows grow downwards, so y subtracts the sine to make columns run
      // counter-clockwise.
      const int x = static_cast<int>(static_cast<float>(c.x + r * static_cast<float>(std::cos(a))));
      const int y = static_cast<int>(static_cast<float>(c.y - r * static_cast<float>(std::sin(a))));
      if (x >= 0 && y >= 0 && x < grey.cols && y < grey.rows) s.at<uchar>(i, j) = grey.at<uchar>(y, x);
    }
  }
  return s;
}

// Column of the template's centre at its best match along the strip,
// across the seam.
int bestCentreColumn(const cv::Mat& s, const cv::Mat& templ) {
  cv::Mat ext;
  // Repeats the first templ.cols - 1 columns at the end, so that a window can start at each of the
  // 3600 columns and a feature lying across 0 degrees is seen whole. The result then has 3600
  // positions along the strip.
  cv::hconcat(s, s.colRange(0, templ.cols - 1), ext);
  cv::Mat res;
  cv::matchTemplate(ext, templ, res, cv::TM_CCOEFF_NORMED);
  cv::Point loc;
  cv::minMaxLoc(res, nullptr, nullptr, nullptr, &loc);
  // The match gives the window's left edge; half the width moves it to the centre, and the modulo
  // brings it back past the seam. A template 101 wide matched at 3580 has its centre at 3630,
  // which is column 30.
  return (loc.x + templ.cols / 2) % 3600;
}

// Shortest way round a circle of 3600 tenths of a degree: 3595 and 5 differ by 3590 directly but
// by 10 across the seam. Either argument may be negative, as the spoke column below can be.
int circularDistance(int a, int b) {
  const int d = std::abs(a - b) % 3600;
  return std::min(d, 3600 - d);
}

TEST(HubGen, TemplatesMatchTheGeneratedStripAtTheTrueColumns) {
  struct Case {
    const char* type;
    const char* angle;
    const char* spokes;
    const char* size;
    const char* shift;
  };
  const Case cases[] = {
      {"moto", "12.3", "5", "640x480", "0,0"},
      {"moto", "359.5", "6", "640x480", "0,0"},  // valve across the strip's seam
      {"moto", "200", "4", "640x480", "3,-2"},   // hub displaced from the calibrated centre
      {"car", "200", "5", "640x520", "0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.angle);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A fresh folder for each case, so files left by one case cannot satisfy the checks of the
    // next.
    const hosttest::Output gen = hosttest::run(
        hosttest::hubgen(),
        {"--out", dir.path().toStdString(), "--type", c.type, "--name", "img", "--angle", c.angle,
         "--spokes", c.spokes, "--size", c.size, "--shift", c.shift},
        dir.path().toStdString());
    ASSERT_EQ(gen.status, 0) << gen.err.constData();

    const QJsonObject task =
        QJsonDocument::fromJson(hosttest::readFile(dir.filePath(QStringLiteral("img.json")))).object();
    const QJsonObject truth =
        QJsonDocument::fromJson(hosttest::readFile(dir.filePath(QStringLiteral("img.truth.json")))).object();
    const QJsonObject params = task.value(QStringLiteral("params")).toObject();
    EXPECT_NEAR(truth.value(QStringLiteral("angle")).toDouble(), std::atof(c.angle), 1e-9);
    EXPECT_EQ(task.value(QStringLiteral("image")).toString(), QStringLiteral("img.png"));
    EXPECT_EQ(params.value(QStringLiteral("wheelType")).toInt(), std::string(c.type) == "car" ? 1 : 0);
    EXPECT_EQ(params.value(QStringLiteral("barNum")).toInt(), std::atoi(c.spokes));

    const float valveDis = static_cast<float>(params.value(QStringLiteral("valveDis")).toDouble());
    const float valveWidth = static_cast<float>(params.value(QStringLiteral("valveWidth")).toDouble());
    // Repeats the integer steps that fix the band's height, since the row counts are compared
    // exactly below. With valveWidth 20 and valveDis 200.5, J is 60, the radii run from 230 down
    // to 170 and the band has 61 rows.
    const int J = static_cast<int>(2.0f * valveWidth + 20.0f);
    const int rOut = static_cast<int>(valveDis + J / 2);
    const int rIn = static_cast<int>(valveDis - J / 2);
    const QJsonArray centre = truth.value(QStringLiteral("center")).toArray();
    // The strip is taken about the hub's true centre, not the calibrated one; in the shifted case
    // the two differ, and a strip about the wrong point would bend the ring.
    const cv::Point hub(static_cast<int>(std::lround(centre.at(0).toDouble())),
                        static_cast<int>(std::lround(centre.at(1).toDouble())));

    const cv::Mat image = cv::imread(dir.filePath(QStringLiteral("img.png")).toStdString(), cv::IMREAD_GRAYSCALE);
    // Read unchanged, so that the type checks below see the channels the file really has instead
    // of a conversion to grey.
    const cv::Mat valve = cv::imread(dir.filePath(QStringLiteral("img.valveTemplate.png")).toStdString(), cv::IMREAD_UNCHANGED);
    const cv::Mat bar = cv::imread(dir.filePath(QStringLiteral("img.barTemplate.png")).toStdString(), cv::IMREAD_UNCHANGED);
    const cv::Mat centreRoi = cv::imread(dir.filePath(QStringLiteral("img.centerRoi.png")).toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(valve.type(), CV_8UC1);
    ASSERT_EQ(bar.type(), CV_8UC1);
    EXPECT_EQ(valve.rows, rOut - rIn + 1);
    EXPECT_EQ(bar.rows, rOut - rIn + 1);

    // The strip has the templates' height, which leaves the match only the angle to slide along.
    const cv::Mat s = strip(image, hub, rIn, rOut);
    const int truthColumn = truth.value(QStringLiteral("valveColumn")).toInt();
    // Three columns are 0.3 degrees.
    EXPECT_LE(circularDistance(bestCentreColumn(s, valve), truthColumn), 3);
    // May fall below zero: valve column 123 with an offset of 360 gives -237, which
    // circularDistance treats as 3363.
    const int spokeColumn = truthColumn - params.value(QStringLiteral("withinOffset")).toInt();
    const int pitch = 3600 / std::atoi(c.spokes);
    // The best match may land on another spoke than the one beside the valve, so whole pitches are
    // taken out: with 5 spokes the pitch is 720 columns, and a match two spokes away, 1440
    // columns, counts as 0.
    EXPECT_LE(circularDistance(bestCentreColumn(s, bar), spokeColumn) % pitch, 3);

    // The centre template is cut centred on the calibrated centre.
    const QJsonArray calibrated = params.value(QStringLiteral("center")).toArray();
    cv::Mat res;
    // Searches the whole image, so the middle of the best match has to land on the hub where it
    // was drawn, shift included.
    cv::matchTemplate(image, centreRoi, res, cv::TM_CCOEFF_NORMED);
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, nullptr, nullptr, &loc);
    EXPECT_EQ(loc.x + centreRoi.cols / 2, hub.x);
    EXPECT_EQ(loc.y + centreRoi.rows / 2, hub.y);
    int dx = 0, dy = 0;
    ASSERT_EQ(std::sscanf(c.shift, "%d,%d", &dx, &dy), 2);
    // The calibrated centre is the hub's without the shift: for a shift of 3,-2, a hub at (323,
    // 238) must give (320, 240).
    EXPECT_EQ(calibrated.at(0).toDouble(), hub.x - dx);
    EXPECT_EQ(calibrated.at(1).toDouble(), hub.y - dy);

    if (std::string(c.type) == "car") {
      const cv::Mat bg = cv::imread(dir.filePath(QStringLiteral("img.background.png")).toStdString(), cv::IMREAD_UNCHANGED);
      EXPECT_EQ(bg.size(), image.size());
      EXPECT_EQ(params.value(QStringLiteral("background")).toString(), QStringLiteral("img.background.png"));
    }
  }
}

// Hubs generated into one folder keep their own templates: each task still
// gives its own hub's valve angle after the other hub was generated.
TEST(HubGen, HubsInOneFolderEachGiveTheirOwnResult) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string out = dir.path().toStdString();
  const std::vector<std::vector<std::string>> hubs = {
      {"--name", "a", "--seed", "1", "--angle", "123.4", "--size", "640x480"},
      {"--name", "c", "--type", "car", "--seed", "3", "--angle", "200", "--size", "800x600"},
  };
  // Both hubs are generated before either task is run. Running the first task before the second
  // hub exists would not show one hub's templates replacing the other's.
  for (const auto& h : hubs) {
    std::vector<std::string> args = {"--out", out};
    args.insert(args.end(), h.begin(), h.end());
    const hosttest::Output gen = hosttest::run(hosttest::hubgen(), args, out);
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
  }
  std::vector<hosttest::Process> runs;
  for (const char* name : {"a", "c"})
    runs.emplace_back(hosttest::valveHost(),
                      std::vector<std::string>{"run", dir.filePath(QLatin1String(name) + QStringLiteral(".json")).toStdString()},
                      out);
  const char* names[] = {"a", "c"};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const hosttest::Output o = runs[i].finish();
    ASSERT_EQ(o.status, 0) << o.err.constData();
    const QJsonObject r = o.json().value(QStringLiteral("results")).toObject();
    const double truth =
        QJsonDocument::fromJson(hosttest::readFile(dir.filePath(QLatin1String(names[i]) + QStringLiteral(".truth.json"))))
            .object()
            .value(QStringLiteral("angle"))
            .toDouble();
    // A missing error field reads as -1, so it fails here instead of passing as 0.
    EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 0);
    // Compared in tenths of a degree around the circle; less than 5 allows at most 0.4 degrees
    // after rounding.
    EXPECT_LT(circularDistance(static_cast<int>(std::lround(r.value(QStringLiteral("angle")).toDouble() * 10)),
                               static_cast<int>(std::lround(truth * 10))),
              5)
        << r.value(QStringLiteral("angle")).toDouble();
  }
}

// The run inspects no hub whose centre lies less than 100 pixels from the
// image's left or top edge or 200 from its right or bottom edge: hubgen
// refuses the sizes that put it there, naming the smallest that does not,
// and the hubs of those smallest sizes are inspected.
TEST(HubGen, BoltsTurnWithTheHubWhereAsked) {
  // The middle of a hub turned by 36 degrees, against the same hub unturned
  // turned back: alike only where what it holds turns with it. The default
  // holes stay where they are; --bolts holes and Y spokes turn.
  struct Case {
    std::vector<std::string> extra;
    // Whether the pattern in the middle follows the hub's angle; it selects which of the two
    // differences below must be small.
    bool turns;
  };
  const Case cases[] = {{{}, false}, {{"--bolts", "5"}, true}, {{"--bolts", "3", "--spoke-shape", "y"}, true}};
  for (const Case& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string d = dir.path().toStdString();
    // The angles differ by 36 degrees, half the 72 between five evenly spaced holes, so holes that
    // turn land midway between their old places. Noise is off, so that the differences come from
    // the pattern alone.
    for (const char* angle : {"100", "136"}) {
      std::vector<std::string> args = {"--out", d, "--name", std::string("a") + angle, "--angle", angle,
                                       "--noise", "0", "--channels", "1"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const hosttest::Output gen = hosttest::run(hosttest::hubgen(), args, d);
      ASSERT_EQ(gen.status, 0) << gen.err.constData();
    }
    const cv::Mat a = cv::imread(d + "/a100.png", cv::IMREAD_GRAYSCALE);
    const cv::Mat b = cv::imread(d + "/a136.png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // The boss (radius 0.22 x 276 pixels about (400, 300)) against b turned
    // back by 36 degrees.
    cv::Mat back;
    // A positive angle turns counter-clockwise in OpenCV, so -36 undoes the step from 100 to 136
    // degrees.
    cv::warpAffine(b, back, cv::getRotationMatrix2D(cv::Point2f(400.f, 300.f), -36.0, 1.0), b.size());
    // The mask's radius of 55 stays inside the boss's 60.7, keeping its rim and the spokes, which
    // turn in every case, out of the comparison.
    cv::Mat boss(a.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(boss, cv::Point(400, 300), 55, cv::Scalar(255), cv::FILLED);
    const double area = cv::countNonZero(boss);
    // Mean absolute grey difference for each pixel of the mask.
    const double unturned = cv::norm(a, b, cv::NORM_L1, boss) / area;
    const double turnedBack = cv::norm(a, back, cv::NORM_L1, boss) / area;
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[1]);
    if (c.turns) {
      // The margin of 3 grey levels leaves room for the interpolation of the turned image. The
      // second check is needed too: a plain boss with nothing in it would pass the first.
      EXPECT_LT(turnedBack, 3.0);
      EXPECT_GT(unturned, 10.0);
    } else {
      // No resampling lies between these two images, so the bound can be much tighter.
      EXPECT_LT(unturned, 0.5);
    }
  }
}

TEST(HubGen, RefusesSizesWhoseTaskWouldInspectNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string out = dir.path().toStdString();
  struct Refused {
    const char* size;
    const char* shift;
    const char* smallest;
  };
  // The expected sizes fit a centre at half the size, rounded down, plus the shift, with 200
  // pixels left beyond it. A height of 489 shifted by 45 puts it at 244 + 45 = 289 and leaves 200;
  // 488 would leave 199.
  const Refused refused[] = {
      {"400x300", "0,0", "use at least --size 400x399"},
      {"398x640", "0,0", "use at least --size 399x640"},
      {"400x400", "5,5", "use at least --size 409x409"},
      {"640x480", "0,45", "use at least --size 640x489"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.size) + " shifted " + r.shift);
    const hosttest::Output o = hosttest::run(
        hosttest::hubgen(), {"--out", out + "/refused", "--size", r.size, "--shift", r.shift}, out);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.startsWith(QByteArray("hubgen: --size ") + r.size + " puts the hub centre at ("))
        << o.err.constData();
    EXPECT_TRUE(o.err.contains(r.smallest)) << o.err.constData();
  }
  // A refusal must come before the output folder is created.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("refused"))));

  // Sizes named by the messages above, now asked for: this checks the limit from its accepted
  // side.
  const std::vector<std::vector<std::string>> smallest = {{"--size", "400x399"},
                                                          {"--size", "409x409", "--shift", "5,5"}};
  std::vector<hosttest::Process> runs;
  for (size_t i = 0; i < smallest.size(); ++i) {
    const std::string name = "s" + std::to_string(i);
    std::vector<std::string> args = {"--out", out, "--name", name};
    args.insert(args.end(), smallest[i].begin(), smallest[i].end());
    const hosttest::Output gen = hosttest::run(hosttest::hubgen(), args, out);
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
    runs.emplace_back(hosttest::valveHost(), std::vector<std::string>{"run", out + "/" + name + ".json"}, out);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(smallest[i][1]);
    const hosttest::Output o = runs[i].finish();
    ASSERT_EQ(o.status, 0) << o.err.constData();
    const QJsonObject r = o.json().value(QStringLiteral("results")).toObject();
    EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 0);
    // No angle was passed, so 1234 is the generator's default of 123.4 degrees, in tenths.
    EXPECT_LT(circularDistance(static_cast<int>(std::lround(r.value(QStringLiteral("angle")).toDouble() * 10)), 1234),
              5)
        << r.value(QStringLiteral("angle")).toDouble();
  }
}

TEST(HubGen, RefusesBadOptions) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Some entries are refused only as a combination: Y spokes are accepted above without the car
  // type, and 640x480 is too small just for a car, which passes at 640x520.
  const std::vector<std::vector<std::string>> bad = {
      {"--spokes", "0"}, {"--angle", "abc"}, {"--size", "10x10"}, {"--type", "truck"}, {"--bogus", "1"},
      {"--type", "car", "--size", "640x480"}, {"--shift", "nan,0"}, {"--blur", "100001"},
      // A threshold its own task could not be run with.
      {"--score-th", "150"}, {"--score-th", "-1"},
      {"--spoke-shape", "x"}, {"--bolts", "37"}, {"--type", "car", "--spoke-shape", "y"}};
  std::vector<hosttest::Process> procs;
  procs.reserve(bad.size());
  for (const auto& extra : bad) {
    std::vector<std::string> args = {"--out", dir.path().toStdString()};
    args.insert(args.end(), extra.begin(), extra.end());
    procs.emplace_back(hosttest::hubgen(), args, dir.path().toStdString());
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    const hosttest::Output o = procs[i].finish();
    // The label is only the option's name, so the two --score-th entries read alike in a failure.
    // Status 2 with the program's own prefix tells a refusal from a crash.
    EXPECT_EQ(o.status, 2) << bad[i][0];
    EXPECT_TRUE(o.err.startsWith("hubgen: ")) << o.err.constData();
  }
}

}  // namespace
