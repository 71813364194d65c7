// Shared image constants, sub-pixel samplers, vector interpolation, histogram
// index statistics and the identity test.
#include "mrcore.h"

#include "cvutils.h"
#include "mrintconv.h"

#include <climits>
#include <cmath>

// Reads images and vectors between their sample points and computes statistics over histogram
// bins. The samplers check their input, split the coordinate into a whole index and a fraction,
// and pass pixel rows and weights to the interpolation helpers. A failed check is reported and
// answered with a fallback value, so callers get a defined result.
const cv::Mat emptyMat;
const cv::Scalar zeroScalar(0, 0, 0, 0);

namespace cvutilsdetail {
void reportBilinearSample(const cv::Mat& img, float x, float y, int type) {
  // Each failed precondition is reported; an empty image fails the bounds too.
  if (MR_CHECK(!img.empty())) MR_CHECK(img.type() == type);
  // The right and lower neighbours must exist too: with 10 columns, x has to stay below 9.
  MR_CHECK(x >= 0 && y >= 0 && x < img.cols - 1 && y < img.rows - 1);
}
}  // namespace cvutilsdetail

double bilinearSampleClamped(const cv::Mat& img, float x, float y) {
  const bool filled = MR_CHECK(!img.empty());
  const bool typed = filled && MR_CHECK(img.type() == CV_32FC1);
  // Wider than the bounds in reportBilinearSample: the last row and column are allowed. NaN fails
  // the comparisons.
  const bool inside = MR_CHECK(x >= 0 && y >= 0 && x < img.cols && y < img.rows);
  if (!(typed && inside)) return 0.0;
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  int x1 = x0 + 1, y1 = y0 + 1;
  // Weights for x0 and x1: x = 3.25 gives a = 0.75 and b = 0.25. c and d do the same for the rows.
  double a = static_cast<double>(static_cast<float>(x1) - x), b = 1.0 - a;
  double c = static_cast<double>(static_cast<float>(y1) - y), d = 1.0 - c;
  if (x0 < 0) x0 = x1;
  // In the last column both neighbours are the same pixel: with 10 columns, x = 9.4 reads column 9
  // twice, which repeats the border.
  if (x1 > img.cols - 1) x1 = x0;
  if (y0 < 0) y0 = y1;
  if (y1 > img.rows - 1) y1 = y0;
  return bilinearInterp(img.ptr<float>(y0), img.ptr<float>(y1), x0, x1, a, b, c, d);
}

void bicubicSample2(const cv::Mat& img1, const cv::Mat& img2, float x, float y, float& value1, float& value2) {
  // One test on the fast path; the reports only when it fails.
  if (!(img1.type() == CV_16SC1 && img2.type() == CV_16SC1 && img1.rows == img2.rows && img1.cols == img2.cols &&
        img1.dims == 2 && img2.dims == 2 && x >= 1 && y >= 1 && x < img1.cols - 2 && y < img1.rows - 2 &&
        img1.data != nullptr && img2.data != nullptr)) {
    // Both outputs are written on this path too, so they never keep a stale value.
    value1 = 0.f;
    value2 = 0.f;
    // Each failed precondition is reported.
    const bool filled = MR_CHECK(!img1.empty() && !img2.empty());
    MR_CHECK(x >= 1 && y >= 1 && x < img1.cols - 2 && y < img1.rows - 2);
    MR_CHECK(img1.size == img2.size);
    if (filled) MR_CHECK(img1.type() == CV_16SC1 && img2.type() == CV_16SC1);
    return;
  }
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  double tx = static_cast<double>(x - static_cast<float>(x0));
  double ty = static_cast<double>(y - static_cast<float>(y0));
  double tx2 = tx * tx, tx3 = tx2 * tx;
  double ty2 = ty * ty, ty3 = ty2 * ty;
  // With 10 columns the accepted x lies from 1 to below 8, so x0 is at most 7 and the four columns
  // stay within 0 to 9.
  const int c0 = x0 - 1, c1 = x0, c2 = x0 + 1, c3 = x0 + 2;
  // Each image is addressed with its own stride: one may be a view.
  value1 = bicubicInterp(img1.ptr<short>(y0 - 1), img1.ptr<short>(y0), img1.ptr<short>(y0 + 1),
                         img1.ptr<short>(y0 + 2), c0, c1, c2, c3, tx3, tx2, tx, ty3, ty2, ty);
  value2 = bicubicInterp(img2.ptr<short>(y0 - 1), img2.ptr<short>(y0), img2.ptr<short>(y0 + 1),
                         img2.ptr<short>(y0 + 2), c0, c1, c2, c3, tx3, tx2, tx, ty3, ty2, ty);
}

double interpolateVector(const std::vector<double>& vec, float x) {
  const size_t n = vec.size();
  // The negated test also catches NaN, and n < 2 is tested first so that n - 1 cannot wrap for an
  // empty vector.
  if (n < 2 || !(x >= 0 && x < static_cast<double>(n - 1))) {
    MR_REPORT("x >= 0 && x < vec.size() - 1");
    if (n == 0) return 0.0;
    // Clamps to the nearer end; NaN gives the first element.
    return x >= static_cast<double>(n - 1) ? vec[n - 1] : vec[0];
  }
  size_t i = static_cast<size_t>(x);
  double t = static_cast<double>(x) - static_cast<double>(i);
  // For {10, 20, 40} and x = 1.25: i = 1, t = 0.25, so 0.25 * 40 + 0.75 * 20 = 25.
  return t * vec[i + 1] + (1 - t) * vec[i];
}

void histMeanStdDev(const cv::Mat& hist, double* mean, double* stdDev) {
  if (!MR_CHECK(hist.type() == CV_32FC1)) {
    if (mean) *mean = 0.0;
    if (stdDev) *stdDev = 0.0;
    return;
  }
  const float* h = hist.ptr<float>(0);
  // Only the first row is read.
  const int cols = hist.rows > 0 ? hist.cols : 0;
  int count = 0;
  double sum = 0.0;
  for (int i = 0; i < cols; ++i) {
    if (h[i] != 0.f) {
      count = mrint::truncHardware(static_cast<float>(count) + h[i]);
      sum += static_cast<double>(h[i] * static_cast<float>(i));
    }
  }
  double m;
  double sd = 0.0;
  // A single entry is its own mean; the deviation stays 0 because count - 1 would be a zero
  // divisor.
  if (count == 1) {
    m = sum;
  } else {
    m = sum / count;
    double acc = 0.0;
    for (int i = 0; i < cols; ++i) {
      if (h[i] != 0.f) {
        double di = i - m;
        acc += di * di * h[i];
      }
    }
    // Two entries in bin 1 and two in bin 3 give mean 2, acc 4 and sqrt(4 / 3), about 1.15.
    sd = std::sqrt(acc / (static_cast<double>(count) - 1.0));
  }
  if (mean) *mean = m;
  if (stdDev) *stdDev = sd;
}

bool isIdentity(const cv::Mat& m) {
  // An empty matrix counts as the identity.
  if (m.empty()) return true;
  if (!MR_CHECK(m.depth() == CV_64F && m.channels() == 1 && m.dims == 2)) return false;
  for (int i = 0; i < m.rows; ++i) {
    const double* row = m.ptr<double>(i);
    for (int j = 0; j < m.cols; ++j) {
      // The comparison is exact, so rounding errors make it fail. The matrix need not be square: a
      // 2 x 3 matrix with rows 1 0 0 and 0 1 0 passes.
      if (row[j] != (i == j ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}
