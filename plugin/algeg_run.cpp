// The run of one inspection task: parameters, grey image, hub centre, model
// check, valve search, batch test, angle, hint, overlay and publication.
#include "mrcore.h"

#include <QDebug>
#include <QImage>
#include <QLoggingCategory>
#include <QPointF>
#include <QVariantMap>

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "algeg.h"
#include "batchtest.h"
#include "gantrel.h"
#include "modelverfication.h"
#include "mrintconv.h"
#include "quibfit.h"
#include "quibrand.h"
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

// What the steps of one run share.
struct Run {
  explicit Run(DetectorTaskRecord& r) : record(r) { in.angleSteps = kAngleSteps; }
  DetectorTaskRecord& record;
  Gantrel gantrel;
  InputParam in;
  OutputParam out;
  QString modelName;
  cv::Mat centerTemplate;  // the four as delivered
  cv::Mat valveRaw, barRaw, weightMat, baseImage;
  cv::Mat gray, display, hubCrop;
  double centerOffset = 0;
  bool ok = true;          // every input needed by the detection is present
  bool haveCentre = true;  // a hub centre was found
  QVariant batchTest;      // the batch test's verdict, when it ran
};

QVariant param(IDetectorAlgorithm* alg, const char* key, int typeId) {
  return alg->getParamValue(QString::fromLatin1(key), typeId);
}

// The scalar settings, in the order the host is asked for them, and the
// result record's start values.
void readSettings(IDetectorAlgorithm* alg, InputParam& in, OutputParam& out) {
  in.scoreTh = param(alg, "scoreTh", ZQ_TYPE_DOUBLE).toDouble();
  const double barScore = param(alg, "barScore", ZQ_TYPE_INT).toDouble();
  in.barScore = std::max(kMinBarScore, truncSaturating(barScore));
  in.withinOffset = param(alg, "withinOffset", ZQ_TYPE_INT).toInt();
  in.barNum = param(alg, "barNum", ZQ_TYPE_INT).toInt();
  in.flagCircle = param(alg, "flagCircle", ZQ_TYPE_INT).toInt();
  in.cirlceArea = qvariant_cast<ZQ_DETECTOR_ROI_DATA>(param(alg, "cirlceArea", ZQ_TYPE_ROI));
  in.cMatchScore = param(alg, "cMatchScore", ZQ_TYPE_DOUBLE).toDouble();
  in.wheelType = param(alg, "wheelType", ZQ_TYPE_INT).toInt();
  in.backgroundThresh = param(alg, "backgroundThresh", ZQ_TYPE_INT).toInt();
  in.valveOffset = param(alg, "valveOffset", ZQ_TYPE_INT).toInt();
  in.startOffset = param(alg, "startOffset", ZQ_TYPE_INT).toInt();
  in.valveWidth = saturateToFloat(param(alg, "valveWidth", ZQ_TYPE_DOUBLE).toDouble());
  in.valveDis = saturateToFloat(param(alg, "valveDis", ZQ_TYPE_DOUBLE).toDouble());
  in.startDis = saturateToFloat(param(alg, "startDis", ZQ_TYPE_DOUBLE).toDouble());

  out.found = false;
  out.score = 0;
  out.judgeScore = -1;
  out.rawAngle = kNoAngle;
  out.error = 0;
}

// Grey and display images, the model name and the grey centre template;
// false (bit 1) when the task has no usable image.
bool prepareImages(IDetectorAlgorithm* alg, Run& run) {
  run.centerTemplate = matParam(alg, "centerRoi");
  if (!run.record.taskImage.empty()) {
    run.gray = convertForRun(run.record.taskImage, 1);
    qDebug() << "quib_imageProc::createImage";
  }
  if (run.gray.empty()) {
    addErrorBit(run.out, 1);
    qWarning() << "valve detect, gray is empty";
    return false;
  }
  run.display = convertForRun(run.gray, 2);

  run.modelName = run.record.taskModelName;
  run.in.modelName = run.modelName;
  if (run.modelName.isEmpty()) {
    run.ok = false;
    addErrorBit(run.out, 2);
  }
  if (!run.centerTemplate.empty()) {
    qDebug() << "valve detection: creating CenterRoi";
    run.in.centerRoi = convertForRun(run.centerTemplate, 1);
  }
  if (run.in.centerRoi.empty()) {
    qWarning() << "valve detection: fail to get CenterRoi";
    run.ok = false;
  }
  return true;
}

