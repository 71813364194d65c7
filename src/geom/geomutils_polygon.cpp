/*
 * Selects parts of polygons by position and reduces point sets to convex outlines. The
 * facing-chain functions build a joint convex hull, see where it passes from one shape to the
 * other, and split the polygons at those vertices. The vertex-pair search limits itself to chains
 * between tangent vertices and translates its result back to the caller's indices. Hulls are often
 * kept as indices, so it matters whether a number refers to a hull or to a polygon.
 */
#include "mrcore.h"

#include "geomhelpers.h"
#include "geomlines.h"
#include "geompolygon.h"
#include "rotcaliper.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace GeomUtils {

namespace {

bool validIndex(int i, size_t n) { return i >= 0 && static_cast<size_t>(i) < n; }

// v must not be the zero vector: its components would become NaN, and the comparison in
// tangentChain would then be false.
cv::Point2f unitVector(const cv::Point2f& v) {
  const float len = std::sqrt(v.x * v.x + v.y * v.y);
  return cv::Point2f(v.x / len, v.y / len);
}

// Of the two chains of polygon split at (i, j): chain1 when chain2's
// centroid lies strictly farther from ref than chain1's, else chain2.
std::vector<cv::Point2f> nearerChain(const std::vector<cv::Point2f>& polygon, int i, int j,
                                     const cv::Point2f& ref) {
  std::vector<cv::Point2f> chain1, chain2;
  splitPolygon(polygon, i, j, chain1, chain2);
  const cv::Point2f c1 = getCentroid(chain1), c2 = getCentroid(chain2);
  if (getSquaredDistance(c2, ref) > getSquaredDistance(c1, ref)) return chain1;
  return chain2;
}

// The vertices of polygon from the main tangent vertex c to the second one o,
// walking towards `dir` from c: forwards (c .. o) when the edge to c's next
// vertex points further along dir than the edge to its previous one,
// otherwise backwards (listed o .. c). `wrapped` tells whether the chain
// passes the end of the polygon.
std::vector<cv::Point2f> tangentChain(const std::vector<cv::Point2f>& polygon, int c, int o,
                                      const cv::Point2f& dir, bool& wrapped) {
  const int n = static_cast<int>(polygon.size());
  const int prev = c > 0 ? c - 1 : n - 1;
  const int next = c + 1 < n ? c + 1 : 0;
  const cv::Point2f e1 = unitVector(polygon[prev] - polygon[c]);
  const cv::Point2f e2 = unitVector(polygon[next] - polygon[c]);
  int from = o, to = c;
  if (e2.dot(dir) > e1.dot(dir)) from = c, to = o;
  wrapped = to < from;
  std::vector<cv::Point2f> chain;
  // The end is tested after the push, so both ends are included and c == o gives one vertex. With
  // n = 5, from 3 and to 1, the walk takes 3, 4, 0, 1 and counts as wrapped.
  for (int k = from;; k = k + 1 < n ? k + 1 : 0) {
    chain.push_back(polygon[k]);
    if (k == to) break;
  }
  return chain;
}

}  // namespace

// Appends to out. The indices are checked before anything is added, so a bad one leaves out
// unchanged and returns 0, the same value as an empty index list.
int getPointsByIndex(const std::vector<cv::Point2f>& points, const std::vector<int>& indices,
                     std::vector<cv::Point2f>& out) {
  for (int index : indices) {
    if (!MR_CHECK(validIndex(index, points.size()))) return 0;
  }
  out.reserve(out.size() + indices.size());
  for (int index : indices) out.push_back(points[index]);
  return static_cast<int>(indices.size());
}

// Both chains receive the two split vertices and are appended to. Six vertices split at 1 and 4
// give 1, 2, 3, 4 and 0, 1, 4, 5; the second is listed from the polygon's start, not from a split
// vertex.
void splitPolygon(const std::vector<cv::Point2f>& polygon, int i, int j,
                  std::vector<cv::Point2f>& chain1, std::vector<cv::Point2f>& chain2) {
  if (!MR_CHECK(validIndex(i, polygon.size()) && validIndex(j, polygon.size()))) return;
  const int lo = std::min(i, j), hi = std::max(i, j);
  const int n = static_cast<int>(polygon.size());
  for (int k = lo; k <= hi; ++k) chain1.push_back(polygon[k]);
  for (int k = 0; k <= lo; ++k) chain2.push_back(polygon[k]);
  for (int k = hi; k < n; ++k) chain2.push_back(polygon[k]);
}

