// The shapes of a detection region (see detectroi.h): how each is built from
// its defining points (its vertexes), how it widens the region's convex hull
// and how it paints itself into the region's mask.
//
// Vertexes, in order:
//   RoiRectangle      four corner points
//   RoiPolygon        three or more polygon points
//   RoiCircle         centre, a point on the circle
//   RoiAnnulus        centre, a point on one rim, a point on the other rim
//   RoiAnnulusSector  centre, then five points on the outline (p1 and p2 fix
//                     the radii, p2 and p4 the start and end directions)
//   RoiEllipse        centre, end of one semi-axis, end of the other
//   RoiMask           origin of the mask image, then three or more polygon
//                     points (the outline used for the hull)
// setVertexes refuses too few points and points that are not finite, leaving
// the shape unchanged.
#pragma once

#include "mrcore.h"

#include <array>
#include <memory>
#include <vector>

#include "detectroi.h"

class DetectRoi::RoiRectangle : public DetectRoi::ShapedRoiBase {
 public:
  RoiRectangle();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  std::vector<cv::Point2f>& vertexesRef() override;
  std::vector<cv::Point2f> mergeHull(const std::vector<cv::Point2f>& hull) const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  std::vector<cv::Point2f> vertexes;  // four corners
};

class DetectRoi::RoiPolygon : public DetectRoi::ShapedRoiBase {
 public:
  RoiPolygon();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  std::vector<cv::Point2f>& vertexesRef() override;
  std::vector<cv::Point2f> mergeHull(const std::vector<cv::Point2f>& hull) const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  std::vector<cv::Point2f> vertexes;

 protected:
  explicit RoiPolygon(RoiShapeType t);
};

class DetectRoi::RoiCircle : public DetectRoi::ShapedRoiBase {
 public:
  RoiCircle();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  // The circle family has no vertex list: reported, and an empty vector.
  std::vector<cv::Point2f>& vertexesRef() override;
  // Adds the square circumscribing the (outer) circle, turned like the
  // minimum-area rectangle of the hull passed in.
  std::vector<cv::Point2f> mergeHull(const std::vector<cv::Point2f>& hull) const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  cv::Point2f center;
  float radius;  // outer radius for the annulus and the sector

 protected:
  explicit RoiCircle(RoiShapeType t);
};

class DetectRoi::RoiAnnulus : public DetectRoi::RoiCircle {
 public:
  RoiAnnulus();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  float innerRadius;

 protected:
  explicit RoiAnnulus(RoiShapeType t);
};

class DetectRoi::RoiAnnulusSector : public DetectRoi::RoiAnnulus {
 public:
  RoiAnnulusSector();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  std::vector<cv::Point2f> mergeHull(const std::vector<cv::Point2f>& hull) const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  std::array<cv::Point2f, 5> sectorPoints;
  // Degrees in the sense of cv::fastAtan2; the sector runs from startAngle
  // up to endAngle (startAngle may be negative so that start <= end).
  float startAngle;
  float endAngle;
};

class DetectRoi::RoiEllipse : public DetectRoi::ShapedRoiBase {
 public:
  RoiEllipse();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  // The ellipse has no vertex list: an empty vector.
  std::vector<cv::Point2f>& vertexesRef() override;
  std::vector<cv::Point2f> mergeHull(const std::vector<cv::Point2f>& hull) const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  // Direction of the major axis, degrees in [0, 360).
  float getAngle() const;

  cv::Point2f center;
  cv::Point2f majorAxisEnd;
  cv::Point2f minorAxisEnd;
  float semiMajor;
  float semiMinor;
};

// The pixels of a mask image (>= 100 counts as inside) placed with its
// top-left corner at `origin`; the polygon is its outline for the hull.
class DetectRoi::RoiMask : public DetectRoi::RoiPolygon {
 public:
  RoiMask();
  bool setVertexes(const std::vector<cv::Point2f>& vertexes) override;
  std::vector<cv::Point2f> getVertexes() const override;
  void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform, const cv::Scalar& colour,
            int shift) const override;

  cv::Point2f origin;
  cv::Mat mask;  // CV_8UC1, shares the caller's buffer
};

// A new, empty shape of the class the code names (1 to 7); any other code is
// reported and gives an empty pointer.
std::shared_ptr<DetectRoi::ShapedRoiBase> createShape(RoiShapeType type);
