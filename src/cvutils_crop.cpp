// Region crop with zero padding.
#include "mrcore.h"

#include "cvutils.h"

#include <cstdint>

#include "geomhelpers.h"
#include "mrguard.h"

cv::Mat cropRoi(const cv::Mat& img, const cv::Rect& roi) {
  if (!MR_CHECK(roi.width >= 0 && roi.height >= 0)) return cv::Mat();
  if (!MR_CHECK(img.dims <= 2)) return cv::Mat();
  const int64_t right = static_cast<int64_t>(roi.x) + roi.width;
  const int64_t bottom = static_cast<int64_t>(roi.y) + roi.height;
  if (roi.x >= 0 && roi.y >= 0 && right <= img.cols && bottom <= img.rows) return img(roi);

  cv::Mat out;
  if (!mrdiag::guardAllocation("cropRoi: cannot allocate the padded region",
                               [&] { out = cv::Mat::zeros(roi.height, roi.width, img.type()); }))
    return cv::Mat();
  // A rectangle that misses the image (touching or beyond a gap) clips to an
  // empty rectangle: the result stays all zero.
  const cv::Rect clipped = clipRect(roi, img);
  if (clipped.width <= 0 || clipped.height <= 0) return out;
  const cv::Rect dst(std::max(0, -roi.x), std::max(0, -roi.y), clipped.width, clipped.height);
  img(clipped).copyTo(out(dst));
  return out;
}
