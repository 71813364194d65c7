// Derivative filters and step edges along image rows.
#pragma once

#include "mrcore.h"

// Two-tap backward difference along rows: dst(x, y) = img(x, y) - img(x - 1, y)
// as CV_32F with img's size and channel count; column 0 reads itself and
// gives 0. An empty img gives an empty result.
cv::Mat horizontalDiff(const cv::Mat& img);
