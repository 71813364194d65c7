// valve-host end to end: commands, task files and exit statuses.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <iterator>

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
  if (j.value(QStringLiteral("ok")).toBool()) {
    // A completed run publishes its image, which --out-image writes.
    EXPECT_FALSE(cv::imread(file("out.png")).empty());
    EXPECT_EQ(j.value(QStringLiteral("results")).toObject().value(QStringLiteral("imageName")).toString(),
              dir_->filePath(QStringLiteral("hub.png")));
  }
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

}  // namespace
