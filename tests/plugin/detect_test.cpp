// Valve search on the polar strip: the strip helpers and the input checks of
// the detection. Whole hubs are searched in the end-to-end tests.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gantrel.h"
#include "hubdraw.h"
#include "quibmatch.h"
#include "quibmath.h"

#include "qtlogcapture.h"

namespace {

const QString kNoTemplate = QStringLiteral("valve detection: can not get template for detecting");

TEST(ExtractStripBand, WrapsAcrossTheSeam) {
  struct Case {
    int start, width, firstColumn;
  };
  const Case cases[] = {
      {0, 20, 0},        {3580, 20, 3580},  // ends exactly at the last column
      {3590, 20, 3590},  // continues from column 0
      {-5, 20, 3595},    {-7205, 20, 3595},  // far below 0: a true modulo
      {7210, 20, 10},    {3599, 3600, 3599},
  };
  for (int type : {CV_8UC1, CV_32FC1}) {
    cv::Mat src(3, 3600, type);
    for (int r = 0; r < src.rows; ++r)
      for (int c = 0; c < src.cols; ++c) {
        if (type == CV_8UC1)
          src.at<uchar>(r, c) = static_cast<uchar>((c * 7 + r) % 256);
        else
          src.at<float>(r, c) = static_cast<float>(c * 10 + r);
      }
    for (const Case& k : cases) {
      const cv::Mat band = extractStripBand(src, k.start, k.width);
      ASSERT_EQ(band.type(), type);
      ASSERT_EQ(band.size(), cv::Size(k.width, 3));
      for (int c = 0; c < k.width; ++c) {
        const int from = (k.firstColumn + c) % 3600;
        EXPECT_EQ(cv::norm(band.col(c), src.col(from), cv::NORM_INF), 0.0)
            << "start " << k.start << " column " << c;
      }
    }
  }
  EXPECT_TRUE(extractStripBand(cv::Mat(), 0, 5).empty());
  EXPECT_TRUE(extractStripBand(cv::Mat(2, 10, CV_8UC1), 0, 11).empty());
}

InputParam spokeParams(int barNum, int barCols) {
  InputParam in;
  in.angleSteps = 3600;
  in.barNum = barNum;
  in.barTemplate = cv::Mat(10, barCols, CV_8UC1, cv::Scalar(0));
  return in;
}

cv::Mat mapWithMaximumAt(int x) {
  cv::Mat map(2, 3600, CV_32FC1, cv::Scalar(0.5f));
  map.at<float>(1, x) = 0.97f;
  return map;
}

TEST(FindCandidateValsInMat, EquallySpacedFromTheMaximum) {
  struct Case {
    int maxX, barNum;
    std::vector<int> xs;
  };
  const Case cases[] = {
      {100, 5, {100, 820, 1540, 2260, 2980}},
      {3000, 5, {3000, 120, 840, 1560, 2280}},
      {100, 7, {100, 614, 1128, 1642, 2156, 2670, 3184}},
      {100, 1, {100}},
  };
  for (const Case& c : cases) {
    std::vector<cv::Point> candidates;
    findCandidateValsInMat(mapWithMaximumAt(c.maxX), candidates, spokeParams(c.barNum, 40));
    std::vector<int> xs;
    for (const cv::Point& p : candidates) xs.push_back(p.x);
    EXPECT_EQ(xs, c.xs) << c.maxX << " " << c.barNum;
    EXPECT_EQ(candidates.front().y, 1);
  }
  QtLogCapture log;
  std::vector<cv::Point> candidates;
  findCandidateValsInMat(mapWithMaximumAt(100), candidates, spokeParams(0, 40));
  EXPECT_EQ(candidates, (std::vector<cv::Point>{{100, 1}}));
  EXPECT_TRUE(log.contains("burNum cannot be negatIve or ZERO"));
}

TEST(FindOffsets, ValveColumnPerSpoke) {
  struct Case {
    int x, within;
    double offset;
  };
  const Case cases[] = {
      {10, 30, 60},
      {3580, 0, 3600},  // exactly one turn is not wrapped
      {3581, 0, 1},     // beyond it wraps
      {100, -200, -80}, // negative offsets are not wrapped here
  };
  for (const Case& c : cases) {
    InputParam in = spokeParams(1, 40);  // half width 20
    in.withinOffset = c.within;
    std::vector<double> offsets;
    findOffsets(in, {{c.x, 0}}, offsets);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0], c.offset) << c.x << " " << c.within;
  }
  QtLogCapture log;
  std::vector<double> offsets;
  findOffsets(spokeParams(0, 40), {{10, 0}}, offsets);
  EXPECT_TRUE(offsets.empty());
  EXPECT_TRUE(log.contains("barNum cannot be negative or ZERO"));
  findOffsets(spokeParams(3, 40), {{10, 0}}, offsets);  // fewer candidates than spokes
  EXPECT_EQ(offsets, (std::vector<double>{30}));
}

