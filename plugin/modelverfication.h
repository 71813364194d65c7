// Hub-model verification: the hub crop of the centre search is normalised
// and compared with a stored base image of the expected model at every whole
// degree of rotation, under a per-pixel weight image. The smallest weighted
// difference decides whether the hub on the fixture is the expected model.
#pragma once

#include "mrcore.h"

#include <opencv2/core/utility.hpp>

#include <vector>

class modelVerfication;

// Data of one rotation comparison: the normalised hub image, the rotation
// centre and one score per angle index.
struct RData {
  double step = 1.0;            // degrees per index
  cv::Mat templ;                // normalised hub image that is rotated (shared)
  cv::Point center;             // rotation centre
  std::vector<cv::Mat> rotated; // one slot per index; rotations are not kept
  std::vector<float> scores;    // score per index; FLT_MAX until computed
  float startAngle = 0.f;       // angle of index 0
  float endAngle = 360.f;       // end of the angle range

  // templ shared, startAngle 0, endAngle 360, n empty slots and n scores of
  // FLT_MAX (no slots for n <= 0).
  void init(const cv::Mat& templ, cv::Point center, double step, int n);
  // i * step + startAngle.
  double angleAt(int i) const;
};

class modelVerfication {
 public:
  modelVerfication(double contrast, double mean);
  ~modelVerfication();

  // weight becomes w in single precision with w's channel count (shared with
  // w when w already is single precision).
  void setWeightMat(const cv::Mat& w);

  // Compares the hub image src with the base image at angles 0, 1, ...,
  // endAngle - 1 degrees. judge receives the smallest score (0 for identical
  // images), 365 when src is empty or its width differs from base's by 5 or
  // more, 366 when the inputs cannot be compared (an empty base, a base,
  // weight or src with several channels, a weight image of another size than
  // base), FLT_MAX when no angle was evaluated or no score is finite (a flat
  // hub image, a weight image summing to 0). True only when thresh is
  // strictly greater than a finite judge score. base is converted in place to
  // single precision when it is single-channel of another depth.
  bool objectVerification(const cv::Mat& src, cv::Mat& base, double thresh, int endAngle, double& judge);

  // Fills data with the scores of trunc((end - start) / step) rotations of
  // img (single-channel single precision, compared with base), in parallel.
  // Inputs that cannot be compared are reported; their scores stay FLT_MAX.
  void rotateMatchData(const cv::Mat& img, const cv::Mat& base, RData* data, float step, float start,
                       float end);

  cv::Mat weight;   // per-pixel weight, single precision
  cv::Mat mask;     // annulus of the last verification, 1 inside, 0 outside
  double contrast;  // target standard deviation of the normalised hub image
  double mean;      // target mean of the normalised hub image
};

// Parallel loop body of the rotation comparison: scores every index of the
// range it receives.
class ImageCompareModel2 : public cv::ParallelLoopBody {
 public:
  ImageCompareModel2(modelVerfication* verifier, RData* data, const cv::Mat& base);
  ~ImageCompareModel2() override;
  void operator()(const cv::Range& range) const override;

 private:
  RData* data;
  modelVerfication* verifier;
  cv::Mat base;
};

// Scores index i: the hub image rotated by data->angleAt(i) degrees
// (counter-clockwise for positive angles) about data->center is compared with
// base: L2 norm of |base - rotated| * mask * weight over the sum of weight.
// A non-finite score becomes FLT_MAX. An index outside the scores or inputs
// that do not fit each other are reported and leave the score untouched.
void compareRotatedModel(const modelVerfication& verifier, int i, RData* data, cv::Mat base);

// Normalises img (converted to single precision) in place: 3x3 Gaussian blur,
// mean and deviation over the pixels below `limit` inside the dilated mask
// (CV_8UC1 of img's size) scaled to `mean` and `contrast`, then the radial
// brightness flattened to 125 about the image centre with that selection as
// weight. A multi-channel img or an unfit mask is reported and leaves img
// untouched.
void normalizeModelImage(cv::Mat& img, const cv::Mat& mask, double mean, double contrast, int limit);

// Annulus mask of img's size about center (rounded to whole pixels): 255
// inside radius trunc(rOut) and outside trunc(rIn), 0 elsewhere; a radius of
// -1 defaults to rows * 0.178 (inner) and rows * 0.425 (outer). A type other
// than 0 converts the mask to that depth and divides it by 255 (1 inside).
// A negative or non-finite radius draws nothing; an empty img gives an empty
// mask.
cv::Mat createAnnulusMask(const cv::Mat& img, cv::Point2f center, float rIn, float rOut, int type);

// Divides each pixel of img (CV_32FC1) by the weighted mean brightness at its
// distance from center and multiplies by target. The profile uses bins of
// about one pixel with a linear split in which the lower bin receives the
// share that grows with the distance from it (the form base images are
// prepared with). weightMat is empty (weight 1) or CV_32FC1 of img's size.
// Unfit input is reported and gives an empty matrix.
cv::Mat flattenRadialBrightness(const cv::Mat& img, cv::Point2f center, const cv::Mat& weightMat, float target);

// Linear interpolation of a radial profile of n bins at radius r; the last
// bin's value from the last bin on. 0 after a reported bad argument.
float interpolateProfile(const float* values, int n, float binWidth, float r);

// Older hub extractor, kept with the verification: the hub circle of a car
// hub found by background difference on the image scaled to 416 columns,
// returned as a square crop of the scaled image with everything outside the
// circle set to 0. Empty when nothing was found, for an image narrower than
// 500 pixels, and for images that are not 8-bit single-channel.
cv::Mat extractHubImage(cv::Mat img, cv::Mat background, int thresh);
