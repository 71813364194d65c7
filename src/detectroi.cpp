#include "mrcore.h"

#include "detectroi.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstdint>

#include "cvutils.h"
#include "geomhelpers.h"
#include "geomtransform.h"
#include "roishapes.h"

BRAKKEN_REGISTER_MODULE(DetectRoi);

namespace {

// Crop rectangles and region images must stay far inside int: their edges
// are formed by adding sizes to positions, and OpenCV takes areas as int.
constexpr double kCoordLimit = 1 << 30;
constexpr int64_t kMaxArea = INT_MAX;

bool boundsInRange(const cv::Rect2f& r) {
  const double x1 = r.x, y1 = r.y, x2 = static_cast<double>(r.x) + r.width, y2 = static_cast<double>(r.y) + r.height;
  for (double v : {x1, y1, x2, y2})
    if (!(std::fabs(v) < kCoordLimit)) return false;  // also false for NaN
  return true;
}

bool areaInRange(const cv::Size& s) { return static_cast<int64_t>(s.width) * s.height <= kMaxArea; }

// OpenCV's affine warp refuses images of SHRT_MAX pixels or more on a side,
// and a larger warped region image would take seconds to make: both the crop
// and the region image of a turned or scaled region must stay below these.
constexpr int64_t kMaxWarpArea = int64_t(1) << 28;

bool warpable(const cv::Size& s) {
  return s.width < SHRT_MAX && s.height < SHRT_MAX && static_cast<int64_t>(s.width) * s.height <= kMaxWarpArea;
}

cv::Mat identityMap() { return (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0); }

// Warp settings OpenCV's affine warp can use. It raises for an interpolation
// part (the low bits) beyond Lanczos and for borders beyond reflect-101, and
// a transparent border would leave the new region image uninitialised: these
// fall back to the defaults' behaviour. Other flag bits pass through.
bool supportedInterpolation(int f) { return (f & cv::INTER_MAX) <= cv::INTER_LANCZOS4; }
bool supportedBorder(int b) { return b >= cv::BORDER_CONSTANT && b <= cv::BORDER_REFLECT_101; }

}  // namespace

DetectRoi::DetectRoi()
    : angle(0.f),
      scale(1.f),
      interFlag(cv::INTER_AREA),
      borderMode(cv::BORDER_CONSTANT),
      reserveSize(0),
      fracBit(0),
      maskOnly(false),
      dirty(false) {}

DetectRoi::~DetectRoi() = default;

void DetectRoi::clear() {
  addRois.clear();
  subRois.clear();
  roiHull.clear();
  roiHullRect = cv::RotatedRect();
  resetGeometry();
  dirty = true;
}

bool DetectRoi::isEmpty() const { return addRois.empty() && subRois.empty(); }

void DetectRoi::setAngle(const cv::Point2f& direction) { setAngle(angleFromYAxis(direction)); }

void DetectRoi::setAngle(float degrees) {
  if (!(degrees == angle)) {
    angle = degrees;
    dirty = true;
  }
}

void DetectRoi::setScale(float s) {
  if (!(s == scale)) {
    scale = s;
    dirty = true;
  }
}

void DetectRoi::setReserveSize(int r) {
  if (r != reserveSize) {
    reserveSize = r;
    dirty = true;
  }
}

DetectRoi::ShapePtr DetectRoi::buildShape(const std::vector<cv::Point2f>& points, RoiShapeType type,
                                          const cv::Mat* mask) const {
  ShapePtr pRoi = createShape(type);
  if (!pRoi || !pRoi->isValid()) return nullptr;
  if (type == RoiShapeType::Mask) {
    // The mask image must be there and be an 8-bit single-channel image.
    if (mask == nullptr || mask->empty() || mask->dims != 2 || mask->type() != CV_8UC1) return nullptr;
  }
  if (!pRoi->setVertexes(points)) return nullptr;
  if (type == RoiShapeType::Mask) static_cast<RoiMask&>(*pRoi).mask = *mask;
  return pRoi;
}

void DetectRoi::addRoi(const std::vector<cv::Point2f>& points, RoiShapeType type, const cv::Mat* mask) {
  ShapePtr pRoi = buildShape(points, type, mask);
  if (!pRoi) return;
  addRois.push_back(pRoi);
  roiHull = pRoi->mergeHull(roiHull);
  roiHullRect = cv::minAreaRect(roiHull);
  dirty = true;
}

void DetectRoi::subRoi(const std::vector<cv::Point2f>& points, RoiShapeType type, const cv::Mat* mask) {
  ShapePtr pRoi = buildShape(points, type, mask);
  if (!pRoi) return;
  subRois.push_back(pRoi);
  dirty = true;
}

bool DetectRoi::isWarped() const { return angle != 0.f || scale != 1.f; }

