/*
 * Chooses how large a square template to cut around a given centre by trying sizes against turned
 * copies of the same image. chooseSide goes from large to small and hands each side to checkSide,
 * which uses contentPeriod to find how far the image must turn before it repeats and runs
 * searchTurned at steps through that span. What was missed, and by how much, travels in a
 * SideCheck, and the text functions at the end only read it. checkSide and missedRanges must
 * derive the same number of turns from the span, so both go through turnCount.
 */
#include "mrcore.h"

#include "hubcutcentre.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hubcutcentre {

namespace {

// The run searches this far around the centre template.
constexpr int kMargin = 80;
// Each smaller side checked is about this share of the last.
constexpr double kSideRatio = 0.85;

// The search window turned about c by deg: the square of side w centred on
// c; what the turn brings in from beyond the image repeats its border.
cv::Mat turnedSquare(const cv::Mat& grey, cv::Point c, int w, double deg) {
  cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)), deg, 1.0);
  // Shifts the result so that c lands on pixel (w / 2, w / 2) of the output. searchTurned relies
  // on this when it converts match positions back to image coordinates.
  m.at<double>(0, 2) -= c.x - w / 2;
  m.at<double>(1, 2) -= c.y - w / 2;
  cv::Mat out;
  cv::warpAffine(grey, out, m, cv::Size(w, w), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// Correlation coefficient of two images of one size and type.
double correlation(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat fa, fb;
  a.convertTo(fa, CV_64F);
  b.convertTo(fb, CV_64F);
  fa -= cv::mean(fa);
  fb -= cv::mean(fb);
  const double den = std::sqrt(fa.dot(fa) * fb.dot(fb));
  // A window of one flat grey has no variance and would divide by zero; it scores 0, so it never
  // passes as periodic.
  return den > 0.0 ? fa.dot(fb) / den : 0.0;
}

// Rounds up so that the step never exceeds kStepDeg: 72 degrees gives 48 turns of 1.5, 360 / 7
// degrees gives 35 of about 1.47. The 1e-9 keeps rounding noise in an exact quotient from adding a
// turn.
int turnCount(double span) { return static_cast<int>(std::ceil(span / kStepDeg - 1e-9)); }

// Turn indices 0 .. n-1 in levels from coarse to fine: every 16th, then the
// 8ths between, and so on; each level is searched before the next.
std::vector<std::vector<int>> turnLevels(int n) {
  std::vector<std::vector<int>> levels;
  std::vector<char> seen(static_cast<size_t>(n), 0);
  // For n = 7 the levels are {0}, {4}, {2, 6}, {1, 3, 5}: stride 8 adds nothing new and its empty
  // level is dropped. Stride 1 picks up whatever is left, so each index appears exactly once.
  for (int stride = 16; stride >= 1; stride /= 2) {
    std::vector<int> level;
    for (int k = 0; k < n; k += stride)
      if (!seen[static_cast<size_t>(k)]) {
        seen[static_cast<size_t>(k)] = 1;
        level.push_back(k);
      }
    if (!level.empty()) levels.push_back(level);
  }
  return levels;
}

// "a whole turn" or "72 degrees, the period of what it holds", and the
// reminder that misses repeat with that period.
std::string spanText(const SideCheck& s) {
  if (s.span >= 360.0) return "a whole turn";
  char buf[80];
  std::snprintf(buf, sizeof buf, "%g degrees, the period of what it holds", s.span);
  return buf;
}
std::string repeatText(const SideCheck& s) {
  if (s.span >= 360.0) return std::string();
  char buf[48];
  std::snprintf(buf, sizeof buf, " and every %g degrees on", s.span);
  return buf;
}

}  // namespace

Found searchTurned(const cv::Mat& grey, cv::Point c, int side, double deg) {
  const int half = side / 2;
  // The template comes from the unturned image and must lie wholly inside it; only the larger
  // search window may reach past the border.
  const cv::Rect cut(c.x - half, c.y - half, side, side);
  if (!MR_CHECK(grey.type() == CV_8UC1 && side >= 1 && (cut & cv::Rect(0, 0, grey.cols, grey.rows)) == cut))
    return {cv::Point(-1, -1), 0.0};
  // The window the run searches, taken from the image turned about c.
  const int x0 = c.x - half - kMargin, y0 = c.y - half - kMargin;
  const cv::Mat window = turnedSquare(grey, c, side + 2 * kMargin, deg);
  cv::Mat score;
  // The score map is 161 by 161 whatever the side, so a match can lie at most 80 pixels from c
  // along each axis.
  cv::matchTemplate(window, grey(cut), score, cv::TM_CCOEFF_NORMED);
  double best = 0.0;
  cv::Point loc;
  cv::minMaxLoc(score, nullptr, &best, nullptr, &loc);
  // With side 200 the window starts at c.x - 180; an unshifted match has loc.x = 80, and c.x - 180
  // + 100 + 80 gives c.x again.
  return {cv::Point(x0 + half + loc.x, y0 + half + loc.y), best};
}

