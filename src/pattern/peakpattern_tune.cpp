// Descriptor finalisation: backup and restore of the trained descriptors,
// pruning of listed peaks, and the self-tuning of the search fields by
// scoring the template against itself.
#include "mrcore.h"

#include "peaktrain.h"

#include "autothreshold.h"
#include "brakkenmodule.h"
#include "geomhelpers.h"
#include "localextrema.h"
#include "mrparallel.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const int kAngleCount = 72;   // self scores every 5 degrees from -180
const int kAngleRepeat = 10;  // first scores repeated after them
const int kScaleCount = 21;   // self scores at 0.50, 0.55, ..., 1.50

double positiveWeightSum(const std::vector<float>& w) {
  double s = 0;
  for (float v : w)
    if (v > 0) s += v;
  return s;
}

bool hasPositiveWeight(const PeakPatternDescriptor& d) {
  return !d.peaks.empty() && positiveWeightSum(d.weights) > 0;
}

// The self-tuning's working state.
struct Tuning {
  Tuning(PeakPatternDescriptor& desc, OptData& data) : d(desc), w(data) {}
  PeakPatternDescriptor& d;
  OptData& w;
  int cx = 0, cy = 0;  // template centre at the descriptor's scale, whole pixels
  std::vector<double> angleScores;
  std::vector<double> scaleScores;
};

// Agreement of d's peaks compiled at (angle, scale) on the tuning image,
// hill-climbed from (cx, cy); `climbed` receives the final position.
double selfAgreement(const Tuning& t, float angle, float scale, std::vector<double>* values = nullptr,
                     cv::Point2d* climbed = nullptr) {
  const CompiPeaksPtr p = compilePlainPeaks(t.d.cen, angle, scale, t.d.peaks);
  double x = t.cx, y = t.cy;
  const double s = peakAgreementScore(p, x, y, t.w, values);
  if (climbed) *climbed = cv::Point2d(x, y);
  return s;
}

using mrpar::forEachParallel;

// Linear interpolation of `scores` at the fractional index pos (clamped).
double interpolateAt(const std::vector<double>& scores, double pos) {
  const double last = static_cast<double>(scores.size() - 1);
  pos = std::min(std::max(pos, 0.0), last);
  const size_t i = static_cast<size_t>(std::floor(pos));
  if (i + 1 >= scores.size()) return scores.back();
  const double f = pos - static_cast<double>(i);
  return scores[i] * (1 - f) + scores[i + 1] * f;
}