// withinOffset is taken within one turn: whole turns added or taken away,
// up to the int range, give the same column modulo a turn. Large values
// lost their last steps in the float addition.
TEST(FindOffsets, WholeTurnsOfWithinOffsetChangeNothing) {
  const auto turnColumn = [](double o) { return std::fmod(std::fmod(o, 3600.0) + 3600.0, 3600.0); };
  for (int within : {0, 360, 3599, -200, -3599}) {
    InputParam in = spokeParams(3, 40);
    in.withinOffset = within;
    const std::vector<cv::Point> candidates = {{0, 0}, {1234, 0}, {3581, 0}};
    std::vector<double> reduced;
    findOffsets(in, candidates, reduced);
    ASSERT_EQ(reduced.size(), 3u);
    for (long long turns : {1LL, -1LL, 2LL, 1000LL, 100000LL, -100000LL, 596000LL, -596000LL}) {
      const long long w = within + turns * 3600;
      if (w > std::numeric_limits<int>::max() || w < std::numeric_limits<int>::min()) continue;
      in.withinOffset = static_cast<int>(w);
      std::vector<double> offsets;
      findOffsets(in, candidates, offsets);
      ASSERT_EQ(offsets.size(), 3u);
      for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(turnColumn(offsets[i]), turnColumn(reduced[i])) << "withinOffset " << w << ", spoke " << i;
    }
  }
}

TEST(PickNearestBarAngle, NearestSpokeAroundTheCircle) {
  // Spoke centres at 10, 610, ..., 3010 (maximum at 3590, half width 20).
  struct Case {
    int valveOffset, position;
  };
  const Case cases[] = {
      {3590, 10},    // 20 steps across the seam, not 3010 (580 steps)
      {3300, 3010},
      {310, 10},     // tie between 10 and 610: the first
      {-10, 10},     // offsets outside one turn are taken around the circle
      {3610, 10},
      {1250, 1210},
  };
  for (const Case& c : cases) {
    InputParam in = spokeParams(6, 40);
    in.valveOffset = c.valveOffset;
    double score = -1;
    int pos = -1;
    pickNearestBarAngle(mapWithMaximumAt(3590), in, &score, &pos);
    EXPECT_EQ(pos, c.position) << c.valveOffset;
    EXPECT_FLOAT_EQ(score, 0.97f);
  }
  // More spokes than steps: every spoke sits at the first one (and the call
  // does not walk two billion of them).
  InputParam in = spokeParams(2000000000, 40);
  in.valveOffset = 1800;
  int pos = -1;
  pickNearestBarAngle(mapWithMaximumAt(3590), in, nullptr, &pos);
  EXPECT_EQ(pos, 10);
}

// A textured, bright image and settings under which the detection runs
// (valve on a spoke, so only the spoke template is needed).
struct DetectSetup {
  cv::Mat gray = cv::Mat(500, 600, CV_8UC1);
  InputParam in;
  OutputParam out;
  cv::Mat display;
  DetectSetup() {
    cv::RNG rng(7);
    rng.fill(gray, cv::RNG::UNIFORM, 60, 200);
    in.angleSteps = 3600;
    in.barNum = 4;
    in.flagCircle = 1;
    in.valveWidth = 20;  // ring 61 rows
    in.valveDis = 50;
    in.barScore = 50;
    in.scoreTh = 0;
    in.centerPoint = cv::Point2f(300, 250);
    in.barTemplate = gray(cv::Rect(0, 0, 40, 61)).clone();
    in.valveTemplate = gray(cv::Rect(0, 0, 60, 60)).clone();
  }
  bool run() {
    Gantrel g;
    return g.detect(gray, in, out, display);
  }
};

