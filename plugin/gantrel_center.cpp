// Hub centre finding: template matching around the calibrated centre on
// motorcycle hubs; background difference, ray scans and circle fits on car
// hubs, which also cut the hub crop for the model verification.
#include "mrcore.h"

#include "gantrel.h"

#include <QDebug>
#include <QLoggingCategory>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quibfit.h"
#include "quibhit.h"
#include "quibmath.h"
#include "quibthreshold.h"

namespace {

// Width of the coarse stage's image.
constexpr int kCoarseWidth = 416;
// Margin around the centre template's window on motorcycle hubs.
constexpr int kTemplateMargin = 80;
// Coarse images taller than this (an aspect ratio beyond about 150:1) are
// refused: their size is not a sensible hub image and would not fit an int.
constexpr double kMaxCoarseRows = 65536.0;
// Ray-scan centres must stay well inside the int range, so that the scan's
// sample coordinates and radii cannot overflow.
constexpr double kMaxRayCentre = 1073741824.0;  // 2^30
// What a failed hub search tells the user: its cause and the remedy.
constexpr const char* kNoHubRemedy =
    ": no hub: backgroundThresh or the fixture image's light (backgroundThresh should be the border's 90th "
    "percentile on the calibration image, plus the most the light may brighten the fixture since, plus 12, and "
    "stay below the hub's contrast; or take a new fixture image under the station's light)";

// The hub search's debug line has a category of its own, on while the
// default one is switched off: a host that shows no debug output can still
// tell from it why a car hub's run found no hub.
Q_LOGGING_CATEGORY(hubSearchLog, "valve.hubsearch")

// A fitted circle is usable when it is finite with a positive radius. Hit
// points on a straight edge make the algebraic fit degenerate.
bool usableCircle(float radius, const cv::Point2f& c) {
  return std::isfinite(radius) && std::isfinite(c.x) && std::isfinite(c.y) && radius > 0.f;
}

// The part of the rectangle (x, y, w, h), given in floating point, that lies
// inside `bounds`; empty when they do not meet. Computed in double so that
// far-off rectangles cannot overflow an int.
cv::Rect clipArea(double x, double y, double w, double h, const cv::Size& bounds) {
  const double x0 = std::max(x, 0.0);
  const double y0 = std::max(y, 0.0);
  const double x1 = std::min(x + w, static_cast<double>(bounds.width));
  const double y1 = std::min(y + h, static_cast<double>(bounds.height));
  if (!(x1 > x0) || !(y1 > y0)) return cv::Rect();
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1) - static_cast<int>(x0),
                  static_cast<int>(y1) - static_cast<int>(y0));
}

// Morphology with the anchor at the kernel centre, one iteration and a
// constant border at the default border value.
void morph(int op, const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel) {
  cv::morphologyEx(src, dst, op, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
}

// Clears bin and redraws, filled with 255, the outer contours of at least
// `minPoints` points whose bounding box is at least `minSide` wide and high.
void keepSolidContours(cv::Mat& bin, size_t minPoints, int minSide) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  bin.setTo(cv::Scalar(0));
  for (size_t i = 0; i < contours.size(); ++i) {
    if (contours[i].size() < minPoints) continue;
    const cv::Rect box = cv::boundingRect(contours[i]);
    if (box.width < minSide || box.height < minSide) continue;
    cv::drawContours(bin, contours, static_cast<int>(i), cv::Scalar(255), cv::FILLED, cv::LINE_8);
  }
}