double contentPeriod(const cv::Mat& grey, cv::Point c, int side) {
  const int w = side + 2 * kMargin;
  const cv::Mat window = turnedSquare(grey, c, w, 0.0);
  // Counting down makes the first hit the shortest period. Content that repeats five times gives
  // 72 degrees and so needs 48 turns checked instead of 240.
  for (int n = kMaxRepeats; n >= 2; --n)
    if (correlation(turnedSquare(grey, c, w, 360.0 / n), window) >= kRepeatScore) return 360.0 / n;
  return 360.0;
}

SideCheck checkSide(const cv::Mat& grey, cv::Point c, int side, bool stopAtMiss) {
  SideCheck s;
  s.side = side;
  s.span = contentPeriod(grey, c, side);
  const int n = turnCount(s.span);
  auto turnDeg = [&](int k) { return k * s.span / n; };
  // Sized before the parallel loop, where each worker writes only the elements of its own turns;
  // no lock is needed as long as nothing resizes it there.
  std::vector<Found> found(static_cast<size_t>(n));
  std::vector<char> tried(static_cast<size_t>(n), 0);
  for (const std::vector<int>& level : turnLevels(n)) {
    cv::parallel_for_(cv::Range(0, static_cast<int>(level.size())), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        const int k = level[static_cast<size_t>(i)];
        found[static_cast<size_t>(k)] = searchTurned(grey, c, side, turnDeg(k));
      }
    });
    bool miss = false;
    for (const int k : level) {
      tried[static_cast<size_t>(k)] = 1;
      const Found& f = found[static_cast<size_t>(k)];
      const double d = std::hypot(f.centre.x - c.x, f.centre.y - c.y);
      s.farthest = std::max(s.farthest, d);
      // Match positions are whole pixels: an offset of (2, 0) still counts as found, while (2, 1),
      // at 2.24 pixels, is a miss.
      if (d > kTolerance) miss = true;
    }
    // Tested only after the whole level has been searched, so an early stop can still record
    // several misses. For a whole turn the first level is 15 turns, 24 degrees apart.
    if (miss && stopAtMiss) break;
  }
  // The levels were visited out of order; this second pass by rising index leaves missed
  // ascending, which missedRanges needs to join neighbours.
  for (int k = 0; k < n; ++k) {
    if (!tried[static_cast<size_t>(k)]) continue;
    ++s.turns;
    const Found& f = found[static_cast<size_t>(k)];
    if (std::hypot(f.centre.x - c.x, f.centre.y - c.y) > kTolerance)
      s.missed.push_back(turnDeg(k));
    else
      s.lowestScore = std::min(s.lowestScore, f.score);
  }
  return s;
}

Choice chooseSide(const cv::Mat& grey, cv::Point c, int maxSide, int minSide) {
  Choice ch;
  std::vector<int> sides;
  // v stays unrounded so that rounding to even sides does not build up: from 200 the sides are
  // 200, 170, 144, 122. The test against the last side drops repeats, which occur when sides get
  // small.
  for (double v = maxSide; v >= minSide; v *= kSideRatio) {
    const int side = 2 * static_cast<int>(v / 2.0);
    if (side >= minSide && (sides.empty() || side < sides.back())) sides.push_back(side);
  }
  for (const int side : sides) {
    ch.tried.push_back(checkSide(grey, c, side, true));
    // A side that holds never stopped early, so its check already covers every turn and can be
    // kept as the choice.
    if (ch.tried.back().holds()) {
      ch.chosen = ch.tried.back();
      ch.holds = true;
      return ch;
    }
  }
  // None holds: the largest is cut, checked on every turn for the warning.
  if (!sides.empty()) ch.chosen = checkSide(grey, c, sides.front(), false);
  // If rounding down to even left no side at or above minSide, chosen keeps its defaults: side 0
  // and no turns.
  return ch;
}

