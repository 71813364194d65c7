// Radial and angular brightness correction, intensity normalisation and safe
// element-wise division.
#include "mrcore.h"

#include "cvillumination.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cvcolor.h"
#include "cvorientation.h"
#include "cvresample.h"
#include "geomhelpers.h"

// Evens out brightness by radius or by angle about a centre, and rescales contrast by window,
// mask, row or column. The radial path averages pixels into distance bins and divides each pixel
// by its interpolated bin level. The angular paths take histograms and an angle map from one call,
// turn them into means and then gains with safeDivide, and let scaleByAngleBin apply those gains.
// The angle map must therefore come from the same binning as the histogram. Input that fails a
// routine's checks gives an empty matrix or false, or leaves the image as it was.
cv::Mat normalizeRadialIllumination(const cv::Mat& src, const cv::Point2f& center, const cv::Mat& weightMat,
                                    float target) {
  const bool weightTyped = MR_CHECK(weightMat.empty() || weightMat.type() == CV_32FC1);
  const bool typed = MR_CHECK(!src.empty() && src.type() == CV_32FC1 && src.dims == 2);
  const bool weightSized = MR_CHECK(weightMat.empty() || weightMat.size() == src.size());
  const bool centred = MR_CHECK(std::isfinite(center.x) && std::isfinite(center.y));
  if (!(weightTyped && typed && weightSized && centred)) return cv::Mat();
  const int rows = src.rows, cols = src.cols;
  // Profile length: the farthest outer corner of the pixel grid.
  const float fc = static_cast<float>(cols), fr = static_cast<float>(rows);
  const float maxDist = std::max(std::max(getDistance(cv::Point2f(0, 0), center), getDistance(cv::Point2f(0, fr), center)),
                                 std::max(getDistance(cv::Point2f(fc, fr), center), getDistance(cv::Point2f(fc, 0), center)));
  // Beyond 2^24 a float distance no longer resolves one-pixel bins.
  if (!MR_CHECK(maxDist <= 16777216.f)) return cv::Mat();
  // Flooring the count keeps each bin at least one pixel wide once maxDist reaches 1: a maxDist of
  // 5.5 gives 5 bins of width 1.1.
  const int nBins = std::max(1, static_cast<int>(std::floor(maxDist)));
  const float binWidth = maxDist / static_cast<float>(nBins);

  std::vector<float> bright(static_cast<size_t>(nBins), 0.f), weight(static_cast<size_t>(nBins), 0.f);
  // The radii are kept so that the second pass reads the profile at exactly the distances used to
  // build it.
  cv::Mat dist(rows, cols, CV_32FC1);
  const bool weighted = !weightMat.empty();
  for (int y = 0; y < rows; ++y) {
    const float* s = src.ptr<float>(y);
    const float* wm = weighted ? weightMat.ptr<float>(y) : nullptr;
    float* dr = dist.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      // A pixel of weight 0 adds nothing to the profile, yet the second pass still corrects it.
      const float w = weighted ? wm[x] : 1.f;
      const float v = s[x] * w;
      const float d = getDistance(static_cast<float>(x), static_cast<float>(y), center.x, center.y);
      dr[x] = d;
      const int i = static_cast<int>(d / binWidth);
      if (i < 0) {
        MR_REPORT("radiusIdx0 >= 0");
        continue;
      }
      if (i < nBins - 1) {
        // Each pixel is shared linearly between two bins. With binWidth 1 and d = 2.25, bin 2
        // receives 0.75 of the value and of the weight, and bin 3 receives 0.25.
        const float f = (d - binWidth * static_cast<float>(i)) / binWidth;
        bright[i] += v * (1 - f);
        bright[i + 1] += v * f;
        weight[i] += w * (1 - f);
        weight[i + 1] += w * f;
      } else {
        // The last bin has no right neighbour, so it takes the full share; this also keeps i + 1
        // inside the arrays.
        bright[nBins - 1] += v;
        weight[nBins - 1] += w;
      }
    }
  }
  for (int k = 0; k < nBins; ++k)
    if (weight[k] != 0.f) bright[k] /= weight[k];

  cv::Mat out = cv::Mat::zeros(rows, cols, CV_32FC1);
  for (int y = 0; y < rows; ++y) {
    const float* s = src.ptr<float>(y);
    const float* dr = dist.ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      const float p = interpolateAt(bright.data(), nBins, binWidth, dr[x]);
      // Where the profile is 0 the output keeps its initial 0 instead of dividing. Otherwise a
      // pixel of 32 on a level of 64 with target 128 becomes 64.
      if (p != 0.f) o[x] = s[x] * target / p;
    }
  }
  return out;
}

