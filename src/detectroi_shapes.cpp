#include "mrcore.h"

#include "roishapes.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "cvutils.h"
#include "geomhelpers.h"
#include "geomtransform.h"

using ShapePtr = DetectRoi::ShapePtr;

namespace {

// Drawn coordinates are kept well inside int so that neither our conversions
// nor OpenCV's drawing arithmetic can overflow.
constexpr double kFixedLimit = 1 << 30;
// OpenCV's drawing functions accept 0..16 fractional bits.
constexpr int kMaxShift = 16;

bool allFinite(const std::vector<cv::Point2f>& pts) {
  for (const cv::Point2f& p : pts)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

bool shiftSupported(int shift) { return MR_CHECK(shift >= 0 && shift <= kMaxShift); }

int lineTypeFor(int shift) { return shift > 0 ? cv::LINE_AA : cv::LINE_8; }

double fixedFactor(int shift) { return std::ldexp(1.0, shift); }

// A coordinate with `f` = 2^shift as drawn: cvRound(v * f).
int toFixed(double v, double f) { return cvRound(brakken::clamp(v * f, -kFixedLimit, kFixedLimit)); }

// A length as drawn: ceil(len * f).
int toFixedLength(double len, double f) { return cvCeil(brakken::clamp(len * f, 0.0, kFixedLimit)); }

cv::Point toFixed(const cv::Point2f& p, double f) { return cv::Point(toFixed(p.x, f), toFixed(p.y, f)); }

// The points minus the crop's offset, mapped by the region's transform as a
// float matrix (raises OpenCV's error for a transform that is not 2x3).
std::vector<cv::Point2f> toCanvas(const std::vector<cv::Point2f>& pts, const cv::Point& offset,
                                  const cv::Mat& transform) {
  const cv::Matx23f m = transform;
  std::vector<cv::Point2f> shifted(pts);
  translatePoints(shifted, cv::Point2f(-static_cast<float>(offset.x), -static_cast<float>(offset.y)));
  std::vector<cv::Point2f> mapped;
  GeomUtils::transformPoints(shifted, mapped, m);
  return mapped;
}

std::vector<cv::Point> toFixed(const std::vector<cv::Point2f>& pts, double f) {
  std::vector<cv::Point> out;
  out.reserve(pts.size());
  for (const cv::Point2f& p : pts) out.push_back(toFixed(p, f));
  return out;
}

std::vector<cv::Point2f> convexHullOf(const std::vector<cv::Point2f>& hull, const std::vector<cv::Point2f>& outline) {
  std::vector<cv::Point2f> allpnts;
  allpnts.reserve(hull.size() + outline.size());
  allpnts.insert(allpnts.end(), hull.begin(), hull.end());
  allpnts.insert(allpnts.end(), outline.begin(), outline.end());
  std::vector<cv::Point2f> nhull;
  if (allpnts.empty()) return nhull;
  cv::convexHull(allpnts, nhull, false, true);
  return nhull;
}

// A disc of the given radius about `centre` (image coordinates), drawn as the
// circle family draws: centre and radius mapped through the transform.
void drawDisc(cv::Mat& canvas, const cv::Point2f& centre, float radius, const cv::Point& offset,
              const cv::Mat& transform, const cv::Scalar& colour, int shift) {
  const std::vector<cv::Point2f> mapped =
      toCanvas({centre, cv::Point2f(0.f, 0.f), cv::Point2f(radius, 0.f)}, offset, transform);
  const float r = getDistance(mapped[1], mapped[2]);
  const double f = fixedFactor(shift);
  cv::circle(canvas, toFixed(mapped[0], f), toFixedLength(r, f), colour, cv::FILLED, lineTypeFor(shift), shift);
}

// The similarity part of a crop-to-region transform: where a centre lands, how
// lengths scale (sqrt |det A|) and how directions turn (degrees).
struct SimilarityPart {
  cv::Point2d centre;
  double lengthScale;
  double turn;
};

SimilarityPart similarityOf(const cv::Point2f& centre, const cv::Point& offset, const cv::Mat& transform) {
  const cv::Matx23d m = transform;
  const double x = static_cast<double>(centre.x) - offset.x;
  const double y = static_cast<double>(centre.y) - offset.y;
  SimilarityPart s;
  s.centre = cv::Point2d(m(0, 0) * x + m(0, 1) * y + m(0, 2), m(1, 0) * x + m(1, 1) * y + m(1, 2));
  s.lengthScale = std::sqrt(std::fabs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
  s.turn = std::atan2(m(1, 0), m(0, 0)) * 180.0 / kGeomPi;
  return s;
}

cv::Point toFixed(const cv::Point2d& p, double f) { return cv::Point(toFixed(p.x, f), toFixed(p.y, f)); }

// A canvas-sized layer for the ring-shaped shapes: filled with the opposite
// colour, the shape painted in `colour`, then ORed (added) or ANDed
// (subtracted) into the canvas.
cv::Mat ringLayer(const cv::Mat& canvas, const cv::Scalar& colour) {
  return cv::Mat(canvas.size(), canvas.type(), cv::Scalar(255) - colour);
}

void blendRingLayer(cv::Mat& canvas, const cv::Mat& layer, const cv::Scalar& colour) {
  if (colour[0] != 0)
    cv::bitwise_or(canvas, layer, canvas);
  else
    cv::bitwise_and(canvas, layer, canvas);
}

std::vector<cv::Point2f>& emptyCircleVertexes() {
  static std::vector<cv::Point2f> v;
  v.clear();  // callers get a mutable reference; keep it empty
  return v;
}

std::vector<cv::Point2f>& emptyEllipseVertexes() {
  static std::vector<cv::Point2f> v;
  v.clear();
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rectangle

DetectRoi::RoiRectangle::RoiRectangle() : ShapedRoiBase(RoiShapeType::Rectangle), vertexes(4) {}

bool DetectRoi::RoiRectangle::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 4) return false;
  std::vector<cv::Point2f> corners(v.begin(), v.begin() + 4);
  if (!allFinite(corners)) return false;
  vertexes = std::move(corners);
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiRectangle::getVertexes() const { return vertexes; }

std::vector<cv::Point2f>& DetectRoi::RoiRectangle::vertexesRef() { return vertexes; }

std::vector<cv::Point2f> DetectRoi::RoiRectangle::mergeHull(const std::vector<cv::Point2f>& hull) const {
  return convexHullOf(hull, vertexes);
}

void DetectRoi::RoiRectangle::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                   const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  const std::vector<cv::Point> pts = toFixed(toCanvas(vertexes, offset, transform), fixedFactor(shift));
  cv::fillConvexPoly(canvas, pts, colour, lineTypeFor(shift), shift);
}

// ---------------------------------------------------------------------------
// Polygon

DetectRoi::RoiPolygon::RoiPolygon() : ShapedRoiBase(RoiShapeType::Polygon) {}

DetectRoi::RoiPolygon::RoiPolygon(RoiShapeType t) : ShapedRoiBase(t) {}

bool DetectRoi::RoiPolygon::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 3 || !allFinite(v)) return false;
  vertexes = v;
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiPolygon::getVertexes() const { return vertexes; }

std::vector<cv::Point2f>& DetectRoi::RoiPolygon::vertexesRef() { return vertexes; }

std::vector<cv::Point2f> DetectRoi::RoiPolygon::mergeHull(const std::vector<cv::Point2f>& hull) const {
  return convexHullOf(hull, vertexes);
}

void DetectRoi::RoiPolygon::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                 const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift) || vertexes.empty()) return;
  const std::vector<std::vector<cv::Point>> contours{
      toFixed(toCanvas(vertexes, offset, transform), fixedFactor(shift))};
  cv::fillPoly(canvas, contours, colour, lineTypeFor(shift), shift);
}

