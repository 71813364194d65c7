// PatternDetector set wrongly: parameters outside their range, rectangles
// with corners that are not points, prune indices beyond the template's
// peaks, reference offsets that are not numbers and drawings too large for
// their zoom or scale. Each is taken within its range or refused, and
// reported naming the field or argument; values in range keep their results.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "patterndetector_fixture.h"
#include "reportcapture.h"

namespace {

using pdtest::InstallableDetector;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A key, bright on dark, drawn into img with its 130 x 80 box's top-left
// corner at `at`: a ring bow, a shaft and three bits below it.
void drawKey(cv::Mat& img, cv::Point at) {
  const cv::Scalar bright(190);
  cv::circle(img, at + cv::Point(32, 40), 26, bright, cv::FILLED, cv::LINE_AA);
  cv::circle(img, at + cv::Point(32, 40), 10, cv::Scalar(60), cv::FILLED, cv::LINE_AA);
  cv::rectangle(img, cv::Rect(at + cv::Point(54, 33), cv::Size(66, 14)), bright, cv::FILLED, cv::LINE_AA);
  cv::rectangle(img, cv::Rect(at + cv::Point(78, 47), cv::Size(9, 13)), bright, cv::FILLED, cv::LINE_AA);
  cv::rectangle(img, cv::Rect(at + cv::Point(94, 47), cv::Size(7, 8)), bright, cv::FILLED, cv::LINE_AA);
  cv::rectangle(img, cv::Rect(at + cv::Point(107, 47), cv::Size(10, 16)), bright, cv::FILLED, cv::LINE_AA);
}

cv::Mat blurred(cv::Mat img) {
  cv::GaussianBlur(img, img, cv::Size(0, 0), 1.0);
  return img;
}

const cv::Mat& keyTemplate() {
  static const cv::Mat t = [] {
    cv::Mat img(80, 130, CV_8UC1, cv::Scalar(60));
    drawKey(img, cv::Point(0, 0));
    return blurred(img);
  }();
  return t;
}

// Two clean copies, their centres at (145, 140) and (445, 300).
const cv::Mat& twoKeys() {
  static const cv::Mat s = [] {
    cv::Mat img(480, 640, CV_8UC1, cv::Scalar(60));
    drawKey(img, cv::Point(80, 100));
    drawKey(img, cv::Point(380, 260));
    return blurred(img);
  }();
  return s;
}

struct Found {
  float score = 0;
  cv::Vec4f pose;
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
};

// detect, then detectMulti for two, on the two keys.
Found search(PatternDetector& det) {
  Found f;
  f.score = det.detect(twoKeys(), &f.pose, nullptr, nullptr);
  det.detectMulti(twoKeys(), &f.poses, &f.scores, nullptr, 0, 2, nullptr);
  return f;
}

void expectSameResults(const Found& a, const Found& b) {
  EXPECT_EQ(a.score, b.score);
  if (a.score > 0 && b.score > 0) {
    EXPECT_EQ(a.pose, b.pose);
  }
  EXPECT_EQ(a.poses, b.poses);
  EXPECT_EQ(a.scores, b.scores);
}

void expectSamePacks(const PeakPatternParamPack& a, const PeakPatternParamPack& b) {
  EXPECT_EQ(a.acThres, b.acThres);
  EXPECT_EQ(a.coarseACThres, b.coarseACThres);
  EXPECT_EQ(a.angleMin, b.angleMin);
  EXPECT_EQ(a.angleMax, b.angleMax);
  EXPECT_EQ(a.scaleMin, b.scaleMin);
  EXPECT_EQ(a.scaleMax, b.scaleMax);
  EXPECT_EQ(a.overlapRatio, b.overlapRatio);
  EXPECT_EQ(a.accuracyCode, b.accuracyCode);
  EXPECT_EQ(a.coarseStepX, b.coarseStepX);
  EXPECT_EQ(a.coarseStepY, b.coarseStepY);
  EXPECT_EQ(a.bias, b.bias);
  EXPECT_EQ(a.grayValueWeight, b.grayValueWeight);
}

// A whole-number parameter set outside its range, the end of the range it
// is taken at, and the report that must name it.
struct OutOfRange {
  const char* field;
  int PatternDetector::*member;
  int value, end;
  const char* report;
};

const OutOfRange kOutOfRange[] = {
    {"acThres", &PatternDetector::acThres, -5, 0, "acThres -5 lies outside 0..100, taken as 0"},
    {"acThres", &PatternDetector::acThres, 101, 100, "acThres 101 lies outside 0..100, taken as 100"},
    {"coarseACThres", &PatternDetector::coarseACThres, -1, 0, "coarseACThres -1 lies outside 0..100, taken as 0"},
    {"coarseACThres", &PatternDetector::coarseACThres, 140, 100, "coarseACThres 140 lies outside 0..100"},
    {"angle", &PatternDetector::angle, -30, 0, "angle -30 lies outside 0..180, taken as 0"},
    {"angle", &PatternDetector::angle, 200, 180, "angle 200 lies outside 0..180, taken as 180"},
    {"scale", &PatternDetector::scale, -3, 0, "scale -3 lies outside 0..50, taken as 0"},
    {"scale", &PatternDetector::scale, 80, 50, "scale 80 lies outside 0..50, taken as 50"},
    {"overlap", &PatternDetector::overlap, -1, 0, "overlap -1 lies outside 0..100, taken as 0"},
    {"overlap", &PatternDetector::overlap, 150, 100, "overlap 150 lies outside 0..100, taken as 100"},
    {"grayValueWeight", &PatternDetector::grayValueWeight, -20, 0, "grayValueWeight -20 lies outside 0..100"},
    {"grayValueWeight", &PatternDetector::grayValueWeight, 150, 100, "grayValueWeight 150 lies outside 0..100"},
};

// The pack of a value outside the range is the pack of the range's end,
// and the value is reported; the end itself is not.
TEST(PatternDetectorMisuse, ParametersOutsideTheirRangeAreTakenAtTheEndAndReported) {
  for (const OutOfRange& c : kOutOfRange) {
    SCOPED_TRACE(c.report);
    for (const int code : {0x23, 0x12}) {
      InstallableDetector det;
      det.install(pdtest::makeTemplate(8, 8));
      PeakPatternParamPack atEnd, outside;
      ReportCapture reports;
      det.*c.member = c.end;
      det.makeParamPack(atEnd, code, 16);
      EXPECT_TRUE(reports.empty()) << reports.conditions()[0];
      det.*c.member = c.value;
      det.makeParamPack(outside, code, 16);
      EXPECT_TRUE(reports.contains(c.report)) << (reports.empty() ? "no report" : reports.conditions()[0]);
      EXPECT_EQ(reports.count(), 1u);
      expectSamePacks(outside, atEnd);
    }
  }
  // The stored form reads such a value as it is; the search takes it within
  // the range and reports it.
  PatternDetector stored;
  stored.overlap = -1;
  PatternDetector det;
  ReportCapture reports;
  ASSERT_TRUE(pdtest::loadDetector(det, pdtest::storeDetector(stored)));
  EXPECT_EQ(det.overlap, -1);
  EXPECT_TRUE(reports.empty());
  PeakPatternParamPack pack;
  det.makeParamPack(pack, 0x12, 16);
  EXPECT_EQ(pack.overlapRatio, 1.f);
  EXPECT_TRUE(reports.contains("overlap -1 lies outside 0..100, taken as 0"));
}

// The searches of the two keys: a value outside the range finds what the
// range's end finds, reported; `overlap` -1 found nothing before (its
// coverage minimum exceeded the whole template). An `accLevel` above 4
// searches as level 0 does, reported. Offsets that are not numbers do not
// change the search and are reported.
TEST(PatternDetectorMisuse, SearchesWithValuesOutsideTheRangeFindWhatTheEndFinds) {
  struct Case {
    const char* name;
    std::function<void(PatternDetector&)> outside, atEnd;
    const char* report;
  };
  const Case cases[] = {
      {"overlap -1", [](PatternDetector& d) { d.overlap = -1; }, [](PatternDetector& d) { d.overlap = 0; },
       "overlap -1 lies outside"},
      {"overlap 101", [](PatternDetector& d) { d.overlap = 101; }, [](PatternDetector& d) { d.overlap = 100; },
       "overlap 101 lies outside"},
      {"grayValueWeight 250", [](PatternDetector& d) { d.grayValueWeight = 250; },
       [](PatternDetector& d) { d.grayValueWeight = 100; }, "grayValueWeight 250 lies outside"},
      {"accLevel 99", [](PatternDetector& d) { d.accLevel = 99; }, [](PatternDetector& d) { d.accLevel = 0; },
       "accLevel 99 lies outside 0..4"},
      {"xOffset NaN", [](PatternDetector& d) { d.xOffset = kNaN; }, [](PatternDetector&) {},
       "xOffset nan is not a finite number"},
      {"yOffset infinite", [](PatternDetector& d) { d.yOffset = -kInf; }, [](PatternDetector&) {},
       "yOffset -inf is not a finite number"},
  };
  PatternDetector det;
  ASSERT_TRUE(det.train(keyTemplate(), nullptr));
  det.threadNum = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternDetector fresh;
    ReportCapture reports;
    c.atEnd(det);
    const Found atEnd = search(det);
    EXPECT_TRUE(reports.empty()) << reports.conditions()[0];
    c.outside(det);
    const Found outside = search(det);
    EXPECT_TRUE(reports.contains(c.report)) << (reports.empty() ? "no report" : reports.conditions()[0]);
    EXPECT_EQ(reports.count(), 2u);  // one per search
    expectSameResults(outside, atEnd);
    // Back to the defaults for the next case.
    det.overlap = fresh.overlap;
    det.grayValueWeight = fresh.grayValueWeight;
    det.accLevel = fresh.accLevel;
    det.xOffset = fresh.xOffset;
    det.yOffset = fresh.yOffset;
  }

