/*
 * Thins linked paths to key peaks spaced roughly evenly between corners and gives each a weight.
 * For a usable path the selector measures the distances between peaks, derives direction changes
 * from them, finds corners in those, then samples run by run and may add markers beyond straight
 * runs. Each step relies on what the one before has stored in the members, so their order is
 * fixed. Peaks, weights and path indices are appended together to three parallel vectors. Weights
 * are normalised only after the last path, because their mean spans all paths.
 */
#include "mrcore.h"

#include "keypeaks.h"

#include <algorithm>
#include <cmath>

#include "brakkenmodule.h"
#include "cvutils.h"
#include "geomhelpers.h"
#include "geomlines.h"
#include "localextrema.h"

// The + 2 keeps the second factor at ln 2 or more, so peaks on a straight stretch still count:
// magnitude 99 gives 3.19 with cdc 0 and 13.8 with cdc 18.
float keyPeakWeight(float cdc, float magnitude) { return std::log(magnitude + 1.f) * std::log(cdc + 2.f); }

// Expects wa + wb = 1. Across the 0/360 seam the smaller direction is first lifted by 360: 350 and
// 10 with weights 0.25 and 0.75 give 365, hence 5, where the plain mean would be 95.
cv::Vec4f interpolatePeak(const cv::Vec4f& pa, const cv::Vec4f& pb, float wa, float wb) {
  cv::Vec4f r;
  for (int i = 0; i < 4; ++i) r[i] = pa[i] * wa + pb[i] * wb;
  if (std::fabs(pa[3] - pb[3]) > 180.f) {
    if (pa[3] > pb[3])
      r[3] = pa[3] * wa + (pb[3] + 360.f) * wb;
    else
      r[3] = (pa[3] + 360.f) * wa + pb[3] * wb;
    if (r[3] > 360.f) r[3] -= 360.f;
  }
  return r;
}

namespace {

// The state of one selection: its inputs and outputs, and the working data
// of the path being sampled.
class KeyPeakSelector {
 public:
  KeyPeakSelector(const cv::Mat& mag, const cv::Mat& sx, const cv::Mat& sy, const std::vector<cv::Vec4f>& peaks,
                  std::vector<cv::Vec4f>& keyPeaks, std::vector<float>& weights, std::vector<int>& pathIdxs,
                  float sampleStep)
      : mag_(mag), sx_(sx), sy_(sy), peaks_(peaks), kps_(keyPeaks), wts_(weights), pidx_(pathIdxs),
        colEnd_(mag.cols - 1), rowEnd_(mag.rows - 1), sampleStep_(sampleStep) {}

  int extendCount() const { return extendCount_; }

  // Appends the key peaks and markers of path j.
  void samplePath(const PeakPathInfo& path, int j);

 private:
  const cv::Vec4f& peakAt(int pos) const { return peaks_[static_cast<size_t>(path_->idxs[static_cast<size_t>(pos)])]; }
  // Takes off one lap only, so indices must stay below 2 * plen_, as they do in samplePath.
  int wrap(int a) const { return a >= plen_ ? a - plen_ : a; }

  void computeDirChanges();
  std::vector<int> findCorners() const;
  float getCDC(int i) const;
  void addKeyPeak(int a, bool useCDC);
  void addKeyPeak2(int a, int b, float x);
  void addExtensions(size_t idx0, int preIdx);
  void extendKPnt(float x0, float y0, float dx, float dy);

  const cv::Mat& mag_;
  const cv::Mat& sx_;
  const cv::Mat& sy_;
  const std::vector<cv::Vec4f>& peaks_;
  std::vector<cv::Vec4f>& kps_;
  std::vector<float>& wts_;
  std::vector<int>& pidx_;
  const int colEnd_, rowEnd_;
  const float sampleStep_;
  int extendCount_ = 0;

