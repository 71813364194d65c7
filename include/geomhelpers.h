// Small inline 2-D (and one 3-D) geometry helpers shared by the whole library:
// degrees and radians, angle wrapping, distances, triangles, rectangles,
// point-set transforms and rotation matrices.
//
// Arithmetic is single precision unless a function says otherwise; angles are
// degrees unless a name says radians. Every helper is a pure function of its
// arguments (reference arguments are the only thing modified) and may be
// called from parallel loop bodies.
#pragma once

#include "mrcore.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

// ---------------------------------------------------------------------------
// Angles

constexpr double kGeomPi = 3.141592653589793;

// Degrees to radians, computed in double and rounded to float.
inline float degToRad(float d) { return static_cast<float>(static_cast<double>(d) * kGeomPi / 180.0); }

// Radians to degrees, computed in double and rounded to float; not wrapped.
inline float radToDeg(float r) { return static_cast<float>(static_cast<double>(r) * 180.0 / kGeomPi); }

// One step of wrapping towards [-180, 180]: 540 gives 180, 600 gives 240.
inline float wrapAngle180(float a) {
  if (a > 180.f) return a - 360.f;
  if (a < -180.f) return a + 360.f;
  return a;
}

// Orientation of a line in [-90, 90], both ends kept (91 gives -89, -270 gives -90).
// The remainder has the sign of the dividend (fmod), not std::remainder's.
inline float wrapAngle90(float a) {
  float r = static_cast<float>(std::fmod(static_cast<double>(a), 180.0));
  if (r > 90.f) return r - 180.f;
  if (r < -90.f) return r + 180.f;
  return r;
}

// Direction in [0, 360). A tiny negative remainder would round up to 360 when
// 360 is added; that case is folded to 0 so the result can index 360 bins.
inline float wrapAngle360(float a) {
  float r = static_cast<float>(std::fmod(static_cast<double>(a), 360.0));
  if (r < 0.f) r += 360.f;
  if (r >= 360.f) return 0.f;
  return r;
}

// |a - b| folded once: within [0, 180] while |a - b| <= 360, negative beyond.
inline float angleDiff(float a, float b) {
  float d = std::fabs(a - b);
  return d > 180.f ? 360.f - d : d;
}

// Direction from p to q in degrees, [-180, 180].
inline float vectorAngle(const cv::Point2f& p, const cv::Point2f& q) {
  return radToDeg(std::atan2(q.y - p.y, q.x - p.x));
}

// Angle at p between the directions to q and to r, [0, 180].
inline float angleBetween(const cv::Point2f& p, const cv::Point2f& q, const cv::Point2f& r) {
  float d = std::fabs(vectorAngle(p, q) - vectorAngle(p, r));
  return d > 180.f ? 360.f - d : d;
}

// Angle of dir measured from the +y axis towards +x, [0, 360):
// (0, 1) gives 0, (1, 0) gives 90, (0, -1) gives 180, (-1, 0) gives 270.
inline float angleFromYAxis(const cv::Point2f& dir) {
  const cv::Point2f tarDir(0.f, 1.f);
  float y = static_cast<float>(static_cast<double>(dir.x) * tarDir.y - static_cast<double>(dir.y) * tarDir.x);
  float x = dir.dot(tarDir);
  return cv::fastAtan2(y, x);
}

// ---------------------------------------------------------------------------
// Distances

inline float getDistance(float x1, float y1, float x2, float y2) {
  float dx = x1 - x2, dy = y1 - y2;
  return std::sqrt(dx * dx + dy * dy);
}

inline float getDistance(const cv::Point2f& p, const cv::Point2f& q) { return getDistance(p.x, p.y, q.x, q.y); }

inline double getDistance(double x1, double y1, double x2, double y2) {
  double dx = x1 - x2, dy = y1 - y2;
  return std::sqrt(dx * dx + dy * dy);
}

// Integer distance, truncated toward zero: (0, 0)-(1, 1) gives 1. A
// distance beyond the int range saturates.
inline int getDistance(int x1, int y1, int x2, int y2) {
  double dx = static_cast<double>(static_cast<int64_t>(x1) - x2);
  double dy = static_cast<double>(static_cast<int64_t>(y1) - y2);
  double d = std::sqrt(dx * dx + dy * dy);
  return d >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(d);
}

