/*
 * Turns an image into weighted key peaks (x, y, gradient magnitude, direction) and rates them on
 * request. The image entry computes gradients and passes them to the gradient entry, which
 * extracts peaks, links them into paths, classifies these, and then either has key peaks selected
 * or copies the peaks of usable paths. Key peaks, weights and path indices run in parallel, so one
 * index describes the same key peak in all three; a negative weight tags a marker, which the
 * rectangle and the scores leave out. Scoring runs last because it reads the finished vectors.
 */
#include "mrcore.h"

#include "keypeaks.h"

#include <algorithm>
#include <cmath>

#include "edgepeaks.h"
#include "geomhelpers.h"
#include "geomlines.h"

// 45 on a ramp from 30 to 60 gives 0.5. If hi is not above lo, the two tests catch every number
// before the division, and the ramp becomes a step at lo.
float rampScore(float v, float lo, float hi) {
  if (v <= lo) return 0.f;
  if (v >= hi) return 1.f;
  return (v - lo) / (hi - lo);
}

KeyPeakInfo extractKeyPeaks(const cv::Mat& img, int magThreshold, float detail, int requestedCount, int flags,
                            std::vector<cv::Vec4f>* keyPeaks, std::vector<float>* weights, const cv::Mat* mask) {
  if (!MR_CHECK(!img.empty())) return KeyPeakInfo();
  cv::Mat sobel_x, sobel_y, gra_magnitude, gra_dir;
  computeGradients(img, sobel_x, sobel_y, gra_magnitude, gra_dir, 3);
  return extractKeyPeaksFromGradients(img, sobel_x, sobel_y, gra_magnitude, gra_dir, magThreshold, detail,
                                      requestedCount, flags, keyPeaks, weights, mask);
}

KeyPeakInfo extractKeyPeaksFromGradients(const cv::Mat& img, const cv::Mat& sobel_x, const cv::Mat& sobel_y,
                                         const cv::Mat& gra_magnitude, const cv::Mat& gra_dir, int magThreshold,
                                         float detail, int requestedCount, int flags,
                                         std::vector<cv::Vec4f>* keyPeaks, std::vector<float>* weights,
                                         const cv::Mat* mask) {
  KeyPeakInfo info;
  bool ok = MR_CHECK(!img.empty() && !sobel_x.empty() && !sobel_y.empty() && !gra_magnitude.empty() &&
                     !gra_dir.empty());
  ok = MR_CHECK(img.size() == sobel_x.size() && img.size() == sobel_y.size() &&
                img.size() == gra_magnitude.size() && img.size() == gra_dir.size()) &&
       ok;
  if (!MR_CHECK(keyPeaks && weights)) return info;
  // Cleared before the exit for bad images, so such a call leaves no old results behind.
  keyPeaks->clear();
  weights->clear();
  if (!ok) return info;

  std::vector<cv::Vec4f> peaks;
  cv::Mat idxMap;
  extractPeaks(img, sobel_x, sobel_y, gra_magnitude, gra_dir, &peaks, magThreshold, 0, mask, &idxMap, 1);
  info.peakCount = static_cast<int>(peaks.size());
  if (peaks.empty()) return info;

  std::vector<PeakPathInfo> allPaths;
  linkPeaks(img.cols - 1, img.rows - 1, peaks, idxMap, &allPaths);
  if (allPaths.empty()) return info;
  classifyPaths(&allPaths, (flags & kKeyPeakAdaptive) != 0, detail, std::max(img.cols, img.rows), info);

  std::vector<int> pathIdxs;
  if (flags & kKeyPeakSelect) {
    selectKeyPeaks(gra_magnitude, sobel_x, sobel_y, requestedCount, allPaths, peaks, keyPeaks, weights, &pathIdxs,
                   info);
  } else {
    // Without selection, every peak of a usable path is kept with that path's weight, and
    // requestedCount does not limit their number.
    keyPeaks->reserve(allPaths.size());
    weights->reserve(allPaths.size());
    pathIdxs.reserve(allPaths.size());
    for (size_t i = 0; i < allPaths.size(); ++i) {
      const PeakPathInfo& p = allPaths[i];
      if (!isUsablePath(p)) continue;
      for (int idx : p.idxs) {
        keyPeaks->push_back(peaks[static_cast<size_t>(idx)]);
        weights->push_back(p.weight);
        pathIdxs.push_back(static_cast<int>(i));
      }
    }
  }

  if (!keyPeaks->empty()) {
    std::vector<cv::Point2f> kpPnts;
    kpPnts.reserve(keyPeaks->size());
    for (size_t i = 0; i < keyPeaks->size(); ++i)
      if (!((*weights)[i] < 0)) kpPnts.emplace_back((*keyPeaks)[i][0], (*keyPeaks)[i][1]);
    if (!kpPnts.empty()) info.rect = GeomUtils::getMinAreaRect(kpPnts);
    if (flags & kKeyPeakScoreMask)
      scoreKeyPeaks(img, gra_magnitude, magThreshold, allPaths, peaks, *keyPeaks, *weights, pathIdxs,
                    requestedCount, flags & kKeyPeakScoreMask, info);
  }
  return info;
}

