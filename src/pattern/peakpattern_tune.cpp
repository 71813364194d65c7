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
#include "peakpattern_fields.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const int kAngleCount = 72;   // self scores every 5 degrees from -180
const int kAngleRepeat = 10;  // first scores repeated after them
const int kZeroAngleIndex = kAngleCount / 2;       // the score at angle 0
const int kAngleThresCount = kAngleCount / 2 + 1;  // thresholds by angle distance 0, 5, ..., 180
const int kScaleCount = 21;                        // self scores at 0.50, 0.55, ..., 1.50
const int kUnitScaleIndex = kScaleCount / 2;       // the score at scale 1
const int kScaleThresCount = kScaleCount / 2 + 1;  // thresholds by scale distance 0, 0.05, ..., 0.5

double positiveWeightSum(const std::vector<float>& weights) {
  double s = 0;
  for (float v : weights)
    if (v > 0) s += v;
  return s;
}

bool hasPositiveWeight(const PeakPatternDescriptor& desc) {
  return !desc.peaks.empty() && positiveWeightSum(desc.weights) > 0;
}

// The self-tuning's working state.
struct Tuning {
  Tuning(PeakPatternDescriptor& tunedDesc, OptData& tunedData) : desc(tunedDesc), data(tunedData) {}
  PeakPatternDescriptor& desc;
  OptData& data;
  int cx = 0, cy = 0;  // template centre at the descriptor's scale, whole pixels
  std::vector<double> angleScores;
  std::vector<double> scaleScores;
};

// Agreement of desc's peaks compiled at (angle, scale) on the tuning image,
// hill-climbed from (cx, cy); `climbed` receives the final position.
double selfAgreement(const Tuning& tuning, float angle, float scale, std::vector<double>* values = nullptr,
                     cv::Point2d* climbed = nullptr) {
  const CompiPeaksPtr p = compilePlainPeaks(tuning.desc.cen, angle, scale, tuning.desc.peaks);
  double x = tuning.cx, y = tuning.cy;
  const double s = peakAgreementScore(p, x, y, tuning.data, values);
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
  const double fraction = pos - static_cast<double>(i);
  return scores[i] * (1 - fraction) + scores[i + 1] * fraction;
}

