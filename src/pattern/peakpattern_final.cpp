// Full-resolution refinement of the edge-peak search: crops and working
// sets, refinement boxes, the discrete pre-search, BOBYQA and the turn check.
#include "mrcore.h"

#include "peakpattern_final.h"

#include "geomangle.h"
#include "geomhelpers.h"
#include "peakpattern_score.h"
#include "peakpattern_stages.h"

#include <nlopt.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <iostream>

namespace {

double clampTo(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

bool isFinitePose(const std::vector<double>& x) {
  if (x.size() != 4) return false;
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

// Raises a lower angle bound below the range to angleMin, and lowers an
// upper one above it to angleMax, unless the wrapped value lies inside.
void clampAngleBounds(double& lo, double& hi, const PeakPatternParamPack& pack) {
  auto inside = [&](double a) { return a >= pack.angleMin && a <= pack.angleMax; };
  if (lo < pack.angleMin && !inside(wrapAngle180(static_cast<float>(lo)))) lo = pack.angleMin;
  if (hi > pack.angleMax && !inside(wrapAngle180(static_cast<float>(hi)))) hi = pack.angleMax;
}

// True when the searched angles are less than a whole turn, within
// [-180, 180]: wrapped angles compare with the range directly.
bool partialAngleRange(const PeakPatternParamPack& pack) {
  return pack.angleMax - pack.angleMin < 360 && pack.angleMin >= -180 && pack.angleMax <= 180;
}

// Brings a pose outside the searched range to its nearest bound.
void clampPoseToRange(std::vector<double>& x, const PeakPatternParamPack& pack) {
  if (partialAngleRange(pack) && pack.angleMin <= pack.angleMax) x[2] = clampTo(x[2], pack.angleMin, pack.angleMax);
  if (pack.scaleMin <= pack.scaleMax) x[3] = clampTo(x[3], pack.scaleMin, pack.scaleMax);
}

// Moves the side [lo, hi] of a refinement box into [mn, mx], keeping its
// width where the range allows: the optimiser's first steps scale with the
// narrowest side, and a side cut to a sliver would hold it near its start.
void shiftInto(double& lo, double& hi, double mn, double mx) {
  if (hi - lo >= mx - mn) {
    lo = mn;
    hi = mx;
  } else if (lo < mn) {
    hi += mn - lo;
    lo = mn;
  } else if (hi > mx) {
    lo -= hi - mx;
    hi = mx;
  }
}

// Brings a refinement box into the searched range.
void clampBoxToRange(std::vector<double>& lower, std::vector<double>& upper, const PeakPatternParamPack& pack) {
  if (partialAngleRange(pack) && pack.angleMin <= pack.angleMax)
    shiftInto(lower[2], upper[2], pack.angleMin, pack.angleMax);
  if (pack.scaleMin <= pack.scaleMax) shiftInto(lower[3], upper[3], pack.scaleMin, pack.scaleMax);
}

// Distance of the farthest peak from the template centre.
double peakRadius(const PeakPatternDescriptor& d) {
  double r = 0;
  for (const cv::Vec4f& p : d.peaks) r = std::max(r, static_cast<double>(std::hypot(p[0] - d.cen.x, p[1] - d.cen.y)));
  return r;
}

// Re-centred boxes a refinement may walk through towards an optimum beyond
// its first box.
constexpr int kBoxWalks = 8;

// Values of one refinement.
struct RefineValues {
  bool lowNibbleSmall, preSearch, sameLevel, angleFixed, scaleFixed;
  double angleTol, scaleTol;
};

RefineValues refineValues(const PeakPatternDescriptor& ori, const PeakPatternDescriptor& desc,
                          const PeakPatternParamPack& pack) {
  RefineValues v;
  v.lowNibbleSmall = (pack.accuracyCode & 15) <= 2;
  v.preSearch = (pack.accuracyCode & 240) >= 32;
  v.sameLevel = desc.sLevel == ori.sLevel && !desc.indicateInOri;
  v.angleFixed = pack.angleMin == pack.angleMax;
  v.scaleFixed = pack.scaleMin == pack.scaleMax;
  const double side = std::max(desc.w, desc.h);
  v.angleTol = radToDeg(static_cast<float>(std::atan2(0.001, side)));
  v.scaleTol = 0.001 / side;
  return v;
}

// Drops the fixed angle and scale from a pose-sized vector, as the
// refinement's objective leaves them out.
void reduceToFree(std::vector<double>& vec, const RefineValues& rv) {
  if (rv.angleFixed && rv.scaleFixed)
    vec.resize(2);
  else if (rv.angleFixed)
    vec.erase(vec.begin() + 2);
  else if (rv.scaleFixed)
    vec.resize(3);
}

// True when the free variables v lie on a side of the box [lower, upper]
// that is not a bound of the searched range.
bool onOpenSide(const std::vector<double>& v, const std::vector<double>& lower, const std::vector<double>& upper,
                const PeakPatternParamPack& pack, const RefineValues& rv) {
  const int angleAt = rv.angleFixed ? -1 : 2;
  const int scaleAt = rv.scaleFixed ? -1 : (rv.angleFixed ? 2 : 3);
  for (size_t k = 0; k < v.size(); ++k) {
    const double eps = 1e-3 * (upper[k] - lower[k]);
    if (!(eps > 0)) continue;
    double mn = -DBL_MAX, mx = DBL_MAX;
    if (static_cast<int>(k) == angleAt && partialAngleRange(pack)) {
      mn = pack.angleMin;
      mx = pack.angleMax;
    } else if (static_cast<int>(k) == scaleAt) {
      mn = pack.scaleMin;
      mx = pack.scaleMax;
    }
    if ((v[k] <= lower[k] + eps && lower[k] > mn + eps) || (v[k] >= upper[k] - eps && upper[k] < mx - eps))
      return true;
  }
  return false;
}

// The box around a pose found by the pre-search (or a checked turn):
// re-centred on it, within the searched range.
void recentredBox(const FineResult& pose, const PeakPatternDescriptor& ori, const PeakPatternParamPack& pack,
                  std::vector<double>& lower, std::vector<double>& upper) {
  lower = {pose.x[0] - 2, pose.x[1] - 2, pose.x[2] - ori.fineAStep, pose.x[3] - ori.fineSStep};
  upper = {pose.x[0] + 2, pose.x[1] + 2, pose.x[2] + ori.fineAStep, pose.x[3] + ori.fineSStep};
  clampBoxToRange(lower, upper, pack);
}

// How far beyond each bound of a partial angle range the instance of a pose
// may lie: a pose within a search-level angle step of a bound may have been
// stopped there (its search box cut by the bound), its instance up to the
// coarse set's reach beyond.
struct BoundCuts {
  double low = 0, high = 0;
  bool any() const { return low > 0 || high > 0; }
};

BoundCuts boundCuts(const std::vector<double>& x, const PeakPatternDescriptor& desc,
                    const PeakPatternParamPack& pack) {
  BoundCuts c;
  if (!partialAngleRange(pack) || !(pack.angleMin < pack.angleMax)) return c;
  const double reach = desc.compiAngleHalfStep + desc.fineAStep;
  if (x[2] - desc.fineAStep < pack.angleMin) c.low = reach;
  if (x[2] + desc.fineAStep > pack.angleMax) c.high = reach;
  return c;
}

void searchPose(const std::vector<double>& lower, const std::vector<double>& upper, const OptData& data,
                FineResult& pose, bool bias) {
  if (bias)
    searchPoseBiased(lower, upper, data, pose);
  else
    searchPoseGrid(lower, upper, data, pose);
}

// The discrete pre-search of a refinement; updates pose and the box.
void preSearch(OptData& data, FineResult& pose, const PeakPatternDescriptor& ori, const PeakPatternDescriptor& desc,
               const PeakPatternParamPack& pack, std::vector<double>& lower, std::vector<double>& upper) {
  FineResult start = pose;
  pose.score = -1;
  auto searchGoodFit = [&](double x, double y) {
    FineResult c = start;
    c.x[0] = x;
    c.x[1] = y;
    searchPose(lower, upper, data, c, pack.bias);
    if (c.score > pose.score) pose = c;
  };
  searchGoodFit(start.x[0], start.x[1]);
  if (desc.indicateInOri) {
    const FineResult cur = pose;
    // A pose stopped on a bound may be the turn of an instance inside the
    // range up to the cut away from its turn: a turn landing just beyond the
    // other bound starts there, and the box widens by the cut.
    const BoundCuts cuts = boundCuts(cur.x, desc, pack);
    bool changed = false;
    for (float t : desc.indicateAngles) {
      float a = wrapAngle180(static_cast<float>(cur.x[2]) + t);
      const double reach = desc.fineAStep + 5.0;
      if (a > pack.angleMax && cuts.low > 0 && a - reach - cuts.low <= pack.angleMax) a = pack.angleMax;
      if (a < pack.angleMin && cuts.high > 0 && a + reach + cuts.high >= pack.angleMin) a = pack.angleMin;
      if (a < pack.angleMin || a > pack.angleMax) continue;
      FineResult cand = cur;
      cand.x[2] = a;
      std::vector<double> lo, hi;
      getIndicateBounds(cand, pack, desc, cuts.low, cuts.high, lo, hi);
      searchPose(lo, hi, data, cand, pack.bias);
      if (cand.score > pose.score) {
        pose = cand;
        changed = true;
      }
    }
    if (changed) {
      start = pose;
      getFinalBounds(pose.x, pack, desc, ori, lower, upper);
    }
  }
  if (upper[0] - lower[0] > 18) {
    const double sx = (upper[0] - pose.x[0]) > (pose.x[0] - lower[0]) ? lower[0] : upper[0];
    const double sy = (upper[1] - pose.x[1]) > (pose.x[1] - lower[1]) ? lower[1] : upper[1];
    searchGoodFit(sx, sy);
  }
  recentredBox(pose, ori, pack, lower, upper);
}

}  // namespace

void getFinalBounds(const std::vector<double>& pose, const PeakPatternParamPack& pack,
                    const PeakPatternDescriptor& desc, const PeakPatternDescriptor& ori, std::vector<double>& lower,
                    std::vector<double>& upper) {
  const double x = pose[0], y = pose[1], angle = pose[2], scale = pose[3];
  const double half = std::min(ori.w, ori.h) * scale / 2;
  const double px = 1.0 / desc.sLevel;
  const double ds = px / half;
  const double da = radToDeg(static_cast<float>(std::atan(px / half)));
  lower = {x - px - 1, y - px - 1, angle - da - desc.fineAStep,
           std::max<double>(pack.scaleMin, scale - ds - desc.fineSStep)};
  upper = {x + px + 1, y + px + 1, angle + da + desc.fineAStep,
           std::min<double>(pack.scaleMax, scale + ds + desc.fineSStep)};
  clampAngleBounds(lower[2], upper[2], pack);
}

void prepareFullData(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& ori) {
  prepareImage(img, 1.0, ori.gLevel, data.scaledImg, data.smoothedImg, false, nullptr);
  computeGradientMaps(data.smoothedImg, data, false);
  computeHitPairs(data);
  computeGradPairs(data);
}

bool prepareFocusData(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& ori, double sLevel,
                      const FineResult& pose, int& focusX, int& focusY, CropSmoother* crops) {
  if (!isFinitePose(pose.x) || !(pose.x[3] > 0) || !(sLevel > 0)) return false;
  const double s = pose.x[3];
  float margin = static_cast<float>((1.0 / sLevel + 1) * 2);
  const int k = static_cast<int>(ori.gLevel * s);
  margin += static_cast<float>(2 * (2 * k + 1));
  // A template with listed self turns may be checked at any of them: its
  // crop holds the disc its peaks sweep about the centre, upright.
  cv::Size2f side(static_cast<float>(ori.w * s) + margin, static_cast<float>(ori.h * s) + margin);
  float boxAngle = static_cast<float>(pose.x[2]);
  if (!ori.selfTurns.empty()) {
    const float d = static_cast<float>(std::max<double>(2 * peakRadius(ori), std::max(ori.w, ori.h)) * s) + margin;
    side = cv::Size2f(d, d);
    boxAngle = 0.f;
  }
  const cv::RotatedRect rr(cv::Point2f(static_cast<float>(pose.x[0]), static_cast<float>(pose.x[1])), side,
                           boxAngle);
  const cv::Rect2f box = rr.boundingRect2f();
  // Far outside the image (only a corrupt pose gets there): no crop.
  if (!(box.x < img.cols && box.y < img.rows && box.x + box.width > 0 && box.y + box.height > 0)) return false;
  const int left = std::max(0, static_cast<int>(box.x));
  const int top = std::max(0, static_cast<int>(box.y));
  const int right = std::min(img.cols, static_cast<int>(box.x + box.width));
  const int bottom = std::min(img.rows, static_cast<int>(box.y + box.height));
  if (right <= left || bottom <= top) return false;
  data.pDesc = &ori;
  prepareCrop(img, cv::Rect(left, top, right - left, bottom - top), k, crops, data.scaledImg, data.smoothedImg);
  computeGradientMaps(data.smoothedImg, data, false);
  computeHitPairs(data);
  computeGradPairs(data);
  focusX = left;
  focusY = top;
  return true;
}

namespace {

// One refinement. A turned pose (from the turn check, already placed to
// its best position and angle) skips the pre-search, whose box may reach
// the neighbouring turns, and is refined in the re-centred box.
bool refineOnce(OptData& data, FineResult& pose, const PeakPatternDescriptor& ori, const PeakPatternDescriptor& desc,
                const PeakPatternParamPack& pack, bool turned, const BoundCuts& fromCuts = BoundCuts()) {
  if (!MR_CHECK(isFinitePose(pose.x))) return false;
  const RefineValues rv = refineValues(ori, desc, pack);
  // A pose outside the range is reported on its boundary, with its own
  // score there: the optimiser starts and stays inside.
  clampPoseToRange(pose.x, pack);
  std::vector<double> lower, upper;
  if (turned && fromCuts.any()) {
    // The turn of a pose stopped on a bound: the instance may lie up to the
    // cut away from the listed turn, which the re-centred box alone cannot
    // reach. The angles the cut adds are searched on the grid first.
    recentredBox(pose, ori, pack, lower, upper);
    lower[2] -= fromCuts.low;
    upper[2] += fromCuts.high;
    clampAngleBounds(lower[2], upper[2], pack);
    searchPose(lower, upper, data, pose, pack.bias);
    recentredBox(pose, ori, pack, lower, upper);
  } else if (turned) {
    recentredBox(pose, ori, pack, lower, upper);
  } else {
    getFinalBounds(pose.x, pack, desc, ori, lower, upper);
    clampBoxToRange(lower, upper, pack);
    if (rv.preSearch && !rv.sameLevel) preSearch(data, pose, ori, desc, pack, lower, upper);
  }

  std::vector<double> v = pose.x;
  std::vector<double> tol{0.001, 0.001, rv.angleTol, rv.scaleTol};
  nlopt::func objective = rv.lowNibbleSmall ? objectiveFull : objectiveFullBicubic;
  if (rv.angleFixed && rv.scaleFixed) {
    for (auto* vec : {&lower, &upper, &tol, &v}) vec->resize(2);
    objective = rv.lowNibbleSmall ? objectiveXY : objectiveXYBicubic;
    data.fixedAngle = static_cast<float>(pose.x[2]);
    data.fixedScale = static_cast<float>(pose.x[3]);
  } else if (rv.angleFixed) {
    for (auto* vec : {&lower, &upper, &tol, &v}) vec->erase(vec->begin() + 2);
    objective = rv.lowNibbleSmall ? objectiveXYScale : objectiveXYScaleBicubic;
    data.fixedAngle = static_cast<float>(pose.x[2]);
  } else if (rv.scaleFixed) {
    for (auto* vec : {&lower, &upper, &tol, &v}) vec->resize(3);
    objective = rv.lowNibbleSmall ? objectiveXYAngle : objectiveXYAngleBicubic;
    data.fixedScale = static_cast<float>(pose.x[3]);
  }
  const size_t dof = v.size();
  for (size_t k = 0; k < dof; ++k) v[k] = clampTo(v[k], lower[k], upper[k]);
  // A start on or next to a side (a pose on the range's boundary, its box
  // shifted into the range) leaves the optimiser stuck there: it starts at
  // least a tenth of the side inside. A centred start stays as it is.
  for (size_t k = 2; k < dof; ++k) {
    const double in = 0.1 * (upper[k] - lower[k]);
    v[k] = clampTo(v[k], lower[k] + in, upper[k] - in);
  }
  if (!(dof <= 2 || (lower[2] <= upper[2] && v[2] >= lower[2] && v[2] <= upper[2])))
    MR_REPORT("optDof <= 2 || (lb[2] <= ub[2] && x[2] >= lb[2] && x[2] <= ub[2])");
  if (!(dof <= 3 || (lower[3] <= upper[3] && v[3] >= lower[3] && v[3] <= upper[3])))
    MR_REPORT("optDof <= 3 || (lb[3] <= ub[3] && x[3] >= lb[3] && x[3] <= ub[3])");

  // Every optimiser call may throw (bounds are checked by the setters and by
  // optimize); on failure the pose stays as it was before the optimiser.
  double best = pose.score;
  auto optimize = [&](std::vector<double>& at, double& optimum) {
    try {
      nlopt::opt opt(nlopt::LN_BOBYQA, static_cast<unsigned>(dof));
      opt.set_lower_bounds(lower);
      opt.set_upper_bounds(upper);
      opt.set_max_objective(objective, &data);
      opt.set_xtol_abs(tol);
      if (!rv.preSearch) opt.set_maxeval(5);
      opt.optimize(at, optimum);
    } catch (const std::exception& e) {
      std::cout << "nlopt failed: " << e.what() << std::endl;
      return false;
    }
    return true;
  };
  if (!optimize(v, best)) return false;
  // An optimum on a side of the box that the searched range does not hold
  // lies beyond the box (a start further off than the box reaches, as a
  // search level that hardly resolves a small instance gives): the box is
  // re-centred on it and the optimiser runs again while the optimum rises.
  for (int walk = 0; rv.preSearch && walk < kBoxWalks && onOpenSide(v, lower, upper, pack, rv); ++walk) {
    FineResult moved = pose;
    moved.x = {v[0], v[1], rv.angleFixed ? pose.x[2] : v[2],
               rv.scaleFixed ? pose.x[3] : (rv.angleFixed ? v[2] : v[3])};
    recentredBox(moved, ori, pack, lower, upper);
    reduceToFree(lower, rv);
    reduceToFree(upper, rv);
    std::vector<double> w = v;
    for (size_t k = 0; k < dof; ++k) {
      const double in = k >= 2 ? 0.1 * (upper[k] - lower[k]) : 0.0;
      w[k] = clampTo(w[k], lower[k] + in, upper[k] - in);
    }
    double next = best;
    if (!optimize(w, next) || !(next > best)) break;
    v = w;
    best = next;
  }
  pose.score = best;
  pose.x[0] = v[0];
  pose.x[1] = v[1];
  if (!rv.angleFixed) pose.x[2] = wrapAngle180(static_cast<float>(v[2]));
  if (!rv.scaleFixed) pose.x[3] = rv.angleFixed ? v[2] : v[3];
  FineResult better;
  if (!turned && !rv.angleFixed && findBetterTurn(data, pose, ori, pack, better)) {
    // The turn is kept when its refinement also reaches the better optimum.
    const BoundCuts cuts = boundCuts(pose.x, desc, pack);
    if (refineOnce(data, better, ori, desc, pack, true, cuts) && better.score > pose.score) pose = better;
  }
  return true;
}

}  // namespace

bool refinePose(OptData& data, FineResult& pose, const PeakPatternDescriptor& ori,
                const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack) {
  return refineOnce(data, pose, ori, desc, pack, false);
}

