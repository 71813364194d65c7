/*
 * Checks the transformPoint and transformPoints overloads against hand-computed points, against
 * each other and against OpenCV's perspectiveTransform. They cover 2-D and 3-D points, fixed-size
 * matrices and cv::Mat, in place and into a second vector. Since the in-place forms overwrite
 * their input, the tests keep a copy or take a fresh set from samplePoints() for each call.
 */
#include "geomutils.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>

using namespace GeomUtils;

namespace {

// A quarter turn plus a shift: (x, y) goes to (10 - y, 20 + x), so (1, 2) becomes (8, 21).
const cv::Matx23f kAffine(0, -1, 10, 1, 0, 20);

TEST(TransformPoint, AffineFormsAgree) {
  EXPECT_EQ(transformPoint(cv::Point2f(1, 2), kAffine), cv::Point2f(8, 21));

  std::vector<cv::Point2f> pts{{1, 2}, {0, 0}, {-3, 5}};
  const std::vector<cv::Point2f> src = pts;
  // The stale point must be replaced, not appended to: the size check expects three points, not
  // four.
  std::vector<cv::Point2f> dst{{99, 99}};
  transformPoints(src, dst, kAffine);
  transformPoints(pts, kAffine);
  ASSERT_EQ(dst.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ(dst[i], transformPoint(src[i], kAffine));
    EXPECT_EQ(pts[i], dst[i]);
  }
  // Out of place onto itself, and from an empty source.
  std::vector<cv::Point2f> self = src;
  transformPoints(self, self, kAffine);
  EXPECT_EQ(self, dst);
  transformPoints(std::vector<cv::Point2f>{}, dst, kAffine);
  EXPECT_TRUE(dst.empty());
}

TEST(TransformPoint, ThreeDimensionalForms) {
  // A 2x3 matrix moves x and y and leaves z as it was.
  std::vector<cv::Point3f> planar{{1, 2, 7}, {4, -1, -3}};
  transformPoints(planar, kAffine);
  EXPECT_EQ(planar[0], cv::Point3f(8, 21, 7));
  EXPECT_EQ(planar[1], cv::Point3f(11, 24, -3));

  // Maps (x, y, z) to (x + 5, 6 - z, y + 7).
  const cv::Matx34f m(1, 0, 0, 5,  //
                      0, 0, -1, 6,  //
                      0, 1, 0, 7);
  EXPECT_EQ(transformPoint(cv::Point3f(1, 2, 3), m), cv::Point3f(6, 3, 9));
  std::vector<cv::Point3f> space{{1, 2, 3}};
  transformPoints(space, m);
  EXPECT_EQ(space[0], cv::Point3f(6, 3, 9));
}

std::vector<cv::Point2d> samplePoints() { return {{1, 2}, {-4, 0.5}, {100, -30}, {0, 0}}; }

TEST(TransformPoint, MatFormMatchesProjectiveForm) {
  const cv::Matx23d a(1.5, -0.25, 3, 0.5, 2, -7);
  std::vector<cv::Point2d> viaMatx = samplePoints();
  // The last row (0, 0, 1) gives a weight of 1, so the division changes nothing and the results
  // can be compared exactly.
  transformPoints(viaMatx, cv::Matx33d(a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), 0, 0, 1));

  std::vector<cv::Point2d> viaMat = samplePoints();
  transformPoints(viaMat, cv::Mat(a));
  EXPECT_EQ(viaMat, viaMatx);

  // A float matrix is widened and applied, not ignored.
  std::vector<cv::Point2d> viaFloat = samplePoints();
  cv::Mat af;
  cv::Mat(a).convertTo(af, CV_32F);
  transformPoints(viaFloat, af);
  for (size_t i = 0; i < viaFloat.size(); ++i) EXPECT_NEAR(cv::norm(viaFloat[i] - viaMatx[i]), 0.0, 1e-4);

  // An integer 3x3 is accepted too.
  std::vector<cv::Point2d> viaInt = samplePoints();
  transformPoints(viaInt, cv::Mat(cv::Matx<int, 3, 3>(2, 0, 1, 0, 2, -1, 0, 0, 1)));
  // From (1, 2): 2 * 1 + 1 = 3 and 2 * 2 - 1 = 3.
  EXPECT_EQ(viaInt[0], cv::Point2d(3, 3));

  // Last row (0, 0, 2): every point is halved after the affine part.
  std::vector<cv::Point2d> halved = samplePoints();
  transformPoints(halved, cv::Mat(cv::Matx33d(a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), 0, 0, 2)));
  // For (1, 2) the affine part gives (4, -2.5), and the weight 2 makes it (2, -1.25).
  for (size_t i = 0; i < halved.size(); ++i) EXPECT_NEAR(cv::norm(halved[i] - viaMatx[i] * 0.5), 0.0, 1e-12);
}

TEST(TransformPoint, MatFormRefusesOtherShapes) {
  struct Shape {
    cv::Mat m;
    std::string size;
  };
  // The 2x3 entry has an accepted size but two channels, so it must be refused for its type; the
  // message still names just the size.
  const Shape shapes[] = {{cv::Mat::eye(4, 4, CV_64F), "4x4"},
                          {cv::Mat::eye(2, 2, CV_64F), "2x2"},
                          {cv::Mat(2, 3, CV_64FC2, cv::Scalar(1, 1)), "2x3"},
                          {cv::Mat(), "0x0"}};
  for (const Shape& s : shapes) {
    std::vector<cv::Point2d> pts = samplePoints();
    testing::internal::CaptureStdout();
    transformPoints(pts, s.m);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "not supported transformation mat with its size as " + s.size + "\n");
    // A refused matrix must leave the points untouched.
    EXPECT_EQ(pts, samplePoints());
  }
}

TEST(TransformPoint, ProjectiveFormMatchesOpenCv) {
  // The weight varies with the point, 1.1 at the origin and 1.26 at (100, -30), so a missing
  // division would show.
  const cv::Matx33d h(1.2, 0.1, -5, -0.05, 0.9, 12, 0.001, -0.002, 1.1);
  std::vector<cv::Point2d> pts = samplePoints();
  std::vector<cv::Point2d> ref;
  cv::perspectiveTransform(pts, ref, cv::Mat(h));
  transformPoints(pts, h);
  ASSERT_EQ(pts.size(), ref.size());
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(cv::norm(pts[i] - ref[i]), 0.0, 1e-9) << i;

  std::vector<cv::Point2d> viaMat = samplePoints();
  transformPoints(viaMat, cv::Mat(h));
  EXPECT_EQ(viaMat, pts);
}

TEST(TransformPoint, ZeroWeightGivesNonFinite) {
  std::vector<cv::Point2d> pts{{1, 1}};
  transformPoints(pts, cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, 0));
  // The weight is 0 and x is 1, so the division gives infinity; the caller gets no finite
  // substitute.
  EXPECT_FALSE(std::isfinite(pts[0].x));
}

}  // namespace
