// Cost of one inspection task against the work no task can avoid, and of the
// valve-search stages against plain OpenCV doing the same amount of work, all
// in one run; the ratios are printed after the table.
//
// The task is a generated 2048 x 1536 colour motorcycle hub run through the
// in-process recording host. The unavoidable work of a task is converting
// the camera image to grey and to the BGR display image and handing the
// display image to the host as a QImage.
//
// Beside it runs a 2048 x 1536 car-hub task (6 spokes) with the shares of its
// pattern-detector training and band searches; goal: a car task at most 4x a
// motorcycle task. And the detector's detect against the matcher's entry on
// one band, to show that its locks and pack cost nothing measurable.
#include "mrcore.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <QImage>
#include <QPointF>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "algeg.h"
#include "gantrel.h"
#include "hubdraw.h"
#include "patterndetector.h"
#include "peakdetect.h"
#include "peaktrain.h"
#include "quibmatch.h"
#include "quibmath.h"
#include "recordinghost.h"

namespace {

// The middle of the 2048 x 1536 image. Several places below repeat it as the literals 1024 and
// 768, so a change here has to reach those too.
const cv::Point2d kCentre(1024, 768);
constexpr int kSpokes = 5;
// Angle from a spoke to the valve in steps of 0.1 degree, as the strips have 3600 columns per
// turn: 300 steps are 30 degrees. With 5 spokes the pattern repeats after 720 steps.
constexpr int kWithin = 300;
constexpr double kValveDis = 520;
constexpr float kValveWidth = 20;  // strip of 61 rows
// Follows from the two values above by the rule carScene() also uses: the ring is 2 * 20 + 20 = 60
// wide, so it runs from 520 - 30 = 490 to 520 + 30 = 550, both ends included. A change of valve
// distance or width must be carried over here by hand.
constexpr int kRIn = 490, kROut = 550;

using hubdraw::stripColumns;

// Grey motorcycle hub with the valve at valveDeg.
cv::Mat drawHub(double valveDeg, int seed) {
  // Just the valve angle and the noise seed vary between calls. The geometry is fixed, so
  // templates cut from one hub fit another one drawn at a different angle.
  hubdraw::StemHub h;
  h.size = cv::Size(2048, 1536);
  h.centre = kCentre;
  h.rimRadius = 720;
  h.faceRadius = 690;
  h.spokes = kSpokes;
  h.spokeInner = 130;
  h.spokeOuter = 700;
  h.spokeWidth = 40;
  h.boss = {{150, 160}, {110, 60}, {90, 200}, {30, 30}};
  h.valveDeg = valveDeg;
  h.within = kWithin;
  h.valveDis = kValveDis;
  h.stemWidth = 16;
  h.capRadius = 10;
  h.coreRadius = 0;
  h.noiseSeed = static_cast<uint64>(seed);
  return hubdraw::drawStemHub(h);
}

// Input shared by the motorcycle benchmarks. The templates come from a second hub with its own
// valve angle and noise seed, so a match never compares pixels with themselves.
struct Scene {
  cv::Mat camera;  // BGR task image, valve at 123.4 degrees
  cv::Mat grey;
  cv::Mat strip;
  cv::Mat centreTemplate, spokeTemplate, valveTemplate;
};

// Built on the first call and then shared, which keeps drawing and unwrapping out of the timed
// loops as long as a benchmark calls this before its loop. The result is const: code that draws or
// writes needs its own copy.
const Scene& scene() {
  static const Scene s = [] {
    Scene sc;
    const cv::Mat calibration = drawHub(200.0, 99);
    // 241 = 2 * 120 + 1 puts the hub centre on the middle pixel. The clone gives the template its
    // own continuous data; a plain region would keep the whole calibration image alive.
    sc.centreTemplate = calibration(cv::Rect(1024 - 120, 768 - 120, 241, 241)).clone();
    cv::Mat calStrip;
    quib_base::polarUnwrap(calibration, calStrip, cv::Point(1024, 768), kRIn, kROut, 3600);
    // The calibration valve is at 200.0 degrees, column 2000. Its spoke is 300 columns before it,
    // and two spoke pitches further on comes the one used here: 2000 - 300 + 1440 = 3140, which
    // lies inside the 3600 columns.
    sc.spokeTemplate = stripColumns(calStrip, 2000 - kWithin + 2 * 720, 141);
    sc.valveTemplate = stripColumns(calStrip, 2000, 81);
    sc.grey = drawHub(123.4, 7);
    cv::cvtColor(sc.grey, sc.camera, cv::COLOR_GRAY2BGR);
    quib_base::polarUnwrap(sc.grey, sc.strip, cv::Point(1024, 768), kRIn, kROut, 3600);
    return sc;
  }();
  return s;
}

// --- Whole task -----------------------------------------------------------

void BM_Exec(benchmark::State& state) {
  const Scene& s = scene();
  algEg algo;
  RecordingAlgorithm alg;
  // Parameters are declared and set once, before timing. The loop relies on clearRun leaving them
  // in place, since nothing sets them again between runs.
  algo.declareParams(nullptr, &alg);
  alg.setParamValue("center", QPointF(kCentre.x, kCentre.y));
  alg.setParamValue("centerAlg", 1);
  alg.setParamValue("centerRoi", QVariant::fromValue(s.centreTemplate));
  alg.setParamValue("barTemplate", QVariant::fromValue(s.spokeTemplate));
  alg.setParamValue("valveTemplate", QVariant::fromValue(s.valveTemplate));
  alg.setParamValue("barNum", kSpokes);
  alg.setParamValue("barScore", 95);
  alg.setParamValue("withinOffset", kWithin);
  alg.setParamValue("valveDis", kValveDis);
  alg.setParamValue("valveWidth", kValveWidth);
  alg.setParamValue("scoreTh", 90);
  RecordingTask task;
  task.record().taskModelName = "HUB12##b";
  task.record().taskImageName = "hub.png";
  task.record().taskImage = s.camera;
  task.setVariable("station", 1);
  bool ok = true;
  for (auto _ : state) {
    alg.clearRun();
    // Exec stands on the left of && so that it runs in every iteration. With the operands swapped,
    // the first failure would short-circuit the rest and the loop would time nothing.
    ok = algo.Exec(&task, &alg) && ok;
  }
  // The angle and error code checked here are those of the last run, while ok covers all of them.
  // A plain difference is enough for the angle because 123.4 is far from the jump between 360 and
  // 0.
  const double angle = alg.result("angle").toDouble();
  if (!ok || alg.result("error").toInt() != 0 || std::fabs(angle - 123.4) > 0.5)
    state.SkipWithError("the task did not find the valve");
  state.counters["angle"] = angle;
}
BENCHMARK(BM_Exec)->Unit(benchmark::kMillisecond);

// Grey is computed from the camera image and the display image from grey, so both conversions are
// paid for in each iteration. constBits reads the QImage without the detach that bits could
// trigger, so no extra copy is timed.
void BM_UnavoidableWork(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    cv::Mat grey, display;
    cv::cvtColor(s.camera, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, display, cv::COLOR_GRAY2BGR);
    QImage image = EngineBase::convMat2QImage(display);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_UnavoidableWork)->Unit(benchmark::kMillisecond);

// --- Stages ---------------------------------------------------------------

void BM_PolarUnwrap(benchmark::State& state) {
  // The output Mat lives outside the loop, as in the warpPolar baseline, so neither side is made
  // to start from an empty Mat in each iteration.
  const Scene& s = scene();
  cv::Mat strip;
  for (auto _ : state) {
    quib_base::polarUnwrap(s.grey, strip, cv::Point(1024, 768), kRIn, kROut, 3600);
    benchmark::DoNotOptimize(strip.data);
  }
}
BENCHMARK(BM_PolarUnwrap)->Unit(benchmark::kMicrosecond);

void BM_CvWarpPolar(benchmark::State& state) {
  const Scene& s = scene();
  cv::Mat polarImg;
  for (auto _ : state) {
    // Gives 61 x 3600 output pixels, as many as the strip has, but with angle along the rows and
    // radius along the columns. warpPolar spreads its columns from radius 0 to 550, so the two
    // results match in amount of work and not pixel by pixel.
    cv::warpPolar(s.grey, polarImg, cv::Size(kROut - kRIn + 1, 3600), cv::Point2f(1024, 768), kROut,
                  cv::INTER_NEAREST | cv::WARP_POLAR_LINEAR | cv::WARP_FILL_OUTLIERS);
    benchmark::DoNotOptimize(polarImg.data);
  }
}
BENCHMARK(BM_CvWarpPolar)->Unit(benchmark::kMicrosecond);

void BM_SpokeMatch(benchmark::State& state) {
  const Scene& s = scene();
  cv::Mat map;
  for (auto _ : state) {
    // Matches around the full turn: the strip's last column is followed by its first, so a spoke
    // lying across 0 degrees is still found in one piece.
    quib_base::loopMatchTemplate(s.strip, s.spokeTemplate, quib_base::emLoopMatX, map,
                                 cv::TM_CCORR_NORMED);
    benchmark::DoNotOptimize(map.data);
  }
}
BENCHMARK(BM_SpokeMatch)->Unit(benchmark::kMicrosecond);

void BM_CvMatchPreExtended(benchmark::State& state) {
  const Scene& s = scene();
  cv::Mat extended;
  // Appending template width - 1 columns gives one match position per angle step: 3600 + 140 =
  // 3740 columns, and 3740 - 141 + 1 = 3600 positions. This is done before the loop, so the
  // baseline does not pay for the wrap.
  cv::hconcat(s.strip, s.strip.colRange(0, s.spokeTemplate.cols - 1), extended);
  cv::Mat map;
  for (auto _ : state) {
    cv::matchTemplate(extended, s.spokeTemplate, map, cv::TM_CCORR_NORMED);
    benchmark::DoNotOptimize(map.data);
  }
}
BENCHMARK(BM_CvMatchPreExtended)->Unit(benchmark::kMicrosecond);

// The five motorcycle bands of the scene, upper 3/5 of the strip.
std::vector<cv::Mat> bands() {
  const Scene& s = scene();
  std::vector<cv::Mat> out;
  const int width = s.valveTemplate.cols + 20;
  for (int k = 0; k < kSpokes; ++k) {
    // Each band is the valve template plus 10 columns on either side: 81 + 20 = 101 wide. The
    // first starts at 1234 - 50 = 1184, which puts the valve at 123.4 degrees in its middle, and
    // the next ones follow at the spoke pitch of 720.
    const cv::Mat band = extractStripBand(s.strip, 1234 - width / 2 + k * 720, width);
    // Of 61 rows, 61 * 3 / 5 = 36 remain. rowRange copies no pixels; the returned Mat shares
    // ownership of the data, so it stays valid after the local band is gone.
    out.push_back(band.rowRange(0, band.rows * 3 / 5));
  }
  return out;
}

// One iteration makes all 5 x 5 = 25 comparisons, including each band with itself and both orders
// of a pair. The baseline does the same 25, so a shortcut added to one side alone would change
// what the ratio means.
void BM_BandSimilarity(benchmark::State& state) {
  const std::vector<cv::Mat> b = bands();
  const int n = static_cast<int>(b.size());
  cv::Mat similarity(n, n, CV_32F);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        cv::Mat res;
        quib_base::loopMatchTemplate(b[i], b[j], quib_base::emLoopMatY, res, cv::TM_CCORR_NORMED);
        similarity.at<float>(i, j) = static_cast<float>(quib_base::getMaxMinValue(res, 0));
      }
    benchmark::DoNotOptimize(similarity.data);
  }
}
BENCHMARK(BM_BandSimilarity)->Unit(benchmark::kMicrosecond);