void DetectRoi::resetGeometry() {
  roiRect = cv::Rect();
  roiSize = cv::Size();
  // New headers: a copied region shares the old buffers.
  imgToRoiMat = cv::Mat();
  roiToImgMat = cv::Mat();
}

bool DetectRoi::updateGeometry(const cv::Size& imgSize) {
  if (!dirty) {
    // A mask-only region covers the whole image it is cut from, so it follows
    // the image's size; a query without an image (an empty size) keeps the
    // last cut's geometry.
    const bool sizeChanged = maskOnly && hasGeometry() && !imgSize.empty() && sizeNotEqual(imgSize, roiSize);
    if (!sizeChanged) return hasGeometry();
  }
  if (computeGeometry(imgSize)) {
    dirty = false;
    return true;
  }
  // No geometry: the region cannot be cut and mapping does nothing until the
  // next successful update, which the still-set mark asks for.
  resetGeometry();
  dirty = true;
  return false;
}

bool DetectRoi::computeGeometry(const cv::Size& imgSize) {
  if (roiHull.empty() || isEmpty()) return false;

  if (maskOnly) {
    if (imgSize.width <= 0 || imgSize.height <= 0) return false;
    roiRect = cv::Rect(0, 0, imgSize.width, imgSize.height);
    roiSize = imgSize;
    imgToRoiMat = identityMap();
    roiToImgMat = identityMap();
    return true;
  }

  cv::Rect2f r = pointsBoundingRect(roiHull);
  if (reserveSize > 0) r = inflateRect(r, static_cast<float>(reserveSize));
  if (!MR_CHECK(boundsInRange(r))) return false;
  const cv::Rect crop = rectFromBounds(r.x, r.y, r.x + r.width, r.y + r.height);
  if (!MR_CHECK(areaInRange(crop.size()))) return false;

  if (!isWarped()) {
    roiRect = crop;
    roiSize = crop.size();
    imgToRoiMat = identityMap();
    roiToImgMat = (cv::Mat_<double>(2, 3) << 1, 0, crop.x, 0, 1, crop.y);
    return true;
  }

  // A turn or scale that is not a finite positive number cannot be cut.
  if (!std::isfinite(angle) || !std::isfinite(scale) || !(scale > 0.f)) return false;
  if (!MR_CHECK(warpable(crop.size()))) return false;

  const cv::Point2f centre(static_cast<float>(crop.width / 2.0), static_cast<float>(crop.height / 2.0));
  cv::Mat toRoi = cv::getRotationMatrix2D(centre, -static_cast<double>(angle), scale);

  std::vector<cv::Point2f> shifted(roiHull);
  translatePoints(shifted, cv::Point2f(-static_cast<float>(crop.x), -static_cast<float>(crop.y)));
  std::vector<cv::Point2f> mapped;
  GeomUtils::transformPoints(shifted, mapped, cv::Matx23f(toRoi));
  const cv::Rect2f b = pointsBoundingRect(mapped);
  if (!MR_CHECK(boundsInRange(b))) return false;

  // One less than the whole part of the turned extent.
  int64_t width = static_cast<int64_t>(std::floor(b.width) - 1.f);
  int64_t height = static_cast<int64_t>(std::floor(b.height) - 1.f);
  if (reserveSize > 0) {
    width += 2 * static_cast<int64_t>(reserveSize);
    height += 2 * static_cast<int64_t>(reserveSize);
  }
  // A region thinner than two pixels has no region image.
  if (width < 1 || height < 1) return false;
  if (!MR_CHECK(width < kCoordLimit && height < kCoordLimit)) return false;
  const cv::Size size(static_cast<int>(width), static_cast<int>(height));
  if (!MR_CHECK(warpable(size))) return false;

  // Centre the turned hull's bounding box in the region image.
  const cv::Point2f shift(static_cast<float>(size.width / 2.0 - (b.x + b.width / 2.0)),
                          static_cast<float>(size.height / 2.0 - (b.y + b.height / 2.0)));
  toRoi.at<double>(0, 2) += shift.x;
  toRoi.at<double>(1, 2) += shift.y;

  cv::Mat toImg;
  cv::invertAffineTransform(toRoi, toImg);
  toImg.at<double>(0, 2) += crop.x;
  toImg.at<double>(1, 2) += crop.y;

  roiRect = crop;
  roiSize = size;
  imgToRoiMat = toRoi;
  roiToImgMat = toImg;
  return true;
}

cv::Mat DetectRoi::getRoiImage(const cv::Mat& img, const cv::Point2f& direction, cv::Mat* mask) {
  setAngle(direction);
  return getRoiImage(img, mask);
}

cv::Mat DetectRoi::getRoiImage(const cv::Mat& img, float a, cv::Mat* mask) {
  setAngle(a);
  return getRoiImage(img, mask);
}