  // Both keys are found with overlap -1, as with 0.
  ReportCapture reports;
  det.overlap = -1;
  const Found found = search(det);
  EXPECT_GT(found.score, 90.f);
  EXPECT_EQ(found.poses.size(), 2u);
}

TEST(PatternDetectorMisuse, RectanglesWithACornerThatIsNotAPointAreRefused) {
  const std::vector<cv::Point2f> around = {{75, 95}, {215, 95}, {215, 185}, {75, 185}};
  std::vector<cv::Point2f> broken = around;
  broken[2].x = kNaN;

  InstallableDetector det;
  ASSERT_TRUE(det.trainRect(twoKeys(), around));
  const auto trained = det.installed();
  {
    ReportCapture reports;
    EXPECT_FALSE(det.trainRect(twoKeys(), broken));  // trained on the whole scene before
    EXPECT_TRUE(reports.contains("trainRect: corner 2 of the rectangle, (nan, 185), is not a finite point"))
        << (reports.empty() ? "no report" : reports.conditions()[0]);
    EXPECT_EQ(det.installed(), trained);
  }

  ReportCapture reports;
  cv::Vec4f pose(1, 2, 3, 4);
  EXPECT_GT(det.detectInRect(twoKeys(), around, &pose, nullptr), 90.f);
  EXPECT_NEAR(pose[0], 145.f, 1.f);
  EXPECT_NEAR(pose[1], 140.f, 1.f);
  EXPECT_TRUE(reports.empty());

  pose = cv::Vec4f(1, 2, 3, 4);
  EXPECT_EQ(det.detectInRect(twoKeys(), broken, &pose, nullptr), 0.f);  // searched the whole scene before
  EXPECT_EQ(pose, cv::Vec4f(1, 2, 3, 4));
  EXPECT_TRUE(reports.contains("detectInRect: corner 2"));
  std::vector<cv::Vec4f> poses{{1, 1, 1, 1}};
  std::vector<float> scores{5.f};
  broken[2] = {215, 185};
  broken[0].y = kInf;
  EXPECT_EQ(det.detectMultiInRect(twoKeys(), broken, &poses, &scores, nullptr, 0, 2), 0);
  EXPECT_EQ(poses.size(), 1u);
  EXPECT_EQ(scores, std::vector<float>{5.f});
  EXPECT_TRUE(reports.contains("detectMultiInRect: corner 0 of the rectangle, (75, inf)"));
}