void BM_CvBandSimilarity(benchmark::State& state) {
  const std::vector<cv::Mat> b = bands();
  const int n = static_cast<int>(b.size());
  std::vector<cv::Mat> extended(n);
  // Repeating all rows but the last gives every cyclic shift exactly once: 36 + 35 = 71 rows, and
  // 71 - 36 + 1 = 36 positions for a 36-row template. The extension is untimed, as for the spoke
  // match.
  for (int i = 0; i < n; ++i) cv::vconcat(b[i], b[i].rowRange(0, b[i].rows - 1), extended[i]);
  cv::Mat similarity(n, n, CV_32F);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        cv::Mat res;
        cv::matchTemplate(extended[i], b[j], res, cv::TM_CCORR_NORMED);
        double maxVal = 0;
        cv::minMaxLoc(res, nullptr, &maxVal);
        similarity.at<float>(i, j) = static_cast<float>(maxVal);
      }
    benchmark::DoNotOptimize(similarity.data);
  }
}
BENCHMARK(BM_CvBandSimilarity)->Unit(benchmark::kMicrosecond);

void BM_TempScoreShoot(benchmark::State& state) {
  const Scene& s = scene();
  cv::Mat templ = s.valveTemplate.rowRange(0, s.valveTemplate.rows / 2).clone();
  // Column 10 skips the band's margin, so the crop covers columns 1194 to 1274 of the strip,
  // centred on the valve at 1234. The template half has 61 / 2 = 30 rows and the band 36, so the
  // rectangle fits.
  cv::Mat crop = bands()[0](cv::Rect(10, 0, templ.cols, templ.rows)).clone();
  for (auto _ : state) benchmark::DoNotOptimize(tempScoreShoot(crop, templ, 1));
}
BENCHMARK(BM_TempScoreShoot)->Unit(benchmark::kMicrosecond);

