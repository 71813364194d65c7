/*
 * Solves plane circle and line problems: intersections, the least-squares meeting point of lines,
 * enclosing circles and common tangents. The float and double intersection overloads share one
 * template body each and return how many points they set, leaving the other outputs untouched. The
 * enclosing circle grows over a shuffled hull: a point outside it starts a pass with that point
 * held, which may start another with two held. The shuffles draw on the global rand() sequence.
 */
#include "mrcore.h"

#include "geomcircles.h"
#include "geomhelpers.h"
#include "geomlines.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace GeomUtils {

namespace {

template <typename T>
T distanceOf(T x1, T y1, T x2, T y2) {
  return getDistance(x1, y1, x2, y2);
}

// One body per element type; all arithmetic in T.
template <typename T>
int intersectCirclesT(const cv::Vec<T, 3>& c1, const cv::Vec<T, 3>& c2, cv::Point_<T>& out1,
                      cv::Point_<T>& out2) {
  const T r1 = c1[2], r2 = c2[2];
  const T d = distanceOf<T>(c1[0], c1[1], c2[0], c2[1]);
  if (d > r1 + r2 || d < std::abs(r1 - r2)) return 0;
  // Coincident circles (and two zero circles on one point) have no point
  // pair: the formulas below would divide by d = 0.
  if (d == T(0)) return 0;
  const T dx = c2[0] - c1[0], dy = c2[1] - c1[1];
  // Only outer tangency returns one point. At inner tangency h below comes to about 0, and both
  // outputs hold practically the same point with a count of 2.
  if (d == r1 + r2) {
    const T k = r1 / d;
    out1 = cv::Point_<T>(c1[0] + k * dx, c1[1] + k * dy);
    return 1;
  }
  // a is the distance from the first centre along the centre line to the chord joining the two
  // points, and h is half that chord. Circles (0, 0, 5) and (6, 0, 5) give d = 6, a = 3 and h = 4,
  // hence (3, -4) and (3, 4).
  const T a = (r1 * r1 - r2 * r2 + d * d) / (T(2) * d);
  // Near tangency rounding can leave r1^2 - a^2 slightly negative.
  const T h = std::sqrt(std::max(T(0), r1 * r1 - a * a));
  const T ux = dx / d, uy = dy / d;
  const T bx = c1[0] + a * dx / d, by = c1[1] + a * dy / d;
  out1 = cv::Point_<T>(bx + h * uy, by - h * ux);
  out2 = cv::Point_<T>(bx - h * uy, by + h * ux);
  return 2;
}

// Differences dx, dy, p1 - c and K come in the caller's element type.
template <typename T>
int intersectLineCircleT(const cv::Vec<T, 4>& line, const cv::Vec<T, 3>& circle, cv::Point_<T>& out1,
                         cv::Point_<T>& out2) {
  const T tdx = line[2] - line[0], tdy = line[3] - line[1];
  const T ex = line[0] - circle[0], ey = line[1] - circle[1];
  const T tk = ex * ex + ey * ey - circle[2] * circle[2];
  const double dx = tdx, dy = tdy, K = tk;
  const double A = dx * dx + dy * dy;
  if (A <= DBL_EPSILON) return 0;
  const double B = 2.0 * (dx * static_cast<double>(ex) + dy * static_cast<double>(ey));
  const double D = B * B - 4.0 * A * K;
  if (D < 0.0) return 0;
  const double px = line[0], py = line[1];
  if (D == 0.0) {
    const double t = -B / (2.0 * A);
    out1 = cv::Point_<T>(static_cast<T>(px + t * dx), static_cast<T>(py + t * dy));
    return 1;
  }
  const double s = std::sqrt(D);
  // t is not clamped to 0..1, so hits beyond the two line points count too. For (-10, 0) to (10,
  // 0) and radius 5 at the origin, A = 400, B = -400 and D = 40000 give t = 0.75 and 0.25, that is
  // (5, 0) and (-5, 0).
  const double t1 = (-B + s) / (2.0 * A), t2 = (-B - s) / (2.0 * A);
  out1 = cv::Point_<T>(static_cast<T>(px + t1 * dx), static_cast<T>(py + t1 * dy));
  out2 = cv::Point_<T>(static_cast<T>(px + t2 * dx), static_cast<T>(py + t2 * dy));
  return 2;
}

// Swaps h[i] with h[rand() % (i + 1)] for i = 1 .. n - 1.
void shuffleWithRand(std::vector<cv::Point2f>& h, size_t n) {
  // Elements from n on keep their places. The enclosing-circle passes rely on this, as they
  // shuffle the prefix while their caller still iterates over the rest.
  for (size_t i = 1; i < n; ++i) std::swap(h[i], h[static_cast<size_t>(std::rand()) % (i + 1)]);
}

cv::Vec3f lookback2pnt(std::vector<cv::Point2f>& hull, size_t count, const cv::Point2f& p,
                       const cv::Point2f& q) {
  shuffleWithRand(hull, count);
  cv::Vec3f c = getDiameterCircle(p, q);
  for (size_t j = 0; j < count; ++j)
    if (!isPointInCircle(c, hull[j])) c = getThreePointCircle(p, q, hull[j]);
  return c;
}

cv::Vec3f lookback1pnt(std::vector<cv::Point2f>& hull, size_t count, const cv::Point2f& p) {
  shuffleWithRand(hull, count);
  cv::Vec3f c = getDiameterCircle(p, hull[0]);
  // The last argument refers into hull itself. It stays valid because the inner pass reorders only
  // the elements before k.
  for (size_t k = 1; k < count; ++k)
    if (!isPointInCircle(c, hull[k])) c = lookback2pnt(hull, k, p, hull[k]);
  return c;
}

// Touching points of the two tangents from P to the circle (cx, cy, r).
void genTangentPoint(double cx, double cy, const cv::Point2d& P, double r, cv::Point2d& first,
                     cv::Point2d& second) {
  const double dx = P.x - cx, dy = P.y - cy;
  const double D = dx * dx + dy * dy;
  // P must not lie inside the circle, or D - r * r is negative and the root is NaN.
  const double g = std::sqrt(D - r * r);
  const double r2 = r * r;
  first = cv::Point2d((r2 * dx + r * dy * g) / D + cx, (r2 * dy - r * dx * g) / D + cy);
  second = cv::Point2d((r2 * dx - r * dy * g) / D + cx, (r2 * dy + r * dx * g) / D + cy);
}

}  // namespace

