// Valve search on the polar strip: unwrap the valve ring, find the spokes by
// wrap-around matching, cut one candidate band per spoke and pick the band
// that holds the valve.
#include "mrcore.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>

#include "gantrel.h"
#include "mrintconv.h"
#include "patterndetector.h"
#include "quibmatch.h"
#include "quibmath.h"

namespace {

using mrint::positiveModulo;

constexpr float kHalfWindow = 100.f;  // dark test window and border check
constexpr double kDarkMean = 20.0;    // mean grey value below which the image is dark
constexpr int kBandMargin = 10;       // columns on each side of the valve template
constexpr double kNoAngle = 3610.0;   // strip value for "no valve angle"
constexpr double kConfirmScore = 0.85;
// Whether the valve template tells the valve apart is measured on its upper
// half and the bands cleared of specks (median over kSpeckSize pixels, less
// than the smallest valve's 15) and smoothed (Gaussian, kStructureSigma
// pixels) so that dust, pixel noise and JPEG blocks weigh little against the
// valve's shape, and mean-subtracted (TM_CCOEFF_NORMED) so that the grey
// level of the metal around a small valve does not count: c in the chosen
// band, e at most in every other band (0 with no other band: a plain surface
// has no mean-subtracted score). The match counts when c leads e by kApartMargin and
// by kApartShare of what e lacks of 1 ((c - e) / (1 - e), the share of the
// template's mismatch elsewhere that the chosen band removes). A smoothed
// template of less than kFlatSpread grey levels' deviation holds no structure.
// Measured on drawn hubs: own templates of small dark valves (15 to 20 pixels
// in a ring of valveWidth 33 to 35, with low contrast, JPEG, glare, dust,
// cover, row noise) share 0.49 or more and lead by 0.028 or more, hubgen hubs'
// 0.98 and 0.5; templates without a valve's structure and hubs without their
// valve share 0.03 at most. On car hubs (share of the template's edge weight
// found) the lead is kCarApartMargin; generated hubs' templates lead by 0.77
// or more, a spoke given as the valve template by 0.08.
constexpr int kSpeckSize = 5;
constexpr double kStructureSigma = 2.0;
constexpr double kFlatSpread = 1.0;
constexpr double kApartMargin = 0.02;
constexpr double kApartShare = 0.3;
constexpr double kCarApartMargin = 0.2;
constexpr int kMaxSpokes = 360;       // the band comparison is quadratic in the spokes
// Work budget of the band comparison, in spokes squared times band area
// (pixels): about one second on the reference machine (Release build, 30 to
// 40 ns per unit for bands of up to 150 rows; 108 spokes of the motorcycle
// sample's 107 x 24 bands).
constexpr double kBandWorkBudget = 3e7;
// Ring radii are converted to int pixel counts; larger radii would overflow.
constexpr float kMaxRingRadius = 1e9f;

const char* const kNoTemplate = "valve detection: can not get template for detecting";

// Largest value of cv::matchTemplate (TM_CCORR_NORMED) of templ in image.
double bestMatch(const cv::Mat& image, const cv::Mat& templ, cv::Point* loc = nullptr) {
  cv::Mat result;
  cv::matchTemplate(image, templ, result, cv::TM_CCORR_NORMED);
  double maxVal = 0.0;
  cv::minMaxLoc(result, nullptr, &maxVal, nullptr, loc);
  return maxVal;
}

// m as float, cleared of specks (median over kSpeckSize pixels) and
// smoothed over kStructureSigma pixels.
cv::Mat smoothed(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  cv::medianBlur(f, f, kSpeckSize);
  cv::GaussianBlur(f, f, cv::Size(0, 0), kStructureSigma);
  return f;
}

// Largest mean-subtracted match (TM_CCOEFF_NORMED) of the smoothed template
// in the smoothed band.
double bestStructureMatch(const cv::Mat& band, const cv::Mat& smoothTempl) {
  cv::Mat result;
  cv::matchTemplate(smoothed(band), smoothTempl, result, cv::TM_CCOEFF_NORMED);
  double maxVal = 0.0;
  cv::minMaxLoc(result, nullptr, &maxVal);
  return maxVal;
}

}  // namespace

