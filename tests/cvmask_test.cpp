/*
 * Checks mask operations: closing, a circle fill measure, convex hull filling and drawing a
 * contour with holes. Expected masks come from equivalent OpenCV calls on seeded random blobs or
 * from squares whose pixels can be counted by hand. The contour tests pair `denseSquare`, which
 * lists outlines pixel by pixel, with `filledSquares`, which paints the region those outlines
 * should produce. Several functions write into their argument, so the tests take copies or compute
 * the expected mask before calling them.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "cvmask.h"
#include "reportcapture.h"

namespace {

// Size and type are tested first because cv::norm throws on a mismatch; here a mismatch simply
// gives false.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Blobs of assorted shapes: smoothed noise below its mean.
cv::Mat randomMask(cv::Size size, int seed) {
  cv::Mat noise(size, CV_32FC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, cv::Size(7, 7), 2.0);
  // The comparison yields an 8-bit mask of 0 and 255. The noise averages 0.5, so a limit of 0.47
  // leaves separate blobs and gaps, and a fixed seed repeats the same mask on each run.
  return noise < 0.47;
}

// Boundary of the square [x0, x1] x [y0, y1], one point per pixel, as a
// contour tracer lists it (8-neighbours, closed).
std::vector<cv::Point> denseSquare(int x0, int y0, int x1, int y1) {
  // Each side stops one pixel before its corner and the next side starts there, so no point
  // appears twice: corners 2 and 4 give 8 points. The loops need x0 < x1 and y0 < y1.
  std::vector<cv::Point> pts;
  for (int x = x0; x < x1; ++x) pts.emplace_back(x, y0);
  for (int y = y0; y < y1; ++y) pts.emplace_back(x1, y);
  for (int x = x1; x > x0; --x) pts.emplace_back(x, y1);
  for (int y = y1; y > y0; --y) pts.emplace_back(x0, y);
  return pts;
}

cv::Mat filledSquares(cv::Size size, cv::Point shift, int outer0, int outer1, int hole0, int hole1) {
  cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
  cv::rectangle(m, cv::Point(outer0, outer0) + shift, cv::Point(outer1, outer1) + shift, cv::Scalar(255), cv::FILLED);
  // Drawn second so that it cuts into the outer square. Both corners are inclusive: 12..22 clears
  // 11 x 11 pixels.
  cv::rectangle(m, cv::Point(hole0, hole0) + shift, cv::Point(hole1, hole1) + shift, cv::Scalar(0), cv::FILLED);
  return m;
}

}  // namespace

TEST(CloseWithKernel, EqualsMorphologyClose) {
  // The 4 x 4 cross has no central pixel, so it also checks that dilation and erosion use OpenCV's
  // default anchor; the two line kernels tell rows from columns.
  const cv::Mat kernels[] = {
      cv::Mat::ones(3, 3, CV_8UC1), cv::Mat::ones(5, 1, CV_8UC1), cv::Mat::ones(1, 7, CV_8UC1),
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 5)),
      cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(4, 4)),
  };
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    cv::Mat mask = randomMask(cv::Size(61, 47), k);
    cv::Mat expected;
    cv::morphologyEx(mask, expected, cv::MORPH_CLOSE, kernels[k]);
    closeWithKernel(mask, kernels[k]);
    EXPECT_TRUE(identical(mask, expected));
  }
  cv::Mat mask = randomMask(cv::Size(30, 20), 9);
  const cv::Mat before = mask.clone();
  closeWithKernel(mask, cv::Mat::ones(1, 1, CV_8UC1));
  EXPECT_TRUE(identical(mask, before));
}

TEST(CloseWithKernel, SquareFillsGapAndBorderIsNeutral) {
  cv::Mat m = cv::Mat::zeros(10, 12, CV_8UC1);
  m.colRange(0, 5).setTo(255);
  m.colRange(6, 12).setTo(255);  // a one-pixel gap at column 5; blobs touch the border
  closeSquare(m, 3);
  // All 10 x 12 pixels are set: the gap is closed and the erosion has not eaten the image edges.
  EXPECT_EQ(cv::countNonZero(m), 120);

  cv::Mat edge = cv::Mat::zeros(10, 10, CV_8UC1);
  edge(cv::Rect(0, 0, 3, 3)).setTo(255);
  const cv::Mat before = edge.clone();
  // Dilation grows the corner blob to 4 x 4 and erosion must bring it back to 3 x 3, which works
  // only if the outside of the image is neutral.
  closeSquare(edge, 3);
  EXPECT_TRUE(identical(edge, before));
}

TEST(CircleFillRatio, Values) {
  const std::vector<cv::Point> square{{0, 0}, {99, 0}, {99, 99}, {0, 99}};
  // The contour area is 99 x 99 = 9801, measured between vertices, while the bounding box is 100
  // pixels wide. The circle through the box corners has squared radius 100 * 100 / 2 = 5000, and
  // 9801 / (5000 * pi) is 0.62395.
  EXPECT_NEAR(circleFillRatio(square), 0.62395, 1e-5);
  EXPECT_EQ(circleFillRatio({cv::Point(4, 5)}), 0.f);
  EXPECT_EQ(circleFillRatio({}), 0.f);

  std::vector<cv::Point> disc;
  cv::ellipse2Poly(cv::Point(200, 200), cv::Size(150, 150), 0, 0, 360, 1, disc);
  // A disc fills about half of the circle around its bounding box, since that circle's radius is
  // larger by the square root of 2.
  EXPECT_NEAR(circleFillRatio(disc), 0.5, 0.01);

  // A box side beyond 46340 pixels: the squares no longer fit an int.
  const std::vector<cv::Point> big{{0, 0}, {50000, 0}, {50000, 50000}, {0, 50000}};
  // The floor mirrors an integer division by 4 of each squared side; 50001 squared is 2500100001,
  // above the int limit of 2147483647.
  const double q = 2.0 * std::floor(50001.0 * 50001.0 / 4.0);
  EXPECT_NEAR(circleFillRatio(big), 2.5e9 / (M_PI * q), 1e-5);
}

TEST(FillConvexHulls, EqualsFilledHullsOfEveryBlob) {
  for (int seed = 0; seed < 4; ++seed) {
    SCOPED_TRACE(seed);
    const cv::Mat src = randomMask(cv::Size(80, 60), 100 + seed);
    const cv::Mat original = src.clone();
    cv::Mat work = src.clone(), expected = cv::Mat::zeros(src.size(), CV_8UC1);
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST returns hole outlines along with outer ones, so hulls of holes also enter the
    // single fillPoly call and cancel where they overlap others.
    cv::findContours(work, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    std::vector<std::vector<cv::Point>> hulls(contours.size());
    for (size_t i = 0; i < contours.size(); ++i) cv::convexHull(contours[i], hulls[i]);
    cv::fillPoly(expected, hulls, cv::Scalar(255));
    // Makes sure the hulls add pixels; otherwise a function that merely copied its input would
    // pass.
    EXPECT_GT(cv::countNonZero(expected), cv::countNonZero(src));
    cv::Mat dst;
    fillConvexHulls(src, dst);
    EXPECT_TRUE(identical(dst, expected));
    EXPECT_TRUE(identical(src, original));

    cv::Mat inPlace = src.clone();
    fillConvexHulls(inPlace, inPlace);
    EXPECT_TRUE(identical(inPlace, expected));
  }
}

TEST(FillConvexHulls, ShapesAndEmptyMask) {
  cv::Mat u = cv::Mat::zeros(20, 20, CV_8UC1);
  u(cv::Rect(2, 2, 3, 12)).setTo(255);
  u(cv::Rect(12, 2, 3, 12)).setTo(255);
  u(cv::Rect(2, 11, 13, 3)).setTo(255);
  cv::Mat dst;
  fillConvexHulls(u, dst);
  cv::Mat expected = cv::Mat::zeros(20, 20, CV_8UC1);
  // The hull closes the opening of the U, giving its bounding box, columns 2..14 and rows 2..13.
  expected(cv::Rect(2, 2, 13, 12)).setTo(255);
  EXPECT_TRUE(identical(dst, expected));

  cv::Mat two = cv::Mat::zeros(20, 30, CV_8UC1);
  two(cv::Rect(2, 3, 7, 5)).setTo(255);
  two(cv::Rect(18, 8, 6, 9)).setTo(255);
  fillConvexHulls(two, dst);
  // A rectangle is its own hull, so any change would mean the two blobs had been joined under one
  // hull.
  EXPECT_TRUE(identical(dst, two));

  // All hulls are filled in one call, so the hull of a hole's outline
  // cancels inside the blob's hull: a ring stays a ring.
  cv::Mat ring = cv::Mat::zeros(20, 20, CV_8UC1);
  ring(cv::Rect(2, 2, 14, 14)).setTo(255);
  ring(cv::Rect(6, 6, 5, 5)).setTo(0);
  fillConvexHulls(ring, dst);
  EXPECT_TRUE(identical(dst, ring));

  cv::Mat zeros = cv::Mat::zeros(7, 9, CV_8UC1);
  // A destination of another size and content shows that it is resized and cleared even when there
  // is no blob to draw.
  cv::Mat old(3, 3, CV_8UC1, cv::Scalar(5));
  fillConvexHulls(zeros, old);
  EXPECT_TRUE(identical(old, zeros));
}

TEST(FillContourWithHoles, RingInBothModes) {
  const auto outer = denseSquare(5, 5, 30, 30);
  const std::vector<std::vector<cv::Point>> holes{denseSquare(11, 11, 23, 23)};
  const cv::Size size(40, 40);
  struct Case {
    bool dense;
    cv::Point offset;
    cv::Point shift;  // where the region moves
    int hole0, hole1;  // cleared square
  };
  // Dense mode leaves the hole's outline set and clears 12..22, while polygon mode clears the
  // outline too, 11..23. The offset is subtracted in dense mode and added in polygon mode, so (3,
  // 2) moves the region in opposite directions.
  const Case cases[] = {
      {true, {0, 0}, {0, 0}, 12, 22},   {false, {0, 0}, {0, 0}, 11, 23},
      {true, {3, 2}, {-3, -2}, 12, 22}, {false, {3, 2}, {3, 2}, 11, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dense ? "dense" : "polygon") + " offset " + std::to_string(c.offset.x));
    cv::Mat img = cv::Mat::zeros(size, CV_8UC1);
    fillContourWithHoles(img, outer, holes, c.offset, c.dense);
    EXPECT_TRUE(identical(img, filledSquares(size, c.shift, 5, 30, c.hole0, c.hole1)));
  }
}

TEST(FillContourWithHoles, DenseModeCreatesCanvasAroundContour) {
  const auto outer = denseSquare(5, 5, 30, 30);
  const std::vector<std::vector<cv::Point>> holes{denseSquare(11, 11, 23, 23)};
  // Both offsets must give the same 26 x 26 canvas (30 - 5 + 1): when the image is created from
  // the contour, the offset has no effect.
  for (cv::Point offset : {cv::Point(0, 0), cv::Point(-4, 9)}) {
    cv::Mat img;
    fillContourWithHoles(img, outer, holes, offset, true);
    // The canvas starts at (5, 5): the hole's interior 12..22 lands at 7..17.
    EXPECT_TRUE(identical(img, filledSquares(cv::Size(26, 26), cv::Point(-5, -5), 5, 30, 12, 22)));
  }
}

TEST(FillContourWithHoles, EmptyContoursDrawNothing) {
  const std::vector<std::vector<cv::Point>> holes{{}, denseSquare(2, 2, 4, 4)};
  ReportCapture reports;
  cv::Mat img = cv::Mat::zeros(10, 10, CV_8UC1);
  fillContourWithHoles(img, {}, holes, cv::Point(), false);
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_EQ(cv::countNonZero(img), 0);

  reports.clear();
  cv::Mat empty;
  fillContourWithHoles(empty, {}, holes, cv::Point(), true);
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_TRUE(empty.empty());

  // An empty hole is skipped; the others are drawn.
  reports.clear();
  fillContourWithHoles(img, denseSquare(0, 0, 9, 9), holes, cv::Point(), false);
  EXPECT_TRUE(reports.empty());
  // The outer square covers all 100 pixels and polygon mode clears the 3 x 3 hole with its
  // outline.
  EXPECT_EQ(cv::countNonZero(img), 100 - 9);
  fillContourWithHoles(img, denseSquare(0, 0, 9, 9), holes, cv::Point(), true);
  EXPECT_EQ(reports.count(), 1u);  // the dense fill reports the empty hole
  // The same image is drawn over: the outer fill sets the hole's outline again, and only its
  // single interior pixel (3, 3) is cleared.
  EXPECT_EQ(cv::countNonZero(img), 100 - 1);
}
