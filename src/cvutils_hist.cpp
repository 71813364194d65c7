// Histograms over a value range and lookup-table ranges.
#include "mrcore.h"

#include "cvhist.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

cv::Mat calcHist1D(const cv::Mat& img, const cv::Mat& mask, int histSize, int lo, int hi) {
  if (lo < hi) {
    // OpenCV does not refuse 0 bins for every depth (float images crash).
    if (histSize < 1) {
      MR_REPORT("calcHist1D: histSize must be at least 1");
      return cv::Mat();
    }
    const float range[] = {static_cast<float>(lo), static_cast<float>(hi)};
    const float* ranges[] = {range};
    // Channel 0 named explicitly: without a channel list OpenCV takes only
    // single-channel images.
    const int channels[] = {0};
    cv::Mat hist;
    cv::calcHist(&img, 1, channels, mask, hist, 1, &histSize, ranges, true, false);
    return hist;
  }
  const size_t pixels = img.total();
  return cv::Mat(1, 1, CV_32SC1, cv::Scalar(static_cast<int>(std::min<size_t>(pixels, INT_MAX))));
}

namespace {

// Entry index trunc(v) for a bound already known not to be NaN, clipped to
// [-1, entries] first so that the conversion is defined; a bound below the
// table gives -1 and one above it gives entries.
int boundIndex(double v, int entries) {
  const double clipped = std::min(std::max(v, -1.0), static_cast<double>(entries));
  return static_cast<int>(clipped);  // truncation toward zero
}

}  // namespace

void setLutRange(const cv::Scalar& lo, const cv::Scalar& hi, cv::Mat& lut, uchar value) {
  const int cn = lut.channels();
  if (!MR_CHECK(lut.depth() == CV_8U && (cn == 1 || cn == 3) && lut.isContinuous())) return;
  const size_t total = lut.total();
  if (total == 0 || lut.data == nullptr) return;
  const int entries = static_cast<int>(std::min<size_t>(total, INT_MAX));
  uchar* table = lut.ptr<uchar>();

  if (cn == 1) {
    if (std::isnan(lo[0]) || std::isnan(hi[0])) return;
    const int start = std::max(boundIndex(std::min(lo[0], hi[0]), entries), 0);
    const int end = std::min(boundIndex(std::max(lo[0], hi[0]), entries), entries - 1);
    for (int i = start; i <= end; ++i) table[i] = value;
    return;
  }

  for (int c = 0; c < 3; ++c)
    if (std::isnan(lo[c]) || std::isnan(hi[c])) return;
  const double first = std::min(std::min(lo[0], lo[1]), lo[2]);
  const double last = std::max(std::max(hi[0], hi[1]), hi[2]);
  const int start = std::max(boundIndex(first, entries), 0);
  const int end = std::min(boundIndex(last, entries), entries - 1);
  for (int i = start; i <= end; ++i) {
    const double d = i;
    for (int c = 0; c < 3; ++c)
      if (lo[c] <= d && d <= hi[c]) table[3 * static_cast<size_t>(i) + c] = value;
  }
}