  // Current path.
  const PeakPathInfo* path_ = nullptr;
  int j_ = 0;
  int plen_ = 0;
  bool closed_ = false;
  // allDists_[k] is the distance from peak k - 1 to peak k; entry 0 is the closing gap of a closed
  // path and 0 on an open one.
  std::vector<float> allDists_, allDirChanges_;
  float maxChange_ = 0.f, minChange_ = 0.f;
  // Current extension run.
  float cosUnexpect_ = 0.f, sinUnexpect_ = 0.f, markerDir_ = 0.f, markerMag_ = 0.f, minRunMag_ = 0.f;
};

// For each peak, averages the turn since about one sample step behind and the turn to about one
// step ahead; 0 and 90 degrees give 45. The walks stop at the ends of an open path but go round a
// closed one, so its total length must be above 0.
void KeyPeakSelector::computeDirChanges() {
  const double step = sampleStep_;
  allDirChanges_.assign(static_cast<size_t>(plen_), 0.f);
  maxChange_ = -FLT_MAX;
  minChange_ = FLT_MAX;
  for (int l = 0; l < plen_; ++l) {
    int b = l;
    double acc = 0.0;
    while (acc < step) {
      acc += allDists_[static_cast<size_t>(b)];
      if (--b < 0) {
        if (closed_) {
          b = plen_ - 1;
        } else {
          b = 0;
          break;
        }
      }
    }
    int f = l;
    acc = 0.0;
    do {
      if (++f >= plen_) {
        if (closed_) {
          f = 0;
        } else {
          f = plen_ - 1;
          break;
        }
      }
      acc += allDists_[static_cast<size_t>(f)];
    } while (acc < step);
    const float dl = peakAt(l)[3];
    const float v = (angleDiff(dl, peakAt(f)[3]) + angleDiff(peakAt(b)[3], dl)) / 2;
    allDirChanges_[static_cast<size_t>(l)] = v;
    maxChange_ = std::max(maxChange_, v);
    minChange_ = std::min(minChange_, v);
  }
}

std::vector<int> KeyPeakSelector::findCorners() const {
  std::vector<int> corners;
  // Nearly uniform turning, as on a circle, yields no corners however large the change is.
  if (!(maxChange_ - minChange_ > 15.f)) return corners;
  const double t = std::max(30.0, static_cast<double>(maxChange_) / 2);
  const std::vector<float>& d = allDirChanges_;
  cv::Mat vec(plen_, 1, CV_32F, const_cast<float*>(d.data()));
  cv::Mat mask(plen_, 1, CV_8U);
  for (int i = 0; i < plen_; ++i) mask.at<uchar>(i) = static_cast<double>(d[static_cast<size_t>(i)]) > t ? 255 : 0;
  std::vector<int> raw;
  getLocalMaxima(vec, mask, &raw);
  if (raw.empty()) return corners;

  // Differences to the previous and to the next position, the ends
  // reflected (d[-1] = d[1], d[plen] = d[plen - 2]) also on closed paths.
  auto at = [&](int i) {
    if (i < 0) i = -i;
    if (i >= plen_) i = 2 * (plen_ - 1) - i;
    return d[static_cast<size_t>(i)];
  };
  std::vector<float> forward(static_cast<size_t>(plen_)), backward(static_cast<size_t>(plen_));
  for (int i = 0; i < plen_; ++i) {
    forward[static_cast<size_t>(i)] = d[static_cast<size_t>(i)] - at(i - 1);
    backward[static_cast<size_t>(i)] = d[static_cast<size_t>(i)] - at(i + 1);
  }

  for (int cIdx : raw) {
    const double t2 = std::max(static_cast<double>(d[static_cast<size_t>(cIdx)] - 5.f), t);
    // Grows the interval leftwards while the next value is at least t2, and beyond that until the
    // next step out is less steep; the right side mirrors this.
    int left = cIdx;
    while (left > 0) {
      if (forward[static_cast<size_t>(left)] > forward[static_cast<size_t>(left - 1)] &&
          d[static_cast<size_t>(left - 1)] < t2)
        break;
      --left;
    }
    int right = cIdx;
    while (right < plen_ - 2) {
      if (backward[static_cast<size_t>(right)] > backward[static_cast<size_t>(right + 1)] &&
          d[static_cast<size_t>(right + 1)] < t2)
        break;
      ++right;
    }
    if (right - left < 5) {
      corners.push_back(cIdx);
      continue;
    }
    // A wide top has no sharp maximum, so its weighted centre is used: equal values at 10 to 15
    // give 12.5, rounded to 12.
    double weighted = 0.0, sum = 0.0;
    for (int k = left; k <= right; ++k) {
      weighted += static_cast<float>(k) * d[static_cast<size_t>(k)];
      sum += d[static_cast<size_t>(k)];
    }
    corners.push_back(static_cast<int>(std::nearbyint(weighted / sum)));  // ties to even
  }
  std::sort(corners.begin(), corners.end());
  return corners;
}

// Mean jump of the direction change against both neighbours: 10, 40, 20 gives (30 + 20) / 2 = 25
// for the middle. An open end has just one neighbour.
float KeyPeakSelector::getCDC(int i) const {
  const std::vector<float>& d = allDirChanges_;
  const size_t u = static_cast<size_t>(i), last = static_cast<size_t>(plen_ - 1);
  if (i > 0 && i < plen_ - 1) return (std::fabs(d[u] - d[u - 1]) + std::fabs(d[u] - d[u + 1])) / 2;
  if (i == 0) return closed_ ? (std::fabs(d[0] - d[1]) + std::fabs(d[0] - d[last])) / 2 : std::fabs(d[0] - d[1]);
  return closed_ ? (std::fabs(d[u] - d[u - 1]) + std::fabs(d[u] - d[0])) / 2 : std::fabs(d[u] - d[u - 1]);
}

// Corners pass useCDC = false and are weighted by their direction change itself.
void KeyPeakSelector::addKeyPeak(int a, bool useCDC) {
  a = wrap(a);
  const cv::Vec4f& p = peakAt(a);
  kps_.push_back(p);
  wts_.push_back(keyPeakWeight(useCDC ? getCDC(a) : allDirChanges_[static_cast<size_t>(a)], p[2]));
  pidx_.push_back(j_);
}

// Places a key peak x back from a towards b. b must be the peak before a, since allDists_[a] is
// the length of that step; x = 1 on a step of 4 takes 0.75 of a and 0.25 of b.
void KeyPeakSelector::addKeyPeak2(int a, int b, float x) {
  a = wrap(a);
  b = wrap(b);
  const float r = x / allDists_[static_cast<size_t>(a)];
  const cv::Vec4f p = interpolatePeak(peakAt(a), peakAt(b), 1 - r, r);
  kps_.push_back(p);
  wts_.push_back(keyPeakWeight(getCDC(a) * (1 - r) + getCDC(b) * r, p[2]));
  pidx_.push_back(j_);
}

void KeyPeakSelector::extendKPnt(float x0, float y0, float dx, float dy) {
  for (int i = 1; i <= 2; ++i) {
    const float x = x0 + static_cast<float>(i) * dx, y = y0 + static_cast<float>(i) * dy;
    if (!(x > 0 && x < static_cast<float>(colEnd_) && y > 0 && y < static_cast<float>(rowEnd_))) continue;
    const float m = bilinearSample<float>(mag_, x, y);
    bool continues = false;
    if (std::fabs(m) > FLT_EPSILON) {
      const float gx = bilinearSample<float>(sx_, x, y) / m;
      const float gy = bilinearSample<float>(sy_, x, y) / m;
      continues = cosUnexpect_ * gx + sinUnexpect_ * gy > 0.5f && m > minRunMag_;
    }
    // The edge goes on here with a similar direction and enough strength, so no marker is set.
    if (continues) continue;
    kps_.emplace_back(x, y, markerMag_, markerDir_);
    wts_.push_back(-1.f);
    pidx_.push_back(j_);
    ++extendCount_;
  }
}

void KeyPeakSelector::addExtensions(size_t idx0, int preIdx) {
  const size_t a = kps_.size() - idx0;
  std::vector<cv::Point2f> pnts;
  pnts.reserve(a);
  for (size_t i = idx0; i < kps_.size(); ++i) pnts.emplace_back(kps_[i][0], kps_[i][1]);
  const cv::Point2f cen = getCentroid(pnts);
  cv::Vec4f line;
  const double residual = GeomUtils::fitLineResidual(pnts, cv::DIST_L1, &line);
  if (!(residual < 0.1 * static_cast<double>(a))) return;
  const float len = std::sqrt(line[0] * line[0] + line[1] * line[1]);
  if (!(len > 0.f)) return;
  const float ux = line[0] / len, uy = line[1] / len;
  const float half = getDistance(pnts.front(), pnts.back()) / 2;
  // Normal of the line, flipped if needed to agree with the direction of the run's first key peak:
  // for a line along x and a peak at 90 degrees, (0, -1) becomes (0, 1).
  float cu = uy, su = -ux;
  const float b = degToRad(kps_[idx0][3]);
  if (cu * std::cos(b) + su * std::sin(b) < 0) {
    cu = -cu;
    su = -su;
  }
  cosUnexpect_ = cu;
  sinUnexpect_ = su;
  markerDir_ = radToDeg(std::atan2(su, cu));
  markerMag_ = peakAt(wrap(preIdx))[2];
  minRunMag_ = kps_[idx0][2] / 2;
  const float step = sampleStep_;
  extendKPnt(cen.x + ux * half, cen.y + uy * half, ux * step, uy * step);
  extendKPnt(cen.x - ux * half, cen.y - uy * half, -ux * step, -uy * step);
}

void KeyPeakSelector::samplePath(const PeakPathInfo& path, int j) {
  path_ = &path;
  j_ = j;
  plen_ = static_cast<int>(path.idxs.size());
  closed_ = path.closed;

  allDists_.assign(static_cast<size_t>(plen_), 0.f);
  double total = 0.0;
  for (int k = 0; k < plen_; ++k) {
    const int prev = k > 0 ? k - 1 : (closed_ ? plen_ - 1 : 0);
    const cv::Vec4f& p = peakAt(k);
    const cv::Vec4f& q = peakAt(prev);
    allDists_[static_cast<size_t>(k)] = getDistance(p[0], p[1], q[0], q[1]);
    total += allDists_[static_cast<size_t>(k)];
  }
  // A closed path without extent would never end the walks round it.
  if (closed_ && !(total > 0.0)) return;

  computeDirChanges();
  const std::vector<int> corners = findCorners();
  const int nc = static_cast<int>(corners.size());
  const bool closedWithCorners = closed_ && nc > 0;

  if (!closedWithCorners) addKeyPeak(0, true);
  int pre = 0;
  for (int c = 0; c <= nc; ++c) {
    int cIdx;
    if (c < nc) {
      cIdx = corners[static_cast<size_t>(c)];
      addKeyPeak(cIdx, false);
      // The first corner only opens the first run; the peaks before it belong to the last run,
      // which goes round the seam.
      if (closedWithCorners && c == 0) {
        pre = cIdx;
        continue;
      }
    } else {
      // With 100 peaks and a first corner at 20, the last run ends at 119, which wraps to 19, just
      // before that corner.
      cIdx = plen_ - 1 + (closedWithCorners ? corners[0] : 0);
    }
    double len = 0.0;
    for (int k = pre + 1; k <= cIdx; ++k) len += allDists_[static_cast<size_t>(k % plen_)];
    const double count = std::floor(len / sampleStep_);
    const size_t idx0 = kps_.size();
    if (count > 0) {
      // Fits the spacing to the run: length 22 at step 4 gives count 5 and an interval of 22 / 6 =
      // 3.67, which leaves five marks inside the run and the sixth at its end.
      const float interval = brakken::clamp(static_cast<float>(len / (count + 1)), 1.f, 16.f);
      double acc = 0.0;
      for (int k = pre + 1; k <= cIdx - 1; ++k) {
        acc += allDists_[static_cast<size_t>(k % plen_)];
        if (acc == interval) {
          addKeyPeak(k, true);
          acc = std::fmod(acc, static_cast<double>(interval));
        } else if (acc > interval) {
          // acc has passed the mark by acc - interval, so the key peak lies that far back on the
          // step from k - 1 to k; fmod then carries the remainder over.
          addKeyPeak2(k, k - 1, static_cast<float>(acc - interval));
          acc = std::fmod(acc, static_cast<double>(interval));
        }
      }
      // No corner closes an open path, so its last peak is tested here, after its own step is
      // added.
      if (c == nc && !closed_) {
        acc += allDists_[static_cast<size_t>(cIdx)];
        if (acc >= interval) addKeyPeak(cIdx, true);
      }
    }
    // pre must still name the run's start here. The corners were pushed before idx0 was read, so
    // they do not count towards the five.
    if (allDirChanges_[static_cast<size_t>(wrap(pre))] > 40.f && kps_.size() - idx0 >= 5) addExtensions(idx0, pre);
    pre = cIdx;
  }
}

}  // namespace

