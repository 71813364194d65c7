// Fuzz target: matrix parameter files (OpenCV storage in any of its three
// syntaxes, chosen by the first byte) through the pre-check and the matrix
// reader, as the host and the batch test hand them to OpenCV.
#include "mrcore.h"

#include <QString>
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

#include "fuzzfile.h"
#include "storagescan.h"
#include "taskfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kExt[] = {".yml", ".xml", ".json"};
  const std::string path = fuzzfile::write(data + 1, size - 1, kExt[data[0] % 3]);
  std::string why;
  if (!storagescan::checkStorageFile(path, &why)) return 0;
  cv::Mat m;
  QString error;
  readMatrixFile(QString::fromStdString(path), &m, &error);
  return 0;
}
