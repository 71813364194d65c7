#include "mrcore.h"

#include "detectroi.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Pts = std::vector<cv::Point2f>;

Pts rectPts(float x1, float y1, float x2, float y2) { return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}; }

DetectRoi refRegion(float angle = 0.f, float scale = 1.f) {
  DetectRoi roi;
  roi.addRoi(rectPts(10, 20, 110, 70), RoiShapeType::Rectangle, nullptr);
  roi.setAngle(angle);
  roi.setScale(scale);
  return roi;
}

// Without geometry (empty region, or not yet cut or queried) every form
// leaves its arguments as they were.
TEST(RegionMapping, NoGeometryLeavesArgumentsUnchanged) {
  DetectRoi empty;
  DetectRoi unqueried = refRegion(30.f);
  for (const DetectRoi* roi : {&empty, &unqueried}) {
    int ix = 3, iy = 4;
    double dx = 3.5, dy = 4.5;
    float fx = 5.5f, fy = 6.5f;
    cv::Point2f p(7.5f, 8.5f);
    cv::Vec4f s(1, 2, 3, 4);
    cv::RotatedRect rr(cv::Point2f(1, 2), cv::Size2f(3, 4), 5);
    roi->pointToImage(ix, iy);
    roi->pointToRoi(ix, iy);
    roi->pointToImage(dx, dy);
    roi->pointToRoi(dx, dy);
    roi->pointToImage(fx, fy);
    roi->pointToRoi(fx, fy);
    roi->pointToImage(p);
    roi->pointToRoi(p);
    roi->segmentToImage(s);
    roi->rotatedRectToImage(rr);
    EXPECT_EQ(ix, 3);
    EXPECT_EQ(iy, 4);
    EXPECT_EQ(dx, 3.5);
    EXPECT_EQ(dy, 4.5);
    EXPECT_EQ(fx, 5.5f);
    EXPECT_EQ(fy, 6.5f);
    EXPECT_EQ(p, cv::Point2f(7.5f, 8.5f));
    EXPECT_EQ(s, cv::Vec4f(1, 2, 3, 4));
    EXPECT_EQ(rr.center, cv::Point2f(1, 2));
    EXPECT_EQ(rr.size, cv::Size2f(3, 4));
    EXPECT_EQ(rr.angle, 5.f);
  }
}

TEST(RegionMapping, UnrotatedRegionTranslates) {
  DetectRoi roi = refRegion();
  ASSERT_EQ(roi.getRoiRect(), cv::Rect(10, 20, 101, 51));
  double x = 0, y = 0;
  roi.pointToImage(x, y);
  EXPECT_EQ(x, 10.0);
  EXPECT_EQ(y, 20.0);
  double u = 10, v = 20;
  roi.pointToRoi(u, v);
  EXPECT_EQ(u, 0.0);
  EXPECT_EQ(v, 0.0);
  int ix = 10, iy = 20;
  roi.pointToRoi(ix, iy);
  EXPECT_EQ(ix, 0);
  EXPECT_EQ(iy, 0);
  cv::Point2f p(1.25f, 2.5f);
  roi.pointToImage(p);
  EXPECT_EQ(p, cv::Point2f(11.25f, 22.5f));

  // Mapping uses the maps as they stand: a new turn counts only after the
  // region is cut or queried again.
  roi.setAngle(90.f);
  x = 0;
  y = 0;
  roi.pointToImage(x, y);
  EXPECT_EQ(x, 10.0);
  EXPECT_EQ(y, 20.0);
  ASSERT_EQ(roi.getRoiSize(), cv::Size(49, 99));
  x = 24.5;
  y = 49.5;
  roi.pointToImage(x, y);
  EXPECT_NEAR(x, 60.0, 1e-9);
  EXPECT_NEAR(y, 45.0, 1e-9);
}

// The int forms are the double forms rounded with cvRound.
TEST(RegionMapping, IntFormsRoundTheDoubleForms) {
  DetectRoi roi = refRegion(33.f, 0.7f);
  ASSERT_FALSE(roi.getRoiSize().empty());
  for (int x = -5; x < 60; x += 7) {
    for (int y = -3; y < 40; y += 5) {
      int ix = x, iy = y;
      double dx = x, dy = y;
      roi.pointToImage(ix, iy);
      roi.pointToImage(dx, dy);
      EXPECT_EQ(ix, cvRound(dx));
      EXPECT_EQ(iy, cvRound(dy));
      ix = x + 20;
      iy = y + 30;
      dx = x + 20;
      dy = y + 30;
      roi.pointToRoi(ix, iy);
      roi.pointToRoi(dx, dy);
      EXPECT_EQ(ix, cvRound(dx));
      EXPECT_EQ(iy, cvRound(dy));
    }
  }
}

