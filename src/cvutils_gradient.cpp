#include "mrcore.h"

#include "cvgradient.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "cvcolor.h"

namespace {

// Scalar magnitude of one pixel, used for the elements a block does not cover.
inline float magnitudeOf(short x, short y) {
  return static_cast<float>(std::hypot(static_cast<double>(x), static_cast<double>(y)));
}

void magnitudeRow(const short* x, const short* y, float* out, size_t n) {
  size_t p = 0;
  // Blocks of eight while at least nine elements remain: the last one to eight
  // elements of every row go through the scalar path.
  for (; p + 9 <= n; p += 8) {
    cv::v_float32x4 lo, hi;
    sobelMagnitude8(cv::v_load(x + p), cv::v_load(y + p), lo, hi);
    cv::v_store(out + p, lo);
    cv::v_store(out + p + 4, hi);
  }
  for (; p < n; ++p) out[p] = magnitudeOf(x[p], y[p]);
}

// Two-tap difference kernels: dst(x) = src(x) - src(x - 1), and likewise in y.
const cv::Mat& diffKernelX() {
  static const cv::Mat k = (cv::Mat_<float>(1, 2) << -1.f, 1.f);
  return k;
}

const cv::Mat& diffKernelY() {
  static const cv::Mat k = (cv::Mat_<float>(2, 1) << -1.f, 1.f);
  return k;
}

// One derivative of grey at order d (> 0) into depth; returns its gain.
double derivative(const cv::Mat& grey, cv::Mat& out, int d, bool alongX, int depth) {
  if (d == 1) {
    cv::filter2D(grey, out, depth, alongX ? diffKernelX() : diffKernelY(), cv::Point(-1, -1),
                 0, cv::BORDER_REFLECT_101);
    return 1.0;
  }
  cv::Sobel(grey, out, depth, alongX ? 1 : 0, alongX ? 0 : 1, d, 1, 0, cv::BORDER_REFLECT_101);
  return std::ldexp(1.0, 2 * d - 4);
}

}  // namespace

void sobelMagnitude(const cv::Mat& sobelX, const cv::Mat& sobelY, cv::Mat& mag) {
  const bool sameSize = MR_CHECK(sobelX.size == sobelY.size);
  // Any other element type would be read as 16-bit pairs past the buffers.
  const bool types = MR_CHECK(sobelX.type() == CV_16SC1 && sobelY.type() == CV_16SC1);
  if (!sameSize || !types || !MR_CHECK(sobelX.dims <= 2)) {
    mag.release();
    return;
  }

  // Own headers: mag may alias an input and be reallocated below.
  const cv::Mat x = sobelX, y = sobelY;
  mag.create(x.rows, x.cols, CV_32FC1);
  size_t n = static_cast<size_t>(x.cols);
  int rows = x.rows;
  if (x.isContinuous() && y.isContinuous() && mag.isContinuous()) {
    n *= static_cast<size_t>(rows);
    rows = rows > 0 ? 1 : 0;
  }
  for (int r = 0; r < rows; ++r)
    magnitudeRow(x.ptr<short>(r), y.ptr<short>(r), mag.ptr<float>(r), n);
}

void computeGradient(const cv::Mat& src, cv::Mat& dst, int dx, int dy, bool absolute,
                     int ddepth) {
  if (ddepth < 0) ddepth = src.depth();
  MR_CHECK(ddepth == CV_8U || ddepth == CV_16U || ddepth == CV_32F || ddepth == CV_64F);
  MR_CHECK(dx != 0 || dy != 0);

  cv::Mat grey;
  convertToGray(src, grey);

  dx = std::abs(dx);
  dy = std::abs(dy);
  const int depth = (dx <= 5 && dy <= 5) ? CV_16S : CV_32F;

  cv::Mat gx, gy, f;
  double gainX = 0, gainY = 0, gain = 1;
  if (dx != 0) gainX = derivative(grey, gx, dx, true, depth);
  if (dy != 0) gainY = derivative(grey, gy, dy, false, depth);

  if (dx != 0 && dy != 0) {
    if (depth == CV_16S)
      sobelMagnitude(gx, gy, f);
    else
      cv::magnitude(gx, gy, f);
    gain = std::hypot(gainX, gainY);
  } else if (dy != 0) {
    f = absolute ? cv::Mat(cv::abs(gy)) : gy;
    gain = gainY;
  } else if (dx != 0) {
    f = absolute ? cv::Mat(cv::abs(gx)) : gx;
    gain = gainX;
  }

  if (ddepth == f.depth()) {
    dst = f;
  } else if (ddepth > f.depth() && ddepth <= CV_64F) {
    f.convertTo(dst, ddepth, 1, 0);
  } else if (ddepth == CV_8U) {
    f.convertTo(dst, CV_8U, 255.0 / (128.0 * gain), 0);
  } else if (ddepth == CV_16U) {
    f.convertTo(dst, CV_16U, 65535.0 / (128.0 * gain), 0);
  } else {
    MR_REPORT("false && \"we should never get here\"");
  }
}
