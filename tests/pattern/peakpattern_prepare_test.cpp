// Search image preparation and working maps, against the plain OpenCV calls
// they are defined by.
#include "peakpattern_optdata.h"

#include "peakpattern.h"
#include "peakpattern_final.h"
#include "peaksearch.h"
#include "reportcapture.h"
#include "simdquad.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

cv::Mat randomImage(cv::Size size, unsigned seed) {
  cv::Mat img(size, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(3, 3), 0);  // some structure, still busy
  return img;
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return std::numeric_limits<double>::infinity();
  return cv::norm(a, b, cv::NORM_INF);
}

cv::Mat blur(const cv::Mat& m, int half) {
  cv::Mat out;
  cv::GaussianBlur(m, out, cv::Size(2 * half + 1, 2 * half + 1), 0, 0, cv::BORDER_REFLECT_101);
  return out;
}

TEST(PrepareImage, ScaleOneWithoutSmoothingSharesTheSource) {
  const cv::Mat src = randomImage(cv::Size(40, 30), 1);
  cv::Mat scaled, smoothed;
  cv::Point2f offset(0.25f, 0.5f);
  prepareImage(src, 1.0, 0, scaled, smoothed, true, &offset);
  EXPECT_EQ(scaled.data, src.data);
  EXPECT_EQ(smoothed.data, src.data);
  EXPECT_EQ(offset, cv::Point2f(0.25f, 0.5f));
}

TEST(PrepareImage, ViewInsideParentIsSmoothedWithParentPixels) {
  const cv::Mat parent = randomImage(cv::Size(60, 50), 2);
  const cv::Rect r(10, 10, 40, 30);
  const cv::Mat view = parent(r);
  cv::Mat scaled, smoothed;
  cv::Point2f offset(0, 0);
  prepareImage(view, 1.0, 2, scaled, smoothed, true, &offset);
  ASSERT_EQ(scaled.size(), view.size());
  ASSERT_EQ(smoothed.size(), view.size());
  EXPECT_EQ(scaled.data, view.data);
  // 8-bit Gaussian smoothing is fixed-point: one grey level of rounding.
  EXPECT_LE(maxDiff(smoothed, blur(parent, 2)(r)), 1.0);
  // The isolated view differs at its border: the parent's pixels were seen.
  EXPECT_GT(maxDiff(smoothed, blur(view.clone(), 2)), 4.0);
  EXPECT_EQ(offset, cv::Point2f(0, 0));
}

struct ScaledCase {
  cv::Size parent;
  cv::Rect view;
  int top, left, bottom, right;  // margins the preparation takes
  float offsetY;
};

