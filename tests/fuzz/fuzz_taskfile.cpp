// Fuzz target: task files as valve-host reads them.
#include "mrcore.h"

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzzfile.h"
#include "taskfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input is not turned away here: it becomes a zero-length file, and the reader's result is
  // dropped because surviving is enough.
  const std::string path = fuzzfile::write(data, size, ".json");
  TaskDefinition def;
  QString error;
  readTaskFile(QString::fromStdString(path), &def, &error);
  return 0;
}
