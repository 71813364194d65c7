// The template's part structure at full resolution: the full-resolution
// peaks that the search level sees too.
#include "mrcore.h"

#include "peakpattern_stages.h"

#include "peakpattern_optdata.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// A structure peak's edge at the search level: at least this share of the
// median magnitude of the search level's own peaks, within 60 degrees of
// the peak's direction.
constexpr double kPartMagShare = 0.25;
constexpr double kPartMinCos = 0.5;

// A straight run of peaks that runs on over the template's border at both
// ends is a scratch across the photo the template was cut from, not an edge
// of the part (the ground frames the part): its peaks are left out of the
// structure. Lines are those through at least kLineVotes peak positions (a
// Hough transform of them); a run's peaks lie within kLineDist px of the
// line and their edges run along it (their direction within acos(kLineCos)
// of its normal), with gaps of at most kLineGap of the template's smaller
// side. Followed on from each of its ends along the line fitted to it, the
// run must leave the template within kLineReach of that smaller side, and
// the template must show it all the way: at every pixel up to kSobelHalf px
// from the border, an edge across the line within kLineDist of it at least
// kLineTrace as strong as at the run's last kTracePeaks peaks. A part's
// straight edge ends at the part's corner, past which the ground shows no
// such edge.
constexpr size_t kLineVotes = 12;
constexpr double kLineDist = 2.0;
constexpr double kLineCos = 0.9;
constexpr double kLineGap = 0.3;
constexpr double kLineReach = 0.08;
constexpr double kLineTrace = 0.1;
constexpr size_t kTracePeaks = 5;
constexpr int kSobelHalf = 2;  // the 5 x 5 Sobel's border rows, damped by the reflection

// Bilinear sample of a CV_16S map at (x, y); false outside it.
bool sampleShort(const cv::Mat& m, double x, double y, double& v) {
  if (m.cols < 2 || m.rows < 2 || !(x >= 0 && y >= 0 && x <= m.cols - 1 && y <= m.rows - 1)) return false;
  const int x0 = std::min(static_cast<int>(x), m.cols - 2), y0 = std::min(static_cast<int>(y), m.rows - 2);
  const double fx = x - x0, fy = y - y0;
  const short* r0 = m.ptr<short>(y0);
  const short* r1 = m.ptr<short>(y0 + 1);
  v = (r0[x0] * (1 - fx) + r0[x0 + 1] * fx) * (1 - fy) + (r1[x0] * (1 - fx) + r1[x0 + 1] * fx) * fy;
  return true;
}

bool templateGradient(const OptData& t, double x, double y, double& gx, double& gy) {
  return sampleShort(t.sobel_x, x, y, gx) && sampleShort(t.sobel_y, x, y, gy);
}

// The median gradient magnitude of the positive-weight peaks of desc in its
// own prepared template; 0 when none can be sampled.
double ownPeakMagnitude(const PeakPatternDescriptor& desc, const OptData& t) {
  std::vector<double> mags;
  for (size_t i = 0; i < desc.peaks.size() && i < desc.weights.size(); ++i) {
    double gx = 0, gy = 0;
    if (desc.weights[i] > 0 && templateGradient(t, desc.peaks[i][0], desc.peaks[i][1], gx, gy))
      mags.push_back(std::hypot(gx, gy));
  }
  if (mags.empty()) return 0;
  std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(mags.size() / 2), mags.end());
  return mags[mags.size() / 2];
}

// FNV-1a, eight bytes a step, over the values the structure is found from.
class Signature {
 public:
  template <typename T>
  void add(const T* p, size_t n) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    const size_t bytes = n * sizeof(T);
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, b + i, 8);
      mix(w);
    }
    std::uint64_t rest = 0;
    if (i < bytes) std::memcpy(&rest, b + i, bytes - i);
    mix(rest ^ bytes);
  }
  template <typename T>
  void add(const T& v) {
    add(&v, 1);
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(std::uint64_t w) { h_ = (h_ ^ w) * 1099511628211ull; }

  std::uint64_t h_ = 1469598103934665603ull;
};