void findCandidateValsInMat(const cv::Mat& matchMap, std::vector<cv::Point>& candidates,
                            InputParam in) {
  if (!MR_CHECK(!matchMap.empty() && in.angleSteps > 0)) return;
  cv::Point maxLoc;
  quib_base::getMaxMinValue(matchMap, 0, &maxLoc);
  candidates.push_back(maxLoc);
  if (in.barNum <= 0) {
    qWarning() << "burNum cannot be negatIve or ZERO";
    return;
  }
  const int step = in.angleSteps / in.barNum;
  for (int i = 1; i < in.barNum; ++i) {
    int x = maxLoc.x + i * step;
    if (x >= in.angleSteps) x %= in.angleSteps;
    candidates.emplace_back(x, 0);
  }
}

void findOffsets(InputParam in, const std::vector<cv::Point>& candidates,
                 std::vector<double>& offsets) {
  if (in.barNum <= 0) {
    qWarning() << "barNum cannot be negative or ZERO";
    return;
  }
  const size_t count = std::min(candidates.size(), static_cast<size_t>(in.barNum));
  // Whole turns of withinOffset are taken off first (the remainder keeps its
  // sign, so values within one turn either way are used as given): a large
  // value would lose its last steps in the float addition below, while every
  // use of the offset is modulo a turn.
  const int within = in.angleSteps > 0 ? in.withinOffset % in.angleSteps : in.withinOffset;
  for (size_t i = 0; i < count; ++i) {
    float o = static_cast<float>(static_cast<double>(candidates[i].x + in.barTemplate.cols / 2));
    o += static_cast<float>(within);
    if (o > in.angleSteps) o = static_cast<float>(std::fmod(o, in.angleSteps));
    offsets.push_back(o);
  }
}

cv::Mat extractStripBand(const cv::Mat& src, int start, int width) {
  const int n = src.cols;
  if (!MR_CHECK(!src.empty() && width > 0 && width <= n)) return cv::Mat();
  // A true modulo: any start, however negative, lands inside the strip.
  const int a = positiveModulo(start, n);
  if (a + width <= n) return src.colRange(a, a + width).clone();
  cv::Mat band(src.rows, width, src.type());
  src.colRange(a, n).copyTo(band.colRange(0, n - a));
  src.colRange(0, a + width - n).copyTo(band.colRange(n - a, width));
  return band;
}

void pickNearestBarAngle(const cv::Mat& matchMap, const InputParam& in, double* score, int* pos) {
  cv::Point maxLoc;
  const double s = quib_base::getMaxMinValue(matchMap, 0, &maxLoc);
  if (!MR_CHECK(in.angleSteps > 0 && in.barNum > 0 && maxLoc.x >= 0)) return;
  const int steps = in.angleSteps;
  const int step = steps / in.barNum;
  const int p0 = (in.barTemplate.cols / 2 + maxLoc.x) % steps;
  const int expected = positiveModulo(in.valveOffset, steps);
  int best = p0;
  int bestDist = steps + 1;
  // With more spokes than steps every spoke sits at p0: no need to walk them all.
  const int spokes = std::min(in.barNum, steps);
  for (int i = 0; i < spokes; ++i) {
    int p = p0 + i * step;
    if (p >= steps) p %= steps;
    // Distance around the circle: column 3590 is 20 steps from column 10.
    const int d = std::abs(p - expected);
    const int dist = std::min(d, steps - d);
    if (dist < bestDist) {
      bestDist = dist;
      best = p;
    }
  }
  if (score) *score = s;
  if (pos) *pos = best;
}

cv::Mat bandSimilarity(const std::vector<cv::Mat>& bands) {
  const int n = static_cast<int>(bands.size());
  cv::Mat similarity = cv::Mat::zeros(n, n, CV_32F);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      cv::Mat res;
      quib_base::loopMatchTemplate(bands[i], bands[j], quib_base::emLoopMatY, res,
                                   cv::TM_CCORR_NORMED);
      similarity.at<float>(i, j) =
          res.empty() ? 0.f : static_cast<float>(quib_base::getMaxMinValue(res, 0));
    }
  }
  return similarity;
}

