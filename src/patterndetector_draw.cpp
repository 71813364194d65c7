// PatternDetector: drawings of the template at a pose and the template
// queries (centre, edge indicators, peak points, reference point).
#include "mrcore.h"

#include "patterndetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "cvdrawutils.h"
#include "cvutils.h"
#include "geomangle.h"
#include "patterndetector_checks.h"
#include "peaktransform.h"

namespace {

bool isZeroScalar(const cv::Scalar& c) { return c == zeroScalar; }

// Runs a drawing or query; an OpenCV error or a refused allocation (a canvas
// too large for the pose or size asked for) is reported and gives the empty
// result, as every other entry point does.
template <typename F>
auto guarded(const char* what, F run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception& e) {
    const std::string text = std::string(what) + ": " + e.what();
    MR_REPORT(text.c_str());
  }
  return decltype(run())();
}

// A chosen colour is drawn opaque; zeroScalar stays "random colour".
cv::Scalar opaque(cv::Scalar c) {
  if (!isZeroScalar(c)) c[3] = 255;
  return c;
}

using pdcheck::numberText;
using pdcheck::report;

// A canvas whose size follows from a zoom or a pose scale holds at most
// 8192 x 8192 pixels (192 MiB in colour); a larger one is refused with a
// report rather than allocated and filled.
constexpr double kMaxCanvasPixels = 8192.0 * 8192.0;

bool canvasAllowed(const char* op, const std::string& cause, double cols, double rows) {
  if (cols * rows <= kMaxCanvasPixels) return true;
  report(op, cause + " would make a " + numberText(cols) + " x " + numberText(rows) +
                 " canvas, more than 8192 x 8192 pixels; nothing drawn");
  return false;
}

bool finitePose(const cv::Vec4f& pose) {
  return std::isfinite(pose[0]) && std::isfinite(pose[1]) && std::isfinite(pose[2]) && std::isfinite(pose[3]);
}

void drawAtPose(cv::Mat& canvas, const PeakPatternDescriptor& ori, const cv::Vec4f& pose, const cv::Point2f& offset,
                bool marks, float zoom, const cv::Scalar& colour, const cv::Scalar& markColour) {
  drawTransformedPeaks(canvas, ori.peaks, ori.cen, pose[0] - offset.x, pose[1] - offset.y, pose[2], pose[3], marks,
                       zoom, colour, markColour);
}

// Appends the peak points of descriptor e with index base `base`, marking
// the entries of the prune walk [*walk, end) that name them.
void emitPeakPoints(const PeakPatternDescriptor& e, int base, const cv::Vec4f& pose,
                    std::vector<int>::const_iterator* walk, std::vector<int>::const_iterator end,
                    std::vector<cv::Vec4f>& points) {
  const double s = e.sLevel;
  const float size = static_cast<float>(std::max(0.3 * (e.drawInterval / s), 1.0));
  std::vector<cv::Vec4f> transed;
  peakSetTransform(e.peaks, &transed, e.cen, static_cast<float>(s * pose[0]), static_cast<float>(s * pose[1]),
                   pose[2], pose[3]);
  const size_t n = std::min(transed.size(), e.weights.size());
  for (size_t i = 0; i < n; ++i) {
    const bool listed = walk && *walk != end && **walk == base + static_cast<int>(i);
    if (!(e.weights[i] > 0)) {
      // No point to mark, but the walk passes the entry so that the later
      // pruned peaks are still marked.
      points.emplace_back(0.f, 0.f, 0.f, 0.f);
      if (listed) ++*walk;
      continue;
    }
    const float x = static_cast<float>((static_cast<double>(transed[i][0]) + 0.5) / s);
    const float y = static_cast<float>((static_cast<double>(transed[i][1]) + 0.5) / s);
    const float direction = transed[i][3];
    if (listed) {
      points.emplace_back(x, y, direction, -size);
      ++*walk;
    } else {
      points.emplace_back(x, y, direction, size);
    }
  }
}

}  // namespace

cv::Point2f PatternDetector::getTemplateCenter() const {
  SharedLock sharedLock(descMutex);
  if (!templateDesc || !templateDesc->oriDescPtr) return cv::Point2f(0.f, 0.f);
  return templateDesc->oriDescPtr->cen;
}

