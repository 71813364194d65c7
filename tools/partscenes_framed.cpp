// The set "framed" of partscenes: templates cut close around the part, so
// that the part's straight outer edges run along the template's border a
// few pixels from it.
//
//  framed   nine part kinds (valve cap, connector, L-plate, lever, gear,
//           bracket, text, flange, notched plate), six templates each, cut
//           with a margin of 8 to 16 px around the part's box: two drawn on
//           the flat ground (upright, or turned 90 or 30 degrees), two cut
//           from a photo of the part upright on the scratched bench of the
//           bench set, and two cut from such a photo with 2 to 4 long dark
//           scratches across the part. Per template four scenes of 640 x 480
//           hold the part over a whole turn, every third at a scale within
//           0.92-1.08 (searched with scale 10), on the template's own kind of
//           ground: flat with clutter and noise sigma 2-4, or another part
//           of the bench ("framed-flat", "framed-cut", "framed-scratched");
//           and two scenes hold one or three parts of other kinds only
//           (the same names with "-neg"). Each searched by detect with angle
//           180 at the default accuracy.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "partscenes.h"
#include "patterndraw.h"

namespace partscenes {

std::vector<PartKind> framedKinds() {
  return {{"valvecap", patterndraw::valveCap(cv::Size(138, 177), 7, kSigma, 0, 255)},
          {"connector", patterndraw::connector(cv::Size(150, 110), 5, kSigma, 0, 255)},
          {"lplate", patterndraw::lPlate(cv::Size(150, 131), kSigma, 0, 255)},
          {"lever", patterndraw::lever(cv::Size(173, 120), 55, kSigma, 0, 255)},
          {"gear", patterndraw::gear(cv::Size(120, 120), 15, kSigma, 0, 255)},
          {"bracket", patterndraw::bracket(cv::Size(150, 76), kSigma, 0, 255)},
          {"text", patterndraw::text(cv::Size(131, 84), "G4", kSigma, 0, 255)},
          {"flange", patterndraw::flange(cv::Size(140, 140), kSigma, 0, 255)},
          {"plate", patterndraw::notchedPlate(cv::Size(150, 110), cv::Size2d(128, 84), cv::Size2d(30, 18), kSigma,
                                              0, 255)}};
}

cv::Mat centredCover(const cv::Mat& cover, int turn, int pad) {
  cv::Mat c;
  cv::copyMakeBorder(cover, c, 40, 40, 40, 40, cv::BORDER_CONSTANT, cv::Scalar(0));
  if (turn == 90) {
    cv::rotate(c, c, cv::ROTATE_90_CLOCKWISE);
  } else if (turn != 0) {
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(c.cols / 2.f, c.rows / 2.f), -turn, 1.0);
    cv::warpAffine(c, c, rot, c.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(0));
  }
  const cv::Rect box = cv::boundingRect(c > 127);
  return c(cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad)).clone();
}

cv::Mat onFlatGround(const cv::Mat& cover, double contrast) {
  cv::Mat t;
  cover.convertTo(t, CV_8U, contrast * (kBright - kGround) / 255.0, kGround);
  return t;
}

cv::Mat cutFromBenchPhoto(const cv::Mat& cover, double bright, cv::RNG& rng, int crossing) {
  const cv::Size photo(cover.cols + 160, cover.rows + 160);
  const cv::Mat ground = patterndraw::scratchedGround(photo, rng, 40, 110, photo.area() / 2000);
  const cv::Mat shot = patterndraw::photoOnGround(
      ground, cover, {ScenePose{photo.width / 2.0, photo.height / 2.0, 0, 1}}, bright, rng, 2, crossing);
  return shot(cv::Rect((photo.width - cover.cols) / 2, (photo.height - cover.rows) / 2, cover.cols, cover.rows))
      .clone();
}