// Blur, Sobel, orientation and a 36-bin histogram of both images.
void BM_CvOrientationHistograms(benchmark::State& state) {
  const Scene& s = scene();
  const cv::Mat templ = s.valveTemplate.rowRange(0, s.valveTemplate.rows / 2).clone();
  const cv::Mat crop = bands()[0](cv::Rect(10, 0, templ.cols, templ.rows)).clone();
  for (auto _ : state) {
    for (const cv::Mat* img : {&crop, &templ}) {
      cv::Mat f, gx, gy, angle, hist;
      cv::GaussianBlur(*img, f, cv::Size(3, 3), 5);
      f.convertTo(f, CV_32F);
      cv::Sobel(f, gx, CV_32F, 1, 0, 3);
      cv::Sobel(f, gy, CV_32F, 0, 1, 3);
      // Angles are in degrees to suit the histogram range below, whose upper end is exclusive: 36
      // bins over 0 to 360 make 10 degrees per bin. Pixels are counted without weighting by
      // gradient strength.
      cv::phase(gx, gy, angle, true);
      const int bins = 36;
      const float range[] = {0, 360};
      const float* ranges[] = {range};
      const int channel = 0;
      cv::calcHist(&angle, 1, &channel, cv::Mat(), hist, 1, &bins, ranges);
      benchmark::DoNotOptimize(hist.data);
    }
  }
}
BENCHMARK(BM_CvOrientationHistograms)->Unit(benchmark::kMicrosecond);

