/*
 * Draws synthetic grey images of shapes, machine parts and whole scenes with soft edges of known
 * position. Simple shapes are evaluated per pixel from a Gaussian step profile. The others are
 * filled as polygons or circles into a mask eight times finer, averaged down to pixel coverage,
 * blurred and mapped to two grey levels. Mask drawing simply overwrites, so bright outlines must
 * go in before the dark holes and notches cut from them. The two random scenes take their numbers
 * from one seeded generator, so adding or moving a draw changes the pictures that existing seeds
 * give.
 */
#include "mrcore.h"

#include "patterndraw.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

namespace patterndraw {

namespace {

// Share of a unit step at 0, blurred by sigma, found at t.
double phi(double t, double sigma) { return 0.5 * std::erfc(-t / (sigma * std::sqrt(2.0))); }

// Blurred indicator of [a, b] at t.
double boxProfile(double t, double a, double b, double sigma) { return phi(t - a, sigma) - phi(t - b, sigma); }

// A Gaussian blur is separable, so the blurred rectangle is the product of one profile along x and
// one along y. The guard returns 0 for an empty rectangle, such as the overlap of two disjoint
// blocks in blockUnion, and keeps two negative sides from multiplying to a positive cover.
double blockCover(double x, double y, const cv::Rect2d& r, double sigma) {
  if (r.width <= 0 || r.height <= 0) return 0.0;
  return boxProfile(x, r.x, r.x + r.width, sigma) * boxProfile(y, r.y, r.y + r.height, sigma);
}

// Integer coordinates are pixel centres here, so a shape edge at x = 10 passes through the middle
// of column 10. The cast rounds and clamps to 0..255.
cv::Mat render(cv::Size size, const std::function<double(double, double)>& value) {
  cv::Mat img(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    uchar* row = img.ptr<uchar>(y);
    for (int x = 0; x < size.width; ++x) row[x] = cv::saturate_cast<uchar>(value(x, y));
  }
  return img;
}

}  // namespace

// dirDeg is the direction from dark to bright, across the edge and not along it. As y grows
// downwards, 90 makes the image brighter towards the bottom. On the line through p0 the value is
// halfway: with dark 0 and bright 200 it is 100 there, and about 168 one sigma further on. sigma
// must be above 0, because phi divides by it.
cv::Mat erfEdge(cv::Size size, cv::Point2d p0, double dirDeg, double sigma, double dark, double bright) {
  const double a = dirDeg * CV_PI / 180.0;
  const double nx = std::cos(a), ny = std::sin(a);
  return render(size, [&](double x, double y) {
    return dark + (bright - dark) * phi((x - p0.x) * nx + (y - p0.y) * ny, sigma);
  });
}

cv::Mat brightBlock(cv::Size size, cv::Rect2d block, double sigma, double dark, double bright) {
  return render(size, [&](double x, double y) { return dark + (bright - dark) * blockCover(x, y, block, sigma); });
}

cv::Mat blockUnion(cv::Size size, cv::Rect2d a, cv::Rect2d b, double sigma, double dark, double bright) {
  // Blurring is linear: blur(A or B) = blur(A) + blur(B) - blur(A and B).
  const cv::Rect2d both = a & b;
  return render(size, [&](double x, double y) {
    // Without the last term the overlap would count twice, giving a cover of 2 where the blocks
    // cross. With it the sum deep inside is 1 + 1 - 1 = 1.
    const double cover = blockCover(x, y, a, sigma) + blockCover(x, y, b, sigma) - blockCover(x, y, both, sigma);
    return dark + (bright - dark) * cover;
  });
}

// The straight-edge profile is applied along the radius, which ignores the rim's curvature. It is
// therefore close to a truly blurred disc as long as the radius is many times sigma.
cv::Mat disc(cv::Size size, cv::Point2d centre, double radius, double sigma, double inside, double outside) {
  return render(size, [&](double x, double y) {
    const double r = std::hypot(x - centre.x, y - centre.y);
    return outside + (inside - outside) * phi(radius - r, sigma);
  });
}

namespace {

// Sub-pixel u of the 8x grid covers [(u - 3.5) / 8, (u - 2.5) / 8): pixel
// centres at integer coordinates. Vertices go in with 4 fraction bits.
constexpr int kSuper = 8, kShift = 4;

// Fills the polygon with `value` on the 8x grid.
void fillFine(cv::Mat& fine, const std::vector<cv::Point2d>& vertices, int value) {
  // Pixel 0 spans -0.5 to 0.5 and owns sub-pixels 0 to 7, so coordinate 0 becomes (0 + 0.5) * 8 -
  // 0.5 = 3.5, stored as 56 in sixteenths. Leaving out either half would shift the shape against
  // the ones render draws.
  std::vector<cv::Point> pts;
  for (const cv::Point2d& v : vertices)
    pts.emplace_back(cvRound(((v.x + 0.5) * kSuper - 0.5) * (1 << kShift)),
                     cvRound(((v.y + 0.5) * kSuper - 0.5) * (1 << kShift)));
  if (!pts.empty()) cv::fillPoly(fine, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(value), cv::LINE_8, kShift);
}

// Area coverage of each pixel from the 8x grid, blurred, as grey values.
cv::Mat coverToImage(cv::Mat fine, cv::Size size, double sigma, double inside, double outside) {
  cv::Mat cover;
  // The parameter shares its pixels with the caller's mask, but the change of type allocates a new
  // buffer, so that mask stays as it was.
  fine.convertTo(fine, CV_32F, 1.0 / 255);
  // Area averaging over 8 x 8 sub-pixels gives coverage in steps of 1/64: a pixel with 32 bright
  // sub-pixels gets 0.5.
  cv::resize(fine, cover, size, 0, 0, cv::INTER_AREA);
  // With an empty kernel size the blur needs a positive sigma, so 0 means no blur beyond the pixel
  // averaging. Replicating the border keeps a shape that runs out of the image at full level
  // there.
  if (sigma > 0) cv::GaussianBlur(cover, cover, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
  cv::Mat img;
  cover.convertTo(img, CV_8U, inside - outside, outside);
  return img;
}

// The circle of radius r about c as a polygon of n vertices.
std::vector<cv::Point2d> circlePolygon(cv::Point2d c, double r, int n) {
  // The vertices lie on the circle, so the polygon sits slightly inside it: at 48 vertices the
  // sides fall short by about 0.2 % of r. Vertex 0 is at angle 0, to the right, which fixes how a
  // small n such as 6 is turned.
  std::vector<cv::Point2d> v;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * CV_PI * i / n;
    v.emplace_back(c.x + r * std::cos(a), c.y + r * std::sin(a));
  }
  return v;
}

}  // namespace

// The grey levels come as inside, then outside, the reverse of the dark, bright order of the
// drawing functions that call this. Swapping them draws a dark shape on a bright ground.
cv::Mat polygon(cv::Size size, const std::vector<cv::Point2d>& vertices, double sigma, double inside,
                double outside) {
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  fillFine(fine, vertices, 255);
  return coverToImage(fine, size, sigma, inside, outside);
}

// Five vertices per tooth go round the centre, and the holes are then cut from the filled outline.
// For a side of 120 and 15 teeth the pitch is 24 degrees, the root radius 45.6 and the tip radius
// 55.2; a tooth spans 12 degrees at its root and 7.2 at its tip. Fewer than 3 teeth are raised to
// 3.
cv::Mat gear(cv::Size size, int teeth, double sigma, double dark, double bright) {
  const cv::Point2d c((size.width - 1) / 2.0, (size.height - 1) / 2.0);
  const double side = std::min(size.width, size.height);
  const double root = 0.38 * side, tip = 0.46 * side;
  std::vector<cv::Point2d> outline;
  const int n = std::max(3, teeth);
  const double pitch = 2 * CV_PI / n;
  auto at = [&](double r, double a) { return cv::Point2d(c.x + r * std::cos(a), c.y + r * std::sin(a)); };
  for (int k = 0; k < n; ++k) {
    // Root, flank up, tip land, flank down: the tooth is narrower at its tip.
    const double a0 = k * pitch;
    outline.push_back(at(root, a0));
    outline.push_back(at(root, a0 + 0.45 * pitch));
    outline.push_back(at(tip, a0 + 0.55 * pitch));
    outline.push_back(at(tip, a0 + 0.85 * pitch));
    outline.push_back(at(root, a0 + 0.95 * pitch));
  }
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  fillFine(fine, outline, 255);
  const double bore = 0.12 * side;
  fillFine(fine, circlePolygon(c, bore, 96), 0);
  const double kw = 0.05 * side;
  // The keyway starts at the centre, inside the bore, so no bright sliver can remain between the
  // two. At side 120 it ends 20.4 px from the centre, 6 px beyond the bore.
  fillFine(fine, {{c.x, c.y - kw / 2}, {c.x + bore + 0.05 * side, c.y - kw / 2},
                  {c.x + bore + 0.05 * side, c.y + kw / 2}, {c.x, c.y + kw / 2}}, 0);
  // The teeth alone look the same after one pitch. The keyway and these two holes of different
  // size, 135 degrees apart, leave a single orientation that matches.
  fillFine(fine, circlePolygon(at(0.25 * side, 100 * CV_PI / 180), 0.06 * side, 64), 0);
  fillFine(fine, circlePolygon(at(0.25 * side, 235 * CV_PI / 180), 0.04 * side, 64), 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

// Points right, with the shaft from 15 % to 55 % of the width and the head from there to 90 %. It
// is mirrored about its horizontal axis but differs from its own half turn.
cv::Mat arrow(cv::Size size, double sigma, double dark, double bright) {
  const double w = size.width, h = size.height, cy = (h - 1) / 2;
  const std::vector<cv::Point2d> v = {
      {0.15 * w, cy - 0.15 * h}, {0.55 * w, cy - 0.15 * h}, {0.55 * w, cy - 0.35 * h}, {0.90 * w, cy},
      {0.55 * w, cy + 0.35 * h}, {0.55 * w, cy + 0.15 * h}, {0.15 * w, cy + 0.15 * h}};
  return polygon(size, v, sigma, bright, dark);
}

// armWidth is in pixels, while the arms' length is 80 % of the image side, so the proportions
// change with the image size.
cv::Mat cross(cv::Size size, double armWidth, double sigma, double dark, double bright) {
  const double w = size.width, h = size.height, cx = (w - 1) / 2, cy = (h - 1) / 2;
  return blockUnion(size, cv::Rect2d(0.1 * w, cy - armWidth / 2, 0.8 * w, armWidth),
                    cv::Rect2d(cx - armWidth / 2, 0.1 * h, armWidth, 0.8 * h), sigma, dark, bright);
}

// Both blocks start at 10 % of the height, so the stem runs up through the cap and no seam shows
// between them. blockUnion takes the shared area out once.
cv::Mat valveStem(cv::Size size, double sigma, double dark, double bright) {
  const double w = size.width, h = size.height, cx = (w - 1) / 2;
  return blockUnion(size, cv::Rect2d(cx - 0.3 * w, 0.10 * h, 0.6 * w, 0.22 * h),
                    cv::Rect2d(cx - 0.15 * w, 0.10 * h, 0.3 * w, 0.85 * h), sigma, dark, bright);
}

namespace {

// Coverage of each pixel by the bright parts of an 8x sub-pixel mask drawn by
// `draw` (255 bright, 0 dark; sub-pixel u of the 8x grid covers
// [(u - 3.5) / 8, (u - 2.5) / 8)), blurred by sigma and mapped to 8 bits.
template <typename Draw>
cv::Mat fromFineMask(cv::Size size, double sigma, double dark, double bright, const Draw& draw) {
  cv::Mat fine = cv::Mat::zeros(size.height * 8, size.width * 8, CV_8U);
  draw(fine);
  return coverToImage(fine, size, sigma, bright, dark);
}

// Pixel coordinates to the 8x grid with 4 fraction bits.
cv::Point finePoint(double x, double y) {
  // The literals 8 and 16 repeat kSuper and 1 << kShift, and the callers pass the matching shift
  // of 4 to the drawing calls. These values must change together, or the shapes drawn here get
  // another size and place than those of fillFine.
  return cv::Point(cvRound(((x + 0.5) * 8 - 0.5) * 16), cvRound(((y + 0.5) * 8 - 0.5) * 16));
}

}  // namespace

cv::Mat bracket(cv::Size size, double sigma, double dark, double bright) {
  const double w = size.width, h = size.height;
  return fromFineMask(size, sigma, dark, bright, [&](cv::Mat& fine) {
    // Plate from 8 % to 92 % of the width, 25 % to 75 % of the height, with
    // a notch in its lower edge at 55 % to 68 % of the width.
    const double x0 = 0.08 * w, x1 = 0.92 * w, y0 = 0.25 * h, y1 = 0.75 * h;
    const double n0 = 0.55 * w, n1 = 0.68 * w, ny = 0.55 * h;
    const std::vector<cv::Point> plate = {finePoint(x0, y0), finePoint(x1, y0), finePoint(x1, y1), finePoint(n1, y1),
                                          finePoint(n1, ny), finePoint(n0, ny), finePoint(n0, y1), finePoint(x0, y1)};
    cv::fillPoly(fine, std::vector<std::vector<cv::Point>>{plate}, cv::Scalar(255), cv::LINE_8, 4);
    // Two holes of radius 9 % of the height at 22 % and 80 % of the width.
    const int r = cvRound(0.09 * h * 8 * 16);
    // The radius needs the same fixed-point scale as the centre: at a height of 76 it is 6.84 px,
    // or 876 in sixteenths of a sub-pixel. The second hole sits 5 % of the height higher than the
    // first, so the pair is not level.
    cv::circle(fine, finePoint(0.22 * w, 0.5 * h), r, cv::Scalar(0), cv::FILLED, cv::LINE_8, 4);
    cv::circle(fine, finePoint(0.80 * w, 0.45 * h), r, cv::Scalar(0), cv::FILLED, cv::LINE_8, 4);
  });
}

cv::Mat text(cv::Size size, const std::string& str, double sigma, double dark, double bright) {
  return fromFineMask(size, sigma, dark, bright, [&](cv::Mat& fine) {
    // Hershey simplex, scaled to fill 80 % of the width or 60 % of the height.
    const int face = cv::FONT_HERSHEY_SIMPLEX;
    int base = 0;
    // The stroke is 9 % of the image height, in sub-pixels: a height of 84 gives 60, or 7.5 px in
    // the result.
    const int thick = std::max(1, cvRound(0.09 * size.height * 8));
    const cv::Size unit = cv::getTextSize(str, face, 1.0, thick, &base);
    const double k = std::min(0.8 * fine.cols / unit.width, 0.6 * fine.rows / unit.height);
    // Measured again because the stroke thickness stays fixed while the letters scale, so the size
    // at k is not k times the unit size.
    const cv::Size ts = cv::getTextSize(str, face, k, thick, &base);
    // putText takes the lower left corner of the text, hence half the text height is added below
    // the middle.
    const cv::Point org((fine.cols - ts.width) / 2, (fine.rows + ts.height) / 2);
    cv::putText(fine, str, org, face, k, cv::Scalar(255), thick, cv::LINE_8);
  });
}

// Paints random discs and rectangles over mid grey, later ones covering earlier ones. A shape
// takes six draws in a fixed order, so the same seed and size give the same image, and a higher
// shape count adds to the picture without changing the shapes below.
cv::Mat edgeScene(cv::Size size, int shapes, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat acc(size, CV_32FC1, cv::Scalar(128));
  const double sigma = 0.8;
  // The lower bound of 8 keeps the range of sides starting at 6 the right way round in small
  // images: 40 / 8 would give 5. For 640 x 480 the largest side is 60.
  const int maxSide = std::max(8, std::min(size.width, size.height) / 8);
  for (int s = 0; s < shapes; ++s) {
    const double grey = rng.uniform(0.0, 255.0);
    const double w = rng.uniform(6.0, static_cast<double>(maxSide));
    const double h = rng.uniform(6.0, static_cast<double>(maxSide));
    // The start is drawn so that the shape's centre falls within the image; up to half of its
    // width may hang over a border.
    const double x0 = rng.uniform(-w / 2, size.width - w / 2);
    const double y0 = rng.uniform(-h / 2, size.height - h / 2);
    const bool round = (rng.next() & 1u) != 0;
    const cv::Rect2d box(x0, y0, w, h);
    const cv::Point2d c(x0 + w / 2, y0 + h / 2);
    const double radius = std::min(w, h) / 2;
    // Pixels beyond 5 sigma of the shape keep their value.
    const int bx0 = std::max(0, static_cast<int>(std::floor(x0 - 5 * sigma)));
    // At 5 sigma the profile is about 3e-7, far below one grey level, so the box saves time
    // without a visible edge. The clamps keep the loops inside the image.
    const int by0 = std::max(0, static_cast<int>(std::floor(y0 - 5 * sigma)));
    const int bx1 = std::min(size.width - 1, static_cast<int>(std::ceil(x0 + w + 5 * sigma)));
    const int by1 = std::min(size.height - 1, static_cast<int>(std::ceil(y0 + h + 5 * sigma)));
    for (int y = by0; y <= by1; ++y) {
      float* row = acc.ptr<float>(y);
      for (int x = bx0; x <= bx1; ++x) {
        const double a = round ? phi(radius - std::hypot(x - c.x, y - c.y), sigma) : blockCover(x, y, box, sigma);
        // Blending stays in floating point, so overlapping shapes do not pile up rounding errors;
        // rounding happens once at the end.
        row[x] = static_cast<float>(row[x] * (1.0 - a) + grey * a);
      }
    }
  }
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Near-symmetric parts: a bar told from its half turn by a small notch only.

namespace patterndraw {

// The notch is cut down from the upper edge, its middle notchOffset px right of the bar's middle.
// It should lie within the bar and be shallower than h, or the outline crosses itself.
cv::Mat notchedBar(cv::Size size, double w, double h, double notchW, double notchD, double notchOffset,
                   double sigma, double dark, double bright) {
  const double cx = size.width / 2.0, cy = size.height / 2.0;
  const double x0 = cx - w / 2, x1 = cx + w / 2, y0 = cy - h / 2, y1 = cy + h / 2;
  const double n0 = cx + notchOffset - notchW / 2, n1 = cx + notchOffset + notchW / 2;
  return polygon(size, {{x0, y0}, {n0, y0}, {n0, y0 + notchD}, {n1, y0 + notchD}, {n1, y0}, {x1, y0}, {x1, y1},
                        {x0, y1}},
                 sigma, bright, dark);
}

// Outline and holes of a bench part about its centre, unscaled.
struct BenchPart {
  std::vector<cv::Point2d> outline;
  std::vector<cv::Vec3d> holes;  // x, y, radius
};

// Any name other than "bracket" gives the plate, without an error. Coordinates are pixels at scale
// 1 with the pose's point at the origin: the bracket measures 130 x 40, the plate 110 x 70.
BenchPart benchPart(const std::string& part) {
  BenchPart b;
  if (part == "bracket") {
    b.outline = {{-65, -20}, {65, -20}, {65, 20}, {16, 20}, {16, 6}, {4, 6}, {4, 20}, {-65, 20}};
    b.holes = {{-42, 0, 7}, {40, -2, 7}};
  } else {
    b.outline = {{-55, -35}, {55, -35}, {55, 35}, {12, 35}, {12, 22}, {-4, 22}, {-4, 35}, {-55, 35}};
    b.holes = {{-28, -8, 11}};
  }
  return b;
}

// Layers are added in order: ground, scratches, parts, noise. The noise comes last so that it lies
// on the parts too, and because its draws follow the others the same seed keeps its ground and
// scratches whatever noiseSigma is.
cv::Mat benchScene(cv::Size size, const std::string& part, const std::vector<ScenePose>& poses, unsigned seed,
                   double noiseSigma) {
  cv::RNG rng(seed);
  // Grain: noise smoothed at two widths around a mid-dark grey.
  cv::Mat ground(size, CV_32F), fine(size, CV_32F);
  rng.fill(ground, cv::RNG::NORMAL, 0, 14);
  cv::GaussianBlur(ground, ground, cv::Size(), 4, 4, cv::BORDER_REFLECT);
  rng.fill(fine, cv::RNG::NORMAL, 0, 6);
  cv::GaussianBlur(fine, fine, cv::Size(), 0.8, 0.8, cv::BORDER_REFLECT);
  // Smoothing shrinks the noise strongly: sigma 14 blurred by 4 leaves about 1, hence the factor
  // 2.5, and the fine layer keeps about 2. The ground thus varies by a few grey levels around 80.
  cv::Mat acc = ground * 2.5 + fine + 80;
  // Thin scratches, lighter or darker than the ground.
  const int scratches = std::max(8, size.area() / 6000);
  // The marks need a signed float layer of their own, since they are offsets of +30 or -30 that
  // add to the grain and do not replace it.
  cv::Mat marks = cv::Mat::zeros(size, CV_32F);
  for (int k = 0; k < scratches; ++k) {
    const cv::Point2d a(rng.uniform(0.0, static_cast<double>(size.width)),
                        rng.uniform(0.0, static_cast<double>(size.height)));
    const double len = rng.uniform(15.0, 120.0), dir = rng.uniform(0.0, CV_PI);
    const cv::Point2d b(a.x + len * std::cos(dir), a.y + len * std::sin(dir));
    // The integer arguments pick the overload that excludes its upper end, so this yields 0 or 1
    // with equal chance.
    const double grey = rng.uniform(0, 2) ? 30.0 : -30.0;
    cv::line(marks, cv::Point(cvRound(a.x * 16), cvRound(a.y * 16)), cv::Point(cvRound(b.x * 16), cvRound(b.y * 16)),
             cv::Scalar(grey), 1, cv::LINE_AA, 4);
  }
  cv::GaussianBlur(marks, marks, cv::Size(), 0.6, 0.6);
  acc += marks;
  // The parts: coverage from an 8x mask, blurred like the other shapes.
  const BenchPart shape = benchPart(part);
  cv::Mat mask = cv::Mat::zeros(size.height * 8, size.width * 8, CV_8U);
  for (const ScenePose& p : poses) {
    // The scale is folded into c and s, so the lambda turns and scales in one step. As y points
    // down, a positive angle turns clockwise on screen: at 90 degrees and scale 1 the point (10,
    // 0) lands 10 px below the pose.
    const double t = p.angle * CV_PI / 180.0, c = std::cos(t) * p.scale, s = std::sin(t) * p.scale;
    auto at = [&](double u, double v) { return cv::Point2d(p.x + c * u - s * v, p.y + s * u + c * v); };
    std::vector<cv::Point> outline;
    for (const cv::Point2d& v : shape.outline) {
      const cv::Point2d q = at(v.x, v.y);
      outline.push_back(finePoint(q.x, q.y));
    }
    // The poses share one mask. A later outline over an earlier part fills that part's holes, and
    // a later hole cuts through to the ground, so poses should keep the parts apart.
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255), cv::LINE_8, 4);
    for (const cv::Vec3d& h : shape.holes) {
      const cv::Point2d q = at(h[0], h[1]);
      cv::circle(mask, finePoint(q.x, q.y), cvRound(h[2] * p.scale * 8 * 16), cv::Scalar(0), cv::FILLED, cv::LINE_8,
                 4);
    }
  }
  cv::Mat cover;
  mask.convertTo(mask, CV_32F, 1.0 / 255);
  cv::resize(mask, cover, size, 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(cover, cover, cv::Size(), 1.0, 1.0, cv::BORDER_REPLICATE);
  // The part replaces the ground and scratches under it with a flat 200, in proportion to its
  // coverage, so the soft edge mixes the two.
  acc = acc.mul(1 - cover) + cover * 200;
  if (noiseSigma > 0) {
    cv::Mat noise(size, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, noiseSigma);
    acc += noise;
  }
  cv::Mat img;
  acc.convertTo(img, CV_8U);
  return img;
}

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Shapes with known rotational symmetries.

namespace patterndraw {

// phaseDeg is the angle of the first corner: 4 sides at 45 degrees give an upright square. With
// the hole centred or absent the shape repeats after 360 / sides degrees, while an offset hole
// leaves just the full turn. Fewer than 3 sides are raised to 3.
cv::Mat regularPolygon(cv::Size size, int sides, double radius, double phaseDeg, double sigma, double dark,
                       double bright, cv::Point2d holeOffset, double holeRadius) {
  const cv::Point2d c((size.width - 1) / 2.0, (size.height - 1) / 2.0);
  const int n = std::max(3, sides);
  std::vector<cv::Point2d> outline;
  for (int k = 0; k < n; ++k) {
    const double a = (phaseDeg + 360.0 * k / n) * CV_PI / 180;
    outline.emplace_back(c.x + radius * std::cos(a), c.y + radius * std::sin(a));
  }
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  fillFine(fine, outline, 255);
  if (holeRadius > 0) fillFine(fine, circlePolygon(c + holeOffset, holeRadius, 64), 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Plates for the scale-range searches.

namespace patterndraw {

// For an image of 150 x 110, a plate of 128 x 84 and a notch of 30 x 18 the plate covers x 11 to
// 139 and y 13 to 97, and the notch x 60 to 90 up to y 79. A notch size of 0 in either direction
// leaves a plain rectangle.
cv::Mat notchedPlate(cv::Size size, cv::Size2d plateSize, cv::Size2d notchSize, double sigma, double dark,
                     double bright) {
  const double cx = size.width / 2.0, cy = size.height / 2.0;
  const double x0 = cx - plateSize.width / 2, x1 = cx + plateSize.width / 2;
  const double y0 = cy - plateSize.height / 2, y1 = cy + plateSize.height / 2;
  std::vector<cv::Point2d> v = {{x0, y0}, {x1, y0}, {x1, y1}};
  if (notchSize.width > 0 && notchSize.height > 0) {
    const double n0 = cx - notchSize.width / 2, n1 = cx + notchSize.width / 2, ny = y1 - notchSize.height;
    // These go between the lower right and lower left corners, from right to left, so that the
    // outline keeps its direction and does not cross itself.
    v.insert(v.end(), {{n1, y1}, {n1, ny}, {n0, ny}, {n0, y1}});
  }
  v.emplace_back(x0, y1);
  return polygon(size, v, sigma, bright, dark);
}

// across is measured from corner to corner, with corners to the left and right: 100 gives a
// hexagon 100 px wide and about 86.6 px high.
cv::Mat holedHexagon(cv::Size size, double across, double holeRadius, cv::Point2d holeOffset, double sigma,
                     double dark, double bright) {
  const cv::Point2d c(size.width / 2.0, size.height / 2.0);
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  fillFine(fine, circlePolygon(c, across / 2, 6), 255);
  fillFine(fine, circlePolygon(c + holeOffset, holeRadius, 64), 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

}  // namespace patterndraw

// ---------------------------------------------------------------------------
// Machine parts for the scene sets.

namespace patterndraw {

namespace {

// Rectangle [x0, x1] x [y0, y1] as a polygon.
std::vector<cv::Point2d> rectPolygon(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Bar of the given width from a to b as a polygon.
std::vector<cv::Point2d> barPolygon(cv::Point2d a, cv::Point2d b, double width) {
  const cv::Point2d d = b - a;
  const double len = std::hypot(d.x, d.y);
  // The zero normal for coinciding ends avoids a division by zero and makes the bar collapse to a
  // point. The ends are cut square at a and b, so joined bars need something to fill the gap at a
  // bend.
  const cv::Point2d n = len > 0 ? cv::Point2d(-d.y / len, d.x / len) * (width / 2) : cv::Point2d();
  return {a + n, b + n, b - n, a - n};
}

}  // namespace

// This is the middle of the head's box in valveCap, (0.06 + 0.94) / 2 of the width and (0.04 +
// 0.42) / 2 of the height, and must follow if that box changes.
cv::Point2d valveCapHeadCentre(cv::Size size) { return {0.5 * size.width, 0.23 * size.height}; }

cv::Mat valveCap(cv::Size size, int ribs, double sigma, double dark, double bright, bool stem) {
  const double w = size.width, h = size.height;
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  // Head, symmetric about (0.5 w, 0.23 h).
  const double hx0 = 0.06 * w, hx1 = 0.94 * w, hy0 = 0.04 * h, hy1 = 0.42 * h;
  fillFine(fine, rectPolygon(hx0, hy0, hx1, hy1), 255);
  // Stem with thread notches: a zigzag down each side, mirrored.
  const double sx0 = 0.37 * w, sx1 = 0.63 * w, sy1 = 0.95 * h, depth = 0.035 * w, ch = 0.04 * w;
  const double ty0 = 0.48 * h, ty1 = 0.90 * h;
  const int teeth = 6;
  const double pitch = (ty1 - ty0) / teeth;
  // The stem starts 1 px inside the head so that the two join without a dark seam.
  std::vector<cv::Point2d> outline = {{sx0, hy1 - 1}, {sx1, hy1 - 1}};
  for (int k = 0; k < teeth; ++k) {  // right side, downwards
    const double y = ty0 + k * pitch;
    outline.insert(outline.end(), {{sx1, y}, {sx1 - depth, y + 0.5 * pitch}, {sx1, y + pitch}});
  }
  outline.insert(outline.end(), {{sx1, sy1 - ch}, {sx1 - ch, sy1}, {sx0 + ch, sy1}, {sx0, sy1 - ch}});
  // Running upwards closes the outline in one direction round the stem; going down again would
  // make it cross itself.
  for (int k = teeth - 1; k >= 0; --k) {  // left side, upwards
    const double y = ty0 + k * pitch;
    outline.insert(outline.end(), {{sx0, y + pitch}, {sx0 + depth, y + 0.5 * pitch}, {sx0, y}});
  }
  if (stem) fillFine(fine, outline, 255);
  // Grooves across the head's middle, evenly spaced about its centre.
  const int n = std::max(1, ribs);
  const double rp = 0.72 * w / n, gw = 0.4 * rp, gy0 = 0.12 * h, gy1 = 0.37 * h;
  for (int k = 0; k < n; ++k) {
    // Centres are counted from the middle: 7 ribs at a width of 138 are 14.2 px apart, at offsets
    // from -42.6 to 42.6 px. An even count leaves the middle free.
    const double x = 0.5 * w + (k - (n - 1) / 2.0) * rp;
    fillFine(fine, rectPolygon(x - gw / 2, gy0, x + gw / 2, gy1), 0);
  }
  // The one mark that breaks the head's half-turn symmetry.
  fillFine(fine, circlePolygon({0.13 * w, 0.085 * h}, 0.035 * w, 48), 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

// The body, tab and ear are filled first, the latter two reaching 1 px into the body to avoid a
// seam, and the windows, holes and slots are cut afterwards. With 5 pins at a width of 150 the
// slots are 16.8 px apart and 8.4 px wide.
cv::Mat connector(cv::Size size, int pins, double sigma, double dark, double bright) {
  const double w = size.width, h = size.height;
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  const double bx0 = 0.06 * w, bx1 = 0.74 * w, by0 = 0.22 * h, by1 = 0.90 * h, ch = 0.08 * h;
  fillFine(fine, {{bx0, by0}, {bx1, by0}, {bx1, by1}, {bx0 + ch, by1}, {bx0, by1 - ch}}, 255);
  fillFine(fine, rectPolygon(0.22 * w, 0.06 * h, 0.46 * w, by0 + 1), 255);  // latch tab
  fillFine(fine, rectPolygon(bx1 - 1, 0.40 * h, 0.95 * w, 0.80 * h), 255);  // mounting ear
  fillFine(fine, rectPolygon(0.28 * w, 0.10 * h, 0.40 * w, 0.16 * h), 0);   // latch window
  fillFine(fine, circlePolygon({0.855 * w, 0.60 * h}, 0.065 * h, 48), 0);    // ear hole
  const int n = std::max(1, pins);
  const double px0 = 0.12 * w, px1 = 0.68 * w, pitch = (px1 - px0) / n, sw = 0.5 * pitch;
  for (int k = 0; k < n; ++k) {
    const double x = px0 + (k + 0.5) * pitch;
    fillFine(fine, rectPolygon(x - sw / 2, 0.44 * h, x + sw / 2, 0.66 * h), 0);
  }
  // Running 1 px past the lower edge opens the notch, so no bright line is left beneath it.
  fillFine(fine, rectPolygon(0.50 * w, 0.83 * h, 0.58 * w, by1 + 1), 0);  // keying notch
  return coverToImage(fine, size, sigma, bright, dark);
}

// The four corner cuts are taken from the width in both directions, so they stay at 45 degrees in
// an image of any shape. They differ in size, and the lower left corner stays square.
cv::Mat lPlate(cv::Size size, double sigma, double dark, double bright) {
  const double w = size.width, h = size.height;
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  const double x0 = 0.06 * w, xa = 0.36 * w, x1 = 0.94 * w, y0 = 0.05 * h, yb = 0.62 * h, y1 = 0.95 * h;
  const double c1 = 0.13 * w, c2 = 0.06 * w, c3 = 0.08 * w, c4 = 0.04 * w;
  fillFine(fine, {{x0, y0 + c1}, {x0 + c1, y0}, {xa - c2, y0}, {xa, y0 + c2}, {xa, yb}, {x1 - c3, yb}, {x1, yb + c3},
                  {x1, y1 - c4}, {x1 - c4, y1}, {x0, y1}},
           255);
  fillFine(fine, circlePolygon({0.21 * w, 0.27 * h}, 0.055 * h, 48), 0);
  fillFine(fine, circlePolygon({0.74 * w, 0.785 * h}, 0.085 * h, 64), 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

cv::Mat lever(cv::Size size, double bendDeg, double sigma, double dark, double bright) {
  // Drawn in units of the arm width about the boss centre, then fitted.
  const double a1 = -50 * CV_PI / 180, a2 = a1 + bendDeg * CV_PI / 180;
  const double rb = 1.3, rh = 0.5, len1 = 3.4, len2 = 3.4, fork = 1.1, forkW = 1.4, slot = 0.45;
  const cv::Point2d b(0, 0), k(len1 * std::cos(a1), len1 * std::sin(a1));
  // k is the bend and f the open end of the fork. The second arm stops at f0, where the wider fork
  // takes over, so both together have length len2.
  const cv::Point2d d2(std::cos(a2), std::sin(a2)), f = k + len2 * d2, f0 = f - fork * d2;
  // The small disc at k has half the arm's width as radius and fills the wedge that opens between
  // the square bar ends at the bend.
  std::vector<std::vector<cv::Point2d>> bright_ = {barPolygon(b, k, 1.0), barPolygon(k, f0, 1.0),
                                                   barPolygon(f0, f, forkW), circlePolygon(b, rb, 96),
                                                   circlePolygon(k, 0.5, 48)};
  // The slot runs 0.3 past the end of the fork so that it is open there, and starts 0.2 after f0
  // so that the fork keeps its base.
  std::vector<std::vector<cv::Point2d>> dark_ = {barPolygon(f - (fork - 0.2) * d2, f + 0.3 * d2, slot),
                                                 circlePolygon(b, rh, 64)};
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  // Just the bright shapes set the box: the slot sticks out beyond the fork and would push the
  // lever off centre.
  for (const auto& poly : bright_)
    for (const cv::Point2d& p : poly) {
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
  const double margin = 3 * sigma + 2;
  // One factor for both directions keeps the angles true. Both image sides must exceed twice the
  // margin, or the factor is no longer positive.
  const double s = std::min((size.width - 2 * margin) / (maxX - minX), (size.height - 2 * margin) / (maxY - minY));
  const cv::Point2d shift(size.width / 2.0 - s * (minX + maxX) / 2, size.height / 2.0 - s * (minY + maxY) / 2);
  auto place = [&](std::vector<cv::Point2d> poly) {
    for (cv::Point2d& p : poly) p = shift + s * p;
    return poly;
  };
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  // The first arm starts at the boss centre and covers the place of its hole, so the cuts must
  // wait until the last fill.
  for (const auto& poly : bright_) fillFine(fine, place(poly), 255);
  for (const auto& poly : dark_) fillFine(fine, place(poly), 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

cv::Mat flange(cv::Size size, double sigma, double dark, double bright) {
  const double side = std::min(size.width, size.height);
  const cv::Point2d c(size.width / 2.0, size.height / 2.0);
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  fillFine(fine, circlePolygon(c, 0.46 * side, 128), 255);
  fillFine(fine, circlePolygon(c, 0.16 * side, 96), 0);
  // A locating notch in the rim, upwards.
  fillFine(fine, rectPolygon(c.x - 0.07 * side, c.y - 0.47 * side, c.x + 0.07 * side, c.y - 0.39 * side), 0);
  // Angle in degrees and radius as a share of the side. With y down, 90 is the bottom. At a side
  // of 140 the radii are 9.8, 7.7 and 5.6 px; the unequal sizes and spacing make the orientation
  // unique.
  const double holes[][2] = {{90, 0.07}, {200, 0.055}, {320, 0.04}};
  for (const auto& h : holes) {
    const double a = h[0] * CV_PI / 180;
    fillFine(fine, circlePolygon(c + 0.31 * side * cv::Point2d(std::cos(a), std::sin(a)), h[1] * side, 48), 0);
  }
  return coverToImage(fine, size, sigma, bright, dark);
}

// The cuts win over the fills whatever their order in the arguments, so a bright island inside a
// hole cannot be drawn this way. With both lists empty the image is plain dark.
cv::Mat polygons(cv::Size size, const std::vector<std::vector<cv::Point2d>>& fills,
                 const std::vector<std::vector<cv::Point2d>>& cuts, double sigma, double dark, double bright) {
  cv::Mat fine = cv::Mat::zeros(size.height * kSuper, size.width * kSuper, CV_8U);
  for (const auto& poly : fills) fillFine(fine, poly, 255);
  for (const auto& poly : cuts) fillFine(fine, poly, 0);
  return coverToImage(fine, size, sigma, bright, dark);
}

}  // namespace patterndraw
