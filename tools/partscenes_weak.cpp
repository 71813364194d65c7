// The set "weak" of partscenes: instances the matcher sees only in part,
// for measuring what a lower or higher acThres returns.
//
//  weak     the nine part kinds of the framed set, two templates each: one
//           drawn on the flat ground (upright, cut 8-16 px around the part)
//           and one cut with the same margin from a photo of the part
//           upright on the scratched bench of the bench set, background
//           included. Per template 15 scenes of 640 x 480 hold the part
//           over a whole turn, every third at a scale within 0.92-1.08
//           (searched with scale 10), on the template's own kind of ground
//           (flat with clutter and noise sigma 2-4, or another part of the
//           bench with noise sigma 2), three per weakness: a flat occluder
//           over 30-50 % of the part ("occluded"), the part's contrast
//           against the ground halved ("half") or quartered ("quarter"),
//           and an occluder on a halved or quartered part ("occluded-half",
//           "occluded-quarter"); the sets are "weak-flat-..." and
//           "weak-cut-...". Two scenes per template hold one or three parts
//           of other kinds only, weakened alike ("weak-flat-neg",
//           "weak-cut-neg"). Each searched by detect with angle 180 at the
//           default accuracy and acThres 70 (sceneeval --ac sets another).
//
// An occluder is the part of a square around the part on one side of a
// straight line across it, the line placed so that the occluder covers the
// given share of the part's pixels; a flat grey (lighter or darker than
// the part's ground) with a border blurred like the drawings.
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

struct Weakness {
  const char* name;
  double contrast;
  bool occluded;
};

const Weakness kWeaknesses[] = {{"occluded", 1.0, true},
                                {"half", 0.5, false},
                                {"quarter", 0.25, false},
                                {"occluded-half", 0.5, true},
                                {"occluded-quarter", 0.25, true}};

// Covers `share` of the part whose coverage (CV_32F, 0..1) is `mask` in
// the CV_32F scene with a flat grey, from a random side.
void occlude(cv::Mat& scene, const cv::Mat& mask, const ScenePose& pose, double reach, double share, double grey,
             cv::RNG& rng) {
  const double t = rng.uniform(-CV_PI, CV_PI);
  const double c = std::cos(t), s = std::sin(t);
  std::vector<double> along;
  for (int y = 0; y < mask.rows; ++y) {
    const float* m = mask.ptr<float>(y);
    for (int x = 0; x < mask.cols; ++x)
      if (m[x] > 0.5f) along.push_back((x - pose.x) * c + (y - pose.y) * s);
  }
  if (along.empty()) return;
  const size_t k = std::min(along.size() - 1, static_cast<size_t>(share * static_cast<double>(along.size())));
  std::nth_element(along.begin(), along.begin() + static_cast<long>(k), along.end());
  const double cut = along[k];
  // The occluder: from -reach to the cut along (c, s), +-reach across.
  std::vector<cv::Point> poly;
  for (const auto& q : {std::make_pair(-reach, -reach), std::make_pair(cut, -reach), std::make_pair(cut, reach),
                        std::make_pair(-reach, reach)}) {
    const double x = pose.x + q.first * c - q.second * s, y = pose.y + q.first * s + q.second * c;
    poly.emplace_back(cvRound(x * 16), cvRound(y * 16));
  }
  cv::Mat m8(scene.size(), CV_8U, cv::Scalar(0));
  cv::fillConvexPoly(m8, poly, cv::Scalar(255), cv::LINE_AA, 4);
  cv::Mat m;
  m8.convertTo(m, CV_32F, 1.0 / 255);
  cv::GaussianBlur(m, m, cv::Size(0, 0), kSigma);
  scene = scene.mul(1 - m) + grey * m;
}

// The part's coverage (0..1) in a scene of `size` at the pose.
cv::Mat coverageAt(const cv::Mat& cover, const ScenePose& pose, cv::Size size) {
  cv::Mat m(size, CV_32F, cv::Scalar(0));
  patterndraw::pasteTemplateCubic(m, cover, pose, 0, 0, 170, kSigma, true);
  return m / 255;
}

}  // namespace

