// Detector routines outside the run path: alternative centre, strip
// routines, histogram statistic and the rotated-template valve search.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gantrel.h"
#include "hubdraw.h"
#include "reportcapture.h"

namespace {

InputParam params() {
  InputParam in;
  in.angleSteps = 3600;
  return in;
}

// Bright plate with a dark disc.
cv::Mat discImage(cv::Size size, cv::Point centre, int radius) {
  cv::Mat img(size, CV_8UC1, cv::Scalar(200));
  cv::circle(img, centre, radius, cv::Scalar(20), cv::FILLED);
  return img;
}

// Columns of the 3600-column mask that are set, as ranges [first, last].
std::vector<std::pair<int, int>> setRanges(const cv::Mat& mask, int row) {
  std::vector<std::pair<int, int>> ranges;
  for (int c = 0; c < mask.cols; ++c) {
    if (mask.at<uchar>(row, c) == 0) continue;
    if (!ranges.empty() && ranges.back().second == c - 1)
      ranges.back().second = c;
    else
      ranges.push_back({c, c});
  }
  return ranges;
}

}  // namespace

TEST(DarkBlobCenter, ConfiguredCentreAndRefusals) {
  Gantrel g;
  cv::Mat img = discImage({400, 400}, {220, 210}, 30);
  InputParam in = params();
  in.centerAlg = 0;
  EXPECT_EQ(g.findDarkBlobCenter(img, {200.25f, 199.5f}, in), cv::Point2f(200.25f, 199.5f));

  in.centerAlg = 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ReportCapture reports;
  const cv::Point2f back = g.findDarkBlobCenter(img, {nan, 200.f}, in);
  EXPECT_TRUE(std::isnan(back.x));
  cv::Mat colour;
  cv::cvtColor(img, colour, cv::COLOR_GRAY2BGR);
  EXPECT_EQ(g.findDarkBlobCenter(colour, {200.f, 200.f}, in), cv::Point2f(200.f, 200.f));
  cv::Mat empty;
  EXPECT_EQ(g.findDarkBlobCenter(empty, {200.f, 200.f}, in), cv::Point2f(200.f, 200.f));
  EXPECT_EQ(reports.count(), 3u);
  // A window wholly beyond the image finds nothing.
  EXPECT_EQ(g.findDarkBlobCenter(img, {900.f, 900.f}, in), cv::Point2f(900.f, 900.f));
}

TEST(DarkBlobCenter, FindsTheDiscInsideAndAcrossTheBorder) {
  Gantrel g;
  InputParam in = params();
  in.centerAlg = 1;
  struct Case {
    cv::Point disc;
    int radius;
    cv::Point2f given, found;
  };
  const Case cases[] = {
      // The disc's box is 61 pixels wide: its centre is half a pixel off.
      {{220, 210}, 30, {200.f, 200.f}, {220.5f, 210.5f}},
      // The window starts at the truncated corner (120, 119), while the
      // result is placed from the unrounded one (120.7, 119.2).
      {{220, 210}, 30, {200.7f, 199.2f}, {221.2f, 210.7f}},
      // Windows cut at the top left and at the bottom right: placed by the
      // corner of the part inside the image.
      {{40, 50}, 20, {60.f, 60.f}, {40.5f, 50.5f}},
      {{370, 380}, 15, {350.f, 360.f}, {370.5f, 380.5f}},
  };
  for (const Case& c : cases) {
    cv::Mat img = discImage({400, 400}, c.disc, c.radius);
    const cv::Point2f found = g.findDarkBlobCenter(img, c.given, in);
    EXPECT_NEAR(found.x, c.found.x, 1e-4) << c.disc;
    EXPECT_NEAR(found.y, c.found.y, 1e-4) << c.disc;
  }
  // A long bar is not square, a 4 x 4 square has fewer than 20 contour points.
  cv::Mat img(400, 400, CV_8UC1, cv::Scalar(200));
  cv::rectangle(img, cv::Rect(130, 150, 100, 8), cv::Scalar(20), cv::FILLED);
  cv::rectangle(img, cv::Rect(250, 250, 4, 4), cv::Scalar(20), cv::FILLED);
  EXPECT_EQ(g.findDarkBlobCenter(img, {200.f, 200.f}, in), cv::Point2f(200.f, 200.f));
}

