// Running plug-in operations for a host: exceptions stay inside, values
// become JSON.
#include "mrcore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointF>

#include <stdexcept>

#include "hosttest.h"
#include "recordinghost.h"
#include "taskrunner.h"

namespace {

// An algorithm whose operations fail the way a faulty plug-in could.
class FaultyAlgo : public IAlgo {
 public:
  enum Mode { kReturnTrue, kReturnFalse, kThrowStd, kThrowOther };
  explicit FaultyAlgo(Mode m) : mode_(m) {}
  bool Exec(IDetectorTask* task, IDetectorAlgorithm* alg) override {
    // The result and the task record are written before act() runs, so a throwing mode leaves
    // partial output behind for the runner to cope with.
    alg->setResult(QStringLiteral("angle"), 1.5);
    task->getTaskRecord()->taskData = QVariantMap{{QStringLiteral("model_cali"), true}};
    return act();
  }
  bool declareParams(void*, IDetectorAlgorithm*) override { return act(); }

 private:
  // Shared by Exec and declareParams, so one mode drives both operations and each test row can
  // check runExec and declareInto on the same algorithm.
  bool act() {
    switch (mode_) {
      case kReturnTrue: return true;
      case kReturnFalse: return false;
      case kThrowStd: throw std::runtime_error("matrix too small");
      // An int does not derive from std::exception, so only a catch-all handler stops it, and
      // there is no message to pass on; the test therefore expects "unknown exception".
      case kThrowOther: throw 7;
    }
    // Reached only with a value outside the enum; it keeps every path returning a bool.
    return false;
  }
  Mode mode_;
};

TEST(TaskRunner, ExecOutcomesAndExceptions) {
  struct Case {
    // ok and threw are separate because a plain false and an exception both give ok == false, and
    // only threw tells them apart.
    FaultyAlgo::Mode mode;
    bool ok;
    bool threw;
    const char* failure;
  };
  const Case cases[] = {
      {FaultyAlgo::kReturnTrue, true, false, ""},
      {FaultyAlgo::kReturnFalse, false, false, ""},
      {FaultyAlgo::kThrowStd, false, true, "the plug-in failed during the run: matrix too small"},
      {FaultyAlgo::kThrowOther, false, true, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FaultyAlgo algo(c.mode);
    RecordingAlgorithm alg;
    RecordingTask task;
    alg.setResult(QStringLiteral("stale"), 1);  // from an earlier run
    const RunOutcome o = runExec(algo, task, alg);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.threw, c.threw);
    EXPECT_TRUE(o.failure.contains(QString::fromLatin1(c.failure))) << o.failure.toStdString();
    EXPECT_GE(o.elapsedMs, 0.0);
    // Only "angle" may remain: the stale key has to be cleared before Exec is called, and what
    // Exec set before it threw has to be kept.
    EXPECT_EQ(alg.resultKeys(), QStringList{QStringLiteral("angle")});

    QString err;
    // Success here depends on the absence of an exception, not on the value declareParams returns:
    // with kReturnFalse, declareInto still gives true and leaves err empty.
    EXPECT_EQ(declareInto(algo, alg, &err), !c.threw);
    EXPECT_EQ(err.isEmpty(), !c.threw);
  }
}

TEST(TaskRunner, ValuesAsJson) {
  ZQ_DETECTOR_ROI_DATA region;
  DetectorRoiShape shape;
  shape.kind = 1;
  shape.values = {400, 300, -200, 100};
  // One group holding one shape, which is why the check below takes at(0) twice, first for the
  // group and then for the shape.
  region.shapeGroups.append(QList<DetectorRoiShape>{shape});
  QVariantMap nested{{QStringLiteral("model_cali"), true},
                     {QStringLiteral("inner"), QVariantMap{{QStringLiteral("n"), 3}}}};

  EXPECT_TRUE(variantToJson(QVariant()).isNull());
  EXPECT_EQ(variantToJson(QVariant(2)), QJsonValue(2));
  EXPECT_EQ(variantToJson(QVariant(0.25)), QJsonValue(0.25));
  EXPECT_EQ(variantToJson(QVariant(true)), QJsonValue(true));
  EXPECT_EQ(variantToJson(QStringLiteral("no obj; /90")), QJsonValue(QStringLiteral("no obj; /90")));
  EXPECT_EQ(variantToJson(QPointF(812.5, 604)), QJsonValue(QJsonArray{812.5, 604}));
  // An image is reduced to its dimensions; no pixels go into the JSON. A null image, next, becomes
  // JSON null and not an object of 0 by 0.
  EXPECT_EQ(variantToJson(QImage(8, 6, QImage::Format_RGB888)),
            QJsonValue(QJsonObject{{QStringLiteral("width"), 8}, {QStringLiteral("height"), 6}}));
  EXPECT_TRUE(variantToJson(QImage()).isNull());
  // The cv::Mat constructor takes rows before columns, so 3 and 4 land in "rows" and "cols", and
  // CV_32FC2 supplies the 2 channels.
  EXPECT_EQ(variantToJson(QVariant::fromValue(cv::Mat(3, 4, CV_32FC2))),
            QJsonValue(QJsonObject{{QStringLiteral("rows"), 3},
                                   {QStringLiteral("cols"), 4},
                                   {QStringLiteral("channels"), 2}}));
  const QJsonObject r = variantToJson(QVariant::fromValue(region)).toObject();
  EXPECT_EQ(r.value(QStringLiteral("shapeGroups")).toArray().at(0).toArray().at(0).toObject().value(
                QStringLiteral("values")),
            QJsonValue(QJsonArray{400, 300, -200, 100}));
  // The conversion must descend into maps within maps: "inner" has to arrive as an object of its
  // own, with n still the number 3.
  const QJsonObject n = variantToJson(nested).toObject();
  EXPECT_TRUE(n.value(QStringLiteral("model_cali")).toBool());
  EXPECT_EQ(n.value(QStringLiteral("inner")).toObject().value(QStringLiteral("n")), QJsonValue(3));

  // Declarations list key, type id and name, default and description.
  const std::vector<AlgoParamDecl> decls = {
      AlgoParamDecl(QStringLiteral("center"), ZQ_TYPE_POINTF, QVariant(), QStringLiteral("c"), -1, -1,
                    -1, false, false, true, QVariantMap()),
      AlgoParamDecl(QStringLiteral("odd"), 99, QVariant(1), QString(), -1, -1, -1, false, false,
                    true, QVariantMap())};
  const QJsonArray a = declarationsToJson(decls);
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a.at(0).toObject().value(QStringLiteral("typeName")), QJsonValue(QStringLiteral("POINTF")));
  // "center" was declared with an invalid QVariant as its default, which must show as null while
  // the key stays in use.
  EXPECT_TRUE(a.at(0).toObject().value(QStringLiteral("default")).isNull());
  EXPECT_TRUE(a.at(1).toObject().value(QStringLiteral("typeName")).isNull());  // outside the table
}

