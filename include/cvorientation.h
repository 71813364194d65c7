// Directions of bright mass, rotation about a point, angle folding, gradient
// orientation codes and angular histograms about a centre.
//
// Angles are degrees, measured as cv::fastAtan2 and cv::cartToPolar give them
// on an image whose y axis points down (0 along +x, 90 along +y).
#pragma once

#include "mrcore.h"

// a folded into [0, 360): fmod, plus 360 when negative, and a result that
// rounds to 360 gives 0 (-1e-6 gives 0, -30 gives 330, 725 gives 5).
float foldAngle360(float a);

// (cols / 2, rows / 2) in floating point: (50.5, 25.5) for a 101 x 51 image.
cv::Point2f imageCenter(const cv::Mat& img);

// Direction from pt to the value-weighted centroid of a CV_32FC1 image, in
// [0, 360); every non-zero pixel (NaN included) counts, summed in float. An
// image whose values sum to 0 gives 0. Another type is reported and gives 0.
double weightedCentroidAngle(const cv::Mat& img, const cv::Point2f& pt);

// Direction from pt to the centroid of the pixels of a CV_32FC1 image lying
// more than four standard deviations (within mask) above the mean. An empty
// image is reported and gives 0; a bad mask raises OpenCV's error.
double dominantDirection(const cv::Mat& img, const cv::Point2f& pt, cv::Mat mask);

// img rotated by angle degrees (counter-clockwise on screen) about centre into
// an image of img's size: bicubic, zero border. An empty img is reported and
// gives an empty image.
cv::Mat rotateAboutPoint(const cv::Mat& img, const cv::Point2f& centre, double angle);

// img rotated about its centre so that its dominant direction becomes 0.
cv::Mat alignToDominantDirection(const cv::Mat& img, cv::Mat mask);

// Intensity-centroid orientation of the disc of radius diameter / 2 around pt
// (see intensityCentroidAngle).
double patchOrientation(const cv::Mat& img, const cv::Point2f& pt, int diameter);

// img becomes its CV_32F gradient magnitude from the 3 x 3 Scharr kernels
// (reflect-101 border). An empty img is reported and left empty.
void scharrMagnitude(cv::Mat& img);

// As scharrMagnitude with the unsmoothed central difference (-1, 0, 1); the
// derivatives go to *dx and *dy when given (released for an empty img).
void derivativeMagnitude(cv::Mat& img, cv::Mat* dx, cv::Mat* dy);

// Gradient direction codes of 2 degrees (CV_8UC1, 0..179, 180 when a
// direction just below 360 rounds up) from two CV_32FC1 derivative images of
// equal size. (0, 0) and a pair holding NaN give 0. Other inputs are reported
// and give an empty matrix.
cv::Mat quantizeOrientation(const cv::Mat& dx, const cv::Mat& dy);

// img becomes the direction codes of its central-difference derivatives.
void orientationMap(cv::Mat& img);

// Angular histograms about centre: every pixel spreads value * weight and
// weight over the degrees it covers as seen from centre (half a pixel width
// either side of its angle), divided by that width. The histograms are 1 x n
// CV_32F rows, n = floor(360 / step); with step <= 1 bin b holds degree b,
// with step > 1 degree d goes to bin min(n - 1, floor(d / step)). *angleMap
// (degrees in [0, 360)) and *radiusMap receive each pixel's polar position
// when given. values and weights must be CV_32FC1 of one size, step positive
// with n >= 1 and centre finite; otherwise the call is reported and both
// histograms are released. A NaN histogram bin is reported ("false") and the
// accumulation goes on.
void angularHistogram(const cv::Mat& values, const cv::Mat& weights, cv::Mat& weightedHist, cv::Mat& weightHist,
                      const cv::Point2f& centre, float step, cv::Mat* angleMap, cv::Mat* radiusMap);