std::uint64_t partSignature(const PeakPatternDescriptor& desc) {
  Signature s;
  const PeakPatternDescriptor* const levels[] = {&desc, desc.oriDescPtr.get()};
  for (const PeakPatternDescriptor* d : levels) {
    if (!d) continue;
    s.add(d->peaks.data(), d->peaks.size());
    s.add(d->weights.data(), d->weights.size());
    s.add(d->sLevel);
    s.add(d->gLevel);
    s.add(d->cen);
    s.add(d->quadCount);
  }
  const void* img = desc.tempImg.data;
  s.add(img);
  s.add(desc.tempImg.cols);
  s.add(desc.tempImg.rows);
  return s.value();
}

// The strongest edge across the line of unit normal (nx, ny) within
// kLineDist of (x, y) along the normal, in the gradient maps of g.
double edgeAcross(const OptData& g, double x, double y, double nx, double ny) {
  double best = 0;
  for (int k = -4; k <= 4; ++k) {
    const double u = k * kLineDist / 4;
    double gx = 0, gy = 0;
    if (templateGradient(g, x + u * nx, y + u * ny, gx, gy)) best = std::max(best, std::fabs(gx * nx + gy * ny));
  }
  return best;
}

// The full-resolution template's gradient maps, prepared on first use.
class TraceMaps {
 public:
  explicit TraceMaps(const PeakPatternDescriptor& ori) : ori_(ori) {}
  // Null when the descriptor holds no usable template image.
  const OptData* get() {
    if (tried_) return ready_ ? &g_ : nullptr;
    tried_ = true;
    const cv::Mat& img = ori_.tempImg;
    if (img.empty() || img.type() != CV_8UC1 || img.cols != ori_.w || img.rows != ori_.h) return nullptr;
    cv::Mat scaled, smoothed;
    prepareImage(img, 1.0, ori_.gLevel, scaled, smoothed, false, nullptr);
    if (smoothed.empty()) return nullptr;
    computeGradientMaps(smoothed, g_, false);
    ready_ = !g_.sobel_x.empty();
    return ready_ ? &g_ : nullptr;
  }

 private:
  const PeakPatternDescriptor& ori_;
  OptData g_;
  bool tried_ = false, ready_ = false;
};

// One end of a straight run: the projection (x, y) of its last peak on the
// line fitted to the run, the line's direction (dx, dy) out of the run, and
// the distance along it to where the line leaves [0, w - 1] x [0, h - 1].
struct RunEnd {
  double x = 0, y = 0, dx = 0, dy = 0, out = 0;
};

// The end of `run` (peak positions in order along the line) that `fit`
// (cv::fitLine's vx, vy, x0, y0, pointing from the first peak to the last)
// points to, or with `first` the other one.
RunEnd runEnd(const std::vector<cv::Point2f>& run, const cv::Vec4f& fit, bool first, int w, int h) {
  RunEnd e;
  e.dx = first ? -fit[0] : fit[0];
  e.dy = first ? -fit[1] : fit[1];
  const cv::Point2f& last = first ? run.front() : run.back();
  const double along = (last.x - fit[2]) * e.dx + (last.y - fit[3]) * e.dy;
  e.x = fit[2] + along * e.dx;
  e.y = fit[3] + along * e.dy;
  e.out = std::numeric_limits<double>::infinity();
  if (e.dx > 1e-9) e.out = std::min(e.out, (w - 1 - e.x) / e.dx);
  if (e.dx < -1e-9) e.out = std::min(e.out, -e.x / e.dx);
  if (e.dy > 1e-9) e.out = std::min(e.out, (h - 1 - e.y) / e.dy);
  if (e.dy < -1e-9) e.out = std::min(e.out, -e.y / e.dy);
  return e;
}

