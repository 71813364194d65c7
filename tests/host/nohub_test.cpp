// A car run whose hub search finds no hub (the fixture brighter than
// backgroundThresh allows) publishes "not inspected" with the plug-in's two
// warnings, neither of which says why; valve-host adds a line of its own that
// does, with or without --verbose, and only on such runs.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "hosttest.h"

namespace {

using hosttest::Output;

const char kNoHub[] =
    "no valve searched: the hub search found no hub: backgroundThresh or the fixture image's light";

TEST(NoHub, TheHostSaysWhyNoValveWasSearched) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const std::string car = hosttest::samplesDir() + "/car";
  // The car sample under light 40 grey levels brighter than its fixture
  // image: everything is foreground at backgroundThresh 15.
  const cv::Mat image = cv::imread(car + "/car.png", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(image.empty());
  cv::Mat bright;
  cv::add(image, cv::Scalar::all(40), bright);
  const std::string brightPath = d + "/bright.png";
  ASSERT_TRUE(cv::imwrite(brightPath, bright));

  const Output run = hosttest::run(hosttest::valveHost(), {"run", car + "/car.json", "--image", brightPath}, d);
  ASSERT_EQ(run.status, 0) << run.err.constData();
  const QJsonObject results = run.json()["results"].toObject();
  EXPECT_GE(results["angle"].toDouble(), 3610.0);
  EXPECT_EQ(results["error"].toInt(-1), 0);
  EXPECT_EQ(results["centerPoint"].toArray(), (QJsonArray{0, 0}));
  // The plug-in's lines letter for letter, then the host's.
  EXPECT_EQ(run.errLines(),
            (QStringList{QStringLiteral("plug-in warning: valve detection: center point is null, background is empty"),
                         QStringLiteral("plug-in warning: valve detection: some param is missing"),
                         QStringLiteral("valve-host: %1 (--verbose shows the hub search)").arg(kNoHub)}));

  const Output verbose =
      hosttest::run(hosttest::valveHost(), {"run", car + "/car.json", "--image", brightPath, "--verbose"}, d);
  ASSERT_EQ(verbose.status, 0) << verbose.err.constData();
  EXPECT_TRUE(verbose.errLines().contains(QStringLiteral("valve-host: %1 (the hub search line above)").arg(kNoHub)))
      << verbose.err.constData();

  // In a batch the line names its image, and a hub that is found gets none.
  const Output batch =
      hosttest::run(hosttest::valveHost(), {"batch", car + "/car.json", car + "/car.png", brightPath}, d);
  ASSERT_EQ(batch.status, 0) << batch.err.constData();
  EXPECT_EQ(batch.err.count(kNoHub), 1) << batch.err.constData();
  EXPECT_TRUE(batch.errLines().contains(QStringLiteral("valve-host: %1: %2 (--verbose shows the hub search)")
                                            .arg(QString::fromStdString(brightPath), kNoHub)))
      << batch.err.constData();
  const QStringList lines = batch.outLines();
  ASSERT_GE(lines.size(), 2);
  EXPECT_LT(QJsonDocument::fromJson(lines[0].toUtf8()).object()["results"].toObject()["angle"].toDouble(), 360.0);
}

}  // namespace