// Multiplies each pixel in place by the table entry its angle index selects. The fraction is cut
// off, so index 12.9 uses entry 12. The table must be a continuous row or column because it is
// read through one pointer.
void scaleByAngleBin(cv::Mat& img, const cv::Mat& scales, const cv::Mat& angleIdx) {
  const bool typed = MR_CHECK(img.type() == CV_32FC1 && img.dims == 2);
  const bool mapped = MR_CHECK(angleIdx.type() == CV_32FC1 && angleIdx.dims == 2 && angleIdx.rows >= img.rows &&
                               angleIdx.cols >= img.cols);
  const bool tabled = MR_CHECK(scales.type() == CV_32FC1 && scales.dims == 2 && scales.isContinuous() &&
                               (scales.rows == 1 || scales.cols == 1));
  if (!(typed && mapped && tabled)) return;
  const float* s = scales.ptr<float>();
  const double n = static_cast<double>(scales.total());
  for (int y = 0; y < img.rows; ++y) {
    float* row = img.ptr<float>(y);
    const float* a = angleIdx.ptr<float>(y);
    for (int x = 0; x < img.cols; ++x) {
      // The index is tested as a float: NaN and out-of-range bins are skipped.
      if (a[x] >= 0.f && static_cast<double>(a[x]) < n) row[x] *= s[static_cast<int>(a[x])];
    }
  }
}

// Shifts and scales each pixel so that its window gets the target mean and deviation. The window
// side is 2 * halfWin + 1 and must be smaller than both image sides. A border of halfWin pixels
// keeps its source values, since out starts as a clone. On false, dst is untouched.
bool normalizeLocalContrast(const cv::Mat& src, cv::Mat& dst, int halfWin, double targetMean, double targetStd) {
  if (halfWin < 0 || src.type() != CV_8UC1 || src.dims != 2) return false;
  const int64_t w = 2 * static_cast<int64_t>(halfWin) + 1;
  if (!(w < src.cols && w < src.rows)) return false;
  cv::Mat out = src.clone();
  cv::Mat sum, sqsum;
  cv::integral(src, sum, sqsum, CV_64F, CV_64F);
  const double n = static_cast<double>(w * w);
  const int h = halfWin;
  for (int r = h; r < src.rows - h; ++r) {
    const double* s0 = sum.ptr<double>(r - h);
    // Integral images have one extra leading row and column, so a window covering rows r-h to r+h
    // is bounded by integral rows r-h and r+h+1.
    const double* s1 = sum.ptr<double>(r + h + 1);
    const double* q0 = sqsum.ptr<double>(r - h);
    const double* q1 = sqsum.ptr<double>(r + h + 1);
    const uchar* in = src.ptr<uchar>(r);
    uchar* o = out.ptr<uchar>(r);
    for (int c = h; c < src.cols - h; ++c) {
      const int cl = c - h, cr = c + h + 1;
      const double S = s1[cr] + s0[cl] - s1[cl] - s0[cr];
      const double Q = q1[cr] + q0[cl] - q1[cl] - q0[cr];
      const double mean = S / n;
      // Rounding can leave a flat window's variance a hair below 0.
      const double var = std::max(0.0, (Q - 2 * S * mean + n * mean * mean) / n);
      const double dev = std::sqrt(var);
      if (dev == 0) {  // no contrast to scale
        o[c] = 0;
        continue;
      }
      // With mean 100, deviation 10 and targets 128 and 40, the gain is 4 and the offset -272, so
      // a pixel of 110 becomes 168.
      const double gain = targetStd / dev;
      const double offset = targetMean - gain * mean;
      double v = gain * in[c] + offset;
      if (!(v > 0)) v = 0;  // NaN too
      if (v > 255) v = 255;
      o[c] = static_cast<uchar>(static_cast<int>(v));
    }
  }
  dst = out;
  return true;
}