// ---------------------------------------------------------------------------
// Circle

DetectRoi::RoiCircle::RoiCircle() : RoiCircle(RoiShapeType::Circle) {}

DetectRoi::RoiCircle::RoiCircle(RoiShapeType t) : ShapedRoiBase(t), center(0.f, 0.f), radius(0.f) {}

bool DetectRoi::RoiCircle::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 2) return false;
  const std::vector<cv::Point2f> used(v.begin(), v.begin() + 2);
  if (!allFinite(used)) return false;
  const float r = getDistance(v[0], v[1]);
  if (!std::isfinite(r)) return false;
  center = v[0];
  radius = r;
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiCircle::getVertexes() const {
  return {center, cv::Point2f(center.x + radius, center.y)};
}

std::vector<cv::Point2f>& DetectRoi::RoiCircle::vertexesRef() {
  MR_REPORT("false && \"cannot get vertex of circle roi by reference\"");
  return emptyCircleVertexes();
}

std::vector<cv::Point2f> DetectRoi::RoiCircle::mergeHull(const std::vector<cv::Point2f>& hull) const {
  float theta = 45.f;
  if (!hull.empty()) theta += cv::minAreaRect(hull).angle;
  // In double throughout, so that an axis-parallel square lands on whole
  // numbers.
  const double d = radius * std::sqrt(2.0);
  std::vector<cv::Point2f> corners;
  corners.reserve(4);
  for (int k = 0; k < 4; ++k) {
    const double a = (static_cast<double>(theta) + k * 90.0) * kGeomPi / 180.0;
    corners.emplace_back(saturateToFloat(center.x + d * std::cos(a)), saturateToFloat(center.y + d * std::sin(a)));
  }
  return convexHullOf(hull, corners);
}

