/*
 * Draws a test template from closed-form blurred edge profiles and composes 8-bit scenes that
 * contain it at known poses. Two routes share the cubic paste: patternScene pastes template greys
 * over clutter, while photoOnGround pastes a coverage image into an alpha map and blends a part
 * grey through it onto a float ground such as scratchedGround returns. Scenes stay in float until
 * the last step, so rounding and clipping to 0..255 happen once. patternScene seeds its own
 * generator, but the bench functions draw from the caller's, so the order of calls changes their
 * output.
 */
#include "mrcore.h"

#include "patterndraw.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace patterndraw {

namespace {

// A unit step at t = 0 blurred by a Gaussian: 0.5 on the edge, towards 1 for positive t. sigma
// divides, so it must be positive.
double phi(double t, double sigma) { return 0.5 * std::erfc(-t / (sigma * std::sqrt(2.0))); }

// The rising edge at a minus the one at b leaves a blurred interval; a == b gives 0.
double boxProfile(double t, double a, double b, double sigma) { return phi(t - a, sigma) - phi(t - b, sigma); }

// A Gaussian blur is separable, so the coverage of an axis-aligned block is the product of its two
// 1-D profiles.
double blockCover(double x, double y, const cv::Rect2d& r, double sigma) {
  return boxProfile(x, r.x, r.x + r.width, sigma) * boxProfile(y, r.y, r.y + r.height, sigma);
}

// Applies the edge profile to the signed distance from the circle, positive inside, so the value
// is 0.5 at distance r.
double discCover(double x, double y, const cv::Point2d& c, double r, double sigma) {
  return phi(r - std::hypot(x - c.x, y - c.y), sigma);
}

// Catmull-Rom weights of the four samples around a fraction t in [0, 1).
void cubicWeights(double t, double w[4]) {
  // The weights sum to 1 for any t, so flat areas keep their grey. At t = 0 only w[1] is nonzero;
  // at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625, and the negative ones can overshoot at
  // sharp edges.
  const double t2 = t * t, t3 = t2 * t;
  w[0] = 0.5 * (-t3 + 2 * t2 - t);
  w[1] = 0.5 * (3 * t3 - 5 * t2 + 2);
  w[2] = 0.5 * (-3 * t3 + 4 * t2 + t);
  w[3] = 0.5 * (t3 - t2);
}

}  // namespace

cv::Mat patternTemplate(cv::Size size, double sigma, double ground) {
  const double W = size.width, H = size.height;
  struct Shape {
    bool round;
    cv::Rect2d box;
    cv::Point2d c;
    double r;
    double grey;
  };
  const double rd = 0.16 * std::min(W, H);
  const Shape shapes[] = {
      {false, cv::Rect2d(0.12 * W, 0.15 * H, 0.40 * W, 0.18 * H), {}, 0, 210},  // L, top arm
      {false, cv::Rect2d(0.12 * W, 0.15 * H, 0.14 * W, 0.68 * H), {}, 0, 210},  // L, left arm
      {false, cv::Rect2d(0.58 * W, 0.14 * H, 0.30 * W, 0.12 * H), {}, 0, 140},  // bar
      {true, {}, cv::Point2d(0.72 * W, 0.62 * H), rd, 180},                     // disc
      {false, cv::Rect2d(0.34 * W, 0.55 * H, 0.12 * W, 0.22 * H), {}, 0, 15},   // dark notch
  };
  cv::Mat img(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    uchar* row = img.ptr<uchar>(y);
    for (int x = 0; x < size.width; ++x) {
      double v = ground;
      double lArm = 0;  // the two arms of the L are one shape: blur their union
      for (int k = 0; k < 2; ++k) lArm += blockCover(x, y, shapes[k].box, sigma);
      // The arms overlap in the corner, where their sum would reach 2. Taking off the blurred
      // intersection gives the blurred union, as blurring is linear: 1 + 1 - 1 = 1.
      lArm -= blockCover(x, y, shapes[0].box & shapes[1].box, sigma);
      v = v * (1 - lArm) + shapes[0].grey * lArm;
      // Starts at 2 because the L is already blended. Later shapes cover earlier ones where they
      // meet.
      for (size_t k = 2; k < sizeof(shapes) / sizeof(shapes[0]); ++k) {
        const Shape& s = shapes[k];
        const double a = s.round ? discCover(x, y, s.c, s.r, sigma) : blockCover(x, y, s.box, sigma);
        v = v * (1 - a) + s.grey * a;
      }
      row[x] = cv::saturate_cast<uchar>(v);
    }
  }
  return img;
}

