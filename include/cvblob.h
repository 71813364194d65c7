// Clean-up of foreground masks by their connected blobs: outlines kept by
// area, size, roundness and elongation, blobs redrawn or re-masked from the
// kept outlines, the mask pixels inside one outline and the intensity
// centroid of an image.
//
// Outlines are traced by cv::findContours (RETR_LIST: holes included,
// CHAIN_APPROX_NONE) on a private copy of the mask; OpenCV's errors for a
// mask it cannot trace pass through.
#pragma once

#include "mrcore.h"

#include <vector>

// Keeps, in order, the contours whose unoriented area is strictly above
// minArea. Returns the index of the largest contour (the first of equal
// areas) among all contours as passed in, kept or not; -1 for an empty list.
int filterContoursByArea(std::vector<std::vector<cv::Point>>& contours, double minArea);

// Redraws the CV_8UC1 mask from the outlines whose area exceeds minArea
// (filled with 255 into a new buffer): smaller blobs vanish, holes are
// filled.
void removeSmallBlobs(cv::Mat& mask, double minArea);

// Appends to kept the contours (of 5 points or more) that pass three tests:
// - size: a >= minArea or the larger side of the cv::minAreaRect >= minLength,
//   where a is the truncated contour area for an empty mask, else the count
//   of the mask's non-zero pixels inside the outline;
// - roundness: circleFillRatio <= maxFillRatio;
// - elongation: aspectRatio of the rectangle's sides (rounded to integers,
//   ties to even) >= minElongation.
// When largest is given and a contour passed, *largest becomes the passing
// contour of the largest a (the first on ties).
void filterContours(const std::vector<std::vector<cv::Point>>& contours, const cv::Mat& mask,
                    std::vector<std::vector<cv::Point>>& kept, int minArea, double minLength, double minElongation,
                    double maxFillRatio, std::vector<cv::Point>* largest);

// filterContours over the blobs of the CV_8UC1 img (a its foreground pixel
// count), then img's pixels outside every kept outline become 0, written into
// the pixels img shares with the caller. Pixels inside kept outlines keep
// their values, holes included.
void filterBlobs(cv::Mat img, int minArea, double minLength, double minElongation, double maxFillRatio,
                 std::vector<cv::Point>* largest);

// The 8-bit mask's pixels inside the filled contour, in the frame of the
// contour's bounding rectangle (stored in *rect when given); 0 outside it.
// OpenCV raises its range error for a rectangle reaching outside the mask.
cv::Mat maskInsideContour(const cv::Mat& mask, const std::vector<cv::Point>& contour, cv::Rect* rect);

// Value-weighted mean position of the non-zero pixels of a CV_8UC1 image;
// (NaN, NaN) when there is none.
cv::Point2f intensityCentroid(const cv::Mat& img);