void tuneAngles(Tuning& t) {
  PeakPatternDescriptor& d = t.d;
  std::vector<double> s(kAngleCount);
  forEachParallel(kAngleCount, [&](int i) { s[static_cast<size_t>(i)] = selfAgreement(t, -180.f + 5.f * i, 1.f); });
  d.coarseAngleThres.assign(37, DBL_MAX);
  t.angleScores.clear();
  for (int i = 0; i < kAngleCount; ++i) {
    const int a = -180 + 5 * i;
    t.angleScores.push_back(s[static_cast<size_t>(i)]);
    double& entry = d.coarseAngleThres[static_cast<size_t>(std::abs(a) / 5)];
    entry = std::min(entry, s[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < kAngleRepeat; ++i) t.angleScores.push_back(t.angleScores[static_cast<size_t>(i)]);
  for (size_t j = 1; j < d.coarseAngleThres.size(); ++j)
    d.coarseAngleThres[j] = std::min(d.coarseAngleThres[j], d.coarseAngleThres[j - 1]);

  const double x = t.angleScores[36], half = x / 2;
  auto scoreAt = [&](float deg) { return interpolateAt(t.angleScores, 36.0 + deg / 5.0); };
  auto bothAbove = [&](int c) { return scoreAt(-180.f / c) > half && scoreAt(180.f / c) > half; };
  int count;
  if (bothAbove(8)) {
    int k = 0;
    for (int i = 0; i < kAngleCount; ++i)
      if (t.angleScores[static_cast<size_t>(i)] > half) ++k;
    count = 1;
    if (k < 37) {
      // Most turns fall below half, so the nominal set alone cannot stand
      // for them. A compiled set stands for the turns within half a step of
      // it only while they score above half, which the 8 angles' half step
      // was just seen to do; a smaller count picked where the score has
      // already fallen below half there would leave the turns between its
      // sets unseen.
      count = 8;
    }
  } else if (bothAbove(12)) {
    count = 12;
  } else if (bothAbove(16)) {
    count = 16;
  } else {
    count = 20;
  }
  d.setCompiAngleCount(count);

  const double reach = std::ceil(static_cast<double>(d.compiAngleHalfStep));
  double m = x;
  for (int i = 0; i < kAngleCount; ++i)
    if (std::abs(-180 + 5 * i) <= reach) m = std::min(m, t.angleScores[static_cast<size_t>(i)]);
  d.compiAngleScoreFactor = x > 0 ? static_cast<float>(brakken::clamp(m / x, 0.85, 1.0)) : 0.85f;
}

// Mean and standard deviation of v (0, 0 when empty).
void meanStd(const std::vector<double>& v, double& mean, double& sd) {
  mean = sd = 0;
  if (v.empty()) return;
  for (double a : v) mean += a;
  mean /= static_cast<double>(v.size());
  for (double a : v) sd += (a - mean) * (a - mean);
  sd = std::sqrt(sd / static_cast<double>(v.size()));
}

void tuneIndication(Tuning& t) {
  PeakPatternDescriptor& d = t.d;
  // Start from no indication: a pruning may have removed the self-similarity
  // that an earlier tuning found.
  d.indicateAngles.clear();
  d.indicateOffsets.clear();
  d.indicateWeights.clear();
  d.indicateWeightQuads.release();
  d.indicatedCycle = -1.f;
  d.indicateInOri = false;
  d.setCompiAngleCount(d.compiAngleBaseCount);

  const double a = t.angleScores[36], b = d.coarseAngleThres.back();
  double thr = 0.6 * a;
  if (a - b > 0.2 * static_cast<double>(d.pcount)) thr = std::max((a + b) / 2, 0.6 * a);
  std::vector<int> idx;
  cv::Mat signal(t.angleScores, false);
  if (getLocalMaxima(signal, thr, &idx) < 0) idx.clear();
  while (!idx.empty() && idx.back() >= kAngleCount) idx.pop_back();
  if (idx.size() < 2) return;

  const int count = static_cast<int>(idx.size());
  int minGap = idx.front() + kAngleCount - idx.back(), maxGap = minGap;
  for (int i = 1; i < count; ++i) {
    const int g = idx[static_cast<size_t>(i)] - idx[static_cast<size_t>(i - 1)];
    minGap = std::min(minGap, g);
    maxGap = std::max(maxGap, g);
  }
  int i0 = 0;
  for (int i = 1; i < count; ++i)
    if (std::abs(idx[static_cast<size_t>(i)] - 36) < std::abs(idx[static_cast<size_t>(i0)] - 36)) i0 = i;
  const float dstep = static_cast<float>(kAngleCount) / static_cast<float>(count);
  if (minGap <= dstep && dstep <= maxGap && maxGap - minGap <= 3) {
    for (int f = 1; f < count; ++f) d.indicateAngles.push_back(dstep * static_cast<float>(f) * 5.f);
    d.indicatedCycle = dstep * 5.f;
  } else {
    // Unevenly spaced maxima are no period: they are only indicated.
    for (int i = 0; i < count; ++i)
      if (i != i0) d.indicateAngles.push_back(static_cast<float>((idx[static_cast<size_t>(i)] - 36) * 5));
  }
  d.setCompiAngleCount(d.compiAngleBaseCount);

  // Per-peak agreement at angle 0 and at each indicated angle.
  const int rows = 1 + static_cast<int>(d.indicateAngles.size());
  const size_t pc = static_cast<size_t>(d.pcount);
  std::vector<std::vector<double>> values(static_cast<size_t>(rows));
  std::vector<double> scores(static_cast<size_t>(rows));
  std::vector<cv::Point2d> climbed(static_cast<size_t>(rows));
  forEachParallel(rows, [&](int l) {
    const float angle = l == 0 ? 0.f : d.indicateAngles[static_cast<size_t>(l - 1)];
    const size_t li = static_cast<size_t>(l);
    scores[li] = selfAgreement(t, angle, 1.f, &values[li], &climbed[li]);
    values[li].resize(pc, -2.0);
  });
  int strong = 0;
  for (int l = 0; l < rows; ++l) {
    if (scores[static_cast<size_t>(l)] >= 0.9 * a) ++strong;
    if (l > 0)
      d.indicateOffsets.emplace_back(static_cast<float>(climbed[static_cast<size_t>(l)].x - d.cen.x),
                                     static_cast<float>(climbed[static_cast<size_t>(l)].y - d.cen.y));
  }
  d.indicateInOri = strong >= 2;

  // Peaks whose agreement varies most across the angles tell them apart.
  std::vector<double> dev(pc, 0.0);
  std::vector<char> part(pc, 0);
  std::vector<double> recorded;
  for (size_t p = 0; p < pc; ++p) {
    const float wt = p < d.weights.size() ? d.weights[p] : 0.f;
    if (wt <= 0) continue;
    std::vector<double> v;
    for (int l = 0; l < rows; ++l)
      if (values[static_cast<size_t>(l)][p] >= -1) v.push_back(values[static_cast<size_t>(l)][p]);
    if (v.empty()) continue;  // outside the image at every angle
    double mean, sd;
    meanStd(v, mean, sd);
    if (mean > values[0][p]) continue;
    dev[p] = sd;
    part[p] = 1;
    recorded.push_back(sd);
  }
  double g, h;
  meanStd(recorded, g, h);
  const double lo = g - 3 * h, span = 6 * h;
  d.indicateWeights.assign(pc, 0.f);
  for (size_t p = 0; p < pc; ++p) {
    if (!part[p]) continue;
    const float wt = d.weights[p];
    d.indicateWeights[p] =
        span <= 1e-6 ? wt : static_cast<float>(wt * brakken::clamp((dev[p] - lo) / span, 0.0, 1.0));
  }
  if (h > 0.1) d.indicateInOri = false;
}

void tuneCoarseSteps(Tuning& t) {
  PeakPatternDescriptor& d = t.d;
  const CompiPeaksPtr p = compilePlainPeaks(d.cen, 0.f, 1.f, d.peaks);
  // Scores of the 11 x 11 neighbourhood; the inner 9 x 9 is the grid the
  // region grows in, the outer ring scores the cells around it.
  cv::Mat g(11, 11, CV_32F);
  forEachParallel(121, [&](int i) {
    const int r = i / 11, c = i % 11;
    g.at<float>(r, c) = static_cast<float>(coarseRampScore(*p, t.cx - 5 + c, t.cy - 5 + r, t.w));
  });
  cv::Mat inner = g(cv::Rect(1, 1, 9, 9));

  int br = 4, bc = 4;
  float best = 0.f;
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      const float v = inner.at<float>(r, c);
      const bool nearer = std::fabs(t.cx - 4 + c - d.cen.x) <= std::fabs(t.cx - 4 + bc - d.cen.x) &&
                          std::fabs(t.cy - 4 + r - d.cen.y) <= std::fabs(t.cy - 4 + br - d.cen.y);
      if (v > best || (v == best && nearer)) {
        best = v;
        br = r;
        bc = c;
      }
    }

  cv::Mat region = cv::Mat::zeros(11, 11, CV_8U);
  const double range = best / 2.0;
  cv::floodFill(inner, region, cv::Point(bc, br), cv::Scalar(), nullptr, cv::Scalar(range), cv::Scalar(range),
                4 | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY | (255 << 8));
  // floodFill marks the mask's frame with 1 as its barrier: the region is
  // the filled cells only.
  region = region == 255;
  cv::Mat grown;
  cv::dilate(region, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)), cv::Point(-1, -1), 1,
             cv::BORDER_CONSTANT);
  const cv::Mat ring = grown - region;

  // The region's cell (br, bc) is (br + 1, bc + 1) in the 11 x 11 frame.
  int c0 = bc, c1 = bc + 2, r0 = br, r1 = br + 2;
  int n = 0, k = 0;
  double lowSum = 0;
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 11; ++c) {
      if (!ring.at<uchar>(r, c)) continue;
      c0 = std::min(c0, c);
      c1 = std::max(c1, c);
      r0 = std::min(r0, r);
      r1 = std::max(r1, r);
      ++n;
      const float v = g.at<float>(r, c);
      if (v < best / 4) {
        ++k;
        lowSum += v;
      }
    }
  d.maxCoarseStepX = std::max(1, c1 - c0 - 3);
  d.maxCoarseStepY = std::max(1, r1 - r0 - 3);
  d.coarseVisitNbThres = k <= n / 2 ? best / 4.0 : lowSum / k;
}

