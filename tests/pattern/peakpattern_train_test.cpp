// Template training: refusals, the two trained descriptors on drawn
// templates, the training mask at every level, and the training helpers.
#include "peaktrain.h"

#include "indexsort.h"
#include "patterndraw.h"
#include "peakpattern_optdata.h"
#include "reportcapture.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

double positiveSum(const std::vector<float>& w) {
  double s = 0;
  for (float v : w)
    if (v > 0) s += v;
  return s;
}

// Positive-cosine self score computed independently of the kernels: the
// template prepared as d was, 5 x 5 Sobel by OpenCV, each positively weighted
// peak read at its truncated pixel, gradients below 150 giving 0.
double handSelfScore(const PeakPatternDescriptor& d, const cv::Mat& img) {
  cv::Point2f c(static_cast<float>(img.cols / 2.0), static_cast<float>(img.rows / 2.0));
  const OptDataPtr w = prepareTrainingLevel(img, nullptr, d.sLevel, d.gLevel, &c);
  cv::Mat gx, gy;
  cv::Sobel(w->smoothedImg, gx, CV_32F, 1, 0, 5, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(w->smoothedImg, gy, CV_32F, 0, 1, 5, 1, 0, cv::BORDER_REFLECT_101);
  double sum = 0, total = 0;
  for (size_t i = 0; i < d.peaks.size(); ++i) {
    if (d.weights[i] <= 0) continue;
    total += d.weights[i];
    const int x = static_cast<int>(d.peaks[i][0]), y = static_cast<int>(d.peaks[i][1]);
    if (x <= 1 || y <= 1 || x >= gx.cols - 2 || y >= gx.rows - 2) continue;
    const double a = d.peaks[i][3] * CV_PI / 180, u = gx.at<float>(y, x), v = gy.at<float>(y, x);
    const double m = std::hypot(u, v), p = std::cos(a) * u + std::sin(a) * v;
    if (m >= 150 && p > 0) sum += d.weights[i] * p / m;
  }
  return total > 0 ? sum / total : 0;
}

cv::Mat arrowTemplate(cv::Size s) { return patterndraw::arrow(s, 1.0, 40, 200); }
cv::Mat lTemplate(cv::Size s) {
  const double w = s.width, h = s.height;
  return patterndraw::blockUnion(s, cv::Rect2d(0.2 * w, 0.15 * h, 0.2 * w, 0.7 * h),
                                 cv::Rect2d(0.2 * w, 0.65 * h, 0.6 * w, 0.2 * h), 1.0, 40, 200);
}

struct DrawnTemplate {
  std::string name;
  std::function<cv::Mat(cv::Size)> draw;
  cv::Size size;
};

std::vector<DrawnTemplate> asymmetricTemplates() {
  return {{"arrow64", arrowTemplate, {64, 64}},
          {"arrow200x120", arrowTemplate, {200, 120}},
          {"L64", lTemplate, {64, 64}},
          {"L200x120", lTemplate, {200, 120}}};
}

}  // namespace

