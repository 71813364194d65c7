/*
 * Draws synthetic wheel hubs with the valve at a chosen angle and works out where templates are
 * cut from their polar strip. A HubSpec first goes through geometry, whose HubGeom then feeds the
 * ring radii, the template cut and renderHub, so all of them agree on centre, radius and spoke
 * offset. The noise-free rendering is passed to finish for lighting, blur and noise. drawStemHub
 * is a separate path with its own parameters and its own noise. Shapes are painted in place, later
 * ones over earlier ones, so drawing order decides what stays visible.
 */
#include "mrcore.h"

#include "hubdraw.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace hubdraw {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sub-pixel coordinates for the shifted drawing functions.
constexpr int kShift = 4;
// Converts to fixed point with 4 fractional bits, so 10.3 becomes 165, or 10.3125 pixels. Results
// are only meaningful to drawing calls that are also given kShift.
cv::Point fix(cv::Point2d p) {
  return {static_cast<int>(std::lround(p.x * (1 << kShift))),
          static_cast<int>(std::lround(p.y * (1 << kShift)))};
}

}  // namespace

cv::Point2d polar(cv::Point2d c, double r, double deg) {
  const double a = deg * kPi / 180.0;
  return {c.x + r * std::cos(a), c.y - r * std::sin(a)};
}

void disc(cv::Mat& img, cv::Point2d c, double r, double grey) {
  // The radius needs the same scaling as the centre, because cv::circle applies the shift to both.
  cv::circle(img, fix(c), static_cast<int>(std::lround(r * (1 << kShift))), cv::Scalar(grey),
             cv::FILLED, cv::LINE_AA, kShift);
}

void segment(cv::Mat& img, cv::Point2d a, cv::Point2d b, double width, double grey) {
  const cv::Point2d d = b - a;
  const double len = std::hypot(d.x, d.y);
  // A zero-length bar has no direction to take a normal from; written this way, the test also
  // rejects a NaN length.
  if (!(len > 0.0)) return;
  const cv::Point2d n(-d.y / len * width / 2.0, d.x / len * width / 2.0);
  const cv::Point pts[4] = {fix(a + n), fix(b + n), fix(b - n), fix(a - n)};
  cv::fillConvexPoly(img, pts, 4, cv::Scalar(grey), cv::LINE_AA, kShift);
}

// Takes the normal from the angle rather than from the end points, so unlike segment it needs no
// length check when r0 equals r1.
void bar(cv::Mat& img, cv::Point2d c, double r0, double r1, double deg, double width,
         double grey) {
  const cv::Point2d a = polar(c, r0, deg), b = polar(c, r1, deg);
  const double rad = deg * kPi / 180.0;
  const cv::Point2d n(std::sin(rad) * width / 2.0, std::cos(rad) * width / 2.0);
  const cv::Point pts[4] = {fix(a + n), fix(b + n), fix(b - n), fix(a - n)};
  cv::fillConvexPoly(img, pts, 4, cv::Scalar(grey), cv::LINE_AA, kShift);
}

cv::Mat stripColumns(const cv::Mat& strip, int centreCol, int width) {
  if (strip.empty() || width <= 0) return cv::Mat();
  cv::Mat out(strip.rows, width, strip.type());
  const int n = strip.cols;
  // The remainder of a negative number is negative in C++, hence the second wrap. With 3600
  // columns, centreCol 5 and width 40 start at -15, which becomes 3585; centreCol lands in output
  // column width / 2.
  const int start = ((centreCol - width / 2) % n + n) % n;
  for (int i = 0; i < width; ++i) strip.col((start + i) % n).copyTo(out.col(i));
  return out;
}

// Needs a spoke count above zero, since the pitch divides by it. The default 800x600 moto hub
// gives centre (400, 300), radius 276, pitch 72, within 360 and valveDis 193.2.
HubGeom geometry(const HubSpec& s) {
  HubGeom g;
  g.centre = cv::Point(s.width / 2, s.height / 2);
  g.radius = 0.46 * std::min(s.width, s.height);
  g.pitch = 360.0 / s.spokes;
  g.within = s.within >= 0 ? s.within : static_cast<int>(std::lround(g.pitch * 10.0 / 2.0));
  if (s.valveDis > 0)
    g.valveDis = s.valveDis;
  else
    g.valveDis = s.type == "car" ? 0.6 * g.radius : 0.7 * g.radius;
  return g;
}

void ringRadii(const HubSpec& s, const HubGeom& g, int* rIn, int* rOut) {
  // J is cut to a whole number and then halved as an integer: valveWidth 10 gives J = 40, and
  // valveDis 193.2 gives radii 173 and 213.
  const int J = static_cast<int>(2.0f * static_cast<float>(s.valveWidth) + 20.0f);
  *rOut = static_cast<int>(static_cast<float>(g.valveDis) + J / 2);
  *rIn = static_cast<int>(static_cast<float>(g.valveDis) - J / 2);
}

