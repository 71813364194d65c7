// Drawing: dense polygon fill of traced contours, enlarged view canvases,
// edge peaks (x, y, magnitude, direction in degrees) drawn as dots or
// direction marks, poses, outlines and point-list debug displays.
//
// Free functions without state. A colour whose four components are all 0
// (zeroScalar) asks for one random colour per call from cv::theRNG, which the
// library never seeds. On a view canvas enlarged by `zoom`, a source
// position c is drawn at c * zoom + zoom / 2, the centre of its block.
// Drawing outside the canvas is clipped; nothing here throws.
#pragma once

#include "mrcore.h"

#include <vector>

// ---------------------------------------------------------------------------
// Dense polygon fill. A dense contour is a chain of integer points whose
// consecutive points are 8-neighbours and whose last point is the first or
// one of its 8-neighbours, as cv::findContours(..., CHAIN_APPROX_NONE)
// traces it. Canvas pixel (column, row) stands for the contour coordinate
// (column + offset.x, row + offset.y). The canvas is CV_8UC1; an empty canvas
// is created around the contour, filled with `background`, and its origin
// replaces the offset inside the call (the caller's offset is never changed).
// Contour pixels outside a given canvas are skipped and fill spans clipped to
// it; a canvas of another type is reported and left unchanged.

// The smallest CV_8UC1 canvas holding every point, every byte = value;
// offset receives its top-left corner. An empty list gives an empty matrix
// and leaves offset unchanged; a canvas too large to allocate is reported
// and gives an empty matrix.
cv::Mat makePolygonCanvas(const std::vector<cv::Point>& poly, const uchar& value, cv::Point& offset);

// Sets each point's pixel to `contour`. An empty contour is reported.
void drawDenseContour(cv::Mat& canvas, const std::vector<cv::Point>& poly, const uchar& background,
                      const uchar& contour, const cv::Point& offset);

// Fills the region bounded by the dense contour with `fill` and then draws
// the contour's own pixels with `contour`. On each row the contour steps that
// lead to the next row pair up from the left and the pixels strictly between
// a pair are filled: a top vertex opens and closes an empty span, and the
// lowest row shows only contour pixels. Fewer than 3 points draw the contour
// only; end points more than one pixel apart are reported and nothing is
// drawn (an empty canvas is not created).
void drawDensePolygon(cv::Mat& canvas, const std::vector<cv::Point>& poly, const uchar& background,
                      const uchar& fill, const uchar& contour, const cv::Point& offset);

// ---------------------------------------------------------------------------
// View canvases and colours. A zoom that is not finite or not positive, an
// empty image, or an image the colour conversion does not support is
// reported and gives an empty canvas.

// A copy of img (zoom 1) or img enlarged by zoom with nearest-neighbour
// resizing; a one-channel result is converted to three equal channels.
cv::Mat makeViewCanvas(const cv::Mat& img, float zoom);

// As makeViewCanvas but grey: a three-channel result is converted to grey,
// then stretched by the minimum and maximum of img (all channels): a maximum
// of at most 1 multiplies by 255, otherwise (v - min) * 255 / (max - min), in
// the input's depth with saturation. A constant input above 1 gives zeros.
cv::Mat makeGreyViewCanvas(const cv::Mat& img, float zoom);

// (d3 mod 256, d2 mod 256, d1 mod 256, 255) from three successive draws of
// cv::theRNG.
cv::Scalar randomColor();

// ---------------------------------------------------------------------------
// Peaks

// Draws peaks given in source coordinates on a canvas enlarged by zoom. With
// marks, a direction mark (thickness clamp(trunc(zoom / 2), 1, 3), length
// clamp(trunc(zoom * 3), 3, 15)) in markColour with a dot in colour; without,
// a one-pixel dot in colour. Zero colours are replaced by random ones, the
// mark colour drawn first.
void drawPeaks(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, bool marks, float zoom,
               const cv::Scalar& colour, const cv::Scalar& markColour);

