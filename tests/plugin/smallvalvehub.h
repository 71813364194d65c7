// Motorcycle hubs with a small dark (rubber) valve on the bright rim band,
// drawn inside the tests: the valve is 15 to 20 pixels across in a ring whose
// valveWidth leaves room for radial play, so it fills about a quarter of the
// valve template's width or less. Templates are cut as hubcut cuts them.
#pragma once

#include "mrcore.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "hubdraw.h"
#include "quibmath.h"

namespace smallvalve {

// What is drawn, and what spoils the task image.
struct Drawing {
  double valveDiameter = 16;  // pixels
  double valveWidth = 34;     // the task's valveWidth
  double angle = 200.7;       // valve direction in the task image, degrees
  double calibAngle = 123.4;  // and in the calibration image
  int spokes = 5;
  bool lowContrast = false;   // greys squeezed to a third about the metal's
  int jpegQuality = 0;        // 0: no JPEG round trip
  bool glare = false;         // a saturated highlight on the rim
  bool dust = false;          // specks of dust over the image
  double cover = 0;           // share of the valve's width hidden by a clip
  double rowNoise = 0;        // sigma of a grey offset per image row
  double noise = 2;           // sigma of the pixel noise
  bool valve = true;          // false: the hub without its valve
  int seed = 1;
};

constexpr double kPi = 3.14159265358979323846;
const cv::Size kSize(800, 600);
const cv::Point kCentre(400, 300);
constexpr double kRadius = 276;               // rim's outer edge
constexpr double kValveDis = 0.88 * kRadius;  // on the rim band (0.8 to 1 radius)
constexpr double kSpokeWidth = 16;

inline int within(const Drawing& s) { return static_cast<int>(std::lround(1800.0 / s.spokes)); }

// Noise-free grey rendering with the valve at deg.
inline cv::Mat render(const Drawing& s, double deg, bool valve) {
  using hubdraw::disc;
  cv::Mat img(kSize, CV_8UC1, cv::Scalar(30));
  const double metal = 165;
  disc(img, kCentre, kRadius, metal);       // rim band
  disc(img, kCentre, 0.8 * kRadius, 40);    // open area
  const double spokePhase = deg - within(s) / 10.0;
  for (int k = 0; k < s.spokes; ++k)
    hubdraw::bar(img, kCentre, 0.15 * kRadius, 0.85 * kRadius, spokePhase + k * 360.0 / s.spokes,
                 kSpokeWidth, metal - 10);
  disc(img, kCentre, 0.22 * kRadius, 190);  // boss
  disc(img, kCentre, 0.08 * kRadius, 30);   // bore
  if (valve) {
    const cv::Point2d v = hubdraw::polar(kCentre, kValveDis, deg);
    disc(img, v, s.valveDiameter / 2 + 1, 110);  // shadow ring
    disc(img, v, s.valveDiameter / 2, 45);       // rubber
    disc(img, v, 0.2 * s.valveDiameter, 70);     // stem tip
  }
  return img;
}

// The task image: the rendering spoiled as the drawing says.
inline cv::Mat taskImage(const Drawing& s, double deg, bool spoil) {
  cv::Mat img = render(s, deg, s.valve);
  cv::Mat f;
  img.convertTo(f, CV_32F);
  cv::RNG rng(static_cast<uint64>(s.seed) * 7919u + 13u);
  if (spoil && s.cover > 0) {
    // A clip across the valve's counter-clockwise side, in the metal's grey.
    const double d = s.valveDiameter;
    const double off = (0.5 - s.cover / 2) * d + 1;
    hubdraw::bar(f, kCentre, kValveDis - d, kValveDis + d, deg + off / kValveDis * 180 / kPi,
                 s.cover * d + 2, 150);
  }
  if (s.lowContrast) f = 165 + (f - 165) / 3;
  if (spoil && s.glare) {
    // A highlight on the rim a third of a turn from the valve.
    const cv::Point2d g = hubdraw::polar(kCentre, 0.95 * kRadius, deg + 120);
    for (int y = 0; y < f.rows; ++y)
      for (int x = 0; x < f.cols; ++x) {
        const double r2 = (x - g.x) * (x - g.x) + (y - g.y) * (y - g.y);
        f.at<float>(y, x) += static_cast<float>(160 * std::exp(-r2 / (2 * 30.0 * 30.0)));
      }
  }
  if (spoil && s.dust) {
    for (int k = 0; k < 400; ++k) {
      const cv::Point2d p(rng.uniform(0.0, static_cast<double>(kSize.width)),
                          rng.uniform(0.0, static_cast<double>(kSize.height)));
      hubdraw::disc(f, p, rng.uniform(0.7, 2.0), rng.uniform(0, 2) ? 20 : 230);
    }
  }
  if (spoil && s.rowNoise > 0)
    for (int y = 0; y < f.rows; ++y) f.row(y) += rng.gaussian(s.rowNoise);
  if (s.noise > 0) {
    cv::Mat n(f.size(), CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0.0, s.noise);
    f += n;
  }
  f.convertTo(img, CV_8U);
  if (spoil && s.jpegQuality > 0) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, s.jpegQuality});
    img = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
  }
  return img;
}

// Steps the arc of `pixels` spans at radius r, as hubcut counts them.
inline int arcSteps(double pixels, double r) { return static_cast<int>(std::ceil(pixels / r * 1800.0 / kPi)); }

struct Cut {
  cv::Mat bar, valve, centreRoi;
};

// The calibration image (the valve at calibAngle, clean but for the pixel
// noise and the contrast) and its strip as the run unwraps it.
inline cv::Mat calibration(const Drawing& s) {
  Drawing calib = s;
  calib.valve = true;
  calib.seed = s.seed + 1000;
  return taskImage(calib, s.calibAngle, false);
}

inline double valveDis() { return std::round(kValveDis * 10.0) / 10.0; }

inline cv::Mat calibrationStrip(const Drawing& s) {
  const int ring = static_cast<int>(2.0f * static_cast<float>(s.valveWidth) + 20.0f);
  cv::Mat strip;
  quib_base::polarUnwrap(calibration(s), strip, kCentre, static_cast<int>(valveDis() - ring / 2),
                         static_cast<int>(valveDis() + ring / 2), 3600);
  return strip;
}

// Strip columns of the valve template's width centred on the direction deg.
inline cv::Mat stripCrop(const Drawing& s, double deg) {
  return hubdraw::stripColumns(calibrationStrip(s), static_cast<int>(std::lround(deg * 10)) % 3600,
                               arcSteps(2 * s.valveWidth, valveDis()) + 40);
}

// The templates hubcut cuts from the calibration image.
inline Cut cutTemplates(const Drawing& s) {
  const cv::Mat img = calibration(s);
  const cv::Mat strip = calibrationStrip(s);
  const double valveDis = smallvalve::valveDis();
  const int valveCol = static_cast<int>(std::lround(s.calibAngle * 10)) % 3600;
  const int spokeCol = ((valveCol - within(s)) % 3600 + 3600) % 3600;
  Cut c;
  c.valve = hubdraw::stripColumns(strip, valveCol, arcSteps(2 * s.valveWidth, valveDis) + 40);
  c.bar = hubdraw::stripColumns(strip, spokeCol, arcSteps(kSpokeWidth, valveDis) + 60);
  const int side = 2 * static_cast<int>(0.8 * valveDis / 2);
  c.centreRoi = img(cv::Rect(kCentre.x - side / 2, kCentre.y - side / 2, side, side)).clone();
  return c;
}

}  // namespace smallvalve
