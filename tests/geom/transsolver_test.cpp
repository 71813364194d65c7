/*
 * Checks the fits between two lists of 2D points paired by index, one with a full affine matrix
 * and one limited to rotation and translation, and the comparison that decides whether a matrix
 * carries one list onto the other. Hand-computed matrices on a unit square come first, then
 * degenerate, unequal and empty lists, then seeded random data with OpenCV's estimators as the
 * reference. Results are 3x3 homogeneous matrices, so OpenCV's 2x3 results are widened before
 * comparing. The tests share constants and stateless helpers, so their order does not matter.
 */
#include "mrcore.h"

#include "transsolver.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

using Pts = std::vector<cv::Point2d>;

// Corner order matters: the solvers pair source and target points by index.
const Pts kSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// The tolerance is absolute, per element and inclusive, so a tolerance of 0 demands equality.
void expectMatNear(const cv::Matx33d& a, const cv::Matx33d& b, double tol) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "element (" << r << ", " << c << ")";
}

// Needs a CV_64F matrix of at least 2x3, because at<double> reinterprets the stored bytes without
// converting them. The last row stays 0 0 1 from the identity.
cv::Matx33d fromAffine(const cv::Mat& m23) {
  cv::Matx33d h = cv::Matx33d::eye();
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) h(r, c) = m23.at<double>(r, c);
  return h;
}

TEST(TransSolver, QuarterTurnBothSolvers) {
  // Each corner (x, y) goes to (-y, x), for example (1, 1) to (-1, 1), which is a rotation by +90
  // degrees about the origin.
  const Pts target{{0, 0}, {0, 1}, {-1, 1}, {-1, 0}};
  const cv::Matx33d expected(0, -1, 0, 1, 0, 0, 0, 0, 1);
  const cv::Matx33d affine = solveAffineTransform(kSquare, target);
  cv::Mat rotation;
  const cv::Matx33d rigid = solveRigidTransform(kSquare, target, &rotation);
  expectMatNear(affine, expected, 1e-12);
  expectMatNear(rigid, expected, 1e-12);
  EXPECT_TRUE(cmpPointVec(kSquare, target, affine, M_LOW_TOLERANCE));
  EXPECT_TRUE(cmpPointVec(kSquare, target, rigid, M_LOW_TOLERANCE));
  // The rotation output is the linear part alone, without translation.
  ASSERT_EQ(rotation.type(), CV_64F);
  // Asserts rather than expectations: the conversion below throws on another size and would
  // quietly convert another depth.
  ASSERT_EQ(rotation.size(), cv::Size(3, 3));
  expectMatNear(cv::Matx33d(rotation), expected, 1e-12);
}

