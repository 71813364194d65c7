// PatternDetector drawings and template queries on a hand-made template whose
// peaks sit at known positions.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "patterndetector_fixture.h"

namespace {

using pdtest::InstallableDetector;

cv::Vec4b px(const cv::Mat& canvas, int x, int y) { return canvas.at<cv::Vec4b>(y, x); }

TEST(PatternDetectorDraw, PoseOnTransparentCanvasIsOpaqueAtTheOffset) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate());
  // Offset (100, 50), pose (130, 80): the template centre lands on (30, 30).
  const cv::Mat canvas = det.drawPose(cv::Vec4f(130, 80, 0, 1), 64, 48, cv::Point2f(100, 50), false,
                                      cv::Scalar(0, 0, 255, 0), zeroScalar);
  ASSERT_EQ(canvas.type(), CV_8UC4);
  ASSERT_EQ(canvas.size(), cv::Size(64, 48));
  EXPECT_EQ(px(canvas, 30, 30), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(px(canvas, 34, 30), cv::Vec4b(0, 0, 255, 255));  // the peak 4 px right of the centre
  EXPECT_EQ(px(canvas, 26, 30), cv::Vec4b(0, 0, 255, 255));  // every peak is drawn, weight 0 too
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 3 * 2);     // red and alpha of three pixels

  // Turned by 90 degrees and doubled: the right-hand peak moves 8 px down.
  const cv::Mat turned = det.drawPose(cv::Vec4f(130, 80, 90, 2), 64, 48, cv::Point2f(100, 50), false,
                                      cv::Scalar(255, 0, 0, 7), zeroScalar);
  EXPECT_EQ(px(turned, 30, 38), cv::Vec4b(255, 0, 0, 255));

  // zeroScalar: a random opaque colour, another one on the next call.
  const cv::Mat r1 = det.drawPose(cv::Vec4f(130, 80, 0, 1), 64, 48, cv::Point2f(100, 50), false, zeroScalar, zeroScalar);
  const cv::Mat r2 = det.drawPose(cv::Vec4f(130, 80, 0, 1), 64, 48, cv::Point2f(100, 50), false, zeroScalar, zeroScalar);
  EXPECT_EQ(px(r1, 30, 30)[3], 255);
  EXPECT_NE(px(r1, 30, 30), px(r2, 30, 30));

  // Several poses on one canvas.
  const cv::Mat two = det.drawPoses({cv::Vec4f(110, 60, 0, 1), cv::Vec4f(140, 90, 0, 1)}, 64, 48, cv::Point2f(100, 50),
                                    false, cv::Scalar(0, 255, 0), zeroScalar);
  EXPECT_EQ(px(two, 10, 10), cv::Vec4b(0, 255, 0, 255));
  EXPECT_EQ(px(two, 40, 40), cv::Vec4b(0, 255, 0, 255));
  EXPECT_TRUE(det.drawPose(cv::Vec4f(130, 80, 0, 1), 0, -5, cv::Point2f(), false, zeroScalar, zeroScalar).empty());
}

// The fitted canvas is the posed template's bounding box, and the template
// is centred on it wherever the pose lies.
TEST(PatternDetectorDraw, FittedCanvasCentresThePosedTemplate) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate());
  for (const cv::Vec4f& pose : {cv::Vec4f(500, 400, 0, 1), cv::Vec4f(37.5f, 12, 30, 1.5f), cv::Vec4f(0, 0, 90, 1)}) {
    const cv::Mat canvas = det.drawPoseFitted(pose, false, cv::Scalar(0, 0, 255), zeroScalar);
    const cv::Rect box = cv::RotatedRect(cv::Point2f(pose[0], pose[1]), cv::Size2f(20 * pose[3], 10 * pose[3]),
                                         pose[2]).boundingRect();
    ASSERT_EQ(canvas.size(), box.size());
    // The centre peak at the canvas centre (one-pixel marks at rounded
    // positions).
    const cv::Point c(cvRound(box.width / 2.0f + 0.5f), cvRound(box.height / 2.0f + 0.5f));
    bool near = false;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        near = near || px(canvas, std::clamp(c.x + dx, 0, canvas.cols - 1), std::clamp(c.y + dy, 0, canvas.rows - 1))[3] == 255;
    EXPECT_TRUE(near) << pose;
    EXPECT_GE(cv::countNonZero(canvas.reshape(1)), 6) << pose;  // all three peaks on the canvas
  }
  EXPECT_TRUE(det.drawPoseFitted(cv::Vec4f(NAN, 0, 0, 1), false, zeroScalar, zeroScalar).empty());
}

TEST(PatternDetectorDraw, OnImageCopies) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate());
  const cv::Mat img(40, 50, CV_8UC1, cv::Scalar(20));
  const cv::Mat zoomed = det.drawPoseOnImage(img, cv::Vec4f(20, 10, 0, 1), false, 2.f, cv::Scalar(0, 0, 255), zeroScalar);
  ASSERT_EQ(zoomed.size(), cv::Size(100, 80));
  EXPECT_EQ(zoomed.type(), CV_8UC3);
  EXPECT_EQ(zoomed.at<cv::Vec3b>(21, 41), cv::Vec3b(0, 0, 255));  // (20, 10) x 2 + 1

  const cv::Mat copy = det.drawPosesOnImage(img, {cv::Vec4f(20, 10, 0, 1), cv::Vec4f(30, 30, 0, 1)}, false, 9.f,
                                            cv::Scalar(255), zeroScalar);
  ASSERT_EQ(copy.type(), CV_8UC1);  // same type and channels as the image
  EXPECT_EQ(copy.at<uchar>(10, 20), 255);
  EXPECT_EQ(copy.at<uchar>(30, 34), 255);
  EXPECT_EQ(img.at<uchar>(10, 20), 20);  // a deep copy
}

