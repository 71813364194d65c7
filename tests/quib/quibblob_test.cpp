#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "quibblob.h"
#include "reportcapture.h"

using namespace quib_base::quib_blob;

TEST(QuibBlobArea, HandComputedPolygons) {
  struct Case {
    const char* name;
    cv::Size size;
    std::vector<cv::Point> pts;
    int area;
  };
  const Case cases[] = {
      {"no point", {100, 100}, {}, 0},
      {"one point", {100, 100}, {{5, 5}}, 1},
      {"two points", {100, 100}, {{5, 5}, {50, 50}}, 1},
      {"triangle, whatever its size", {100, 100}, {{0, 0}, {90, 0}, {0, 90}}, 2},
      // Scan lines 0..9, each span 0..10: outline pixels of the bottom row
      // are not counted.
      {"square", {100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 110},
      {"square clipped at the right", {6, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 60},
      {"square clipped at the bottom", {100, 4}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 44},
      {"square partly above", {100, 100}, {{0, -5}, {10, -5}, {10, 5}, {0, 5}}, 55},
      {"left of the image", {100, 100}, {{-40000, 0}, {-30, 0}, {-30, 10}, {-40000, 10}}, 0},
      {"below the image", {100, 100}, {{0, 100}, {10, 100}, {10, 110}, {0, 110}}, 0},
      // Diamond: rows 0..9 span 10 - y .. 10 + y (100 pixels), rows 10..19
      // span y - 10 .. 30 - y (120 pixels).
      {"diamond", {100, 100}, {{10, 0}, {20, 10}, {10, 20}, {0, 10}}, 220},
  };
  for (const Case& c : cases) {
    ReportCapture reports;
    EXPECT_EQ(getArea(c.size, c.pts), c.area) << c.name;
    EXPECT_TRUE(reports.empty()) << c.name;
  }
}

TEST(QuibBlobArea, FarCoordinatesNeitherOverflowNorScanForever) {
  // x beyond 32767 overflows 16.16 fixed point in 32 bits: 40000 rows of
  // 50001 pixels.
  EXPECT_EQ(getArea({60000, 40000}, {{0, 0}, {50000, 0}, {50000, 40000}, {0, 40000}}), 2000040000);
  // Top corners two billion rows above the image: only rows 0..9 are scanned.
  EXPECT_EQ(getArea({100, 100}, {{0, -2000000000}, {10, -2000000000}, {10, 10}, {0, 10}}), 110);
  // A side slanting by 5 pixels over two billion rows moves by less than
  // 1/65536 pixel per row: its fixed-point step truncates to 0, so it stays
  // at x = 0 down to the image.
  EXPECT_EQ(getArea({100, 100}, {{0, -2000000000}, {10, -2000000000}, {10, 10}, {5, 10}}), 110);
  // Counts beyond int saturate.
  EXPECT_EQ(getArea({100000, 100000}, {{0, 0}, {99999, 0}, {99999, 99999}, {0, 99999}}), INT_MAX);
}

TEST(QuibBlobArea, PolygonReachingInFromBeyondTheRightEdge) {
  // Every side's upper end lies right of the 100-column image, but the
  // bottom corner (50, 100) is inside it.
  const std::vector<cv::Point> tri = {{200, 0}, {300, 50}, {50, 100}};
  const std::vector<cv::Point> quad = {{200, 0}, {300, 50}, {50, 100}, {200, 0}};
  const cv::Size size(100, 200);
  cv::Mat fill = cv::Mat::zeros(size, CV_8UC1), outline = fill.clone();
  cv::fillPoly(fill, std::vector<std::vector<cv::Point>>{tri}, cv::Scalar(255));
  cv::polylines(outline, std::vector<std::vector<cv::Point>>{tri}, true, cv::Scalar(255));
  const int filled = cv::countNonZero(fill);
  const int drawn = cv::countNonZero(outline);
  ASSERT_GT(filled - drawn, 0);
  // Four points (the first repeated) so that the three-point rule does not apply.
  const int area = getArea(size, quad);
  EXPECT_GE(area, filled - drawn);
  EXPECT_LE(area, filled);
}

TEST(QuibBlobArea, RandomConvexPolygonsLieBetweenFillAndFillWithoutOutline) {
  cv::RNG rng(20261214);
  const cv::Size size(160, 120);
  int checked = 0;
  double worstBelowFill = 0, worstVsContourArea = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<cv::Point> pts(3 + rng.uniform(0, 12));
    for (cv::Point& p : pts) p = cv::Point(rng.uniform(0, size.width), rng.uniform(0, size.height));
    std::vector<cv::Point> hull;
    cv::convexHull(pts, hull);
    if (hull.size() < 4) continue;
    ++checked;
    cv::Mat fill = cv::Mat::zeros(size, CV_8UC1), outline = fill.clone();
    cv::fillPoly(fill, std::vector<std::vector<cv::Point>>{hull}, cv::Scalar(255));
    cv::polylines(outline, std::vector<std::vector<cv::Point>>{hull}, true, cv::Scalar(255));
    const int filled = cv::countNonZero(fill);
    const int drawn = cv::countNonZero(outline);
    const int area = getArea(size, hull);
    ASSERT_GE(area, filled - drawn) << iter;
    ASSERT_LE(area, filled) << iter;
    const double exact = cv::contourArea(hull);
    const double halfPerimeter = cv::arcLength(hull, true) / 2;
    ASSERT_LE(std::fabs(area - exact), halfPerimeter) << iter;
    worstBelowFill = std::max(worstBelowFill, double(filled - area) / drawn);
    worstVsContourArea = std::max(worstVsContourArea, std::fabs(area - exact) / halfPerimeter);
  }
  EXPECT_GT(checked, 1000);
  std::printf("polygons %d: fill - area <= %.2f x outline, |area - contourArea| <= %.2f x half perimeter\n",
              checked, worstBelowFill, worstVsContourArea);
}

TEST(QuibBlobEdges, CollectionAndOrder) {
  const cv::Point pts[] = {{0, 0}, {10, 0}, {4, 3}};
  std::vector<PolyEdge> edges;
  collectPolyEdges(pts, 3, edges);
  // The side (4, 3) -> (0, 0) first (from the last point), then (10, 0) -> (4, 3);
  // the horizontal side is skipped.
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].y0, 0);
  EXPECT_EQ(edges[0].y1, 3);
  EXPECT_EQ(edges[0].x, 0);
  EXPECT_EQ(edges[0].dx, 4 * 65536 / 3);
  EXPECT_EQ(edges[1].x, 10 * 65536);
  EXPECT_EQ(edges[1].dx, -6 * 65536 / 3);
  EXPECT_EQ(edges[1].next, nullptr);

  PolyEdge a, b;
  a.y0 = 1;
  b.y0 = 2;
  EXPECT_TRUE(compareEdges(a, b));
  b.y0 = 1;
  a.x = 5;
  EXPECT_TRUE(compareEdges(b, a));
  b.x = 5;
  b.dx = -1;
  EXPECT_TRUE(compareEdges(b, a));
  EXPECT_FALSE(compareEdges(a, a));
}

TEST(QuibBlobEdges, FillRefusesDegenerateEdgeLists) {
  std::vector<PolyEdge> one(1);
  one[0].y1 = 5;
  EXPECT_EQ(countFilledPixels({10, 10}, one), 0);
  // Edges must span at least one scan line.
  std::vector<PolyEdge> flat(2);
  ReportCapture reports;
  EXPECT_EQ(countFilledPixels({10, 10}, flat), 0);
  EXPECT_TRUE(reports.contains("e.y0 < e.y1"));
  // No image, no pixels.
  const std::vector<cv::Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_EQ(getArea({0, 10}, square), 0);
  EXPECT_EQ(getArea({10, -1}, square), 0);
}
