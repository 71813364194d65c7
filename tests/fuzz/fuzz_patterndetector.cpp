// Fuzz target: stored pattern detectors (YAML, XML or JSON, chosen by the
// first byte) read by PatternDetector::read, then searched, drawn and stored
// again: a refused or odd stored form must leave a detector that is safe to
// use.
#include "mrcore.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzzfile.h"
#include "patterndetector.h"
#include "storagescan.h"

namespace {

void quiet(const char*, const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool hooked = (mrdiag::setReportHook(&quiet), true);
  (void)hooked;
  static const char* const kExt[] = {".yml", ".xml", ".json"};
  const std::string path = fuzzfile::write(data + 1, size - 1, kExt[data[0] % 3]);
  std::string why;
  if (!storagescan::checkStorageFile(path, &why)) return 0;
  cv::FileStorage fs;
  try {
    fs.open(path, cv::FileStorage::READ);
  } catch (const std::exception&) {
    return 0;  // the parser's own refusal (OpenCV's or, for some texts, the standard library's)
  }
  if (!fs.isOpened()) return 0;

  PatternDetector det;
  det.read(fs.root());
  det.threadNum = 1;  // the parameters steer the search; keep one stripe per input
  static const cv::Mat img = [] {
    cv::Mat m(48, 64, CV_8UC1);
    cv::randu(m, 0, 256);
    return m;
  }();
  cv::Vec4f pose(20, 20, 0, 1);
  det.detect(img, &pose, nullptr, nullptr);
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  det.detectMulti(img, &poses, &scores, nullptr, 0, 2, nullptr);
  det.drawPoseFitted(pose, true, zeroScalar, zeroScalar);
  det.getPeakPoints(pose);
  det.getIndicatorLines(pose, 0.f);
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  det.write(out);
  out.releaseAndGetString();
  return 0;
}
