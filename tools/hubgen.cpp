// hubgen: synthetic wheel-hub images with a known valve angle, for tests and
// samples.
//
//   hubgen --out DIR [--type moto|car] [--name NAME] [--size WxH]
//          [--spokes N] [--angle DEG] [--within STEPS] [--calib-angle DEG]
//          [--valve-dis PX] [--valve-width PX] [--shift DX,DY]
//          [--noise SIGMA] [--blur KSIZE] [--gradient LEVELS] [--channels 1|3]
//          [--model NAME] [--seed N] [--score-th PCT] [--spoke-shape straight|y]
//          [--bolts N]
//
// Writes DIR/NAME.png (the task image), DIR/NAME.json (a task file for
// valve-host), DIR/NAME.truth.json (the true valve angle and hub centre) and
// the templates an integrator would cut on a calibration image of the same
// hub: NAME.centerRoi.png (a crop centred on the hub centre),
// NAME.barTemplate.png and NAME.valveTemplate.png (crops of the polar strip
// centred on a spoke and on the valve), and for car hubs NAME.background.png
// (the empty fixture). Every file carries the hub's name, so hubs generated
// into one folder keep their own templates.
//
// The hub is drawn at the image's centre (moved by --shift); a size that
// leaves the centre where the run inspects nothing (less than 100 pixels from
// the left or top edge, or 200 from the right or bottom edge) is refused with
// the smallest size that works.
//
// Exit status: 0 when every file is written, 2 for a usage error, a file
// that cannot be written (a full disk, a file-size limit), memory that runs
// out or a standard output that cannot be written (one line on standard
// error with the reason), 141 for a standard output its reader closed.
// Outputs are written as valve-host writes them (clifile.h): an output name
// that is a symbolic link or not a regular file is refused before anything
// is written, and the files are written under temporary names and renamed
// into place once all are complete, the set whole or not at all; existing
// files of those names are replaced. An interrupt removes the temporary
// files (clisignal.h).
//
// Angles run counter-clockwise as the image is seen, 0 to the right; the
// polar strip has 3600 columns (0.1 degree each). The valve lies `within`
// steps counter-clockwise from a spoke's centre.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "clifile.h"
#include "clinum.h"
#include "clisignal.h"
#include "hubdraw.h"
#include "quibmath.h"

