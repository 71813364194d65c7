// hubcut: the templates and ring values of a task, cut and measured on a
// calibration image of one's own hub from three points read off the image.
//
//   hubcut IMAGE --center X,Y --valve X,Y --spoke X,Y --spoke-width PX
//          [--valve-width PX] [--center-size PX] [--out DIR] [--name NAME]
//
// Unwraps the ring about the centre exactly as the run does (radii valveDis
// -+ (valveWidth + 10), 3600 columns of 0.1 degree counter-clockwise from
// the image's +x direction, row 0 the outer radius) and writes, into DIR:
// NAME.strip.png (that ring), NAME.barTemplate.png and NAME.valveTemplate.png
// (strip columns centred on the spoke point and on the valve point) and
// NAME.centerRoi.png (a square of the image centred on the hub centre).
// Prints the task's "params" values that follow from the points as JSON.
#include "mrcore.h"

#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quibfit.h"
#include "quibmath.h"
#include "cliutil.h"
#include "clisignal.h"

namespace {

constexpr int kSteps = 3600;
constexpr double kPi = 3.14159265358979323846;
// The run's centre search looks this far around the centre template, and
// inspects no hub whose centre lies nearer than these to the image's edges.
constexpr int kCentreSearchMargin = 80;
constexpr int kNearMargin = 100;
constexpr int kFarMargin = 200;

int usage(const char* msg, FILE* to = stderr) {
  std::fprintf(to,
               "hubcut: %s\nusage: hubcut IMAGE --center X,Y --valve X,Y --spoke X,Y --spoke-width PX\n"
               "  [--valve-width PX] [--center-size PX] [--out DIR] [--name NAME]\n",
               msg);
  if (to == stderr) return 2;
  std::fprintf(to,
               "\nIMAGE is a calibration image of a good hub, taken as the runs' images are.\n"
               "Points are pixel coordinates read off it (x to the right, y down):\n"
               "  --center X,Y       the hub centre: the task's center\n"
               "  --valve X,Y        the middle of the valve as seen; its distance from the\n"
               "                     centre is the task's valveDis\n"
               "  --spoke X,Y        a point on the centre line of a spoke, best near the valve's\n"
               "                     radius; the angle from it to the valve, counter-clockwise,\n"
               "                     in 0.1-degree steps, is the task's withinOffset\n"
               "  --spoke-width PX   width of a spoke across, where the valve's circle crosses it\n"
               "  --valve-width PX   the task's valveWidth: about the valve's radius as seen,\n"
               "                     pixels; the ring reaches valveWidth + 10 pixels either side\n"
               "                     of valveDis (default 10)\n"
               "  --center-size PX   side of the square centre template (default 0.8 x valveDis)\n"
               "  --out DIR          folder to write into, created when missing (default .)\n"
               "  --name NAME        base name of the files written (default hub)\n"
               "\nWrites NAME.strip.png (the ring unwrapped as the run does it: 3600 columns of\n"
               "0.1 degree counter-clockwise from the +x direction, row 0 the outer radius),\n"
               "NAME.barTemplate.png (the strip columns of the spoke and 3 degrees either side),\n"
               "NAME.valveTemplate.png (those of the valve, 2 x valveWidth wide, and 2 degrees\n"
               "either side) and NAME.centerRoi.png; prints the task values as JSON.\n");
  return 0;
}

using cliutil::parseDouble;

bool parsePoint(const char* text, cv::Point2d* out) {
  const std::string s = text;
  const size_t comma = s.find(',');
  if (comma == std::string::npos) return false;
  const std::string x = s.substr(0, comma), y = s.substr(comma + 1);
  return parseDouble(x.c_str(), &out->x) && parseDouble(y.c_str(), &out->y) && std::fabs(out->x) < 1e6 &&
         std::fabs(out->y) < 1e6;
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

bool writePng(const std::string& path, const cv::Mat& img) {
  std::vector<uchar> bytes;
  if (!cv::imencode(".png", img, bytes)) {
    std::fprintf(stderr, "hubcut: %s: cannot encode the image\n", path.c_str());
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "hubcut: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int writeErrno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "hubcut: %s: cannot write: %s\n", path.c_str(),
                 std::strerror(written ? errno : writeErrno));
    return false;
  }
  return true;
}

using cliutil::jsonString;

}  // namespace