// A hand-filled input and result of a successful detection, so that both drawing benchmarks show
// the same texts without running a search.
struct OverlayRecords {
  InputParam in;
  OutputParam out;
  OverlayRecords() {
    in.modelName = "HUB12##b";
    in.centerPoint = cv::Point2f(1024, 768);
    in.valveDis = static_cast<float>(kValveDis);
    in.valveWidth = kValveWidth;
    in.angleSteps = 3600;
    in.scoreTh = 90;
    in.cMatchScore = 0.2;
    out.found = true;
    // The same angle twice: 1234 of the 3600 steps is 123.4 degrees. Keep rawAngle, angle and
    // angleSteps consistent when changing one of them.
    out.rawAngle = 1234;
    out.angle = 123.4;
    out.score = 0.97;
    out.timeMs = 21;
  }
};

void BM_Overlay(benchmark::State& state) {
  const Scene& s = scene();
  OverlayRecords r;
  Gantrel g;
  cv::Mat display;
  cv::cvtColor(s.grey, display, cv::COLOR_GRAY2BGR);
  for (auto _ : state) {
    // Each run draws over the previous one. The strokes are the same every time, so the work stays
    // constant and no fresh image copy has to be timed.
    g.drawDetectResult(display, r.in, r.out);
    benchmark::DoNotOptimize(display.data);
  }
}
BENCHMARK(BM_Overlay)->Unit(benchmark::kMicrosecond);

