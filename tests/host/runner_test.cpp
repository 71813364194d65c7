// Running plug-in operations for a host: exceptions stay inside, values
// become JSON.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointF>

#include <stdexcept>

#include "recordinghost.h"
#include "taskrunner.h"

namespace {

// An algorithm whose operations fail the way a faulty plug-in could.
class FaultyAlgo : public IAlgo {
 public:
  enum Mode { kReturnTrue, kReturnFalse, kThrowStd, kThrowOther };
  explicit FaultyAlgo(Mode m) : mode_(m) {}
  bool Exec(IDetectorTask* task, IDetectorAlgorithm* alg) override {
    alg->setResult(QStringLiteral("angle"), 1.5);
    task->getTaskRecord()->taskData = QVariantMap{{QStringLiteral("model_cali"), true}};
    return act();
  }
  bool declareParams(void*, IDetectorAlgorithm*) override { return act(); }

 private:
  bool act() {
    switch (mode_) {
      case kReturnTrue: return true;
      case kReturnFalse: return false;
      case kThrowStd: throw std::runtime_error("matrix too small");
      case kThrowOther: throw 7;
    }
    return false;
  }
  Mode mode_;
};

TEST(TaskRunner, ExecOutcomesAndExceptions) {
  struct Case {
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
    EXPECT_EQ(alg.resultKeys(), QStringList{QStringLiteral("angle")});

    QString err;
    EXPECT_EQ(declareInto(algo, alg, &err), !c.threw);
    EXPECT_EQ(err.isEmpty(), !c.threw);
  }
}

TEST(TaskRunner, ValuesAsJson) {
  ZQ_DETECTOR_ROI_DATA region;
  DetectorRoiShape shape;
  shape.kind = 1;
  shape.values = {400, 300, -200, 100};
  region.shapeGroups.append(QList<DetectorRoiShape>{shape});
  QVariantMap nested{{QStringLiteral("model_cali"), true},
                     {QStringLiteral("inner"), QVariantMap{{QStringLiteral("n"), 3}}}};

  EXPECT_TRUE(variantToJson(QVariant()).isNull());
  EXPECT_EQ(variantToJson(QVariant(2)), QJsonValue(2));
  EXPECT_EQ(variantToJson(QVariant(0.25)), QJsonValue(0.25));
  EXPECT_EQ(variantToJson(QVariant(true)), QJsonValue(true));
  EXPECT_EQ(variantToJson(QStringLiteral("no obj; /90")), QJsonValue(QStringLiteral("no obj; /90")));
  EXPECT_EQ(variantToJson(QPointF(812.5, 604)), QJsonValue(QJsonArray{812.5, 604}));
  EXPECT_EQ(variantToJson(QImage(8, 6, QImage::Format_RGB888)),
            QJsonValue(QJsonObject{{QStringLiteral("width"), 8}, {QStringLiteral("height"), 6}}));
  EXPECT_TRUE(variantToJson(QImage()).isNull());
  EXPECT_EQ(variantToJson(QVariant::fromValue(cv::Mat(3, 4, CV_32FC2))),
            QJsonValue(QJsonObject{{QStringLiteral("rows"), 3},
                                   {QStringLiteral("cols"), 4},
                                   {QStringLiteral("channels"), 2}}));
  const QJsonObject r = variantToJson(QVariant::fromValue(region)).toObject();
  EXPECT_EQ(r.value(QStringLiteral("shapeGroups")).toArray().at(0).toArray().at(0).toObject().value(
                QStringLiteral("values")),
            QJsonValue(QJsonArray{400, 300, -200, 100}));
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
  EXPECT_TRUE(a.at(0).toObject().value(QStringLiteral("default")).isNull());
  EXPECT_TRUE(a.at(1).toObject().value(QStringLiteral("typeName")).isNull());  // outside the table
}

}  // namespace
