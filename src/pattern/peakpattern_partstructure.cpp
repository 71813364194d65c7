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
#include <memory>
#include <vector>

namespace {

// A structure peak's edge at the search level: at least this share of the
// median magnitude of the search level's own peaks, within 60 degrees of
// the peak's direction.
constexpr double kPartMagShare = 0.25;
constexpr double kPartMinCos = 0.5;

// A straight run of peaks that reaches the template's border at both ends
// is a scratch across the photo the template was cut from, not an edge of
// the part (the ground frames the part): its peaks are left out of the
// structure. Lines are those through at least kLineVotes peak positions (a
// Hough transform of them); a run's peaks lie within kLineDist px of the
// line and their edges run along it (their direction within acos(kLineCos)
// of its normal), with gaps of at most kLineGap of the template's smaller
// side, and its ends come within kLineReach of that side of the border.
constexpr size_t kLineVotes = 12;
constexpr double kLineDist = 2.0;
constexpr double kLineCos = 0.9;
constexpr double kLineGap = 0.3;
constexpr double kLineReach = 0.08;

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

// Clears keep[i] for the peaks on a straight run of the positive-weight
// peaks that reaches the border of the w x h template at both ends.
void leaveOutBorderLines(const std::vector<cv::Vec4f>& peaks, const std::vector<float>& weights, int w, int h,
                         std::vector<unsigned char>& keep) {
  const double side = std::min(w, h);
  if (!(side > 0)) return;
  const double maxGap = kLineGap * side, reach = kLineReach * side;
  auto nearBorder = [&](const cv::Vec4f& p) {
    return p[0] <= reach || p[1] <= reach || p[0] >= w - 1 - reach || p[1] >= h - 1 - reach;
  };
  std::vector<cv::Point2f> pts;
  std::vector<size_t> idx;
  for (size_t i = 0; i < peaks.size() && i < weights.size(); ++i)
    if (weights[i] > 0) {
      pts.push_back(cv::Point2f(peaks[i][0], peaks[i][1]));
      idx.push_back(i);
    }
  if (pts.size() < kLineVotes) return;
  cv::Mat lines;
  const double diag = std::hypot(w, h);
  cv::HoughLinesPointSet(pts, lines, 64, static_cast<int>(kLineVotes), -diag, diag, 1.0, 0.0, CV_PI, CV_PI / 180);
  std::vector<std::pair<double, size_t>> run;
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
      if (nearBorder(peaks[run[lo].second]) && nearBorder(peaks[run[k - 1].second]))
        for (size_t j = lo; j < k; ++j) keep[run[j].second] = 0;
      lo = k;
    }
  }
}

}  // namespace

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
  // A template drawn on a flat ground keeps every peak.
  if (!whole) leaveOutBorderLines(ori.peaks, ori.weights, ori.w, ori.h, keep);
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
