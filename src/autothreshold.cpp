#include "mrcore.h"

#include "autothreshold.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace {

constexpr int kBins = 256;

// Counts the bytes of an 8-bit single-channel image into hist.
void countHistogram(const cv::Mat& img, int* hist) {
  std::fill(hist, hist + kBins, 0);
  size_t w = static_cast<size_t>(img.cols);
  size_t h = static_cast<size_t>(img.rows);
  if (img.isContinuous()) {
    w *= h;
    h = 1;
  }
  for (size_t r = 0; r < h; ++r) {
    const uchar* p = img.ptr<uchar>(static_cast<int>(r));
    size_t c = 0;
    for (; c + 4 <= w; c += 4) {
      int v0 = p[c], v1 = p[c + 1];
      hist[v0]++;
      hist[v1]++;
      v0 = p[c + 2];
      v1 = p[c + 3];
      hist[v0]++;
      hist[v1]++;
    }
    for (; c < w; ++c) hist[p[c]]++;
  }
}

double otsuThreshold(const int* hist, double total) {
  // An empty image has no qualifying bin; answer the same 0 without 1/0.
  if (total <= 0) return 0;
  const double scale = 1.0 / total;
  double mu = 0;
  for (int i = 0; i < kBins; ++i) mu += i * static_cast<double>(hist[i]);
  mu *= scale;

  double mu1 = 0, q1 = 0, maxSigma = 0, maxVal = 0;
  for (int i = 0; i < kBins; ++i) {
    const double p = hist[i] * scale;
    mu1 *= q1;
    q1 += p;
    const double q2 = 1. - q1;
    if (std::min(q1, q2) < FLT_EPSILON || std::max(q1, q2) > 1. - FLT_EPSILON) continue;
    mu1 = (mu1 + i * p) / q1;
    const double mu2 = (mu - q1 * mu1) / q2;
    const double sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
    if (sigma > maxSigma) {
      maxSigma = sigma;
      maxVal = i;
    }
  }
  return maxVal;
}

double triangleThreshold(int* hist) {
  int left = 0, right = 0, peak = 0, peakCount = 0;
  for (int i = 0; i < kBins; ++i) {
    if (hist[i] > 0) {
      left = i;
      break;
    }
  }
  if (left > 0) left--;
  for (int i = kBins - 1; i > 0; --i) {
    if (hist[i] > 0) {
      right = i;
      break;
    }
  }
  if (right < kBins - 1) right++;
  for (int i = 0; i < kBins; ++i) {
    if (hist[i] > peakCount) {
      peakCount = hist[i];
      peak = i;
    }
  }

  // Draw the line on the side of the longer span: flip so that it lies left.
  bool flipped = false;
  if (peak - left < right - peak) {
    flipped = true;
    std::reverse(hist, hist + kBins);
    left = kBins - 1 - right;
    peak = kBins - 1 - peak;
  }

  double thresh = left;
  const double a = peakCount;
  const double b = left - peak;
  double best = 0;
  for (int i = left + 1; i <= peak; ++i) {
    // Distance to the line (left, 0)-(peak, peakCount) up to scale and offset.
    const double d = a * i + b * hist[i];
    if (d > best) {
      best = d;
      thresh = i;
    }
  }
  thresh -= 1;
  if (flipped) thresh = (kBins - 1) - thresh;
  return thresh;
}

}  // namespace

double getAutoThresValue(const cv::Mat& img, int type) {
  if (type != cv::THRESH_OTSU && type != cv::THRESH_TRIANGLE) {
    MR_REPORT("getAutoThresValue: unexpected threshold type");
    return 128;
  }
  // Any other layout would be counted as bytes of a grey image: a wrong value.
  if (!MR_CHECK(img.type() == CV_8UC1)) return 128;
  // Rows and columns of an n-dimensional matrix are -1: not an image.
  if (!MR_CHECK(img.dims <= 2)) return 128;

  int hist[kBins];
  countHistogram(img, hist);
  if (type == cv::THRESH_OTSU)
    return otsuThreshold(hist, static_cast<double>(img.total()));
  return triangleThreshold(hist);
}
