// Parts on a textured workbench, searched for more results than there are
// instances: every instance comes back at its own pose, and an ordinary
// search reports no failed precondition.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "patterndetector.h"
#include "detectfixture.h"
#include "patterndraw.h"
#include "reportcapture.h"

namespace {

using patterndraw::ScenePose;

double angleGap(double a, double b) { return std::fabs(detectfixture::angleDiff(a, b)); }

struct BenchCase {
  const char* part;
  std::vector<ScenePose> instances;
  int accLevel;  // negative: detectMulti's default
  unsigned templateSeed, sceneSeed;
};

class BenchMulti : public ::testing::TestWithParam<BenchCase> {};

TEST_P(BenchMulti, EveryInstanceFoundWithoutReports) {
  const BenchCase& c = GetParam();
  // The template is cut from a bench of its own: the part upright in the
  // middle of 160 x 120 pixels, with the grain and scratches around it.
  const cv::Mat tmpl = patterndraw::benchScene(cv::Size(160, 120), c.part, {ScenePose{80, 60, 0, 1}}, c.templateSeed);
  PatternDetector det;
  det.angle = 45;
  det.scale = 25;
  det.accLevel = c.accLevel;
  ASSERT_TRUE(det.train(tmpl, nullptr));
  const cv::Mat scene = patterndraw::benchScene(cv::Size(640, 480), c.part, c.instances, c.sceneSeed);
  const int asked = static_cast<int>(c.instances.size()) + 2;
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  ReportCapture reports;
  const int n = det.detectMulti(scene, &poses, &scores, nullptr, 0, asked, nullptr);
  std::string reported;
  for (const std::string& r : reports.conditions()) reported += " \"" + r + "\"";
  EXPECT_TRUE(reports.empty()) << reports.count() << " reports:" << reported;
  std::string got;
  for (int i = 0; i < n; ++i) {
    char buf[120];
    std::snprintf(buf, sizeof buf, " (%.1f %.1f %.2f %.3f: %.1f)", poses[i][0], poses[i][1], poses[i][2],
                  poses[i][3], scores[i]);
    got += buf;
  }
  // detectMulti's default accuracy refines little: there only the place is
  // checked.
  const bool fine = c.accLevel >= 3;
  for (const ScenePose& t : c.instances) {
    bool hit = false;
    for (int i = 0; i < n; ++i)
      hit = hit || (fine ? std::hypot(poses[i][0] - t.x, poses[i][1] - t.y) <= 2 &&
                               angleGap(poses[i][2], t.angle) <= 1.5 && std::fabs(poses[i][3] - t.scale) <= 0.03
                         : std::hypot(poses[i][0] - t.x, poses[i][1] - t.y) <= 4);
    EXPECT_TRUE(hit) << "instance at " << t.x << " " << t.y << " " << t.angle << " " << t.scale << " not in" << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, BenchMulti,
    ::testing::Values(BenchCase{"plate", {{244.1, 389.5, 2.88, 1.127}}, -1, 120, 20},
                      BenchCase{"plate", {{244.1, 389.5, 2.88, 1.127}}, 3, 120, 20},
                      BenchCase{"bracket", {{228.4, 395.0, -27.71, 1.113}, {70.7, 115.5, 35.73, 0.888},
                                            {366.7, 134.4, -22.48, 1.085}}, 3, 102, 2},
                      BenchCase{"bracket", {{228.4, 395.0, -27.71, 1.113}, {70.7, 115.5, 35.73, 0.888},
                                            {366.7, 134.4, -22.48, 1.085}}, -1, 102, 2},
                      BenchCase{"bracket", {{236.3, 392.2, 27.58, 0.92}, {98.6, 400.1, -23.51, 0.884},
                                            {156.8, 159.3, 16.34, 0.966}}, 3, 111, 11}));

}  // namespace
