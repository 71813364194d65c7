/*
 * Checks getAutoThresValue against the threshold that cv::threshold itself returns for the Otsu
 * and triangle methods. Generated images of several histogram shapes are compared both whole and
 * as views, and images with one or two grey levels also against fixed numbers. The last test
 * covers refused input, where the answer must be 128 and a ReportCapture must hold the matching
 * message. Each capture is created before the calls it observes.
 */
#include <gtest/gtest.h>

#include <optional>

#include <opencv2/imgproc.hpp>

#include "autothreshold.h"
#include "reportcapture.h"

namespace {

// With an Otsu or triangle flag OpenCV works out the threshold itself and ignores the 0 passed in;
// the thresholded image is not needed.
double opencvThreshold(const cv::Mat& img, int type) {
  cv::Mat out;
  return cv::threshold(img, out, 0, 255, cv::THRESH_BINARY | type);
}

// Grey images of several histogram shapes, from a fixed generator.
std::vector<std::pair<std::string, cv::Mat>> sampleImages() {
  // All images draw from this one generator in turn, so adding or moving a fill changes every
  // image filled after it.
  cv::RNG rng(20261214);
  std::vector<std::pair<std::string, cv::Mat>> out;
  const cv::Size size(157, 93);  // odd width: exercises the row tail

  cv::Mat uni(size, CV_8UC1);
  rng.fill(uni, cv::RNG::NORMAL, 120, 25);
  out.emplace_back("unimodal", uni);

  cv::Mat bi(size, CV_8UC1), a(size, CV_8UC1), b(size, CV_8UC1), sel(size, CV_8UC1);
  rng.fill(a, cv::RNG::NORMAL, 60, 15);
  rng.fill(b, cv::RNG::NORMAL, 190, 20);
  // The upper bound is exclusive, so sel holds 0, 1 or 2 and each value selects about a third of
  // the pixels. The dark and bright images reuse it to mix in their tails.
  rng.fill(sel, cv::RNG::UNIFORM, 0, 3);
  a.copyTo(bi);
  b.copyTo(bi, sel == 0);
  out.emplace_back("bimodal", bi);

  cv::Mat dark(size, CV_8UC1);  // peak near 0, long tail to the bright side
  rng.fill(dark, cv::RNG::NORMAL, 8, 6);
  cv::Mat tail(size, CV_8UC1);
  rng.fill(tail, cv::RNG::UNIFORM, 0, 256);
  tail.copyTo(dark, sel == 0);
  out.emplace_back("dark", dark);

  cv::Mat bright(size, CV_8UC1);  // peak near 255, tail towards 0
  rng.fill(bright, cv::RNG::NORMAL, 245, 6);
  tail.copyTo(bright, sel == 1);
  out.emplace_back("bright", bright);

  cv::Mat flat(size, CV_8UC1);
  rng.fill(flat, cv::RNG::UNIFORM, 0, 256);
  out.emplace_back("uniform", flat);
  return out;
}

}  // namespace

TEST(AutoThreshold, MatchesOpenCvOnContinuousImagesAndViews) {
  for (const auto& [name, img] : sampleImages()) {
    // The view is narrower than its parent, so its rows are separated by gaps and a reader that
    // ignores the row step would count foreign pixels.
    const cv::Mat view = img(cv::Rect(3, 5, 101, 71));
    ASSERT_FALSE(view.isContinuous());
    for (const cv::Mat& m : {img, view}) {
      for (int type : {cv::THRESH_OTSU, cv::THRESH_TRIANGLE}) {
        SCOPED_TRACE(name + (m.isContinuous() ? " whole" : " view") + " type " +
                     std::to_string(type));
        // Exact equality is intended, without a tolerance.
        EXPECT_EQ(getAutoThresValue(m, type), opencvThreshold(m, type));
      }
    }
  }
}