TEST(BlankSpokeColumns, ZeroesBarColumnsAndJoinsNearOnes) {
  cv::Mat strip(100, 3600, CV_8UC1, cv::Scalar(60));
  strip.colRange(500, 530).setTo(220);    // a bar
  strip.colRange(2000, 2020).setTo(220);  // two bars 100 columns apart
  strip.colRange(2100, 2120).setTo(220);
  // Bright blocks in the upper rows only: one between the two near bars, one
  // far from any bar.
  strip(cv::Rect(2040, 0, 40, 40)).setTo(220);
  strip(cv::Rect(3000, 0, 40, 40)).setTo(220);
  blankSpokeColumns(strip, 0);
  EXPECT_EQ(cv::countNonZero(strip.colRange(500, 530)), 0);
  EXPECT_EQ(cv::countNonZero(strip.colRange(2000, 2120)), 0);
  EXPECT_EQ(cv::countNonZero(strip(cv::Rect(3000, 0, 40, 40))), 40 * 40);
  // The strip is its binarisation apart from the blanked columns.
  EXPECT_EQ(cv::countNonZero(strip), 40 * 40);
  EXPECT_EQ(strip.at<uchar>(0, 3000), 255);
}

TEST(BlankSpokeColumns, StripsWithoutALowerPartStayAsTheyAre) {
  for (int rows : {1, 58, 59, 60, 61}) {
    cv::Mat strip(rows, 3600, CV_8UC1, cv::Scalar(60));
    strip.colRange(500, 530).setTo(220);
    const cv::Mat before = strip.clone();
    blankSpokeColumns(strip, 7);
    EXPECT_EQ(cv::norm(strip, before, cv::NORM_INF), 0.0) << rows;
  }
  // 62 rows: one row in the lower part.
  cv::Mat strip(62, 3600, CV_8UC1, cv::Scalar(60));
  strip.colRange(500, 530).setTo(220);
  blankSpokeColumns(strip, 7);
  EXPECT_EQ(cv::countNonZero(strip), 0);
  ReportCapture reports;
  cv::Mat floats(100, 100, CV_32F, cv::Scalar(1));
  blankSpokeColumns(floats, 0);
  EXPECT_FALSE(reports.empty());
}

TEST(PaintValveBands, BandsAcrossTheSeamAndFarOffsets) {
  InputParam in = params();
  in.valveTemplate = cv::Mat(40, 30, CV_8UC1, cv::Scalar(1));
  const cv::Mat strip(10, 3600, CV_8UC1);
  struct Case {
    std::vector<double> offsets;
    std::vector<std::pair<int, int>> painted;
  };
  const Case cases[] = {
      {{5}, {{0, 39}, {3570, 3599}}},
      {{1000.9}, {{965, 1034}}},
      {{-5000}, {{2165, 2234}}},            // -5035 modulo 3600
      {{-7205}, {{0, 29}, {3560, 3599}}},   // -7240 modulo 3600
      {{100000.0}, {{2765, 2834}}},
      {{5, 1000}, {{0, 39}, {965, 1034}, {3570, 3599}}},
  };
  for (const Case& c : cases) {
    cv::Mat target = cv::Mat::zeros(20, 3600, CV_8UC1);
    paintValveBands(strip, c.offsets, in, target);
    EXPECT_EQ(setRanges(target, 0), c.painted) << c.offsets[0];
    EXPECT_EQ(setRanges(target, 9), c.painted) << c.offsets[0];
    EXPECT_EQ(cv::countNonZero(target.rowRange(10, 20)), 0) << c.offsets[0];
  }
}

