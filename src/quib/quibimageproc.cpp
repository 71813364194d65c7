// Image helpers of the toolkit: creation and conversion, mean/deviation
// normalisation, rotation and Sobel derivatives.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include "quibfit.h"

namespace quib_imageProc {

// Modes: 0 fills an image like src with value, 1 converts to grey, 2 to BGR, 3 copies, 4 only
// allocates. A source that is empty or has other than 1, 3 or 4 channels, like an unlisted mode,
// leaves dst exactly as it was, so the caller gets no sign of the refusal.
void createImage(const cv::Mat& src, cv::Mat& dst, int mode, const cv::Scalar& value) {
  const int cn = src.channels();
  if (src.empty() || (cn != 1 && cn != 3 && cn != 4)) return;
  switch (mode) {
    case 0:
      dst = cv::Mat(src.size(), src.type(), value);
      break;
    case 1:
      // Grey and colour results are 8-bit: other depths are left alone.
      if (src.depth() != CV_8U) return;
      if (cn == 3)
        cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY);
      else if (cn == 4)
        cv::cvtColor(src, dst, cv::COLOR_BGRA2GRAY);
      else
        src.copyTo(dst);
      break;
    case 2:
      if (src.depth() != CV_8U) return;
      if (cn == 1)
        cv::cvtColor(src, dst, cv::COLOR_GRAY2BGR);
      else if (cn == 4)
        cv::cvtColor(src, dst, cv::COLOR_BGRA2BGR);
      else
        src.copyTo(dst);
      break;
    case 3:
      src.copyTo(dst);
      break;
    case 4:
      // The pixels are allocated but not set, so the caller must write them before reading.
      dst = cv::Mat(src.size(), src.type());
      break;
    default:
      break;
  }
}

// The mask limits only which pixels are measured; the scaling is then applied to the whole image.
void normalizeMeanStd(const cv::Mat& src, cv::Mat& dst, double mean, double stddev, cv::Mat mask) {
  if (src.empty()) {
    dst.release();
    return;
  }
  if (!mask.empty() && (!MR_CHECK(src.rows == mask.rows && src.cols == mask.cols) ||
                        !MR_CHECK(mask.type() == CV_8UC1)))
    return;
  cv::Scalar m, s;
  cv::meanStdDev(src, m, s, mask);
  // Only the first channel's mean and deviation are used, here and in the scaling below. The test
  // also keeps the division by s[0] from dividing by zero.
  if (s[0] == 0.0) {
    // A constant region has no spread to scale: give it the target mean.
    cv::Mat out(src.size(), src.type(), cv::Scalar::all(mean));
    dst = out;
    return;
  }
  // Example: measured mean 100 and deviation 20, targets 128 and 40, give k = 2 and an offset of
  // 128 - 200 = -72, so a pixel of 120 becomes 168.
  const double k = stddev / s[0];
  src.convertTo(dst, src.type(), k, mean - m[0] * k);
}

void rotateImage(const cv::Mat& src, cv::Mat& dst, float angle, cv::Point center, int direction) {
  if (!MR_CHECK(!src.empty())) return;
  // The point (0, 0) stands for the middle of the image, so it cannot be used to ask for a turn
  // about the top-left pixel.
  if (center == cv::Point(0, 0)) center = cv::Point(src.cols / 2, src.rows / 2);
  // OpenCV turns counter-clockwise for positive angles; direction 1 keeps that sense and every
  // other value reverses it.
  const double a = direction == 1 ? angle : -angle;
  const cv::Mat matRotate = cv::getRotationMatrix2D(cv::Point2f(center), a, 1.0);
  // A dst that already has a size keeps it and crops or pads the result; an empty one takes the
  // size of src.
  const cv::Size size = dst.empty() ? src.size() : dst.size();
  try {
    cv::warpAffine(src, dst, matRotate, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  } catch (const cv::Exception&) {
    MR_REPORT("rotateImage: image type not supported by warpAffine");
  }
}

void calcSobel(const cv::Mat& src, cv::Mat* mag, cv::Mat* gx, cv::Mat* gy, int ksize) {
  if (!MR_CHECK(!src.empty())) return;
  // An aperture of -1 selects OpenCV's 3x3 Scharr kernel instead of a Sobel one.
  if (!MR_CHECK(ksize == -1 || (ksize > 0 && ksize % 2 == 1 && ksize <= 31))) return;
  cv::Mat sobelx, sobely;
  try {
    cv::Sobel(src, sobelx, CV_32F, 1, 0, ksize, 1, 0, cv::BORDER_DEFAULT);
    cv::Sobel(src, sobely, CV_32F, 0, 1, ksize, 1, 0, cv::BORDER_DEFAULT);
  } catch (const cv::Exception&) {
    MR_REPORT("calcSobel: image type or aperture not supported by Sobel");
    return;
  }
  if (gx) *gx = sobelx;
  if (gy) *gy = sobely;
  if (mag) {
    // In place: gx and gy share these buffers and see the absolute values too.
    cv::absdiff(sobelx, cv::Scalar::all(0), sobelx);
    cv::absdiff(sobely, cv::Scalar::all(0), sobely);
    // The magnitude is the larger of the two absolute derivatives, not the root of their squares:
    // 3 and 4 give 4, not 5.
    cv::max(sobelx, sobely, *mag);
  }
}

}  // namespace quib_imageProc
