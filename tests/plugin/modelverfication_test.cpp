// Hub-model verification: annulus masks, normalisation, radial brightness
// flattening and the comparison with a base image at every degree.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "modelverfication.h"
#include "reportcapture.h"

namespace {

// Crops of half the production size keep the 360-rotation runs quick.
constexpr int kSide = 208;

// Synthetic hub crop: rim, dark well, spokes of uneven width, a valve hole
// and a hub cap, with light texture. variant 0 and 1 are different models.
cv::Mat makeHub(int variant, int side = kSide) {
  cv::Mat img(side, side, CV_8UC1, cv::Scalar(25));
  const cv::Point2f c(side / 2.f, side / 2.f);
  // Image rows grow downwards, so the sine is subtracted. Degrees then run counter-clockwise as
  // seen, the same sense rotated() uses.
  const auto at = [&](double deg, double r) {
    const double a = deg * CV_PI / 180.0;
    return cv::Point(cvRound(c.x + r * std::cos(a)), cvRound(c.y - r * std::sin(a)));
  };
  cv::circle(img, at(0, 0), cvRound(0.46 * side), cv::Scalar(95), cv::FILLED, cv::LINE_AA);
  cv::circle(img, at(0, 0), cvRound(0.40 * side), cv::Scalar(55), cv::FILLED, cv::LINE_AA);
  if (variant == 0) {
    // Integer division gives widths 6, 8, 11, 13 and 16 for side 208. The unequal spokes break the
    // five-fold symmetry. With equal ones, turns by multiples of 72 degrees would score nearly
    // alike and the best index would be ambiguous.
    for (int k = 0; k < 5; ++k)
      cv::line(img, at(0, 0), at(10 + 72 * k, 0.40 * side), cv::Scalar(185), side / 30 + k * side / 80, cv::LINE_AA);
    cv::circle(img, at(47, 0.33 * side), side / 40, cv::Scalar(235), cv::FILLED, cv::LINE_AA);
  } else {
    // cv::ellipse measures angles clockwise in image coordinates, opposite to at(). The dark
    // circle below, at 200 degrees for at(), is 160 degrees here, so it falls on the bright sector
    // from 120 to 190.
    for (int k = 0; k < 3; ++k)
      cv::ellipse(img, at(0, 0), cv::Size(cvRound(0.36 * side), cvRound(0.36 * side)), 0, 120 * k, 120 * k + 70,
                  cv::Scalar(200), cv::FILLED, cv::LINE_AA);
    cv::circle(img, at(200, 0.30 * side), side / 26, cv::Scalar(20), cv::FILLED, cv::LINE_AA);
  }
  cv::circle(img, at(0, 0), cvRound(0.12 * side), cv::Scalar(150), cv::FILLED, cv::LINE_AA);
  // A fixed seed per variant makes repeated calls return identical pixels, which the exact score
  // comparisons depend on.
  cv::RNG rng(31 + variant);
  cv::Mat noise(img.size(), CV_16SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  cv::Mat wide;
  // The noise is added in signed 16 bits so that its negative half survives. The conversion back
  // to 8 bits saturates instead of wrapping.
  img.convertTo(wide, CV_16S);
  wide += noise;
  wide.convertTo(img, CV_8U);
  return img;
}

// Rotation about the crop centre; positive angles turn counter-clockwise as
// the image is seen.
cv::Mat rotated(const cv::Mat& img, double deg) {
  cv::Mat out;
  const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.f, img.rows / 2.f), deg, 1.0);
  // The uncovered corners get 25, the background grey of makeHub, so turning a crop adds no
  // artificial edge there.
  cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(25));
  return out;
}

// Base image of a hub: the crop normalised the way the verification
// normalises hub crops, stored in single precision.
cv::Mat baseOf(const cv::Mat& hub) {
  cv::Mat base = hub.clone();
  // Radii of -1 select the defaults taken from the image height: for 208 rows trunc(37.02) = 37
  // and trunc(88.4) = 88. The mask keeps the hub cap and the corners out of the normalisation.
  const cv::Mat selection = createAnnulusMask(base, cv::Point2f(hub.cols / 2, hub.rows / 2), -1.f, -1.f, 0);
  // The mean comes before the contrast here, while the modelVerfication constructor is given 20.0
  // first and 127.0 second. Both places must describe the same normalisation, or a hub would no
  // longer score 0 against its own base.
  normalizeModelImage(base, selection, 127.0, 20.0, 256);
  return base;
}

