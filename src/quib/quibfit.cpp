// RANSAC and least-squares circle and line fitting.
#include "mrcore.h"

#include <algorithm>
#include <cmath>

#include "quibfit.h"
#include "quibrand.h"

namespace quib_base {

namespace {

// Points of pts within distTolerance of the model in `res` (fitPoints form).
std::vector<cv::Point> consensus(const std::vector<cv::Point>& pts, const std::vector<double>& res, int type,
                                 float distTolerance) {
  std::vector<cv::Point> out;
  if (type == 0) {
    // The order radius, centre x, centre y is the one fitPoints pushes; both places must change
    // together.
    const float radius = static_cast<float>(res[0]);
    const cv::Point2f center(static_cast<float>(res[1]), static_cast<float>(res[2]));
    for (const cv::Point& p : pts)
      if (std::fabs(distanceToPoint(center, p) - radius) < distTolerance) out.push_back(p);
  } else {
    // a is the intercept and b the slope of y = b*x + a.
    const float a = static_cast<float>(res[0]);
    const float b = static_cast<float>(res[1]);
    for (const cv::Point& p : pts)
      if (distanceToLine(p, a, b) < distTolerance) out.push_back(p);
  }
  return out;
}

// Same strict test as the circle branch of consensus, but on a model already held as floats. A
// point exactly at distTolerance is left out, so a tolerance of 0 accepts nothing.
std::vector<cv::Point> circleConsensus(const std::vector<cv::Point>& pts, cv::Point2f center, float radius,
                                       float distTolerance) {
  std::vector<cv::Point> out;
  for (const cv::Point& p : pts)
    if (std::fabs(distanceToPoint(center, p) - radius) < distTolerance) out.push_back(p);
  return out;
}

}  // namespace

// Fits a model to a random sample in each round, counts the points of the whole set that agree
// with it, and keeps the largest such set. The return value is that set of points, not the model,
// and is empty when no round reached minInliers. On a tie the earlier set stays.
std::vector<cv::Point> ransacFit(const std::vector<cv::Point>& pts, int type, const RansacParam& param,
                                 int* bestSeen) {
  std::vector<cv::Point> vecResult;
  if (bestSeen != nullptr) *bestSeen = 0;
  if (static_cast<long long>(pts.size()) < param.minInliers) return vecResult;
  if (!MR_CHECK(type == 0 || type == 1)) return vecResult;
  for (int iter = 0; iter < param.maxIterations; ++iter) {
    const std::vector<cv::Point> vecTmp = samplePoints(pts, param.sampleRatio, 100);
    std::vector<double> vecFitRes;
    // A sample too small or degenerate to fit still uses up one iteration.
    if (!fitPoints(vecTmp, vecFitRes, type)) continue;
    std::vector<cv::Point> tmpResult = consensus(pts, vecFitRes, type, param.distTolerance);
    // Recorded before the minInliers test, so bestSeen also shows how close the rejected rounds
    // came. It must precede the swap, which puts the old result into tmpResult.
    if (bestSeen != nullptr) *bestSeen = std::max(*bestSeen, static_cast<int>(tmpResult.size()));
    if (static_cast<long long>(tmpResult.size()) >= param.minInliers && tmpResult.size() > vecResult.size()) {
      vecResult.swap(tmpResult);
      if (static_cast<long long>(vecResult.size()) > param.enoughInliers) break;
    }
  }
  return vecResult;
}

// Draws for each point on its own, so the sample size varies from call to call and may be zero;
// input order is kept.
std::vector<cv::Point> samplePoints(const std::vector<cv::Point>& pts, float ratio, int base) {
  std::vector<cv::Point> tmpPoints;
  if (!MR_CHECK(base > 0)) return tmpPoints;
  const float baseF = static_cast<float>(base);
  for (const cv::Point& p : pts) {
    const int r = randValue();
    // The comparison includes equality: with ratio 0.3 and base 100, residues 0 to 30 pass, which
    // is 31 of 100.
    if (ratio >= static_cast<float>(r % base) / baseF) tmpPoints.push_back(p);
  }
  return tmpPoints;
}

// Results are appended, so callers that read res[0] onward must pass an empty vector, as ransacFit
// does with a new one per round. A failed fit adds nothing.
bool fitPoints(const std::vector<cv::Point>& pts, std::vector<double>& res, int type) {
  if (type == 0) {
    float radius = 0.f;
    cv::Point2f center;
    if (!fitCircle(pts, radius, center)) return false;
    res.push_back(radius);
    res.push_back(center.x);
    res.push_back(center.y);
    return true;
  }
  if (type == 1) {
    float a = 0.f, b = 0.f;
    if (!fitLine(pts, a, b)) return false;
    res.push_back(a);
    res.push_back(b);
    return true;
  }
  return false;
}

// Least squares on x^2 + y^2 + a*x + b*y + c = 0, solved from power sums, which gives the centre
// (-a/2, -b/2). The four points (1,0), (0,1), (-1,0), (0,-1) give a = b = 0 and c = -1, hence
// radius 1. On failure radius and center keep their old values.
bool fitCircle(const std::vector<cv::Point>& pts, float& radius, cv::Point2f& center) {
  if (pts.size() < 3) return false;
  const double n = static_cast<double>(pts.size());
  double Sx = 0, Sy = 0, Sxx = 0, Syy = 0, Sxy = 0, Sxxx = 0, Syyy = 0, Sxyy = 0, Sxxy = 0;
  for (const cv::Point& p : pts) {
    const double x = p.x, y = p.y;
    // Multiplied in 64 bits, because 50000 * 50000 already exceeds a 32-bit int.
    const double xy = static_cast<double>(static_cast<long long>(p.x) * p.y);
    Sx += x;
    Sy += y;
    Sxx += x * x;
    Syy += y * y;
    Sxy += xy;
    Sxxx += x * x * x;
    Syyy += y * y * y;
    Sxyy += xy * y;
    Sxxy += x * xy;
  }
  const double Cxx = n * Sxx - Sx * Sx;
  const double Cxy = n * Sxy - Sx * Sy;
  const double Cyy = n * Syy - Sy * Sy;
  const double Ex = n * Sxxx + n * Sxyy - (Sxx + Syy) * Sx;
  const double Ey = n * Sxxy + n * Syyy - (Sxx + Syy) * Sy;
  const double det = Cxx * Cyy - Cxy * Cxy;
  // Collinear (or coincident) points determine no circle.
  if (det == 0.0) return false;
  const double a = (Ey * Cxy - Ex * Cyy) / det;
  // The divisor is -det, so the zero test above covers it as well.
  const double b = (Ey * Cxx - Ex * Cxy) / (Cxy * Cxy - Cxx * Cyy);
  const double c = -(a * Sx + b * Sy + Sxx + Syy) / n;
  // Rounding can push the radicand below zero; the root is then NaN and the finiteness test
  // rejects the fit.
  const float r = std::sqrt(static_cast<float>(a * a + b * b - 4 * c)) / 2;
  const float cx = static_cast<float>(-a / 2);
  const float cy = static_cast<float>(-b / 2);
  if (!std::isfinite(r) || !std::isfinite(cx) || !std::isfinite(cy)) return false;
  radius = r;
  center = cv::Point2f(cx, cy);
  return true;
}

// Ordinary least squares on the vertical offsets. Points (0,1) and (1,3) give den = 1, slope b = 2
// and intercept a = 1. Both outputs are written only on success.
bool fitLine(const std::vector<cv::Point>& pts, float& a, float& b) {
  if (pts.size() < 2) return false;
  const double n = static_cast<double>(pts.size());
  double Sx = 0, Sy = 0, Sxx = 0, Sxy = 0;
  for (const cv::Point& p : pts) {
    Sx += p.x;
    Sy += p.y;
    Sxx += static_cast<double>(p.x) * p.x;
    Sxy += static_cast<double>(static_cast<long long>(p.x) * p.y);
  }
  const double den = n * Sxx - Sx * Sx;
  // Points on one vertical determine no line y = b*x + a.
  if (den == 0.0) return false;
  const float bf = static_cast<float>((n * Sxy - Sx * Sy) / den);
  const float af = static_cast<float>((Sxx * Sy - Sx * Sxy) / den);
  if (!std::isfinite(af) || !std::isfinite(bf)) return false;
  a = af;
  b = bf;
  return true;
}

float distanceToPoint(cv::Point2f c, cv::Point p) {
  const float dx = c.x - static_cast<float>(p.x);
  const float dy = c.y - static_cast<float>(p.y);
  return std::sqrt(dx * dx + dy * dy);
}

// Dividing by sqrt(b*b + 1) turns the vertical offset into the perpendicular distance: for y = x,
// the point (0,2) is 2 / 1.414 = 1.414 away.
float distanceToLine(cv::Point p, float a, float b) {
  return std::fabs(b * static_cast<float>(p.x) + a - static_cast<float>(p.y)) / std::sqrt(b * b + 1.f);
}

// Unlike ransacFit, each promising round is refined: the circle is fitted again to its whole
// consensus, and the points are collected anew around that better circle.
std::vector<cv::Point> ransacCircleFit(const std::vector<cv::Point>& pts, float sampleRatio, float distTolerance,
                                       int maxIterations, int minInliers, int enoughInliers) {
  std::vector<cv::Point> best;
  // Compared as signed 64-bit values; against an unsigned size, a negative minInliers would become
  // huge.
  if (static_cast<long long>(pts.size()) < minInliers) return best;
  for (int iter = 0; iter < maxIterations; ++iter) {
    const std::vector<cv::Point> sample = samplePoints(pts, sampleRatio, 100);
    float radius = 0.f;
    cv::Point2f center;
    if (!fitCircle(sample, radius, center)) continue;
    const std::vector<cv::Point> cons = circleConsensus(pts, center, radius, distTolerance);
    if (static_cast<long long>(cons.size()) < minInliers) continue;
    if (!fitCircle(cons, radius, center)) continue;
    std::vector<cv::Point> refined = circleConsensus(pts, center, radius, distTolerance);
    if (refined.size() > best.size()) best.swap(refined);
    if (static_cast<long long>(best.size()) > enoughInliers) break;
  }
  return best;
}

// Counts with >= where circleConsensus uses <, so at equal tolerance the two split the points
// without overlap.
int countOffCircle(const std::vector<cv::Point>& pts, cv::Point2f center, float radius, float tolerance) {
  int count = 0;
  for (const cv::Point& p : pts)
    if (std::fabs(distanceToPoint(center, p) - radius) >= tolerance) ++count;
  return count;
}

}  // namespace quib_base
