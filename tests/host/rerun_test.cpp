// valve-host: each image of a batch gives what a run of it alone gives, in
// a process of its own, however often it is given.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;

QJsonObject resultsOf(const QString& line) {
  return QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("results")).toObject();
}

// A car hub whose circle fit is borderline (its centre moved by 1 to 3
// pixels with other sample draws) and the motorcycle sample.
TEST(ValveHostRerun, BatchImagesGiveTheResultOfASeparateRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const Output gen = hosttest::run(hosttest::hubgen(),
                                   {"--out", d, "--name", "car", "--type", "car", "--size", "640x500", "--spokes",
                                    "8", "--angle", "33.9", "--shift", "16,3", "--noise", "8", "--seed", "69"},
                                   d);
  ASSERT_EQ(gen.status, 0) << gen.err.constData();
  const std::string moto = hosttest::samplesDir() + "/moto/";
  struct Case {
    std::string task, image;
  };
  const Case cases[] = {{d + "/car.json", d + "/car.png"}, {moto + "hub.json", moto + "hub.png"}};
  // The runs alone and the batches side by side, each in a process of its own.
  std::vector<hosttest::Process> alone, batches;
  alone.reserve(2);
  batches.reserve(2);
  for (const Case& c : cases) {
    alone.emplace_back(hosttest::valveHost(), std::vector<std::string>{"run", c.task, "--image", c.image}, d);
    batches.emplace_back(hosttest::valveHost(),
                         std::vector<std::string>{"batch", c.task, c.image, c.image, c.image, c.image}, d);
  }
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(cases[k].image);
    const Output single = alone[k].finish();
    const Output batch = batches[k].finish();
    ASSERT_EQ(single.status, 0) << single.err.constData();
    const QJsonObject first = single.json().value(QStringLiteral("results")).toObject();
    ASSERT_EQ(first.value(QStringLiteral("error")).toInt(-1), 0);
    ASSERT_EQ(batch.status, 0) << batch.err.constData();
    const QStringList lines = batch.outLines();
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < lines.size(); ++i)
      EXPECT_EQ(resultsOf(lines[i]), first) << "image " << i + 1 << ": " << lines[i].toStdString() << "\nalone: "
                                            << QJsonDocument(first).toJson(QJsonDocument::Compact).toStdString();
  }
}

}  // namespace
