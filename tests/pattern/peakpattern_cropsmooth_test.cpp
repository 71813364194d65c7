// Shared crop smoothing against cv::GaussianBlur of each crop's own view,
// which the refinement used before the smoothing was shared.
#include "peakpattern_cropsmooth.h"

#include "greycontent.h"
#include "peakpattern_optdata.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {

cv::Mat viewBlur(const cv::Mat& img, const cv::Rect& r, int half) {
  cv::Mat out;
  cv::GaussianBlur(img(r), out, cv::Size(2 * half + 1, 2 * half + 1), 0, 0, cv::BORDER_REFLECT_101);
  return out;
}

// Crops anywhere, at the image's edges, of every width modulo 4, some
// narrower or lower than the kernel.
std::vector<cv::Rect> cropsOver(cv::Size size, unsigned seed, int count) {
  cv::RNG rng(seed);
  std::vector<cv::Rect> out;
  for (int t = 0; t < count; ++t) {
    const int w = 1 + rng.uniform(0, std::min(size.width, 90));
    const int h = 1 + rng.uniform(0, std::min(size.height, 90));
    int x = rng.uniform(0, size.width - w + 1), y = rng.uniform(0, size.height - h + 1);
    if (t % 5 == 0) x = size.width - w;
    if (t % 6 == 0) x = 0;
    if (t % 7 == 0) y = size.height - h;
    if (t % 4 == 1) y = 0;
    out.emplace_back(x, y, w, h);
  }
  return out;
}

TEST(CropSmoother, EveryCropIsTheLibrarysSmoothingOfItsViewBitForBit) {
  struct Case {
    int width, height;
    int margin;  // parent pixels around the image; -1: an image of its own
    int kind;
  };
  const Case cases[] = {{160, 90, -1, 0}, {161, 77, -1, 2}, {162, 64, -1, 1}, {163, 85, -1, 3},
                        {150, 70, 3, 0},  {151, 71, 20, 2}, {152, 66, 4, 3},  {37, 29, 2, 1},
                        {5, 4, -1, 0}};
  for (const Case& c : cases) {
    const int m = std::max(c.margin, 0);
    const cv::Mat parent = greyContent(cv::Size(c.width + 2 * m, c.height + 2 * m), c.kind, 1 + c.width);
    const cv::Mat img =
        c.margin < 0 ? parent.clone() : parent(cv::Rect(m, m, c.width, c.height));
    for (int half = 1; half <= 12; ++half) {
      SCOPED_TRACE("image " + std::to_string(c.width) + "x" + std::to_string(c.height) + " margin " +
                   std::to_string(c.margin) + " half " + std::to_string(half));
      CropSmoother smoother(img);
      for (const cv::Rect& r : cropsOver(img.size(), 100 + half, 40)) {
        cv::Mat got;
        // All of an image of its own is left to the caller.
        const bool all = c.margin < 0 && r == cv::Rect(cv::Point(), img.size());
        ASSERT_EQ(smoother.smooth(r, half, got), !all) << "crop " << r;
        if (all) continue;
        const cv::Mat want = viewBlur(img, r, half);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << "crop " << r;
      }
    }
  }
}

// Each width modulo 4 from each offset modulo 4, on the ramp that rounds
// the library's integer and float arithmetic apart most often.
TEST(CropSmoother, EveryWidthEndsItsRowsAsTheLibraryDoes) {
  const cv::Mat img = greyContent(cv::Size(131, 48), 3, 0);
  for (int half = 1; half <= 12; ++half) {
    CropSmoother smoother(img);
    for (int x = 0; x < 8; ++x)
      for (int w = 1; w <= 40; ++w) {
        const cv::Rect r(x + 3 * w % 50, (x * 5) % 9, w, 39);
        cv::Mat got;
        ASSERT_TRUE(smoother.smooth(r, half, got));
        ASSERT_EQ(cv::norm(got, viewBlur(img, r, half), cv::NORM_INF), 0) << "half " << half << " crop " << r;
      }
  }
}

