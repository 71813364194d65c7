#include "mrcore.h"

#include "roishapes.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>

#include "cvutils.h"
#include "geomhelpers.h"
#include "geomtransform.h"

using ShapePtr = DetectRoi::ShapePtr;

namespace {

// Drawn fixed-point coordinates are kept where OpenCV's drawing arithmetic
// cannot overflow. With many fractional bits this is reached well inside
// int's pixel range (16384 pixels at 16 bits): outlines reaching further are
// clipped like far ones below rather than clamped out of shape.
constexpr double kFixedLimit = 1 << 30;
// OpenCV's drawing functions accept 0..16 fractional bits.
constexpr int kMaxShift = 16;
// OpenCV's drawing time grows with the size of the coordinates, and only
// subtracted shapes can reach far beyond the canvas (added ones lie inside the
// region's crop). Outlines reaching further than kFarBeyond pixels from the
// canvas are therefore clipped to kClipMargin pixels around it first.
constexpr double kFarBeyond = 1 << 16;
constexpr double kClipMargin = 1024;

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

// The points minus the crop's offset, mapped by the region's transform as a
// float matrix (raises OpenCV's error for a transform that is not 2x3).
// Points far beyond any canvas are mapped in double instead: float would
// move them by whole pixels.
std::vector<cv::Point2d> toCanvas(const std::vector<cv::Point2f>& pts, const cv::Point& offset,
                                  const cv::Mat& transform) {
  const cv::Matx23f m = transform;
  std::vector<cv::Point2f> shifted(pts);
  translatePoints(shifted, cv::Point2f(-static_cast<float>(offset.x), -static_cast<float>(offset.y)));
  bool far = false;
  for (const cv::Point2f& p : shifted) far = far || std::fabs(p.x) > kFarBeyond || std::fabs(p.y) > kFarBeyond;
  std::vector<cv::Point2d> out;
  out.reserve(pts.size());
  if (!far) {
    std::vector<cv::Point2f> mapped;
    GeomUtils::transformPoints(shifted, mapped, m);
    for (const cv::Point2f& p : mapped) out.emplace_back(p.x, p.y);
  } else {
    const cv::Matx23d md = transform;
    for (const cv::Point2f& q : pts) {
      const double x = static_cast<double>(q.x) - offset.x, y = static_cast<double>(q.y) - offset.y;
      out.emplace_back(md(0, 0) * x + md(0, 1) * y + md(0, 2), md(1, 0) * x + md(1, 1) * y + md(1, 2));
    }
  }
  return out;
}

// An axis-parallel box around the canvas, in canvas pixels.
struct Box {
  double x0, y0, x1, y1;
};

Box boxAround(const cv::Mat& canvas, double margin) {
  return {-margin, -margin, canvas.cols + margin, canvas.rows + margin};
}

bool reachesBeyond(const std::vector<cv::Point2d>& pts, const Box& b) {
  for (const cv::Point2d& p : pts)
    if (!(p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1)) return true;
  return false;
}

// True when the points must be clipped near the canvas before drawing: they
// reach far beyond it, or their fixed-point form (factor f) leaves the range
// OpenCV can draw.
bool needsClipping(const std::vector<cv::Point2d>& pts, const cv::Mat& canvas, double f) {
  if (reachesBeyond(pts, boxAround(canvas, kFarBeyond))) return true;
  const double limit = kFixedLimit / f;
  for (const cv::Point2d& p : pts)
    if (std::fabs(p.x) > limit || std::fabs(p.y) > limit) return true;
  return false;
}

bool allFinite(const std::vector<cv::Point2d>& pts) {
  for (const cv::Point2d& p : pts)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

// Sutherland-Hodgman clip of a closed polygon to the box. The part of the
// polygon inside the box is kept; a convex polygon stays convex.
std::vector<cv::Point2d> clipToBox(const std::vector<cv::Point2d>& poly, const Box& b) {
  std::vector<cv::Point2d> cur(poly), next;
  // Edge k keeps the points with sign * (coordinate - limit) <= 0.
  for (int k = 0; k < 4 && !cur.empty(); ++k) {
    const bool onX = (k % 2) == 0;
    const double limit = k == 0 ? b.x0 : k == 1 ? b.y0 : k == 2 ? b.x1 : b.y1;
    const double sign = k < 2 ? -1.0 : 1.0;
    auto coord = [&](const cv::Point2d& p) { return onX ? p.x : p.y; };
    auto inside = [&](const cv::Point2d& p) { return sign * (coord(p) - limit) <= 0; };
    next.clear();
    for (size_t i = 0; i < cur.size(); ++i) {
      const cv::Point2d& a = cur[i];
      const cv::Point2d& c = cur[(i + 1) % cur.size()];
      const bool aIn = inside(a), cIn = inside(c);
      if (aIn) next.push_back(a);
      if (aIn != cIn) {
        const double t = (limit - coord(a)) / (coord(c) - coord(a));
        cv::Point2d x = a + (c - a) * t;
        if (onX) x.x = limit; else x.y = limit;
        next.push_back(x);
      }
    }
    cur.swap(next);
  }
  return cur;
}

// Fills a polygon given in canvas pixels (convex or not), clipped near the
// canvas first when it reaches far beyond it.
void fillPolygon(cv::Mat& canvas, std::vector<cv::Point2d> pts, bool convex, const cv::Scalar& colour,
                 int lineType, int shift) {
  if (pts.empty() || !allFinite(pts)) return;
  const double f = fixedFactor(shift);
  if (needsClipping(pts, canvas, f)) {
    pts = clipToBox(pts, boxAround(canvas, kClipMargin));
    if (pts.size() < 3) return;  // nothing of it near the canvas
  }
  std::vector<cv::Point> fixedPts;
  fixedPts.reserve(pts.size());
  for (const cv::Point2d& p : pts) fixedPts.emplace_back(toFixed(p.x, f), toFixed(p.y, f));
  if (convex)
    cv::fillConvexPoly(canvas, fixedPts, colour, lineType, shift);
  else
    cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{fixedPts}, colour, lineType, shift);
}

// A filled ellipse, or a pie from `start` to `end` degrees, in canvas pixels,
// drawn with LINE_8 whatever the shift; far-reaching ones as a clipped
// polygon through their outline.
void fillEllipse(cv::Mat& canvas, const cv::Point2d& centre, double a, double b, double angle, double start,
                 double end, bool pie, const cv::Scalar& colour, int shift) {
  if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(a) || !std::isfinite(b)) return;
  const double reach = std::max(a, b);
  const std::vector<cv::Point2d> box{centre - cv::Point2d(reach, reach), centre + cv::Point2d(reach, reach)};
  const double f = fixedFactor(shift);
  if (!needsClipping(box, canvas, f)) {
    cv::ellipse(canvas, cv::Point(toFixed(centre.x, f), toFixed(centre.y, f)),
                cv::Size(toFixedLength(a, f), toFixedLength(b, f)), angle, start, end, colour, cv::FILLED, cv::LINE_8,
                shift);
    return;
  }
  std::vector<cv::Point2d> outline;
  cv::ellipse2Poly(centre, cv::Size2d(a, b), cvRound(angle), cvRound(start), cvRound(end), 1, outline);
  if (pie) outline.push_back(centre);
  fillPolygon(canvas, outline, false, colour, cv::LINE_8, shift);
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
  const std::vector<cv::Point2d> mapped =
      toCanvas({centre, cv::Point2f(0.f, 0.f), cv::Point2f(radius, 0.f)}, offset, transform);
  // The drawn radius: in float as drawn normally, in double for far points.
  const cv::Point2f m1(static_cast<float>(mapped[1].x), static_cast<float>(mapped[1].y));
  const cv::Point2f m2(static_cast<float>(mapped[2].x), static_cast<float>(mapped[2].y));
  const bool farPoints = cv::Point2d(m1) != mapped[1] || cv::Point2d(m2) != mapped[2];
  const double r = farPoints ? cv::norm(mapped[2] - mapped[1]) : getDistance(m1, m2);
  const cv::Point2d c = mapped[0];
  if (canvas.empty() || !std::isfinite(r) || !std::isfinite(c.x) || !std::isfinite(c.y)) return;

