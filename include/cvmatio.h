// Single-matrix files by node name, a one-line matrix summary on standard
// output, template-matching method names, channel replacement, 2-D/3-D
// point conversions and throw-away profile plots.
#pragma once

#include "mrcore.h"

#include <string>
#include <vector>

// The matrix stored under `key` in an OpenCV storage file (XML, YAML or
// JSON). The file first passes the storage pre-check (regular text file,
// size and nesting limits); a file that is missing or refused is reported
// and gives an empty matrix, as does a missing node. A malformed file or a
// node that is not a valid matrix raises OpenCV's error.
cv::Mat readMat(std::string filename, std::string key);

// Writes a new storage file holding m under `key` (an existing file is
// replaced); OpenCV picks the format from the name (YAML for an unknown
// extension). A file that cannot be opened is logged by OpenCV and nothing
// is written; a key that is not a valid node name raises OpenCV's error.
void writeMat(const cv::Mat& m, std::string filename, std::string key);

// count * n spaces on standard output (none when the product is not positive).
void printIndent(int count, int n);

// printIndent(count, n), then "rows: R, cols: C, channels: N, elementSize: S; "
// with no line end.
void printMatInfo(const cv::Mat& m, int count, int n);

// "TM_SQDIFF" ... "TM_CCOEFF_NORMED" for OpenCV's method codes 0..5, "" for
// any other value.
std::string templateMatchMethodName(int method);

// Replaces plane `index` of img by `plane` (split, replace, merge). An index
// outside the planes img splits into (an empty img has none) is reported and
// img is left unchanged; a plane whose size or depth differs raises OpenCV's
// merge error.
void setChannel(cv::Mat& img, int index, cv::Mat plane);

// (x, y) of each point, in order.
std::vector<cv::Point2f> toPoints2f(const std::vector<cv::Point3f>& points3);
void toPoints2f(const std::vector<cv::Point3f>& points3, std::vector<cv::Point2f>& points2);

// (x, y, z) of each point, in order.
std::vector<cv::Point3f> toPoints3f(const std::vector<cv::Point2f>& points2, float z);
void toPoints3f(const std::vector<cv::Point2f>& points2, float z, std::vector<cv::Point3f>& points3);

// Draw a profile as a polyline into a canvas of their own, which they then
// discard: a debugging aid with no observable effect. Empty profiles and
// non-finite samples draw nothing.
void plotProfile(const std::vector<float>& profile);
void plotProfile(const std::vector<uchar>& profile);