void DetectRoi::RoiCircle::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  drawDisc(canvas, center, radius, offset, transform, colour, shift);
}

// ---------------------------------------------------------------------------
// Annulus

DetectRoi::RoiAnnulus::RoiAnnulus() : RoiAnnulus(RoiShapeType::Annulus) {}

DetectRoi::RoiAnnulus::RoiAnnulus(RoiShapeType t) : RoiCircle(t), innerRadius(0.f) {}

bool DetectRoi::RoiAnnulus::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 3) return false;
  const std::vector<cv::Point2f> used(v.begin(), v.begin() + 3);
  if (!allFinite(used)) return false;
  const float d1 = getDistance(v[0], v[1]);
  const float d2 = getDistance(v[0], v[2]);
  if (!std::isfinite(d1) || !std::isfinite(d2)) return false;
  center = v[0];
  radius = std::max(d1, d2);
  innerRadius = std::min(d1, d2);
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiAnnulus::getVertexes() const {
  return {center, cv::Point2f(center.x + innerRadius, center.y), cv::Point2f(center.x + radius, center.y)};
}

void DetectRoi::RoiAnnulus::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                 const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  cv::Mat annulusMask = ringLayer(canvas, colour);
  drawDisc(annulusMask, center, radius, offset, transform, colour, shift);
  drawDisc(annulusMask, center, innerRadius, offset, transform, cv::Scalar(255) - colour, shift);
  blendRingLayer(canvas, annulusMask, colour);
}

// ---------------------------------------------------------------------------
// Annulus sector

DetectRoi::RoiAnnulusSector::RoiAnnulusSector()
    : RoiAnnulus(RoiShapeType::AnnulusSector), sectorPoints{}, startAngle(0.f), endAngle(0.f) {}

bool DetectRoi::RoiAnnulusSector::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 6) return false;
  const std::vector<cv::Point2f> used(v.begin(), v.begin() + 6);
  if (!allFinite(used)) return false;
  if (!RoiAnnulus::setVertexes(used)) return false;
  for (int i = 0; i < 5; ++i) sectorPoints[i] = v[i + 1];
  // Directions of p2 and p4 about the centre. A point on the centre has no
  // direction; fastAtan2(0, 0) gives 0 for it.
  const cv::Point2f d2 = v[2] - center;
  const cv::Point2f d4 = v[4] - center;
  startAngle = cv::fastAtan2(d2.y, d2.x);
  endAngle = cv::fastAtan2(d4.y, d4.x);
  if (startAngle > endAngle) startAngle -= 360.f;
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiAnnulusSector::getVertexes() const {
  std::vector<cv::Point2f> v{center};
  v.insert(v.end(), sectorPoints.begin(), sectorPoints.end());
  return v;
}

