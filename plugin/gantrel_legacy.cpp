// Detector routines that no run calls: an alternative hub-centre finder,
// routines around the spoke strip, a histogram statistic and the older valve
// search with rotated templates.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "cvutils.h"
#include "gantrel.h"
#include "mrintconv.h"
#include "quibblob.h"
#include "quibmatch.h"
#include "quibmath.h"
#include "quibprojection.h"

namespace {

using mrint::truncSaturating;
using mrint::positiveModulo;

constexpr float kBlobWindowHalf = 80.f;  // the blob window is 160 x 160
constexpr int kBlobWindow = 160;
constexpr double kDarkGrey = 40.0;       // blob pixels: grey up to 40
constexpr size_t kBlobMinPoints = 20;
constexpr int kBlobMaxSideDiff = 5;
constexpr float kBlobMinFill = 2.5f;     // area / r^2 of a filled, nearly round blob

constexpr int kSpokeRowGap = 30;         // the lower part starts 30 rows below the middle
constexpr double kSpokeLevel = 0.8;      // normalised projection of a spoke column
constexpr int kSpokeLookAhead = 120;     // columns joined into one spoke

constexpr int kBandExtra = 40;           // band width over the valve template's
constexpr int kBandLead = 20;            // columns before the template's left edge

constexpr int kPeriodTolerance = 10;     // columns a spoke gap may differ from the period
constexpr int kMaxGaps = 6;
constexpr int kMaxMisfits = 3;

constexpr int kCrop = 30;                // side of the rotated template crops
constexpr float kRingHalf = 30.f;        // the ring reaches 30 pixels to either side of valveDis
constexpr double kNoMatch = -2147483648.0;
// Keeps the ring square's coordinates inside int and the ring drawing bounded.
constexpr float kMaxValveDis = 1e8f;
constexpr double kMaxCentre = 1e9;

// The part of the rectangle (x, y, w, h) inside an image of the given size.
cv::Rect clipToImage(int64_t x, int64_t y, int64_t w, int64_t h, cv::Size size) {
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + w, size.width), y1 = std::min<int64_t>(y + h, size.height);
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0));
}

// Sets every row of the columns [c0, c1) of the target to 255, within the
// target and its first `rows` rows.
void paintColumns(cv::Mat& target, int64_t c0, int64_t c1, int rows) {
  c0 = std::max<int64_t>(c0, 0);
  c1 = std::min<int64_t>(c1, target.cols);
  const int r = std::min(rows, target.rows);
  if (c1 <= c0 || r <= 0) return;
  target(cv::Rect(static_cast<int>(c0), 0, static_cast<int>(c1 - c0), r)).setTo(cv::Scalar::all(255));
}

}  // namespace

cv::Point2f Gantrel::findDarkBlobCenter(cv::Mat& gray, cv::Point2f center, InputParam in) {
  if (in.centerAlg == 0) return center;
  if (!MR_CHECK(!gray.empty() && gray.type() == CV_8UC1) ||
      !MR_CHECK(std::isfinite(center.x) && std::isfinite(center.y)))
    return center;

  const float ox = center.x - kBlobWindowHalf;
  const float oy = center.y - kBlobWindowHalf;
  const int64_t wx = truncSaturating(ox), wy = truncSaturating(oy);
  const cv::Rect window = clipToImage(wx, wy, kBlobWindow, kBlobWindow, gray.size());
  if (window.empty()) return center;
  // A window cut at the border is placed by its own corner.
  const bool clipped = window != cv::Rect(static_cast<int>(wx), static_cast<int>(wy), kBlobWindow, kBlobWindow);
  const cv::Point2f origin = clipped ? cv::Point2f(static_cast<float>(window.x), static_cast<float>(window.y))
                                     : cv::Point2f(ox, oy);

  cv::Mat dark;
  cv::threshold(gray(window), dark, kDarkGrey, 255, cv::THRESH_BINARY_INV);
  // A dark frame keeps blobs touching the border apart from it; a white one
  // would enclose the whole window as its only outer contour.
  cv::rectangle(dark, cv::Rect(0, 0, dark.cols, dark.rows), cv::Scalar(0), 1);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(dark.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);

  bool found = false;
  cv::Point2f blob;
  for (const std::vector<cv::Point>& c : contours) {
    if (c.size() < kBlobMinPoints) continue;
    const cv::Rect box = cv::boundingRect(c);
    if (std::abs(box.width - box.height) > kBlobMaxSideDiff) continue;
    const int area = quib_base::quib_blob::getArea(dark.size(), c);
    const float r = static_cast<float>(box.width + box.height) / 4.f;
    if (static_cast<float>(area) / (r * r) < kBlobMinFill) continue;
    blob = cv::Point2f(static_cast<float>(box.x) + static_cast<float>(box.width) / 2.f + origin.x,
                       static_cast<float>(box.y) + static_cast<float>(box.height) / 2.f + origin.y);
    found = true;
  }
  return found ? blob : center;
}

