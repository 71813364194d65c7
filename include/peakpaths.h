// Peak paths: the edge peaks of one extraction chained along their edges.
//
// Each peak links to at most one neighbour ahead (along the edge tangent with
// the bright side on the right hand, y down) and one behind; only mutual
// links survive, and the chains of more than 3 peaks become paths, open or
// closed. Paths are then classified as short and/or weak and weighted; a path
// that is both short and weak is ignored downstream ("not usable").
#pragma once

#include "mrcore.h"

#include <vector>

struct KeyPeakInfo;  // keypeaks.h

// Link record of one peak, in peak index order.
struct CXNInfo {
  bool visited = false;
  int next = -1;  // linked peak ahead
  int prev = -1;  // linked peak behind
};

struct PeakPathInfo {
  std::vector<int> idxs;  // peak indices in path order
  float avgMag = 0.f;     // sumMag / number of peaks
  float sumMag = 0.f;     // sum of the peaks' magnitudes
  bool closed = false;    // the chain is a cycle
  bool isShort = false;
  bool isWeak = false;
  float weight = 1.f;
};

// Usable: not both short and weak.
inline bool isUsablePath(const PeakPathInfo& p) { return !(p.isShort && p.isWeak); }

// Appends one path per chain of more than 3 peaks to *allPaths. idxMap is the
// peak index map of extractPeaks with a border of 1 for an image of
// (rowEnd + 1) x (colEnd + 1) pixels. Paths come out in the index order of
// their seed (the lowest index of an open chain is not necessarily its
// start; a cycle starts at its lowest index and follows `next`). A map of
// another type or too small for colEnd/rowEnd, and map entries naming no
// peak, are reported and ignored.
void linkPeaks(int colEnd, int rowEnd, const std::vector<cv::Vec4f>& peaks, const cv::Mat& idxMap,
               std::vector<PeakPathInfo>* allPaths);

// Link candidates of the peak at map column `col` of the row `cur` (the rows
// above and below given too), by the octant of its direction: the first of
// four neighbours, in a fixed order, whose map value is not negative. A
// direction outside [0, 360) links nothing (-1, -1).
void findLinks(const int* above, const int* cur, const int* below, float direction, int col, int& next, int& prev);

// Sets isShort, isWeak and weight of every path and writes the thresholds
// into result.weakThreshold / result.shortThreshold: adaptive ones scaled by
// (0.8 - 0.4 detail) from the largest average magnitude and length, or the
// fixed 40 and 6.
void classifyPaths(std::vector<PeakPathInfo>* allPaths, bool adaptive, float detail, int maxDim, KeyPeakInfo& result);
