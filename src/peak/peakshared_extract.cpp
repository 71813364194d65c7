/*
 * Finds edge peaks, the pixels whose gradient magnitude is highest along the gradient direction,
 * and refines them to subpixel positions. computeGradients supplies derivatives, magnitude and
 * direction in degrees; extractPeaks scans them, picks two opposite neighbours from
 * neighbourOffsets by direction and hands survivors to refineSubpixel. The scan has a four-lane
 * path and a scalar path that must apply the same tests, or the result would depend on a pixel's
 * column. downsampledSobel and windowSobel compute their own derivatives, for a reduced image and
 * a small window, and feed nothing into the scan.
 */
#include "mrcore.h"

#include "edgepeaks.h"

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "brakkenmodule.h"

namespace {

// fx and fy are the offset multiplied by its length: (1, 0) keeps 1 and 0, while (1, 1) has length
// 1.414 and gives 1.414 for both.
NeighbourOffset makeOffset(int dx, int dy) {
  const float len = std::sqrt(static_cast<float>(dx * dx + dy * dy));
  return NeighbourOffset{dx, dy, static_cast<float>(dx) * len, static_cast<float>(dy) * len};
}

// (int)mean of the magnitude, defined for every value (NaN gives 0, the
// clamp then makes it the lower limit).
int meanMagnitude(const cv::Mat& mag) {
  const double m = cv::mean(mag)[0];
  if (!(m >= 0.0)) return 0;
  // The cap keeps the cast to int defined for huge or infinite means.
  return m >= 1e9 ? 1000000000 : static_cast<int>(m);
}

bool isPlainFloatImage(const cv::Mat& m) { return m.type() == CV_32FC1 && m.dims == 2; }

}  // namespace

// The order is tied to forwardIndex: entry k lies at 45 k degrees, turning from +x towards +y
// (down the image), and entry (k + 4) & 7 is its opposite. The neighbour loads in extractPeaks
// repeat this order, so the two must change together.
const NeighbourOffset neighbourOffsets[8] = {makeOffset(1, 0),  makeOffset(1, 1),   makeOffset(0, 1),
                                             makeOffset(-1, 1), makeOffset(-1, 0),  makeOffset(-1, -1),
                                             makeOffset(0, -1), makeOffset(1, -1)};

int clampMagThreshold(int t) { return brakken::clamp(t, 20, 100); }