int intersectCircles(const cv::Vec3f& c1, const cv::Vec3f& c2, cv::Point2f& out1, cv::Point2f& out2) {
  return intersectCirclesT<float>(c1, c2, out1, out2);
}

int intersectCircles(const cv::Vec3d& c1, const cv::Vec3d& c2, cv::Point2d& out1, cv::Point2d& out2) {
  return intersectCirclesT<double>(c1, c2, out1, out2);
}

int intersectLineCircle(const cv::Vec4f& line, const cv::Vec3f& circle, cv::Point2f& out1, cv::Point2f& out2) {
  return intersectLineCircleT<float>(line, circle, out1, out2);
}

int intersectLineCircle(const cv::Vec4d& line, const cv::Vec3d& circle, cv::Point2d& out1, cv::Point2d& out2) {
  return intersectLineCircleT<double>(line, circle, out1, out2);
}

// Minimises the sum of squared distances to the lines, each given by a point and its normal.
// Normals need unit length, since a longer one gives its line more weight.
cv::Point2f leastSquaresIntersection(const std::vector<cv::Point2f>& linePnts,
                                     const std::vector<cv::Vec2f>& lineNorms) {
  if (!MR_CHECK(linePnts.size() == lineNorms.size())) return cv::Point2f(0.f, 0.f);
  cv::Matx22d M = cv::Matx22d::zeros();
  cv::Vec2d v(0.0, 0.0);
  for (size_t i = 0; i < linePnts.size(); ++i) {
    const cv::Vec2d n(lineNorms[i][0], lineNorms[i][1]);
    const cv::Matx22d nnT = n * n.t();
    M += nnT;
    v += nnT * cv::Vec2d(linePnts[i].x, linePnts[i].y);
  }
  // A singular M, as with no lines, makes inv() return zeros, so the result is (0, 0). The lines x
  // = 2 and y = 3 give the identity and v = (2, 3), their crossing.
  const cv::Vec2d x = M.inv(cv::DECOMP_LU) * v;
  return cv::Point2f(static_cast<float>(x[0]), static_cast<float>(x[1]));
}