// The same texts and graphics drawn with OpenCV directly.
void BM_CvDrawing(benchmark::State& state) {
  const Scene& s = scene();
  OverlayRecords r;
  // The lines are composed before the loop, so the baseline pays for drawing the text and
  // converting it to std::string, but not for building it.
  const std::vector<OverlayTextLine> lines = overlayTextLines(r.in, r.out);
  cv::Mat display;
  cv::cvtColor(s.grey, display, cv::COLOR_GRAY2BGR);
  const cv::Point c(1024, 768), start(1544, 768), valve(1309, 271);
  for (auto _ : state) {
    for (const OverlayTextLine& l : lines)
      cv::putText(display, l.text.toStdString(), cv::Point(10, l.y), cv::FONT_HERSHEY_COMPLEX, 2.0,
                  cv::Scalar(0, 0, 255), 3, cv::LINE_8);
    cv::line(display, c, start, cv::Scalar(0, 255, 0), 3, cv::LINE_8);
    cv::circle(display, start, 3, cv::Scalar(0, 255, 0), 3, cv::LINE_8);
    cv::line(display, c, valve, cv::Scalar(0, 0, 255), 3, cv::LINE_8);
    cv::circle(display, valve, 20, cv::Scalar(0, 0, 255), 3, cv::LINE_8);
    cv::circle(display, valve, 3, cv::Scalar(255, 0, 0), 3, cv::LINE_8);
    // OpenCV's ellipse angles grow clockwise on screen because y points down. The arc between 360
    // and 360 - 123.4 = 236.6 therefore spans 123.4 degrees counter-clockwise from the positive x
    // axis.
    cv::ellipse(display, c, cv::Size(150, 150), 0, 360, 360 - 123.4, cv::Scalar(255, 0, 255), 3,
                cv::LINE_8);
    cv::circle(display, c, 3, cv::Scalar(255, 0, 0), 3, cv::LINE_8);
    benchmark::DoNotOptimize(display.data);
  }
}
BENCHMARK(BM_CvDrawing)->Unit(benchmark::kMicrosecond);


// --- Car hub task ------------------------------------------------------------
// A generated 2048 x 1536 car hub with 6 spokes on its fixture, made as the
// hub generator makes its tasks: centre by background difference and circle
// fit, valve by a pattern detector trained on the valve template per task.

struct CarScene {
  cv::Point centre;
  double valveDis = 0;
  // Steps of 0.1 degree from a spoke to the valve, as kWithin is for the motorcycle hub.
  int within = 0;
  cv::Mat camera, background, centreTemplate, spokeTemplate, valveTemplate;
  std::vector<cv::Mat> bands;  // the run's candidate bands
};
constexpr int kCarSpokes = 6;
constexpr double kCarAngle = 123.4;
constexpr float kCarValveWidth = 10;

