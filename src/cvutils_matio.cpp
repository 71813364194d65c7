// Single-matrix files, the console summary and small conversions.
#include "mrcore.h"

#include "cvmatio.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "storagescan.h"

namespace {

// Channels of a matrix element format ("d", "3u", "ff"): the repeat counts
// summed when every type letter is the same; 0 when that cannot be told
// (OpenCV's reader then judges the format).
int formatChannels(const std::string& dt) {
  int channels = 0;
  char type = 0;
  size_t i = 0;
  while (i < dt.size()) {
    int count = 0;
    while (i < dt.size() && dt[i] >= '0' && dt[i] <= '9') {
      count = count * 10 + (dt[i] - '0');
      if (count > CV_CN_MAX) return 0;
      ++i;
    }
    if (i == dt.size()) return 0;
    const char t = dt[i++];
    if (type != 0 && t != type) return 0;
    type = t;
    channels += count == 0 ? 1 : count;
    if (channels > CV_CN_MAX) return 0;
  }
  return channels;
}

// Dimensions of OpenCV's fixed size arrays (CV_MAX_DIM of its C headers).
constexpr size_t kMaxDims = 32;

// A size as OpenCV's reader takes it: integers as they are, reals rounded,
// any other value as INT_MAX. A real outside the int range is refused here.
int64_t declaredSize(const cv::FileNode& n) {
  if (n.isInt()) return static_cast<int>(n);
  if (n.isReal()) {
    const double v = static_cast<double>(n);
    if (!(v > INT_MIN && v < INT_MAX)) CV_Error(cv::Error::StsOutOfRange, "matrix size out of range");
    return cvRound(v);
  }
  return INT_MAX;
}

// OpenCV's matrix reader allocates the declared shape before it compares it
// with the number of values held, and reads an n-d shape into a fixed array
// of 32 sizes, so a small file could ask for any amount of memory or
// write past that array. The shape is taken here as the reader takes it, and
// a declaration the values cannot fill raises an error before anything is
// allocated. Declarations the reader refuses before allocating are left to it.
void checkMatrixNode(const cv::FileNode& node) {
  if (!node.isMap()) return;
  const cv::FileNode dt = node["dt"];
  if (!dt.isString()) return;
  const int channels = formatChannels(dt.string());
  if (channels == 0) CV_Error(cv::Error::StsBadArg, "unsupported matrix element format");
  std::vector<int64_t> dims;
  // A key that is present without a value (an empty XML element) is not
  // absent: the reader takes it as INT_MAX, like any other non-number.
  const cv::FileNode rows = node["rows"];
  const int64_t r = rows.empty() ? -1 : declaredSize(rows);
  if (r >= 0) {
    const cv::FileNode cols = node["cols"];
    const int64_t c = cols.empty() ? -1 : declaredSize(cols);
    if (c < 0) return;
    dims = {r, c};
  } else {
    const cv::FileNode sizes = node["sizes"];
    if (sizes.empty()) return;
    if (!sizes.isSeq() || sizes.size() > kMaxDims)
      CV_Error(cv::Error::StsBadSize, "matrix sizes must be a list of at most 32 numbers");
    for (const cv::FileNode& d : sizes) {
      if (!d.isInt() && !d.isReal()) CV_Error(cv::Error::StsBadSize, "matrix sizes must be numbers");
      const int64_t v = declaredSize(d);
      if (v < 0) return;
      dims.push_back(v);
    }
    if (dims.empty()) return;
  }
  const int64_t held = static_cast<int64_t>(node["data"].size());
  int64_t declared = channels;
  for (int64_t d : dims) {
    if (d != 0 && declared > held / d + 1) {  // already more than held; stops before any overflow
      declared = held + 1;
      break;
    }
    declared *= d;
  }
  if (declared != held)
    CV_Error(cv::Error::StsUnmatchedSizes, "the matrix declares more or fewer values than it holds");
}

}  // namespace

cv::Mat readMat(std::string filename, std::string key) {
  // The storage parsers recurse once per nesting level without a limit.
  std::string why;
  if (!storagescan::checkStorageFile(filename, &why)) {
    const std::string text = "readMat: storage file " + why;
    MR_REPORT(text.c_str());
    return cv::Mat();
  }
  cv::FileStorage fs(filename, cv::FileStorage::READ);
  if (!fs.isOpened()) return cv::Mat();
  const cv::FileNode node = fs[key];
  checkMatrixNode(node);
  cv::Mat m;
  cv::read(node, m, cv::Mat());
  return m;
}