// Normalised correlation coefficient of the centre template with the image
// part it covers when its middle lies at `found`: the score the centre search
// gave its best match. NaN when that part is not wholly inside the image.
double centreMatchScore(const cv::Mat& gray, const cv::Mat& templ, cv::Point2f found) {
  if (!(std::fabs(found.x) < 1e9f) || !(std::fabs(found.y) < 1e9f) || gray.type() != templ.type())
    return std::nan("");
  const cv::Rect part(static_cast<int>(found.x) - templ.cols / 2, static_cast<int>(found.y) - templ.rows / 2,
                      templ.cols, templ.rows);
  if ((part & cv::Rect(0, 0, gray.cols, gray.rows)) != part || part.empty()) return std::nan("");
  cv::Mat score;
  cv::matchTemplate(gray(part), templ, score, cv::TM_CCOEFF_NORMED);
  return score.at<float>(0, 0);
}

// The debug line of the centre search: where the centre was found, how, its
// distance from the configured centre against centerOffset, and when that
// stops the run its likely cause and remedy. Made only when debug output is
// on: its score costs a template match.
void logCentreSearch(const Run& run, const cv::Point2f& whole) {
  const QLoggingCategory* debugLog = QLoggingCategory::defaultCategory();
  if (debugLog == nullptr || !debugLog->isDebugEnabled()) return;
  const InputParam& in = run.in;
  const cv::Point2f& found = in.centerPoint;
  const bool byTemplate = in.wheelType != 1;
  if (in.centerAlg == 0 || (!byTemplate && in.background.empty())) {
    qDebug().nospace() << "centre search: none (" << (in.centerAlg == 0 ? "centerAlg 0" : "no background image")
                       << "): center (" << whole.x << ", " << whole.y << ") is used";
    return;
  }
  if (found.x == 0.f) {
    if (byTemplate)
      qDebug().nospace() << "centre search: no centre: the centre template (" << in.centerRoi.cols << " x "
                         << in.centerRoi.rows << ") with the 80 pixels searched around it does not fit in the image ("
                         << run.gray.cols << " x " << run.gray.rows << ") about center (" << whole.x << ", " << whole.y
                         << "); cut a smaller one";
    return;
  }
  const double distance = pointDistance(found, in.center);
  QDebug line = qDebug().nospace().noquote();
  if (byTemplate)
    line << "centre search: the centre template (" << in.centerRoi.cols << " x " << in.centerRoi.rows
         << ") matched best at (" << found.x << ", " << found.y << "), score "
         << QString::number(centreMatchScore(run.gray, in.centerRoi, found), 'f', 3);
  else
    line << "centre search: the hub circle's centre at (" << found.x << ", " << found.y << ")";
  line << ", " << QString::number(distance, 'f', 1) << " pixels from center (" << in.center.x << ", " << in.center.y
       << "), centerOffset " << run.centerOffset;
  if (!(distance > run.centerOffset)) return;
  if (byTemplate)
    line << ": farther, the run stops (error 8). Likely cause: the centre template holds parts that turn with the "
            "hub (spoke roots, bolt holes) and matched them on this hub turned; cut a smaller one (hubcut without "
            "--center-size cuts one it finds on its calibration image turned by any angle). Else the hub lies farther "
            "than centerOffset from center";
  else
    line << ": farther, the run stops (error 8): the hub lies farther than centerOffset from center, or the circle "
            "fitted is not the hub's (see the hub search line)";
}