// Made once, on first use. A calibration hub with its valve at 200.0 degrees supplies the
// templates, the task hub at 123.4 the camera image, and a bare fixture the background. The three
// get different seeds. The candidate bands are then cut from the camera image with the plug-in's
// own functions.
const CarScene& carScene() {
  static const CarScene c = [] {
    CarScene sc;
    hubdraw::HubSpec s;
    s.type = "car";
    s.width = 2048;
    s.height = 1536;
    s.spokes = kCarSpokes;
    s.angle = kCarAngle;
    s.valveWidth = kCarValveWidth;
    s.seed = 5;
    const hubdraw::HubGeom g = hubdraw::geometry(s);
    sc.centre = g.centre;
    sc.valveDis = g.valveDis;
    sc.within = g.within;
    // For a valve width of 10 the ring is 2 * 10 + 20 = 40, so the radii are the valve distance
    // plus and minus 20, cut to whole pixels.
    const int ring = static_cast<int>(2.0f * kCarValveWidth + 20.0f);
    const int rOut = static_cast<int>(static_cast<float>(g.valveDis) + ring / 2);
    const int rIn = static_cast<int>(static_cast<float>(g.valveDis) - ring / 2);
    const cv::Mat calib = hubdraw::finish(s, hubdraw::renderHub(s, g, 200.0, {0, 0}), s.seed + 1, false);
    cv::Mat calStrip;
    quib_base::polarUnwrap(calib, calStrip, g.centre, rIn, rOut, 3600);
    const double pi = 3.14159265358979323846;
    const double spokeW = 0.4 * g.pitch * g.valveDis * pi / 180.0;
    // Turns the spoke's arc length back into angle steps. The valve distance cancels out, leaving
    // 0.4 * pitch * 10: about 240 steps for a pitch of 60 degrees. The template below adds 60
    // steps of margin, about 300, and is capped at 0.9 of the pitch so that it cannot reach a full
    // spoke period.
    const int spokeSteps = static_cast<int>(spokeW / g.valveDis * 1800.0 / pi);
    const int barW = std::min(static_cast<int>(0.9 * g.pitch * 10.0), spokeSteps + 60);
    const double valveR = std::max(4.0, 0.8 * kCarValveWidth);
    // The valve's diameter as an angle plus 40 steps of margin, capped at 0.6 of the spoke pitch.
    // With radius 8 at a distance of 500, 16 / 500 * 1800 / pi gives 18, so the template is 58
    // columns wide.
    const int valveW = std::min(static_cast<int>(2.0 * valveR / g.valveDis * 1800.0 / pi) + 40,
                                static_cast<int>(0.6 * g.pitch * 10.0));
    // Adding 3600 before the modulo keeps the column from going negative if the spoke offset is
    // larger than 2000.
    sc.spokeTemplate = stripColumns(calStrip, (2000 - g.within + 3600) % 3600, barW);
    sc.valveTemplate = stripColumns(calStrip, 2000, valveW);
    const int half = static_cast<int>(0.3 * g.radius);
    sc.centreTemplate = calib(cv::Rect(g.centre.x - half, g.centre.y - half, 2 * half, 2 * half)).clone();
    sc.camera = hubdraw::finish(s, hubdraw::renderHub(s, g, kCarAngle, {0, 0}), s.seed, true);
    sc.background = hubdraw::finish(s, hubdraw::fixture(s), s.seed + 2, false);

    // The bands the run cuts: one per spoke, valve template width + 20.
    cv::Mat grey, strip, matchMap;
    cv::cvtColor(sc.camera, grey, cv::COLOR_BGR2GRAY);
    quib_base::polarUnwrap(grey, strip, g.centre, rIn, rOut, 3600);
    quib_base::loopMatchTemplate(strip, sc.spokeTemplate, quib_base::emLoopMatX, matchMap, cv::TM_CCORR_NORMED);
    // Holds just what the two calls below are given here: the step count, the spoke count and
    // template, and the spoke-to-valve offset. Candidates must be found first, since findOffsets
    // works from them.
    InputParam in;
    in.angleSteps = 3600;
    in.barNum = kCarSpokes;
    in.barTemplate = sc.spokeTemplate;
    in.withinOffset = g.within;
    std::vector<cv::Point> candidates;
    findCandidateValsInMat(matchMap, candidates, in);
    std::vector<double> offsets;
    findOffsets(in, candidates, offsets);
    for (double o : offsets) {
      // Centres the band on the offset and wraps its start into 0 to 3599. fmod keeps the sign of
      // its first operand, hence the 3600 added before it: offset 20 with a 58-column template
      // gives 20 - 29 - 10 = -19, which becomes 3581.
      const int start = static_cast<int>(std::fmod(std::trunc(o - valveW / 2 - 10) + 3600, 3600));
      sc.bands.push_back(extractStripBand(strip, start, valveW + 20));
    }
    return sc;
  }();
  return c;
}

