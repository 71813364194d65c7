// PatternDetector training and pruning on drawn templates.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "patterndetector_fixture.h"
#include "patterndraw.h"
#include "reportcapture.h"

namespace {

using pdtest::InstallableDetector;

TEST(PatternDetectorTrain, ReplacesTheTemplateOnlyOnSuccess) {
  InstallableDetector det;
  det.detailLevel = 0.4f;
  const cv::Mat arrow = patterndraw::arrow(cv::Size(64, 48), 1.0, 40, 200);
  ASSERT_TRUE(det.train(arrow, nullptr));
  const auto first = det.installed();
  ASSERT_TRUE(first && first->oriDescPtr);
  EXPECT_EQ(first->detailLevel, 0.4f);
  EXPECT_NEAR(det.getTemplateCenter().x, 32.f, 1e-4);
  EXPECT_NEAR(det.getTemplateCenter().y, 24.f, 1e-4);

  ReportCapture reports;
  EXPECT_FALSE(det.train(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), nullptr));
  EXPECT_FALSE(det.train(cv::Mat(40, 40, CV_8UC1, cv::Scalar(90)), nullptr));  // nothing to learn
  EXPECT_EQ(det.installed(), first);

  // A colour template is trained on its grey version.
  cv::Mat bgr;
  cv::cvtColor(patterndraw::valveStem(cv::Size(40, 60), 1.0, 30, 210), bgr, cv::COLOR_GRAY2BGR);
  ASSERT_TRUE(det.train(bgr, nullptr));
  EXPECT_NE(det.installed(), first);
  EXPECT_NEAR(det.getTemplateCenter().x, 20.f, 1e-4);
  EXPECT_TRUE(det.isTrained());
}

TEST(PatternDetectorTrain, RectangleTrainsOnTheRegionWithItsMask) {
  cv::Mat img(200, 240, CV_8UC1, cv::Scalar(40));
  patterndraw::arrow(cv::Size(80, 60), 1.0, 40, 200).copyTo(img(cv::Rect(80, 70, 80, 60)));
  cv::Point2f corners[4];
  cv::RotatedRect(cv::Point2f(120, 100), cv::Size2f(90, 70), 20).points(corners);
  InstallableDetector det;
  ASSERT_TRUE(det.trainRect(img, std::vector<cv::Point2f>(corners, corners + 4)));
  const auto d = det.installed();
  ASSERT_TRUE(d && d->oriDescPtr);
  EXPECT_FALSE(d->oriDescPtr->tempMask.empty());  // a turned region needs its mask
}

// prune is handed the template as the caller has it: a colour template is
// made grey first, as training did.
TEST(PatternDetectorTrain, PruneMarksTheListedPeaksAndReplacesEarlierLists) {
  InstallableDetector det;
  const cv::Mat stem = patterndraw::valveStem(cv::Size(48, 64), 1.0, 30, 210);
  EXPECT_FALSE(det.prune(stem, {0}));  // untrained
  ASSERT_TRUE(det.train(stem, nullptr));
  // The first positively weighted peak of each descriptor.
  const auto d = det.installed();
  const int n = static_cast<int>(d->peaks.size());
  int a = 0, b = 0;
  while (!(d->weights[static_cast<size_t>(a)] > 0)) ++a;
  while (!(d->oriDescPtr->weights[static_cast<size_t>(b)] > 0)) ++b;
  cv::Mat bgr;
  cv::cvtColor(stem, bgr, cv::COLOR_GRAY2BGR);
  ASSERT_TRUE(det.prune(bgr, {a, n + b}));
  const cv::Vec4f pose(100, 100, 0, 1);
  auto pts = det.getPeakPoints(pose);
  ASSERT_GT(pts.size(), static_cast<size_t>(n + b));
  EXPECT_LT(pts[static_cast<size_t>(a)][3], 0.f);
  EXPECT_LT(pts[static_cast<size_t>(n + b)][3], 0.f);
  EXPECT_EQ(det.installed()->pruneList, (std::vector<int>{a, n + b}));

  // A new list replaces the earlier one.
  ASSERT_TRUE(det.prune(stem, {n + b}));
  pts = det.getPeakPoints(pose);
  EXPECT_GT(pts[static_cast<size_t>(a)][3], 0.f);
  EXPECT_LT(pts[static_cast<size_t>(n + b)][3], 0.f);
}

}  // namespace