// Replaces polygon with the chain that faces pt. On the hull of polygon and pt, the two neighbours
// of pt are the tangent vertices, and the polygon is split there. If pt is no hull vertex, for
// instance because it lies inside, the polygon stays as it was.
bool getFacingChain(std::vector<cv::Point2f>& polygon, const cv::Point2f& pt) {
  const int n = static_cast<int>(polygon.size());
  if (n <= 2) return false;
  std::vector<cv::Point2f> withPoint(polygon);
  withPoint.push_back(pt);
  std::vector<int> hull;
  cv::convexHull(withPoint, hull, false, false);
  const int h = static_cast<int>(hull.size());
  int k = -1;
  for (int i = 0; i < h; ++i) {
    if (hull[i] == n) {
      k = i;
      break;
    }
  }
  if (k < 0) return false;
  int left = hull[k > 0 ? k - 1 : h - 1];
  int right = hull[k + 1 < h ? k + 1 : 0];
  if (left > right) std::swap(left, right);
  // A hull of the point alone (every vertex identical to it) has no polygon vertex beside it.
  if (left == n || right == n) return false;
  polygon = nearerChain(polygon, left, right, pt);
  return true;
}

bool getFacingChains(std::vector<cv::Point2f>& polygon1, std::vector<cv::Point2f>& polygon2) {
  const int na = static_cast<int>(polygon1.size()), nb = static_cast<int>(polygon2.size());
  if (!(na > 2 || nb > 2)) return false;
  std::vector<cv::Point2f> both(polygon1);
  both.insert(both.end(), polygon2.begin(), polygon2.end());
  std::vector<int> hull;
  cv::convexHull(both, hull, false, false);
  if (hull.empty()) return false;
  // Repeating the first entry lets a run that reaches the end of the list find its closing change
  // of owner. Owners 0, 0, 1, 1, 1 become 0, 0, 1, 1, 1, 0, so s1 is 2 and s2 is 5.
  hull.push_back(hull[0]);
  const int h = static_cast<int>(hull.size());
  auto owner = [na](int index) { return index < na ? 0 : 1; };
  const int first = owner(hull[0]);
  int s1 = -1, s2 = -1;
  for (int i = 1; i < h; ++i) {
    if (owner(hull[i]) != first) {
      s1 = i;
      break;
    }
  }
  // No change of owner means that a single polygon supplies the whole hull, so there are no facing
  // sides to pick.
  if (s1 < 0) return false;
  for (int i = s1 + 1; i < h; ++i) {
    if (owner(hull[i]) == first) {
      s2 = i;
      break;
    }
  }
  if (s2 < 0) return false;
  // A further change means the polygons alternate more than once along the hull, and no single
  // pair of split vertices exists.
  for (int i = s2 + 1; i < h; ++i)
    if (owner(hull[i]) != first) return false;

  // hull[s1], hull[s2 - 1]: the ends of the other polygon's run;
  // hull[s1 - 1], hull[s2]: the first polygon's vertices next to it.
  int a1, a2, b1, b2;
  if (first == 0) {
    a1 = hull[s1 - 1], a2 = hull[s2];
    b1 = hull[s1] - na, b2 = hull[s2 - 1] - na;
  } else {
    a1 = hull[s1], a2 = hull[s2 - 1];
    b1 = hull[s1 - 1] - na, b2 = hull[s2] - na;
  }
  // The order matters: the second choice measures from the centroid of the chain just kept, not of
  // the whole first polygon. Both inputs are replaced only afterwards.
  std::vector<cv::Point2f> new1 = nearerChain(polygon1, a1, a2, getCentroid(polygon2));
  std::vector<cv::Point2f> new2 = nearerChain(polygon2, b1, b2, getCentroid(new1));
  polygon1.swap(new1);
  polygon2.swap(new2);
  return true;
}

bool getVisibleVertices(std::vector<cv::Point2f>& clippedPloyVec, const cv::Vec4f& line) {
  const std::vector<cv::Point2f>& v = clippedPloyVec;
  const float dx = line[2] - line[0], dy = line[3] - line[1];
  // The last vertex serves only as the end of the last edge; it is not tested and does not enter
  // the result.
  const int m = static_cast<int>(v.size()) - 1;
  std::vector<cv::Point2f> result;
  for (int i = 0; i < m; ++i) {
    const cv::Vec4f perpendicular(v[i].x, v[i].y, v[i].x - dy, v[i].y + dx);
    cv::Point2f foot = v[i];  // a degenerate line leaves a probe of zero length
    getSegmentIntersection(perpendicular, line, foot, 0);
    const cv::Vec4f probe(foot.x, foot.y, v[i].x, v[i].y);
    bool hidden = false;
    for (int j = 0; j < m && !hidden; ++j) {
      // Edges that touch v[i] meet the probe at v[i] itself and would hide every vertex.
      if (j == i - 1 || j == i || j == i + 1) continue;
      cv::Point2f x;
      hidden = getSegmentIntersection(probe, cv::Vec4f(v[j].x, v[j].y, v[j + 1].x, v[j + 1].y), x, 2);
    }
    if (!hidden) result.push_back(v[i]);
  }
  clippedPloyVec.swap(result);
  return true;
}

