// First-hit scans over binary images and runs over 1-D profiles.
#include "mrcore.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <utility>

#include "mrintconv.h"
#include "quibhit.h"
#include "quibmath.h"
#include "quibtrig.h"

namespace quib_base {

using mrint::truncSaturating;
using quib_hit::MoutainClamp;

// Walks each ray in whole-pixel radii, outward from nIn for dir 0 and inward from nOut for dir 1,
// and stops at the first pixel equal to 255. radii has one entry per ray, while hits lists only
// the rays that struck something, so an index into hits is not a ray number.
void getRayHits(const cv::Mat& bin, cv::Mat& radii, std::vector<cv::Point>& hits, cv::Point center, int nIn,
                int nOut, int total, int dir) {
  hits.clear();
  // An empty bin has the type of CV_8UC1 but no pixel to read.
  if (!MR_CHECK(!bin.empty()) || !MR_CHECK(bin.type() == CV_8UC1) || !MR_CHECK(total >= 1)) return;
  initTrigTable(total);
  const double* cosTable = getCosTable(total);
  const double* sinTable = getSinTable(total);
  if (!cosTable || !sinTable) return;
  MR_CHECK(nIn >= 0 && nOut >= 0);
  if (nOut < nIn) std::swap(nIn, nOut);

  radii.create(1, total, CV_32F);
  // Filled before dir is checked, so an unknown dir yields -1 for each ray rather than old
  // contents.
  radii.setTo(-1);  // rays without a hit
  if (dir != 0 && dir != 1) return;

  // No sample farther from the centre than the image's far corner (widened
  // by one pixel for the truncation) can land inside it: limit the scan to
  // that, which keeps huge radii from spinning or overflowing.
  // Likewise no sample nearer than the image's nearest point can.
  const double cx = center.x, cy = center.y;
  const double left = -1.0, top = -1.0, right = bin.cols, bottom = bin.rows;
  double far = 0.0;
  for (double px : {left, right})
    for (double py : {top, bottom}) far = std::max(far, std::hypot(px - cx, py - cy));
  const double nearX = cx < left ? left - cx : (cx > right ? cx - right : 0.0);
  const double nearY = cy < top ? top - cy : (cy > bottom ? cy - bottom : 0.0);
  const double near = std::hypot(nearX, nearY);
  // For a 100 x 100 image with its centre at (50, 50), far is about 72.1 and limit is 74, so an
  // nOut of a million shrinks to 74.
  const double limit = std::min(std::ceil(far) + 1.0, static_cast<double>(INT_MAX));
  int lo = static_cast<int>(std::max(static_cast<double>(nIn), -limit));
  const int hi = static_cast<int>(std::min(static_cast<double>(nOut), limit));
  // With the centre at x = -51 and y inside the image, near is 50 and the scan starts no lower
  // than 49. A negative lo is left alone, since its range also covers radii on the opposite side
  // of the centre.
  if (lo >= 0) lo = std::max(lo, static_cast<int>(std::min(std::floor(near) - 1.0, limit)));
  if (lo > hi) return;

  const double cols = bin.cols, rows = bin.rows;
  float* radiusOut = radii.ptr<float>();
  for (int k = 0; k < total; ++k) {
    const double c = cosTable[k], s = sinTable[k];
    const int first = dir == 0 ? lo : hi;
    const int step = dir == 0 ? 1 : -1;
    // r is wider than hi because it steps one past the end, which would overflow an int if hi were
    // INT_MAX.
    for (long long r = first; dir == 0 ? r <= hi : r >= lo; r += step) {
      const double x = cx + static_cast<double>(r) * c;
      // Image y grows downward, so subtracting the sine makes positive angles turn
      // counter-clockwise as seen.
      const double y = cy - static_cast<double>(r) * s;
      // trunc(x) lies in [0, cols) exactly when -1 < x < cols; points outside
      // the image are never read.
      if (!(x > -1.0 && x < cols && y > -1.0 && y < rows)) continue;
      const int xi = static_cast<int>(x), yi = static_cast<int>(y);
      if (bin.ptr<uchar>(yi)[xi] == 255) {
        radiusOut[k] = static_cast<float>(r);
        hits.emplace_back(xi, yi);
        break;
      }
    }
  }
}

// Stores for each column or row the coordinate of its first 255 pixel and returns the number of
// lines scanned, not the number of hits. A line without a hit keeps its profile value: 0 in a
// newly made profile, the caller's own value in one that was kept. Filling the profile with -1
// beforehand therefore tells a miss from a hit at 0.
int getLineHits(const cv::Mat& bin, cv::Mat& profile, int nMin, int nMax, int emHit) {
  MR_CHECK(nMin >= 0 && nMax >= 0);
  // This range test relies on emHitUp2Down being the lowest and emRight2Left the highest of the
  // four values.
  if (!MR_CHECK(emHit >= emHitUp2Down && emHit <= emRight2Left)) return 0;
  orderPair(nMin, nMax);
  if (!MR_CHECK(bin.type() == CV_8UC1)) return 0;

  const bool perColumn = emHit == emHitUp2Down || emHit == emDown2Up;
  const int lines = perColumn ? bin.cols : bin.rows;
  // A given profile is kept only when it has one float per line; anything
  // else would be written past its end.
  if (profile.empty() || profile.type() != CV_32FC1 || static_cast<int>(profile.total()) != lines ||
      !profile.isContinuous())
    profile = perColumn ? cv::Mat::zeros(1, bin.cols, CV_32F) : cv::Mat::zeros(bin.rows, 1, CV_32F);
  if (lines == 0 || bin.empty()) return lines;
  float* out = profile.ptr<float>();

  switch (emHit) {
    case emHitUp2Down:
    case emDown2Up:
      for (int x = 0; x < bin.cols; ++x) {
        for (int i = 0; i < bin.rows; ++i) {
          // The stored y is an image row in both directions: with 10 rows, emDown2Up starts at row
          // 9 and a hit there is stored as 9, not 0.
          const int y = emHit == emHitUp2Down ? i : bin.rows - 1 - i;
          if (bin.ptr<uchar>(y)[x] == 255) {
            out[x] = static_cast<float>(y);
            break;
          }
        }
      }
      break;
    default:
      for (int y = 0; y < bin.rows; ++y) {
        const uchar* row = bin.ptr<uchar>(y);
        for (int i = 0; i < bin.cols; ++i) {
          const int x = emHit == emLeft2Right ? i : bin.cols - 1 - i;
          if (row[x] == 255) {
            out[y] = static_cast<float>(x);
            break;
          }
        }
      }
      break;
  }
  return lines;
}

// Only row 0 is read. Both ends of a run are inclusive, and a value equal to level belongs to it:
// 0 5 5 0 5 with level 5 gives the runs 1 to 2 and 4 to 4. They are appended to runs in ascending
// order, as mergeMoutainClamps needs them.
void getMoutainClamps(const cv::Mat& profile, std::vector<MoutainClamp>& runs, float level, int n) {
  if (profile.empty()) return;
  cv::Mat row;
  profile.row(0).convertTo(row, CV_32F);
  if (!MR_CHECK(row.channels() == 1)) return;
  n = std::min(n, row.cols);
  const float* v = row.ptr<float>();
  int i = 0;
  while (i < n) {
    if (v[i] >= level) {
      int j = i;
      while (j + 1 < n && v[j + 1] >= level) ++j;
      MoutainClamp run(n, 0);
      run.start = i;
      run.end = j;
      runs.push_back(run);
      i = j + 1;
    } else {
      ++i;
    }
  }
}

void mergeMoutainClamps(std::vector<MoutainClamp>& runs, int period, int gap, int minLength, bool cyclic) {
  if (runs.empty()) return;
  for (MoutainClamp& r : runs) r.cyclic = cyclic ? 1 : 0;

  std::vector<MoutainClamp> merged;
  MoutainClamp current = runs[0];
  for (size_t k = 1; k < runs.size(); ++k) {
    // The distance is measured from end to start: with gap 3, a run ending at 10 joins one
    // starting at 13 but not one starting at 14.
    if (static_cast<long long>(runs[k].start) - current.end > gap) {
      merged.push_back(current);
      current = runs[k];
    } else {
      current.end = runs[k].end;
    }
  }
  if (cyclic && !merged.empty()) {
    MoutainClamp& first = merged.front();
    if (first.start < current.end) {
      // Joins across the seam: with period 360 and gap 5, a last run 350 to 358 and a first run 2
      // to 20 are 360 + 2 - 358 = 4 apart, so the first becomes 350 to 20. An end below the start
      // is how clampRects recognises a wrapped run.
      if (static_cast<long long>(period) + first.start - current.end > gap)
        merged.push_back(current);
      else
        first.start = current.start;  // the first run now wraps past the end
    } else {
      merged.push_back(current);
    }
  } else {
    merged.push_back(current);
  }

  // Length is tested only after merging, so short fragments that join into a long enough run
  // survive.
  runs.clear();
  for (const MoutainClamp& r : merged)
    if (clampLength(r) >= minLength) runs.push_back(r);
}

MoutainClamp getMaxMeanClamp(const cv::Mat& profile, const std::vector<MoutainClamp>& runs) {
  if (runs.empty()) return MoutainClamp(360, 0);
  if (runs.size() == 1) return runs[0];
  // A run of no length has no mean; it counts as 0 rather than dividing by 0.
  auto meanOf = [&profile](const MoutainClamp& r) {
    const int len = clampLength(r);
    // Both the sum and the mean are whole numbers: sums of 23 over 3 samples and 15 over 2 both
    // give 7, and on such a tie the earlier run wins.
    return len > 0 ? truncSaturating(clampSum(r, profile)) / len : 0;
  };
  size_t best = 0;
  int bestMean = meanOf(runs[0]);
  for (size_t k = 1; k < runs.size(); ++k) {
    const int m = meanOf(runs[k]);
    if (m > bestMean) {
      bestMean = m;
      best = k;
    }
  }
  return runs[best];
}

MoutainClamp getLongestClamp(const std::vector<MoutainClamp>& runs, bool /*flag*/) {
  if (runs.empty()) return MoutainClamp(360, 0);
  size_t best = 0;
  int bestLen = clampLength(runs[0]);
  for (size_t k = 1; k < runs.size(); ++k) {
    const int len = clampLength(runs[k]);
    // The strict comparison keeps the earliest of equally long runs.
    if (len > bestLen) {
      bestLen = len;
      best = k;
    }
  }
  return runs[best];
}

int clampLength(const MoutainClamp& run) {
  // Worked out in double so that extreme ends cannot overflow. A wrapped run from 350 to 20 gives
  // -329, one period of 360 short of the 31 samples it covers, which is why cyclic runs go through
  // wrapIndex.
  const int len = truncSaturating(static_cast<double>(run.end) - run.start + 1);
  return run.cyclic ? wrapIndex(len, run.period, 1) : len;
}

// Treats the profile as vertical when it has one column and as horizontal otherwise. A wrapped run
// becomes two pieces, split at the real profile end rather than at the period: 350 to 20 in 360
// columns gives widths 10 and 21.
std::vector<cv::Rect> clampRects(const MoutainClamp& run, int rows, int cols) {
  std::vector<cv::Rect> rects;
  const bool wrapped = run.end < run.start;
  if (cols == 1) {
    if (wrapped) {
      rects.emplace_back(0, run.start, 1, rows - run.start);
      rects.emplace_back(0, 0, 1, run.end + 1);
    } else {
      rects.emplace_back(0, run.start, 1, clampLength(run));
    }
  } else {
    if (wrapped) {
      rects.emplace_back(run.start, 0, cols - run.start, 1);
      rects.emplace_back(0, 0, run.end + 1, 1);
    } else {
      rects.emplace_back(run.start, 0, clampLength(run), 1);
    }
  }
  return rects;
}

double clampSum(const MoutainClamp& run, const cv::Mat& profile) {
  double sum = 0.0;
  const cv::Rect bounds(0, 0, profile.cols, profile.rows);
  for (const cv::Rect& r : clampRects(run, profile.rows, profile.cols)) {
    // Clipping is needed because taking a sub-matrix beyond the profile raises an OpenCV error;
    // the part of a run outside adds nothing to the sum.
    const cv::Rect inside = r & bounds;
    if (inside.area() > 0) sum += cv::sum(profile(inside))[0];
  }
  return sum;
}

// Returns true if the pair was already in order, equal values included, and false after a swap.
bool orderPair(int& a, int& b) {
  if (b < a) {
    std::swap(a, b);
    return false;
  }
  return true;
}

}  // namespace quib_base
