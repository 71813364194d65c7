#include "mrcore.h"

#include "geomangle.h"
#include "geomhelpers.h"

#include <cmath>
#include <limits>

namespace GeomUtils {

namespace {
constexpr float kMaxDominantBins = 1 << 20;
}  // namespace

float getDominantAngle(const std::vector<float>& angles, float lo, float hi, float binWidth,
                       const std::vector<float>* weights) {
  if (hi - lo > 360.f) return -FLT_MAX;
  if (angles.empty()) return -FLT_MAX;
  // Every angle needs its weight.
  if (weights && weights->size() < angles.size()) return -FLT_MAX;

  const float w = std::fabs(binWidth);
  const float half = static_cast<float>(w / 2.0);
  const float start = lo - half;
  const float hiWrapped = wrapAngle360(hi + half);
  const bool circular = lo < hiWrapped && hiWrapped < hi;

  // A zero or NaN width, NaN bounds or hi below lo leave at most one bin.
  const float binsF = std::floor((hi - lo) / w + 1.f);
  if (!(binsF >= 1.f) || w == 0.f) return -FLT_MAX;
  // A histogram of more bins would be allocated and scanned for nothing a
  // dominant direction needs (a bin width of 1e-6 over a turn asks for
  // gigabytes); the cap also keeps the conversion to int defined.
  const float binCount = circular ? binsF : binsF + 1.f;
  if (!MR_CHECK(binCount <= kMaxDominantBins)) return -FLT_MAX;
  const int n = static_cast<int>(binCount);
  if (n <= 1) return -FLT_MAX;

  std::vector<float> angleHist(static_cast<size_t>(n), 0.f);
  const int last = n - 1;
  for (size_t i = 0; i < angles.size(); ++i) {
    const float a = angles[i];
    if (!std::isfinite(a)) continue;  // no bin stands for it
    const float v = weights ? (*weights)[i] : 1.f;
    if (a <= lo) {
      angleHist[0] += 1.f;
      if (circular) angleHist[last] += v;
    } else if (a >= hi) {
      angleHist[last] += 1.f;
      if (circular) angleHist[0] += v;
    } else {
      const float d = a - start;
      const float kF = std::floor(d / w);
      // A circular range that is not a whole number of bins can put an
      // angle just below hi one bin past the last; both of its shares then
      // stay on the last bin.
      int k = 0;
      const bool pastLast = kF > static_cast<float>(last);
      if (pastLast)
        k = last;
      else if (kF > 0.f)
        k = static_cast<int>(kF);
      const float f = std::fmod(d, w) / w;
      angleHist[k] += (1.f - f) * v;
      if (pastLast)
        angleHist[last] += f * v;
      else if (k + 1 < n)
        angleHist[k + 1] += f * v;
      else if (circular)
        angleHist[0] += f * v;
    }
  }

  // First maximal bin in index order; NaN bins never win.
  int h = -1;
  float mxVote = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < n; ++j) {
    if (angleHist[j] > mxVote) {
      mxVote = angleHist[j];
      h = j;
    }
  }
  if (h < 0) return -FLT_MAX;

  float left = half, right = half;
  const double peak = static_cast<double>(angleHist[h]);
  if (h > 0 && static_cast<double>(angleHist[h - 1]) > 0.8 * peak) left += w;
  if (h < last && static_cast<double>(angleHist[h + 1]) > 0.8 * peak) right += w;

  const bool atWrapEnd = circular && (h == 0 || h == last);
  const float centre = start + static_cast<float>(h) * w;
  const int passes = std::max(2, n / 2);
  int count = 0;
  double sum = 0.0;
  for (int pass = 0; pass < passes; ++pass) {
    count = 0;
    sum = 0.0;
    for (const float a : angles) {
      if (!std::isfinite(a)) continue;
      if (atWrapEnd) {
        if (a <= lo + right) {
          sum += static_cast<double>(a + 360.f);
          ++count;
        } else if (a >= hi - left) {
          sum += a;
          ++count;
        }
      } else if (centre - left <= a && a <= centre + right) {
        sum += a;
        ++count;
      }
    }
    left += w;
    right += w;
    if (count >= 1) break;
  }
  if (count == 0) return -FLT_MAX;
  return wrapAngle360(static_cast<float>(sum / count));
}

cv::Matx23f getRotationAffine(const cv::Point2f& center, float angle, float scale, float dx,
                              float dy) {
  return buildRotationMatrix<float>(center, static_cast<double>(angle), static_cast<double>(scale),
                                    static_cast<double>(dx), static_cast<double>(dy));
}

cv::Mat getRotationAffine3D(const cv::Vec3f& center, const cv::Vec3f& angles,
                            const cv::Vec3f& target) {
  return eulerToRotMat(center, angles, target);
}

double sinDeg(double angle) {
  if (!std::isfinite(angle)) return std::sin(angle);
  if (angle < 0) return -sinDeg(-angle);
  int q = 0;
  // Remainder in [-45, 45] around the nearest multiple of 90 degrees.
  const double r = std::remquo(std::fabs(angle), 90.0, &q);
  const double rho = static_cast<double>(degToRad(static_cast<float>(r)));
  switch (q & 3) {
    case 0:
      return std::sin(rho);
    case 1:
      return std::cos(rho);
    case 2:
      return std::sin(-rho);
    default:
      return -std::cos(rho);
  }
}

double cosDeg(double angle) { return sinDeg(90.0 - angle); }

}  // namespace GeomUtils