// Compares squared distances and takes the root once at the end. Ties differ by direction: the
// nearest search keeps the first candidate, the farthest the last, so squares 4, 9, 9 give index
// 2. An empty set gives -1 and infinity.
void getExtremePoint(const cv::Point2f& pt, const std::vector<cv::Point2f>& points, int& index,
                     double& distance, bool nearest) {
  if (points.empty()) {
    index = -1;
    distance = std::numeric_limits<double>::infinity();
    return;
  }
  float best = getSquaredDistance(pt, points[0]);
  int bestIndex = 0;
  for (size_t i = 1; i < points.size(); ++i) {
    const float e = getSquaredDistance(pt, points[i]);
    if (nearest ? e < best : e >= best) {
      best = e;
      bestIndex = static_cast<int>(i);
    }
  }
  index = bestIndex;
  distance = std::sqrt(static_cast<double>(best));
}

// Searches the pairs between two chains rather than between the whole polygons. When it returns
// false, index1 and index2 keep their values.
bool getPolygonVertexPair(const std::vector<cv::Point2f>& polygon1,
                          const std::vector<cv::Point2f>& polygon2, int& index1, int& index2,
                          bool nearest) {
  if (polygon1.empty() || polygon2.empty()) return false;
  std::vector<int> hullIdx1, hullIdx2;
  cv::convexHull(polygon1, hullIdx1, true, false);
  cv::convexHull(polygon2, hullIdx2, true, false);
  std::vector<cv::Point2f> hull1, hull2;
  getPointsByIndex(polygon1, hullIdx1, hull1);
  getPointsByIndex(polygon2, hullIdx2, hull2);

  std::vector<int> t1, t2;
  getSeparatingTangents(hull1, hull2, t1, t2);
  if (t1.size() < 2 || t2.size() < 2) return false;

  // The shorter tangent is the main one (the first on a tie).
  auto tangentLength = [&](int k) { return getSquaredDistance(hull1[t1[k]], hull2[t2[k]]); };
  const int mainK = tangentLength(1) < tangentLength(0) ? 1 : 0;
  // Two lookups are needed: the tangents hold positions in the hulls, and the hull lists turn
  // these into indices of the original polygons.
  const int c1 = hullIdx1[t1[mainK]], o1 = hullIdx1[t1[1 - mainK]];
  const int c2 = hullIdx2[t2[mainK]], o2 = hullIdx2[t2[1 - mainK]];

  // u points from the first polygon to the second; it is negated for the second chain so that each
  // walk heads towards the other polygon.
  const cv::Point2f u = unitVector(polygon2[c2] - polygon1[c1]);
  bool wrapped1 = false, wrapped2 = false;
  const std::vector<cv::Point2f> chain1 = tangentChain(polygon1, c1, o1, u, wrapped1);
  const std::vector<cv::Point2f> chain2 = tangentChain(polygon2, c2, o2, -u, wrapped2);

  const int na = static_cast<int>(polygon1.size()), nb = static_cast<int>(polygon2.size());
  const int lo1 = std::min(c1, o1), hi1 = std::max(c1, o1);
  const int lo2 = std::min(c2, o2), hi2 = std::max(c2, o2);
  double best = 0.0;
  for (size_t i = 0; i < chain1.size(); ++i) {
    int j = -1;
    double dist = 0.0;
    getExtremePoint(chain1[i], chain2, j, dist, nearest);
    if (i == 0 || (nearest ? dist < best : dist >= best)) {
      best = dist;
      const int ii = static_cast<int>(i);
      // Turns a chain position back into a polygon index. An unwrapped chain starts at the lower
      // end, a wrapped one at the higher: with na = 5 and hi1 = 3, position 2 is (3 + 2) % 5 = 0.
      index1 = wrapped1 ? (hi1 + ii) % na : lo1 + ii;
      index2 = wrapped2 ? (hi2 + j) % nb : lo2 + j;
    }
  }
  return true;
}

