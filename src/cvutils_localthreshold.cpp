// Local thresholds, masks and opening.
#include "mrcore.h"

#include "cvlocalthreshold.h"

#include <opencv2/imgproc.hpp>

#include "cvhiststats.h"
#include "cvutils.h"

namespace {

// Classifies img(rect) against its own trimmed statistics into result(rect).
void classifyBlock(const cv::Mat& img, cv::Mat& result, const cv::Rect& rect, float k, int mode, float ratio) {
  const cv::Mat block = img(rect);
  double mean = 0.0, deviation = 0.0;
  trimmedMeanStdDev(block, emptyMat, &mean, &deviation, ratio, 0);
  // With mean 100, deviation 10 and k = 1.5 the cut is 115. Both comparisons are strict, so a
  // pixel equal to the cut stays 0 in either mode.
  const double t = mean + deviation * k;
  cv::Mat mask;
  if (mode == 0) cv::compare(block, t, mask, cv::CMP_GT);
  else if (mode == 1) cv::compare(block, t, mask, cv::CMP_LT);
  else return;
  // A header onto result, so the copy below lands in the full mask.
  cv::Mat target = result(rect);
  mask.copyTo(target);
}

}  // namespace

// Thresholds whole blocks first, then the bottom remainder, then a strip flush with the right
// edge. For 100x70 pixels and 32x32 blocks, the grid covers 96x64 and the strip starts at x = 68,
// replacing earlier results up to x = 95. A block size of 0 or less returns an all-zero mask.
cv::Mat blockThreshold(const cv::Mat& img, int blockW, int blockH, float k, int mode, float ratio) {
  cv::Mat result = cv::Mat::zeros(img.rows, img.cols, CV_8U);
  if (!MR_CHECK(blockW > 0 && blockH > 0)) return result;
  const int nx = img.cols / blockW, ny = img.rows / blockH;
  const cv::Rect whole(0, 0, img.cols, img.rows);
  for (int i = 0; i < ny; ++i)
    for (int j = 0; j < nx; ++j) classifyBlock(img, result, cv::Rect(j * blockW, i * blockH, blockW, blockH), k, mode, ratio);
  // The partial blocks below the last whole row; the strip below may
  // overwrite the rightmost of them.
  for (int j = 0; j < nx; ++j) {
    const cv::Rect band = cv::Rect(j * blockW, ny * blockH, blockW, blockH) & whole;
    if (!band.empty()) classifyBlock(img, result, band, k, mode, ratio);
  }
  // Running to ny inclusive covers the bottom right corner. If a block is wider than the image,
  // the strip starts at a negative x and is clipped to the full width.
  for (int i = 0; i <= ny; ++i) {
    const cv::Rect strip = cv::Rect(img.cols - blockW, i * blockH, blockW, blockH) & whole;
    if (!strip.empty()) classifyBlock(img, result, strip, k, mode, ratio);
  }
  return result;
}

cv::Mat blockThresholdBright(const cv::Mat& img, int blockW, int blockH, float k, float ratio) {
  return blockThreshold(img, blockW, blockH, k, 0, ratio);
}

// A negative k puts the cut below the mean: 100 - 1.5 * 10 marks pixels under 85.
cv::Mat blockThresholdDark(const cv::Mat& img, int blockW, int blockH, float k, float ratio) {
  return blockThreshold(img, blockW, blockH, k, 1, ratio);
}

// Each row is cut at its own mean times fraction: mean 80 and fraction 1.25 give 100, so 101
// becomes 255 and 100 becomes 0.
cv::Mat rowMeanThreshold(const cv::Mat& img, float fraction) {
  cv::Mat result = img.clone();
  for (int r = 0; r < img.rows; ++r) {
    const double t = cv::sum(img.row(r))[0] / img.cols * fraction;
    cv::Mat to = result.row(r);
    cv::threshold(img.row(r), to, t, 255, cv::THRESH_BINARY);
  }
  return result;
}

cv::Mat rowAdaptiveThreshold(const cv::Mat& img, int blockSize, int c) {
  cv::Mat result = img.clone();
  for (int r = 0; r < img.rows; ++r) {
    cv::Mat to = result.row(r);
    // Passing a single row makes the averaging window purely horizontal, because OpenCV replicates
    // the row above and below. blockSize must be odd and above 1.
    cv::adaptiveThreshold(img.row(r), to, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, blockSize, c);
  }
  return result;
}

cv::Mat profileThreshold(const cv::Mat& img, const cv::Mat& profile, float factor) {
  cv::Mat result = cv::Mat::zeros(img.rows, img.cols, CV_8U);
  if (!MR_CHECK(img.type() == CV_8UC1)) return result;
  if (!MR_CHECK(profile.depth() == CV_64F && profile.isContinuous() &&
                profile.total() * profile.channels() >= static_cast<size_t>(img.cols)))
    return result;
  const double* p = profile.ptr<double>();
  for (int r = 0; r < img.rows; ++r) {
    const uchar* src = img.ptr<uchar>(r);
    uchar* dst = result.ptr<uchar>(r);
    // Each column has its own cut, and a pixel equal to it passes: 50 * 1.5 turns 74 into 0 and 75
    // into 255.
    for (int c = 0; c < img.cols; ++c) dst[c] = p[c] * factor > src[c] ? 0 : 255;
  }
  return result;
}

void maskHighlights(const cv::Mat& src, cv::Mat& dst, float level) {
  // Built apart so that a call in place still copies the unzeroed source.
  cv::Mat out = cv::Mat::zeros(src.size(), src.type());
  // Despite its name, this mask selects the pixels below level, the ones that are kept.
  const cv::Mat hightlightMask = src < level;
  src.copyTo(out, hightlightMask);
  dst = out;
}

void openWithKernel(cv::Mat& img, const cv::Mat& kernel) {
  const cv::Scalar border = cv::morphologyDefaultBorderValue();
  // Eroding first removes bright spots the kernel does not fit into; dilating then restores the
  // size of what survived. The default border value keeps the outside from affecting edge pixels.
  cv::erode(img, img, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
  cv::dilate(img, img, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
}

// With a = 3, a line two pixels wide vanishes while a 3x3 square survives.
void openSquare(cv::Mat& img, int a) { openWithKernel(img, cv::Mat::ones(a, a, CV_8U)); }
