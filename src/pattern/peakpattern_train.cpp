// Template training: noise estimate, choice of the full-resolution smoothing
// level by key-peak scores, and two bisections over the scale that find the
// smallest search scale at which the template still matches itself.
#include "mrcore.h"

#include "peaktrain.h"

#include "brakkenmodule.h"
#include "geomhelpers.h"
#include "indexsort.h"
#include "mrparallel.h"
#include "peakpattern_optdata.h"
#include "peakpattern_score.h"
#include "peaktransform.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// Least normalised self score, as a share of the positive weight total, for both searches;
// tryScaleLevel raises it for very small scales.
const double kSelfMatch = 0.85;                           // a level matches itself from here on
// Cosine of about 26.6 degrees; fitToLevel sorts peaks into agreeing and disagreeing by it.
const double kAgreeCos = 0.8944271909999159;              // 2 / sqrt(5)
const float kScoreFloor = 1.1920929e-7f;                  // score entries below take no part
const int kKeyPeakFlags = 0xFF03;                         // adaptive, selection, all scores

// Negative weights are left out, so the sum can serve as the divisor that normalises a score.
double positiveWeightSum(const std::vector<float>& w) {
  double s = 0;
  for (float v : w)
    if (v > 0) s += v;
  return s;
}

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// State shared by the steps of one training run.
class Trainer {
 public:
  // Image and mask are held by reference and pointer, not copied, so both must outlive the
  // trainer.
  Trainer(const cv::Mat& img, const cv::Mat* mask, float detail)
      : img_(img), mask_(mask), detail_(detail) {
    centre_ = cv::Point2f(static_cast<float>(img.cols / 2.0), static_cast<float>(img.rows / 2.0));
  }

  PeakPatternDescriptorPtr run();

 private:
  TrainLevel buildLevel(double x, int g, int k, float t) const;
  bool tryScaleLevel(double x);
  bool tryRefineLevel(double x);
  void fitToLevel(PeakPatternDescriptor& d, OptData& w, double x, const cv::Point2f& c) const;
  void attachTemplate(PeakPatternDescriptor& d, const TrainLevel& l) const;

  const cv::Mat& img_;
  const cv::Mat* mask_;  // null when no mask is in use
  float detail_;
  cv::Point2f centre_;
  // Scale search state.
  int g0_ = 0;
  // Copying a TrainLevel copies its shared pointers: the copy works on the same descriptor and
  // data.
  TrainLevel full_;  // the chosen full-resolution level F
  double smallBound_ = 0.2;
  TrainLevel best_;  // K
  // Scale, and below it the centre, of the last level that passed the second search; the peaks are
  // moved there only afterwards, by fitToLevel.
  double accepted_ = 0;
  cv::Point2f acceptedCentre_;
};

// Extracts fresh key peaks at scale x with smoothing g. A negative t means the caller's detail
// level, any other t replaces it. An empty smoothed image leaves a level without peaks and with a
// weight total of 0, which selfScore then rates 0.
TrainLevel Trainer::buildLevel(double x, int g, int k, float t) const {
  TrainLevel l;
  l.desc = std::make_shared<PeakPatternDescriptor>();
  PeakPatternDescriptor& d = *l.desc;
  d.cen = centre_;
  l.data = prepareTrainingLevel(img_, mask_, x, g, &d.cen);
  const OptData& w = *l.data;
  d.sLevel = x;
  d.gLevel = g;
  d.w = w.smoothedImg.cols;
  d.h = w.smoothedImg.rows;
  const float detail = t >= 0 ? t : detail_;
  if (!w.smoothedImg.empty())
    l.keyPeakInfo = extractKeyPeaks(w.smoothedImg, 0, detail, k, kKeyPeakFlags, &d.peaks, &d.weights,
                                    w.trainMask.empty() ? nullptr : &w.trainMask);
  // The kernels read the quads: build them with the counts.
  d.buildPeakQuads();
  d.wtotal = positiveWeightSum(d.weights);
  return l;
}