// Keeps the hits that lie on the hub's outline: those with fixture (a
// background pixel) outward of them on their ray. A ray whose first
// foreground pixel, scanning inwards, is its outermost one (on the image's
// border or at the scan radius nOut) ends at the edge of the scan: the
// foreground reaches past what the scan sees, and the point is the scan
// area's outline, not the hub's. Returns the number of such rays.
int keepOutlineHits(const cv::Mat& bin, const cv::Mat& radii, double nOut, std::vector<cv::Point>& hits) {
  const float* r = radii.ptr<float>();
  size_t next = 0, kept = 0;
  int edgeRays = 0;
  for (int k = 0; k < static_cast<int>(radii.total()) && next < hits.size(); ++k) {
    if (r[k] < 0.f) continue;
    const cv::Point p = hits[next++];
    if (p.x == 0 || p.y == 0 || p.x == bin.cols - 1 || p.y == bin.rows - 1 || static_cast<double>(r[k]) >= nOut) {
      ++edgeRays;
      continue;
    }
    hits[kept++] = p;
  }
  hits.resize(kept);
  return edgeRays;
}

// Ray scan from centre inwards from radius nOut. Radii at which no sample can
// fall inside the image are left out: the first hit of every ray is the same,
// only the empty part of the scan is skipped. False when the centre is too
// far off to be scanned.
bool scanRaysInwards(const cv::Mat& bin, const cv::Point2f& centre, double nOut,
                     std::vector<cv::Point>& hits) {
  hits.clear();
  if (!(std::fabs(centre.x) < kMaxRayCentre) || !(std::fabs(centre.y) < kMaxRayCentre)) return false;
  const cv::Point c(cvRound(centre.x), cvRound(centre.y));
  const double w = bin.cols, h = bin.rows;
  double maxDist = 0.0;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(w, 0), cv::Point2d(0, h), cv::Point2d(w, h)})
    maxDist = std::max(maxDist, std::hypot(corner.x - c.x, corner.y - c.y));
  const double dx = std::max({0.0, -static_cast<double>(c.x), c.x - w});
  const double dy = std::max({0.0, -static_cast<double>(c.y), c.y - h});
  const double minDist = std::hypot(dx, dy);
  // A sample lies within sqrt(2) of the pixel it truncates to.
  const double hi = std::min(std::trunc(nOut), std::ceil(maxDist) + 2.0);
  const double lo = std::max(0.0, std::floor(minDist) - 2.0);
  if (hi < lo) return true;
  cv::Mat radii;
  quib_base::getRayHits(bin, radii, hits, c, static_cast<int>(lo), static_cast<int>(hi), 360, 1);
  return true;
}

// Grey-level difference of the image over the background along the border of
// the searched area, where the fixture shows when the hub lies inside:
// median and 90th percentile, for the diagnostics.
void borderDifference(const cv::Mat& fore, int& median, int& p90) {
  std::vector<uchar> v;
  const int last = fore.rows - 1;
  for (int x = 0; x < fore.cols; ++x) {
    v.push_back(fore.at<uchar>(0, x));
    if (last > 0) v.push_back(fore.at<uchar>(last, x));
  }
  for (int y = 1; y < last; ++y) {
    v.push_back(fore.at<uchar>(y, 0));
    if (fore.cols > 1) v.push_back(fore.at<uchar>(y, fore.cols - 1));
  }
  std::sort(v.begin(), v.end());
  median = v[v.size() / 2];
  p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

// Robust circle through the hit points: RANSAC consensus, then a least-squares
// fit of the consensus. False when no usable circle results. held, when
// given, receives the number of hits within the fit's tolerance of its best
// circle: the consensus, or on a failed fit the most any sampled circle held
// (0 when fewer hits than the fit needs were given).
bool fitHubCircle(const std::vector<cv::Point>& hits, const quib_base::RansacParam& param, float& radius,
                  cv::Point2f& centre, int* held = nullptr) {
  int bestSeen = 0;
  const std::vector<cv::Point> consensus = quib_base::ransacFit(hits, 0, param, &bestSeen);
  if (held != nullptr) *held = consensus.empty() ? bestSeen : static_cast<int>(consensus.size());
  float r = 0.f;
  cv::Point2f c;
  if (!quib_base::fitCircle(consensus, r, c) || !usableCircle(r, c)) return false;
  radius = r;
  centre = c;
  return true;
}

}  // namespace