// Whether the template (gradient maps g, w x h) shows the run going on from
// end e to the border: an edge across the line at every pixel up to
// kSobelHalf px from the border, at least kLineTrace as strong as at the
// run's last kTracePeaks peaks towards e.
bool tracedToBorder(const OptData& g, const std::vector<cv::Point2f>& run, const RunEnd& e, bool first, int w,
                    int h) {
  const double nx = -e.dy, ny = e.dx;
  const size_t n = run.size();
  std::vector<double> own;
  for (size_t k = 0; k < kTracePeaks && k < n; ++k) {
    const cv::Point2f& p = first ? run[k] : run[n - 1 - k];
    own.push_back(edgeAcross(g, p.x, p.y, nx, ny));
  }
  std::nth_element(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(own.size() / 2), own.end());
  const double least = kLineTrace * own[own.size() / 2];
  if (!(least > 0)) return false;
  for (double s = 1; s <= e.out; s += 1) {
    const double x = e.x + s * e.dx, y = e.y + s * e.dy;
    if (x < kSobelHalf || y < kSobelHalf || x > w - 1 - kSobelHalf || y > h - 1 - kSobelHalf) break;
    if (edgeAcross(g, x, y, nx, ny) < least) return false;
  }
  return true;
}

}  // namespace

void leaveOutBorderLines(const PeakPatternDescriptor& ori, std::vector<unsigned char>& keep) {
  const std::vector<cv::Vec4f>& peaks = ori.peaks;
  const std::vector<float>& weights = ori.weights;
  const int w = ori.w, h = ori.h;
  const double side = std::min(w, h);
  if (!(side > 0)) return;
  const double maxGap = kLineGap * side, reach = kLineReach * side;
  std::vector<cv::Point2f> pts;
  std::vector<size_t> idx;
  for (size_t i = 0; i < peaks.size() && i < weights.size() && i < keep.size(); ++i)
    if (weights[i] > 0) {
      pts.push_back(cv::Point2f(peaks[i][0], peaks[i][1]));
      idx.push_back(i);
    }
  if (pts.size() < kLineVotes) return;
  cv::Mat lines;
  const double diag = std::hypot(w, h);
  cv::HoughLinesPointSet(pts, lines, 64, static_cast<int>(kLineVotes), -diag, diag, 1.0, 0.0, CV_PI, CV_PI / 180);
  TraceMaps maps(ori);
  std::vector<std::pair<double, size_t>> run;
  std::vector<cv::Point2f> stretch;
  for (int l = 0; l < lines.rows; ++l) {
    const cv::Vec3d& line = lines.at<cv::Vec3d>(l);  // votes, rho, theta
    const double nx = std::cos(line[2]), ny = std::sin(line[2]);
    run.clear();
    for (size_t k = 0; k < pts.size(); ++k) {
      const cv::Vec4f& p = peaks[idx[k]];
      const double a = p[3] * CV_PI / 180.0;
      if (std::fabs(p[0] * nx + p[1] * ny - line[1]) <= kLineDist &&
          std::fabs(std::cos(a) * nx + std::sin(a) * ny) >= kLineCos)
        run.push_back({-p[0] * ny + p[1] * nx, idx[k]});
    }
    std::sort(run.begin(), run.end());
    size_t lo = 0;
    for (size_t k = 1; k <= run.size(); ++k) {
      if (k < run.size() && run[k].first - run[k - 1].first <= maxGap) continue;
      // The stretch lo .. k - 1, without a larger gap.
      stretch.clear();
      for (size_t j = lo; j < k; ++j) stretch.push_back(cv::Point2f(peaks[run[j].second][0], peaks[run[j].second][1]));
      const size_t from = lo;
      lo = k;
      if (stretch.size() < 2) continue;  // a lone peak makes no run
      cv::Vec4f fit;
      cv::fitLine(stretch, fit, cv::DIST_L2, 0, 0.01, 0.01);
      if ((stretch.back().x - stretch.front().x) * fit[0] + (stretch.back().y - stretch.front().y) * fit[1] < 0) {
        fit[0] = -fit[0];
        fit[1] = -fit[1];
      }
      const RunEnd head = runEnd(stretch, fit, true, w, h), tail = runEnd(stretch, fit, false, w, h);
      if (!(head.out <= reach && tail.out <= reach)) continue;
      // Without its template image the template shows no run: nothing is left out.
      const OptData* g = maps.get();
      if (!g) return;
      if (tracedToBorder(*g, stretch, head, true, w, h) && tracedToBorder(*g, stretch, tail, false, w, h))
        for (size_t j = from; j < k; ++j) keep[run[j].second] = 0;
    }
  }
}