// A level passes when its peaks match its own image and also, enlarged by 1 / x, the
// full-resolution one. It reads full_ with its gradient maps, so run() must have set both before.
bool Trainer::tryScaleLevel(double x) {
  TrainLevel l = buildLevel(x, roundEven(g0_ * x), 64, -1.f);
  computeGradientMaps(l.data->smoothedImg, *l.data, false);
  const PeakPatternDescriptor& d = *l.desc;
  bool passed = selfScore(d, *l.data, d.cen.x, d.cen.y, 0, 1) >= kSelfMatch;
  if (passed) {
    const PeakPatternDescriptor& f = *full_.desc;
    const double e = selfScore(d, *full_.data, f.cen.x, f.cen.y, 0, 1.0 / x);
    // Below smallBound_ the demand rises from 0.85 up to 0.9: with a bound of 0.2, x = 0.195 asks
    // for about 0.872, and x = 0.1 would give 1.7 and is capped at 0.9.
    const double limit = x < smallBound_ ? std::min(kSelfMatch * smallBound_ / x, 0.9) : kSelfMatch;
    passed = e >= limit;
  }
  // The first level tried is stored even if it fails, so that a search without any pass still
  // leaves a descriptor; each later pass replaces it.
  if (passed || !best_.desc) best_ = l;
  return passed;
}

// Extracts no peaks: the ones found by the first search are scored on a smaller image. After a
// pass best_.data belongs to scale x while best_.desc still has its old scale, until fitToLevel
// brings them together.
bool Trainer::tryRefineLevel(double x) {
  cv::Point2f c = centre_;
  // The working set carries the training mask like every other level, so
  // that the accepted level's template keeps it.
  OptDataPtr w = prepareTrainingLevel(img_, mask_, x, roundEven(g0_ * x), &c);
  computeGradientMaps(w->smoothedImg, *w, false);
  const PeakPatternDescriptor& k = *best_.desc;
  // The peaks are in the coordinates of k.sLevel, so only the ratio counts: from 0.5 down to 0.25
  // they are scored at scale 0.5.
  if (selfScore(k, *w, c.x, c.y, 0, x / k.sLevel) < kSelfMatch) return false;
  accepted_ = x;
  acceptedCentre_ = c;
  best_.data = w;
  return true;
}

// Moves the peaks to scale x if they are not there yet, then drops those that contradict the image
// of that level: positive peaks that disagree with it and negative ones that agree.
void Trainer::fitToLevel(PeakPatternDescriptor& d, OptData& w, double x, const cv::Point2f& c) const {
  if (std::fabs(x - d.sLevel) > 2.220446049250313e-16) {
    std::vector<cv::Vec4f> moved;
    peakSetTransform(d.peaks, &moved, d.cen, c.x, c.y, 0.f, static_cast<float>(x / d.sLevel));
    d.peaks.swap(moved);
    d.sLevel = x;
    // Same formula as in tryRefineLevel, so the recorded smoothing is the one w was prepared with.
    d.gLevel = roundEven(g0_ * x);
    d.w = w.smoothedImg.cols;
    d.h = w.smoothedImg.rows;
    d.cen = c;
  }
  d.buildPeakQuads();
  const CompiPeaksPtr p = compilePlainPeaks(d.cen, 0.f, 1.f, d.peaks);
  w.pDesc = &d;
  // -2 lies below every cosine: a peak left without a value counts as disagreeing, so it is
  // dropped if its weight is positive and kept if negative.
  std::vector<double> values(d.peaks.size(), -2.0);
  // The scoring takes the position by reference and may climb away from it; copies keep c as it
  // is.
  double px = c.x, py = c.y;
  peakAgreementScore(p, px, py, w, &values);
  values.resize(d.peaks.size(), -2.0);
  // Backwards, so that an erase does not shift the entries still to be visited.
  for (size_t i = d.peaks.size(); i-- > 0;) {
    const float wt = i < d.weights.size() ? d.weights[i] : 0.f;
    // At a value of 0.8 a peak of weight 1 goes and one of weight -1 stays; at 0.95 it is the
    // other way round. Weight 0 is kept.
    const bool drop = (wt < 0 && values[i] > kAgreeCos) || (wt > 0 && values[i] < kAgreeCos);
    if (!drop) continue;
    d.peaks.erase(d.peaks.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < d.weights.size()) d.weights.erase(d.weights.begin() + static_cast<std::ptrdiff_t>(i));
  }
  d.buildPeakQuads();
  d.wtotal = positiveWeightSum(d.weights);
}

