#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cvkeypoint.h"
#include "reportcapture.h"

namespace {

std::vector<int> extentsOf(int radius) {
  std::vector<int> e;
  circularPatchExtents(e, radius);
  return e;
}

// Image of the given type: `bright` where pred(x, y) holds, `dark` elsewhere.
template <typename Pred>
cv::Mat twoLevel(int size, int type, double dark, double bright, Pred pred) {
  cv::Mat img(size, size, type, cv::Scalar(dark));
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (pred(x, y)) img.row(y).col(x).setTo(bright);
  return img;
}

// Direction of the centroid of the disc patch, summed in double over the
// pixel grid with the disc taken from the table.
double bruteForceAngle(const cv::Mat& img, cv::Point c, int halfK, const std::vector<int>& umax) {
  cv::Mat f;
  img.convertTo(f, CV_64F);
  double m01 = 0, m10 = 0;
  for (int v = -halfK; v <= halfK; ++v)
    for (int u = -umax[std::abs(v)]; u <= umax[std::abs(v)]; ++u) {
      const double i = f.at<double>(c.y + v, c.x + u);
      m10 += u * i;
      m01 += v * i;
    }
  double a = std::atan2(m01, m10) * 180.0 / CV_PI;
  return a < 0 ? a + 360.0 : a;
}

double angleGap(double a, double b) {
  double d = std::fabs(a - b);
  return d > 180 ? 360 - d : d;
}

cv::KeyPoint kp(float x, float y, float response) { return cv::KeyPoint(x, y, 7.f, -1.f, response); }

std::vector<float> responses(const std::vector<cv::KeyPoint>& kps) {
  std::vector<float> r;
  for (const auto& k : kps) r.push_back(k.response);
  return r;
}

}  // namespace

TEST(CircularPatchExtents, OrbTables) {
  const std::vector<int> r15 = extentsOf(15);
  ASSERT_EQ(r15.size(), 17u);
  EXPECT_EQ(std::vector<int>(r15.begin(), r15.begin() + 16),
            (std::vector<int>{15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3}));
  const std::vector<int> r3 = extentsOf(3);
  ASSERT_EQ(r3.size(), 5u);
  EXPECT_EQ(std::vector<int>(r3.begin(), r3.begin() + 4), (std::vector<int>{3, 3, 2, 1}));
  const std::vector<int> r0 = extentsOf(0);
  ASSERT_EQ(r0.size(), 2u);
  EXPECT_EQ(r0[0], 0);
}

// Read by rows or by columns the table describes the same disc: the extent of
// row u equals the last row whose extent reaches column u.
TEST(CircularPatchExtents, SameDiscByRowsAndColumns) {
  for (int radius = 1; radius <= 80; ++radius) {
    const std::vector<int> e = extentsOf(radius);
    ASSERT_EQ(e.size(), static_cast<size_t>(radius) + 2);
    EXPECT_EQ(e[0], radius);
    for (int u = 0; u <= radius; ++u) {
      int lastRow = -1;
      for (int v = 0; v <= radius; ++v)
        if (e[v] >= u) lastRow = v;
      EXPECT_EQ(e[u], lastRow) << "radius " << radius << " u " << u;
    }
  }
}

TEST(CircularPatchExtents, NegativeRadiusClearsTable) {
  ReportCapture cap;
  std::vector<int> e{1, 2, 3};
  circularPatchExtents(e, -5);
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(cap.contains("radius >= 0"));
}

TEST(IntensityCentroidAngle, BrightHalves) {
  struct Case {
    const char* name;
    bool (*pred)(int, int);
    float expected;
  };
  const Case cases[] = {
      {"right", [](int x, int) { return x > 15; }, 0.f},
      {"lower", [](int, int y) { return y > 15; }, 90.f},
      {"left", [](int x, int) { return x < 15; }, 180.f},
      {"upper", [](int, int y) { return y < 15; }, 270.f},
  };
  const std::vector<int> umax = extentsOf(15);
  for (int type : {CV_8UC1, CV_32FC1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      const cv::Mat img = twoLevel(31, type, 10, 200, c.pred);
      EXPECT_NEAR(angleGap(intensityCentroidAngle(img, 15, cv::Point2f(15.f, 15.f), umax), c.expected), 0, 0.3);
    }
  }
  const cv::Mat uniform(31, 31, CV_8UC1, cv::Scalar(77));
  EXPECT_EQ(intensityCentroidAngle(uniform, 15, cv::Point2f(15.f, 15.f), umax), 0.f);
  EXPECT_EQ(intensityCentroidAngle(uniform, 0, cv::Point2f(15.f, 15.f), umax), 0.f);  // centre pixel only
}