  // Nearest and farthest canvas point from the centre: a disc that misses
  // the canvas or covers it whole needs no drawing of its outline.
  const double nx = brakken::clamp(c.x, 0.0, canvas.cols - 1.0), ny = brakken::clamp(c.y, 0.0, canvas.rows - 1.0);
  const double fx = std::max(std::fabs(c.x), std::fabs(c.x - (canvas.cols - 1.0)));
  const double fy = std::max(std::fabs(c.y), std::fabs(c.y - (canvas.rows - 1.0)));
  if (std::hypot(c.x - nx, c.y - ny) > r + 2.0) return;
  if (std::hypot(fx, fy) < r - 2.0) {
    canvas.setTo(colour);
    return;
  }
  const std::vector<cv::Point2d> box{c - cv::Point2d(r, r), c + cv::Point2d(r, r)};
  const double f = fixedFactor(shift);
  if (!needsClipping(box, canvas, f)) {
    cv::circle(canvas, cv::Point(toFixed(c.x, f), toFixed(c.y, f)), toFixedLength(r, f), colour, cv::FILLED,
               lineTypeFor(shift), shift);
    return;
  }
  // A huge disc whose rim crosses the canvas (or a disc beyond the range of
  // its fractional bits): filled row by row.
  for (int y = 0; y < canvas.rows; ++y) {
    const double dy = y - c.y;
    if (std::fabs(dy) > r) continue;
    const double hw = std::sqrt(r * r - dy * dy);
    const double x0 = std::max(0.0, std::ceil(c.x - hw));
    const double x1 = std::min(canvas.cols - 1.0, std::floor(c.x + hw));
    if (x0 <= x1) canvas.row(y).colRange(static_cast<int>(x0), static_cast<int>(x1) + 1).setTo(colour);
  }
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
  fillPolygon(canvas, toCanvas(vertexes, offset, transform), true, colour, lineTypeFor(shift), shift);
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
  fillPolygon(canvas, toCanvas(vertexes, offset, transform), false, colour, lineTypeFor(shift), shift);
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
  for (const cv::Point2d& p : arc) outline.emplace_back(saturateToFloat(p.x), saturateToFloat(p.y));
  return convexHullOf(hull, outline);
}

