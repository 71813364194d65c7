// Valve search on the polar strip: the strip helpers and the input checks of
// the detection. Whole hubs are searched in the end-to-end tests.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gantrel.h"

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
  // The bands are compared pairwise, so the work grows with the square of
  // the spoke count: more than one spoke per degree is refused.
  {
    QtLogCapture log;
    DetectSetup s;
    s.in.flagCircle = 0;
    s.in.barNum = 361;
    EXPECT_FALSE(s.run());
    EXPECT_FALSE(s.out.found);
    EXPECT_TRUE(log.contains("more than"));
  }
  // Spokes whose templates overlap around the hub are searched as usual.
  DetectSetup s;
  s.in.flagCircle = 0;
  s.in.barNum = 10;  // 10 x 400 columns > 3600
  s.in.barTemplate = s.gray(cv::Rect(0, 0, 400, 61)).clone();
  s.in.barScore = 0;
  EXPECT_TRUE(s.run());
  EXPECT_TRUE(s.out.found);
  EXPECT_GE(s.out.rawAngle, 0);
  EXPECT_LT(s.out.rawAngle, 3600);
}

TEST(Detect, CarHubBandSearchIsNotAvailable) {
  QtLogCapture log;
  DetectSetup s;
  s.in.flagCircle = 0;
  s.in.wheelType = 1;
  s.in.scoreTh = 90;
  EXPECT_TRUE(s.run());
  EXPECT_TRUE(log.contains("car-hub valve search is not available"));
  EXPECT_TRUE(s.out.found);
  EXPECT_EQ(s.out.rawAngle, 3610);
  EXPECT_EQ(s.out.score, 0);
  EXPECT_EQ(s.out.error, 8);
}

TEST(Detect, CentreIsTruncatedInPlace) {
  DetectSetup s;
  s.in.centerPoint = cv::Point2f(300.9f, 250.6f);
  EXPECT_TRUE(s.run());
  EXPECT_EQ(s.in.centerPoint, cv::Point2f(300, 250));
  EXPECT_GE(s.out.rawAngle, 0);
  EXPECT_LT(s.out.rawAngle, 3600);
}

}  // namespace