void leastSimilarBands(const cv::Mat& similarity, int* b1, int* b2) {
  int first = 0;
  int second = 0;
  if (MR_CHECK(similarity.type() == CV_32FC1)) {
    double minSum = 1000.0;
    std::map<double, int> bandBySum;  // an equal later sum takes the entry over
    for (int j = 0; j < similarity.cols; ++j) {
      const double sum = cv::sum(similarity.col(j))[0];
      if (sum < minSum) {
        minSum = sum;
        first = j;
      }
      bandBySum[sum] = j;
    }
    if (bandBySum.size() >= 2) second = std::next(bandBySum.begin())->second;
  }
  if (b1) *b1 = first;
  if (b2) *b2 = second;
}

double confirmBandScore(const cv::Mat& band, cv::Mat& templ) {
  if (!MR_CHECK(!band.empty() && !templ.empty() && band.cols >= templ.cols + kBandMargin &&
                band.rows >= templ.rows))
    return 0.0;
  std::vector<cv::Mat> crops{band(cv::Rect(kBandMargin, 0, templ.cols, templ.rows))};
  auto collect = [&templ](cv::Mat b, std::vector<cv::Mat>& out) { collectCornerCrops(b, templ, out); };
  collect(band, crops);
  double best = 0.0;
  for (cv::Mat& crop : crops) best = std::max(best, tempScoreShoot(crop, templ, 1));
  return best;
}