void blankSpokeColumns(cv::Mat& strip, int) {
  if (!MR_CHECK(!strip.empty() && strip.type() == CV_8UC1)) return;
  const int half = strip.rows / 2;
  const int first = half + kSpokeRowGap;
  const int count = half - kSpokeRowGap;
  if (count < 1) return;  // no lower part to look at

  cv::threshold(strip, strip, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::Mat projection;
  quib_base::getProjection(strip.rowRange(first, first + count), projection, 0, cv::NORM_MINMAX);
  if (projection.empty()) return;

  const int cols = projection.cols;
  const float* p = projection.ptr<float>(0);
  std::vector<char> marked(static_cast<size_t>(cols), 0);
  int64_t i = 0;
  while (i < cols) {
    if (p[i] >= kSpokeLevel) {
      marked[i] = 1;
      // The farthest spoke column within the look-ahead joins everything
      // between into one spoke; the walk goes on from there.
      int reach = 0;
      for (int d = kSpokeLookAhead; d >= 1; --d) {
        if (p[(i + d) % cols] >= kSpokeLevel) {
          reach = d;
          break;
        }
      }
      if (reach > 0) {
        for (int d = 1; d < reach; ++d) marked[(i + d) % cols] = 1;
        i += reach;
        continue;
      }
    }
    ++i;
  }
  for (int c = 0; c < cols; ++c)
    if (marked[c]) strip.col(c).setTo(cv::Scalar(0));
}

void paintValveBands(const cv::Mat& strip, const std::vector<double>& offsets, InputParam in,
                     cv::Mat& target) {
  if (!MR_CHECK(in.angleSteps >= 1)) return;
  if (target.empty()) return;
  const int64_t steps = in.angleSteps;
  const int64_t width = static_cast<int64_t>(in.valveTemplate.cols) + kBandExtra;
  for (double o : offsets) {
    // A true modulo: starts far below 0 land inside the strip as well.
    const int64_t s = positiveModulo(static_cast<int64_t>(truncSaturating(o)) - in.valveTemplate.cols / 2 - kBandLead,
                                     steps);
    if (s + width > steps) {
      paintColumns(target, s, steps, strip.rows);
      paintColumns(target, 0, std::min(s + width - steps, steps), strip.rows);
    } else {
      paintColumns(target, s, s + width, strip.rows);
    }
  }
}

cv::Point suppressBandAndFindMax(cv::Mat& map, cv::Point p, double value, InputParam in) {
  if (!MR_CHECK(!map.empty())) return cv::Point(-1, -1);
  const int64_t half = in.barTemplate.cols / 2;
  const int64_t left = std::max<int64_t>(static_cast<int64_t>(p.x) - half, 0);
  const int64_t right = std::min<int64_t>(static_cast<int64_t>(p.x) + half, map.cols - 1);
  if (left <= right)
    map.colRange(static_cast<int>(left), static_cast<int>(right) + 1).setTo(cv::Scalar::all(value));
  cv::Point loc;
  quib_base::getMaxMinValue(map, 0, &loc);
  return loc;
}

bool checkSpokePeriodicity(const cv::Mat& strip, InputParam& in) {
  if (!MR_CHECK(in.angleSteps >= 1) || !MR_CHECK(!strip.empty()) ||
      !MR_CHECK(in.barNum >= 1 && in.barNum <= strip.cols))
    return false;
  // Circular self-similarity: the strip against itself, shifted column by column.
  cv::Mat profile;
  if (!quib_base::loopMatchTemplate(strip, strip, quib_base::emLoopMatX, profile, cv::TM_CCORR_NORMED))
    return false;
  const int period = in.angleSteps / in.barNum;
  cv::Point peak;
  quib_base::getMaxMinValue(profile, 0, &peak);
  std::vector<int> peaks{peak.x};
  for (int k = 0; k < in.barNum; ++k) {
    peak = suppressBandAndFindMax(profile, peak, 0.0, in);
    peaks.push_back(peak.x);
  }
  std::sort(peaks.begin(), peaks.end());
  const size_t gaps = std::min<size_t>(kMaxGaps, peaks.size() - 1);
  int misfits = 0;
  for (size_t g = 0; g < gaps; ++g)
    if (std::abs(static_cast<int64_t>(peaks[g + 1]) - peaks[g] - period) > kPeriodTolerance) ++misfits;
  return misfits < kMaxMisfits;
}

int bestBandIndex(const std::vector<cv::Mat>& bands, cv::Mat templ) {
  int best = -1;
  double bestValue = 0.0;
  for (size_t k = 0; k < bands.size(); ++k) {
    cv::Mat result;
    if (!quib_base::loopMatchTemplate(bands[k], templ, quib_base::emLoopMatX, result, cv::TM_CCORR_NORMED))
      continue;
    const double v = quib_base::getMaxMinValue(result, 0);
    if (best < 0 || v > bestValue) {
      best = static_cast<int>(k);
      bestValue = v;
    }
  }
  return best;
}

void histogramMeanStd(const cv::Mat& hist, double* mean, double* stdDev) {
  auto write = [&](double m, double s) {
    if (mean) *mean = m;
    if (stdDev) *stdDev = s;
  };
  if (!MR_CHECK(hist.type() == CV_32FC1 && hist.rows == 1)) {
    write(0.0, 0.0);
    return;
  }
  const float* h = hist.ptr<float>(0);
  // Whole units of weight: the running sum is truncated after every bin.
  int sum = 0;
  double weighted = 0.0;
  for (int i = 0; i < hist.cols; ++i) {
    if (h[i] == 0.f) continue;
    sum = truncSaturating(static_cast<double>(sum) + h[i]);
    weighted += static_cast<double>(i) * h[i];
  }
  if (sum == 1) {
    write(weighted, 0.0);
    return;
  }
  if (!MR_CHECK(sum > 1)) {  // fractions only: no whole unit of weight
    write(0.0, 0.0);
    return;
  }
  const double m = weighted / sum;
  double acc = 0.0;
  for (int i = 0; i < hist.cols; ++i) {
    if (h[i] == 0.f) continue;
    const double d = i - m;
    acc += d * d * h[i];
  }
  write(m, std::sqrt(acc / (static_cast<double>(sum) - 1.0)));
}

bool searchValveByRotatedTemplates(const cv::Mat& gray, InputParam& in, OutputParam& out,
                                   std::vector<double> offsets) {
  const cv::Mat& tpl = in.valveTemplate;
  if (!MR_CHECK(!tpl.empty() && tpl.type() == CV_8UC1) || !MR_CHECK(tpl.cols >= kCrop && tpl.rows >= kCrop) ||
      !MR_CHECK(!gray.empty() && gray.type() == CV_8UC1) ||
      !MR_CHECK(std::isfinite(in.valveDis) && in.valveDis >= kRingHalf && in.valveDis <= kMaxValveDis) ||
      !MR_CHECK(std::fabs(in.centerPoint.x) <= kMaxCentre && std::fabs(in.centerPoint.y) <= kMaxCentre) ||
      !MR_CHECK(in.angleSteps >= 1))
    return false;

  // Rotated templates, one per whole degree, cut to their central 30 x 30
  // (31 along an odd side). The slot (valveOffset / angleSteps * 360 + d)
  // modulo 360 is d itself.
  const int cw = kCrop + tpl.cols % 2;
  const int ch = kCrop + tpl.rows % 2;
  const cv::Rect cropRect(tpl.cols / 2 - kCrop / 2, tpl.rows / 2 - kCrop / 2, cw, ch);
  const cv::Point2f tplCentre(static_cast<float>(tpl.cols - 1) / 2.f, static_cast<float>(tpl.rows - 1) / 2.f);
  std::vector<cv::Mat> crops(360);
  for (int d = 0; d < 360; ++d) {
    cv::Mat rotated;
    cv::warpAffine(tpl, rotated, cv::getRotationMatrix2D(tplCentre, d, 1.0), tpl.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    crops[d] = rotated(cropRect).clone();
  }

  // Angle ranges in degrees, one per offset; a start beyond the end wraps through 0.
  struct AngleRange {
    double from, to;
  };
  std::vector<AngleRange> ranges;
  for (double o : offsets) {
    const int start = quib_base::wrapIndex(truncSaturating(o - cw / 2), in.angleSteps, 1);
    double end = o + cw;
    if (end > in.angleSteps) end = std::fmod(end, static_cast<double>(in.angleSteps));
    ranges.push_back({start * 360.0 / in.angleSteps, end * 360.0 / in.angleSteps});
  }

  // The ring square around the rounded centre, in square coordinates
  // (0, 0) .. (2R, 2R); its top-left corner sits at (left, top) of the image.
  const int R = truncSaturating(in.valveDis + kRingHalf);
  const int r = truncSaturating(in.valveDis - kRingHalf);
  const int64_t cx = std::llround(in.centerPoint.x), cy = std::llround(in.centerPoint.y);
  const int64_t left = cx - R, top = cy - R;
  const int64_t side = 2 * static_cast<int64_t>(R);

  // The records hold the sentinel of "nothing matched" until a window scores.
  double best = kNoMatch;
  cv::Point bestAt(0, 0);
  float bestAngle = 0.f;

  // Windows (j, i) with j + cw < 2R and i + ch <= 2R; those lying wholly in
  // the zero padding beyond the image are not matched (an all-zero window
  // scores 1 against a constant crop).
  const int64_t jLo = std::max<int64_t>(0, -left - cw + 1);
  const int64_t jHi = std::min<int64_t>(side - cw - 1, gray.cols - left - 1);
  const int64_t iLo = std::max<int64_t>(0, -top - ch + 1);
  const int64_t iHi = std::min<int64_t>(side - ch, gray.rows - top - 1);
  if (jLo <= jHi && iLo <= iHi && !ranges.empty()) {
    // Only the part of the square those windows cover is cut (zero padded)
    // and reduced to the ring between r and R.
    const cv::Rect part(static_cast<int>(left + jLo), static_cast<int>(top + iLo),
                        static_cast<int>(jHi - jLo + cw), static_cast<int>(iHi - iLo + ch));
    cv::Mat ring = cropRoi(gray, part).clone();
    if (ring.empty()) return false;
    cv::Mat mask = cv::Mat::zeros(ring.size(), CV_8UC1);
    const cv::Point ringCentre(static_cast<int>(R - jLo), static_cast<int>(R - iLo));
    cv::circle(mask, ringCentre, R, cv::Scalar(255), cv::FILLED);
    cv::circle(mask, ringCentre, r, cv::Scalar(0), cv::FILLED);
    ring.setTo(cv::Scalar(0), mask == 0);

    const cv::Point squareCentre(R, R);
    const cv::Point2f squareCentreF(static_cast<float>(R), static_cast<float>(R));
    cv::Mat score;
    for (int64_t i = iLo; i <= iHi; ++i) {
      for (int64_t j = jLo; j <= jHi; ++j) {
        const cv::Point2f pf(static_cast<float>(j), static_cast<float>(i));
        const float dist = pointDistance(pf, squareCentreF);
        if (dist < static_cast<float>(r) || dist > static_cast<float>(R)) continue;
        const float a = quib_base::getPointAngle(squareCentre, cv::Point(static_cast<int>(j), static_cast<int>(i)));
        bool inRange = false;
        for (const AngleRange& g : ranges) {
          const bool contains = g.from <= g.to ? (a >= g.from && a <= g.to) : (a >= g.from || a <= g.to);
          if (contains) {
            inRange = true;
            break;  // another range would match the same window with the same crop
          }
        }
        if (!inRange) continue;
        const cv::Mat& crop = crops[static_cast<int>(a) % 360];
        const cv::Mat window = ring(cv::Rect(static_cast<int>(j - jLo), static_cast<int>(i - iLo), cw, ch));
        cv::matchTemplate(window, crop, score, cv::TM_CCOEFF_NORMED);
        const double v = score.at<float>(0, 0);
        if (v > best) {
          best = v;
          bestAt = cv::Point(static_cast<int>(j), static_cast<int>(i));
          bestAngle = a;
        }
      }
    }
  }

  out.valvePoint = cv::Point2f(static_cast<float>(cx + bestAt.x + cw / 2 - R),
                               static_cast<float>(cy + bestAt.y + ch / 2 - R));
  out.angle = bestAngle;
  out.score = best;
  in.valveWidth = static_cast<float>(cw / 2);
  return best > kNoMatch;
}
