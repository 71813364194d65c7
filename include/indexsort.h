// Generic search helpers: consecutive index ranges, index vectors sorted by a
// comparator on another vector's elements (the elements are not moved), and a
// bisection on a real interval driven by an acceptance predicate.
#pragma once

#include "mrcore.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

// Appends start, start + 1, ..., start + n - 1 to out (out is not cleared).
inline void makeIndexRange(std::vector<size_t>& out, size_t n, size_t start) {
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) out.push_back(start + i);
}

// Indices start ... start + count - 1 (count = n, or v.size() when n is 0)
// ordered so that a comes before b when comp(v[a], v[b]). The sort is
// unstable: equivalent elements come in no particular order. The indices
// refer to the whole vector, not to the sub-range. A range reaching past the
// end of v is reported and cut at the end (empty when start is beyond it).
namespace indexsortdetail {
// Keeps T out of deduction from the comparator, so a lambda can be passed.
template <typename T>
struct Same {
  using type = T;
};
}  // namespace indexsortdetail

template <typename T>
std::vector<size_t> sortIndex(const std::vector<T>& v,
                              std::function<bool(const typename indexsortdetail::Same<T>::type&,
                                                 const typename indexsortdetail::Same<T>::type&)>
                                  comp,
                              size_t n = 0, size_t start = 0) {
  size_t count = n != 0 ? n : v.size();
  std::vector<size_t> indices;
  if (count == 0) return indices;
  if (!MR_CHECK(start <= v.size() && count <= v.size() - start)) {
    if (start >= v.size()) return indices;
    count = v.size() - start;
  }
  makeIndexRange(indices, count, start);
  std::sort(indices.begin(), indices.end(), [&v, &comp](size_t a, size_t b) { return comp(v[a], v[b]); });
  return indices;
}

// Bisection between lo and hi. Keeps an accepted end a (= lo), a rejected end
// b (= hi) and a probe x (= lo). Each round evaluates pred(x); when x equals a
// (always so in the first round, whose answer is therefore ignored) or pred
// accepts it, a = x and x moves halfway towards b; otherwise b = x and x moves
// halfway back towards a. `step` is the signed half-width of the move
// (negative when lo < hi). Returns the probe at which stop(step, x) is true;
// a stop test that never answers true keeps the loop running.
inline double bisectSearch(const double& lo, const double& hi, std::function<bool(const double&)> pred,
                           std::function<bool(const double& step, const double& x)> stop) {
  double a = lo, b = hi, x = lo;
  for (;;) {
    bool ok = pred(x);
    double step;
    if (x == a || ok) {
      a = x;
      x = (x + b) / 2;
      step = a - x;
    } else {
      b = x;
      x = (x + a) / 2;
      step = x - b;
    }
    if (stop(step, x)) return x;
  }
}
