// Sets of partscenes with templates cut from a photo, background included:
//
//  bench      a bracket (an 84 x 25 px plate with two holes and a notch)
//             photographed on a textured bench: smooth grain between grey 40
//             and 110, thin scratches 40-70 grey levels lighter or darker,
//             one per 2000 pixels. Six templates, each the 150 x 150 square
//             cut around the bracket in a photo of its own with 1 to 6 long
//             scratches more across it. Per template two scenes of another
//             part of the bench hold three brackets each at scales 0.85-1.1
//             and turns within +-40 degrees, searched with angle 45 and 180,
//             scale 25, by detect and detectMulti (maxCount 3) at accLevel
//             0-4 and strict at the default accuracy ("bench"); and two
//             scenes without a bracket, one bare and one with three other
//             parts, searched with angle 180 at accLevel 3 and 4, the default
//             accuracy, and strict ("bench-neg").
//  texsingle  three sets of 224 single-part scenes of 800 x 600 with a
//             textured ground (smooth grain of +-25 grey levels and 30 thin
//             scratches over the whole scene): eight part kinds per set, each
//             in 18 clean scenes ("texsingle"), 6 stressed ones (half
//             contrast, a flat cover over a third of the part, or noise
//             sigma 7: "texsingle-stress") and 4 scenes holding another kind
//             only ("texsingle-neg"); a whole turn, a third of the scenes at
//             scales 0.92-1.08 searched with scale 10. Each model's template
//             is cut upright from a scene of its own with a 12 px margin
//             around the part, the grain and scratches included.
//  crossed    a flange (140 x 140: a bore and three holes) and a connector
//             (150 x 110) photographed on the scratched bench of the bench
//             set with 6 to 8 long dark scratches across the part itself.
//             Four templates per part, each cut from a photo of its own with
//             a 12 px margin around the part; per template three scenes of
//             640 x 480 on another part of the bench holding the part at
//             scales 0.9-1.1 over a whole turn, unscratched ("crossed"), and
//             eight without it, four bare and four with three other parts
//             ("crossed-neg"); each searched by detect with angle 180 and
//             scale 10 at the default accuracy.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "partscenes.h"
#include "patterndraw.h"

