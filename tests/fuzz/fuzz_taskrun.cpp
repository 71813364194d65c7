// Fuzz target: the committed car-hub task run through the host layer and the
// plug-in in-process, with its number and point parameters replaced by the
// input, a JSON object such as { "barNum": 7, "valveDis": 120.5 } (template
// and image parameters keep their files). Every run must end in a result or
// a refusal, never a crash.
#include "mrcore.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "mrbase/zqalgo.h"
#include "recordinghost.h"
#include "taskfile.h"
#include "taskrunner.h"

#ifndef MR_SAMPLES_DIR
#error "MR_SAMPLES_DIR names the committed samples"
#endif

extern "C" void ZqAlgoNewInstance(IAlgo** out);

namespace {

// Keys whose values are numbers, points or regions: the ones the input may
// set. Matrix parameters name files and are left as the task has them.
const char* const kKeys[] = {"wheelType",  "center",       "centerAlg",    "centerOffset", "backgroundThresh",
                             "cirlceArea", "valveDis",     "valveWidth",   "startDis",     "barNum",
                             "barScore",   "withinOffset", "valveOffset",  "startOffset",  "flagCircle",
                             "scoreTh",    "cMatchScore"};

struct Base {
  std::unique_ptr<IAlgo> algo;
  RecordingAlgorithm alg;
  TaskDefinition def;
  bool ok = false;
};

Base& base() {
  static Base b = [] {
    Base s;
    IAlgo* a = nullptr;
    ZqAlgoNewInstance(&a);
    s.algo.reset(a);
    QString error;
    s.ok = s.algo && declareInto(*s.algo, s.alg, &error) &&
           readTaskFile(QStringLiteral(MR_SAMPLES_DIR "/car/car.json"), &s.def, &error) &&
           applyTaskParams(s.def, s.alg, &error);
    return s;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_taskrun";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  Base& b = base();
  if (!b.ok) return 0;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data),
                                                               static_cast<int>(size)));
  if (!doc.isObject()) return 0;
  const QJsonObject params = doc.object();
  RecordingAlgorithm alg = b.alg;
  for (const char* key : kKeys) {
    const QJsonValue v = params.value(QLatin1String(key));
    if (v.isUndefined()) continue;
    const QString setting = QLatin1String(key) + QLatin1Char('=') +
                            (v.isObject() ? QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))
                             : v.isArray() ? QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact))
                             : v.isString() ? v.toString()
                                            : QString::number(v.toDouble(), 'g', 17));
    QString error;
    if (!applyParamSetting(setting, alg, &error)) return 0;
  }
  RecordingTask task;
  QString error;
  if (!prepareTask(b.def, b.def.imagePath, &task, &error)) return 0;
  runExec(*b.algo, task, alg);
  return 0;
}
