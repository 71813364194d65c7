// PatternDetector: stored form (the nineteen parameters, then the template
// under "templateDesc").
#include "mrcore.h"

#include "patterndetector.h"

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
  if (!node.isMap()) return false;
  PeakPatternDescriptorPtr loaded;
  bool refused = false;
  try {
    // OpenCV's read operators with the default 0: a missing key reads as 0
    // (false), not as the constructor's default.
    node["acThres"] >> acThres;
    node["coarseACThres"] >> coarseACThres;
    node["angle"] >> angle;
    node["scale"] >> scale;
    node["overlap"] >> overlap;
    node["ignorePolarity"] >> ignorePolarity;
    node["ignoreMissing"] >> ignoreMissing;
    node["xOffset"] >> xOffset;
    node["yOffset"] >> yOffset;
    node["threadNum"] >> threadNum;
    node["detailLevel"] >> detailLevel;
    node["accLevel"] >> accLevel;
    node["coarseStepX"] >> coarseStepX;
    node["coarseStepY"] >> coarseStepY;
    node["enableDetectMutex"] >> enableDetectMutex;
    node["bias"] >> bias;
    node["useCache"] >> useCache;
    node["strictScore"] >> strictScore;
    node["grayValueWeight"] >> grayValueWeight;

    // The template is read and checked whole before it is installed; one
    // that fails a check, or lacks the full-resolution template every search
    // stage needs, leaves the detector untrained.
    const cv::FileNode tempNode = node["templateDesc"];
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