// Largest value of m under an elliptic k x k element centred on p, as a
// dilation with a constant border gives it at p.
float ellipticMaxAt(const cv::Mat& m, cv::Point p, int k) {
  const cv::Mat el = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
  const int a = k / 2;
  float v = -FLT_MAX;
  bool any = false;
  for (int i = 0; i < k; ++i) {
    const int y = p.y + i - a;
    if (y < 0 || y >= m.rows) continue;
    const uchar* e = el.ptr<uchar>(i);
    const float* row = m.ptr<float>(y);
    for (int j = 0; j < k; ++j) {
      const int x = p.x + j - a;
      if (!e[j] || x < 0 || x >= m.cols) continue;
      v = std::max(v, row[x]);
      any = true;
    }
  }
  return any ? v : 0.f;
}

void tuneCoarseSkip(Tuning& t) {
  PeakPatternDescriptor& d = t.d;
  cv::Mat& mag = t.w.magnitude;
  double mn = 0, mx = 0;
  cv::minMaxLoc(mag, &mn, &mx);

  // Neighbourhood mean magnitude over the coarse step around the centre,
  // clipped to the map (a template narrower than the step reaches past it).
  const float hx = d.maxCoarseStepX / 2.f, hy = d.maxCoarseStepY / 2.f;
  const cv::Point tl(cvFloor(d.cen.x - hx), cvFloor(d.cen.y - hy));
  const cv::Point br(cvCeil(d.cen.x + hx), cvCeil(d.cen.y + hy));
  const cv::Rect box = clipRect(cv::Rect(tl, br), t.w.nbMag);
  double lo = 0, hi = 0;
  if (box.width > 0 && box.height > 0) cv::minMaxLoc(t.w.nbMag(box), &lo, &hi);
  d.coarseSkipMagBound = FloatRange(static_cast<float>(std::max(150.0, lo - 1000)), static_cast<float>(hi + 1000));

  // Noise threshold from the triangle threshold of the 8-bit magnitude.
  const double spanMag = mx - mn;
  cv::Mat m8;
  if (spanMag > 0)
    mag.convertTo(m8, CV_8U, 255.0 / spanMag, -mn * 255.0 / spanMag);
  else
    m8 = cv::Mat::zeros(mag.size(), CV_8U);
  const double thr8 = brakken::clamp(getAutoThresValue(m8, 16) - 15, 0.0, 50.0);
  const double back = thr8 * spanMag / 255.0 + mn;
  d.noiseThreshold = brakken::clamp(static_cast<int>(std::max(std::min(back, 1e9), -1e9)), 150, 1000);
  if (d.noiseThreshold > 150) cv::threshold(mag, mag, d.noiseThreshold, 0, cv::THRESH_TOZERO);

  // Dilation size at which the centre sees strong edges.
  double r2 = DBL_MAX;
  for (const cv::Vec4f& p : d.peaks) {
    const double dx = p[0] - d.cen.x, dy = p[1] - d.cen.y;
    r2 = std::min(r2, dx * dx + dy * dy);
  }
  const double r = d.peaks.empty() ? 0 : std::sqrt(r2);
  int k = 2 * static_cast<int>(std::ceil(std::min(r, 1e6))) + 1;
  const cv::Point pc(std::min(std::max(cvRound(d.cen.x), 0), std::max(mag.cols - 1, 0)),
                     std::min(std::max(cvRound(d.cen.y), 0), std::max(mag.rows - 1, 0)));
  d.coarseSkipMagKSize = 0;
  const int limit = std::min(d.w, d.h);
  do {
    const double v = ellipticMaxAt(mag, pc, k);
    if (v > 1000 || d.coarseSkipMagKSize == 0) {
      d.coarseSkipMagKSize = k;
      d.coarseSkipNbMagLowerBound = std::min(v / 2, 1000.0);
    }
    k += 2;
  } while (d.coarseSkipNbMagLowerBound < 1000 && k <= limit);
}