cv::Point2f Gantrel::getCenterPoints(cv::Mat& gray, const cv::Mat& centerTemplate, InputParam in,
                                     cv::Point2f center, cv::Mat& hubCrop) {
  if (in.centerAlg == 0) return center;

  if (in.wheelType == 1) {
    // Car hub: background difference and circle fits.
    if (in.background.empty()) return center;
    // No region, or one that is refused (regionSearchRect warns): the hub is
    // searched on the whole image.
    cv::Point2f rectCentre;
    cv::Size2f rectSize;
    if (!regionSearchRect(in.cirlceArea, &rectCentre, &rectSize)) {
      quib_base::quibCircle circle;
      hubCrop = findCircleObject(gray, in.background, in.backgroundThresh, &circle);
      qDebug() << "get image";
      return circle.center;
    }
    const double w = std::trunc(std::fabs(static_cast<double>(rectSize.width)));
    const double h = std::trunc(std::fabs(static_cast<double>(rectSize.height)));
    const double x0 = std::trunc(rectCentre.x - w / 2.0);
    const double y0 = std::trunc(rectCentre.y - h / 2.0);
    // Only the part of the rectangle inside both the image and the background
    // can be searched; the circle found there is mapped back by that part's
    // corner.
    cv::Rect part = clipArea(x0, y0, w, h, gray.size()) & clipArea(x0, y0, w, h, in.background.size());
    quib_base::quibCircle circle;
    if (!part.empty()) {
      const cv::Mat grayPart = gray(part);
      const cv::Mat backgroundPart = in.background(part);
      findCircleObject(grayPart, backgroundPart, in.backgroundThresh, &circle);
    }
    hubCrop = findCircleObject(gray, in.background, in.backgroundThresh, nullptr);
    if (circle.radius > 0.f)
      return cv::Point2f(static_cast<float>(part.x) + circle.center.x, static_cast<float>(part.y) + circle.center.y);
    // A failed search yields the rectangle's top-left corner.
    return cv::Point2f(static_cast<float>(x0), static_cast<float>(y0));
  }

  // Motorcycle hub (and every other hub type): template match in a window
  // around the calibrated centre.
  if (gray.empty() || centerTemplate.empty()) return cv::Point2f(0.f, 0.f);
  if (!MR_CHECK(gray.type() == centerTemplate.type() &&
                (gray.depth() == CV_8U || gray.depth() == CV_32F) && gray.channels() == 1))
    return cv::Point2f(0.f, 0.f);
  const int tw = centerTemplate.cols, th = centerTemplate.rows;
  const float left = center.x - static_cast<float>(tw / 2) - static_cast<float>(kTemplateMargin);
  const float top = center.y - static_cast<float>(th / 2) - static_cast<float>(kTemplateMargin);
  // Out of the image (also NaN): trunc(left) < 0 or x0 + tw + 160 > cols.
  if (!(left > -1.f) || !(top > -1.f) || !(left < static_cast<float>(gray.cols)) ||
      !(top < static_cast<float>(gray.rows)))
    return cv::Point2f(0.f, 0.f);
  const int x0 = static_cast<int>(left);
  const int y0 = static_cast<int>(top);
  const int winW = tw + 2 * kTemplateMargin, winH = th + 2 * kTemplateMargin;
  if (winH > gray.rows || winW > gray.cols || y0 + winH > gray.rows || x0 + winW > gray.cols)
    return cv::Point2f(0.f, 0.f);

  const cv::Mat window = gray(cv::Rect(x0, y0, winW, winH)).clone();
  cv::Mat score;
  cv::matchTemplate(window, centerTemplate, score, cv::TM_CCOEFF_NORMED);
  cv::Point loc;
  quib_base::getMaxMinValue(score, 0, &loc);
  return cv::Point2f(std::trunc(left + static_cast<float>(tw / 2 + loc.x)),
                     std::trunc(top + static_cast<float>(th / 2 + loc.y)));
}