// Random patches, also inside views with their own row step and at rounded
// positions, against moments summed in double.
TEST(IntensityCentroidAngle, MatchesBruteForceMoments) {
  cv::RNG rng(5);
  for (int type : {CV_8UC1, CV_32FC1}) {
    cv::Mat big(60, 70, type);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat view = big(cv::Rect(7, 5, 50, 45));
    for (int halfK : {1, 3, 8, 15}) {
      const std::vector<int> umax = extentsOf(halfK);
      for (int i = 0; i < 20; ++i) {
        const cv::Point2f pt(rng.uniform(halfK + 0.f, 49.f - halfK), rng.uniform(halfK + 0.f, 44.f - halfK));
        const cv::Point c(cvRound(pt.x), cvRound(pt.y));
        if (c.x + halfK >= 50 || c.y + halfK >= 45) continue;
        const float got = intensityCentroidAngle(view, halfK, pt, umax);
        EXPECT_LE(angleGap(got, bruteForceAngle(view, c, halfK, umax)), 0.3) << halfK << " " << pt;
      }
    }
  }
}

// Radius 300 over 8-bit 255s: the moments pass 2^31.
TEST(IntensityCentroidAngle, LargePatchMomentsDoNotOverflow) {
  const std::vector<int> umax = extentsOf(300);
  const cv::Mat right = twoLevel(601, CV_8UC1, 0, 255, [](int x, int) { return x > 300; });
  const cv::Mat lower = twoLevel(601, CV_8UC1, 0, 255, [](int, int y) { return y > 300; });
  EXPECT_NEAR(angleGap(intensityCentroidAngle(right, 300, cv::Point2f(300, 300), umax), 0), 0, 0.3);
  EXPECT_NEAR(angleGap(intensityCentroidAngle(lower, 300, cv::Point2f(300, 300), umax), 90), 0, 0.3);
}

TEST(IntensityCentroidAngle, UnsupportedTypePrintsAndGivesFltMax) {
  const std::vector<int> umax = extentsOf(3);
  struct Case {
    int type;
    const char* line;
  };
  for (const Case& c : {Case{CV_8UC3, "image type 16 is not supported\n"}, Case{CV_16UC1, "image type 2 is not supported\n"}}) {
    const cv::Mat img(20, 20, c.type, cv::Scalar::all(1));
    testing::internal::CaptureStdout();
    const float a = intensityCentroidAngle(img, 3, cv::Point2f(10, 10), umax);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(a, FLT_MAX);
  }
  // Once per keypoint.
  std::vector<cv::KeyPoint> kps{kp(5, 5, 1), kp(10, 10, 2)};
  testing::internal::CaptureStdout();
  computeKeypointAngles(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(0)), kps, 3, umax);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "image type 16 is not supported\nimage type 16 is not supported\n");
  EXPECT_EQ(kps[0].angle, FLT_MAX);
  EXPECT_EQ(kps[1].angle, FLT_MAX);
}

// Patches that would reach outside the image, short tables and bad points are
// refused without reading.
TEST(IntensityCentroidAngle, RefusesPatchesOutsideAndBadArguments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<int> umax = extentsOf(5);
  const cv::Mat img(20, 30, CV_8UC1, cv::Scalar(9));
  struct Case {
    int halfK;
    cv::Point2f pt;
    std::vector<int> table;
    const char* condition;
  };
  const Case cases[] = {
      {5, {4.4f, 10}, umax, "reach"},       // rounds to column 4: one column short on the left
      {5, {24.6f, 10}, umax, "reach"},      // column 25: column 30 lies outside
      {5, {10, 4.f}, umax, "halfK"},        // a row above the image
      {5, {10, 14.5f}, umax, "halfK"},      // 14.5 rounds to 14; row 19 is inside, so shift to 15
      {5, {nan, 10}, umax, "pt.x"},
      {5, {10, 1e30f}, umax, "pt.x"},
      {5, {10, 10}, std::vector<int>(5, 5), "umax.size()"},
      {-1, {10, 10}, umax, "halfK >= 0"},
      {3, {10, 10}, std::vector<int>{3, 3, 12, 1}, "reach"},  // a row wider than the image allows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    ReportCapture cap;
    const float a = intensityCentroidAngle(img, c.halfK, c.pt, c.table);
    if (c.pt.y == 14.5f) {
      EXPECT_EQ(a, 0.f);  // ties go to even: row 14 keeps the patch inside
      EXPECT_TRUE(cap.empty());
      EXPECT_EQ(intensityCentroidAngle(img, 5, cv::Point2f(10, 15.f), umax), FLT_MAX);
      EXPECT_FALSE(cap.empty());
      continue;
    }
    EXPECT_EQ(a, FLT_MAX);
    EXPECT_TRUE(cap.contains(c.condition));
  }
  // The last patch that fits on every side.
  ReportCapture cap;
  EXPECT_EQ(intensityCentroidAngle(img, 5, cv::Point2f(5, 5), umax), 0.f);
  EXPECT_EQ(intensityCentroidAngle(img, 5, cv::Point2f(24, 14), umax), 0.f);
  EXPECT_TRUE(cap.empty());
}