namespace {

// Share of a coarse grid's cells that key peaks reach. A 640 x 480 image gives p = 40 and 16 x 12
// cells; p never drops below 4, which bounds the grid on small images.
float areaScore(const cv::Mat& img, const std::vector<cv::Vec4f>& keyPeaks, const std::vector<float>& weights) {
  const int cols = img.cols, rows = img.rows;
  const float p = static_cast<float>(std::max(4.0, std::max(rows, cols) / 16.0));
  const int nx = std::max(1, static_cast<int>(std::ceil(static_cast<float>(cols) / p)));
  const int ny = std::max(1, static_cast<int>(std::ceil(static_cast<float>(rows) / p)));
  const float cellW = static_cast<float>(cols) / static_cast<float>(nx);
  const float cellH = static_cast<float>(rows) / static_cast<float>(ny);
  cv::Mat sumArea = cv::Mat::zeros(ny, nx, CV_32FC1);

  // Cell index and weight of the upper neighbour along one axis; positions
  // before the first cell or at and beyond the last take that cell whole.
  auto cellOf = [](float f, int n, int& i0, int& i1, float& w) {
    const float fl = std::floor(f);
    if (!(fl >= 0.f)) {
      i0 = i1 = 0;
      w = 1.f;
    } else if (fl + 1.f >= static_cast<float>(n)) {
      i0 = i1 = n - 1;
      w = 1.f;
    } else {
      i0 = static_cast<int>(fl);
      i1 = i0 + 1;
      w = f - fl;
    }
  };
  // Keeps the largest weight instead of adding, so a crowd of peaks in one spot does not fill a
  // cell by number, and the zero weights that arise when both indices are the same cannot wipe a
  // value.
  auto raise = [&sumArea](int iy, int ix, float v) {
    float& cell = sumArea.at<float>(iy, ix);
    cell = std::max(cell, v);
  };
  for (size_t i = 0; i < keyPeaks.size(); ++i) {
    if (weights[i] < 0) continue;
    int ix, ix1, iy, iy1;
    float wx, wy;
    cellOf(keyPeaks[i][0] / cellW, nx, ix, ix1, wx);
    cellOf(keyPeaks[i][1] / cellH, ny, iy, iy1, wy);
    // With wx = wy = 0.1 the four cells get 0.81, 0.09, 0.09 and 0.01; the first three pass the
    // limit below and count as filled.
    raise(iy, ix, (1 - wy) * (1 - wx));
    raise(iy, ix1, (1 - wy) * wx);
    raise(iy1, ix, wy * (1 - wx));
    raise(iy1, ix1, wy * wx);
  }
  int filled = 0;
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) filled += sumArea.at<float>(y, x) > 0.050625f ? 1 : 0;
  return static_cast<float>(filled) / (static_cast<float>(cols) * static_cast<float>(rows) / (cellW * cellH));
}

// 1 inside the accepted range, a sine curve outside it. With no requested count, 32 peaks give
// sin(45 degrees) = 0.71 and 768 give sin(60 degrees) = 0.87; from 1024 on the score is 0.
float numScore(int requestedCount, int n) {
  const int lo = requestedCount != 0 ? requestedCount - 16 : 64;
  const int hi = requestedCount != 0 ? requestedCount + 16 : 512;
  const double halfPi = 1.5707963267948966;
  if (lo <= n && n <= hi) return 1.f;
  if (n >= 2 * static_cast<long long>(hi)) return 0.f;
  if (n < lo) return static_cast<float>(std::sin(static_cast<double>(n) / lo * halfPi));
  return static_cast<float>(std::sin(static_cast<double>(hi) / n * halfPi));
}

}  // namespace

