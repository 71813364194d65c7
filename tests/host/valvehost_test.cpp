// valve-host end to end: commands, task files and exit statuses.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;

class ValveHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    ASSERT_TRUE(dir_->isValid());
    const Output gen = hosttest::run(hosttest::hubgen(),
                                     {"--out", dir_->path().toStdString(), "--name", "hub", "--size",
                                      "640x480", "--angle", "123.4", "--noise", "1"},
                                     dir_->path().toStdString());
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
    base_ = new QJsonObject(
        QJsonDocument::fromJson(hosttest::readFile(dir_->filePath(QStringLiteral("hub.json")))).object());
    ASSERT_FALSE(base_->isEmpty());
  }
  static void TearDownTestSuite() {
    delete base_;
    delete dir_;
  }

  static std::string file(const char* name) { return dir_->filePath(QString::fromLatin1(name)).toStdString(); }

  // Writes a variant of the generated task; edit changes the JSON object.
  template <typename Edit>
  static std::string task(const char* name, Edit edit) {
    QJsonObject t = *base_;
    edit(t);
    EXPECT_TRUE(hosttest::writeFile(QString::fromStdString(file(name)), QJsonDocument(t).toJson()));
    return file(name);
  }
  static void setParam(QJsonObject& t, const char* key, const QJsonValue& v) {
    QJsonObject p = t.value(QStringLiteral("params")).toObject();
    p.insert(QString::fromLatin1(key), v);
    t.insert(QStringLiteral("params"), p);
  }

  static Output host(std::vector<std::string> args) {
    return hosttest::run(hosttest::valveHost(), args, dir_->path().toStdString());
  }

  // A completed run: exit 0 exactly when the plug-in's run returned true.
  static void expectRunContract(const Output& o) {
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.status << " " << o.err.constData();
    const QJsonObject j = o.json();
    ASSERT_TRUE(j.value(QStringLiteral("ok")).isBool()) << o.out.constData();
    EXPECT_EQ(j.value(QStringLiteral("ok")).toBool(), o.status == 0);
    EXPECT_TRUE(j.value(QStringLiteral("results")).isObject());
    EXPECT_TRUE(j.value(QStringLiteral("taskData")).isObject());
    EXPECT_GE(j.value(QStringLiteral("elapsedMs")).toDouble(-1), 0.0);
  }

  static QTemporaryDir* dir_;
  static QJsonObject* base_;
};

QTemporaryDir* ValveHost::dir_ = nullptr;
QJsonObject* ValveHost::base_ = nullptr;

TEST_F(ValveHost, ParamsListsTheDeclarationsWithTypeNames) {
  const Output o = host({"params", "--plugin", hosttest::pluginPath()});
  ASSERT_EQ(o.status, 0) << o.err.constData();
  const QJsonObject j = o.json();
  const QJsonArray inputs = j.value(QStringLiteral("inputs")).toArray();
  const QJsonArray outputs = j.value(QStringLiteral("outputs")).toArray();
  ASSERT_EQ(inputs.size(), 23);
  ASSERT_EQ(outputs.size(), 5);
  const QJsonObject scoreTh = inputs.at(2).toObject();
  EXPECT_EQ(scoreTh.value(QStringLiteral("key")).toString(), QStringLiteral("scoreTh"));
  EXPECT_EQ(scoreTh.value(QStringLiteral("typeId")).toInt(), 3);
  EXPECT_EQ(scoreTh.value(QStringLiteral("typeName")).toString(), QStringLiteral("DOUBLE"));
  EXPECT_EQ(scoreTh.value(QStringLiteral("default")).toDouble(), 90.0);
  EXPECT_EQ(scoreTh.value(QStringLiteral("description")).toString(),
            QString::fromUtf8("相似度评价阈值，在0~100之间"));
  const QJsonObject roi = inputs.at(8).toObject();
  EXPECT_EQ(roi.value(QStringLiteral("typeName")).toString(), QStringLiteral("ROI"));
  EXPECT_TRUE(roi.value(QStringLiteral("default")).isNull());
  EXPECT_EQ(outputs.at(0).toObject().value(QStringLiteral("typeName")).toString(), QStringLiteral("IMAGE"));

  // Found next to the executable without --plugin.
  const Output implicit = host({"params"});
  EXPECT_EQ(implicit.status, 0) << implicit.err.constData();
  EXPECT_EQ(implicit.out, o.out);
}

