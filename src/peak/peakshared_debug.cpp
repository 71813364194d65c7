/*
 * Renders peak paths for inspection on an enlarged copy of an image. Both image functions make the
 * canvas first and then draw through drawPath, which checks a path's indices before it reads a
 * peak. Positions and labels share kZoom with the canvas, so the scale has to change in one place
 * only.
 */
#include "mrcore.h"

#include "peakshared_debug.h"

#include <opencv2/imgproc.hpp>

#include <string>

#include "cvdrawutils.h"

namespace {

constexpr int kZoom = 5;

// A position of the source image on the five-times canvas, truncated.
cv::Point zoomed(const cv::Vec4f& p) {
  return cv::Point(static_cast<int>(p[0] * kZoom), static_cast<int>(p[1] * kZoom));
}

// An empty path passes, so code that reads idxs[0] needs its own test.
bool pathFits(const std::vector<cv::Vec4f>& peaks, const PeakPathInfo& path) {
  for (int i : path.idxs)
    if (i < 0 || static_cast<size_t>(i) >= peaks.size()) return false;
  return true;
}

}  // namespace

void drawPath(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, const PeakPathInfo& path) {
  if (!MR_CHECK(pathFits(peaks, path))) return;
  if (canvas.empty()) return;
  const cv::Scalar lineColour = randomColor();
  for (size_t k = 1; k < path.idxs.size(); ++k) {
    const cv::Vec4f& prev = peaks[static_cast<size_t>(path.idxs[k - 1])];
    const cv::Vec4f& cur = peaks[static_cast<size_t>(path.idxs[k])];
    cv::line(canvas, zoomed(cur), zoomed(prev), lineColour, 1, cv::LINE_8, 0);
  }
  const cv::Scalar markColour = randomColor();
  // The marks come after the lines so that they stay visible on top.
  for (int i : path.idxs) {
    const cv::Point p = zoomed(peaks[static_cast<size_t>(i)]);
    drawSquareMark(canvas, static_cast<float>(p.x), static_cast<float>(p.y), markColour, 1);
  }
}

cv::Mat drawPathOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, const PeakPathInfo& path) {
  cv::Mat canvas = makeViewCanvas(img, static_cast<float>(kZoom));
  drawPath(canvas, peaks, path);
  return canvas;
}

cv::Mat drawPaths(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, const std::vector<PeakPathInfo>& paths) {
  cv::Mat canvas = makeViewCanvas(img, static_cast<float>(kZoom));
  if (canvas.empty()) return canvas;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PeakPathInfo& path = paths[i];
    // Checking here as well as in drawPath protects the label's peak lookup below. A skipped path
    // still uses up its index.
    if (!isUsablePath(path) || !MR_CHECK(pathFits(peaks, path))) continue;
    drawPath(canvas, peaks, path);
    if (path.idxs.empty()) continue;
    const cv::Vec4f& first = peaks[static_cast<size_t>(path.idxs[0])];
    // The shift is one source pixel: a first peak at (10.3, 7) gives (46, 30).
    const cv::Point at(static_cast<int>(first[0] * kZoom - kZoom), static_cast<int>(first[1] * kZoom - kZoom));
    cv::putText(canvas, std::to_string(i), at, cv::FONT_HERSHEY_SIMPLEX, 0.5, randomColor(), 1, cv::LINE_8, false);
  }
  return canvas;
}
