// partscenes: scene sets of drawn machine parts at known poses, for
// measuring the edge-peak matcher with sceneeval.
//
//   partscenes [--out DIR] [--seed N]
//              [--sets single,valvecap,multi,multi2,multi3,multi4,bench,texsingle,crossed,levers,framed,weak]
//
// Writes DIR/templates/*.png, DIR/scenes/*.png and DIR/manifest.yml (a
// cv::FileStorage file listing the cases: template, scene, search settings
// and the true poses). The same seed gives the same files. DIR defaults to
// build/partscenes; the mirror cases come with the valvecap set. Without
// --sets: single, valvecap and multi.
//
// Poses are (x, y, angle, scale) of the template centre (cols / 2, rows / 2)
// in the scene, the angle in degrees turning +x towards +y (clockwise as the
// image is seen): the patterndraw::ScenePose convention, which is also the
// pose PatternDetector returns for the instance.
//
// Sets:
//  single   three sets of one model per kind (valve cap, connector, L-plate,
//           gear, bracket), each 20 scenes of 800 x 600 with one instance
//           over a whole turn, noise sigma 2-4, clutter, some at half
//           contrast, 19 of the 60 searched over scales 0.9-1.1 with the
//           instance there; and 96 negatives ("single-neg"): each template
//           searched in scenes of other kinds.
//  valvecap the valve cap (138 x 177, whole turn, default settings) in 40
//           scenes where its head turned half a turn about its own centre
//           lies inside the scene; scene k holds k % 3 loose heads (the head
//           without its stem) and every fifth a bare stem-like bar where the
//           turned head's stem would be; each searched by detect, strict
//           detect and detectMulti (accLevel 3, maxCount 3). Scenes 0-9 form
//           the set "valvecap", 10-39 "valvecap-more".
//  mirror   mirrored parts searched with the unmirrored template (detect and
//           detectMulti): a result there is a false acceptance, but for the
//           parts whose mirror is close to a turn of themselves (flagged).
//  multi    80 scenes of 1024 x 768 with 2, 4, 8 or 12 instances of one part
//           (bracket, text, L-plate, lever), a whole turn or +-30 degrees,
//           half of them at scales 0.9-1.1, about a third of the instances
//           placed with the box of their turned template 0-2 px from a
//           neighbour's; parts never overlap.
//  multi2, multi3, multi4
//           three more sets drawn as the multi set, each from its own random
//           stream (not written by default).
//  bench, texsingle, crossed  templates cut from textured photos with
//           their background (partscenes_bench.cpp).
//  levers   96 scenes of 2, 3, 6 or 12 slightly bent levers lying as on a
//           tray: parts clear of each other, boxes overlapping, the two and
//           three of a scene within a lever's length of each other (not
//           written by default).
//  framed   templates cut 8-16 px around the part, on a flat ground and
//           from bench photos with and without scratches across the part
//           (partscenes_framed.cpp).
//  weak     heavily occluded and low-contrast instances of templates drawn on
//           a flat ground and cut with their background
//           (partscenes_weak.cpp; not written by default).
#include "mrcore.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "partscenes.h"
#include "patterndraw.h"

