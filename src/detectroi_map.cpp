/*
 * Carries points, rectangles, angles and segments between region-image and image coordinates by
 * applying stored 2x3 matrices in place. Except for the angle, a value is left unchanged when the
 * region is empty or has no geometry, so callers get no sign that nothing was mapped. Segments are
 * additionally cut to the region's hull after mapping.
 */
#include "mrcore.h"

#include "detectroi.h"

#include <cmath>

#include "geomhelpers.h"
#include "geomlines.h"

// Mapping between region-image and image coordinates with the maps of the
// last geometry update. Nothing here recomputes or marks the geometry.

namespace {

// (x, y) mapped by a 2x3 CV_64F matrix, in double.
void mapPoint(const cv::Mat& m, double& x, double& y) {
  const double* r0 = m.ptr<double>(0);
  const double* r1 = m.ptr<double>(1);
  // Both results are computed before either is stored, because x and y are references and the
  // second row still needs the old x.
  const double nx = r0[0] * x + r0[1] * y + r0[2];
  const double ny = r1[0] * x + r1[1] * y + r1[2];
  x = nx;
  y = ny;
}

}  // namespace

// The sum is not wrapped: 350 with a region angle of 20 gives 370.
void DetectRoi::angleToImage(float& a) const {
  if (angle != 0.f) a += angle;
}

void DetectRoi::rotatedRectToImage(cv::RotatedRect& rr) const {
  if (isEmpty() || !hasGeometry()) return;
  const cv::Matx23d m = roiToImgMat;
  affineRotatedRect(rr, m);
  // Region-image units to image units: lengths grow by sqrt |det A|.
  const double s = std::sqrt(std::fabs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
  // One factor serves both sides: a matrix scaling by 2 in x and y has determinant 4, so a width
  // of 10 becomes 20.
  rr.size.width = saturateToFloat(rr.size.width * s);
  rr.size.height = saturateToFloat(rr.size.height * s);
}

void DetectRoi::pointToImage(int& x, int& y) const {
  if (isEmpty() || !hasGeometry()) return;
  double dx = x, dy = y;
  mapPoint(roiToImgMat, dx, dy);
  x = cvRound(dx);
  y = cvRound(dy);
}

void DetectRoi::pointToImage(double& x, double& y) const {
  if (isEmpty() || !hasGeometry()) return;
  mapPoint(roiToImgMat, x, y);
}

void DetectRoi::pointToImage(float& x, float& y) const {
  if (isEmpty() || !hasGeometry()) return;
  double dx = x, dy = y;
  mapPoint(roiToImgMat, dx, dy);
  x = saturateToFloat(dx);
  y = saturateToFloat(dy);
}

void DetectRoi::segmentToImage(cv::Vec4f& s) const {
  // Checked here too, since pointToImage would return silently and unmapped coordinates would then
  // be cut against the hull.
  if (isEmpty() || !hasGeometry()) return;
  pointToImage(s[0], s[1]);
  pointToImage(s[2], s[3]);

  std::vector<cv::Point2f> interPtVec;
  GeomUtils::getPolygonSegmentIntersections(s, roiHull, interPtVec, 2);
  if (interPtVec.size() < 2) {
    interPtVec.clear();
    GeomUtils::getPolygonSegmentIntersections(s, roiHull, interPtVec, 3);
  }
  // Without two intersections the segment stays mapped but uncut.
  if (interPtVec.size() < 2) return;

  const cv::Point2f p0(s[0], s[1]), p1(s[2], s[3]);
  size_t i0 = 0;
  float best = getDistance(p0, interPtVec[0]);
  for (size_t i = 1; i < interPtVec.size(); ++i) {
    const float d = getDistance(p0, interPtVec[i]);
    if (d < best) {
      best = d;
      i0 = i;
    }
  }
  // Starting at the lowest index other than i0 keeps the two ends on different entries, and the
  // loop below misses no candidate.
  size_t i1 = (i0 == 0) ? 1 : 0;
  best = getDistance(p1, interPtVec[i1]);
  for (size_t i = i1 + 1; i < interPtVec.size(); ++i) {
    if (i == i0) continue;
    const float d = getDistance(p1, interPtVec[i]);
    if (d < best) {
      best = d;
      i1 = i;
    }
  }
  s = cv::Vec4f(interPtVec[i0].x, interPtVec[i0].y, interPtVec[i1].x, interPtVec[i1].y);
}

void DetectRoi::segmentsToImage(std::vector<cv::Vec4f>& segments) const {
  for (cv::Vec4f& s : segments) segmentToImage(s);
}

void DetectRoi::pointToRoi(int& x, int& y) const {
  if (isEmpty() || !hasGeometry()) return;
  // The inverse matrix expects coordinates relative to roiRect's corner; converting to double
  // first avoids integer overflow in the subtraction.
  double dx = static_cast<double>(x) - roiRect.x, dy = static_cast<double>(y) - roiRect.y;
  mapPoint(imgToRoiMat, dx, dy);
  x = cvRound(dx);
  y = cvRound(dy);
}

void DetectRoi::pointToRoi(double& x, double& y) const {
  if (isEmpty() || !hasGeometry()) return;
  x -= roiRect.x;
  y -= roiRect.y;
  mapPoint(imgToRoiMat, x, y);
}

void DetectRoi::pointToRoi(float& x, float& y) const {
  if (isEmpty() || !hasGeometry()) return;
  double dx = x - static_cast<float>(roiRect.x), dy = y - static_cast<float>(roiRect.y);
  mapPoint(imgToRoiMat, dx, dy);
  x = saturateToFloat(dx);
  y = saturateToFloat(dy);
}
