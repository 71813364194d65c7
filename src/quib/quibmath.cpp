// Angle, point and rectangle helpers and polar unwrapping.
#include "mrcore.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mrintconv.h"
#include "quibmath.h"
#include "quibtrig.h"

namespace quib_base {

using mrint::truncSaturating;

// Unrolls the ring between rIn and rOut around center into a rectangle. Row 0 is the outer radius
// and the last row the inner one; columns are total equal angle steps, counter-clockwise from the
// right. Radii 10 to 50 give 41 rows. Samples outside the image become 0, and refused arguments
// leave dst empty.
void polarUnwrap(const cv::Mat& src, cv::Mat& dst, cv::Point center, int rIn, int rOut, int total) {
  // The sampling reads single bytes: anything but CV_8UC1 would be misread.
  // rOut < INT_MAX keeps the row count rOut - rIn + 1 representable.
  // An empty src has the type of CV_8UC1 but no pixel to sample.
  if (!MR_CHECK(!src.empty()) || !MR_CHECK(src.type() == CV_8UC1) || !MR_CHECK(rIn >= 0 && rIn <= rOut) ||
      !MR_CHECK(rOut < INT_MAX) || !MR_CHECK(total >= 1)) {
    dst.release();
    return;
  }
  // Must come before the lookups, which give nullptr for a total without a table; a failed
  // registration is therefore caught by the check below.
  initTrigTable(total);
  const double* cosTable = getCosTable(total);
  const double* sinTable = getSinTable(total);
  if (!cosTable || !sinTable) {
    dst.release();
    return;
  }

  // Per-column cosines and sines in single precision, as the sampling uses them.
  std::vector<float> cosF(static_cast<size_t>(total)), sinF(static_cast<size_t>(total));
  for (int j = 0; j < total; ++j) {
    cosF[j] = static_cast<float>(cosTable[j]);
    sinF[j] = static_cast<float>(sinTable[j]);
  }

  // Unwrapping into the source's own buffer would overwrite pixels still to
  // be sampled: read from a copy then.
  const bool sharesBuffer = !dst.empty() && dst.datastart == src.datastart;
  // From here on image is read, not src: if src and dst are the same object, dst.create can
  // replace the header of src as well.
  const cv::Mat image = sharesBuffer ? src.clone() : src;
  const int rows = rOut - rIn + 1;
  dst.create(rows, total, CV_8UC1);
  const float cx = static_cast<float>(center.x);
  const float cy = static_cast<float>(center.y);
  const float colsF = static_cast<float>(image.cols);
  const float rowsF = static_cast<float>(image.rows);
  for (int i = 0; i < rows; ++i) {
    const float r = static_cast<float>(rOut - i);
    uchar* out = dst.ptr<uchar>(i);
    for (int j = 0; j < total; ++j) {
      const float fx = cx + r * cosF[j];
      // Image rows grow downwards, so the sine is subtracted to make angles run upwards.
      const float fy = cy - r * sinF[j];
      // trunc(f) lies in [0, n) exactly when -1 < f < n; testing before the
      // conversion keeps far-off samples from overflowing int.
      if (fx > -1.f && fx < colsF && fy > -1.f && fy < rowsF)
        out[j] = image.ptr<uchar>(static_cast<int>(fy))[static_cast<int>(fx)];
      else
        out[j] = 0;
    }
  }
}

// Uses the same orientation as polarUnwrap: center (10, 10), r = 3, cosine 0 and sine 1 give (10,
// 7), straight above.
cv::Point polarToPoint(cv::Point2f center, float r, float cosA, float sinA) {
  const float x = center.x + r * cosA;
  const float y = center.y - r * sinA;
  return cv::Point(truncSaturating(x), truncSaturating(y));
}

// Only negative values are raised, by k periods, before the remainder is taken. The result is
// therefore in 0 .. period-1 only if value >= -k * period: with period 360, -30 and k = 1 give
// 330, while -400 needs k = 2 to reach 320.
int wrapIndex(int value, int period, int k) {
  if (!MR_CHECK(period > 0)) return 0;
  // In 64 bits because period * k can exceed the int range.
  long long v = value;
  if (v < 0) v += static_cast<long long>(period) * k;
  return static_cast<int>(v % period);
}

// Any non-zero isMin asks for the minimum. A refused matrix gives 0.0, which may also be a real
// extreme; only the location (-1, -1) tells them apart.
double getMaxMinValue(const cv::Mat& m, int isMin, cv::Point* loc) {
  if (!MR_CHECK(!m.empty() && m.channels() == 1)) {
    if (loc) *loc = cv::Point(-1, -1);
    return 0.0;
  }
  double minVal = 0.0, maxVal = 0.0;
  cv::Point minLoc, maxLoc;
  cv::minMaxLoc(m, &minVal, &maxVal, &minLoc, &maxLoc);
  if (isMin != 0) {
    if (loc) *loc = minLoc;
    return minVal;
  }
  if (loc) *loc = maxLoc;
  return maxVal;
}

// The right and bottom edges are outside: x = 10 with width 5 covers columns 10 to 14.
bool pointInRect(cv::Point p, cv::Rect r) {
  return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

// Direction from center to p in degrees: 0 is right, 90 up, 180 left and 270 down.
float getPointAngle(cv::Point center, cv::Point p) {
  const long long dx = static_cast<long long>(p.x) - center.x;
  const long long dy = static_cast<long long>(center.y) - p.y;  // upwards positive
  // The differences are whole numbers, so this holds only for dx == 0 and avoids the division by
  // zero below. If p is center itself the answer is 270.
  if (std::llabs(dx) < 0.01) return center.y > p.y ? 90.f : 270.f;
  float t = static_cast<float>(std::atan(static_cast<double>(dy) / static_cast<double>(dx)));
  // The arctangent covers only -90 to 90 degrees, so the left half needs half a turn more and the
  // lower right a full one. For dx = -1, dy = 1 it gives -45, corrected to 135; dx = 1, dy = -1
  // also gives -45, corrected to 315.
  if (dx < 0)
    t = static_cast<float>(t + CV_PI);
  else if (dy < 0)
    t = static_cast<float>(t + 2.0 * CV_PI);
  return static_cast<float>(t * 180.0 / CV_PI);
}

// Mean direction of two angles along the shorter arc. Both are turned into whole numbers first, so
// fractions of the inputs are lost, though the result may end in .5.
float getMeanAngle(float firstAngle, float secondAngle, int period) {
  const int angle1 = wrapIndex(truncSaturating(firstAngle), period, 1);
  const int angle2 = wrapIndex(truncSaturating(secondAngle), period, 1);
  MR_CHECK(angle1 >= 0 && angle2 >= 0);
  const int d = std::abs(angle2 - angle1);
  const float s = static_cast<float>(angle1) + static_cast<float>(angle2);
  // Less than half a period apart, the plain mean already lies on the shorter arc. A gap of
  // exactly half goes on below: 0 and 180 with period 360 give 270.
  if (d < period / 2) return s / 2;
  // The shorter arc crosses zero, so the plain mean would point the opposite way. With period 360,
  // 350 and 20 sum to 370 and give 5; 340 and 10 sum to 350 and give 355.
  if (s > period) return (s - period) / 2;
  return (period + s) / 2;
}

// Least-squares line through the samples, taken in row order with their running index as x. The
// residual is fitted minus measured, so it is positive where the sample lies below the line.
void fitLineProfile(const cv::Mat& src, cv::Mat& fitted, cv::Mat& residual) {
  if (!MR_CHECK(src.channels() == 1)) return;
  cv::Mat y32;
  src.convertTo(y32, CV_32F);
  // The loops walk all samples through one pointer, which needs rows without gaps.
  if (!y32.isContinuous()) y32 = y32.clone();
  const int n = static_cast<int>(y32.total());
  cv::Mat fit(src.size(), CV_32F), res(src.size(), CV_32F);
  const float* y = y32.ptr<float>();
  float* f = n ? fit.ptr<float>() : nullptr;
  float* e = n ? res.ptr<float>() : nullptr;

  double si = 0, sii = 0, sy = 0, siy = 0;
  for (int i = 0; i < n; ++i) {
    si += i;
    // Multiplied in 64 bits, as i * i passes the int range from 46341 on.
    sii += static_cast<double>(static_cast<long long>(i) * i);
    sy += y[i];
    siy += i * static_cast<double>(y[i]);
  }
  // Zero for fewer than two samples. Example: 1, 3, 5 give si = 3, sii = 5, sy = 9, siy = 13,
  // hence den = 6, k = 2 and b = 1.
  const double den = n * sii - si * si;
  double k = 0.0, b = 0.0;
  if (den != 0.0) {
    k = (n * siy - si * sy) / den;
    b = (sii * sy - si * siy) / den;
  } else if (n > 0) {
    // A single sample: the flat line through it.
    b = sy / n;
  }
  for (int i = 0; i < n; ++i) {
    f[i] = static_cast<float>(k * i + b);
    e[i] = f[i] - y[i];
  }
  fitted = fit;
  residual = res;
}

// Tests the four corners of each rectangle against the other. Without measure the answer is 1 as
// soon as one corner is inside or on an edge, else 0. With measure it is the largest signed
// distance of a corner to the other outline, positive inside and negative outside.
double rotatedRectOverlap(const cv::RotatedRect& rect1, const cv::RotatedRect& rect2, bool measure) {
  cv::Point2f rect1_points[4], rect2_points[4];
  rect1.points(rect1_points);
  rect2.points(rect2_points);
  std::vector<cv::Point2f> contour1(rect1_points, rect1_points + 4);
  std::vector<cv::Point2f> contour2(rect2_points, rect2_points + 4);
  std::vector<std::vector<cv::Point2f>> contours{contour1, contour2};

  // Also the lowest value measure can return, for corners further out than 1000.
  double best = -1000.0;
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<cv::Point2f>& poly = contours[pass];
    const cv::Point2f* corners = pass == 0 ? rect2_points : rect1_points;
    for (int c = 0; c < 4; ++c) {
      const double d = cv::pointPolygonTest(poly, corners[c], true);
      if (!measure) {
        if (d >= 0) return 1.0;
      } else if (d > best) {
        best = d;
      }
    }
  }
  return measure ? best : 0.0;
}

// The upper limit comes before the lower one in the argument list. Returns true only if v was
// already in range: 12 with hi = 10 and lo = 0 becomes 10 and gives false.
bool clampInPlace(int& v, int hi, int lo) {
  if (v < lo) {
    v = lo;
    return false;
  }
  if (v <= hi) return true;
  v = hi;
  return false;
}

bool clipRectToSize(cv::Size s, cv::Rect& r) {
  bool unchanged = true;
  if (r.x < 0) {
    r.x = 0;
    unchanged = false;
  }
  if (r.y < 0) {
    r.y = 0;
    unchanged = false;
  }
  // Relies on x having been raised to 0 above: x = -5 and width 110 in a size of 100 end as x = 0
  // and width 100.
  if (r.x + r.width > s.width) {
    r.width = s.width - r.x;
    unchanged = false;
  }
  if (r.y + r.height > s.height) {
    r.height = s.height - r.y;
    unchanged = false;
  }
  return unchanged;
}

bool pointInSize(cv::Point p, cv::Size s) { return p.x >= 0 && p.x < s.width && p.y >= 0 && p.y < s.height; }

// Both limits and maxDiff are inclusive.
bool isSquareRect(cv::Rect r, int lo, int hi, int maxDiff) {
  return r.width >= lo && r.width <= hi && r.height >= lo && r.height <= hi &&
         std::abs(r.width - r.height) <= maxDiff;
}

bool isSquareSize(cv::Size2f s, float lo, float hi, float maxDiff) {
  return s.width >= lo && s.width <= hi && s.height >= lo && s.height <= hi &&
         std::fabs(s.width - s.height) <= maxDiff;
}

// The rotation plays no part; only the side lengths are compared.
bool isSquareRotatedRect(cv::RotatedRect r, float lo, float hi, float maxDiff) {
  return isSquareSize(r.size, lo, hi, maxDiff);
}

}  // namespace quib_base