TEST(Detect, CentreBorderChecks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    bool ok;
  };
  const Case cases[] = {
      {100, 250, true},  {99.5f, 250, false}, {400, 250, true},
      {401, 250, false},  // x + 200 beyond the width although a 100 window fits
      {300, 100, true},  {300, 99, false},   {300, 300, true},  {300, 301, false},
      {nan, 250, false}, {300, nan, false},
  };
  for (const Case& c : cases) {
    DetectSetup s;
    s.in.centerPoint = cv::Point2f(c.x, c.y);
    EXPECT_EQ(s.run(), c.ok) << c.x << ", " << c.y;
    EXPECT_EQ(s.out.found, c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.out.rawAngle, 3610);
    }
  }
  DetectSetup s;
  s.in.barNum = 0;
  EXPECT_FALSE(s.run());
  s.in.barNum = 4;
  s.gray = cv::Mat(500, 600, CV_16UC1, cv::Scalar(100));
  EXPECT_FALSE(s.run());
}

TEST(Detect, DarkImageGivesNoAngle) {
  for (double scoreTh : {90.0, 0.0}) {
    DetectSetup s;
    s.gray.setTo(0);
    s.in.scoreTh = scoreTh;
    s.in.centerPoint = cv::Point2f(300.7f, 250.2f);
    EXPECT_TRUE(s.run());
    EXPECT_TRUE(s.out.found);
    EXPECT_EQ(s.out.rawAngle, 3610);
    EXPECT_EQ(s.out.score, 0);
    EXPECT_EQ(s.out.error, scoreTh > 0 ? 8 : 0);
  }
}

TEST(Detect, DarkWindowBelowTwenty) {
  // The 200 x 200 window around the centre decides: mean 19 is dark, 20 is not.
  for (int grey : {19, 20}) {
    DetectSetup s;
    s.gray(cv::Rect(200, 150, 200, 200)).setTo(grey);
    EXPECT_TRUE(s.run()) << grey;
    if (grey < 20) {
      EXPECT_EQ(s.out.rawAngle, 3610) << grey;
      EXPECT_EQ(s.out.score, 0) << grey;
    } else {
      EXPECT_LT(s.out.rawAngle, 3600) << grey;
      EXPECT_GT(s.out.score, 0) << grey;
    }
  }
}

TEST(Detect, RingSettingsAreRefused) {
  struct Case {
    float valveWidth, valveDis;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {-1, 50},   // negative width
      {-11, 50},  // would ask for a strip of negative height
      {20, 0},    {20, -5},
      {20, 29},   // ring reaches through the centre (rIn < 0)
      {nan, 50},  {20, nan},
      {1101, 1200},  // a ring wider than the image's width plus height
      {20, 2e9f},    // a radius beyond the int range of pixel counts
      {1e30f, 50},   {20, 1e30f},
  };
  for (const Case& c : cases) {
    QtLogCapture log;
    DetectSetup s;
    s.in.valveWidth = c.valveWidth;
    s.in.valveDis = c.valveDis;
    EXPECT_FALSE(s.run()) << c.valveWidth << " " << c.valveDis;
    EXPECT_FALSE(s.out.found);
    EXPECT_EQ(s.out.rawAngle, 3610);
    EXPECT_TRUE(log.contains("no detection"));
  }
  DetectSetup s;
  s.in.valveDis = 30;  // rIn exactly 0
  EXPECT_TRUE(s.run());

  // A ring outside the image is a setting, not a fault: the strip holds only
  // background, no spoke passes the check and the low score is reported.
  DetectSetup outside;
  outside.in.flagCircle = 0;
  outside.in.valveDis = 5000;
  outside.in.scoreTh = 90;
  QtLogCapture log;
  EXPECT_TRUE(outside.run());
  EXPECT_TRUE(log.contains("bar check is failed"));
  EXPECT_TRUE(outside.out.found);
  EXPECT_EQ(outside.out.rawAngle, 3610);
  EXPECT_EQ(outside.out.score, 0);
  EXPECT_EQ(outside.out.error, 8);
}

