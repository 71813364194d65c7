// Resampling of images and profiles, row second differences, block reduction
// and in-place conversion.
#include "mrcore.h"

#include "cvresample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "cvutils.h"

// Each output value is the sum of the input over its cell, not the mean, read from an integral
// image with fractional cell edges. The summed result is 64-bit float, while pure enlargement
// returns early with interpolated values in the input's own type.
cv::Mat resizeBySum(const cv::Mat& img, const cv::Size& dsize) {
  if (!MR_CHECK(!img.empty() && img.channels() == 1 && img.dims == 2)) return cv::Mat();
  if (!MR_CHECK(dsize.width > 0 && dsize.height > 0)) return cv::Mat();
  const int W = img.cols, H = img.rows, w = dsize.width, h = dsize.height;
  cv::Mat out;
  if (w >= W && h >= H) {
    cv::resize(img, out, dsize, 0, 0, cv::INTER_LINEAR);
    return out;
  }
  // Enlarge first in the one direction that grows, then sum cells.
  cv::Mat resizeImg = img;
  if (w > W)
    cv::resize(img, resizeImg, cv::Size(w, H), 0, 0, cv::INTER_LINEAR);
  else if (h > H)
    cv::resize(img, resizeImg, cv::Size(W, h), 0, 0, cv::INTER_LINEAR);
  cv::Mat countImg;
  cv::integral(resizeImg, countImg, CV_64F);
  const int wp = resizeImg.cols, hp = resizeImg.rows;
  // Example: 8 columns into 4 give sx = 9 / 4 = 2.25 and cell edges 0, 2.25, 4.5, 6.75 and 7.9999,
  // the last held back by colEnd.
  const float sx = static_cast<float>(wp + 1) / static_cast<float>(w);
  const float sy = static_cast<float>(hp + 1) / static_cast<float>(h);
  // Just short of the last integral column and row. Beyond 2048 the float
  // below W' is closer to W' than 1e-4, and W' - 1e-4 would round to W'.
  const float colEnd = std::min(static_cast<float>(wp - 0.0001), std::nextafter(static_cast<float>(wp), 0.f));
  const float rowEnd = std::min(static_cast<float>(hp - 0.0001), std::nextafter(static_cast<float>(hp), 0.f));
  out.create(h, w, CV_64FC1);
  float y0 = 0.f;
  for (int r = 0; r < h; ++r) {
    const float y1 = std::min(rowEnd, y0 + sy);
    double* o = out.ptr<double>(r);
    float x0 = 0.f;
    for (int c = 0; c < w; ++c) {
      const float x1 = std::min(colEnd, x0 + sx);
      // The four-corner rule of integral images. Neighbouring cells share an edge because x1 and
      // y1 are carried over as the next start, so nothing is counted twice.
      o[c] = bilinearSample<double>(countImg, x0, y0) + bilinearSample<double>(countImg, x1, y1) -
             bilinearSample<double>(countImg, x0, y1) - bilinearSample<double>(countImg, x1, y0);
      x0 = x1;
    }
    y0 = y1;
  }
  return out;
}

