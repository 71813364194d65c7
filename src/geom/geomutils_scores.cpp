/*
 * Rates how well pairs or triples of simple shapes meet a geometric relation, and tests profiles
 * for a hill or flat form. The functions share no state and can be called in any order.
 * Collinearity, containment and parallelism reach 1 for a perfect match, whereas segment
 * separation acts like a distance, with 0 as its best value. Collinearity ignores its tolerance;
 * the other three use it to snap near-perfect scores to the perfect value.
 */
#include "mrcore.h"

#include "cvfilter.h"
#include "geomhelpers.h"
#include "geomlines.h"
#include "geomscores.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>

namespace GeomUtils {

int getRotatedRectOverlap(const cv::RotatedRect& r1, const cv::RotatedRect& r2, double& ratio1, double& ratio2) {
  std::vector<cv::Point2f> pts;
  const int type = cv::rotatedRectangleIntersection(r1, r2, pts);
  if (type == cv::INTERSECT_NONE) {
    ratio1 = ratio2 = 0.0;
  } else if (type == cv::INTERSECT_FULL) {
    ratio1 = ratio2 = 1.0;
    // One rectangle lies inside the other, so only the larger one's ratio can drop below 1: a 2x2
    // inside a 4x4 gives ratio1 = 1 and ratio2 = 4 / 16 = 0.25.
    const double a1 = static_cast<double>(r1.size.width) * r1.size.height;
    const double a2 = static_cast<double>(r2.size.width) * r2.size.height;
    if (a2 >= a1)
      ratio2 = a1 / a2;
    else
      ratio1 = a2 / a1;
  } else {
    std::vector<cv::Point2f> hull;
    // contourArea needs the vertices in boundary order, which the hull provides.
    cv::convexHull(pts, hull);
    const double overlap = cv::contourArea(hull);
    cv::Point2f c1[4], c2[4];
    r1.points(c1);
    r2.points(c2);
    const double a1 = cv::contourArea(std::vector<cv::Point2f>(c1, c1 + 4));
    const double a2 = cv::contourArea(std::vector<cv::Point2f>(c2, c2 + 4));
    ratio1 = overlap / a1;
    ratio2 = overlap / a2;
  }
  return type;
}

float getCollinearityScore(const cv::Point2f& p, const cv::Point2f& q, const cv::Point2f& r, float /*tolerance*/) {
  const float angles[3] = {angleBetween(p, q, r), angleBetween(q, p, r), angleBetween(r, q, p)};
  // Keeps the largest angle not above 90 degrees: 30 degrees scores 1 - sin(30) = 0.5, a right
  // angle 0. If none qualifies, m stays -1 and the score is 0.
  float m = -1.f;
  for (float a : angles)
    if (a <= 90.f && a > m) m = a;
  const float mr = degToRad(m);
  if (mr < 0.f) return 0.f;
  return 1.f - std::sin(mr);
}

float getSegmentSeparationScore(const cv::Vec4f& s1, const cv::Vec4f& s2, float tolerance) {
  const cv::Point2f a1(s1[0], s1[1]), b1(s1[2], s1[3]);
  const cv::Point2f a2(s2[0], s2[1]), b2(s2[2], s2[3]);
  cv::Point2f x;
  float area;
  if (getSegmentIntersection(s1, s2, x, 2)) {
    const float same = triangleArea(x, a1, a2) + triangleArea(x, b1, b2);
    const float cross = triangleArea(x, a1, b2) + triangleArea(x, b1, a2);
    area = std::min(same, cross);
  } else {
    // Two triangles cover the area between the segments. Dividing by the mean length turns it into
    // a gap: parallel segments of length 10 lying 2 apart give (10 + 10) / 10 = 2.
    area = triangleArea(a1, b1, a2) + triangleArea(a2, b2, b1);
  }
  const float score = area / ((segmentLength(s1) + segmentLength(s2)) / 2.f);
  return tolerance >= score ? 0.f : score;
}

float getCircleContainmentScore(const cv::Vec3f& c1, const cv::Vec3f& c2, float tolerance) {
  const float r1 = c1[2], r2 = c2[2];
  const float d = getDistance(c1[0], c1[1], c2[0], c2[1]);
  // True when one circle lies strictly inside the other. The second test admits equal concentric
  // circles, where 0 > 0 fails; they then return 1 through the check on e. Radii 10 and 4 at
  // distance 2 give (10 - 4 - 2) / (10 + 2 - 4) = 0.5.
  if (std::fabs(r1 - r2) > d || d <= DBL_MIN) {
    const float R = std::max(r1, r2), r = std::min(r1, r2);
    const float e = R + d - r;
    if (e <= DBL_MIN) return 1.f;
    const float f = (R - r - d) / e;
    return tolerance >= 1.f - f ? 1.f : f;
  }
  return 0.f;
}

float getParallelismScore(const cv::Vec4f& s1, const cv::Vec4f& s2, float tolerance) {
  const cv::Vec2f d1 = cv::normalize(cv::Vec2f(s1[2] - s1[0], s1[3] - s1[1]));
  const cv::Vec2f d2 = cv::normalize(cv::Vec2f(s2[2] - s2[0], s2[3] - s2[1]));
  // The absolute dot product makes the segments' directions irrelevant. The angle is scaled so
  // that 90 degrees becomes 1; 45 degrees gives 0.5.
  const float a = brakken::clamp(static_cast<float>(std::acos(std::fabs(d1.dot(d2))) / CV_PI * 2.0), 0.f, 1.f);
  return tolerance >= a ? 1.f : 1.f - a;
}

bool isHillProfile(const cv::Mat& profile, double tolerance) {
  if (!MR_CHECK(!profile.empty())) return false;
  const cv::Mat dvec = horizontalDiff(profile);
  const int n = profile.cols - 1;
  const int cn = dvec.channels();
  const float* d = dvec.ptr<float>(0);
  auto any = [&](int from, int to, bool below) {
    for (int i = from; i < to; ++i)
      for (int k = 0; k < cn; ++k) {
        const double v = d[i * cn + k];
        if (below ? v < -tolerance : v > tolerance) return true;
      }
    return false;
  };
  // Differences 1 to n are split at the middle, and an odd n leaves the central one untested: n =
  // 6 checks 1-3 and 4-6, n = 5 checks 1-2 and 4-5.
  const int leftEnd = n / 2 + 1;
  const int rightStart = (n % 2 != 0) ? n / 2 + 2 : n / 2 + 1;
  if (any(1, leftEnd, true)) return false;
  if (any(rightStart, n + 1, false)) return false;
  return true;
}

bool isFlatProfile(const cv::Mat& profile, double tolerance) {
  if (!MR_CHECK(!profile.empty())) return false;
  cv::Scalar mean, stddev;
  cv::meanStdDev(profile, mean, stddev);
  // Deviations in double: a saturating subtraction in an unsigned type would
  // hide every sample below the mean.
  cv::Mat p64;
  profile.convertTo(p64, CV_64F);
  const cv::Mat dvec = cv::abs(p64 - mean[0]);
  double maxDev = 0.0;
  cv::minMaxIdx(dvec.reshape(1), nullptr, &maxDev);
  // The comparison is strict, so a constant profile still fails with a tolerance of 0.
  return tolerance > maxDev;
}

}  // namespace GeomUtils
