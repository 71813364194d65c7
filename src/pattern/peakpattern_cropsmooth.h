// Smoothing of a search image's refinement crops, shared between the crops:
// once their overlaps pay for a shared layer, the pixels where crops overlap
// are smoothed once per kernel.
#pragma once

#include "mrcore.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <mutex>

// Each crop comes out as cv::GaussianBlur (BORDER_REFLECT_101) gives that
// view of the image, bit for bit: the pixels around the crop are taken from
// the image (and its parent, for a view), reflected at the parent's edges.
// The library smooths a view with the same arithmetic wherever it lies,
// except that with kernels up to 9 x 9 a row's last width % 4 pixels are
// worked out in integers: smoothed pixels are kept in four-pixel blocks
// aligned to the image, and such a crop's last columns are worked out as
// the library does. Safe for concurrent calls; the image must outlive the
// smoother.
class CropSmoother {
 public:
  explicit CropSmoother(const cv::Mat& img);
  ~CropSmoother();

  // Writes img(r) smoothed by the (2 * smoothHalf + 1)-square Gaussian into
  // dst, which the caller has brought to a whole buffer of r's size and
  // type or left empty. False, with dst untouched, for what it does not
  // take: an image other than 8-bit single-channel, smoothHalf < 1, r not
  // inside the image, or r all of an image that is no view (which the
  // library smooths another way).
  bool smooth(const cv::Rect& r, int smoothHalf, cv::Mat& dst);

  // Pixels the library has smoothed for the crops so far.
  long long smoothedArea() const;

 private:
  struct Layer;
  cv::Mat img_;
  mutable std::mutex mutex_;
  std::map<int, std::unique_ptr<Layer>> layers_;
  long long smoothedArea_ = 0;
};
