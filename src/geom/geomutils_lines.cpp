/*
 * Stateless plane geometry on points, segments and polygons. Much of it rests on one line-line
 * intersection: the polygon intersection and the perpendicular foot call it, and the point-line
 * distance reaches it through the foot. The rotated-rectangle test expands the rectangle into
 * corners and passes them to the convex quad test, which depends on their order.
 */
#include "mrcore.h"

#include "geomhelpers.h"
#include "geomlines.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace GeomUtils {

// Twice the signed area of triangle a, b, c: 1 for (0,0), (1,0), (0,1), and -1 with b and c
// swapped.
float crossProduct(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c) {
  return (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
}

// The point must lie strictly on the positive side of the four edges, so boundary points count as
// outside, and so does every point when the vertices run the other way round.
bool isPointInConvexQuad(const std::vector<cv::Point2f>& ptVec, const cv::Point2f& pt) {
  if (!MR_CHECK(ptVec.size() == 4) && ptVec.size() < 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!(crossProduct(ptVec[i], ptVec[(i + 1) % 4], pt) > 0.0)) return false;
  }
  return true;
}

void getRotatedRectCorners(const cv::RotatedRect& rect, std::vector<cv::Point2f>& corners) {
  corners.resize(4);
  const float theta = degToRad(rect.angle);
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const double w = rect.size.width, h = rect.size.height;
  const double a = s * 0.5 * h;
  const double b = c * 0.5 * w;
  const double e = c * 0.5 * h;
  const double f = s * 0.5 * w;
  const double cx = rect.center.x, cy = rect.center.y;
  // This order makes crossProduct positive for inner points. At angle 0 a 4 by 2 rectangle around
  // the origin gives (-2,1), (-2,-1), (2,-1), (2,1).
  corners[0] = cv::Point2f(static_cast<float>(cx - a - b), static_cast<float>(cy + e - f));
  corners[1] = cv::Point2f(static_cast<float>(cx + a - b), static_cast<float>(cy - e - f));
  corners[2] = cv::Point2f(static_cast<float>(cx + a + b), static_cast<float>(cy - e + f));
  corners[3] = cv::Point2f(static_cast<float>(cx - a + b), static_cast<float>(cy + e + f));
}

bool isPointInRotatedRect(const cv::RotatedRect& rect, const cv::Point2f& pt) {
  std::vector<cv::Point2f> corners;
  getRotatedRectCorners(rect, corners);
  return isPointInConvexQuad(corners, pt);
}

cv::RotatedRect getMinAreaRect(cv::InputArray points) {
  cv::RotatedRect r;
  try {
    r = cv::minAreaRect(points);
  } catch (const cv::Exception&) {
    // Not a point set OpenCV accepts (wrong depth or shape).
    MR_REPORT("getMinAreaRect: unsupported point set");
    return cv::RotatedRect();
  }
  // Width becomes the longer side. Swapping the sides needs a quarter turn to describe the same
  // box: 10 by 30 at 20 degrees turns into 30 by 10 at 110, before the wrap.
  if (r.size.height > r.size.width) {
    std::swap(r.size.width, r.size.height);
    r.angle += 90.f;
  }
  r.angle = wrapAngle90(r.angle);
  return r;
}

// Returns the sum of distances, not the mean, so results compare fairly only between sets of equal
// size. A failed fit yields DBL_MAX and so loses any search for the smallest residual.
double fitLineResidual(const std::vector<cv::Point2f>& points, int distType, cv::Vec4f* line) {
  cv::Vec4f local;
  cv::Vec4f& fitted = line ? *line : local;
  try {
    cv::fitLine(points, fitted, distType, 0, 0.1, 0.01);
    const float vx = fitted[0], vy = fitted[1], x0 = fitted[2], y0 = fitted[3];
    double sum = 0.0;
    // fitLine gives a unit direction, so this cross product is already the perpendicular distance.
    for (const cv::Point2f& p : points) sum += std::fabs(vy * (p.x - x0) - vx * (p.y - y0));
    return sum;
  } catch (...) {
    return DBL_MAX;
  }
}

// pt is written before the mode test and can change even when the result is false; for parallel
// lines, overlapping ones included, it keeps its value.
bool getSegmentIntersection(const cv::Vec4f& s1, const cv::Vec4f& s2, cv::Point2f& pt, int mode) {
  const float d1x = s1[2] - s1[0], d1y = s1[3] - s1[1];
  const float d2x = s2[2] - s2[0], d2y = s2[3] - s2[1];
  const float wx = s2[0] - s1[0], wy = s2[1] - s1[1];
  const float den = d1x * d2y - d1y * d2x;
  if (std::fabs(den) < 1e-8) return false;
  // Position along s1, from 0 to 1. For (0,0)-(10,0) and (4,-2)-(4,2), den is 40 and t is 16 / 40
  // = 0.4, which gives (4,0).
  const float t = (wx * d2y - wy * d2x) / den;
  pt = cv::Point2f(static_cast<float>(s1[0] + static_cast<double>(d1x) * t),
                   static_cast<float>(s1[1] + static_cast<double>(d1y) * t));
  switch (mode) {
    case 1:
      return isWithinSegmentRange(pt, s1) || isWithinSegmentRange(pt, s2);
    case 2:
      return isWithinSegmentRange(pt, s1) && isWithinSegmentRange(pt, s2);
    case 3:
      return isWithinSegmentRange(pt, s2);
    default:
      return true;
  }
}