// Refines vertex j, whose distance from pt the caller supplies, by trying the two edges that meet
// there. For the square (0,0), (10,0), (10,10), (0,10) with pt (4,-3), j = 0 and distance 5, the
// foot (0,-3) is off its edge, while (4,0) at distance 3 replaces the vertex.
cv::Point2f getNearestPointNearVertex(const cv::Point2f& pt, const std::vector<cv::Point2f>& polygon,
                                      int j, double distance) {
  const size_t n = polygon.size();
  if (!MR_CHECK(validIndex(j, n))) return pt;
  cv::Point2f best = polygon[j];
  double bestDist = distance;
  const int neighbours[2] = {j > 0 ? j - 1 : static_cast<int>(n) - 1,
                             j + 1 < static_cast<int>(n) ? j + 1 : 0};
  for (int i : neighbours) {
    const cv::Vec4f edge(polygon[i].x, polygon[i].y, polygon[j].x, polygon[j].y);
    const cv::Point2f foot = getPerpendicularFoot(pt, edge);
    if (!isWithinSegmentRange(cv::Point2d(foot), cv::Vec4d(edge))) continue;
    const double d = getDistance(static_cast<double>(foot.x), static_cast<double>(foot.y),
                                 static_cast<double>(pt.x), static_cast<double>(pt.y));
    if (d < bestDist) {
      bestDist = d;
      best = foot;
    }
  }
  return best;
}

// The pair is sought on the hull of both sets together, so both points may come from the same set.
// Early returns leave a and b unchanged, so give them values beforehand.
void getMaxCaliperPoints(const std::vector<cv::Point2f>& set1, const std::vector<cv::Point2f>& set2,
                         cv::Point2f& a, cv::Point2f& b) {
  if (!(set1.size() > 2 || set2.size() > 2)) return;
  std::vector<cv::Point2f> both(set1);
  both.insert(both.end(), set2.begin(), set2.end());
  std::vector<cv::Point2f> hull;
  cv::convexHull(both, hull, true, true);
  if (hull.size() < 3) return;
  int i1 = -1, i2 = -1;
  try {
    getMaxCaliperPair(hull, i1, i2);
  } catch (const cv::Exception&) {
    return;  // a collinear hull has no orientation
  }
  if (!validIndex(i1, hull.size()) || !validIndex(i2, hull.size())) return;
  a = hull[i1];
  b = hull[i2];
}

// ---------------------------------------------------------------------------
// Convex polygon reduction

template <typename T>
bool _approxConvexPolygon(const std::vector<cv::Point_<T>>& points, std::vector<cv::Point_<T>>& out,
                          int count, bool clockwise) {
  if (points.empty()) {  // OpenCV's hull refuses an empty set
    out.clear();
    return false;
  }
  std::vector<cv::Point_<T>> hull;
  cv::convexHull(points, hull, clockwise, true);
  const int size = static_cast<int>(hull.size());
  // A false result still leaves the hull in out: asking for four corners of a point set whose hull
  // is a triangle gives that triangle.
  if (size < count || count < 3) {
    out.swap(hull);
    return false;
  }
  if (size == count) {
    out.swap(hull);
    return true;
  }
  _approxPolyVSV(hull, out, count, true);
  return true;
}

// The template body is in a source file, so these instantiations are what callers elsewhere link
// against; another coordinate type needs its own line.
template bool _approxConvexPolygon<int>(const std::vector<cv::Point>&, std::vector<cv::Point>&, int, bool);
template bool _approxConvexPolygon<float>(const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&, int,
                                          bool);

bool approxConvexPolygon(const std::vector<cv::Point>& points, std::vector<cv::Point>& out,
                         bool clockwise, int count) {
  // The template takes count before clockwise, the reverse of this signature. int and bool convert
  // silently, so a mix-up would still compile.
  return _approxConvexPolygon(points, out, count, clockwise);
}

bool approxConvexPolygon(const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& out,
                         bool clockwise, int count) {
  return _approxConvexPolygon(points, out, count, clockwise);
}

bool approxConvexQuad(const std::vector<cv::Point>& points, std::vector<cv::Point>& out, bool clockwise) {
  return _approxConvexPolygon(points, out, 4, clockwise);
}

bool approxConvexQuad(const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& out,
                      bool clockwise) {
  return _approxConvexPolygon(points, out, 4, clockwise);
}

}  // namespace GeomUtils
