// The trained test pattern shared by the search tests: the structured,
// asymmetric 64 x 48 template of the scene generator, trained once.
#pragma once

#include "mrcore.h"

#include <cmath>
#include <vector>

#include "patterndraw.h"
#include "peakdetect.h"
#include "peakpackdefaults.h"
#include "peaktrain.h"

namespace detectfixture {

constexpr double kGround = 60;

inline const cv::Mat& tmpl() {
  static const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48), 1.2, kGround);
  return t;
}

inline PeakPatternDescriptorPtr train(const cv::Mat& t) {
  return trainPeakPatternDesc(t, 0.5f, nullptr);
}

// Trained once per process; searches reuse (and change) its working state.
inline const PeakPatternDescriptorPtr& trained() {
  static const PeakPatternDescriptorPtr d = train(tmpl());
  return d;
}

inline double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return d;
}

inline double posError(const cv::Vec4f& p, const patterndraw::ScenePose& t) {
  return std::hypot(p[0] - t.x, p[1] - t.y);
}

}  // namespace detectfixture