TemplateCut templateCut(const HubSpec& s, const HubGeom& g, double calibAngle) {
  constexpr int kSteps = 3600;
  // Car spokes fill the 0.4 of the pitch that the windows in renderHub leave (0.3 either side of
  // each mid-line); the moto width repeats renderHub's formula. Change them together.
  const double spokeW = s.type == "car" ? 0.4 * g.pitch * g.valveDis * kPi / 180.0
                                        : std::max(6.0, 0.05 * g.radius);
  // Arc length over radius is radians, and 1800 / pi turns that into 0.1-degree columns: 13.8
  // pixels at 193.2 make 40 columns, so the bar template is 100 wide with its margin.
  const int spokeSteps = static_cast<int>(spokeW / g.valveDis * 1800.0 / kPi);
  const double valveR = std::max(4.0, 0.8 * s.valveWidth);
  TemplateCut cut;
  // The cap by pitch keeps the template narrower than one spoke period when spokes are many.
  cut.barWidth = std::min(static_cast<int>(0.9 * g.pitch * 10.0), spokeSteps + 60);
  cut.valveWidth = std::min(static_cast<int>(2.0 * valveR / g.valveDis * 1800.0 / kPi) + 40,
                            static_cast<int>(0.6 * g.pitch * 10.0));
  // The remainder comes after rounding because 359.97 degrees rounds to column 3600, which must
  // become 0.
  cut.valveCol = static_cast<int>(std::lround(calibAngle * 10.0)) % kSteps;
  cut.barCol = ((cut.valveCol - g.within) % kSteps + kSteps) % kSteps;
  return cut;
}

cv::Mat fixture(const HubSpec& s) {
  cv::Mat img(s.height, s.width, CV_8UC1, cv::Scalar(55));
  cv::rectangle(img, cv::Rect(0, s.height / 8, s.width, s.height / 16), cv::Scalar(85), cv::FILLED);
  cv::rectangle(img, cv::Rect(0, s.height * 13 / 16, s.width, s.height / 16), cv::Scalar(85),
                cv::FILLED);
  return img;
}

cv::Mat renderHub(const HubSpec& s, const HubGeom& g, double valveDeg, cv::Point2d shift) {
  const cv::Point2d c(g.centre.x + shift.x, g.centre.y + shift.y);
  const double R = g.radius;
  // within is in tenths of a degree: a valve at 123.4 with within 360 puts the first spoke at
  // 87.4.
  const double spokePhase = valveDeg - g.within / 10.0;
  const double valveR = std::max(4.0, 0.8 * s.valveWidth);
  cv::Mat img;
  if (s.type == "car") {
    img = fixture(s);
    cv::Mat hub(img.size(), CV_8UC1, cv::Scalar(0));
    disc(hub, c, R, 150);           // rim edge
    disc(hub, c, 0.94 * R, 185);    // face
    cv::Mat windows(img.size(), CV_8UC1, cv::Scalar(0));
    // Windows between the spokes show the fixture.
    const double winHalf = 0.3 * g.pitch;
    // Each outline follows the outer arc forwards and the inner arc backwards, so the polygon
    // closes without crossing itself. The 1e-9 keeps the end angle from being lost to rounding.
    for (int k = 0; k < s.spokes; ++k) {
      const double mid = spokePhase + (k + 0.5) * g.pitch;
      std::vector<cv::Point> poly;
      for (double a = mid - winHalf; a <= mid + winHalf + 1e-9; a += 0.5)
        poly.push_back(fix(polar(c, 0.8 * R, a)));
      for (double a = mid + winHalf; a >= mid - winHalf - 1e-9; a -= 0.5)
        poly.push_back(fix(polar(c, 0.35 * R, a)));
      cv::fillPoly(windows, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255),
                   cv::LINE_AA, kShift);
    }
    // Grey 0 in hub means "not hub": the cover mask below skips these pixels, so the fixture shows
    // through.
    hub.setTo(0, windows > 127);
    disc(hub, c, 0.25 * R, 200);  // boss
    cv::Mat cover = hub > 0;
    hub.copyTo(img, cover);
  } else {
    img = cv::Mat(s.height, s.width, CV_8UC1, cv::Scalar(35));
    disc(img, c, R, 175);          // rim
    // Leaves a rim from 0.92 R outwards; spokes run to 0.95 R so that they overlap it without a
    // gap.
    disc(img, c, 0.92 * R, 35);    // open area inside the rim
    const double spokeW = std::max(6.0, 0.05 * R);
    for (int k = 0; k < s.spokes; ++k) {
      const double deg = spokePhase + k * g.pitch;
      if (s.spokeShape != "y") {
        bar(img, c, 0.15 * R, 0.95 * R, deg, spokeW, 165);
        continue;
      }
      bar(img, c, 0.15 * R, 0.45 * R, deg, spokeW, 165);
      for (const double side : {-0.1, 0.1})
        segment(img, polar(c, 0.45 * R, deg), polar(c, 0.95 * R, deg + side * g.pitch), spokeW, 165);
    }
    disc(img, c, 0.22 * R, 195);   // boss
  }
  // Bolt holes and centre bore of the boss.
  const double bossR = (s.type == "car" ? 0.25 : 0.22) * R;
  if (s.bolts < 0) {
    for (int k = 0; k < 5; ++k) disc(img, polar(c, 0.62 * bossR, 18.0 + 72.0 * k), 0.045 * R, 50);
  } else {
    // With zero bolts the loop body never runs, so the division by s.bolts is not reached.
    for (int k = 0; k < s.bolts; ++k)
      disc(img, polar(c, 0.62 * bossR, spokePhase + g.pitch / 2.0 + k * 360.0 / s.bolts), 0.045 * R, 50);
  }
  disc(img, c, 0.08 * R, 30);
  // Valve stem: a bright collar around a dark bore.
  const cv::Point2d v = polar(c, g.valveDis, valveDeg);
  // Drawn after the spokes so that the valve stays visible even when within is 0 and it sits on
  // one.
  disc(img, v, valveR, 220);
  disc(img, v, 0.45 * valveR, 70);
  return img;
}