TEST(TransSolver, ScaleTwoFitsAffineButNotRigid) {
  const Pts target{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  expectMatNear(solveAffineTransform(kSquare, target), cv::Matx33d(2, 0, 0, 0, 2, 0, 0, 0, 1), 1e-12);
  // No scale: the centroids (0.5, 0.5) and (1, 1) are matched.
  const cv::Matx33d rigid = solveRigidTransform(kSquare, target);
  expectMatNear(rigid, cv::Matx33d(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1), 1e-12);
  // The shift by 0.5 leaves each corner off by 0.5 in both axes: (0, 0) lands on (0.5, 0.5) and
  // (1, 1) on (1.5, 1.5) instead of (2, 2).
  EXPECT_FALSE(cmpPointVec(kSquare, target, rigid, M_LOW_TOLERANCE));
}

// With a zero linear part, the translation column alone decides where points land. The three
// targets of the last case average to (21/3, 3/3) = (7, 1), hence the same matrix as for the
// single pair.
TEST(TransSolver, DegenerateSetsMapOntoTargetCentroid) {
  // One pair: zero determinant for the affine, vanishing sums for the rigid.
  const cv::Matx33d toPoint(0, 0, 7, 0, 0, 1, 0, 0, 1);
  const Pts from{{3, 4}}, to{{7, 1}};
  // Starts with the wrong size, depth and values, so the check below passes only if the solver
  // replaces the whole matrix.
  cv::Mat rotation = cv::Mat::ones(2, 2, CV_32F);
  expectMatNear(solveAffineTransform(from, to), toPoint, 0);
  expectMatNear(solveRigidTransform(from, to, &rotation), toPoint, 0);
  expectMatNear(cv::Matx33d(rotation), cv::Matx33d(0, 0, 0, 0, 0, 0, 0, 0, 1), 0);
  // Coincident source points behave the same.
  expectMatNear(solveAffineTransform({{2, 2}, {2, 2}, {2, 2}}, {{0, 0}, {14, 2}, {7, 1}}), toPoint, 1e-12);
}

TEST(TransSolver, OnlyTheCommonPrefixTakesPart) {
  const Pts target{{1, 1}, {2, 1}, {2, 2}, {1, 2}};
  Pts longSource = kSquare, longTarget = target;
  // The surplus points lie far from the pattern, so including one of them would pull the result
  // well away from the plain shift by (1, 1).
  longSource.push_back({100, -50});
  longTarget.push_back({-3, 9});
  longTarget.push_back({1e6, 1e6});
  const cv::Matx33d shift(1, 0, 1, 0, 1, 1, 0, 0, 1);
  for (const auto& solved : {solveAffineTransform(longSource, target), solveAffineTransform(kSquare, longTarget),
                             solveRigidTransform(longSource, target), solveRigidTransform(kSquare, longTarget)})
    expectMatNear(solved, shift, 1e-12);
}

TEST(TransSolver, EmptySetRaisesAndLeavesRotationAlone) {
  const Pts none;
  cv::Mat rotation = cv::Mat::eye(2, 2, CV_8U);
  // This is the wording of OpenCV's own assertion in the conversion from cv::Mat to cv::Matx, so
  // the test is tied to that text.
  const std::string text = "data && dims <= 2 && rows == m && cols == n && channels() == 1";
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    try {
      if (which == 0) solveAffineTransform(none, kSquare);
      if (which == 1) solveAffineTransform(kSquare, none);
      if (which == 2) solveRigidTransform(none, kSquare, &rotation);
      if (which == 3) solveRigidTransform(kSquare, none, &rotation);
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // The calls threw before touching the output, so a caller's earlier rotation survives a failed
  // solve.
  EXPECT_EQ(rotation.type(), CV_8U);
  EXPECT_EQ(rotation.size(), cv::Size(2, 2));
}

TEST(CmpPointVec, ToleranceIsInclusiveAndNonNumbersFail) {
  // Points differ by exactly 0.5 in x, a value binary floating point holds without rounding, so
  // the inclusive limit can be tested at the limit itself.
  const Pts from{{0, 0}, {1, 0}}, to{{0.5, 0}, {1.5, 0}};
  const cv::Matx33d eye = cv::Matx33d::eye();
  EXPECT_TRUE(cmpPointVec(from, to, eye, 0.5));
  EXPECT_FALSE(cmpPointVec(from, to, eye, 0.49));
  EXPECT_TRUE(cmpPointVec({}, {}, eye, 0.0));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  cv::Matx33d nanMat = eye;
  nanMat(0, 2) = nan;
  // The huge tolerance rules out distance as the reason for failing. Comparisons with NaN are
  // false, so a check written as "fail when the error exceeds the tolerance" would accept these
  // inputs.
  EXPECT_FALSE(cmpPointVec(from, to, nanMat, 1e6));
  EXPECT_FALSE(cmpPointVec(from, to, cv::Matx33d::zeros(), 1e6));  // W = 0 with X = 0: 0 / 0
  EXPECT_FALSE(cmpPointVec(from, from, eye, nan));
  EXPECT_FALSE(cmpPointVec({{nan, 0}}, {{nan, 0}}, eye, 1.0));
}

TEST(TransSolver, AffineAgreesWithOpenCv) {
  const std::vector<cv::Point2f> src3{{10, 20}, {200, 35}, {60, 180}};
  const std::vector<cv::Point2f> dst3{{-4, 7}, {180, 90}, {15, 210}};
  // Three non-collinear pairs give six equations for six unknowns, so there is one exact solution
  // and no fitting error to allow for.
  const cv::Matx33d exact = solveAffineTransform(Pts(src3.begin(), src3.end()), Pts(dst3.begin(), dst3.end()));
  expectMatNear(exact, fromAffine(cv::getAffineTransform(src3, dst3)), 1e-9);

  cv::RNG rng(7);
  const cv::Matx23d truth(1.3, -0.4, 12, 0.25, 0.9, -30);
  std::vector<cv::Point2f> src, dst;
  for (int i = 0; i < 50; ++i) {
    const cv::Point2f p(rng.uniform(-100.f, 100.f), rng.uniform(-100.f, 100.f));
    const cv::Vec2d q = truth * cv::Vec3d(p.x, p.y, 1);
    src.push_back(p);
    dst.emplace_back(static_cast<float>(q[0] + rng.gaussian(0.5)), static_cast<float>(q[1] + rng.gaussian(0.5)));
  }
  // The inlier threshold of 1e9 keeps all 50 noisy pairs, and the refinement steps then bring
  // OpenCV to the least-squares fit over them. With a usual threshold it would drop pairs and the
  // results would differ.
  const cv::Mat ref = cv::estimateAffine2D(src, dst, cv::noArray(), cv::RANSAC, 1e9, 2000, 0.99, 10);
  ASSERT_FALSE(ref.empty());
  expectMatNear(solveAffineTransform(Pts(src.begin(), src.end()), Pts(dst.begin(), dst.end())), fromAffine(ref),
                1e-5);
}

TEST(TransSolver, RigidAngleAgreesWithOpenCv) {
  cv::RNG rng(11);
  const double theta = 0.7;
  std::vector<cv::Point2f> src, dst, exactDst;
  for (int i = 0; i < 40; ++i) {
    const cv::Point2f p(rng.uniform(-50.f, 50.f), rng.uniform(-50.f, 50.f));
    const double x = std::cos(theta) * p.x - std::sin(theta) * p.y, y = std::sin(theta) * p.x + std::cos(theta) * p.y;
    src.push_back(p);
    exactDst.emplace_back(static_cast<float>(x + 4), static_cast<float>(y - 9));
    dst.emplace_back(static_cast<float>(1.7 * x + 4 + rng.gaussian(0.3)), static_cast<float>(1.7 * y - 9 + rng.gaussian(0.3)));
  }
  // Noisy and scaled: only the angle is comparable.
  const cv::Mat ref = cv::estimateAffinePartial2D(src, dst, cv::noArray(), cv::RANSAC, 1e9, 2000, 0.99, 10);
  ASSERT_FALSE(ref.empty());
  const cv::Matx33d rigid = solveRigidTransform(Pts(src.begin(), src.end()), Pts(dst.begin(), dst.end()));
  // OpenCV's matrix carries a uniform scale, which cancels in the ratio inside atan2, so the
  // angles compare directly.
  EXPECT_NEAR(std::atan2(rigid(1, 0), rigid(0, 0)), std::atan2(ref.at<double>(1, 0), ref.at<double>(0, 0)), 1e-6);
  // cos² + sin² = 1 shows that none of the 1.7 scale leaked into the rigid result.
  EXPECT_NEAR(rigid(0, 0) * rigid(0, 0) + rigid(1, 0) * rigid(1, 0), 1.0, 1e-12);

  // Exact rigid pairs: the whole matrix.
  const cv::Mat exactRef =
      cv::estimateAffinePartial2D(src, exactDst, cv::noArray(), cv::RANSAC, 1e9, 2000, 0.99, 10);
  ASSERT_FALSE(exactRef.empty());
  expectMatNear(solveRigidTransform(Pts(src.begin(), src.end()), Pts(exactDst.begin(), exactDst.end())),
                fromAffine(exactRef), 1e-6);
}

TEST(TransSolver, SelfCheckPasses) {
  ReportCapture reports;
  checkTransSolver();
  // The message is evaluated only when the expectation fails, so front() is not reached with
  // nothing recorded.
  EXPECT_TRUE(reports.empty()) << reports.conditions().front();
}

}  // namespace