int main(int argc, char** argv) {
  std::string imagePath, outDir = ".", name = "hub";
  cv::Point2d centre, valve, spoke;
  bool haveCentre = false, haveValve = false, haveSpoke = false;
  double spokeWidth = -1, valveWidth = 10, centreSize = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h")
      return mrcli::checkStandardOutput("hubcut", usage("calibration templates and ring values of a hub", stdout));
    if (a.compare(0, 2, "--") != 0) {
      if (!imagePath.empty()) return usage(("a second image " + a).c_str());
      imagePath = a;
      continue;
    }
    if (i + 1 >= argc) return usage((a + " needs a value").c_str());
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--center") ok = haveCentre = parsePoint(v, &centre);
    else if (a == "--valve") ok = haveValve = parsePoint(v, &valve);
    else if (a == "--spoke") ok = haveSpoke = parsePoint(v, &spoke);
    else if (a == "--spoke-width") ok = parseDouble(v, &spokeWidth) && spokeWidth > 0;
    else if (a == "--valve-width") ok = parseDouble(v, &valveWidth) && valveWidth >= 2 && valveWidth <= 100;
    else if (a == "--center-size") ok = parseDouble(v, &centreSize) && centreSize >= 8;
    else if (a == "--out") ok = !(outDir = v).empty();
    else if (a == "--name") { name = v; ok = !name.empty() && name.find('/') == std::string::npos; }
    else return usage(("unknown option " + a).c_str());
    if (!ok) return usage(("bad value for " + a + ": " + v).c_str());
  }
  if (imagePath.empty()) return usage("no image given");
  if (!haveCentre || !haveValve || !haveSpoke) return usage("--center, --valve and --spoke are required");
  if (spokeWidth <= 0) return usage("--spoke-width is required");

  // The image read and turned grey as the host and the run do.
  cv::Mat img = cv::imread(imagePath, cv::IMREAD_UNCHANGED), grey;
  if (img.empty()) {
    std::fprintf(stderr, "hubcut: %s: cannot read image\n", imagePath.c_str());
    return 2;
  }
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

  const int side = 2 * static_cast<int>((centreSize > 0 ? centreSize : 0.8 * valveDis) / 2.0);
  const int reach = side / 2 + kCentreSearchMargin;
  if (side < 8 || c.x - reach < 0 || c.y - reach < 0 || c.x + reach > grey.cols || c.y + reach > grey.rows) {
    const int fits = std::min({c.x, c.y, grey.cols - c.x, grey.rows - c.y}) - kCentreSearchMargin;
    std::fprintf(stderr,
                 "hubcut: a centre template of %d pixels with the %d pixels the run searches around it does "
                 "not fit in the image about (%d, %d); use --center-size %d or less\n",
                 side, kCentreSearchMargin, c.x, c.y, 2 * fits);
    return 2;
  }
  const cv::Mat centreRoi = grey(cv::Rect(c.x - side / 2, c.y - side / 2, side, side));

  if (mkdir(outDir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "hubcut: %s: cannot create: %s\n", outDir.c_str(), std::strerror(errno));
    return 2;
  }
  const std::string dir = outDir + "/";
  const std::string centreFile = name + ".centerRoi.png", barFile = name + ".barTemplate.png",
                    valveFile = name + ".valveTemplate.png";
  if (!writePng(dir + name + ".strip.png", strip) || !writePng(dir + centreFile, centreRoi) ||
      !writePng(dir + barFile, stripColumns(strip, spokeCol, spokeCols)) ||
      !writePng(dir + valveFile, stripColumns(strip, valveCol, valveCols)))
    return 2;

  char values[160];
  std::snprintf(values, sizeof values, "  \"valveDis\": %.1f,\n  \"valveWidth\": %g,\n  \"withinOffset\": %d,\n",
                valveDis, valveWidth, withinOffset);
  std::printf("{\n  \"center\": [%d, %d],\n  \"centerRoi\": %s,\n%s  \"barTemplate\": %s,\n  \"valveTemplate\": %s\n}\n",
              c.x, c.y, jsonString(centreFile).c_str(), values, jsonString(barFile).c_str(),
              jsonString(valveFile).c_str());
  std::fprintf(stderr, "hubcut: valve at %.1f degrees, spoke at %.1f degrees (counter-clockwise, 0 pointing right)\n",
               valveCol / 10.0, spokeCol / 10.0);
  return mrcli::checkStandardOutput("hubcut", 0);
}
