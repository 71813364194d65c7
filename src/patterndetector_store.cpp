// PatternDetector: stored form (the nineteen parameters, then the template
// under "templateDesc").
#include "mrcore.h"

#include "patterndetector.h"

#include <opencv2/core.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <string>

namespace {

// OpenCV allocates a stored matrix at its declared size before it reads the
// values: a matrix whose declared elements outnumber its stored values is
// refused here, before it is read.
bool matrixFits(const cv::FileNode& m) {
  if (m.empty() || !m.isMap()) return true;  // what the template reader refuses itself
  const cv::FileNode data = m["data"];
  const double stored = data.isSeq() ? static_cast<double>(data.size()) : 0.0;
  double declared = 1.0;
  const cv::FileNode sizes = m["sizes"];
  if (sizes.isSeq()) {
    for (const cv::FileNode& n : sizes) declared *= n.isInt() ? static_cast<double>(static_cast<int>(n)) : -1.0;
  } else {
    const cv::FileNode rows = m["rows"], cols = m["cols"];
    if (!rows.isInt() || !cols.isInt()) return false;
    declared = static_cast<double>(static_cast<int>(rows)) * static_cast<double>(static_cast<int>(cols));
  }
  return declared >= 0 && declared <= stored;
}

bool templateMatricesFit(const cv::FileNode& t) {
  if (!t.isMap()) return true;
  for (const cv::FileNode& d : {t, t["oriDesc"]})
    for (const char* key : {"tempImg", "tempMask"})
      if (d.isMap() && !matrixFits(d[key])) return false;
  return true;
}

// The nineteen parameters in the order write() stores them, each with the
// kind of value it takes: a whole number, a flag (stored as 0 or 1; any
// other whole number reads as true) or a real.
enum class ValueKind { kInt, kFlag, kReal };

struct StoredParameter {
  const char* key;
  ValueKind kind;
};

constexpr int kParameterCount = 19;

constexpr StoredParameter kParameters[kParameterCount] = {
    {"acThres", ValueKind::kInt},        {"coarseACThres", ValueKind::kInt},
    {"angle", ValueKind::kInt},          {"scale", ValueKind::kInt},
    {"overlap", ValueKind::kInt},        {"ignorePolarity", ValueKind::kFlag},
    {"ignoreMissing", ValueKind::kFlag}, {"xOffset", ValueKind::kReal},
    {"yOffset", ValueKind::kReal},       {"threadNum", ValueKind::kInt},
    {"detailLevel", ValueKind::kReal},   {"accLevel", ValueKind::kInt},
    {"coarseStepX", ValueKind::kInt},    {"coarseStepY", ValueKind::kInt},
    {"enableDetectMutex", ValueKind::kFlag}, {"bias", ValueKind::kFlag},
    {"useCache", ValueKind::kFlag},      {"strictScore", ValueKind::kFlag},
    {"grayValueWeight", ValueKind::kInt},
};

constexpr const char* kTemplateKey = "templateDesc";

// Why the value stored for a parameter cannot be read as its kind, or
// nullptr with the value in *out. A missing key reads as 0. A whole number
// is taken as it is, a real as OpenCV's operators take it (rounded for whole
// numbers and flags); a string, a collection or an empty value is refused,
// and so is a real that is not finite or lies outside the range of the
// field's type (OpenCV read such values as INT_MAX, saturated or NaN).
const char* storedValue(const cv::FileNode& n, ValueKind kind, double* out) {
  *out = 0.0;
  if (n.empty()) return nullptr;
  if (n.isInt()) {
    *out = static_cast<int>(n);
    return nullptr;
  }
  if (!n.isReal()) return "is not a number";
  const double v = static_cast<double>(n);
  if (!std::isfinite(v)) return "is not a finite number";
  if (kind == ValueKind::kReal) {
    if (std::fabs(v) > FLT_MAX) return "lies outside the range of a float";
  } else if (!(v > INT_MIN - 0.5 && v < INT_MAX + 0.5)) {
    return "lies outside the range of an int";
  }
  *out = v;
  return nullptr;
}

// Checks that node holds a stored detector as write() produces it: a map
// whose keys are all among the nineteen parameters and "templateDesc", with
// at least one of them, and whose parameters are numbers of their kind. On
// success the parameters are in values (0 for a missing key); otherwise the
// reason is reported and false returned.
bool readStoredParameters(const cv::FileNode& node, double (&values)[kParameterCount]) {
  auto refuse = [](const std::string& text) {
    MR_REPORT(("PatternDetector::read: " + text).c_str());
    return false;
  };
  if (node.size() == 0) return refuse("the node holds no stored detector (an empty map)");
  for (const cv::FileNode& entry : node) {
    const std::string name = entry.name();
    bool known = name == kTemplateKey;
    for (const StoredParameter& p : kParameters) known = known || name == p.key;
    if (!known) return refuse("\"" + name + "\" is not a key of a stored detector");
  }
  for (int i = 0; i < kParameterCount; ++i) {
    if (const char* why = storedValue(node[kParameters[i].key], kParameters[i].kind, &values[i]))
      return refuse("\"" + std::string(kParameters[i].key) + "\" " + why);
  }
  return true;
}

}  // namespace