const PartStructure& partStructureOf(PeakPatternDescriptor& desc) {
  const std::uint64_t signature = partSignature(desc);
  if (!desc.partStructure) desc.partStructure = std::make_shared<PartStructure>();
  PartStructure& part = *desc.partStructure;
  if (part.signature != signature || part.weights.empty()) {
    findPartStructure(desc, part);
    part.signature = signature;
  }
  return part;
}

void findPartStructure(const PeakPatternDescriptor& desc, PartStructure& part) {
  part.signature = 0;
  part.whole = true;
  part.weights.clear();
  part.total = 0;
  if (!desc.oriDescPtr) return;
  const PeakPatternDescriptor& ori = *desc.oriDescPtr;
  part.weights = ori.weights;
  part.total = ori.wtotal;
  const size_t n = ori.peaks.size();
  if (desc.tempImg.empty() || desc.tempImg.type() != CV_8UC1 || n != ori.weights.size() || !(desc.sLevel > 0) ||
      !(ori.sLevel > 0))
    return;
  // The template as the search level prepares it.
  OptData t;
  t.pDesc = &desc;
  cv::Mat scaled, smoothed;
  prepareImage(desc.tempImg, 1.0, desc.gLevel, scaled, smoothed, false, nullptr);
  if (smoothed.empty()) return;
  computeGradientMaps(smoothed, t, false);
  const double ref = ownPeakMagnitude(desc, t);
  if (!(ref > 0)) return;
  const double k = desc.sLevel / ori.sLevel;
  std::vector<unsigned char> keep(n, 0);
  bool whole = true;
  for (size_t i = 0; i < n; ++i) {
    if (!(ori.weights[i] > 0)) continue;
    const cv::Vec4f& p = ori.peaks[i];
    const double x = desc.cen.x + (p[0] - ori.cen.x) * k, y = desc.cen.y + (p[1] - ori.cen.y) * k;
    const double a = p[3] * CV_PI / 180.0;
    double gx = 0, gy = 0;
    const bool seen = templateGradient(t, x, y, gx, gy);
    const double m = std::hypot(gx, gy);
    keep[i] = seen && m >= kPartMagShare * ref && gx * std::cos(a) + gy * std::sin(a) >= kPartMinCos * m;
    whole = whole && keep[i];
  }
  // Where the search level sees every peak, the structure is the whole template.
  if (!whole) leaveOutBorderLines(ori, keep);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(ori.weights[i] > 0)) continue;
    if (keep[i])
      total += ori.weights[i];
    else
      part.weights[i] = 0.f;
  }
  // A structure without weight cannot judge anything: every peak counts.
  if (whole || !(total > 0)) {
    part.weights = ori.weights;
    part.total = ori.wtotal;
    return;
  }
  part.whole = false;
  part.total = total;
  const size_t quads = static_cast<size_t>(std::max(0, ori.quadCount));
  part.weightQuads.allocate(quads);
  for (size_t q = 0; q < quads && 4 * q + 3 < part.weights.size(); ++q)
    part.weightQuads[q].set(cv::v_load(part.weights.data() + 4 * q));
}