void pasteTemplateCubic(cv::Mat& canvas, const cv::Mat& tmpl, const ScenePose& pose, double ground,
                        double occlusion, double occluderGrey, double sigma, bool additive) {
  CV_Assert(canvas.type() == CV_32FC1 && tmpl.type() == CV_8UC1 && pose.scale > 0);
  const double cx = tmpl.cols / 2.0, cy = tmpl.rows / 2.0;  // the centre training uses
  const double a = pose.angle * CV_PI / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  // Box of the mapped template rectangle.
  const double hx = (tmpl.cols / 2.0 + 1) * pose.scale, hy = (tmpl.rows / 2.0 + 1) * pose.scale;
  // Half extents of the rotated rectangle's bounding box. The loops below visit only this box
  // clipped to the canvas, so a pose far outside draws nothing.
  const double ex = std::abs(c) * hx + std::abs(s) * hy, ey = std::abs(s) * hx + std::abs(c) * hy;
  const int x0 = std::max(0, static_cast<int>(std::floor(pose.x - ex)) - 2);
  const int x1 = std::min(canvas.cols - 1, static_cast<int>(std::ceil(pose.x + ex)) + 2);
  const int y0 = std::max(0, static_cast<int>(std::floor(pose.y - ey)) - 2);
  const int y1 = std::min(canvas.rows - 1, static_cast<int>(std::ceil(pose.y + ey)) + 2);
  // Template column where the occluder starts: occlusion 0.25 on 100 columns gives 75.
  const double uOcc = (1.0 - occlusion) * tmpl.cols;
  auto at = [&](int u, int v) -> double {
    if (u < 0 || v < 0 || u >= tmpl.cols || v >= tmpl.rows) return ground;
    return tmpl.at<uchar>(v, u);
  };
  for (int Y = y0; Y <= y1; ++Y) {
    float* row = canvas.ptr<float>(Y);
    for (int X = x0; X <= x1; ++X) {
      const double dx = X - pose.x, dy = Y - pose.y;
      // Inverse mapping: undo the shift, turn back by the angle, then divide by the scale. With cx
      // = 50, pose.x = 200, angle 0 and scale 2, canvas column 202 reads u = 51.
      const double u = cx + (c * dx + s * dy) / pose.scale;
      const double v = cy + (-s * dx + c * dy) / pose.scale;
      // Pixel centres are integers, so the template's area reaches half a pixel beyond its first
      // and last centres. Pixels outside it keep the canvas value.
      if (u < -0.5 || v < -0.5 || u > tmpl.cols - 0.5 || v > tmpl.rows - 0.5) continue;
      const int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
      double wu[4], wv[4];
      cubicWeights(u - iu, wu);
      cubicWeights(v - iv, wv);
      double val = 0;
      for (int j = 0; j < 4; ++j) {
        double r = 0;
        for (int i = 0; i < 4; ++i) r += wu[i] * at(iu - 1 + i, iv - 1 + j);
        val += wv[j] * r;
      }
      if (occlusion > 0) {
        // The border is blurred in template coordinates, so its width on the canvas grows with the
        // pose's scale.
        const double o = phi(u - uOcc, sigma);
        val = val * (1 - o) + occluderGrey * o;
      }
      // In additive mode template pixels at the ground grey add 0, so overlapping templates keep
      // each other's contrast. Otherwise a later pose overwrites an earlier one, flat surround
      // included.
      row[X] = static_cast<float>(additive ? row[X] + (val - ground) : val);
    }
  }
}

