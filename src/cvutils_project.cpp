// Row and column projections by averaging.
#include "mrcore.h"

#include "cvproject.h"

#include "cvutils.h"

namespace {

// Mean converted to the element type: integer types truncate (a mean lies
// within the type's range), float rounds to nearest, double is kept.
template <typename T>
inline T meanValue(double sum, int count) {
  return static_cast<T>(sum / count);
}

// Worker for element type T and cn channels. Columns: each column's mean
// into a 1 x cols profile; rows: each row's mean into a rows x 1 profile.
template <typename T, int cn, bool columns>
cv::Mat projectTyped(const cv::Mat& iMat) {
  if (cn == 1)
    MR_CHECK(iMat.channels() == 1);
  else
    MR_CHECK(iMat.channels() == cn);
  using Elem = cv::Vec<T, cn>;
  const int n = columns ? iMat.cols : iMat.rows;       // profile length
  const int count = columns ? iMat.rows : iMat.cols;   // elements per mean
  cv::Mat result = columns ? cv::Mat(1, n, CV_MAKETYPE(cv::DataType<T>::depth, cn))
                           : cv::Mat(n, 1, CV_MAKETYPE(cv::DataType<T>::depth, cn));
  Elem* out = result.ptr<Elem>();  // continuous either way
  for (int i = 0; i < n; ++i) {
    const cv::Scalar sum = cv::sum(columns ? iMat.col(i) : iMat.row(i));
    for (int c = 0; c < cn; ++c) out[i][c] = meanValue<T>(sum[c], count);
  }
  return result;
}

template <typename T, bool columns>
cv::Mat projectDepth(const cv::Mat& iMat) {
  switch (iMat.channels()) {
    case 1: return projectTyped<T, 1, columns>(iMat);
    case 2: return projectTyped<T, 2, columns>(iMat);
    case 3: return projectTyped<T, 3, columns>(iMat);
    case 4: return projectTyped<T, 4, columns>(iMat);
    default: MR_REPORT("false && \"not implemented\""); return emptyMat.clone();
  }
}

template <bool columns>
cv::Mat project(const cv::Mat& iMat) {
  if (!MR_CHECK(iMat.dims <= 2)) return emptyMat.clone();
  // No rows or no columns: nothing to average (0 / 0 would reach the
  // integer conversion).
  if (iMat.empty()) return emptyMat.clone();
  switch (iMat.depth()) {
    case CV_8U: return projectDepth<uchar, columns>(iMat);
    case CV_16S: return projectDepth<short, columns>(iMat);
    case CV_32S: return projectDepth<int, columns>(iMat);
    case CV_32F: return projectDepth<float, columns>(iMat);
    case CV_64F: return projectDepth<double, columns>(iMat);
    default: MR_REPORT("false && \"not implemented\""); return emptyMat.clone();
  }
}

}  // namespace

cv::Mat projectColumns(const cv::Mat& iMat) { return project<true>(iMat); }

cv::Mat projectRows(const cv::Mat& iMat) { return project<false>(iMat); }
