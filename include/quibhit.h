// First-hit scans over binary images (a hit is a pixel of exactly 255) and
// runs over 1-D profiles.
#pragma once

#include "mrcore.h"

#include <vector>

namespace quib_base {

// Scan direction of getLineHits.
enum HitDirection {
  emHitUp2Down = 0,  // per column, from the top
  emDown2Up = 1,     // per column, from the bottom
  emLeft2Right = 2,  // per row, from the left
  emRight2Left = 3,  // per row, from the right
};

namespace quib_hit {

// A run of a profile: elements start .. end; a run with end < start wraps
// (start .. period-1, then 0 .. end).
struct MoutainClamp {
  int start;
  int end;
  int period;  // profile length used to wrap
  int cyclic;  // nonzero when the run may wrap past the profile's end
  MoutainClamp(int period, int cyclic) : start(0), end(0), period(period), cyclic(cyclic) {}
};

}  // namespace quib_hit

// Casts `total` rays from center (ray k at angle k*360/total degrees,
// counter-clockwise from the right) and appends per ray the first 255 pixel
// of bin (CV_8UC1) between radii nIn and nOut (swapped when nOut < nIn):
// dir 0 outwards from nIn, dir 1 inwards from nOut, any other dir scans
// nothing. radii becomes 1 x total CV_32F: the hit radius, -1 for rays without
// a hit. Samples outside the image are skipped. Registers `total` in the
// trig-table cache. Negative radii are reported (the scan still runs); total
// < 1 or a bin that is empty or not CV_8UC1 are reported and give no hits
// (radii is then left as it was).
void getRayHits(const cv::Mat& bin, cv::Mat& radii, std::vector<cv::Point>& hits, cv::Point center, int nIn,
                int nOut, int total, int dir);

// Per column (emHitUp2Down, emDown2Up) or row (emLeft2Right, emRight2Left) of
// bin (CV_8UC1), the index of the first 255 pixel into profile (CV_32F,
// 1 x cols or rows x 1, created zero-filled when empty or of another shape or
// type); lines without a hit keep their entry. Whole lines are scanned; nMin
// and nMax are only checked and ordered. Returns the number of lines scanned
// (0 after a reported bad argument).
int getLineHits(const cv::Mat& bin, cv::Mat& profile, int nMin, int nMax, int emHit);

// Appends the runs of elements >= level among elements 0 .. n-1 of the
// profile's first row (period n, not cyclic). n is limited to the row length.
void getMoutainClamps(const cv::Mat& profile, std::vector<quib_hit::MoutainClamp>& runs, float level, int n);

// Merges runs separated by at most `gap`, across the end when cyclic (every
// run's cyclic field is set to it), then drops runs shorter than minLength.
void mergeMoutainClamps(std::vector<quib_hit::MoutainClamp>& runs, int period, int gap, int minLength,
                        bool cyclic);

// Run with the greatest integer mean (first of equals); (360, 0) for no runs.
quib_hit::MoutainClamp getMaxMeanClamp(const cv::Mat& profile, const std::vector<quib_hit::MoutainClamp>& runs);
// Longest run (first of equals); (360, 0) for no runs. `flag` is unused.
quib_hit::MoutainClamp getLongestClamp(const std::vector<quib_hit::MoutainClamp>& runs, bool flag);

// end - start + 1; for a cyclic run wrapped by the period (a wrapped run's
// true length).
int clampLength(const quib_hit::MoutainClamp& run);
// The run as rectangles of a column (cols == 1) or row profile; two for a
// wrapped run.
std::vector<cv::Rect> clampRects(const quib_hit::MoutainClamp& run, int rows, int cols);
// Sum of the profile over the run's rectangles (parts outside the profile
// are left out).
double clampSum(const quib_hit::MoutainClamp& run, const cv::Mat& profile);
// Swaps a and b when b < a; true when they were already in order.
bool orderPair(int& a, int& b);

}  // namespace quib_base
