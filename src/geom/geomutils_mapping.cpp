/*
 * Derives plane mappings from point correspondences and applies one of them to an image. The
 * similarity variants turn their input, be it local points or rays, into two point pairs and end
 * in the same two-pair solution. The matrix functions choose a solver by type or fit a homography,
 * and report failure through an empty matrix, which callers have to test for before use.
 */
#include "mrcore.h"

#include "geommapping.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>

#include "cvutils.h"
#include "geomhelpers.h"
#include "transsolver.h"

namespace GeomUtils {

// ---------------------------------------------------------------------------
// Similarity parameters

void getSimilarityParams(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& q0,
                         const cv::Point2f& q1, double& tx, double& ty, double& angle, double& scale) {
  const cv::Point2f A = p1 - p0;
  const cv::Point2f B = q1 - q0;
  angle = wrapAngle360(radToDeg(std::atan2(B.y, B.x) - std::atan2(A.y, A.x)));
  const float rad = degToRad(static_cast<float>(angle));
  const double s = std::sin(rad);
  const double c = std::cos(rad);
  // The ratio of the lengths: the turned x component of A is a poor divisor
  // when B is nearly vertical, since the angle carries float rounding.
  const float lenA = std::sqrt(std::pow(A.x, 2.f) + std::pow(A.y, 2.f));
  const float lenB = std::sqrt(std::pow(B.x, 2.f) + std::pow(B.y, 2.f));
  scale = static_cast<double>(lenB) / static_cast<double>(lenA);
  // The translation is what remains once p0 is turned and scaled, so p0 lands on q0. For (1,0),
  // (2,0) mapped to (5,5), (5,7) the angle is 90 and the scale 2, hence tx = 5 and ty = 5 - 2 * 1
  // = 3.
  tx = q0.x - scale * (c * p0.x - s * p0.y);
  ty = q0.y - scale * (s * p0.x + c * p0.y);
}

// The points are first taken relative to o1 and o2, so tx and ty link these two local frames, not
// the frame the arguments are given in.
void getSimilarityParamsFromPoints(const cv::Point2f& o1, const cv::Point2f& a1, const cv::Point2f& a2,
                                   const cv::Point2f& o2, const cv::Point2f& b1, const cv::Point2f& b2,
                                   double& tx, double& ty, double& angle, double& scale) {
  getSimilarityParams(a1 - o1, a2 - o1, b1 - o2, b2 - o2, tx, ty, angle, scale);
}

namespace {

cv::Point2f direction(float degrees, float length = 1.f) {
  const float r = degToRad(degrees);
  return cv::Point2f(length * std::cos(r), length * std::sin(r));
}

}  // namespace

// A second point one unit along each ray completes the pairs. Both steps have length 1, so the
// scale comes out as 1 up to rounding and the angle as b - a.
void getSimilarityParamsFromRays(const cv::Point2f& p0, float a, const cv::Point2f& q0, float b, double& tx,
                                 double& ty, double& angle, double& scale) {
  getSimilarityParams(p0, p0 + direction(a), q0, q0 + direction(b), tx, ty, angle, scale);
}

void getSimilarityParamsFromRaysAt(const cv::Point2f& o1, const cv::Point2f& p, float a, const cv::Point2f& o2,
                                   const cv::Point2f& q, float b, double& tx, double& ty, double& angle,
                                   double& scale) {
  getSimilarityParamsFromRays(p - o1, a, q - o2, b, tx, ty, angle, scale);
}

// Only the target step is stretched, so length becomes the scale: a = 10, b = 40 and length = 3
// give an angle of 30 and a scale of 3.
void getSimilarityParamsFromScaledRays(const cv::Point2f& p0, float a, const cv::Point2f& q0, float b, float length,
                                       double& tx, double& ty, double& angle, double& scale) {
  getSimilarityParams(p0, p0 + direction(a), q0, q0 + direction(b, length), tx, ty, angle, scale);
}

void getSimilarityParamsFromScaledRaysAt(const cv::Point2f& o1, const cv::Point2f& p, float a,
                                         const cv::Point2f& o2, const cv::Point2f& q, float b, float length,
                                         double& tx, double& ty, double& angle, double& scale) {
  getSimilarityParamsFromScaledRays(p - o1, a, q - o2, b, length, tx, ty, angle, scale);
}

void getRotationFromPointPairs(const cv::Point2f& a0, const cv::Point2f& a1, const cv::Point2f& b0,
                               const cv::Point2f& b1, double& cx, double& cy, double& angle, double& scale) {
  const std::vector<cv::Point2d> from{a0, a1}, to{b0, b1};
  cv::Mat rotation;
  const cv::Matx33d h = solveRigidTransform(from, to, &rotation);
  // f is the length of the matrix's first row, and dividing by it takes the scale out before acos.
  // The returned scale is the reciprocal: a first row of (0, -2) gives f = 2, an angle of 90 and a
  // scale of 0.5.
  const double f = std::sqrt(h(0, 0) * h(0, 0) + h(0, 1) * h(0, 1));
  if (std::fabs(f) > FLT_EPSILON) {
    angle = wrapAngle360(radToDeg(static_cast<float>(std::acos(h(0, 0) / f))));
    scale = 1.0 / f;
  } else {
    angle = 0.0;
    scale = 1.0;
  }
  // The centre is the midpoint of the second pair and does not depend on the solved matrix.
  cx = (static_cast<double>(b0.x) + b1.x) / 2.0;
  cy = (static_cast<double>(b0.y) + b1.y) / 2.0;
}

// ---------------------------------------------------------------------------
// Mapping matrices

namespace {

// The copy flag matters: without it the Mat would point into m, which may be a temporary that is
// gone after the call.
cv::Mat toMat(const cv::Matx33d& m) { return cv::Mat(m, true); }

// Least-squares homography over all pairs; empty when it cannot be formed.
cv::Mat homography(const std::vector<cv::Point2d>& src, const std::vector<cv::Point2d>& dst) {
  if (src.size() < 4 || src.size() != dst.size()) return cv::Mat();
  try {
    // Method 0 fits all pairs by least squares, so the threshold, iteration count and confidence
    // that follow have no effect.
    return cv::findHomography(src, dst, 0, 3, cv::noArray(), 2000, 0.995);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

bool isFinitePoint(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

// The homography cases can return an empty matrix. An unknown type is reported and then handled as
// a homography.
cv::Mat getPointsMappingMat(const std::vector<cv::Point2d>& src, const std::vector<cv::Point2d>& dst, int type) {
  switch (type) {
    case PntMapTypeAffine:
      return toMat(solveAffineTransform(src, dst));
    case PntMapTypeRigid:
      return toMat(solveRigidTransform(src, dst));
    case PntMapTypeHomo:
      return homography(src, dst);
    default:
      MR_REPORT("type == EnumPntsMappingType::PntMapTypeHomo");
      return homography(src, dst);
  }
}

// quad lists the targets of the image's top-left, top-right, bottom-right and bottom-left corners,
// in that order. The output keeps the input's size, so parts of the quad outside it are cut off.
cv::Mat warpToQuad(const cv::Mat& image, const std::vector<cv::Point2f>& quad, int flags, int borderMode,
                   const cv::Scalar& borderValue) {
  if (image.empty()) return emptyMat;
  if (!MR_CHECK(quad.size() == 4 && isFinitePoint(quad[0]) && isFinitePoint(quad[1]) && isFinitePoint(quad[2]) &&
                isFinitePoint(quad[3])))
    return cv::Mat();
  // Corners are centres of the outermost pixels, hence the minus one: a 101 by 51 image uses 100
  // and 50.
  const float w = static_cast<float>(image.cols - 1), h = static_cast<float>(image.rows - 1);
  const std::vector<cv::Point2f> corners{{0.f, 0.f}, {w, 0.f}, {w, h}, {0.f, h}};
  cv::Mat H;
  try {
    H = cv::findHomography(corners, quad, 0, 3, cv::noArray(), 2000, 0.995);
  } catch (const cv::Exception&) {
    // Released so that the check below treats an exception and an empty result alike.
    H.release();
  }
  if (!MR_CHECK(!H.empty())) return cv::Mat();
  // Zero-filled first: a transparent border leaves unmapped pixels as they are.
  cv::Mat result = cv::Mat::zeros(image.size(), image.type());
  try {
    cv::warpPerspective(image, result, H, image.size(), flags, borderMode, borderValue);
  } catch (const cv::Exception&) {
    MR_REPORT("warpToQuad: the warp refused its flags or image");
    return cv::Mat();
  }
  return result;
}

}  // namespace GeomUtils