cv::Mat Gantrel::findCircleObject(const cv::Mat& image, const cv::Mat& backgroundImg, int thresh,
                                  quib_base::quibCircle* circle) {
  if (image.empty() || backgroundImg.empty() || image.rows < 500) return cv::Mat();
  const bool greyBackground = MR_CHECK(backgroundImg.type() == CV_8UC1);
  // The difference, threshold and contour steps need grey images.
  if (!MR_CHECK(image.type() == CV_8UC1) || !greyBackground) return cv::Mat();

  // Coarse stage on the image scaled to 416 columns.
  const double coarseRows = std::floor(static_cast<float>(static_cast<double>(kCoarseWidth) / image.cols * image.rows));
  if (!(coarseRows >= 1.0 && coarseRows <= kMaxCoarseRows)) return cv::Mat();
  cv::Mat small;
  cv::resize(image, small, cv::Size(kCoarseWidth, static_cast<int>(coarseRows)), 0, 0, cv::INTER_LINEAR);

  const cv::Mat fore = getForeImage(small, backgroundImg);
  cv::Mat bin;
  quib_base::thresholdImage(fore, bin, thresh, 0);
  if (bin.empty()) return cv::Mat();
  // What a user needs to set thresh: how much of the area passes it, and how
  // far the fixture at the area's border lies above the background.
  const double foreShare = cv::countNonZero(bin) / static_cast<double>(bin.total());
  int borderMedian = 0, borderP90 = 0;
  borderDifference(fore, borderMedian, borderP90);

  // Closing with a 7x7 square, then an opening along rows (1 x 13).
  const cv::Mat square = cv::Mat::ones(7, 7, CV_8U);
  const cv::Mat row = cv::Mat::ones(1, 13, CV_8U);
  cv::Mat closed;
  morph(cv::MORPH_DILATE, bin, closed, square);
  morph(cv::MORPH_ERODE, closed, bin, square);
  morph(cv::MORPH_ERODE, bin, bin, row);
  morph(cv::MORPH_DILATE, bin, bin, row);
  keepSolidContours(bin, 20, 5);

  // Only hits with fixture outward of them are outline points: where the
  // foreground reaches the edge of the scan (an image brighter than the
  // fixture image by more than thresh, a hub larger than the searched area)
  // the scan area's own outline would otherwise be fitted as the hub.
  std::vector<cv::Point> hits;
  cv::Mat radii;
  quib_base::getRayHits(bin, radii, hits, cv::Point(kCoarseWidth / 2, small.rows / 2), 0, kCoarseWidth / 2, 360, 1);
  const int edgeRays = keepOutlineHits(bin, radii, kCoarseWidth / 2, hits);
  qDebug() << "image8";
  const quib_base::RansacParam coarseParam(0.01f, 3.0f, 200, 150, 240);
  float r = 0.f;
  cv::Point2f c;
  int held = 0;
  const bool coarseFit = fitHubCircle(hits, coarseParam, r, c, &held);
  // The circle fit decides: a hub needs minInliers outline points within the
  // fit's tolerance of one circle, however many rays reached the outline.
  qCDebug(hubSearchLog).nospace() << "hub search: " << qRound(100.0 * foreShare)
                                  << "% of the searched area is brighter than the background by more than " << thresh
                                  << " (backgroundThresh); its border by " << borderMedian << " (median), "
                                  << borderP90 << " (90th percentile); " << edgeRays
                                  << " of 360 rays end at the edge of the scan, " << hits.size()
                                  << " on the hub's outline; " << held << " of them within "
                                  << coarseParam.distTolerance << " px of the fitted circle ("
                                  << coarseParam.minInliers << " needed)" << (coarseFit ? "" : kNoHubRemedy);
  qDebug() << "image9";
  if (!coarseFit) return cv::Mat();

  r = r + 1.f;
  const cv::Rect coarseRect = clipArea(std::trunc(c.x - r + 1.f), std::trunc(c.y - r + 1.f), std::trunc(2.f * r),
                                       std::trunc(2.f * r), small.size());
  cv::Mat coarseCrop;
  if (!coarseRect.empty()) coarseCrop = small(coarseRect).clone();
  if (circle == nullptr) return coarseCrop;

  // Full-resolution refinement: rays reach 10 pixels beyond the scaled
  // coarse radius. The coarse centre is carried over as the resize sampled
  // the small image (pixel centres at (x + 0.5) * scale - 0.5, each axis by
  // its own size ratio) and rounded to whole pixels: scaling the coordinates
  // alone and truncating put it up to 1.5 pixels up and left of the hub's
  // centre.
  const float s = static_cast<float>(image.cols / static_cast<double>(kCoarseWidth));
  const double sy = image.rows / static_cast<double>(small.rows);
  circle->radius = r * s;
  circle->center = cv::Point2f(static_cast<float>(std::round((c.x + 0.5) * s - 0.5)),
                               static_cast<float>(std::round((c.y + 0.5) * sy - 0.5)));
  // getForeImage rescales a background of another size, as the coarse stage does.
  const cv::Mat foreFull = getForeImage(image, backgroundImg);
  cv::Mat binFull;
  quib_base::thresholdImage(foreFull, binFull, thresh, 0);
  if (binFull.empty()) return coarseCrop;
  std::vector<cv::Point> hitsFull;
  if (!scanRaysInwards(binFull, circle->center, std::trunc(static_cast<double>(circle->radius + 10.f)), hitsFull))
    return coarseCrop;
  float r2 = 0.f;
  cv::Point2f c2;
  if (!fitHubCircle(hitsFull, quib_base::RansacParam(0.01f, 2.5f, 200, 150, 220), r2, c2)) return coarseCrop;

  circle->center = c2;
  circle->radius = r2;
  const double fx = std::trunc(c2.x - r2 + 1.f);
  const double fy = std::trunc(c2.y - r2 + 1.f);
  const double side = std::trunc(2.f * r2);
  if (fx < 0.0 || fy < 0.0 || fx + side > image.cols || fy + side > image.rows || side < 1.0) return cv::Mat();
  const cv::Rect fineRect(static_cast<int>(fx), static_cast<int>(fy), static_cast<int>(side), static_cast<int>(side));
  // Side at the 416 scale, rounded down to a multiple of 4; a crop narrower
  // than 4 coarse pixels has no such size.
  const int quarter = static_cast<int>(std::trunc(static_cast<float>(fineRect.width) / s / 4.f));
  if (quarter < 1) return cv::Mat();
  cv::Mat crop;
  cv::resize(image(fineRect), crop, cv::Size(4 * quarter, 4 * quarter), 0, 0, cv::INTER_LINEAR);
  return crop;
}

cv::Mat Gantrel::getForeImage(const cv::Mat& image, const cv::Mat& background) {
  if (image.empty() || background.empty() || image.type() != background.type()) {
    qWarning() << "foreground: image and background must be non-empty and of one type";
    return cv::Mat();
  }
  cv::Mat bg = background;
  if (bg.size() != image.size()) {
    const int depth = background.depth();
    if (depth == CV_8S || depth == CV_32S) {
      qWarning() << "foreground: background of type" << background.type() << "cannot be rescaled";
      return cv::Mat();
    }
    cv::resize(background, bg, image.size(), 0, 0, cv::INTER_LINEAR);
  }
  qDebug() << "foreground: image" << image.cols << "x" << image.rows << ", background" << bg.cols << "x" << bg.rows;
  qDebug() << "foreground: image type" << image.type() << ", background type" << bg.type();
  cv::Mat fore;
  cv::subtract(image, bg, fore);
  qDebug() << "h pass";
  return fore;
}