// Subtracts the mean and divides by the deviation, both measured inside the mask on the first
// channel. An almost flat selection returns false before dst is written.
bool standardizeMasked(const cv::Mat& src, cv::Mat& dst, int rtype, const cv::Mat& mask) {
  if (src.empty()) return false;
  cv::Scalar mMean, mStd;
  cv::meanStdDev(src, mMean, mStd, mask);
  if (mStd[0] < static_cast<double>(1e-5f)) return false;
  src.convertTo(dst, rtype, 1.0 / mStd[0], -mMean[0] / mStd[0]);
  // The inversion is bitwise, so selected mask pixels must be 255: a 1 would invert to 254 and be
  // cleared as well.
  if (!mask.empty()) dst.setTo(0, ~mask);
  return true;
}

// Maps the minimum to lo and the maximum to hi, keeping the image type. For 50..150 stretched to
// 0..255 the scale is 2.55 and the offset -127.5. Pixels outside the mask follow the same line and
// may land beyond lo..hi before saturation.
cv::Mat stretchToRange(const cv::Mat& img, double lo, double hi, const cv::Mat& mask) {
  if (img.empty()) return cv::Mat();
  double mn = 0, mx = 0;
  cv::minMaxIdx(img, &mn, &mx, nullptr, nullptr, mask);
  const double scale = mx == mn ? 0.0 : (hi - lo) / (mx - mn);  // a flat range maps to lo
  cv::Mat result = img * scale + cv::Scalar(lo - mn * scale);
  return result;
}

// Divides each row by its own maximum, so a float row 2, 4, 8 becomes 0.25, 0.5, 1. A row whose
// maximum is 0 is cleared, even if it holds negative values. Integer types round the quotients.
cv::Mat normalizeRowsByMax(const cv::Mat& img) {
  cv::Mat result(img.size(), img.type());
  for (int r = 0; r < img.rows; ++r) {
    double mn = 0, mx = 0;
    cv::minMaxIdx(img.row(r), &mn, &mx);
    cv::Mat dst = result.row(r);
    if (mx == 0) {
      dst.setTo(cv::Scalar::all(0));
      continue;
    }
    cv::Mat q = img.row(r) / mx;
    // The copy writes through dst into result; assigning q to dst would only rebind the header.
    q.copyTo(dst);
  }
  return result;
}

void applyColumnGains(cv::Mat& img, const cv::Mat& gains) {
  const bool typed = MR_CHECK(img.type() == CV_8UC1 && img.dims == 2);
  const bool gained =
      MR_CHECK(gains.type() == CV_64FC1 && gains.isContinuous() && gains.total() >= static_cast<size_t>(img.cols));
  if (!(typed && gained)) return;
  const double* g = gains.ptr<double>();
  for (int r = 0; r < img.rows; ++r) {
    uchar* row = img.ptr<uchar>(r);
    for (int c = 0; c < img.cols; ++c) {
      const double p = row[c] * g[c];
      row[c] = !(p > 0) ? 0 : p >= 255 ? 255 : static_cast<uchar>(static_cast<int>(p));
    }
  }
}

namespace {

// OpenCV 4 gives +-inf or NaN for a zero float divisor: make it 0.
void zeroWhereDivisorIsZero(cv::Mat& quotient, const cv::Mat& divisor) {
  const cv::Mat zero = divisor == 0;
  // Viewing both as single-channel lets each channel be masked by its own divisor.
  quotient.reshape(1).setTo(0, zero.reshape(1));
}

}  // namespace

// Divides element by element, but a divisor below 1e-7, negatives included, is replaced by the
// dividend, giving 1. So 6 / 3 is 2, 6 / 0 is 1 and 0 / 0 is 0.
cv::Mat safeDivide(const cv::Mat& a, const cv::Mat& b) {
  // A divisor of another type would be reallocated uninitialised by the masked copy.
  if (!MR_CHECK(a.type() == b.type() && a.size == b.size)) return cv::Mat();
  cv::Mat m1copy = b.clone();
  a.copyTo(m1copy, b < 1e-7);
  cv::Mat result;
  cv::divide(a, m1copy, result);
  zeroWhereDivisorIsZero(result, m1copy);
  return result;
}

