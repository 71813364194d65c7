/*
 * Converts images between grey, BGR and HSV and extracts single planes. The two channel-count
 * conversions return true only if they computed new pixels.
 */
#include "mrcore.h"

#include "cvcolor.h"

#include <opencv2/imgproc.hpp>

bool convertToGray(const cv::Mat& src, cv::Mat& dst) {
  switch (src.channels()) {
    case 3: cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY, 0); return true;
    case 4: cv::cvtColor(src, dst, cv::COLOR_BGRA2GRAY, 0); return true;
    // dst now shares src's pixels, so writing to one changes the other. The default case also
    // returns false but leaves dst as it was.
    case 1: dst = src; return false;
    default: MR_REPORT("false && \"unsupported image conversion.\""); return false;
  }
}

bool convertToBgr(const cv::Mat& src, cv::Mat& dst) {
  switch (src.channels()) {
    case 3: dst = src; return false;
    case 4: cv::cvtColor(src, dst, cv::COLOR_BGRA2BGR, 0); return true;
    case 1: cv::cvtColor(src, dst, cv::COLOR_GRAY2BGR, 0); return true;
    default: MR_REPORT("false && \"unsupported image conversion.\""); return false;
  }
}

void convertColor(cv::Mat& img, int code) {
  cv::Mat tmp;
  cv::cvtColor(img, tmp, code, 0);
  img = tmp;
}

// The plane is a copy, so it can be edited without touching img.
cv::Mat getChannel(const cv::Mat& img, int index) {
  // An empty image has no plane at all, whatever its nominal channel count.
  if (img.empty() || index < 0 || index >= img.channels()) return cv::Mat();
  cv::Mat plane;
  cv::extractChannel(img, plane, index);
  return plane;
}

cv::Mat getFirstChannel(const cv::Mat& img) { return getChannel(img, 0); }

// Saturation is full throughout, and so is brightness unless value is given. hue must be 8-bit to
// merge with the other planes, and OpenCV's 8-bit hue counts in steps of two degrees: 60 is green.
cv::Mat hueToBgr(const cv::Mat& hue, const cv::Mat* value) {
  const cv::Mat planes[3] = {
      hue, cv::Mat(hue.size(), CV_8UC1, cv::Scalar(255)),
      value ? *value : cv::Mat(hue.size(), CV_8UC1, cv::Scalar(255))};
  cv::Mat hsv, bgr;
  cv::merge(planes, 3, hsv);
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR, 0);
  return bgr;
}
