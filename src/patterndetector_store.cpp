// PatternDetector: stored form (the nineteen parameters, then the template
// under "templateDesc").
#include "mrcore.h"

#include "patterndetector.h"

#include <exception>
#include <string>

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
      loaded = readPeakPatternDescriptor(tempNode);
      if (loaded && !loaded->oriDescPtr) {
        MR_REPORT("stored template refused: no \"oriDesc\"");
        loaded.reset();
      }
      refused = !loaded;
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
