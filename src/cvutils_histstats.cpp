// Histogram peak statistics and histogram-trimmed statistics.
#include "mrcore.h"

#include "cvhiststats.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "cvhist.h"
#include "cvutils.h"

namespace {

// Truncation toward zero held to the int range; NaN gives 0.
int truncSaturated(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Ceiling held to the int range; NaN gives 0.
int ceilSaturated(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(std::ceil(v));
}

// First maximum of a histogram and its bin (row plus column); -1 when there
// is none.
int maxBin(const cv::Mat& hist, double* maxCount) {
  int idx[2] = {-1, -1};
  *maxCount = 0.0;
  cv::minMaxIdx(hist, nullptr, maxCount, nullptr, idx);
  if (idx[0] < 0) return -1;
  return idx[0] + idx[1];
}

cv::Mat hist256(const cv::Mat& img, const cv::Mat& mask) { return calcHist1D(img, mask, 256, 0, 256); }

// Walks the histogram's bins, clearing them; see the header.
class Trimmer {
 public:
  Trimmer(cv::Mat& hist, float ratio) : h_(hist.ptr<float>(0)), ratio_(ratio) {
    const double total = cv::sum(hist)[0];
    total_ = std::min(total, static_cast<double>(INT_MAX));
    total_ = static_cast<double>(static_cast<int>(total_));
  }
  bool empty(int bin) const { return h_[bin] == 0.f; }
  float count(int bin) const { return h_[bin]; }
  // Clears the bin; true when the walk is to stop.
  bool clear(int bin) {
    remaining_ -= h_[bin] / static_cast<float>(total_);
    h_[bin] = 0.f;
    return ratio_ >= remaining_;
  }

 private:
  float* h_;
  float ratio_;
  double total_ = 0.0;
  float remaining_ = 1.f;
};

}  // namespace

float histPeakCentroid(const cv::Mat& img, cv::Mat mask, float ratio) {
  const cv::Mat h = hist256(img, mask);
  double maxCount = 0.0;
  const int p = maxBin(h, &maxCount);
  if (p < 0 || p >= h.rows) return 0.f;
  const double t = maxCount * ratio;
  const float* bins = h.ptr<float>(0);
  int lo = p, hi = p;
  while (lo > 0 && bins[lo - 1] >= t) --lo;
  while (hi < 255 && bins[hi + 1] >= t) ++hi;
  double s = 0.0, n = 0.0;
  for (int i = lo; i <= hi; ++i) {
    s += static_cast<double>(bins[i] * static_cast<float>(i));
    n += bins[i];
  }
  // A mask selecting nothing leaves every bin 0: no peak.
  if (n == 0.0) return 0.f;
  return static_cast<float>(s / n);
}

float dominantBinStats(const cv::Mat& img, cv::Mat mask, std::pair<int, int> widthLimits,
                       std::pair<int, int> countLimits, int bins, double* mean, double* stddev) {
  if (img.empty()) {
    // No pixel: as a constant image of none (OpenCV refuses the statistics).
    if (mean) *mean = 0.0;
    if (stddev) *stddev = 0.0;
    return 0.f;
  }
  double minVal = 0.0, maxVal = 0.0;
  cv::minMaxIdx(img, &minVal, &maxVal);
  const double range = maxVal - minVal;
  const double w0 = brakken::clamp(range / bins, static_cast<double>(widthLimits.first),
                                   static_cast<double>(widthLimits.second));
  const int n = brakken::clamp(ceilSaturated(range / w0), countLimits.first, countLimits.second);
  if (!MR_CHECK(n >= 1)) {
    if (mean) *mean = 0.0;
    if (stddev) *stddev = 0.0;
    return 0.f;
  }
  const double w = range / n;
  const cv::Mat h = calcHist1D(img, mask, n, truncSaturated(minVal), truncSaturated(maxVal));
  double maxCount = 0.0;
  const int b = std::max(maxBin(h, &maxCount), 0);
  const double lo = minVal + b * w;
  const double hi = lo + w;
  cv::Mat above, below, band;
  cv::compare(img, lo, above, cv::CMP_GE);
  cv::compare(img, hi, below, cv::CMP_LT);
  cv::bitwise_and(above, below, band);
  cv::Scalar m, sd;
  cv::meanStdDev(img, m, sd, band);
  if (mean) *mean = m[0];
  if (stddev) *stddev = sd[0];
  return static_cast<float>(maxCount);
}

void blockGrid(const cv::Mat& img, cv::Mat& dst, const cv::Mat& block) {
  MR_CHECK(img.type() == CV_8UC1);
  if (!MR_CHECK(block.rows > 0 && block.cols > 0)) {
    dst = cv::Mat();
    return;
  }
  const int ny = img.rows / block.rows, nx = img.cols / block.cols;
  dst = cv::Mat::zeros(ny, nx, CV_8U);
  for (int i = 0; i < ny; ++i) {
    for (int j = 0; j < nx; ++j) {
      const cv::Mat view = img(cv::Rect(j * block.cols, i * block.rows, block.cols, block.rows));
      (void)view;  // the statistic an element is to hold is not chosen yet
    }
  }
}

void trimHistHigh(const cv::Mat& img, const cv::Mat& mask, cv::Mat& hist, float ratio) {
  hist = hist256(img, mask);
  Trimmer t(hist, ratio);
  for (int i = 254; i > 0; --i)
    if (!t.empty(i) && t.clear(i)) break;
}

void trimHistLow(const cv::Mat& img, const cv::Mat& mask, cv::Mat& hist, float ratio) {
  hist = hist256(img, mask);
  Trimmer t(hist, ratio);
  for (int i = 0; i < 254; ++i)
    if (!t.empty(i) && t.clear(i)) break;
}

void trimHistBoth(const cv::Mat& img, const cv::Mat& mask, cv::Mat& hist, float ratio) {
  hist = hist256(img, mask);
  Trimmer t(hist, ratio);
  int lo = 0, hi = 254;
  while (lo < hi) {
    if (t.empty(lo)) {
      ++lo;
    } else if (t.empty(hi)) {
      --hi;
    } else if (t.count(lo) < t.count(hi)) {
      if (t.clear(lo++)) break;
    } else {
      if (t.clear(hi--)) break;
    }
  }
}

void trimmedMeanStdDev(const cv::Mat& img, const cv::Mat& mask, double* mean, double* stdDev, float ratio, int mode) {
  cv::Mat hist;
  if (mode == 1) trimHistHigh(img, mask, hist, ratio);
  else if (mode == 2) trimHistLow(img, mask, hist, ratio);
  else trimHistBoth(img, mask, hist, ratio);
  const cv::Mat rowHist = hist.reshape(1, 1);
  histMeanStdDev(rowHist, mean, stdDev);
  if (stdDev && *stdDev == 0.0) *stdDev = 0.0;  // nothing counted: sqrt(-0) gave -0
}

cv::Mat maskWithoutBrightTail(const cv::Mat& img, const cv::Mat& mask, float ratio) {
  if (!MR_CHECK(img.type() == CV_8UC1)) return cv::Mat();
  cv::Mat hist;
  trimHistHigh(img, mask, hist, ratio);
  // An empty mask counts every pixel of the image.
  cv::Mat result = mask.empty() ? cv::Mat(img.rows, img.cols, CV_8UC1, cv::Scalar(255)) : mask.clone();
  const float* h = hist.ptr<float>(0);
  for (int r = 0; r < img.rows; ++r) {
    const uchar* g = img.ptr<uchar>(r);
    uchar* out = result.ptr<uchar>(r);
    for (int c = 0; c < img.cols; ++c)
      if (h[g[c]] == 0.f) out[c] = 0;
  }
  return result;
}

void thresholdBrightFraction(const cv::Mat& img, cv::Mat& dst, float ratio) {
  cv::Mat hist;
  trimHistLow(img, emptyMat, hist, ratio);
  const float* h = hist.ptr<float>(0);
  int t = 0;
  while (t < 256 && h[t] == 0.f) ++t;
  if (t == 256) {
    // No level left (also for values outside [0, 256) only): nothing marked.
    dst = cv::Mat::zeros(img.rows, img.cols, CV_8UC(img.channels()));
    return;
  }
  cv::compare(img, t, dst, cv::CMP_GE);
}

cv::Mat shiftMeanTo(const cv::Mat& img, const cv::Mat& mask, double target, float ratio, int type) {
  double m = 0.0;
  if (type == 0) m = cv::mean(img, mask)[0];
  else if (type == 1 || type == 2) trimmedMeanStdDev(img, mask, &m, nullptr, ratio, 0);
  // NaN: the trimmed histogram counted no pixel, so nothing is shifted.
  int d = std::isnan(m) ? 0 : truncSaturated(target - m);
  // OpenCV adds in 32-bit ints and wraps past the int range; up to 16-bit
  // pixels any shift beyond 65536 saturates alike, so hold it there.
  if (img.depth() <= CV_16S) d = brakken::clamp(d, -65536, 65536);
  cv::Mat result;
  cv::add(img, cv::Scalar(d, 0, 0, 0), result);
  return result;
}