namespace partscenes {

namespace {

// Poses of n copies of t at turns within +-angle and scales s0..s1, their
// boxes `gap` px apart and 3 px inside the scene.
std::vector<ScenePose> spreadPoses(cv::RNG& rng, const cv::Mat& t, cv::Size size, int n, double angle, double s0,
                                   double s1, double gap) {
  for (;;) {
    std::vector<ScenePose> poses;
    std::vector<Box> boxes;
    for (int tries = 0; tries < 2000 && static_cast<int>(poses.size()) < n; ++tries) {
      const ScenePose p = randomPose(rng, t, size, angle, s0, s1);
      const Box b = boxOf(t, p);
      if (std::all_of(boxes.begin(), boxes.end(), [&](const Box& o) { return boxGap(b, o) >= gap; })) {
        poses.push_back(p);
        boxes.push_back(b);
      }
    }
    if (static_cast<int>(poses.size()) == n) return poses;
  }
}

}  // namespace

bool makeBench(Output& out, unsigned seed) {
  cv::RNG rng(seed * 1000003u + 12011u);
  // The bracket as a coverage image, and other parts lying on the bench.
  const cv::Mat bracket = patterndraw::bracket(cv::Size(100, 50), kSigma, 0, 255);
  const cv::Mat others[] = {patterndraw::lPlate(cv::Size(120, 105), kSigma, 0, 255),
                            patterndraw::gear(cv::Size(110, 110), 15, kSigma, 0, 255)};
  const double bright = 185;
  const cv::Size photo(400, 300), size(640, 480);
  // Scratches per pixel of the bench.
  auto scratchesOf = [](cv::Size s) { return s.area() / 2000; };
  // Detect and detectMulti (maxCount 3) at the accuracy levels, or only at
  // 3 and the default, and strict at the default.
  auto addCases = [&](Case c, const std::string& base, bool allLevels) {
    for (int angle : {45, 180}) {
      if (!allLevels && angle == 45) continue;
      c.angle = angle;
      c.scale = 25;
      const std::string a = base + "-a" + std::to_string(angle);
      for (int acc = allLevels ? 0 : 3; acc <= (allLevels ? 5 : 6); ++acc) {
        // 5: the default accuracy, strict; 6: the default accuracy.
        c.accLevel = acc <= 4 ? acc : -1;
        c.strict = acc == 5 ? 1 : 0;
        const std::string level = acc <= 4 ? "-acc" + std::to_string(acc) : acc == 5 ? "-strict" : "-default";
        c.mode = "single";
        c.maxCount = 1;
        c.name = a + level;
        out.cases.push_back(c);
        c.mode = "multi";
        c.maxCount = 3;
        c.name += "-multi";
        out.cases.push_back(c);
      }
    }
  };
  // A scene of another part of the bench with the parts at the poses,
  // written and named in the case searching it with template t.
  auto benchCase = [&](const Template& t, const cv::Mat& part, const std::vector<ScenePose>& poses,
                       const std::string& name, Case& c) {
    const cv::Mat ground = patterndraw::scratchedGround(size, rng, 40, 110, scratchesOf(size));
    c.tmpl = t.file;
    c.scene = "scenes/" + name + ".png";
    return writePng(out, c.scene, patterndraw::photoOnGround(ground, part, poses, bright, rng, 2));
  };
  for (int b = 0; b < 6; ++b) {
    // The template: the bracket upright in the middle of a bench photo, cut
    // as the 150 x 150 square centred on it. Each photo has 1 to 6 long
    // scratches more across that square, so that the templates carry more
    // and more background.
    cv::Mat ground = patterndraw::scratchedGround(photo, rng, 40, 110, scratchesOf(photo));
    patterndraw::addScratches(ground, rng, 1 + b, cv::Rect2d(125, 75, 150, 150), 100, 160);
    const cv::Mat shot = patterndraw::photoOnGround(ground, bracket, {ScenePose{200, 150, 0, 1}}, bright, rng, 2);
    const Template& t =
        addTemplate(out, "bench-bracket" + num(b), "bracket", shot(cv::Rect(125, 75, 150, 150)).clone());
    for (int k = 0; k < 2; ++k) {
      Case c;
      c.set = "bench";
      const std::vector<ScenePose> poses = spreadPoses(rng, t.img, size, 3, 40, 0.85, 1.1, 6);
      for (const ScenePose& p : poses) c.truths.push_back({p, 0, 0, 1e9});
      if (!benchCase(t, bracket, poses, "bench" + num(b) + "-" + num(k), c)) return false;
      addCases(c, "bench/b" + num(b) + "-s" + num(k), true);
    }
    // The bench without a bracket: bare, and with other parts on it.
    for (int k = 0; k < 2; ++k) {
      Case c;
      c.set = "bench-neg";
      c.negative = 1;
      const cv::Mat& part = others[b % 2];
      const std::vector<ScenePose> poses =
          k == 1 ? spreadPoses(rng, part, size, 3, 180, 0.9, 1.1, 6) : std::vector<ScenePose>();
      if (!benchCase(t, part, poses, "bench" + num(b) + "-neg" + num(k), c)) return false;
      addCases(c, "bench-neg/b" + num(b) + (k ? "-parts" : "-bare"), false);
    }
  }
  return true;
}

bool makeTexturedSingle(Output& out, unsigned seed) {
  const cv::Size size(800, 600);
  const int kinds = 8, clean = 18, stressed = 6, negatives = 4;
  for (int set = 0; set < 3; ++set) {
    cv::RNG rng(seed * 1000003u + 13001u + 31u * set);
    // Eight models: the single sets' five, a lever, a text and a plate.
    std::vector<SingleModel> models = singleModels(set);
    static const double bend[] = {55, 45, 65};
    static const char* const texts[] = {"G4", "Q4", "4GQ"};
    static const cv::Size textSize[] = {{131, 84}, {120, 80}, {168, 80}};
    models.push_back({"lever", patterndraw::lever(cv::Size(173, 120), bend[set], kSigma, kGround, kBright)});
    models.push_back({"text", patterndraw::text(textSize[set], texts[set], kSigma, kGround, kBright)});
    models.push_back({"plate", patterndraw::notchedPlate(cv::Size(150, 110), cv::Size2d(128 - 8 * set, 84),
                                                         cv::Size2d(30, 18 + 4 * set), kSigma, kGround, kBright)});
    // Templates: each model upright in a textured scene of its own, cut
    // around the part with a 12 px margin, symmetric about the model's
    // centre so that the template's centre is the part's pose.
    std::vector<const Template*> tmpls;
    for (const SingleModel& m : models) {
      const cv::Rect part = cv::boundingRect(m.img > kGround + 0.2 * (kBright - kGround));
      const double cx = m.img.cols / 2.0, cy = m.img.rows / 2.0;
      const int hx = static_cast<int>(std::ceil(std::max(cx - part.x, part.x + part.width - cx))) + 12;
      const int hy = static_cast<int>(std::ceil(std::max(cy - part.y, part.y + part.height - cy))) + 12;
      SceneLayout layout;
      layout.size = cv::Size(2 * hx + 160, 2 * hy + 160);
      const ScenePose p{hx + 80.0, hy + 80.0, 0, 1};
      layout.parts.push_back({&m.img, p});
      layout.clutter = 4;
      layout.noise = rng.uniform(2.0, 4.0);
      const int marks = 30 * layout.size.area() / size.area() + 1;
      layout.texture = patterndraw::scratchedGround(layout.size, rng, -25, 25, marks);
      layout.seed = static_cast<unsigned>(rng.next());
      const cv::Mat shot = renderScene(layout);
      tmpls.push_back(&addTemplate(out, "texsingle" + std::to_string(set) + "-" + m.kind, m.kind,
                                   shot(cv::Rect(80, 80, 2 * hx, 2 * hy)).clone()));
    }
    for (int kind = 0; kind < kinds; ++kind) {
      const SingleModel& m = models[static_cast<size_t>(kind)];
      const Template& t = *tmpls[static_cast<size_t>(kind)];
      for (int k = 0; k < clean + stressed + negatives; ++k) {
        const bool scaled = k % 3 == 1;
        const bool negative = k >= clean + stressed;
        const int stress = k >= clean && !negative ? (k - clean) % 3 + 1 : 0;  // half, covered, noisy
        // A negative scene holds a part of another kind.
        const SingleModel& shown = negative ? models[static_cast<size_t>((kind + 1 + k) % kinds)] : m;
        SceneLayout layout;
        layout.size = size;
        const ScenePose p = randomPose(rng, shown.img, size, 180, scaled ? 0.92 : 1.0, scaled ? 1.08 : 1.0);
        layout.parts.push_back({&shown.img, p});
        // A flat cover over the part's right third, in the part's frame.
        const cv::Mat cover(shown.img.rows + 8, shown.img.cols / 3 + 4, CV_8U, cv::Scalar(125));
        if (stress == 2) {
          const double a = p.angle * CV_PI / 180, u = shown.img.cols / 3.0 + 2;
          layout.parts.push_back(
              {&cover, ScenePose{p.x + std::cos(a) * u * p.scale, p.y + std::sin(a) * u * p.scale, p.angle, p.scale}});
        }
        layout.clutter = rng.uniform(12, 21);
        layout.noise = stress == 3 ? 7.0 : rng.uniform(2.0, 4.0);
        if (stress == 1) layout.gain = 0.5, layout.offset = 0.5 * kGround;
        layout.texture = patterndraw::scratchedGround(size, rng, -25, 25, 30);
        layout.seed = static_cast<unsigned>(rng.next());
        static const char* const stressName[] = {"", "-half", "-covered", "-noisy"};
        const std::string label = "s" + std::to_string(set) + "-" + m.kind + "-" + num(k);
        const std::string file = "scenes/texsingle" + std::to_string(set) + "-" + m.kind + "-" + num(k) + ".png";
        if (!writePng(out, file, renderScene(layout))) return false;
        Case c;
        c.set = negative ? "texsingle-neg" : stress ? "texsingle-stress" : "texsingle";
        c.name = c.set + "/" + label + (negative ? "-" + shown.kind : stressName[stress]);
        c.tmpl = t.file;
        c.scene = file;
        c.scale = scaled ? 10 : 0;
        c.negative = negative ? 1 : 0;
        if (!negative) c.truths.push_back({p, 0, 0, 1e9});
        out.cases.push_back(c);
      }
    }
  }
  return true;
}

bool makeCrossed(Output& out, unsigned seed) {
  cv::RNG rng(seed * 1000003u + 14011u);
  struct Part {
    std::string kind;
    cv::Mat cover;
  };
  const Part parts[] = {{"flange", patterndraw::flange(cv::Size(140, 140), kSigma, 0, 255)},
                        {"connector", patterndraw::connector(cv::Size(150, 110), 5, kSigma, 0, 255)}};
  const cv::Mat others[] = {patterndraw::lPlate(cv::Size(120, 105), kSigma, 0, 255),
                            patterndraw::bracket(cv::Size(130, 66), kSigma, 0, 255),
                            patterndraw::gear(cv::Size(120, 120), 15, kSigma, 0, 255)};
  const double bright = 185;
  const cv::Size size(640, 480);
  auto scratchesOf = [](cv::Size s) { return s.area() / 2000; };
  for (size_t m = 0; m < 2; ++m) {
    const Part& part = parts[m];
    const cv::Rect box = cv::boundingRect(part.cover > 50);
    const double cx = part.cover.cols / 2.0, cy = part.cover.rows / 2.0;
    const int hx = static_cast<int>(std::ceil(std::max(cx - box.x, box.x + box.width - cx))) + 12;
    const int hy = static_cast<int>(std::ceil(std::max(cy - box.y, box.y + box.height - cy))) + 12;
    for (int b = 0; b < 4; ++b) {
      // The template: the part upright in the middle of a bench photo with 6
      // to 8 long dark scratches across it, cut symmetrically about the
      // part's centre.
      const cv::Size photo(2 * hx + 160, 2 * hy + 160);
      const cv::Mat ground = patterndraw::scratchedGround(photo, rng, 40, 110, scratchesOf(photo));
      const cv::Mat shot = patterndraw::photoOnGround(ground, part.cover, {ScenePose{hx + 80.0, hy + 80.0, 0, 1}},
                                                      bright, rng, 2, 6 + b % 3);
      const Template& t = addTemplate(out, "crossed-" + part.kind + num(b), part.kind,
                                      shot(cv::Rect(80, 80, 2 * hx, 2 * hy)).clone());
      for (int k = 0; k < 11; ++k) {
        const bool negative = k >= 3;
        const cv::Mat& shown = negative ? others[static_cast<size_t>(k + b) % 3] : part.cover;
        std::vector<ScenePose> poses;
        if (!negative)
          poses.push_back(randomPose(rng, t.img, size, 180, 0.9, 1.1));
        else if (k >= 7)
          poses = spreadPoses(rng, shown, size, 3, 180, 0.9, 1.1, 6);
        const cv::Mat scene = patterndraw::photoOnGround(
            patterndraw::scratchedGround(size, rng, 40, 110, scratchesOf(size)), shown, poses, bright, rng, 2);
        const std::string id = part.kind + num(b) + "-" + num(k);
        if (!addOneInstanceCase(out, negative ? "crossed-neg" : "crossed",
                                id + (negative ? (k >= 7 ? "-parts" : "-bare") : ""), t, "crossed-" + id, 10, negative,
                                poses, scene))
          return false;
      }
    }
  }
  return true;
}

}  // namespace partscenes
