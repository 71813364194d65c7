// Synthetic matching scenes: the pasted template sits exactly at its pose.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>

#include "patterndraw.h"

namespace {

// Intensity centroid and mass of (img - ground) over the whole image.
cv::Vec3d centroid(const cv::Mat& img, double ground) {
  double m = 0, mx = 0, my = 0;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const double v = img.at<uchar>(y, x) - ground;
      m += v;
      mx += v * x;
      my += v * y;
    }
  return cv::Vec3d(mx / m, my / m, m);
}

}  // namespace

TEST(PatternScene, WholePixelPoseCopiesTheTemplate) {
  const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48));
  // The frame is flat ground: the shapes keep clear of the border.
  cv::Mat frame = t.clone();
  frame(cv::Rect(4, 4, 56, 40)).setTo(60);
  EXPECT_EQ(cv::countNonZero(frame != 60), 0);
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 150), t, {{100, 70, 0, 1}});
  // Centre (32, 24) lands on (100, 70).
  EXPECT_EQ(cv::norm(scene(cv::Rect(68, 46, 64, 48)), t, cv::NORM_INF), 0.0);
}

TEST(PatternScene, SubPixelPosesMoveTheCentroidExactly) {
  const double ground = 60;
  const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48), 1.2, ground);
  const cv::Vec3d tc = centroid(t, ground);
  const patterndraw::ScenePose poses[] = {
      {160.37, 120.81, 0, 1}, {150.5, 110.25, 33.3, 1}, {170.12, 125.9, -147.6, 1.07}, {140.8, 100.4, 95.0, 0.92}};
  for (const auto& p : poses) {
    const cv::Mat scene = patterndraw::patternScene(cv::Size(320, 240), t, {p});
    const cv::Vec3d sc = centroid(scene, ground);
    // Oracle: the template centroid mapped by the pose.
    const double a = p.angle * CV_PI / 180, dx = tc[0] - 32, dy = tc[1] - 24;
    const double ex = p.x + p.scale * (std::cos(a) * dx - std::sin(a) * dy);
    const double ey = p.y + p.scale * (std::sin(a) * dx + std::cos(a) * dy);
    EXPECT_NEAR(sc[0], ex, 0.01) << p.angle;
    EXPECT_NEAR(sc[1], ey, 0.01) << p.angle;
    EXPECT_NEAR(sc[2] / tc[2], p.scale * p.scale, 0.003) << p.angle;
  }
}

TEST(PatternScene, OptionsChangeOnlyWhatTheySay) {
  const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48));
  const std::vector<patterndraw::ScenePose> poses = {{100, 80, 10, 1}};
  const cv::Mat clean = patterndraw::patternScene(cv::Size(240, 180), t, poses);
  patterndraw::SceneOptions o;
  o.gain = 0.5;
  o.offset = 40;
  cv::Mat expect;
  clean.convertTo(expect, CV_8U, 0.5, 40);
  EXPECT_LE(cv::norm(patterndraw::patternScene(cv::Size(240, 180), t, poses, o), expect, cv::NORM_INF), 1.0);

  patterndraw::SceneOptions n;
  n.noiseSigma = 5;
  cv::Mat diff;
  cv::Mat(patterndraw::patternScene(cv::Size(240, 180), t, poses, n)).convertTo(diff, CV_32F);
  cv::Mat c32;
  clean.convertTo(c32, CV_32F);
  cv::Scalar mean, sd;
  cv::meanStdDev(diff - c32, mean, sd);
  EXPECT_NEAR(sd[0], 5.0, 0.3);
  EXPECT_NEAR(mean[0], 0.0, 0.2);

  // Clutter stays clear of the template; occlusion covers its right side.
  patterndraw::SceneOptions k;
  k.clutter = 30;
  const cv::Mat cl = patterndraw::patternScene(cv::Size(240, 180), t, poses, k);
  EXPECT_GT(cv::norm(cl, clean, cv::NORM_L1), 1000.0);
  EXPECT_EQ(cv::norm(cl(cv::Rect(70, 55, 60, 50)), clean(cv::Rect(70, 55, 60, 50)), cv::NORM_INF), 0.0);
  patterndraw::SceneOptions oc;
  oc.occlusion = 0.2;
  const cv::Mat occ = patterndraw::patternScene(cv::Size(240, 180), t, {{100, 80, 0, 1}}, oc);
  EXPECT_NEAR(occ.at<uchar>(80, 100 + 30), 170, 1);  // right strip: occluder
  EXPECT_EQ(occ.at<uchar>(80, 100 - 20), t.at<uchar>(24, 12));  // left part: template

  // Additive pasting: a second copy adds its contrast to the first.
  patterndraw::SceneOptions ad;
  ad.additive = true;
  const cv::Mat two = patterndraw::patternScene(cv::Size(240, 180), t, {{100, 80, 0, 1}, {110, 80, 0, 1}}, ad);
  EXPECT_EQ(two.at<uchar>(80, 100 - 20), cv::saturate_cast<uchar>(t.at<uchar>(24, 12) + t.at<uchar>(24, 2) - 60));
}