void tuneScales(Tuning& t) {
  PeakPatternDescriptor& d = t.d;
  std::vector<double> s(kScaleCount);
  forEachParallel(kScaleCount, [&](int i) {
    s[static_cast<size_t>(i)] = selfAgreement(t, 0.f, static_cast<float>(1 + (-50 + 5 * i) / 100.0));
  });
  d.coarseScaleThres.assign(11, DBL_MAX);
  t.scaleScores = s;
  for (int i = 0; i < kScaleCount; ++i) {
    double& entry = d.coarseScaleThres[static_cast<size_t>(std::abs(-50 + 5 * i) / 5)];
    entry = std::min(entry, s[static_cast<size_t>(i)] * d.compiAngleScoreFactor);
  }
  for (size_t j = 1; j < d.coarseScaleThres.size(); ++j)
    d.coarseScaleThres[j] = std::min(d.coarseScaleThres[j], d.coarseScaleThres[j - 1]);

  const double x = t.scaleScores[10], half = x / 2;
  auto scoreAt = [&](int percent) { return interpolateAt(t.scaleScores, 10.0 + percent / 5.0); };
  auto bothAbove = [&](int c) {
    const int p = 100 / (c - 1);
    return scoreAt(-p) > half && scoreAt(p) > half;
  };
  d.setCompiScaleCount(bothAbove(5) ? 5 : bothAbove(7) ? 7 : bothAbove(9) ? 9 : 11);

  double m = x;
  for (int i = 0; i < kScaleCount; ++i)
    if (static_cast<float>(std::abs(-50 + 5 * i) / 100.0) <= d.compiScaleHalfStep)
      m = std::min(m, t.scaleScores[static_cast<size_t>(i)]);
  d.compiScaleScoreFactor = x > 0 ? static_cast<float>(brakken::clamp(m / x, 0.85, 1.0)) : 0.85f;
}

