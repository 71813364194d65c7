// Final stage of the edge-peak search: kept fine results are merged with
// the close results they suppressed, converted to input-image pixels and,
// when the accuracy code asks for it, refined at full resolution with
// NLopt's BOBYQA; in strict mode they are scored again and dropped below
// the acceptance threshold.
#pragma once

#include "mrcore.h"

#include "peakpattern_optdata.h"
#include "peakpattern.h"
#include "peaksearch.h"

#include <vector>

// Runs the final stage on the kept results `finIdxs` of `fineResults`.
//  img         the search's input image.
//  desc        the search-level descriptor; its oriDescPtr (required) gives
//              the full-resolution descriptor, whose searchData and
//              threadData (at least finIdxs.size() entries) are used.
//  searchData  the prepared search-level working set; its offset converts
//              search-level positions to input pixels.
//  finalised   one flag per fine result (resized here): a result whose
//              refinement failed is marked, so it is not refined again.
// A result is finalised once (finScore >= 0 or its flag). Every
// full-resolution score is measured at pack.acThres: coverage minimum the
// full-resolution coverageFactor x overlapRatio with good-match threshold
// 0.85 x acThres / 100, the grey-value check cut off at acThres. In strict
// mode, results finishing below pack.acThres get score -1 and leave
// finIdxs, unless their score over the template's part structure (below) is sure
// (sureLevel, halfway from acThres to 100): they finish with that score.
// Otherwise a refined result is scored at full resolution against the
// accepted fine results outside finIdxs that compete with it (a centre
// within half the shorter side of its footprint, another pose), each
// refined alike; the best one's refined pose and fine score are kept: a
// result the search level accepted reports its search-level score. A
// result below pack.acThres (kept by the fine search for this check) takes
// its full-resolution score when that reaches pack.acThres. Where the
// full-resolution score stays below pack.acThres, the score over the
// template's part structure (desc's partStructure, found on first use)
// decides: at sureLevel the result stands on it as on its full-resolution
// score; a waiting result reaching acThres stays in doubt with that score
// and is rejected below it; a result the search level accepted stays in
// doubt, unless its full-resolution score is 0 and its part score below
// min(acThres, 60).
void refineFinalResults(const cv::Mat& img, PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                        const OptData& searchData, std::vector<FineResult>& fineResults,
                        std::vector<int>& finIdxs, std::vector<unsigned char>& finalised,
                        CropSmoother* crops = nullptr);

// The final stage as the search runs it: refineFinalResults, then the
// duplicates of one instance dropped, then overlap suppression of all fine
// results afresh, and again while the kept results include one not yet
// refined (a place freed by a rejected or duplicate result, or taken from a
// result in doubt by a new candidate). With maxCount 1, a result scoring
// at full resolution from acThres up to short of sureLevel is unsettled
// (isUnsettled): it ranks by that score, so a candidate whose fine score
// exceeds it is refined next, and of the unsettled results the one scoring
// best at full resolution holds the place; a candidate within a
// search-level pixel, a fine angle step and a fine scale step of an
// unsettled result starts inside its refinement box and stands for it, so
// it is dropped unrefined. Once the refinements spent on rejected, doubtful
// and unsettled results reach the budget, the best unsettled one is held
// (FineResult::held) and the search ends with it; where none is unsettled,
// the results in doubt give up their doubt (FineResult::doubtGivenUp) and
// rank by their fine scores. In a single search, results in doubt from the
// sweep starting at fine result sweepStart are rejected there instead while
// one given up in an earlier sweep is kept: only a result scoring at acThres
// at full resolution replaces it. A kept result reports the best score
// (score; finScore with strictScore) of the candidates still standing (not
// rejected) that were refined onto its pose, within a pixel, a fine angle
// step and a fine scale step. The kept results end in descending order of
// the score they report.
// Returns the kept count.
int runFinalStage(const cv::Mat& img, PeakPatternDescriptor& desc, const PeakPatternParamPack& pack,
                  const OptData& searchData, std::vector<FineResult>& fineResults, std::vector<int>& finIdxs,
                  std::vector<unsigned char>& finalised, int maxCount, size_t sweepStart = 0,
                  CropSmoother* crops = nullptr);

// Box of the refinement around a pose in input pixels (x, y, angle, scale):
// one search-level pixel plus 1 in position, the matching angle and scale
// amounts plus the fine steps; scales cut to the range, angles raised or
// lowered to the range unless their wrapped value lies inside it.
void getFinalBounds(const std::vector<double>& pose, const PeakPatternParamPack& pack,
                    const PeakPatternDescriptor& desc, const PeakPatternDescriptor& ori, std::vector<double>& lower,
                    std::vector<double>& upper);

// Prepares `data` on a crop of img around the pose (input pixels): the
// pose's rotated template box plus the smoothing margin (for a descriptor
// with selfTurns, the upright square around the disc its peaks sweep about
// the centre, at least the template's longer side), at scale 1, with the
// hit score's pair map for the pre-search's climbs. (focusX, focusY) is
// the crop's top-left corner. False, with data untouched, when the crop is
// empty. With `crops` (made on img) the crop's smoothing is shared with the
// search's other crops, to the same pixels.
bool prepareFocusData(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& ori, double sLevel,
                      const FineResult& pose, int& focusX, int& focusY, CropSmoother* crops = nullptr);

// Prepares `data` on the whole image at scale 1 with ori's smoothing, with
// the hit score's pair map.
void prepareFullData(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& ori);

// Refines pose.x (input pixels of data's image) with an optional discrete
// pre-search, then BOBYQA; writes pose.x and pose.score (the optimiser's
// best raw objective). When the optimiser fails, "nlopt failed: " and its
// message are printed, pose is left as it was before the optimiser, and the
// result is false.
//
// A pose outside the searched range (angles when the range is less than a
// full turn, and scales) is first brought to its nearest bound, and the
// refinement never leaves the range: the re-centred box is shifted into it
// (keeping its width where the range allows), and an optimiser start within
// a tenth of a side of the box moves to that tenth. After the optimiser, when one of
// ori's selfTurns of the refined pose (within the range) scores better by
// more than 1 % of ori's weight (findBetterTurn), the refinement runs once
// more from that turn, without the pre-search (whose box may reach the
// neighbouring turns) in the box re-centred on it; the turned pose replaces
// the first when its optimum is higher. An optimum on a side of the box that
// the range does not bound (with the pre-search) moves the box: re-centred
// on it, the optimiser runs again, up to 8 times, while the optimum rises.
bool refinePose(OptData& data, FineResult& pose, const PeakPatternDescriptor& ori,
                const PeakPatternDescriptor& desc, const PeakPatternParamPack& pack);

// The pose (input pixels of data, whose descriptor must be ori) and each of
// its turns by ori's selfTurns within the searched angle range are scored
// alike: ori's peaks compiled at that angle and the pose's scale,
// hill-climbed from the pose's position, positive cosine over all weights;
// of those within 5 % of the weight of the pose, the three best are walked to their best
// angle in half and quarter degrees (a listed turn is known to a fraction
// of a degree, the pose's angle exactly), scored at its climbed position and
// climbed once more where the walk ends. True, with `turned` the best turn (climbed position, turned angle), when
// that beats the pose by more than 1 % of ori's total weight.
bool findBetterTurn(const OptData& data, const FineResult& pose, const PeakPatternDescriptor& ori,
                    const PeakPatternParamPack& pack, FineResult& turned);