void selectKeyPeaks(const cv::Mat& gra_magnitude, const cv::Mat& sobel_x, const cv::Mat& sobel_y, int requestedCount,
                    const std::vector<PeakPathInfo>& allPaths, const std::vector<cv::Vec4f>& peaks,
                    std::vector<cv::Vec4f>* keyPeaks, std::vector<float>* weights, std::vector<int>* pathIdxs,
                    KeyPeakInfo& result) {
  if (!MR_CHECK(keyPeaks && weights && pathIdxs)) return;
  if (!MR_CHECK(weights->size() == keyPeaks->size() && pathIdxs->size() == keyPeaks->size())) return;
  // Paths must name peaks of the given vector; a path of fewer than two
  // peaks has no direction change (linking never makes one).
  for (const PeakPathInfo& p : allPaths) {
    if (!MR_CHECK(p.idxs.size() >= 2)) return;
    for (int i : p.idxs)
      if (!MR_CHECK(i >= 0 && static_cast<size_t>(i) < peaks.size())) return;
  }

  long long total = 0;
  for (const PeakPathInfo& p : allPaths)
    if (isUsablePath(p)) total += static_cast<long long>(p.idxs.size());
  float sampleStep;
  long long n = requestedCount;
  // 2000 usable peaks for 500 requested give a step of 4; because of the clamp and the corners,
  // the final count can differ from the request.
  if (requestedCount > 0) {
    sampleStep = brakken::clamp(static_cast<float>(static_cast<double>(total) / requestedCount), 1.f, 16.f);
  } else {
    sampleStep = 4.f;
    n = static_cast<long long>(static_cast<double>(total) / 4.0);
  }
  result.sampleStep = sampleStep;
  const size_t start = keyPeaks->size();
  keyPeaks->reserve(start + static_cast<size_t>(n));
  weights->reserve(start + static_cast<size_t>(n));
  pathIdxs->reserve(start + static_cast<size_t>(n));

  KeyPeakSelector selector(gra_magnitude, sobel_x, sobel_y, peaks, *keyPeaks, *weights, *pathIdxs, sampleStep);
  for (size_t j = 0; j < allPaths.size(); ++j)
    if (isUsablePath(allPaths[j])) selector.samplePath(allPaths[j], static_cast<int>(j));

  // Positive weights to a mean of 1, then every weight times its path's.
  const size_t count = keyPeaks->size() - start;
  double sum = 0.0;
  for (size_t i = start; i < keyPeaks->size(); ++i)
    if ((*weights)[i] > 0) sum += (*weights)[i];
  // Markers are left out of the divisor, as their -1 is not in the sum: weights 2, 4 and -1 give a
  // mean of 3, then 0.67 and 1.33.
  const long long positives = static_cast<long long>(count) - selector.extendCount();
  const double mean = positives > 0 ? sum / static_cast<double>(positives) : 1.0;
  int valid = 0;
  for (size_t i = start; i < keyPeaks->size(); ++i) {
    float& w = (*weights)[i];
    if (w > 0) {
      w = static_cast<float>(w / mean);
      ++valid;
    }
    // Markers become minus the path weight, so their sign survives as long as that weight is
    // positive.
    w *= allPaths[static_cast<size_t>((*pathIdxs)[i])].weight;
  }
  result.keyPeakCount = static_cast<int>(count);
  result.validKeyPeakCount = valid;
}
