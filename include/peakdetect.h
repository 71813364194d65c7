// Detection entries of the edge-peak matcher: the whole search from a grey
// image and a trained descriptor to poses and scores.
//
// A pose is (x, y, angle in degrees, scale) with x and y in pixels of the
// input image; a score is a percentage of the template's total weight.
#pragma once

#include "mrcore.h"

#include "peakpattern.h"
#include "peaksearch.h"

#include <vector>

// Runs the search and returns the number of poses found (at most maxCount).
//  img      8-bit single-channel grey image.
//  desc     trained descriptor; its working sets and compiled-set caches are
//           created and reused here (not safe for two searches at once);
//           a search's result does not depend on the searches before it.
//  poses    resized to the count and overwritten; may be null. When null and
//           pack.strictScore is off, the final refinement does not run.
//  scores   appended to, one per pose (earlier contents stay); may be null.
//  candMap  one row of CV_32FC3 (x, y, score) fine candidates in input
//           pixels, closed by (0, 0, FLT_MAX) and (cols, rows, FLT_MAX);
//           may be null.
//  pack     search parameters; its coarse steps are lowered to the
//           descriptor's largest steps (and at least 1) and stay so.
//  maxCount the most poses wanted; below 1 gives 0.
//  mask     8-bit, 255 where the template centre may lie, the size of img;
//           null or empty for none.
// Empty images, descriptors without peaks or without their full-resolution
// descriptor, and masks of another size give 0 with the outputs untouched.
int detectPeakPatterns(const cv::Mat& img, PeakPatternDescriptor& desc, std::vector<cv::Vec4f>* poses,
                       std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack,
                       int maxCount, const cv::Mat* mask = nullptr);

// The same through the descriptor's shared pointer; a null pointer gives 0.
int detectPeakPatterns(const cv::Mat& img, const PeakPatternDescriptorPtr& desc, std::vector<cv::Vec4f>* poses,
                       std::vector<float>* scores, cv::Mat* candMap, PeakPatternParamPack& pack,
                       int maxCount, const cv::Mat* mask = nullptr);

// The best pose: its score, with `pose` set; 0 with `pose` untouched when
// nothing is found. The final refinement always runs.
float detectPeakPattern(const cv::Mat& img, PeakPatternDescriptor& desc, cv::Vec4f& pose, cv::Mat* candMap,
                        PeakPatternParamPack& pack, const cv::Mat* mask = nullptr);