namespace {

// The valve ring about the centre truncated to whole pixels, and the height
// of its strip.
struct Ring {
  cv::Point centre;
  int rIn = 0, rOut = 0;
  int stripRows = 0;
};

// An 8-bit grey image, a centre with room for the dark test window and at
// least one spoke; false (warned) otherwise.
bool detectionInputsUsable(const cv::Mat& gray, const InputParam& in) {
  const float cx = in.centerPoint.x;
  const float cy = in.centerPoint.y;
  if (gray.empty() || gray.type() != CV_8UC1 || in.angleSteps <= 0) {
    qWarning() << "valve detection: the detection needs an 8-bit grey image";
    return false;
  }
  if (!std::isfinite(cx) || !std::isfinite(cy) || cx - kHalfWindow < 0 ||
      cy - kHalfWindow < 0 || cx + 2 * kHalfWindow > gray.cols ||
      cy + 2 * kHalfWindow > gray.rows || in.barNum <= 0) {
    qWarning() << "valve detection: centre too close to the image border or no spokes";
    return false;
  }
  return true;
}

// The 200 x 200 window at the centre is too dark to hold a hub.
bool darkCentreWindow(const cv::Mat& gray, const InputParam& in) {
  const float cx = in.centerPoint.x;
  const float cy = in.centerPoint.y;
  return cv::mean(gray(cv::Rect(static_cast<int>(cx - kHalfWindow),
                                static_cast<int>(cy - kHalfWindow), 200, 200)))[0] < kDarkMean;
}

// Ring geometry: the centre is rounded to whole pixels (in place), the
// radii follow from valveDis and valveWidth; false (warned) for refused
// ring settings.
bool ringGeometry(const cv::Mat& gray, InputParam& in, Ring& ring) {
  // Ring settings: a negative width or radius would sample through the
  // centre or ask for a strip of negative height. The strip is as high as
  // the ring is wide, so a ring wider than the image's width plus height
  // (which no hub needs) is refused before it allocates a runaway strip.
  const float ringLimit = static_cast<float>(gray.cols + gray.rows);
  if (!(in.valveWidth >= 0 && in.valveWidth <= ringLimit) ||
      !(in.valveDis > 0 && in.valveDis <= kMaxRingRadius)) {
    qWarning() << "valve detection: valveWidth must be >= 0 and at most the image's width plus"
                  " height, and valveDis > 0, no detection";
    return false;
  }
  const int ringWidth = static_cast<int>(2 * in.valveWidth + 20);
  // The centre is rounded to whole pixels: truncating moved a fitted car-hub
  // centre just below a whole pixel a full pixel up and left.
  ring.centre = cv::Point(static_cast<int>(std::lround(in.centerPoint.x)),
                          static_cast<int>(std::lround(in.centerPoint.y)));
  in.centerPoint = cv::Point2f(static_cast<float>(ring.centre.x), static_cast<float>(ring.centre.y));
  ring.rOut = static_cast<int>(in.valveDis + ringWidth / 2);
  ring.rIn = static_cast<int>(in.valveDis - ringWidth / 2);
  if (ring.rIn < 0) {
    qWarning() << "valve detection: the valve ring reaches the centre (valveDis too small for"
                  " valveWidth), no detection";
    return false;
  }
  ring.stripRows = ring.rOut - ring.rIn + 1;
  return true;
}

// Templates must fit the strip and the bands, or the matching fails; no hub
// has more than kMaxSpokes spokes, whether or not the bands are compared.
// False (warned) otherwise.
bool templatesFit(const InputParam& in, const Ring& ring) {
  const int steps = in.angleSteps;
  const cv::Mat& bar = in.barTemplate;
  const cv::Mat& valve = in.valveTemplate;
  bool usable = !bar.empty() && bar.type() == CV_8UC1 && bar.rows <= ring.stripRows &&
                bar.cols <= steps;
  if (usable && in.flagCircle != 1) {
    usable = !valve.empty() && valve.type() == CV_8UC1 && valve.cols + 2 * kBandMargin <= steps;
    if (usable && in.wheelType == 0)
      usable = valve.rows / 2 >= 1 && valve.rows / 2 <= ring.stripRows * 3 / 5;
  }
  if (!usable) {
    qWarning() << kNoTemplate;
    return false;
  }
  if (in.barNum > kMaxSpokes) {
    qWarning() << "valve detection: barNum" << in.barNum << "is more than" << kMaxSpokes
               << "spokes, no detection";
    return false;
  }
  return true;
}

// Every band is matched with every other: that work is bounded before any
// of it is done. False (warned) beyond the budget.
bool withinBandWorkBudget(const InputParam& in, const Ring& ring) {
  if (in.flagCircle == 1) return true;
  const int bandRows = in.wheelType == 0 ? ring.stripRows * 3 / 5 : ring.stripRows;
  const int bandCols = in.valveTemplate.cols + 2 * kBandMargin;
  const double bands = in.barNum;
  const double work = bands * bands * bandRows * bandCols;
  if (work > kBandWorkBudget) {
    qWarning() << "valve detection: comparing" << in.barNum << "bands of" << bandRows << "x"
               << bandCols << "pixels exceeds the work budget of" << kBandWorkBudget
               << "(spokes squared times band area), no detection";
    return false;
  }
  return true;
}

// The ring unwrapped into the strip and the spoke template's wrap-around
// match along it; false (warned) when either fails.
bool matchSpokes(const cv::Mat& gray, const InputParam& in, const Ring& ring, cv::Mat& strip,
                 cv::Mat& matchMap) {
  quib_base::polarUnwrap(gray, strip, ring.centre, ring.rIn, ring.rOut, in.angleSteps);
  if (strip.empty() ||
      !quib_base::loopMatchTemplate(strip, in.barTemplate, quib_base::emLoopMatX, matchMap,
                                    cv::TM_CCORR_NORMED) ||
      matchMap.empty()) {
    qWarning() << kNoTemplate;
    return false;
  }
  return true;
}

// Spokes whose best match stays under the spoke-score threshold.
int countWeakSpokes(const cv::Mat& matchMap, const std::vector<cv::Point>& candidates,
                    const InputParam& in) {
  const double barThreshold = in.barScore / 100.0;
  int weak = 0;
  for (const cv::Point& c : candidates) {
    const cv::Mat spoke = extractStripBand(matchMap, c.x, in.barTemplate.cols);
    if (quib_base::getMaxMinValue(spoke, 0) < barThreshold) ++weak;
  }
  return weak;
}

// One band per candidate offset, kBandMargin columns wider than the valve
// template on each side; the upper three fifths for motorcycle hubs.
std::vector<cv::Mat> cutBands(const cv::Mat& strip, const InputParam& in,
                              const std::vector<double>& offsets) {
  const cv::Mat& valve = in.valveTemplate;
  std::vector<cv::Mat> bands;
  bands.reserve(offsets.size());
  for (double o : offsets) {
    const double first = std::trunc(o - valve.cols / 2 - kBandMargin);
    const int start = static_cast<int>(std::fmod(first, in.angleSteps));
    cv::Mat band = extractStripBand(strip, start, valve.cols + 2 * kBandMargin);
    if (in.wheelType == 0) band = band.rowRange(0, band.rows * 3 / 5);
    bands.push_back(band);
  }
  return bands;
}

// Warned when the valve match gives no valve angle because the template
// tells no band apart; detail says what it scores.
void warnNoValveApart(const QString& detail) {
  qWarning().noquote() << QStringLiteral(
                              "valve detection: no valve told apart: this hub has no valve, or the valve"
                              " template and the ring values (valveDis, valveWidth, barNum, withinOffset)"
                              " do not fit this hub (%1), no valve angle")
                              .arg(detail);
}

// The template scores v in the chosen band and elsewhere where no valve is.
void warnNoValveApart(double v, double elsewhere) {
  warnNoValveApart(QStringLiteral("the template scores %1 in the chosen band and %2 where no valve is")
                       .arg(v, 0, 'f', 4)
                       .arg(elsewhere, 0, 'f', 4));
}

// Car hubs: an edge-peak pattern detector trained on the whole valve
// template searches every band; the best score wins. With no band scoring
// above 0, band 0 and x 0 are taken with score 0, which fails any positive
// scoreTh; where scoreTh would pass it, nothing found gives no valve angle.
// A best score that would pass without leading the other bands' (a spoke
// given as the valve template finds a spoke in every band) gives no valve
// angle either.
void searchCarBands(const std::vector<cv::Mat>& bands, const std::vector<double>& offsets,
                    const InputParam& in, OutputParam& out) {
  const cv::Mat& valve = in.valveTemplate;
  PatternDetector detector;
  detector.train(valve, nullptr);
  std::vector<float> scores(bands.size(), 0.f);
  float best = 0.f;
  int bestX = 0;
  int bestBand = 0;
  for (int k = 0; k < static_cast<int>(bands.size()); ++k) {
    cv::Vec4f pose(0.f, 0.f, 0.f, 0.f);
    const float s = detector.detect(bands[k], &pose, nullptr, nullptr);
    scores[k] = s;
    if (s > best) {
      best = s;
      bestX = static_cast<int>(pose[0]);
      bestBand = k;
    }
  }
  if (!(best > 0) && best / 100.0 >= in.scoreTh / 100) {
    out.rawAngle = kNoAngle;
    out.score = 0;
    return;
  }
  float elsewhere = 0.f;
  for (int k = 0; k < static_cast<int>(bands.size()); ++k)
    if (k != bestBand) elsewhere = std::max(elsewhere, scores[k]);
  qDebug() << "valve band lead:" << best / 100.0 << "against" << elsewhere / 100.0;
  if (best > 0 && bands.size() > 1 && best / 100.0 >= in.scoreTh / 100 &&
      best / 100.0 - elsewhere / 100.0 < kCarApartMargin) {
    warnNoValveApart(best / 100.0, elsewhere / 100.0);
    out.rawAngle = kNoAngle;
    out.score = 0;
    return;
  }
  const float column = static_cast<float>(bestX + offsets[bestBand] - kBandMargin - valve.cols / 2);
  out.rawAngle = std::fmod(static_cast<double>(column), in.angleSteps);
  out.score = best / 100.0;
}

// Whether the valve template's upper half tells the chosen band apart from
// every other band (see kApartShare). A template without the valve's
// structure (a crop of plain metal or of the rim, a flat or tiny image, a
// spoke) scores about as high everywhere; so does a hub's own template on a
// hub without its valve.
bool setsBandApart(const std::vector<cv::Mat>& bands, int chosen, const cv::Mat& upper) {
  const cv::Mat templ = smoothed(upper);
  cv::Scalar mean, deviation;
  cv::meanStdDev(templ, mean, deviation);
  if (!(deviation[0] >= kFlatSpread)) {
    warnNoValveApart(QStringLiteral("the template is flat: its grey values deviate by %1")
                         .arg(deviation[0], 0, 'f', 2));
    return false;
  }
  const double c = bestStructureMatch(bands[chosen], templ);
  double e = 0.0;
  for (int k = 0; k < static_cast<int>(bands.size()); ++k)
    if (k != chosen) e = std::max(e, bestStructureMatch(bands[k], templ));
  qDebug() << "valve band lead:" << c << "against" << e;

  if (c - e >= kApartMargin && c - e >= kApartShare * (1.0 - e)) return true;
  warnNoValveApart(c, e);
  return false;
}

// Motorcycle hubs: of the two bands least like the others, the one the
// valve template's upper half matches better; when the gradient
// orientations of four crops do not confirm it, the best-matching other band.
void pickMotorcycleBand(const std::vector<cv::Mat>& bands, const std::vector<double>& offsets, int b1,
                        int b2, const InputParam& in, OutputParam& out) {
  const cv::Mat& valve = in.valveTemplate;
  const cv::Mat upper = valve.rowRange(0, valve.rows / 2);
  int chosen = bestMatch(bands[b2], upper) > bestMatch(bands[b1], upper) ? b2 : b1;

  cv::Mat templ = upper;
  const double confirm = confirmBandScore(bands[chosen], templ);
  if (confirm < kConfirmScore) {
    double best = FLT_MIN;
    int pick = chosen;
    for (int k = 0; k < static_cast<int>(bands.size()); ++k) {
      if (k == chosen) continue;
      const double m = bestMatch(bands[k], upper);
      if (m > best) {
        best = m;
        pick = k;
      }
    }
    chosen = pick;
  }
  cv::Point loc;
  const double v = bestMatch(bands[chosen], upper, &loc);
  if (v >= in.scoreTh / 100 && !setsBandApart(bands, chosen, upper)) {
    // The match would pass, but the template scores as high on bare metal:
    // no valve angle, as for a failed spoke check.
    out.rawAngle = kNoAngle;
    out.score = 0;
    return;
  }
  const float column = static_cast<float>(loc.x + offsets[chosen] - kBandMargin);
  out.rawAngle = std::fmod(static_cast<double>(column), in.angleSteps);
  out.score = v;
}

// The valve among the spokes' bands: spoke check (one weak spoke is
// tolerated, two or more are not), bands, then the car or motorcycle search.
void searchValveBands(const cv::Mat& strip, const cv::Mat& matchMap, const InputParam& in, OutputParam& out) {
  std::vector<cv::Point> candidates;
  findCandidateValsInMat(matchMap, candidates, in);
  if (countWeakSpokes(matchMap, candidates, in) >= 2) {
    qDebug() << "bar check is failed";
    out.rawAngle = kNoAngle;
    out.score = 0;
    return;
  }
  std::vector<double> offsets;
  findOffsets(in, candidates, offsets);
  const std::vector<cv::Mat> bands = cutBands(strip, in, offsets);
  int b1 = 0;
  int b2 = 0;
  leastSimilarBands(bandSimilarity(bands), &b1, &b2);
  if (in.wheelType != 0)
    searchCarBands(bands, offsets, in, out);
  else
    pickMotorcycleBand(bands, offsets, b1, b2, in, out);
}

// A valve matched just before column 0 gives a negative column: the strip
// position is kept inside one turn (the published angle is unchanged). A
// score under the threshold sets bit 8.
void settleResult(const InputParam& in, OutputParam& out) {
  const int steps = in.angleSteps;
  if (out.rawAngle < 0) {
    out.rawAngle = std::fmod(out.rawAngle, steps) + steps;
    if (out.rawAngle >= steps) out.rawAngle = 0;
  }
  if (out.score < in.scoreTh / 100 && !(out.error & 8)) out.error += 8;
  out.found = true;
}

}  // namespace

bool Gantrel::detect(cv::Mat& gray, InputParam& in, OutputParam& out, cv::Mat& /*display*/) {
  if (!detectionInputsUsable(gray, in)) return false;
  if (darkCentreWindow(gray, in)) {
    out.rawAngle = kNoAngle;
    out.score = 0;
  } else {
    Ring ring;
    if (!ringGeometry(gray, in, ring) || !templatesFit(in, ring) || !withinBandWorkBudget(in, ring))
      return false;
    cv::Mat strip, matchMap;
    if (!matchSpokes(gray, in, ring, strip, matchMap)) return false;
    if (in.flagCircle == 1) {
      // The valve sits on the spoke nearest the expected position.
      double s = 0.0;
      int p = 0;
      pickNearestBarAngle(matchMap, in, &s, &p);
      out.rawAngle = p;
      out.score = s;
    } else {
      searchValveBands(strip, matchMap, in, out);
    }
  }
  settleResult(in, out);
  return true;
}
