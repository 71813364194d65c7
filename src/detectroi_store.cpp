#include "mrcore.h"

#include "detectroi.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "geomhelpers.h"
#include "roishapes.h"

namespace {

// Mask images of a region: each side below 2^30 and the area within int.
constexpr double kMaskSideLimit = 1 << 30;
constexpr double kMaskAreaLimit = INT_MAX;

// Largest crop a stored margin may ask for: the area to which warped cuts
// are limited. An unturned crop is copied, zero-filled, wherever it leaves
// the image, so a huge margin would cost that allocation on every cut.
constexpr double kMaxCropArea = double(int64_t(1) << 28);

// Whether the crop of the hull grown by `margin` on every side (both end
// pixels included, as the cut forms it) stays within kMaxCropArea. An empty
// hull counts as a point.
bool marginCropInRange(const std::vector<cv::Point2f>& hull, int margin) {
  if (margin <= 0) return true;
  const cv::Rect2f b = pointsBoundingRect(hull);
  const double m = margin;
  const double w = std::ceil(b.x + static_cast<double>(b.width) + m) - std::floor(b.x - m) + 1.0;
  const double h = std::ceil(b.y + static_cast<double>(b.height) + m) - std::floor(b.y - m) + 1.0;
  return w * h <= kMaxCropArea;
}

bool maskSizeInRange(double w, double h) {
  return w >= 1 && h >= 1 && w < kMaskSideLimit && h < kMaskSideLimit && w * h <= kMaskAreaLimit;
}

bool allFinite(const std::vector<cv::Point2f>& pts) {
  for (const cv::Point2f& p : pts)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

// Rebuilds every shape of `src` (added ones first, then subtracted ones, in
// order) into `dst` from its vertexes, after mapShape(points, mask) has moved
// them; `mask` is the mask image of a RoiMask and empty for the others. False
// when a shape cannot be carried over: dropping it would change the region
// (a lost subtracted shape grows it).
template <typename MapShape>
bool rebuildShapes(const DetectRoi& src, DetectRoi& dst, MapShape mapShape) {
  for (int list = 0; list < 2; ++list) {
    const bool added = list == 0;
    for (const DetectRoi::ShapePtr& roiPtr : added ? src.addRois : src.subRois) {
      const bool isMask = roiPtr->type == RoiShapeType::Mask;
      std::vector<cv::Point2f> pnts = roiPtr->getVertexes();
      cv::Mat mask = isMask ? static_cast<const DetectRoi::RoiMask&>(*roiPtr).mask : cv::Mat();
      if (!mapShape(pnts, mask) || !allFinite(pnts)) return false;
      std::vector<DetectRoi::ShapePtr>& into = added ? dst.addRois : dst.subRois;
      const size_t before = into.size();
      if (added)
        dst.addRoi(pnts, roiPtr->type, isMask ? &mask : nullptr);
      else
        dst.subRoi(pnts, roiPtr->type, isMask ? &mask : nullptr);
      if (into.size() == before) return false;
    }
  }
  return true;
}

// A new region from the source's settings and mapped shapes, or the empty
// default region when a shape cannot follow.
template <typename MapShape>
DetectRoi derivedRegion(const DetectRoi& src, MapShape mapShape) {
  DetectRoi roi;
  roi.copySettings(src);
  if (!rebuildShapes(src, roi, mapShape)) return DetectRoi();
  return roi;
}

}  // namespace

void DetectRoi::copySettings(const DetectRoi& source) {
  angle = source.angle;
  scale = source.scale;
  interFlag = source.interFlag;
  borderMode = source.borderMode;
  reserveSize = source.reserveSize;
  fracBit = source.fracBit;
  maskOnly = source.maskOnly;
}

DetectRoi DetectRoi::getTranslatedRoi(const cv::Point2f& offset) const {
  if (!std::isfinite(offset.x) || !std::isfinite(offset.y)) return DetectRoi();
  // The mask image moves with its origin; its pixels are shared.
  auto translateRois = [&offset](std::vector<cv::Point2f>& pnts, cv::Mat&) {
    translatePoints(pnts, offset);
    return true;
  };
  return derivedRegion(*this, translateRois);
}

DetectRoi DetectRoi::getScaledRoi(float sx, float sy) const {
  if (!std::isfinite(sx) || !std::isfinite(sy) || sx == 0.f || sy == 0.f) return DetectRoi();
  const double fx = std::fabs(static_cast<double>(sx)), fy = std::fabs(static_cast<double>(sy));
  auto scaleRois = [sx, sy, fx, fy](std::vector<cv::Point2f>& pnts, cv::Mat& mask) {
    scalePoints(pnts, cv::Point2f(sx, sy));
    if (mask.empty()) return true;
    // Nearest-neighbour resize by the factors' sizes, at least one pixel a side.
    const double w = std::nearbyint(mask.cols * fx), h = std::nearbyint(mask.rows * fy);
    if (!maskSizeInRange(std::max(1.0, w), std::max(1.0, h))) return false;
    cv::Mat resizedMask;
    if (w >= 1 && h >= 1)
      cv::resize(mask, resizedMask, cv::Size(), fx, fy, cv::INTER_NEAREST);
    else
      cv::resize(mask, resizedMask, cv::Size(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h))), 0,
                 0, cv::INTER_NEAREST);
    // A negative factor mirrors: the mask is flipped along that axis and its
    // origin moves to the mirrored mask's top-left corner.
    if (sx < 0.f || sy < 0.f) {
      cv::flip(resizedMask, resizedMask, sx < 0.f && sy < 0.f ? -1 : (sx < 0.f ? 1 : 0));
      if (sx < 0.f) pnts[0].x -= static_cast<float>(resizedMask.cols);
      if (sy < 0.f) pnts[0].y -= static_cast<float>(resizedMask.rows);
    }
    mask = resizedMask;
    return true;
  };
  return derivedRegion(*this, scaleRois);
}

