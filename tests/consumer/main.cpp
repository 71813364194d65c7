// Trains a PatternDetector on a drawn part and finds it again in a scene
// where the part is moved and turned by +8 degrees with
// cv::getRotationMatrix2D (counter-clockwise on screen), which the detector
// reports as -8 degrees. Exit status 0 when that pose is found.
#include "patterndetector.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// An asymmetric part, an L-shaped bracket bright on dark, centred on c.
void drawPart(cv::Mat& img, cv::Point c) {
  const std::vector<cv::Point> poly = {c + cv::Point(-30, -20), c + cv::Point(30, -20), c + cv::Point(30, -5),
                                       c + cv::Point(-10, -5),  c + cv::Point(-10, 20), c + cv::Point(-30, 20)};
  cv::fillPoly(img, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(200), cv::LINE_AA);
}

}  // namespace

int main() {
  cv::Mat templ(64, 80, CV_8UC1, cv::Scalar(40));
  drawPart(templ, {40, 32});
  const cv::Point2f truth(150.f, 90.f);
  const double turn = 8.0;
  cv::Mat drawn(200, 260, CV_8UC1, cv::Scalar(40)), scene;
  drawPart(drawn, cv::Point(150, 90));
  cv::warpAffine(drawn, scene, cv::getRotationMatrix2D(truth, turn, 1.0), drawn.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(40));

  PatternDetector detector;
  if (!detector.train(templ, nullptr)) {
    std::fprintf(stderr, "consumer: training failed\n");
    return 1;
  }
  cv::Vec4f pose;
  const float score = detector.detect(scene, &pose, nullptr, nullptr);
  std::printf("consumer: score %.1f at (%.2f, %.2f), %.2f degrees, scale %.3f\n", score, pose[0], pose[1],
              pose[2], pose[3]);
  const bool found = score >= detector.acThres && std::hypot(pose[0] - truth.x, pose[1] - truth.y) < 1.5 &&
                     std::fabs(pose[2] + turn) < 1.0;
  return found ? 0 : 1;
}