// The configured centre (false when it lies beyond the image), the searched
// one, and its checks against the configured one.
bool findHubCentre(IDetectorAlgorithm* alg, Run& run) {
  InputParam& in = run.in;
  const QPointF configured = param(alg, "center", ZQ_TYPE_POINTF).toPointF();
  // Written so that a NaN coordinate fails the check like one beyond the
  // image (it would otherwise pass every later distance check).
  if (!(configured.x() <= run.gray.cols) || !(configured.y() <= run.gray.rows)) {
    qWarning() << "center point big ";
    return false;
  }
  in.center = cv::Point2f(saturateToFloat(configured.x()), saturateToFloat(configured.y()));

  in.centerAlg = param(alg, "centerAlg", ZQ_TYPE_INT).toInt();
  run.centerOffset = param(alg, "centerOffset", ZQ_TYPE_INT).toInt();
  in.background = convertForRun(matParam(alg, "background"), 1);

  if (run.ok) {
    qDebug() << "valve detection: found CenterRoi, trying to get the center points";
    const cv::Point2f whole(std::trunc(in.center.x), std::trunc(in.center.y));
    in.centerPoint = run.gantrel.getCenterPoints(run.gray, in.centerRoi, in, whole, run.hubCrop);
    logCentreSearch(run, whole);
  }

  // A non-finite centre is no centre at all.
  const bool centreValid = std::isfinite(in.centerPoint.x) && std::isfinite(in.centerPoint.y);
  if (!centreValid) in.centerPoint = cv::Point2f(0.f, 0.f);
  if (!centreValid || in.centerPoint.x == 0) {
    run.haveCentre = false;
    run.ok = false;
    qWarning() << "valve detection: center point is null, background is empty";
  } else if (pointDistance(in.centerPoint, in.center) > run.centerOffset) {
    run.ok = false;
    addErrorBit(run.out, 8);
    run.out.centerNeedCali = 1;
  }
  return true;
}

void readModelImages(IDetectorAlgorithm* alg, Run& run) {
  run.valveRaw = matParam(alg, "valveTemplate");
  run.barRaw = matParam(alg, "barTemplate");
  run.weightMat = matParam(alg, "weightMat");
  run.baseImage = matParam(alg, "baseImage");
}

// Hub-model verification at the verifying station; bit 16 when it fails.
void verifyModel(IDetectorTask* task, Run& run) {
  if (task->getTaskVariable(QStringLiteral("station")).toInt() != kStation || run.baseImage.empty() ||
      run.weightMat.empty())
    return;
  if (run.baseImage.size() != run.weightMat.size() || run.baseImage.channels() != 1 ||
      run.weightMat.channels() != 1) {
    // Several channels cannot be compared with the grey hub: refused like a
    // size mismatch.
    run.out.judgeScore = 366;
    addErrorBit(run.out, 16);
    run.ok = false;
    return;
  }
  modelVerfication verifier(20, 127);
  verifier.setWeightMat(run.weightMat);
  if (!verifier.objectVerification(run.hubCrop, run.baseImage, run.in.cMatchScore, 360, run.out.judgeScore)) {
    addErrorBit(run.out, 16);
    run.ok = false;
  }
}

// Grey valve and spoke templates; the spoke alone serves a valve on a spoke.
void chooseTemplates(Run& run) {
  const cv::Mat valveGrey = convertForRun(run.valveRaw, 1);
  const cv::Mat barGrey = convertForRun(run.barRaw, 1);
  if (!valveGrey.empty() && !barGrey.empty()) {
    run.in.valveTemplate = valveGrey;
    run.in.barTemplate = barGrey;
  } else if (!barGrey.empty() && run.in.flagCircle == 1) {
    run.in.barTemplate = barGrey;
  } else {
    qWarning() << "valve detection: can not get template for detecting";
    run.ok = false;
  }
}