cv::Mat PatternDetector::drawPose(const cv::Vec4f& pose, int cols, int rows, const cv::Point2f& offset, bool marks,
                                  cv::Scalar colour, cv::Scalar markColour) const {
  return drawPoses(std::vector<cv::Vec4f>{pose}, cols, rows, offset, marks, colour, markColour);
}

cv::Mat PatternDetector::drawPoses(const std::vector<cv::Vec4f>& poses, int cols, int rows,
                                   const cv::Point2f& offset, bool marks, cv::Scalar colour,
                                   cv::Scalar markColour) const {
  return guarded("PatternDetector::drawPoses", [&] {
    SharedLock sharedLock(descMutex);
    if (!templateDesc) return emptyMat.clone();
    colour = opaque(colour);
    markColour = opaque(markColour);
    const PeakPatternDescriptor* ori = templateDesc->oriDescPtr.get();
    if (!ori || cols <= 0 || rows <= 0) return emptyMat.clone();
    cv::Mat canvas(rows, cols, CV_8UC4, cv::Scalar::all(0));
    for (const cv::Vec4f& pose : poses) drawAtPose(canvas, *ori, pose, offset, marks, 1.f, colour, markColour);
    return canvas;
  });
}

cv::Mat PatternDetector::drawPoseFitted(const cv::Vec4f& pose, bool marks, cv::Scalar colour,
                                        cv::Scalar markColour) {
  return guarded("PatternDetector::drawPoseFitted", [&] {
    // Copy the template's size under the lock: a concurrent train, clear,
    // read or prune may replace the template.
    int w = 0, h = 0;
    {
      SharedLock sharedLock(descMutex);
      if (!templateDesc || !templateDesc->oriDescPtr) return emptyMat.clone();
      w = templateDesc->oriDescPtr->w;
      h = templateDesc->oriDescPtr->h;
    }
    if (!finitePose(pose)) return emptyMat.clone();
    // The bounding box of the posed template, before OpenCV rounds it.
    const double a = pose[2] * CV_PI / 180.0, s = std::fabs(static_cast<double>(pose[3]));
    const double c = std::fabs(std::cos(a)), n = std::fabs(std::sin(a));
    if (!canvasAllowed("PatternDetector::drawPoseFitted", "scale " + numberText(pose[3]), s * (w * c + h * n),
                       s * (w * n + h * c)))
      return emptyMat.clone();
    const cv::RotatedRect posed(cv::Point2f(pose[0], pose[1]), cv::Size2f(w * pose[3], h * pose[3]), pose[2]);
    const cv::Rect box = posed.boundingRect();
    // The posed template is centred on the canvas.
    const cv::Point2f offset(pose[0] - static_cast<float>(box.width) / 2, pose[1] - static_cast<float>(box.height) / 2);
    return drawPose(pose, box.width, box.height, offset, marks, colour, markColour);
  });
}

cv::Mat PatternDetector::drawPoseOnImage(const cv::Mat& img, const cv::Vec4f& pose, bool marks, float zoom,
                                         cv::Scalar colour, cv::Scalar markColour) const {
  return guarded("PatternDetector::drawPoseOnImage", [&] {
    const char* op = "PatternDetector::drawPoseOnImage";
    if (!(std::isfinite(zoom) && zoom > 0)) {
      report(op, "zoom " + numberText(zoom) + " is not a positive finite number; nothing drawn");
      return emptyMat.clone();
    }
    // The enlarged canvas as the resize sizes it (a copy at zoom 1).
    if (static_cast<double>(zoom) != 1.0 &&
        !canvasAllowed(op, "zoom " + numberText(zoom), std::round(img.cols * static_cast<double>(zoom)),
                       std::round(img.rows * static_cast<double>(zoom))))
      return emptyMat.clone();
    SharedLock sharedLock(descMutex);
    if (!templateDesc || !templateDesc->oriDescPtr) return emptyMat.clone();
    const PeakPatternDescriptor& ori = *templateDesc->oriDescPtr;
    return drawPeaksOnImage(img, ori.peaks, ori.cen, pose[0], pose[1], pose[2], pose[3], marks, zoom, colour,
                            markColour);
  });
}