// Moves copies of the peaks by the pose (rotation by angle degrees, a
// positive angle turning +x towards +y, and scaling about centre, which lands
// on (x, y); angle is added to each direction, unwrapped), then drawPeaks.
void drawTransformedPeaks(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, const cv::Point2f& centre, float x,
                          float y, float angle, float scale, bool marks, float zoom, const cv::Scalar& colour,
                          const cv::Scalar& markColour);

// makeViewCanvas(img, zoom) with the peaks moved by the pose drawn on it.
cv::Mat drawPeaksOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, const cv::Point2f& centre,
                         float x, float y, float angle, float scale, bool marks, float zoom, const cv::Scalar& colour,
                         const cv::Scalar& markColour);

// makeViewCanvas(img, zoom) with the peaks drawn on it.
cv::Mat drawPeaksOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, bool marks, float zoom,
                         const cv::Scalar& colour, const cv::Scalar& markColour);

// An anti-aliased line of the given length and thickness across the gradient
// direction (degrees), centred on pt, then the pixel pt in dotColour. A
// thickness outside 1..32767 is reported and only the dot is drawn.
void drawDirectionMark(cv::Mat& canvas, const cv::Point& pt, float direction, const cv::Scalar& lineColour,
                       const cv::Scalar& dotColour, int length, int thickness);

// ---------------------------------------------------------------------------
// Marks, poses and outlines (thickness 1, 8-connected unless said otherwise)

// A filled size x size square with top-left (round(x - size / 2),
// round(y - size / 2)); size 4 at (10, 10) covers 8..11. Nothing for size <= 0.
void drawSquareMark(cv::Mat& img, float x, float y, const cv::Scalar& colour, int size);

// The same at the zoomed position (x * zoom + zoom / 2, y * zoom + zoom / 2).
void drawSquareMark(cv::Mat& img, float x, float y, const cv::Scalar& colour, float zoom, int size);

// The rectangle of size * scale centred on (pose[0], pose[1]) at angle
// pose[2] degrees (pose[3] is the scale), drawn by drawRotatedRect with a
// 30-pixel tick.
void drawPose(cv::Mat& img, const cv::Size& size, const cv::Vec4f& pose, const cv::Scalar& colour);

// Centre pixel, outline through the rounded corners and a tick of the given
// length from the centre in the rectangle's angle.
void drawRotatedRect(cv::Mat& img, const cv::RotatedRect& rect, const cv::Scalar& colour, int length);

// Lines through consecutive points, closed back to the first point when
// there are more than 2; fewer than 2 points draw nothing. The float form
// rounds each coordinate.
void drawPolygon(cv::Mat& img, const std::vector<cv::Point>& pts, const cv::Scalar& colour);
void drawPolygon(cv::Mat& img, const std::vector<cv::Point2f>& pts, const cv::Scalar& colour);

// One closed cv::polylines call through the rounded points.
void drawClosedPolyline(cv::Mat& img, const std::vector<cv::Point2f>& pts, const cv::Scalar& colour);

// The segment (x1, y1)-(x2, y2) with rounded ends; the zoom form maps each
// coordinate c to c * zoom + zoom / 2 first.
void drawLineSegment(cv::Mat& img, const cv::Vec4f& seg, const cv::Scalar& colour);
void drawLineSegment(cv::Mat& img, const cv::Vec4f& seg, const cv::Scalar& colour, float zoom);

// ---------------------------------------------------------------------------
// Debug displays of point lists

// makeGreyViewCanvas(img, 1) with a mark of grey `value` at each point: the
// outline of the (2 * halfWidth + 1) x (2 * halfHeight + 1) rectangle centred
// on it, or, when both half sizes are 0, the point's pixel set to value in
// the canvas's own depth (points outside the canvas are skipped).
cv::Mat drawPointMarks(const cv::Mat& img, const std::vector<cv::Point>& pts, int value, int halfWidth,
                       int halfHeight);

// makeGreyViewCanvas(img, 1) with each point drawn by cv::drawKeypoints in a
// random colour per point; the result is three-channel. The keypoint drawing
// needs an 8-bit canvas: another depth is reported and the grey canvas is
// returned without the points.
cv::Mat drawPointKeypoints(const cv::Mat& img, const std::vector<cv::Point>& pts);