TEST(Detect, TemplatesThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    cv::Size bar, valve;  // width x height
    int flagCircle;
    bool ok;
  };
  const Case cases[] = {
      {"spoke as high as the strip", {40, 61}, {60, 60}, 1, true},
      {"spoke higher than the strip", {40, 62}, {60, 60}, 1, false},
      {"spoke wider than the strip", {3601, 61}, {60, 60}, 1, false},
      {"no spoke template", {0, 0}, {60, 60}, 1, false},
      {"no valve template", {40, 61}, {0, 0}, 0, false},
      {"valve half fits 3/5 of the strip", {40, 61}, {60, 73}, 0, true},
      {"valve half exceeds 3/5 of the strip", {40, 61}, {60, 74}, 0, false},
      {"valve of one row", {40, 61}, {60, 1}, 0, false},
      {"valve band wider than the strip", {40, 61}, {3581, 20}, 0, false},
  };
  for (const Case& c : cases) {
    QtLogCapture log;
    DetectSetup s;
    s.in.flagCircle = c.flagCircle;
    s.in.barTemplate = c.bar.area() ? cv::Mat(c.bar, CV_8UC1, cv::Scalar(120)) : cv::Mat();
    s.in.valveTemplate = c.valve.area() ? cv::Mat(c.valve, CV_8UC1, cv::Scalar(90)) : cv::Mat();
    if (c.valve.area()) cv::randu(s.in.valveTemplate, 0, 255);
    EXPECT_EQ(s.run(), c.ok) << c.what;
    EXPECT_EQ(log.contains(kNoTemplate), !c.ok) << c.what;
  }
}

TEST(Detect, SpokeCountLimit) {
  // No hub has more than one spoke per degree (and the bands are compared
  // pairwise, a work that grows with the square of the count): such counts
  // are refused, also where the valve is taken on the nearest spoke.
  for (int flagCircle : {0, 1})
    for (int barNum : {361, 3601, 2147483647}) {
      SCOPED_TRACE(std::to_string(flagCircle) + " " + std::to_string(barNum));
      QtLogCapture log;
      DetectSetup s;
      s.in.flagCircle = flagCircle;
      s.in.barNum = barNum;
      EXPECT_FALSE(s.run());
      EXPECT_FALSE(s.out.found);
      EXPECT_TRUE(log.contains("is more than 360 spokes"));
    }
  // Spokes whose templates overlap around the hub are searched as usual.
  // The valve template, a crop of the noise, tells no band apart: under a
  // threshold its match keeps its column (with bit 8); at or above it the
  // run would give no angle.
  DetectSetup s;
  s.in.flagCircle = 0;
  s.in.barNum = 10;  // 10 x 400 columns > 3600
  s.in.barTemplate = s.gray(cv::Rect(0, 0, 400, 61)).clone();
  s.in.barScore = 0;
  s.in.scoreTh = 100;
  EXPECT_TRUE(s.run());
  EXPECT_TRUE(s.out.found);
  EXPECT_GE(s.out.rawAngle, 0);
  EXPECT_LT(s.out.rawAngle, 3600);
}

TEST(LeastSimilarBands, TieRules) {
  struct Case {
    std::vector<float> columnSums;  // on the diagonal, zeros elsewhere
    int b1, b2;
  };
  const Case cases[] = {
      {{3, 1, 2}, 1, 2},
      // Equal smallest sums: b1 is the lower index; equal second sums: the
      // later band stays in the map behind b2.
      {{2, 1.5f, 2, 1.5f}, 1, 2},
      {{0.5f, 0.5f, 0.5f}, 0, 0},  // one distinct sum
      {{1500, 1200}, 0, 0},        // no sum below 1000: b1 stays 0
      {{7}, 0, 0},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.columnSums.size());
    cv::Mat sim(n, n, CV_32F, cv::Scalar(0));
    for (int j = 0; j < n; ++j) sim.at<float>(j, j) = c.columnSums[j];
    int b1 = -1, b2 = -1;
    leastSimilarBands(sim, &b1, &b2);
    EXPECT_EQ(b1, c.b1) << n;
    EXPECT_EQ(b2, c.b2) << n;
  }
}

