/*
 * Fits 3x3 transforms that carry one list of 2D points onto another, pairing points by index. Both
 * solvers subtract the centroids, get a 2x2 linear part from sums over the centred pairs, and let
 * compose put the translation back. cmpPointVec measures how well a matrix reproduces the target
 * points, and checkTransSolver uses it to test both solvers on a unit square under fixed and
 * random maps, with failures going through MR_CHECK.
 */
#include "mrcore.h"

#include "transsolver.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "geomtransform.h"

namespace GeomUtils {

namespace {

struct CentredPairs {
  size_t n = 0;
  cv::Point2d cp, cq;
};

// Centroids of the common prefix. An empty set fails the conversion of an
// empty matrix to a fixed-size one, which raises like OpenCV's own callers.
CentredPairs centroids(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1) {
  CentredPairs c;
  c.n = std::min(vec0.size(), vec1.size());
  if (c.n == 0) {
    const cv::Matx33d raise = cv::Mat();
    (void)raise;
  }
  for (size_t i = 0; i < c.n; ++i) {
    c.cp += vec0[i];
    c.cq += vec1[i];
  }
  c.cp *= 1.0 / static_cast<double>(c.n);
  c.cq *= 1.0 / static_cast<double>(c.n);
  return c;
}

cv::Matx33d translation(const cv::Point2d& t) { return cv::Matx33d(1, 0, t.x, 0, 1, t.y, 0, 0, 1); }

// T(cq) * L * T(-cp), evaluated left to right.
cv::Matx33d compose(const CentredPairs& c, const cv::Matx22d& linear) {
  const cv::Matx33d L(linear(0, 0), linear(0, 1), 0, linear(1, 0), linear(1, 1), 0, 0, 0, 1);
  // A point p goes to L * (p - cp) + cq, so cp lands on cq. With cp = (0.5, 0.5), cq = (1.5, 1.5)
  // and L the identity, the result is a shift by (1, 1).
  return (translation(c.cq) * L) * translation(-c.cp);
}

}  // namespace

cv::Matx33d solveAffineTransform(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1) {
  const CentredPairs c = centroids(vec0, vec1);
  // Normal equations D * N = G of the least-squares fit, with D summing a * a^T and G summing a *
  // b^T over the centred pairs.
  cv::Matx22d D = cv::Matx22d::zeros(), G = cv::Matx22d::zeros();
  for (size_t i = 0; i < c.n; ++i) {
    const cv::Point2d a = vec0[i] - c.cp, b = vec1[i] - c.cq;
    D(0, 0) += a.x * a.x;
    D(0, 1) += a.x * a.y;
    D(1, 0) += a.y * a.x;
    D(1, 1) += a.y * a.y;
    G(0, 0) += a.x * b.x;
    G(0, 1) += a.x * b.y;
    G(1, 0) += a.y * b.x;
    G(1, 1) += a.y * b.y;
  }
  const double det = D(0, 0) * D(1, 1) - D(0, 1) * D(1, 0);
  cv::Matx22d Dinv = cv::Matx22d::zeros();
  // Centred source points that coincide or lie on one line can give a zero determinant; Dinv then
  // stays zero and every point maps to cq.
  if (det != 0.0) {
    const double k = 1.0 / det;
    Dinv = cv::Matx22d(k * D(1, 1), -k * D(0, 1), -k * D(1, 0), k * D(0, 0));
  }
  const cv::Matx22d N = Dinv * G;
  // N multiplies row vectors, so it is transposed for compose. For the quarter turn of the unit
  // square D is the identity and G = [0 1; -1 0], giving the linear part [0 -1; 1 0].
  return compose(c, N.t());
}

cv::Matx33d solveRigidTransform(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1,
                                cv::Mat* rotation) {
  const CentredPairs c = centroids(vec0, vec1);
  // The two sums are proportional to the cosine and sine of the best angle. The quarter turn gives
  // sdot = 0 and scross = 2, hence R = [0 -1; 1 0]. This form cannot express a mirror image, and
  // dividing by the norm drops any scale.
  double sdot = 0.0, scross = 0.0;
  for (size_t i = 0; i < c.n; ++i) {
    const cv::Point2d a = vec0[i] - c.cp, b = vec1[i] - c.cq;
    sdot += a.x * b.x + a.y * b.y;
    scross += a.x * b.y - a.y * b.x;
  }
  double norm = std::sqrt(sdot * sdot + scross * scross);
  // Avoids dividing by zero when both sums vanish; below this floor R is no longer a unit
  // rotation.
  if (norm < 1e-6) norm = 1e-6;
  const double k = 1.0 / norm;
  const cv::Matx22d R(k * sdot, -k * scross, k * scross, k * sdot);
  if (rotation != nullptr) {
    *rotation = (cv::Mat_<double>(3, 3) << R(0, 0), R(0, 1), 0, R(1, 0), R(1, 1), 0, 0, 0, 1);
  }
  return compose(c, R);
}

bool cmpPointVec(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1,
                 const cv::Matx33d& ret, double tolerance) {
  const size_t n = std::min(vec0.size(), vec1.size());
  // Without pairs the loop is skipped and the result is true.
  for (size_t i = 0; i < n; ++i) {
    const cv::Point2d& p = vec0[i];
    const double X = ret(0, 0) * p.x + ret(0, 1) * p.y + ret(0, 2);
    const double Y = ret(1, 0) * p.x + ret(1, 1) * p.y + ret(1, 2);
    const double W = ret(2, 0) * p.x + ret(2, 1) * p.y + ret(2, 2);
    // Written so that a NaN difference (or tolerance) fails.
    if (!(std::fabs(vec1[i].x - X / W) <= tolerance) || !(std::fabs(vec1[i].y - Y / W) <= tolerance)) return false;
  }
  return true;
}

namespace {

void checkAffine(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1) {
  const cv::Matx33d ret = solveAffineTransform(vec0, vec1);
  MR_CHECK(cmpPointVec(vec0, vec1, ret, M_LOW_TOLERANCE));
}

void checkRigid(const std::vector<cv::Point2d>& vec0, const std::vector<cv::Point2d>& vec1) {
  const cv::Matx33d ret = solveRigidTransform(vec0, vec1);
  MR_CHECK(cmpPointVec(vec0, vec1, ret, M_LOW_TOLERANCE));
}

// The matrix must hold doubles, since it is read through at<double>.
std::vector<cv::Point2d> mapped(const std::vector<cv::Point2d>& src, const cv::Mat& affine2x3) {
  cv::Matx33d h = cv::Matx33d::eye();
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) h(r, c) = affine2x3.at<double>(r, c);
  std::vector<cv::Point2d> dst(src);
  transformPoints(dst, h);
  return dst;
}

}  // namespace

