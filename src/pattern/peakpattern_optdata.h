// Working set of the edge-peak matcher for one prepared image (OptData): the
// scaled and smoothed image, its Sobel maps, the gradient magnitude and its
// neighbourhood forms, the coarse skip masks, the search mask, the visit map
// and the coarse grids. The scoring kernels and the refinement read only
// these maps. Also the operations that fill it: image preparation, gradient
// maps and the preparation of a descriptor's search record.
#pragma once

#include "mrcore.h"

#include <memory>

class PeakPatternDescriptor;
struct PeakPatternParamPack;
struct CompiPeaks;
class CropSmoother;

struct OptData {
  cv::Mat scaledImg;    // source scaled by the preparation's factor (source type)
  cv::Mat smoothedImg;  // scaledImg after Gaussian smoothing; its size is the working size
  cv::Mat visitMap;     // CV_8U, working size: positions the coarse search visits (content
                        // undefined after preparation; written by the coarse search)
  cv::Mat mask;         // CV_8U, working size, or empty: the caller's search mask
  cv::Mat skipMask;     // CV_8U: 255 where the box-mean magnitude lies in the skip bounds
  cv::Mat nbMagMask;    // CV_8U: 255 where nbMag exceeds coarseSkipNbMagLowerBound
  cv::Mat sobel_x;      // CV_16S, working size: 5x5 Sobel x derivative of smoothedImg
  cv::Mat sobel_y;      // CV_16S, working size: 5x5 Sobel y derivative of smoothedImg
  cv::Mat coarseScores; // CV_64F coarse score grid, zeroed by the search preparation
  cv::Mat coarseIdx;    // CV_8U grid of the same size (content undefined after preparation)
  cv::Mat magnitude;    // CV_32F, working size: gradient magnitude, noise-cut above 150
  cv::Mat nbMag;        // CV_32F, working size: box mean of magnitude, then its dilation
  // CV_32S, working size, valid while hitPairsReady: per pixel the two
  // Sobel values, x then y, both 0 where neither reaches 150 in absolute
  // value (such a pixel is never a hit). The hit score reads one word per
  // peak instead of two; computeGradientMaps invalidates it.
  cv::Mat hitPairs;
  bool hitPairsReady = false;
  // With hitPairsReady: the pixels on each side of hitPairs that its buffer
  // holds as 0 (read as a weak pixel, as outside is): a set reaching that
  // far past the working set is read without checking its lanes.
  int hitPairsMargin = 0;
  // CV_32FC2, working size, valid while gradPairsReady: per pixel the two
  // Sobel values as floats, x then y. The bicubic refinement score reads a
  // row of four taps of both maps in one load; computeGradientMaps
  // invalidates it.
  cv::Mat gradPairs;
  bool gradPairsReady = false;
  // CV_32SC2, working size, valid while rampWordsReady: per pixel the two
  // Sobel values in one word (x in the low 16 bits, y in the high) and the
  // magnitude's float bits. The ramp score reads one 64-bit word per peak
  // instead of three values; computeGradientMaps invalidates it.
  cv::Mat rampWords;
  bool rampWordsReady = false;
  const PeakPatternDescriptor* pDesc = nullptr;  // not owned
  const PeakPatternParamPack* pParams = nullptr; // not owned
  float fixedAngle = 0.f;  // degrees, held fixed by the reduced refinement objectives
  float fixedScale = 0.f;  // held fixed by the reduced refinement objectives
  cv::Rect validRect;      // (0, 0, smoothedImg cols, smoothedImg rows)
  // Where the source view's origin lands in working coordinates: (u, v) of
  // the source lies at (u * sLevel + offset.x, v * sLevel + offset.y).
  cv::Point2f offset;
  // Template mask at working size, used by training only. Kept apart from
  // visitMap so that a coarse search on this record can never write into a
  // mask the caller shares with it.
  cv::Mat trainMask;

  // Brings m to exactly cols x rows of `type`, reusing its buffer when the
  // parent allocation is large enough (a view adjustment); otherwise a new
  // buffer. The content is undefined afterwards, and a reused m may be a
  // non-continuous view: consumers use its row step.
  static void fitMat(cv::Mat& m, int cols, int rows, int type);

  // False when the whole compiled set placed at (x, y) lies inside the
  // working size (x + minX >= 0, x + maxX < cols, likewise in y), else true.
  bool needsBoundsCheck(const CompiPeaks& set, int x, int y) const;

