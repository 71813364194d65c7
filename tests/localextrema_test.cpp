/*
 * Runs getLocalMaxima and getLocalMinima in their mask, threshold and unmasked forms, which return
 * a count, or -1 for a refused input, and append positions to a vector. The broad test draws a
 * signal as doubles, converts it to the tested depth, searches it in three memory layouts and
 * compares the positions with a reference worked out in doubles. The two reference walks cut the
 * signal into runs by different rules and hand each run to runExtremum. The remaining tests use
 * short signals that can be checked by hand, and bad inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "localextrema.h"
#include "reportcapture.h"

namespace {

using Idx = std::vector<int>;

cv::Mat row(std::initializer_list<double> v, int depth = CV_32F) {
  cv::Mat m(1, static_cast<int>(v.size()), CV_64F);
  int i = 0;
  for (double x : v) m.at<double>(0, i++) = x;
  m.convertTo(m, depth);
  return m;
}

cv::Mat maskRow(std::initializer_list<int> v) {
  cv::Mat m(1, static_cast<int>(v.size()), CV_8UC1);
  int i = 0;
  for (int x : v) m.at<uchar>(0, i++) = static_cast<uchar>(x);
  return m;
}

// The count can equal the list's size because the list starts empty: the search appends, so a
// reused vector would break the check.
Idx maxima(const cv::Mat& v, const cv::Mat& mask) {
  Idx idx;
  const int n = getLocalMaxima(v, mask, &idx);
  EXPECT_EQ(n, static_cast<int>(idx.size()));
  return idx;
}

Idx plainMaxima(const cv::Mat& v) {
  Idx idx;
  const int n = getLocalMaxima(v, &idx);
  EXPECT_EQ(n, static_cast<int>(idx.size()));
  return idx;
}

// Reference over doubles: the extremum of one run of positions, following the
// start-value and NaN rules of the element type.
void runExtremum(const std::vector<double>& v, const std::vector<int>& run, bool findMax,
                 double start, Idx& out) {
  bool any = false;
  double best = 0;
  for (int p : run) {
    const double a = v[p];
    if (std::isnan(a) || a == start) continue;  // never beats the start value
    if (!any || (findMax ? a > best : a < best)) best = a, any = true;
  }
  // A run that is empty, or holds nothing but NaN and start values, adds no position.
  if (!any) return;
  // The result is the midpoint of the first and last place of the extremum, whatever lies between:
  // {5, 1, 5} gives 0 and 2, so 1. NaN equals nothing and cannot stretch this span.
  int first = -1, last = -1;
  for (int p : run)
    if (v[p] == best) {
      if (first < 0) first = p;
      last = p;
    }
  out.push_back((first + last) / 2);
}

Idx referenceMasked(const std::vector<double>& v, const std::vector<bool>& on, bool findMax,
                    double start) {
  Idx out;
  std::vector<int> run;
  // One step past the end closes a run that reaches the last element; the size test comes first so
  // that on[p] is not read there.
  for (size_t p = 0; p <= v.size(); ++p) {
    if (p < v.size() && on[p]) {
      run.push_back(static_cast<int>(p));
    } else {
      runExtremum(v, run, findMax, start, out);
      run.clear();
    }
  }
  return out;
}

// Runs end at each strict turn; the element after the turn belongs to no run.
Idx referencePlain(const std::vector<double>& v, bool findMax, double start) {
  Idx out;
  std::vector<int> run;
  for (size_t p = 0; p < v.size(); ++p) {
    // Comparisons with NaN are false, so NaN makes no turn and stays in the run. Maxima of {3, 1,
    // 2}: the 1 is a turn, which closes {0} and is itself dropped; the 2 opens a run that is
    // closed after the loop, giving {0, 2}.
    const bool turn = p > 0 && (findMax ? v[p - 1] > v[p] : v[p - 1] < v[p]);
    if (turn) {
      runExtremum(v, run, findMax, start, out);
      run.clear();
    } else {
      run.push_back(static_cast<int>(p));
    }
  }
  runExtremum(v, run, findMax, start, out);
  return out;
}

// The type's lowest value for maxima and its highest for minima, so an element equal to it cannot
// win. A double holds each of these limits exactly, which lets runExtremum compare with ==.
double startValue(int depth, bool findMax) {
  switch (depth) {
    case CV_8U: return findMax ? 0 : 255;
    case CV_16S: return findMax ? -32768 : 32767;
    case CV_32S: return findMax ? -2147483648.0 : 2147483647.0;
    case CV_32F: return findMax ? -FLT_MAX : FLT_MAX;
    default: return findMax ? -DBL_MAX : DBL_MAX;
  }
}

// A signal with plateaus, repeats, the type's extreme values and (for float
// depths) NaN.
std::vector<double> randomSignal(cv::RNG& rng, int depth, int n) {
  const double lo = startValue(depth, true), hi = startValue(depth, false);
  std::vector<double> v;
  while (static_cast<int>(v.size()) < n) {
    // Whole numbers from 0 to 5, with negatives kept from 8-bit signals and NaN from integer ones,
    // pass through toMat unchanged, so the reference's doubles equal the stored elements.
    double x = rng.uniform(0, 6);
    const int pick = rng.uniform(0, 20);
    if (pick == 0) x = lo;
    if (pick == 1) x = hi;
    if (pick == 2 && (depth == CV_32F || depth == CV_64F)) x = NAN;
    if (pick == 3 && depth != CV_8U) x = -rng.uniform(0, 4);
    const int len = rng.uniform(1, 4);
    for (int k = 0; k < len; ++k) v.push_back(x);
  }
  v.resize(n);
  return v;
}

cv::Mat toMat(const std::vector<double>& v, int depth) {
  cv::Mat d(1, static_cast<int>(v.size()), CV_64F);
  for (size_t i = 0; i < v.size(); ++i) d.at<double>(0, static_cast<int>(i)) = v[i];
  cv::Mat out;
  d.convertTo(out, depth);
  return out;
}

}  // namespace

TEST(LocalExtrema, MatchesReferenceOnRandomSignals) {
  cv::RNG rng(7);
  for (int depth : {CV_8U, CV_16S, CV_32S, CV_32F, CV_64F}) {
    for (int trial = 0; trial < 40; ++trial) {
      const int n = rng.uniform(1, 60);
      const std::vector<double> v = randomSignal(rng, depth, n);
      const cv::Mat sig = toMat(v, depth);
      cv::Mat mask(1, n, CV_8UC1);
      std::vector<bool> on(n);
      for (int i = 0; i < n; ++i) {
        on[i] = rng.uniform(0, 4) != 0;
        mask.at<uchar>(0, i) = on[i] ? static_cast<uchar>(rng.uniform(1, 256)) : 0;
      }
      // 3.0 occurs in the signals and shows that equal elements are left out; 2.5 lies between the
      // whole numbers.
      const double threshold = trial % 2 ? 2.5 : 3.0;
      std::vector<bool> above(n), below(n);
      // NaN is neither above nor below, so here it splits runs, whereas a marked NaN stays inside
      // its run in the mask form.
      for (int i = 0; i < n; ++i) above[i] = v[i] > threshold, below[i] = v[i] < threshold;

      // The same signal as a row, a contiguous column and a column view
      // inside a wider matrix.
      cv::Mat wide(n, 3, depth, cv::Scalar(0));
      // col(1) shares wide's memory and already has the right size and type, so copyTo writes into
      // wide. The elements then lie three apart, not side by side.
      sig.reshape(1, n).copyTo(wide.col(1));
      const cv::Mat forms[] = {sig, sig.reshape(1, n), wide.col(1)};
      for (const cv::Mat& s : forms) {
        SCOPED_TRACE("depth " + std::to_string(depth) + " trial " + std::to_string(trial) +
                     (s.rows == 1 ? " row" : s.isContinuous() ? " column" : " column view"));
        for (bool findMax : {true, false}) {
          const double start = startValue(depth, findMax);
          Idx masked, maskedCol, thr, plain, all;
          const cv::Mat colMask = mask.reshape(1, n);
          if (findMax) {
            getLocalMaxima(s, mask, &masked);
            getLocalMaxima(s, colMask, &maskedCol);
            getLocalMaxima(s, threshold, &thr);
            getLocalMaxima(s, &plain);
            getLocalMaxima(s, cv::Mat(), &all);
          } else {
            getLocalMinima(s, mask, &masked);
            getLocalMinima(s, colMask, &maskedCol);
            getLocalMinima(s, threshold, &thr);
            getLocalMinima(s, &plain);
            getLocalMinima(s, cv::Mat(), &all);
          }
          EXPECT_EQ(masked, referenceMasked(v, on, findMax, start)) << findMax;
          EXPECT_EQ(maskedCol, masked) << findMax;
          EXPECT_EQ(thr, referenceMasked(v, findMax ? above : below, findMax, start)) << findMax;
          EXPECT_EQ(plain, referencePlain(v, findMax, start)) << findMax;
          // An empty mask marks the whole signal as one run, so the result can differ from the
          // unmasked form, which starts anew after a turn.
          EXPECT_EQ(all, referenceMasked(v, std::vector<bool>(n, true), findMax, start));
        }
      }
    }
  }
}

TEST(LocalExtrema, MaskFormRunsAndPlateaus) {
  struct Case {
    const char* name;
    cv::Mat v, mask;
    Idx expected;
  };
  const Case cases[] = {
      {"flat top of three", row({1, 3, 3, 3, 1}), cv::Mat(), {2}},
      {"flat top of two rounds down", row({1, 3, 3, 1}), cv::Mat(), {1}},
      {"recurring maximum takes the midpoint", row({5, 1, 5}), cv::Mat(), {1}},
      {"two runs", row({2, 4, 9, 3, 1}), maskRow({1, 1, 0, 1, 1}), {1, 3}},
      {"no marked element", row({2, 4, 9}), maskRow({0, 0, 0}), {}},
      {"start value only", row({0, 0, 0}, CV_8U), maskRow({1, 1, 1}), {}},
      {"lowest float is a start value", row({-FLT_MAX, -FLT_MAX}), cv::Mat(), {}},
      {"NaN is never the extreme", row({NAN, 2, NAN, 1}), cv::Mat(), {1}},
      {"all NaN", row({NAN, NAN}), cv::Mat(), {}},
  };
  ReportCapture cap;
  for (const auto& c : cases) EXPECT_EQ(maxima(c.v, c.mask), c.expected) << c.name;

  Idx idx;
  // The zeros that give no 8-bit maximum do give a minimum, as 255 is the start value there: the
  // plateau 0 to 2 has its midpoint at 1.
  EXPECT_EQ(getLocalMinima(row({0, 0, 0}, CV_8U), cv::Mat(), &idx), 1);
  EXPECT_EQ(idx, Idx{1});
  EXPECT_TRUE(cap.empty());
}

TEST(LocalExtrema, ThresholdFormIsStrict) {
  const cv::Mat v = row({1, 3, 2, 5, 5, 0, 4}, CV_32S);
  Idx idx;
  EXPECT_EQ(getLocalMaxima(v, 5.0, &idx), 0);
  EXPECT_EQ(getLocalMaxima(v, 2.0, &idx), 3);  // the 2 splits the runs
  EXPECT_EQ(idx, (Idx{1, 3, 6}));
  idx.clear();
  // Above 1 the 2 no longer splits: 3, 2, 5, 5 form one run with its top at 3 and 4, giving 3. The
  // 0 still cuts off the final 4.
  EXPECT_EQ(getLocalMaxima(v, 1.0, &idx), 2);
  EXPECT_EQ(idx, (Idx{3, 6}));
  idx.clear();
  EXPECT_EQ(getLocalMinima(v, 3.0, &idx), 3);  // 3 itself splits 1 from 2
  EXPECT_EQ(idx, (Idx{0, 2, 5}));
  EXPECT_EQ(getLocalMinima(v, 0.0, nullptr), 0);
}

TEST(LocalExtrema, UnmaskedFormTurns) {
  struct Case {
    cv::Mat v;
    Idx expected;
  };
  // In the first signal the 2 and 1 after the 3 are both turns and belong to no run, so the next
  // run is {2, 5}. In {3, 1, 1, 1} the first 1 is dropped and the other two form a plateau at 2
  // and 3, giving 2.
  const Case cases[] = {
      {row({1, 2, 3, 2, 1, 2, 5, 1}), {2, 6}},
      {row({3, 1, 2}), {0, 2}},
      {row({5, 4, 3}), {0}},
      {row({3, 1, 1, 1}), {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(plainMaxima(c.v), c.expected);
  Idx idx;
  EXPECT_EQ(getLocalMinima(row({3, 1, 2, 0}), &idx), 2);
  EXPECT_EQ(idx, (Idx{1, 3}));
}

TEST(LocalExtrema, AppendsAndCountsWithoutVector) {
  const cv::Mat v = row({1, 3, 1, 4, 1});
  Idx idx{42};
  EXPECT_EQ(getLocalMaxima(v, 2.0, &idx), 2);
  EXPECT_EQ(idx, (Idx{42, 1, 3}));
  // A null vector still gets the count. The threshold leaves two runs, the empty mask one, and the
  // falls after 3 and 4 close two.
  EXPECT_EQ(getLocalMaxima(v, 2.0, nullptr), 2);
  EXPECT_EQ(getLocalMaxima(v, cv::Mat(), nullptr), 1);
  EXPECT_EQ(getLocalMaxima(v, nullptr), 2);
}

TEST(LocalExtrema, MaskFormRefusesWhatItCannotReadSafely) {
  const cv::Mat parent(4, 12, CV_8UC1, cv::Scalar(1));
  const cv::Mat columnMask = parent.col(3);  // 4 bytes, not contiguous
  ASSERT_FALSE(columnMask.isContinuous());
  const cv::Mat v4 = row({1, 2, 3, 2});
  struct Case {
    const char* name;
    cv::Mat v, mask;
    const char* report;
  };
  // A 0 x 1 signal has the one column asked for, so it takes the separate emptiness check to
  // refuse it; a default Mat has no columns at all.
  const Case cases[] = {
      {"short mask", v4, maskRow({1, 1, 1}), "vec.total() == mask.total()"},
      {"16-bit mask", v4, cv::Mat(1, 4, CV_16UC1, cv::Scalar(1)), "mask.depth() == CV_8U"},
      {"float mask", v4, cv::Mat(1, 4, CV_32FC1, cv::Scalar(1)), "mask.depth() == CV_8U"},
      {"non-contiguous mask", v4, columnMask, "mask.isContinuous()"},
      {"two-channel signal", cv::Mat(1, 4, CV_32FC2, cv::Scalar::all(1)),
       cv::Mat(1, 8, CV_8UC1, cv::Scalar(1)), "vec.channels() == 1"},
      {"matrix signal", cv::Mat(3, 4, CV_32F, cv::Scalar(1)), cv::Mat(), "vec.cols == 1"},
      {"empty signal", cv::Mat(), cv::Mat(), "vec.cols == 1"},
      {"0 x 1 signal", cv::Mat(0, 1, CV_32F), cv::Mat(), "!vec.empty()"},
      {"16U signal", row({1, 2, 1}, CV_16U), cv::Mat(), "not implemented"},
      {"8S signal", row({1, 2, 1}, CV_8S), cv::Mat(), "not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps an earlier case's report from satisfying this one. The 7
    // shows whether a refused call touched the vector.
    ReportCapture cap;
    Idx idx{7};
    EXPECT_EQ(getLocalMaxima(c.v, c.mask, &idx), -1);
    EXPECT_EQ(getLocalMinima(c.v, c.mask, &idx), -1);
    EXPECT_EQ(idx, Idx{7});
    EXPECT_TRUE(cap.contains(c.report));
  }
}

TEST(LocalExtrema, ThresholdAndUnmaskedFormsRefuseBadSignals) {
  const cv::Mat bad[] = {cv::Mat(3, 4, CV_32F, cv::Scalar(1)), cv::Mat(),
                         cv::Mat(1, 4, CV_32FC2, cv::Scalar::all(1)), row({1, 2, 1}, CV_16U),
                         row({1, 2, 1}, CV_8S), cv::Mat(1, 3, CV_16F, cv::Scalar(1))};
  for (const cv::Mat& v : bad) {
    SCOPED_TRACE(cv::typeToString(v.type()) + " " + std::to_string(v.rows) + "x" +
                 std::to_string(v.cols));
    ReportCapture cap;
    Idx idx{7};
    EXPECT_EQ(getLocalMaxima(v, 0.5, &idx), -1);
    EXPECT_EQ(getLocalMinima(v, 0.5, &idx), -1);
    EXPECT_EQ(getLocalMaxima(v, &idx), -1);
    EXPECT_EQ(getLocalMinima(v, &idx), -1);
    EXPECT_EQ(idx, Idx{7});
    EXPECT_FALSE(cap.empty());
  }
}
