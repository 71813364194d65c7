// Template training and self-tuning of the edge-peak matcher.
//
// createPeakPatternDesc turns a grey template into a trained descriptor: a
// search descriptor at a reduced scale (as small as the template allows while
// it still matches itself) linked to a full-resolution descriptor taken with
// the smoothing level whose key peaks scored best. finalizePeakPatternDesc
// then prunes listed peaks (always starting again from the trained peaks),
// self-tunes the search fields by scoring the template against itself, builds
// the peak quads and compiles the grid of peak sets.
#pragma once

#include "mrcore.h"

#include "keypeaks.h"
#include "peakpattern.h"

#include <memory>
#include <vector>

struct OptData;

// ---------------------------------------------------------------------------
// Training

// One trial level: the descriptor, its key-peak record and the template
// prepared at the level. Copies share the descriptor and the working set.
struct TrainLevel {
  PeakPatternDescriptorPtr desc;
  KeyPeakInfo keyPeakInfo;
  std::shared_ptr<OptData> data;
};

// Trains on an 8-bit single-channel template; mask may be null, a non-empty
// mask must have img's size. Null on failure (a side below 5 pixels, a mask
// of the wrong size or type, no smoothing level with key peaks, a final
// descriptor without positively weighted peaks); a 5-pixel side passes with
// a report.
PeakPatternDescriptorPtr createPeakPatternDesc(const cv::Mat& img, float detailLevel, const cv::Mat* mask);

// The template prepared at scale x with smoothing half-size g, the parent
// image taking part when img is a view; centre (may be null) follows the
// scaling. With a non-empty mask the working set's mask member holds it at
// the working size (nearest neighbour; shared at scale 1).
std::shared_ptr<OptData> prepareTrainingLevel(const cv::Mat& img, const cv::Mat* mask, double x, int g,
                                              cv::Point2f* centre);

// Positive-cosine score (gradient floor 150) of d at the pose on w divided by
// d's wtotal; w's descriptor pointer becomes &d. 0 when d has no positive
// weight.
double selfScore(const PeakPatternDescriptor& d, OptData& w, double x, double y, double angle, double scale);

// Mean spacing of consecutive peaks: a distance counts when it is the first,
// follows a distance of 0, or lies within half to twice the previous one; the
// sum is divided by twice the peak count. 0 without peaks.
double meanPeakSpacing(const PeakPatternDescriptor& d);

// Index of the candidate whose first n score entries, each divided by its
// largest value over all candidates, have the largest sum of squares (the
// first on ties, compared in single precision); entries whose largest value
// is below 1.1920929e-7 take no part, and entries that are not finite after
// the division count as 0. -1 when no sum exceeds 0.
int pickBestScoredLevel(const std::vector<std::vector<float>>& scores, size_t n);

// Stop test of the scale bisections: the remaining half-width, whatever its
// sign, is at most the tolerance.
bool scaleStop(double halfWidth, double tolerance);

// ---------------------------------------------------------------------------
// Finalisation and self-tuning

// Removes the listed peaks (indices into the search descriptor's peaks, then
// the full-resolution descriptor's, as trained), self-tunes and compiles.
// The first non-empty list makes a backup of the trained descriptors; every
// later call restores it first. A list with an entry outside the combined
// peak count is reported and changes nothing (false); a list that empties
// either descriptor leaves it restored and rebuilt (false). img is the
// template the descriptor was trained on.
bool finalizePeakPatternDesc(const cv::Mat& img, const PeakPatternDescriptorPtr& desc,
                             const std::vector<int>& pruneList);

// Training without pruning: createPeakPatternDesc, then
// finalizePeakPatternDesc with an empty prune list. A searchable descriptor,
// or null when either step fails.
PeakPatternDescriptorPtr trainPeakPatternDesc(const cv::Mat& img, float detailLevel, const cv::Mat* mask);

// Self-tunes d (which must have a full-resolution descriptor) on its
// template: angle and scale counts, coarse thresholds and score factors, the
// indication of self-similar angles, coarse steps, skip bounds and the noise
// threshold, fine steps and factors; then builds the quads and the grid.
void selfTune(PeakPatternDescriptor& d, const cv::Mat& img);

// Measures d.coarseStopThres on d.tempImg with d's peaks, coarse weights,
// coarse steps and noise threshold; empty when d has no template image or is
// not scorable.
void tuneCoarseStops(PeakPatternDescriptor& d);

// Lists in f.selfTurns the turns at which the full-resolution descriptor f
// agrees with itself on its template img. The coarse hit score of its peaks,
// climbed up to two pixels from the centre, is scanned over the half turn by
// the fine angle step (at most 3 degrees) and mirrored (a turn by -t
// compares as the turn by t); a turn is a local maximum that reaches a
// quarter of the score at 0 and rises by a tenth of it above the lowest
// score on each side before a higher one, located to a fraction of the
// step. Turns within the fine step of 0 or of a stronger turn are left out,
// and at most the 90 strongest are kept.
void tuneSelfTurns(PeakPatternDescriptor& f, const cv::Mat& img);