std::string missedRanges(const SideCheck& s) {
  if (s.missed.empty()) return std::string();
  const int n = turnCount(s.span);
  const double step = s.span / n;
  // Turns as indices, runs of neighbours joined (across 0 too).
  std::vector<int> ks;
  // Undoes turnDeg of checkSide; rounding absorbs the floating-point error of the division.
  for (const double d : s.missed) ks.push_back(static_cast<int>(std::lround(d / step)) % n);
  std::vector<std::pair<int, int>> runs;  // first, last (last may pass n)
  for (const int k : ks) {
    if (!runs.empty() && k == runs.back().second + 1)
      runs.back().second = k;
    else
      runs.push_back({k, k});
  }
  if (runs.size() > 1 && runs.front().first == 0 && runs.back().second == n - 1) {
    // The joined run begins at a negative index. With 48 turns of 1.5 degrees and misses at 0, 1
    // and 47, it becomes -1 to 1 and prints as "-1.5 to 1.5".
    runs.front().first = runs.back().first - n;
    runs.pop_back();
  }
  if (runs.size() == 1 && runs.front().second - runs.front().first + 1 >= n) return "every turn";
  // In degrees within (-180, 180], ordered by where they begin.
  auto deg = [&](int k) {
    double d = std::fmod(k * step, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
  };
  std::vector<std::pair<double, double>> ranges;
  for (const auto& r : runs) {
    // Only the beginning is wrapped; the end is counted on from it, so a range across 180 reads
    // "177 to 183" and not backwards.
    double a = deg(r.first), b = a + (r.second - r.first) * step;
    ranges.push_back({a, b});
  }
  // Wrapping can move a later run to the front: 345 degrees becomes -15.
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  char buf[64];
  for (const auto& r : ranges) {
    // Exact comparison works here, as a run of one turn adds zero steps to its beginning.
    if (r.first == r.second)
      std::snprintf(buf, sizeof buf, "%s%g", out.empty() ? "" : ", ", r.first);
    else
      std::snprintf(buf, sizeof buf, "%s%g to %g", out.empty() ? "" : ", ", r.first, r.second);
    out += buf;
  }
  return out;
}

std::string sideNote(const SideCheck& s, bool given) {
  char line[640];
  // holds() requires at least one turn, which keeps the division by s.turns below from dividing by
  // zero.
  if (s.holds()) {
    std::snprintf(line, sizeof line,
                  "hubcut: centre template %d pixels: found within %g pixels of the centre on the calibration image "
                  "turned about it through %s (%d turns, %g degrees apart; lowest score %.2f)",
                  s.side, kTolerance, spanText(s).c_str(), s.turns, s.span / s.turns, s.lowestScore);
    return line;
  }
  // A long list of ranges is cut off at the buffer's size, losing the end of the message.
  std::snprintf(line, sizeof line,
                "hubcut: warning: the centre template of %d pixels%s misses the centre on the calibration image "
                "turned about it by %s degrees%s (%zu of %d turns through %s; found up to %.0f pixels away): the "
                "run puts the centre there on hubs turned so and stops with error 8 where that is more than "
                "centerOffset. It holds parts that turn with the hub; %s",
                s.side, given ? " (--center-size)" : "", missedRanges(s).c_str(), repeatText(s).c_str(),
                s.missed.size(), s.turns, spanText(s).c_str(), s.farthest,
                given ? "leave out --center-size to cut the largest side found on every turn" : "cut a smaller one");
  return line;
}

// Expects a Choice where no side held: its chosen side was checked without stopping, so the counts
// cover the full span, while tried supplies only the largest and smallest sides named.
std::string noSideNote(const Choice& ch) {
  char line[900];
  std::snprintf(line, sizeof line,
                "hubcut: warning: no centre template from %d down to %d pixels finds the centre on every turn of the "
                "calibration image about it; the one cut, %d pixels, misses it turned by %s degrees%s (%zu of %d "
                "turns through %s; found up to %.0f pixels away), where the run stops with error 8 when that is more than "
                "centerOffset. Take a calibration image whose middle (the bore and its rings) is sharp and evenly "
                "lit, and check other sides with --center-size; or set centerAlg 0 where every hub lies at the "
                "calibrated centre",
                ch.tried.empty() ? 0 : ch.tried.front().side, ch.tried.empty() ? 0 : ch.tried.back().side,
                ch.chosen.side, missedRanges(ch.chosen).c_str(), repeatText(ch.chosen).c_str(),
                ch.chosen.missed.size(), ch.chosen.turns, spanText(ch.chosen).c_str(), ch.chosen.farthest);
  return line;
}

}  // namespace hubcutcentre
