// Synthetic grey images with edges at known sub-pixel positions, shared by
// the pattern tests and benchmarks.
//
// Every shape is the exact Gaussian blur (sigma in pixels) of a sharp shape,
// sampled at the pixel centres (integer coordinates, y down) and rounded to
// 8 bits. Directions are in degrees from +x towards +y.
#pragma once

#include "mrcore.h"

#include <string>
#include <vector>

namespace patterndraw {

// Straight edge through p0 whose dark-to-bright normal points along dirDeg:
// dark on one side, bright on the other.
cv::Mat erfEdge(cv::Size size, cv::Point2d p0, double dirDeg, double sigma, double dark, double bright);

// Bright axis-aligned block [x0, x1] x [y0, y1] (edges at those coordinates)
// on a dark ground.
cv::Mat brightBlock(cv::Size size, cv::Rect2d block, double sigma, double dark, double bright);

// Union of two bright axis-aligned blocks on a dark ground (an L when they
// share a corner region).
cv::Mat blockUnion(cv::Size size, cv::Rect2d a, cv::Rect2d b, double sigma, double dark, double bright);

// Disc of the given radius: `inside` within it, `outside` around it.
cv::Mat disc(cv::Size size, cv::Point2d centre, double radius, double sigma, double inside, double outside);

// Polygon (vertices in pixel coordinates): its area coverage of each pixel,
// measured on an 8 x 8 sub-pixel grid, blurred by sigma; `inside` within it,
// `outside` around it. Approximates the exact blur to about 1/64 of the
// contrast.
cv::Mat polygon(cv::Size size, const std::vector<cv::Point2d>& vertices, double sigma, double inside,
                double outside);

// Bright gear on a dark ground, centred in the image: `teeth` trapezoid
// teeth between the root radius 0.38 and the tip radius 0.46 of the smaller
// side, a dark bore of radius 0.12 with a keyway towards +x, and two dark
// holes of radii 0.06 and 0.04 at radius 0.25, at 100 and 235 degrees.
// Nothing of it is rotationally symmetric. Same coverage and blur as
// polygon().
cv::Mat gear(cv::Size size, int teeth, double sigma, double dark, double bright);

// Bright arrow pointing towards +x on a dark ground: a shaft from 15 % to
// 60 % of the width, 30 % of the height high, and a head from 55 % to 90 %
// of the width, 70 % of the height high, both centred vertically.
cv::Mat arrow(cv::Size size, double sigma, double dark, double bright);

// Bright cross of two centred bars of the given width spanning 10 % to 90 %
// of each side, on a dark ground: 4-fold symmetric on a square image.
cv::Mat cross(cv::Size size, double armWidth, double sigma, double dark, double bright);

// Bright valve-like stem on a dark ground: a cap 60 % of the width wide from
// 10 % to 32 % of the height, over a stem 30 % of the width wide down to 95 %
// of the height, both centred horizontally.
cv::Mat valveStem(cv::Size size, double sigma, double dark, double bright);

// Bright flat bracket on a dark ground: a plate from 8 % to 92 % of the
// width and 25 % to 75 % of the height, with two round holes (radius 9 % of
// the height, at 22 % and 80 % of the width) and a notch in its lower edge.
cv::Mat bracket(cv::Size size, double sigma, double dark, double bright);

// Bright text (Hershey simplex) centred on a dark ground, as large as fits
// 80 % of the width and 60 % of the height.
cv::Mat text(cv::Size size, const std::string& str, double sigma, double dark, double bright);

// Bright w x h bar centred in the image on a dark ground, with a dark
// notch notchW wide and notchD deep cut into its upper edge, its middle
// notchOffset pixels right of the bar's middle: 2-fold symmetric but for
// the notch. Same coverage and blur as polygon().
cv::Mat notchedBar(cv::Size size, double w, double h, double notchW, double notchD, double notchOffset,
                   double sigma, double dark, double bright);

// A busy 8-bit scene of blurred blocks and discs of random grey values on a
// mid-grey ground, the same for the same seed.
cv::Mat edgeScene(cv::Size size, int shapes, unsigned seed);

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Synthetic matching scenes: a structured, asymmetric template pasted into a
// scene by a cubic warp at known sub-pixel poses.

namespace patterndraw {

// Pose of a pasted template: where its centre (cols / 2.0, rows / 2.0) lands,
// the angle in degrees (a positive angle turns +x towards +y) and the scale.
struct ScenePose {
  double x = 0, y = 0, angle = 0, scale = 1;
};

// A structured, asymmetric template of the given size (an L, a bar, a disc
// and a dark notch, placed in proportion to the size) drawn
// anti-aliased with a Gaussian blur of sigma on a flat ground; the shapes
// keep at least 3 sigma from the border so the ground frames them.
cv::Mat patternTemplate(cv::Size size, double sigma = 1.2, double ground = 60);

// Options of a scene. The background is flat `ground` (the template's own
// ground), so a pasted template shows no frame.
struct SceneOptions {
  double ground = 60;
  double gain = 1, offset = 0;  // v -> gain * v + offset, before the noise
  double noiseSigma = 0;        // Gaussian noise, grey levels
  double occlusion = 0;         // share of each template's width (from its
                                // right side) hidden by a flat patch
  double occluderGrey = 170;
  int clutter = 0;              // random blocks and discs away from the poses
  bool additive = false;        // overlapping templates add their contrast
                                // to the ground instead of covering
  unsigned seed = 1;            // noise and clutter
};

// Pastes the template into a CV_32FC1 canvas at the pose: every canvas
// pixel whose preimage falls inside the template is replaced by the
// template's Catmull-Rom bicubic value there (computed in double; pixels
// beyond the template read the ground). With occlusion, template columns
// from (1 - occlusion) * cols on are replaced by the occluder's grey, with a
// blurred border. With `additive`, the value minus the ground is added to
// the canvas instead.
void pasteTemplateCubic(cv::Mat& canvas, const cv::Mat& tmpl, const ScenePose& pose, double ground,
                        double occlusion = 0, double occluderGrey = 170, double sigma = 1.2,
                        bool additive = false);

// An 8-bit scene of the given size with the template pasted at each pose.
cv::Mat patternScene(cv::Size size, const cv::Mat& tmpl, const std::vector<ScenePose>& poses,
                     const SceneOptions& opt = SceneOptions());

// Parts lying on a workbench: a textured ground of grey grain and thin
// scratches (the same for the same seed), with bright flat parts drawn at
// the given poses (centre, angle, scale) and Gaussian noise of noiseSigma. `part` is "plate" (a 110 x 70 plate with a
// notch in its lower edge and a round hole) or "bracket" (a 130 x 40 flat
// bracket with two holes and a notch); the part's centre is the pose's.
cv::Mat benchScene(cv::Size size, const std::string& part, const std::vector<ScenePose>& poses, unsigned seed,
                   double noiseSigma = 2);

// A scratched bench (CV_32FC1): smooth grain spanning [lo, hi] (a noise
// field smoothed with sigma 12, its mean -+ 2 deviations stretched to the
// span and clipped) with `scratches` thin scratches over the whole image.
cv::Mat scratchedGround(cv::Size size, cv::RNG& rng, double lo, double hi, int scratches);

// Adds `count` thin straight scratches (1 px, anti-aliased, blurred with
// sigma 0.6), 40-70 grey levels lighter or darker, to a CV_32FC1 ground;
// each starts at a random point of `area` and runs lenLo-lenHi px at a
// random direction.
void addScratches(cv::Mat& ground, cv::RNG& rng, int count, cv::Rect2d area, double lenLo = 15,
                  double lenHi = 120);

// A photo of parts lying on a CV_32FC1 ground: each part is an 8-bit
// coverage image (255 inside, 0 outside) pasted at its pose (pose centre =
// the image's centre) and covers the ground with grey `bright`; then
// Gaussian noise of sigma `noise`. 8-bit. With `crossing` > 0, that many
// long dark scratches cross each part before the noise: each 2-3 px wide,
// 80-120 grey levels darker, through a random point within a quarter of the
// cover's larger side (times the scale) of the part's centre, 1.3-1.8 times
// that side long, so that it runs over the part and out onto the ground;
// `marks` (when given) receives what they took off each pixel (CV_32FC1,
// 0 where no scratch lies).
cv::Mat photoOnGround(const cv::Mat& ground, const cv::Mat& cover, const std::vector<ScenePose>& poses,
                      double bright, cv::RNG& rng, double noise, int crossing = 0, cv::Mat* marks = nullptr);

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Shapes with known rotational symmetries, for the self-turn tests.

namespace patterndraw {

// Bright regular polygon of `sides` sides on a dark ground, centred in the
// image ((cols - 1) / 2, (rows - 1) / 2), with circumradius `radius` and a
// vertex at phaseDeg from +x; with holeRadius > 0, a dark round hole of that
// radius at holeOffset from the centre. Same coverage and blur as polygon().
cv::Mat regularPolygon(cv::Size size, int sides, double radius, double phaseDeg, double sigma, double dark,
                       double bright, cv::Point2d holeOffset = cv::Point2d(), double holeRadius = 0);

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Plates for the scale-range searches.

namespace patterndraw {

// Bright rectangular plate of plateSize centred on a dark ground, with a
// dark notch of notchSize cut into the middle of its lower edge (none when
// the notch is empty): a plain square plate is 4-fold symmetric.
cv::Mat notchedPlate(cv::Size size, cv::Size2d plateSize, cv::Size2d notchSize, double sigma, double dark,
                     double bright);

// Bright regular hexagon centred on a dark ground, `across` pixels between
// opposite corners (corners towards +-x), with a round dark hole of the
// given radius whose centre lies holeOffset from the hexagon's.
cv::Mat holedHexagon(cv::Size size, double across, double holeRadius, cv::Point2d holeOffset, double sigma,
                     double dark, double bright);

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Machine parts for the scene sets: bright parts on a dark ground, drawn in
// proportion to the image size with the same coverage and blur as polygon().

namespace patterndraw {

// Valve cap: a ribbed head (6 % to 94 % of the width, 4 % to 42 % of the
// height) cut by `ribs` dark vertical grooves, symmetric about its own
// centre but for a dark round hole near its top-left corner, on a threaded
// stem (33 % to 67 % of the width, down to 95 % of the height) with thread
// notches on both sides and chamfered lower corners. The head turned half a
// turn about its own centre covers itself but for the hole. Without
// `stem`, the head alone.
cv::Mat valveCap(cv::Size size, int ribs, double sigma, double dark, double bright, bool stem = true);

// Where valveCap() puts the centre of its head, in the image's pixels.
cv::Point2d valveCapHeadCentre(cv::Size size);

// Electrical connector: a body (6 % to 74 % of the width, 22 % to 90 % of
// the height, its lower left corner chamfered) with a row of `pins` dark
// slots and a keying notch in its lower edge, a latch tab with a dark window
// on its upper edge left of the middle, and a mounting ear with a hole on
// its right side.
cv::Mat connector(cv::Size size, int pins, double sigma, double dark, double bright);

// L-shaped plate: an upright arm 30 % of the width wide along the left
// side and a foot 33 % of the height high along the bottom, every outer
// corner but the lower left chamfered (the upper left most), with a round
// hole in each arm of different radii.
cv::Mat lPlate(cv::Size size, double sigma, double dark, double bright);

// Bent lever: a round boss with a hole, an arm rising from it, bent by
// bendDeg (the arms meet at 180 - bendDeg degrees) into a second arm that
// ends in a fork of two prongs; fitted into the image with a margin of
// 3 sigma + 2 pixels, centred.
cv::Mat lever(cv::Size size, double bendDeg, double sigma, double dark, double bright);

// Round flange: a disc of radius 0.46 of the smaller side with a central
// bore of radius 0.16, a locating notch 0.14 wide and 0.07 deep in its rim
// upwards, and three bolt holes on the radius 0.31 at 90, 200 and 320
// degrees, of radii 0.07, 0.055 and 0.04: only one turn of it fits itself.
cv::Mat flange(cv::Size size, double sigma, double dark, double bright);

// Bright polygons with dark polygons cut out of them (vertices in pixel
// coordinates), for small pieces of clutter. Same coverage and blur as
// polygon().
cv::Mat polygons(cv::Size size, const std::vector<std::vector<cv::Point2d>>& fills,
                 const std::vector<std::vector<cv::Point2d>>& cuts, double sigma, double dark, double bright);

}  // namespace patterndraw
