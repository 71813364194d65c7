/*
 * Measures contours and polygons and adjusts quads and rectangles. The area, moment, quad and
 * rectangle functions are independent of each other, while the inscribed circle search relies on
 * the boundary distance helper for its radius. Pixel area is obtained by drawing the contour and
 * summing the canvas, so it first requires a gap-free contour. Rectangle arithmetic runs in 64
 * bits and is saturated back to int.
 */
#include "mrcore.h"

#include "cvdrawutils.h"
#include "geomhelpers.h"
#include "geomlines.h"
#include "geomshape.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace GeomUtils {

namespace {

// Distance from p to the closed polygon's boundary: the least distance to
// any of its edges (in double).
double boundaryDistance(const std::vector<cv::Point2f>& polygon, const cv::Point2f& p) {
  // Stays infinite for an empty polygon, since the loop then never runs.
  double best = std::numeric_limits<double>::infinity();
  const size_t n = polygon.size();
  // j trails i by one and starts at the last vertex, so the closing edge is measured first.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const double ax = polygon[j].x, ay = polygon[j].y;
    const double ex = polygon[i].x - ax, ey = polygon[i].y - ay;
    const double px = p.x - ax, py = p.y - ay;
    const double len2 = ex * ex + ey * ey;
    // t is the position of p's projection along the edge, clamped to its ends; a zero-length edge
    // uses its start point. For the edge (0,0)-(10,0) and p = (13,4), t = 1.3 becomes 1 and the
    // distance is 5.
    double t = len2 > 0.0 ? (px * ex + py * ey) / len2 : 0.0;
    t = std::min(1.0, std::max(0.0, t));
    const double dx = px - t * ex, dy = py - t * ey;
    best = std::min(best, std::sqrt(dx * dx + dy * dy));
  }
  return best;
}

// Whether consecutive points, the last and the first included, are
// 8-neighbours (or equal).
bool isDenseClosed(const std::vector<cv::Point>& contour) {
  const size_t n = contour.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    // Widened before subtracting, because the difference of two distant int coordinates can
    // overflow int.
    if (std::llabs(static_cast<long long>(contour[i].x) - contour[j].x) > 1 ||
        std::llabs(static_cast<long long>(contour[i].y) - contour[j].y) > 1)
      return false;
  }
  return true;
}

}  // namespace

int getContourPixelArea(const std::vector<cv::Point>& contour, bool withContour) {
  // A longer step would make the canvas as large as the contour's extent.
  if (!MR_CHECK(isDenseClosed(contour))) return 0;
  cv::Mat canvas;
  drawDensePolygon(canvas, contour, 0, 1, withContour ? 1 : 0, cv::Point(0, 0));
  if (canvas.empty()) return 0;
  // The sum equals the pixel count only if each drawn pixel holds 1. A sum beyond the int range is
  // clamped.
  return cv::saturate_cast<int>(cv::sum(canvas)[0]);
}

float getInertiaRatio(const cv::Moments& m) {
  const double den = std::sqrt((2.0 * m.mu11) * (2.0 * m.mu11) + (m.mu20 - m.mu02) * (m.mu20 - m.mu02));
  // Nearly equal moments have no dominant axis and count as round. The negated comparison also
  // sends NaN here.
  if (!(den > 0.01)) return 1.f;
  // Cosine and sine of twice the principal axis angle; negating both gives the perpendicular axis.
  // With mu20 = 4, mu02 = 1 and mu11 = 0, imin = 2.5 - 1.5 = 1 and imax = 2.5 + 1.5 = 4, so the
  // ratio is 0.25.
  const double cmin = (m.mu20 - m.mu02) / den, smin = 2.0 * m.mu11 / den;
  const double cmax = -cmin, smax = -smin;
  const double imin = 0.5 * (m.mu20 + m.mu02) - 0.5 * (m.mu20 - m.mu02) * cmin - m.mu11 * smin;
  const double imax = 0.5 * (m.mu20 + m.mu02) - 0.5 * (m.mu20 - m.mu02) * cmax - m.mu11 * smax;
  return static_cast<float>(imin / imax);
}

float getMomentsAngle(const cv::Moments& m) {
  // This is the doubled axis angle shifted by half a turn, not the axis angle itself: mu20 = mu02
  // with mu11 = 1 means an axis at 45 degrees and returns -90.
  return radToDeg(static_cast<float>(std::atan2(-2.0 * m.mu11, m.mu02 - m.mu20)));
}