TEST(TaskRunner, TheResultImageGoesOnlyToARegularFileAndInFull) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  RecordingAlgorithm alg;
  QImage img(16, 12, QImage::Format_RGB888);
  img.fill(Qt::red);
  alg.setResult(QStringLiteral("image"), img);
  const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // The folder has a .png name, so its refusal comes from what the path is and not from an
  // unsupported extension.
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("folder.png")));
  const QString old = dir.filePath(QStringLiteral("old.png"));
  ASSERT_TRUE(hosttest::writeFile(old, QByteArray(100000, 'x')));  // longer than the image
  struct Case {
    QString path;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {fifo, false, "fifo.png: not a regular file"},  // must not wait for a reader
      {dir.filePath(QStringLiteral("folder.png")), false, "folder.png: not a regular file"},
      {QStringLiteral("/dev/null"), false, "/dev/null: not a regular file"},
      {dir.filePath(QStringLiteral("out.xyz")), false, "unsupported image format"},
      {dir.filePath(QStringLiteral("missing/out.png")), false, "cannot write image"},
      {old, true, ""},
  };
  // The rows share one alg, and the row that succeeds comes last, so five refused saves must leave
  // the result image in place for it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    QString err;
    EXPECT_EQ(saveResultImage(alg, c.path, &err), c.ok);
    EXPECT_TRUE(err.contains(QString::fromLatin1(c.reason))) << err.toStdString();
  }
  // The old, longer content is gone: the file holds exactly the image.
  const cv::Mat back = cv::imread(old.toStdString(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.size(), cv::Size(16, 12));
  // OpenCV reads pixels as blue, green, red, so Qt's red comes back as (0, 0, 255); swapped
  // channels would show up as (255, 0, 0).
  EXPECT_EQ(back.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 255));
  // A refused format must not leave an empty or partial file behind.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("out.xyz"))));
}

TEST(TaskRunner, TheTaskImageMustBeEightBitGreyOrColour) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    // The name is also the file name, and cv::imwrite picks the encoder by its extension. The
    // float image uses TIFF because PNG cannot store 32-bit floats.
    const char* name;
    cv::Mat image;
    bool ok;
  };
  const Case cases[] = {
      {"grey.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), true},
      {"colour.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), true},
      {"alpha.png", cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4)), true},
      {"deep.png", cv::Mat(4, 4, CV_16UC1, cv::Scalar(4000)), false},
      {"deepcolour.png", cv::Mat(4, 4, CV_16UC3, cv::Scalar(1, 2, 3)), false},
      {"float.tiff", cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5)), false},
  };
  // One definition serves all the rows, so only the image decides the outcome. In these rows that
  // is its depth: 8-bit passes with 1, 3 or 4 channels, while 16-bit and float are refused.
  TaskDefinition def;
  def.modelName = QStringLiteral("HUB12##b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QLatin1String(c.name));
    ASSERT_TRUE(cv::imwrite(path.toStdString(), c.image));
    RecordingTask task;
    QString err;
    EXPECT_EQ(prepareTask(def, path, &task, &err), c.ok);
    EXPECT_EQ(err.contains(QStringLiteral("unsupported image type")), !c.ok) << err.toStdString();
    // A refusal must leave the record without an image. The task is new in each row, so a
    // non-empty image can only come from this call.
    EXPECT_EQ(task.record().taskImage.empty(), !c.ok);
  }
}

}  // namespace
