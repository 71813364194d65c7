// Template matching on images that are periodic along one axis (such as a
// polar strip whose last column is followed by its first), and cyclic shift.
#pragma once

#include "mrcore.h"

namespace quib_base {

// Periodic axis.
enum LoopMatAxis {
  emLoopMatX = 0,  // columns wrap
  emLoopMatY = 1,  // rows wrap
};

// cv::matchTemplate of temp over src extended by its own first
// temp.cols - 1 columns (emLoopMatX) or temp.rows - 1 rows (any other direct,
// after a report for values other than emLoopMatY), so the template may
// straddle the seam: for emLoopMatX the result has exactly src.cols columns,
// column c scoring the template at columns c .. c + temp.cols - 1 modulo
// src.cols; likewise rows for emLoopMatY. `method` is a cv::TemplateMatchModes
// value. Returns false, leaving the result untouched, when temp is empty;
// returns false with an empty result (after a report) when temp is larger than
// src along either axis, the two differ in type, the depth is not CV_8U or
// CV_32F, or method is not 0 .. 5.
bool loopMatchTemplate(const cv::Mat& src, const cv::Mat& temp, int direct, cv::Mat& result, int method);

// Shifts src cyclically by `shift` along x (emLoopMatX) or y (otherwise):
// destination column x holds source column (x - shift) modulo n. Any shift,
// negative or larger than n, is taken modulo n. An empty src gives an empty dst.
void cyclicShift(const cv::Mat& src, cv::Mat& dst, int direct, int shift);

}  // namespace quib_base