TEST(BandSimilarity, BestRowShiftOfEachPair) {
  // Band 1 is band 0 turned by 3 rows; band 2 is flat.
  cv::Mat a(6, 4, CV_8UC1);
  for (int y = 0; y < 6; ++y) a.row(y).setTo(10 + 40 * y);
  cv::Mat b;
  cv::vconcat(a.rowRange(3, 6), a.rowRange(0, 3), b);
  const cv::Mat flat(6, 4, CV_8UC1, cv::Scalar(50));
  const cv::Mat sim = bandSimilarity({a, b, flat});
  ASSERT_EQ(sim.size(), cv::Size(3, 3));
  EXPECT_NEAR(sim.at<float>(0, 1), 1.f, 1e-5f);
  EXPECT_NEAR(sim.at<float>(1, 0), 1.f, 1e-5f);
  // A flat band against a: mean over root mean square of a's values.
  double sum = 0, sum2 = 0;
  for (int y = 0; y < 6; ++y) {
    sum += 10 + 40 * y;
    sum2 += (10 + 40 * y) * (10 + 40 * y);
  }
  EXPECT_NEAR(sim.at<float>(0, 2), sum / std::sqrt(6 * sum2), 1e-4);
  EXPECT_NEAR(sim.at<float>(2, 2), 1.f, 1e-5f);
}

TEST(ConfirmBandScore, BestOfTheFourCrops) {
  // A band rising to the right (orientation 0, outside the scored range)
  // except for a falling stretch in its last ten columns, which only the
  // crops starting at column dc = 20 see. The template is that crop.
  cv::Mat band(20, 60, CV_8UC1);
  for (int x = 0; x < 60; ++x) band.col(x).setTo(x < 50 ? 2 * x : 100 - 8 * (x - 50));
  cv::Mat templ = band(cv::Rect(20, 0, 40, 20)).clone();
  cv::Mat first = band(cv::Rect(10, 0, 40, 20)).clone();
  EXPECT_EQ(tempScoreShoot(first, templ, 1), 0.0);  // the crop at (10, 0) alone fails
  EXPECT_DOUBLE_EQ(confirmBandScore(band, templ), 1.0);
}

// Hub images drawn from a designed polar strip (one column per 0.1 degree,
// row 0 the outer radius), so that every candidate band holds exactly what
// a case needs. Five spokes at columns 100 + 720 k, the valve band of spoke
// k centred 360 columns on.
struct StripScene {
  static constexpr int kRows = 61, kRIn = 170, kROut = 230, kFace = 70;
  cv::Point centre{400, 300};
  cv::Mat strip = cv::Mat(kRows, 3600, CV_8UC1, cv::Scalar(kFace));

  StripScene() {
    for (int k = 0; k < 5; ++k) columns(100 + 720 * k - 30, 60).setTo(180);
  }
  static int bandCentre(int k) { return 460 + 720 * k; }
  // Columns from `first` (wrapping) of all rows.
  cv::Mat columns(int first, int width) { return strip.colRange(first, first + width); }
  // A valve stem, bright over the whole ring, 16 columns wide.
  void valveAt(int k) { columns(bandCentre(k) - 8, 16).setTo(235); }

  // The image: every pixel of the ring takes the strip value of its radius
  // and direction (nearest), the rest is a mid grey.
  cv::Mat image() const {
    cv::Mat img(600, 800, CV_8UC1, cv::Scalar(100));
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x) {
        const double dx = x - centre.x, dy = centre.y - y;
        const int r = static_cast<int>(std::lround(std::hypot(dx, dy)));
        if (r < kRIn || r > kROut) continue;
        double a = std::atan2(dy, dx);
        if (a < 0) a += 2 * CV_PI;
        const int col = static_cast<int>(std::lround(a / (2 * CV_PI) * 3600)) % 3600;
        img.at<uchar>(y, x) = strip.at<uchar>(kROut - r, col);
      }
    return img;
  }

  // Runs the detection with templates cut from the unwrapped image: the
  // spoke of band 0 and the valve of band `valveBand`.
  OutputParam detect(int valveBand) const {
    cv::Mat gray = image();
    cv::Mat unwrapped;
    quib_base::polarUnwrap(gray, unwrapped, centre, kRIn, kROut, 3600);
    InputParam in;
    in.angleSteps = 3600;
    in.centerPoint = cv::Point2f(centre);
    in.barNum = 5;
    in.barScore = 50;
    in.withinOffset = 360;
    in.valveDis = 200;
    in.valveWidth = 20;
    in.barTemplate = unwrapped.colRange(40, 161).clone();
    in.valveTemplate = unwrapped.colRange(bandCentre(valveBand) - 40, bandCentre(valveBand) + 41).clone();
    OutputParam out;
    cv::Mat display;
    Gantrel g;
    EXPECT_TRUE(g.detect(gray, in, out, display));
    return out;
  }
};

