// Synthetic grey images with edges at known sub-pixel positions, shared by
// the pattern tests and benchmarks.
//
// Every shape is the exact Gaussian blur (sigma in pixels) of a sharp shape,
// sampled at the pixel centres (integer coordinates, y down) and rounded to
// 8 bits. Directions are in degrees from +x towards +y.
#pragma once

#include "mrcore.h"

namespace patterndraw {

// Straight edge through p0 whose dark-to-bright normal points along dirDeg:
// dark on one side, bright on the other.
cv::Mat erfEdge(cv::Size size, cv::Point2d p0, double dirDeg, double sigma, double dark, double bright);

// Bright axis-aligned block [x0, x1] x [y0, y1] (edges at those coordinates)
// on a dark ground.
cv::Mat brightBlock(cv::Size size, cv::Rect2d block, double sigma, double dark, double bright);

// Union of two bright axis-aligned blocks on a dark ground (an L when they
// share a corner region).
cv::Mat blockUnion(cv::Size size, cv::Rect2d a, cv::Rect2d b, double sigma, double dark, double bright);

// Disc of the given radius: `inside` within it, `outside` around it.
cv::Mat disc(cv::Size size, cv::Point2d centre, double radius, double sigma, double inside, double outside);

// A busy 8-bit scene of blurred blocks and discs of random grey values on a
// mid-grey ground, the same for the same seed.
cv::Mat edgeScene(cv::Size size, int shapes, unsigned seed);

}  // namespace patterndraw
