// Row/column and angular projections of an image.
#pragma once

#include "mrcore.h"

namespace quib_base {

// dst = cv::reduce(src, dim, sum) in single precision: dim 0 gives one row of
// column sums, dim 1 one column of row sums. With normType != 0 the result is
// then cv::normalize(dst, 1, 0, normType): cv::NORM_INF, cv::NORM_L1,
// cv::NORM_L2 or cv::NORM_MINMAX (to [0, 1]). An empty src, a depth other than
// CV_8U, CV_16U, CV_16S or CV_32F, a dim other than 0 or 1 or any other norm
// type is reported and gives an empty dst.
void getProjection(const cv::Mat& src, cv::Mat& dst, int dim, int normType);

// One CV_32F row of `bins` sums: each pixel of the CV_8UC1 src adds its value
// to bin min(bins - 1, trunc(a / (360 / bins))), a being getPointAngle(center,
// pixel) (counter-clockwise from +x, the centre pixel itself at 270). Then
// normalised as getProjection does when normType != 0. bins < 1, a src that
// is not CV_8UC1 or an unsupported norm type is reported and gives an empty
// dst; so does a bin row that cannot be allocated.
void getAngularProjection(const cv::Mat& src, cv::Mat& dst, cv::Point center, int bins, int normType);

}  // namespace quib_base