void getMaxInscribedCircle(const std::vector<cv::Point2f>& polygon, cv::Vec3f& circle) {
  // The caller's circle is left untouched in this case.
  if (polygon.size() < 3) return;
  static const float k = static_cast<float>(2.0 * std::sqrt(2.0));

  float minX = polygon[0].x, maxX = polygon[0].x, minY = polygon[0].y, maxY = polygon[0].y;
  for (const cv::Point2f& p : polygon) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }

  // Kept across passes, so a finer grid can only improve the result. If no sample falls inside,
  // the box centre is returned with this tiny radius.
  float best = FLT_MIN;
  cv::Point2f centre((minX + maxX) / 2, (minY + maxY) / 2);
  float span = FLT_MAX;
  for (int iteration = 0; span > 0.01f && iteration < 100; ++iteration) {
    const float w = maxX - minX, h = maxY - minY;
    const float stepX = w / 10, stepY = h / 10;
    for (int m = 0; m < 10; ++m) {
      for (int t = 0; t < 10; ++t) {
        const cv::Point2f q(minX + m * stepX, minY + t * stepY);
        int nearestIdx = 0;
        double nearestDist = 0.0;
        if (!isPointInPolygon(polygon, q, nearestIdx, nearestDist)) continue;
        // The nearest boundary point may lie on an edge away from the
        // nearest vertex: measure against every edge.
        const float d = static_cast<float>(boundaryDistance(polygon, q));
        if (d > best) {
          best = d;
          centre = q;
        }
      }
    }
    span = std::min(w, h);
    // Recentres the search box on the best sample and shrinks each side by 2 / k, about 0.71. A
    // box 100 wide and high thus ends after about 28 passes.
    minX = centre.x - w / k;
    maxX = centre.x + w / k;
    minY = centre.y - h / k;
    maxY = centre.y + h / k;
  }
  circle = cv::Vec3f(centre.x, centre.y, best);
}

template <typename T>
std::vector<cv::Point_<T>> _reorderQuadByNearest(const std::vector<cv::Point_<T>>& quad,
                                                 const cv::Point_<T>& pt) {
  // Fewer than four points come back unchanged; with more, only the first four are used. The
  // cyclic order is kept, so a nearest corner at index 2 yields 2, 3, 0, 1, and a tie goes to the
  // lower index.
  if (quad.size() < 4) return quad;
  double best = DBL_MAX;
  int i0 = 0;
  for (int i = 0; i < 4; ++i) {
    const double d = static_cast<double>(getDistance(quad[i].x, quad[i].y, pt.x, pt.y));
    if (d < best) {
      best = d;
      i0 = i;
    }
  }
  std::vector<cv::Point_<T>> out;
  out.reserve(4);
  for (int i = 0; i < 4; ++i) out.push_back(quad[(i0 + i) % 4]);
  return out;
}

// The template body is visible only in this source file, so each element type used elsewhere needs
// an instantiation here.
template std::vector<cv::Point> _reorderQuadByNearest<int>(const std::vector<cv::Point>&, const cv::Point&);
template std::vector<cv::Point2f> _reorderQuadByNearest<float>(const std::vector<cv::Point2f>&,
                                                               const cv::Point2f&);

cv::Rect expandRect(const cv::Rect& rect, int m) {
  using geomdetail::toIntSaturated;
  const int64_t m64 = m;
  // The centre stays in place: (10, 10, 20, 20) with m = 5 becomes (5, 5, 30, 30). A negative m
  // shrinks the rectangle and can make its size negative.
  return cv::Rect(toIntSaturated(rect.x - m64), toIntSaturated(rect.y - m64),
                  toIntSaturated(rect.width + 2 * m64), toIntSaturated(rect.height + 2 * m64));
}

cv::Rect growRectSize(const cv::Rect& rect, int m) {
  using geomdetail::toIntSaturated;
  const int64_t m64 = m;
  // The origin is kept, so the right and bottom edges move by the full 2 * m.
  return cv::Rect(rect.x, rect.y, toIntSaturated(rect.width + 2 * m64),
                  toIntSaturated(rect.height + 2 * m64));
}

}  // namespace GeomUtils