void tuneFineSteps(PeakPatternDescriptor& e) {
  double r = 0;
  for (size_t i = 0; i < e.peaks.size() && i < e.weights.size(); ++i)
    if (e.weights[i] > 0) r = std::max(r, static_cast<double>(getDistance(e.cen.x, e.cen.y, e.peaks[i][0], e.peaks[i][1])));
  const double aStep = std::atan2(1.0, r) * 180.0 / CV_PI;
  e.fineAStep = brakken::clamp(std::ceil(std::min(aStep, e.compiAngleHalfStep / 2.0)), 1.0, 5.0);
  const double sStep = r > 0 ? 1.0 / r : DBL_MAX;
  e.fineSStep = brakken::clamp(std::ceil(std::min(sStep, e.compiScaleHalfStep / 2.0) / 0.01) * 0.01, 0.01, 0.05);
}

void tuneFineFactors(const cv::Mat& img, PeakPatternDescriptor& d, PeakPatternDescriptor& f, OptData& w,
                     const cv::Point2f& q) {
  OptData w2;
  cv::Point2f c = f.cen;
  prepareImage(img, 1.0, f.gLevel, w2.scaledImg, w2.smoothedImg, true, &c);
  computeGradientMaps(w2.smoothedImg, w2, false);
  w2.pDesc = &f;
  const PointPositiveCosine sampler(150.0);
  float c0 = 0.f;
  const double e = f.wtotal > 0
                       ? scorePositiveCosineCounted(c.x, c.y, 0, 1, w2, sampler, CountingScorer(0.85, &c0)) / f.wtotal
                       : 0.0;

  double lowest = 0.85 * e, cmin = d.wtotal;
  w.pDesc = &d;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      float counted = 0.f;
      const double s = scorePositiveCosineCounted(q.x + dx, q.y + dy, 0, 1, w, sampler, CountingScorer(0.85, &counted));
      if (d.wtotal > 0) lowest = std::min(lowest, s / d.wtotal);
      cmin = std::min(cmin, static_cast<double>(counted));
    }
  d.fineThresFactor = e > 0 ? brakken::clamp(lowest / e, 0.5, 0.85) : 0.5;
  d.coverageFactor = d.wtotal > 0 ? brakken::clamp(cmin / d.wtotal, 0.5, 0.85) : 0.5;
  f.coverageFactor = f.wtotal > 0 ? brakken::clamp(c0 / f.wtotal, 0.5, 1.0) : 0.5;
}