// Weight: 1 on a narrow ring band through the spokes, 0 elsewhere.
cv::Mat bandWeight(int side = kSide) {
  cv::Mat w = cv::Mat::zeros(side, side, CV_32FC1);
  // For side 208 the radii are 71 and 62. The second disc erases the inside of the first, so the
  // order matters. What remains lies between the annulus radii 37 and 88, so the mask removes none
  // of it.
  cv::circle(w, cv::Point(side / 2, side / 2), cvRound(0.34 * side), cv::Scalar(1.0), cv::FILLED);
  cv::circle(w, cv::Point(side / 2, side / 2), cvRound(0.30 * side), cv::Scalar(0.0), cv::FILLED);
  return w;
}

// Scores of all 360 rotations of a hub crop against a base image, by the
// verification's own steps.
std::vector<float> rotationScores(modelVerfication& v, const cv::Mat& hub, const cv::Mat& base) {
  cv::Mat img = hub.clone();
  const cv::Point c(img.cols / 2, img.rows / 2);
  // Two versions of one annulus are needed: the 8-bit one selects pixels for the normalisation,
  // the float one is a factor in the score. The caller must have set the weight of v beforehand.
  const cv::Mat selection = createAnnulusMask(img, c, -1.f, -1.f, 0);
  v.mask = createAnnulusMask(img, c, -1.f, -1.f, CV_32F);
  normalizeModelImage(img, selection, v.mean, v.contrast, 256);
  RData data;
  // Whole degrees from 0 up to but not including 360 are compared, so the index into the returned
  // scores equals the angle in degrees.
  v.rotateMatchData(img, base, &data, 1.f, 0.f, 360.f);
  return data.scores;
}

int argMin(const std::vector<float>& v) {
  // Of equal minima the first index wins. An empty vector also gives 0, so callers check the size
  // before they trust the index.
  return static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
}