void checkTransSolver() {
  const std::vector<cv::Point2d> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

  const std::vector<cv::Point2d> quarterTurn{{0, 0}, {0, 1}, {-1, 1}, {-1, 0}};
  checkAffine(square, quarterTurn);
  checkRigid(square, quarterTurn);

  // A rigid fit cannot reproduce scale, so only the affine solver is tested here.
  checkAffine(square, {{0, 0}, {1, 1}, {0, 2}, {-1, 1}});  // eighth turn with scale sqrt(2)
  checkAffine(square, {{0, 0}, {2, 0}, {2, 2}, {0, 2}});   // scale 2

  const std::vector<cv::Point2d> shifted{{1, 1}, {2, 1}, {2, 2}, {1, 2}};
  checkAffine(square, shifted);
  checkRigid(square, shifted);

  for (int round = 0; round < 10000; ++round) {
    // Whole degrees at scale 1, so both solvers can match the target.
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(0, 0), std::rand() % 360, 1.0);
    m.at<double>(0, 2) = (std::rand() % 1000) / 1000.0;
    m.at<double>(1, 2) = (std::rand() % 1000) / 1000.0;
    const std::vector<cv::Point2d> target = mapped(square, m);
    checkAffine(square, target);
    checkRigid(square, target);
  }

  checkAffine(square, {{0, 0}, {1, 0}, {2, 1}, {1, 1}});  // shear

  for (int round = 0; round < 10000; ++round) {
    cv::Mat m(2, 3, CV_64F);
    cv::randu(m, cv::Scalar(0.0), cv::Scalar(1.0));
    // Only the source's D is inverted, so a nearly singular m does no harm.
    checkAffine(square, mapped(square, m));
  }
}

}  // namespace GeomUtils