TEST_F(ValveHost, RunPrintsOneJsonObjectWhateverExecReturns) {
  const std::string t = task("good.json", [](QJsonObject&) {});
  const Output o = host({"run", t, "--set", "scoreTh=80", "--out-image", file("out.png")});
  expectRunContract(o);
  const QJsonObject j = o.json();
  ASSERT_TRUE(j.value(QStringLiteral("ok")).toBool()) << o.err.constData();
  // A completed run publishes its image, which --out-image writes.
  EXPECT_EQ(cv::imread(file("out.png")).size(), cv::Size(640, 480));
  const QJsonObject results = j.value(QStringLiteral("results")).toObject();
  EXPECT_EQ(results.value(QStringLiteral("imageName")).toString(), dir_->filePath(QStringLiteral("hub.png")));
  // The --set value overrides the task file's 85.
  EXPECT_EQ(results.value(QStringLiteral("resultTip")).toString(), QStringLiteral("/80"));
  // A float weight matrix from a storage file is accepted.
  cv::Mat w(4, 4, CV_32FC1, cv::Scalar(0.5));
  {
    cv::FileStorage fs(file("weight.yml"), cv::FileStorage::WRITE);
    fs << "mat" << w;
  }
  const std::string withWeights = task("weights.json", [](QJsonObject& j) {
    setParam(j, "weightMat", QStringLiteral("weight.yml"));
  });
  expectRunContract(host({"run", withWeights}));
}

TEST_F(ValveHost, BadInputsExitWithStatusTwoAndOneLineNamingTheProblem) {
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(file("broken.json")), "{\"params\": {"));
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(file("empty.yml")), "%YAML:1.0\nn: 1\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expect1;
    std::string expect2;
  };
  const Case cases[] = {
      {"missing image",
       {"run", task("t1.json", [](QJsonObject& j) { j.insert(QStringLiteral("image"), QStringLiteral("nope.png")); })},
       "nope.png", "no such image file"},
      {"no image named",
       {"run", task("t2.json", [](QJsonObject& j) { j.remove(QStringLiteral("image")); })},
       "t2.json", "no image"},
      {"wrong value kind",
       {"run", task("t3.json", [](QJsonObject& j) { setParam(j, "barNum", QStringLiteral("five")); })},
       "t3.json", "parameter \"barNum\" (INT): expected an integer, got a string"},
      {"unknown key",
       {"run", task("t4.json", [](QJsonObject& j) { setParam(j, "valveDistance", 3); })},
       "t4.json", "unknown parameter \"valveDistance\""},
      {"storage file without matrix",
       {"run", task("t5.json", [](QJsonObject& j) { setParam(j, "weightMat", QStringLiteral("empty.yml")); })},
       "empty.yml", "holds no matrix"},
      {"point of one value",
       {"run", task("t6.json", [](QJsonObject& j) { setParam(j, "center", QJsonArray{1}); })},
       "t6.json", "expected a point [x, y]"},
      {"unknown top-level key",
       {"run", task("t7.json", [](QJsonObject& j) { j.insert(QStringLiteral("parms"), QJsonObject()); })},
       "t7.json", "unknown key \"parms\""},
      {"broken JSON", {"run", file("broken.json")}, "broken.json", "not valid JSON"},
      {"missing task file", {"run", file("absent.json")}, "absent.json", "cannot open task file"},
      {"--image missing", {"run", task("good.json", [](QJsonObject&) {}), "--image", file("absent.png")}, "absent.png",
       "no such image file"},
      {"--set bad value", {"run", file("good.json"), "--set", "scoreTh=high"}, "scoreTh=high",
       "expected a number"},
      {"--set unknown key", {"run", file("good.json"), "--set", "colour=1"}, "colour=1",
       "unknown parameter"},
      {"plug-in not found", {"run", file("good.json"), "--plugin", file("absent.so")}, "absent.so",
       "cannot load plug-in"},
      {"no command", {}, "no command", ""},
      {"unknown command", {"go"}, "unknown command 'go'", ""},
      {"run without task", {"run"}, "exactly one task file", ""},
      {"unknown option", {"params", "--fast"}, "unknown option --fast", ""},
      {"option without value", {"run", file("good.json"), "--set"}, "--set needs a value", ""},
      {"batch without images", {"batch", file("good.json")}, "at least one image", ""},
  };
  // Started together: each run loads the plug-in.
  std::vector<hosttest::Process> procs;
  procs.reserve(std::size(cases));
  for (const Case& c : cases) procs.emplace_back(hosttest::valveHost(), c.args, dir_->path().toStdString());
  for (size_t i = 0; i < procs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Output o = procs[i].finish();
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
    const QStringList lines = o.errLines();
    ASSERT_EQ(lines.size(), 1) << o.err.constData();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("valve-host: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromStdString(c.expect1))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromStdString(c.expect2))) << lines[0].toStdString();
  }
  const Output help = host({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("valve-host run TASK.json"));
}

TEST_F(ValveHost, BatchPrintsOneLinePerImageAndASummary) {
  const std::string t = task("batch.json", [](QJsonObject&) {});
  const Output o = host({"batch", t, file("hub.png"), file("hub.png"), "--out-dir", file("annotated")});
  ASSERT_TRUE(o.status == 0 || o.status == 1) << o.err.constData();
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), 2) << o.out.constData();
  bool allOk = true;
  for (const QString& l : lines) {
    const QJsonObject j = QJsonDocument::fromJson(l.toUtf8()).object();
    EXPECT_EQ(j.value(QStringLiteral("image")).toString(), dir_->filePath(QStringLiteral("hub.png")));
    ASSERT_TRUE(j.value(QStringLiteral("ok")).isBool());
    allOk = allOk && j.value(QStringLiteral("ok")).toBool();
    if (j.value(QStringLiteral("ok")).toBool()) {
      EXPECT_TRUE(j.contains(QStringLiteral("outImage")));
    }
  }
  EXPECT_EQ(o.status, allOk ? 0 : 1);
  ASSERT_FALSE(o.errLines().isEmpty());
  EXPECT_TRUE(o.errLines().last().startsWith(QStringLiteral("batch: 2 images, ")))
      << o.err.constData();

  // An unreadable image is reported on its own line and makes the status 2.
  const Output bad = host({"batch", t, file("absent.png"), file("hub.png")});
  EXPECT_EQ(bad.status, 2);
  ASSERT_EQ(bad.outLines().size(), 2);
  const QJsonObject first = QJsonDocument::fromJson(bad.outLines()[0].toUtf8()).object();
  EXPECT_FALSE(first.value(QStringLiteral("ok")).toBool(true));
  EXPECT_TRUE(first.value(QStringLiteral("error")).toString().contains(QStringLiteral("absent.png")));
  EXPECT_TRUE(bad.errLines().last().contains(QStringLiteral("batch: 2 images, ")));
}