TEST(AnnulusMask, DefaultRadiiFollowTheImageHeight) {
  // The pixels are left unset because only the size counts. The height differs from the width on
  // purpose: radii taken from the 300 columns would be 53 and 127. The outer radius 170 overruns
  // the sides, which is why the outer edge is probed vertically.
  const cv::Mat img(400, 300, CV_8UC1);
  const cv::Point2f c(150.f, 200.f);
  const cv::Mat m8 = createAnnulusMask(img, c, -1.f, -1.f, 0);
  ASSERT_EQ(m8.type(), CV_8UC1);
  ASSERT_EQ(m8.size(), img.size());
  // Inner radius trunc(400 * 0.178) = 71, outer trunc(400 * 0.425) = 170.
  EXPECT_EQ(m8.at<uchar>(200, 150 + 71), 0);
  // The inner circle is cut out including its own radius and the outer one is filled including its
  // radius, so the set pixels on an axis run from 72 to 170.
  EXPECT_EQ(m8.at<uchar>(200, 150 + 72), 255);
  EXPECT_EQ(m8.at<uchar>(200 - 170, 150), 255);
  EXPECT_EQ(m8.at<uchar>(200 - 171, 150), 0);
  EXPECT_EQ(m8.at<uchar>(200, 150), 0);

  const cv::Mat mf = createAnnulusMask(img, c, -1.f, -1.f, CV_32F);
  ASSERT_EQ(mf.type(), CV_32FC1);
  cv::Mat expected;
  m8.convertTo(expected, CV_32F);
  expected /= 255.0;
  EXPECT_EQ(cv::norm(mf, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(mf == 1.f), cv::countNonZero(m8));

  // Explicit radii; a negative or NaN radius draws nothing; no image, no mask.
  const cv::Mat disc = createAnnulusMask(img, c, -5.f, 10.f, 0);
  // An inner radius of -5 does not fall back to the default as -1 does: no hole is cut and the
  // centre stays set. Column 161 is 11 pixels out, just beyond the outer radius 10.
  EXPECT_EQ(disc.at<uchar>(200, 150), 255);
  EXPECT_EQ(disc.at<uchar>(200, 161), 0);
  EXPECT_EQ(cv::countNonZero(createAnnulusMask(img, c, 0.f, std::nanf(""), 0)), 0);
  EXPECT_TRUE(createAnnulusMask(cv::Mat(), c, -1.f, -1.f, 0).empty());
}

TEST(RadialFlattening, ConstantImageBecomesTarget) {
  // The second size is odd and not square, which puts the centre between pixels at (50.5, 38.5).
  for (const cv::Size size : {cv::Size(kSide, kSide), cv::Size(101, 77)}) {
    const cv::Mat img(size, CV_32FC1, cv::Scalar(83.5));
    const cv::Point2f c(size.width / 2.f, size.height / 2.f);
    // An empty weight has to act like a weight of 1 everywhere. In both cases each bin averages
    // 83.5, and 83.5 * 125 / 83.5 gives the target.
    for (const cv::Mat& w : {cv::Mat(size, CV_32FC1, cv::Scalar(1.0)), cv::Mat()}) {
      const cv::Mat out = flattenRadialBrightness(img, c, w, 125.f);
      ASSERT_EQ(out.size(), size);
      ASSERT_EQ(out.type(), CV_32FC1);
      double lo = 0, hi = 0;
      cv::minMaxLoc(out, &lo, &hi);
      EXPECT_NEAR(lo, 125.0, 1e-3) << size;
      EXPECT_NEAR(hi, 125.0, 1e-3) << size;
    }
  }
}

TEST(RadialFlattening, LowerBinTakesTheGrowingShare) {
  // Four pixels in one row about (2, 0.5): maxR = |(0, 0) - c| = sqrt(4.25),
  // two bins. Pixel 2 (r = 0.5) is the only one below the last bin and splits
  // its value: share t to bin 0, 1 - t to bin 1; the others go to bin 1.
  const cv::Mat img = (cv::Mat_<float>(1, 4) << 10.f, 20.f, 100.f, 40.f);
  const cv::Point2f c(2.f, 0.5f);
  const cv::Mat out = flattenRadialBrightness(img, c, cv::Mat(), 125.f);
  ASSERT_EQ(out.size(), img.size());
  // In numbers: maxR is 2.062, the bin width 1.031 and t 0.485. Bin 0 is 100, since its share
  // cancels, and bin 1 is 121.49 / 3.515 = 34.56.
  const float maxR = std::sqrt(4.25f);
  const float bw = maxR / 2.f;
  const float t = 0.5f / bw;
  const float bin0 = 100.f * t / t;
  const float bin1 = (10.f + 20.f + 40.f + 100.f * (1.f - t)) / (3.f + (1.f - t));
  EXPECT_NEAR(out.at<float>(0, 0), 10.f * 125.f / bin1, 1e-3);
  EXPECT_NEAR(out.at<float>(0, 3), 40.f * 125.f / bin1, 1e-3);
  // Pixel 2 is divided by a profile value interpolated between the bins, 100 - 65.44 * 0.485 =
  // 68.26, giving about 183.1. The other pixels lie at or beyond the last bin and use its value
  // unchanged.
  const float p2 = bin0 + (bin1 - bin0) * t;
  EXPECT_NEAR(out.at<float>(0, 2), 100.f * 125.f / p2, 1e-3);
}

TEST(RadialFlattening, RefusesUnfitInput) {
  const cv::Mat img(20, 20, CV_32FC1, cv::Scalar(5));
  const cv::Point2f c(10.f, 10.f);
  struct Case {
    const char* report;
    cv::Mat img;
    cv::Mat weight;
    cv::Point2f centre;
  };
  // Each entry breaks one precondition. The string is a piece of the expected report, so a refusal
  // for a different reason does not pass.
  const Case cases[] = {
      {"weightMat.empty() || weightMat.type() == CV_32FC1", img, cv::Mat(20, 20, CV_8UC1, cv::Scalar(1)), c},
      {"img.type() == CV_32FC1", cv::Mat(20, 20, CV_8UC1, cv::Scalar(5)), cv::Mat(), c},
      {"weightMat.size() == img.size()", img, cv::Mat(10, 20, CV_32FC1, cv::Scalar(1)), c},
      {"isfinite", img, cv::Mat(), cv::Point2f(std::nanf(""), 3.f)},
  };
  for (const Case& k : cases) {
    ReportCapture cap;
    EXPECT_TRUE(flattenRadialBrightness(k.img, k.centre, k.weight, 125.f).empty()) << k.report;
    EXPECT_TRUE(cap.contains(k.report)) << k.report;
  }
}

TEST(RadialProfile, InterpolatesBetweenBins) {
  const float values[] = {0.f, 10.f, 20.f};
  struct Case {
    float r;
    float expected;
  };
  // The radius divided by the bin width is a fractional index: 1.25 lies a quarter of the way from
  // 10 to 20, hence 12.5. Past the last bin the profile stays at its last value, even for an
  // infinite radius.
  const Case cases[] = {{0.f, 0.f}, {0.5f, 5.f}, {1.25f, 12.5f}, {2.f, 20.f}, {7.f, 20.f},
                        {std::numeric_limits<float>::infinity(), 20.f}};
  for (const Case& k : cases) EXPECT_FLOAT_EQ(interpolateProfile(values, 3, 1.f, k.r), k.expected) << k.r;
  // With bins 2 wide, radius 3 is index 1.5, halfway between 10 and 20.
  EXPECT_FLOAT_EQ(interpolateProfile(values, 3, 2.f, 3.f), 15.f);
  EXPECT_FLOAT_EQ(interpolateProfile(values, 1, 1.f, 0.3f), 0.f);

  ReportCapture cap;
  // A negative radius would index before the array. It is reported and yields 0, as do a NaN
  // radius and a profile without bins.
  EXPECT_EQ(interpolateProfile(values, 3, 1.f, -2.f), 0.f);
  EXPECT_TRUE(cap.contains("lIdx >= 0 && lIdx < n && rIdx >= 0 && rIdx < n"));
  EXPECT_EQ(interpolateProfile(values, 3, 1.f, std::nanf("")), 0.f);
  EXPECT_EQ(interpolateProfile(values, 0, 1.f, 1.f), 0.f);
}

TEST(ModelImage, NormalisationKeepsTheCallersPixels) {
  const cv::Mat hub = makeHub(0);
  cv::Mat floatHub;
  hub.convertTo(floatHub, CV_32F);
  const cv::Mat original = floatHub.clone();
  // Assigning a cv::Mat copies only the header. The normalisation must therefore give img a new
  // buffer, because writing in place would alter floatHub as well.
  cv::Mat img = floatHub;  // shares the caller's buffer
  const cv::Mat selection = createAnnulusMask(img, cv::Point2f(kSide / 2.f, kSide / 2.f), -1.f, -1.f, 0);
  normalizeModelImage(img, selection, 127.0, 20.0, 256);
  EXPECT_EQ(cv::norm(floatHub, original, cv::NORM_INF), 0.0);
  ASSERT_EQ(img.type(), CV_32FC1);
  // The same steps from the 8-bit crop give the same image.
  EXPECT_LT(cv::norm(img, baseOf(hub), cv::NORM_INF), 1e-3);

  ReportCapture cap;
  cv::Mat colour(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  normalizeModelImage(colour, cv::Mat(10, 10, CV_8UC1, cv::Scalar(255)), 127.0, 20.0, 256);
  EXPECT_EQ(colour.type(), CV_8UC3);
  EXPECT_FALSE(cap.empty());
}

TEST(RotationCompare, ScoreMatchesPlainOpenCV) {
  const cv::Mat hub = makeHub(0);
  cv::Mat img = hub.clone();
  const cv::Mat selection = createAnnulusMask(img, cv::Point2f(kSide / 2.f, kSide / 2.f), -1.f, -1.f, 0);
  normalizeModelImage(img, selection, 127.0, 20.0, 256);
  // The base shows the other model, so the scores are well above zero and the relative tolerance
  // below has something to scale with.
  const cv::Mat base = baseOf(makeHub(1));

  modelVerfication v(20.0, 127.0);
  cv::Mat weight(kSide, kSide, CV_32FC1);
  // Uneven weights reveal a weight that is left out or applied to the wrong pixels, which a
  // constant one could hide.
  cv::RNG(5).fill(weight, cv::RNG::UNIFORM, 0.0, 2.0);
  v.setWeightMat(weight);
  v.mask = createAnnulusMask(img, cv::Point2f(kSide / 2.f, kSide / 2.f), -1.f, -1.f, CV_32F);

  RData data;
  // compareRotatedModel is called directly here, so the test prepares the 360 slots and the start
  // angle itself. Index i then means a turn of i degrees.
  data.init(img, cv::Point(kSide / 2, kSide / 2), 1.0, 360);
  data.startAngle = 0.f;
  for (int i : {0, 17, 359}) {
    compareRotatedModel(v, i, &data, base);
    cv::Mat rot;
    cv::warpAffine(img, rot, cv::getRotationMatrix2D(cv::Point2f(kSide / 2.f, kSide / 2.f), i, 1.0), img.size(),
                   cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat diff;
    cv::absdiff(base, rot, diff);
    diff = diff.mul(v.mask).mul(weight);
    // The score is the L2 norm of the masked, weighted difference divided by the sum of the whole
    // weight, including weight outside the mask.
    const double expected = cv::norm(diff, cv::NORM_L2) / cv::sum(weight)[0];
    EXPECT_NEAR(data.scores[i], expected, expected * 1e-5) << i;
  }
  // The rotated images are not kept.
  for (const cv::Mat& r : data.rotated) EXPECT_TRUE(r.empty());

  ReportCapture cap;
  // Valid indices are 0 to 359. One just past each end is reported once and not compared, which
  // makes two reports.
  compareRotatedModel(v, 360, &data, base);
  compareRotatedModel(v, -1, &data, base);
  EXPECT_EQ(cap.count(), 2u);
}

class VerificationTest : public ::testing::Test {
 protected:
  // The hub and its base are built once and shared by the tests of this suite. objectVerification
  // may convert the base it is given, so tests pass a clone and leave base0 as it is.
  static void SetUpTestSuite() {
    hub0 = new cv::Mat(makeHub(0));
    base0 = new cv::Mat(baseOf(*hub0));
  }
  static void TearDownTestSuite() {
    delete hub0;
    delete base0;
    hub0 = base0 = nullptr;
  }
  static cv::Mat* hub0;
  static cv::Mat* base0;
};
cv::Mat* VerificationTest::hub0 = nullptr;
cv::Mat* VerificationTest::base0 = nullptr;

TEST_F(VerificationTest, SameHubScoresZero) {
  modelVerfication v(20.0, 127.0);
  v.setWeightMat(cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(1.0)));
  cv::Mat base = base0->clone();
  double judge = -1;
  EXPECT_TRUE(v.objectVerification(*hub0, base, 0.2, 360, judge));
  // Exactly 0 is expected because both images went through the same normalisation and a turn by 0
  // degrees leaves the pixels unchanged.
  EXPECT_EQ(judge, 0.0);
  // Index 0 (no rotation) alone scores 0; accepted only for a threshold
  // strictly above the minimum.
  EXPECT_FALSE(v.objectVerification(*hub0, base, 0.0, 1, judge));
  EXPECT_EQ(judge, 0.0);
}

TEST_F(VerificationTest, RotationIsFoundAtTheUndoingIndex) {
  modelVerfication v(20.0, 127.0);
  v.setWeightMat(bandWeight());
  struct Case {
    double deg;  // counter-clockwise for positive angles
    int index;
  };
  // The index is the turn that brings the hub back onto the base. Undoing +37 takes -37, which is
  // 360 - 37 = 323 in the range 0 to 359, and undoing -37 takes 37.
  for (const Case& c : {Case{37.0, 323}, Case{-37.0, 37}}) {
    const cv::Mat hub = rotated(*hub0, c.deg);
    const std::vector<float> scores = rotationScores(v, hub, *base0);
    ASSERT_EQ(scores.size(), 360u);
    EXPECT_EQ(argMin(scores), c.index) << c.deg;
    double judge = -1;
    cv::Mat base = base0->clone();
    EXPECT_TRUE(v.objectVerification(hub, base, 0.2, 360, judge)) << c.deg;
    EXPECT_EQ(judge, scores[c.index]) << c.deg;
  }
}

TEST_F(VerificationTest, DifferentHubIsRejected) {
  modelVerfication v(20.0, 127.0);
  v.setWeightMat(bandWeight());
  cv::Mat base = base0->clone();
  double judge = -1;
  EXPECT_FALSE(v.objectVerification(makeHub(1), base, 0.2, 360, judge));
  EXPECT_GT(judge, 0.2);
  // A judge value below 365 shows that a real score was rejected. 365 stands for a width mismatch,
  // 366 for unfit input and FLT_MAX for no usable score.
  EXPECT_LT(judge, 365.0);
}

TEST_F(VerificationTest, WidthDifference) {
  modelVerfication v(20.0, 127.0);
  v.setWeightMat(bandWeight());
  // Only the widths are compared: a crop of another height is resized too.
  struct Case {
    cv::Size size;
    bool compared;
  };
  // cv::Size takes the width first. Widths off by 5 are refused, while +3 and -4 are resized. The
  // last case changes only the height, by 12, and is still compared.
  const Case cases[] = {
      {{kSide + 5, kSide}, false}, {{kSide - 5, kSide}, false}, {{kSide + 3, kSide}, true},
      {{kSide - 4, kSide}, true},  {{kSide, kSide + 12}, true},
  };
  for (const Case& c : cases) {
    cv::Mat hub;
    cv::resize(*hub0, hub, c.size, 0, 0, cv::INTER_LINEAR);
    cv::Mat base = base0->clone();
    double judge = -1;
    // The crops are not rotated: the first angles decide.
    const bool ok = v.objectVerification(hub, base, 0.2, 3, judge);
    if (c.compared) {
      // Resized back to the base image's size: still the same model.
      EXPECT_TRUE(ok) << c.size;
      EXPECT_LT(judge, 0.2) << c.size;
    } else {
      EXPECT_FALSE(ok) << c.size;
      EXPECT_EQ(judge, 365.0) << c.size;
    }
  }
  // An empty hub crop never matches.
  cv::Mat base = base0->clone();
  double judge = -1;
  EXPECT_FALSE(v.objectVerification(cv::Mat(), base, 0.2, 360, judge));
  EXPECT_EQ(judge, 365.0);
}

TEST_F(VerificationTest, EightBitBaseIsConvertedInPlace) {
  modelVerfication v(20.0, 127.0);
  v.setWeightMat(cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(1)));
  EXPECT_EQ(v.weight.type(), CV_32FC1);
  cv::Mat base;
  // Rounding to 8 bits changes the base slightly, so no exact score is expected, only a finite one
  // below the refusal codes.
  base0->convertTo(base, CV_8U);
  double judge = -1;
  v.objectVerification(*hub0, base, 0.2, 360, judge);
  EXPECT_EQ(base.type(), CV_32FC1);
  EXPECT_TRUE(std::isfinite(judge));
  EXPECT_LT(judge, 365.0);
}

TEST_F(VerificationTest, UnfitInputIsRefused) {
  cv::Mat colourBase;
  cv::merge(std::vector<cv::Mat>{*base0, *base0, *base0}, colourBase);
  const cv::Mat ones(kSide, kSide, CV_32FC1, cv::Scalar(1.0));
  cv::Mat colourWeight;
  cv::merge(std::vector<cv::Mat>{ones, ones}, colourWeight);
  cv::Mat colourHub;
  cv::cvtColor(*hub0, colourHub, cv::COLOR_GRAY2BGR);
  struct Case {
    const char* name;
    cv::Mat hub;
    cv::Mat base;
    cv::Mat weight;
  };
  const Case cases[] = {
      {"three-channel base", *hub0, colourBase, ones},
      {"two-channel weight", *hub0, base0->clone(), colourWeight},
      {"colour hub", colourHub, base0->clone(), ones},
      {"weight of another size", *hub0, base0->clone(), cv::Mat(kSide, kSide + 1, CV_32FC1, cv::Scalar(1.0))},
      {"no weight", *hub0, base0->clone(), cv::Mat()},
  };
  for (const Case& c : cases) {
    modelVerfication v(20.0, 127.0);
    v.setWeightMat(c.weight);
    cv::Mat base = c.base;
    const int typeBefore = base.type();
    double judge = -1;
    // Starting from true and -1 makes sure the refusal and its code 366 were really written by the
    // call. The unchanged base type shows that the checks come before the conversion in place.
    bool ok = true;
    ASSERT_NO_THROW(ok = v.objectVerification(c.hub, base, 0.2, 360, judge)) << c.name;
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(judge, 366.0) << c.name;
    EXPECT_EQ(base.type(), typeBefore) << c.name;
  }
}

TEST_F(VerificationTest, NonFiniteScoresAreRejections) {
  struct Case {
    const char* name;
    cv::Mat hub;
    cv::Mat weight;
    int endAngle;
    double thresh;
  };
  const cv::Mat ones(kSide, kSide, CV_32FC1, cv::Scalar(1.0));
  // A flat image has no deviation to scale, a zero weight makes the score 0 / 0, and an empty
  // range produces no score. FLT_MAX is below an infinite threshold, so comparing with the
  // threshold alone would accept these cases.
  const Case cases[] = {
      {"flat hub image", cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(90)), ones, 360, 0.2},
      {"weight summing to zero", *hub0, cv::Mat::zeros(kSide, kSide, CV_32FC1), 8, 0.2},
      {"no angle", *hub0, ones, 0, 0.2},
      {"negative range", *hub0, ones, -20, 0.2},
      {"no angle, infinite threshold", *hub0, ones, 0, std::numeric_limits<double>::infinity()},
      {"flat hub, infinite threshold", cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(90)), ones, 8,
       std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    modelVerfication v(20.0, 127.0);
    v.setWeightMat(c.weight);
    cv::Mat base = base0->clone();
    double judge = -1;
    EXPECT_FALSE(v.objectVerification(c.hub, base, c.thresh, c.endAngle, judge)) << c.name;
    EXPECT_EQ(judge, static_cast<double>(FLT_MAX)) << c.name;
  }
}

