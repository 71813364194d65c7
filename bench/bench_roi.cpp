// Cutting a turned detection region (image and mask) against a plain warp of
// the same output size. Ratios to the plain warp are printed at the end.
#include "mrcore.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>

#include "detectroi.h"

namespace {

const cv::Mat& benchImage() {
  static const cv::Mat img = [] {
    cv::Mat m(2048, 2048, CV_8UC1);
    cv::RNG rng(99);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
    return m;
  }();
  return img;
}

// A 200 x 100 rectangle turned by 23 degrees in the middle of the image, cut
// with a turn of 37 degrees so that the region needs a mask.
std::vector<cv::Point2f> regionCorners() {
  std::vector<cv::Point2f> p(4);
  cv::RotatedRect(cv::Point2f(1024.3f, 1011.7f), cv::Size2f(200, 100), 23).points(p.data());
  return p;
}

void setUpRegion(DetectRoi& roi) {
  roi.addRoi(regionCorners(), RoiShapeType::Rectangle, nullptr);
  roi.setAngle(37.f);
  roi.setInterFlag(cv::INTER_LINEAR);
}

// The warp a caller would write by hand: the whole image through the region's
// map, into an image of the region's size.
void BM_PlainWarp(benchmark::State& state) {
  DetectRoi roi;
  setUpRegion(roi);
  const cv::Size size = roi.getRoiSize();
  cv::Mat full = roi.imgToRoiMat.clone();
  const cv::Matx23d m = roi.imgToRoiMat;
  full.at<double>(0, 2) -= m(0, 0) * roi.roiRect.x + m(0, 1) * roi.roiRect.y;
  full.at<double>(1, 2) -= m(1, 0) * roi.roiRect.x + m(1, 1) * roi.roiRect.y;
  const cv::Mat& img = benchImage();
  for (auto _ : state) {
    cv::Mat out;
    cv::warpAffine(img, out, full, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_PlainWarp);

// A configured region cut again and again: image and mask.
void BM_RoiImageAndMask(benchmark::State& state) {
  DetectRoi roi;
  setUpRegion(roi);
  const cv::Mat& img = benchImage();
  for (auto _ : state) {
    cv::Mat mask;
    cv::Mat out = roi.getRoiImage(img, &mask);
    benchmark::DoNotOptimize(out.data);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_RoiImageAndMask);

// A new region per cut (as a per-pose check builds one): geometry included.
void BM_NewRoiImageAndMask(benchmark::State& state) {
  const cv::Mat& img = benchImage();
  for (auto _ : state) {
    DetectRoi roi;
    setUpRegion(roi);
    cv::Mat mask;
    cv::Mat out = roi.getRoiImage(img, &mask);
    benchmark::DoNotOptimize(out.data);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_NewRoiImageAndMask);


}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv,
                                     {{"BM_RoiImageAndMask", "BM_PlainWarp"},
                                      {"BM_NewRoiImageAndMask", "BM_PlainWarp"}});
}
