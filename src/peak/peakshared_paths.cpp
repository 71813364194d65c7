/*
 * Chains peaks into paths and then grades the paths. For each peak found in the index map, the
 * direction picks one neighbour ahead and one behind from the surrounding 3x3 cells; a link stays
 * only when both ends agree on it, and the surviving chains are walked into PeakPathInfo records.
 * The grading reads the lengths and average magnitudes stored in those records, so it needs the
 * vector that linkPeaks has filled.
 */
#include "mrcore.h"

#include "peakpaths.h"

#include <algorithm>
#include <cmath>

#include "keypeaks.h"

namespace {

// Neighbours of a map element: U, UR, R, DR, D, DL, L, UL as (dx, dy), y down.
enum Nb { U, UR, R, DR, D, DL, L, UL };
// Both offset tables are indexed by Nb, so their order must follow the enum.
constexpr int kNbDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kNbDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

// Candidates per 45-degree octant [45 k, 45 (k + 1)), in order of preference.
constexpr Nb kNextCandidates[8][4] = {{U, R, UR, UL}, {R, U, UR, DR}, {R, D, DR, UR}, {D, R, DR, DL},
                                      {D, L, DL, DR}, {L, D, DL, UL}, {L, U, UL, DL}, {U, L, UL, UR}};
// Row k equals row (k + 4) % 8 of kNextCandidates: looking back is looking ahead with the
// direction turned by 180 degrees.
constexpr Nb kPrevCandidates[8][4] = {{D, L, DL, DR}, {L, D, DL, UL}, {L, U, UL, DL}, {U, L, UL, UR},
                                      {U, R, UR, UL}, {R, U, UR, DR}, {R, D, DR, UR}, {D, R, DR, DL}};

// A negative map entry means no peak. The cells at col - 1 and col + 1 are read unchecked in all
// three rows, which is why the map needs its border.
int firstLinked(const int* const rows[3], int col, const Nb (&cand)[4]) {
  for (Nb n : cand) {
    const int v = rows[1 + kNbDy[n]][col + kNbDx[n]];
    if (v >= 0) return v;
  }
  return -1;
}

}  // namespace

void findLinks(const int* above, const int* cur, const int* below, float direction, int col, int& next, int& prev) {
  next = -1;
  prev = -1;
  // The negated form also turns away NaN, leaving both links at -1.
  if (!(direction >= 0.f && direction < 360.f)) return;
  // A direction of 100 passes 45 and 90 but not 135, so it lands in octant 2, where R is tried
  // first for next and L for prev.
  int octant = 0;
  while (octant < 7 && direction >= 45.f * static_cast<float>(octant + 1)) ++octant;
  const int* const rows[3] = {above, cur, below};
  next = firstLinked(rows, col, kNextCandidates[octant]);
  prev = firstLinked(rows, col, kPrevCandidates[octant]);
}