// Quads and grid of a descriptor left behind by a failed finalisation.
void rebuild(PeakPatternDescriptor& d) {
  // Coarse weights follow the peaks they were tuned for: after a restore
  // they may still be sized for a pruned list.
  if (!d.coarseWeights.empty() && d.coarseWeights.size() != d.weights.size()) {
    d.coarseWeights.resize(d.weights.size());
    for (size_t i = 0; i < d.weights.size(); ++i)
      d.coarseWeights[i] = d.weights[i] > 0 ? 1.f : d.weights[i] < 0 ? -1.f : 0.f;
  }
  d.buildPeakQuads();
  if (d.oriDescPtr) d.oriDescPtr->buildPeakQuads();
  tuneCoarseStops(d);  // the stop levels follow the peaks left behind
  d.compilePeaksVec();
}

// Removes the entries of the sorted list that belong to e (index - offset in
// [0, peak count)) from position k downwards; k moves past them.
void removeListedPeaks(PeakPatternDescriptor& e, int offset, const std::vector<int>& list, int& k) {
  while (k >= 0) {
    const int i = list[static_cast<size_t>(k)] - offset;
    if (i < 0) break;
    if (i >= static_cast<int>(e.peaks.size())) {
      MR_REPORT("false && \"should never happen\"");
      break;
    }
    e.peaks.erase(e.peaks.begin() + i);
    if (i < static_cast<int>(e.weights.size())) e.weights.erase(e.weights.begin() + i);
    --k;
  }
  // Always: after a restore the count may equal the new size while the
  // total still holds the removed weights.
  e.pcount = static_cast<int>(e.peaks.size());
  e.wtotal = positiveWeightSum(e.weights);
}

}  // namespace

void PeakPatternDescriptor::makeBackup() {
  backupDescPtr = std::make_shared<PeakPatternDescriptor>(*this);
  if (oriDescPtr) backupDescPtr->oriDescPtr = std::make_shared<PeakPatternDescriptor>(*oriDescPtr);
}

void PeakPatternDescriptor::restoreBackup() {
  if (!backupDescPtr) return;
  copyFrom(*backupDescPtr);
  if (backupDescPtr->oriDescPtr) {
    // The full-resolution template is what the grey-value check compares
    // with: it stays with the restored descriptor.
    cv::Mat img, mask, masked;
    if (oriDescPtr) {
      img = oriDescPtr->tempImg;
      mask = oriDescPtr->tempMask;
      masked = oriDescPtr->maskedTempImg;
    }
    oriDescPtr = std::make_shared<PeakPatternDescriptor>(*backupDescPtr->oriDescPtr);
    oriDescPtr->tempImg = img;
    oriDescPtr->tempMask = mask;
    oriDescPtr->maskedTempImg = masked;
  }
}

