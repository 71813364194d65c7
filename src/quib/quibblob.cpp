// Pixel area of polygons by scan-line filling: the edge collection and fill
// of filled-polygon drawing, counting pixels instead of painting them.
#include "mrcore.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "quibblob.h"

namespace quib_base {
namespace quib_blob {

namespace {

constexpr int kShift = 16;
constexpr int64_t kOne = int64_t(1) << kShift;

// Fixed point in 64 bits by multiplication: shifting a negative value left
// is undefined, and 32 bits overflow from |x| = 32768 on.
int64_t toFixed(int v) { return static_cast<int64_t>(v) * kOne; }

// Floor and ceiling of a 16.16 value as whole pixels.
int64_t floorPixel(int64_t x) { return x >= 0 ? x / kOne : -((-x + kOne - 1) / kOne); }
int64_t ceilPixel(int64_t x) { return -floorPixel(-x); }

// Inserts e into the x-ordered list after `head`.
void insertByX(PolyEdge* head, PolyEdge* e) {
  PolyEdge* prev = head;
  while (prev->next != nullptr && prev->next->x <= e->x) prev = prev->next;
  e->next = prev->next;
  prev->next = e;
}

// Bubble sort of the list after `head` by x; the list is nearly sorted, since
// edges only cross between scan lines.
void sortByX(PolyEdge* head) {
  bool swapped = true;
  while (swapped) {
    swapped = false;
    PolyEdge* prev = head;
    while (prev->next != nullptr && prev->next->next != nullptr) {
      PolyEdge* a = prev->next;
      PolyEdge* b = a->next;
      if (a->x > b->x) {
        a->next = b->next;
        b->next = a;
        prev->next = b;
        swapped = true;
      }
      prev = prev->next;
    }
  }
}

}  // namespace

bool compareEdges(const PolyEdge& e1, const PolyEdge& e2) {
  if (e1.y0 != e2.y0) return e1.y0 < e2.y0;
  if (e1.x != e2.x) return e1.x < e2.x;
  return e1.dx < e2.dx;
}

void collectPolyEdges(const cv::Point* points, int count, std::vector<PolyEdge>& edges) {
  if (points == nullptr || count <= 0) return;
  cv::Point prev = points[count - 1];
  for (int i = 0; i < count; ++i) {
    const cv::Point cur = points[i];
    if (cur.y != prev.y) {
      const bool down = prev.y < cur.y;  // prev is the upper end
      const cv::Point& top = down ? prev : cur;
      const cv::Point& bottom = down ? cur : prev;
      PolyEdge e;
      e.y0 = top.y;
      e.y1 = bottom.y;
      e.x = toFixed(top.x);
      e.dx = (toFixed(bottom.x) - toFixed(top.x)) /
             (static_cast<int64_t>(bottom.y) - static_cast<int64_t>(top.y));
      edges.push_back(e);
    }
    prev = cur;
  }
}

int countFilledPixels(cv::Size size, std::vector<PolyEdge>& edges) {
  if (edges.size() < 2 || size.width <= 0 || size.height <= 0) return 0;

  // Bounding box over both ends of every edge: a polygon whose upper ends
  // all lie right of the image may still reach into it further down.
  int yMin = INT_MAX, yMax = INT_MIN;
  int64_t xMin = INT64_MAX, xMax = INT64_MIN;
  for (const PolyEdge& e : edges) {
    if (!MR_CHECK(e.y0 < e.y1)) return 0;
    // |dx| * (y1 - y0) never exceeds the side's own x difference.
    const int64_t xEnd = e.x + e.dx * (static_cast<int64_t>(e.y1) - e.y0);
    yMin = std::min(yMin, e.y0);
    yMax = std::max(yMax, e.y1);
    xMin = std::min({xMin, e.x, xEnd});
    xMax = std::max({xMax, e.x, xEnd});
  }
  if (yMax < 0 || yMin >= size.height || xMax < 0 || xMin >= toFixed(size.width)) return 0;

  std::sort(edges.begin(), edges.end(), compareEdges);
  for (PolyEdge& e : edges) e.next = nullptr;

  // Scan lines above the image count nothing: start at row 0 (or the first
  // edge's row) and advance edges that began above it.
  const int yStart = std::max(0, edges.front().y0);
  const int yEnd = std::min(yMax, size.height);
  const int64_t lastCol = size.width - 1;
  PolyEdge head;  // list anchor: head.next is the leftmost active edge
  size_t pending = 0;
  int64_t count = 0;
  for (int y = yStart; y < yEnd; ++y) {
    // Drop edges that ended.
    for (PolyEdge* prev = &head; prev->next != nullptr;) {
      if (prev->next->y1 <= y)
        prev->next = prev->next->next;
      else
        prev = prev->next;
    }
    // Take in edges that start here (or, on the first row, started above).
    while (pending < edges.size() && edges[pending].y0 <= y) {
      PolyEdge& e = edges[pending++];
      if (e.y1 <= y) continue;
      if (e.y0 < y) e.x += e.dx * (static_cast<int64_t>(y) - e.y0);
      insertByX(&head, &e);
    }
    // Pairs of active edges bound the spans of this row.
    for (PolyEdge* left = head.next; left != nullptr && left->next != nullptr;) {
      PolyEdge* right = left->next;
      int64_t x1 = ceilPixel(left->x);
      int64_t x2 = floorPixel(right->x);
      if (x1 <= lastCol && x2 >= 0) {
        x1 = std::max<int64_t>(x1, 0);
        x2 = std::min<int64_t>(x2, lastCol);
        count += x2 - x1 + 1;
      }
      left->x += left->dx;
      right->x += right->dx;
      left = right->next;
    }
    sortByX(&head);
  }
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

int getArea(cv::Size size, const std::vector<cv::Point>& contour) {
  const size_t n = contour.size();
  if (n == 0) return 0;
  if (n <= 2) return 1;
  if (n == 3) return 2;
  if (!MR_CHECK(n < static_cast<size_t>(INT_MAX))) return 0;
  // The closed polygon read as a polyline: the first point again at the end.
  std::vector<cv::Point> points(contour);
  points.push_back(contour.front());
  std::vector<PolyEdge> edges;
  collectPolyEdges(points.data(), static_cast<int>(points.size()), edges);
  return countFilledPixels(size, edges);
}

}  // namespace quib_blob
}  // namespace quib_base
