// Dense polygon fill of traced contours.
#include "mrcore.h"

#include "cvdrawutils.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "indexsort.h"
#include "mrguard.h"

namespace {

// Canvas coordinate of a contour coordinate; int64 so that no offset overflows.
inline int64_t toCanvas(int v, int origin) { return static_cast<int64_t>(v) - origin; }

}  // namespace

cv::Mat makePolygonCanvas(const std::vector<cv::Point>& poly, const uchar& value, cv::Point& offset) {
  if (poly.empty()) return cv::Mat();
  int xmin = poly[0].x, xmax = poly[0].x, ymin = poly[0].y, ymax = poly[0].y;
  for (const cv::Point& p : poly) {
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  const int64_t cols = static_cast<int64_t>(xmax) - xmin + 1;
  const int64_t rows = static_cast<int64_t>(ymax) - ymin + 1;
  if (!MR_CHECK(cols <= INT_MAX && rows <= INT_MAX)) return cv::Mat();
  cv::Mat canvas;
  if (!mrdiag::guardAllocation("makePolygonCanvas: cannot allocate the canvas",
                               [&] { canvas.create(static_cast<int>(rows), static_cast<int>(cols), CV_8UC1); }))
    return cv::Mat();
  canvas.setTo(cv::Scalar::all(value));
  offset = cv::Point(xmin, ymin);
  return canvas;
}

// A new canvas just holding the polygon when none is given (the offset then
// becomes its origin); only 8-bit single-channel canvases are drawn on.
static bool prepareCanvas(cv::Mat& canvas, const std::vector<cv::Point>& poly, uchar background,
                   cv::Point& offset) {
  if (canvas.empty()) {
    canvas = makePolygonCanvas(poly, background, offset);
    if (canvas.empty()) return false;
  }
  return MR_CHECK(canvas.depth() == CV_8U && canvas.channels() == 1);
}

void drawDenseContour(cv::Mat& canvas, const std::vector<cv::Point>& poly, const uchar& background,
                      const uchar& contour, const cv::Point& offset) {
  if (!MR_CHECK(!poly.empty())) return;
  cv::Point _offset = offset;
  if (!prepareCanvas(canvas, poly, background, _offset)) return;
  const int64_t rows = canvas.rows, cols = canvas.cols;
  const uchar value = contour;
  for (const cv::Point& p : poly) {
    const int64_t r = toCanvas(p.y, _offset.y), c = toCanvas(p.x, _offset.x);
    if (r < 0 || r >= rows || c < 0 || c >= cols) continue;
    canvas.ptr<uchar>(static_cast<int>(r))[c] = value;
  }
}

void drawDensePolygon(cv::Mat& canvas, const std::vector<cv::Point>& poly, const uchar& background,
                      const uchar& fill, const uchar& contour, const cv::Point& offset) {
  const size_t n = poly.size();
  if (n < 3) {
    drawDenseContour(canvas, poly, background, contour, offset);
    return;
  }
  const cv::Point& first = poly.front();
  const cv::Point& last = poly.back();
  if (std::abs(static_cast<int64_t>(first.x) - last.x) > 1 || std::abs(static_cast<int64_t>(first.y) - last.y) > 1) {
    MR_REPORT("false && \"drawDensePolygon: not closed polygon, or not dense\"");
    return;
  }

  // Edge table: the upper end of every step that changes row, the closing
  // step first.
  struct PolyEdge {
    int x;
    int y;
  };
  std::vector<PolyEdge> edgeTable;
  edgeTable.reserve(n);
  auto addStep = [&edgeTable](const cv::Point& a, const cv::Point& b) {
    if (a.y < b.y)
      edgeTable.push_back({a.x, a.y});
    else if (b.y < a.y)
      edgeTable.push_back({b.x, b.y});
  };
  addStep(first, last);
  for (size_t i = 1; i < n; ++i) addStep(poly[i - 1], poly[i]);
  const std::vector<size_t> sortIdx = sortIndex(edgeTable, [](const PolyEdge& a, const PolyEdge& b) {
    return a.y < b.y || (a.y == b.y && a.x < b.x);
  });

  cv::Point _offset = offset;
  if (!prepareCanvas(canvas, poly, background, _offset)) return;

  // Entries on one row pair up from the left; the pixels strictly between
  // the two entries of a pair are filled, clipped to the canvas.
  const int64_t rows = canvas.rows, cols = canvas.cols;
  const uchar value = fill;
  int currentRow = INT_MAX;
  int prevX = INT_MAX;
  bool inside = false;
  uchar* row = nullptr;
  for (size_t k : sortIdx) {
    const PolyEdge& e = edgeTable[k];
    if (e.y != currentRow) {  // an entry is an upper end, so its y is below INT_MAX
      currentRow = e.y;
      inside = true;
      const int64_t r = toCanvas(e.y, _offset.y);
      row = (r >= 0 && r < rows) ? canvas.ptr<uchar>(static_cast<int>(r)) : nullptr;
    } else {
      if (inside && row != nullptr && static_cast<int64_t>(e.x) - prevX - 1 > 0) {
        const int64_t c0 = std::max<int64_t>(toCanvas(prevX, _offset.x) + 1, 0);
        const int64_t c1 = std::min<int64_t>(toCanvas(e.x, _offset.x) - 1, cols - 1);
        if (c0 <= c1) std::memset(row + c0, value, static_cast<size_t>(c1 - c0 + 1));
      }
      inside = !inside;
    }
    prevX = e.x;
  }

  drawDenseContour(canvas, poly, background, contour, _offset);
}
