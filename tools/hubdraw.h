// Drawing of synthetic wheel hubs with a known valve angle, shared by the
// hub generator, the end-to-end tests and the task benchmarks.
//
// Angles run counter-clockwise as the image is seen, 0 to the right: the
// point at radius r and angle a about c is (c.x + r cos a, c.y - r sin a).
// All shapes are drawn anti-aliased with sub-pixel centres and radii.
#pragma once

#include "mrcore.h"

#include <string>
#include <vector>

namespace hubdraw {

// Point at radius r and angle deg about c.
cv::Point2d polar(cv::Point2d c, double r, double deg);
// Filled disc of the given grey.
void disc(cv::Mat& img, cv::Point2d c, double r, double grey);
// Bar of the given width from a to b.
void segment(cv::Mat& img, cv::Point2d a, cv::Point2d b, double width, double grey);
// Bar of the given width from radius r0 to r1 along the direction deg about c.
void bar(cv::Mat& img, cv::Point2d c, double r0, double r1, double deg, double width,
         double grey);
// width columns of a polar strip centred on centreCol, continued across the
// seam (column strip.cols follows column strip.cols - 1).
cv::Mat stripColumns(const cv::Mat& strip, int centreCol, int width);

// --- Hubs of the generator --------------------------------------------------

struct HubSpec {
  std::string type = "moto";  // "moto" or "car"
  std::string name = "hub";
  std::string model = "HUB12##b";
  int width = 800;
  int height = 600;
  int spokes = 5;
  double angle = 123.4;       // valve direction in the task image, degrees
  double calibAngle = -1.0;   // valve direction in the calibration image (<0: angle)
  int within = -1;            // steps from a spoke centre to the valve (<0: half a pitch)
  double valveDis = -1.0;     // valve radius (<0: from the hub size)
  double valveWidth = 10.0;   // valveWidth parameter of the run
  cv::Point2d shift{0.0, 0.0};
  double noise = 2.0;
  int blur = 0;
  double gradient = 0.0;
  int channels = 3;
  int seed = 1;
  double scoreTh = 85.0;
  // Motorcycle hubs: "straight" spokes, or "y": each spoke a stem from the
  // boss that parts into two legs towards the rim.
  std::string spokeShape = "straight";
  // Bolt holes on the boss that turn with the hub, placed midway between
  // spokes first; < 0: five holes at fixed angles, the same on every image.
  int bolts = -1;
};

// Geometry derived from a hub description, shared by the renderings of one hub.
struct HubGeom {
  cv::Point centre;  // nominal (calibrated) centre, whole pixels
  double radius;     // outer radius of the hub
  double valveDis;
  int within;
  double pitch;  // degrees between spokes
};

HubGeom geometry(const HubSpec& s);
// Radii of the ring the run unwraps: valveDis -/+ J / 2 with J = 2 * valveWidth + 20.
void ringRadii(const HubSpec& s, const HubGeom& g, int* rIn, int* rOut);
// Where hubgen cuts its templates from the polar strip of a calibration image
// with the valve at calibAngle degrees: the spoke `within` steps before the
// valve and the valve, each as a centre column and a width.
struct TemplateCut {
  int barCol, barWidth, valveCol, valveWidth;
};
TemplateCut templateCut(const HubSpec& s, const HubGeom& g, double calibAngle);
// Empty fixture of a car hub station: a mid-dark plate with two rails.
cv::Mat fixture(const HubSpec& s);
// Noise-free grey rendering of the hub with the valve at valveDeg, its centre
// moved by shift: a motorcycle hub (rim, spokes, boss with bolt holes) or a
// car hub on its fixture. A Y spoke's legs part at 0.45 of the hub radius and
// meet the rim a fifth of the pitch apart.
cv::Mat renderHub(const HubSpec& s, const HubGeom& g, double valveDeg, cv::Point2d shift);
// Lighting gradient, blur, noise (seeded) and, when colour, a faintly tinted
// BGR image made from a rendering.
cv::Mat finish(const HubSpec& s, const cv::Mat& grey, int seed, bool colour);

// --- Motorcycle hub with a capped valve stem ---------------------------------

// A grey motorcycle hub drawn in this order: background, rim disc, face disc,
// straight spokes, the boss as concentric discs, then the valve stem as a bar
// across valveDis with a cap at its outer end and an optional dark core at
// valveDis. The spokes lie `within` steps (0.1 degree) clockwise of the valve.
struct StemHub {
  cv::Size size{900, 700};
  cv::Point2d centre{450, 350};
  double background = 25;
  double rimRadius = 330, rimGrey = 185;
  double faceRadius = 312, faceGrey = 70;
  int spokes = 5;
  double spokeInner = 60, spokeOuter = 318, spokeWidth = 22, spokeGrey = 175;
  std::vector<int> erased;  // spokes left out, by index from the first
  std::vector<cv::Vec2d> boss{{72, 160}, {50, 60}, {40, 200}, {14, 30}};  // (radius, grey)
  double valveDeg = 123.4;
  int within = 300;
  double valveDis = 230;
  double stemInner = 18, stemOuter = 22;  // stem from valveDis - inner to valveDis + outer
  double stemWidth = 14, stemGrey = 235;
  double capRadius = 9, capGrey = 250;
  double coreRadius = 4, coreGrey = 90;  // no core when the radius is 0
  double noiseSigma = 3;                 // Gaussian noise, 0 for none
  uint64 noiseSeed = 1;
};

cv::Mat drawStemHub(const StemHub& h);

}  // namespace hubdraw