TEST_F(ValveHost, AnExceptionFromThePluginIsReportedWithStatusTwo) {
  const std::string t = task("throwing.json", [](QJsonObject& j) { j.remove(QStringLiteral("params")); });
  const std::string image = dir_->filePath(QStringLiteral("hub.png")).toStdString();
  const Output run = host({"run", t, "--plugin", hosttest::throwingPluginPath()});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
  ASSERT_EQ(run.errLines().size(), 1) << run.err.constData();
  EXPECT_TRUE(run.errLines()[0].contains(QString::fromStdString(image)));
  EXPECT_TRUE(run.errLines()[0].contains(QStringLiteral("the plug-in failed during the run: matrix too small")));

  const Output batch = host({"batch", t, image, "--plugin", hosttest::throwingPluginPath()});
  EXPECT_EQ(batch.status, 2);
  ASSERT_EQ(batch.outLines().size(), 1);
  const QJsonObject line = QJsonDocument::fromJson(batch.outLines()[0].toUtf8()).object();
  EXPECT_FALSE(line.value(QStringLiteral("ok")).toBool(true));
  EXPECT_TRUE(line.value(QStringLiteral("error")).toString().contains(QStringLiteral("matrix too small")));
  EXPECT_TRUE(batch.errLines().last().startsWith(QStringLiteral("batch: 1 images, 1 failed")));
}

// --- The committed samples ---------------------------------------------------

QJsonObject readJson(const QString& path) {
  return QJsonDocument::fromJson(hosttest::readFile(path)).object();
}

QString samplePath(const char* relative) {
  return QString::fromStdString(hosttest::samplesDir()) + QLatin1Char('/') + QLatin1String(relative);
}