inline float getSquaredDistance(float x1, float y1, float x2, float y2) {
  float dx = x1 - x2, dy = y1 - y2;
  return dx * dx + dy * dy;
}

inline float getSquaredDistance(const cv::Point2f& p, const cv::Point2f& q) {
  return getSquaredDistance(p.x, p.y, q.x, q.y);
}

inline double getSquaredDistance(double x1, double y1, double x2, double y2) {
  double dx = x1 - x2, dy = y1 - y2;
  return dx * dx + dy * dy;
}

inline double getSquaredDistance(const cv::Point2d& p, const cv::Point2d& q) {
  return getSquaredDistance(p.x, p.y, q.x, q.y);
}

// Length of a segment (x1, y1, x2, y2).
inline float segmentLength(const cv::Vec4f& s) { return getDistance(s[0], s[1], s[2], s[3]); }

// ---------------------------------------------------------------------------
// Triangles, circles, centroid, segment range

// Centre of the circle through three points. False, outputs untouched, when
// the points are (nearly) collinear.
inline bool getCircumcenter(float x1, float y1, float x2, float y2, float x3, float y3, float& cx, float& cy) {
  float ax = x2 - x1, ay = y2 - y1;
  float bx = x3 - x1, by = y3 - y1;
  float sa = ax * (x1 + x2) + ay * (y1 + y2);
  float sb = bx * (x1 + x3) + by * (y1 + y3);
  float g = 2.f * (ax * (y3 - y2) - ay * (x3 - x2));
  if (std::fabs(g) < FLT_EPSILON) return false;
  cx = (by * sa - ay * sb) / g;
  cy = (ax * sb - bx * sa) / g;
  return true;
}

inline bool getCircumcenter(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, cv::Point2f& centre) {
  return getCircumcenter(a.x, a.y, b.x, b.y, c.x, c.y, centre.x, centre.y);
}

inline float triangleArea(float x1, float y1, float x2, float y2, float x3, float y3) {
  float cross = (x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1);
  return saturateToFloat(std::fabs(cross / 2.0));
}

inline float triangleArea(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c) {
  return triangleArea(a.x, a.y, b.x, b.y, c.x, c.y);
}

// Integer area, half the cross product rounded ties-to-even (a cross of 5
// gives 2, of 7 gives 4). The cross product is formed without overflow; an
// area beyond the int range saturates.
inline int triangleArea(int x1, int y1, int x2, int y2, int x3, int y3) {
  double ax = static_cast<double>(static_cast<int64_t>(x2) - x1);
  double ay = static_cast<double>(static_cast<int64_t>(y2) - y1);
  double bx = static_cast<double>(static_cast<int64_t>(x3) - x1);
  double by = static_cast<double>(static_cast<int64_t>(y3) - y1);
  double half = std::fabs((ax * by - bx * ay) / 2.0);
  if (half >= static_cast<double>(INT_MAX)) return INT_MAX;
  return cvRound(half);
}

inline int triangleArea(const cv::Point& a, const cv::Point& b, const cv::Point& c) {
  return triangleArea(a.x, a.y, b.x, b.y, c.x, c.y);
}

// Mean of the points (sums in double); an empty vector gives NaN.
inline cv::Point2f getCentroid(const std::vector<cv::Point2f>& pts) {
  double sx = 0.0, sy = 0.0;
  for (const cv::Point2f& p : pts) {
    sx += p.x;
    sy += p.y;
  }
  double n = static_cast<double>(pts.size());
  return cv::Point2f(static_cast<float>(sx / n), static_cast<float>(sy / n));
}

namespace geomdetail {
template <typename P, typename S>
inline bool withinSegmentRange(const P& p, const S& s) {
  auto dx = p.x - s[0];
  auto dy = p.y - s[1];
  if (std::fabs(dx) > std::fabs(dy)) {
    auto e = s[2] - p.x;
    return (dx >= 0 && e >= 0) || (dx <= 0 && e <= 0);
  }
  auto e = s[3] - p.y;
  return (dy >= 0 && e >= 0) || (dy <= 0 && e <= 0);
}
}  // namespace geomdetail

// Whether p lies between the segment's end points along the axis of p's
// larger offset from the first end point (not the segment's direction).
inline bool isWithinSegmentRange(const cv::Point2f& p, const cv::Vec4f& s) {
  return geomdetail::withinSegmentRange(p, s);
}
inline bool isWithinSegmentRange(const cv::Point2d& p, const cv::Vec4d& s) {
  return geomdetail::withinSegmentRange(p, s);
}