// Divisors below 1e-7 become s itself, so they yield 1, or 0 when s is 0.
cv::Mat safeDivide(double s, const cv::Mat& b) {
  cv::Mat m1copy = b.clone();
  const cv::Mat low = b < 1e-7;
  m1copy.reshape(1).setTo(s, low.reshape(1));
  cv::Mat result;
  cv::divide(s, m1copy, result);
  zeroWhereDivisorIsZero(result, m1copy);
  return result;
}

namespace {

// 360 whole-degree bins: the only bin count the angular routines index.
bool wholeDegreeBins(float binWidth) { return MR_CHECK(std::floor(360.f / binWidth) == 360.f); }

}  // namespace

void equalizeAngularIllumination(cv::Mat& img, cv::Mat weights, const cv::Point2f& centre, float binWidth,
                                 float target) {
  if (!MR_CHECK(!img.empty() && img.dims == 2) || !wholeDegreeBins(binWidth)) return;
  if (weights.empty()) weights = cv::Mat::ones(img.size(), CV_32FC1);
  if (!MR_CHECK(weights.type() == CV_32FC1 && weights.size() == img.size())) return;
  // This shares the caller's pixels, so a single-channel float image is scaled directly in its own
  // buffer.
  cv::Mat work = img;
  if (work.channels() > 1) work = getFirstChannel(work);
  if (work.type() != CV_32FC1) convertInPlace(work, CV_32F);
  cv::Mat hist, weightHist, angMat, magMat;
  angularHistogram(work, weights, hist, weightHist, centre, binWidth, &angMat, &magMat);
  if (hist.empty()) return;  // refused (reported there)
  hist = safeDivide(hist, weightHist);
  // A bin with mean 0 gets gain 1 here, which leaves its pixels unchanged.
  const cv::Mat scaleHist = safeDivide(target, hist);
  scaleByAngleBin(work, scaleHist, angMat);
  // Needed when work was converted: the caller then receives a single-channel float image.
  img = work;
}

void matchAngularIllumination(cv::Mat& img, const cv::Mat& weights, const cv::Point2f& centre, float binWidth,
                              const cv::Mat& reference) {
  if (!MR_CHECK(img.type() == CV_32FC1 && img.dims == 2) || !wholeDegreeBins(binWidth)) return;
  if (!MR_CHECK(weights.type() == CV_32FC1 && weights.size() == img.size())) return;
  if (!MR_CHECK(reference.type() == img.type() && reference.size() == img.size())) return;
  cv::Mat hist, weightHist, angMat, magMat, tarHist;
  angularHistogram(img, weights, hist, weightHist, centre, binWidth, &angMat, &magMat);
  if (hist.empty()) return;
  // This division must come before the next histogram call, which reuses weightHist.
  hist = safeDivide(hist, weightHist);
  angularHistogram(reference, weights, tarHist, weightHist, centre, binWidth, nullptr, nullptr);
  tarHist = safeDivide(tarHist, weightHist);
  // The angle map still belongs to img, as the reference call passed null for it.
  applyHistRatio(img, hist, centre, binWidth, tarHist, angMat);
}

void applyHistRatio(cv::Mat& img, const cv::Mat& hist, const cv::Point2f& centre, float binWidth,
                    const cv::Mat& tarHist, const cv::Mat& angMat) {
  (void)centre;
  (void)binWidth;
  // The bins come from angMat alone, so both histograms must use the binning that produced it. A
  // level of 80 against a reference of 120 gives ratio 1.5; if both are 0 the ratio is 0 and those
  // pixels turn black.
  if (!MR_CHECK(hist.type() == CV_32FC1 && tarHist.type() == CV_32FC1 && hist.size() == tarHist.size())) return;
  const cv::Mat ratio = safeDivide(tarHist, hist);
  scaleByAngleBin(img, ratio, angMat);
}