cv::Mat patternScene(cv::Size size, const cv::Mat& tmpl, const std::vector<ScenePose>& poses,
                     const SceneOptions& opt) {
  cv::Mat acc(size, CV_32FC1, cv::Scalar(opt.ground));
  // One generator serves clutter and then noise, so changing the clutter count also changes the
  // noise pattern for the same seed.
  cv::RNG rng(opt.seed);
  // Clutter first, each shape kept clear of every pasted template.
  const double tr = 0.5 * std::hypot(tmpl.cols, tmpl.rows);
  const double sigma = 1.0;
  for (int k = 0; k < opt.clutter; ++k) {
    // A shape that finds no clear place in 50 tries is dropped, so crowded scenes may hold fewer
    // than opt.clutter shapes.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const double w = rng.uniform(8.0, 40.0), h = rng.uniform(8.0, 40.0);
      const double x0 = rng.uniform(0.0, std::max(1.0, size.width - w)), y0 = rng.uniform(0.0, std::max(1.0, size.height - h));
      const cv::Point2d mid(x0 + w / 2, y0 + h / 2);
      bool clear = true;
      // Compares centre distances with the sum of both half diagonals plus 6 pixels. A 60 x 80
      // template at scale 1 and a 30 x 40 shape need 50 + 25 + 6 = 81. Clutter shapes may overlap
      // each other.
      for (const ScenePose& p : poses)
        if (std::hypot(mid.x - p.x, mid.y - p.y) < tr * p.scale + 0.5 * std::hypot(w, h) + 6) clear = false;
      if (!clear) continue;
      const double grey = rng.uniform(0.0, 255.0);
      const bool round = (rng.next() & 1u) != 0;
      const cv::Rect2d box(x0, y0, w, h);
      const double radius = std::min(w, h) / 2;
      // The 5 pixel margin is five sigmas of the blur, beyond which the coverage is negligible.
      const int bx0 = std::max(0, static_cast<int>(x0) - 5), by0 = std::max(0, static_cast<int>(y0) - 5);
      const int bx1 = std::min(size.width - 1, static_cast<int>(x0 + w) + 5);
      const int by1 = std::min(size.height - 1, static_cast<int>(y0 + h) + 5);
      for (int y = by0; y <= by1; ++y) {
        float* row = acc.ptr<float>(y);
        for (int x = bx0; x <= bx1; ++x) {
          const double a = round ? discCover(x, y, mid, radius, sigma) : blockCover(x, y, box, sigma);
          row[x] = static_cast<float>(row[x] * (1.0 - a) + grey * a);
        }
      }
      break;
    }
  }
  for (const ScenePose& p : poses) pasteTemplateCubic(acc, tmpl, p, opt.ground, opt.occlusion, opt.occluderGrey, 1.2, opt.additive);
  // Comes before the noise so that the gain does not scale noiseSigma.
  if (opt.gain != 1 || opt.offset != 0) acc.convertTo(acc, CV_32F, opt.gain, opt.offset);
  if (opt.noiseSigma > 0) {
    for (int y = 0; y < acc.rows; ++y) {
      float* row = acc.ptr<float>(y);
      for (int x = 0; x < acc.cols; ++x) row[x] += static_cast<float>(rng.gaussian(opt.noiseSigma));
    }
  }
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Parts photographed on a scratched bench.