// Circular difference of two angles in degrees.
double angleError(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// Image point of the valve: the truth centre plus valveDis along the truth
// angle, counter-clockwise as the image is seen.
cv::Point2d truthValvePoint(const QJsonObject& truth) {
  const QJsonArray c = truth.value(QStringLiteral("center")).toArray();
  const double a = truth.value(QStringLiteral("angle")).toDouble() * 3.14159265358979323846 / 180.0;
  const double r = truth.value(QStringLiteral("valveDis")).toDouble();
  return {c.at(0).toDouble() + r * std::cos(a), c.at(1).toDouble() - r * std::sin(a)};
}

TEST(ValveHostSamples, RunOnTheCommittedSamplesPrintsTheTruthAngle) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  struct Case {
    const char* task;
    const char* truth;
    bool angleKnown;  // car hubs need the pattern matcher for their valve
  };
  const Case cases[] = {
      {"moto/hub.json", "moto/hub.truth.json", true},
      {"moto/hub-b.json", "moto/hub-b.truth.json", true},  // displaced, grey, lighting gradient
      {"car/car.json", "car/car.truth.json", false},
  };
  std::vector<hosttest::Process> procs;
  for (size_t i = 0; i < std::size(cases); ++i)
    procs.emplace_back(hosttest::valveHost(),
                       std::vector<std::string>{"run", samplePath(cases[i].task).toStdString(),
                                                "--out-image",
                                                out.filePath(QString::number(i) + ".png").toStdString()},
                       out.path().toStdString());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.task);
    const Output o = procs[i].finish();
    ASSERT_EQ(o.status, 0) << o.err.constData();
    const QJsonObject j = o.json();
    const QJsonObject task = readJson(samplePath(c.task));
    const QJsonObject truth = readJson(samplePath(c.truth));
    ASSERT_FALSE(truth.isEmpty());
    EXPECT_TRUE(j.value(QStringLiteral("ok")).toBool());
    const QJsonObject r = j.value(QStringLiteral("results")).toObject();
    for (const char* key : {"image", "score", "angle", "error", "centerPoint", "resultTip", "imageName"})
      EXPECT_TRUE(r.contains(QLatin1String(key))) << key;
    EXPECT_TRUE(j.value(QStringLiteral("taskData")).toObject().value(QStringLiteral("model_cali")).toBool());

    // The centre found by the run is the true one, truncated to whole pixels.
    const QJsonArray centre = r.value(QStringLiteral("centerPoint")).toArray();
    const QJsonArray truthCentre = truth.value(QStringLiteral("center")).toArray();
    ASSERT_EQ(centre.size(), 2);
    EXPECT_LE(std::fabs(centre.at(0).toDouble() - truthCentre.at(0).toDouble()), 1.0);
    EXPECT_LE(std::fabs(centre.at(1).toDouble() - truthCentre.at(1).toDouble()), 1.0);
    const QString scoreTh = QString::number(
        task.value(QStringLiteral("params")).toObject().value(QStringLiteral("scoreTh")).toDouble());
    if (c.angleKnown) {
      const double angle = r.value(QStringLiteral("angle")).toDouble();
      EXPECT_LT(angleError(angle, truth.value(QStringLiteral("angle")).toDouble()), 0.5) << angle;
      EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 0);
      EXPECT_GE(r.value(QStringLiteral("score")).toDouble(), scoreTh.toDouble() / 100.0);
      EXPECT_EQ(r.value(QStringLiteral("resultTip")).toString(), QLatin1Char('/') + scoreTh);
    }
    EXPECT_EQ(r.value(QStringLiteral("imageName")).toString(),
              QFileInfo(samplePath(c.task)).absolutePath() + QLatin1Char('/') +
                  task.value(QStringLiteral("image")).toString());

    // The published overlay is written at the task image's size.
    const cv::Mat taskImage = cv::imread(
        r.value(QStringLiteral("imageName")).toString().toStdString(), cv::IMREAD_UNCHANGED);
    const cv::Mat overlay =
        cv::imread(out.filePath(QString::number(i) + ".png").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(overlay.empty());
    EXPECT_EQ(overlay.size(), taskImage.size());
    EXPECT_EQ(overlay.channels(), 3);
  }
}

