/*
 * Checks a rectangle built around a centre and clipped to an image, and the reading of a rectangle
 * from a text file. Both give an all-zero rectangle when nothing usable remains.
 */
#include "geomutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "reportcapture.h"

using namespace GeomUtils;

namespace {

TEST(CenteredRect, ClippedToImagePart) {
  const cv::Mat img(80, 100, CV_8UC1);  // 100 wide, 80 high
  struct Case {
    cv::Point centre;
    cv::Size size;
    int x0, y0;
    cv::Rect expected;
  };
  // In the second case x runs from 0 to 10 and the lower bound 2 leaves 11 - 2 = 9 columns. Around
  // (98, 78) the span 95 to 101 is cut at width 100, leaving 5.
  const Case cases[] = {
      {{5, 5}, {11, 11}, 0, 0, {0, 0, 11, 11}},
      {{5, 5}, {11, 11}, 2, 3, {2, 3, 9, 8}},
      {{50, 40}, {5, 3}, 0, 0, {48, 39, 5, 3}},
      {{98, 78}, {7, 7}, 0, 0, {95, 75, 5, 5}},
      {{500, 500}, {11, 11}, 0, 0, {0, 0, 0, 0}},
      {{-20, 5}, {11, 11}, 0, 0, {0, 0, 0, 0}},
      {{5, 5}, {11, 11}, 200, 0, {0, 0, 0, 0}},
      {{INT_MAX, INT_MIN}, {11, 11}, 0, 0, {0, 0, 0, 0}},
  };
  ReportCapture cap;
  for (const Case& c : cases) EXPECT_EQ(getCenteredRect(img, c.centre, c.size, c.x0, c.y0), c.expected);
  EXPECT_TRUE(cap.empty());
}

TEST(CenteredRect, EvenSizeReportedAndStillComputed) {
  const cv::Mat img(80, 100, CV_8UC1);
  ReportCapture cap;
  // The halves are 4/2 and 6/2, so the corner is (50 - 2, 40 - 3).
  EXPECT_EQ(getCenteredRect(img, {50, 40}, {4, 6}, 0, 0), cv::Rect(48, 37, 4, 6));
  EXPECT_TRUE(cap.contains("rectSize.width % 2 == 1"));
  EXPECT_TRUE(cap.contains("rectSize.height % 2 == 1"));
}

class RectFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  cv::Rect readWith(const std::string& text) {
    std::ofstream(path_) << text;
    return readRectFromFile(path_);
  }
  // The process id keeps test processes running in parallel off each other's file.
  std::string path_ = ::testing::TempDir() + "rectfile_" + std::to_string(::getpid()) + ".txt";
};

TEST_F(RectFile, ReadsAndTruncates) {
  EXPECT_EQ(readWith("10.7 20.2 30.9 40"), cv::Rect(10, 20, 30, 40));
  EXPECT_EQ(readWith("-3.7\n4\n5\n6 7 8"), cv::Rect(-3, 4, 5, 6));
}

TEST_F(RectFile, BadFilesGiveEmptyRect) {
  const cv::Rect none(0, 0, 0, 0);
  EXPECT_EQ(readRectFromFile(path_ + ".missing"), none);
  for (const char* text : {"", "1 2 3", "1 2 x 4", "1 2 3 nan", "1 2 3 inf", "1 2 3 1e300",
                           "3e9 1 1 1", "1 2 -2147483649 4"})
    EXPECT_EQ(readWith(text), none) << text;
  // Fractions are dropped before the range matters, so both values still fit an int.
  EXPECT_EQ(readWith("1 2 -2147483648.5 2147483647.9"), cv::Rect(1, 2, INT_MIN, INT_MAX));
}

}  // namespace
