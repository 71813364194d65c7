// Grey test images for the smoothing tests: busy grey values (kind 0),
// black and white only (1), smoothed noise (2), or a wrapping ramp (3),
// which puts many of the small kernels' sums on a rounding edge.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

inline cv::Mat greyContent(cv::Size size, int kind, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat m(size, CV_8UC1);
  rng.fill(m, cv::RNG::UNIFORM, 0, kind == 1 ? 2 : 256);
  if (kind == 1) m *= 255;
  if (kind == 2) cv::GaussianBlur(m, m, cv::Size(9, 9), 0);
  if (kind == 3)
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) m.at<uchar>(y, x) = static_cast<uchar>((7 * x + 3 * y) % 256);
  return m;
}