// Adds the chosen scores in a fixed order: length, area, magnitude, direction change, number. A
// score's position therefore depends on which flags are set. They reach the result only at the
// end, so a failed check leaves its scores as they were.
void scoreKeyPeaks(const cv::Mat& img, const cv::Mat& gra_magnitude, int magThreshold,
                   const std::vector<PeakPathInfo>& allPaths, const std::vector<cv::Vec4f>& peaks,
                   const std::vector<cv::Vec4f>& keyPeaks, const std::vector<float>& weights,
                   const std::vector<int>& pathIdxs, int requestedCount, int flags, KeyPeakInfo& result) {
  std::vector<float> scores;
  if (!MR_CHECK(weights.size() == keyPeaks.size() && pathIdxs.size() == keyPeaks.size())) return;
  for (int j : pathIdxs)
    if (!MR_CHECK(j >= 0 && static_cast<size_t>(j) < allPaths.size())) return;
  for (const PeakPathInfo& p : allPaths)
    for (int i : p.idxs)
      if (!MR_CHECK(i >= 0 && static_cast<size_t>(i) < peaks.size())) return;

  double w = 0.0;
  for (const PeakPathInfo& p : allPaths)
    if (isUsablePath(p)) w += p.weight;

  if (flags & kKeyPeakLenScore) {
    double sum = 0.0;
    size_t prev = keyPeaks.size();
    for (size_t i = 0; i < keyPeaks.size(); ++i) {
      if (weights[i] < 0) continue;
      // Only consecutive entries of the same path are joined, with markers passed over; a jump
      // between paths adds no length.
      if (prev < keyPeaks.size() && pathIdxs[prev] == pathIdxs[i]) {
        const float d = getDistance(keyPeaks[prev][0], keyPeaks[prev][1], keyPeaks[i][0], keyPeaks[i][1]);
        sum += d * allPaths[static_cast<size_t>(pathIdxs[i])].weight;
      }
      prev = i;
    }
    // Puts length on a log scale: for 640 x 480 a weighted mean of 560 scores 1 and one of about
    // 24 scores 0.5.
    const float side = std::log(static_cast<float>(img.cols + img.rows) / 2.f);
    scores.push_back(static_cast<float>(std::log(sum / w) / side));
  }
  if (flags & kKeyPeakAreaScore) scores.push_back(areaScore(img, keyPeaks, weights));
  if (flags & kKeyPeakMagScore) {
    float s = 0.f;
    for (size_t i = 0; i < keyPeaks.size(); ++i)
      if (!(weights[i] < 0)) s += keyPeaks[i][2];
    // Taking the smaller of threshold and mean lowers the ramp for weak images: lo = 30 gives hi =
    // 60, so a mean peak magnitude of 45 scores 0.5.
    const float lo = std::min(static_cast<float>(clampMagThreshold(magThreshold)),
                              static_cast<float>(cv::mean(gra_magnitude)[0]));
    const float hi = std::min(2 * lo, 100.f);
    scores.push_back(rampScore(s / static_cast<float>(result.validKeyPeakCount), lo, hi));
  }
  if (flags & kKeyPeakDirChangeScore) {
    double t = 0.0;
    for (const PeakPathInfo& p : allPaths) {
      if (!isUsablePath(p) || p.idxs.size() < 2) continue;
      double c = 0.0;
      for (size_t k = 0; k + 1 < p.idxs.size(); ++k)
        c += angleDiff(peaks[static_cast<size_t>(p.idxs[k])][3], peaks[static_cast<size_t>(p.idxs[k + 1])][3]);
      // Uses the mean turn per step, so a long path gains nothing by length alone; a weighted mean
      // of 15 degrees scores 0.5, and 30 or more scores 0.
      t += c / static_cast<double>(p.idxs.size() - 1) * p.weight;
    }
    scores.push_back(1.f - rampScore(static_cast<float>(t / w), 0.f, 30.f));
  }
  if (flags & kKeyPeakNumScore) scores.push_back(numScore(requestedCount, result.validKeyPeakCount));
  result.scores = std::move(scores);
}
