/*
 * Shrinks a region of an image by one area resize followed by repeated halving with pyrDown. The
 * ratio of region to target size, rounded down to a power of two in each direction, sets the
 * number of halvings, and the smaller count wins. The first resize therefore absorbs whatever
 * ratio is left over, and the halvings end on the target size.
 */
#include "mrcore.h"

#include "cvpyramid.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>

// Rounds down to a power of two: 10 gives 8. The early return also keeps 0 away from log2.
int floorPow2(unsigned int a) {
  if (a <= 2) return static_cast<int>(a);
  return static_cast<int>(std::pow(2.0, std::floor(std::log2(static_cast<double>(a)))));
}

namespace {

// Pyramid level count L and operating size (out * 2^L) for shrinking inSz to
// outSz; L = 0 when the output is not smaller in both directions.
struct GetOpSz4Resize {
  int operator()(const cv::Size& inSz, const cv::Size& outSz, cv::Size& opSz) const {
    if (!(outSz.width <= inSz.width && outSz.height <= inSz.height))
      MR_REPORT("outSz.width <= inSz.width&&outSz.height <= inSz.height");
    int L = 0;
    if (outSz.width > 0 && outSz.height > 0) {
      const int rx = inSz.width / outSz.width, ry = inSz.height / outSz.height;
      if (rx > 0 && ry > 0) {
        const int lx = static_cast<int>(std::log2(static_cast<double>(floorPow2(static_cast<unsigned>(rx)))));
        const int ly = static_cast<int>(std::log2(static_cast<double>(floorPow2(static_cast<unsigned>(ry)))));
        L = std::min(lx, ly);
      }
    }
    // Example: 1000 x 600 to 100 x 100 has ratios 10 and 6, hence 8 and 4, L = 2 and a working
    // size of 400 x 400. These sides stay even until the last halving, so no rounding creeps in.
    opSz = cv::Size(outSz.width << L, outSz.height << L);
    return L;
  }
};

const GetOpSz4Resize getopSz4Resize;

// ceil(side * f) as an int, or -1 when it is not a positive int.
int targetSide(int side, float f) {
  const float v = std::ceil(static_cast<float>(side) * f);
  if (!(v >= 1.f && v <= static_cast<float>(INT_MAX / 2))) return -1;
  return static_cast<int>(v);
}

}  // namespace

cv::Mat resizeWithPyramid(cv::Mat img, const cv::Rect& roi, float fx, float fy) {
  if (!(fy > 0.f)) fy = fx;
  const int N = targetSide(roi.width, fx), M = targetSide(roi.height, fy);
  if (!MR_CHECK(std::isfinite(fx) && std::isfinite(fy) && N > 0 && M > 0 && !roi.empty())) return cv::Mat();
  const cv::Rect rtbbox = roi;
  const cv::Rect imgRt(0, 0, img.cols, img.rows);
  // This only reports. The region must lie inside img, as taking the view below raises otherwise.
  MR_CHECK((imgRt | rtbbox).area() == imgRt.area());
  cv::Size opSz;
  const int L = getopSz4Resize(rtbbox.size(), cv::Size(N, M), opSz);
  cv::Mat pyrdownimg;
  cv::resize(img(rtbbox), pyrdownimg, opSz, 0, 0, cv::INTER_AREA);
  for (int i = 0; i < L; ++i) cv::pyrDown(pyrdownimg, pyrdownimg, cv::Size(), cv::BORDER_DEFAULT);
  if (pyrdownimg.size() != cv::Size(N, M)) MR_REPORT("pyrdownimg.size() == Size(N, M)");
  return pyrdownimg;
}
