// Angle finalisation, the error hint and the result overlay.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QString>

#include "gantrel.h"
#include "quibrand.h"

namespace {

// Replaces the toolkit's random source by a fixed draw for one test.
class FixedDraw {
 public:
  explicit FixedDraw(int value) {
    current() = value;
    previous_ = quib_base::setRandSource(&FixedDraw::draw);
  }
  ~FixedDraw() { quib_base::setRandSource(previous_); }
  FixedDraw(const FixedDraw&) = delete;
  FixedDraw& operator=(const FixedDraw&) = delete;

 private:
  static int& current() {
    static int value = 0;
    return value;
  }
  static int draw() { return current(); }
  quib_base::RandSource previous_;
};

TEST(FinalizeAngle, ErrorWrapAndJitter) {
  struct Case {
    double angle;
    int error;
    int draw;
    double expected;
  };
  const Case cases[] = {
      {-30, 0, 0, 330},
      {-30, 0, 99, 330.02475},         // largest jitter
      {12.3, 0, 123, 12.3 + 0.00575},  // draw modulo 100
      {359.995, 0, 0, 0.005},          // lands just above 0
      {360.5, 0, 0, 0.5},
      {361.5, 0, 0, 361.5},            // beyond one turn: unchanged
      {12.3, 8, 40, 361.01},           // any error bit gives 361
      {-30, 16, 0, 361},
      {3610, 0, 7, 3610.00175},        // no angle stays 3610 plus jitter
  };
  Gantrel g;
  for (const Case& c : cases) {
    FixedDraw fixed(c.draw);
    EXPECT_NEAR(g.finalizeAngle(c.angle, c.error), c.expected, 1e-9)
        << c.angle << " error " << c.error << " draw " << c.draw;
  }
}

TEST(ErrorFlagsText, OneEntryPerBitInOrder) {
  struct Case {
    const char* before;
    int error;
    const char* after;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"", 2 | 8, "no obj; less than scoreTh; "},
      {"", 31, "no image; no obj; no cali info; less than scoreTh; model is not matched; "},
      {"x", 16, "xmodel is not matched; "},
      {"", 32, ""},
  };
  Gantrel g;
  for (const Case& c : cases)
    EXPECT_EQ(g.errorFlagsText(QString::fromLatin1(c.before), c.error), QString::fromLatin1(c.after))
        << c.error;
}

struct Overlay {
  InputParam in;
  OutputParam out;
  Overlay() {
    in.modelName = QStringLiteral("HUB12##b");
    in.scoreTh = 90;
    in.cMatchScore = 0.2;
    in.angleSteps = 3600;
    in.centerPoint = cv::Point2f(400, 400);
    in.valveDis = 300;
    in.valveWidth = 20;
  }
  QString textAt(int y) const {
    for (const OverlayTextLine& line : overlayTextLines(in, out))
      if (line.y == y) return line.text;
    return QString();
  }
};

TEST(OverlayText, LinesInDrawingOrder) {
  Overlay o;
  o.out.found = true;
  o.out.angle = 12.3456;
  o.out.score = 0.9512;
  o.out.timeMs = 12.9;
  o.in.centerPoint = cv::Point2f(512.5f, 384.f);
  std::vector<int> ys;
  for (const OverlayTextLine& line : overlayTextLines(o.in, o.out)) ys.push_back(line.y);
  EXPECT_EQ(ys, (std::vector<int>{100, 200, 400, 300, 500}));
  EXPECT_EQ(o.textAt(100), QStringLiteral("type: HUB12##b"));
  EXPECT_EQ(o.textAt(200), QStringLiteral("result: 12.35  center:(512.5,384)"));
  EXPECT_EQ(o.textAt(400), QStringLiteral("score=95.12%>90.00%"));
  EXPECT_EQ(o.textAt(300), QStringLiteral("time: 12ms"));
  EXPECT_EQ(o.textAt(500), QStringLiteral("errorType: 0"));

  o.out.found = false;
  o.in.modelName.clear();
  EXPECT_EQ(o.textAt(100), QStringLiteral("type: no type"));
  EXPECT_EQ(o.textAt(200), QStringLiteral("result: can not find valve"));
}

TEST(OverlayText, ModelNameIsCutAtOneHundredCharacters) {
  Overlay o;
  o.in.modelName = QString(100, QLatin1Char('a')) + QStringLiteral("bcd");
  EXPECT_EQ(o.textAt(100), QStringLiteral("type: ") + QString(100, QLatin1Char('a')));
  o.in.modelName = QString(100, QLatin1Char('z'));
  EXPECT_EQ(o.textAt(100), QStringLiteral("type: ") + QString(100, QLatin1Char('z')));
}

TEST(OverlayText, ScoreGlyphFollowsErrorBits) {
  struct Case {
    int error;
    const char* glyph;
  };
  // Bit 8 or any bit of the mask 0x16 (2, 4, 16); bit 1 alone is not in it.
  const Case cases[] = {{0, ">"}, {1, ">"}, {2, "<"}, {4, "<"}, {8, "<"}, {16, "<"}, {32, ">"}};
  for (const Case& c : cases) {
    Overlay o;
    o.out.error = c.error;
    o.out.score = 0;
    EXPECT_EQ(o.textAt(400), QStringLiteral("score=0.00%") + c.glyph + QStringLiteral("90.00%"))
        << c.error;
  }
}