// Checked like BM_Exec, with the car hub's own angle. The ratio between the two compares like with
// like because both camera images have the same size.
void BM_CarExec(benchmark::State& state) {
  const CarScene& s = carScene();
  algEg algo;
  RecordingAlgorithm alg;
  algo.declareParams(nullptr, &alg);
  alg.setParamValue("wheelType", 1);
  alg.setParamValue("center", QPointF(s.centre.x, s.centre.y));
  alg.setParamValue("centerAlg", 1);
  alg.setParamValue("centerOffset", 25);
  alg.setParamValue("centerRoi", QVariant::fromValue(s.centreTemplate));
  alg.setParamValue("background", QVariant::fromValue(s.background));
  alg.setParamValue("backgroundThresh", 15);
  alg.setParamValue("barTemplate", QVariant::fromValue(s.spokeTemplate));
  alg.setParamValue("valveTemplate", QVariant::fromValue(s.valveTemplate));
  alg.setParamValue("barNum", kCarSpokes);
  alg.setParamValue("barScore", 60);
  alg.setParamValue("withinOffset", s.within);
  alg.setParamValue("valveDis", s.valveDis);
  alg.setParamValue("valveWidth", kCarValveWidth);
  alg.setParamValue("scoreTh", 85);
  RecordingTask task;
  task.record().taskModelName = "HUB12##b";
  task.record().taskImageName = "car.png";
  task.record().taskImage = s.camera;
  task.setVariable("station", 1);
  bool ok = true;
  for (auto _ : state) {
    alg.clearRun();
    ok = algo.Exec(&task, &alg) && ok;
  }
  const double angle = alg.result("angle").toDouble();
  if (!ok || alg.result("error").toInt() != 0 || std::fabs(angle - kCarAngle) > 0.5)
    state.SkipWithError("the car task did not find the valve");
  state.counters["angle"] = angle;
}
BENCHMARK(BM_CarExec)->Unit(benchmark::kMillisecond);

// Shares of the car task: training on the valve template, and the band
// searches; the rest of the task is its preparation (centre, unwrap, spoke
// match, band comparison, overlay).
void BM_CarTrain(benchmark::State& state) {
  const CarScene& s = carScene();
  bool ok = true;
  for (auto _ : state) {
    // A new detector in each iteration makes every run a training from scratch, as in a task, with
    // construction and destruction included in the time.
    PatternDetector detector;
    ok = detector.train(s.valveTemplate, nullptr) && ok;
  }
  if (!ok) state.SkipWithError("training failed");
}
BENCHMARK(BM_CarTrain)->Unit(benchmark::kMillisecond);

void BM_CarBandSearch(benchmark::State& state) {
  const CarScene& s = carScene();
  PatternDetector detector;
  if (!detector.train(s.valveTemplate, nullptr)) {
    state.SkipWithError("training failed");
    return;
  }
  float best = 0.f;
  for (auto _ : state) {
    best = 0.f;
    // One iteration searches all candidate bands, so its time can be set directly against a whole
    // car task. Training is done before the loop and counted by BM_CarTrain instead.
    for (const cv::Mat& band : s.bands) {
      cv::Vec4f pose;
      best = std::max(best, detector.detect(band, &pose, nullptr, nullptr));
    }
  }
  state.counters["best"] = best;
}
BENCHMARK(BM_CarBandSearch)->Unit(benchmark::kMillisecond);

// The detector's own cost over the matcher: PatternDetector::detect against
// detectPeakPattern called directly with the same descriptor and pack, on
// the car task's valve band (goal: at most 1.05x).
struct BandSearch {
  // Detector and descriptor are trained separately, but on the same template and detail level, and
  // the pack comes from the detector. Both benchmarks thus run the same search on the same band.
  PatternDetector detector;
  PeakPatternDescriptorPtr desc;
  PeakPatternParamPack pack;
  cv::Mat band;
};

