// The run of one inspection task: parameters, grey image, hub centre, model
// check, valve search, batch test, angle, hint, overlay and publication.
#include "mrcore.h"

#include <QDebug>
#include <QImage>
#include <QPointF>
#include <QVariantMap>

#include <climits>
#include <cmath>
#include <exception>

#include "algeg.h"
#include "batchtest.h"
#include "gantrel.h"
#include "modelverfication.h"
#include "mrintconv.h"
#include "quibfit.h"
#include "quibtrig.h"

namespace {

using mrint::truncSaturating;
using mrint::positiveModulo;

constexpr int kAngleSteps = 3600;
constexpr double kNoAngle = 3610.0;
constexpr int kStation = 2;
constexpr int kMinBarScore = 50;

// Grey (mode 1) or BGR (mode 2) copy of an image; empty when the image is
// empty or cannot be converted (another channel count or depth), so that a
// present but unusable input counts as missing.
cv::Mat convertForRun(const cv::Mat& src, int mode) {
  cv::Mat dst;
  if (src.empty()) return dst;
  quib_imageProc::createImage(src, dst, mode, cv::Scalar(0));
  const int wanted = mode == 1 ? CV_8UC1 : CV_8UC3;
  if (dst.type() != wanted) dst.release();
  return dst;
}

void addErrorBit(OutputParam& out, int bit) {
  if (!(out.error & bit)) out.error += bit;
}

cv::Mat matParam(IDetectorAlgorithm* alg, const char* key) {
  return qvariant_cast<cv::Mat>(alg->getParamValue(QString::fromLatin1(key), ZQ_TYPE_MAT));
}

bool runTask(IDetectorTask* task, IDetectorAlgorithm* alg) {
  const int64 startTick = cv::getTickCount();
  qDebug() << "start alg valve detect";
  if (task == nullptr || alg == nullptr || task->getTaskRecord() == nullptr) {
    qWarning() << "valve detection: no task or no algorithm interface";
    return false;
  }
  Gantrel gantrel;
  InputParam in;
  OutputParam out;
  in.angleSteps = kAngleSteps;

  auto param = [alg](const char* key, int typeId) {
    return alg->getParamValue(QString::fromLatin1(key), typeId);
  };
  in.scoreTh = param("scoreTh", ZQ_TYPE_DOUBLE).toDouble();
  const double barScore = param("barScore", ZQ_TYPE_INT).toDouble();
  in.barScore = std::max(kMinBarScore, truncSaturating(barScore));
  in.withinOffset = param("withinOffset", ZQ_TYPE_INT).toInt();
  in.barNum = param("barNum", ZQ_TYPE_INT).toInt();
  in.flagCircle = param("flagCircle", ZQ_TYPE_INT).toInt();
  in.cirlceArea = qvariant_cast<ZQ_DETECTOR_ROI_DATA>(param("cirlceArea", ZQ_TYPE_ROI));
  in.cMatchScore = param("cMatchScore", ZQ_TYPE_DOUBLE).toDouble();
  in.wheelType = param("wheelType", ZQ_TYPE_INT).toInt();
  in.backgroundThresh = param("backgroundThresh", ZQ_TYPE_INT).toInt();
  in.valveOffset = param("valveOffset", ZQ_TYPE_INT).toInt();
  in.startOffset = param("startOffset", ZQ_TYPE_INT).toInt();
  in.valveWidth = saturateToFloat(param("valveWidth", ZQ_TYPE_DOUBLE).toDouble());
  in.valveDis = saturateToFloat(param("valveDis", ZQ_TYPE_DOUBLE).toDouble());
  in.startDis = saturateToFloat(param("startDis", ZQ_TYPE_DOUBLE).toDouble());

  out.found = false;
  out.score = 0;
  out.judgeScore = -1;
  out.rawAngle = kNoAngle;
  out.error = 0;

  const cv::Mat centerTemplate = matParam(alg, "centerRoi");

  DetectorTaskRecord* record = task->getTaskRecord();
  cv::Mat gray;
  if (!record->taskImage.empty()) {
    gray = convertForRun(record->taskImage, 1);
    qDebug() << "quib_imageProc::createImage";
  }
  if (gray.empty()) {
    addErrorBit(out, 1);
    qWarning() << "valve detect, gray is empty";
    return false;
  }
  cv::Mat display = convertForRun(gray, 2);

  const QString modelName = record->taskModelName;
  in.modelName = modelName;
  bool ok = true;
  if (modelName.isEmpty()) {
    ok = false;
    addErrorBit(out, 2);
  }

  if (!centerTemplate.empty()) {
    qDebug() << "valve detection: creating CenterRoi";
    in.centerRoi = convertForRun(centerTemplate, 1);
  }
  if (in.centerRoi.empty()) {
    qWarning() << "valve detection: fail to get CenterRoi";
    ok = false;
  }

  const QPointF configured = param("center", ZQ_TYPE_POINTF).toPointF();
  // Written so that a NaN coordinate fails the check like one beyond the
  // image (it would otherwise pass every later distance check).
  if (!(configured.x() <= gray.cols) || !(configured.y() <= gray.rows)) {
    qWarning() << "center point big ";
    return false;
  }
  in.center = cv::Point2f(saturateToFloat(configured.x()), saturateToFloat(configured.y()));

  in.centerAlg = param("centerAlg", ZQ_TYPE_INT).toInt();
  const double centerOffset = param("centerOffset", ZQ_TYPE_INT).toInt();
  in.background = convertForRun(matParam(alg, "background"), 1);

  cv::Mat hubCrop;
  if (ok) {
    qDebug() << "valve detection: found CenterRoi, trying to get the center points";
    const cv::Point2f whole(std::trunc(in.center.x), std::trunc(in.center.y));
    in.centerPoint = gantrel.getCenterPoints(gray, in.centerRoi, in, whole, hubCrop);
  }

  // A non-finite centre is no centre at all.
  const bool centreValid = std::isfinite(in.centerPoint.x) && std::isfinite(in.centerPoint.y);
  if (!centreValid) in.centerPoint = cv::Point2f(0.f, 0.f);
  bool haveCentre = true;
  if (!centreValid || in.centerPoint.x == 0) {
    haveCentre = false;
    ok = false;
    qWarning() << "valve detection: center point is null, background is empty";
  } else if (pointDistance(in.centerPoint, in.center) > centerOffset) {
    ok = false;
    addErrorBit(out, 8);
    out.centerNeedCali = 1;
  }

  const cv::Mat valveRaw = matParam(alg, "valveTemplate");
  const cv::Mat barRaw = matParam(alg, "barTemplate");
  const cv::Mat weightMat = matParam(alg, "weightMat");
  cv::Mat baseImage = matParam(alg, "baseImage");

  if (task->getTaskVariable(QStringLiteral("station")).toInt() == kStation &&
      !baseImage.empty() && !weightMat.empty()) {
    if (baseImage.size() != weightMat.size() || baseImage.channels() != 1 ||
        weightMat.channels() != 1) {
      // Several channels cannot be compared with the grey hub: refused like a
      // size mismatch.
      out.judgeScore = 366;
      addErrorBit(out, 16);
      ok = false;
    } else {
      modelVerfication verifier(20, 127);
      verifier.setWeightMat(weightMat);
      if (!verifier.objectVerification(hubCrop, baseImage, in.cMatchScore, 360, out.judgeScore)) {
        addErrorBit(out, 16);
        ok = false;
      }
    }
  }

  const cv::Mat valveGrey = convertForRun(valveRaw, 1);
  const cv::Mat barGrey = convertForRun(barRaw, 1);
  if (!valveGrey.empty() && !barGrey.empty()) {
    in.valveTemplate = valveGrey;
    in.barTemplate = barGrey;
  } else if (!barGrey.empty() && in.flagCircle == 1) {
    in.barTemplate = barGrey;
  } else {
    qWarning() << "valve detection: can not get template for detecting";
    ok = false;
  }

  if (ok) {
    qDebug() << "valve detection: try finding";
    gantrel.detect(gray, in, out, display);
  } else {
    qWarning() << "valve detection: some param is missing";
  }

  const QPointF publishedCentre(in.centerPoint.x, in.centerPoint.y);

  if (task->getTaskVariable(QStringLiteral("wf_batch_test")).toBool()) {
    const QString folderBase = task->getTaskVariable(QStringLiteral("folderBase")).toString();
    const QString fileName = task->getTaskVariable(QStringLiteral("fileName")).toString();
    unsigned result = 0;
    if (!haveCentre || !(out.rawAngle < in.angleSteps)) {
      qWarning() << "batch test: no valve found, logged with result 0";
    } else {
      const int index = positiveModulo(truncSaturating(out.rawAngle), in.angleSteps);
      const double vx = in.centerPoint.x + in.valveDis * quib_base::getCosValue(kAngleSteps, index);
      const double vy = in.centerPoint.y - in.valveDis * quib_base::getSinValue(kAngleSteps, index);
      const cv::Point valvePoint(truncSaturating(vx), truncSaturating(vy));
      result = checkBatchPoint(modelName, valvePoint, out.error, folderBase,
                               record->taskImageName)
                   ? 1u
                   : 0u;
    }
    QString logPath;
    if (batchLogPath(folderBase, fileName, &logPath))
      appendBatchLog(modelName, result, record->taskImageName, logPath);
  }

  // Mark the model as calibrated, keeping the host's other entries; data of
  // another kind than a map is left alone rather than overwritten.
  QVariant& taskData = record->taskData;
  if (!taskData.isValid() || taskData.canConvert<QVariantMap>()) {
    QVariantMap map = taskData.toMap();
    map.insert(QStringLiteral("model_cali"), QVariant(true));
    taskData = QVariant(map);
  } else {
    qWarning() << "valve detection: task data is not a map, model_cali not written";
  }

  double angle = kNoAngle;
  if (out.rawAngle < kNoAngle) {
    angle = (out.rawAngle - in.startOffset) / in.angleSteps * 360;
    // A start offset outside one turn would publish angles outside
    // [0, 360): whole turns are removed first (no change for offsets in
    // 0 ... angleSteps - 1, where the angle already lies within one turn).
    angle = std::fmod(angle, 360.0);
  }
  out.angle = gantrel.finalizeAngle(angle, out.error);
  out.resultTip = gantrel.errorFlagsText(out.resultTip, out.error);
  out.timeMs = (cv::getTickCount() - startTick) / cv::getTickFrequency() * 1000;
  gantrel.drawDetectResult(display, in, out);

  alg->setResult(QStringLiteral("image"), QVariant::fromValue(EngineBase::convMat2QImage(display)));
  alg->setResult(QStringLiteral("score"), QVariant(out.score));
  alg->setResult(QStringLiteral("angle"), QVariant(out.angle));
  alg->setResult(QStringLiteral("error"), QVariant(out.error));
  alg->setResult(QStringLiteral("centerPoint"), QVariant(publishedCentre));
  alg->setResult(QStringLiteral("resultTip"),
                 QVariant(out.resultTip + QStringLiteral("/") + QString::number(in.scoreTh, 'g', 6)));
  alg->setResult(QStringLiteral("imageName"), QVariant(record->taskImageName));

  qDebug() << "finish alg valve detect";
  return true;
}

}  // namespace

bool algEg::Exec(IDetectorTask* task, IDetectorAlgorithm* alg) {
  // Nothing may cross the plug-in boundary: an error raised inside the run
  // ends it early, as a run that published nothing.
  try {
    return runTask(task, alg);
  } catch (const std::exception& e) {
    qWarning() << "valve detection: run ended early:" << e.what();
  } catch (...) {
    qWarning() << "valve detection: run ended early: unknown error";
  }
  return false;
}
