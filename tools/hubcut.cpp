// hubcut: the templates and ring values of a task, cut and measured on a
// calibration image of one's own hub from three points read off the image.
//
//   hubcut IMAGE --center X,Y --valve X,Y --spoke X,Y --spoke-width PX
//          [--valve-width PX] [--center-size PX] [--out DIR] [--name NAME]
//          [--force] [--max-pixels N]
//
// Unwraps the ring about the centre exactly as the run does (radii valveDis
// -+ (valveWidth + 10), 3600 columns of 0.1 degree counter-clockwise from
// the image's +x direction, row 0 the outer radius) and writes, into DIR:
// NAME.strip.png (that ring), NAME.barTemplate.png and NAME.valveTemplate.png
// (strip columns centred on the spoke point and on the valve point) and
// NAME.centerRoi.png (a square of the image centred on the hub centre: by
// default the largest side that the run's centre search finds on the image
// turned about the centre, hubcutcentre.h).
// Prints the task's "params" values that follow from the points as JSON.
//
// Files as valve-host reads and writes them (clifile.h): the image a regular
// file within the pixel limit, checked before it is decoded; each output
// written whole or not at all, none of them replacing the image, a symbolic
// link's target or, without --force, an existing file; every check made
// before the first file is written; an interrupt removes the temporary
// files (clisignal.h).
#include "mrcore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "clifile.h"
#include "clinum.h"
#include "clisignal.h"
#include "quibfit.h"
#include "quibmath.h"
#include "hubcutcentre.h"
#include "hubcutcheck.h"

