// View canvases, peak, pose and outline drawing, point-list debug displays.
#include "mrcore.h"

#include "cvdrawutils.h"

#include <cmath>
#include <cstdint>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "geomhelpers.h"
#include "mrguard.h"
#include "mrintconv.h"

namespace {

// Drawing coordinates and sizes: truncated toward zero and saturated to the
// int range, except that NaN gives INT_MIN (off every canvas) as the
// hardware conversion does.
inline int truncToCanvas(double v) { return std::isnan(v) ? INT_MIN : mrint::truncSaturating(v); }

// Callers add coordinates and sizes in int64 first, so the sum cannot overflow before it is
// narrowed here.
inline int saturateInt(int64_t v) { return geomdetail::toIntSaturated(v); }

// All four channels must be zero. drawPeaks takes such a colour as a request for a random one, so
// black has to be passed with a non-zero fourth channel, as in (0, 0, 0, 255).
inline bool isZeroColour(const cv::Scalar& c) { return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0; }

// Position of a source coordinate on a canvas enlarged by zoom: the product
// in single precision, the sum in double.
inline double zoomed(float c, float zoom) { return static_cast<double>(c * zoom) + static_cast<double>(zoom / 2); }

// Copy (zoom 1) or nearest-neighbour enlargement of img; false, reported,
// when the zoom or the image cannot give a canvas.
bool enlarge(const cv::Mat& img, float zoom, cv::Mat& out) {
  if (!MR_CHECK(!img.empty())) return false;
  // The finite test also turns away NaN and infinity, which could not give a canvas size.
  if (!MR_CHECK(std::isfinite(zoom) && zoom > 0)) return false;
  // A clone, not a shared header, since callers draw on the canvas and the source image must stay
  // unchanged.
  if (static_cast<double>(zoom) == 1.0)
    out = img.clone();
  else
    cv::resize(img, out, cv::Size(), zoom, zoom, cv::INTER_NEAREST);
  return true;
}

// Three equal channels from one, for any depth (the colour conversion takes
// only 8U, 16U and 32F).
void greyToBgr(cv::Mat& canvas) {
  const int depth = canvas.depth();
  if (depth == CV_8U || depth == CV_16U || depth == CV_32F) {
    cv::cvtColor(canvas, canvas, cv::COLOR_GRAY2BGR);
  } else {
    // The three planes are headers on the canvas's own data, so the merge writes to a separate
    // matrix that then replaces the canvas.
    const cv::Mat planes[] = {canvas, canvas, canvas};
    cv::Mat bgr;
    cv::merge(planes, 3, bgr);
    canvas = bgr;
  }
}

// The depth is kept, and images with two or more channels keep their channel count; only
// single-channel input is expanded.
cv::Mat makeViewCanvasImpl(const cv::Mat& img, float zoom) {
  cv::Mat canvas;
  if (!enlarge(img, zoom, canvas)) return cv::Mat();
  if (canvas.channels() == 1) greyToBgr(canvas);
  return canvas;
}

// Stretches the values to 0..255 without changing the depth of the image. Channel counts other
// than 3 pass through unconverted.
cv::Mat makeGreyViewCanvasImpl(const cv::Mat& img, float zoom) {
  cv::Mat canvas;
  if (!enlarge(img, zoom, canvas)) return cv::Mat();
  if (canvas.channels() == 3) cv::cvtColor(canvas, canvas, cv::COLOR_BGR2GRAY);
  double minVal = 0, maxVal = 0;
  // The range is taken from the source over all channels together, because minMaxLoc with a
  // multi-channel matrix is not allowed here; reshape(1) views the channels as extra columns.
  // Nearest-neighbour enlargement adds no new values, so the range also bounds the canvas.
  cv::minMaxLoc(img.reshape(1), &minVal, &maxVal);
  // A maximum of 1 or less is taken as a 0..1 image or a 0/1 mask: 1 becomes 255. This test comes
  // before the constant-image test, so an image of all ones turns white and not black.
  if (maxVal <= 1) {
    canvas = canvas * 255;
  } else if (maxVal == minVal) {
    // A constant image has no contrast to stretch.
    canvas = cv::Mat::zeros(canvas.size(), canvas.type());
  } else {
    // With a minimum of 50 and a maximum of 150 the factor is 2.55, so 50 gives 0, 110 gives 153
    // and 150 gives 255.
    canvas = (canvas - minVal) * (255.0 / (maxVal - minVal));
  }
  return canvas;
}

// Runs a canvas maker; an OpenCV refusal (unsupported depth, an allocation
// too large) is reported and gives an empty canvas.
template <typename F>
cv::Mat guardedCanvas(const char* what, F make) {
  cv::Mat canvas;
  // A failed make gives an empty matrix, which is what the drawing functions test for before they
  // go on.
  if (!mrdiag::guardAllocation(what, [&] { canvas = make(); })) return cv::Mat();
  return canvas;
}

}  // namespace