// Runs after fitToLevel, since the image size is compared with the descriptor's final w and h; a
// mismatch is only reported.
void Trainer::attachTemplate(PeakPatternDescriptor& d, const TrainLevel& l) const {
  const OptData& w = *l.data;
  d.tempImg = w.scaledImg.clone();
  if (d.tempImg.size() != cv::Size(d.w, d.h)) MR_REPORT("pDesc->tempImg.size() == Size(pDesc->w, pDesc->h)");
  if (w.trainMask.empty()) return;
  // At scale 1 the training mask shares the caller's pixels, so the descriptor needs its own copy.
  d.tempMask = w.trainMask.clone();
  if (d.tempImg.size() != d.tempMask.size()) MR_REPORT("pDesc->tempImg.size() == pDesc->tempMask.size()");
  const double pixels = static_cast<double>(d.tempMask.total());
  // Share of pixels masked out: 75 non-zero pixels of 100 give 0.25.
  d.maskRatio = pixels > 0 ? static_cast<float>((pixels - cv::countNonZero(d.tempMask)) / pixels) : 0.f;
  if (!(d.maskRatio > 0 && d.maskRatio < 1)) MR_REPORT("pDesc->maskRatio > 0 && pDesc->maskRatio < 1");
}

// Returns an empty pointer whenever no usable peaks or no positive weight remain. The
// full-resolution level must be settled first, because both scale searches derive their smoothing
// and bounds from it.
PeakPatternDescriptorPtr Trainer::run() {
  const int cols = img_.cols, rows = img_.rows;

  // Noise: mean absolute difference to the median-filtered template.
  cv::Mat med, diff;
  cv::medianBlur(img_, med, std::min(cols, rows) > 31 ? 5 : 3);
  cv::absdiff(med, img_, diff);
  const double noise = mask_ ? cv::mean(diff, *mask_)[0] : cv::mean(diff)[0];

  // Base level: full resolution, no smoothing, full detail. Without a valid
  // key peak there is nothing to train on (and no spacing to derive).
  const TrainLevel base = buildLevel(1, 0, 0, 1.f);
  const KeyPeakInfo& bk = base.keyPeakInfo;
  if (bk.validKeyPeakCount <= 0 || bk.keyPeakCount <= 0) return {};
  // Area per key peak: a 100 x 80 rectangle with 20 key peaks gives 400, hence a spacing of 20.
  const double area = static_cast<double>(bk.rect.size.width) * static_cast<double>(bk.rect.size.height) /
                      bk.keyPeakCount;
  const double spacing = std::sqrt(std::max(0.0, area));
  const double ratio = bk.peakCount > 0 ? bk.keyPeakCount * static_cast<double>(bk.sampleStep) / bk.peakCount : 0;

  // Smoothing range.
  int hi = std::min(10, roundEven(spacing));
  if (ratio > 0.95)
    hi = std::min(hi, 0);
  else if (ratio > 0.45 && noise < 3)
    hi = std::min(hi, 4);
  int lo = 0;
  // Noisy templates skip the weakest smoothing; the min keeps lo from passing hi, so at least one
  // candidate remains.
  if (noise > 5) lo = std::min(2, hi);

  // Candidate levels at full resolution, built side by side.
  std::vector<TrainLevel> cands(static_cast<size_t>(std::max(0, hi - lo + 1)));
  if (!cands.empty())
    mrpar::parallelFor(cv::Range(0, static_cast<int>(cands.size())),
                       cv::ParallelLoopBodyLambdaWrapper([&](const cv::Range& r) {
                         // Each index writes only its own slot and buildLevel changes no member,
                         // so the loop needs no lock.
                         for (int i = r.start; i < r.end; ++i)
                           cands[static_cast<size_t>(i)] = buildLevel(1, lo + i, 0, -1.f);
                       }));
  // Pointers into cands, which must not be resized from here on.
  std::vector<const TrainLevel*> kept;
  for (const TrainLevel& c : cands)
    if (c.keyPeakInfo.validKeyPeakCount > 0) kept.push_back(&c);

  // Full-resolution level: the best-scored candidate.
  std::vector<std::vector<float>> scores;
  for (const TrainLevel* c : kept) scores.push_back(c->keyPeakInfo.scores);
  const int pick = pickBestScoredLevel(scores, bk.scores.size());
  const TrainLevel* chosen = pick >= 0 ? kept[static_cast<size_t>(pick)] : nullptr;
  if (!chosen || chosen->desc->peaks.empty() || !(chosen->desc->wtotal > 0)) return {};
  full_ = *chosen;
  g0_ = full_.desc->gLevel;
  computeGradientMaps(full_.data->smoothedImg, *full_.data, false);

  // Scale bounds.
  const double inf = std::numeric_limits<double>::infinity();
  const double invG0 = g0_ > 0 ? 1.0 / g0_ : inf;
  const double t0 = noise > 5 ? invG0 : 1.0;
  // Start of the search: full scale, or for a noisy template the scale where the smoothing shrinks
  // to 1. With g0_ = 4 that is 0.25, unless the 64-pixel bound lies higher.
  const double s0 = brakken::clamp(t0, std::min(64.0 / cols, 64.0 / rows), 1.0);
  const double invArea = area > 0 ? 1.0 / area : inf;
  // Lower end, where the shorter side still has 16 pixels: 640 x 320 gives max(0.025, 0.05) =
  // 0.05.
  const double s1 = brakken::clamp(std::max(16.0 / cols, 16.0 / rows), invArea, 1.0);
  // One pixel of the longer side, as a scale: 640 gives about 0.0016.
  const double e = brakken::clamp(std::min(1.0 / cols, 1.0 / rows), 0.001, 0.1);
  smallBound_ = std::min(0.2, g0_ > 0 ? invG0 : 1.0);
  auto stop = [e](const double& step, const double&) { return scaleStop(step, e); };

  // First search: the smallest level whose own key peaks match it and the
  // full-resolution template.
  bisectSearch(s0, s1, [this](const double& x) { return tryScaleLevel(x); }, stop);
  if (!best_.desc) return {};
  PeakPatternDescriptor& u = *best_.desc;
  const double v = u.sLevel;

  // Second search: the same peaks at still smaller scales.
  if (v > s1 + 2 * e && v * g0_ >= 1) {
    accepted_ = v;
    bisectSearch(v, s1, [this](const double& x) { return tryRefineLevel(x); }, stop);
    if (accepted_ != v) fitToLevel(u, *best_.data, accepted_, acceptedCentre_);
  } else {
    // The scale is unchanged here, so this only prunes the peaks.
    fitToLevel(u, *best_.data, v, u.cen);
  }
  // The pruning may have taken the last positive peak.
  if (u.peaks.empty() || !(positiveWeightSum(u.weights) > 0)) return {};

  u.detailLevel = detail_;
  u.oriDescPtr = full_.desc;
  attachTemplate(u, best_);
  attachTemplate(*full_.desc, full_);
  u.drawInterval = meanPeakSpacing(u);
  full_.desc->drawInterval = meanPeakSpacing(*full_.desc);
  // Release the working sets' references to the descriptors.
  best_.data->pDesc = nullptr;
  full_.data->pDesc = nullptr;
  return best_.desc;
}

}  // namespace