void detectValve(Run& run) {
  if (run.ok) {
    qDebug() << "valve detection: try finding";
    run.gantrel.detect(run.gray, run.in, run.out, run.display);
  } else {
    qWarning() << "valve detection: some param is missing";
  }
}

// The batch test's comparison and log, when the task asks for it; its
// verdict is kept for publication.
void runBatchTest(IDetectorTask* task, Run& run) {
  if (!task->getTaskVariable(QStringLiteral("wf_batch_test")).toBool()) return;
  const InputParam& in = run.in;
  const QString folderBase = task->getTaskVariable(QStringLiteral("folderBase")).toString();
  const QString fileName = task->getTaskVariable(QStringLiteral("fileName")).toString();
  unsigned result = 0;
  if (!run.haveCentre || !(run.out.rawAngle < in.angleSteps)) {
    qWarning() << "batch test: no valve found, logged with result 0";
  } else {
    const int index = positiveModulo(truncSaturating(run.out.rawAngle), in.angleSteps);
    const double vx = in.centerPoint.x + in.valveDis * quib_base::getCosValue(kAngleSteps, index);
    const double vy = in.centerPoint.y - in.valveDis * quib_base::getSinValue(kAngleSteps, index);
    const cv::Point valvePoint(truncSaturating(vx), truncSaturating(vy));
    result = checkBatchPoint(run.modelName, valvePoint, run.out.error, folderBase, run.record.taskImageName)
                 ? 1u
                 : 0u;
  }
  QString logPath;
  if (batchLogPath(folderBase, fileName, &logPath))
    appendBatchLog(run.modelName, result, run.record.taskImageName, logPath);
  const QString annotation = annotationPathFor(run.modelName, run.record.taskImageName);
  run.batchTest = QVariantMap{{QStringLiteral("result"), QVariant(static_cast<int>(result))},
                              {QStringLiteral("annotation"), annotation.isEmpty() ? QVariant() : QVariant(annotation)}};
}

// Mark the model as calibrated, keeping the host's other entries; data of
// another kind than a map is left alone rather than overwritten.
void markCalibrated(DetectorTaskRecord& record) {
  QVariant& taskData = record.taskData;
  if (!taskData.isValid() || taskData.canConvert<QVariantMap>()) {
    QVariantMap map = taskData.toMap();
    map.insert(QStringLiteral("model_cali"), QVariant(true));
    taskData = QVariant(map);
  } else {
    qWarning() << "valve detection: task data is not a map, model_cali not written";
  }
}

// Published angle, error hint, run time and the overlay.
void finishResult(Run& run, int64 startTick) {
  OutputParam& out = run.out;
  double angle = kNoAngle;
  if (out.rawAngle < kNoAngle) {
    angle = (out.rawAngle - run.in.startOffset) / run.in.angleSteps * 360;
    // A start offset outside one turn would publish angles outside
    // [0, 360): whole turns are removed first (no change for offsets in
    // 0 ... angleSteps - 1, where the angle already lies within one turn).
    angle = std::fmod(angle, 360.0);
  }
  out.angle = run.gantrel.finalizeAngle(angle, out.error);
  out.resultTip = run.gantrel.errorFlagsText(out.resultTip, out.error);
  out.timeMs = (cv::getTickCount() - startTick) / cv::getTickFrequency() * 1000;
  run.gantrel.drawDetectResult(run.display, run.in, out);
}