TEST(PaintValveBands, PaintingStaysInsideTheTarget) {
  InputParam in = params();
  // A band wider than the whole strip.
  in.angleSteps = 100;
  in.valveTemplate = cv::Mat(40, 90, CV_8UC1, cv::Scalar(1));
  cv::Mat target = cv::Mat::zeros(5, 100, CV_8UC1);
  paintValveBands(cv::Mat(8, 100, CV_8UC1), {50}, in, target);
  EXPECT_EQ(cv::countNonZero(target), 5 * 100);
  // A target smaller than the strip.
  in = params();
  in.valveTemplate = cv::Mat(40, 30, CV_8UC1, cv::Scalar(1));
  cv::Mat small = cv::Mat::zeros(4, 50, CV_8UC1);
  paintValveBands(cv::Mat(10, 3600, CV_8UC1), {5}, in, small);
  EXPECT_EQ(setRanges(small, 3), (std::vector<std::pair<int, int>>{{0, 39}}));
  // No steps per turn: refused.
  in.angleSteps = 0;
  ReportCapture reports;
  cv::Mat untouched = cv::Mat::zeros(4, 50, CV_8UC1);
  paintValveBands(cv::Mat(10, 3600, CV_8UC1), {5}, in, untouched);
  EXPECT_EQ(cv::countNonZero(untouched), 0);
  EXPECT_FALSE(reports.empty());
}

TEST(SuppressBand, SetsClippedColumnsAndFindsTheNextMaximum) {
  InputParam in = params();
  in.barTemplate = cv::Mat(5, 11, CV_8UC1);  // half width 5
  struct Case {
    int x;
    int first, last;  // columns set; first > last: none
  };
  const Case cases[] = {{50, 45, 55}, {2, 0, 7}, {97, 92, 99}, {-3, 0, 2}, {150, 1, 0}, {-20, 1, 0}};
  for (const Case& c : cases) {
    cv::Mat map(3, 100, CV_32F);
    for (int x = 0; x < 100; ++x) map.col(x).setTo(x < 50 ? x : 100 - x);
    const cv::Mat before = map.clone();
    const cv::Point next = suppressBandAndFindMax(map, {c.x, 1}, -1.0, in);
    for (int x = 0; x < 100; ++x) {
      const bool set = x >= c.first && x <= c.last;
      EXPECT_EQ(map.at<float>(2, x), set ? -1.f : before.at<float>(2, x)) << c.x << " " << x;
    }
    double maxVal = 0;
    cv::Point maxLoc;
    cv::minMaxLoc(map, nullptr, &maxVal, nullptr, &maxLoc);
    EXPECT_EQ(next, maxLoc) << c.x;
  }
}

TEST(SpokePeriodicity, RegularBarsPassIrregularOnesAndBadCountsFail) {
  InputParam in = params();
  in.barTemplate = cv::Mat(20, 41, CV_8UC1);
  in.barNum = 5;
  auto strip = [](const std::vector<int>& bars) {
    cv::Mat s(30, 3600, CV_8UC1, cv::Scalar(40));
    for (int b : bars) s.colRange(b, b + 30).setTo(200);
    return s;
  };
  EXPECT_TRUE(checkSpokePeriodicity(strip({100, 820, 1540, 2260, 2980}), in));
  EXPECT_TRUE(checkSpokePeriodicity(strip({0, 720, 1440, 2160, 2880}), in));
  EXPECT_FALSE(checkSpokePeriodicity(strip({100, 430, 1500, 1710, 3000}), in));

  ReportCapture reports;
  const cv::Mat regular = strip({100, 820, 1540, 2260, 2980});
  for (int barNum : {0, -2, 3601}) {
    in.barNum = barNum;
    reports.clear();
    EXPECT_FALSE(checkSpokePeriodicity(regular, in)) << barNum;
    EXPECT_FALSE(reports.empty()) << barNum;
  }
  in.barNum = 5;
  in.angleSteps = 0;
  EXPECT_FALSE(checkSpokePeriodicity(regular, in));
}