namespace {

constexpr int kSteps = 3600;
constexpr double kPi = 3.14159265358979323846;
// The run's centre search looks this far around the centre template, and
// inspects no hub whose centre lies nearer than these to the image's edges.
constexpr int kCentreSearchMargin = 80;
constexpr int kNearMargin = 100;
constexpr int kFarMargin = 200;
// The smallest centre template hubcut chooses.
constexpr int kMinCentreSide = 16;

int usage(const char* msg, FILE* to = stderr) {
  std::fprintf(to,
               "hubcut: %s\nusage: hubcut IMAGE --center X,Y --valve X,Y --spoke X,Y --spoke-width PX\n"
               "  [--valve-width PX] [--center-size PX] [--out DIR] [--name NAME] [--force]\n"
               "  [--max-pixels N]\n",
               msg);
  if (to == stderr) return 2;
  std::fprintf(to,
               "\nIMAGE is a calibration image of a good hub, taken as the runs' images are.\n"
               "Points are pixel coordinates read off it (x to the right, y down):\n"
               "  --center X,Y       the hub centre: the task's center\n"
               "  --valve X,Y        the centre of the valve as seen: every published angle is\n"
               "                     its direction; its distance from the centre is the task's\n"
               "                     valveDis. Where the valve's centre is seen is printed\n"
               "  --spoke X,Y        a point on the centre line of a spoke, best near the valve's\n"
               "                     radius; the angle from it to the valve, counter-clockwise,\n"
               "                     in 0.1-degree steps, is the task's withinOffset; on a\n"
               "                     Y-shaped spoke, a point on either leg. A point on no spoke\n"
               "                     is refused\n"
               "  --spoke-width PX   width of the spoke along the ring: the length of the arc\n"
               "                     of the valve's circle about the centre that the spoke\n"
               "                     covers (more than its width across where it crosses the\n"
               "                     circle slantwise); on a Y-shaped spoke, that of the leg\n"
               "                     the spoke point lies on\n"
               "  --valve-width PX   the task's valveWidth, 2 to 100: about the valve's radius as\n"
               "                     seen, pixels; the ring reaches valveWidth + 10 pixels either\n"
               "                     side of valveDis (default 10)\n"
               "  --center-size PX   side of the square centre template, an even number from\n"
               "                     8 to 1000000. By default the largest, from 0.8 x valveDis\n"
               "                     down to 16, whose template the run's centre search finds\n"
               "                     within 2 pixels of the centre on IMAGE turned about it\n"
               "                     through the period of what the search window holds (the\n"
               "                     spoke pitch, or a whole turn), in steps of at most 1.5\n"
               "                     degrees; a given side is checked the same way and warned\n"
               "                     about where it misses\n"
               "  --out DIR          folder to write into, created with its parents when missing\n"
               "                     (default .)\n"
               "  --name NAME        base name of the files written: UTF-8 text, no '/', no\n"
               "                     control character (default hub)\n"
               "  --force            replace files of those names that exist (each replaced one\n"
               "                     is named on standard error); without it they are refused\n"
               "  --max-pixels N     images above N pixels are refused, before decoding\n"
               "                     (default 100000000)\n"
               "\nWrites NAME.strip.png (the ring unwrapped as the run does it: 3600 columns of\n"
               "0.1 degree counter-clockwise from the +x direction, row 0 the outer radius),\n"
               "NAME.barTemplate.png (the strip columns of the spoke and 3 degrees either side),\n"
               "NAME.valveTemplate.png (those of the valve, 2 x valveWidth wide, and 2 degrees\n"
               "either side) and NAME.centerRoi.png; prints the task values as JSON, and on\n"
               "standard error where the valve's centre is seen and the centre template's check.\n"
               "IMAGE must be a regular file; every argument after -- is taken as IMAGE (a name\n"
               "that begins with '-'). An option's value is the next argument or follows '='\n"
               "(--spoke=412,236). Numbers are the whole argument, within the ranges above.\n"
               "Before anything is written, hubcut refuses an output name that is IMAGE (by any\n"
               "name), a symbolic link or not a regular file, and one that exists unless --force\n"
               "is given; the files are written under temporary names and renamed into place\n"
               "once all are complete, so a failed run leaves the files there as they were.\n"
               "Exit status: 0 when every file is written, 2 for a usage error, a file that\n"
               "cannot be written (a full disk, a file-size limit), memory that runs out or a\n"
               "standard output that cannot be written (one line on standard error with the\n"
               "reason), 141 when standard output is a pipe its reader closed.\n"
               "An interrupt (SIGINT, SIGTERM or SIGHUP) removes the temporary files and ends\n"
               "hubcut with 128 + the signal's number.\n");
  return 0;
}

// Direction of p about c in 0.1-degree steps, counter-clockwise as the
// image is seen (y down), 0 to the right, in [0, 3600).
int stripColumn(cv::Point2d c, cv::Point2d p) {
  const double deg = std::atan2(c.y - p.y, p.x - c.x) * 180.0 / kPi;
  const long col = std::lround(deg * 10.0);
  return static_cast<int>(((col % kSteps) + kSteps) % kSteps);
}

// width columns of the strip centred on centreCol, continued across the seam.
cv::Mat stripColumns(const cv::Mat& strip, int centreCol, int width) {
  cv::Mat out(strip.rows, width, strip.type());
  const int start = ((centreCol - width / 2) % kSteps + kSteps) % kSteps;
  for (int i = 0; i < width; ++i) strip.col((start + i) % kSteps).copyTo(out.col(i));
  return out;
}

// Steps the arc of `pixels` at radius r spans.
double arcSteps(double pixels, double r) { return std::ceil(pixels / r * 1800.0 / kPi); }

using cli::jsonString;

int cutTemplates(int argc, char** argv) {
  // An interrupt removes the temporary files of the outputs not yet in place.
  cli::installStopHandlers(cli::removePendingTempFilesFromSignal);
  std::string imagePath, outDir = ".", name = "hub";
  cv::Point2d centre, valve, spoke;
  bool haveCentre = false, haveValve = false, haveSpoke = false, force = false;
  bool haveImage = false;
  bool optionsEnded = false;  // after "--" every argument is the image ("-x.png", "--x.png")
  double spokeWidth = -1, valveWidth = 10, centreSize = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && (a == "--help" || a == "-h"))
      return cli::checkStandardOutput("hubcut", usage("calibration templates and ring values of a hub", stdout));
    if (!optionsEnded && a == "--force") {
      force = true;
      continue;
    }
    if (optionsEnded || a.compare(0, 2, "--") != 0) {
      if (haveImage) return usage(("a second image " + cli::printable(a)).c_str());
      if (a.empty()) return usage("an empty image name");
      imagePath = a;
      haveImage = true;
      continue;
    }
    // "--name=value" or "--name value".
    std::string v;
    if (cli::splitLongOption(argv[i], &a, &v)) {
      if (a == "--help" || a == "--force") return usage((a + " takes no value").c_str());
    } else {
      if (i + 1 >= argc) return usage((a + " needs a value").c_str());
      v = argv[++i];
    }
    std::string why;
    bool ok = true;
    // Points within 1e6 pixels: far beyond any image, near enough for exact
    // whole-pixel arithmetic.
    if (a == "--center") ok = haveCentre = cli::parsePair(v, -1e6, 1e6, &centre.x, &centre.y, &why);
    else if (a == "--valve") ok = haveValve = cli::parsePair(v, -1e6, 1e6, &valve.x, &valve.y, &why);
    else if (a == "--spoke") ok = haveSpoke = cli::parsePair(v, -1e6, 1e6, &spoke.x, &spoke.y, &why);
    else if (a == "--spoke-width") {
      ok = cli::parseNumber(v, 0, HUGE_VAL, &spokeWidth, &why) && spokeWidth > 0;
      if (why.empty() && !ok) why = "must be above 0";
    }
    else if (a == "--valve-width") ok = cli::parseNumber(v, 2, 100, &valveWidth, &why);
    else if (a == "--center-size") {
      // Cut as every side hubcut chooses: even, the centre pixel at its half.
      long long side = 0;
      ok = cli::parseInt(v, 8LL, 1000000LL, &side, &why) && side % 2 == 0;
      if (ok) centreSize = static_cast<double>(side);
      else if (why.empty()) why = "an even number of pixels";
    }
    else if (a == "--max-pixels") {
      long long n = 0;
      ok = cli::parseInt(v, 1LL, 1LL << 53, &n, &why);
      if (ok) cli::setMaxImagePixels(n);
    }
    else if (a == "--out") {
      outDir = v;
      ok = !outDir.empty() && !cli::hasControlChar(outDir);
      if (!ok) why = outDir.empty() ? "empty" : "holds a control character";
    }
    else if (a == "--name") {
      // Printed in the JSON of the task values, which is UTF-8.
      name = v;
      why = name.empty()                          ? "empty"
            : !cli::isUtf8(name)                  ? "not UTF-8 text"
            : cli::hasControlChar(name)           ? "holds a control character"
            : name.find('/') != std::string::npos ? "holds a '/'"
                                                  : "";
      ok = why.empty();
    }
    else return usage(("unknown option " + a).c_str());
    if (!ok) return usage(("bad value for " + a + ": " + cli::printable(v) + (why.empty() ? "" : " (" + why + ")")).c_str());
  }
  if (!haveImage) return usage("no image given");
  if (!haveCentre || !haveValve || !haveSpoke) return usage("--center, --valve and --spoke are required");
  if (spokeWidth <= 0) return usage("--spoke-width is required");

  // Every output checked before the image is decoded or anything written.
  const std::string dir = outDir + "/";
  const std::string stripFile = name + ".strip.png", centreFile = name + ".centerRoi.png",
                    barFile = name + ".barTemplate.png", valveFile = name + ".valveTemplate.png";
  cli::OutputRules rules;
  rules.followLinks = false;
  rules.replace = force;
  for (const std::string& f : {stripFile, centreFile, barFile, valveFile}) {
    std::string err;
    if (!cli::checkOutput(dir + f, {imagePath}, rules, &err)) {
      std::fprintf(stderr, "hubcut: %s\n", err.c_str());
      return 2;
    }
  }
  // The image read and turned grey as the host and the run do.
  cli::EncodedImage encoded;
  cv::Mat img, grey;
  std::string err;
  if (!cli::readEncodedImage(imagePath, &encoded, &err)) {
    std::fprintf(stderr, "hubcut: %s\n", err.c_str());
    return 2;
  }
  if (!cli::makeFolder(outDir, &err)) {
    std::fprintf(stderr, "hubcut: %s: cannot create: %s\n", outDir.c_str(), err.c_str());
    return 2;
  }
  if (!cli::decodeImage(encoded, &img, &err)) {
    std::fprintf(stderr, "hubcut: %s\n", err.c_str());
    return 2;
  }
  encoded = cli::EncodedImage();
  quib_imageProc::createImage(img, grey, 1, cv::Scalar(0));
  if (grey.empty()) {
    std::fprintf(stderr, "hubcut: %s: unsupported image type (expected 8-bit with 1, 3 or 4 channels)\n",
                 imagePath.c_str());
    return 2;
  }

  // The run works about the centre in whole pixels.
  const cv::Point c(static_cast<int>(std::lround(centre.x)), static_cast<int>(std::lround(centre.y)));
  if (c.x - kNearMargin < 0 || c.y - kNearMargin < 0 || c.x + kFarMargin > grey.cols ||
      c.y + kFarMargin > grey.rows) {
    std::fprintf(stderr,
                 "hubcut: the centre (%d, %d) lies less than %d pixels from the image's left or top edge or "
                 "less than %d from its right or bottom edge: the run inspects no such hub\n",
                 c.x, c.y, kNearMargin, kFarMargin);
    return 2;
  }
  if (!(valve.x >= 0 && valve.y >= 0 && valve.x < grey.cols && valve.y < grey.rows)) {
    std::fprintf(stderr, "hubcut: the valve point (%g, %g) lies outside the image\n", valve.x, valve.y);
    return 2;
  }
  if (!(spoke.x >= 0 && spoke.y >= 0 && spoke.x < grey.cols && spoke.y < grey.rows)) {
    std::fprintf(stderr, "hubcut: the spoke point (%g, %g) lies outside the image\n", spoke.x, spoke.y);
    return 2;
  }
  // valveDis as the task will hold it (one decimal), so that the ring cut
  // here is the ring the run unwraps.
  const double valveDis = std::round(std::hypot(valve.x - c.x, valve.y - c.y) * 10.0) / 10.0;
  const int ringWidth = static_cast<int>(2.0f * static_cast<float>(valveWidth) + 20.0f);
  const int rOut = static_cast<int>(static_cast<float>(valveDis) + ringWidth / 2);
  const int rIn = static_cast<int>(static_cast<float>(valveDis) - ringWidth / 2);
  if (rIn < 1) return usage("the valve lies too near the centre for the ring of --valve-width");

  cv::Mat strip;
  quib_base::polarUnwrap(grey, strip, c, rIn, rOut, kSteps);
  if (strip.empty()) return usage("cannot unwrap the ring");

  const int valveCol = stripColumn(c, valve);
  const int spokeCol = stripColumn(c, spoke);
  const int withinOffset = ((valveCol - spokeCol) % kSteps + kSteps) % kSteps;
  const double spokeSpan = arcSteps(spokeWidth, valveDis) + 60, valveSpan = arcSteps(2.0 * valveWidth, valveDis) + 40;
  if (!(spokeSpan <= kSteps / 2) || !(valveSpan <= kSteps / 2))
    return usage("--spoke-width or --valve-width spans more than half a turn at the valve's distance");
  const int spokeCols = static_cast<int>(spokeSpan), valveCols = static_cast<int>(valveSpan);

  const hubcutcheck::SpokeCheck onSpoke = hubcutcheck::checkSpoke(strip, spokeCol, valveCol, valveDis, spokeWidth);
  if (!onSpoke.onSpoke) {
    std::fprintf(stderr, "%s\n", hubcutcheck::noSpokeMessage(onSpoke, spoke, c, valveDis, spokeCol, spokeWidth).c_str());
    return 2;
  }

  // The largest centre template the run's search window leaves room for.
  const int fits = std::min({c.x, c.y, grey.cols - c.x, grey.rows - c.y}) - kCentreSearchMargin;
  int side = 2 * static_cast<int>((centreSize > 0 ? centreSize : std::min(0.8 * valveDis, 2.0 * fits)) / 2.0);
  if (side < 8 || side / 2 > fits) {
    std::fprintf(stderr,
                 "hubcut: a centre template of %d pixels with the %d pixels the run searches around it does "
                 "not fit in the image about (%d, %d); use --center-size %d or less\n",
                 side, kCentreSearchMargin, c.x, c.y, 2 * fits);
    return 2;
  }
  // Checked on the calibration image turned about the centre through a
  // whole turn, as the inspected hubs lie: by default the largest side that
  // the run finds on every turn.
  std::string centreNote;
  if (centreSize > 0) {
    const hubcutcentre::SideCheck check = hubcutcentre::checkSide(grey, c, side, false);
    centreNote = hubcutcentre::sideNote(check, true);
  } else {
    const hubcutcentre::Choice choice = hubcutcentre::chooseSide(grey, c, side, kMinCentreSide);
    side = choice.chosen.side;
    centreNote = choice.holds ? hubcutcentre::sideNote(choice.chosen, false) : hubcutcentre::noSideNote(choice);
    if (choice.holds && choice.tried.size() > 1) {
      char more[200];
      std::snprintf(more, sizeof more,
                    "; larger sides (%d to %d) missed it on some turns: they hold parts that turn with the hub",
                    choice.tried.front().side, choice.tried[choice.tried.size() - 2].side);
      centreNote += more;
    }
  }
  const cv::Mat centreRoi = grey(cv::Rect(c.x - side / 2, c.y - side / 2, side, side));

  cli::OutputSet outputs("hubcut");
  if (!outputs.addImage(dir + stripFile, strip) || !outputs.addImage(dir + centreFile, centreRoi) ||
      !outputs.addImage(dir + barFile, stripColumns(strip, spokeCol, spokeCols)) ||
      !outputs.addImage(dir + valveFile, stripColumns(strip, valveCol, valveCols)) || !outputs.commit(true))
    return 2;

  // valveWidth as given, in full: the value the ring was cut with.
  char values[160];
  std::snprintf(values, sizeof values, "  \"valveDis\": %.1f,\n  \"valveWidth\": %s,\n  \"withinOffset\": %d,\n",
                valveDis, cli::formatNumber(valveWidth).c_str(), withinOffset);
  std::printf("{\n  \"center\": [%d, %d],\n  \"centerRoi\": %s,\n%s  \"barTemplate\": %s,\n  \"valveTemplate\": %s\n}\n",
              c.x, c.y, jsonString(centreFile).c_str(), values, jsonString(barFile).c_str(),
              jsonString(valveFile).c_str());
  std::fprintf(stderr, "hubcut: valve at %.1f degrees, spoke at %.1f degrees (counter-clockwise, 0 pointing right)\n",
               valveCol / 10.0, spokeCol / 10.0);
  std::fprintf(stderr, "%s\n",
               hubcutcheck::valveNote(hubcutcheck::findValveCentre(strip, valveCol, valveDis, valveWidth), c, valveDis,
                                      valveCol)
                   .c_str());
  std::fprintf(stderr, "%s\n", centreNote.c_str());
  return cli::checkStandardOutput("hubcut", 0);
}

}  // namespace

int main(int argc, char** argv) { return cli::runReportingExceptions("hubcut", cutTemplates, argc, argv); }
