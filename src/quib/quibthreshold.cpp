// Histogram thresholding: fixed, cumulative share and count, Otsu and fuzzy
// entropy, optionally over a mask.
#include "mrcore.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cvutils.h"
#include "mrintconv.h"
#include "quibthreshold.h"

namespace quib_base {

using mrint::truncSaturating;
using mrint::truncSaturating64;

namespace {

// The 256 bins of a CV_32F histogram, or nullptr (reported) for anything else.
const float* histBins(const cv::Mat& hist) {
  if (!MR_CHECK(hist.type() == CV_32FC1 && hist.total() == 256 && hist.isContinuous())) return nullptr;
  return hist.ptr<float>();
}

bool maskFits(const cv::Mat& src, const cv::Mat& mask) {
  return MR_CHECK(src.rows == mask.rows && src.cols == mask.cols) && MR_CHECK(mask.type() == CV_8UC1);
}

}  // namespace

void calcGrayHist(const cv::Mat& src, cv::Mat& hist, int& total, const cv::Mat& mask) {
  if (!MR_CHECK(!src.empty() && src.dims == 2) || (!mask.empty() && !maskFits(src, mask))) {
    hist = cv::Mat::zeros(256, 1, CV_32F);
    total = 0;
    return;
  }
  const int channels[] = {0};
  const int histSize[] = {256};
  const float range[] = {0.f, 256.f};
  const float* ranges[] = {range};
  cv::calcHist(&src, 1, channels, mask, hist, 1, histSize, ranges, true, false);
  if (mask.empty())
    total = src.rows * src.cols;
  else
    total = truncSaturating(cv::sum(mask)[0] / 255.0);
}

int getThresFromHist(const cv::Mat& hist, int total, double x, int type) {
  if (type == 8) return getFuzzyEntropyThres(hist);
  if (type != 2 && type != 3 && type != 4) return truncSaturating(x);
  const float* h = histBins(hist);
  if (!h) return -1;

  if (type == 3) {
    int count = 0;
    for (int i = 0; i < 256; ++i) {
      count = truncSaturating(static_cast<float>(count) + h[i]);
      if (count >= x) return i;
    }
    return -1;
  }

  // Shares of the total: an empty region has none and so no threshold.
  if (total <= 0) return -1;
  const float totalF = static_cast<float>(total);

  if (type == 2) {
    double sum = 0.0;
    for (int i = 0; i < 256; ++i) {
      sum += h[i] / totalF;
      if (sum >= x) return i;
    }
    return -1;
  }

  // Otsu in single precision. Bins where the lower class already holds all
  // (or, by rounding, more than all) of the weight are skipped: there the
  // between-class variance is undefined and rounding would make it explode.
  float p[256];
  float muT = 0.f;
  for (int i = 0; i < 256; ++i) {
    p[i] = h[i] / totalF;
    muT += static_cast<float>(i) * p[i];
  }
  float omega = 0.f, mu = 0.f, best = 0.f;
  int result = -1;
  for (int i = 0; i < 256; ++i) {
    omega += p[i];
    mu += static_cast<float>(i) * p[i];
    if (omega == 0.f || omega >= 1.f - 1e-6f) continue;
    const float d = muT * omega - mu;
    const float sigma = d * d / (omega * (1.f - omega));
    if (sigma > best) {
      best = sigma;
      result = i;
    }
  }
  return result;
}

int getFuzzyEntropyThres(const cv::Mat& hist) {
  const float* h = histBins(hist);
  if (!h) return -1;
  int first = 0, last = 0;
  while (first < 256 && h[first] <= 0.f) ++first;
  if (first == 256) return 0;  // empty histogram
  last = 255;
  while (last > first && h[last] <= 0.f) --last;
  // No candidate between two neighbouring levels, or with a single level.
  if (last <= first + 1) return first;

  const int span = last - first;
  // Counts and weighted sums in 64 bits: the weighted sum of a large image
  // passes the int range (255 times 8.4 million pixels).
  long long S = 0, W = 0;
  for (int i = first; i <= last; ++i) {
    S = truncSaturating64(static_cast<float>(S) + h[i]);
    W = truncSaturating64(static_cast<float>(W) + static_cast<float>(i) * h[i]);
  }

  // The smallest entropy sum starts unbounded: large images have sums well
  // above any fixed starting value.
  int threshold = first;
  float best = std::numeric_limits<float>::infinity();
  long long S0 = 0, W0 = 0;
  for (int t = first + 1; t <= last - 1; ++t) {
    if (t == first + 1) {
      for (int i = first; i <= t; ++i) {
        S0 = truncSaturating64(static_cast<float>(S0) + h[i]);
        W0 = truncSaturating64(static_cast<float>(W0) + static_cast<float>(i) * h[i]);
      }
    } else {
      S0 = truncSaturating64(static_cast<float>(S0) + h[t]);
      W0 = truncSaturating64(static_cast<float>(W0) + static_cast<float>(t) * h[t]);
    }
    if (S0 <= 0 || S - S0 <= 0) continue;
    const long long mu0 = W0 / S0;
    const long long mu1 = (W - W0) / (S - S0);
    float E = 0.f;
    for (int i = first; i <= last; ++i) {
      const long long mu = i <= t ? mu0 : mu1;
      const float m = static_cast<float>(1.0 / (1.0 + std::llabs(i - mu) / static_cast<double>(span)));
      float e = 0.f;
      if (m != 1.f && m != 0.f) e = -m * std::log(m) - (1.f - m) * std::log(1.f - m);
      E += h[i] * e;
    }
    if (E < best) {
      best = E;
      threshold = t;
    }
  }
  return threshold;
}

int thresholdImage(const cv::Mat& src, cv::Mat& dst, double thresh, int method, cv::Mat mask) {
  if (!MR_CHECK(!src.empty() && src.type() == CV_8UC1) || !MR_CHECK(!std::isnan(thresh))) {
    dst.release();
    return -1;
  }
  int value = truncSaturating(thresh);
  bool inverted = false;
  if (method >= 100) {
    inverted = true;
    method -= 100;
  }
  const bool hasMask = !mask.empty();
  const bool maskOk = !hasMask || maskFits(src, mask);
  const bool usesHist = method == 2 || method == 3 || method == 4 || method == 8;
  if (usesHist && !maskOk) {
    dst.release();
    return -1;
  }
  const int binType = inverted ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY;

  cv::Mat hist;
  int total = 0;
  switch (method) {
    case 2:
    case 3:
      calcGrayHist(src, hist, total, hasMask ? mask : emptyMat);
      value = getThresFromHist(hist, total, thresh, method);
      break;
    case 4:
      if (!hasMask) return truncSaturating(cv::threshold(src, dst, thresh, 255, binType | cv::THRESH_OTSU));
      calcGrayHist(src, hist, total, mask);
      value = getThresFromHist(hist, total, -1, 4);
      break;
    case 8:
      calcGrayHist(src, hist, total, hasMask ? mask : emptyMat);
      value = hasMask ? getThresFromHist(hist, total, thresh, 8) : getFuzzyEntropyThres(hist);
      break;
    default:
      break;
  }
  cv::threshold(src, dst, value, 255, binType);
  return value;
}

int thresholdImageByList(const cv::Mat& src, cv::Mat& dst, std::vector<double> thresholds, int method,
                         cv::Mat mask) {
  if (thresholds.empty()) return 0;
  return thresholdImage(src, dst, thresholds[0], method, mask);
}

}  // namespace quib_base