// ---------------------------------------------------------------------------
// Rectangles

// Clips r to img. No lower bound of 0 on the result: a rectangle wholly
// outside the image gets a width or height <= 0. The edges are formed in
// 64 bits so that extreme rectangles cannot overflow.
inline cv::Rect clipRect(const cv::Rect& r, const cv::Mat& img) {
  int64_t right = static_cast<int64_t>(r.x) + r.width;
  int64_t bottom = static_cast<int64_t>(r.y) + r.height;
  int64_t x = std::max<int64_t>(r.x, 0);
  int64_t y = std::max<int64_t>(r.y, 0);
  right = std::min<int64_t>(right, img.cols);
  bottom = std::min<int64_t>(bottom, img.rows);
  auto toInt = [](int64_t v) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX)); };
  return cv::Rect(static_cast<int>(x), static_cast<int>(y), toInt(right - x), toInt(bottom - y));
}

// Bounding box of a contour grown by m on every side; not clipped.
inline cv::Rect boundingRectWithMargin(const std::vector<cv::Point>& contour, int m) {
  cv::Rect b = cv::boundingRect(contour);
  return cv::Rect(b.x - m, b.y - m, b.width + 2 * m, b.height + 2 * m);
}

// Square of side 2a + 1 centred on p. The edges are formed in 64 bits and
// clipped to the int range, so that the right and bottom edges stay
// representable; where a side would exceed INT_MAX its far negative end is
// dropped, which keeps every non-negative coordinate the square covers. A
// negative a gives a width and height <= 0.
inline cv::Rect squareRect(const cv::Point& p, int a) {
  auto toInt = [](int64_t v) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX)); };
  auto side = [a, &toInt](int c, int& start) {
    const int64_t end = toInt(static_cast<int64_t>(c) + a + 1);
    start = toInt(std::max(static_cast<int64_t>(c) - a, end - INT_MAX));
    return toInt(end - start);
  };
  int x = 0, y = 0;
  const int w = side(p.x, x), h = side(p.y, y);
  return cv::Rect(x, y, w, h);
}

// Tight box of the points; (0, 0, 0, 0) for none.
inline cv::Rect2f pointsBoundingRect(const std::vector<cv::Point2f>& pts) {
  if (pts.empty()) return cv::Rect2f(0.f, 0.f, 0.f, 0.f);
  float minX = pts[0].x, maxX = pts[0].x, minY = pts[0].y, maxY = pts[0].y;
  for (const cv::Point2f& p : pts) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  return cv::Rect2f(minX, minY, maxX - minX, maxY - minY);
}

inline cv::Rect2f inflateRect(const cv::Rect2f& r, float d) {
  return cv::Rect2f(r.x - d, r.y - d, r.width + 2 * d, r.height + 2 * d);
}

namespace geomdetail {
// v clamped to the int range; NaN gives INT_MIN, as the hardware conversion.
inline int64_t toInt64Saturated(double v) {
  if (!(v >= static_cast<double>(INT_MIN))) return INT_MIN;
  if (v > static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int64_t>(v);
}
inline int toIntSaturated(int64_t v) {
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX));
}
}  // namespace geomdetail

// Integer rectangle covering [x1, x2] x [y1, y2], both ends included:
// (0.5, 0.5, 2.0, 2.0) gives (0, 0, 3, 3). Bounds beyond the int range (or
// NaN) saturate instead of overflowing.
inline cv::Rect rectFromBounds(float x1, float y1, float x2, float y2) {
  using namespace geomdetail;
  int64_t X = toInt64Saturated(std::floor(static_cast<double>(x1)));
  int64_t Y = toInt64Saturated(std::floor(static_cast<double>(y1)));
  int64_t w = toInt64Saturated(std::ceil(static_cast<double>(x2))) - X + 1;
  int64_t h = toInt64Saturated(std::ceil(static_cast<double>(y2))) - Y + 1;
  return cv::Rect(static_cast<int>(X), static_cast<int>(Y), toIntSaturated(w), toIntSaturated(h));
}

// ---------------------------------------------------------------------------
// Point sets and transforms

inline void translatePoints(std::vector<cv::Point2f>& pts, const cv::Point2f& d) {
  for (cv::Point2f& p : pts) p += d;
}