namespace patterndraw {

void addScratches(cv::Mat& ground, cv::RNG& rng, int count, cv::Rect2d area, double lenLo, double lenHi) {
  CV_Assert(ground.type() == CV_32FC1);
  // Scratches go on a layer of their own so that the blur softens them and not the ground.
  cv::Mat marks = cv::Mat::zeros(ground.size(), CV_32F);
  for (int k = 0; k < count; ++k) {
    const cv::Point2d a(rng.uniform(area.x, area.x + area.width), rng.uniform(area.y, area.y + area.height));
    const double len = rng.uniform(lenLo, lenHi), dir = rng.uniform(0.0, CV_PI);
    const cv::Point2d b(a.x + len * std::cos(dir), a.y + len * std::sin(dir));
    const double grey = (rng.uniform(0, 2) ? 1 : -1) * rng.uniform(40.0, 70.0);
    // Coordinates are fixed point with 4 fractional bits, which keeps 1/16 pixel positions: 10.25
    // is passed as 164.
    cv::line(marks, cv::Point(cvRound(a.x * 16), cvRound(a.y * 16)), cv::Point(cvRound(b.x * 16), cvRound(b.y * 16)),
             cv::Scalar(grey), 1, cv::LINE_AA, 4);
  }
  cv::GaussianBlur(marks, marks, cv::Size(), 0.6, 0.6);
  ground += marks;
}

cv::Mat scratchedGround(cv::Size size, cv::RNG& rng, double lo, double hi, int scratches) {
  cv::Mat grain(size, CV_32F);
  rng.fill(grain, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(grain, grain, cv::Size(), 12, 12, cv::BORDER_REFLECT);
  cv::Scalar mean, dev;
  cv::meanStdDev(grain, mean, dev);
  // Smoothing shrinks the deviation, so the measured one sets the stretch: mean - 2 dev maps to lo
  // and mean + 2 dev to hi. For 80..160, a value 2 dev above the mean becomes 40 + 120 = 160.
  grain = (grain - mean[0]) * ((hi - lo) / (4 * dev[0])) + (lo + hi) / 2;
  grain = cv::min(cv::max(grain, lo), hi);
  // Added after the clipping, so scratches may leave [lo, hi].
  addScratches(grain, rng, scratches, cv::Rect2d(0, 0, size.width, size.height));
  return grain;
}

cv::Mat photoOnGround(const cv::Mat& ground, const cv::Mat& cover, const std::vector<ScenePose>& poses,
                      double bright, cv::RNG& rng, double noise, int crossing, cv::Mat* marks) {
  CV_Assert(ground.type() == CV_32FC1);
  cv::Mat alpha = cv::Mat::zeros(ground.size(), CV_32F);
  // With ground 0 the additive paste sums coverages, so a later part's empty surround does not
  // erase an earlier part.
  for (const ScenePose& p : poses) pasteTemplateCubic(alpha, cover, p, 0, 0, 0, 1.0, true);
  // Overlapping parts can sum above 1 and the cubic can overshoot either way; clipping keeps the
  // blend between ground and bright.
  alpha = cv::min(cv::max(alpha / 255.0, 0.0), 1.0);
  cv::Mat acc = ground.mul(1.0 - alpha) + alpha * bright;
  cv::Mat scratches = cv::Mat::zeros(ground.size(), CV_32F);
  if (crossing > 0) {
    const double side = std::max(cover.cols, cover.rows);
    for (const ScenePose& p : poses)
      for (int k = 0; k < crossing; ++k) {
        const double r = rng.uniform(0.0, 0.25 * side * p.scale), at = rng.uniform(0.0, 2 * CV_PI);
        // Half a turn covers every orientation, since the line extends equally both ways from m.
        const double len = rng.uniform(1.3, 1.8) * side * p.scale, dir = rng.uniform(0.0, CV_PI);
        const cv::Point2d m(p.x + r * std::cos(at), p.y + r * std::sin(at));
        const cv::Point2d d(0.5 * len * std::cos(dir), 0.5 * len * std::sin(dir));
        const cv::Point2d a = m - d, b = m + d;
        // The integer upper bound is exclusive, so the width is 2 or 3.
        const int width = rng.uniform(2, 4);
        cv::line(scratches, cv::Point(cvRound(a.x * 16), cvRound(a.y * 16)),
                 cv::Point(cvRound(b.x * 16), cvRound(b.y * 16)), cv::Scalar(-rng.uniform(80.0, 120.0)), width,
                 cv::LINE_AA, 4);
      }
    cv::GaussianBlur(scratches, scratches, cv::Size(), 0.6, 0.6);
    acc += scratches;
  }
  // Holds the values added to the image, so they are negative on scratches; with no crossing it is
  // all zeros.
  if (marks) *marks = scratches;
  cv::Mat n(ground.size(), CV_32F);
  rng.fill(n, cv::RNG::NORMAL, 0, noise);
  acc += n;
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

}  // namespace patterndraw