void writeMat(const cv::Mat& m, std::string filename, std::string key) {
  cv::FileStorage fs(filename, cv::FileStorage::WRITE);
  fs << key << m;
  fs.release();
}

void printIndent(int count, int n) {
  const int64_t spaces = static_cast<int64_t>(count) * n;
  for (int64_t i = 0; i < spaces; ++i) std::cout << ' ';
}

void printMatInfo(const cv::Mat& m, int count, int n) {
  printIndent(count, n);
  std::cout << "rows: " << m.rows << ", " << "cols: " << m.cols << ", " << "channels: " << m.channels() << ", "
            << "elementSize: " << m.elemSize() << "; ";
}

std::string templateMatchMethodName(int method) {
  switch (method) {
    case cv::TM_SQDIFF: return "TM_SQDIFF";
    case cv::TM_SQDIFF_NORMED: return "TM_SQDIFF_NORMED";
    case cv::TM_CCORR: return "TM_CCORR";
    case cv::TM_CCORR_NORMED: return "TM_CCORR_NORMED";
    case cv::TM_CCOEFF: return "TM_CCOEFF";
    case cv::TM_CCOEFF_NORMED: return "TM_CCOEFF_NORMED";
    default: return "";
  }
}

void setChannel(cv::Mat& img, int index, cv::Mat plane) {
  std::vector<cv::Mat> channels;
  cv::split(img, channels);
  if (!MR_CHECK(index >= 0 && static_cast<size_t>(index) < channels.size())) return;
  channels[static_cast<size_t>(index)] = plane;
  cv::merge(channels, img);
}

void toPoints2f(const std::vector<cv::Point3f>& points3, std::vector<cv::Point2f>& points2) {
  points2.clear();
  points2.resize(points3.size());
  for (size_t i = 0; i < points3.size(); ++i) points2[i] = cv::Point2f(points3[i].x, points3[i].y);
}

std::vector<cv::Point2f> toPoints2f(const std::vector<cv::Point3f>& points3) {
  std::vector<cv::Point2f> points2;
  toPoints2f(points3, points2);
  return points2;
}

void toPoints3f(const std::vector<cv::Point2f>& points2, float z, std::vector<cv::Point3f>& points3) {
  points3.clear();
  points3.resize(points2.size());
  for (size_t i = 0; i < points2.size(); ++i) points3[i] = cv::Point3f(points2[i].x, points2[i].y, z);
}

std::vector<cv::Point3f> toPoints3f(const std::vector<cv::Point2f>& points2, float z) {
  std::vector<cv::Point3f> points3;
  toPoints3f(points2, z, points3);
  return points3;
}

namespace {

// Canvas height of the profile plots; samples are scaled between the
// profile's finite minimum and maximum (8-bit profiles use 0..255).
constexpr int kPlotHeight = 256;

void plotSamples(const std::vector<double>& samples, double lo, double hi) {
  if (samples.empty()) return;
  const int width = static_cast<int>(std::min<size_t>(samples.size(), 4096));
  cv::Mat canvas(kPlotHeight, width, CV_8UC3, cv::Scalar::all(0));
  const double range = hi > lo ? hi - lo : 1.0;
  std::vector<cv::Point> run;
  auto flush = [&]() {
    if (run.size() > 1) cv::polylines(canvas, run, false, cv::Scalar(0, 255, 0));
    else if (run.size() == 1) canvas.at<cv::Vec3b>(run[0]) = cv::Vec3b(0, 255, 0);
    run.clear();
  };
  for (int x = 0; x < width; ++x) {
    const double v = samples[static_cast<size_t>(x)];
    if (!std::isfinite(v)) {
      flush();
      continue;
    }
    const double t = std::min(std::max((v - lo) / range, 0.0), 1.0);
    run.emplace_back(x, kPlotHeight - 1 - static_cast<int>(t * (kPlotHeight - 1)));
  }
  flush();
}

}  // namespace

void plotProfile(const std::vector<float>& profile) {
  std::vector<double> samples(profile.begin(), profile.end());
  double lo = 0, hi = 0;
  bool any = false;
  for (double v : samples) {
    if (!std::isfinite(v)) continue;
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
  plotSamples(samples, lo, hi);
}

void plotProfile(const std::vector<uchar>& profile) {
  plotSamples(std::vector<double>(profile.begin(), profile.end()), 0.0, 255.0);
}