namespace partscenes {

bool makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "partscenes: %s: cannot create: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

bool writePng(Output& out, const std::string& rel, const cv::Mat& img) {
  const std::string path = out.dir + "/" + rel;
  if (!cv::imwrite(path, img)) {
    std::fprintf(stderr, "partscenes: %s: cannot write image\n", path.c_str());
    return false;
  }
  ++out.images;
  return true;
}

bool addOneInstanceCase(Output& out, const std::string& set, const std::string& caseName, const Template& t,
                        const std::string& sceneName, int scale, bool negative, const std::vector<ScenePose>& poses,
                        const cv::Mat& scene) {
  Case c;
  c.set = set;
  c.name = set + "/" + caseName;
  c.tmpl = t.file;
  c.scene = "scenes/" + sceneName + ".png";
  c.scale = scale;
  c.negative = negative ? 1 : 0;
  if (!negative) c.truths.push_back({poses[0], 0, 0, 1e9});
  if (!writePng(out, c.scene, scene)) return false;
  out.cases.push_back(c);
  return true;
}

// Registers (and writes) a template; the same file is written once.
const Template& addTemplate(Output& out, const std::string& name, const std::string& kind, const cv::Mat& img) {
  const std::string file = "templates/" + name + ".png";
  auto it = out.templates.find(file);
  if (it != out.templates.end()) return it->second;
  writePng(out, file, img);
  return out.templates[file] = Template{file, kind, img};
}

// ---------------------------------------------------------------------------
// Geometry of posed templates.

// Half extents of the box of the turned and scaled template rectangle.
cv::Point2d halfBox(const cv::Mat& t, const ScenePose& p) {
  const double a = p.angle * CV_PI / 180, c = std::abs(std::cos(a)), s = std::abs(std::sin(a));
  const double hx = t.cols / 2.0 * p.scale, hy = t.rows / 2.0 * p.scale;
  return {c * hx + s * hy, s * hx + c * hy};
}

Box boxOf(const cv::Mat& t, const ScenePose& p) {
  const cv::Point2d h = halfBox(t, p);
  return {p.x - h.x, p.y - h.y, p.x + h.x, p.y + h.y};
}

// Distance between two boxes along the axis that separates them most;
// negative when they overlap.
double boxGap(const Box& a, const Box& b) {
  return std::max(std::max(b.x0 - a.x1, a.x0 - b.x1), std::max(b.y0 - a.y1, a.y0 - b.y1));
}

// Each truth's gap to its nearest neighbour's box, and whether it lies
// close (0-2 px) to one.
void markGaps(std::vector<Truth>& truths, const std::vector<Box>& boxes) {
  for (size_t i = 0; i < truths.size(); ++i)
    for (size_t j = 0; j < truths.size(); ++j)
      if (i != j) truths[i].gap = std::min(truths[i].gap, boxGap(boxes[i], boxes[j]));
  for (Truth& t : truths) t.close = t.gap >= 0 && t.gap <= 2 ? 1 : 0;
}

bool inside(const Box& b, cv::Size size, double margin) {
  return b.x0 >= margin && b.y0 >= margin && b.x1 <= size.width - 1 - margin && b.y1 <= size.height - 1 - margin;
}

// Scene point of the template point (u, v) at the pose.
cv::Point2d mapPoint(const cv::Mat& t, const ScenePose& p, cv::Point2d uv) {
  const double a = p.angle * CV_PI / 180, c = std::cos(a) * p.scale, s = std::sin(a) * p.scale;
  const double du = uv.x - t.cols / 2.0, dv = uv.y - t.rows / 2.0;
  return {p.x + c * du - s * dv, p.y + s * du + c * dv};
}

double radiusOf(const cv::Mat& t, double scale) { return 0.5 * std::hypot(t.cols, t.rows) * scale; }

// ---------------------------------------------------------------------------
// Clutter: small pieces, several of them shaped like the parts' features.

std::vector<cv::Point2d> rectPoly(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

std::vector<cv::Point2d> circlePoly(cv::Point2d c, double r) {
  std::vector<cv::Point2d> v;
  for (int i = 0; i < 48; ++i) v.emplace_back(c.x + r * std::cos(i * CV_PI / 24), c.y + r * std::sin(i * CV_PI / 24));
  return v;
}

// A piece of clutter of the given grey on the scene's ground.
cv::Mat clutterPiece(cv::RNG& rng, double grey) {
  const int type = rng.uniform(0, 10);
  const double m = 5;  // margin around the drawing
  auto sz = [&](double w, double h) { return cv::Size(static_cast<int>(std::ceil(w + 2 * m)), static_cast<int>(std::ceil(h + 2 * m))); };
  switch (type) {
    case 0: {  // plain block
      const double w = rng.uniform(10.0, 50.0), h = rng.uniform(10.0, 50.0);
      return patterndraw::polygon(sz(w, h), rectPoly(m, m, m + w, m + h), kSigma, grey, kGround);
    }
    case 1: {  // plain disc
      const double r = rng.uniform(6.0, 24.0);
      return patterndraw::polygons(sz(2 * r, 2 * r), {circlePoly({m + r, m + r}, r)}, {}, kSigma, kGround, grey);
    }
    case 2: {  // ribbed block
      const double w = rng.uniform(40.0, 80.0), h = rng.uniform(28.0, 50.0);
      const int n = rng.uniform(3, 7);
      const double pitch = 0.8 * w / n, gw = 0.4 * pitch;
      std::vector<std::vector<cv::Point2d>> cuts;
      for (int k = 0; k < n; ++k) {
        const double x = m + w / 2 + (k - (n - 1) / 2.0) * pitch;
        cuts.push_back(rectPoly(x - gw / 2, m + 0.2 * h, x + gw / 2, m + 0.8 * h));
      }
      return patterndraw::polygons(sz(w, h), {rectPoly(m, m, m + w, m + h)}, cuts, kSigma, kGround, grey);
    }
    case 3: {  // boss or ear: a disc with a hole
      const double r = rng.uniform(12.0, 26.0);
      return patterndraw::polygons(sz(2 * r, 2 * r), {circlePoly({m + r, m + r}, r)},
                                   {circlePoly({m + r, m + r}, 0.45 * r)}, kSigma, kGround, grey);
    }
    case 4: {  // small gear
      const int side = rng.uniform(40, 66);
      return patterndraw::gear(cv::Size(side, side), rng.uniform(9, 17), kSigma, kGround, grey);
    }
    case 5: {  // bar with a row of slots
      const double w = rng.uniform(45.0, 85.0), h = rng.uniform(22.0, 36.0);
      const int n = rng.uniform(3, 6);
      const double pitch = 0.85 * w / n;
      std::vector<std::vector<cv::Point2d>> cuts;
      for (int k = 0; k < n; ++k) {
        const double x = m + 0.075 * w + (k + 0.5) * pitch;
        cuts.push_back(rectPoly(x - 0.25 * pitch, m + 0.3 * h, x + 0.25 * pitch, m + 0.7 * h));
      }
      return patterndraw::polygons(sz(w, h), {rectPoly(m, m, m + w, m + h)}, cuts, kSigma, kGround, grey);
    }
    case 6: {  // threaded bar
      const double w = rng.uniform(20.0, 32.0), h = rng.uniform(45.0, 80.0), d = 0.13 * w;
      const int teeth = rng.uniform(4, 8);
      const double pitch = h / teeth;
      std::vector<cv::Point2d> v;
      for (int k = 0; k < teeth; ++k)
        v.insert(v.end(), {{m + w, m + k * pitch}, {m + w - d, m + (k + 0.5) * pitch}});
      v.emplace_back(m + w, m + h);
      v.emplace_back(m, m + h);
      for (int k = teeth - 1; k >= 0; --k)
        v.insert(v.end(), {{m + d, m + (k + 0.5) * pitch}, {m, m + k * pitch}});
      return patterndraw::polygons(sz(w, h), {v}, {}, kSigma, kGround, grey);
    }
    case 7: {  // chamfered L
      const double w = rng.uniform(40.0, 70.0), h = rng.uniform(40.0, 70.0), a = 0.35 * w, b = 0.35 * h;
      const double c = 0.12 * std::min(w, h);
      return patterndraw::polygons(sz(w, h),
                                   {{{m, m + c}, {m + c, m}, {m + a, m}, {m + a, m + h - b}, {m + w - c, m + h - b},
                                     {m + w, m + h - b + c}, {m + w, m + h}, {m, m + h}}},
                                   {}, kSigma, kGround, grey);
    }
    case 8: {  // one character
      // Not G, Q or 4: the multi set's texts are made of those.
      static const char kChars[] = "ABEFHKLPR2357";
      const std::string s(1, kChars[rng.uniform(0, static_cast<int>(sizeof(kChars)) - 1)]);
      const int side = rng.uniform(34, 56);
      return patterndraw::text(cv::Size(side, side), s, kSigma, kGround, grey);
    }
    default: {  // forked bar
      const double w = rng.uniform(50.0, 80.0), h = rng.uniform(14.0, 22.0);
      return patterndraw::polygons(sz(w, h), {rectPoly(m, m, m + w, m + h)},
                                   {rectPoly(m + 0.65 * w, m + 0.35 * h, m + w + 1, m + 0.65 * h)}, kSigma, kGround,
                                   grey);
    }
  }
}

// ---------------------------------------------------------------------------
// Scenes.

cv::Mat renderScene(const SceneLayout& layout) {
  cv::Mat acc(layout.size, CV_32FC1, cv::Scalar(kGround));
  cv::RNG rng(layout.seed);
  for (int k = 0; k < layout.clutter; ++k) {
    const double grey = rng.uniform(0, 5) == 0 ? rng.uniform(10.0, 40.0) : rng.uniform(110.0, 235.0);
    const cv::Mat piece = clutterPiece(rng, grey);
    const double r = radiusOf(piece, 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      ScenePose p;
      p.x = rng.uniform(r, layout.size.width - r);
      p.y = rng.uniform(r, layout.size.height - r);
      p.angle = rng.uniform(-180.0, 180.0);
      bool clear = true;
      for (const auto* list : {&layout.parts, &layout.keepClear})
        for (const Placed& q : *list)
          if (std::hypot(p.x - q.pose.x, p.y - q.pose.y) < radiusOf(*q.tmpl, q.pose.scale) + r + 6) clear = false;
      if (!clear) continue;
      patterndraw::pasteTemplateCubic(acc, piece, p, kGround);
      break;
    }
  }
  for (const Placed& q : layout.parts)
    patterndraw::pasteTemplateCubic(acc, *q.tmpl, q.pose, kGround, 0, 170, kSigma, layout.additive);
  if (layout.gain != 1 || layout.offset != 0) acc.convertTo(acc, CV_32F, layout.gain, layout.offset);
  if (!layout.texture.empty()) acc += layout.texture;
  if (layout.noise > 0) {
    cv::Mat noise(layout.size, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, layout.noise);
    acc += noise;
  }
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

// A pose of the template inside the scene (its turned box at least 3 px
// from the border), at a random angle within +-angle and scale.
ScenePose randomPose(cv::RNG& rng, const cv::Mat& t, cv::Size size, double angle, double s0, double s1) {
  ScenePose p;
  p.angle = rng.uniform(-angle, angle);
  p.scale = s0 == s1 ? s0 : rng.uniform(s0, s1);
  const cv::Point2d h = halfBox(t, p);
  p.x = rng.uniform(h.x + 3, size.width - 1 - h.x - 3);
  p.y = rng.uniform(h.y + 3, size.height - 1 - h.y - 3);
  return p;
}

// ---------------------------------------------------------------------------
// The sets.

std::vector<SingleModel> singleModels(int set) {
  static const cv::Size cap[] = {{138, 177}, {132, 170}, {144, 184}};
  static const int ribs[] = {7, 6, 8};
  static const cv::Size conn[] = {{150, 110}, {144, 104}, {158, 116}};
  static const int pins[] = {5, 6, 4};
  static const cv::Size lp[] = {{150, 131}, {142, 124}, {158, 138}};
  static const int gearSide[] = {120, 112, 128}, teeth[] = {14, 17, 20};
  static const cv::Size br[] = {{150, 76}, {140, 72}, {160, 84}};
  return {{"valvecap", patterndraw::valveCap(cap[set], ribs[set], kSigma, kGround, kBright)},
          {"connector", patterndraw::connector(conn[set], pins[set], kSigma, kGround, kBright)},
          {"lplate", patterndraw::lPlate(lp[set], kSigma, kGround, kBright)},
          {"gear", patterndraw::gear(cv::Size(gearSide[set], gearSide[set]), teeth[set], kSigma, kGround, kBright)},
          {"bracket", patterndraw::bracket(br[set], kSigma, kGround, kBright)}};
}

// The models of the multi-instance set: templates 131-173 px.
std::vector<MultiModel> multiModels() {
  return {{"multi-bracket", "bracket", patterndraw::bracket(cv::Size(152, 76), kSigma, kGround, kBright)},
          {"multi-text-G4", "text", patterndraw::text(cv::Size(131, 84), "G4", kSigma, kGround, kBright)},
          {"multi-text-Q4G", "text", patterndraw::text(cv::Size(168, 80), "Q4G", kSigma, kGround, kBright)},
          {"multi-lplate", "lplate", patterndraw::lPlate(cv::Size(150, 131), kSigma, kGround, kBright)},
          {"multi-lever", "lever", patterndraw::lever(cv::Size(173, 120), 55, kSigma, kGround, kBright)}};
}

std::string num(int k, int width) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%0*d", width, k);
  return buf;
}

bool makeSingle(Output& out, unsigned seed) {
  const cv::Size size(800, 600);
  struct SceneRef {
    std::string file, kind;
    int set, scale;
  };
  std::vector<SceneRef> scenes;
  std::vector<std::vector<const Template*>> tmpls(3);
  for (int set = 0; set < 3; ++set) {
    cv::RNG rng(seed * 1000003u + 101u * (set + 1));
    const auto models = singleModels(set);
    for (const SingleModel& m : models)
      tmpls[set].push_back(&addTemplate(out, "single" + std::to_string(set) + "-" + m.kind, m.kind, m.img));
    for (int k = 0; k < 20; ++k) {
      const int kind = k % 5;
      const Template& t = *tmpls[set][kind];
      // 7 + 6 + 6 = 19 scale-range cases; every fourth scene at half contrast.
      const bool scaled = k % 3 == 1 && !(set > 0 && k == 19);
      const bool halved = k % 4 == 2;
      SceneLayout layout;
      layout.size = size;
      const ScenePose p = randomPose(rng, t.img, size, 180, scaled ? 0.9 : 1.0, scaled ? 1.1 : 1.0);
      layout.parts.push_back({&t.img, p});
      layout.clutter = rng.uniform(12, 21);
      layout.noise = rng.uniform(2.0, 4.0);
      if (halved) layout.gain = 0.5, layout.offset = 0.5 * kGround;
      layout.seed = static_cast<unsigned>(rng.next());
      const std::string file = "scenes/single" + std::to_string(set) + "-" + num(k) + "-" + t.kind + ".png";
      if (!writePng(out, file, renderScene(layout))) return false;
      Case c;
      c.name = "single/s" + std::to_string(set) + "-" + num(k) + "-" + t.kind + (halved ? "-half" : "");
      c.set = "single";
      c.tmpl = t.file;
      c.scene = file;
      c.scale = scaled ? 10 : 0;
      c.truths.push_back({p, 0, 0, 1e9});
      out.cases.push_back(c);
      scenes.push_back({file, t.kind, set, c.scale});
    }
  }
  // Negatives: each template in one scene of every other kind of its own set
  // and in two of the next set; the valve caps in two more gear scenes.
  auto negative = [&](const Template& t, const SceneRef& s) {
    Case c;
    // "single-neg/<template>-in-<scene>", without folders and extensions.
    c.name = "single-neg/" + t.file.substr(10, t.file.size() - 14) + "-in-" + s.file.substr(7, s.file.size() - 11);
    c.set = "single-neg";
    c.tmpl = t.file;
    c.scene = s.file;
    c.scale = s.scale;
    c.negative = 1;
    out.cases.push_back(c);
  };
  for (int set = 0; set < 3; ++set)
    for (int kind = 0; kind < 5; ++kind) {
      const Template& t = *tmpls[set][kind];
      // Scenes 0-4 of a set hold one of each kind, scenes 5-9 too.
      for (int k = 0; k < 5; ++k)
        if (k != kind) negative(t, scenes[static_cast<size_t>(set * 20 + k)]);
      const int next = (set + 1) % 3;
      for (int j = 0; j < 2; ++j) negative(t, scenes[static_cast<size_t>(next * 20 + 5 + (kind + 1 + 2 * j) % 5)]);
      if (t.kind == "valvecap")  // the gears of the third set: scenes 8 and 13
        for (int k : {8, 13}) negative(t, scenes[static_cast<size_t>(((set + 2) % 3) * 20 + k)]);
    }
  return true;
}

bool makeValveCap(Output& out, unsigned seed) {
  const cv::Size size(800, 600);
  cv::RNG rng(seed * 1000003u + 7001u);
  const Template& t = addTemplate(out, "single0-valvecap", "valvecap", singleModels(0)[0].img);
  const cv::Point2d head = patterndraw::valveCapHeadCentre(t.img.size());
  // A bare bar of the stem's width and half its length.
  const double stemW = 0.34 * t.img.cols, stemH = 0.28 * t.img.rows;
  const cv::Mat bar = patterndraw::polygons(cv::Size(cvCeil(stemW) + 12, cvCeil(stemH) + 12),
                                            {rectPoly(6, 6, 6 + stemW, 6 + stemH)}, {}, kSigma, kGround, kBright);
  // A loose head: the cap's head without its stem.
  const cv::Mat looseFull = patterndraw::valveCap(t.img.size(), 7, kSigma, kGround, kBright, false);
  const cv::Mat loose = looseFull(cv::Rect(0, 0, t.img.cols, cvCeil(0.42 * t.img.rows) + 6)).clone();
  // Scenes 0-9 form the set "valvecap", 10-39 "valvecap-more": scene k
  // holds k % 3 loose heads, and every fifth a bare stem.
  for (int k = 0; k < 40; ++k) {
    SceneLayout layout;
    layout.size = size;
    ScenePose p, flip;
    // The head turned half a turn about its own centre: the template centre
    // moves to the far side of the head, the turned pose's box inside the
    // scene.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      p = randomPose(rng, t.img, size, 180, 1, 1);
      const cv::Point2d h = mapPoint(t.img, p, head);
      flip = p;
      flip.x = 2 * h.x - p.x;
      flip.y = 2 * h.y - p.y;
      flip.angle = p.angle > 0 ? p.angle - 180 : p.angle + 180;
      if (inside(boxOf(t.img, flip), size, 3)) break;
    }
    layout.parts.push_back({&t.img, p});
    Case c;
    c.truths.push_back({p, 0, 0, 1e9});
    c.decoys.push_back({flip, "head turned half a turn"});
    if (k % 5 == 4) {
      // The bare bar where the turned pose's stem lies, 3 px off the head;
      // pasted additively, so that neither frame cuts the other.
      const cv::Point2d stemMid = mapPoint(t.img, flip, {0.5 * t.img.cols, 0.44 * t.img.rows + 0.5 * stemH});
      ScenePose b = flip;
      b.x = stemMid.x, b.y = stemMid.y;
      layout.parts.push_back({&bar, b});
      layout.additive = true;
      c.decoys.push_back({flip, "head turned half a turn, on a bare stem"});
    } else {
      layout.keepClear.push_back({&t.img, flip});
    }
    for (int j = 0; j < k % 3; ++j) {
      for (int attempt = 0; attempt < 200; ++attempt) {
        const ScenePose q = randomPose(rng, loose, size, 180, 1, 1);
        bool clear = true;
        for (const auto* list : {&layout.parts, &layout.keepClear})
          for (const Placed& o : *list)
            if (std::hypot(q.x - o.pose.x, q.y - o.pose.y) < radiusOf(*o.tmpl, o.pose.scale) + radiusOf(loose, 1) + 4)
              clear = false;
        if (!clear) continue;
        layout.parts.push_back({&loose, q});
        // The template's poses with its head on the loose head, as it lies
        // and turned half a turn about the head's centre.
        ScenePose on = q, turned = q;
        const cv::Point2d centre = mapPoint(loose, q, {t.img.cols / 2.0, t.img.rows / 2.0});
        const cv::Point2d h = mapPoint(loose, q, head);
        on.x = centre.x, on.y = centre.y;
        turned.x = 2 * h.x - centre.x, turned.y = 2 * h.y - centre.y;
        turned.angle = q.angle > 0 ? q.angle - 180 : q.angle + 180;
        c.decoys.push_back({on, "loose head"});
        c.decoys.push_back({turned, "loose head turned half a turn"});
        break;
      }
    }
    layout.clutter = 14;
    layout.noise = 2;
    layout.seed = static_cast<unsigned>(rng.next());
    const std::string file = "scenes/valvecap-" + num(k) + ".png";
    if (!writePng(out, file, renderScene(layout))) return false;
    c.set = k < 10 ? "valvecap" : "valvecap-more";
    c.tmpl = t.file;
    c.scene = file;
    const std::string base = c.set + "/cap-" + num(k);
    Case d = c;
    d.name = base;
    out.cases.push_back(d);
    d.name = base + "-strict";
    d.strict = 1;
    out.cases.push_back(d);
    d.name = base + "-multi";
    d.strict = 0;
    d.mode = "multi";
    d.accLevel = 3;
    d.maxCount = 3;
    out.cases.push_back(d);
  }
  // Mirrored parts searched with the unmirrored template, four scenes each.
  // The mirrors of the valve cap, connector, L-plate, bracket and gear are
  // close to a turn of the part itself (they differ by a hole, a notch, a
  // tab or the teeth's slant), and so are those of the texts (G, Q and 4
  // turned upside down): they score 78-95 and are flagged
  // mirrorOfNearSymmetric. The lever's is not.
  std::vector<std::pair<const Template*, bool>> kinds;
  const auto models = singleModels(0);
  for (size_t i = 0; i < models.size(); ++i)
    kinds.push_back({&addTemplate(out, "single0-" + models[i].kind, models[i].kind, models[i].img), true});
  for (const MultiModel& m : multiModels())
    if (m.kind == "lever" || m.kind == "text")
      kinds.push_back({&addTemplate(out, m.name, m.kind, m.img), m.kind == "text"});
  for (const auto& kv : kinds) {
    const Template& tm = *kv.first;
    const std::string label = tm.file.substr(10, tm.file.size() - 14);
    cv::Mat mirrored;
    cv::flip(tm.img, mirrored, 1);
    for (int k = 0; k < 4; ++k) {
      SceneLayout layout;
      layout.size = size;
      const ScenePose p = randomPose(rng, mirrored, size, 180, 1, 1);
      layout.parts.push_back({&mirrored, p});
      layout.clutter = 14;
      layout.noise = rng.uniform(2.0, 4.0);
      layout.seed = static_cast<unsigned>(rng.next());
      const std::string file = "scenes/mirror-" + label + "-" + num(k) + ".png";
      if (!writePng(out, file, renderScene(layout))) return false;
      Case c;
      c.set = "mirror";
      c.tmpl = tm.file;
      c.scene = file;
      c.negative = 1;
      c.mirrorOfNearSymmetric = kv.second ? 1 : 0;
      ScenePose upsideDown = p;  // the mirror turned half a turn: flipped top to bottom
      upsideDown.angle = p.angle > 0 ? p.angle - 180 : p.angle + 180;
      c.decoys.push_back({p, "mirrored part"});
      c.decoys.push_back({upsideDown, "mirrored part"});
      c.name = "mirror/" + label + "-" + num(k);
      out.cases.push_back(c);
      c.name += "-multi";
      c.mode = "multi";
      c.accLevel = 3;
      c.maxCount = 2;
      out.cases.push_back(c);
    }
  }
  return true;
}

// Mask of the template's part (brighter than the ground by a fifth of the
// contrast), turned and scaled about its centre into a square patch centred
// on the patch's middle pixel, dilated by `grow` pixels.
cv::Mat partMask(const cv::Mat& t, const ScenePose& p, int grow, int& r) {
  r = static_cast<int>(std::ceil(radiusOf(t, p.scale))) + grow + 2;
  const double a = p.angle * CV_PI / 180, c = std::cos(a) * p.scale, s = std::sin(a) * p.scale;
  const double cx = t.cols / 2.0, cy = t.rows / 2.0;
  // Template (u, v) -> patch: r + R (u - cx, v - cy).
  const cv::Matx23d m(c, -s, r - (c * cx - s * cy), s, c, r - (s * cx + c * cy));
  cv::Mat bin = t > kGround + 0.2 * (kBright - kGround), out;
  cv::warpAffine(bin, out, m, cv::Size(2 * r + 1, 2 * r + 1), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  out = out > 0;
  if (grow > 0)
    cv::dilate(out, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
  return out;
}

// Whether the patch centred at (x, y) meets the occupied pixels.
bool meets(const cv::Mat& occupied, const cv::Mat& patch, int r, double x, double y) {
  const cv::Rect at(cvRound(x) - r, cvRound(y) - r, patch.cols, patch.rows);
  const cv::Rect in = at & cv::Rect(0, 0, occupied.cols, occupied.rows);
  if (in.empty()) return false;
  cv::Mat both;
  cv::bitwise_and(occupied(in), patch(cv::Rect(in.x - at.x, in.y - at.y, in.width, in.height)), both);
  return cv::countNonZero(both) > 0;
}

void occupy(cv::Mat& occupied, const cv::Mat& patch, int r, double x, double y) {
  const cv::Rect at(cvRound(x) - r, cvRound(y) - r, patch.cols, patch.rows);
  const cv::Rect in = at & cv::Rect(0, 0, occupied.cols, occupied.rows);
  if (in.empty()) return;
  cv::Mat dst = occupied(in);
  cv::bitwise_or(dst, patch(cv::Rect(in.x - at.x, in.y - at.y, in.width, in.height)), dst);
}

// Places n instances: parts never overlap (2 px apart at least); round(n/3)
// of them are placed with their box 0-2 px from a chosen neighbour's box
// and clear of every other box; the others keep their box 3 px clear of
// every other box where that can be found, else only their part clear.
bool placeInstances(cv::RNG& rng, const cv::Mat& t, cv::Size size, int n, double angle, bool scaled,
                    std::vector<Truth>& truths) {
  const int nClose = cvRound(n / 3.0);
  for (int sceneTry = 0; sceneTry < 40; ++sceneTry) {
    truths.clear();
    std::vector<Box> boxes;
    cv::Mat occupied = cv::Mat::zeros(size, CV_8U);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      // Close placements go after the first instance, spread over the scene.
      const bool close = i > 0 && (i - 1) * nClose / std::max(1, n - 1) != i * nClose / std::max(1, n - 1);
      bool placed = false;
      for (int poseTry = 0; poseTry < 30 && !placed; ++poseTry) {
        ScenePose p;
        p.angle = rng.uniform(-angle, angle);
        p.scale = scaled ? rng.uniform(0.9, 1.1) : 1.0;
        int r = 0;
        const cv::Mat mask = partMask(t, p, 2, r);
        const cv::Point2d h = halfBox(t, p);
        for (int posTry = 0; posTry < 200 && !placed; ++posTry) {
          int nb = -1;
          if (close) {
            nb = rng.uniform(0, static_cast<int>(boxes.size()));
            const Box& b = boxes[static_cast<size_t>(nb)];
            const double g = rng.uniform(0.0, 2.0);
            const int side = rng.uniform(0, 4);
            if (side < 2) {  // left or right of the neighbour, overlapping in y
              p.x = side == 0 ? b.x0 - g - h.x : b.x1 + g + h.x;
              p.y = rng.uniform(b.y0 - h.y + 12, b.y1 + h.y - 12);
            } else {
              p.y = side == 2 ? b.y0 - g - h.y : b.y1 + g + h.y;
              p.x = rng.uniform(b.x0 - h.x + 12, b.x1 + h.x - 12);
            }
          } else {
            p.x = rng.uniform(h.x + 3, size.width - 1 - h.x - 3);
            p.y = rng.uniform(h.y + 3, size.height - 1 - h.y - 3);
          }
          const Box box = boxOf(t, p);
          if (!inside(box, size, 3)) continue;
          const bool strictBoxes = posTry < 150;
          bool fits = true;
          for (size_t j = 0; j < boxes.size() && fits; ++j) {
            const double g = boxGap(box, boxes[j]);
            if (static_cast<int>(j) == nb) fits = g >= 0 && g <= 2;
            else if (strictBoxes) fits = close ? g >= 0 : g >= 3;
          }
          if (!fits || meets(occupied, mask, r, p.x, p.y)) continue;
          occupy(occupied, mask, r, p.x, p.y);
          boxes.push_back(box);
          truths.push_back({p, close ? 1 : 0, 0, 1e9});
          placed = true;
        }
      }
      ok = placed;
    }
    if (!ok) continue;
    markGaps(truths, boxes);
    return true;
  }
  return false;
}

// One multi-instance set: 80 scenes drawn from the random stream `base`,
// files and case names prefixed with the set's name.
bool makeMultiSet(Output& out, const std::string& set, unsigned base) {
  const cv::Size size(1024, 768);
  const std::vector<MultiModel> kinds = multiModels();
  static const int counts[] = {2, 4, 8, 12};
  for (int part = 0; part < 4; ++part) {
    cv::RNG rng(base + 17u * part);
    for (int i = 0; i < 20; ++i) {
      // The text kind alternates its two- and three-character templates.
      const MultiModel& k = part == 0 ? kinds[0] : part == 1 ? kinds[1 + (i % 2)] : kinds[static_cast<size_t>(part + 1)];
      const Template& t = addTemplate(out, k.name, k.kind, k.img);
      const int n = counts[i % 4];
      const bool full = (i / 4) % 2 == 0;
      const bool scaled = (i % 4 + i / 4) % 2 == 0;
      Case c;
      if (!placeInstances(rng, t.img, size, n, full ? 180 : 30, scaled, c.truths)) {
        std::fprintf(stderr, "partscenes: cannot place %d instances of %s\n", n, k.name.c_str());
        return false;
      }
      SceneLayout layout;
      layout.size = size;
      for (const Truth& tr : c.truths) layout.parts.push_back({&t.img, tr.pose});
      layout.additive = true;  // boxes may overlap where parts do not
      layout.clutter = rng.uniform(3, 7);
      layout.noise = rng.uniform(2.0, 4.0);
      layout.seed = static_cast<unsigned>(rng.next());
      const std::string file = "scenes/" + set + "-" + k.kind + "-" + num(i) + ".png";
      if (!writePng(out, file, renderScene(layout))) return false;
      c.name = set + "/" + k.kind + "-" + num(i) + "-n" + std::to_string(n) + (full ? "-full" : "-30");
      c.set = set;
      c.mode = "multi";
      c.tmpl = t.file;
      c.scene = file;
      c.angle = full ? 180 : 30;
      c.scale = scaled ? 10 : 0;
      c.accLevel = 3;
      c.maxCount = n;
      out.cases.push_back(c);
    }
  }
  return true;
}

// Places n instances with only their parts kept 2 px apart, their boxes
// free to overlap, inside a square of side `spread` px about a random
// centre (the whole scene when it is larger): long parts interleave as
// they lie on a tray.
bool placeCrowded(cv::RNG& rng, const cv::Mat& t, cv::Size size, int n, double spread, bool scaled,
                  std::vector<Truth>& truths) {
  for (int sceneTry = 0; sceneTry < 40; ++sceneTry) {
    truths.clear();
    std::vector<Box> boxes;
    cv::Mat occupied = cv::Mat::zeros(size, CV_8U);
    const double hx = std::min(0.5 * spread, size.width / 2.0), hy = std::min(0.5 * spread, size.height / 2.0);
    const double cx = hx >= size.width / 2.0 ? size.width / 2.0 : rng.uniform(hx, size.width - hx);
    const double cy = hy >= size.height / 2.0 ? size.height / 2.0 : rng.uniform(hy, size.height - hy);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      bool placed = false;
      for (int tries = 0; tries < 400 && !placed; ++tries) {
        ScenePose p;
        p.angle = rng.uniform(-180.0, 180.0);
        p.scale = scaled ? rng.uniform(0.9, 1.1) : 1.0;
        p.x = cx + rng.uniform(-hx, hx);
        p.y = cy + rng.uniform(-hy, hy);
        const Box box = boxOf(t, p);
        if (!inside(box, size, 3)) continue;
        int r = 0;
        const cv::Mat mask = partMask(t, p, 2, r);
        if (meets(occupied, mask, r, p.x, p.y)) continue;
        occupy(occupied, mask, r, p.x, p.y);
        boxes.push_back(box);
        truths.push_back({p, 0, 0, 1e9});
        placed = true;
      }
      ok = placed;
    }
    if (!ok) continue;
    markGaps(truths, boxes);
    return true;
  }
  return false;
}

// The levers set: 96 scenes of 1024 x 768 with 2, 3, 6 or 12 slightly bent
// levers (three models, 160-170 px long) over a whole turn, half of them at
// scales 0.9-1.1; the two and three of a scene lie within about a lever's
// length of each other, the six and twelve spread over the scene, parts
// clear of each other while their boxes overlap.
bool makeLevers(Output& out, unsigned seed) {
  const cv::Size size(1024, 768);
  struct Model {
    const char* name;
    cv::Size size;
    double bend;
  };
  static const Model models[] = {{"levers-a", {165, 75}, 15}, {"levers-b", {170, 69}, 10}, {"levers-c", {160, 82}, 22}};
  static const int counts[] = {2, 3, 6, 12};
  cv::RNG rng(seed * 1000003u + 31337u);
  for (int m = 0; m < 3; ++m) {
    const Template& t =
        addTemplate(out, models[m].name, "lever",
                    patterndraw::lever(models[m].size, models[m].bend, kSigma, kGround, kBright));
    for (int i = 0; i < 32; ++i) {
      const int n = counts[i % 4];
      const bool scaled = (i / 4) % 2 == 0;
      const double spread = n <= 3 ? 1.3 * t.img.cols : 1e9;
      Case c;
      if (!placeCrowded(rng, t.img, size, n, spread, scaled, c.truths)) {
        std::fprintf(stderr, "partscenes: cannot place %d instances of %s\n", n, models[m].name);
        return false;
      }
      SceneLayout layout;
      layout.size = size;
      for (const Truth& tr : c.truths) layout.parts.push_back({&t.img, tr.pose});
      layout.additive = true;
      layout.clutter = rng.uniform(2, 7);
      layout.noise = rng.uniform(2.0, 4.0);
      layout.seed = static_cast<unsigned>(rng.next());
      const std::string file = "scenes/" + std::string(models[m].name) + "-" + num(i) + ".png";
      if (!writePng(out, file, renderScene(layout))) return false;
      c.name = "levers/" + std::string(models[m].name) + "-" + num(i) + "-n" + std::to_string(n);
      c.set = "levers";
      c.mode = "multi";
      c.tmpl = t.file;
      c.scene = file;
      c.angle = 180;
      c.scale = scaled ? 10 : 0;
      c.accLevel = 3;
      c.maxCount = n;
      out.cases.push_back(c);
    }
  }
  return true;
}

bool makeMulti(Output& out, unsigned seed) { return makeMultiSet(out, "multi", seed * 1000003u + 9001u); }

// The sets multi2, multi3 and multi4: drawn as the multi set, each from a
// random stream of its own.
bool makeMoreMulti(Output& out, unsigned seed, int k) {
  return makeMultiSet(out, "multi" + std::to_string(k), seed * 1000003u + 9001u + 104729u * static_cast<unsigned>(k));
}

bool writeManifest(const Output& out, unsigned seed) {
  const std::string path = out.dir + "/manifest.yml";
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  if (!fs.isOpened()) {
    std::fprintf(stderr, "partscenes: %s: cannot write\n", path.c_str());
    return false;
  }
  fs << "convention" << kConvention;
  fs << "notes"
     << "truths of multi-instance scenes: gap = smallest gap in px between the box of this instance's turned "
        "template and another's (negative: the boxes overlap, the parts do not); close = 1 when 0 <= gap <= 2; "
        "placedClose = 1 when it was placed so. decoys: poses of known wrong answers (a result there is still "
        "wrong). mirrorOfNearSymmetric: a negative whose mirrored part is close to a turn of the part itself";
  fs << "seed" << static_cast<int>(seed);
  fs << "templates" << "[";
  for (const auto& kv : out.templates) fs << "{" << "file" << kv.second.file << "kind" << kv.second.kind << "}";
  fs << "]";
  fs << "cases" << "[";
  for (const Case& c : out.cases) {
    fs << "{" << "name" << c.name << "set" << c.set << "template" << c.tmpl << "scene" << c.scene << "mode" << c.mode
       << "angle" << c.angle << "scale" << c.scale << "acThres" << c.acThres << "strictScore" << c.strict
       << "accLevel" << c.accLevel << "maxCount" << c.maxCount << "negative" << c.negative
       << "mirrorOfNearSymmetric" << c.mirrorOfNearSymmetric;
    fs << "truths" << "[";
    for (const Truth& t : c.truths)
    {
      fs << "{:" << "x" << t.pose.x << "y" << t.pose.y << "angle" << t.pose.angle << "scale" << t.pose.scale;
      if (t.gap < 1e8) fs << "close" << t.close << "placedClose" << t.placedClose << "gap" << t.gap;
      fs << "}";
    }
    fs << "]";
    fs << "decoys" << "[";
    for (const Decoy& d : c.decoys)
      fs << "{:" << "x" << d.pose.x << "y" << d.pose.y << "angle" << d.pose.angle << "scale" << d.pose.scale
         << "label" << d.label << "}";
    fs << "]";
    fs << "}";
  }
  fs << "]";
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: partscenes [--out DIR] [--seed N]\n"
               "                  [--sets single,valvecap,multi,multi2,multi3,multi4,bench,texsingle,crossed,levers,framed,weak]\n");
  return 2;
}

}  // namespace partscenes

