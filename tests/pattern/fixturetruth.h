// The true poses of a scene of the matcher's test data (truth.json: the
// "instances" list of x, y, angleDegCW and scale) and their comparison with
// the poses detect returns; a scene folder read whole, and the case of a
// search over it for parameterised tests.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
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

// A folder of the test data (template.png, scene.png, truth.json) read as
// grey images and its true poses.
struct SceneFiles {
  cv::Mat tmpl, scene;
  std::vector<TruePose> truths;
};

inline SceneFiles readScene(const std::string& dir) {
  return {cv::imread(dir + "/template.png", cv::IMREAD_GRAYSCALE), cv::imread(dir + "/scene.png", cv::IMREAD_GRAYSCALE),
          readInstances(dir + "/truth.json")};
}

// A search over a scene folder: its name and the half ranges (degrees,
// percent).
struct SceneCase {
  const char* dir;
  int angle, scale;
};

inline std::ostream& operator<<(std::ostream& os, const SceneCase& c) { return os << c.dir; }

// The folder's name as a test name ('-' becomes '_').
template <class Info>
std::string caseName(const Info& info) {
  std::string n = info.param.dir;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

inline double angleOff(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

}  // namespace fixturetruth