inline void scalePoints(std::vector<cv::Point2f>& pts, const cv::Point2f& s) {
  for (cv::Point2f& p : pts) {
    p.x *= s.x;
    p.y *= s.y;
  }
}

// 2x3 map that rotates by `angle` degrees and scales by `scale` about
// `centre`, carrying the centre to (dx, dy):
//   x' = s cos(a) (x - cx) - s sin(a) (y - cy) + dx
//   y' = s sin(a) (x - cx) + s cos(a) (y - cy) + dy
// With y pointing down a positive angle turns clockwise on screen, the
// opposite sense of cv::getRotationMatrix2D. The angle is rounded to float
// before it is converted to radians. T is float (saturated) or double.
template <typename T>
inline cv::Matx<T, 2, 3> buildRotationMatrix(const cv::Point2f& centre, double angle, double scale, double dx,
                                            double dy) {
  double rad = static_cast<double>(degToRad(static_cast<float>(angle)));
  double a = std::cos(rad) * scale;
  double b = -std::sin(rad) * scale;
  double cx = centre.x, cy = centre.y;
  return cv::Matx<T, 2, 3>(cv::saturate_cast<T>(a), cv::saturate_cast<T>(b), cv::saturate_cast<T>(-a * cx - b * cy + dx),
                           cv::saturate_cast<T>(-b), cv::saturate_cast<T>(a), cv::saturate_cast<T>(b * cx - a * cy + dy));
}

// Applies m to (x, y) in place, in T's precision (a double result is
// saturated to float).
template <typename T>
inline void affinePoint(float& x, float& y, const cv::Matx<T, 2, 3>& m) {
  T nx = m(0, 0) * x + m(0, 1) * y + m(0, 2);
  T ny = m(1, 0) * x + m(1, 1) * y + m(1, 2);
  x = cv::saturate_cast<float>(nx);
  y = cv::saturate_cast<float>(ny);
}

inline void affinePoints(std::vector<cv::Point2f>& pts, const cv::Matx23d& m) {
  for (cv::Point2f& p : pts) affinePoint(p.x, p.y, m);
}

// Maps a rotated rectangle's centre and direction by m; the size is left as
// it was, also when m scales.
inline void affineRotatedRect(cv::RotatedRect& rr, const cv::Matx23d& m) {
  float r = degToRad(rr.angle);
  cv::Point2f angleDir(std::cos(r), std::sin(r));
  cv::Point2f tip = rr.center + angleDir;
  affinePoint(rr.center.x, rr.center.y, m);
  affinePoint(tip.x, tip.y, m);
  rr.angle = radToDeg(std::atan2(tip.y - rr.center.y, tip.x - rr.center.x));
}

// 3x4 CV_32F map: rotation R = Rz * Ry * Rx by the three angles (degrees, in
// the vector's x, y, z order) about `centre`, followed by the shift `target`
// (columns 0-2 hold R, column 3 is centre - R * centre + target). The centre
// therefore lands on centre + target; with a zero target it stays in place.
inline cv::Mat eulerToRotMat(const cv::Vec3f& centre, const cv::Vec3f& angles, const cv::Vec3f& target) {
  float s[3], c[3];
  for (int i = 0; i < 3; ++i) {
    float r = degToRad(angles[i]);
    s[i] = std::sin(r);
    c[i] = std::cos(r);
  }
  cv::Mat rx = (cv::Mat_<float>(3, 3) << 1.f, 0.f, 0.f, 0.f, c[0], -s[0], 0.f, s[0], c[0]);
  cv::Mat ry = (cv::Mat_<float>(3, 3) << c[1], 0.f, s[1], 0.f, 1.f, 0.f, -s[1], 0.f, c[1]);
  cv::Mat rz = (cv::Mat_<float>(3, 3) << c[2], -s[2], 0.f, s[2], c[2], 0.f, 0.f, 0.f, 1.f);
  cv::Mat rot = rz * ry * rx;
  cv::Mat out(3, 4, CV_32F);
  for (int i = 0; i < 3; ++i) {
    const float* R = rot.ptr<float>(i);
    float* o = out.ptr<float>(i);
    o[0] = R[0];
    o[1] = R[1];
    o[2] = R[2];
    o[3] = centre[i] - R[0] * centre[0] - R[1] * centre[1] - R[2] * centre[2] + target[i];
  }
  return out;
}