DetectRoi DetectRoi::getConvertedRoi(const cv::Mat& affine) const {
  // Six values of any depth in row order: m00 m01 m02 m10 m11 m12.
  if (affine.empty() || affine.channels() != 1 || affine.total() != 6) return DetectRoi();
  const cv::Mat dense = affine.isContinuous() ? affine : affine.clone();
  cv::Mat values;
  cv::Mat(1, 6, dense.type(), dense.data).convertTo(values, CV_64F);
  const cv::Matx23d m(values.ptr<double>());
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(m.val[i])) return DetectRoi();

  auto convertRoi = [&m](std::vector<cv::Point2f>& pnts, cv::Mat& mask) {
    affinePoints(pnts, m);
    if (mask.empty()) return true;
    // The mask's pixels follow the linear part about the mask's origin, into
    // the rectangle bounding the mapped mask rectangle.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const cv::Point2d c : {cv::Point2d(mask.cols, 0), cv::Point2d(mask.cols, mask.rows), cv::Point2d(0, mask.rows)}) {
      const double x = m(0, 0) * c.x + m(0, 1) * c.y, y = m(1, 0) * c.x + m(1, 1) * c.y;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
    const double tlx = std::floor(x0), tly = std::floor(y0);
    const double w = std::max(1.0, std::nearbyint(x1 - tlx)), h = std::max(1.0, std::nearbyint(y1 - tly));
    if (!maskSizeInRange(w, h)) return false;
    const cv::Matx23d warp(m(0, 0), m(0, 1), -tlx, m(1, 0), m(1, 1), -tly);
    cv::Mat resizedMask;
    cv::warpAffine(mask, resizedMask, warp, cv::Size(static_cast<int>(w), static_cast<int>(h)), cv::INTER_NEAREST,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    pnts[0] += cv::Point2f(static_cast<float>(tlx), static_cast<float>(tly));
    mask = resizedMask;
    return true;
  };
  return derivedRegion(*this, convertRoi);
}

// ---------------------------------------------------------------------------
// Stored form

bool DetectRoi::write(cv::FileStorage& fs) const {
  // Writing into a storage that is not open would be silently lost.
  if (!fs.isOpened()) return false;
  if (angle != 0.f) fs << "angle" << angle;
  if (scale != 1.f) fs << "scale" << scale;
  if (interFlag != cv::INTER_AREA) fs << "interFlag" << interFlag;
  if (borderMode != cv::BORDER_CONSTANT) fs << "borderMode" << borderMode;
  if (reserveSize != 0) fs << "reserveSize" << reserveSize;
  if (fracBit != 0) fs << "fracBit" << fracBit;
  if (maskOnly) fs << "maskOnly" << 1;

  // Mask shapes go into block maps: a matrix inside a YAML flow map is
  // written in a form the YAML reader refuses.
  auto serializeRois = [&fs](const std::vector<ShapePtr>& rois) {
    fs << "[";
    for (const ShapePtr& roiPtr : rois) {
      const bool isMask = roiPtr->type == RoiShapeType::Mask;
      fs << (isMask ? "{" : "{:");
      fs << "type" << static_cast<int>(roiPtr->type);
      fs << "vertexes" << roiPtr->getVertexes();
      if (isMask) fs << "mask" << static_cast<const RoiMask&>(*roiPtr).mask;
      fs << "}";
    }
    fs << "]";
  };
  fs << "addRois";
  serializeRois(addRois);
  fs << "subRois";
  serializeRois(subRois);
  return true;
}