cv::Point2f leastSquaresIntersectionByAngles(const std::vector<cv::Point2f>& points,
                                             const std::vector<float>& angles, bool degrees) {
  std::vector<cv::Vec2f> norms;
  norms.reserve(angles.size());
  for (float a : angles) {
    const float t = degrees ? degToRad(a) : a;
    norms.emplace_back(-std::sin(t), std::cos(t));
  }
  return leastSquaresIntersection(points, norms);
}

cv::Point2f leastSquaresIntersectionOfSegments(const std::vector<cv::Vec4f>& segments) {
  std::vector<cv::Point2f> pts;
  std::vector<cv::Vec2f> norms;
  pts.reserve(segments.size());
  norms.reserve(segments.size());
  for (const cv::Vec4f& s : segments) {
    const float L = getDistance(s[0], s[1], s[2], s[3]);
    // A zero-length segment has no direction; its normal would be 0/0.
    if (!(L > 0.f)) continue;
    pts.emplace_back((s[0] + s[2]) / 2.f, (s[1] + s[3]) / 2.f);
    norms.emplace_back((s[3] - s[1]) / L, (s[0] - s[2]) / L);
  }
  return leastSquaresIntersection(pts, norms);
}

double distanceToLineByAngle(const cv::Point2f& p, float a, const cv::Point2f& q, float /*unusedAngle*/) {
  const float t = degToRad(a);
  const float c = std::cos(t), s = std::sin(t);
  // x starts at q, so the distance is 0 if the call below leaves it unset. The second line passed
  // runs through q at right angles to the first.
  cv::Point2f x = q;
  getSegmentIntersection(p, cv::Point2f(p.x + c, p.y + s), q, cv::Point2f(q.x - s, q.y + c), x, 0);
  return static_cast<double>(getDistance(q, x));
}

bool isPointInCircle(const cv::Vec3f& circle, const cv::Point2f& p) {
  const float dx = std::fabs(p.x - circle[0]), dy = std::fabs(p.y - circle[1]);
  const float r = circle[2];
  // Points on the rim count as inside. The box test also rejects a negative radius, which the
  // squared comparison alone would let through.
  return dx <= r && dy <= r && r * r >= dx * dx + dy * dy;
}

cv::Vec3f getDiameterCircle(const cv::Point2f& p, const cv::Point2f& q) {
  return cv::Vec3f((p.x + q.x) / 2.f, (p.y + q.y) / 2.f, getDistance(p, q) / 2.f);
}

cv::Vec3f getThreePointCircle(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& p2) {
  const float c = getSquaredDistance(p0, p1);
  const float b = getSquaredDistance(p1, p2);
  const float a = getSquaredDistance(p2, p0);
  // A squared side no smaller than the sum of the other two means a right, obtuse or degenerate
  // triangle, whose smallest enclosing circle has that side as diameter. For (0, 0), (4, 0), (1,
  // 1), 16 >= 10 + 2 gives centre (2, 0) and radius 2.
  if (c >= b + a) return getDiameterCircle(p0, p1);
  if (b >= c + a) return getDiameterCircle(p1, p2);
  if (a >= c + b) return getDiameterCircle(p2, p0);
  cv::Point2f centre(0.f, 0.f);
  const bool ret = getCircumcenter(p0, p1, p2, centre);
  if (!ret) {
    MR_REPORT("ret && \"circumcenter should never fail for sharp triangle\"");
    // The single-precision test is absolute and fails for small acute
    // triangles; their determinant is not zero in double.
    const double ax = static_cast<double>(p1.x) - p0.x, ay = static_cast<double>(p1.y) - p0.y;
    const double bx = static_cast<double>(p2.x) - p0.x, by = static_cast<double>(p2.y) - p0.y;
    const double g = 2.0 * (ax * by - ay * bx);
    const double ux = (by * (ax * ax + ay * ay) - ay * (bx * bx + by * by)) / g;
    const double uy = (ax * (bx * bx + by * by) - bx * (ax * ax + ay * ay)) / g;
    if (std::isfinite(ux) && std::isfinite(uy)) {
      centre = cv::Point2f(static_cast<float>(p0.x + ux), static_cast<float>(p0.y + uy));
    } else {
      // The last resort is not the smallest circle, but its radius reaches the farthest corner.
      centre = getCentroid({p0, p1, p2});
      const float r = std::max(getDistance(centre, p0), std::max(getDistance(centre, p1), getDistance(centre, p2)));
      return cv::Vec3f(centre.x, centre.y, r);
    }
  }
  return cv::Vec3f(centre.x, centre.y, getDistance(centre, p0));
}

