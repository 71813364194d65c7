// OpenCV's parallel loop, made visible to ThreadSanitizer.
//
// OpenCV runs its loop bodies on a thread pool (TBB here) that is not built
// with the sanitizer, so the synchronisation at the loop's start and end is
// invisible to it and every hand-over of data to and from the bodies reads
// as a race. Under ThreadSanitizer the loop is wrapped in explicit
// acquire/release points; in every other build this is cv::parallel_for_.
// forEachParallel is the same loop over the indices of a range.
#pragma once

#include "mrcore.h"

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#define MR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MR_TSAN 1
#endif
#endif

#ifdef MR_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace mrpar {

#ifdef MR_TSAN
// The caller releases on tsanStart before the loop and acquires on tsanEnd
// after it; each stripe acquires on tsanStart only and releases on tsanEnd
// only. So every stripe is ordered after the caller's work before the loop
// and before its work after it, but no stripe after another: a stripe that
// reads what another writes shows as a race even when the two did not run
// at the same time.
inline char tsanStart = 0;
inline char tsanEnd = 0;
#endif

inline void parallelFor(const cv::Range& range, const cv::ParallelLoopBody& body,
                        double nstripes = -1.0) {
#ifdef MR_TSAN
  // The synchronisation points are fixed addresses: a worker must not read
  // anything the caller wrote (such as a member holding an address) before
  // its acquire, or that read itself shows as a race.
  struct Annotated : cv::ParallelLoopBody {
    explicit Annotated(const cv::ParallelLoopBody& b) : inner(b) {}
    void operator()(const cv::Range& r) const override {
      __tsan_acquire(&tsanStart);
      inner(r);
      __tsan_release(&tsanEnd);
    }
    const cv::ParallelLoopBody& inner;
  };
  __tsan_release(&tsanStart);
  cv::parallel_for_(range, Annotated(body), nstripes);
  __tsan_acquire(&tsanEnd);
#else
  cv::parallel_for_(range, body, nstripes);
#endif
}

// f(i) for every i in [0, n), side by side in up to nstripes stripes (-1:
// OpenCV's choice); f is called concurrently and must be safe for that.
template <typename F>
void forEachParallel(int n, const F& f, double nstripes = -1.0) {
  struct Body : cv::ParallelLoopBody {
    explicit Body(const F& g) : fn(g) {}
    void operator()(const cv::Range& r) const override {
      for (int i = r.start; i < r.end; ++i) fn(i);
    }
    const F& fn;
  };
  parallelFor(cv::Range(0, n), Body(f), nstripes);
}

}  // namespace mrpar
