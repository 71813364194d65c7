// Automatic grey-level threshold of an 8-bit image from its histogram.
#pragma once

#include "mrcore.h"

// Threshold of a CV_8UC1 image by Otsu's method (type cv::THRESH_OTSU, 8) or
// the triangle method (type cv::THRESH_TRIANGLE, 16); the values are those
// OpenCV's own selection gives. Only the value is computed, nothing is
// thresholded. An unknown type or an image that is not a 2-D CV_8UC1 matrix
// is reported and gives 128.
double getAutoThresValue(const cv::Mat& img, int type);