cv::Mat stretchWidth2x(const cv::Mat& img) {
  if (img.empty()) return cv::Mat();
  cv::Mat f, out;
  img.convertTo(f, CV_32F);
  // Source column c lands on 2c and the odd columns get the mean of their neighbours: 1, 3 becomes
  // 1, 2, 3. The width of 2 * cols - 1 ends exactly on the last source column, so no border value
  // is blended in.
  const cv::Matx23d m(2, 0, 0, 0, 1, 0);
  cv::warpAffine(f, out, m, cv::Size(2 * img.cols - 1, img.rows), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  return out;
}

void medianBlurRows(const cv::Mat& src, cv::Mat& dst, int ksize) {
  // Built aside: dst may be src.
  cv::Mat out = cv::Mat::zeros(src.size(), src.type());
  // Filtering one-row images keeps rows from influencing each other: medianBlur replicates the
  // border, so the square window acts as a median along the row. ksize must be odd.
  for (int r = 0; r < src.rows; ++r) {
    cv::Mat row;
    cv::medianBlur(src.row(r), row, ksize);
    row.copyTo(out.row(r));
  }
  dst = out;
}

// Reads a profile whose samples lie step apart, starting at position 0. With values 10 and 20,
// step 0.5 and pos 0.2, q is 0.4 and the result 10 + 10 * 0.2 / 0.5 = 14.
float interpolateAt(const float* values, int n, float step, float pos) {
  if (!MR_CHECK(values != nullptr && n >= 1)) return 0.f;
  if (!MR_CHECK(step > 0)) return values[0];
  const float q = pos / step;
  // Tested as a float before any conversion: negative, NaN or huge positions.
  if (!(pos >= 0) || std::isnan(q)) {
    MR_REPORT("lIdx >= 0 && lIdx < n && rIdx >= 0 && rIdx < n");
    return values[0];
  }
  // Positions at or past the last sample stop here, which keeps l + 1 inside the array and the
  // conversion of q within int.
  if (static_cast<double>(q) >= static_cast<double>(n) - 1) return values[n - 1];
  const int l = static_cast<int>(q), r = l + 1;
  return values[l] + (values[r] - values[l]) * ((pos - static_cast<float>(l) * step) / step);
}

std::vector<double> resampleVector(const std::vector<double>& vec, float from, float to, int count) {
  if (count <= 0) return {};
  std::vector<double> retVec(static_cast<size_t>(count), 0.0);
  if (!MR_CHECK(!vec.empty())) return retVec;
  // Both ends are written directly and the loop fills only what lies between. If count is 1, the
  // value at to replaces the one at from, and the step's division by zero does no harm because the
  // loop never runs. If to is not above from, the inner values stay 0.
  retVec[0] = interpolateVector(vec, from);
  if (to == static_cast<float>(vec.size() - 1))
    retVec[count - 1] = vec.back();
  else
    retVec[count - 1] = interpolateVector(vec, to);
  const float step = (to - from) / static_cast<float>(count - 1);
  float p = from + step;
  for (int i = 1; to > p && i < count; ++i) {
    retVec[i] = interpolateVector(vec, p);
    p += step;
  }
  return retVec;
}

// Takes the lowest value near each of n evenly spaced positions. With 101 samples, n = 10 and
// halfWin = 3, step is 10 and the second window covers 7 to 13. dst gets n + 1 values but idx only
// n, as the closing value has no index of its own.
void sampleMinima(const cv::Mat& signal, cv::Mat& dst, std::vector<int>& idx, int n, int halfWin) {
  const bool typed = MR_CHECK(signal.type() == CV_32FC1 && signal.dims == 2 && signal.total() >= 1 &&
                              (signal.rows == 1 || signal.cols == 1) && signal.isContinuous());
  const bool counted = MR_CHECK(n >= 1 && n < INT_MAX);
  const bool windowed = MR_CHECK(halfWin >= 0);
  if (!(typed && counted && windowed)) {
    dst.release();
    idx.clear();
    return;
  }
  const float* p = signal.ptr<float>();
  const int m = static_cast<int>(signal.total());
  const float step = static_cast<float>(m - 1) / static_cast<float>(n);
  std::vector<int> sIdxs(static_cast<size_t>(n));
  cv::Mat out(1, n + 1, CV_32FC1);  // built aside: dst may be signal
  float* o = out.ptr<float>();
  for (int i = 0; i < n; ++i) {
    // 64-bit, because b + halfWin may exceed int before it is clipped to the signal.
    const int64_t b = static_cast<int64_t>(std::floor(step * static_cast<float>(i)));
    const int sIdx = static_cast<int>(std::max<int64_t>(0, b - halfWin));
    const int eIdx = static_cast<int>(std::min<int64_t>(m - 1, b + halfWin));
    int best = sIdx;
    // The strict comparison keeps the lowest index among equal minima.
    for (int j = sIdx + 1; j <= eIdx; ++j)
      if (p[j] < p[best]) best = j;
    sIdxs[i] = best;
    o[i] = p[best];
  }
  o[n] = o[0];  // the profile is closed on itself
  idx.swap(sIdxs);
  dst = out;
}

void rowLaplacian(const cv::Mat& src, cv::Mat& dst, int ddepth, int ksize) {
  if (src.rows > 1) MR_REPORT("src.rows == 1");
  cv::Mat kernel;
  // The kernel is ksize + 2 wide and its coefficients add up to 0, so a constant row gives 0. Keep
  // that sum when adding a size.
  switch (ksize) {
    case 1: kernel = (cv::Mat_<float>(1, 3) << 1, -2, 1); break;
    case 3: kernel = (cv::Mat_<float>(1, 5) << 1, 2, -6, 2, 1); break;
    case 5: kernel = (cv::Mat_<float>(1, 7) << 1, 1, 1, -6, 1, 1, 1); break;
    case 7: kernel = (cv::Mat_<float>(1, 9) << 1, 1, 1, 1, -8, 1, 1, 1, 1); break;
    case 9: kernel = (cv::Mat_<float>(1, 11) << 1, 1, 1, 1, 1, -10, 1, 1, 1, 1, 1); break;
    default: MR_REPORT("0"); break;
  }
  cv::filter2D(src, dst, ddepth, kernel, cv::Point(-1, -1), 0, cv::BORDER_DEFAULT);
}

// Reduces each whole block to one value. A 5 x 7 source (rows x columns) with blocks 3 wide and 2
// high uses the top left 4 x 6 part: temp is 2 x 6, reshaped to 4 x 3, reduced to 4 x 1 and
// reshaped to 2 x 2. Leftover rows and columns are dropped.
bool blockReduce(const cv::Mat& src, cv::Mat& dst, const cv::Size& blockSize, int reduceOp) {
  const int bw = blockSize.width, bh = blockSize.height;
  if (bw <= 0 || bh <= 0 || src.dims != 2) {
    dst.release();
    return false;
  }
  const int nby = src.rows / bh, nbx = src.cols / bw;
  if (nby == 0 || nbx == 0) {  // no whole block
    dst.release();
    return false;
  }
  const cv::Mat part = src(cv::Rect(0, 0, nbx * bw, nby * bh));
  // Stage 1: each band of block rows into one row.
  cv::Mat temp(nby, part.cols, src.type());
  for (int i = 0; i < nby; ++i) {
    cv::Mat row = temp.row(i);
    // row is a header into temp with the matching size and type, so the reduction lands in temp
    // itself.
    cv::reduce(part.rowRange(i * bh, (i + 1) * bh), row, 0, reduceOp, -1);
  }
  // Stage 2: each block's bw consecutive values into one.
  cv::Mat out;
  cv::reduce(temp.reshape(0, nby * nbx), out, 1, reduceOp, -1);
  dst = out.reshape(0, nby);
  return true;
}

void convertInPlace(cv::Mat& m, int rtype) {
  // Converting into a new buffer leaves other headers that share m's old pixels unchanged.
  cv::Mat converted;
  m.convertTo(converted, rtype, 1, 0);
  m = converted;
}