void publish(IDetectorAlgorithm* alg, Run& run) {
  const OutputParam& out = run.out;
  // The centre as the detection leaves it (truncated to whole pixels).
  const QPointF publishedCentre(run.in.centerPoint.x, run.in.centerPoint.y);
  alg->setResult(QStringLiteral("image"), QVariant::fromValue(EngineBase::convMat2QImage(run.display)));
  alg->setResult(QStringLiteral("score"), QVariant(out.score));
  alg->setResult(QStringLiteral("angle"), QVariant(out.angle));
  alg->setResult(QStringLiteral("error"), QVariant(out.error));
  alg->setResult(QStringLiteral("centerPoint"), QVariant(publishedCentre));
  alg->setResult(QStringLiteral("resultTip"),
                 QVariant(out.resultTip + QStringLiteral("/") + QString::number(run.in.scoreTh, 'g', 6)));
  alg->setResult(QStringLiteral("imageName"), QVariant(run.record.taskImageName));
  // In batch-test mode the verdict too, so that a host need not read the log:
  // "result" 0 or 1 and the "annotation" path compared with (none without a
  // base model name).
  if (run.batchTest.isValid()) alg->setResult(QStringLiteral("batchTest"), run.batchTest);
}

bool runTask(IDetectorTask* task, IDetectorAlgorithm* alg) {
  const int64 startTick = cv::getTickCount();
  qDebug() << "start alg valve detect";
  if (task == nullptr || alg == nullptr || task->getTaskRecord() == nullptr) {
    qWarning() << "valve detection: no task or no algorithm interface";
    return false;
  }
  Run run(*task->getTaskRecord());
  readSettings(alg, run.in, run.out);
  if (!prepareImages(alg, run)) return false;
  if (!findHubCentre(alg, run)) return false;
  readModelImages(alg, run);
  verifyModel(task, run);
  chooseTemplates(run);
  detectValve(run);
  runBatchTest(task, run);
  markCalibrated(run.record);
  finishResult(run, startTick);
  publish(alg, run);
  qDebug() << "finish alg valve detect";
  return true;
}

// Whether the exception that ended a run says that memory or a thread ran
// out: an allocation that failed (std::bad_alloc, also where no operator
// new raised it: the thread library's own allocations), or a thread that
// could not be started (std::system_error of EAGAIN or ENOMEM, or the
// thread library's std::runtime_error "pthread_create has failed: REASON").
// *reason says which, in one line.
bool resourcesRanOut(const std::exception& e, std::string* reason) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    *reason = std::string("memory allocation failed: ") + e.what();
    return true;
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code code = sys->code();
    if (code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory) {
      *reason = std::string("cannot start a thread: ") + e.what();
      return true;
    }
    return false;
  }
  const std::string what = e.what();
  if (dynamic_cast<const std::runtime_error*>(&e) != nullptr && what.rfind("pthread_create has failed", 0) == 0) {
    *reason = "cannot start a thread: " + what;
    return true;
  }
  return false;
}

// A run ended for want of memory or a thread is told as OpenCV tells an
// allocation of its own that failed: an insufficient-memory error passed to
// its error handler, which a host may watch. Raised and caught here.
void tellResourcesRanOut(const std::string& reason) {
  try {
    cv::error(cv::Error::StsNoMem, reason, "algEg::Exec", __FILE__, __LINE__);
  } catch (const cv::Exception&) {
  }
}

}  // namespace

bool algEg::Exec(IDetectorTask* task, IDetectorAlgorithm* alg) {
  // Every run draws its circle-fit samples and its jitter from the start of
  // the pseudo-random sequence (the calling thread's own): its result does
  // not depend on the runs before it, in this thread or in others.
  quib_base::restartRandSequence();
  // Nothing may cross the plug-in boundary: an error raised inside the run
  // ends it early, as a run that published nothing.
  try {
    return runTask(task, alg);
  } catch (const std::exception& e) {
    try {  // memory may be short still: telling it must not throw
      std::string reason;
      if (resourcesRanOut(e, &reason)) tellResourcesRanOut(reason);
    } catch (...) {
    }
    qWarning() << "valve detection: run ended early:" << e.what();
  } catch (...) {
    qWarning() << "valve detection: run ended early: unknown error";
  }
  return false;
}