TEST(ValveBandChoice, SecondLeastSimilarBandWinsByItsMatch) {
  // Band 2 is the least similar (bright bars on black) and its falling edges
  // pass the orientation check, but the valve band 0, the second least
  // similar, matches the valve better and is taken.
  StripScene s;
  s.valveAt(0);
  s.columns(StripScene::bandCentre(2) - 70, 140).setTo(0);
  for (int offset : {-30, -5, 20}) s.columns(StripScene::bandCentre(2) + offset, 8).setTo(235);
  const OutputParam out = s.detect(0);
  EXPECT_NEAR(out.rawAngle, StripScene::bandCentre(0), 3);
  EXPECT_GT(out.score, 0.99);
}

TEST(ValveBandChoice, BandWithoutValveEdgesFallsBackToTheBestMatch) {
  // Bands 1 and 3 hold dark rings (edges along the rows only) and are the
  // two least similar; the chosen one fails the orientation check and the
  // valve band, best match of the others, is taken.
  StripScene s;
  s.valveAt(4);
  s.columns(StripScene::bandCentre(1) - 70, 140).rowRange(0, 18).setTo(0);
  s.columns(StripScene::bandCentre(3) - 70, 140).rowRange(0, 10).setTo(0);
  s.columns(StripScene::bandCentre(3) - 70, 140).rowRange(20, 30).setTo(0);
  const OutputParam out = s.detect(4);
  EXPECT_NEAR(out.rawAngle, StripScene::bandCentre(4), 3);
  EXPECT_GT(out.score, 0.99);
}

TEST(Detect, BandComparisonWorkBudget) {
  // Spokes squared times band area above 3e7 is refused before any work:
  // DetectSetup's bands are 80 x 36 pixels, so 103 spokes exceed it.
  {
    QtLogCapture log;
    DetectSetup s;
    s.in.flagCircle = 0;
    s.in.barNum = 103;
    EXPECT_FALSE(s.run());
    EXPECT_FALSE(s.out.found);
    EXPECT_TRUE(log.contains("work budget"));
  }
  // A ring 820 pixels wide makes bands of 80 x 492: 36 spokes exceed the
  // budget, 5 do not.
  for (int spokes : {36, 5}) {
    QtLogCapture log;
    DetectSetup s;
    s.in.flagCircle = 0;
    s.in.barNum = spokes;
    s.in.valveWidth = 400;
    s.in.valveDis = 450;
    s.in.barScore = 0;
    EXPECT_EQ(s.run(), spokes == 5) << spokes;
    EXPECT_EQ(log.contains("work budget"), spokes != 5) << spokes;
  }
  // With the valve on a spoke no band is compared.
  DetectSetup s;
  s.in.barNum = 360;
  EXPECT_TRUE(s.run());
}

// Car hubs: when no band scores above 0 (here a flat valve template, which
// trains no detector), band 0 is taken at x 0 with score 0.
TEST(Detect, CarHubWithoutAnyBandScoringTakesBandZero) {
  DetectSetup s;
  s.in.flagCircle = 0;
  s.in.wheelType = 1;
  s.in.scoreTh = 90;
  s.in.withinOffset = 150;
  s.in.valveTemplate = cv::Mat(60, 60, CV_8UC1, cv::Scalar(128));
  EXPECT_TRUE(s.run());
  EXPECT_TRUE(s.out.found);
  EXPECT_EQ(s.out.score, 0);
  EXPECT_EQ(s.out.error, 8);

  // Band 0 belongs to the strongest spoke match; its valve column is
  // offset - 10 - template columns / 2, kept within one turn.
  cv::Mat strip, matchMap;
  quib_base::polarUnwrap(s.gray, strip, cv::Point(300, 250), 20, 80, 3600);
  ASSERT_TRUE(quib_base::loopMatchTemplate(strip, s.in.barTemplate, quib_base::emLoopMatX, matchMap,
                                           cv::TM_CCORR_NORMED));
  std::vector<cv::Point> candidates;
  findCandidateValsInMat(matchMap, candidates, s.in);
  std::vector<double> offsets;
  findOffsets(s.in, candidates, offsets);
  ASSERT_FALSE(offsets.empty());
  const double column = std::fmod(offsets[0] - 10 - 30 + 3600, 3600);
  EXPECT_EQ(s.out.rawAngle, column);
}