void computeGradients(const cv::Mat& img, cv::Mat& sobel_x, cv::Mat& sobel_y, cv::Mat& gra_magnitude,
                      cv::Mat& gra_dir, int ksize) {
  // An empty image leaves all four outputs empty rather than stale, as an OpenCV error below does;
  // extractPeaks then refuses them.
  if (!MR_CHECK(!img.empty())) {
    sobel_x.release();
    sobel_y.release();
    gra_magnitude.release();
    gra_dir.release();
    return;
  }
  try {
    cv::Sobel(img, sobel_x, CV_32F, 1, 0, ksize, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(img, sobel_y, CV_32F, 0, 1, ksize, 1, 0, cv::BORDER_REFLECT_101);
    cv::magnitude(sobel_x, sobel_y, gra_magnitude);
    // A matrix of another size or type is re-created; a caller's view of the
    // right size is kept, so it may not be continuous.
    gra_dir.create(img.size(), CV_32F);
    // One call over rows * cols values is right only if no matrix has gaps between its rows;
    // otherwise each row is converted by itself.
    if (sobel_x.isContinuous() && sobel_y.isContinuous() && gra_dir.isContinuous()) {
      cv::hal::fastAtan2(sobel_y.ptr<float>(), sobel_x.ptr<float>(), gra_dir.ptr<float>(), img.rows * img.cols,
                         true);
    } else {
      for (int r = 0; r < img.rows; ++r)
        cv::hal::fastAtan2(sobel_y.ptr<float>(r), sobel_x.ptr<float>(r), gra_dir.ptr<float>(r), img.cols, true);
    }
  } catch (const cv::Exception&) {
    MR_REPORT("computeGradients: gradient computation failed");
    sobel_x.release();
    sobel_y.release();
    gra_magnitude.release();
    gra_dir.release();
  }
}

// Forward neighbour index: the number of sector bounds 22.5 + 45 k below
// the direction, 8 (beyond 337.5) folding to 0. The bounds are exact in
// float, so comparing the float is comparing it in double; NaN compares
// false everywhere and gives 0.
static inline int forwardIndex(float d) {
  const int k = (d > 22.5f) + (d > 67.5f) + (d > 112.5f) + (d > 157.5f) + (d > 202.5f) + (d > 247.5f) +
                (d > 292.5f) + (d > 337.5f);
  return k & 7;
}

// For a direction of 50 degrees one bound lies below, so dp is 1, the neighbour (1, 1), and dn is
// 5, the neighbour (-1, -1).
void getNeighbourPair(float direction, int& dp, int& dn) {
  dp = forwardIndex(direction);
  dn = (dp + 4) & 7;
}

// Fits a parabola through mB, m and mF at steps -1, 0 and 1; h is its curvature, c its slope at
// the centre and s the step of its vertex. With mB = 8, m = 10, mF = 9: h = -1.5, c = 0.5, s =
// 0.167 and the refined magnitude is about 10.04. For a pixel that passed the scan's tests, s runs
// from -0.5 to just under 0.5. Outside the flat case m must not be zero; the scan ensures this
// with a threshold of at least 20.
void refineSubpixel(float m, float mB, float mF, float sx, float sy, float col, float row,
                    const NeighbourOffset& forward, float& subpixel_x, float& subpixel_y, float& subpixel_mag) {
  const float h = (mB + mF) / 2 - m;
  // Three nearly collinear values have no usable vertex, and dividing by h would throw the
  // position far away, so the pixel itself is kept.
  if (std::fabs(h) < FLT_EPSILON) {
    subpixel_x = col;
    subpixel_y = row;
    subpixel_mag = m;
    return;
  }
  const float c = (mF - mB) / 2;
  const float s = -c / (2 * h);
  subpixel_mag = m + c * s / 2;
  // Dividing by the magnitude makes (gx, gy) a unit vector, so the point moves along the true
  // gradient, not along the neighbour offset.
  const float gx = sx / m, gy = sy / m;
  const float k = (gx * forward.fx + gy * forward.fy) * s;
  subpixel_x = col + gx * k;
  subpixel_y = row + gy * k;
}

// Peaks are appended to what the vector already holds. The image serves only for its size; all
// values come from the gradient matrices.
void extractPeaks(const cv::Mat& img, const cv::Mat& sobel_x, const cv::Mat& sobel_y, const cv::Mat& gra_magnitude,
                  const cv::Mat& gra_dir, std::vector<cv::Vec4f>* peaks, int magThreshold, int maxCount,
                  const cv::Mat* mask, cv::Mat* idxMap, int border) {
  bool ok = MR_CHECK(!img.empty() && !sobel_x.empty() && !sobel_y.empty() && !gra_magnitude.empty() &&
                     !gra_dir.empty());
  // The earlier result is combined last so that this check still runs, and reports, after a failed
  // one.
  ok = MR_CHECK(img.size() == sobel_x.size() && img.size() == sobel_y.size() &&
                img.size() == gra_magnitude.size() && img.size() == gra_dir.size()) &&
       ok;
  ok = MR_CHECK(!mask || mask->empty() || mask->size() == img.size()) && ok;
  // Beyond the reported preconditions: what the scan reads and writes must
  // be of the expected types, and a map needs a border of at least 0.
  if (!ok) return;
  // The scan reads rows through float pointers, so any other element type would be misread.
  if (!MR_CHECK(isPlainFloatImage(sobel_x) && isPlainFloatImage(sobel_y) && isPlainFloatImage(gra_magnitude) &&
                isPlainFloatImage(gra_dir)))
    return;
  const bool useMask = mask && !mask->empty();
  if (useMask && !MR_CHECK(mask->type() == CV_8UC1)) return;
  if (!MR_CHECK(peaks != nullptr)) return;
  if (idxMap && !MR_CHECK(border >= 0)) return;

  const int rows = img.rows, cols = img.cols;
  // A negative threshold asks for the mean magnitude of the whole image, masked pixels included: a
  // mean of 35.8 gives 35. A given 0 is raised to 20 and 250 lowered to 100.
  const int t = clampMagThreshold(magThreshold < 0 ? meanMagnitude(gra_magnitude) : magThreshold);
  const float tf = static_cast<float>(t);
  const cv::v_float32x4 vt = cv::v_setall_f32(tf);
  const cv::v_float32x4 bounds[8] = {cv::v_setall_f32(22.5f),  cv::v_setall_f32(67.5f),  cv::v_setall_f32(112.5f),
                                     cv::v_setall_f32(157.5f), cv::v_setall_f32(202.5f), cv::v_setall_f32(247.5f),
                                     cv::v_setall_f32(292.5f), cv::v_setall_f32(337.5f)};

  peaks->reserve(peaks->size() + static_cast<size_t>(rows) * static_cast<size_t>(cols) / 3);
  // Pixels without a peak stay -1, and so does the frame of border cells on each side, which lets
  // a reader step past the image edge without a bounds test.
  if (idxMap) *idxMap = cv::Mat(rows + 2 * border, cols + 2 * border, CV_32SC1, cv::Scalar(-1));
  int index = 0;

  // The outermost rows and columns are left out because every tested pixel needs all eight
  // neighbours; an image under 3 pixels in either direction yields no peaks.
  for (int row = 1; row < rows - 1; ++row) {
    const float* magRows[3] = {gra_magnitude.ptr<float>(row - 1), gra_magnitude.ptr<float>(row),
                               gra_magnitude.ptr<float>(row + 1)};
    const float* magRow = magRows[1];
    const float* dirRow = gra_dir.ptr<float>(row);
    const float* sxRow = sobel_x.ptr<float>(row);
    const float* syRow = sobel_y.ptr<float>(row);
    const float* dirNext = gra_dir.ptr<float>(row + 1);
    const float* sxNext = sobel_x.ptr<float>(row + 1);
    const float* syNext = sobel_y.ptr<float>(row + 1);
    const uchar* maskRow = useMask ? mask->ptr<uchar>(row) : nullptr;
    // Shifted past the left border so that it can be indexed by image column.
    int* mapRow = idxMap ? idxMap->ptr<int>(border + row) + border : nullptr;
    // Appends the peak at col, whose neighbour magnitudes and forward index
    // are known.
    auto emit = [&](int col, float m, float mB, float mF, int dp) {
      // The mask is applied only to finished peaks, so masked pixels still compete as neighbours.
      if (maskRow && maskRow[col] == 0) return;
      float x, y, pm;
      refineSubpixel(m, mB, mF, sxRow[col], syRow[col], static_cast<float>(col), static_cast<float>(row),
                     neighbourOffsets[dp], x, y, pm);
      peaks->emplace_back(x, y, pm, dirRow[col]);
      // The number is stored at the whole pixel, not the refined position, and counts this scan's
      // peaks from 0 in row, then column order.
      if (mapRow) mapRow[col] = index++;
    };
    // Four pixels at a time, the same tests lane by lane: most pixels lie
    // below the threshold, and selecting the neighbours by lane avoids a
    // branch per pixel. Lanes whose loads would pass column cols - 1 are left
    // to the scalar tail.
    int col = 1;
    // The last lane's right neighbour is column col + 4, which must exist. With 12 columns the
    // blocks start at 1 and 5, and the tail takes 9 and 10.
    for (; col + 4 <= cols - 1; col += 4) {
      const cv::v_float32x4 m = cv::v_load(magRow + col);
      const cv::v_float32x4 pass = m >= vt;
      if (!cv::v_check_any(pass)) continue;
      // An edge here most likely crosses the next row near this column:
      // fetch what that row will read there, which a sparse walk would
      // otherwise wait for.
      __builtin_prefetch(dirNext + col);
      __builtin_prefetch(sxNext + col);
      __builtin_prefetch(syNext + col);
      const cv::v_float32x4 d = cv::v_load(dirRow + col);
      // Counts per lane the bounds below the direction, as forwardIndex does; the mask with 7
      // folds 8 to 0.
      cv::v_int32x4 k = cv::v_setzero_s32();
      for (const cv::v_float32x4& b : bounds) k -= cv::v_reinterpret_as_s32(d > b);  // true is -1
      k = k & cv::v_setall_s32(7);
      const cv::v_int32x4 kb = (k + cv::v_setall_s32(4)) & cv::v_setall_s32(7);
      // Neighbours in the order of neighbourOffsets.
      const cv::v_float32x4 nb[8] = {
          cv::v_load(magRows[1] + col + 1), cv::v_load(magRows[2] + col + 1), cv::v_load(magRows[2] + col),
          cv::v_load(magRows[2] + col - 1), cv::v_load(magRows[1] + col - 1), cv::v_load(magRows[0] + col - 1),
          cv::v_load(magRows[0] + col),     cv::v_load(magRows[0] + col + 1)};
      // Both start as neighbour 0, so the loop only has to replace lanes whose index is 1 to 7.
      cv::v_float32x4 mF = nb[0], mB = nb[0];
      for (int j = 1; j < 8; ++j) {
        const cv::v_int32x4 vj = cv::v_setall_s32(j);
        mF = cv::v_select(cv::v_reinterpret_as_f32(k == vj), nb[j], mF);
        mB = cv::v_select(cv::v_reinterpret_as_f32(kb == vj), nb[j], mB);
      }
      // Ties are allowed backward but not forward, so two equal pixels along the gradient give one
      // peak: the first fails against its forward twin, the second passes. The scalar tail must
      // keep the same pair of comparisons.
      int bits = cv::v_signmask(pass & (m >= mB) & (m > mF));
      if (bits == 0) continue;
      float ms[4], mBs[4], mFs[4];
      int ks[4];
      cv::v_store(ms, m);
      cv::v_store(mBs, mB);
      cv::v_store(mFs, mF);
      cv::v_store(ks, k);
      // Ascending lanes keep the peaks in column order, as the tail emits them.
      for (int lane = 0; lane < 4; ++lane)
        if (bits & (1 << lane)) emit(col + lane, ms[lane], mBs[lane], mFs[lane], ks[lane]);
    }
    for (; col < cols - 1; ++col) {
      const float m = magRow[col];
      // Written as a negation so that a NaN magnitude is skipped too.
      if (!(m >= tf)) continue;
      const int dp = forwardIndex(dirRow[col]);
      const NeighbourOffset& fw = neighbourOffsets[dp];
      const NeighbourOffset& bw = neighbourOffsets[(dp + 4) & 7];
      const float mF = magRows[1 + fw.dy][col + fw.dx];
      const float mB = magRows[1 + bw.dy][col + bw.dx];
      if (m >= mB && m > mF) emit(col, m, mB, mF, dp);
    }
  }

  // A maxCount of 0 or less keeps everything. The limit covers the whole vector, including peaks
  // it held on entry, and a cut leaves the rest in greaterAbsMagnitude order.
  if (maxCount > 0 && peaks->size() > static_cast<size_t>(maxCount)) {
    std::partial_sort(peaks->begin(), peaks->begin() + maxCount, peaks->end(), greaterAbsMagnitude);
    peaks->erase(peaks->begin() + maxCount, peaks->end());
  }
}

void extractPeaks(const cv::Mat& img, std::vector<cv::Vec4f>* peaks, int magThreshold, int maxCount,
                  const cv::Mat* mask, cv::Mat* idxMap, int border) {
  if (!MR_CHECK(!img.empty())) return;
  cv::Mat sobel_x, sobel_y, gra_magnitude, gra_dir;
  computeGradients(img, sobel_x, sobel_y, gra_magnitude, gra_dir, 3);
  // If the gradients failed, the matrices arrive empty and are refused there.
  extractPeaks(img, sobel_x, sobel_y, gra_magnitude, gra_dir, peaks, magThreshold, maxCount, mask, idxMap, border);
}

void downsampledSobel(const cv::Mat& img, cv::Mat& sobelX, cv::Mat& sobelY, int xStep, int yStep,
                      const cv::Mat* mask, cv::Mat* maskOut) {
  const bool xOk = MR_CHECK(xStep > 0 && (xStep % 2 == 0 || xStep == 1));
  const bool yOk = MR_CHECK(yStep > 0 && (yStep % 2 == 0 || yStep == 1));
  // Odd steps above 1 still work; a step of 0 or less has no resize factor.
  if ((!xOk && xStep <= 0) || (!yOk && yStep <= 0) || !MR_CHECK(!img.empty())) {
    sobelX.release();
    sobelY.release();
    return;
  }
  const double fx = 1.0f / static_cast<float>(xStep);
  const double fy = 1.0f / static_cast<float>(yStep);
  try {
    cv::Mat halfImg;
    // Nearest-neighbour sampling picks existing pixels without averaging; the mask is resized the
    // same way, so it stays aligned with the image and gains no in-between values.
    cv::resize(img, halfImg, cv::Size(), fx, fy, cv::INTER_NEAREST);
    cv::Sobel(halfImg, sobelX, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(halfImg, sobelY, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    if (mask && maskOut) {
      if (mask->empty())
        maskOut->release();
      else
        cv::resize(*mask, *maskOut, cv::Size(), fx, fy, cv::INTER_NEAREST);
    }
  } catch (const cv::Exception&) {
    MR_REPORT("downsampledSobel: derivative computation failed");
    sobelX.release();
    sobelY.release();
  }
}

// half_m extends the window in rows and half_n in columns. The three range checks only report;
// clipping then decides what is computed, so output element (0, 0) is image pixel (c0, r0), not
// always the window's nominal corner. With py = 2 and half_m = 3 in a tall image, rows 1 to 5
// remain.
void windowSobel(const cv::Mat& img, cv::Mat& sobelX, cv::Mat& sobelY, cv::Mat& magnitude, int px, int py,
                 int half_m, int half_n) {
  MR_CHECK(half_m >= 1 && half_m <= 5 && half_n >= 1 && half_n <= 5);
  MR_CHECK(px >= half_n && px <= img.cols - 1 - half_n);
  MR_CHECK(py >= half_m && py <= img.rows - 1 - half_m);
  sobelX.release();
  sobelY.release();
  magnitude.release();
  if (!MR_CHECK(img.type() == CV_8UC1 && img.dims == 2)) return;
  // The window, clipped to the pixels that have a whole 3x3 neighbourhood.
  const int64_t r0 = std::max<int64_t>(static_cast<int64_t>(py) - half_m, 1);
  // The sums are made in 64 bits so that an extreme centre cannot overflow before it is clipped.
  const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(py) + half_m, img.rows - 2);
  const int64_t c0 = std::max<int64_t>(static_cast<int64_t>(px) - half_n, 1);
  const int64_t c1 = std::min<int64_t>(static_cast<int64_t>(px) + half_n, img.cols - 2);
  // A window wholly outside leaves the three outputs empty.
  if (r1 < r0 || c1 < c0) return;
  const int h = static_cast<int>(r1 - r0 + 1), w = static_cast<int>(c1 - c0 + 1);
  sobelX.create(h, w, CV_16SC1);
  sobelY.create(h, w, CV_16SC1);
  magnitude.create(h, w, CV_32FC1);
  for (int i = 0; i < h; ++i) {
    const int r = static_cast<int>(r0) + i;
    const uchar* up = img.ptr<uchar>(r - 1);
    const uchar* mid = img.ptr<uchar>(r);
    const uchar* dn = img.ptr<uchar>(r + 1);
    short* gxRow = sobelX.ptr<short>(i);
    short* gyRow = sobelY.ptr<short>(i);
    float* mRow = magnitude.ptr<float>(i);
    for (int j = 0; j < w; ++j) {
      const int c = static_cast<int>(c0) + j;
      // The 3x3 Sobel kernel written out. With 8-bit pixels a derivative stays within 4 * 255 =
      // 1020, so it fits a short, and the sum of squares below fits an int.
      const int gx = (up[c + 1] + 2 * mid[c + 1] + dn[c + 1]) - (up[c - 1] + 2 * mid[c - 1] + dn[c - 1]);
      const int gy = (dn[c - 1] + 2 * dn[c] + dn[c + 1]) - (up[c - 1] + 2 * up[c] + up[c + 1]);
      gxRow[j] = static_cast<short>(gx);
      gyRow[j] = static_cast<short>(gy);
      mRow[j] = std::sqrt(static_cast<float>(gx * gx + gy * gy));
    }
  }
}
