// Keypoint orientation by the intensity centroid of a circular patch, the
// patch's row half-width table, and suppression of weaker neighbours.
#pragma once

#include "mrcore.h"

#include <vector>

#include <opencv2/core/types.hpp>

// Direction in degrees [0, 360) (cv::fastAtan2, y down) from the patch centre
// to the intensity centroid of the circular patch of radius halfK around pt,
// rounded to the nearest pixel. umax[v] is the half-width of the rows v above
// and below the centre (circularPatchExtents). img is CV_8UC1 or CV_32FC1;
// another type prints "image type <type> is not supported" to standard output
// and gives FLT_MAX. A negative halfK, a umax with at most halfK entries, a
// non-finite pt or a patch reaching outside the image is reported and gives
// FLT_MAX. 8-bit moments are summed in 64-bit integers, float ones in float.
float intensityCentroidAngle(const cv::Mat& img, int halfK, cv::Point2f pt, const std::vector<int>& umax);

// Sets every keypoint's angle to intensityCentroidAngle at its position; an
// unsupported image type is printed once per keypoint.
void computeKeypointAngles(const cv::Mat& img, std::vector<cv::KeyPoint>& keypoints, int halfK,
                           const std::vector<int>& umax);

// One forward pass: keypoint i is dropped when a later keypoint lies strictly
// closer than radius with a strictly larger response. Survivors keep their order.
void suppressWeakerNeighbours(std::vector<cv::KeyPoint>& keypoints, float radius);

// Row half-widths of the digital disc of the given radius (ORB's table):
// radius + 2 entries, entries 0..radius filled, symmetric by rows and columns.
// A negative radius is reported and leaves the table empty.
void circularPatchExtents(std::vector<int>& extents, int radius);

// Sets every keypoint's angle from img with a patch radius of patchSize / 2.
// A negative radius is reported and leaves the keypoints unchanged; a patch
// wider than the image gives every keypoint FLT_MAX.
void orientKeypoints(std::vector<cv::KeyPoint>& keypoints, const cv::Mat& img, int patchSize);

// A forward pass, the list reversed, and a pass again over the survivors: the
// result comes out in reversed order.
void suppressKeypointsBothWays(std::vector<cv::KeyPoint>& keypoints, float radius);
