/*
 * Tests the drawing helpers by building the expected canvas with plain OpenCV calls or literal
 * bytes and comparing it with the helper's output pixel by pixel. The dense polygon fill comes
 * first, then enlarged view canvases, then peaks, marks, poses and outlines drawn on them, and
 * last the displays of point lists. A recurring rule is that pixel c of the source lands at c *
 * zoom + zoom / 2 on an enlarged canvas. ReportCapture separates silent clipping from refused
 * input, which must be reported while the canvas stays unharmed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cvdrawutils.h"
#include "cvutils.h"
#include "reportcapture.h"

namespace {

using Contour = std::vector<cv::Point>;

// Two empty images of equal size and type count as the same and return before cv::absdiff. The
// difference is viewed as one channel because cv::countNonZero takes no more.
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

// Values are given row by row. The iterator is not checked, so the list must hold at least rows *
// cols entries.
cv::Mat bytes(int rows, int cols, std::initializer_list<int> v) {
  cv::Mat m(rows, cols, CV_8UC1);
  auto it = v.begin();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<uchar>(r, c) = static_cast<uchar>(*it++);
  return m;
}

// The 3 x 3 ring, clockwise from the top-left corner.
const Contour kRing = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};

// A contour traced by OpenCV: the outer boundary of the largest blob.
Contour tracedOuter(const cv::Mat& mask) {
  // CHAIN_APPROX_NONE keeps each boundary pixel, so neighbouring points are one step apart, as the
  // dense drawing requires. Size here is the number of points, and the mask must contain a blob,
  // because the maximum of an empty list is dereferenced.
  std::vector<Contour> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  return *std::max_element(contours.begin(), contours.end(),
                           [](const Contour& a, const Contour& b) { return a.size() < b.size(); });
}

// ---------------------------------------------------------------------------
// Dense polygon fill

struct FillCase {
  const char* name;
  Contour poly;
  // Passed to the drawing call. The ring cases use (5, 5) to show that it does not shift the
  // drawing when the canvas is created by the call.
  cv::Point offset;
  cv::Mat expected;  // the canvas created around the contour (background 0, fill 1, contour 2)
};

TEST(DrawDensePolygon, CreatesTheCanvasAroundTheContour) {
  Contour ringClosed = kRing;
  ringClosed.push_back(kRing.front());
  const std::vector<FillCase> cases = {
      {"ring", kRing, {5, 5}, bytes(3, 3, {2, 2, 2, 2, 1, 2, 2, 2, 2})},
      {"ring with the first point repeated", ringClosed, {5, 5}, bytes(3, 3, {2, 2, 2, 2, 1, 2, 2, 2, 2})},
      {"one point", {{7, 4}}, {0, 0}, bytes(1, 1, {2})},
      {"two points", {{3, 3}, {4, 4}}, {0, 0}, bytes(2, 2, {2, 0, 0, 2})},
      // A top vertex (1, 0) between (0, 1) and (2, 1) opens and closes an
      // empty span; the lowest row shows only contour pixels.
      {"diamond", {{1, 0}, {2, 1}, {1, 2}, {0, 1}}, {0, 0}, bytes(3, 3, {0, 2, 0, 2, 1, 2, 0, 2, 0})},
      {"top vertex", {{1, 0}, {2, 1}, {1, 1}, {0, 1}}, {0, 0}, bytes(2, 3, {0, 2, 0, 2, 2, 2})},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    // Left empty on purpose: the call then creates a canvas of the contour's bounding box, with
    // the background value where neither fill nor contour falls.
    cv::Mat canvas;
    const cv::Point offset = c.offset;
    drawDensePolygon(canvas, c.poly, 0, 1, 2, offset);
    EXPECT_TRUE(sameMat(canvas, c.expected)) << canvas;
    EXPECT_EQ(offset, c.offset);
    EXPECT_TRUE(reports.empty());
  }
}

TEST(DrawDensePolygon, GivenCanvasIsAddressedThroughTheOffset) {
  cv::Mat canvas = cv::Mat::zeros(8, 8, CV_8UC1);
  Contour square;  // the 4 x 4 square with top-left (11, 24)
  // Each of the four loops stops one point before the corner where the next begins, giving 12
  // points without a repeat whose last and first are neighbours.
  for (int x = 11; x < 14; ++x) square.emplace_back(x, 24);
  for (int y = 24; y < 27; ++y) square.emplace_back(14, y);
  for (int x = 14; x > 11; --x) square.emplace_back(x, 27);
  for (int y = 27; y > 24; --y) square.emplace_back(11, y);
  // The offset is subtracted from each point, so (11, 24) lands on pixel (1, 4). The background
  // value 9 must not appear, since it is used only for a canvas the call creates.
  drawDensePolygon(canvas, square, 9, 1, 2, cv::Point(10, 20));
  cv::Mat expected = cv::Mat::zeros(8, 8, CV_8UC1);
  cv::rectangle(expected, cv::Point(1, 4), cv::Point(4, 7), 2, 1);
  expected(cv::Rect(2, 5, 2, 2)).setTo(1);
  EXPECT_TRUE(sameMat(canvas, expected)) << canvas;

  cv::Mat one = cv::Mat::zeros(8, 8, CV_8UC1);
  drawDenseContour(one, {{12, 25}}, 0, 7, cv::Point(10, 20));
  // Point (12, 25) minus the offset is x = 2, y = 5; at() takes the row first.
  EXPECT_EQ(one.at<uchar>(5, 2), 7);
  EXPECT_EQ(cv::countNonZero(one), 1);
}

TEST(DrawDensePolygon, HoleDrawnWithBackgroundFillKeepsItsBoundary) {
  cv::Mat canvas = cv::Mat::zeros(20, 20, CV_8UC1);
  cv::Mat outerMask = cv::Mat::zeros(20, 20, CV_8UC1);
  cv::rectangle(outerMask, cv::Point(2, 2), cv::Point(17, 17), 255, -1);
  cv::Mat holeMask = cv::Mat::zeros(20, 20, CV_8UC1);
  cv::rectangle(holeMask, cv::Point(6, 6), cv::Point(12, 12), 255, -1);
  // The outer blob has to be drawn first, because the hole is made by overwriting its fill with 0.
  // Drawn the other way round, the blob would fill the hole again.
  drawDensePolygon(canvas, tracedOuter(outerMask), 0, 255, 255, cv::Point());
  drawDensePolygon(canvas, tracedOuter(holeMask), 0, 0, 255, cv::Point());
  cv::Mat expected = outerMask.clone();
  // The hole outline runs from 6 to 12 and keeps 255, so only the 5 x 5 pixels from 7 to 11 inside
  // it are cleared.
  expected(cv::Rect(7, 7, 5, 5)).setTo(0);
  EXPECT_TRUE(sameMat(canvas, expected));
}

// Tracing a random mask and refilling outer contours with 255 and holes with
// 0 gives the mask back exactly.
TEST(DrawDensePolygon, RefillOfTracedMaskIsExact) {
  for (uint64 seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    cv::Mat noise(120, 160, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    // Blurring joins the noise into blobs of several pixels; unblurred, the mask would be mostly
    // single specks with little to fill.
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.5);
    cv::Mat mask;
    cv::threshold(noise, mask, 128, 255, cv::THRESH_BINARY);  // blobs with holes, touching the borders

    std::vector<Contour> contours;
    std::vector<cv::Vec4i> hierarchy;
    // RETR_CCOMP gives two levels: outer contours on top and their holes as children. OpenCV
    // traces a hole along the surrounding blob's pixels, which is why holes are later drawn with
    // fill 0 but contour 255.
    cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);
    // Guards against a mask too simple to prove anything.
    ASSERT_GT(contours.size(), 10u);
    // Outer contours by descending bounding area, each followed by its holes,
    // so that an island inside a hole is drawn after the hole.
    std::vector<int> outers;
    // Entry 3 of the hierarchy is the parent; a negative one marks an outer contour.
    for (int i = 0; i < static_cast<int>(contours.size()); ++i)
      if (hierarchy[i][3] < 0) outers.push_back(i);
    // An island lies inside the bounding box of the blob around it, so its own box is smaller and
    // it sorts later. Drawn earlier, it would be erased by the fill of the hole it lies in.
    std::sort(outers.begin(), outers.end(), [&](int a, int b) {
      return cv::boundingRect(contours[a]).area() > cv::boundingRect(contours[b]).area();
    });
    int holes = 0;
    cv::Mat canvas = cv::Mat::zeros(mask.size(), CV_8UC1);
    ReportCapture reports;
    for (int o : outers) {
      drawDensePolygon(canvas, contours[o], 0, 255, 255, cv::Point());
      // Entry 2 of the hierarchy is the first child and entry 0 the next sibling, so this walks
      // the holes of one outer contour until the index turns negative.
      for (int h = hierarchy[o][2]; h >= 0; h = hierarchy[h][0], ++holes)
        drawDensePolygon(canvas, contours[h], 0, 0, 255, cv::Point());
    }
    // Without a hole in the mask, the exact match below would say nothing about the drawing with
    // fill 0.
    EXPECT_GT(holes, 0);
    EXPECT_TRUE(reports.empty());
    cv::Mat diff;
    cv::absdiff(canvas, mask, diff);
    EXPECT_EQ(cv::countNonZero(diff), 0);
  }
}

TEST(DrawDensePolygon, RefusedInputLeavesTheCanvasAlone) {
  ReportCapture reports;
  cv::Mat canvas;
  // Each step is one pixel, but the last point (2, 1) is two columns from the first, so the
  // outline does not close.
  drawDensePolygon(canvas, {{0, 0}, {1, 0}, {2, 0}, {2, 1}}, 0, 1, 2, cv::Point());  // ends two apart
  EXPECT_TRUE(canvas.empty());
  EXPECT_TRUE(reports.contains("not closed polygon, or not dense"));

  reports.clear();
  drawDensePolygon(canvas, {}, 0, 1, 2, cv::Point());
  drawDenseContour(canvas, {}, 0, 2, cv::Point());
  EXPECT_TRUE(canvas.empty());
  EXPECT_EQ(reports.count(), 2u);
  EXPECT_TRUE(reports.contains("!poly.empty()"));

  // A canvas that is not 8-bit single-channel is reported and not written.
  for (int type : {CV_8UC3, CV_16UC1, CV_32FC1}) {
    SCOPED_TRACE(type);
    // Cleared for each type, so that the count of two below covers just this pass's two calls.
    reports.clear();
    cv::Mat other = cv::Mat::zeros(4, 4, type);
    drawDensePolygon(other, kRing, 0, 1, 2, cv::Point());
    drawDenseContour(other, kRing, 0, 2, cv::Point());
    EXPECT_EQ(cv::countNonZero(other.reshape(1)), 0);
    EXPECT_EQ(reports.count(), 2u);
    EXPECT_TRUE(reports.contains("canvas.depth() == CV_8U && canvas.channels() == 1"));
  }
}

// On a given canvas the contour may reach outside: the result is the part of
// the drawing on a canvas large enough to hold it all.
TEST(DrawDensePolygon, ContourBeyondAGivenCanvasIsClipped) {
  // A disc with a bar sticking out above and below gives an outline with inward corners, so
  // clipping meets more than a convex shape.
  cv::Mat blob = cv::Mat::zeros(60, 60, CV_8UC1);
  cv::circle(blob, cv::Point(30, 30), 22, 255, -1);
  cv::rectangle(blob, cv::Point(25, 4), cv::Point(34, 56), 255, -1);
  const Contour poly = tracedOuter(blob);
  cv::Mat full = cv::Mat::zeros(60, 60, CV_8UC1);
  drawDensePolygon(full, poly, 0, 100, 200, cv::Point());
  drawDenseContour(full, poly, 0, 200, cv::Point());

  // The first window lies wholly inside the blob: no contour point falls in it, yet all of it must
  // be filled. The last lies beyond the 60 x 60 drawing and must stay zero.
  const cv::Rect windows[] = {{20, 20, 20, 20}, {0, 0, 15, 15}, {45, 10, 15, 40}, {10, 50, 40, 10}, {100, 100, 5, 5}};
  for (const cv::Rect& w : windows) {
    SCOPED_TRACE(w);
    ReportCapture reports;
    cv::Mat canvas = cv::Mat::zeros(w.size(), CV_8UC1);
    drawDensePolygon(canvas, poly, 0, 100, 200, w.tl());
    cv::Mat expected = cv::Mat::zeros(w.size(), CV_8UC1);
    const cv::Rect inside = w & cv::Rect(0, 0, 60, 60);
    // Only the part of the window that overlaps the full drawing is copied; the rest of expected
    // keeps its zeros.
    if (!inside.empty()) full(inside).copyTo(expected(inside - w.tl()));
    EXPECT_TRUE(sameMat(canvas, expected));
    EXPECT_TRUE(reports.empty());
  }
  // Offsets at the ends of the int range do not overflow.
  cv::Mat canvas = cv::Mat::zeros(5, 5, CV_8UC1);
  // Subtracting INT_MIN from a coordinate does not fit an int, so the shift has to be computed in
  // a wider type or ruled out beforehand.
  drawDensePolygon(canvas, poly, 0, 100, 200, cv::Point(INT_MIN, INT_MAX));
  drawDensePolygon(canvas, poly, 0, 100, 200, cv::Point(INT_MAX, INT_MIN));
  EXPECT_EQ(cv::countNonZero(canvas), 0);
}

TEST(MakePolygonCanvas, SmallestCanvasAndItsOrigin) {
  cv::Point offset(-1, -1);
  // x runs from -2 to 5 and y from 7 to 9, both ends included, so the canvas is 8 wide and 3 high
  // with its origin at (-2, 7).
  const cv::Mat canvas = makePolygonCanvas({{3, 7}, {-2, 9}, {5, 8}}, 42, offset);
  EXPECT_EQ(canvas.size(), cv::Size(8, 3));
  EXPECT_EQ(canvas.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(canvas != 42), 0);
  EXPECT_EQ(offset, cv::Point(-2, 7));

  // With no points there is no origin to report, so the offset keeps the value from the call
  // above.
  EXPECT_TRUE(makePolygonCanvas({}, 1, offset).empty());
  EXPECT_EQ(offset, cv::Point(-2, 7));

  ReportCapture reports;  // a span beyond the int range
  // From INT_MIN to INT_MAX there are 2^32 columns, more than an int can count.
  EXPECT_TRUE(makePolygonCanvas({{INT_MIN, 0}, {INT_MAX, 0}}, 1, offset).empty());
  EXPECT_FALSE(reports.empty());
  EXPECT_EQ(offset, cv::Point(-2, 7));
}

// ---------------------------------------------------------------------------
// View canvases

TEST(MakeViewCanvas, NearestNeighbourEnlargementInThreeChannels) {
  const cv::Mat img = bytes(2, 2, {10, 20, 30, 40});
  cv::Mat grey6;
  cv::resize(img, grey6, cv::Size(6, 6), 0, 0, cv::INTER_NEAREST);
  const cv::Mat planes[] = {grey6, grey6, grey6};
  cv::Mat expected;
  cv::merge(planes, 3, expected);
  EXPECT_TRUE(sameMat(makeViewCanvas(img, 3.f), expected));
  // Row 5 and column 2 divided by 3 give source row 1 and column 0, which holds 30.
  EXPECT_EQ(makeViewCanvas(img, 3.f).at<cv::Vec3b>(5, 2), cv::Vec3b(30, 30, 30));

  const cv::Mat copy = makeViewCanvas(img, 1.f);
  const cv::Mat planes1[] = {img, img, img};
  cv::merge(planes1, 3, expected);
  EXPECT_TRUE(sameMat(copy, expected));

  // Other depths and channel counts: three channels from one, others as they are.
  const cv::Mat wide = (cv::Mat_<double>(1, 2) << 0.25, 7.5);
  const cv::Mat w = makeViewCanvas(wide, 2.f);
  // The depth is kept and only the channel count changes. The 1 x 2 source doubles to 4 wide and 2
  // high, and column 3 comes from source column 1.
  ASSERT_EQ(w.type(), CV_64FC3);
  EXPECT_EQ(w.size(), cv::Size(4, 2));
  EXPECT_EQ(w.at<cv::Vec3d>(1, 3), cv::Vec3d(7.5, 7.5, 7.5));
  const cv::Mat colour(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_TRUE(sameMat(makeViewCanvas(colour, 1.f), colour));
  EXPECT_NE(makeViewCanvas(colour, 1.f).data, colour.data);  // a deep copy
}

TEST(MakeGreyViewCanvas, StretchesByTheInputRange) {
  cv::Mat ramp(1, 101, CV_8UC1);
  // Values run from 50 to 150, so the stretch subtracts 50 and multiplies by 2.55.
  for (int i = 0; i <= 100; ++i) ramp.at<uchar>(0, i) = static_cast<uchar>(50 + i);
  const cv::Mat r = makeGreyViewCanvas(ramp, 1.f);
  ASSERT_EQ(r.type(), CV_8UC1);
  EXPECT_EQ(r.at<uchar>(0, 0), 0);
  EXPECT_EQ(r.at<uchar>(0, 100), 255);
  EXPECT_EQ(r.at<uchar>(0, 50), 127);  // 50 * (255 / 100.) is just below 127.5

  const cv::Mat mask = bytes(1, 3, {0, 1, 1});
  EXPECT_TRUE(sameMat(makeGreyViewCanvas(mask, 1.f), bytes(1, 3, {0, 255, 255})));

  // When the largest value is not above 1, the image is taken as ranging from 0 to 1: 0.5 becomes
  // 127.5, where a stretch from its own minimum would give 0.
  const cv::Mat unit = (cv::Mat_<float>(1, 2) << 0.5f, 1.f);
  const cv::Mat u = makeGreyViewCanvas(unit, 2.f);
  ASSERT_EQ(u.type(), CV_32FC1);
  EXPECT_EQ(u.size(), cv::Size(4, 2));
  EXPECT_FLOAT_EQ(u.at<float>(1, 0), 127.5f);
  EXPECT_FLOAT_EQ(u.at<float>(0, 3), 255.f);

  // Colour input is made grey; its range is that of all its channels.
  const cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat colourRange = colour.clone();
  // This pixel widens the range to 0..200 although its grey value is only about 60. Grey 100 then
  // gives 100 * 255 / 200 = 127.5, rounded to 128; a range taken after the grey conversion would
  // make it 255.
  colourRange.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 200);
  const cv::Mat c = makeGreyViewCanvas(colourRange, 1.f);
  ASSERT_EQ(c.type(), CV_8UC1);
  EXPECT_EQ(c.at<uchar>(1, 1), 128);  // grey 100 of the range 0..200

  // A constant image above 1 has no contrast: all zero, no report.
  ReportCapture reports;
  // Maximum equals minimum here, so a stretch would divide by zero. The result still has the
  // enlarged size and the input's type.
  const cv::Mat flat(3, 4, CV_16UC1, cv::Scalar(700));
  const cv::Mat f = makeGreyViewCanvas(flat, 2.f);
  EXPECT_EQ(f.size(), cv::Size(8, 6));
  EXPECT_EQ(f.type(), CV_16UC1);
  EXPECT_EQ(cv::countNonZero(f), 0);
  EXPECT_TRUE(reports.empty());
}

TEST(MakeViewCanvas, UnusableZoomOrImageGivesAnEmptyCanvas) {
  const cv::Mat img = bytes(2, 2, {10, 20, 30, 40});
  // NaN makes each ordered comparison false, so a check for zoom <= 0 alone would let it pass;
  // infinity needs a check of its own as well.
  const float bad[] = {0.f, -1.f, -0.f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (float zoom : bad) {
    SCOPED_TRACE(zoom);
    ReportCapture reports;
    EXPECT_TRUE(makeViewCanvas(img, zoom).empty());
    EXPECT_TRUE(makeGreyViewCanvas(img, zoom).empty());
    EXPECT_TRUE(drawPeaksOnImage(img, {cv::Vec4f(1, 1, 5, 0)}, true, zoom, cv::Scalar(1), cv::Scalar(2)).empty());
    // Each of the three calls reports once, so drawPeaksOnImage must stop at the unusable canvas
    // and not add reports of its own.
    EXPECT_EQ(reports.count(), 3u);
  }
  ReportCapture reports;
  EXPECT_TRUE(makeViewCanvas(cv::Mat(), 2.f).empty());
  EXPECT_TRUE(makeGreyViewCanvas(cv::Mat(), 1.f).empty());
  EXPECT_TRUE(drawPointMarks(cv::Mat(), {{0, 0}}, 9, 0, 0).empty());
  EXPECT_TRUE(drawPointKeypoints(cv::Mat(), {{0, 0}}).empty());
  EXPECT_EQ(reports.count(), 4u);
  // A depth the grey conversion does not take is refused the same way.
  reports.clear();
  EXPECT_TRUE(makeGreyViewCanvas(cv::Mat(2, 2, CV_32SC3, cv::Scalar::all(5)), 1.f).empty());
  EXPECT_EQ(reports.count(), 1u);
}

TEST(RandomColor, OpaqueBytes) {
  for (int i = 0; i < 20; ++i) {
    // The colour differs from call to call, so only its range is tested: whole numbers that fit a
    // byte.
    const cv::Scalar c = randomColor();
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(c[k], 0);
      EXPECT_LE(c[k], 255);
      EXPECT_EQ(c[k], std::floor(c[k]));
    }
    // The fourth value keeps even a random black apart from the all-zero scalar, which the peak
    // drawing takes as a request for a random colour.
    EXPECT_EQ(c[3], 255);
  }
}

// ---------------------------------------------------------------------------
// Peaks

// Distinct colours of the non-black pixels of a three-channel canvas.
std::set<std::vector<int>> coloursOf(const cv::Mat& canvas) {
  // The set drops repeats, so its size is the number of distinct colours. Black counts as
  // background, so a mark that happens to be black is not seen.
  std::set<std::vector<int>> out;
  for (int r = 0; r < canvas.rows; ++r)
    for (int c = 0; c < canvas.cols; ++c) {
      const cv::Vec3b v = canvas.at<cv::Vec3b>(r, c);
      if (v != cv::Vec3b(0, 0, 0)) out.insert({v[0], v[1], v[2]});
    }
  return out;
}

// Counts a pixel once however many of its channels are set, which a plain count over the reshaped
// canvas would not do.
int pixelsSet(const cv::Mat& canvas) {
  std::vector<cv::Mat> planes;
  cv::split(canvas, planes);
  cv::Mat any = cv::Mat::zeros(canvas.size(), CV_8UC1);
  for (const cv::Mat& p : planes) any |= (p != 0);
  return cv::countNonZero(any);
}

struct MarkCase {
  float zoom;
  cv::Point at;  // the peak (2, 3) on the enlarged canvas
  int thickness;
  cv::Point from, to;  // the ends of the mark of direction 0, truncated
};

TEST(DrawPeaks, PositionThicknessAndLengthFollowTheZoom) {
  // zoom 1: length 3, (2.5, 3.5) rounds to even (2, 4), and cos of the float
  // 90 degrees (-4e-8) takes one end just below x = 2; zoom 4: length 12,
  // thickness 2; zoom 10: length 15, thickness 3.
  const MarkCase cases[] = {{1.f, {2, 4}, 1, {2, 2}, {1, 5}},
                            {4.f, {10, 14}, 2, {10, 8}, {10, 20}},
                            {10.f, {25, 35}, 3, {25, 27}, {25, 42}}};
  // Fixed colours in separate channels let the dot be told from the line.
  const cv::Scalar dot(0, 0, 255), line(0, 255, 0);
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.zoom);
    cv::Mat canvas = cv::Mat::zeros(60, 60, CV_8UC3);
    drawPeaks(canvas, {cv::Vec4f(2, 3, 50, 0)}, false, c.zoom, dot, line);
    // Without marks a peak is a single pixel at each zoom; only its position scales.
    EXPECT_EQ(pixelsSet(canvas), 1);
    EXPECT_EQ(canvas.at<cv::Vec3b>(c.at), cv::Vec3b(0, 0, 255));

    cv::Mat marked = cv::Mat::zeros(60, 60, CV_8UC3);
    drawPeaks(marked, {cv::Vec4f(2, 3, 50, 0)}, true, c.zoom, dot, line);
    cv::Mat expected = cv::Mat::zeros(60, 60, CV_8UC3);
    // At zoom 4 the length 12 reaches 6 to each side of y = 14, from 8 to 20. At zoom 10 the
    // length 15 gives 27.5 and 42.5, truncated to 27 and 42.
    cv::line(expected, c.from, c.to, line, c.thickness, cv::LINE_AA);
    // The dot goes on after the line; in the other order the line would hide it.
    expected.at<cv::Vec3b>(c.at) = cv::Vec3b(0, 0, 255);
    EXPECT_TRUE(sameMat(marked, expected));
  }
}

TEST(DrawPeaks, OneRandomColourPerCall) {
  std::vector<cv::Vec4f> peaks;
  // The peaks form a grid of 10 columns and 3 rows, 3 pixels apart, so that no two fall on the
  // same pixel after rounding.
  for (int i = 0; i < 30; ++i) peaks.emplace_back(static_cast<float>(i % 10) * 3, static_cast<float>(i / 10) * 3, 9, 0);
  cv::Mat canvas = cv::Mat::zeros(40, 40, CV_8UC3);
  // All-zero scalars request random colours, chosen once for the call and not for each peak.
  drawPeaks(canvas, peaks, false, 1.f, cv::Scalar(0, 0, 0, 0), cv::Scalar(0, 0, 0, 0));
  int drawn = 0;
  for (const cv::Vec4f& p : peaks)
    drawn += canvas.at<cv::Vec3b>(cvRound(p[1] + 0.5f), cvRound(p[0] + 0.5f)) != cv::Vec3b(0, 0, 0);
  EXPECT_GE(drawn, 29);  // a random colour may be black, but not for both draws of a pixel
  EXPECT_EQ(coloursOf(canvas).size(), 1u);

  // With marks: one line colour and one dot colour for all peaks.
  cv::Mat marked = cv::Mat::zeros(200, 200, CV_8UC3);
  drawPeaks(marked, peaks, true, 6.f, cv::Scalar(0, 0, 0, 0), cv::Scalar(0, 0, 0, 0));
  std::set<std::vector<int>> dots;
  for (const cv::Vec4f& p : peaks) {
    // At zoom 6 a peak sits at c * 6 + 3, a whole number, so no rounding is involved. The largest
    // x is 27 * 6 + 3 = 165, inside the 200 pixels. Only the dots are read here, since
    // neighbouring marks may cross.
    const cv::Vec3b v = marked.at<cv::Vec3b>(cvRound(p[1] * 6 + 3.0), cvRound(p[0] * 6 + 3.0));
    dots.insert({v[0], v[1], v[2]});
  }
  EXPECT_EQ(dots.size(), 1u);
}

TEST(DrawPeaks, TransformedPeaksMoveByThePose) {
  // Centre (5, 5) lands on (20, 20); angle 90 turns +x towards +y; scale 2.
  // The peak (6, 5) lands on (20, 22) and its direction 0 becomes 90, so the
  // mark runs horizontally.
  const cv::Scalar dot(255, 0, 0), line(0, 255, 0);
  cv::Mat canvas = cv::Mat::zeros(200, 200, CV_8UC3);
  drawTransformedPeaks(canvas, {cv::Vec4f(6, 5, 9, 0)}, cv::Point2f(5, 5), 20, 20, 90, 2, true, 4.f, dot, line);
  cv::Mat expected = cv::Mat::zeros(200, 200, CV_8UC3);
  const cv::Point at(82, 90);  // (20, 22) * 4 + 2
  // The length is 12 at zoom 4, so the mark reaches 6 pixels to each side of x = 82.
  cv::line(expected, cv::Point(at.x + 6, at.y), cv::Point(at.x - 6, at.y), line, 2, cv::LINE_AA);
  expected.at<cv::Vec3b>(at) = cv::Vec3b(255, 0, 0);
  EXPECT_TRUE(sameMat(canvas, expected));

  // The image form enlarges the image first.
  const cv::Mat img = cv::Mat::zeros(40, 40, CV_8UC1);
  const cv::Mat onImage =
      drawPeaksOnImage(img, {cv::Vec4f(6, 5, 9, 0)}, cv::Point2f(5, 5), 20, 20, 90, 2, true, 4.f, dot, line);
  // The 40 x 40 image at zoom 4 is only 160 x 160, so the comparison is cut to that part; the
  // mark, from x = 76 to 88 at y = 90, lies well inside it.
  EXPECT_TRUE(sameMat(onImage(cv::Rect(0, 0, 160, 160)), expected(cv::Rect(0, 0, 160, 160))));
  const cv::Mat dots = drawPeaksOnImage(img, {cv::Vec4f(2, 3, 9, 0)}, false, 4.f, dot, line);
  EXPECT_EQ(dots.size(), cv::Size(160, 160));
  // The peak (2, 3) gives x = 10 and y = 14, and at() takes the row first.
  EXPECT_EQ(dots.at<cv::Vec3b>(14, 10), cv::Vec3b(255, 0, 0));
}

TEST(DrawDirectionMark, RunsAcrossTheGradient) {
  const cv::Scalar line(255), dot(100);
  cv::Mat canvas = cv::Mat::zeros(30, 30, CV_8UC1);
  drawDirectionMark(canvas, cv::Point(15, 15), 0.f, line, dot, 10, 1);  // gradient along +x: vertical mark
  cv::Mat expected = cv::Mat::zeros(30, 30, CV_8UC1);
  // Length 10 means 5 pixels to each side of the centre.
  cv::line(expected, cv::Point(15, 10), cv::Point(15, 20), line, 1, cv::LINE_AA);
  expected.at<uchar>(15, 15) = 100;
  EXPECT_TRUE(sameMat(canvas, expected));

  ReportCapture reports;  // a thickness cv::line refuses: only the dot
  cv::Mat refused = cv::Mat::zeros(30, 30, CV_8UC1);
  // The refused line is reported once rather than thrown to the caller, and the dot is still
  // drawn.
  drawDirectionMark(refused, cv::Point(15, 15), 0.f, line, dot, 10, 0);
  EXPECT_EQ(cv::countNonZero(refused), 1);
  EXPECT_EQ(refused.at<uchar>(15, 15), 100);
  EXPECT_EQ(reports.count(), 1u);
}

// ---------------------------------------------------------------------------
// Marks, poses and outlines

TEST(DrawSquareMark, CoversSizeBySizeAroundThePoint) {
  struct Case {
    float x, y;
    int size;
    float zoom;  // 0: the plain form
    cv::Rect covered;
  };
  // An even size has one more pixel before the point than after it: size 4 at 10 covers 8 to 11.
  // Coordinates are rounded first, so 10.4 and 6.6 become 10 and 7. With zoom 2 the point 3 moves
  // to 3 * 2 + 1 = 7, but the size stays in canvas pixels.
  const Case cases[] = {
      {10, 10, 4, 0, {8, 8, 4, 4}},  {10, 10, 1, 0, {10, 10, 1, 1}}, {10.4f, 6.6f, 3, 0, {9, 6, 3, 3}},
      {3, 3, 1, 2.f, {7, 7, 1, 1}},  {3, 3, 4, 2.f, {5, 5, 4, 4}},   {10, 10, 0, 0, {0, 0, 0, 0}},
      {10, 10, -3, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    cv::Mat img = cv::Mat::zeros(20, 20, CV_8UC1);
    if (c.zoom == 0)
      drawSquareMark(img, c.x, c.y, cv::Scalar(9), c.size);
    else
      drawSquareMark(img, c.x, c.y, cv::Scalar(9), c.zoom, c.size);
    cv::Mat expected = cv::Mat::zeros(20, 20, CV_8UC1);
    // For sizes 0 and -3 this rectangle is empty, so setTo changes nothing and the image must stay
    // blank.
    expected(c.covered).setTo(9);
    EXPECT_TRUE(sameMat(img, expected)) << img;
  }
}

TEST(DrawPose, TemplateRectanglePlacedByThePose) {
  cv::Mat img = cv::Mat::zeros(120, 200, CV_8UC1);
  // The pose holds x, y, angle in degrees and scale, in that order.
  drawPose(img, cv::Size(40, 20), cv::Vec4f(100, 50, 0, 2), cv::Scalar(255));
  // The 80 x 40 rectangle centred on (100, 50), its centre and a 30-pixel
  // tick to the right.
  cv::Mat expected = cv::Mat::zeros(120, 200, CV_8UC1);
  cv::rectangle(expected, cv::Point(60, 30), cv::Point(140, 70), 255, 1);
  cv::line(expected, cv::Point(100, 50), cv::Point(130, 50), 255, 1);
  EXPECT_TRUE(sameMat(img, expected));

  // Turned by 90 degrees the tick points down.
  cv::Mat turned = cv::Mat::zeros(120, 200, CV_8UC1);
  drawPose(turned, cv::Size(40, 20), cv::Vec4f(100, 50, 90, 1), cv::Scalar(255));
  cv::Mat expectedTurned = cv::Mat::zeros(120, 200, CV_8UC1);
  // Turned by 90 degrees, the 40 x 20 template is 20 wide and 40 high around (100, 50). The tick
  // is 30 pixels long here at scale 1 and above at scale 2, so it does not follow the scale.
  cv::rectangle(expectedTurned, cv::Point(90, 30), cv::Point(110, 70), 255, 1);
  cv::line(expectedTurned, cv::Point(100, 50), cv::Point(100, 80), 255, 1);
  EXPECT_TRUE(sameMat(turned, expectedTurned));
}

TEST(DrawPolygon, OutlinesAndSegments) {
  const cv::Scalar white(255);
  cv::Mat expected = cv::Mat::zeros(30, 30, CV_8UC1);
  const std::vector<cv::Point> tri = {{3, 3}, {24, 8}, {10, 26}};
  cv::polylines(expected, std::vector<std::vector<cv::Point>>{tri}, true, white, 1, cv::LINE_8);

  cv::Mat img = cv::Mat::zeros(30, 30, CV_8UC1);
  drawPolygon(img, tri, white);
  EXPECT_TRUE(sameMat(img, expected));
  cv::Mat fromFloat = cv::Mat::zeros(30, 30, CV_8UC1);
  // Each coordinate is rounded to the nearest pixel, which brings these points back to the integer
  // triangle: (3.4, 2.6) becomes (3, 3) and (9.7, 26.4) becomes (10, 26).
  drawPolygon(fromFloat, std::vector<cv::Point2f>{{3.4f, 2.6f}, {24.5f, 8.2f}, {9.7f, 26.4f}}, white);
  EXPECT_TRUE(sameMat(fromFloat, expected));  // 24.5 rounds to even
  cv::Mat closed = cv::Mat::zeros(30, 30, CV_8UC1);
  drawClosedPolyline(closed, {{3.4f, 2.6f}, {24.5f, 8.2f}, {9.7f, 26.4f}}, white);
  EXPECT_TRUE(sameMat(closed, expected));

  // Two points: one segment; one point or none: nothing.
  cv::Mat seg = cv::Mat::zeros(30, 30, CV_8UC1), segExpected = cv::Mat::zeros(30, 30, CV_8UC1);
  // Closing a two-point outline would only retrace the same segment, so a single line is the
  // expected result.
  drawPolygon(seg, std::vector<cv::Point>{{2, 2}, {20, 9}}, white);
  cv::line(segExpected, cv::Point(2, 2), cv::Point(20, 9), white, 1, cv::LINE_8);
  EXPECT_TRUE(sameMat(seg, segExpected));
  cv::Mat none = cv::Mat::zeros(30, 30, CV_8UC1);
  drawPolygon(none, std::vector<cv::Point>{{2, 2}}, white);
  drawPolygon(none, std::vector<cv::Point2f>{{2, 2}}, white);
  drawClosedPolyline(none, {}, white);
  EXPECT_EQ(cv::countNonZero(none), 0);
}

TEST(DrawLineSegment, RoundedAndZoomedEnds) {
  const cv::Scalar white(255);
  cv::Mat img = cv::Mat::zeros(40, 40, CV_8UC1), expected = cv::Mat::zeros(40, 40, CV_8UC1);
  // 1.4 and 2.6 round to 1 and 3, while 30.5 is a tie and goes to the even 30.
  drawLineSegment(img, cv::Vec4f(1.4f, 2.6f, 30.5f, 20.f), white);
  cv::line(expected, cv::Point(1, 3), cv::Point(30, 20), white, 1, cv::LINE_8);
  EXPECT_TRUE(sameMat(img, expected));

  // Both canvases are reused, so the first segment has to be cleared from each.
  img.setTo(0);
  expected.setTo(0);
  drawLineSegment(img, cv::Vec4f(1, 2, 8, 3), white, 4.f);  // c * 4 + 2
  // The ends are 1 * 4 + 2 = 6, 2 * 4 + 2 = 10 and 8 * 4 + 2 = 34, 3 * 4 + 2 = 14. The thickness
  // stays 1 and does not grow with the zoom.
  cv::line(expected, cv::Point(6, 10), cv::Point(34, 14), white, 1, cv::LINE_8);
  EXPECT_TRUE(sameMat(img, expected));
}

// ---------------------------------------------------------------------------
// Debug displays of point lists

TEST(DrawPointMarks, BarsAndPixelsOnTheGreyCanvas) {
  const cv::Mat img = cv::Mat::zeros(30, 40, CV_8UC1);
  const cv::Mat bars = drawPointMarks(img, {{20, 10}}, 125, 10, 0);
  cv::Mat expected = cv::Mat::zeros(30, 40, CV_8UC1);
  expected(cv::Rect(10, 10, 21, 1)).setTo(125);  // a 21-pixel horizontal bar
  EXPECT_TRUE(sameMat(bars, expected));

  const cv::Mat boxes = drawPointMarks(img, {{20, 10}}, 77, 2, 3);
  expected.setTo(0);
  // The last two arguments reach 2 columns and 3 rows to each side of (20, 10), giving a 5 x 7 box
  // from (18, 7), of which only the outline is drawn.
  cv::rectangle(expected, cv::Rect(18, 7, 5, 7), 77, 1);
  EXPECT_TRUE(sameMat(boxes, expected));

  // Single pixels, written in the canvas's own depth; points outside skipped.
  ReportCapture reports;
  // On the 40 x 30 canvas x = 40 and y = 30 are the first positions outside and (39, 29) is the
  // last pixel inside, so an off-by-one in the bounds test would show.
  const std::vector<cv::Point> pts = {{3, 4}, {-1, 0}, {40, 5}, {0, 30}, {INT_MIN, INT_MAX}, {39, 29}};
  const cv::Mat pix = drawPointMarks(img, pts, 200, 0, 0);
  expected.setTo(0);
  expected.at<uchar>(4, 3) = 200;
  expected.at<uchar>(29, 39) = 200;
  EXPECT_TRUE(sameMat(pix, expected));

  // 300 does not fit a byte; it survives because the mark is written as a float. The image itself
  // becomes 0.5 * 255 = 127.5.
  const cv::Mat floats = drawPointMarks(cv::Mat(30, 40, CV_32FC1, cv::Scalar(0.5f)), pts, 300, 0, 0);
  ASSERT_EQ(floats.type(), CV_32FC1);
  EXPECT_EQ(floats.at<float>(4, 3), 300.f);
  EXPECT_EQ(floats.at<float>(29, 39), 300.f);
  EXPECT_EQ(floats.at<float>(4, 4), 127.5f);
  // The same for 16 bits: 1000 is stored whole, and the constant image of 1 is scaled to 255.
  const cv::Mat shorts = drawPointMarks(cv::Mat(30, 40, CV_16UC1, cv::Scalar(1)), pts, 1000, 0, 0);
  ASSERT_EQ(shorts.type(), CV_16UC1);
  EXPECT_EQ(shorts.at<ushort>(4, 3), 1000);
  EXPECT_EQ(shorts.at<ushort>(0, 0), 255);
  // Points outside the canvas are skipped silently; they do not count as bad input.
  EXPECT_TRUE(reports.empty());
}

TEST(DrawPointKeypoints, ColourCanvasWithThePoints) {
  cv::Mat img(30, 40, CV_8UC1, cv::Scalar(0));
  img.at<uchar>(0, 0) = 200;
  const cv::Mat out = drawPointKeypoints(img, {{10, 10}, {30, 20}});
  ASSERT_EQ(out.type(), CV_8UC3);
  EXPECT_EQ(out.size(), img.size());
  // 200 is the largest value in the image, so the stretch takes it to 255 before the keypoints are
  // drawn.
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));  // stretched grey underneath

  ReportCapture reports;  // the keypoint drawing takes only 8-bit canvases
  const cv::Mat f = drawPointKeypoints(cv::Mat(30, 40, CV_32FC1, cv::Scalar(0.5f)), {{10, 10}});
  // When the keypoints cannot be drawn, the grey canvas comes back without them, still one-channel
  // float, and the failure is reported once.
  EXPECT_EQ(f.type(), CV_32FC1);
  EXPECT_EQ(reports.count(), 1u);
}

// Drawing on an empty canvas, far outside one or from NaN coordinates.
TEST(Drawing, OutOfCanvasInputIsHarmless) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Beyond the largest int, 2147483647, so a plain conversion to int has no defined result.
  const float big = 3e9f;
  cv::Mat empty;
  cv::Mat small = cv::Mat::zeros(10, 10, CV_8UC3);
  // Each helper runs on a canvas without pixels and on one far smaller than the coordinates. The
  // values are chosen so that position, size, thickness, angle and zoom each go out of range
  // somewhere.
  for (cv::Mat* canvas : {&empty, &small}) {
    drawPeaks(*canvas, {cv::Vec4f(nan, 2, 1, nan), cv::Vec4f(big, -big, 1, big), cv::Vec4f(1, 1, 1, 0)}, true, 2.f,
              zeroScalar, zeroScalar);
    drawPeaks(*canvas, {cv::Vec4f(1, 1, 1, 0)}, true, nan, zeroScalar, zeroScalar);
    drawTransformedPeaks(*canvas, {cv::Vec4f(1, 1, 1, 0)}, cv::Point2f(0, 0), big, nan, nan, big, true, 1.f,
                         cv::Scalar(1), cv::Scalar(2));
    // A size of INT_MAX overflows as soon as it is added to a coordinate in int.
    drawSquareMark(*canvas, big, -big, cv::Scalar(9), INT_MAX);
    drawSquareMark(*canvas, nan, nan, cv::Scalar(9), 3.f, 5);
    drawPose(*canvas, cv::Size(40, 20), cv::Vec4f(nan, big, nan, big), cv::Scalar(9));
    drawRotatedRect(*canvas, cv::RotatedRect(cv::Point2f(big, big), cv::Size2f(5, 5), 30), cv::Scalar(9), INT_MAX);
    drawPolygon(*canvas, std::vector<cv::Point2f>{{nan, 0}, {big, big}, {-big, 0}}, cv::Scalar(9));
    drawLineSegment(*canvas, cv::Vec4f(nan, big, -big, nan), cv::Scalar(9), big);
    drawDirectionMark(*canvas, cv::Point(INT_MAX, INT_MIN), nan, cv::Scalar(9), cv::Scalar(9), INT_MAX, 3);
  }
  // NaN coordinates become far-away integers whose lines may cross the canvas;
  // what matters is that nothing throws and nothing is written outside it.
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(small.size(), cv::Size(10, 10));
  EXPECT_EQ(small.type(), CV_8UC3);
}

}  // namespace
