// Band confirmation by gradient orientation: does a candidate band hold as
// many edges in the valve's typical directions as the valve template does?
#include "mrcore.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "gantrel.h"
#include "quibfit.h"

namespace {

constexpr int kOrientationBins = 36;   // 10 degrees each over [0, 360)
constexpr int kScoredFirstBin = 12;    // 120 degrees
constexpr int kScoredLastBin = 24;     // up to 249 degrees

// 36-bin histogram of an orientation map; values of 360 and above fall outside.
void orientationHistogram(const cv::Mat& orientation, double hist[kOrientationBins]) {
  for (int k = 0; k < kOrientationBins; ++k) hist[k] = 0.0;
  for (int y = 0; y < orientation.rows; ++y) {
    const ushort* row = orientation.ptr<ushort>(y);
    for (int x = 0; x < orientation.cols; ++x)
      if (row[x] < 360) hist[row[x] / 10] += 1.0;
  }
}

double scoredCount(const double hist[kOrientationBins]) {
  double sum = 0.0;
  for (int k = kScoredFirstBin; k <= kScoredLastBin; ++k) sum += hist[k];
  return sum;
}

// Blur, bring to mean 120 and deviation 50, then single precision.
cv::Mat prepareForOrientation(const cv::Mat& src) {
  cv::Mat img = src.clone();
  cv::GaussianBlur(img, img, cv::Size(3, 3), 5, 0);
  quib_imageProc::normalizeMeanStd(img, img, 120, 50);
  img.convertTo(img, CV_32F);
  return img;
}

}  // namespace

void gradientMagnitude(cv::Mat& image, cv::Mat* dx, cv::Mat* dy) {
  cv::Mat gx, gy;
  cv::Sobel(image, gx, CV_32F, 1, 0, 3, 1, 0);
  cv::Sobel(image, gy, CV_32F, 0, 1, 3, 1, 0);
  cv::magnitude(gx, gy, image);
  // The derivatives are local: hand them out without copying.
  if (dx) *dx = gx;
  if (dy) *dy = gy;
}

cv::Mat gradientOrientation(const cv::Mat& dx, const cv::Mat& dy) {
  cv::Mat orientation;
  if (!MR_CHECK(dx.type() == CV_32FC1 && dy.type() == CV_32FC1 && dx.size == dy.size))
    return orientation;
  orientation.create(dx.size(), CV_16UC1);
  for (int y = 0; y < dx.rows; ++y) {
    const float* gx = dx.ptr<float>(y);
    const float* gy = dy.ptr<float>(y);
    ushort* out = orientation.ptr<ushort>(y);
    for (int x = 0; x < dx.cols; ++x) {
      double theta = std::atan2(gy[x], gx[x]);  // single precision
      if (theta < 0) theta += 2.0 * CV_PI;
      out[x] = static_cast<ushort>(std::floor(static_cast<float>(theta / CV_PI * 180.0)));
    }
  }
  return orientation;
}

void toOrientationMap(cv::Mat& image) {
  cv::Mat work = image.clone();
  cv::Mat dx, dy;
  gradientMagnitude(work, &dx, &dy);
  image = gradientOrientation(dx, dy);
}

double tempScoreShoot(cv::Mat& crop, cv::Mat& templ, int detectMode) {
  if (crop.empty() || templ.empty() || crop.channels() != 1 || templ.channels() != 1) {
    qWarning() << "tempScoreShoot: crop and template must be non-empty grey images";
    return 0.0;
  }
  cv::Mat s = prepareForOrientation(crop);
  cv::Mat t = prepareForOrientation(templ);
  toOrientationMap(t);
  toOrientationMap(s);
  double histT[kOrientationBins];
  double histS[kOrientationBins];
  orientationHistogram(t, histT);
  orientationHistogram(s, histS);

  if (detectMode != 0 && detectMode != 1) {
    qDebug() << "end tempScoreShoot";
    return 0.0;
  }
  qDebug() << "start get matchScore:";
  const double countT = scoredCount(histT);
  if (countT <= 0.0) {
    // A template without edges in the scored range confirms nothing.
    qDebug() << "fail to find the targetMatch";
    return 0.0;
  }
  double r = scoredCount(histS) / countT;
  if (!(r > 0.6)) {
    qDebug() << "fail to find the targetMatch";
    return 0.0;
  }
  if (r > 1.0) r = 1.0;
  qDebug() << "matchScore:" << r;
  return r;
}

void collectCornerCrops(const cv::Mat& band, const cv::Mat& templ, std::vector<cv::Mat>& crops) {
  const int w = templ.cols;
  const int h = templ.rows;
  const int dc = band.cols - w;
  const int dr = band.rows - h;
  if (!MR_CHECK(w > 0 && h > 0 && dc >= 0 && dr >= 0)) return;
  crops.push_back(band(cv::Rect(dc, 0, w, h)));
  crops.push_back(band(cv::Rect(0, dr, w, h)));
  crops.push_back(band(cv::Rect(dc, dr, w, h)));
}
