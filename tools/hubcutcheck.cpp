#include "mrcore.h"

#include "hubcutcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace hubcutcheck {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A departure from the ring counts where it exceeds the ring's level by this
// many grey levels (averaged over the strip's rows) and this many times the
// profile's noise from column to column; spokes, besides, by this share of
// the highest departure in view (a lighting gradient along a whole gap
// departs a little from the ring's median too).
constexpr double kMinContrast = 3.0;
constexpr double kNoiseFactor = 6.0;
constexpr double kShareOfPeak = 0.25;
// A valve point farther than this from the valve's centre seen in the strip,
// in columns (0.1 degree), is warned about.
constexpr double kValvePointTolerance = 5.0;
// A stretch of the ring this many times --spoke-width wide, or narrower or
// wider, is no spoke.
constexpr double kSpokeWidthMin = 0.67, kSpokeWidthMax = 1.4;

int wrap(long c, int n) { return static_cast<int>(((c % n) + n) % n); }

// Columns the arc of `pixels` at radius r spans.
double arcCols(double pixels, double r) { return pixels / r * 1800.0 / kPi; }

// The value at quantile q (0 to 1) of v.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// Departure of each column from the ring around the point: for offsets -half
// to half from column c, the mean over the rows of |grey - the row's median
// over the offsets -ref to ref|; with the ring's own level (the profile's
// lower quartile: bare ring where other structures take up to three quarters
// of the columns) and the profile's noise (the spread of its steps from column
// to column, as a lighting gradient or a texture changes it only slowly).
struct Profile {
  int half = 0;
  std::vector<double> e;  // e[i] belongs to offset i - half
  double level = 0.0, noise = 0.0;
  double at(int off) const { return e[static_cast<size_t>(off + half)]; }
};

Profile profile(const cv::Mat& strip, int c, int half, int ref) {
  Profile p;
  const int n = strip.cols;
  p.half = std::min(half, (n - 1) / 2);
  ref = std::min(ref, p.half);
  const int w = 2 * p.half + 1;
  cv::Mat window(strip.rows, w, CV_64F);
  for (int i = 0; i < w; ++i) strip.col(wrap(static_cast<long>(c) - p.half + i, n)).convertTo(window.col(i), CV_64F);
  p.e.assign(static_cast<size_t>(w), 0.0);
  for (int r = 0; r < window.rows; ++r) {
    const double* row = window.ptr<double>(r);
    const double m = median(std::vector<double>(row + p.half - ref, row + p.half + ref + 1));
    for (int i = 0; i < w; ++i) p.e[static_cast<size_t>(i)] += std::fabs(row[i] - m);
  }
  for (double& v : p.e) v /= std::max(1, window.rows);
  p.level = quantile(p.e, 0.25);
  std::vector<double> steps(p.e.size() - 1);
  for (size_t i = 0; i + 1 < p.e.size(); ++i) steps[i] = std::fabs(p.e[i + 1] - p.e[i]);
  p.noise = 1.4826 / std::sqrt(2.0) * median(steps);
  return p;
}

// A stretch of offsets where the profile stands out, gaps of up to `bridge`
// offsets included, with its peak and the fractional offsets where it crosses
// half its height above the ring's level (the outermost crossings).
struct Run {
  int first = 0, last = 0;
  double peak = 0.0;
  double begin = 0.0, end = 0.0;
  bool clippedLeft = false, clippedRight = false;  // it reaches the profile's end
};

// Runs above the ring's level by the least departure that counts, or by
// `margin` when that is more.
std::vector<Run> runs(const Profile& p, double margin, int bridge) {
  const double t = p.level + std::max({kMinContrast, kNoiseFactor * p.noise, margin});
  std::vector<Run> out;
  for (int o = -p.half; o <= p.half; ++o) {
    if (p.at(o) <= t) continue;
    if (!out.empty() && o - out.back().last <= bridge + 1) {
      out.back().last = o;
    } else {
      Run r;
      r.first = r.last = o;
      out.push_back(r);
    }
  }
  for (Run& r : out) {
    for (int o = r.first; o <= r.last; ++o) r.peak = std::max(r.peak, p.at(o));
    // The outermost crossings of half the run's height, interpolated between
    // columns; a run still above it at the profile's end is clipped there.
    const double half = p.level + 0.5 * (r.peak - p.level);
    int lo = r.first, hi = r.last;
    while (p.at(lo) <= half) ++lo;
    while (p.at(hi) <= half) --hi;
    while (lo > -p.half && p.at(lo - 1) > half) --lo;
    while (hi < p.half && p.at(hi + 1) > half) ++hi;
    r.clippedLeft = lo == -p.half;
    r.clippedRight = hi == p.half;
    r.begin = r.clippedLeft ? lo : lo - (p.at(lo) - half) / (p.at(lo) - p.at(lo - 1));
    r.end = r.clippedRight ? hi : hi + (p.at(hi) - half) / (p.at(hi) - p.at(hi + 1));
  }
  // Runs whose extents meet are one structure (the two sides of a ring or a
  // bore, a dip between them).
  std::vector<Run> merged;
  for (const Run& r : out) {
    if (merged.empty() || r.begin > merged.back().end) {
      merged.push_back(r);
      continue;
    }
    Run& m = merged.back();
    m.last = r.last;
    m.peak = std::max(m.peak, r.peak);
    m.end = std::max(m.end, r.end);
    m.clippedRight = m.clippedRight || r.clippedRight;
  }
  return merged;
}

}  // namespace

