#include "mrcore.h"

#include "localextrema.h"

#include <limits>

namespace {

// Search state of one scan and the closing of a run.
template <typename T, bool kMax>
struct ExtremaState {
  static T startValue() {
    return kMax ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
  }
  static bool beats(T a, T b) { return kMax ? a > b : a < b; }

  explicit ExtremaState(std::vector<int>* out) : idx(out), mxData(startValue()) {}

  // Takes element p of the current run into account.
  void consider(T a, int p) {
    if (beats(a, mxData)) {
      mxData = a;
      mxIdx = p;
      equalMxIdx = -1;
    } else if (a == mxData) {
      equalMxIdx = p;
    }
  }

  // Closes the current run: reports its extremum, if it has one.
  void addToLocalExtrema() {
    if (mxIdx == -1) return;
    ++ret;
    if (idx) idx->push_back(equalMxIdx == -1 ? mxIdx : (mxIdx + equalMxIdx) / 2);
    mxIdx = -1;
    mxData = startValue();
    equalMxIdx = -1;
  }

  std::vector<int>* idx;
  int mxIdx = -1;
  int equalMxIdx = -1;
  T mxData;
  int ret = 0;
};

template <typename T, bool kMax>
int maskScan(const cv::Mat& vec1, const cv::Mat& thresVec, std::vector<int>* idx) {
  const int n = vec1.cols;
  const T* v = vec1.ptr<T>();
  const uchar* m = thresVec.ptr<uchar>();
  ExtremaState<T, kMax> s(idx);
  for (int p = 0; p < n; ++p) {
    if (m[p] == 0)
      s.addToLocalExtrema();
    else
      s.consider(v[p], p);
  }
  s.addToLocalExtrema();
  return s.ret;
}

template <typename T, bool kMax>
int plainScan(const cv::Mat& vec1, std::vector<int>* idx) {
  using S = ExtremaState<T, kMax>;
  const int n = vec1.cols;
  const T* v = vec1.ptr<T>();
  S s(idx);
  T preVal = S::startValue();
  for (int p = 0; p < n; ++p) {
    const T a = v[p];
    if (S::beats(preVal, a))
      s.addToLocalExtrema();
    else
      s.consider(a, p);
    preVal = a;
  }
  s.addToLocalExtrema();
  return s.ret;
}

// Element types the scans are instantiated for; others are reported.
bool checkDepth(const cv::Mat& vec) {
  const int depth = vec.depth();
  if (depth == CV_8U || depth == CV_16S || depth == CV_32S || depth == CV_32F ||
      depth == CV_64F)
    return true;
  MR_REPORT("false && \"not implemented\"");
  return false;
}

// Checks a signal's shape, reporting each failed condition.
bool checkSignal(const cv::Mat& vec) {
  const bool oneChannel = MR_CHECK(vec.channels() == 1);
  const bool line = MR_CHECK(vec.cols == 1 || vec.rows == 1);
  // A 0 x 1 or 1 x 0 matrix passes the shape test but holds no signal.
  const bool filled = line && MR_CHECK(!vec.empty());
  return oneChannel && filled;
}

// One-row view of a checked signal. A column view inside a wider matrix is
// not contiguous and cannot be reshaped; it is copied first.
cv::Mat rowView(const cv::Mat& vec) {
  if (vec.isContinuous()) return vec.reshape(1, 1);
  return vec.clone().reshape(1, 1);
}

template <bool kMax>
int maskDispatch(const cv::Mat& vec1, const cv::Mat& thresVec, std::vector<int>* idx) {
  switch (vec1.depth()) {
    case CV_8U: return maskScan<uchar, kMax>(vec1, thresVec, idx);
    case CV_16S: return maskScan<short, kMax>(vec1, thresVec, idx);
    case CV_32S: return maskScan<int, kMax>(vec1, thresVec, idx);
    case CV_32F: return maskScan<float, kMax>(vec1, thresVec, idx);
    case CV_64F: return maskScan<double, kMax>(vec1, thresVec, idx);
    default: return -1;  // refused earlier by checkDepth
  }
}

template <bool kMax>
int plainDispatch(const cv::Mat& vec1, std::vector<int>* idx) {
  switch (vec1.depth()) {
    case CV_8U: return plainScan<uchar, kMax>(vec1, idx);
    case CV_16S: return plainScan<short, kMax>(vec1, idx);
    case CV_32S: return plainScan<int, kMax>(vec1, idx);
    case CV_32F: return plainScan<float, kMax>(vec1, idx);
    case CV_64F: return plainScan<double, kMax>(vec1, idx);
    default: return -1;  // refused earlier by checkDepth
  }
}

template <bool kMax>
int localExtremaMasked(const cv::Mat& vec, const cv::Mat& mask, std::vector<int>* idx) {
  bool ok = checkSignal(vec);
  ok = MR_CHECK(vec.total() == mask.total() || mask.empty()) && ok;
  // The scan reads exactly one mask byte per signal element.
  if (!mask.empty()) {
    ok = MR_CHECK(mask.depth() == CV_8U) && ok;
    ok = MR_CHECK(mask.isContinuous()) && ok;
  }
  if (!ok) return -1;
  if (!checkDepth(vec)) return -1;
  const cv::Mat vec1 = rowView(vec);
  const cv::Mat thresVec =
      mask.empty() ? cv::Mat(1, vec1.cols, CV_8UC1, cv::Scalar(255)) : mask;
  return maskDispatch<kMax>(vec1, thresVec, idx);
}

template <bool kMax>
int localExtremaThreshold(const cv::Mat& vec, double threshold, std::vector<int>* idx) {
  if (!checkSignal(vec)) return -1;
  if (!checkDepth(vec)) return -1;
  const cv::Mat vec1 = rowView(vec);
  cv::Mat thresVec;
  cv::compare(vec1, threshold, thresVec, kMax ? cv::CMP_GT : cv::CMP_LT);
  return maskDispatch<kMax>(vec1, thresVec, idx);
}

template <bool kMax>
int localExtremaPlain(const cv::Mat& vec, std::vector<int>* idx) {
  if (!checkSignal(vec)) return -1;
  if (!checkDepth(vec)) return -1;
  return plainDispatch<kMax>(rowView(vec), idx);
}

}  // namespace

int getLocalMaxima(const cv::Mat& vec, const cv::Mat& mask, std::vector<int>* idx) {
  return localExtremaMasked<true>(vec, mask, idx);
}

int getLocalMinima(const cv::Mat& vec, const cv::Mat& mask, std::vector<int>* idx) {
  return localExtremaMasked<false>(vec, mask, idx);
}

int getLocalMaxima(const cv::Mat& vec, double threshold, std::vector<int>* idx) {
  return localExtremaThreshold<true>(vec, threshold, idx);
}

int getLocalMinima(const cv::Mat& vec, double threshold, std::vector<int>* idx) {
  return localExtremaThreshold<false>(vec, threshold, idx);
}

int getLocalMaxima(const cv::Mat& vec, std::vector<int>* idx) {
  return localExtremaPlain<true>(vec, idx);
}

int getLocalMinima(const cv::Mat& vec, std::vector<int>* idx) {
  return localExtremaPlain<false>(vec, idx);
}