// Indices count the search peaks, then the full-resolution peaks; one
// outside them is refused naming it and the range, and nothing is pruned.
TEST(PatternDetectorMisuse, PruneIndicesBeyondThePeaksAreRefusedNamingTheRange) {
  InstallableDetector det;
  ASSERT_TRUE(det.train(keyTemplate(), nullptr));
  const cv::Vec4f pose(200, 200, 0, 1);
  const std::vector<cv::Vec4f> points = det.getPeakPoints(pose);
  const int count = static_cast<int>(points.size());
  const std::string range = "lies outside 0.." + std::to_string(count - 1) + ", the template's " +
                            std::to_string(count) + " peaks";
  for (const std::vector<int>& list : {std::vector<int>{-1}, std::vector<int>{1000000}, std::vector<int>{3, count}}) {
    const int bad = list.back();
    SCOPED_TRACE(bad);
    ReportCapture reports;
    EXPECT_FALSE(det.prune(keyTemplate(), list));
    EXPECT_TRUE(reports.contains("prune: index " + std::to_string(bad) + " " + range))
        << (reports.empty() ? "no report" : reports.conditions()[0]);
    EXPECT_EQ(det.getPeakPoints(pose), points);
    EXPECT_TRUE(det.installed()->pruneList.empty());
  }
  // The last index is in range.
  ReportCapture reports;
  EXPECT_TRUE(det.prune(keyTemplate(), {count - 1}));
  EXPECT_TRUE(reports.empty());
}

