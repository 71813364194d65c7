// Key peaks: a thinned, evenly spaced and weighted selection of the edge
// peaks along each usable path, with the path's corners always kept and
// extension markers (weight < 0) just beyond the ends of straight runs that
// follow sharp corners where no edge continues. The key-peak entry chains
// gradients, extraction, linking, classification and selection, and scores
// the result for template training.
#pragma once

#include "mrcore.h"

#include <vector>

#include "peakpaths.h"

// Result of the key-peak extraction; all zero or empty by default.
struct KeyPeakInfo {
  std::vector<float> scores;  // requested score components, in flag-bit order
  cv::RotatedRect rect;       // min-area rectangle of the key peaks of weight >= 0
  float weakThreshold = 0.f;
  float shortThreshold = 0.f;
  float sampleStep = 0.f;
  int validKeyPeakCount = 0;  // key peaks of positive weight
  int keyPeakCount = 0;       // all key peaks, extension markers included
  int peakCount = 0;          // edge peaks before linking
};

// Flag bits of extractKeyPeaks.
enum KeyPeakFlags {
  kKeyPeakAdaptive = 0x1,     // adaptive path thresholds
  kKeyPeakSelect = 0x2,       // key-peak selection; clear: all peaks of usable paths
  kKeyPeakLenScore = 0x100,
  kKeyPeakAreaScore = 0x200,
  kKeyPeakMagScore = 0x400,
  kKeyPeakDirChangeScore = 0x800,
  kKeyPeakNumScore = 0x1000,
  kKeyPeakScoreMask = 0xFF00,
};

// Selects the key peaks of the usable paths and appends them, their weights
// and their path indices to the three outputs; writes sampleStep,
// keyPeakCount and validKeyPeakCount. requestedCount <= 0: automatic spacing
// of 4. Positive weights are normalised to a mean of 1, then every weight
// is multiplied by its path's weight; extension markers carry -1 times it.
void selectKeyPeaks(const cv::Mat& gra_magnitude, const cv::Mat& sobel_x, const cv::Mat& sobel_y, int requestedCount,
                    const std::vector<PeakPathInfo>& allPaths, const std::vector<cv::Vec4f>& peaks,
                    std::vector<cv::Vec4f>* keyPeaks, std::vector<float>* weights, std::vector<int>* pathIdxs,
                    KeyPeakInfo& result);

// ln(magnitude + 1) * ln(cdc + 2), single precision.
float keyPeakWeight(float cdc, float magnitude);

// pa * wa + pb * wb element by element; directions further apart than 180
// are blended across 360 and brought back below it (exactly 360 stays).
cv::Vec4f interpolatePeak(const cv::Vec4f& pa, const cv::Vec4f& pb, float wa, float wb);

// The entry: computeGradients (kernel 3) and extractKeyPeaksFromGradients.
// An empty image is reported and gives the zero record, outputs untouched.
KeyPeakInfo extractKeyPeaks(const cv::Mat& img, int magThreshold, float detail, int requestedCount, int flags,
                            std::vector<cv::Vec4f>* keyPeaks, std::vector<float>* weights, const cv::Mat* mask);

// Extraction (no maximum count, the mask, an index map with border 1),
// linking, classification, then key-peak selection (flag bit 1) or all peaks
// of usable paths with their path weights, the min-area rectangle of the
// outputs of weight >= 0 and, when any of bits 8..15 is set, the scores. The
// outputs are cleared first. The image is used only for its size.
KeyPeakInfo extractKeyPeaksFromGradients(const cv::Mat& img, const cv::Mat& sobel_x, const cv::Mat& sobel_y,
                                         const cv::Mat& gra_magnitude, const cv::Mat& gra_dir, int magThreshold,
                                         float detail, int requestedCount, int flags,
                                         std::vector<cv::Vec4f>* keyPeaks, std::vector<float>* weights,
                                         const cv::Mat* mask);

// Replaces result.scores with the components that flags (bits 8..12) ask
// for: lenScore, areaScore, magScore, dirChangeScore, numScore.
void scoreKeyPeaks(const cv::Mat& img, const cv::Mat& gra_magnitude, int magThreshold,
                   const std::vector<PeakPathInfo>& allPaths, const std::vector<cv::Vec4f>& peaks,
                   const std::vector<cv::Vec4f>& keyPeaks, const std::vector<float>& weights,
                   const std::vector<int>& pathIdxs, int requestedCount, int flags, KeyPeakInfo& result);

// 0 for v <= lo, 1 for v >= hi, (v - lo) / (hi - lo) between.
float rampScore(float v, float lo, float hi);
