/*
 * Checks index sorting and bisection through exact expected results. The sorting tests compare
 * returned positions with hand-worked orders and never expect the input itself to move. Ranges
 * that don't fit are checked through the report that a ReportCapture in scope collects. The
 * bisection tests pass lambdas that record the points and steps they are given, so the path of the
 * search is pinned as well as its result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "indexsort.h"
#include "reportcapture.h"

namespace {

using Less = std::function<bool(const double&, const double&)>;
const Less kLess = [](const double& a, const double& b) { return a < b; };

TEST(IndexSort, MakeIndexRangeAppends) {
  std::vector<size_t> out;
  // The count comes before the start: 3 from 5 gives 5, 6, 7. Later calls keep what is already in
  // the vector, and a count of 0 adds nothing.
  makeIndexRange(out, 3, 5);
  EXPECT_EQ(out, (std::vector<size_t>{5, 6, 7}));
  makeIndexRange(out, 2, 0);
  EXPECT_EQ(out, (std::vector<size_t>{5, 6, 7, 0, 1}));
  makeIndexRange(out, 0, 9);
  EXPECT_EQ(out.size(), 5u);
}

TEST(IndexSort, SortsIndicesOfTheWholeVectorOrASubRange) {
  const std::vector<double> v = {3.0, 1.0, 2.0};
  EXPECT_EQ(sortIndex(v, kLess), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(sortIndex(v, kLess, 2, 1), (std::vector<size_t>{1, 2}));  // indices into v, not the sub-range
  EXPECT_EQ(sortIndex(v, kLess, 1, 2), (std::vector<size_t>{2}));
  const std::vector<double> w = {5, 9, 1, 7, 3};
  // Three elements from index 1 are 9, 1 and 7; in descending order they sit at 1, 3 and 2 of w.
  EXPECT_EQ(sortIndex(w, Less([](const double& a, const double& b) { return a > b; }), 3, 1),
            (std::vector<size_t>{1, 3, 2}));
}

TEST(IndexSort, AgreesWithSortingTheElementsOfRecords) {
  struct Rec {
    int key;
    float score;
  };
  std::vector<Rec> recs;
  // Scores repeat after 101 records, so record 0 ties with record 101. The order of ties is left
  // open, which is why the check below accepts equal neighbours.
  for (int i = 0; i < 200; ++i) recs.push_back({i, static_cast<float>((i * 37) % 101)});
  auto idx = sortIndex<Rec>(recs, [](const Rec& a, const Rec& b) { return a.score > b.score; });
  ASSERT_EQ(idx.size(), recs.size());
  std::vector<size_t> seen = idx;
  std::sort(seen.begin(), seen.end());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);  // a permutation
  for (size_t i = 1; i < idx.size(); ++i) EXPECT_GE(recs[idx[i - 1]].score, recs[idx[i]].score);
}

TEST(IndexSort, EmptyInputNeverCallsTheComparator) {
  int calls = 0;
  const std::vector<double> empty;
  auto idx = sortIndex(empty, Less([&calls](const double&, const double&) { return ++calls > 0; }));
  EXPECT_TRUE(idx.empty());
  EXPECT_EQ(calls, 0);
}

TEST(IndexSort, RangePastTheEndIsReportedAndCut) {
  const std::vector<double> v = {4.0, 3.0, 2.0, 1.0};
  struct Case {
    size_t n, start;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      {3, 2, {3, 2}},   // count cut to the two remaining elements
      {10, 0, {3, 2, 1, 0}},
      {0, 3, {3}},      // all values from start 3: cut as well
      {2, 4, {}},       // start at the end
      {1, 100, {}},     // start beyond the end
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that a report from an earlier case can't satisfy this one.
    ReportCapture cap;
    int outside = 0;
    auto idx = sortIndex(v, Less([&](const double& a, const double& b) {
                           // Compares addresses, not values: the comparator must be handed
                           // elements of v itself, so a copy or a read past the end would be
                           // counted.
                           if (&a < v.data() || &a >= v.data() + v.size()) ++outside;
                           if (&b < v.data() || &b >= v.data() + v.size()) ++outside;
                           return a < b;
                         }),
                         c.n, c.start);
    EXPECT_EQ(idx, c.expected) << "n=" << c.n << " start=" << c.start;
    EXPECT_EQ(outside, 0);
    EXPECT_TRUE(cap.contains("count <= v.size() - start")) << "n=" << c.n << " start=" << c.start;
  }
  ReportCapture cap;
  // Two elements from start 2 end exactly at the size of 4, which is still in range and must not
  // be reported.
  sortIndex(v, kLess, 2, 2);
  EXPECT_TRUE(cap.empty());
}

TEST(Bisect, ProbeSequenceAndResult) {
  std::vector<double> probes;
  double stepAtStop = 0;
  // Accepting a point moves on towards 1, rejecting it turns back: 0.5 is rejected, 0.25 accepted,
  // 0.375 rejected. After 0.296875 is accepted, the step of -0.0078125 leads to 0.3046875 and
  // stops the search. That last point is returned without being probed, and here lies above 0.3.
  double r = bisectSearch(
      0.0, 1.0,
      [&probes](const double& x) {
        probes.push_back(x);
        return x <= 0.3;
      },
      [&stepAtStop](const double& step, const double&) {
        stepAtStop = step;
        return std::fabs(step) < 0.01;
      });
  EXPECT_EQ(probes, (std::vector<double>{0, 0.5, 0.25, 0.375, 0.3125, 0.28125, 0.296875}));
  EXPECT_EQ(r, 0.3046875);
  EXPECT_EQ(stepAtStop, -0.0078125);
}

TEST(Bisect, FirstAnswerIsIgnoredAndStepIsSigned) {
  // Rejecting everything still moves to the midpoint first, then back to lo.
  std::vector<double> xs, steps;
  auto rejectAll = [](const double&) { return false; };
  auto record = [&](const double& step, const double& x) {
    xs.push_back(x);
    steps.push_back(step);
    return xs.size() == 3;
  };
  EXPECT_EQ(bisectSearch(0.0, 8.0, rejectAll, record), 1.0);
  EXPECT_EQ(xs, (std::vector<double>{4, 2, 1}));
  EXPECT_EQ(steps, (std::vector<double>{-4, -2, -1}));
  // Reversed interval: positive steps.
  xs.clear();
  // Both vectors must be emptied before reuse: record stops at a size of exactly 3, which a vector
  // still holding three entries would skip.
  steps.clear();
  bisectSearch(8.0, 0.0, [](const double&) { return true; }, record);
  EXPECT_EQ(xs, (std::vector<double>{4, 2, 1}));
  EXPECT_EQ(steps, (std::vector<double>{4, 2, 1}));
  // Degenerate interval: the first move leaves x in place with step 0.
  double seenStep = -1;
  EXPECT_EQ(bisectSearch(2.0, 2.0, [](const double&) { return true; },
                         [&](const double& step, const double&) {
                           seenStep = step;
                           return true;
                         }),
            2.0);
  EXPECT_EQ(seenStep, 0.0);
}

}  // namespace
