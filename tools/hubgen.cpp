// hubgen: synthetic wheel-hub images with a known valve angle, for tests and
// samples.
//
//   hubgen --out DIR [--type moto|car] [--name NAME] [--size WxH]
//          [--spokes N] [--angle DEG] [--within STEPS] [--calib-angle DEG]
//          [--valve-dis PX] [--valve-width PX] [--shift DX,DY]
//          [--noise SIGMA] [--blur KSIZE] [--gradient LEVELS] [--channels 1|3]
//          [--model NAME] [--seed N] [--score-th PCT]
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
// Exit status: 0 when every file is written, 2 for a usage error or a file
// that cannot be written (one line on standard error with the reason).
//
// Angles run counter-clockwise as the image is seen, 0 to the right; the
// polar strip has 3600 columns (0.1 degree each). The valve lies `within`
// steps counter-clockwise from a spoke's centre.
#include "mrcore.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hubdraw.h"
#include "quibmath.h"
#include "cliutil.h"
#include "clisignal.h"

namespace {

constexpr int kSteps = 3600;

using hubdraw::HubGeom;
using hubdraw::HubSpec;

// Writes the bytes to path; on failure one line "hubgen: PATH: cannot
// write WHAT: REASON" with the system's reason, and a partly written file is
// removed.
bool writeBytes(const std::string& path, const char* data, size_t size, const char* what) {
  int err = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
  } else {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(path.c_str());
  }
  if (err == 0) return true;
  std::fprintf(stderr, "hubgen: %s: cannot write %s: %s\n", path.c_str(), what, std::strerror(err));
  return false;
}

// Encoded in memory and written by writeBytes, so that a failed write is
// told with its reason (OpenCV's writer keeps none and lets libpng print).
bool writeImage(const std::string& path, const cv::Mat& img) {
  std::vector<uchar> encoded;
  try {
    if (!cv::imencode(path.substr(path.rfind('.')), img, encoded)) encoded.clear();
  } catch (const cv::Exception&) {
    encoded.clear();
  }
  if (encoded.empty()) {
    std::fprintf(stderr, "hubgen: %s: cannot encode image\n", path.c_str());
    return false;
  }
  return writeBytes(path, reinterpret_cast<const char*>(encoded.data()), encoded.size(), "image");
}

bool writeText(const std::string& path, const std::string& text) {
  return writeBytes(path, text.data(), text.size(), "file");
}

using cliutil::jsonString;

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
               "  [--seed N] [--score-th PCT]\n",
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
               "  --out DIR          folder to write into, created when missing (required)\n"
               "  --type moto|car    motorcycle hub, or car hub on its fixture (default moto)\n"
               "  --name NAME        base name of every file written (default hub)\n"
               "  --size WxH         image size in pixels, 200x200 to 8192x8192; car hubs need\n"
               "                     at least 500 rows (default 800x600). The hub radius is\n"
               "                     0.46 x the smaller side\n"
               "  --spokes N         number of spokes, 1 to 36 (default 5)\n"
               "  --angle DEG        valve direction in the task image (default 123.4)\n"
               "  --within STEPS     valve position from a spoke's centre line, counter-clockwise,\n"
               "                     in 0.1-degree steps: the task's withinOffset (default half\n"
               "                     the spoke pitch, 360 for 5 spokes: the valve midway\n"
               "                     between two spokes)\n"
               "  --calib-angle DEG  valve direction in the calibration image the templates are\n"
               "                     cut from (default: --angle)\n"
               "  --valve-dis PX     distance of the valve from the hub centre, pixels: the\n"
               "                     task's valveDis (default 0.7 x the hub radius, car 0.6 x)\n"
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
               "  --model NAME       the task's modelName (default HUB12##b)\n"
               "  --seed N           noise seed; the calibration image uses N + 1 (default 1)\n"
               "  --score-th PCT     the task's scoreTh, percent, 0 to 100 (default 85)\n"
               "Exit status: 0 when every file is written, 2 for a usage error or a file that\n"
               "cannot be written (named with the reason).\n");
  return 0;
}

using cliutil::parseDouble;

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