bool getSegmentIntersection(const cv::Point2f& p1, const cv::Point2f& p2, const cv::Point2f& p3,
                            const cv::Point2f& p4, cv::Point2f& pt, int mode) {
  return getSegmentIntersection(cv::Vec4f(p1.x, p1.y, p2.x, p2.y), cv::Vec4f(p3.x, p3.y, p4.x, p4.y),
                                pt, mode);
}

// Starts with the closing edge, from the last vertex to the first. Hits are appended and the
// result tells whether pts holds anything at the end, so pass it empty. A hit at a vertex can be
// listed once for each edge meeting there.
bool getPolygonSegmentIntersections(const cv::Vec4f& segment,
                                    const std::vector<cv::Point2f>& polygon,
                                    std::vector<cv::Point2f>& pts, int mode) {
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    const cv::Point2f& a = polygon[i == 0 ? n - 1 : i - 1];
    const cv::Point2f& b = polygon[i];
    cv::Point2f x;
    if (getSegmentIntersection(segment, cv::Vec4f(a.x, a.y, b.x, b.y), x, mode)) pts.push_back(x);
  }
  return !pts.empty();
}

cv::Point2f getPerpendicularFoot(const cv::Point2f& pt, const cv::Vec4f& segment) {
  const float dx = segment[0] - segment[2];
  const float dy = segment[1] - segment[3];
  const float ks = dx * segment[1] - dy * segment[0];
  const float kp = dx * pt.y - dy * pt.x;
  // On the carrier line already (also every point for a zero-length segment).
  if (std::fabs(static_cast<double>(ks) - static_cast<double>(kp)) < 1e-6) return pt;
  // Mode 0 below lets the foot lie beyond the segment's ends. For (0,0)-(10,0) and pt (3,4) this
  // line runs to (3,-6), and the foot is (3,0).
  const cv::Vec4f perpendicular(pt.x, pt.y, pt.x - dy, pt.y + dx);
  cv::Point2f foot;
  if (getSegmentIntersection(segment, perpendicular, foot, 0)) return foot;
  return pt;
}

float getPointLineDistance(const cv::Point2f& pt, const cv::Vec4f& segment) {
  return getDistance(getPerpendicularFoot(pt, segment), pt);
}

// Works for either vertex order and for concave outlines. The nearest vertex is reported for
// outside points too; an empty polygon gives index 0 and FLT_MAX.
bool isPointInPolygon(const std::vector<cv::Point2f>& polygon, const cv::Point2f& pt,
                      int& nearestIdx, double& nearestDist) {
  nearestIdx = 0;
  nearestDist = static_cast<double>(FLT_MAX);
  const size_t n = polygon.size();
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const cv::Point2f& a = polygon[i];
    const cv::Point2f& b = polygon[j];
    // Horizontal ray to +x; an edge counts when it straddles the ray's line
    // under the half-open rule (one end strictly above, the other not), so
    // a ray through a vertex is counted exactly once.
    if ((a.y > pt.y) != (b.y > pt.y)) {
      const double xCross = a.x + (static_cast<double>(pt.y) - a.y) *
                                      (static_cast<double>(b.x) - a.x) /
                                      (static_cast<double>(b.y) - a.y);
      if (pt.x < xCross) inside = !inside;
    }
    const double d = getDistance(pt, a);
    if (d < nearestDist) {
      nearestDist = d;
      nearestIdx = static_cast<int>(i);
    }
  }
  return inside;
}

cv::Vec4f getMiddleSegment(const cv::Vec4f& s1, const cv::Vec4f& s2) {
  auto mid = [](float ax, float ay, float bx, float by) {
    return cv::Point2f((ax + bx) / 2, (ay + by) / 2);
  };
  const cv::Point2f m1 = mid(s1[0], s1[1], s2[0], s2[1]);
  const cv::Point2f m2 = mid(s1[0], s1[1], s2[2], s2[3]);
  const cv::Point2f m3 = mid(s1[2], s1[3], s2[0], s2[1]);
  const cv::Point2f m4 = mid(s1[2], s1[3], s2[2], s2[3]);
  // Of the two ways to pair the endpoints the longer result wins, so the inputs may run in
  // opposite directions. For (0,0)-(10,0) and (10,2)-(0,2), m1 and m4 coincide at (5,1), and
  // (0,1)-(10,1) is returned.
  if (getSquaredDistance(m2, m3) < getSquaredDistance(m1, m4)) return cv::Vec4f(m1.x, m1.y, m4.x, m4.y);
  return cv::Vec4f(m2.x, m2.y, m3.x, m3.y);
}

}  // namespace GeomUtils
