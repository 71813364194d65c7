/*
 * Checks the colour conversion helpers against OpenCV itself: images filled from a fixed seed go
 * through both the helper and cv::cvtColor or cv::split, and the results must agree in size, type
 * and values. Data pointers are compared as well, because whether a result shares the source
 * buffer or owns a new one is part of what callers rely on. Refused input is observed through
 * ReportCapture, which is created before the calls it has to count.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "cvcolor.h"
#include "reportcapture.h"

namespace {

// The seed fixes the sequence, so a failure can be repeated. The upper bound 256 is exclusive, and
// 16-bit and float images get the same 0 to 255 range.
cv::Mat randomImage(int type, int seed) {
  cv::Mat m(13, 17, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Size and type are tested first because cv::norm throws on arrays that differ in either; the &&
// stops before it is reached.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

TEST(ColorConversion, ConvertedImagesEqualCvtColor) {
  struct Case {
    int type;
    bool toGray;
    int code;
  };
  const Case cases[] = {
      {CV_8UC3, true, cv::COLOR_BGR2GRAY},   {CV_8UC4, true, cv::COLOR_BGRA2GRAY},
      {CV_16UC3, true, cv::COLOR_BGR2GRAY},  {CV_32FC4, true, cv::COLOR_BGRA2GRAY},
      {CV_8UC4, false, cv::COLOR_BGRA2BGR},  {CV_8UC1, false, cv::COLOR_GRAY2BGR},
      {CV_32FC1, false, cv::COLOR_GRAY2BGR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cv::typeToString(c.type) + (c.toGray ? " to grey" : " to bgr"));
    const cv::Mat src = randomImage(c.type, c.type + 1);
    cv::Mat expected, dst;
    cv::cvtColor(src, expected, c.code);
    EXPECT_TRUE(c.toGray ? convertToGray(src, dst) : convertToBgr(src, dst));
    EXPECT_TRUE(identical(dst, expected));
    // A real conversion returns true and must write to a buffer of its own.
    EXPECT_NE(dst.data, src.data);
  }
}

TEST(ColorConversion, GreyWeightsAndAlpha) {
  cv::Mat dst;
  convertToGray(cv::Mat(2, 2, CV_8UC3, cv::Scalar(255, 0, 0)), dst);
  // Pure blue: 255 * 0.114 = 29.07, stored as 29.
  EXPECT_EQ(dst.at<uchar>(1, 1), 29);
  // Alpha does not take part.
  cv::Mat a, b;
  convertToGray(cv::Mat(2, 2, CV_8UC4, cv::Scalar(10, 100, 200, 0)), a);
  convertToGray(cv::Mat(2, 2, CV_8UC4, cv::Scalar(10, 100, 200, 255)), b);
  EXPECT_TRUE(identical(a, b));
}

TEST(ColorConversion, AlreadyInLayoutSharesTheSource) {
  const cv::Mat grey = randomImage(CV_8UC1, 3);
  cv::Mat dst;
  EXPECT_FALSE(convertToGray(grey, dst));
  EXPECT_EQ(dst.data, grey.data);
  // A write through dst shows up in grey although grey is const, since const covers only the
  // cv::Mat header and not the pixels it points to.
  dst.at<uchar>(0, 0) = 7;
  EXPECT_EQ(grey.at<uchar>(0, 0), 7);

  const cv::Mat bgr = randomImage(CV_8UC3, 4);
  cv::Mat dst3;
  EXPECT_FALSE(convertToBgr(bgr, dst3));
  EXPECT_EQ(dst3.data, bgr.data);

  // The destination starts non-empty, so the test shows that an empty source clears it.
  cv::Mat fromEmpty(3, 3, CV_8UC1);
  EXPECT_FALSE(convertToGray(cv::Mat(), fromEmpty));
  EXPECT_TRUE(fromEmpty.empty());
}

TEST(ColorConversion, UnsupportedChannelCountLeavesDestination) {
  for (int type : {CV_8UC2, CV_MAKETYPE(CV_8U, 5)}) {
    cv::Mat src(4, 4, type);
    // A cv::Scalar has only four values, so the five-channel image is filled through a one-channel
    // view of the same data.
    src.reshape(1).setTo(1);
    const cv::Mat previous(2, 2, CV_8UC1, cv::Scalar(9));
    // grey and bgr start as headers on the buffer of previous; an unchanged data pointer later
    // proves that the refused calls did not reassign them.
    cv::Mat grey = previous, bgr = previous, empty;
    ReportCapture cap;
    EXPECT_FALSE(convertToGray(src, grey));
    EXPECT_FALSE(convertToBgr(src, bgr));
    EXPECT_FALSE(convertToGray(src, empty));
    EXPECT_EQ(grey.data, previous.data);
    EXPECT_EQ(bgr.data, previous.data);
    EXPECT_TRUE(empty.empty());
    // One report for each of the three refused calls; cap is new in each pass, so the count starts
    // at zero.
    EXPECT_EQ(cap.count(), 3u);
    EXPECT_TRUE(cap.contains("false && \"unsupported image conversion.\""));
  }
}

TEST(ColorConversion, ConvertColorReplacesTheBuffer) {
  cv::Mat img = randomImage(CV_8UC3, 5);
  // This second header keeps the old buffer alive, so its address cannot be reused by the result
  // and its pixels can still be checked after the conversion.
  const cv::Mat old = img;
  const cv::Mat original = img.clone();
  cv::Mat expected;
  cv::cvtColor(img, expected, cv::COLOR_BGR2HSV);
  convertColor(img, cv::COLOR_BGR2HSV);
  EXPECT_TRUE(identical(img, expected));
  EXPECT_NE(img.data, old.data);
  EXPECT_TRUE(identical(old, original));
  cv::Mat grey = randomImage(CV_8UC1, 6);
  EXPECT_THROW(convertColor(grey, cv::COLOR_BGR2HSV), cv::Exception);
}

TEST(ColorConversion, ChannelExtraction) {
  const cv::Mat bgr = randomImage(CV_16UC3, 7);
  std::vector<cv::Mat> planes;
  cv::split(bgr, planes);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(identical(getChannel(bgr, i), planes[i])) << i;
  EXPECT_TRUE(getChannel(bgr, -1).empty());
  EXPECT_TRUE(getChannel(bgr, 3).empty());
  EXPECT_TRUE(getChannel(cv::Mat(), 0).empty());

  cv::Mat first = getFirstChannel(bgr);
  EXPECT_TRUE(identical(first, planes[0]));
  // If the result were a view of bgr, this would also zero the first channel there.
  first.setTo(0);
  EXPECT_TRUE(identical(getFirstChannel(bgr), planes[0]));  // a new buffer

  const cv::Mat grey = randomImage(CV_8UC1, 8);
  const cv::Mat copy = getFirstChannel(grey);
  EXPECT_TRUE(identical(copy, grey));
  // One-channel input is copied too, unlike in convertToGray, which shares it.
  EXPECT_NE(copy.data, grey.data);
  EXPECT_TRUE(getFirstChannel(cv::Mat()).empty());
}

TEST(ColorConversion, HueRendering) {
  struct Case {
    uchar hue;
    cv::Vec3b bgr;
  };
  // OpenCV stores 8-bit hue in steps of two degrees, so 60 means 120 degrees (green) and 120 means
  // 240 degrees (blue).
  const Case cases[] = {{0, {0, 0, 255}}, {60, {0, 255, 0}}, {120, {255, 0, 0}}};
  for (const auto& c : cases) {
    const cv::Mat hue(3, 5, CV_8UC1, cv::Scalar(c.hue));
    const cv::Mat out = hueToBgr(hue, nullptr);
    ASSERT_EQ(out.type(), CV_8UC3);
    ASSERT_EQ(out.size(), hue.size());
    EXPECT_EQ(out.at<cv::Vec3b>(2, 4), c.bgr) << int(c.hue);
  }
  const cv::Mat hue(3, 5, CV_8UC1, cv::Scalar(30));
  const cv::Mat dark(3, 5, CV_8UC1, cv::Scalar(0));
  // A value plane of 0 gives black whatever the hue; a null plane, as above, gives full
  // brightness.
  EXPECT_EQ(cv::countNonZero(hueToBgr(hue, &dark).reshape(1)), 0);

  // A value plane gives the same colours as OpenCV's HSV conversion.
  cv::Mat hues = randomImage(CV_8UC1, 9) * 180 / 256, value = randomImage(CV_8UC1, 10);
  // Scaling by 180 / 256 keeps the hues in 0 to 179: the largest byte, 255, gives 179.3 and so
  // 179.
  cv::Mat hsv, expected;
  cv::merge(std::vector<cv::Mat>{hues, cv::Mat(hues.size(), CV_8UC1, cv::Scalar(255)), value},
            hsv);
  cv::cvtColor(hsv, expected, cv::COLOR_HSV2BGR);
  EXPECT_TRUE(identical(hueToBgr(hues, &value), expected));
}
