// In-process stand-in for the inspection host's two interfaces. It records
// what a plug-in declares, reads and publishes, holds the parameter values
// (declared defaults, overridden by configuration) and the task.
#pragma once

#include "mrcore.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <vector>

#include "mrbase/zqbdefine.h"
#include "mrbase/zqdetector.h"

class RecordingAlgorithm : public IDetectorAlgorithm {
 public:
  struct Request {
    QString key;
    int typeId;
  };

  bool addInputParam(const AlgoParamDecl& decl, bool enable) override;
  bool addOutputParam(const AlgoParamDecl& decl, bool enable) override;
  // The configured value of a declared input, else its declared default;
  // an invalid variant for a key that was never declared. Every request is
  // recorded.
  QVariant getParamValue(const QString& key, int typeId) override;
  bool setResult(const QString& key, const QVariant& value) override;

  // Declarations in the order received (copies of the records).
  const std::vector<AlgoParamDecl>& inputs() const { return inputs_; }
  const std::vector<AlgoParamDecl>& outputs() const { return outputs_; }
  // The latest input declared under key, or null.
  const AlgoParamDecl* findInput(const QString& key) const;

  // Configures the value of a declared input; false for an undeclared key.
  bool setParamValue(const QString& key, const QVariant& value);
  // Drops a configured value so the declared default applies again.
  void clearParamValue(const QString& key);
  const QVariantMap& paramValues() const { return values_; }

  const std::vector<Request>& requests() const { return requests_; }
  // Published results in call order, duplicates kept.
  const QList<QPair<QString, QVariant>>& results() const { return results_; }
  // The last value published under key (invalid when never published).
  QVariant result(const QString& key) const;
  QStringList resultKeys() const;

  // Forgets the requests and results of previous runs, keeps declarations
  // and values.
  void clearRun();

 private:
  std::vector<AlgoParamDecl> inputs_;
  std::vector<AlgoParamDecl> outputs_;
  QVariantMap values_;
  std::vector<Request> requests_;
  QList<QPair<QString, QVariant>> results_;
};

class RecordingTask : public IDetectorTask {
 public:
  DetectorTaskRecord* getTaskRecord() override { return &record_; }
  // The task variable, or an invalid variant. Every request is recorded.
  QVariant getTaskVariable(const QString& key) override;

  DetectorTaskRecord& record() { return record_; }
  const DetectorTaskRecord& record() const { return record_; }
  void setVariable(const QString& key, const QVariant& value) { variables_.insert(key, value); }
  QVariantMap& variables() { return variables_; }
  const QStringList& variableRequests() const { return variableRequests_; }

 private:
  DetectorTaskRecord record_;
  QVariantMap variables_;
  QStringList variableRequests_;
};
