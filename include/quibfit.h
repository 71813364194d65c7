// Robust circle and line fitting (RANSAC and algebraic least squares) and the
// toolkit's image helpers.
#pragma once

#include "mrcore.h"

#include <vector>

namespace quib_base {

// Parameters of ransacFit.
struct RansacParam {
  float sampleRatio;    // share of points drawn per iteration
  float distTolerance;  // a point agrees with a model when closer than this (pixels)
  int maxIterations;    // number of iterations
  int minInliers;       // minimum input size and minimum consensus size
  int enoughInliers;    // stop once the best set has more points than this

  RansacParam(float sampleRatio, float distTolerance, int maxIterations, int minInliers, int enoughInliers)
      : sampleRatio(sampleRatio),
        distTolerance(distTolerance),
        maxIterations(maxIterations),
        minInliers(minInliers),
        enoughInliers(enoughInliers) {}
};

// A circle: centre and radius.
struct quibCircle {
  cv::Point2f center;
  float radius;
  quibCircle() : center(0.f, 0.f), radius(0.f) {}
};

// Largest consensus set of a random-sampling fit, points in input order:
// type 0 circle, 1 line. Empty when pts has fewer than minInliers points
// (no random number is drawn then) or no model gathers minInliers points.
// bestSeen, when given, receives the size of the largest consensus any
// iteration gathered, below minInliers too (0 when none was fitted): what a
// failed fit came closest to.
std::vector<cv::Point> ransacFit(const std::vector<cv::Point>& pts, int type, const RansacParam& param,
                                 int* bestSeen = nullptr);

// Each point enters independently when ratio >= (r mod base) / base for a
// fresh draw r of the toolkit's random source. base <= 0 is reported and
// gives an empty sample.
std::vector<cv::Point> samplePoints(const std::vector<cv::Point>& pts, float ratio, int base);

// type 0: fitCircle, appends {radius, centre x, centre y}; type 1: fitLine,
// appends {a, b}; res is appended to, not cleared. False when the fit fails
// or for another type.
bool fitPoints(const std::vector<cv::Point>& pts, std::vector<double>& res, int type);

// Algebraic least-squares circle (Kasa fit). False, outputs untouched, below
// 3 points or when the points do not determine a finite circle (collinear).
bool fitCircle(const std::vector<cv::Point>& pts, float& radius, cv::Point2f& center);

// Least-squares line y = b*x + a. False, outputs untouched, below 2 points or
// when the points do not determine a finite line (all on one vertical).
bool fitLine(const std::vector<cv::Point>& pts, float& a, float& b);

// Euclidean distance in single precision.
float distanceToPoint(cv::Point2f c, cv::Point p);

// Distance from p to the line y = b*x + a.
float distanceToLine(cv::Point p, float a, float b);

// RANSAC circle variant that refits each qualifying consensus set and keeps
// the recomputed set when it is larger than the best one.
std::vector<cv::Point> ransacCircleFit(const std::vector<cv::Point>& pts, float sampleRatio, float distTolerance,
                                       int maxIterations, int minInliers, int enoughInliers);

// Number of points whose distance to center differs from radius by at least
// tolerance.
int countOffCircle(const std::vector<cv::Point>& pts, cv::Point2f center, float radius, float tolerance);

}  // namespace quib_base

namespace quib_imageProc {

// Nothing happens when src is empty or has a channel count other than 1, 3
// or 4. Modes: 0 new matrix of src's size and type set to value; 1 grey
// (CV_8UC1) from an 8-bit image; 2 colour (CV_8UC3) from an 8-bit image;
// 3 a copy; 4 new matrix of src's size and type, not initialised; other
// modes, and modes 1 and 2 on a depth other than 8 bits, leave dst untouched.
void createImage(const cv::Mat& src, cv::Mat& dst, int mode, const cv::Scalar& value);

// dst = src*k + (mean - m*k) in src's type (saturated), with m and s the mean
// and deviation of src's first channel under mask and k = stddev / s. A
// constant region (s == 0) gives dst set to `mean`. An empty src gives an
// empty dst; a mask of another size or type is reported and leaves dst
// untouched.
void normalizeMeanStd(const cv::Mat& src, cv::Mat& dst, double mean, double stddev, cv::Mat mask = cv::Mat());

// Rotates src by angle degrees (negated unless direction is 1) about center
// ((0, 0) means the image centre) into dst's current size (src's when dst is
// empty), bilinear, constant border 0. An empty src is reported.
void rotateImage(const cv::Mat& src, cv::Mat& dst, float angle, cv::Point center, int direction);

// First derivatives by cv::Sobel (CV_32F, aperture ksize). gx and gy, when
// given, receive them sharing buffers; mag, when given, receives
// max(|gx|, |gy|), and then gx and gy hold the absolute derivatives as well.
// An empty src or an aperture OpenCV refuses is reported, outputs untouched.
void calcSobel(const cv::Mat& src, cv::Mat* mag, cv::Mat* gx, cv::Mat* gy, int ksize);

}  // namespace quib_imageProc
