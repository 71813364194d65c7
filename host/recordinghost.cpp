/*
 * Answers a plug-in's parameter and task reads from memory and logs them along with what it
 * publishes. Inputs must be declared before they are configured, since setParamValue() looks the
 * key up first. getParamValue() prefers a configured value and falls back on the declaration's
 * default.
 */
#include "mrcore.h"

#include "recordinghost.h"

bool RecordingAlgorithm::addInputParam(const AlgoParamDecl& decl, bool /*enable*/) {
  inputs_.push_back(decl);
  return true;
}

bool RecordingAlgorithm::addOutputParam(const AlgoParamDecl& decl, bool /*enable*/) {
  outputs_.push_back(decl);
  return true;
}

const AlgoParamDecl* RecordingAlgorithm::findInput(const QString& key) const {
  // Searches from the back, so a key declared twice yields the later declaration. The pointer
  // refers into inputs_, and another addInputParam() can invalidate it.
  for (auto it = inputs_.rbegin(); it != inputs_.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

QVariant RecordingAlgorithm::getParamValue(const QString& key, int typeId) {
  // Logged before the lookup, so undeclared keys appear too; typeId is only noted and converts
  // nothing.
  requests_.push_back({key, typeId});
  auto it = values_.constFind(key);
  if (it != values_.constEnd()) return it.value();
  const AlgoParamDecl* decl = findInput(key);
  return decl != nullptr ? decl->defaultValue : QVariant();
}

bool RecordingAlgorithm::setResult(const QString& key, const QVariant& value) {
  results_.append(qMakePair(key, value));
  return true;
}

bool RecordingAlgorithm::setParamValue(const QString& key, const QVariant& value) {
  if (findInput(key) == nullptr) return false;
  values_.insert(key, value);
  return true;
}

void RecordingAlgorithm::clearParamValue(const QString& key) { values_.remove(key); }

QVariant RecordingAlgorithm::result(const QString& key) const {
  // After a=1, b=2, a=3, asking for a gives 3.
  for (int i = results_.size() - 1; i >= 0; --i)
    if (results_[i].first == key) return results_[i].second;
  return QVariant();
}

QStringList RecordingAlgorithm::resultKeys() const {
  QStringList keys;
  for (const auto& r : results_) keys.append(r.first);
  return keys;
}

void RecordingAlgorithm::clearRun() {
  requests_.clear();
  results_.clear();
}

QVariant RecordingTask::getTaskVariable(const QString& key) {
  variableRequests_.append(key);
  return variables_.value(key);
}