cv::Mat DetectRoi::getRoiImage(const cv::Mat& img, cv::Mat* mask) {
  const cv::Size imgSize(img.cols, img.rows);
  // A mask-only region of an empty image has no region image; its geometry
  // stays that of the last cut.
  if (!MR_CHECK(img.dims <= 2) || (maskOnly && imgSize.empty()) || !updateGeometry(imgSize)) {
    if (mask) *mask = cv::Mat();
    return img;
  }

  cv::Mat roiImg;
  if (maskOnly) {
    roiImg = img;
  } else {
    cv::Mat roiMat = cropRoi(img, roiRect);
    if (!MR_CHECK(!roiMat.empty())) {
      if (mask) *mask = cv::Mat();
      return img;
    }
    if (isWarped()) {
      int flag = interFlag, border = borderMode;
      if (!MR_CHECK(supportedInterpolation(interFlag))) flag = cv::INTER_LINEAR;
      if (!MR_CHECK(supportedBorder(borderMode))) border = cv::BORDER_CONSTANT;
      cv::warpAffine(roiMat, roiImg, imgToRoiMat, roiSize, flag, border, cv::Scalar::all(0));
    } else {
      roiImg = roiMat;
    }
  }
  if (mask) *mask = getMask(imgSize);
  return roiImg;
}

cv::Rect DetectRoi::getRoiRect() { return updateGeometry(cv::Size()) ? roiRect : cv::Rect(); }

cv::Size DetectRoi::getRoiSize() { return updateGeometry(cv::Size()) ? roiSize : cv::Size(); }

bool DetectRoi::isMaskNeeded() const {
  if (roiHull.empty()) return false;
  // One rectangle lying axis-parallel in the region image is the whole region
  // image, unless the region image is the whole image (mask-only).
  if (!maskOnly && addRois.size() == 1 && subRois.empty() && addRois[0]->type == RoiShapeType::Rectangle) {
    // Distance of the rectangle's turn in the region image from a multiple of
    // 90 degrees (whichever range minAreaRect reports its angle in).
    const double a = std::fabs(std::fmod(static_cast<double>(roiHullRect.angle) + angle, 90.0));
    if (std::min(a, 90.0 - a) < 0.001) return false;
  }
  return true;
}

cv::Mat DetectRoi::getMask(const cv::Size& imgSize) {
  if (!isMaskNeeded()) return emptyMat;
  if (!updateGeometry(imgSize)) return cv::Mat();

  int shift = fracBit;
  if (!MR_CHECK(fracBit >= 0 && fracBit <= 16)) shift = brakken::clamp(fracBit, 0, 16);

  cv::Mat mask(roiSize, CV_8UC1, cv::Scalar(0));
  const cv::Point offset = roiRect.tl();
  for (const ShapePtr& s : addRois) s->draw(mask, offset, imgToRoiMat, cv::Scalar(255), shift);
  for (const ShapePtr& s : subRois) s->draw(mask, offset, imgToRoiMat, cv::Scalar(0), shift);
  return mask;
}

cv::Mat DetectRoi::highlightRoi(const cv::Mat& img) {
  if (img.empty()) return img;
  // The image's own size: a mask-only region is computed for it.
  const cv::Mat mask = getMask(cv::Size(img.cols, img.rows));
  if (mask.empty()) return img;

  const int cn = img.channels();
  if (cn != 1 && cn != 3 && cn != 4) {
    MR_REPORT("false && \"highlightRoi: unexpected channel.\"");
    return emptyMat;
  }
  if (!MR_CHECK(img.depth() == CV_8U)) return emptyMat;

  // The mask carried back into the image by the region's own map: 0 outside it.
  cv::Mat alpha;
  if (maskOnly || !isWarped()) {
    // The map moves by the crop's corner: the overlap is copied (the warp
    // would refuse a mask of SHRT_MAX pixels or more on a side).
    alpha = cv::Mat::zeros(img.size(), CV_8UC1);
    const cv::Rect placed(roiRect.x, roiRect.y, mask.cols, mask.rows);
    const cv::Rect inside = placed & cv::Rect(0, 0, img.cols, img.rows);
    if (!inside.empty())
      mask(cv::Rect(inside.x - placed.x, inside.y - placed.y, inside.width, inside.height)).copyTo(alpha(inside));
  } else {
    cv::warpAffine(mask, alpha, roiToImgMat, img.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  }

  cv::Mat result(img.size(), CV_8UC4);
  if (cn == 1) {
    const cv::Mat src[] = {img, alpha};
    const int fromTo[] = {0, 0, 0, 1, 0, 2, 1, 3};
    cv::mixChannels(src, 2, &result, 1, fromTo, 4);
  } else {
    const cv::Mat src[] = {img, alpha};
    const int fromTo[] = {0, 0, 1, 1, 2, 2, cn, 3};
    cv::mixChannels(src, 2, &result, 1, fromTo, 4);
  }
  return result;
}