TEST(AutoThreshold, DegenerateHistograms) {
  struct Case {
    const char* name;
    cv::Mat img;
    double otsu;
    // Left empty where no fixed number is given; the comparison with OpenCV further down still
    // covers that case.
    std::optional<double> triangle;
  };
  cv::Mat halves(10, 20, CV_8UC1, cv::Scalar(50));
  // Every cut from 50 to 199 separates the two levels equally well; the expected Otsu value is the
  // lowest of them.
  halves.colRange(10, 20).setTo(200);
  const Case cases[] = {
      {"all 100", cv::Mat(7, 9, CV_8UC1, cv::Scalar(100)), 0, 99},
      {"all 0", cv::Mat(7, 9, CV_8UC1, cv::Scalar(0)), 0, 1},
      {"all 1", cv::Mat(7, 9, CV_8UC1, cv::Scalar(1)), 0, -1},
      {"all 255", cv::Mat(7, 9, CV_8UC1, cv::Scalar(255)), 0, 254},
      {"halves 50/200", halves, 50, std::nullopt},
      {"empty", cv::Mat(), 0, 2},
  };
  ReportCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getAutoThresValue(c.img, cv::THRESH_OTSU), c.otsu);
    if (c.triangle) {
      EXPECT_EQ(getAutoThresValue(c.img, cv::THRESH_TRIANGLE), *c.triangle);
    }
    // The empty image is checked only against the numbers in the table, not against OpenCV.
    if (!c.img.empty()) {
      EXPECT_EQ(getAutoThresValue(c.img, cv::THRESH_OTSU), opencvThreshold(c.img, cv::THRESH_OTSU));
      EXPECT_EQ(getAutoThresValue(c.img, cv::THRESH_TRIANGLE),
                opencvThreshold(c.img, cv::THRESH_TRIANGLE));
    }
  }
  // None of these inputs may be reported, not even the empty image.
  EXPECT_TRUE(cap.empty());
}

TEST(AutoThreshold, RefusesUnknownTypesAndNonGreyImages) {
  const cv::Mat grey(8, 8, CV_8UC1, cv::Scalar(10));
  {
    ReportCapture cap;
    EXPECT_EQ(getAutoThresValue(grey, 0), 128);
    // The two methods exclude each other, so both flags together count as an unknown type.
    EXPECT_EQ(getAutoThresValue(grey, cv::THRESH_OTSU | cv::THRESH_TRIANGLE), 128);
    EXPECT_TRUE(cap.contains("getAutoThresValue: unexpected threshold type"));
  }
  // Other layouts would be counted as grey bytes and give a wrong value.
  for (int type : {CV_8UC3, CV_16UC1, CV_8SC1, CV_32FC1}) {
    // A fresh capture per type, so that a message from an earlier round cannot satisfy the check.
    ReportCapture cap;
    const cv::Mat img(8, 8, type, cv::Scalar::all(10));
    EXPECT_EQ(getAutoThresValue(img, cv::THRESH_OTSU), 128) << type;
    EXPECT_EQ(getAutoThresValue(img, cv::THRESH_TRIANGLE), 128) << type;
    EXPECT_TRUE(cap.contains("CV_8UC1")) << type;
  }
  // An n-dimensional 8-bit matrix has rows and columns of -1: not an image.
  const int sizes[] = {3, 4, 5};
  const cv::Mat cube(3, sizes, CV_8UC1, cv::Scalar(10));
  const cv::Range ranges[] = {cv::Range(0, 2), cv::Range(0, 2), cv::Range(0, 3)};
  // Takes the whole cube and a part of it, so the refusal is tested with and without gaps in the
  // data.
  for (const cv::Mat& m : {cube, cube(ranges)}) {
    ReportCapture cap;
    EXPECT_EQ(getAutoThresValue(m, cv::THRESH_OTSU), 128);
    EXPECT_EQ(getAutoThresValue(m, cv::THRESH_TRIANGLE), 128);
    EXPECT_TRUE(cap.contains("img.dims <= 2"));
  }
}
