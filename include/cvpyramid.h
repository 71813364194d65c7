// Shrinking an image region by an area resize followed by Gaussian pyramid
// halvings.
#pragma once

#include "mrcore.h"

// a itself for a <= 2, else the largest power of two not above a.
int floorPow2(unsigned int a);

// The region of img resized to (ceil(width fx), ceil(height fy)) (fy <= 0:
// fy = fx): area-resized to that size times 2^L, 2^L the largest power of two
// within both integer size ratios, then L pyramid halvings. A region outside
// the image is reported and OpenCV then raises its range error. A non-finite
// scale, an empty region or a target side below 1 is reported and gives an
// empty matrix.
cv::Mat resizeWithPyramid(cv::Mat img, const cv::Rect& roi, float fx, float fy);
