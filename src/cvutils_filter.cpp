#include "mrcore.h"

#include "cvfilter.h"

#include <opencv2/imgproc.hpp>

cv::Mat horizontalDiff(const cv::Mat& img) {
  cv::Mat dst;
  if (img.empty()) return dst;
  const cv::Mat kernel = (cv::Mat_<float>(1, 2) << -1.f, 1.f);
  cv::filter2D(img, dst, CV_32F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT);
  return dst;
}