std::vector<cv::Point2f> DetectRoi::RoiAnnulusSector::mergeHull(const std::vector<cv::Point2f>& hull) const {
  std::vector<cv::Point2f> outline{sectorPoints[0], sectorPoints[1], sectorPoints[3], sectorPoints[4]};
  std::vector<cv::Point2d> arc;
  cv::ellipse2Poly(cv::Point2d(center.x, center.y), cv::Size2d(radius, radius), 0,
                   static_cast<int>(std::floor(startAngle)), static_cast<int>(std::ceil(endAngle)), 1, arc);
  for (const cv::Point2d& p : arc) outline.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return convexHullOf(hull, outline);
}

void DetectRoi::RoiAnnulusSector::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                       const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  // The sector follows the region's rotation and scale: centre mapped, radii
  // scaled, start and end turned with the region.
  const SimilarityPart sim = similarityOf(center, offset, transform);
  const double f = fixedFactor(shift);
  const cv::Point c = toFixed(sim.centre, f);
  const double a0 = startAngle + sim.turn;
  const double a1 = endAngle + sim.turn;
  cv::Mat sectorMask = ringLayer(canvas, colour);
  const int outer = toFixedLength(radius * sim.lengthScale, f);
  const int inner = toFixedLength(innerRadius * sim.lengthScale, f);
  cv::ellipse(sectorMask, c, cv::Size(outer, outer), 0.0, a0, a1, colour, cv::FILLED, cv::LINE_8, shift);
  cv::ellipse(sectorMask, c, cv::Size(inner, inner), 0.0, a0, a1, cv::Scalar(255) - colour, cv::FILLED, cv::LINE_8,
              shift);
  blendRingLayer(canvas, sectorMask, colour);
}

// ---------------------------------------------------------------------------
// Ellipse

DetectRoi::RoiEllipse::RoiEllipse()
    : ShapedRoiBase(RoiShapeType::Ellipse),
      center(0.f, 0.f),
      majorAxisEnd(0.f, 0.f),
      minorAxisEnd(0.f, 0.f),
      semiMajor(0.f),
      semiMinor(0.f) {}

bool DetectRoi::RoiEllipse::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 3) return false;
  const std::vector<cv::Point2f> used(v.begin(), v.begin() + 3);
  if (!allFinite(used)) return false;
  float major = getDistance(v[0], v[1]);
  float minor = getDistance(v[0], v[2]);
  if (!std::isfinite(major) || !std::isfinite(minor)) return false;
  cv::Point2f majorEnd = v[1], minorEnd = v[2];
  if (minor > major) {
    std::swap(major, minor);
    std::swap(majorEnd, minorEnd);
  }
  center = v[0];
  semiMajor = major;
  semiMinor = minor;
  majorAxisEnd = majorEnd;
  minorAxisEnd = minorEnd;
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiEllipse::getVertexes() const { return {center, majorAxisEnd, minorAxisEnd}; }

std::vector<cv::Point2f>& DetectRoi::RoiEllipse::vertexesRef() { return emptyEllipseVertexes(); }

float DetectRoi::RoiEllipse::getAngle() const {
  return cv::fastAtan2(majorAxisEnd.y - center.y, majorAxisEnd.x - center.x);
}

std::vector<cv::Point2f> DetectRoi::RoiEllipse::mergeHull(const std::vector<cv::Point2f>& hull) const {
  std::vector<cv::Point2d> ellipsPnts;
  cv::ellipse2Poly(cv::Point2d(center.x, center.y), cv::Size2d(semiMajor, semiMinor),
                   static_cast<int>(getAngle()), 0, 360, 1, ellipsPnts);
  std::vector<cv::Point2f> outline;
  outline.reserve(ellipsPnts.size());
  for (const cv::Point2d& p : ellipsPnts) outline.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return convexHullOf(hull, outline);
}

void DetectRoi::RoiEllipse::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                 const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  // Follows the region's rotation and scale like the sector does.
  const SimilarityPart sim = similarityOf(center, offset, transform);
  const double f = fixedFactor(shift);
  const cv::Size axes(toFixedLength(semiMajor * sim.lengthScale, f), toFixedLength(semiMinor * sim.lengthScale, f));
  cv::ellipse(canvas, toFixed(sim.centre, f), axes, getAngle() + sim.turn, 0.0, 360.0, colour, cv::FILLED,
              cv::LINE_8, shift);
}

