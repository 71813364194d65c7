/*
 * Checks cropRoi, which returns a region of an image even when the region reaches past its edges.
 * A region fully inside comes back as a view of the same pixels; otherwise the result is a
 * separate image with zeros where the region leaves the source. The main test compares many
 * regions and pixel types with a crop from a zero-padded copy, and the others cover ownership,
 * regions that miss the image, and degenerate input. Source pixels are drawn from 1 upwards, so a
 * zero can only come from padding or a deliberate write.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cvutils.h"
#include "reportcapture.h"

namespace {

cv::Mat randomImage(int rows, int cols, int type, uint64 seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 1, 200);  // no zeros, so padding is visible
  return m;
}

// Size and type are compared first because absdiff needs matching inputs. countNonZero takes a
// single channel, so reshape(1) spreads the channels out as further columns.
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

// For a view, datastart and dataend span the whole parent buffer, so a pointer anywhere in that
// allocation counts as shared, not only one inside the visible part.
bool viewsInto(const cv::Mat& view, const cv::Mat& img) {
  return view.data >= img.datastart && view.data < img.dataend;
}

TEST(CropRoi, MatchesZeroBorderPaddingOnEveryEdge) {
  // Must exceed the farthest reach of the regions below, 35 pixels to the left and above, so that
  // each shifted region still fits in the padded reference.
  const int border = 40;
  const std::vector<cv::Rect> rois = {
      {-3, -4, 10, 10},   {25, 30, 20, 15},  {-10, 5, 12, 8},     {5, -10, 8, 12},   {28, 5, 10, 8},
      {5, 33, 8, 10},     {-5, -5, 40, 45},  {30, 35, 10, 10},    {-20, -20, 20, 20}, {30, 10, 5, 5},
      {10, 35, 5, 5},     {-1, 2, 1, 3},     {-35, -35, 10, 10},  {32, 37, 4, 3},     {3, 3, 1, 1}};
  const int types[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1, CV_32FC3, CV_64FC4};
  for (int type : types) {
    // A view as input too: its stride differs from its width.
    const cv::Mat whole = randomImage(50, 60, type, static_cast<uint64>(type) + 1);
    const cv::Mat inputs[] = {randomImage(35, 30, type, static_cast<uint64>(type) + 11), whole(cv::Rect(7, 9, 30, 35))};
    for (const cv::Mat& img : inputs) {
      cv::Mat padded;
      // BORDER_ISOLATED matters for the second input: without it OpenCV would fill the border of a
      // view with the parent's pixels around it instead of zeros.
      cv::copyMakeBorder(img, padded, border, border, border, border, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                         cv::Scalar::all(0));
      for (const cv::Rect& roi : rois) {
        ReportCapture cap;
        cv::Mat out = cropRoi(img, roi);
        // The padded image puts source pixel (0, 0) at (40, 40), so a region starting at (-3, -4)
        // is read from (37, 36).
        const cv::Mat ref = padded(roi + cv::Point(border, border));
        EXPECT_TRUE(sameMat(out, ref)) << "type " << type << " roi " << roi;
        EXPECT_TRUE(cap.empty());
        // Clipping leaves the region unchanged exactly when it lies wholly within the image; only
        // then is shared storage expected.
        const bool inside = (roi & cv::Rect(0, 0, img.cols, img.rows)) == roi;
        EXPECT_EQ(viewsInto(out, img), inside) << "type " << type << " roi " << roi;
      }
    }
  }
}

TEST(CropRoi, InsideIsAViewThatWritesThrough) {
  cv::Mat img = randomImage(100, 100, CV_8UC1, 5);
  cv::Mat view = cropRoi(img, cv::Rect(10, 20, 30, 40));
  ASSERT_EQ(view.size(), cv::Size(30, 40));
  EXPECT_TRUE(viewsInto(view, img));
  view.at<uchar>(0, 0) = 0;
  // The region starts at x = 10, y = 20, while at() takes the row first, hence (20, 10). No source
  // pixel is 0 beforehand, so the zero proves the write went through.
  EXPECT_EQ(img.at<uchar>(20, 10), 0);

  cv::Mat whole = cropRoi(img, cv::Rect(0, 0, 100, 100));
  EXPECT_EQ(whole.data, img.data);
  EXPECT_EQ(whole.size(), img.size());

  // A padded result owns its pixels: writing leaves the input alone.
  cv::Mat padded = cropRoi(img, cv::Rect(-3, -4, 10, 10));
  ASSERT_EQ(padded.size(), cv::Size(10, 10));
  EXPECT_FALSE(viewsInto(padded, img));
  // A region starting at (-3, -4) has 4 rows and 3 columns of padding, so image pixel (0, 0) lands
  // at row 4, column 3.
  EXPECT_EQ(cv::countNonZero(padded(cv::Rect(0, 0, 10, 4))), 0);
  EXPECT_EQ(cv::countNonZero(padded(cv::Rect(0, 0, 3, 10))), 0);
  EXPECT_EQ(padded.at<uchar>(4, 3), img.at<uchar>(0, 0));
  padded.setTo(77);
  EXPECT_NE(img.at<uchar>(0, 0), 77);
}

TEST(CropRoi, RegionsThatMissTheImageAreAllZero) {
  const cv::Mat img = randomImage(20, 30, CV_8UC3, 9);
  const cv::Rect misses[] = {
      {30, 0, 5, 5},       // touching the right edge
      {0, 20, 5, 5},       // touching the bottom edge
      {-5, 0, 5, 5},       // touching the left edge
      {100, 100, 7, 6},    // beyond a gap
      {-50, 3, 10, 4},     // beyond a gap on the left
      {5, -1000, 4, 4},    // beyond a gap above
      {INT_MAX - 10, INT_MAX - 10, 5, 5},
      {INT_MIN + 5, INT_MIN + 5, 5, 5},
  };
  for (const cv::Rect& roi : misses) {
    ReportCapture cap;
    cv::Mat out;
    ASSERT_NO_THROW(out = cropRoi(img, roi)) << roi;
    // A region with no overlap still gives a full-size image of the source type, so callers need
    // no special case for a miss. The entries near the int limits also require clipping that does
    // not overflow.
    EXPECT_EQ(out.size(), roi.size()) << roi;
    EXPECT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0) << roi;
    EXPECT_TRUE(cap.empty());
  }
}

TEST(CropRoi, DegenerateRegionsAndImages) {
  const cv::Mat img = randomImage(20, 30, CV_8UC1, 2);
  EXPECT_TRUE(cropRoi(img, cv::Rect(5, 5, 0, 4)).empty());
  EXPECT_TRUE(cropRoi(img, cv::Rect(5, 5, 4, 0)).empty());

  // An empty input gives a zero image of the region's size, 8-bit one channel.
  cv::Mat fromEmpty = cropRoi(emptyMat, cv::Rect(0, 0, 6, 4));
  ASSERT_EQ(fromEmpty.size(), cv::Size(6, 4));
  EXPECT_EQ(fromEmpty.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(fromEmpty), 0);

  // Negative sides are refused with a report and an empty result, whereas a plain zero side above
  // simply yields an empty one.
  const cv::Rect negative[] = {{2, 2, -1, 5}, {2, 2, 5, -3}, {-10, -10, -5, -5}};
  for (const cv::Rect& roi : negative) {
    ReportCapture cap;
    cv::Mat out;
    ASSERT_NO_THROW(out = cropRoi(img, roi)) << roi;
    EXPECT_TRUE(out.empty()) << roi;
    EXPECT_TRUE(cap.contains("roi.width >= 0 && roi.height >= 0"));
  }

  // A Mat with more than two dimensions has rows and cols of -1, so it has no plane to crop from
  // and must be refused.
  const int sizes[] = {4, 5, 6};
  cv::Mat cube(3, sizes, CV_8U, cv::Scalar(1));
  ReportCapture cap;
  EXPECT_TRUE(cropRoi(cube, cv::Rect(0, 0, 2, 2)).empty());
  EXPECT_FALSE(cap.empty());
}

}  // namespace
