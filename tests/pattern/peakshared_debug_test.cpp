/*
 * Draws peak paths on a canvas five times the image size and compares the result with the same
 * lines, marks and labels made by plain OpenCV calls. Both canvases are first reduced to masks of
 * non-black pixels, so the comparison covers shape and place but leaves the path colours free. Bad
 * indices and empty images must leave nothing drawn.
 */
#include "mrcore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "peakshared_debug.h"
#include "reportcapture.h"

namespace {

// Pixels that are not black, as a mask.
cv::Mat drawn(const cv::Mat& canvas) {
  cv::Mat any;
  cv::Mat planes[3];
  cv::split(canvas, planes);
  any = (planes[0] != 0) | (planes[1] != 0) | (planes[2] != 0);
  return any;
}

// The same path drawn in white with plain OpenCV calls.
void drawPathWhite(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, const std::vector<int>& idxs) {
  auto at = [&](int i) {
    // The cast truncates instead of rounding: peak 0 at (2.3, 3.7) scales to (11.5, 18.5) and
    // lands on column 11, row 18.
    return cv::Point(static_cast<int>(peaks[i][0] * 5), static_cast<int>(peaks[i][1] * 5));
  };
  // Starting at k = 1 joins each point to the one before it, so a path of a single index gives a
  // mark without a line.
  for (size_t k = 1; k < idxs.size(); ++k) cv::line(canvas, at(idxs[k]), at(idxs[k - 1]), cv::Scalar::all(255));
  for (int i : idxs) canvas.at<cv::Vec3b>(at(i)) = cv::Vec3b(255, 255, 255);
}

const std::vector<cv::Vec4f> kPeaks = {{2.3f, 3.7f, 50, 0}, {3.1f, 4.2f, 50, 0}, {4.9f, 4.4f, 50, 0},
                                       {6.2f, 6.8f, 50, 0}, {1.5f, 9.1f, 50, 90}, {3.5f, 9.1f, 50, 90},
                                       {5.5f, 9.1f, 50, 90}, {7.5f, 9.1f, 50, 90}};

TEST(PeakViews, PathIsLinesAndMarksAtFiveTimesTheCoordinates) {
  const cv::Mat img(12, 10, CV_8UC1, cv::Scalar(0));
  PeakPathInfo path;
  path.idxs = {0, 1, 2, 3};
  const cv::Mat canvas = drawPathOnImage(img, kPeaks, path);
  // cv::Size takes width first: 10 columns and 12 rows become 50 x 60.
  ASSERT_EQ(canvas.size(), cv::Size(50, 60));
  ASSERT_EQ(canvas.type(), CV_8UC3);
  cv::Mat expect(60, 50, CV_8UC3, cv::Scalar::all(0));
  drawPathWhite(expect, kPeaks, path.idxs);
  EXPECT_EQ(cv::countNonZero(drawn(canvas) != drawn(expect)), 0);
  // Marks in one colour: the four mark pixels are equal.
  const cv::Vec3b mark = canvas.at<cv::Vec3b>(18, 11);
  EXPECT_EQ(canvas.at<cv::Vec3b>(21, 15), mark);
  EXPECT_EQ(canvas.at<cv::Vec3b>(34, 31), mark);
}

TEST(PeakViews, PathsLabelsOnlyUsablePathsByTheirIndex) {
  const cv::Mat img(12, 10, CV_8UC1, cv::Scalar(0));
  std::vector<PeakPathInfo> paths(3);
  paths[0].idxs = {0, 1, 2, 3};
  paths[1].idxs = {4, 5};
  // Path 1 shares its two peaks with path 2, so its line would be hidden there; its label is what
  // could give it away.
  paths[1].isShort = paths[1].isWeak = true;  // not usable: not drawn
  paths[2].idxs = {4, 5, 6, 7};
  const cv::Mat canvas = drawPaths(img, kPeaks, paths);
  cv::Mat expect(60, 50, CV_8UC3, cv::Scalar::all(0));
  // Path 2 keeps the label 2 although path 1 is skipped: the label is the position in the vector,
  // not a running count.
  for (size_t i : {0u, 2u}) {
    drawPathWhite(expect, kPeaks, paths[i].idxs);
    const cv::Vec4f& f = kPeaks[static_cast<size_t>(paths[i].idxs[0])];
    // The text starts five pixels left of and above the first peak. LINE_8 has no blended edge
    // pixels, so the mask does not depend on the colour.
    cv::putText(expect, std::to_string(i), cv::Point(static_cast<int>(f[0] * 5 - 5), static_cast<int>(f[1] * 5 - 5)),
                cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar::all(255), 1, cv::LINE_8, false);
  }
  EXPECT_EQ(cv::countNonZero(drawn(canvas) != drawn(expect)), 0);
}

TEST(PeakViews, BadInputsDrawNothing) {
  ReportCapture rc;
  PeakPathInfo path;
  // Index 0 is valid and 99 is past the eight peaks, so the bad index must be noticed before the
  // good one leaves a mark.
  path.idxs = {0, 99};
  cv::Mat canvas(20, 20, CV_8UC3, cv::Scalar::all(0));
  drawPath(canvas, kPeaks, path);
  EXPECT_FALSE(rc.empty());
  EXPECT_EQ(cv::countNonZero(drawn(canvas)), 0);
  EXPECT_TRUE(drawPathOnImage(cv::Mat(), kPeaks, path).empty());
  EXPECT_TRUE(drawPaths(cv::Mat(), kPeaks, {path}).empty());
}

}  // namespace