// ---------------------------------------------------------------------------
// View canvases and colours

cv::Mat makeViewCanvas(const cv::Mat& img, float zoom) {
  return guardedCanvas("makeViewCanvas: the image cannot be enlarged or converted",
                       [&] { return makeViewCanvasImpl(img, zoom); });
}

cv::Mat makeGreyViewCanvas(const cv::Mat& img, float zoom) {
  return guardedCanvas("makeGreyViewCanvas: the image cannot be enlarged or converted",
                       [&] { return makeGreyViewCanvasImpl(img, zoom); });
}

cv::Scalar randomColor() {
  cv::RNG& rng = cv::theRNG();
  // The draws are separate statements because the evaluation order of function arguments is
  // unspecified; this way a given generator state yields the same colour everywhere.
  const unsigned d1 = rng.next();
  const unsigned d2 = rng.next();
  const unsigned d3 = rng.next();
  // Each colour channel lies in 0..255. The fixed 255 in the fourth channel means that
  // isZeroColour never holds for a random colour.
  return cv::Scalar(d3 % 256, d2 % 256, d1 % 256, 255);
}

// ---------------------------------------------------------------------------
// Peaks

void drawDirectionMark(cv::Mat& canvas, const cv::Point& pt, float direction, const cv::Scalar& lineColour,
                       const cv::Scalar& dotColour, int length, int thickness) {
  // With a thickness out of range the line is left out, but the dot below is still drawn.
  if (MR_CHECK(thickness > 0 && thickness <= 32767)) {  // cv::line's thickness range
    // Halved in float, so an odd length is not cut: 15 gives 7.5.
    const float half = static_cast<float>(length) / 2;
    // The extra 90 degrees set the line at right angles to the direction. For direction 0, length
    // 15 and the point (100, 100) it runs from (100, 92) to (100, 107) after truncation.
    const float theta = degToRad(direction + 90);
    const float dx = std::cos(theta) * half;
    const float dy = std::sin(theta) * half;
    const cv::Point a(truncToCanvas(pt.x + dx), truncToCanvas(pt.y + dy));
    const cv::Point b(truncToCanvas(pt.x - dx), truncToCanvas(pt.y - dy));
    cv::line(canvas, b, a, lineColour, thickness, cv::LINE_AA, 0);
  }
  // Drawn after the line so that the one-pixel dot stays visible on top of it.
  cv::rectangle(canvas, pt, pt, dotColour, -1, cv::LINE_8);
}

void drawPeaks(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, bool marks, float zoom,
               const cv::Scalar& colour, const cv::Scalar& markColour) {
  // Random colours are chosen once per call, so the peaks of one call share them. Both choices are
  // made even when marks is false, which keeps the generator's sequence independent of neither
  // colour being used.
  const cv::Scalar markInUse = isZeroColour(markColour) ? randomColor() : markColour;
  const cv::Scalar colourInUse = isZeroColour(colour) ? randomColor() : colour;
  // Zoom 1 gives 0 and is raised to 1, zoom 5 gives 2, and zoom 8 gives 4 and is cut to 3. The
  // clamp keeps the value inside the range drawDirectionMark accepts.
  const int thickness = brakken::clamp(truncToCanvas(zoom / 2), 1, 3);
  // Zoom 1 gives 3, zoom 4 gives 12, and zoom 6 gives 18, which is cut to 15.
  const int length = brakken::clamp(truncToCanvas(zoom * 3), 3, 15);
  for (const cv::Vec4f& p : peaks) {
    // The half-zoom shift puts the point in the middle of its enlarged pixel: coordinate 10 at
    // zoom 4 becomes 40 + 2 = 42.
    const cv::Point pt(cvRound(zoomed(p[0], zoom)), cvRound(zoomed(p[1], zoom)));
    if (marks)
      drawDirectionMark(canvas, pt, p[3], markInUse, colourInUse, length, thickness);
    else
      cv::rectangle(canvas, pt, pt, colourInUse, 1, cv::LINE_8);
  }
}

void drawTransformedPeaks(cv::Mat& canvas, const std::vector<cv::Vec4f>& peaks, const cv::Point2f& centre, float x,
                          float y, float angle, float scale, bool marks, float zoom, const cv::Scalar& colour,
                          const cv::Scalar& markColour) {
  // The transform works in source coordinates; the zoom is applied later, in drawPeaks. The offset
  // x, y is therefore in source pixels.
  const cv::Matx<float, 2, 3> m = buildRotationMatrix<float>(centre, angle, scale, x, y);
  std::vector<cv::Vec4f> moved;
  moved.reserve(peaks.size());
  for (const cv::Vec4f& p : peaks) {
    // Works on a copy, so the caller's peaks stay as they were and the third element is carried
    // over unchanged.
    cv::Vec4f q = p;
    affinePoint(q[0], q[1], m);
    // Turns the mark along with the point. The sum needs no wrapping to 360 because it is only
    // used through sine and cosine.
    q[3] += angle;
    moved.push_back(q);
  }
  drawPeaks(canvas, moved, marks, zoom, colour, markColour);
}