// The centre is passed through prepareImage, so the caller gets it back in the coordinates of the
// prepared level.
OptDataPtr prepareTrainingLevel(const cv::Mat& img, const cv::Mat* mask, double x, int g, cv::Point2f* centre) {
  auto w = std::make_shared<OptData>();
  prepareImage(img, x, g, w->scaledImg, w->smoothedImg, true, centre);
  if (mask && !mask->empty() && !w->smoothedImg.empty()) {
    if (x != 1.0)
      cv::resize(*mask, w->trainMask, w->smoothedImg.size(), 0, 0, cv::INTER_NEAREST);
    else
      w->trainMask = *mask;
  }
  return w;
}

// Leaves w pointing at d without owning it, so one working set must not be scored for two
// descriptors at the same time.
double selfScore(const PeakPatternDescriptor& d, OptData& w, double x, double y, double angle, double scale) {
  w.pDesc = &d;
  if (!(d.wtotal > 0)) return 0;
  return scorePositiveCosine(x, y, angle, scale, w, PointPositiveCosine(150.0)) / d.wtotal;
}

// Half the summed distance between successive peaks, over the peak count. A distance outside half
// to twice the one before is taken as a jump and left out. Since prev still takes the jump, the
// next normal step drops out too: 4, 4, 20, 4 sums to 8, and over 5 peaks gives 0.8.
double meanPeakSpacing(const PeakPatternDescriptor& d) {
  const size_t n = d.peaks.size();
  if (n == 0) return 0;
  double sum = 0, prev = 0;
  for (size_t i = 1; i < n; ++i) {
    const double b = getDistance(d.peaks[i - 1][0], d.peaks[i - 1][1], d.peaks[i][0], d.peaks[i][1]);
    if (i == 1 || prev == 0 || (b >= prev / 2 && b <= prev * 2)) sum += b;
    prev = b;
  }
  return sum / static_cast<double>(n) / 2;
}

