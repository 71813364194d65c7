// Row and column projections: an image averaged along its columns or rows
// into a profile of its own element type and channel count.
#pragma once

#include "mrcore.h"

// One row of input-columns elements: element (0, i), channel c = mean of
// channel c over column i. projectRows: input-rows x 1, element (i, 0) = mean
// over row i. Means are sums in double divided by the count, converted to
// the element type: truncated toward zero for 8U, 16S and 32S, nearest float
// for 32F, unchanged for 64F. Depths 8U, 16S, 32S, 32F and 64F with 1 to 4
// channels are supported; another depth or channel count is reported
// ("not implemented") and gives an empty matrix, as does an input of more
// than 2 dimensions. An empty input (no rows or no columns) gives an empty
// matrix without a report. Views are read in place.
cv::Mat projectColumns(const cv::Mat& iMat);
cv::Mat projectRows(const cv::Mat& iMat);