TEST(PatternDetectorQueries, IndicatorLinesRunAlongTheEdges) {
  InstallableDetector det;
  auto desc = pdtest::makeTemplate();
  det.install(desc);
  struct Case {
    float length;
    double drawInterval;
    float expected;
  };
  for (const Case c : {Case{0.f, 10.0, 5.f}, Case{0.f, 4.0, 2.8f}, Case{3.f, 10.0, 3.f}, Case{8.f, 10.0, 5.f}}) {
    desc->oriDescPtr->drawInterval = c.drawInterval;
    const auto lines = det.getIndicatorLines(cv::Vec4f(100, 50, 0, 1), c.length);
    ASSERT_EQ(lines.size(), 2u);  // the peak of weight 0 gives none
    const cv::Vec4f l = lines[0];
    EXPECT_NEAR(std::hypot(l[2] - l[0], l[3] - l[1]), c.expected, 1e-5) << c.length;
    // Centre peak, direction 0: a vertical segment centred on (100, 50).
    EXPECT_NEAR(l[0], 100.f, 1e-5);
    EXPECT_NEAR(l[2], 100.f, 1e-5);
    EXPECT_NEAR((l[1] + l[3]) / 2, 50.f, 1e-5);
  }
  // The second peak (direction 90) turned by the pose's 90 degrees: 180,
  // a vertical segment again, at (100, 54).
  const auto turned = det.getIndicatorLines(cv::Vec4f(100, 50, 90, 1), 2.f);
  ASSERT_EQ(turned.size(), 2u);
  EXPECT_NEAR(turned[1][0], 100.f, 1e-4);
  EXPECT_NEAR(turned[1][2], 100.f, 1e-4);
  EXPECT_NEAR((turned[1][1] + turned[1][3]) / 2, 54.f, 1e-4);
}

TEST(PatternDetectorQueries, PeakPointsMarkPrunedPeaks) {
  InstallableDetector det;
  auto desc = pdtest::makeTemplate();
  det.install(desc);
  const cv::Vec4f pose(40, 30, 0, 1);
  // Search level 0.5: peak (7, 2.5) about (5, 2.5) at (20, 15) is (22, 15),
  // then (22 + 0.5) / 0.5 = 45; size max(0.3 x 3 / 0.5, 1) = 1.8.
  auto pts = det.getPeakPoints(pose);
  ASSERT_EQ(pts.size(), 7u);
  EXPECT_NEAR(pts[1][0], 45.f, 1e-5);
  EXPECT_NEAR(pts[1][1], 31.f, 1e-5);
  EXPECT_NEAR(pts[1][2], 90.f, 1e-5);
  EXPECT_NEAR(pts[1][3], 1.8f, 1e-5);
  EXPECT_EQ(pts[3], cv::Vec4f(0, 0, 0, 0));  // weight 0
  // Full resolution: size max(0.3 x 10, 1) = 3, positions + 0.5.
  EXPECT_NEAR(pts[4][0], 40.5f, 1e-5);
  EXPECT_NEAR(pts[4][3], 3.f, 1e-5);
  EXPECT_EQ(pts[6], cv::Vec4f(0, 0, 0, 0));

  // Pruned [2, 4] with the pre-prune copy: the third point of the search
  // part and the first of the full-resolution part are marked.
  auto backup = std::make_shared<PeakPatternDescriptor>(*desc);
  backup->oriDescPtr = std::make_shared<PeakPatternDescriptor>(*desc->oriDescPtr);
  desc->backupDescPtr = backup;
  desc->pruneList = {2, 4};
  pts = det.getPeakPoints(pose);
  ASSERT_EQ(pts.size(), 7u);
  EXPECT_LT(pts[2][3], 0.f);
  EXPECT_LT(pts[4][3], 0.f);
  for (int i : {0, 1, 5}) EXPECT_GT(pts[static_cast<size_t>(i)][3], 0.f) << i;

  // A pruned peak without weight has no point to mark; the peaks listed
  // after it are still marked.
  desc->pruneList = {3, 4};
  pts = det.getPeakPoints(pose);
  EXPECT_EQ(pts[3], cv::Vec4f(0, 0, 0, 0));
  EXPECT_LT(pts[4][3], 0.f);

  // A stored pruned template has no pre-prune copy: its own points, unmarked.
  desc->backupDescPtr.reset();
  pts = det.getPeakPoints(pose);
  ASSERT_EQ(pts.size(), 7u);
  for (const cv::Vec4f& p : pts) EXPECT_GE(p[3], 0.f);
}

TEST(PatternDetectorQueries, CentreAndReferencePoint) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate());
  EXPECT_EQ(det.getTemplateCenter(), cv::Point2f(10.f, 5.f));
  EXPECT_EQ(det.getRefPoint(cv::Vec4f(7, 8, 45, 3)), cv::Point2f(7, 8));
  det.xOffset = 10.f;
  const cv::Point2f r = det.getRefPoint(cv::Vec4f(7, 8, 90, 2));
  EXPECT_NEAR(r.x, 7.f, 1e-5);
  EXPECT_NEAR(r.y, 28.f, 1e-5);
  det.xOffset = 0.f;
  det.yOffset = 3.f;
  const cv::Point2f s = det.getRefPoint(cv::Vec4f(0, 0, 90, 1));
  EXPECT_NEAR(s.x, -3.f, 1e-5);
  EXPECT_NEAR(s.y, 0.f, 1e-5);
}

}  // namespace
