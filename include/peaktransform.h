// Similarity transform of edge peaks (x, y, magnitude, direction in degrees):
// rotation by an angle and scaling about a centre, then translation of the
// centre to a target point, with the angle added to every direction.
// x' = (M00 x + M01 y) + M02, y' = (M10 x + M11 y) + M12 in single precision,
// M = GeomUtils::getRotationAffine(centre, angle, scale, tx, ty); a positive
// angle turns +x towards +y. Directions are not wrapped.
#pragma once

#include "mrcore.h"

#include "simdquad.h"

#include <vector>

using PeakVector = std::vector<cv::Vec4f>;

// Appends the transformed peaks of [first, last) to *transed (reserving room
// first). An empty range leaves the output untouched. A non-empty output is
// reported ("transed.empty()") and the peaks are appended after its content.
void peakSetTransform(PeakVector::const_iterator first, PeakVector::const_iterator last,
                      PeakVector* transed, const cv::Point2f& centre, float tx, float ty,
                      float angle, float scale);

// The whole vector.
void peakSetTransform(const PeakVector& peaks, PeakVector* transed, const cv::Point2f& centre,
                      float tx, float ty, float angle, float scale);

// Four peaks per element. An input without storage leaves the output
// untouched. Otherwise the output is reallocated with the input's element
// count (a non-empty output is reported first and its content discarded).
// The CompiQuad form writes x, y, direction and a zero fourth lane vector.
void peakQuadTransform(const AlignedBuffer<PeakQuad>& quads, AlignedBuffer<PeakQuad>* transed,
                       const cv::Point2f& centre, float tx, float ty, float angle, float scale);
void peakQuadTransform(const AlignedBuffer<PeakQuad>& quads, AlignedBuffer<CompiQuad>* transed,
                       const cv::Point2f& centre, float tx, float ty, float angle, float scale);