TEST_F(VerificationTest, ScoresDoNotDependOnThreadCount) {
  modelVerfication v(20.0, 127.0);
  v.setWeightMat(bandWeight());
  const cv::Mat hub = rotated(*hub0, 123.0);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const std::vector<float> serial = rotationScores(v, hub, *base0);
  cv::setNumThreads(-1);
  const std::vector<float> parallel = rotationScores(v, hub, *base0);
  // The thread count is global to OpenCV, so it is restored before the assertions. A failing
  // ASSERT leaves the test at once and would otherwise carry the setting into later tests.
  cv::setNumThreads(threads);
  ASSERT_EQ(serial.size(), 360u);
  // Exact equality is intended: each angle's score must come out bit for bit the same however the
  // rotations are shared among threads.
  EXPECT_EQ(serial, parallel);
  for (float s : serial) EXPECT_TRUE(std::isfinite(s) && s < FLT_MAX);
}

TEST(OlderHubExtractor, CutsTheHubDisc) {
  cv::Mat background(1000, 1200, CV_8UC1, cv::Scalar(30));
  cv::Mat image = background.clone();
  const cv::Point centre(610, 480);
  const int radius = 300;
  cv::circle(image, centre, radius, cv::Scalar(180), cv::FILLED);
  const cv::Mat hub = extractHubImage(image, background, 40);
  ASSERT_FALSE(hub.empty());
  // The disc at the 416 scale, about 2 (r + 1) wide, zero outside the circle.
  const float r416 = radius * 416.f / 1200.f;
  EXPECT_NEAR(hub.cols, 2.f * (r416 + 1.f), 4.f);
  EXPECT_NEAR(hub.rows, 2.f * (r416 + 1.f), 4.f);
  EXPECT_EQ(hub.at<uchar>(0, 0), 0);
  EXPECT_EQ(hub.at<uchar>(hub.rows - 1, hub.cols - 1), 0);
  // The disc differs from the background by exactly 150, so a value above that shows the cut-out
  // holds the image's own grey of 180 and not the difference.
  EXPECT_GT(hub.at<uchar>(hub.rows / 2, hub.cols / 2), 150);

  EXPECT_TRUE(extractHubImage(image.colRange(0, 499), background.colRange(0, 499), 40).empty());
  EXPECT_TRUE(extractHubImage(image, cv::Mat(), 40).empty());
  // A flat rectangle gives no circle and no exception.
  cv::Mat flat = background.clone();
  flat(cv::Rect(100, 400, 1000, 200)).setTo(cv::Scalar(200));
  EXPECT_NO_THROW(extractHubImage(flat, background, 40));
}

}  // namespace