bool makeWeak(Output& out, unsigned seed) {
  cv::RNG rng(seed * 1000003u + 17021u);
  const std::vector<PartKind> kinds = framedKinds();
  const double bright = 185, benchMean = 75;
  const cv::Size size(640, 480);
  auto scratchesOf = [](cv::Size s) { return s.area() / 2000; };
  static const char* const grounds[] = {"flat", "cut"};
  std::vector<cv::Mat> upright;
  for (const PartKind& k : kinds) upright.push_back(centredCover(k.cover, 0, 20));
  int serial = 0;
  for (size_t kind = 0; kind < kinds.size(); ++kind) {
    for (int g = 0; g < 2; ++g, ++serial) {
      const int margin = 8 + (serial * 5) % 9;  // 8 .. 16
      const cv::Mat cover = centredCover(kinds[kind].cover, 0, margin);
      cv::Mat tmpl;
      if (g == 0) {
        tmpl = onFlatGround(cover);
      } else {
        tmpl = cutFromBenchPhoto(cover, bright, rng);
      }
      const std::string id = kinds[kind].name + "-" + grounds[g];
      const Template& t = addTemplate(out, "weak-" + id, kinds[kind].name, tmpl);
      const int perWeakness = 3, positives = perWeakness * 5;
      for (int k = 0; k < positives + 2; ++k) {
        const bool negative = k >= positives;
        const Weakness& wk = kWeaknesses[negative ? rng.uniform(0, 5) : k / perWeakness];
        const bool scaled = !negative && k % 3 == 1;
        std::vector<ScenePose> poses;
        std::vector<const cv::Mat*> covers;
        if (!negative) {
          poses.push_back(randomPose(rng, tmpl, size, 180, scaled ? 0.92 : 1.0, scaled ? 1.08 : 1.0));
          covers.push_back(&cover);
        } else {
          std::vector<Box> boxes;
          const int want = k == positives ? 1 : 3;
          for (int tries = 0; tries < 2000 && static_cast<int>(poses.size()) < want; ++tries) {
            const size_t other = (kind + 1 + 3 * poses.size() + static_cast<size_t>(g)) % kinds.size();
            const ScenePose p = randomPose(rng, upright[other], size, 180, 1.0, 1.0);
            const Box box = boxOf(upright[other], p);
            if (std::all_of(boxes.begin(), boxes.end(), [&](const Box& o) { return boxGap(box, o) >= 6; })) {
              poses.push_back(p);
              covers.push_back(&upright[other]);
              boxes.push_back(box);
            }
          }
        }
        cv::Mat scene;
        double noise = 2;
        if (g == 0) {
          std::vector<cv::Mat> flats;
          for (const cv::Mat* c : covers) flats.push_back(onFlatGround(*c, wk.contrast));
          SceneLayout layout;
          layout.size = size;
          for (size_t j = 0; j < poses.size(); ++j) layout.parts.push_back({&flats[j], poses[j]});
          layout.clutter = rng.uniform(8, 15);
          layout.seed = static_cast<unsigned>(rng.next());
          renderScene(layout).convertTo(scene, CV_32F);
          noise = rng.uniform(2.0, 4.0);
        } else {
          cv::Mat ground = patterndraw::scratchedGround(size, rng, 40, 110, scratchesOf(size));
          const double grey = benchMean + wk.contrast * (bright - benchMean);
          for (size_t j = 0; j < poses.size(); ++j)
            patterndraw::photoOnGround(ground, *covers[j], {poses[j]}, grey, rng, 0).convertTo(ground, CV_32F);
          scene = ground;
        }
        if (wk.occluded) {
          const double groundGrey = g == 0 ? kGround : benchMean;
          for (size_t j = 0; j < poses.size(); ++j) {
            const cv::Mat& c = *covers[j];
            const double reach = 0.6 * std::hypot(c.cols, c.rows) * poses[j].scale + 10;
            const double share = rng.uniform(0.3, 0.5);
            const double grey = rng.uniform(0, 2) == 0 ? groundGrey - rng.uniform(20.0, 40.0)
                                                        : groundGrey + rng.uniform(30.0, 90.0);
            occlude(scene, coverageAt(c, poses[j], size), poses[j], reach, share, grey, rng);
          }
        }
        cv::Mat n(size, CV_32F);
        rng.fill(n, cv::RNG::NORMAL, 0, noise);
        scene += n;
        cv::Mat scene8;
        scene.convertTo(scene8, CV_8U);
        if (!addOneInstanceCase(out, std::string("weak-") + grounds[g] + "-" + (negative ? "neg" : wk.name),
                                id + "-" + num(k), t, "weak-" + id + "-" + num(k), scaled ? 10 : 0, negative, poses,
                                scene8))
          return false;
      }
    }
  }
  return true;
}

}  // namespace partscenes