// colEnd and rowEnd are the last valid indexes, not counts; image cell (c, r) sits at map row r +
// 1, column c + 1. Paths are appended to what allPaths already holds.
void linkPeaks(int colEnd, int rowEnd, const std::vector<cv::Vec4f>& peaks, const cv::Mat& idxMap,
               std::vector<PeakPathInfo>* allPaths) {
  if (!MR_CHECK(allPaths != nullptr)) return;
  if (colEnd < 0 || rowEnd < 0 || peaks.empty()) return;
  // The map must cover the image with a border of 1 on every side.
  if (!MR_CHECK(idxMap.type() == CV_32SC1 && idxMap.dims == 2 && idxMap.rows >= rowEnd + 3 &&
                idxMap.cols >= colEnd + 3))
    return;

  // Link candidates, one record per peak index.
  const int n = static_cast<int>(peaks.size());
  std::vector<CXNInfo> cxnInfos(peaks.size());
  bool strayIndex = false;
  for (int r = 0; r <= rowEnd; ++r) {
    const int* above = idxMap.ptr<int>(r);
    const int* cur = idxMap.ptr<int>(r + 1);
    const int* below = idxMap.ptr<int>(r + 2);
    for (int c = 0; c <= colEnd; ++c) {
      const int i = cur[c + 1];
      if (i < 0) continue;
      if (i >= n) {
        strayIndex = true;
        continue;
      }
      CXNInfo& info = cxnInfos[static_cast<size_t>(i)];
      findLinks(above, cur, below, peaks[static_cast<size_t>(i)][3], c + 1, info.next, info.prev);
      // A neighbour cell can hold a stray index too; dropping it here keeps the subscripts of the
      // next pass in range.
      if (info.next >= n) info.next = -1;
      if (info.prev >= n) info.prev = -1;
    }
  }
  MR_CHECK(!strayIndex && "peak index map names no peak");

  // Only mutual links survive.
  for (int j = 0; j < n; ++j) {
    CXNInfo& info = cxnInfos[static_cast<size_t>(j)];
    // If 4 names 7 as next but 7 names 5 as prev, 4 loses its link. Clearing in place is
    // order-independent, since a mutual pair never fails either test.
    if (info.next != -1 && cxnInfos[static_cast<size_t>(info.next)].prev != j) info.next = -1;
    if (info.prev != -1 && cxnInfos[static_cast<size_t>(info.prev)].next != j) info.prev = -1;
  }

  // Walk the chains from each unvisited seed: ahead along `next`, then back
  // along `prev` (collected reversed, then put in front).
  std::vector<int> ahead, behind;
  for (int s = 0; s < n; ++s) {
    if (cxnInfos[static_cast<size_t>(s)].visited) continue;
    cxnInfos[static_cast<size_t>(s)].visited = true;
    ahead.clear();
    behind.clear();
    ahead.push_back(s);
    float sum = peaks[static_cast<size_t>(s)][2];
    bool closed = false;
    for (int i = cxnInfos[static_cast<size_t>(s)].next; i != -1; i = cxnInfos[static_cast<size_t>(i)].next) {
      // With mutual links, a visited peak can only be the seed met again, so the chain is a ring.
      if (cxnInfos[static_cast<size_t>(i)].visited) {
        closed = true;
        break;
      }
      cxnInfos[static_cast<size_t>(i)].visited = true;
      ahead.push_back(i);
      sum += peaks[static_cast<size_t>(i)][2];
    }
    for (int i = cxnInfos[static_cast<size_t>(s)].prev; i != -1; i = cxnInfos[static_cast<size_t>(i)].prev) {
      if (cxnInfos[static_cast<size_t>(i)].visited) {
        closed = true;
        break;
      }
      cxnInfos[static_cast<size_t>(i)].visited = true;
      behind.push_back(i);
      sum += peaks[static_cast<size_t>(i)][2];
    }
    const size_t count = ahead.size() + behind.size();
    // Peaks of a chain this short stay visited and seed nothing later.
    if (count <= 3) continue;
    PeakPathInfo path;
    path.idxs.reserve(count);
    // Seed 5 with ahead 5, 6, 7 and behind 4, 3 gives 3, 4, 5, 6, 7.
    path.idxs.assign(behind.rbegin(), behind.rend());
    path.idxs.insert(path.idxs.end(), ahead.begin(), ahead.end());
    path.sumMag = sum;
    path.closed = closed;
    path.avgMag = sum / static_cast<float>(count);
    allPaths->push_back(std::move(path));
  }
}

void classifyPaths(std::vector<PeakPathInfo>* allPaths, bool adaptive, float detail, int maxDim,
                   KeyPeakInfo& result) {
  if (!MR_CHECK(allPaths != nullptr)) return;
  float maxAvgMag = 0.f;
  int maxPLen = 0;
  for (const PeakPathInfo& p : *allPaths) {
    maxAvgMag = std::max(maxAvgMag, p.avgMag);
    maxPLen = std::max(maxPLen, static_cast<int>(p.idxs.size()));
  }
  float weakThreshold, shortThreshold;
  if (adaptive) {
    // Detail 0 gives 0.8 and detail 1 gives 0.4, so more detail lowers both thresholds and flags
    // fewer paths.
    const float factor = static_cast<float>(0.8 - 0.4 * static_cast<double>(detail));
    weakThreshold = maxAvgMag * factor;
    shortThreshold = static_cast<float>(maxPLen) * factor;
    // With maxPLen 210, maxDim 200 and factor 0.4, the threshold rises from 84 to 100.
    if (maxPLen > maxDim) shortThreshold = std::max(shortThreshold, static_cast<float>(maxDim / 2));
  } else {
    weakThreshold = 40.f;
    shortThreshold = 6.f;
  }
  for (PeakPathInfo& p : *allPaths) {
    const float len = static_cast<float>(p.idxs.size());
    p.isShort = shortThreshold > len;
    p.isWeak = weakThreshold > p.avgMag;
    if (!isUsablePath(p)) continue;
    float w = 1.f;
    if (p.isShort)
      w = len / static_cast<float>(maxPLen);
    else if (p.isWeak)
      w = p.avgMag / maxAvgMag;
    // The sine takes w in radians: w = 1 gives about 1.188 and w = 0.5 about 1.043, so shorter or
    // weaker paths weigh less.
    p.weight = w / std::sin(w);
  }
  result.weakThreshold = weakThreshold;
  result.shortThreshold = shortThreshold;
}
