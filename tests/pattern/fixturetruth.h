// The true poses of a scene of the matcher's test data (truth.json: the
// "instances" list of x, y, angleDegCW and scale) and their comparison with
// the poses detect returns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fixturetruth {

struct TruePose {
  double x, y, angle, scale;
};

// The number after `"key":` from `at` on; `at` moves past it. False when no
// such key follows.
inline bool numberAfter(const std::string& text, const std::string& key, size_t& at, double& v) {
  const size_t k = text.find("\"" + key + "\":", at);
  if (k == std::string::npos) return false;
  const char* start = text.c_str() + k + key.size() + 3;
  char* end = nullptr;
  v = std::strtod(start, &end);
  if (end == start) return false;
  at = static_cast<size_t>(end - text.c_str());
  return true;
}

// The instances of a truth.json: x, y (template centre, cols / 2 and
// rows / 2), angleDegCW (turning +x towards +y, as detect reports it) and
// scale, in file order.
inline std::vector<TruePose> readInstances(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<TruePose> poses;
  size_t at = text.find("\"instances\"");
  if (at == std::string::npos) return poses;
  const size_t end = text.find(']', at);
  TruePose p{};
  while (numberAfter(text, "x", at, p.x) && at < end && numberAfter(text, "y", at, p.y) &&
         numberAfter(text, "angleDegCW", at, p.angle) && numberAfter(text, "scale", at, p.scale))
    poses.push_back(p);
  return poses;
}

inline double angleOff(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

}  // namespace fixturetruth