// Without points the caller's circle stays unchanged. Interior points cannot touch the smallest
// circle, so the hull is enough.
void getMinEnclosingCircle(const std::vector<cv::Point2f>& points, cv::Vec3f& circle) {
  if (points.empty()) return;
  std::vector<cv::Point2f> hull;
  cv::convexHull(points, hull, false, true);
  const size_t n = hull.size();
  if (n == 0) return;
  if (n == 1) {
    circle = cv::Vec3f(hull[0].x, hull[0].y, 1.f);
    return;
  }
  if (n == 2) {
    circle = getDiameterCircle(hull[0], hull[1]);
    return;
  }
  if (n == 3) {
    circle = getThreePointCircle(hull[0], hull[1], hull[2]);
    return;
  }
  shuffleWithRand(hull, n);
  cv::Vec3f c = getDiameterCircle(hull[0], hull[1]);
  // At step i, c stands for the points before hull[i]. A point outside it must lie on the rim of
  // the smallest circle of the longer prefix, so the earlier points are fitted again with it held.
  for (size_t i = 2; i < n; ++i) {
    if (!isPointInCircle(c, hull[i])) {
      const cv::Point2f p = hull[i];
      c = lookback1pnt(hull, i, p);
    }
  }
  circle = c;
}

void getCircleTangents(const cv::Vec3d& c0, const cv::Vec3d& c1, TangentSegment& t0, TangentSegment& t1) {
  cv::Vec3d A = c0, B = c1;
  cv::Point2d a1, a2, b1, b2;
  if (std::fabs(A[2] - B[2]) >= 1e-6) {
    // With unequal radii each segment therefore starts on the larger circle, which need not be c0;
    // with equal radii it starts on c0.
    if (B[2] > A[2]) std::swap(A, B);
    const double x0 = A[0], y0 = A[1], r0 = A[2];
    const double x1 = B[0], y1 = B[1], r1 = B[2];
    // H is where the two outer tangents meet, beyond the smaller circle. Circles (0, 0, 2) and (6,
    // 0, 1) give H = (12, 0), twice as far from the larger centre as from the smaller.
    const cv::Point2d H((x1 * r0 - x0 * r1) / (r0 - r1), (y1 * r0 - y0 * r1) / (r0 - r1));
    genTangentPoint(x0, y0, H, r0, a1, a2);
    genTangentPoint(x1, y1, H, r1, b1, b2);
  } else {
    // Equal radii: the tangents run parallel to the centre line, touching at
    // the centres offset by the radius along its unit normal.
    const double dx = B[0] - A[0], dy = B[1] - A[1];
    const double len = std::sqrt(dx * dx + dy * dy);
    const double nx = -dy / len, ny = dx / len;
    a1 = cv::Point2d(A[0] - A[2] * nx, A[1] - A[2] * ny);
    a2 = cv::Point2d(A[0] + A[2] * nx, A[1] + A[2] * ny);
    b1 = cv::Point2d(B[0] - B[2] * nx, B[1] - B[2] * ny);
    b2 = cv::Point2d(B[0] + B[2] * nx, B[1] + B[2] * ny);
  }
  // The nearer of the two points on B lies on the same side of the centre line, which makes the
  // segment an outer tangent.
  t0 = TangentSegment(a1, getSquaredDistance(a1, b1) < getSquaredDistance(a1, b2) ? b1 : b2);
  t1 = TangentSegment(a2, getSquaredDistance(a2, b1) < getSquaredDistance(a2, b2) ? b1 : b2);
}

}  // namespace GeomUtils