ValveCentre findValveCentre(const cv::Mat& strip, int valveCol, double valveDis, double valveWidth) {
  ValveCentre v;
  if (strip.empty() || strip.type() != CV_8UC1 || !(valveDis > 0.0) || !(valveWidth > 0.0)) {
    v.why = "no ring to look in";
    return v;
  }
  const double radiusCols = arcCols(valveWidth, valveDis);
  // The valve template's columns either side of the point, and a valve's
  // width (2 x valveWidth) beyond them.
  const double templateHalf = radiusCols + 20.0;
  const int search = static_cast<int>(std::ceil(templateHalf + 2.0 * radiusCols));
  const Profile p = profile(strip, valveCol, search + static_cast<int>(std::ceil(2.0 * radiusCols)), search);
  // Gaps up to a valve's radius are bridged: a ring-shaped valve, or a
  // bore as grey as the metal around, is one structure.
  const std::vector<Run> found = runs(p, 0.0, std::max(2, static_cast<int>(radiusCols)));
  // The run centred nearest the valve point within the searched columns.
  const Run* best = nullptr;
  for (const Run& r : found) {
    const double d = std::fabs(r.begin + r.end) / 2.0;
    if (d <= search && (best == nullptr || d < std::fabs(best->begin + best->end) / 2.0)) best = &r;
  }
  char why[160];
  if (best == nullptr) {
    std::snprintf(why, sizeof why, "nothing stands out of the ring within %.0f pixels of the valve point",
                  search * kPi / 1800.0 * valveDis);
    v.why = why;
    return v;
  }
  if (best->clippedLeft || best->clippedRight || best->end - best->begin > 2.0 * radiusCols + 20.0) {
    v.why = "what stands out of the ring at the valve point is wider than a valve of --valve-width";
    return v;
  }
  v.found = true;
  v.offset = (best->begin + best->end) / 2.0;
  v.column = std::fmod(valveCol + v.offset + strip.cols, static_cast<double>(strip.cols));
  v.widthCols = best->end - best->begin;
  return v;
}

SpokeCheck checkSpoke(const cv::Mat& strip, int spokeCol, int valveCol, double valveDis, double spokeWidth) {
  SpokeCheck s;
  if (strip.empty() || strip.type() != CV_8UC1 || !(valveDis > 0.0) || !(spokeWidth > 0.0)) return s;
  const double widthCols = arcCols(spokeWidth, valveDis);
  const int reach = static_cast<int>(std::ceil(2.0 * widthCols + 30.0));
  const Profile p = profile(strip, spokeCol, 2 * reach, 2 * reach);
  const std::vector<Run> found =
      runs(p, kShareOfPeak * (*std::max_element(p.e.begin(), p.e.end()) - p.level), 2);
  // The stretches bounded where the columns change: runs at least as wide
  // as a spoke may be, and the spaces between them. Narrower runs (a hole, a
  // mark) and the valve's own lie inside a stretch.
  const int toValve = wrap(static_cast<long>(valveCol) - spokeCol + strip.cols / 2, strip.cols) - strip.cols / 2;
  std::vector<Run> bounds;
  for (const Run& r : found) {
    const bool onPoint = r.begin <= 0.0 && r.end >= 0.0;
    if (!onPoint && r.begin <= toValve && r.end >= toValve) continue;
    if (r.clippedLeft || r.clippedRight || r.end - r.begin >= kSpokeWidthMin * widthCols) bounds.push_back(r);
  }
  const double lo = kSpokeWidthMin * widthCols, hi = kSpokeWidthMax * widthCols;
  auto consider = [&](double b, double e) {
    if (e - b < lo || e - b > hi) return;
    const double c = (b + e) / 2.0;
    if (!s.nearestFound || std::fabs(c) < std::fabs(s.nearest)) {
      s.nearestFound = true;
      s.nearest = c;
    }
  };
  s.begin = -p.half;
  s.end = p.half;
  s.openLeft = s.openRight = true;
  for (size_t i = 0; i < bounds.size(); ++i) {
    const Run& r = bounds[i];
    if (r.begin <= 0.0 && r.end >= 0.0) {
      s.begin = r.begin;
      s.end = r.end;
      s.openLeft = r.clippedLeft;
      s.openRight = r.clippedRight;
    } else if (r.end < 0.0) {
      s.begin = r.end;
      s.openLeft = false;
    } else if (s.openRight && r.begin > 0.0 && s.end == p.half) {
      s.end = r.begin;
      s.openRight = false;
    }
    if (!r.clippedLeft && !r.clippedRight) consider(r.begin, r.end);
    if (i + 1 < bounds.size()) consider(r.end, bounds[i + 1].begin);
  }
  const double w = s.end - s.begin;
  s.onSpoke = !s.openLeft && !s.openRight && w >= lo && w <= hi;
  // On no spoke but on a narrower structure: that is the stretch to name.
  for (const Run& r : found)
    if (!s.onSpoke && r.begin <= 0.0 && r.end >= 0.0 && !r.clippedLeft && !r.clippedRight) {
      s.begin = r.begin;
      s.end = r.end;
      s.openLeft = s.openRight = false;
    }
  return s;
}