cv::Mat drawPeaksOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, const cv::Point2f& centre,
                         float x, float y, float angle, float scale, bool marks, float zoom, const cv::Scalar& colour,
                         const cv::Scalar& markColour) {
  // Only the peaks are transformed; the image is shown in its own position.
  cv::Mat canvas = makeViewCanvas(img, zoom);
  if (canvas.empty()) return canvas;
  drawTransformedPeaks(canvas, peaks, centre, x, y, angle, scale, marks, zoom, colour, markColour);
  return canvas;
}

cv::Mat drawPeaksOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& peaks, bool marks, float zoom,
                         const cv::Scalar& colour, const cv::Scalar& markColour) {
  cv::Mat canvas = makeViewCanvas(img, zoom);
  if (canvas.empty()) return canvas;
  drawPeaks(canvas, peaks, marks, zoom, colour, markColour);
  return canvas;
}

// ---------------------------------------------------------------------------
// Marks, poses and outlines

void drawSquareMark(cv::Mat& img, float x, float y, const cv::Scalar& colour, int size) {
  if (size <= 0) return;  // an empty rectangle
  // Integer half: at x = 10, size 5 covers columns 8 to 12 and size 4 covers 8 to 11, so an even
  // size reaches one pixel further to the left.
  const int half = size / 2;
  const int left = cvRound(x - static_cast<float>(half));
  const int top = cvRound(y - static_cast<float>(half));
  // The corner is inclusive, hence the - 1.
  const cv::Point br(saturateInt(static_cast<int64_t>(left) + size - 1),
                     saturateInt(static_cast<int64_t>(top) + size - 1));
  cv::rectangle(img, cv::Point(left, top), br, colour, -1, cv::LINE_8);
}

void drawSquareMark(cv::Mat& img, float x, float y, const cv::Scalar& colour, float zoom, int size) {
  // Only the position is zoomed; size stays in canvas pixels.
  drawSquareMark(img, x * zoom + zoom / 2, y * zoom + zoom / 2, colour, size);
}

void drawRotatedRect(cv::Mat& img, const cv::RotatedRect& rect, const cv::Scalar& colour, int length) {
  drawSquareMark(img, rect.center.x, rect.center.y, colour, 1);
  cv::Point2f corners[4];
  rect.points(corners);
  cv::Point c[4];
  for (int i = 0; i < 4; ++i) c[i] = cv::Point(cvRound(corners[i].x), cvRound(corners[i].y));
  // The modulo closes the outline with the edge from corner 3 back to corner 0.
  for (int i = 0; i < 4; ++i) cv::line(img, c[i], c[(i + 1) % 4], colour, 1, cv::LINE_8);
  const float theta = degToRad(rect.angle);
  // The direction line's offset is cut to whole pixels: angle 45 with length 30 gives 21.2, so 21
  // in both directions.
  const int dx = truncToCanvas(std::cos(theta) * static_cast<float>(length));
  const int dy = truncToCanvas(std::sin(theta) * static_cast<float>(length));
  const cv::Point end(cvRound(rect.center.x + static_cast<float>(dx)), cvRound(rect.center.y + static_cast<float>(dy)));
  const cv::Point start(truncToCanvas(rect.center.x), truncToCanvas(rect.center.y));
  cv::line(img, start, end, colour, 1, cv::LINE_8);
}

void drawPose(cv::Mat& img, const cv::Size& size, const cv::Vec4f& pose, const cv::Scalar& colour) {
  // The pose holds the centre x and y, the angle in degrees and the scale. Scale 0.5 draws a 200 x
  // 100 size as 100 x 50.
  const cv::RotatedRect rect(cv::Point2f(pose[0], pose[1]),
                             cv::Size2f(pose[3] * static_cast<float>(size.width),
                                        pose[3] * static_cast<float>(size.height)),
                             pose[2]);
  // The direction line keeps its length of 30 pixels whatever the scale.
  drawRotatedRect(img, rect, colour, 30);
}

void drawPolygon(cv::Mat& img, const std::vector<cv::Point>& pts, const cv::Scalar& colour) {
  const size_t n = pts.size();
  if (n < 2) return;
  for (size_t i = 0; i + 1 < n; ++i) cv::line(img, pts[i], pts[i + 1], colour, 1, cv::LINE_8, 0);
  // Two points are already joined by the loop; a closing line would only retrace the same segment.
  if (n > 2) cv::line(img, pts[n - 1], pts[0], colour, 1, cv::LINE_8, 0);
}

