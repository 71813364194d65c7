/*
 * Small rectangle helpers: one clips a centred window to an image, one reads a rectangle from
 * text, and the quad reordering overloads forward to a shared template.
 */
#include "mrcore.h"

#include "geommisc.h"
#include "geomshape.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

namespace GeomUtils {

// Returns the part of the window that lies within columns x0 to cols and rows y0 to rows, or an
// empty rectangle when nothing is left. An odd side has a true middle pixel; an even one is
// reported but still processed. With width 5, center.x 1 and x0 0, rx is -1, and columns 0 to 3
// remain if the image has them.
cv::Rect getCenteredRect(const cv::Mat& img, const cv::Point& center, const cv::Size& rectSize,
                         int x0, int y0) {
  MR_CHECK(rectSize.width % 2 == 1);
  MR_CHECK(rectSize.height % 2 == 1);
  // Both rectangles in 64 bits so that extreme arguments cannot overflow.
  const int64_t rx = static_cast<int64_t>(center.x) - rectSize.width / 2;
  const int64_t ry = static_cast<int64_t>(center.y) - rectSize.height / 2;
  const int64_t rw = rectSize.width, rh = rectSize.height;
  const int64_t iw = static_cast<int64_t>(img.cols) - x0, ih = static_cast<int64_t>(img.rows) - y0;
  if (rw <= 0 || rh <= 0 || iw <= 0 || ih <= 0) return cv::Rect();
  const int64_t left = std::max<int64_t>(rx, x0);
  const int64_t top = std::max<int64_t>(ry, y0);
  const int64_t right = std::min<int64_t>(rx + rw, static_cast<int64_t>(img.cols));
  const int64_t bottom = std::min<int64_t>(ry + rh, static_cast<int64_t>(img.rows));
  if (right <= left || bottom <= top) return cv::Rect();
  return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                  static_cast<int>(bottom - top));
}

cv::Rect readRectFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return cv::Rect(0, 0, 0, 0);
  int v[4];
  for (int& field : v) {
    // Read as double so that a fraction such as 12.7 becomes 12; an int read would stop at the
    // point and spoil the next field. A failure gives the same zero rectangle as a file of four
    // zeros.
    double d = 0.0;
    if (!(in >> d)) return cv::Rect(0, 0, 0, 0);
    // Truncation towards zero; anything that does not fit an int is refused.
    const double t = std::trunc(d);
    if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<int>::min()) ||
        t > static_cast<double>(std::numeric_limits<int>::max()))
      return cv::Rect(0, 0, 0, 0);
    field = static_cast<int>(t);
  }
  return cv::Rect(v[0], v[1], v[2], v[3]);
}

std::vector<cv::Point> reorderQuadByNearest(const std::vector<cv::Point>& quad, const cv::Point& pt) {
  return _reorderQuadByNearest(quad, pt);
}

std::vector<cv::Point2f> reorderQuadByNearest(const std::vector<cv::Point2f>& quad,
                                              const cv::Point2f& pt) {
  return _reorderQuadByNearest(quad, pt);
}

}  // namespace GeomUtils
