// Shared pieces of partscenes: the manifest's records, the output folder,
// the drawn scene layouts and the parts' models, used by the sets of
// partscenes.cpp and partscenes_bench.cpp.
#pragma once

#include "mrcore.h"

#include <map>
#include <string>
#include <vector>

#include "patterndraw.h"

namespace partscenes {

using patterndraw::ScenePose;

constexpr double kGround = 60;   // ground of templates and scenes
constexpr double kBright = 190;  // the parts' grey
constexpr double kSigma = 1.0;   // blur of the drawings

inline const char* const kConvention =
    "pose = (x, y, angle, scale) of the template centre (cols/2, rows/2) in the scene; angle in degrees, "
    "positive turns +x towards +y (clockwise on screen, y down); this is patterndraw::ScenePose and the "
    "pose PatternDetector::detect returns (a part turned +37 deg by cv::getRotationMatrix2D is at -37)";

struct Template {
  std::string file;  // relative to the output folder
  std::string kind;
  cv::Mat img;
};

struct Truth {
  ScenePose pose;
  int placedClose = 0;  // placed with its box 0-2 px from a neighbour's
  int close = 0;        // its box 0-2 px from another instance's box
  double gap = 1e9;     // smallest box gap to another instance, px
};

struct Decoy {
  ScenePose pose;
  std::string label;
};

struct Case {
  std::string name, set, tmpl, scene, mode = "single";
  int angle = 180, scale = 0, acThres = 70, strict = 0, accLevel = -1, maxCount = 1;
  int negative = 0, mirrorOfNearSymmetric = 0;
  std::vector<Truth> truths;
  std::vector<Decoy> decoys;
};

struct Output {
  std::string dir;
  std::map<std::string, Template> templates;  // by file
  std::vector<Case> cases;
  int images = 0;
};

bool writePng(Output& out, const std::string& rel, const cv::Mat& img);

// Writes `scene` as scenes/<sceneName>.png and records the case of set
// `set` named set/caseName with template t: one instance at poses[0], or
// none when negative.
bool addOneInstanceCase(Output& out, const std::string& set, const std::string& caseName, const Template& t,
                        const std::string& sceneName, int scale, bool negative, const std::vector<ScenePose>& poses,
                        const cv::Mat& scene);

// Registers (and writes) a template; the same file is written once.
const Template& addTemplate(Output& out, const std::string& name, const std::string& kind, const cv::Mat& img);

// Half extents of the box of the turned and scaled template rectangle.
cv::Point2d halfBox(const cv::Mat& t, const ScenePose& p);

struct Box {
  double x0, y0, x1, y1;
};

Box boxOf(const cv::Mat& t, const ScenePose& p);

// Distance between two boxes along the axis that separates them most;
// negative when they overlap.
double boxGap(const Box& a, const Box& b);

bool inside(const Box& b, cv::Size size, double margin);

double radiusOf(const cv::Mat& t, double scale);

std::vector<cv::Point2d> rectPoly(double x0, double y0, double x1, double y1);

struct Placed {
  const cv::Mat* tmpl;
  ScenePose pose;
};

struct SceneLayout {
  cv::Size size;
  std::vector<Placed> parts;     // instances and other pasted parts
  std::vector<Placed> keepClear; // areas clutter stays out of, not pasted
  int clutter = 0;
  double noise = 0;
  double gain = 1, offset = 0;
  bool additive = false;
  unsigned seed = 1;
  cv::Mat texture;  // CV_32F of `size`, added over the scene before the noise; empty: none
};

// Clutter on the ground, then the parts pasted in order, gain and offset,
// the texture and the noise.
cv::Mat renderScene(const SceneLayout& layout);

// A pose of the template inside the scene (its turned box at least 3 px
// from the border), at a random angle within +-angle and scale.
ScenePose randomPose(cv::RNG& rng, const cv::Mat& t, cv::Size size, double angle, double s0, double s1);

struct SingleModel {
  std::string kind;
  cv::Mat img;
};

// The five models of single-part set `set` (0..2).
std::vector<SingleModel> singleModels(int set);

struct MultiModel {
  std::string name, kind;
  cv::Mat img;
};

// The models of the multi-instance set: templates 131-173 px.
std::vector<MultiModel> multiModels();

// k with at least `width` digits.
std::string num(int k, int width = 2);

// Sets of partscenes_bench.cpp: parts on textured benches, the templates
// cut from a photo with their background.
bool makeBench(Output& out, unsigned seed);
bool makeTexturedSingle(Output& out, unsigned seed);
bool makeCrossed(Output& out, unsigned seed);
struct PartKind {
  std::string name;
  cv::Mat cover;  // 8-bit coverage: 255 on the part, 0 around it
};

// The nine part kinds of the framed and weak sets (valve cap, connector,
// L-plate, lever, gear, bracket, text, flange, notched plate).
std::vector<PartKind> framedKinds();

// The cover turned by `turn` degrees (a multiple of 90 exactly, others by
// a cubic warp) and cut to its half-coverage box plus `pad` px on every
// side, so that the box's centre is the image's centre.
cv::Mat centredCover(const cv::Mat& cover, int turn, int pad);

// The part drawn on the flat ground: kGround around it, kGround plus
// contrast x (kBright - kGround) on it.
cv::Mat onFlatGround(const cv::Mat& cover, double contrast = 1);

// The part photographed in the middle of a scratched bench 160 px larger
// than the cover (part grey `bright`, noise 2, `crossing` scratches across
// the part) and cut to the cover's size around it: a template cut from a
// photo with its background.
cv::Mat cutFromBenchPhoto(const cv::Mat& cover, double bright, cv::RNG& rng, int crossing = 0);

// The set of partscenes_framed.cpp: parts on a flat ground and on the bench,
// their templates cut 8-16 px around the part.
bool makeFramed(Output& out, unsigned seed);
// The set of partscenes_weak.cpp: weak instances (heavy occlusion, low
// contrast, both) of templates drawn on a flat ground and cut with their
// background.
bool makeWeak(Output& out, unsigned seed);

}  // namespace partscenes