TEST(OverlayText, JudgeAndCalibrationLines) {
  Overlay o;
  EXPECT_TRUE(o.textAt(600).isEmpty());
  EXPECT_TRUE(o.textAt(700).isEmpty());  // judge score -1: not run

  o.out.centerNeedCali = 1;
  o.out.judgeScore = 366;
  o.out.error = 16;
  EXPECT_EQ(o.textAt(600), QStringLiteral("Attention: center need to be ccalibrated"));
  EXPECT_EQ(o.textAt(700), QStringLiteral("model judge score = 366.0000>0.2000"));

  o.out.error = 2;  // "<" on the score line, ">" on the judge line
  EXPECT_EQ(o.textAt(400), QStringLiteral("score=0.00%<90.00%"));
  EXPECT_EQ(o.textAt(700), QStringLiteral("model judge score = 366.0000>0.2000"));

  o.out.error = 8;
  o.out.judgeScore = 0.05;
  EXPECT_EQ(o.textAt(700), QStringLiteral("model judge score = 0.0500<0.2000"));
}

cv::Vec3b pixel(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x); }
const cv::Vec3b kRed(0, 0, 255), kGreen(0, 255, 0), kBlue(255, 0, 0), kBlack(0, 0, 0);

TEST(DrawDetectResult, DirectionGraphics) {
  Gantrel g;
  Overlay o;
  o.out.found = true;
  o.out.rawAngle = 900;  // 90 degrees: straight up
  cv::Mat display(800, 800, CV_8UC3, cv::Scalar::all(0));
  g.drawDetectResult(display, o.in, o.out);
  EXPECT_EQ(pixel(display, 400, 100), kRed);    // valve point
  EXPECT_EQ(pixel(display, 700, 400), kGreen);  // start point (step 0)
  EXPECT_EQ(pixel(display, 400, 403), kBlue);   // ring around the centre
  EXPECT_EQ(pixel(display, 400, 120), kRed);    // valve circle, radius valveWidth
  EXPECT_EQ(pixel(display, 400, 97), kBlue);    // small ring at the valve point
  // Arc of radius 150 from 0 to 90 degrees counter-clockwise on the screen.
  EXPECT_EQ(pixel(display, 506, 294), cv::Vec3b(255, 0, 255));
  EXPECT_EQ(pixel(display, 294, 506), kBlack);  // not on the other side
}

TEST(DrawDetectResult, ArcInTwoPartsWhenTheValveLiesBeforeTheStart) {
  // Start at 90 degrees, valve at 45: the arc runs counter-clockwise on the
  // screen from 90 through 180 and 270 to 45, drawn as two arcs.
  Gantrel g;
  Overlay o;
  o.out.found = true;
  o.in.startOffset = 900;
  o.out.rawAngle = 450;
  cv::Mat display(800, 800, CV_8UC3, cv::Scalar::all(0));
  g.drawDetectResult(display, o.in, o.out);
  EXPECT_EQ(pixel(display, 294, 506), cv::Vec3b(255, 0, 255));  // 225 degrees
  EXPECT_EQ(pixel(display, 457, 261), kBlack);  // 67.5 degrees, between valve and start
}

TEST(DrawDetectResult, NoAngleAndOutOfRangeSteps) {
  Gantrel g;
  {
    // rawAngle 3610 draws the valve direction at step 0, over the start line.
    Overlay o;
    o.out.found = true;
    o.out.rawAngle = 3610;
    cv::Mat display(800, 800, CV_8UC3, cv::Scalar::all(0));
    g.drawDetectResult(display, o.in, o.out);
    EXPECT_EQ(pixel(display, 700, 400), kRed);
  }
  {
    // A start offset beyond one turn and a negative raw angle are wrapped.
    Overlay o;
    o.out.found = true;
    o.in.startOffset = 3600 + 900;
    o.out.rawAngle = -900;
    cv::Mat display(800, 800, CV_8UC3, cv::Scalar::all(0));
    g.drawDetectResult(display, o.in, o.out);
    EXPECT_EQ(pixel(display, 400, 100), kGreen);  // start at 90 degrees
    EXPECT_EQ(pixel(display, 399, 650), kRed);    // valve direction 270 degrees
  }
  {
    // Not found: only the texts and the centre ring.
    Overlay o;
    o.in.centerPoint = cv::Point2f(400, 750);  // below the texts
    o.in.centerAlg = 1;
    o.in.center = cv::Point2f(500, 600);
    cv::Mat display(800, 800, CV_8UC3, cv::Scalar::all(0));
    g.drawDetectResult(display, o.in, o.out);
    EXPECT_EQ(pixel(display, 700, 750), kBlack);
    EXPECT_EQ(pixel(display, 400, 753), kBlue);
    EXPECT_EQ(pixel(display, 500, 603), kGreen);  // calibrated centre
    EXPECT_EQ(pixel(display, 20, 90), kRed);      // part of the "type" text
  }
  cv::Mat empty;
  Overlay o;
  o.out.found = true;
  g.drawDetectResult(empty, o.in, o.out);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