// pointToRoi followed by pointToImage returns the point, for any turn and
// scale.
TEST(RegionMapping, RoundTripIsIdentity) {
  cv::RNG rng(2024);
  for (int i = 0; i < 40; ++i) {
    const float angle = static_cast<float>(rng.uniform(-180.0, 180.0));
    const float scale = static_cast<float>(rng.uniform(0.3, 3.0));
    DetectRoi roi = refRegion(angle, scale);
    ASSERT_FALSE(roi.getRoiSize().empty()) << angle << " " << scale;
    for (int k = 0; k < 5; ++k) {
      const cv::Point2f orig(static_cast<float>(rng.uniform(0.0, 150.0)), static_cast<float>(rng.uniform(0.0, 100.0)));
      cv::Point2f p = orig;
      roi.pointToRoi(p);
      roi.pointToImage(p);
      EXPECT_NEAR(p.x, orig.x, 1e-3f);
      EXPECT_NEAR(p.y, orig.y, 1e-3f);
      double x = orig.x, y = orig.y;
      roi.pointToRoi(x, y);
      roi.pointToImage(x, y);
      EXPECT_NEAR(x, orig.x, 1e-9);
      EXPECT_NEAR(y, orig.y, 1e-9);
    }
  }
}

TEST(RegionMapping, ScaleIsUndone) {
  DetectRoi roi = refRegion(0.f, 0.5f);
  ASSERT_EQ(roi.getRoiSize(), cv::Size(49, 24));
  double x0 = 0, y0 = 0, x1 = 10, y1 = 4;
  roi.pointToImage(x0, y0);
  roi.pointToImage(x1, y1);
  EXPECT_NEAR(x1 - x0, 20.0, 1e-9);
  EXPECT_NEAR(y1 - y0, 8.0, 1e-9);
  // The region image's centre is the rectangle's centre.
  double cx = 24.5, cy = 12;
  roi.pointToImage(cx, cy);
  EXPECT_NEAR(cx, 60.0, 1e-9);
  EXPECT_NEAR(cy, 45.0, 1e-9);
}

TEST(RegionMapping, AngleToImageAddsTheTurn) {
  DetectRoi turned = refRegion(30.f);
  float a = 10.f;
  turned.angleToImage(a);  // needs no geometry
  EXPECT_FLOAT_EQ(a, 40.f);
  DetectRoi plain = refRegion();
  a = 10.f;
  plain.angleToImage(a);
  EXPECT_FLOAT_EQ(a, 10.f);
}

// A rotated rectangle found in a region image comes back with its centre,
// direction and size in image units.
TEST(RegionMapping, RotatedRectToImage) {
  DetectRoi roi = refRegion(90.f, 0.5f);
  ASSERT_FALSE(roi.getRoiSize().empty());
  cv::Point2f centre(12.f, 7.f);
  cv::RotatedRect rr(centre, cv::Size2f(10, 4), 0.f);
  roi.rotatedRectToImage(rr);
  roi.pointToImage(centre);
  EXPECT_NEAR(rr.center.x, centre.x, 1e-4f);
  EXPECT_NEAR(rr.center.y, centre.y, 1e-4f);
  // +x of the region image is -y of the image in a quarter-turned region.
  EXPECT_NEAR(rr.angle, -90.f, 1e-3f);
  EXPECT_NEAR(rr.size.width, 20.f, 1e-4f);
  EXPECT_NEAR(rr.size.height, 8.f, 1e-4f);
}

// Segments are brought to the image and cut back to, or stretched to, the
// region's hull.
TEST(RegionMapping, SegmentsMeetTheHull) {
  DetectRoi roi = refRegion();
  ASSERT_FALSE(roi.getRoiSize().empty());
  // Inside, horizontal at region y 25 (image y 45): stretched to x 10 and 110.
  cv::Vec4f inside(40, 25, 60, 25);
  roi.segmentToImage(inside);
  EXPECT_NEAR(inside[0], 10.f, 1e-4f);
  EXPECT_NEAR(inside[1], 45.f, 1e-4f);
  EXPECT_NEAR(inside[2], 110.f, 1e-4f);
  EXPECT_NEAR(inside[3], 45.f, 1e-4f);
  // Crossing the whole region vertically, given bottom first: cut to the hull
  // with the ends kept in their order.
  cv::Vec4f crossing(30, 80, 30, -40);
  roi.segmentToImage(crossing);
  EXPECT_NEAR(crossing[0], 40.f, 1e-4f);
  EXPECT_NEAR(crossing[1], 70.f, 1e-4f);
  EXPECT_NEAR(crossing[2], 40.f, 1e-4f);
  EXPECT_NEAR(crossing[3], 20.f, 1e-4f);

  std::vector<cv::Vec4f> none;
  roi.segmentsToImage(none);
  EXPECT_TRUE(none.empty());
  std::vector<cv::Vec4f> two{cv::Vec4f(40, 25, 60, 25), cv::Vec4f(30, 80, 30, -40)};
  roi.segmentsToImage(two);
  EXPECT_EQ(two[0], inside);
  EXPECT_EQ(two[1], crossing);
}

TEST(RegionMapping, SegmentInTurnedRegion) {
  DetectRoi roi = refRegion(90.f);
  ASSERT_EQ(roi.getRoiSize(), cv::Size(49, 99));
  // The region image's vertical centre line is the rectangle's horizontal one.
  cv::Vec4f s(24.5f, 40.f, 24.5f, 60.f);
  roi.segmentToImage(s);
  EXPECT_NEAR(s[1], 45.f, 1e-3f);
  EXPECT_NEAR(s[3], 45.f, 1e-3f);
  EXPECT_NEAR(std::min(s[0], s[2]), 10.f, 1e-3f);
  EXPECT_NEAR(std::max(s[0], s[2]), 110.f, 1e-3f);
}

}  // namespace
