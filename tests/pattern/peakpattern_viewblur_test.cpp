// The view smoothing against cv::GaussianBlur of the same view.
#include "peakpattern_viewblur.h"

#include "greycontent.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <string>

namespace {

// True where the view smoothing runs its own code (else it refuses all).
bool ownCodeHere() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  // Both the compiler's builtin and OpenCV are asked, since OpenCV's optimisations can be switched
  // off while the processor still reports the feature.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cv::checkHardwareSupport(CV_CPU_AVX2) &&
         cv::checkHardwareSupport(CV_CPU_FMA3);
#else
  return false;
#endif
}

TEST(ViewBlur, IsTheLibrarysSmoothingOfTheViewBitForBit) {
  if (!ownCodeHere()) GTEST_SKIP() << "no AVX2 and FMA: the library smooths every view";
  struct Case {
    cv::Size parent;
    int kind;
  };
  const Case cases[] = {{{240, 130}, 0}, {{203, 97}, 1}, {{181, 120}, 2}, {{257, 111}, 3}, {{19, 14}, 0}};
  for (const Case& c : cases) {
    const cv::Mat parent = greyContent(c.parent, c.kind, static_cast<unsigned>(c.parent.width));
    // The seed comes from the parent's area, so a failing view comes up again on the next run.
    cv::RNG rng(static_cast<uint64_t>(c.parent.area()));
    for (int half = 1; half <= 20; ++half) {
      for (int t = 0; t < 12; ++t) {
        // Every width modulo 8, views inside, on each edge and over the
        // whole parent but a row.
        const int w = std::min(c.parent.width, 1 + (t % 8) + 8 * rng.uniform(0, 12));
        // The height stays at least one row short of the parent, so a view is never the whole
        // image, which the refusal test below expects to be turned down.
        const int h = std::min(c.parent.height - 1, 1 + rng.uniform(0, 60));
        int x = rng.uniform(0, c.parent.width - w + 1), y = rng.uniform(0, c.parent.height - h + 1);
        // Later lines win: t = 0 ends in the bottom right corner, t = 3 on the left edge, t = 4 on
        // the bottom edge.
        if (t % 3 == 0) x = 0;
        if (t % 4 == 0) y = c.parent.height - h;
        if (t % 5 == 0) x = c.parent.width - w;
        const cv::Rect r(x, y, w, h);
        SCOPED_TRACE("parent " + std::to_string(c.parent.width) + "x" + std::to_string(c.parent.height) + " kind " +
                     std::to_string(c.kind) + " half " + std::to_string(half));
        cv::Mat got, want;
        ASSERT_TRUE(blurViewAsLibrary(parent(r), half, got)) << r;
        // Without BORDER_ISOLATED OpenCV reads the parent's pixels around the view and reflects
        // only past the parent's edge. Sigma 0 derives the blur from the kernel size.
        cv::GaussianBlur(parent(r), want, cv::Size(2 * half + 1, 2 * half + 1), 0, 0, cv::BORDER_REFLECT_101);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << r;
      }
    }
  }
}

TEST(ViewBlur, RefusesWhatTheLibrarySmoothsOtherwiseAndLeavesTheOutputAlone) {
  const cv::Mat gray = greyContent(cv::Size(40, 30), 0, 4);
  const cv::Mat wide(30, 40, CV_16UC1, cv::Scalar(7));
  const cv::Mat colour(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  struct Case {
    const char* what;
    cv::Mat view;
    int half;
  };
  // Each row breaks one condition and keeps the others; half 33 gives a kernel of 2 * 33 + 1 = 67.
  const Case cases[] = {{"an image of its own", gray, 2},
                        {"16-bit view", wide(cv::Rect(1, 1, 10, 10)), 2},
                        {"three channels", colour(cv::Rect(1, 1, 10, 10)), 2},
                        {"empty", cv::Mat(), 2},
                        {"no smoothing", gray(cv::Rect(1, 1, 10, 10)), 0},
                        {"negative half", gray(cv::Rect(1, 1, 10, 10)), -3},
                        {"a kernel beyond 65 x 65", gray(cv::Rect(1, 1, 10, 10)), 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat dst(3, 3, CV_8UC1, cv::Scalar(9));
    const uchar* before = dst.data;
    EXPECT_FALSE(blurViewAsLibrary(c.view, c.half, dst));
    // An unchanged pointer shows that the output was not reallocated, and the count after it that
    // no pixel was overwritten.
    EXPECT_EQ(dst.data, before);
    EXPECT_EQ(cv::countNonZero(dst != 9), 0);
  }
}

}  // namespace
