// Row/column and angular projections.
#include "mrcore.h"

#include "mrguard.h"
#include "quibmath.h"
#include "quibprojection.h"

namespace quib_base {

namespace {

// The norm types cv::normalize accepts; any other raises there.
bool isSupportedNorm(int normType) {
  return normType == 0 || normType == cv::NORM_INF || normType == cv::NORM_L1 || normType == cv::NORM_L2 ||
         normType == cv::NORM_MINMAX;
}

void normalizeProjection(cv::Mat& dst, int normType) {
  if (normType != 0) cv::normalize(dst, dst, 1, 0, normType);
}

}  // namespace

void getProjection(const cv::Mat& src, cv::Mat& dst, int dim, int normType) {
  // cv::reduce sums into single precision only from these depths.
  const int depth = src.depth();
  if (!MR_CHECK(!src.empty()) ||
      !MR_CHECK(depth == CV_8U || depth == CV_16U || depth == CV_16S || depth == CV_32F) ||
      !MR_CHECK(dim == 0 || dim == 1) || !MR_CHECK(isSupportedNorm(normType))) {
    dst.release();
    return;
  }
  cv::reduce(src, dst, dim, cv::REDUCE_SUM, CV_32F);
  normalizeProjection(dst, normType);
}

void getAngularProjection(const cv::Mat& src, cv::Mat& dst, cv::Point center, int bins, int normType) {
  if (!MR_CHECK(bins >= 1) || !MR_CHECK(src.type() == CV_8UC1) || !MR_CHECK(isSupportedNorm(normType))) {
    dst.release();
    return;
  }
  cv::Mat hist;
  if (!mrdiag::guardAllocation("getAngularProjection: cannot allocate the bins",
                               [&] { hist = cv::Mat::zeros(1, bins, CV_32F); })) {
    dst.release();
    return;
  }
  float* h = hist.ptr<float>(0);
  // Bin width in double: an integer 360 / bins would push angles near 360
  // past the last bin when bins does not divide 360.
  const double width = 360.0 / bins;
  for (int y = 0; y < src.rows; ++y) {
    const uchar* row = src.ptr<uchar>(y);
    for (int x = 0; x < src.cols; ++x) {
      const float a = getPointAngle(center, cv::Point(x, y));
      const double q = static_cast<double>(a) / width;
      const int bin = q >= bins ? bins - 1 : static_cast<int>(q);
      h[bin] += row[x];
    }
  }
  normalizeProjection(hist, normType);
  dst = hist;
}

}  // namespace quib_base