TEST(PatternDetectorMisuse, ReferencePointOfOffsetsThatAreNotNumbersIsNoPoint) {
  PatternDetector det;
  det.xOffset = 10.f;
  det.yOffset = kNaN;
  ReportCapture reports;
  const cv::Point2f r = det.getRefPoint(cv::Vec4f(50, 60, 90, 2));
  EXPECT_TRUE(std::isnan(r.x) && std::isnan(r.y));
  EXPECT_TRUE(reports.contains("getRefPoint: yOffset nan is not a finite number"));
  EXPECT_FALSE(reports.contains("xOffset"));
  det.yOffset = 0.f;
  reports.clear();
  EXPECT_EQ(det.getRefPoint(cv::Vec4f(50, 60, 90, 2)), cv::Point2f(50, 80));
  EXPECT_TRUE(reports.empty());
}

// A zoom or pose scale whose canvas would exceed 8192 x 8192 pixels is
// refused: zoom 100 on the 640 x 480 scene made a 64000 x 48000 colour image
// (9.2 GB) before. Zooms that are not positive numbers are refused as well.
TEST(PatternDetectorMisuse, DrawingsTooLargeForTheirZoomOrScaleAreRefused) {
  PatternDetector det;
  ASSERT_TRUE(det.train(keyTemplate(), nullptr));
  const cv::Vec4f pose(145, 140, 0, 1);
  const struct {
    float zoom;
    const char* report;
  } refused[] = {
      {100.f, "zoom 100 would make a 64000 x 48000 canvas, more than 8192 x 8192 pixels"},
      {20.f, "zoom 20 would make a 12800 x 9600 canvas"},
      {0.f, "zoom 0 is not a positive finite number"},
      {-1.f, "zoom -1 is not a positive finite number"},
      {kNaN, "zoom nan is not a positive finite number"},
      {kInf, "zoom inf is not a positive finite number"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.zoom);
    ReportCapture reports;
    EXPECT_TRUE(det.drawPoseOnImage(twoKeys(), pose, true, c.zoom, cv::Scalar(0, 0, 255), zeroScalar).empty());
    EXPECT_TRUE(reports.contains(std::string("drawPoseOnImage: ") + c.report))
        << (reports.empty() ? "no report" : reports.conditions()[0]);
  }
  ReportCapture reports;
  for (const float zoom : {1.f, 2.f}) {
    const cv::Mat drawn = det.drawPoseOnImage(twoKeys(), pose, true, zoom, cv::Scalar(0, 0, 255), zeroScalar);
    EXPECT_EQ(drawn.size(), cv::Size(cvRound(640 * zoom), cvRound(480 * zoom)));
    EXPECT_EQ(drawn.type(), CV_8UC3);
  }
  EXPECT_EQ(det.drawPoseFitted(pose, false, zeroScalar, zeroScalar).size(), cv::Size(131, 81));
  EXPECT_TRUE(reports.empty());

  EXPECT_TRUE(det.drawPoseFitted(cv::Vec4f(145, 140, 0, 100), false, zeroScalar, zeroScalar).empty());
  EXPECT_TRUE(reports.contains("drawPoseFitted: scale 100 would make a 13000 x 8000 canvas"));
}

}  // namespace