TEST(ValveHostSamples, BatchWithTheBatchTestVariablesLogsOneLinePerImage) {
  // An image set laid out as the annotation rule expects: images under
  // HUB12/, annotations under HUB12-out/ (the model's base name plus "-out").
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir root(dir.path());
  ASSERT_TRUE(root.mkpath(QStringLiteral("HUB12")));
  ASSERT_TRUE(root.mkpath(QStringLiteral("HUB12-out")));
  ASSERT_TRUE(root.mkpath(QStringLiteral("logs")));
  for (const char* f : {"centerRoi.png", "barTemplate.png", "valveTemplate.png"})
    ASSERT_TRUE(QFile::copy(samplePath("moto/") + QLatin1String(f), root.filePath(QLatin1String(f))));

  struct Image {
    const char* name;
    const char* sample;
    const char* truth;
    double annotationShift;  // annotation moved right by this much; <0: no annotation file
    const char* result;
  };
  const Image images[] = {
      {"a001.png", "moto/hub.png", "moto/hub.truth.json", 0, "result:1"},
      {"a002.png", "moto/hub-b.png", "moto/hub-b.truth.json", 150, "result:0"},
      {"a003.png", "moto/hub.png", "moto/hub.truth.json", -1, "result:0"},  // annotation (0, 0)
  };
  std::vector<std::string> args = {"batch", root.filePath(QStringLiteral("task.json")).toStdString()};
  for (const Image& im : images) {
    const QString image = root.filePath(QStringLiteral("HUB12/") + QLatin1String(im.name));
    ASSERT_TRUE(QFile::copy(samplePath(im.sample), image));
    args.push_back(image.toStdString());
    if (im.annotationShift < 0) continue;
    const cv::Point2d v = truthValvePoint(readJson(samplePath(im.truth)));
    const int x = static_cast<int>(v.x + im.annotationShift), y = static_cast<int>(v.y);
    const QString xml = root.filePath(QStringLiteral("HUB12-out/") + QLatin1String(im.name))
                            .replace(QStringLiteral(".png"), QStringLiteral(".xml"));
    cv::FileStorage fs(xml.toStdString(), cv::FileStorage::WRITE);
    fs << "region0" << "{" << "id" << 1 << "points"
       << std::vector<cv::Point>{{x - 5, y - 5}, {x + 5, y + 5}} << "}";
  }

  QJsonObject task = readJson(samplePath("moto/hub.json"));
  task.insert(QStringLiteral("variables"),
              QJsonObject{{QStringLiteral("station"), 1},
                          {QStringLiteral("wf_batch_test"), true},
                          {QStringLiteral("folderBase"), root.filePath(QStringLiteral("logs"))},
                          {QStringLiteral("fileName"), QStringLiteral("batch.log")}});
  ASSERT_TRUE(hosttest::writeFile(root.filePath(QStringLiteral("task.json")), QJsonDocument(task).toJson()));

  const Output o = hosttest::run(hosttest::valveHost(), args, dir.path().toStdString());
  ASSERT_EQ(o.status, 0) << o.err.constData();
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), static_cast<int>(std::size(images))) << o.out.constData();
  for (const QString& l : lines) {
    const QJsonObject j = QJsonDocument::fromJson(l.toUtf8()).object();
    EXPECT_TRUE(j.value(QStringLiteral("ok")).toBool()) << l.toStdString();
    EXPECT_EQ(j.value(QStringLiteral("results")).toObject().value(QStringLiteral("error")).toInt(-1), 0);
  }
  EXPECT_TRUE(o.errLines().last().startsWith(QStringLiteral("batch: 3 images, 0 failed, median ")))
      << o.err.constData();

  const QByteArray log = hosttest::readFile(root.filePath(QStringLiteral("logs/batch.log")));
  const QList<QByteArray> entries = log.split('\n');
  ASSERT_EQ(entries.size(), static_cast<int>(std::size(images)) + 1) << log.constData();
  EXPECT_TRUE(entries.last().isEmpty());  // the log ends with its last line
  const QRegularExpression format(QStringLiteral(
      "^time:\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d \\d{3}, model:HUB12##b, (result:[01]), file:(.*)\r$"));
  for (size_t i = 0; i < std::size(images); ++i) {
    SCOPED_TRACE(images[i].name);
    const QRegularExpressionMatch m = format.match(QString::fromLocal8Bit(entries[static_cast<int>(i)]));
    ASSERT_TRUE(m.hasMatch()) << entries[static_cast<int>(i)].constData();
    EXPECT_EQ(m.captured(1), QLatin1String(images[i].result));
    EXPECT_EQ(m.captured(2), root.filePath(QStringLiteral("HUB12/") + QLatin1String(images[i].name)));
  }
}

}  // namespace