TEST(PrepareImage, ScaledViewTakesParentMarginsAndSubPixelOffset) {
  // Scale 0.5, smoothHalf 3: m = ceil(4 / 0.5) = 8.
  const ScaledCase cases[] = {
      {cv::Size(280, 162), cv::Rect(100, 2, 80, 60), 2, 8, 8, 8, 0.f},    // 2 px below the top
      {cv::Size(280, 163), cv::Rect(100, 3, 80, 60), 3, 8, 8, 8, 0.5f},   // odd top margin
      {cv::Size(140, 90), cv::Rect(100, 60, 40, 30), 8, 8, 0, 0, 0.f},    // touches right and bottom
  };
  for (const ScaledCase& c : cases) {
    SCOPED_TRACE(c.view);
    const cv::Mat parent = randomImage(c.parent, 3);
    const cv::Mat view = parent(c.view);
    cv::Mat scaled, smoothed;
    cv::Point2f offset(0, 0);
    prepareImage(view, 0.5, 3, scaled, smoothed, true, &offset);

    const cv::Rect widened(c.view.x - c.left, c.view.y - c.top, c.view.width + c.left + c.right,
                           c.view.height + c.top + c.bottom);
    cv::Mat rs;
    cv::resize(parent(widened), rs, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const cv::Mat sm = blur(rs, 3);
    const double x0 = c.left * 0.5, y0 = c.top * 0.5;
    const cv::Rect crop(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                        static_cast<int>(std::ceil(x0 + c.view.width * 0.5)) - static_cast<int>(std::floor(x0)),
                        static_cast<int>(std::ceil(y0 + c.view.height * 0.5)) - static_cast<int>(std::floor(y0)));
    EXPECT_EQ(maxDiff(scaled, rs(crop & cv::Rect(0, 0, rs.cols, rs.rows))), 0.0);
    EXPECT_EQ(maxDiff(smoothed, sm(crop & cv::Rect(0, 0, sm.cols, sm.rows))), 0.0);
    EXPECT_GE(offset.x, 0.f);
    EXPECT_LT(offset.x, 1.f);
    EXPECT_FLOAT_EQ(offset.y, c.offsetY);
    if (c.right == 0) {
      EXPECT_EQ(crop.x + crop.width, rs.cols);
    }
    if (c.bottom == 0) {
      EXPECT_EQ(crop.y + crop.height, rs.rows);
    }
  }
}

TEST(PrepareImage, WithoutParentScalesTheOffset) {
  const cv::Mat src = randomImage(cv::Size(64, 48), 4);
  cv::Mat scaled, smoothed;
  cv::Point2f offset(3.f, 5.f);
  prepareImage(src, 0.25, 1, scaled, smoothed, false, &offset);
  cv::Mat rs;
  cv::resize(src, rs, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
  EXPECT_EQ(maxDiff(scaled, rs), 0.0);
  EXPECT_EQ(maxDiff(smoothed, blur(rs, 1)), 0.0);
  EXPECT_EQ(offset, cv::Point2f(0.75f, 1.25f));
}

TEST(PrepareImage, NeverWritesIntoTheSource) {
  // A first call shares the source; later calls must not smooth or scale
  // into the shared buffer.
  const cv::Mat src = randomImage(cv::Size(32, 24), 5);
  const cv::Mat before = src.clone();
  cv::Mat scaled, smoothed;
  prepareImage(src, 1.0, 0, scaled, smoothed, false, nullptr);
  prepareImage(src, 1.0, 2, scaled, smoothed, false, nullptr);
  EXPECT_EQ(maxDiff(src, before), 0.0);
  EXPECT_EQ(maxDiff(smoothed, blur(src, 2)), 0.0);
  prepareImage(src, 0.5, 0, scaled, smoothed, false, nullptr);
  EXPECT_EQ(maxDiff(src, before), 0.0);
}

TEST(PrepareImage, NothingToScaleGivesEmptyOutputs) {
  const cv::Mat tiny = randomImage(cv::Size(3, 3), 6);
  for (double s : {0.1, 0.0, -1.0, std::nan("")}) {
    ReportCapture reports;
    cv::Mat scaled = tiny.clone(), smoothed = tiny.clone();
    prepareImage(tiny, s, 2, scaled, smoothed, true, nullptr);
    EXPECT_TRUE(scaled.empty());
    EXPECT_TRUE(smoothed.empty());
    EXPECT_FALSE(reports.empty());
  }
}

// The area downscale gives cv::resize's bytes: factors with and without a
// whole-number inverse, odd sizes, views with a row step of their parent,
// sizes whose last cell is cut short, a factor leaving the size unchanged,
// and the types OpenCV handles alone.
TEST(ResizeAreaBy, GivesTheBytesOfCvResize) {
  cv::RNG rng(20261216);
  struct Case {
    cv::Size size;
    double s;
  };
  std::vector<Case> cases = {{{800, 600}, 0.25624999999999998}, {{800, 600}, 0.28860960144927533},
                             {{800, 600}, 0.5},                 {{800, 600}, 0.25},
                             {{801, 599}, 1.0 / 3},             {{17, 33}, 0.7},
                             {{5, 3}, 0.999},                   {{2, 2}, 0.75},
                             {{1, 40}, 0.3},                    {{300, 7}, 0.999999}};
  for (int k = 0; k < 150; ++k)
    cases.push_back({{rng.uniform(1, 260), rng.uniform(1, 260)}, rng.uniform(0.02, 1.0)});
  for (const Case& c : cases) {
    cv::Mat parent(c.size.height + 6, c.size.width + 9, CV_8UC1);
    rng.fill(parent, cv::RNG::UNIFORM, 0, 256);
    for (const cv::Mat& img : {randomImage(c.size, static_cast<unsigned>(c.size.area())),
                               parent(cv::Rect(cv::Point(4, 3), c.size))}) {
      const cv::Size out(cvRound(img.cols * c.s), cvRound(img.rows * c.s));
      if (out.width < 1 || out.height < 1) continue;
      cv::Mat want, got;
      cv::resize(img, want, cv::Size(), c.s, c.s, cv::INTER_AREA);
      resizeAreaBy(img, got, c.s);
      ASSERT_EQ(maxDiff(want, got), 0) << c.size << " by " << c.s;
    }
  }
  cv::Mat colour(90, 70, CV_8UC3), wide(90, 70, CV_32F);
  rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
  rng.fill(wide, cv::RNG::UNIFORM, 0, 1);
  for (const cv::Mat& img : {colour, wide}) {
    cv::Mat want, got;
    cv::resize(img, want, cv::Size(), 0.3, 0.3, cv::INTER_AREA);
    resizeAreaBy(img, got, 0.3);
    EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0);
  }
}

// The one-pass Sobel pair gives cv::Sobel's maps byte for byte: whole
// images and views placed anywhere in a parent (its pixels around the view
// take part, its edges reflect), sizes down to a pixel, the extreme
// derivatives of a 0/255 pattern, and outputs that are views kept from a
// larger map.
TEST(Sobel5Pair, GivesTheMapsOfCvSobel) {
  cv::RNG rng(20261217);
  struct Case {
    cv::Size parent;
    cv::Rect view;
  };
  std::vector<Case> cases = {{{64, 48}, {0, 0, 64, 48}},   {{64, 48}, {1, 1, 62, 46}},  {{64, 48}, {2, 3, 9, 7}},
                             {{64, 48}, {0, 40, 64, 8}},   {{64, 48}, {57, 0, 7, 48}}, {{17, 9}, {3, 2, 1, 1}},
                             {{5, 5}, {0, 0, 5, 5}},       {{4, 30}, {0, 0, 4, 30}},   {{30, 3}, {0, 0, 30, 3}},
                             {{1, 1}, {0, 0, 1, 1}},       {{40, 40}, {1, 38, 38, 2}}, {{301, 207}, {8, 5, 283, 199}}};
  for (int k = 0; k < 120; ++k) {
    const cv::Size p(rng.uniform(1, 120), rng.uniform(1, 120));
    const int x = rng.uniform(0, p.width), y = rng.uniform(0, p.height);
    cases.push_back({p, {x, y, rng.uniform(1, p.width - x + 1), rng.uniform(1, p.height - y + 1)}});
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    cv::Mat parent(cases[c].parent, CV_8UC1);
    if (c % 3 == 0) {
      for (int y = 0; y < parent.rows; ++y)
        for (int x = 0; x < parent.cols; ++x) parent.at<uchar>(y, x) = ((x / 2 + y / 2) % 2) ? 255 : 0;
    } else {
      rng.fill(parent, cv::RNG::UNIFORM, 0, 256);
    }
    const cv::Mat img = parent(cases[c].view);
    cv::Mat wantX, wantY;
    cv::Sobel(img, wantX, CV_16S, 1, 0, 5, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(img, wantY, CV_16S, 0, 1, 5, 1, 0, cv::BORDER_REFLECT_101);
    cv::Mat gotX, gotY;
    if (c % 2) {
      cv::Mat bufX(img.rows + 3, img.cols + 5, CV_16S, cv::Scalar(7)), bufY = bufX.clone();
      gotX = bufX(cv::Rect(2, 1, img.cols, img.rows));
      gotY = bufY(cv::Rect(2, 1, img.cols, img.rows));
    }
    sobel5Pair(img, gotX, gotY);
    ASSERT_EQ(maxDiff(wantX, gotX), 0) << cases[c].parent << " view " << cases[c].view;
    ASSERT_EQ(maxDiff(wantY, gotY), 0) << cases[c].parent << " view " << cases[c].view;
  }
}

TEST(FitMat, ReusesTheParentBufferWhenLargeEnough) {
  cv::Mat buffer(100, 100, CV_8U);
  cv::Mat m = buffer(cv::Rect(30, 40, 20, 10));
  OptData::fitMat(m, 50, 40, CV_8U);
  EXPECT_EQ(m.cols, 50);
  EXPECT_EQ(m.rows, 40);
  EXPECT_EQ(m.data, buffer.data);  // moved to the top-left, no allocation
  OptData::fitMat(m, 120, 40, CV_8U);
  EXPECT_EQ(m.size(), cv::Size(120, 40));
  EXPECT_NE(m.datastart, buffer.datastart);
  const uchar* p = m.data;
  OptData::fitMat(m, 120, 40, CV_8U);
  EXPECT_EQ(m.data, p);
  OptData::fitMat(m, 10, 10, CV_64F);  // another type: a new buffer
  EXPECT_EQ(m.type(), CV_64F);
  EXPECT_EQ(m.size(), cv::Size(10, 10));
}

// ---------------------------------------------------------------------------

struct SearchFixture : ::testing::Test {
  PeakPatternDescriptor desc;
  PeakPatternParamPack pack;
  void SetUp() override {
    desc.sLevel = 1.0;
    desc.gLevel = 1;
    desc.w = 20;
    desc.h = 14;  // box mean 7 x 7
    desc.noiseThreshold = 100;
    desc.coarseSkipMagKSize = 3;
    desc.coarseSkipMagBound = FloatRange(150.f, 900.f);
    desc.coarseSkipNbMagLowerBound = 300;
    pack.scaleMax = 1.1f;
    pack.coarseStepX = 4;
    pack.coarseStepY = 3;
  }
};

TEST_F(SearchFixture, MapsFollowTheOpenCvCalls) {
  const cv::Mat img = randomImage(cv::Size(101, 50), 7);
  OptData data;
  prepareSearchData(data, img, desc, pack, nullptr);
  const cv::Mat sm = blur(img, 1);
  ASSERT_EQ(maxDiff(data.smoothedImg, sm), 0.0);
  cv::Mat sx, sy;
  cv::Sobel(sm, sx, CV_16S, 1, 0, 5, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(sm, sy, CV_16S, 0, 1, 5, 1, 0, cv::BORDER_REFLECT_101);
  EXPECT_EQ(maxDiff(data.sobel_x, sx), 0.0);
  EXPECT_EQ(maxDiff(data.sobel_y, sy), 0.0);
  cv::Mat fx, fy, mag;
  sx.convertTo(fx, CV_32F);
  sy.convertTo(fy, CV_32F);
  cv::magnitude(fx, fy, mag);
  EXPECT_LE(maxDiff(data.magnitude, mag), 1e-3);  // noise threshold 100: no cut
  cv::Mat box, dil;
  cv::boxFilter(mag, box, -1, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::dilate(mag, dil, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));  // kd = (int)(3 * 1.1f)
  EXPECT_LE(maxDiff(data.nbMag, dil), 1e-3);
  EXPECT_EQ(maxDiff(data.skipMask, box <= 900), 0.0);  // start 150: upper bound only
  EXPECT_EQ(maxDiff(data.nbMagMask, dil > 300), 0.0);
  EXPECT_EQ(data.validRect, cv::Rect(0, 0, 101, 50));
  EXPECT_EQ(data.pDesc, &desc);
  EXPECT_EQ(data.pParams, &pack);
  // Grids: ceil(101 / 4) x ceil(50 / 3), zeroed; the visit map at working size.
  EXPECT_EQ(data.coarseScores.size(), cv::Size(26, 17));
  EXPECT_EQ(data.coarseScores.type(), CV_64F);
  EXPECT_EQ(cv::countNonZero(data.coarseScores), 0);
  EXPECT_EQ(data.coarseIdx.size(), cv::Size(26, 17));
  EXPECT_EQ(data.coarseIdx.type(), CV_8U);
  EXPECT_EQ(data.visitMap.size(), cv::Size(101, 50));
  EXPECT_TRUE(data.mask.empty());
}

// A coarse-skip size far beyond the work area (the largest a stored form of
// a big template may hold) dilates to the map's maximum everywhere, as a
// kernel of twice the area does, without building its 60 000-pixel element.
TEST_F(SearchFixture, DilationWiderThanTheWorkAreaGivesTheMaximum) {
  const cv::Mat img = randomImage(cv::Size(101, 50), 9);
  desc.coarseSkipMagKSize = 60000;
  OptData data;
  const auto t0 = std::chrono::steady_clock::now();
  prepareSearchData(data, img, desc, pack, nullptr);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  double hi = 0;
  cv::minMaxLoc(data.magnitude, nullptr, &hi);
  ASSERT_GT(hi, 0);
  EXPECT_EQ(maxDiff(data.nbMag, cv::Mat(data.magnitude.size(), CV_32F, cv::Scalar(hi))), 0.0);
  EXPECT_EQ(maxDiff(data.nbMagMask, data.nbMag > 300), 0.0);
}

TEST_F(SearchFixture, NoiseCutAfterTheBoxMeanAndBothSkipBounds) {
  const cv::Mat img = randomImage(cv::Size(80, 60), 8);
  desc.noiseThreshold = 200;
  desc.coarseSkipMagBound = FloatRange(151.f, 900.f);
  desc.coarseSkipMagKSize = 1;  // kd = 1: nbMag is the magnitude itself
  OptData data;
  prepareSearchData(data, img, desc, pack, nullptr);
  cv::Mat sx, sy, fx, fy, mag, box;
  const cv::Mat sm = blur(img, 1);
  cv::Sobel(sm, sx, CV_16S, 1, 0, 5, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(sm, sy, CV_16S, 0, 1, 5, 1, 0, cv::BORDER_REFLECT_101);
  sx.convertTo(fx, CV_32F);
  sy.convertTo(fy, CV_32F);
  cv::magnitude(fx, fy, mag);
  cv::boxFilter(mag, box, -1, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::Mat cut = mag.clone();
  cut.setTo(0, mag <= 200);
  EXPECT_LE(maxDiff(data.magnitude, cut), 1e-3);
  EXPECT_EQ(data.nbMag.data, data.magnitude.data);
  EXPECT_EQ(maxDiff(data.skipMask, (box <= 900) & (box >= 151)), 0.0);
  EXPECT_EQ(maxDiff(data.nbMagMask, data.magnitude > 300), 0.0);
}

TEST_F(SearchFixture, MaskFollowsTheDetection) {
  const cv::Mat img = randomImage(cv::Size(64, 48), 9);
  cv::Mat mask(img.size(), CV_8U, cv::Scalar(0));
  mask(cv::Rect(8, 8, 32, 24)).setTo(255);
  OptData data;
  prepareSearchData(data, img, desc, pack, &mask);
  EXPECT_EQ(data.mask.data, mask.data);  // sLevel 1 shares it
  prepareSearchData(data, img, desc, pack, nullptr);
  EXPECT_TRUE(data.mask.empty());
  EXPECT_EQ(cv::countNonZero(mask), 32 * 24);  // the caller's mask is untouched

  desc.sLevel = 0.5;
  prepareSearchData(data, img, desc, pack, &mask);
  cv::Mat expected;
  cv::resize(mask, expected, data.smoothedImg.size(), 0, 0, cv::INTER_NEAREST);
  EXPECT_EQ(maxDiff(data.mask, expected), 0.0);
  EXPECT_NE(data.mask.datastart, mask.datastart);
}

TEST_F(SearchFixture, SecondPreparationOfTheSameSizeReusesBuffers) {
  desc.sLevel = 0.5;
  const cv::Mat parent = randomImage(cv::Size(200, 150), 10);
  const cv::Mat img = parent(cv::Rect(20, 10, 160, 120));
  OptData data;
  prepareSearchData(data, img, desc, pack, nullptr);
  const uchar* before[] = {data.smoothedImg.datastart, data.scaledImg.datastart, data.sobel_x.datastart,
                           data.sobel_y.datastart,     data.magnitude.datastart, data.nbMag.datastart,
                           data.skipMask.datastart,    data.nbMagMask.datastart, data.coarseScores.datastart,
                           data.coarseIdx.datastart,   data.visitMap.datastart};
  const cv::Point2f offset = data.offset;
  prepareSearchData(data, img, desc, pack, nullptr);
  const uchar* after[] = {data.smoothedImg.datastart, data.scaledImg.datastart, data.sobel_x.datastart,
                          data.sobel_y.datastart,     data.magnitude.datastart, data.nbMag.datastart,
                          data.skipMask.datastart,    data.nbMagMask.datastart, data.coarseScores.datastart,
                          data.coarseIdx.datastart,   data.visitMap.datastart};
  for (size_t i = 0; i < sizeof(before) / sizeof(before[0]); ++i) EXPECT_EQ(before[i], after[i]) << i;
  EXPECT_EQ(data.offset, offset);
}

// A record that served a larger image before gives the maps a fresh record
// gives: the filters read the surroundings of a map (Sobel, box mean,
// dilation, smoothing of a scaled image), which a reused buffer must not
// fill with the earlier image's pixels. Whole images at both levels, a
// view with its parent, and the refinement's crops.
TEST_F(SearchFixture, PreparationAfterALargerImageGivesTheFreshMaps) {
  auto expectSameMaps = [](const OptData& a, const OptData& b, const char* what) {
    EXPECT_EQ(maxDiff(a.smoothedImg, b.smoothedImg), 0.0) << what;
    EXPECT_EQ(maxDiff(a.sobel_x, b.sobel_x), 0.0) << what;
    EXPECT_EQ(maxDiff(a.sobel_y, b.sobel_y), 0.0) << what;
    if (!b.magnitude.empty()) {
      EXPECT_EQ(maxDiff(a.magnitude, b.magnitude), 0.0) << what;
      EXPECT_EQ(maxDiff(a.nbMag, b.nbMag), 0.0) << what;
      EXPECT_EQ(maxDiff(a.skipMask, b.skipMask), 0.0) << what;
      EXPECT_EQ(maxDiff(a.nbMagMask, b.nbMagMask), 0.0) << what;
    }
  };
  const cv::Mat big = randomImage(cv::Size(240, 180), 21);
  const cv::Mat parent = randomImage(cv::Size(160, 120), 22);
  for (double sLevel : {1.0, 0.5}) {
    desc.sLevel = sLevel;
    for (const cv::Mat& img : {randomImage(cv::Size(101, 77), 23), parent(cv::Rect(0, 10, 120, 90))}) {
      OptData reused, fresh;
      prepareSearchData(reused, big, desc, pack, nullptr);
      prepareSearchData(reused, img, desc, pack, nullptr);
      prepareSearchData(fresh, img, desc, pack, nullptr);
      expectSameMaps(reused, fresh, sLevel == 1.0 ? "search, sLevel 1" : "search, sLevel 0.5");
    }
  }
  // Crops of the refinement: a large pose first, then a smaller one.
  desc.sLevel = 1.0;
  const cv::Mat scene = randomImage(cv::Size(200, 160), 24);
  FineResult large, small;
  large.x = {100, 80, 30, 1.4};
  small.x = {60, 70, -20, 1.1};
  OptData reused, fresh;
  int fx = 0, fy = 0, gx = 0, gy = 0;
  ASSERT_TRUE(prepareFocusData(reused, scene, desc, 0.5, large, fx, fy));
  ASSERT_TRUE(prepareFocusData(reused, scene, desc, 0.5, small, fx, fy));
  ASSERT_TRUE(prepareFocusData(fresh, scene, desc, 0.5, small, gx, gy));
  EXPECT_EQ(fx, gx);
  EXPECT_EQ(fy, gy);
  expectSameMaps(reused, fresh, "refinement crop");
}

TEST_F(SearchFixture, CoarseStepZeroGivesAFullGrid) {
  const cv::Mat img = randomImage(cv::Size(30, 20), 11);
  pack.coarseStepX = 0;
  pack.coarseStepY = -2;
  OptData data;
  prepareSearchData(data, img, desc, pack, nullptr);
  EXPECT_EQ(data.coarseScores.size(), cv::Size(30, 20));
  EXPECT_EQ(data.coarseIdx.size(), cv::Size(30, 20));
}

TEST_F(SearchFixture, TinyScaledImageLeavesEmptyMaps) {
  desc.sLevel = 0.25;
  const cv::Mat img = randomImage(cv::Size(3, 2), 12);
  OptData data;
  ReportCapture reports;
  prepareSearchData(data, img, desc, pack, nullptr);
  EXPECT_TRUE(data.smoothedImg.empty());
  EXPECT_TRUE(data.sobel_x.empty());
  EXPECT_TRUE(data.coarseScores.empty());
  EXPECT_EQ(data.validRect, cv::Rect());
}

TEST_F(SearchFixture, WorkingImageBelowFourByFourIsReportedOnce) {
  const cv::Mat img = randomImage(cv::Size(10, 3), 13);
  OptData data;
  ReportCapture reports;
  prepareSearchData(data, img, desc, pack, nullptr);
  EXPECT_EQ(data.smoothedImg.size(), cv::Size(10, 3));
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_TRUE(reports.contains("rows >= 4"));
}

TEST(OptDataRecord, BoundsCheckCountsTheEdgesInside) {
  OptData data;
  data.smoothedImg = cv::Mat(20, 30, CV_8U);
  CompiPeaks set;
  set.minX = -3;
  set.maxX = 4;
  set.minY = -2;
  set.maxY = 5;
  EXPECT_FALSE(data.needsBoundsCheck(set, 3, 2));   // left column 0, top row 0
  EXPECT_FALSE(data.needsBoundsCheck(set, 25, 14)); // right column 29, bottom row 19
  EXPECT_TRUE(data.needsBoundsCheck(set, 2, 10));
  EXPECT_TRUE(data.needsBoundsCheck(set, 26, 10));
  EXPECT_TRUE(data.needsBoundsCheck(set, 10, 15));
  EXPECT_TRUE(data.needsBoundsCheck(set, INT_MAX, INT_MIN));
}

TEST(OptDataRecord, CopyMapsSharesHeadersOnly) {
  PeakPatternDescriptor desc;
  PeakPatternParamPack pack;
  OptData a, b;
  a.scaledImg = cv::Mat(4, 4, CV_8U);
  a.smoothedImg = cv::Mat(4, 4, CV_8U);
  a.visitMap = cv::Mat(4, 4, CV_8U);
  a.sobel_x = cv::Mat(4, 4, CV_16S);
  a.sobel_y = cv::Mat(4, 4, CV_16S);
  a.coarseScores = cv::Mat(2, 2, CV_64F);
  a.pDesc = &desc;
  a.pParams = &pack;
  a.copyMapsTo(b, false, false);
  EXPECT_EQ(b.sobel_x.data, a.sobel_x.data);
  EXPECT_EQ(b.visitMap.data, a.visitMap.data);
  EXPECT_EQ(b.pDesc, nullptr);
  EXPECT_TRUE(b.coarseScores.empty());
  a.copyMapsTo(b, true, true);
  EXPECT_EQ(b.pDesc, &desc);
  EXPECT_EQ(b.pParams, &pack);
  EXPECT_EQ(b.coarseScores.data, a.coarseScores.data);
}

}  // namespace

// The pair map holds each pixel's two Sobel values, x in the low half, or
// (0, 0) where both are below 150 in size: every width from 1 to 40 (the
// sixteen-, eight- and one-pixel steps and their remainders), rows of
// views into wider maps, at the edges 149, 150 and -32768.
TEST(HitPairs, EveryPixelHoldsItsSobelPairOrNothing) {
  cv::RNG rng(8);
  const short edge[] = {0, 149, -149, 150, -150, 151, 32767, -32768, -32767, 1, -1};
  for (int cols = 1; cols <= 40; ++cols) {
    SCOPED_TRACE("width " + std::to_string(cols));
    cv::Mat wideX(3, cols + 7, CV_16S), wideY(3, cols + 7, CV_16S);
    for (cv::Mat* m : {&wideX, &wideY})
      for (int r = 0; r < m->rows; ++r)
        for (int c = 0; c < m->cols; ++c)
          m->at<short>(r, c) = rng.uniform(0, 3) == 0 ? edge[rng.uniform(0, 11)]
                                                       : static_cast<short>(rng.uniform(-400, 401));
    OptData data;
    data.sobel_x = wideX(cv::Rect(3, 0, cols, 3));
    data.sobel_y = wideY(cv::Rect(5, 0, cols, 3));
    computeHitPairs(data);
    ASSERT_TRUE(data.hitPairsReady);
    ASSERT_EQ(data.hitPairs.size(), cv::Size(cols, 3));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < cols; ++c) {
        const int gx = data.sobel_x.at<short>(r, c), gy = data.sobel_y.at<short>(r, c);
        const bool strong = std::abs(gx) >= 150 || std::abs(gy) >= 150;
        const uint32_t want = strong ? (static_cast<uint32_t>(static_cast<uint16_t>(gy)) << 16) |
                                           static_cast<uint16_t>(gx)
                                     : 0u;
        ASSERT_EQ(static_cast<uint32_t>(data.hitPairs.at<int32_t>(r, c)), want) << r << " " << c;
      }
  }
}

// Where the CPU has AVX2, the float pair map holds each pixel's two Sobel
// values as floats and the ramp words hold them in one word (x in the low
// half) with the magnitude's bits: every width from 1 to 40 (the
// eight-pixel steps, the last one overlapping, and narrower rows), rows of
// views into wider maps.
TEST(GradPairsAndRampWords, EveryPixelHoldsItsValues) {
  if (!cpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  cv::RNG rng(9);
  for (int cols = 1; cols <= 40; ++cols) {
    SCOPED_TRACE("width " + std::to_string(cols));
    cv::Mat wideX(3, cols + 7, CV_16S), wideY(3, cols + 7, CV_16S), wideM(3, cols + 5, CV_32F);
    rng.fill(wideX, cv::RNG::UNIFORM, -32768, 32768);
    rng.fill(wideY, cv::RNG::UNIFORM, -32768, 32768);
    rng.fill(wideM, cv::RNG::UNIFORM, 0.f, 50000.f);
    OptData data;
    data.sobel_x = wideX(cv::Rect(3, 0, cols, 3));
    data.sobel_y = wideY(cv::Rect(5, 0, cols, 3));
    data.magnitude = wideM(cv::Rect(1, 0, cols, 3));
    computeGradPairs(data);
    computeRampWords(data);
    ASSERT_TRUE(data.gradPairsReady);
    ASSERT_TRUE(data.rampWordsReady);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < cols; ++c) {
        const short gx = data.sobel_x.at<short>(r, c), gy = data.sobel_y.at<short>(r, c);
        EXPECT_EQ(data.gradPairs.at<cv::Vec2f>(r, c), cv::Vec2f(gx, gy)) << r << " " << c;
        const cv::Vec2i w = data.rampWords.at<cv::Vec2i>(r, c);
        EXPECT_EQ(static_cast<uint32_t>(w[0]),
                  (static_cast<uint32_t>(static_cast<uint16_t>(gy)) << 16) | static_cast<uint16_t>(gx))
            << r << " " << c;
        EXPECT_EQ(std::memcmp(&w[1], &data.magnitude.at<float>(r, c), sizeof(float)), 0) << r << " " << c;
      }
  }
}
