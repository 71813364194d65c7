/*
 * Computes derivatives, smoothing, morphology, background removal and sharpness measures on top of
 * OpenCV. The step functions build on each other: makeStepKernel supplies the kernel for
 * horizontalStepDerivative, whose sign positiveStepMask turns into a mask. findStepEdgePoints gets
 * its candidates from findValuePoints and then checks the pixels on both sides. No state is kept
 * between calls.
 */
#include "mrcore.h"

#include "cvcolor.h"
#include "cvfilter.h"
#include "cvhist.h"
#include "cvregion.h"
#include "cvutils.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>

cv::Mat horizontalDiff(const cv::Mat& img) {
  cv::Mat dst;
  if (img.empty()) return dst;
  const cv::Mat kernel = (cv::Mat_<float>(1, 2) << -1.f, 1.f);
  // The default anchor of a two-tap kernel is its second tap, so dst(x) = src(x) - src(x - 1).
  // BORDER_REFLECT repeats the edge pixel, which makes the first column 0.
  cv::filter2D(img, dst, CV_32F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT);
  return dst;
}

// Builds a row of value, a zero centre and a row of -value: w = 5 and value = 1 give 1, 1, 0, -1,
// -1.
cv::Mat makeStepKernel(int w, int type, double value) {
  MR_CHECK(w % 2 == 1);
  const int h = w / 2;
  const cv::Mat left = cv::Mat::ones(1, h, type) * value;
  const cv::Mat right = cv::Mat::ones(1, h, type) * value * -1.0;
  cv::Mat kernel = cv::Mat::zeros(1, w, type);
  left.copyTo(kernel(cv::Range::all(), cv::Range(0, h)));
  // For an even w this range passes the kernel's end: OpenCV refuses it.
  right.copyTo(kernel(cv::Range::all(), cv::Range(h + 1, h + 1 + h)));
  return kernel;
}

