// Local maxima and minima of 1-D signals.
//
// A signal is a single-channel matrix of one row or one column of depth
// CV_8U, CV_16S, CV_32S, CV_32F or CV_64F. Each function returns the number of
// extrema it found, or -1 for a signal it cannot take, and appends their
// element indices in ascending order to *idx when idx is not null (earlier
// content of *idx stays in front).
//
// A run yields at most one extremum: the first position of its extreme value,
// or (first + last) / 2 when that value occurs again later in the run. NaN is
// never an extreme.
#pragma once

#include <vector>

#include "mrcore.h"

// Mask form: each maximal run of elements whose mask byte is nonzero is one
// run. The mask is an 8-bit contiguous matrix with as many elements as the
// signal; an empty mask makes the whole signal one run.
int getLocalMaxima(const cv::Mat& vec, const cv::Mat& mask, std::vector<int>* idx);
int getLocalMinima(const cv::Mat& vec, const cv::Mat& mask, std::vector<int>* idx);

// Threshold form: the runs are the elements strictly above (maxima) or
// strictly below (minima) the threshold.
int getLocalMaxima(const cv::Mat& vec, double threshold, std::vector<int>* idx);
int getLocalMinima(const cv::Mat& vec, double threshold, std::vector<int>* idx);

// Unmasked form: a strict descent (maxima) or a strict ascent (minima) closes
// the current run; the element after the turn only serves as the previous
// value.
int getLocalMaxima(const cv::Mat& vec, std::vector<int>* idx);
int getLocalMinima(const cv::Mat& vec, std::vector<int>* idx);