namespace {

// A stored value counts only with the right node kind and an acceptable
// value; otherwise the setting keeps its initial value and the read fails.
// A missing (or null) key is no failure.
bool readIntSetting(const cv::FileNode& node, const char* key, int lo, int hi, int& out) {
  const cv::FileNode n = node[key];
  if (n.isNone()) return true;
  if (!n.isInt()) return false;
  const int v = static_cast<int>(n);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool readFloatSetting(const cv::FileNode& node, const char* key, bool positive, float& out) {
  const cv::FileNode n = node[key];
  if (n.isNone()) return true;
  if (!n.isInt() && !n.isReal()) return false;
  const double v = n.real();
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
  const float f = static_cast<float>(v);
  if (positive && !(f > 0.f)) return false;
  out = f;
  return true;
}

// A flat sequence of an even number of numbers: x0, y0, x1, y1, ...
// Non-finite values are passed on; the shape refuses them.
bool readVertexes(const cv::FileNode& n, std::vector<cv::Point2f>& pts) {
  pts.clear();
  if (n.isNone()) return true;
  if (!n.isSeq() || n.size() % 2 != 0) return false;
  std::vector<float> values;
  values.reserve(n.size());
  for (cv::FileNodeIterator it = n.begin(); it != n.end(); ++it) {
    const cv::FileNode e = *it;
    if (!e.isInt() && !e.isReal()) return false;
    const double v = e.real();
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
    values.push_back(static_cast<float>(v));
  }
  for (size_t i = 0; i + 1 < values.size(); i += 2) pts.emplace_back(values[i], values[i + 1]);
  return true;
}

// An 8-bit single-channel matrix whose size and data are checked before
// OpenCV allocates it.
bool readMask(const cv::FileNode& n, cv::Mat& mask) {
  if (!n.isMap()) return false;
  const cv::FileNode rows = n["rows"], cols = n["cols"], dt = n["dt"], data = n["data"];
  if (!rows.isInt() || !cols.isInt() || !dt.isString() || !data.isSeq()) return false;
  const int r = static_cast<int>(rows), c = static_cast<int>(cols);
  if (!maskSizeInRange(c, r) || static_cast<std::string>(dt) != "u") return false;
  if (data.size() != static_cast<size_t>(r) * static_cast<size_t>(c)) return false;
  for (cv::FileNodeIterator it = data.begin(); it != data.end(); ++it) {
    const cv::FileNode e = *it;
    if (!e.isInt() && !e.isReal()) return false;
  }
  cv::Mat m;
  try {
    n >> m;
  } catch (const cv::Exception&) {
    return false;
  }
  if (m.type() != CV_8UC1 || m.rows != r || m.cols != c) return false;
  mask = m;
  return true;
}

// One stored shape: a map with an integer "type" (missing reads as 0, which
// the shape factory reports), "vertexes" and, for a mask, "mask". False when
// the entry is refused or the region drops it.
bool readShape(DetectRoi& roi, const cv::FileNode& entry, bool added) {
  if (!entry.isMap()) return false;
  const cv::FileNode typeNode = entry["type"];
  int type = RoiShapeType::None;
  if (typeNode.isInt())
    type = static_cast<int>(typeNode);
  else if (!typeNode.isNone())
    return false;
  std::vector<cv::Point2f> vertexes;
  if (!readVertexes(entry["vertexes"], vertexes)) return false;
  cv::Mat mask;
  if (type == RoiShapeType::Mask && !readMask(entry["mask"], mask)) return false;

  const cv::Mat* maskPtr = type == RoiShapeType::Mask ? &mask : nullptr;
  std::vector<DetectRoi::ShapePtr>& into = added ? roi.addRois : roi.subRois;
  const size_t before = into.size();
  if (added)
    roi.addRoi(vertexes, type, maskPtr);
  else
    roi.subRoi(vertexes, type, maskPtr);
  return into.size() > before;
}

// A missing, null or empty list holds no shapes; a sequence is read element
// by element, and a refused element does not stop the others.
bool deserializeRois(DetectRoi& roi, const cv::FileNode& list, bool added) {
  if (list.isNone()) return true;
  if (!list.isSeq()) return false;
  bool ok = true;
  for (cv::FileNodeIterator it = list.begin(); it != list.end(); ++it) {
    if (!readShape(roi, *it, added)) ok = false;
  }
  return ok;
}

}  // namespace

bool DetectRoi::read(const cv::FileNode& node) {
  clear();
  copySettings(DetectRoi());
  try {
    if (!node.isMap()) return false;
    bool ok = true;
    ok &= readFloatSetting(node, "angle", false, angle);
    ok &= readFloatSetting(node, "scale", true, scale);
    ok &= readIntSetting(node, "interFlag", cv::INTER_NEAREST, cv::INTER_LANCZOS4, interFlag);
    ok &= readIntSetting(node, "borderMode", cv::BORDER_CONSTANT, cv::BORDER_REFLECT_101, borderMode);
    ok &= readIntSetting(node, "reserveSize", 0, 1 << 30, reserveSize);
    ok &= readIntSetting(node, "fracBit", 0, 16, fracBit);
    int storedMaskOnly = 0;
    ok &= readIntSetting(node, "maskOnly", INT_MIN, INT_MAX, storedMaskOnly);
    maskOnly = storedMaskOnly != 0;
    ok &= deserializeRois(*this, node["addRois"], true);
    ok &= deserializeRois(*this, node["subRois"], false);
    if (!marginCropInRange(roiHull, reserveSize)) {
      MR_REPORT("DetectRoi::read: reserveSize makes the crop larger than 2^28 pixels");
      reserveSize = 0;
      ok = false;
    }
    return ok;
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}
