// Drawing timings against plain OpenCV drawing of the same shape, measured
// in the same run. Every case is registered as "<case>/ours" and
// "<case>/opencv"; the closing table gives ours / opencv.
#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "cvdrawutils.h"

namespace {

using Contour = std::vector<cv::Point>;

// The outer contour of a wavy blob traced by cv::findContours, grown until
// it has at least `points` points.
Contour tracedContour(size_t points, cv::Size& canvasSize) {
  for (int r = 40;; r += 2) {
    const int side = 2 * r + 40;
    cv::Mat mask = cv::Mat::zeros(side, side, CV_8UC1);
    std::vector<cv::Point> outline;
    for (int k = 0; k < 720; ++k) {
      const double t = k * CV_PI / 360;
      const double rr = r * (1.0 + 0.12 * std::sin(5 * t) + 0.05 * std::cos(11 * t));
      outline.emplace_back(cvRound(side / 2 + rr * std::cos(t)), cvRound(side / 2 + rr * std::sin(t)));
    }
    cv::fillPoly(mask, std::vector<Contour>{outline}, 255);
    std::vector<Contour> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    if (contours.size() == 1 && contours[0].size() >= points) {
      canvasSize = mask.size();
      return contours[0];
    }
  }
}

void registerDenseFill(size_t points) {
  cv::Size size;
  const Contour contour = tracedContour(points, size);
  const std::string name = "DenseFill/" + std::to_string(contour.size()) + "pts";
  benchmark::RegisterBenchmark((name + "/ours").c_str(), [contour, size](benchmark::State& st) {
    cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
    for (auto _ : st) {
      drawDensePolygon(canvas, contour, 0, 255, 255, cv::Point());
      benchmark::DoNotOptimize(canvas.data);
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((name + "/opencv").c_str(), [contour, size](benchmark::State& st) {
    cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
    const std::vector<Contour> contours = {contour};
    for (auto _ : st) {
      cv::drawContours(canvas, contours, 0, cv::Scalar(255), cv::FILLED);
      benchmark::DoNotOptimize(canvas.data);
    }
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  registerDenseFill(1000);
  return benchsupport::runWithRatios(argc, argv, [](const benchsupport::Times& t) {
    return benchsupport::suffixPairs(t, "/ours", "/opencv");
  });
}