bool parseInt(const char* text, int* out) {
  double v;
  if (!parseDouble(text, &v) || v != std::floor(v) || std::fabs(v) > 1e9) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  HubSpec s;
  std::string outDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h")
      return mrcli::checkStandardOutput("hubgen", usage("synthetic hub generator", stdout));
    if (i + 1 >= argc) return usage((a + " needs a value").c_str());
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--out") outDir = v;
    else if (a == "--type") { s.type = v; ok = s.type == "moto" || s.type == "car"; }
    else if (a == "--name") { s.name = v; ok = !s.name.empty() && s.name.find('/') == std::string::npos; }
    else if (a == "--model") s.model = v;
    else if (a == "--size") ok = std::sscanf(v, "%dx%d", &s.width, &s.height) == 2;
    else if (a == "--spokes") ok = parseInt(v, &s.spokes);
    else if (a == "--angle") ok = parseDouble(v, &s.angle);
    else if (a == "--calib-angle") ok = parseDouble(v, &s.calibAngle);
    else if (a == "--within") ok = parseInt(v, &s.within);
    else if (a == "--valve-dis") ok = parseDouble(v, &s.valveDis);
    else if (a == "--valve-width") ok = parseDouble(v, &s.valveWidth);
    else if (a == "--shift") ok = std::sscanf(v, "%lf,%lf", &s.shift.x, &s.shift.y) == 2;
    else if (a == "--noise") ok = parseDouble(v, &s.noise);
    else if (a == "--blur") ok = parseInt(v, &s.blur);
    else if (a == "--gradient") ok = parseDouble(v, &s.gradient);
    else if (a == "--channels") { ok = parseInt(v, &s.channels) && (s.channels == 1 || s.channels == 3); }
    else if (a == "--seed") ok = parseInt(v, &s.seed);
    else if (a == "--score-th") ok = parseDouble(v, &s.scoreTh);
    else return usage(("unknown option " + a).c_str());
    if (!ok) return usage(("bad value for " + a + ": " + v).c_str());
  }
  if (outDir.empty()) return usage("--out DIR is required");
  if (s.width < 200 || s.height < 200 || s.width > 8192 || s.height > 8192)
    return usage("--size must lie between 200x200 and 8192x8192");
  if (s.type == "car" && s.height < 500) return usage("car hubs need at least 500 rows");
  if (s.spokes < 1 || s.spokes > 36) return usage("--spokes must lie in 1..36");
  if (s.valveWidth < 2 || s.valveWidth > 100) return usage("--valve-width must lie in 2..100");
  if (s.noise < 0 || s.blur < 0) return usage("--noise and --blur must not be negative");
  if (s.blur > 99) return usage("--blur must lie in 0..99");
  if (!(s.scoreTh >= 0 && s.scoreTh <= 100)) return usage("--score-th must lie in 0..100");
  if (!(std::fabs(s.shift.x) <= 50 && std::fabs(s.shift.y) <= 50))
    return usage("--shift must lie within 50 pixels in each direction");
  if (std::fabs(s.angle) > 1e6 || std::fabs(s.calibAngle) > 1e6)
    return usage("--angle and --calib-angle must lie within 1e6 degrees");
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
  if (mkdir(outDir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "hubgen: %s: cannot create: %s\n", outDir.c_str(), std::strerror(errno));
    return 2;
  }

  const HubGeom g = hubdraw::geometry(s);
  const double calibAngle = s.calibAngle >= 0 ? s.calibAngle : s.angle;
  int rIn = 0, rOut = 0;
  hubdraw::ringRadii(s, g, &rIn, &rOut);
  if (rIn < 1 || rOut >= g.radius) return usage("the valve ring does not fit inside the hub");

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
  const std::string dir = outDir + "/";
  const std::string centerRoiFile = s.name + ".centerRoi.png";
  const std::string barFile = s.name + ".barTemplate.png";
  const std::string valveFile = s.name + ".valveTemplate.png";
  const std::string backgroundFile = s.name + ".background.png";
  bool ok = writeImage(dir + s.name + ".png", image) &&
            writeImage(dir + centerRoiFile, centerRoi) &&
            writeImage(dir + barFile, barTemplate) &&
            writeImage(dir + valveFile, valveTemplate);
  if (ok && s.type == "car") {
    HubSpec bs = s;
    ok = writeImage(dir + backgroundFile,
                    hubdraw::finish(bs, hubdraw::fixture(s), s.seed + 2, false));
  }

  const bool car = s.type == "car";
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
  ok = ok && writeText(dir + s.name + ".json", task) &&
       writeText(dir + s.name + ".truth.json", truthText);
  if (!ok) return 2;
  std::printf("%s%s.png: %s hub, %d spokes, valve at %.4g degrees\n", dir.c_str(), s.name.c_str(),
              s.type.c_str(), s.spokes, truth);
  return mrcli::checkStandardOutput("hubgen", 0);
}
