/*
 * Applies affine and projective matrices to points, singly or in lists. The affine list versions
 * go through transformPoint, while a cv::Mat is first widened to a 3x3 double matrix and handed to
 * the projective version. Apart from the overload with a separate destination, lists are changed
 * in place.
 */
#include "mrcore.h"

#include "geomtransform.h"

#include <iostream>

namespace GeomUtils {

cv::Point2f transformPoint(const cv::Point2f& pt, const cv::Matx23f& m) {
  // The third column is the translation: rows (2, 0, 5) and (0, 2, 1) take (3, 4) to (11, 9).
  return cv::Point2f(m(0, 0) * pt.x + m(0, 1) * pt.y + m(0, 2),
                     m(1, 0) * pt.x + m(1, 1) * pt.y + m(1, 2));
}

cv::Point3f transformPoint(const cv::Point3f& pt, const cv::Matx34f& m) {
  return cv::Point3f(m(0, 0) * pt.x + m(0, 1) * pt.y + m(0, 2) * pt.z + m(0, 3),
                     m(1, 0) * pt.x + m(1, 1) * pt.y + m(1, 2) * pt.z + m(1, 3),
                     m(2, 0) * pt.x + m(2, 1) * pt.y + m(2, 2) * pt.z + m(2, 3));
}

void transformPoints(std::vector<cv::Point2f>& pts, const cv::Matx23f& m) {
  for (cv::Point2f& p : pts) p = transformPoint(p, m);
}

void transformPoints(std::vector<cv::Point3f>& pts, const cv::Matx23f& m) {
  for (cv::Point3f& p : pts) {
    // Both results are computed before p is written, since the new y also depends on the old x. z
    // is left as it is.
    const cv::Point2f q = transformPoint(cv::Point2f(p.x, p.y), m);
    p.x = q.x;
    p.y = q.y;
  }
}

void transformPoints(std::vector<cv::Point3f>& pts, const cv::Matx34f& m) {
  for (cv::Point3f& p : pts) p = transformPoint(p, m);
}

void transformPoints(std::vector<cv::Point2d>& pts, const cv::Matx33d& h) {
  for (cv::Point2d& p : pts) {
    const double X = h(0, 0) * p.x + h(0, 1) * p.y + h(0, 2);
    const double Y = h(1, 0) * p.x + h(1, 1) * p.y + h(1, 2);
    const double W = h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2);
    // The perspective divide needs a non-zero W; a bottom row of (0, 0, 1) gives W = 1 and a plain
    // affine result.
    p = cv::Point2d(X / W, Y / W);
  }
}

void transformPoints(std::vector<cv::Point2d>& pts, const cv::Mat& transform) {
  const bool supported = transform.dims == 2 && transform.channels() == 1 && transform.cols == 3 &&
                         (transform.rows == 2 || transform.rows == 3);
  if (!supported) {
    std::cout << "not supported transformation mat with its size as " << transform.rows << "x"
              << transform.cols << std::endl;
    // The points stay unchanged, and the printed message is the only sign of failure.
    return;
  }
  // Any element depth is widened to double.
  cv::Mat wide;
  transform.convertTo(wide, CV_64F);
  // Starting from the identity gives a 2x3 matrix the bottom row (0, 0, 1), so both shapes share
  // one path.
  cv::Matx33d h = cv::Matx33d::eye();
  for (int r = 0; r < wide.rows; ++r)
    for (int c = 0; c < 3; ++c) h(r, c) = wide.at<double>(r, c);
  transformPoints(pts, h);
}

void transformPoints(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>& dst,
                     const cv::Matx23f& m) {
  // Passing the same vector as src and dst works, because each point is read before its slot is
  // overwritten.
  dst.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i) dst[i] = transformPoint(src[i], m);
}

}  // namespace GeomUtils