TEST(TrainTemplate, RefusedInputs) {
  const cv::Mat block5 = patterndraw::brightBlock({5, 5}, cv::Rect2d(1, 1, 3, 3), 0.5, 30, 220);
  const cv::Mat stripe5 = patterndraw::erfEdge({64, 5}, {32, 2}, 90, 0.8, 30, 220);
  const cv::Mat narrow = patterndraw::erfEdge({4, 10}, {2, 5}, 0, 0.8, 30, 220);
  const cv::Mat arrow = arrowTemplate({64, 64});
  const cv::Mat wrongMask(32, 64, CV_8U, cv::Scalar(255));
  const cv::Mat flat(48, 48, CV_8U, cv::Scalar(128));
  cv::Mat colour;
  cv::cvtColor(arrow, colour, cv::COLOR_GRAY2BGR);
  struct Case {
    const char* what;
    cv::Mat img;
    const cv::Mat* mask;
    const char* report;  // expected report, or null
    bool refused;        // null result expected
  };
  const Case cases[] = {
      {"5 x 5 passes the size check", block5, nullptr, "img.cols > 5 && img.rows > 5", false},
      {"5-pixel side", stripe5, nullptr, "img.cols > 5 && img.rows > 5", false},
      {"4 x 10", narrow, nullptr, "img.cols > 5 && img.rows > 5", true},
      {"mask of another size", arrow, &wrongMask, "mask.size() == img.size()", true},
      {"flat image", flat, nullptr, nullptr, true},
      {"colour image", colour, nullptr, "CV_8UC1", true},
      {"empty image", cv::Mat(), nullptr, "img.cols > 5 && img.rows > 5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportCapture reports;
    const PeakPatternDescriptorPtr d = createPeakPatternDesc(c.img, 0.5f, c.mask);
    if (c.refused) {
      EXPECT_FALSE(d);
    }
    if (c.report) {
      EXPECT_TRUE(reports.contains(c.report));
    }
    if (!c.refused && c.img.rows == 5 && c.img.cols > 5) {
      // A 5-row stripe has key peaks: the report does not stop training.
      ASSERT_TRUE(d);
      EXPECT_GT(d->pcount, 0);
    }
  }
}

TEST(TrainTemplate, AsymmetricTemplatesGiveBothDescriptors) {
  for (const DrawnTemplate& t : asymmetricTemplates()) {
    SCOPED_TRACE(t.name);
    const cv::Mat img = t.draw(t.size);
    const PeakPatternDescriptorPtr u = createPeakPatternDesc(img, 0.5f, nullptr);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->oriDescPtr);
    const PeakPatternDescriptor& f = *u->oriDescPtr;
    EXPECT_EQ(f.sLevel, 1.0);
    EXPECT_GT(u->sLevel, 0.0);
    EXPECT_LE(u->sLevel, 1.0);
    EXPECT_FALSE(f.oriDescPtr);
    EXPECT_FLOAT_EQ(u->detailLevel, 0.5f);
    for (const PeakPatternDescriptor* d : {static_cast<const PeakPatternDescriptor*>(u.get()), &f}) {
      EXPECT_GT(d->peaks.size(), 4u);
      EXPECT_EQ(d->peaks.size(), d->weights.size());
      EXPECT_EQ(d->pcount, static_cast<int>(d->peaks.size()));
      EXPECT_DOUBLE_EQ(d->wtotal, positiveSum(d->weights));
      EXPECT_GT(d->drawInterval, 0.0);
      EXPECT_EQ(d->tempImg.size(), cv::Size(d->w, d->h));
      EXPECT_TRUE(d->tempMask.empty());
      EXPECT_EQ(d->maskRatio, 0.f);
      EXPECT_GE(handSelfScore(*d, img), 0.85);
    }
    // The full-resolution template is the input itself.
    EXPECT_EQ(cv::norm(f.tempImg, img, cv::NORM_INF), 0.0);
    // The search level's peaks lie on its own image.
    for (const cv::Vec4f& p : u->peaks) {
      EXPECT_GE(p[0], -1.f);
      EXPECT_LE(p[0], static_cast<float>(u->w));
      EXPECT_GE(p[1], -1.f);
      EXPECT_LE(p[1], static_cast<float>(u->h));
    }
  }
}

TEST(TrainTemplate, MaskIsKeptAtEveryLevel) {
  for (const DrawnTemplate& t : asymmetricTemplates()) {
    SCOPED_TRACE(t.name);
    const cv::Mat img = t.draw(t.size);
    cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
    cv::ellipse(mask, cv::Point(img.cols / 2, img.rows / 2), cv::Size(img.cols * 9 / 20, img.rows * 9 / 20), 0, 0,
                360, cv::Scalar(255), cv::FILLED);
    ReportCapture reports;
    const PeakPatternDescriptorPtr u = createPeakPatternDesc(img, 0.5f, &mask);
    ASSERT_TRUE(u);
    EXPECT_TRUE(reports.empty()) << reports.conditions().front();
    for (const PeakPatternDescriptor* d : {u.get(), u->oriDescPtr.get()}) {
      ASSERT_FALSE(d->tempMask.empty());
      EXPECT_EQ(d->tempMask.size(), d->tempImg.size());
      const double zeros = static_cast<double>(d->tempMask.total() - cv::countNonZero(d->tempMask));
      EXPECT_NEAR(d->maskRatio, zeros / d->tempMask.total(), 1e-6);
      EXPECT_GT(d->maskRatio, 0.1f);
      EXPECT_LT(d->maskRatio, 0.4f);
    }
    // Nearest-neighbour scaling of the mask.
    cv::Mat expected;
    cv::resize(mask, expected, u->tempMask.size(), 0, 0, cv::INTER_NEAREST);
    EXPECT_LE(cv::norm(expected, u->tempMask, cv::NORM_L1) / 255, 0.02 * expected.total());
  }
}