TEST(OrientKeypoints, SetsAnglesAndRefusesNegativeRadius) {
  const cv::Mat img = twoLevel(40, CV_8UC1, 0, 100, [](int, int y) { return y > 20; });
  std::vector<cv::KeyPoint> kps{kp(20, 20, 1), kp(15, 20, 2)};
  orientKeypoints(kps, img, 31);
  EXPECT_NEAR(kps[0].angle, 90, 0.3);
  EXPECT_NEAR(kps[1].angle, 90, 0.3);
  EXPECT_EQ(kps[1].response, 2.f);

  ReportCapture cap;
  std::vector<cv::KeyPoint> before{kp(20, 20, 1)};
  std::vector<cv::KeyPoint> after = before;
  orientKeypoints(after, img, -10);
  EXPECT_EQ(after[0].angle, before[0].angle);
  EXPECT_FALSE(cap.empty());

  // A patch larger than the image is refused for every keypoint.
  cap.clear();
  std::vector<cv::KeyPoint> huge{kp(20, 20, 1)};
  orientKeypoints(huge, img, INT_MAX);
  EXPECT_EQ(huge[0].angle, FLT_MAX);
  EXPECT_FALSE(cap.empty());

  // A border keypoint is reported and gets FLT_MAX; the others are measured.
  cap.clear();
  std::vector<cv::KeyPoint> border{kp(2, 20, 1), kp(20, 20, 1)};
  orientKeypoints(border, img, 31);
  EXPECT_EQ(border[0].angle, FLT_MAX);
  EXPECT_NEAR(border[1].angle, 90, 0.3);
  EXPECT_FALSE(cap.empty());
}

TEST(SuppressWeakerNeighbours, OneDirectionStrict) {
  struct Case {
    const char* name;
    std::vector<cv::KeyPoint> in;
    float radius;
    std::vector<float> kept;
  };
  const Case cases[] = {
      {"stronger first survives", {kp(0, 0, 5), kp(1, 0, 3)}, 2.f, {5, 3}},
      {"stronger second", {kp(0, 0, 3), kp(1, 0, 5)}, 2.f, {5}},
      {"equal responses", {kp(0, 0, 4), kp(1, 0, 4)}, 2.f, {4, 4}},
      {"distance equals radius", {kp(0, 0, 3), kp(3, 4, 5)}, 5.f, {3, 5}},
      {"just inside", {kp(0, 0, 3), kp(3, 4, 5)}, 5.0001f, {5}},
      {"empty", {}, 2.f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::KeyPoint> k = c.in;
    suppressWeakerNeighbours(k, c.radius);
    EXPECT_EQ(responses(k), c.kept);
  }
}

TEST(SuppressKeypointsBothWays, Cases) {
  struct Case {
    const char* name;
    std::vector<cv::KeyPoint> in;
    float radius;
    std::vector<float> kept;
  };
  const Case cases[] = {
      {"3 then 5", {kp(0, 0, 3), kp(1, 0, 5)}, 2.f, {5}},
      {"5 then 3", {kp(0, 0, 5), kp(1, 0, 3)}, 2.f, {5}},
      {"equal", {kp(0, 0, 4), kp(1, 0, 4)}, 2.f, {4, 4}},
      // K1 and K2 within reach, K2 and K3 within reach, K1 and K3 not.
      {"K1 K2 K3", {kp(0, 0, 1), kp(3, 0, 2), kp(6, 0, 3)}, 4.f, {3}},
      // Far apart: the input reversed.
      {"far apart", {kp(0, 0, 1), kp(10, 0, 7), kp(20, 0, 2)}, 4.f, {2, 7, 1}},
      // K2 is removed by K3 in the first pass; K1, weaker than K2, then survives.
      {"second pass sees survivors", {kp(3, 0, 5), kp(0, 0, 2), kp(6, 0, 9)}, 4.f, {9, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::KeyPoint> k = c.in;
    suppressKeypointsBothWays(k, c.radius);
    EXPECT_EQ(responses(k), c.kept);
  }
}