void drawPolygon(cv::Mat& img, const std::vector<cv::Point2f>& pts, const cv::Scalar& colour) {
  const size_t n = pts.size();
  if (n < 2) return;
  // A vertex is rounded the same way for both of its segments, so neighbouring segments meet in
  // one pixel.
  auto rounded = [](const cv::Point2f& p) { return cv::Point(cvRound(p.x), cvRound(p.y)); };
  for (size_t i = 0; i + 1 < n; ++i) cv::line(img, rounded(pts[i]), rounded(pts[i + 1]), colour, 1, cv::LINE_8, 0);
  if (n > 2) cv::line(img, rounded(pts[n - 1]), rounded(pts[0]), colour, 1, cv::LINE_8, 0);
}

void drawClosedPolyline(cv::Mat& img, const std::vector<cv::Point2f>& pts, const cv::Scalar& colour) {
  // Unlike drawPolygon, a single point is passed on to the drawing call.
  if (pts.empty()) return;
  std::vector<std::vector<cv::Point>> curves(1);
  curves[0].reserve(pts.size());
  for (const cv::Point2f& p : pts) curves[0].emplace_back(cvRound(p.x), cvRound(p.y));
  cv::polylines(img, curves, true, colour, 1, cv::LINE_8, 0);
}

void drawLineSegment(cv::Mat& img, const cv::Vec4f& seg, const cv::Scalar& colour) {
  cv::line(img, cv::Point(cvRound(seg[0]), cvRound(seg[1])), cv::Point(cvRound(seg[2]), cvRound(seg[3])), colour, 1,
           cv::LINE_8);
}

void drawLineSegment(cv::Mat& img, const cv::Vec4f& seg, const cv::Scalar& colour, float zoom) {
  cv::line(img, cv::Point(cvRound(zoomed(seg[0], zoom)), cvRound(zoomed(seg[1], zoom))),
           cv::Point(cvRound(zoomed(seg[2], zoom)), cvRound(zoomed(seg[3], zoom))), colour, 1, cv::LINE_8);
}

// ---------------------------------------------------------------------------
// Debug displays of point lists

cv::Mat drawPointMarks(const cv::Mat& img, const std::vector<cv::Point>& pts, int value, int halfWidth,
                       int halfHeight) {
  // At zoom 1 the points index canvas pixels directly. The contrast stretch is done before the
  // marks are drawn, so value is not rescaled.
  cv::Mat canvas = makeGreyViewCanvas(img, 1);
  if (canvas.empty()) return canvas;
  const cv::Scalar grey(value, value, value, 0);
  for (const cv::Point& p : pts) {
    if (halfWidth != 0 || halfHeight != 0) {
      // The rectangle (x - hw, y - hh, 2 hw + 1, 2 hh + 1); empty when a half
      // size is negative.
      if (halfWidth < 0 || halfHeight < 0) continue;
      // For x = 10 and a half width of 2 the outline spans columns 8 to 12, both included.
      const cv::Point tl(saturateInt(static_cast<int64_t>(p.x) - halfWidth),
                         saturateInt(static_cast<int64_t>(p.y) - halfHeight));
      const cv::Point br(saturateInt(static_cast<int64_t>(p.x) + halfWidth),
                         saturateInt(static_cast<int64_t>(p.y) + halfHeight));
      cv::rectangle(canvas, tl, br, grey, 1, cv::LINE_8);
    } else if (p.x >= 0 && p.y >= 0 && p.x < canvas.cols && p.y < canvas.rows) {
      // The bounds test above is needed because a cv::Rect view outside the matrix raises an
      // error, whereas cv::rectangle clips by itself.
      canvas(cv::Rect(p.x, p.y, 1, 1)).setTo(grey);
    }
  }
  return canvas;
}

cv::Mat drawPointKeypoints(const cv::Mat& img, const std::vector<cv::Point>& pts) {
  std::vector<cv::KeyPoint> keypoints;
  keypoints.reserve(pts.size());
  for (const cv::Point& p : pts)
    keypoints.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), 1.f, -1.f, 0.f, 0, -1);
  cv::Mat canvas = makeGreyViewCanvas(img, 1);
  if (canvas.empty()) return canvas;
  const int type = canvas.type();
  // drawKeypoints takes only these types; any other canvas is returned without marks.
  if (!MR_CHECK(type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4)) return canvas;
  // The colour -1 asks for a random colour per keypoint. A grey canvas comes back as BGR.
  cv::drawKeypoints(canvas, keypoints, canvas, cv::Scalar::all(-1), cv::DrawMatchesFlags::DEFAULT);
  return canvas;
}
