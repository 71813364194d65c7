// Angles on a circle of steps, points seen from a centre, small rectangle
// predicates and the polar unwrapping of an annulus into a strip.
//
// Image coordinates: x to the right, y down. Angles of these functions run
// counter-clockwise as the image is seen: right of the centre is 0, above it
// 90 degrees. Float-to-int conversions truncate toward zero.
#pragma once

#include "mrcore.h"

namespace quib_base {

// Unwraps the annulus rIn .. rOut around `center` of an 8-bit single-channel
// image into dst: rOut - rIn + 1 rows (row i is radius rOut - i, so the outer
// circle comes first) and `total` columns (column j is angle step j of total,
// sampled at trunc(cx + r*cos), trunc(cy - r*sin)). Samples outside src are 0.
// Registers `total` in the trig-table cache. dst may be src itself. An empty
// src, a src that is not CV_8UC1, rIn < 0, rIn > rOut, rOut == INT_MAX or
// total < 1 is reported and gives an empty dst.
void polarUnwrap(const cv::Mat& src, cv::Mat& dst, cv::Point center, int rIn, int rOut, int total);

// (trunc(cx + r*cosA), trunc(cy - r*sinA)) in single precision.
cv::Point polarToPoint(cv::Point2f center, float r, float cosA, float sinA);

// A negative value first gets period*k added; the result is then the
// remainder with the sign of the dividend. Note: a value still negative after
// the addition gives a NEGATIVE result (-7205 with period 3600, k 1 is -5), so
// never index with the result unless value >= -period*k. A period <= 0 is
// reported and gives 0.
int wrapIndex(int value, int period, int k);

// cv::minMaxLoc over all of m: the minimum when isMin != 0, else the maximum;
// its location goes to *loc when loc is not null (first in row-major order).
// An empty or multi-channel m is reported and gives 0 with loc (-1, -1).
double getMaxMinValue(const cv::Mat& m, int isMin, cv::Point* loc = nullptr);

// r.x <= p.x < r.x + r.width and r.y <= p.y < r.y + r.height.
bool pointInRect(cv::Point p, cv::Rect r);

// Angle of p seen from center in degrees, [0, 360); 270 for p == center.
float getPointAngle(cv::Point center, cv::Point p);

// Mean of two angles on a circle of `period`: angles closer across the wrap
// average to a point across the wrap (350 and 10 give 360; not wrapped).
float getMeanAngle(float angle1, float angle2, int period);

// Least-squares line over a 1-D profile (index as abscissa): fitted = k*i + b
// and residual = fitted - profile, both CV_32F of src's size.
void fitLineProfile(const cv::Mat& src, cv::Mat& fitted, cv::Mat& residual);

// Corner containment test of two rotated rectangles. measure false: 1.0 when
// a corner of either lies in (or on) the other, else 0.0. measure true: the
// largest signed corner distance (positive inside), at least -1000.
double rotatedRectOverlap(const cv::RotatedRect& rect1, const cv::RotatedRect& rect2, bool measure);

// v < lo: v = lo, false; v <= hi: true; else v = hi, false.
bool clampInPlace(int& v, int hi, int lo);
// Clips r to 0 .. s; true when nothing changed.
bool clipRectToSize(cv::Size s, cv::Rect& r);
// 0 <= p.x < s.width and 0 <= p.y < s.height.
bool pointInSize(cv::Point p, cv::Size s);
// Width and height in [lo, hi] and differing by at most maxDiff.
bool isSquareRect(cv::Rect r, int lo, int hi, int maxDiff);
bool isSquareSize(cv::Size2f s, float lo, float hi, float maxDiff);
bool isSquareRotatedRect(cv::RotatedRect r, float lo, float hi, float maxDiff);

}  // namespace quib_base
