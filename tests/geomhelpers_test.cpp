/*
 * Pins down the results of small geometry helpers: clamping, angle wrapping, distances, triangles,
 * rectangles, and affine and Euler transforms. Results that can be predicted to the last bit are
 * compared for equality, while trigonometric ones get a tolerance. Several cases sit at the edge
 * of the int or float range, where the helpers must saturate instead of overflowing. Rotation
 * matrices are checked against OpenCV, with the angle negated for the 2D case because the turning
 * direction is opposite. The tests are independent of one another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "mrcore.h"
#include "geomhelpers.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GeomHelpers, ClampTakesValueFirstAndLetsTheUpperBoundWin) {
  // Matches raising to the lower bound first and capping last: 5 becomes 10, then 0. The reverse
  // order would give 10.
  EXPECT_EQ(brakken::clamp(5, 10, 0), 0);  // lo above hi yields hi
  EXPECT_EQ(brakken::clamp(2, 4, 8), 4);
  EXPECT_EQ(brakken::clamp(9, 4, 8), 8);
  EXPECT_EQ(brakken::clamp(6, 4, 8), 6);
  // NaN comes out as the lower bound instead of passing through. This hangs on the operand order
  // of the comparisons, since comparing with NaN yields false.
  EXPECT_EQ(brakken::clamp(std::nan(""), 0.0, 1.0), 0.0);
  EXPECT_EQ(brakken::clamp(0.5f, 1.f, 16.f), 1.f);
}

// One row of the wrapping table. The name is there for the failure message, because a function
// pointer prints nothing readable.
struct AngleCase {
  const char* name;
  float (*fn)(float);
  float in;
  float out;
};

TEST(GeomHelpers, AngleWrappingTable) {
  // wrap180 shifts by one turn at most, so 600 becomes 240 and stays out of range. wrap90 works
  // with a period of 180 and keeps both ends: 270 gives 90, -270 gives -90. wrap360 removes
  // several turns, so 720 and -720 both give 0.
  const AngleCase cases[] = {
      {"wrap180", wrapAngle180, 540.f, 180.f},   {"wrap180", wrapAngle180, -200.f, 160.f},
      {"wrap180", wrapAngle180, 600.f, 240.f},   {"wrap180", wrapAngle180, 180.f, 180.f},
      {"wrap180", wrapAngle180, -180.f, -180.f}, {"wrap90", wrapAngle90, 90.f, 90.f},
      {"wrap90", wrapAngle90, 91.f, -89.f},      {"wrap90", wrapAngle90, -270.f, -90.f},
      {"wrap90", wrapAngle90, -90.f, -90.f},     {"wrap90", wrapAngle90, 270.f, 90.f},
      {"wrap90", wrapAngle90, -100.f, 80.f},     {"wrap360", wrapAngle360, -30.f, 330.f},
      {"wrap360", wrapAngle360, 720.f, 0.f},     {"wrap360", wrapAngle360, 359.5f, 359.5f},
      {"wrap360", wrapAngle360, -720.f, 0.f},    {"wrap360", wrapAngle360, 361.f, 1.f},
  };
  for (const AngleCase& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.name << "(" << c.in << ")";
  EXPECT_TRUE(std::isnan(wrapAngle360(kNaN)));
}

TEST(GeomHelpers, WrapAngle360NeverReaches360) {
  // r + 360 rounds to 360.0f for tiny negative remainders; a bin index built
  // from the result must stay below 360.
  EXPECT_EQ(wrapAngle360(-1e-6f), 0.f);
  // Floats just below 360 are about 3.05e-5 apart, so adding 360 to a negative remainder smaller
  // than half of that rounds up to 360. The last two literals round to exactly -360 and -720 and
  // so cover a zero remainder.
  for (float a : {-1e-7f, -1e-5f, -3e-6f, -360.00001f, -720.00003f}) {
    float w = wrapAngle360(a);
    EXPECT_GE(w, 0.f) << a;
    EXPECT_LT(w, 360.f) << a;
  }
}

TEST(GeomHelpers, AngleDiffFoldsOnce) {
  // The raw difference is 340, folded to 360 - 340 = 20.
  EXPECT_EQ(angleDiff(350.f, 10.f), 20.f);
  EXPECT_EQ(angleDiff(10.f, 350.f), 20.f);
  EXPECT_EQ(angleDiff(0.f, 180.f), 180.f);
  // Inputs more than a full turn apart give a negative result, 360 - 540 = -180, so callers should
  // wrap their angles first.
  EXPECT_EQ(angleDiff(0.f, 540.f), -180.f);
}

TEST(GeomHelpers, DegreesRadiansAndDirections) {
  EXPECT_EQ(degToRad(180.f), static_cast<float>(CV_PI));
  // The expected value repeats the helper's precision steps, float input, double arithmetic, one
  // rounding to float, which is why equality can be demanded.
  EXPECT_EQ(radToDeg(static_cast<float>(CV_PI / 2)), static_cast<float>(static_cast<float>(CV_PI / 2) * 180.0 / CV_PI));
  EXPECT_EQ(radToDeg(10.f), static_cast<float>(10.0 * 180.0 / CV_PI));  // not wrapped
  EXPECT_NEAR(vectorAngle({1, 1}, {1, 3}), 90.f, 1e-5);
  EXPECT_NEAR(vectorAngle({0, 0}, {-1, 0}), 180.f, 1e-5);
  EXPECT_NEAR(angleBetween({0, 0}, {1, 0}, {0, -1}), 90.f, 1e-5);
  // The first argument is the vertex. The two arms lie just above and below the -x axis, so their
  // directions differ by about 358.85 degrees before folding and 1.15 after it.
  EXPECT_NEAR(angleBetween({0, 0}, {-1, 0.01f}, {-1, -0.01f}), 2 * std::atan(0.01) * 180 / CV_PI, 1e-3);
  // Angles start at +y and grow towards +x, as atan2(x, y) does, with negative results moved up by
  // a full turn: (-1, 0) gives 270, not -90.
  const std::pair<cv::Point2f, float> dirs[] = {{{0, 1}, 0.f}, {{1, 0}, 90.f}, {{0, -1}, 180.f}, {{-1, 0}, 270.f}};
  for (const auto& d : dirs) EXPECT_NEAR(angleFromYAxis(d.first), d.second, 1e-3) << d.first;
}

TEST(GeomHelpers, Distances) {
  EXPECT_EQ(getDistance(0, 0, 3, 4), 5);
  EXPECT_EQ(getDistance(0, 0, 1, 1), 1);  // truncated
  EXPECT_EQ(getDistance(0.f, 0.f, 1.f, 1.f), std::sqrt(2.f));
  EXPECT_EQ(getDistance(cv::Point2f(1, 2), cv::Point2f(4, 6)), 5.f);
  EXPECT_EQ(getDistance(0.0, 0.0, 1.0, 1.0), std::sqrt(2.0));
  // The true distance is 4294967295, so the subtraction needs a wider type and the result
  // saturates.
  EXPECT_EQ(getDistance(INT_MIN, 0, INT_MAX, 0), INT_MAX);  // difference formed without overflow
  EXPECT_EQ(getSquaredDistance(1.f, 2.f, 4.f, 6.f), 25.f);
  EXPECT_EQ(getSquaredDistance(cv::Point2d(0.5, 0), cv::Point2d(0, 0)), 0.25);
  EXPECT_EQ(segmentLength(cv::Vec4f(0, 0, 6, 8)), 10.f);
}

TEST(GeomHelpers, TrianglesCircumcentreAndCentroid) {
  EXPECT_EQ(triangleArea(cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 5)), 2);  // 2.5 rounds to even
  EXPECT_EQ(triangleArea(0, 0, 1, 0, 0, 7), 4);                                 // 3.5 rounds to even
  EXPECT_EQ(triangleArea(cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 5)), 2.5f);
  EXPECT_EQ(triangleArea(0.f, 0.f, 0.f, 4.f, 3.f, 0.f), 6.f);  // clockwise order is still positive
  // Huge coordinates: no integer overflow, the area saturates.
  EXPECT_EQ(triangleArea(0, 0, 100000, 0, 0, 100000), INT_MAX);
  // The area fits an int, but the doubled area of 3600000000 does not, so the intermediate must be
  // wider.
  EXPECT_EQ(triangleArea(0, 0, 60000, 0, 0, 60000), 1800000000);

  cv::Point2f c(-7, -7);
  EXPECT_TRUE(getCircumcenter(cv::Point2f(0, 0), cv::Point2f(2, 0), cv::Point2f(0, 2), c));
  EXPECT_EQ(c, cv::Point2f(1, 1));
  cv::Point2f untouched(-7, -7);
  // Collinear points have no circumcentre. The call reports false and leaves the output as it was.
  EXPECT_FALSE(getCircumcenter(cv::Point2f(0, 0), cv::Point2f(1, 1), cv::Point2f(2, 2), untouched));
  EXPECT_EQ(untouched, cv::Point2f(-7, -7));
  // Any three points on a circle give its centre.
  float cx = 0, cy = 0;
  // The points lie at distance 10 from (3, 4), to its right, above and left.
  ASSERT_TRUE(getCircumcenter(13.f, 4.f, 3.f, 14.f, -7.f, 4.f, cx, cy));
  EXPECT_NEAR(cx, 3.f, 1e-4);
  EXPECT_NEAR(cy, 4.f, 1e-4);

  EXPECT_EQ(getCentroid({{0, 0}, {2, 0}, {1, 3}}), cv::Point2f(1, 1));
  // An empty list yields NaN in both coordinates rather than an error, so callers must handle
  // emptiness themselves.
  cv::Point2f none = getCentroid({});
  EXPECT_TRUE(std::isnan(none.x) && std::isnan(none.y));
}

TEST(GeomHelpers, SegmentRangeChoosesAxisByThePointsOffset) {
  const cv::Vec4f s(0, 0, 10, 0);
  // The larger offset from the segment's first end picks the axis. Here 5 against 1 picks x, and 5
  // lies within 0 to 10.
  EXPECT_TRUE(isWithinSegmentRange(cv::Point2f(5, 1), s));
  EXPECT_FALSE(isWithinSegmentRange(cv::Point2f(11, 1), s));
  EXPECT_FALSE(isWithinSegmentRange(cv::Point2f(-2, 1), s));
  // |dy| >= |dx|: the y axis decides, and 5 lies beyond the end's y of 0.
  EXPECT_FALSE(isWithinSegmentRange(cv::Point2f(1, 5), s));
  EXPECT_TRUE(isWithinSegmentRange(cv::Point2d(1, 5), cv::Vec4d(0, 0, 1, 10)));
  // Zero offsets tie, which selects y, and the range includes its ends.
  EXPECT_TRUE(isWithinSegmentRange(cv::Point2d(0, 0), cv::Vec4d(0, 0, 1, 10)));
}

TEST(GeomHelpers, Rectangles) {
  const cv::Mat img4(4, 4, CV_8U);
  EXPECT_EQ(clipRect(cv::Rect(-5, -5, 10, 10), img4), cv::Rect(0, 0, 4, 4));
  // A rectangle wholly outside keeps a negative size, min(12, 4) - 10 = -6, so callers must test
  // for a size above zero, not just for zero.
  EXPECT_EQ(clipRect(cv::Rect(10, 10, 2, 2), img4), cv::Rect(10, 10, -6, -6));
  EXPECT_EQ(clipRect(cv::Rect(1, 1, 2, 2), img4), cv::Rect(1, 1, 2, 2));
  // The right edge, INT_MAX + 95, does not fit an int and must be formed in a wider type.
  EXPECT_EQ(clipRect(cv::Rect(INT_MAX - 5, 0, 100, 3), img4).width, 4 - (INT_MAX - 5));
  EXPECT_EQ(clipRect(cv::Rect(-3, -3, 2, 2), img4), cv::Rect(0, 0, -1, -1));

  // Integer bounds count the last pixel: x from 2 to 5 is 4 wide, plus a margin of 2 on each side
  // gives 8.
  EXPECT_EQ(boundingRectWithMargin({{2, 3}, {5, 9}}, 2), cv::Rect(0, 1, 8, 11));
  EXPECT_EQ(squareRect(cv::Point(5, 6), 2), cv::Rect(3, 4, 5, 5));
  EXPECT_EQ(pointsBoundingRect({}), cv::Rect2f(0, 0, 0, 0));
  // Float bounds are plain differences without the extra pixel: 4 - (-2) = 6.
  EXPECT_EQ(pointsBoundingRect({{1, 5}, {-2, 3}, {4, 4}}), cv::Rect2f(-2, 3, 6, 2));
  EXPECT_EQ(inflateRect(cv::Rect2f(1, 2, 3, 4), 0.5f), cv::Rect2f(0.5f, 1.5f, 4, 5));
  EXPECT_EQ(rectFromBounds(0.5f, 0.5f, 2.0f, 2.0f), cv::Rect(0, 0, 3, 3));
  // Width is ceil(max) - floor(min) + 1, here 4 - (-2) + 1 = 7. Equal bounds therefore still give
  // a size of 1.
  EXPECT_EQ(rectFromBounds(-1.5f, 2.f, 3.2f, 2.f), cv::Rect(-2, 2, 7, 1));
  EXPECT_EQ(rectFromBounds(-3e9f, 0.f, 3e9f, 1.f).width, INT_MAX);  // no integer overflow
}

TEST(GeomHelpers, SquareRectNearTheIntRangeIsClippedToIt) {
  // Edges formed in 64 bits, then clipped to the int range: the right and
  // bottom edges (x + width, y + height) stay representable, and a side
  // longer than INT_MAX keeps its non-negative part.
  struct Case {
    cv::Point p;
    int a;
    cv::Rect expected;
  };
  // The square spans p - a to p + a + 1, the far edge being exclusive. For INT_MAX and 5, the left
  // edge is INT_MAX - 5 and the right edge is cut to INT_MAX, leaving 5. A negative a gives
  // negative sizes: for x = 3 and a = -2, the edges are 5 and 2, so the width is -3.
  const Case cases[] = {
      {{5, 6}, 2, {3, 4, 5, 5}},
      {{INT_MIN, INT_MIN}, 5, {INT_MIN, INT_MIN, 6, 6}},
      {{INT_MAX, 0}, 5, {INT_MAX - 5, -5, 5, 11}},
      {{0, INT_MAX - 3}, 3, {-3, INT_MAX - 6, 7, 6}},
      {{0, 0}, INT_MAX, {0, 0, INT_MAX, INT_MAX}},  // the negative half is dropped
      {{INT_MAX, INT_MIN}, INT_MAX, {0, INT_MIN + 1, INT_MAX, INT_MAX}},
      {{3, 4}, -2, {5, 6, -3, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << " a " << c.a);
    const cv::Rect r = squareRect(c.p, c.a);
    EXPECT_EQ(r, c.expected);
    // Summed in 64 bits so that a wrong result shows up as a failure instead of overflowing in the
    // test itself.
    EXPECT_LE(static_cast<int64_t>(r.x) + r.width, INT_MAX);
    EXPECT_LE(static_cast<int64_t>(r.y) + r.height, INT_MAX);
  }
}

TEST(GeomHelpers, RotationMatrixTurnsOppositeToOpenCv) {
  const cv::Point2f centres[] = {{0, 0}, {12.5f, -3}, {320, 240}};
  const double angles[] = {0, 30, -45, 90, 137.3, 400};
  const double scales[] = {1, 0.5, 2.25};
  for (const cv::Point2f& c : centres) {
    for (double a : angles) {
      for (double s : scales) {
        // Passing the centre as its own destination keeps it fixed, which is also what OpenCV's
        // matrix does, so the translation columns can be compared.
        cv::Matx23d m = buildRotationMatrix<double>(c, a, s, c.x, c.y);
        // OpenCV's matrix with the negated (float-rounded) angle is the oracle.
        cv::Mat ref = cv::getRotationMatrix2D(c, -static_cast<double>(static_cast<float>(a)), s);
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m(i, j), ref.at<double>(i, j), 1e-6 * (1 + std::fabs(ref.at<double>(i, j))))
                << c << " a=" << a << " s=" << s;
        cv::Matx23f mf = buildRotationMatrix<float>(c, a, s, c.x, c.y);
        // The float matrix must equal the double one rounded once, so its arithmetic has to be
        // carried out in double.
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 3; ++j) EXPECT_EQ(mf(i, j), static_cast<float>(m(i, j)));
      }
    }
  }
  float x = 1, y = 0;
  // A positive angle turns +x towards +y.
  affinePoint(x, y, buildRotationMatrix<double>({0, 0}, 90, 1, 0, 0));
  EXPECT_NEAR(x, 0.f, 1e-6);
  EXPECT_NEAR(y, 1.f, 1e-6);
  // The centre lands on (dx, dy).
  float cx = 7, cy = 9;
  // The centre's destination depends on neither angle nor scale, hence the arbitrary 33 and 1.7.
  affinePoint(cx, cy, buildRotationMatrix<float>({7, 9}, 33, 1.7, -4, 5));
  EXPECT_NEAR(cx, -4.f, 1e-4);
  EXPECT_NEAR(cy, 5.f, 1e-4);
}

TEST(GeomHelpers, AffinePointRoundTripAndSaturation) {
  const cv::Matx23d m = buildRotationMatrix<double>({50, 40}, 23, 1.3, 10, -20);
  cv::Mat inv;
  cv::invertAffineTransform(cv::Mat(m), inv);
  const cv::Matx23d mi(inv);
  std::vector<cv::Point2f> pts = {{0, 0}, {100, 3.5f}, {-20, 77}, {640, 480}};
  // A copy is needed because affinePoints overwrites its input.
  const std::vector<cv::Point2f> orig = pts;
  affinePoints(pts, m);
  for (size_t i = 0; i < pts.size(); ++i) {
    cv::Point2d ref(m(0, 0) * orig[i].x + m(0, 1) * orig[i].y + m(0, 2), m(1, 0) * orig[i].x + m(1, 1) * orig[i].y + m(1, 2));
    // Equality holds only if the helper works in double and rounds to float once, at the end.
    EXPECT_EQ(pts[i], cv::Point2f(static_cast<float>(ref.x), static_cast<float>(ref.y)));
  }
  affinePoints(pts, mi);
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(pts[i].x, orig[i].x, 1e-3);
    EXPECT_NEAR(pts[i].y, orig[i].y, 1e-3);
  }
  // The product 3e39 exceeds the float range and must come out as the largest float, not as
  // infinity.
  float x = 3e38f, y = 0;
  affinePoint(x, y, cv::Matx23d(10, 0, 0, 0, 1, 0));
  EXPECT_EQ(x, FLT_MAX);

  std::vector<cv::Point2f> moved = {{1, 2}, {-3, 4}};
  translatePoints(moved, {1, -1});
  EXPECT_EQ(moved, (std::vector<cv::Point2f>{{2, 1}, {-2, 3}}));
  // Works on the already translated points and scales about the origin, per axis: (2, 1) becomes
  // (4, 0.5).
  scalePoints(moved, {2, 0.5f});
  EXPECT_EQ(moved, (std::vector<cv::Point2f>{{4, 0.5f}, {-4, 1.5f}}));
}

TEST(GeomHelpers, AffineRotatedRectMapsCentreAndAngleKeepsSize) {
  cv::RotatedRect rr(cv::Point2f(10, 20), cv::Size2f(8, 4), 30);
  affineRotatedRect(rr, cv::Matx23d(2, 0, 1, 0, 2, -1));
  // The size stays 8 by 4 although the matrix doubles lengths, so a caller with a scaling matrix
  // must scale the size separately. The centre follows the whole map: 2 * 10 + 1 = 21.
  EXPECT_EQ(rr.size, cv::Size2f(8, 4));
  EXPECT_NEAR(rr.center.x, 21.f, 1e-4);
  EXPECT_NEAR(rr.center.y, 39.f, 1e-4);
  EXPECT_NEAR(rr.angle, 30.f, 1e-3);

  cv::RotatedRect turned(cv::Point2f(0, 0), cv::Size2f(3, 1), 170);
  affineRotatedRect(turned, buildRotationMatrix<double>({0, 0}, 20, 1, 0, 0));
  // 170 + 20 = 190, which wraps to -170.
  EXPECT_NEAR(turned.angle, -170.f, 1e-3);  // wrapped into [-180, 180]
}

TEST(GeomHelpers, EulerRotationMatchesComposedAxisRotations) {
  const cv::Vec3f centre(1, 2, 3), target(-4, 5, 0.5f);
  const cv::Vec3f angles(30, -45, 60);
  cv::Mat m = eulerToRotMat(centre, angles, target);
  ASSERT_EQ(m.type(), CV_32F);
  // cv::Size is width first, so this means 3 rows and 4 columns, the last column being the
  // translation.
  ASSERT_EQ(m.size(), cv::Size(4, 3));
  // Oracle: axis rotations from Rodrigues vectors, composed Rz * Ry * Rx in double.
  auto axisRot = [](int axis, double deg) {
    // A Rodrigues vector is the rotation axis scaled by the angle in radians, so one non-zero
    // entry gives a turn about that axis.
    cv::Mat v = cv::Mat::zeros(3, 1, CV_64F), r;
    v.at<double>(axis) = deg * CV_PI / 180;
    cv::Rodrigues(v, r);
    return r;
  };
  // With column vectors the rightmost factor acts first: x, then y, then z. Another order gives a
  // different matrix for these angles.
  cv::Mat ref = axisRot(2, angles[2]) * axisRot(1, angles[1]) * axisRot(0, angles[0]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.at<float>(i, j), ref.at<double>(i, j), 1e-6);
  // The centre is moved by the target offset; with a zero offset it stays put.
  for (int i = 0; i < 3; ++i) {
    // Applies the matrix to the centre. In x the result should be 1 + (-4) = -3.
    double v = m.at<float>(i, 3);
    for (int j = 0; j < 3; ++j) v += m.at<float>(i, j) * centre[j];
    EXPECT_NEAR(v, centre[i] + target[i], 1e-5);
    // Exact float equality also fixes the order of the subtractions in the helper, since
    // regrouping the terms could change the last bit.
    EXPECT_EQ(m.at<float>(i, 3), centre[i] - m.at<float>(i, 0) * centre[0] - m.at<float>(i, 1) * centre[1] -
                                     m.at<float>(i, 2) * centre[2] + target[i]);
  }
}

}  // namespace