// The object is filled in place by a lambda that runs once, so PatternDetector need not be
// copyable or movable. A failed training is not reported here; the benchmarks test isTrained or
// desc before they start timing.
BandSearch& bandSearch() {
  static BandSearch x;
  static const bool ready = [] {
    const CarScene& s = carScene();
    x.detector.train(s.valveTemplate, nullptr);
    x.desc = trainPeakPatternDesc(s.valveTemplate, x.detector.detailLevel, nullptr);
    x.detector.makeParamPack(x.pack, 0x23);
    // Starts below zero so that a band scoring 0 can still be chosen. On equal scores the earlier
    // band stays.
    float best = -1.f;
    for (const cv::Mat& band : s.bands) {  // the band that holds the valve
      cv::Vec4f pose;
      const float score = x.detector.detect(band, &pose, nullptr, nullptr);
      if (score > best) {
        best = score;
        x.band = band;
      }
    }
    return true;
  }();
  (void)ready;
  return x;
}

void BM_BandDetectorDetect(benchmark::State& state) {
  BandSearch& b = bandSearch();
  if (!b.detector.isTrained()) {
    state.SkipWithError("training failed");
    return;
  }
  float score = 0.f;
  for (auto _ : state) {
    cv::Vec4f pose;
    score = b.detector.detect(b.band, &pose, nullptr, nullptr);
  }
  state.counters["score"] = score;
}
BENCHMARK(BM_BandDetectorDetect)->Unit(benchmark::kMicrosecond);

void BM_BandDetectPeakPattern(benchmark::State& state) {
  BandSearch& b = bandSearch();
  if (!b.desc) {
    state.SkipWithError("training failed");
    return;
  }
  float score = 0.f;
  for (auto _ : state) {
    cv::Vec4f pose;
    // Copied inside the loop so that each search starts from the same pack, even if the call
    // changes the one it is given. The copy is part of the measured time.
    PeakPatternParamPack pack = b.pack;
    score = detectPeakPattern(b.band, *b.desc, pose, nullptr, pack, nullptr);
  }
  state.counters["score"] = score;
}
BENCHMARK(BM_BandDetectPeakPattern)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Quiet: a task logs a few lines, which would time the terminal.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // Kept in main because the shares printed at the end need the measured times after the run. The
  // names in the pairs below, measured benchmark first and baseline second, have to match the
  // registered function names.
  benchsupport::RatioReporter reporter;
  const int status = benchsupport::runWithRatios(argc, argv,
                                     {{"BM_Exec", "BM_UnavoidableWork"},
                                      {"BM_CarExec", "BM_Exec"},
                                      {"BM_CarTrain", "BM_CarExec"},
                                      {"BM_CarBandSearch", "BM_CarExec"},
                                      {"BM_BandDetectorDetect", "BM_BandDetectPeakPattern"},
                                      {"BM_PolarUnwrap", "BM_CvWarpPolar"},
                                      {"BM_SpokeMatch", "BM_CvMatchPreExtended"},
                                      {"BM_BandSimilarity", "BM_CvBandSimilarity"},
                                      {"BM_TempScoreShoot", "BM_CvOrientationHistograms"},
                                      {"BM_Overlay", "BM_CvDrawing"}},
                                     &reporter);
  // The car task's preparation: what training and band searches leave.
  const benchsupport::Times& t = reporter.times();
  // A filtered run may leave some of these benchmarks without a time. The count tests come first
  // because at() throws on a missing name, and the last test prevents a division by zero. With a
  // training share of 0.3 and a search share of 0.5, preparation is 0.2.
  if (t.count("BM_CarExec") && t.count("BM_CarTrain") && t.count("BM_CarBandSearch") && t.at("BM_CarExec") > 0)
    std::printf("  car task shares: training %.3f, band searches %.3f, preparation %.3f\n",
                t.at("BM_CarTrain") / t.at("BM_CarExec"), t.at("BM_CarBandSearch") / t.at("BM_CarExec"),
                1.0 - (t.at("BM_CarTrain") + t.at("BM_CarBandSearch")) / t.at("BM_CarExec"));
  return status;
}