TEST(CropSmoother, SmoothsOverlappingPixelsOnce) {
  const cv::Mat img = greyContent(cv::Size(200, 120), 0, 3);
  CropSmoother smoother(img);
  cv::Mat a;
  ASSERT_TRUE(smoother.smooth(cv::Rect(20, 10, 101, 80), 4, a));
  long long area = 101 * 80;
  EXPECT_EQ(smoother.smoothedArea(), area);
  cv::Mat b;
  ASSERT_TRUE(smoother.smooth(cv::Rect(30, 20, 50, 50), 4, b));  // inside the first
  EXPECT_EQ(smoother.smoothedArea(), area);
  EXPECT_EQ(cv::norm(b, viewBlur(img, cv::Rect(30, 20, 50, 50), 4), cv::NORM_INF), 0);
  // 20 rows more, and the first crop's last column, which was not shared.
  ASSERT_TRUE(smoother.smooth(cv::Rect(20, 10, 101, 100), 4, b));
  area += 104 * 20 + 4 * 80;
  EXPECT_EQ(smoother.smoothedArea(), area);
  EXPECT_EQ(cv::norm(b, viewBlur(img, cv::Rect(20, 10, 101, 100), 4), cv::NORM_INF), 0);
  // Another kernel smooths its own pixels.
  ASSERT_TRUE(smoother.smooth(cv::Rect(30, 20, 50, 50), 2, b));
  EXPECT_EQ(smoother.smoothedArea(), area + 50 * 50);
}

TEST(CropSmoother, RefusesWhatItDoesNotTakeAndLeavesTheOutputAlone) {
  const cv::Mat gray = greyContent(cv::Size(40, 30), 0, 4);
  cv::Mat wide(30, 40, CV_16UC1, cv::Scalar(7));
  cv::Mat colour(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  struct Case {
    const char* what;
    cv::Mat img;
    cv::Rect r;
    int half;
  };
  const Case cases[] = {{"16-bit image", wide, cv::Rect(0, 0, 10, 10), 2},
                        {"three channels", colour, cv::Rect(0, 0, 10, 10), 2},
                        {"empty image", cv::Mat(), cv::Rect(0, 0, 1, 1), 2},
                        {"no smoothing", gray, cv::Rect(0, 0, 10, 10), 0},
                        {"negative half", gray, cv::Rect(0, 0, 10, 10), -3},
                        {"crop past the edge", gray, cv::Rect(35, 0, 10, 10), 2},
                        {"crop before the edge", gray, cv::Rect(-1, 0, 10, 10), 2},
                        {"empty crop", gray, cv::Rect(5, 5, 0, 4), 2},
                        {"all of an image of its own", gray, cv::Rect(0, 0, 40, 30), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CropSmoother smoother(c.img);
    cv::Mat dst(3, 3, CV_8UC1, cv::Scalar(9));
    const uchar* before = dst.data;
    EXPECT_FALSE(smoother.smooth(c.r, c.half, dst));
    EXPECT_EQ(dst.data, before);
    EXPECT_EQ(cv::countNonZero(dst != 9), 0);
  }
}

TEST(CropSmoother, ConcurrentCropsAreTheLibrarysSmoothing) {
  const cv::Mat img = greyContent(cv::Size(301, 203), 2, 5);
  CropSmoother smoother(img);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (const cv::Rect& r : cropsOver(img.size(), 200 + static_cast<unsigned>(t), 30)) {
        const int half = 1 + (r.x + r.y) % 6;
        cv::Mat got;
        if (!smoother.smooth(r, half, got) || cv::norm(got, viewBlur(img, r, half), cv::NORM_INF) != 0)
          ++wrong[static_cast<size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

// The refinement's crop preparation, shared or not, gives the maps the
// unshared one gave, and never writes into the image through an output
// left sharing it.
TEST(PrepareCrop, SharedSmoothingGivesTheUnsharedPreparation) {
  const cv::Mat img = greyContent(cv::Size(120, 90), 0, 6);
  const cv::Mat keep = img.clone();
  CropSmoother smoother(img);
  cv::Mat scaled, smoothed;
  // An output sharing the image, as a crop without smoothing leaves it.
  prepareCrop(img, cv::Rect(10, 10, 50, 40), 0, &smoother, scaled, smoothed);
  EXPECT_EQ(smoothed.data, img.data + 10 * img.step[0] + 10);
  const cv::Rect rects[] = {cv::Rect(10, 10, 50, 40), cv::Rect(30, 5, 61, 70), cv::Rect(0, 0, 120, 90)};
  for (int half : {2, 5}) {
    for (const cv::Rect& r : rects) {
      cv::Mat wantScaled, wantSmoothed;
      prepareImage(img(r), 1.0, half, wantScaled, wantSmoothed, false, nullptr);
      prepareCrop(img, r, half, &smoother, scaled, smoothed);
      EXPECT_EQ(scaled.data, wantScaled.data);
      ASSERT_EQ(smoothed.size(), wantSmoothed.size());
      EXPECT_EQ(cv::norm(smoothed, wantSmoothed, cv::NORM_INF), 0);
      // A whole buffer of its own: the gradient filters read around it.
      cv::Size whole;
      cv::Point ofs;
      smoothed.locateROI(whole, ofs);
      EXPECT_EQ(whole, r.size());
      EXPECT_EQ(cv::norm(img, keep, cv::NORM_INF), 0);
    }
  }
}

}  // namespace
