// Colour ratio, distance and range maps.
#include "mrcore.h"

#include "cvcolormap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "cvregion.h"

namespace {

// Channel c of img as CV_32F with the shift added.
cv::Mat channelAsFloat(const cv::Mat& img, int c, double shift) {
  cv::Mat ch, f;
  cv::extractChannel(img, ch, c);
  ch.convertTo(f, CV_32F, 1.0, shift);
  return f;
}

// num / den per element, written 0 wherever den is 0 (float division alone
// gives inf or NaN there, whose 8-bit conversion depends on the CPU).
cv::Mat divideOrZero(const cv::Mat& num, const cv::Mat& den) {
  cv::Mat r;
  cv::divide(num, den, r);
  r.setTo(cv::Scalar::all(0), den == 0);
  return r;
}

// Truncation toward zero, with NaN as 0 and the int range's ends for values
// beyond it, so that the conversion is always defined.
int truncSaturated(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

cv::Mat greenBlueRatio(const cv::Mat& bgr, float scale, float offset) {
  if (bgr.empty()) return cv::Mat();
  const cv::Mat b = channelAsFloat(bgr, 0, 0.0);
  const cv::Mat g = channelAsFloat(bgr, 1, -static_cast<double>(offset));
  cv::Mat out;
  divideOrZero(g, b).convertTo(out, CV_8U, scale, 0.0);
  return out;
}

cv::Mat greenBlueModelRatio(const cv::Mat& bgr, float a, float b, float c) {
  (void)b;  // the model's linear term takes no part in the ratio
  if (bgr.empty()) return cv::Mat();
  const cv::Mat blue = channelAsFloat(bgr, 0, 0.0);
  const cv::Mat green = channelAsFloat(bgr, 1, 0.0);
  cv::Mat q;
  cv::multiply(blue, blue, q, a);
  cv::Mat num = green - q + cv::Scalar::all(c);
  cv::Mat out;
  divideOrZero(num, blue).convertTo(out, CV_8U, 255.0, 0.0);
  return out;
}

cv::Mat hsvDistanceMap(const cv::Mat& hsv, const cv::Vec3b& colour) {
  cv::Mat map = cv::Mat::zeros(hsv.rows, hsv.cols, CV_32F);
  if (!MR_CHECK(hsv.type() == CV_8UC3)) return map;
  for (int y = 0; y < hsv.rows; ++y) {
    const cv::Vec3b* src = hsv.ptr<cv::Vec3b>(y);
    float* dst = map.ptr<float>(y);
    for (int x = 0; x < hsv.cols; ++x) dst[x] = static_cast<float>(hsvDistance(src[x], colour));
  }
  return map;
}

cv::Mat hsvDistanceToMeanOf(const cv::Mat& hsv, const cv::Mat& reference) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(reference, mean, deviation);
  // The int is stored in 8 bits as the conversion does (modulo 256).
  const cv::Vec3b colour(static_cast<uchar>(truncSaturated(mean[0])), static_cast<uchar>(truncSaturated(mean[1])),
                         static_cast<uchar>(truncSaturated(mean[2])));
  return hsvDistanceMap(hsv, colour);
}

cv::Mat hsvDistanceToMean(const cv::Mat& hsv) { return hsvDistanceToMeanOf(hsv, hsv); }

cv::Mat multiRangeMask(const cv::Mat& img, const ColourRanges& ranges) {
  cv::Mat mask = cv::Mat::zeros(img.rows, img.cols, CV_8U);
  for (const auto& entry : ranges) {
    cv::Mat m;
    cv::inRange(img, entry.second.first, entry.second.second, m);
    cv::bitwise_or(mask, m, mask);
  }
  return mask;
}

void sampleChannelPairs(const cv::Mat& img, std::vector<cv::Point>& samples, cv::RNG rng, int count) {
  if (!MR_CHECK(img.type() == CV_8UC3)) return;
  const int64_t pixels = static_cast<int64_t>(img.rows) * img.cols;
  const int64_t n = std::min<int64_t>(count, pixels);
  for (int64_t i = 0; i < n; ++i) {
    const int row = rng.uniform(0, img.rows);
    const int col = rng.uniform(0, img.cols);
    const cv::Vec3b& p = img.at<cv::Vec3b>(row, col);
    samples.emplace_back(p[0], p[1]);
  }
}

cv::Scalar clampScalar(const cv::Scalar& s, int lo, int hi) {
  cv::Scalar out;
  for (int i = 0; i < 4; ++i) {
    double v = s[i] < lo ? lo : s[i];
    if (v > hi) v = hi;
    out[i] = v;
  }
  return out;
}
