// Debug views of peak paths on a five-times enlarged colour canvas of the
// image: each path as lines between consecutive peaks in one random colour
// and one-pixel marks on its peaks in another.
#pragma once

#include "mrcore.h"

#include <vector>

#include "peakpaths.h"

// Draws the path on a canvas enlarged five times (coordinates times 5,
// truncated). Paths naming no peak of the vector are reported and skipped.
void drawPath(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, const PeakPathInfo& path);

// makeViewCanvas(img, 5) with the path drawn on it.
cv::Mat drawPathOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, const PeakPathInfo& path);

// makeViewCanvas(img, 5) with every usable path drawn and labelled with its
// index in the vector, just above and left of its first peak.
cv::Mat drawPaths(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, const std::vector<PeakPathInfo>& paths);