cv::Mat PatternDetector::drawPosesOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& poses, bool marks,
                                          float /*unused*/, cv::Scalar colour, cv::Scalar markColour) const {
  return guarded("PatternDetector::drawPosesOnImage", [&] {
    SharedLock sharedLock(descMutex);
    if (!templateDesc || !templateDesc->oriDescPtr || img.empty()) return emptyMat.clone();
    const PeakPatternDescriptor& ori = *templateDesc->oriDescPtr;
    cv::Mat canvas = img.clone();
    for (const cv::Vec4f& pose : poses) drawAtPose(canvas, ori, pose, cv::Point2f(), marks, 1.f, colour, markColour);
    return canvas;
  });
}

std::vector<cv::Vec4f> PatternDetector::getIndicatorLines(const cv::Vec4f& pose, float length) const {
  return guarded("PatternDetector::getIndicatorLines", [&] {
    std::vector<cv::Vec4f> lines;
    SharedLock sharedLock(descMutex);
    if (!templateDesc || !templateDesc->oriDescPtr) return lines;
    const PeakPatternDescriptor& ori = *templateDesc->oriDescPtr;
    std::vector<cv::Vec4f> transed;
    peakSetTransform(ori.peaks, &transed, ori.cen, pose[0], pose[1], pose[2], pose[3]);
    double len = length > 0 ? static_cast<double>(length) : 0.7 * ori.drawInterval;
    len = std::min(5.0, len);
    const double half = len / 2;
    const size_t n = std::min(transed.size(), ori.weights.size());
    for (size_t i = 0; i < n; ++i) {
      if (!(ori.weights[i] > 0)) continue;
      const double a = (90.0 + transed[i][3]) * CV_PI / 180.0;
      const float dx = static_cast<float>(std::cos(a) * half);
      const float dy = static_cast<float>(std::sin(a) * half);
      const float x = transed[i][0], y = transed[i][1];
      lines.emplace_back(x - dx, y - dy, x + dx, y + dy);
    }
    return lines;
  });
}

std::vector<cv::Vec4f> PatternDetector::getPeakPoints(const cv::Vec4f& pose) const {
  return guarded("PatternDetector::getPeakPoints", [&] {
    std::vector<cv::Vec4f> points;
    SharedLock sharedLock(descMutex);
    if (!templateDesc || !templateDesc->oriDescPtr) return points;
    const PeakPatternDescriptor& installed = *templateDesc;
    // A pruned template lists the peaks it was trained with, the pruned ones
    // marked; without the pre-prune copy (a pruned template read from a form
    // without "backupDesc") it lists its own peaks unmarked.
    const bool pruned = !installed.pruneList.empty() && installed.backupDescPtr;
    const PeakPatternDescriptor& d = pruned ? *installed.backupDescPtr : installed;
    const int base = pruned ? static_cast<int>(d.peaks.size()) : 0;
    std::vector<int>::const_iterator walk = installed.pruneList.begin();
    const std::vector<int>::const_iterator end = installed.pruneList.end();
    points.reserve(d.peaks.size() + (d.oriDescPtr ? d.oriDescPtr->peaks.size() : 0));
    emitPeakPoints(d, 0, pose, pruned ? &walk : nullptr, end, points);
    if (d.oriDescPtr) emitPeakPoints(*d.oriDescPtr, base, pose, pruned ? &walk : nullptr, end, points);
    return points;
  });
}

cv::Point2f PatternDetector::getRefPoint(const cv::Vec4f& pose) const {
  if (!pdcheck::offsetsFinite("PatternDetector::getRefPoint", xOffset, yOffset, "no reference point")) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return cv::Point2f(nan, nan);
  }
  if (xOffset == 0 && yOffset == 0) return cv::Point2f(pose[0], pose[1]);
  const cv::Matx23f m = getRotMat(cv::Point2f(0.f, 0.f), pose[2], pose[3]);
  const cv::Vec3f p(xOffset, yOffset, 1.f);
  const cv::Vec2f r = m * p;
  return cv::Point2f(pose[0] + r[0], pose[1] + r[1]);
}