int main(int argc, char** argv) {
  using namespace partscenes;
  Output out;
  out.dir = "build/partscenes";
  unsigned seed = 1;
  std::string sets = "single,valvecap,multi";
  for (int i = 1; i < argc; ++i) {
    // "--name value" or "--name=value".
    std::string a = argv[i], v;
    const size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2) {
      v = a.substr(eq + 1);
      a.resize(eq);
    } else {
      if (i + 1 >= argc) return usage();
      v = argv[++i];
    }
    if (a == "--out") out.dir = v;
    else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--sets") sets = v;
    else return usage();
  }
  if (!makeDir(out.dir) || !makeDir(out.dir + "/templates") || !makeDir(out.dir + "/scenes")) return 1;
  auto wants = [&](const char* s) { return ("," + sets + ",").find("," + std::string(s) + ",") != std::string::npos; };
  if (wants("single") && !makeSingle(out, seed)) return 1;
  if (wants("valvecap") && !makeValveCap(out, seed)) return 1;
  if (wants("multi") && !makeMulti(out, seed)) return 1;
  for (int k = 2; k <= 4; ++k)
    if (wants(("multi" + std::to_string(k)).c_str()) && !makeMoreMulti(out, seed, k)) return 1;
  if (wants("bench") && !makeBench(out, seed)) return 1;
  if (wants("texsingle") && !makeTexturedSingle(out, seed)) return 1;
  if (wants("crossed") && !makeCrossed(out, seed)) return 1;
  if (wants("levers") && !makeLevers(out, seed)) return 1;
  if (wants("framed") && !makeFramed(out, seed)) return 1;
  if (wants("weak") && !makeWeak(out, seed)) return 1;
  if (!writeManifest(out, seed)) return 1;
  std::printf("partscenes: %zu cases, %d images, %s/manifest.yml\n", out.cases.size(), out.images, out.dir.c_str());
  return 0;
}