  // target shares this set's scaledImg, smoothedImg, visitMap, sobel_x,
  // sobel_y and a ready hitPairs and gradPairs (headers only; the target's
  // pair maps are ready when this one's are); withRefs also pDesc and
  // pParams; withCoarse also coarseScores and coarseIdx. The target's ramp
  // words become unready (its magnitude stays its own). Nothing else of
  // target changes.
  void copyMapsTo(OptData& target, bool withRefs, bool withCoarse) const;

  // Drops every map that shares memory with m (a view of an image a caller
  // handed in), so that no later preparation reuses it as its own buffer
  // and writes into the caller's pixels.
  void releaseViewsOf(const cv::Mat& m);

  // Working size (the columns and rows of smoothedImg).
  int workCols() const { return smoothedImg.cols; }
  int workRows() const { return smoothedImg.rows; }
};

using OptDataPtr = std::shared_ptr<OptData>;

// dst = src scaled by s with cv::resize(src, dst, Size(), s, s, INTER_AREA),
// byte for byte; an 8-bit grey downscale by a factor 1 / s that is not a
// whole number is computed here, four source rows at a time, the rest by
// OpenCV. dst must not share src's pixels.
void resizeAreaBy(const cv::Mat& src, cv::Mat& dst, double s);

// dx and dy = cv::Sobel(src, CV_16S, 1, 0 / 0, 1, 5, 1, 0, BORDER_REFLECT_101)
// of an 8-bit grey src, byte for byte, in one pass (a view's parent pixels
// take part, as there). dx and dy are written in place when they have src's
// size and CV_16S (views kept), else allocated; neither may share src.
void sobel5Pair(const cv::Mat& src, cv::Mat& dx, cv::Mat& dy);

// Scales src by `scale` (cv::resize, INTER_AREA) and smooths it with a
// (2 smoothHalf + 1)^2 Gaussian (sigmas 0, BORDER_REFLECT_101). With
// useParent and src a view into a larger image, the parent's pixels around
// the view take part (a margin is scaled and smoothed with it, then cut
// off). Without scaling and smoothing both outputs share src. When `offset`
// is given it keeps meaning the origin of src in output coordinates. The
// outputs it writes are whole buffers (one kept from an earlier image of
// another size is replaced), or views cut from such a buffer after it is
// written: the filters read a map's surroundings, never an earlier image's.
void prepareImage(const cv::Mat& src, double scale, int smoothHalf, cv::Mat& scaledImg,
                  cv::Mat& smoothedImg, bool useParent, cv::Point2f* offset);

// prepareImage(img(r), 1.0, smoothHalf, scaledImg, smoothedImg, false,
// nullptr), bit for bit; with `shared` (made on img) the smoothing is
// taken from it where it takes the crop.
void prepareCrop(const cv::Mat& img, const cv::Rect& r, int smoothHalf, CropSmoother* shared, cv::Mat& scaledImg,
                 cv::Mat& smoothedImg);

// Fills sobel_x and sobel_y of `data` from `smoothed` (5x5, CV_16S); with
// withMagnitude also magnitude and nbMag (box mean of k = min(w/2, h/2) of
// data.pDesc, taken before the noise cut), into whole buffers as
// prepareImage. Always sets validRect.
void computeGradientMaps(const cv::Mat& smoothed, OptData& data, bool withMagnitude);

// Fills data.hitPairs from its Sobel maps and marks it ready (left unready
// when the maps are not usable). For working sets whose hit score is read
// many times over, as the refinement's crops.
void computeHitPairs(OptData& data);

// Fills data.gradPairs from its Sobel maps and marks it ready where the CPU
// has AVX2 (left unready elsewhere, and when the maps are not usable). For
// the working sets of the final refinement.
void computeGradPairs(OptData& data);

// Fills rampWords from the Sobel and magnitude maps and marks it ready;
// only where the CPU has AVX2 (the only reader), else leaves it unready.
void computeRampWords(OptData& data);

// The search preparation of one detection: pDesc, pParams, offset (0, 0);
// prepareImage at desc.sLevel with desc.gLevel and the parent; gradient
// maps with magnitude; skipMask; nbMag dilated by
// (int)(coarseSkipMagKSize * scaleMax); nbMagMask; the mask at working size
// (shared at sLevel 1, nearest-neighbour resize otherwise; emptied in place
// when mask is null or empty); coarseScores zeroed, coarseIdx and visitMap
// fitted. Coarse steps below 1 count as 1.
void prepareSearchData(OptData& data, const cv::Mat& img, const PeakPatternDescriptor& desc,
                       const PeakPatternParamPack& pack, const cv::Mat* mask);