TEST(TrainTemplate, WorkingSetsCarryTheMask) {
  // Every working set the training prepares, those of the second scale
  // search included, holds the mask at its own working size.
  const cv::Mat img = lTemplate({200, 120});
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
  mask(cv::Rect(20, 10, 160, 100)).setTo(255);
  for (double x : {1.0, 0.5, 0.37, 0.2}) {
    SCOPED_TRACE(x);
    cv::Point2f c(100, 60);
    const OptDataPtr w = prepareTrainingLevel(img, &mask, x, 1, &c);
    ASSERT_EQ(w->trainMask.size(), w->smoothedImg.size());
    cv::Mat expected;
    cv::resize(mask, expected, w->smoothedImg.size(), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(cv::norm(expected, w->trainMask, cv::NORM_INF), 0.0);
    EXPECT_NEAR(c.x, 100 * x, 1.0);
    EXPECT_NEAR(c.y, 60 * x, 1.0);
  }
  const OptDataPtr none = prepareTrainingLevel(img, nullptr, 0.5, 1, nullptr);
  EXPECT_TRUE(none->trainMask.empty());
}

TEST(TrainTemplate, TemplateCutFromALargerImage) {
  // A view trains like its own copy except near the border, where the
  // smoothing may see the parent's pixels; the stored template is the view.
  cv::Mat parent(160, 200, CV_8U, cv::Scalar(40));
  arrowTemplate({64, 64}).copyTo(parent(cv::Rect(60, 50, 64, 64)));
  const cv::Mat view = parent(cv::Rect(60, 50, 64, 64));
  const PeakPatternDescriptorPtr fromView = createPeakPatternDesc(view, 0.5f, nullptr);
  const PeakPatternDescriptorPtr fromCopy = createPeakPatternDesc(view.clone(), 0.5f, nullptr);
  ASSERT_TRUE(fromView && fromCopy);
  EXPECT_EQ(cv::norm(fromView->oriDescPtr->tempImg, view, cv::NORM_INF), 0.0);
  EXPECT_EQ(fromView->tempImg.size(), fromCopy->tempImg.size());
  EXPECT_EQ(fromView->sLevel, fromCopy->sLevel);
  EXPECT_NEAR(fromView->cen.x, fromCopy->cen.x, 1.0);
  EXPECT_NEAR(fromView->cen.y, fromCopy->cen.y, 1.0);
  EXPECT_GE(handSelfScore(*fromView, view.clone()), 0.85);
}

TEST(TrainHelpers, ScaleStopComparesTheMagnitude) {
  EXPECT_FALSE(scaleStop(-0.05, 0.01));  // negative step: the interval is still wide
  EXPECT_FALSE(scaleStop(0.05, 0.01));
  EXPECT_TRUE(scaleStop(-0.01, 0.01));
  EXPECT_TRUE(scaleStop(0.004, 0.01));
  // A bisection upwards (start below bound) keeps going until the interval
  // is narrow: it ends near the bound when every probe passes.
  int probes = 0;
  const double e = 0.01;
  const double x = bisectSearch(
      0.2, 0.8, [&](const double&) { return ++probes, true; },
      [&](const double& step, const double&) { return scaleStop(step, e); });
  EXPECT_GT(probes, 4);
  EXPECT_NEAR(x, 0.8, 2 * e);
}

TEST(TrainHelpers, PickBestScoredLevel) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<std::vector<float>> scores;
    size_t n;
    int expected;
  };
  const Case cases[] = {
      {"normalised sums of squares", {{1, 2}, {2, 1}, {2, 2}}, 2, 2},
      {"first on ties", {{1, 2}, {2, 1}}, 2, 0},
      // (-inf / 1)^2 would be +inf: the degenerate level must not win.
      {"-inf component counts 0", {{-inf, 1, 1}, {1, 1, 1}}, 3, 1},
      {"finite negatives stay", {{-1, 1}, {0.5f, 0.9f}}, 2, 0},
      {"tiny maxima take no part", {{1e-8f, 1}, {0, 0.9f}}, 2, 0},
      {"only the first n entries", {{1, 0, 5}, {1, 1, 0}}, 2, 1},
      {"nothing above 0", {{0, 0}, {-1, 0}}, 2, -1},
      {"no candidates", {}, 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pickBestScoredLevel(c.scores, c.n), c.expected);
  }
}

TEST(TrainHelpers, MeanPeakSpacing) {
  PeakPatternDescriptor d;
  EXPECT_EQ(meanPeakSpacing(d), 0.0);
  // Spacings 2, 2, 10, 2: only the first two count.
  for (float x : {0.f, 2.f, 4.f, 14.f, 16.f}) d.peaks.emplace_back(x, 5.f, 100.f, 0.f);
  EXPECT_NEAR(meanPeakSpacing(d), 0.4, 1e-12);
  // A zero distance lets the next one count whatever its length.
  d.peaks.clear();
  for (float x : {0.f, 3.f, 3.f, 20.f}) d.peaks.emplace_back(x, 0.f, 100.f, 0.f);
  EXPECT_NEAR(meanPeakSpacing(d), (3.0 + 17.0) / 4 / 2, 1e-12);
}