std::string valveNote(const ValveCentre& v, cv::Point c, double valveDis, int valveCol) {
  char line[400];
  if (!v.found) {
    std::snprintf(line, sizeof line,
                  "hubcut: note: the valve's centre was not measured (%s); every published angle is that of the "
                  "valve point, which must lie on the valve's centre",
                  v.why.c_str());
    return line;
  }
  const double deg = v.column / 10.0, rad = deg * kPi / 180.0;
  const double x = c.x + valveDis * std::cos(rad), y = c.y - valveDis * std::sin(rad);
  const double px = std::fabs(v.offset) * kPi / 1800.0 * valveDis;
  const char* side = v.offset > 0 ? "counter-clockwise" : "clockwise";
  int n = std::snprintf(line, sizeof line,
                        "hubcut: valve centre seen at (%.0f, %.0f), %.1f degrees: %.1f pixels %s of the valve point "
                        "along the ring",
                        x, y, deg, px, side);
  if (std::fabs(v.offset) > kValvePointTolerance && n > 0 && static_cast<size_t>(n) < sizeof line)
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                  "\nhubcut: warning: every published angle will be %.1f degrees off the valve's centre (the "
                  "template is cut about the valve point at %.1f degrees); give --valve %.0f,%.0f to cut it about "
                  "the centre",
                  std::fabs(v.offset) / 10.0, valveCol / 10.0, x, y);
  return line;
}

std::string noSpokeMessage(const SpokeCheck& s, cv::Point2d spoke, cv::Point c, double valveDis, int spokeCol,
                           double spokeWidth) {
  auto pixels = [&](double cols) { return cols * kPi / 1800.0 * valveDis; };
  char line[560];
  int n;
  if (s.openLeft || s.openRight)
    n = std::snprintf(line, sizeof line,
                      "hubcut: the spoke point (%g, %g) lies on no spoke: at the valve's distance the ring is alike "
                      "over more than %.0f pixels about it, where a spoke is %g pixels wide along the ring "
                      "(--spoke-width: the arc of the valve's circle a spoke covers)",
                      spoke.x, spoke.y, pixels(s.end - s.begin), spokeWidth);
  else
    n = std::snprintf(line, sizeof line,
                      "hubcut: the spoke point (%g, %g) lies on no spoke: at the valve's distance it lies on a "
                      "stretch of the ring %.0f pixels wide, where a spoke is %g pixels wide along the ring "
                      "(--spoke-width: the arc of the valve's circle a spoke covers)",
                      spoke.x, spoke.y, pixels(s.end - s.begin), spokeWidth);
  if (s.nearestFound && n > 0 && static_cast<size_t>(n) < sizeof line) {
    const double rad = (spokeCol + s.nearest) / 10.0 * kPi / 180.0;
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                  "; one as wide as a spoke is seen about (%.0f, %.0f), %.0f pixels away", c.x + valveDis * std::cos(rad),
                  c.y - valveDis * std::sin(rad), pixels(std::fabs(s.nearest)));
  }
  return line;
}

}  // namespace hubcutcheck