cv::Mat finish(const HubSpec& s, const cv::Mat& grey, int seed, bool colour) {
  cv::Mat f;
  // Working in float lets gradient, blur and noise go below 0 or above 255 in between; clipping
  // happens once, in the final conversion.
  grey.convertTo(f, CV_32F);
  if (s.gradient != 0.0) {
    for (int y = 0; y < f.rows; ++y) {
      float* row = f.ptr<float>(y);
      // The factor runs from -1 at the left edge to +1 at the right; the max avoids dividing by
      // zero in a one-column image.
      for (int x = 0; x < f.cols; ++x)
        row[x] += static_cast<float>(s.gradient * (2.0 * x / std::max(1, f.cols - 1) - 1.0));
    }
  }
  if (s.blur > 1) {
    // GaussianBlur needs an odd kernel size, so 4 becomes 5.
    const int k = s.blur | 1;
    cv::GaussianBlur(f, f, cv::Size(k, k), 0);
  }
  if (s.noise > 0.0) {
    cv::Mat n(f.size(), CV_32F);
    // A negative seed wraps in the unsigned cast, and equal seeds repeat the same noise for the
    // same image size.
    cv::RNG rng(static_cast<uint64>(seed) * 7919u + 17u);
    rng.fill(n, cv::RNG::NORMAL, 0.0, s.noise);
    f += n;
  }
  cv::Mat out;
  f.convertTo(out, CV_8U);
  if (colour) {
    // A faint warm tint, so the colour path is exercised.
    cv::Mat bgr;
    cv::cvtColor(out, bgr, cv::COLOR_GRAY2BGR);
    // A plain loop: cheap, and no pool threads in a drawing helper that tests
    // call from several threads of their own.
    for (int y = 0; y < bgr.rows; ++y) {
      auto* row = bgr.ptr<cv::Vec3b>(y);
      for (int x = 0; x < bgr.cols; ++x) {
        // Channel 0 is blue and 2 is red: grey 200 becomes 192 and 206, while 250 saturates at 255
        // in red.
        row[x][0] = cv::saturate_cast<uchar>(row[x][0] * 0.96);
        row[x][2] = cv::saturate_cast<uchar>(row[x][2] * 1.03);
      }
    }
    return bgr;
  }
  return out;
}

cv::Mat drawStemHub(const StemHub& h) {
  cv::Mat img(h.size, CV_8UC1, cv::Scalar(h.background));
  disc(img, h.centre, h.rimRadius, h.rimGrey);
  disc(img, h.centre, h.faceRadius, h.faceGrey);
  const double spokePhase = h.valveDeg - h.within / 10.0;
  for (int k = 0; k < h.spokes; ++k) {
    if (std::find(h.erased.begin(), h.erased.end(), k) != h.erased.end()) continue;
    bar(img, h.centre, h.spokeInner, h.spokeOuter, spokePhase + k * 360.0 / h.spokes,
        h.spokeWidth, h.spokeGrey);
  }
  // Discs must be listed from largest to smallest, or a later one hides those before it.
  for (const cv::Vec2d& ring : h.boss) disc(img, h.centre, ring[0], ring[1]);
  bar(img, h.centre, h.valveDis - h.stemInner, h.valveDis + h.stemOuter, h.valveDeg, h.stemWidth,
      h.stemGrey);
  disc(img, polar(h.centre, h.valveDis + h.stemOuter, h.valveDeg), h.capRadius, h.capGrey);
  if (h.coreRadius > 0) disc(img, polar(h.centre, h.valveDis, h.valveDeg), h.coreRadius, h.coreGrey);
  if (h.noiseSigma <= 0) return img;
  // Signed 16-bit holds the negative noise values; the add then saturates the sum to 8 bits.
  cv::Mat noise(img.size(), CV_16S);
  cv::RNG rng(h.noiseSeed);
  rng.fill(noise, cv::RNG::NORMAL, 0, h.noiseSigma);
  cv::Mat out;
  cv::add(img, noise, out, cv::noArray(), CV_8U);
  return out;
}

}  // namespace hubdraw