void DetectRoi::RoiAnnulusSector::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                       const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  // The sector follows the region's rotation and scale: centre mapped, radii
  // scaled, start and end turned with the region.
  const SimilarityPart sim = similarityOf(center, offset, transform);
  const double a0 = startAngle + sim.turn;
  const double a1 = endAngle + sim.turn;
  cv::Mat sectorMask = ringLayer(canvas, colour);
  const double outer = radius * sim.lengthScale, inner = innerRadius * sim.lengthScale;
  fillEllipse(sectorMask, sim.centre, outer, outer, 0.0, a0, a1, true, colour, shift);
  fillEllipse(sectorMask, sim.centre, inner, inner, 0.0, a0, a1, true, cv::Scalar(255) - colour, shift);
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
  for (const cv::Point2d& p : ellipsPnts) outline.emplace_back(saturateToFloat(p.x), saturateToFloat(p.y));
  return convexHullOf(hull, outline);
}

void DetectRoi::RoiEllipse::draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                                 const cv::Scalar& colour, int shift) const {
  if (!shiftSupported(shift)) return;
  // Follows the region's rotation and scale like the sector does.
  const SimilarityPart sim = similarityOf(center, offset, transform);
  fillEllipse(canvas, sim.centre, semiMajor * sim.lengthScale, semiMinor * sim.lengthScale, getAngle() + sim.turn, 0.0,
              360.0, false, colour, shift);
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
    if (std::fabs(dx) > INT_MAX / 2 || std::fabs(dy) > INT_MAX / 2) return;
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
    // OpenCV's warp refuses sources of SHRT_MAX pixels or more on a side.
    if (!MR_CHECK(mask.cols < SHRT_MAX && mask.rows < SHRT_MAX)) return;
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
