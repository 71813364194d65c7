// Gaussian smoothing of an 8-bit view as the library smooths it, in fewer
// instructions: the crops a refinement smooths are views of the search
// image, and the library's general separable filter spends most of its time
// on per-row bookkeeping there.
#pragma once

#include "mrcore.h"

#include <opencv2/core.hpp>

// Writes view smoothed by the (2 * half + 1)-square Gaussian into dst,
// bit for bit as cv::GaussianBlur(view, dst, size, 0, 0, BORDER_REFLECT_101)
// gives it: the pixels around the view are taken from its parent, reflected
// at the parent's edges. Up to 9 x 9 the library works in fixed point (rows
// in integers, columns in float but for a row's last width % 4 pixels),
// wider kernels in float; both are reproduced with the library's fused
// multiply-adds in its order. False, with dst untouched, where it does not
// take the view: another type than 8-bit single-channel, no view (the
// library smooths a whole image another way), half < 1 or beyond 32, or a
// CPU without AVX2 and FMA or on which a probe finds the library's
// smoothing of that kernel different.
bool blurViewAsLibrary(const cv::Mat& view, int half, cv::Mat& dst);