// Divides each entry by its largest value over the candidates and sums the squares: {4, 8} and {2,
// 10} give 1.64 and 1.25, so the first wins. Returns -1 when no sum is above 0.
int pickBestScoredLevel(const std::vector<std::vector<float>>& scores, size_t n) {
  // Largest value of each entry over the candidates (0 when none is larger).
  std::vector<double> maxj(n, 0.0);
  for (const std::vector<float>& c : scores)
    for (size_t j = 0; j < n && j < c.size(); ++j)
      if (c[j] > maxj[j]) maxj[j] = c[j];
  int chosen = -1;
  float best = 0.f;
  for (size_t i = 0; i < scores.size(); ++i) {
    double sum = 0;
    for (size_t j = 0; j < n && j < scores[i].size(); ++j) {
      // Also keeps the division below from dividing by 0.
      if (maxj[j] < kScoreFloor) continue;
      // A -inf component (the length score of a degenerate level) would
      // square to +inf and win: such entries count as 0.
      const double v = scores[i][j] / maxj[j];
      if (std::isfinite(v)) sum += v * v;
    }
    // Strictly greater, so a tie stays with the earlier candidate, which in run() is the less
    // smoothed one.
    if (static_cast<float>(sum) > best) {
      best = static_cast<float>(sum);
      chosen = static_cast<int>(i);
    }
  }
  return chosen;
}

// The sign is ignored, so a search running towards smaller scales may pass a negative step.
bool scaleStop(double halfWidth, double tolerance) { return std::fabs(halfWidth) <= tolerance; }

PeakPatternDescriptorPtr createPeakPatternDesc(const cv::Mat& img, float detailLevel, const cv::Mat* mask) {
  if (!MR_CHECK(img.cols > 5 && img.rows > 5)) {
    // A side of exactly 5 pixels fails the check above but is still trained; only smaller ones are
    // refused.
    if (img.cols < 5 || img.rows < 5) return {};
  }
  if (!MR_CHECK(img.type() == CV_8UC1 && img.dims == 2)) return {};
  const bool useMask = mask && !mask->empty();
  if (useMask) {
    if (mask->size() != img.size()) {
      MR_REPORT("mask.size() == img.size()");
      return {};
    }
    if (!MR_CHECK(mask->type() == CV_8UC1)) return {};
  }
  if (!std::isfinite(detailLevel)) {
    MR_REPORT("std::isfinite(detailLevel)");
    return {};
  }
  Trainer trainer(img, useMask ? mask : nullptr, detailLevel);
  return trainer.run();
}

// With an empty prune list and a fresh descriptor the finalisation makes no backup and goes on to
// the self-tuning; if it fails, the trained descriptor is discarded.
PeakPatternDescriptorPtr trainPeakPatternDesc(const cv::Mat& img, float detailLevel, const cv::Mat* mask) {
  PeakPatternDescriptorPtr desc = createPeakPatternDesc(img, detailLevel, mask);
  if (!desc) return nullptr;
  const std::vector<int> emptyList;
  if (!finalizePeakPatternDesc(img, desc, emptyList)) return nullptr;
  return desc;
}
