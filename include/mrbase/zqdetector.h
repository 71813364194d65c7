// Host interfaces an algorithm plug-in calls during a run: the algorithm
// interface (parameter declaration, parameter values, result publication) and
// the task interface (task record and task variables).
#pragma once

#include "mrcore.h"

#include <QString>
#include <QVariant>

#include "mrbase/zqbdefine.h"

// The host's record of one task.
struct DetectorTaskRecord {
  QString taskModelName;  // model name; a part after "##" is allowed
  QString taskImageName;  // path of the task's image
  cv::Mat taskImage;      // 1, 3 or 4 channels
  QVariant taskData;      // a QVariantMap of task data
};

class IDetectorAlgorithm {
 public:
  virtual ~IDetectorAlgorithm() = default;
  // Declares one input or output; the record lives only for the call.
  virtual bool addInputParam(const AlgoParamDecl& decl, bool enable) = 0;
  virtual bool addOutputParam(const AlgoParamDecl& decl, bool enable) = 0;
  // Current value of a declared input.
  virtual QVariant getParamValue(const QString& key, int typeId) = 0;
  // Publishes one result, also under keys that were not declared.
  virtual bool setResult(const QString& key, const QVariant& value) = 0;
};

class IDetectorTask {
 public:
  virtual ~IDetectorTask() = default;
  // Never null; the same record for the whole run.
  virtual DetectorTaskRecord* getTaskRecord() = 0;
  // "station" (int), "wf_batch_test" (bool), "folderBase", "fileName" (strings).
  virtual QVariant getTaskVariable(const QString& key) = 0;
};