cv::Mat horizontalStepDerivative(const cv::Mat& img, int w) {
  MR_CHECK(w % 2 == 1);
  // w / 2 * 2 + 1 leaves an odd width alone and raises an even one, 4 to 5, so the kernel always
  // has a centre. The filter does not flip the kernel, so the result is positive where brightness
  // falls from left to right.
  const cv::Mat kernel = makeStepKernel(w / 2 * 2 + 1, CV_32F, 1.0);
  const cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
  cv::Mat dst;
  cv::sepFilter2D(img, dst, CV_32F, kernel, one, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
  return dst;
}

cv::Mat positiveStepMask(const cv::Mat& img) {
  MR_CHECK(img.cols >= 2);
  const cv::Mat d = horizontalStepDerivative(img, 3);
  cv::Mat result;
  // With width 3 the derivative is src(x - 1) - src(x + 1). The mirrored border makes both terms
  // equal in the first and last column, so those are never marked. The mask is float, holding 0
  // and 1.
  cv::threshold(d, result, 0.0, 1.0, cv::THRESH_BINARY);
  return result;
}

cv::Mat filterColumnKernel(const cv::Mat& src, const float* kernel, int n, int ddepth) {
  if (!MR_CHECK(kernel != nullptr && n >= 1)) return cv::Mat();
  // This header wraps the caller's array without copying it; the const_cast is only for the
  // constructor, as the filter just reads the kernel.
  const cv::Mat k(n, 1, CV_32F, const_cast<float*>(kernel));
  cv::Mat dst;
  cv::filter2D(src, dst, ddepth, k, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
  return dst;
}

void gaussianBlurRows(const cv::Mat& src, cv::Mat& dst, int ksize) {
  // Built apart so that a call in place still reads the unsmoothed rows.
  cv::Mat out = cv::Mat::zeros(src.rows, src.cols, src.type());
  for (int r = 0; r < src.rows; ++r) {
    // The row header already has the size and type of the blur's output, so the blur writes
    // straight into out instead of allocating a new buffer.
    cv::Mat to = out.row(r);
    cv::GaussianBlur(src.row(r), to, cv::Size(ksize, 1), 1.0, 0.0, cv::BORDER_REFLECT_101);
  }
  dst = out;
}

// Appends matches row by row. The margin is cut from the left and right only, not from the top and
// bottom.
void findValuePoints(const cv::Mat& img, std::vector<cv::Point>& points, float value, int margin) {
  if (!MR_CHECK(img.type() == CV_32FC1)) return;
  const int m = std::max(margin, 0);
  for (int y = 0; y < img.rows; ++y) {
    const float* row = img.ptr<float>(y);
    for (int x = m; x < img.cols - m; ++x)
      if (std::fabs(row[x] - value) < 1e-4f) points.emplace_back(x, y);
  }
}

void findStepEdgePoints(const cv::Mat& img, std::vector<cv::Point>& points, int margin) {
  if (!MR_CHECK(img.type() == CV_32FC1)) return;
  constexpr int W = 30;
  constexpr double T = 5.0;
  const cv::Mat pair = cv::Mat::ones(1, 2, img.type());
  const cv::Mat one = cv::Mat::ones(1, 1, img.type());
  cv::Mat s;
  // Each output is src(x - 1) + src(x). In an image of zeros and ones a sum of 1 means exactly one
  // of the two is set, so x is the first pixel after a change.
  cv::sepFilter2D(img, s, img.type(), pair, one, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
  std::vector<cv::Point> cands;
  findValuePoints(s, cands, 1.f, margin);
  const cv::Rect whole(0, 0, img.cols, img.rows);
  std::vector<cv::Point> kept;
  bool reported = false;
  for (const cv::Point& c : cands) {
    const cv::Rect lr(c.x - W, c.y, W, 1), rr(c.x, c.y, W, 1);
    if ((lr & whole) != lr || (rr & whole) != rr) {
      // Windows leaving the image: the margin was below the window width.
      if (!reported) MR_REPORT("step edge windows inside the image");
      reported = true;
      continue;
    }
    // The windows meet at the change: left covers x - 30 to x - 1, right x to x + 29. One side
    // must sum to within 5 of 30 and the other to about 0, so 27 against 0 passes and 25 against 0
    // does not.
    const double left = sumInRect(img, lr), right = sumInRect(img, rr);
    if ((left > right && std::fabs(left - W) < T && right < 1e-4) ||
        (right > left && left < 1e-4 && std::fabs(right - W) < T))
      kept.push_back(c);
  }
  // Replaces the caller's list, whereas findValuePoints adds to it.
  points = kept;
}

void maskedBoxMean(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mask, int ddepth, const cv::Size& ksize) {
  cv::Mat s;
  // s starts out unallocated, so copyTo zeroes the pixels outside the mask and they add nothing to
  // the box sums.
  src.copyTo(s, mask);
  cv::boxFilter(s, s, ddepth, ksize, cv::Point(-1, -1), false, cv::BORDER_REFLECT_101);
  cv::Mat c;
  // This sums mask values rather than counting pixels, so the quotient is a true mean only for a
  // mask of ones.
  cv::boxFilter(mask, c, ddepth, ksize, cv::Point(-1, -1), false, cv::BORDER_REFLECT_101);
  cv::Mat divisor = c;
  if (s.channels() != c.channels()) {
    divisor.create(s.size(), ddepth);
    std::vector<int> fromTo;
    for (int k = 0; k < s.channels() && k < 4; ++k) {
      fromTo.push_back(0);
      fromTo.push_back(k);
    }
    cv::mixChannels(&c, 1, &divisor, 1, fromTo.data(), fromTo.size() / 2);
  }
  cv::Mat out;
  cv::divide(s, divisor, out, 1.0, CV_8U);
  // A box without mask values gives 0 explicitly: float division by zero
  // is not 0, and its conversion to 8 bits is not portable.
  cv::Mat zero;
  cv::compare(divisor, 0, zero, cv::CMP_EQ);
  out.setTo(0, zero);
  dst = out;
}

// Dilation minus erosion: the spread of values under the kernel, 0 in flat areas. The default
// border value keeps pixels outside the image from affecting either. Both go to their own buffers,
// so dst may be src.
void morphologicalGradient(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel) {
  cv::Mat hi, lo;
  cv::dilate(src, hi, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::erode(src, lo, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::subtract(hi, lo, dst);
}

void morphologicalGradientSquare(const cv::Mat& src, cv::Mat& dst, int ksize) {
  morphologicalGradient(src, dst, cv::Mat::ones(ksize, ksize, CV_8U));
}

// The kernel is one pixel wide, so only changes along a column show up.
void morphologicalGradientColumn(const cv::Mat& src, cv::Mat& dst, int ksize) {
  morphologicalGradient(src, dst, cv::Mat::ones(ksize, 1, CV_8U));
}

// The mask chooses which pixels shape the histogram, but the resulting map is applied to the whole
// image.
void equalizeHistMasked(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mask) {
  if (mask.empty()) {
    cv::equalizeHist(src, dst);
    return;
  }
  // The 256-entry map indexes 8-bit values only.
  if (!MR_CHECK(src.type() == CV_8UC1)) return;
  const int n = cv::countNonZero(mask);
  if (n == 0) {
    dst = cv::Mat::zeros(src.size(), src.type());
    return;
  }
  cv::Mat h = calcHist1D(src, mask, 256, 0, 256);
  // Scales the counts so that their running sum ends at 255. With masked values 10, 10, 20, 30
  // each pixel is worth 63.75, so 10 maps to 127, 20 to 191 and 30 to 255.
  h *= 255.0 / n;
  cv::Mat lut(1, 256, CV_8U);
  float m = 0.f;
  for (int i = 0; i < 256; ++i) {
    m = (i == 0) ? h.at<float>(0) : m + h.at<float>(i);
    lut.at<uchar>(i) = cv::saturate_cast<uchar>(std::trunc(m));
  }
  cv::Mat out;
  cv::LUT(src, lut, out);
  dst = out;
}

cv::Mat subtractBackground(const cv::Mat& img, const cv::Mat& background) {
  cv::Mat b = background;
  if (sizeNotEqual(background.size(), img.size()))
    cv::resize(background, b, img.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat out;
  // Subtraction saturates: in 8-bit images, pixels darker than the background become 0.
  cv::subtract(img, b, out);
  return out;
}

cv::Mat makeCircleMask(int rows, int cols, int type, const cv::Point& centre, double radius,
                       const cv::Scalar& colour, int thickness, int lineType, int shift) {
  cv::Mat m = cv::Mat::zeros(rows, cols, type);
  // Truncation of a non-finite or out-of-range radius to int is undefined.
  if (!MR_CHECK(radius > static_cast<double>(INT_MIN) - 1.0 && radius < static_cast<double>(INT_MAX) + 1.0))
    return m;
  // A non-zero shift gives centre and radius that many fractional bits: radius 40 with shift 2
  // draws a circle of radius 10.
  cv::circle(m, centre, static_cast<int>(radius), colour, thickness, lineType, shift);
  return m;
}

double laplacianVariance(const cv::Mat& img, const cv::Mat* mask, cv::Mat* lapOut) {
  cv::Mat gray;
  convertToGray(img, gray);
  cv::Mat lap;
  // Float output keeps the negative responses, which an 8-bit result would cut to 0 and so distort
  // the variance.
  cv::Laplacian(gray, lap, CV_32F, 1, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Scalar mean, sd;
  if (mask)
    cv::meanStdDev(lap, mean, sd, *mask);
  else
    cv::meanStdDev(lap, mean, sd);
  if (lapOut) *lapOut = lap;
  return sd[0] * sd[0];
}

namespace {

double laplacianExtremumPosition(const cv::Mat& img, float factor, bool wantMax) {
  cv::Mat lap;
  if (factor != 1.f) {
    cv::Mat sRowMat;
    // Only the width is scaled, which refines the position along x for a one-row image.
    cv::resize(img, sRowMat, cv::Size(), factor, 1.0, cv::INTER_CUBIC);
    cv::Laplacian(sRowMat, lap, CV_32F, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  } else {
    cv::Laplacian(img, lap, CV_32F, 1, 1.0, 0.0, cv::BORDER_REFLECT_101);
  }
  int minIdx[2] = {0, 0}, maxIdx[2] = {0, 0};
  double minVal = 0, maxVal = 0;
  cv::minMaxIdx(lap, &minVal, &maxVal, minIdx, maxIdx);
  const int* idx = wantMax ? maxIdx : minIdx;
  // Row plus column equals the position when the image is a single row or column, as the other
  // index is 0. Dividing returns to source pixels: column 10 at factor 4 gives 2.5.
  return static_cast<double>(idx[0] + idx[1]) / factor;
}

}  // namespace

double maxLaplacianPosition(const cv::Mat& img, float factor) { return laplacianExtremumPosition(img, factor, true); }

double minLaplacianPosition(const cv::Mat& img, float factor) { return laplacianExtremumPosition(img, factor, false); }