bool makeFramed(Output& out, unsigned seed) {
  cv::RNG rng(seed * 1000003u + 15013u);
  const std::vector<PartKind> kinds = framedKinds();
  const double bright = 185;
  const cv::Size size(640, 480);
  auto scratchesOf = [](cv::Size s) { return s.area() / 2000; };
  static const char* const grounds[] = {"flat", "cut", "scratched"};
  static const int turns[] = {0, 90, 30};
  // Each kind's cover upright, framed with a margin wide enough for any cut.
  std::vector<cv::Mat> upright;
  for (const PartKind& k : kinds) upright.push_back(centredCover(k.cover, 0, 20));
  int serial = 0;
  for (size_t kind = 0; kind < kinds.size(); ++kind) {
    for (int g = 0; g < 3; ++g) {
      for (int b = 0; b < 2; ++b, ++serial) {
        const int margin = 8 + (serial * 5) % 9;  // 8 .. 16
        const int turn = g == 0 ? turns[(kind + b) % 3] : 0;
        // The cover framed by exactly `margin` px around its box.
        const cv::Mat cover = centredCover(kinds[kind].cover, turn, margin);
        cv::Mat tmpl;
        if (g == 0) {
          tmpl = onFlatGround(cover);
        } else {
          tmpl = cutFromBenchPhoto(cover, bright, rng, g == 2 ? 2 + (serial % 3) : 0);
        }
        const std::string id = kinds[kind].name + "-" + grounds[g] + num(b);
        const Template& t = addTemplate(out, "framed-" + id, kinds[kind].name, tmpl);
        const cv::Mat flatPart = g == 0 ? tmpl : cv::Mat();
        for (int k = 0; k < 6; ++k) {
          const bool negative = k >= 4;
          const bool scaled = k % 3 == 1;
          std::vector<ScenePose> poses;
          // A negative scene: one other kind, or three of them.
          std::vector<size_t> shown;
          if (!negative) {
            shown.push_back(kind);
            poses.push_back(randomPose(rng, tmpl, size, 180, scaled ? 0.92 : 1.0, scaled ? 1.08 : 1.0));
          } else {
            for (int j = 0; j < (k == 4 ? 1 : 3); ++j) shown.push_back((kind + 1 + 3 * j + b) % kinds.size());
            std::vector<Box> boxes;
            for (int tries = 0; tries < 2000 && poses.size() < shown.size(); ++tries) {
              const cv::Mat& part = upright[shown[poses.size()]];
              const ScenePose p = randomPose(rng, part, size, 180, 1.0, 1.0);
              const Box box = boxOf(part, p);
              if (std::all_of(boxes.begin(), boxes.end(), [&](const Box& o) { return boxGap(box, o) >= 6; })) {
                poses.push_back(p);
                boxes.push_back(box);
              }
            }
            shown.resize(poses.size());
          }
          cv::Mat scene;
          if (g == 0) {
            // The flat-ground parts, the other kinds drawn upright on it too.
            std::vector<cv::Mat> flats;
            for (size_t s : shown) flats.push_back(s == kind ? flatPart : onFlatGround(upright[s]));
            SceneLayout layout;
            layout.size = size;
            for (size_t j = 0; j < poses.size(); ++j) layout.parts.push_back({&flats[j], poses[j]});
            layout.clutter = rng.uniform(8, 15);
            layout.noise = rng.uniform(2.0, 4.0);
            layout.seed = static_cast<unsigned>(rng.next());
            scene = renderScene(layout);
          } else {
            // Bench parts one at a time: photoOnGround pastes one cover.
            cv::Mat ground = patterndraw::scratchedGround(size, rng, 40, 110, scratchesOf(size));
            for (size_t j = 0; j < poses.size(); ++j) {
              const cv::Mat& c = shown[j] == kind ? cover : upright[shown[j]];
              const bool last = j + 1 == poses.size();
              cv::Mat shot = patterndraw::photoOnGround(ground, c, {poses[j]}, bright, rng, last ? 2 : 0);
              if (!last) shot.convertTo(ground, CV_32F);
              else scene = shot;
            }
            if (poses.empty()) scene = patterndraw::photoOnGround(ground, cover, {}, bright, rng, 2);
          }
          if (!addOneInstanceCase(out, std::string("framed-") + grounds[g] + (negative ? "-neg" : ""),
                                  id + "-" + num(k), t, "framed-" + id + "-" + num(k), scaled && !negative ? 10 : 0,
                                  negative, poses, scene))
            return false;
        }
      }
    }
  }
  return true;
}

}  // namespace partscenes