void tuneAngles(Tuning& tuning) {
  PeakPatternDescriptor& desc = tuning.desc;
  std::vector<double> s(kAngleCount);
  forEachParallel(kAngleCount,
                  [&](int i) { s[static_cast<size_t>(i)] = selfAgreement(tuning, -180.f + 5.f * i, 1.f); });
  desc.coarseAngleThres.assign(kAngleThresCount, DBL_MAX);
  tuning.angleScores.clear();
  for (int i = 0; i < kAngleCount; ++i) {
    const int a = -180 + 5 * i;
    tuning.angleScores.push_back(s[static_cast<size_t>(i)]);
    double& entry = desc.coarseAngleThres[static_cast<size_t>(std::abs(a) / 5)];
    entry = std::min(entry, s[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < kAngleRepeat; ++i) tuning.angleScores.push_back(tuning.angleScores[static_cast<size_t>(i)]);
  for (size_t j = 1; j < desc.coarseAngleThres.size(); ++j)
    desc.coarseAngleThres[j] = std::min(desc.coarseAngleThres[j], desc.coarseAngleThres[j - 1]);

  const double x = tuning.angleScores[kZeroAngleIndex], half = x / 2;
  auto scoreAt = [&](float deg) { return interpolateAt(tuning.angleScores, kZeroAngleIndex + deg / 5.0); };
  auto bothAbove = [&](int c) { return scoreAt(-180.f / c) > half && scoreAt(180.f / c) > half; };
  int count;
  if (bothAbove(8)) {
    int k = 0;
    for (int i = 0; i < kAngleCount; ++i)
      if (tuning.angleScores[static_cast<size_t>(i)] > half) ++k;
    count = 1;
    if (k <= kAngleCount / 2) {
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
  desc.setCompiAngleCount(count);

  const double reach = std::ceil(static_cast<double>(desc.compiAngleHalfStep));
  double m = x;
  for (int i = 0; i < kAngleCount; ++i)
    if (std::abs(-180 + 5 * i) <= reach) m = std::min(m, tuning.angleScores[static_cast<size_t>(i)]);
  desc.compiAngleScoreFactor = x > 0 ? static_cast<float>(brakken::clamp(m / x, 0.85, 1.0)) : 0.85f;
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

void tuneIndication(Tuning& tuning) {
  PeakPatternDescriptor& desc = tuning.desc;
  // Start from no indication: a pruning may have removed the self-similarity
  // that an earlier tuning found.
  desc.indicateAngles.clear();
  desc.indicateOffsets.clear();
  desc.indicateWeights.clear();
  desc.indicateWeightQuads.release();
  desc.indicatedCycle = -1.f;
  desc.indicateInOri = false;
  desc.setCompiAngleCount(desc.compiAngleBaseCount);

  const double a = tuning.angleScores[kZeroAngleIndex], b = desc.coarseAngleThres.back();
  double thr = 0.6 * a;
  if (a - b > 0.2 * static_cast<double>(desc.pcount)) thr = std::max((a + b) / 2, 0.6 * a);
  std::vector<int> idx;
  cv::Mat signal(tuning.angleScores, false);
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
  auto fromZero = [&](int i) { return std::abs(idx[static_cast<size_t>(i)] - kZeroAngleIndex); };
  for (int i = 1; i < count; ++i)
    if (fromZero(i) < fromZero(i0)) i0 = i;
  const float dstep = static_cast<float>(kAngleCount) / static_cast<float>(count);
  if (minGap <= dstep && dstep <= maxGap && maxGap - minGap <= 3) {
    for (int multiple = 1; multiple < count; ++multiple)
      desc.indicateAngles.push_back(dstep * static_cast<float>(multiple) * 5.f);
    desc.indicatedCycle = dstep * 5.f;
  } else {
    // Unevenly spaced maxima are no period: they are only indicated.
    for (int i = 0; i < count; ++i)
      if (i != i0)
        desc.indicateAngles.push_back(static_cast<float>((idx[static_cast<size_t>(i)] - kZeroAngleIndex) * 5));
  }
  desc.setCompiAngleCount(desc.compiAngleBaseCount);

  // Per-peak agreement at angle 0 and at each indicated angle.
  const int rows = 1 + static_cast<int>(desc.indicateAngles.size());
  const size_t pc = static_cast<size_t>(desc.pcount);
  std::vector<std::vector<double>> values(static_cast<size_t>(rows));
  std::vector<double> scores(static_cast<size_t>(rows));
  std::vector<cv::Point2d> climbed(static_cast<size_t>(rows));
  forEachParallel(rows, [&](int l) {
    const float angle = l == 0 ? 0.f : desc.indicateAngles[static_cast<size_t>(l - 1)];
    const size_t li = static_cast<size_t>(l);
    scores[li] = selfAgreement(tuning, angle, 1.f, &values[li], &climbed[li]);
    values[li].resize(pc, -2.0);
  });
  int strong = 0;
  for (int l = 0; l < rows; ++l) {
    if (scores[static_cast<size_t>(l)] >= 0.9 * a) ++strong;
    if (l > 0)
      desc.indicateOffsets.emplace_back(static_cast<float>(climbed[static_cast<size_t>(l)].x - desc.cen.x),
                                     static_cast<float>(climbed[static_cast<size_t>(l)].y - desc.cen.y));
  }
  desc.indicateInOri = strong >= 2;

  // Peaks whose agreement varies most across the angles tell them apart.
  std::vector<double> dev(pc, 0.0);
  std::vector<char> part(pc, 0);
  std::vector<double> recorded;
  for (size_t p = 0; p < pc; ++p) {
    const float wt = p < desc.weights.size() ? desc.weights[p] : 0.f;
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
  desc.indicateWeights.assign(pc, 0.f);
  for (size_t p = 0; p < pc; ++p) {
    if (!part[p]) continue;
    const float wt = desc.weights[p];
    desc.indicateWeights[p] =
        span <= 1e-6 ? wt : static_cast<float>(wt * brakken::clamp((dev[p] - lo) / span, 0.0, 1.0));
  }
  if (h > 0.1) desc.indicateInOri = false;
}

void tuneCoarseSteps(Tuning& tuning) {
  PeakPatternDescriptor& desc = tuning.desc;
  const CompiPeaksPtr p = compilePlainPeaks(desc.cen, 0.f, 1.f, desc.peaks);
  // Scores of the 11 x 11 neighbourhood; the inner 9 x 9 is the grid the
  // region grows in, the outer ring scores the cells around it.
  cv::Mat g(11, 11, CV_32F);
  forEachParallel(121, [&](int i) {
    const int r = i / 11, c = i % 11;
    g.at<float>(r, c) = static_cast<float>(coarseRampScore(*p, tuning.cx - 5 + c, tuning.cy - 5 + r, tuning.data));
  });
  cv::Mat inner = g(cv::Rect(1, 1, 9, 9));

  int br = 4, bc = 4;
  float best = 0.f;
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      const float v = inner.at<float>(r, c);
      const bool nearer = std::fabs(tuning.cx - 4 + c - desc.cen.x) <= std::fabs(tuning.cx - 4 + bc - desc.cen.x) &&
                          std::fabs(tuning.cy - 4 + r - desc.cen.y) <= std::fabs(tuning.cy - 4 + br - desc.cen.y);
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
  desc.maxCoarseStepX = std::max(1, c1 - c0 - 3);
  desc.maxCoarseStepY = std::max(1, r1 - r0 - 3);
  desc.coarseVisitNbThres = k <= n / 2 ? best / 4.0 : lowSum / k;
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

void tuneCoarseSkip(Tuning& tuning) {
  PeakPatternDescriptor& desc = tuning.desc;
  cv::Mat& mag = tuning.data.magnitude;
  double mn = 0, mx = 0;
  cv::minMaxLoc(mag, &mn, &mx);

  // Neighbourhood mean magnitude over the coarse step around the centre,
  // clipped to the map (a template narrower than the step reaches past it).
  const float hx = desc.maxCoarseStepX / 2.f, hy = desc.maxCoarseStepY / 2.f;
  const cv::Point tl(cvFloor(desc.cen.x - hx), cvFloor(desc.cen.y - hy));
  const cv::Point br(cvCeil(desc.cen.x + hx), cvCeil(desc.cen.y + hy));
  const cv::Rect box = clipRect(cv::Rect(tl, br), tuning.data.nbMag);
  double lo = 0, hi = 0;
  if (box.width > 0 && box.height > 0) cv::minMaxLoc(tuning.data.nbMag(box), &lo, &hi);
  desc.coarseSkipMagBound = FloatRange(static_cast<float>(std::max(150.0, lo - 1000)), static_cast<float>(hi + 1000));

  // Noise threshold from the triangle threshold of the 8-bit magnitude.
  const double spanMag = mx - mn;
  cv::Mat m8;
  if (spanMag > 0)
    mag.convertTo(m8, CV_8U, 255.0 / spanMag, -mn * 255.0 / spanMag);
  else
    m8 = cv::Mat::zeros(mag.size(), CV_8U);
  const double thr8 = brakken::clamp(getAutoThresValue(m8, 16) - 15, 0.0, 50.0);
  const double back = thr8 * spanMag / 255.0 + mn;
  desc.noiseThreshold = brakken::clamp(static_cast<int>(std::max(std::min(back, 1e9), -1e9)), 150, 1000);
  if (desc.noiseThreshold > 150) cv::threshold(mag, mag, desc.noiseThreshold, 0, cv::THRESH_TOZERO);

  // Dilation size at which the centre sees strong edges.
  double r2 = DBL_MAX;
  for (const cv::Vec4f& p : desc.peaks) {
    const double dx = p[0] - desc.cen.x, dy = p[1] - desc.cen.y;
    r2 = std::min(r2, dx * dx + dy * dy);
  }
  const double r = desc.peaks.empty() ? 0 : std::sqrt(r2);
  // Capped at the size a stored form may hold (twice the diagonal, plus
  // one): a centre or peak far off the template cannot ask for an element
  // beyond it.
  int k = std::min(2 * static_cast<int>(std::ceil(std::min(r, 1e6))) + 1,
                   peakfields::maxCoarseSkipKSize(desc.w, desc.h));
  const cv::Point pc(std::min(std::max(cvRound(desc.cen.x), 0), std::max(mag.cols - 1, 0)),
                     std::min(std::max(cvRound(desc.cen.y), 0), std::max(mag.rows - 1, 0)));
  desc.coarseSkipMagKSize = 0;
  const int limit = std::min(desc.w, desc.h);
  do {
    const double v = ellipticMaxAt(mag, pc, k);
    if (v > 1000 || desc.coarseSkipMagKSize == 0) {
      desc.coarseSkipMagKSize = k;
      desc.coarseSkipNbMagLowerBound = std::min(v / 2, 1000.0);
    }
    k += 2;
  } while (desc.coarseSkipNbMagLowerBound < 1000 && k <= limit);
}

void tuneScales(Tuning& tuning) {
  PeakPatternDescriptor& desc = tuning.desc;
  std::vector<double> s(kScaleCount);
  forEachParallel(kScaleCount, [&](int i) {
    s[static_cast<size_t>(i)] = selfAgreement(tuning, 0.f, static_cast<float>(1 + (-50 + 5 * i) / 100.0));
  });
  desc.coarseScaleThres.assign(kScaleThresCount, DBL_MAX);
  tuning.scaleScores = s;
  for (int i = 0; i < kScaleCount; ++i) {
    double& entry = desc.coarseScaleThres[static_cast<size_t>(std::abs(-50 + 5 * i) / 5)];
    entry = std::min(entry, s[static_cast<size_t>(i)] * desc.compiAngleScoreFactor);
  }
  for (size_t j = 1; j < desc.coarseScaleThres.size(); ++j)
    desc.coarseScaleThres[j] = std::min(desc.coarseScaleThres[j], desc.coarseScaleThres[j - 1]);

  const double x = tuning.scaleScores[kUnitScaleIndex], half = x / 2;
  auto scoreAt = [&](int percent) { return interpolateAt(tuning.scaleScores, kUnitScaleIndex + percent / 5.0); };
  auto bothAbove = [&](int c) {
    const int p = 100 / (c - 1);
    return scoreAt(-p) > half && scoreAt(p) > half;
  };
  desc.setCompiScaleCount(bothAbove(5) ? 5 : bothAbove(7) ? 7 : bothAbove(9) ? 9 : 11);

  double m = x;
  for (int i = 0; i < kScaleCount; ++i)
    if (static_cast<float>(std::abs(-50 + 5 * i) / 100.0) <= desc.compiScaleHalfStep)
      m = std::min(m, tuning.scaleScores[static_cast<size_t>(i)]);
  desc.compiScaleScoreFactor = x > 0 ? static_cast<float>(brakken::clamp(m / x, 0.85, 1.0)) : 0.85f;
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

void tuneFineFactors(const cv::Mat& img, PeakPatternDescriptor& desc, PeakPatternDescriptor& ori, OptData& data,
                     const cv::Point2f& q) {
  OptData oriData;
  cv::Point2f c = ori.cen;
  prepareImage(img, 1.0, ori.gLevel, oriData.scaledImg, oriData.smoothedImg, true, &c);
  computeGradientMaps(oriData.smoothedImg, oriData, false);
  oriData.pDesc = &ori;
  const PointPositiveCosine sampler(150.0);
  float c0 = 0.f;
  const double e = ori.wtotal > 0
                       ? scorePositiveCosineCounted(c.x, c.y, 0, 1, oriData, sampler, CountingScorer(0.85, &c0)) /
                             ori.wtotal
                       : 0.0;

  double lowest = 0.85 * e, cmin = desc.wtotal;
  data.pDesc = &desc;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      float counted = 0.f;
      const double s =
          scorePositiveCosineCounted(q.x + dx, q.y + dy, 0, 1, data, sampler, CountingScorer(0.85, &counted));
      if (desc.wtotal > 0) lowest = std::min(lowest, s / desc.wtotal);
      cmin = std::min(cmin, static_cast<double>(counted));
    }
  desc.fineThresFactor = e > 0 ? brakken::clamp(lowest / e, 0.5, 0.85) : 0.5;
  desc.coverageFactor = desc.wtotal > 0 ? brakken::clamp(cmin / desc.wtotal, 0.5, 0.85) : 0.5;
  ori.coverageFactor = ori.wtotal > 0 ? brakken::clamp(c0 / ori.wtotal, 0.5, 1.0) : 0.5;
}

// Quads and grid of a descriptor left behind by a failed finalisation.
void rebuild(PeakPatternDescriptor& desc) {
  // Coarse weights follow the peaks they were tuned for: after a restore
  // they may still be sized for a pruned list.
  if (!desc.coarseWeights.empty() && desc.coarseWeights.size() != desc.weights.size()) {
    desc.coarseWeights.resize(desc.weights.size());
    for (size_t i = 0; i < desc.weights.size(); ++i)
      desc.coarseWeights[i] = desc.weights[i] > 0 ? 1.f : desc.weights[i] < 0 ? -1.f : 0.f;
  }
  desc.buildPeakQuads();
  if (desc.oriDescPtr) desc.oriDescPtr->buildPeakQuads();
  tuneCoarseStops(desc);  // the stop levels follow the peaks left behind
  desc.compilePeaksVec();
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

void selfTune(PeakPatternDescriptor& desc, const cv::Mat& img) {
  if (!(desc.oriDescPtr && !img.empty())) {
    MR_REPORT("pTemplateDesc && pTemplateDesc->oriDescPtr && !img.empty()");
    return;
  }
  PeakPatternDescriptor& ori = *desc.oriDescPtr;

  // Counts, quads and coarse weights first: the kernels read them.
  desc.coarseWeights.assign(desc.weights.begin(),
                            desc.weights.begin() + std::min(desc.weights.size(), desc.peaks.size()));
  for (float& v : desc.coarseWeights) v = v > 0 ? 1.f : v < 0 ? -1.f : 0.f;
  desc.buildPeakQuads();
  ori.buildPeakQuads();

  OptData data;
  data.pDesc = &desc;
  cv::Point2f q(static_cast<float>(img.cols / 2.0), static_cast<float>(img.rows / 2.0));
  prepareImage(img, desc.sLevel, desc.gLevel, data.scaledImg, data.smoothedImg, true, &q);
  computeGradientMaps(data.smoothedImg, data, true);
  Tuning tuning(desc, data);
  tuning.cx = cvRound(q.x);
  tuning.cy = cvRound(q.y);

  desc.updatePeakRect();
  ori.updatePeakRect();
  tuneAngles(tuning);
  tuneIndication(tuning);
  tuneCoarseSteps(tuning);
  tuneCoarseSkip(tuning);
  tuneScales(tuning);
  tuneFineSteps(desc);
  tuneFineSteps(ori);
  tuneFineFactors(img, desc, ori, data, q);

  desc.buildPeakQuads();
  ori.buildPeakQuads();
  tuneCoarseStops(desc);
  desc.compilePeaksVec();
  tuneSelfTurns(ori, img);
}

bool finalizePeakPatternDesc(const cv::Mat& img, const PeakPatternDescriptorPtr& descPtr,
                             const std::vector<int>& pruneList) {
  if (!descPtr) return false;
  PeakPatternDescriptor& desc = *descPtr;
  if (img.empty() || desc.pcount < 1) {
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
    const PeakPatternDescriptor& src = desc.backupDescPtr ? *desc.backupDescPtr : desc;
    const size_t n = src.peaks.size();
    const size_t m =
        src.oriDescPtr ? src.oriDescPtr->peaks.size() : desc.oriDescPtr ? desc.oriDescPtr->peaks.size() : 0;
    if (list.front() < 0 || static_cast<size_t>(list.back()) >= n + m) {
      MR_REPORT("false && \"should never happen\"");
      return false;
    }
  }

  if (!list.empty() || desc.backupDescPtr) {
    if (desc.backupDescPtr)
      desc.restoreBackup();
    else
      desc.makeBackup();
  }
  desc.clearCompiled();
  if (!desc.oriDescPtr) {
    rebuild(desc);
    return false;
  }
  PeakPatternDescriptor& ori = *desc.oriDescPtr;

  const int n = static_cast<int>(desc.peaks.size());
  int k = static_cast<int>(list.size()) - 1;
  removeListedPeaks(ori, n, list, k);
  removeListedPeaks(desc, 0, list, k);
  if (!hasPositiveWeight(ori) || !hasPositiveWeight(desc)) {
    if (desc.backupDescPtr) desc.restoreBackup();
    desc.pcount = static_cast<int>(desc.peaks.size());
    desc.wtotal = positiveWeightSum(desc.weights);
    if (desc.oriDescPtr) {
      desc.oriDescPtr->pcount = static_cast<int>(desc.oriDescPtr->peaks.size());
      desc.oriDescPtr->wtotal = positiveWeightSum(desc.oriDescPtr->weights);
    }
    rebuild(desc);
    return false;
  }
  desc.pruneList = list;
  selfTune(desc, img);
  return true;
}