void selfTune(PeakPatternDescriptor& d, const cv::Mat& img) {
  if (!(d.oriDescPtr && !img.empty())) {
    MR_REPORT("pTemplateDesc && pTemplateDesc->oriDescPtr && !img.empty()");
    return;
  }
  PeakPatternDescriptor& f = *d.oriDescPtr;

  // Counts, quads and coarse weights first: the kernels read them.
  d.coarseWeights.assign(d.weights.begin(), d.weights.begin() + std::min(d.weights.size(), d.peaks.size()));
  for (float& v : d.coarseWeights) v = v > 0 ? 1.f : v < 0 ? -1.f : 0.f;
  d.buildPeakQuads();
  f.buildPeakQuads();

  OptData w;
  w.pDesc = &d;
  cv::Point2f q(static_cast<float>(img.cols / 2.0), static_cast<float>(img.rows / 2.0));
  prepareImage(img, d.sLevel, d.gLevel, w.scaledImg, w.smoothedImg, true, &q);
  computeGradientMaps(w.smoothedImg, w, true);
  Tuning t(d, w);
  t.cx = cvRound(q.x);
  t.cy = cvRound(q.y);

  d.updatePeakRect();
  f.updatePeakRect();
  tuneAngles(t);
  tuneIndication(t);
  tuneCoarseSteps(t);
  tuneCoarseSkip(t);
  tuneScales(t);
  tuneFineSteps(d);
  tuneFineSteps(f);
  tuneFineFactors(img, d, f, w, q);

  d.buildPeakQuads();
  f.buildPeakQuads();
  tuneCoarseStops(d);
  d.compilePeaksVec();
}

bool finalizePeakPatternDesc(const cv::Mat& img, const PeakPatternDescriptorPtr& desc,
                             const std::vector<int>& pruneList) {
  if (!desc) return false;
  PeakPatternDescriptor& d = *desc;
  if (img.empty() || d.pcount < 1) {
    MR_REPORT("!img.empty() && pTemplateDesc->pcount > 0");
    return false;
  }
  if (!MR_CHECK(img.type() == CV_8UC1 && img.dims == 2)) return false;

  // The list refers to the trained peaks: check it against their counts
  // before anything changes.
  std::vector<int> list(pruneList);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (!list.empty()) {
    const PeakPatternDescriptor& src = d.backupDescPtr ? *d.backupDescPtr : d;
    const size_t n = src.peaks.size();
    const size_t m = src.oriDescPtr ? src.oriDescPtr->peaks.size() : d.oriDescPtr ? d.oriDescPtr->peaks.size() : 0;
    if (list.front() < 0 || static_cast<size_t>(list.back()) >= n + m) {
      MR_REPORT("false && \"should never happen\"");
      return false;
    }
  }

  if (!list.empty() || d.backupDescPtr) {
    if (d.backupDescPtr)
      d.restoreBackup();
    else
      d.makeBackup();
  }
  d.clearCompiled();
  if (!d.oriDescPtr) {
    rebuild(d);
    return false;
  }
  PeakPatternDescriptor& f = *d.oriDescPtr;

  const int n = static_cast<int>(d.peaks.size());
  int k = static_cast<int>(list.size()) - 1;
  removeListedPeaks(f, n, list, k);
  removeListedPeaks(d, 0, list, k);
  if (!hasPositiveWeight(f) || !hasPositiveWeight(d)) {
    if (d.backupDescPtr) d.restoreBackup();
    d.pcount = static_cast<int>(d.peaks.size());
    d.wtotal = positiveWeightSum(d.weights);
    if (d.oriDescPtr) {
      d.oriDescPtr->pcount = static_cast<int>(d.oriDescPtr->peaks.size());
      d.oriDescPtr->wtotal = positiveWeightSum(d.oriDescPtr->weights);
    }
    rebuild(d);
    return false;
  }
  d.pruneList = list;
  selfTune(d, img);
  return true;
}