namespace {

constexpr int kSteps = 3600;

using hubdraw::HubGeom;
using hubdraw::HubSpec;

using cli::jsonString;

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

int usage(const char* msg, FILE* to = stderr) {
  std::fprintf(to,
               "hubgen: %s\nusage: hubgen --out DIR [--type moto|car] [--name NAME] [--size WxH]\n"
               "  [--spokes N] [--angle DEG] [--within STEPS] [--calib-angle DEG]\n"
               "  [--valve-dis PX] [--valve-width PX] [--shift DX,DY] [--noise SIGMA]\n"
               "  [--blur KSIZE] [--gradient LEVELS] [--channels 1|3] [--model NAME]\n"
               "  [--seed N] [--score-th PCT] [--spoke-shape straight|y] [--bolts N]\n",
               msg);
  if (to == stderr) return 2;
  std::fprintf(to,
               "\nWrites into DIR: NAME.png (the task image), NAME.json (its valve-host task),\n"
               "NAME.truth.json (true valve angle, hub centre, valveDis, spokes), the templates\n"
               "cut on a calibration image of the same hub (NAME.centerRoi.png,\n"
               "NAME.barTemplate.png, NAME.valveTemplate.png) and for car hubs\n"
               "NAME.background.png (the empty fixture).\n"
               "Angles are in degrees counter-clockwise as the image is seen, 0 pointing right.\n"
               "\n"
               "  --out DIR          folder to write into, created with its parents when\n"
               "                     missing (required)\n"
               "  --type moto|car    motorcycle hub, or car hub on its fixture (default moto)\n"
               "  --name NAME        base name of every file written: UTF-8 text, no '/', no\n"
               "                     control character (default hub)\n"
               "  --size WxH         image size in pixels, 200x200 to 8192x8192; car hubs need\n"
               "                     at least 500 rows (default 800x600). The hub radius is\n"
               "                     0.46 x the smaller side\n"
               "  --spokes N         number of spokes, 1 to 36 (default 5)\n"
               "  --angle DEG        valve direction in the task image, within 1e6 (default 123.4)\n"
               "  --within STEPS     valve position from a spoke's centre line, counter-clockwise,\n"
               "                     in 0.1-degree steps, 0 to 3599: the task's withinOffset\n"
               "                     (default half the spoke pitch, 360 for 5 spokes: the valve\n"
               "                     midway between two spokes)\n"
               "  --calib-angle DEG  valve direction in the calibration image the templates are\n"
               "                     cut from, within 1e6, any sign (default: --angle)\n"
               "  --valve-dis PX     distance of the valve from the hub centre, pixels: the\n"
               "                     task's valveDis (default 0.7 x the hub radius, car 0.6 x); the\n"
               "                     ring valveDis -+ (valveWidth + 10) must lie inside the hub\n"
               "  --valve-width PX   the task's valveWidth, 2 to 100 pixels; the valve is drawn\n"
               "                     with a radius of 0.8 x it, at least 4 (default 10)\n"
               "  --shift DX,DY      hub centre moved from the image centre in the task image\n"
               "                     only, pixels, each within 50 (default 0,0)\n"
               "  --noise SIGMA      Gaussian noise, grey levels (default 2)\n"
               "  --blur KSIZE       Gaussian blur kernel size, pixels, 0 to 99 (an even size\n"
               "                     takes the next odd one); 0 or 1: none (default 0)\n"
               "  --gradient LEVELS  lighting gradient: grey levels added at the right edge and\n"
               "                     taken at the left, linear between (default 0)\n"
               "  --channels 1|3     grey or colour task image (default 3)\n"
               "  --model NAME       the task's modelName: UTF-8 text, not empty, no control\n"
               "                     character (default HUB12##b)\n"
               "  --seed N           noise seed; the calibration image uses N + 1 (default 1)\n"
               "  --score-th PCT     the task's scoreTh, percent, 0 to 100 (default 85)\n"
               "  --spoke-shape straight|y\n"
               "                     motorcycle hubs: straight spokes, or Y-shaped ones (a stem\n"
               "                     from the boss parting at 0.45 x the hub radius into two legs\n"
               "                     that meet the rim a fifth of the pitch apart; default straight)\n"
               "  --bolts N          N bolt holes, 0 to 36, on a circle of the boss that turn with\n"
               "                     the hub, the first midway between two spokes (default: five\n"
               "                     holes at the same angles on every image)\n"
               "An option's value is the next argument or follows '=' (--shift=12,-9).\n"
               "Numbers are the whole argument, within the ranges above. Before anything is\n"
               "written, an output name that is a symbolic link or not a regular file is refused;\n"
               "the files are written under temporary names and renamed into place once all are\n"
               "complete, replacing files of those names, whole or not at all: a failed run\n"
               "leaves the files there as they were.\n"
               "Exit status: 0 when every file is written, 2 for a usage error, a file that\n"
               "cannot be written (a full disk, a file-size limit), memory that runs out or a\n"
               "standard output that cannot be written (one line on standard error with the\n"
               "reason), 141 when standard output is a pipe its reader closed.\n"
               "An interrupt (SIGINT, SIGTERM or SIGHUP) removes the temporary files and ends\n"
               "hubgen with 128 + the signal's number.\n");
  return 0;
}

// The run inspects a hub only when its centre lies at least this far from
// the image's left and top edges, and from its right and bottom edges.
constexpr int kNearMargin = 100;
constexpr int kFarMargin = 200;

// Whether a side of `size` pixels leaves room for those margins around the
// hub centre, drawn at size / 2 and moved by shift.
bool centreInspected(int size, double shift) {
  const double c = size / 2 + shift;
  return c - kNearMargin >= 0 && c + kFarMargin <= size;
}

// The smallest side from `from` up that leaves that room (0: none up to the
// largest size).
int smallestInspectedSide(int from, double shift) {
  for (int n = from; n <= 8192; ++n)
    if (centreInspected(n, shift)) return n;
  return 0;
}

// Why a name or model name, written into the task file, is refused; empty
// when it is taken.
std::string textRefusal(const std::string& v, bool isName) {
  if (v.empty()) return "empty";
  if (!cli::isUtf8(v)) return "not UTF-8 text";
  if (cli::hasControlChar(v)) return "holds a control character";
  if (isName && v.find('/') != std::string::npos) return "holds a '/'";
  return std::string();
}

int generate(int argc, char** argv) {
  // An interrupt removes the temporary files of the outputs not yet in place.
  cli::installStopHandlers(cli::removePendingTempFilesFromSignal);
  HubSpec s;
  std::string outDir;
  bool calibGiven = false;
  bool optionsEnded = false;  // after "--": hubgen takes no other argument
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && (a == "--help" || a == "-h"))
      return cli::checkStandardOutput("hubgen", usage("synthetic hub generator", stdout));
    if (optionsEnded || a.compare(0, 2, "--") != 0)
      return usage(("unexpected argument " + cli::printable(a)).c_str());
    // "--name=value" or "--name value".
    std::string v;
    if (cli::splitLongOption(argv[i], &a, &v)) {
      if (a == "--help") return usage("--help takes no value");
    } else {
      if (i + 1 >= argc) return usage((a + " needs a value").c_str());
      v = argv[++i];
    }
    std::string why;
    bool ok = true;
    if (a == "--out") {
      outDir = v;
      ok = !outDir.empty() && !cli::hasControlChar(outDir);
      if (!ok) why = outDir.empty() ? "empty" : "holds a control character";
    } else if (a == "--type") {
      s.type = v;
      ok = s.type == "moto" || s.type == "car";
      if (!ok) why = "moto or car";
    } else if (a == "--name" || a == "--model") {
      // Both are written into the task file, which valve-host reads as
      // UTF-8 JSON; an empty model name would stop every run (error 2).
      why = textRefusal(v, a == "--name");
      ok = why.empty();
      (a == "--name" ? s.name : s.model) = v;
    }
    else if (a == "--size") ok = cli::parseSize(v, 200, 8192, &s.width, &s.height, &why);
    else if (a == "--spokes") ok = cli::parseInt(v, 1, 36, &s.spokes, &why);
    else if (a == "--angle") ok = cli::parseNumber(v, -1e6, 1e6, &s.angle, &why);
    else if (a == "--calib-angle") ok = calibGiven = cli::parseNumber(v, -1e6, 1e6, &s.calibAngle, &why);
    // Less than a turn: the run adds withinOffset to a column as a float,
    // exact and right over this range.
    else if (a == "--within") ok = cli::parseInt(v, 0, kSteps - 1, &s.within, &why);
    else if (a == "--valve-dis") ok = cli::parseNumber(v, 1, 1e6, &s.valveDis, &why);
    else if (a == "--valve-width") ok = cli::parseNumber(v, 2, 100, &s.valveWidth, &why);
    else if (a == "--shift") ok = cli::parsePair(v, -50, 50, &s.shift.x, &s.shift.y, &why);
    else if (a == "--noise") ok = cli::parseNumber(v, 0, 1e6, &s.noise, &why);
    else if (a == "--blur") ok = cli::parseInt(v, 0, 99, &s.blur, &why);
    else if (a == "--gradient") ok = cli::parseNumber(v, -1e6, 1e6, &s.gradient, &why);
    else if (a == "--channels") {
      ok = cli::parseInt(v, 1, 3, &s.channels, &why) && s.channels != 2;
      if (!ok) why = "1 or 3";
    }
    else if (a == "--seed") ok = cli::parseInt(v, -1000000000, 1000000000, &s.seed, &why);
    else if (a == "--score-th") ok = cli::parseNumber(v, 0, 100, &s.scoreTh, &why);
    else if (a == "--spoke-shape") {
      s.spokeShape = v;
      ok = s.spokeShape == "straight" || s.spokeShape == "y";
      if (!ok) why = "straight or y";
    }
    else if (a == "--bolts") ok = cli::parseInt(v, 0, 36, &s.bolts, &why);
    else return usage(("unknown option " + a).c_str());
    if (!ok) return usage(("bad value for " + a + ": " + cli::printable(v) + (why.empty() ? "" : " (" + why + ")")).c_str());
  }
  if (outDir.empty()) return usage("--out DIR is required");
  if (s.type == "car" && s.height < 500) return usage("car hubs need at least 500 rows");
  if (s.type == "car" && s.spokeShape != "straight") return usage("car hubs have straight spokes only");
  if (!centreInspected(s.width, s.shift.x) || !centreInspected(s.height, s.shift.y)) {
    // Its own task would inspect nothing: refused rather than made.
    const int w = centreInspected(s.width, s.shift.x) ? s.width : smallestInspectedSide(s.width, s.shift.x);
    const int h = centreInspected(s.height, s.shift.y) ? s.height : smallestInspectedSide(s.height, s.shift.y);
    char msg[400];
    std::snprintf(msg, sizeof msg,
                  "--size %dx%d puts the hub centre at (%g, %g), and the run inspects no hub whose centre lies "
                  "less than %d pixels from the image's left or top edge or less than %d from its right or "
                  "bottom edge; use at least --size %dx%d",
                  s.width, s.height, s.width / 2 + s.shift.x, s.height / 2 + s.shift.y, kNearMargin, kFarMargin,
                  w, h);
    return usage(msg);
  }

  const HubGeom g = hubdraw::geometry(s);
  // The calibration image's valve direction in [0, 360), where the
  // templates are cut.
  const double calibAngle = std::fmod(std::fmod(calibGiven ? s.calibAngle : s.angle, 360.0) + 360.0, 360.0);
  int rIn = 0, rOut = 0;
  hubdraw::ringRadii(s, g, &rIn, &rOut);
  if (rIn < 1 || rOut >= g.radius) {
    // The ring valveDis -/+ J / 2 (J = 2 x valveWidth + 20, whole) must lie
    // inside the hub: from J / 2 + 1 to below the radius less J / 2.
    const int halfJ = static_cast<int>(2.0f * static_cast<float>(s.valveWidth) + 20.0f) / 2;
    char msg[300];
    std::snprintf(msg, sizeof msg,
                  "the valve ring (valveDis %s -/+ %d) does not fit inside the hub of radius %s: --valve-dis "
                  "must lie from %d to below %s with this --size and --valve-width",
                  cli::formatNumber(g.valveDis).c_str(), halfJ, cli::formatNumber(g.radius).c_str(), halfJ + 1,
                  cli::formatNumber(std::ceil(g.radius) - halfJ).c_str());
    return usage(msg);
  }

  // Every output name checked, and the folder made, before anything is drawn.
  const std::string dir = outDir + "/";
  const std::string imageFile = s.name + ".png", taskFile = s.name + ".json", truthFile = s.name + ".truth.json";
  const std::string centerRoiFile = s.name + ".centerRoi.png";
  const std::string barFile = s.name + ".barTemplate.png";
  const std::string valveFile = s.name + ".valveTemplate.png";
  const std::string backgroundFile = s.name + ".background.png";
  const bool car = s.type == "car";
  cli::OutputRules rules;
  rules.followLinks = false;
  for (const std::string& f : {imageFile, centerRoiFile, barFile, valveFile, taskFile, truthFile}) {
    std::string err;
    if (!cli::checkOutput(dir + f, {}, rules, &err) ||
        (car && !cli::checkOutput(dir + backgroundFile, {}, rules, &err))) {
      std::fprintf(stderr, "hubgen: %s\n", err.c_str());
      return 2;
    }
  }
  std::string why;
  if (!cli::makeFolder(outDir, &why)) {
    std::fprintf(stderr, "hubgen: %s: cannot create: %s\n", outDir.c_str(), why.c_str());
    return 2;
  }

  // Calibration image: the same hub, nominal centre, its own noise.
  const cv::Mat calib =
      hubdraw::finish(s, hubdraw::renderHub(s, g, calibAngle, {0, 0}), s.seed + 1, false);
  cv::Mat strip;
  quib_base::polarUnwrap(calib, strip, g.centre, rIn, rOut, kSteps);
  if (strip.empty()) return usage("cannot unwrap the calibration image");

  const hubdraw::TemplateCut cut = hubdraw::templateCut(s, g, calibAngle);
  const cv::Mat barTemplate = hubdraw::stripColumns(strip, cut.barCol, cut.barWidth);
  const cv::Mat valveTemplate = hubdraw::stripColumns(strip, cut.valveCol, cut.valveWidth);
  const int half = static_cast<int>(0.3 * g.radius);
  const cv::Mat centerRoi =
      calib(cv::Rect(g.centre.x - half, g.centre.y - half, 2 * half, 2 * half)).clone();

  const cv::Mat image =
      hubdraw::finish(s, hubdraw::renderHub(s, g, s.angle, s.shift), s.seed, s.channels == 3);
  cli::OutputSet outputs("hubgen");
  bool ok = outputs.addImage(dir + imageFile, image) && outputs.addImage(dir + centerRoiFile, centerRoi) &&
            outputs.addImage(dir + barFile, barTemplate) && outputs.addImage(dir + valveFile, valveTemplate);
  if (ok && car) {
    HubSpec bs = s;
    ok = outputs.addImage(dir + backgroundFile, hubdraw::finish(bs, hubdraw::fixture(s), s.seed + 2, false));
  }

  std::string task = "{\n  \"modelName\": " + jsonString(s.model) + ",\n";
  task += "  \"image\": " + jsonString(s.name + ".png") + ",\n";
  task += "  \"variables\": { \"station\": 1, \"wf_batch_test\": false, \"folderBase\": \"logs\", "
          "\"fileName\": \"batch.log\" },\n";
  task += "  \"taskData\": { },\n  \"params\": {\n";
  task += "    \"center\": [" + num(g.centre.x) + ", " + num(g.centre.y) + "],\n";
  task += "    \"centerAlg\": 1,\n    \"centerOffset\": 25,\n";
  task += "    \"centerRoi\": " + jsonString(centerRoiFile) + ",\n";
  task += std::string("    \"wheelType\": ") + (car ? "1" : "0") + ",\n";
  if (car)
    task += "    \"background\": " + jsonString(backgroundFile) + ",\n    \"backgroundThresh\": 15,\n";
  task += "    \"flagCircle\": 0,\n";
  task += "    \"barNum\": " + num(s.spokes) + ", \"barScore\": 60, \"scoreTh\": " + num(s.scoreTh) +
          ",\n";
  task += "    \"withinOffset\": " + num(g.within) + ", \"valveOffset\": 0, \"startOffset\": 0,\n";
  task += "    \"valveDis\": " + num(g.valveDis) + ", \"valveWidth\": " + num(s.valveWidth) + ",\n";
  task += "    \"barTemplate\": " + jsonString(barFile) + ",\n";
  task += "    \"valveTemplate\": " + jsonString(valveFile) + "\n  }\n}\n";

  const double truth = std::fmod(std::fmod(s.angle, 360.0) + 360.0, 360.0);
  std::string truthText = "{\n  \"angle\": " + num(truth) + ",\n";
  truthText += "  \"valveColumn\": " + num(std::lround(truth * 10.0) % kSteps) + ",\n";
  truthText += "  \"center\": [" + num(g.centre.x + s.shift.x) + ", " + num(g.centre.y + s.shift.y) +
               "],\n";
  truthText += "  \"valveDis\": " + num(g.valveDis) + ",\n  \"spokes\": " + num(s.spokes) + "\n}\n";
  ok = ok && outputs.addText(dir + taskFile, task) && outputs.addText(dir + truthFile, truthText) && outputs.commit(false);
  if (!ok) return 2;
  std::printf("%s%s.png: %s hub, %d spokes, valve at %.4g degrees\n", dir.c_str(), s.name.c_str(),
              s.type.c_str(), s.spokes, truth);
  return cli::checkStandardOutput("hubgen", 0);
}

}  // namespace

int main(int argc, char** argv) { return cli::runReportingExceptions("hubgen", generate, argc, argv); }
