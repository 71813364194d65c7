#include "geomhelpers.h"
#include "geommisc.h"
#include "geomshape.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

using Pts = std::vector<cv::Point2f>;
using IPts = std::vector<cv::Point>;

// ---------------------------------------------------------------------------
// Contour pixel area

// The 16 boundary pixels of the 5 x 5 square at (x0, y0), in tracing order.
IPts squareBoundary(int x0, int y0) {
  IPts c;
  for (int x = 0; x < 4; ++x) c.emplace_back(x0 + x, y0);
  for (int y = 0; y < 4; ++y) c.emplace_back(x0 + 4, y0 + y);
  for (int x = 4; x > 0; --x) c.emplace_back(x0 + x, y0 + 4);
  for (int y = 4; y > 0; --y) c.emplace_back(x0, y0 + y);
  return c;
}

TEST(ContourPixelArea, DenseSquareBoundary) {
  for (const cv::Point& o : {cv::Point(0, 0), cv::Point(-40, 1000)}) {
    const IPts c = squareBoundary(o.x, o.y);
    EXPECT_EQ(getContourPixelArea(c, false), 9);
    EXPECT_EQ(getContourPixelArea(c, true), 25);
  }
}

TEST(ContourPixelArea, TracedBlobsMatchTheirMasks) {
  cv::RNG rng(114);
  for (int trial = 0; trial < 60; ++trial) {
    cv::Mat blobs = cv::Mat::zeros(120, 160, CV_8UC1);
    for (int k = 0; k < 4; ++k) {
      cv::ellipse(blobs, cv::Point(rng.uniform(40, 120), rng.uniform(30, 90)),
                  cv::Size(rng.uniform(3, 35), rng.uniform(1, 25)), rng.uniform(0.0, 180.0), 0, 360,
                  cv::Scalar(255), cv::FILLED);
    }
    std::vector<IPts> contours;
    cv::findContours(blobs, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    for (const IPts& c : contours) {
      // The region of this contour alone, holes filled.
      cv::Mat mask = cv::Mat::zeros(blobs.size(), CV_8UC1);
      cv::drawContours(mask, std::vector<IPts>{c}, 0, cv::Scalar(255), cv::FILLED);
      cv::Mat edge = cv::Mat::zeros(blobs.size(), CV_8UC1);
      for (const cv::Point& p : c) edge.at<uchar>(p) = 255;
      EXPECT_EQ(getContourPixelArea(c, true), cv::countNonZero(mask)) << trial;
      EXPECT_EQ(getContourPixelArea(c, false), cv::countNonZero(mask) - cv::countNonZero(edge)) << trial;
    }
  }
}

TEST(ContourPixelArea, NonDenseOrEmptyContoursGiveZero) {
  ReportCapture cap;
  // A step of two pixels inside the chain (the canvas would span the extent).
  IPts gap = squareBoundary(0, 0);
  gap[2] = cv::Point(2, -2);
  EXPECT_EQ(getContourPixelArea(gap, true), 0);
  EXPECT_FALSE(cap.empty());
  cap.clear();
  EXPECT_EQ(getContourPixelArea(IPts{{0, 0}, {1, 0}, {2, 1}, {2000000000, 2000000000}}, true), 0);
  EXPECT_EQ(getContourPixelArea(IPts{{0, 0}, {INT_MAX, INT_MAX}}, true), 0);
  EXPECT_EQ(cap.count(), 2u);
  cap.clear();
  // Open: the last point is not next to the first.
  IPts open = squareBoundary(0, 0);
  open.resize(12);
  EXPECT_EQ(getContourPixelArea(open, true), 0);
  EXPECT_FALSE(cap.empty());
  cap.clear();
  EXPECT_EQ(getContourPixelArea(IPts{}, true), 0);
  EXPECT_FALSE(cap.empty());
  // One or two pixels: only the contour's own pixels.
  EXPECT_EQ(getContourPixelArea(IPts{{5, 5}}, true), 1);
  EXPECT_EQ(getContourPixelArea(IPts{{5, 5}, {6, 6}}, true), 2);
  EXPECT_EQ(getContourPixelArea(IPts{{5, 5}, {6, 6}}, false), 0);
}

// ---------------------------------------------------------------------------
// Moments

cv::Moments centralMoments(double mu20, double mu11, double mu02) {
  cv::Moments m;
  m.mu20 = mu20;
  m.mu11 = mu11;
  m.mu02 = mu02;
  return m;
}

TEST(Moments, InertiaRatio) {
  EXPECT_EQ(getInertiaRatio(centralMoments(50, 0, 50)), 1.f);  // disc
  EXPECT_EQ(getInertiaRatio(centralMoments(0, 0, 0)), 1.f);
  EXPECT_EQ(getInertiaRatio(centralMoments(0.004, 0, 0)), 1.f);  // den at most 0.01
  EXPECT_EQ(getInertiaRatio(centralMoments(100, 0, 0)), 0.f);     // one-pixel bar
  EXPECT_NEAR(getInertiaRatio(centralMoments(4, 0, 1)), 0.25f, 1e-6);

  // A filled ellipse with semi-axes 60 and 30, at any rotation.
  for (double angle : {0.0, 30.0, 75.0, 135.0}) {
    cv::Mat img = cv::Mat::zeros(200, 200, CV_8UC1);
    cv::ellipse(img, cv::Point(100, 100), cv::Size(60, 30), angle, 0, 360, cv::Scalar(255), cv::FILLED);
    const float r = getInertiaRatio(cv::moments(img, true));
    EXPECT_NEAR(r, 0.25f, 0.03f * 0.25f) << angle;
  }
}

TEST(Moments, AngleIsTwiceTheAxisAngleShifted) {
  struct Case {
    double mu20, mu11, mu02;
    float angle;
  };
  const Case cases[] = {
      {1, 0.0, 2, 0.f},      // mu20 < mu02
      {2, 0.0, 1, -180.f},   // mu11 = +0
      {2, -0.0, 1, 180.f},   // mu11 = -0
      {1, 1, 1, -90.f},
      {1, -1, 1, 90.f},
  };
  for (const Case& c : cases) EXPECT_EQ(getMomentsAngle(centralMoments(c.mu20, c.mu11, c.mu02)), c.angle);

  // Drawn ellipses: the major axis at theta gives 2 theta - 180, wrapped.
  for (double theta : {10.0, 30.0, 60.0, 120.0, 170.0}) {
    cv::Mat img = cv::Mat::zeros(200, 200, CV_8UC1);
    cv::ellipse(img, cv::Point(100, 100), cv::Size(60, 20), theta, 0, 360, cv::Scalar(255), cv::FILLED);
    float expected = static_cast<float>(2 * theta - 180);
    if (expected > 180) expected -= 360;
    EXPECT_NEAR(getMomentsAngle(cv::moments(img, true)), expected, 1.0) << theta;
  }
}

// ---------------------------------------------------------------------------
// Largest inscribed circle

TEST(MaxInscribedCircle, SquareTrapezoidAndDegenerate) {
  cv::Vec3f circle(-1, -1, -1);
  getMaxInscribedCircle(Pts{{2, 2}, {12, 2}, {12, 12}, {2, 12}}, circle);
  EXPECT_NEAR(circle[0], 7.f, 1e-3);
  EXPECT_NEAR(circle[1], 7.f, 1e-3);
  EXPECT_NEAR(circle[2], 5.f, 1e-3);

  // The nearest boundary point lies on an edge away from the nearest vertex:
  // the radius is measured to the whole boundary.
  const Pts trapezoid{{0, 0}, {100, 0}, {60, 10}, {40, 10}};
  getMaxInscribedCircle(trapezoid, circle);
  EXPECT_LE(circle[2], 5.f);
  EXPECT_GE(circle[2], 4.9f);
  EXPECT_GE(cv::pointPolygonTest(trapezoid, cv::Point2f(circle[0], circle[1]), true), circle[2] - 0.05);

  // No grid point inside: the bounding-box centre with radius FLT_MIN.
  getMaxInscribedCircle(Pts{{0, 0}, {10, 0}, {5, 0}}, circle);
  EXPECT_EQ(circle, cv::Vec3f(5, 0, FLT_MIN));

  // Fewer than three vertices leave the circle alone.
  circle = cv::Vec3f(1, 2, 3);
  getMaxInscribedCircle(Pts{{0, 0}, {10, 10}}, circle);
  EXPECT_EQ(circle, cv::Vec3f(1, 2, 3));
}

TEST(MaxInscribedCircle, RandomConvexPolygonsAgainstFineGrid) {
  // Convex polygons with vertices on rotated ellipses (aspect up to 3), no
  // gap between successive vertices wider than 120 degrees: no slivers,
  // where a 10 x 10 grid can miss a narrow ridge.
  cv::RNG rng(2114);
  double worstRatio = 1.0;
  int tested = 0;
  while (tested < 150) {
    const int n = rng.uniform(4, 17);
    std::vector<double> angles;
    for (int i = 0; i < n; ++i) angles.push_back(rng.uniform(0.0, 2 * CV_PI));
    std::sort(angles.begin(), angles.end());
    double widest = angles.front() + 2 * CV_PI - angles.back();
    for (int i = 1; i < n; ++i) widest = std::max(widest, angles[i] - angles[i - 1]);
    if (widest > 2 * CV_PI / 3) continue;
    const double a = rng.uniform(10.0, 100.0), b = a * rng.uniform(1.0 / 3, 1.0);
    const double rot = rng.uniform(0.0, CV_PI), cx = rng.uniform(-50.0, 150.0), cy = rng.uniform(-50.0, 150.0);
    Pts poly;
    for (double t : angles) {
      const double x = a * std::cos(t), y = b * std::sin(t);
      poly.emplace_back(static_cast<float>(cx + x * std::cos(rot) - y * std::sin(rot)),
                        static_cast<float>(cy + x * std::sin(rot) + y * std::cos(rot)));
    }
    if (tested % 2 == 1) std::reverse(poly.begin(), poly.end());
    ++tested;

    cv::Vec3f circle;
    getMaxInscribedCircle(poly, circle);
    const double atCentre = cv::pointPolygonTest(poly, cv::Point2f(circle[0], circle[1]), true);
    EXPECT_GE(atCentre, circle[2] - 0.05) << tested;

    // The best value on a fine grid over the bounding box.
    const cv::Rect2f box = pointsBoundingRect(poly);
    double best = 0.0;
    for (int i = 0; i <= 200; ++i)
      for (int j = 0; j <= 200; ++j) {
        const cv::Point2f q(box.x + box.width * i / 200.f, box.y + box.height * j / 200.f);
        best = std::max(best, cv::pointPolygonTest(poly, q, true));
      }
    EXPECT_GE(circle[2], 0.95 * best) << tested;
    worstRatio = std::min(worstRatio, circle[2] / best);
  }
  RecordProperty("worstRadiusOverGrid", std::to_string(worstRatio));
  std::printf("worst radius / fine-grid best: %.4f\n", worstRatio);
}

// ---------------------------------------------------------------------------
// Corner order and rectangle margins

TEST(ReorderQuad, StartsAtNearestCorner) {
  EXPECT_EQ(reorderQuadByNearest(IPts{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, cv::Point(9, 9)),
            (IPts{{10, 10}, {0, 10}, {0, 0}, {10, 0}}));
  EXPECT_EQ(reorderQuadByNearest(Pts{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, cv::Point2f(9, 9)),
            (Pts{{10, 10}, {0, 10}, {0, 0}, {10, 0}}));

  // Integer distances are truncated: 2.83 and 2 tie and the first wins.
  EXPECT_EQ(reorderQuadByNearest(IPts{{0, 0}, {4, 2}, {9, 9}, {0, 9}}, cv::Point(2, 2)),
            (IPts{{0, 0}, {4, 2}, {9, 9}, {0, 9}}));
  EXPECT_EQ(reorderQuadByNearest(Pts{{0, 0}, {4, 2}, {9, 9}, {0, 9}}, cv::Point2f(2, 2)),
            (Pts{{4, 2}, {9, 9}, {0, 9}, {0, 0}}));

  // Only the first four corners take part.
  EXPECT_EQ(reorderQuadByNearest(IPts{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {9, 9}}, cv::Point(9, 9)),
            (IPts{{10, 10}, {0, 10}, {0, 0}, {10, 0}}));
  // Fewer than four points come back unchanged.
  EXPECT_EQ(reorderQuadByNearest(IPts{{0, 0}, {10, 0}, {10, 10}}, cv::Point(9, 9)),
            (IPts{{0, 0}, {10, 0}, {10, 10}}));
  EXPECT_EQ(reorderQuadByNearest(Pts{{0, 0}, {10, 0}, {10, 10}}, cv::Point2f(9, 9)),
            (Pts{{0, 0}, {10, 0}, {10, 10}}));
  EXPECT_TRUE(reorderQuadByNearest(Pts{}, cv::Point2f(9, 9)).empty());
}

TEST(RectMargins, ExpandAndGrow) {
  EXPECT_EQ(expandRect(cv::Rect(10, 10, 5, 5), 2), cv::Rect(8, 8, 9, 9));
  EXPECT_EQ(growRectSize(cv::Rect(10, 10, 5, 5), 2), cv::Rect(10, 10, 9, 9));
  EXPECT_EQ(expandRect(cv::Rect(10, 10, 5, 5), -2), cv::Rect(12, 12, 1, 1));
  // Extreme margins saturate instead of overflowing.
  EXPECT_EQ(expandRect(cv::Rect(10, 10, 5, 5), INT_MAX), cv::Rect(10 - INT_MAX, 10 - INT_MAX, INT_MAX, INT_MAX));
  EXPECT_EQ(growRectSize(cv::Rect(10, 10, 5, 5), INT_MAX), cv::Rect(10, 10, INT_MAX, INT_MAX));
  EXPECT_EQ(expandRect(cv::Rect(-10, 10, 5, 5), INT_MIN), cv::Rect(INT_MAX - 9, INT_MAX, INT_MIN, INT_MIN));
  EXPECT_EQ(expandRect(cv::Rect(INT_MIN, INT_MAX, INT_MAX, 0), 1), cv::Rect(INT_MIN, INT_MAX - 1, INT_MAX, 2));
}

}  // namespace