// Car hubs drawn with a known valve direction, templates cut from a
// calibration rendering as an integrator would: the band holding the valve
// wins and the published column is the valve's, also across the strip's
// seam.
TEST(Detect, CarHubValveColumnFromTheBestBand) {
  struct Case {
    double angle;
    int spokes;
  };
  for (const Case c : {Case{123.4, 5}, Case{359.8, 6}, Case{0.4, 7}, Case{250.0, 9}}) {
    SCOPED_TRACE(c.angle);
    hubdraw::HubSpec hub;
    hub.type = "car";
    hub.width = 900;
    hub.height = 700;
    hub.spokes = c.spokes;
    hub.angle = c.angle;
    const hubdraw::HubGeom g = hubdraw::geometry(hub);
    const int ring = static_cast<int>(2.0f * static_cast<float>(hub.valveWidth) + 20.0f);
    const int rOut = static_cast<int>(static_cast<float>(g.valveDis) + ring / 2);
    const int rIn = static_cast<int>(static_cast<float>(g.valveDis) - ring / 2);
    const cv::Mat calib = hubdraw::finish(hub, hubdraw::renderHub(hub, g, 200.0, {0, 0}), 2, false);
    cv::Mat calStrip;
    quib_base::polarUnwrap(calib, calStrip, g.centre, rIn, rOut, 3600);
    const int spokeCol = (2000 - g.within + 3600) % 3600;
    // Template widths as the hub generator cuts them.
    const double pi = 3.14159265358979323846;
    const int spokeSteps = static_cast<int>(0.4 * g.pitch * g.valveDis * pi / 180.0 / g.valveDis * 1800.0 / pi);
    const int barW = std::min(static_cast<int>(0.9 * g.pitch * 10.0), spokeSteps + 60);
    const double valveR = std::max(4.0, 0.8 * hub.valveWidth);
    const int valveW = std::min(static_cast<int>(2.0 * valveR / g.valveDis * 1800.0 / pi) + 40,
                                static_cast<int>(0.6 * g.pitch * 10.0));

    DetectSetup s;
    s.gray = hubdraw::finish(hub, hubdraw::renderHub(hub, g, c.angle, {0, 0}), 1, false);
    s.in.centerPoint = cv::Point2f(g.centre);
    s.in.flagCircle = 0;
    s.in.wheelType = 1;
    s.in.barNum = c.spokes;
    s.in.barScore = 60;
    s.in.scoreTh = 85;
    s.in.withinOffset = g.within;
    s.in.valveDis = static_cast<float>(g.valveDis);
    s.in.valveWidth = static_cast<float>(hub.valveWidth);
    s.in.barTemplate = hubdraw::stripColumns(calStrip, spokeCol, barW);
    s.in.valveTemplate = hubdraw::stripColumns(calStrip, 2000, valveW);
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.out.error, 0);
    EXPECT_GT(s.out.score, 0.85);
    EXPECT_LE(s.out.score, 1.0 + 1e-6);
    const double truthColumn = std::fmod(c.angle * 10, 3600);
    double d = std::fabs(s.out.rawAngle - truthColumn);
    d = std::min(d, 3600 - d);
    EXPECT_LE(d, 5.0) << s.out.rawAngle;  // half a degree
  }
}

TEST(Detect, CentreIsRoundedInPlace) {
  // Rounded to the nearest whole pixel: a fitted centre a little below a
  // whole pixel stays on it.
  struct Case {
    cv::Point2f given, used;
  };
  const Case cases[] = {{{300.9f, 250.6f}, {301, 251}},
                        {{299.98f, 249.99f}, {300, 250}},
                        {{300.4f, 250.2f}, {300, 250}},
                        {{300.5f, 250.49f}, {301, 250}}};
  for (const Case& c : cases) {
    DetectSetup s;
    s.in.centerPoint = c.given;
    EXPECT_TRUE(s.run());
    EXPECT_EQ(s.in.centerPoint, c.used) << c.given;
    EXPECT_GE(s.out.rawAngle, 0);
    EXPECT_LT(s.out.rawAngle, 3600);
  }
}

}  // namespace