TEST(BestBandIndex, PicksTheBandHoldingTheTemplate) {
  cv::RNG rng(5);
  std::vector<cv::Mat> bands(4);
  for (cv::Mat& b : bands) {
    b.create(30, 60, CV_8UC1);
    rng.fill(b, cv::RNG::UNIFORM, 0, 256);
  }
  // The template straddles band 2's seam.
  cv::Mat templ;
  cv::hconcat(bands[2](cv::Rect(50, 0, 10, 30)), bands[2](cv::Rect(0, 0, 10, 30)), templ);
  EXPECT_EQ(bestBandIndex(bands, templ), 2);
  // Equal bands: the first wins.
  bands[3] = bands[2].clone();
  EXPECT_EQ(bestBandIndex(bands, templ), 2);
  EXPECT_EQ(bestBandIndex({}, templ), -1);
  EXPECT_EQ(bestBandIndex(bands, cv::Mat()), -1);
  ReportCapture reports;
  // A band narrower than the template cannot hold it.
  std::vector<cv::Mat> mixed{cv::Mat(30, 5, CV_8UC1, cv::Scalar(9)), bands[1]};
  EXPECT_EQ(bestBandIndex(mixed, templ), 1);
}

TEST(HistogramMeanStd, WholeUnitsOfWeight) {
  struct Case {
    std::vector<float> row;
    double mean, stdDev;
    bool reported;
  };
  const Case cases[] = {
      {{0, 2, 0, 2}, 2.0, std::sqrt(4.0 / 3.0), false},
      {{0, 0, 0, 1}, 3.0, 0.0, false},
      // Sum 1 after truncation: the weighted index sum itself is the mean.
      {{0.5f, 1.f, 0}, 1.0, 0.0, false},
      {{0.25f, 0.25f, 0.25f, 0.25f}, 0.0, 0.0, true},
      {{0, 0, 0}, 0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    ReportCapture reports;
    const cv::Mat row(1, static_cast<int>(c.row.size()), CV_32F, const_cast<float*>(c.row.data()));
    double mean = -1, sd = -1;
    histogramMeanStd(row, &mean, &sd);
    EXPECT_NEAR(mean, c.mean, 1e-12) << c.row.size();
    EXPECT_NEAR(sd, c.stdDev, 1e-12) << c.row.size();
    EXPECT_EQ(reports.empty(), !c.reported) << c.row.size();
    histogramMeanStd(row, nullptr, nullptr);
  }
  ReportCapture reports;
  double mean = -1, sd = -1;
  histogramMeanStd(cv::Mat(2, 4, CV_32F, cv::Scalar(1)), &mean, &sd);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(sd, 0.0);
  histogramMeanStd(cv::Mat(1, 4, CV_64F, cv::Scalar(1)), &mean, &sd);
  EXPECT_EQ(reports.count(), 2u);
}

namespace {

// A motorcycle hub with its valve at `deg`.
cv::Mat stemHub(double deg) {
  hubdraw::StemHub h;
  h.valveDeg = deg;
  return hubdraw::drawStemHub(h);
}

InputParam rotatedSearchParams() {
  const hubdraw::StemHub h;
  // The template: the valve of a hub whose valve points along +x.
  const cv::Mat zero = stemHub(0.0);
  const cv::Point valve(static_cast<int>(h.centre.x + h.valveDis), static_cast<int>(h.centre.y));
  InputParam in = params();
  in.valveTemplate = zero(cv::Rect(valve.x - 20, valve.y - 20, 41, 41)).clone();
  in.valveDis = static_cast<float>(h.valveDis);
  in.centerPoint = cv::Point2f(static_cast<float>(h.centre.x), static_cast<float>(h.centre.y));
  return in;
}

}  // namespace

TEST(RotatedTemplateSearch, FindsTheValveOfADrawnHub) {
  const hubdraw::StemHub h;
  const double deg = 123.4;
  const cv::Mat img = stemHub(deg);
  InputParam in = rotatedSearchParams();
  OutputParam out;
  // The valve's range and the range one spoke pitch on (the search is slow:
  // every ring pixel of every range is matched).
  const std::vector<double> offsets{deg * 10 + 720.0, deg * 10};
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(searchValveByRotatedTemplates(img, in, out, offsets));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rotated-template search: %.1f ms\n", ms);
  const double rad = deg * CV_PI / 180.0;
  const cv::Point2f expected(static_cast<float>(h.centre.x + h.valveDis * std::cos(rad)),
                             static_cast<float>(h.centre.y - h.valveDis * std::sin(rad)));
  EXPECT_NEAR(out.valvePoint.x, expected.x, 2.0);
  EXPECT_NEAR(out.valvePoint.y, expected.y, 2.0);
  EXPECT_GT(out.score, 0.8);
  EXPECT_NEAR(out.angle, deg, 6.0);  // the angle of the window's top-left pixel
  EXPECT_EQ(in.valveWidth, 15.f);
}

TEST(RotatedTemplateSearch, RefusesBadInputsAndReportsNoMatch) {
  const cv::Mat img = stemHub(123.4);
  const std::vector<double> offsets{1234.0};
  struct Case {
    const char* name;
    void (*change)(InputParam&);
  };
  const Case cases[] = {
      {"template under 30 x 30", [](InputParam& in) { in.valveTemplate = in.valveTemplate(cv::Rect(0, 0, 20, 20)); }},
      {"template 29 rows", [](InputParam& in) { in.valveTemplate = in.valveTemplate(cv::Rect(0, 0, 41, 29)); }},
      {"colour template", [](InputParam& in) { cv::cvtColor(in.valveTemplate, in.valveTemplate, cv::COLOR_GRAY2BGR); }},
      {"valveDis 10", [](InputParam& in) { in.valveDis = 10.f; }},
      {"valveDis NaN", [](InputParam& in) { in.valveDis = std::numeric_limits<float>::quiet_NaN(); }},
      {"valveDis infinite", [](InputParam& in) { in.valveDis = std::numeric_limits<float>::infinity(); }},
      {"centre NaN", [](InputParam& in) { in.centerPoint.x = std::numeric_limits<float>::quiet_NaN(); }},
      {"no steps", [](InputParam& in) { in.angleSteps = 0; }},
  };
  for (const Case& c : cases) {
    InputParam in = rotatedSearchParams();
    c.change(in);
    OutputParam out;
    out.score = 7.0;
    ReportCapture reports;
    EXPECT_FALSE(searchValveByRotatedTemplates(img, in, out, offsets)) << c.name;
    EXPECT_EQ(out.score, 7.0) << c.name;
    EXPECT_FALSE(reports.empty()) << c.name;
  }
  {
    InputParam in = rotatedSearchParams();
    OutputParam out;
    ReportCapture reports;
    EXPECT_FALSE(searchValveByRotatedTemplates(cv::Mat(), in, out, offsets));
    cv::Mat colour;
    cv::cvtColor(img, colour, cv::COLOR_GRAY2BGR);
    EXPECT_FALSE(searchValveByRotatedTemplates(colour, in, out, offsets));
    EXPECT_EQ(reports.count(), 2u);
  }
  // A ring off the image, or no range to search: nothing matched, the
  // records get the sentinel values.
  for (const cv::Point2f centre : {cv::Point2f(-5000.f, -5000.f), cv::Point2f(1e8f, 3e8f)}) {
    InputParam in = rotatedSearchParams();
    in.centerPoint = centre;
    OutputParam out;
    EXPECT_FALSE(searchValveByRotatedTemplates(img, in, out, offsets));
    EXPECT_EQ(out.score, -2147483648.0);
    EXPECT_EQ(out.angle, 0.0);
    // The window at (0, 0): centre + half the 31-pixel crop - R (260).
    EXPECT_EQ(out.valvePoint, cv::Point2f(static_cast<float>(double(centre.x) + 15 - 260),
                                          static_cast<float>(double(centre.y) + 15 - 260)));
  }
  InputParam in = rotatedSearchParams();
  OutputParam out;
  EXPECT_FALSE(searchValveByRotatedTemplates(img, in, out, {}));
  EXPECT_EQ(out.score, -2147483648.0);
}