bool PatternDetector::write(cv::FileStorage& fs) const {
  if (!fs.isOpened()) return false;
  try {
    fs << "acThres" << acThres;
    fs << "coarseACThres" << coarseACThres;
    fs << "angle" << angle;
    fs << "scale" << scale;
    fs << "overlap" << overlap;
    fs << "ignorePolarity" << static_cast<int>(ignorePolarity);
    fs << "ignoreMissing" << static_cast<int>(ignoreMissing);
    fs << "xOffset" << xOffset;
    fs << "yOffset" << yOffset;
    fs << "threadNum" << threadNum;
    fs << "detailLevel" << detailLevel;
    fs << "accLevel" << accLevel;
    fs << "coarseStepX" << coarseStepX;
    fs << "coarseStepY" << coarseStepY;
    fs << "enableDetectMutex" << static_cast<int>(enableDetectMutex);
    fs << "bias" << static_cast<int>(bias);
    fs << "useCache" << static_cast<int>(useCache);
    fs << "strictScore" << static_cast<int>(strictScore);
    fs << "grayValueWeight" << grayValueWeight;

    SharedLock sharedLock(descMutex);
    if (templateDesc) {
      fs << "templateDesc" << "{";
      templateDesc->write(fs);
      fs << "}";
    }
  } catch (const std::exception& e) {
    const std::string text = std::string("PatternDetector::write: ") + e.what();
    MR_REPORT(text.c_str());
    return false;
  }
  return true;
}

bool PatternDetector::read(const cv::FileNode& node) {
  if (!node.isMap()) {
    MR_REPORT("PatternDetector::read: the node is not a map");
    return false;
  }
  // Nothing is changed until the node is known to hold a stored detector
  // with numbers of the right kind.
  double values[kParameterCount];
  try {
    if (!readStoredParameters(node, values)) return false;
  } catch (const std::exception& e) {
    const std::string text = std::string("PatternDetector::read: ") + e.what();
    MR_REPORT(text.c_str());
    return false;
  }
  auto whole = [&](int i) { return cvRound(values[i]); };
  auto flag = [&](int i) { return cvRound(values[i]) != 0; };
  acThres = whole(0);
  coarseACThres = whole(1);
  angle = whole(2);
  scale = whole(3);
  overlap = whole(4);
  ignorePolarity = flag(5);
  ignoreMissing = flag(6);
  xOffset = static_cast<float>(values[7]);
  yOffset = static_cast<float>(values[8]);
  threadNum = whole(9);
  detailLevel = static_cast<float>(values[10]);
  accLevel = whole(11);
  coarseStepX = whole(12);
  coarseStepY = whole(13);
  enableDetectMutex = flag(14);
  bias = flag(15);
  useCache = flag(16);
  strictScore = flag(17);
  grayValueWeight = whole(18);

  PeakPatternDescriptorPtr loaded;
  bool refused = false;
  try {
    // The template is read and checked whole before it is installed; one
    // that fails a check, or lacks the full-resolution template every search
    // stage needs, leaves the detector untrained.
    const cv::FileNode tempNode = node[kTemplateKey];
    if (!tempNode.empty()) {
      if (!templateMatricesFit(tempNode)) {
        MR_REPORT("stored template refused: a matrix declares more elements than it stores");
        refused = true;
      } else {
        loaded = readPeakPatternDescriptor(tempNode);
      }
      if (loaded && !loaded->oriDescPtr) {
        MR_REPORT("stored template refused: no \"oriDesc\"");
        loaded.reset();
      }
      refused = refused || !loaded;
    }
  } catch (const std::exception& e) {
    const std::string text = std::string("PatternDetector::read: ") + e.what();
    MR_REPORT(text.c_str());
    loaded.reset();
    refused = true;
  }
  {
    WriteLock writeLock(descMutex);
    templateDesc.swap(loaded);
  }
  return !refused;  // the previous template is released here, outside the lock
}
