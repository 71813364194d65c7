// Pixel area of contours by scan-line filling, for point lists and for
// contour trees of OpenCV's legacy sequence interface.
//
// The area counts the pixels a filled polygon covers between its left and
// right edges on each scan line, without the outline pixels that painting
// would add: the square (0, 0), (10, 0), (10, 10), (0, 10) covers scan lines
// 0 .. 9 with spans 0 .. 10, 110 pixels.
#pragma once

#include "mrcore.h"

#include <cstdint>
#include <vector>

struct CvSeq;

namespace quib_base {
namespace quib_blob {

// One non-horizontal polygon side of the scan-line fill.
struct PolyEdge {
  int y0 = 0;               // first scan line
  int y1 = 0;               // scan line after the last
  int64_t x = 0;            // x at the current scan line, 16.16 fixed point
  int64_t dx = 0;           // x step per scan line, 16.16 fixed point
  PolyEdge* next = nullptr; // next active edge
};

// Orders edges by y0, then x, then dx.
bool compareEdges(const PolyEdge& e1, const PolyEdge& e2);

// Appends one edge per non-horizontal side of the closed polygon of `count`
// points (the side from the last point to the first included): y0/y1 the
// smaller/larger y, x the upper end's x and dx the x difference over the y
// difference, both in 16.16 fixed point (dx truncated toward zero).
void collectPolyEdges(const cv::Point* points, int count, std::vector<PolyEdge>& edges);

// Pixels inside the edges' polygon within an image of `size`: per scan line
// 0 .. height - 1, each pair of x-ordered active edges covers the columns from
// the left x rounded up to the right x rounded down, clipped to the image.
// Fewer than two edges give 0; a count beyond INT_MAX gives INT_MAX. The
// edges are sorted and linked in place.
int countFilledPixels(cv::Size size, std::vector<PolyEdge>& edges);

// Pixel area of the closed polygon `contour` inside an image of `size`:
// 0 for no point, 1 for one or two points, 2 for three points whatever their
// size, else the scan-line count of countFilledPixels.
int getArea(cv::Size size, const std::vector<cv::Point>& contour);

// Areas of the contours of a legacy contour tree, in the order of the tree
// iterator (cvInitTreeNodeIterator) with maxLevel as the depth: chain-coded
// contours become the points where their chain code changes (the origin too
// when the last code differs from the first), closed polylines
// their points with the first again at the end; per contour the area is 1 for
// at most two points, 2 for three, else the scan-line count. A negative
// maxLevel visits the first contour's subtree only, 1 - maxLevel deep (the
// first contour's successor is detached for the call and restored). A contour
// of another kind, or one whose element size or chain codes are invalid (the
// latter reported), yields no points. A null contour gives no areas. A
// polyline of other than 32-bit integer points raises cv::Exception.
std::vector<int> cvProcessContours(cv::Size size, CvSeq* contour, int maxLevel);

}  // namespace quib_blob
}  // namespace quib_base