// ---------------------------------------------------------------------------
// Mask

DetectRoi::RoiMask::RoiMask() : RoiPolygon(RoiShapeType::Mask), origin(0.f, 0.f) {}

bool DetectRoi::RoiMask::setVertexes(const std::vector<cv::Point2f>& v) {
  if (v.size() < 4 || !allFinite(v)) return false;
  origin = v[0];
  vertexes.assign(v.begin() + 1, v.end());
  return true;
}

std::vector<cv::Point2f> DetectRoi::RoiMask::getVertexes() const {
  std::vector<cv::Point2f> v{origin};
  v.insert(v.end(), vertexes.begin(), vertexes.end());
  return v;
}

void DetectRoi::RoiMask::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                              const cv::Scalar& colour, int shift) const {
  if (mask.empty() || !MR_CHECK(mask.type() == CV_8UC1 && canvas.type() == CV_8UC1)) return;

  cv::Mat canvasPart, maskPart;
  if (isIdentity(transform)) {
    // Placed at the origin minus the offset, each difference truncated, and
    // clipped to the canvas; a mask wholly off the canvas paints nothing.
    const double dx = std::trunc(static_cast<double>(origin.x) - offset.x);
    const double dy = std::trunc(static_cast<double>(origin.y) - offset.y);
    if (std::fabs(dx) > kFixedLimit || std::fabs(dy) > kFixedLimit) return;
    const cv::Rect placed(static_cast<int>(dx), static_cast<int>(dy), mask.cols, mask.rows);
    const cv::Rect clipped = clipRect(placed, canvas);
    if (clipped.width <= 0 || clipped.height <= 0) return;
    canvasPart = canvas(clipped);
    maskPart = mask(cv::Rect(std::max(0, -placed.x), std::max(0, -placed.y), clipped.width, clipped.height));
  } else {
    // Warped onto the whole canvas: [A | A * (origin - offset) + t].
    const cv::Matx23d m = transform;
    const double dx = static_cast<double>(origin.x) - offset.x;
    const double dy = static_cast<double>(origin.y) - offset.y;
    const cv::Matx23d w(m(0, 0), m(0, 1), m(0, 0) * dx + m(0, 1) * dy + m(0, 2),  //
                        m(1, 0), m(1, 1), m(1, 0) * dx + m(1, 1) * dy + m(1, 2));
    if (canvas.empty()) return;
    cv::warpAffine(mask, maskPart, w, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    canvasPart = canvas;
  }

  cv::Mat bin;
  if (shift < 1) {
    if (colour[0] > 0) {
      cv::compare(maskPart, 100, bin, cv::CMP_GE);
      cv::bitwise_or(canvasPart, bin, canvasPart);
    } else {
      cv::compare(maskPart, 100, bin, cv::CMP_LT);
      cv::bitwise_and(canvasPart, bin, canvasPart);
    }
  } else {
    if (colour[0] > 0) {
      cv::max(canvasPart, maskPart, canvasPart);
    } else {
      cv::subtract(cv::Scalar(255), maskPart, bin);
      cv::min(canvasPart, bin, canvasPart);
    }
  }
}

// ---------------------------------------------------------------------------
// Factory

std::shared_ptr<DetectRoi::ShapedRoiBase> createShape(RoiShapeType type) {
  switch (static_cast<int>(type)) {
    case RoiShapeType::Rectangle:
      return std::make_shared<DetectRoi::RoiRectangle>();
    case RoiShapeType::Polygon:
      return std::make_shared<DetectRoi::RoiPolygon>();
    case RoiShapeType::Circle:
      return std::make_shared<DetectRoi::RoiCircle>();
    case RoiShapeType::Annulus:
      return std::make_shared<DetectRoi::RoiAnnulus>();
    case RoiShapeType::AnnulusSector:
      return std::make_shared<DetectRoi::RoiAnnulusSector>();
    case RoiShapeType::Ellipse:
      return std::make_shared<DetectRoi::RoiEllipse>();
    case RoiShapeType::Mask:
      return std::make_shared<DetectRoi::RoiMask>();
    default:
      MR_REPORT("false && \"unexpected shape type\"");
      return nullptr;
  }
}
