// Edge peaks: sub-pixel points on intensity edges where the gradient
// magnitude is a local maximum across the edge.
//
// An edge peak is a cv::Vec4f (x, y, magnitude, direction): pixel centres lie
// at integer coordinates, y grows downwards, and the direction is the
// gradient's in degrees, [0, 360), measured from +x towards +y and pointing
// from dark to bright, taken from the peak's pixel. The gradient images are
// CV_32FC1 of the image's size: sobel_x, sobel_y, gra_magnitude and gra_dir
// (direction in degrees as above).
//
// All working data is local to one call; the neighbour table is a constant.
#pragma once

#include "mrcore.h"

#include <vector>

// One of the eight neighbours: the integer offset (dx, dy) and (fx, fy), the
// offset multiplied by its own length (a diagonal gives the offset times
// sqrt(2), not the unit vector).
struct NeighbourOffset {
  int dx;
  int dy;
  float fx;
  float fy;
};

// Index k is the direction 45 * k degrees.
extern const NeighbourOffset neighbourOffsets[8];

// sobel_x, sobel_y: 3x3 (or ksize) Sobel to CV_32F with BORDER_REFLECT_101;
// gra_magnitude = cv::magnitude; gra_dir = cv::hal::fastAtan2 in degrees.
// Every output is (re)created at the image's size as CV_32FC1; a caller's
// non-continuous view is filled row by row. OpenCV errors of the Sobel (an
// unsupported image depth, say) pass through.
void computeGradients(const cv::Mat& img, cv::Mat& sobel_x, cv::Mat& sobel_y, cv::Mat& gra_magnitude,
                      cv::Mat& gra_dir, int ksize);

// Appends the edge peaks of the gradient images to *peaks (not cleared).
// - magThreshold < 0 stands for (int)mean(gra_magnitude); the value is then
//   clamped to [20, 100]; a pixel passes when its magnitude is not below it;
// - maxCount > 0 keeps only the maxCount peaks of largest |magnitude| (the
//   whole vector is sorted that far); <= 0 keeps all;
// - mask: optional CV_8UC1 of the image's size, 0 = no peak there;
// - idxMap: when not null, replaced by the CV_32SC1 peak index map of size
//   (rows + 2 border) x (cols + 2 border), -1 except at (border + row,
//   border + col) of each peak's pixel, which holds the peak's index in the
//   output vector (counted from 0, so pass an empty vector with a map). It is
//   not renumbered after maxCount.
// Peaks come out in raster order; the outermost rows and columns never hold
// one. The image is used only for its size. Empty inputs, gradients or a
// mask of another size or type, or a negative border are reported and give
// no peaks.
void extractPeaks(const cv::Mat& img, const cv::Mat& sobel_x, const cv::Mat& sobel_y, const cv::Mat& gra_magnitude,
                  const cv::Mat& gra_dir, std::vector<cv::Vec4f>* peaks, int magThreshold, int maxCount,
                  const cv::Mat* mask, cv::Mat* idxMap, int border);

// Image form: computeGradients with kernel size 3, then the gradient form.
// An empty image is reported and changes nothing.
void extractPeaks(const cv::Mat& img, std::vector<cv::Vec4f>* peaks, int magThreshold, int maxCount,
                  const cv::Mat* mask, cv::Mat* idxMap, int border);

// Indices into neighbourOffsets of the forward neighbour dp (in the gradient
// direction) and of the backward one dn, by 45-degree sector centred on the
// axis directions (upper bounds included); NaN and out-of-range directions
// give (0, 4).
void getNeighbourPair(float direction, int& dp, int& dn);

// Vertex of the parabola through (-1, mB), (0, m), (+1, mF) in steps of the
// forward neighbour, projected onto the unit gradient (sx/m, sy/m) through
// the neighbour's float offset; a flat triple gives the pixel itself.
void refineSubpixel(float m, float mB, float mF, float sx, float sy, float col, float row,
                    const NeighbourOffset& forward, float& subpixel_x, float& subpixel_y, float& subpixel_mag);

// clamp(t, 20, 100).
int clampMagThreshold(int t);

// |a[2]| > |b[2]|.
inline bool greaterAbsMagnitude(const cv::Vec4f& a, const cv::Vec4f& b) {
  return std::abs(a[2]) > std::abs(b[2]);
}

// ---------------------------------------------------------------------------
// Gradient operations outside the extraction

// The image resized by 1/xStep and 1/yStep (nearest neighbour), then 3x3
// Sobel x and y to CV_16S with BORDER_REFLECT_101. When both mask pointers are
// given, *maskOut is *mask resized the same way. Steps must be 1 or even and
// positive; other steps are reported and nothing is computed.
void downsampledSobel(const cv::Mat& img, cv::Mat& sobelX, cv::Mat& sobelY, int xStep, int yStep,
                      const cv::Mat* mask, cv::Mat* maskOut);

// 3x3 Sobel x, y (CV_16S) and magnitude (CV_32F) over the window of rows
// py - half_m .. py + half_m and columns px - half_n .. px + half_n of an
// 8-bit single-channel image, clipped to [1, cols - 2] x [1, rows - 2]. The
// outputs are created at the clipped window's size (empty when nothing is
// left); the window's pixels are written in row-major order.
void windowSobel(const cv::Mat& img, cv::Mat& sobelX, cv::Mat& sobelY, cv::Mat& magnitude, int px, int py,
                 int half_m, int half_n);
