// hubcut and hubgen held to valve-host's rules for files and numbers, and
// the messages of the three programs: hostile inputs (a header-only PNG
// bomb, FIFOs, symbolic links, an image among the outputs, out-of-range
// numbers) are refused with status 2 and one line before anything is
// written; no output replaces an input, a link's target or, for hubcut
// without --force, an existing file; a full disk leaves the old files.
#include "mrcore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "clifile.h"
#include "clinum.h"
#include "hosttest.h"

namespace {

using hosttest::Output;
using hosttest::entries;

using hosttest::hubcut;
std::string timeoutProgram() { return QStandardPaths::findExecutable(QStringLiteral("timeout")).toStdString(); }

// Runs a program under `timeout`, so that a program that waits forever (on
// a FIFO) fails the case instead of the suite.
Output runBounded(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all = {"-s", "KILL", "30", program};
  all.insert(all.end(), args.begin(), args.end());
  return hosttest::run(timeoutProgram(), all, cwd);
}

void putBigEndian(QByteArray& b, int at, quint32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// A PNG file of its signature and a header declaring width x height, with
// its checksum right: what a decoder would allocate before reading pixels.
QByteArray headerOnlyPng(quint32 width, quint32 height) {
  QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  png += QByteArray(13, '\0');
  putBigEndian(png, 16, width);
  putBigEndian(png, 20, height);
  png[24] = 8;  // bit depth; colour type 0 (grey)
  quint32 crc = 0xffffffffu;
  for (int i = 12; i < 29; ++i) {
    crc ^= static_cast<quint8>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  png += QByteArray(4, '\0');
  putBigEndian(png, 29, ~crc);
  return png;
}

class ToolFiles : public ::testing::Test {
 protected:
  // The README's hub: 800 x 600, the valve at 123.4 degrees, and the points
  // read off it.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    ASSERT_TRUE(dir_->isValid());
    const Output gen = hosttest::run(hosttest::hubgen(), {"--out", dir_->path().toStdString(), "--size", "800x600"},
                                     dir_->path().toStdString());
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string hubPng() { return dir_->filePath(QStringLiteral("hub.png")).toStdString(); }
  static std::vector<std::string> points() {
    return {"--center", "400,300", "--valve", "294,139", "--spoke", "409,107", "--spoke-width", "14"};
  }

  static QTemporaryDir* dir_;
};

QTemporaryDir* ToolFiles::dir_ = nullptr;


struct ToolCase {
  const char* name;
  std::function<void(const QString& work)> setUp;   // files made in the case's own folder
  std::vector<std::string> args;                     // "W/" at the start of an argument: the case's folder
  int status;
  const char* message;                               // in the one line on standard error ("" for none)
  std::function<void(const QString& work, const Output& o)> check;
};

// Runs each case in a folder of its own, all at once, and checks status,
// the one line on standard error and what the case checks.
void runCases(const std::string& program, const std::vector<ToolCase>& cases, const QString& scratch,
              const hosttest::Launch& launch = hosttest::Launch()) {
  std::vector<QString> works;
  std::vector<hosttest::Process> procs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const QString work = scratch + QStringLiteral("/case%1").arg(i);
    EXPECT_TRUE(QDir().mkpath(work));
    if (cases[i].setUp) cases[i].setUp(work);
    std::vector<std::string> args = {"-s", "KILL", "30", program};
    for (const std::string& a : cases[i].args)
      args.push_back(a.compare(0, 2, "W/") == 0 ? work.toStdString() + a.substr(1) : a);
    works.push_back(work);
    hosttest::Launch l = launch;
    l.cwd = work.toStdString();
    procs.emplace_back(timeoutProgram(), args, work.toStdString(), l);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const ToolCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Output o = procs[i].finish();
    EXPECT_EQ(o.status, c.status) << o.err.constData();
    const QStringList lines = o.errLines();
    if (c.status != 0 && lines.isEmpty()) {
      ADD_FAILURE() << "nothing on standard error";
    } else if (c.status != 0) {
      EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.message))) << o.err.constData();
      // One line of the program's own; a usage text may follow it.
      EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(program.substr(program.rfind('/') + 1)) + ": "))
          << o.err.constData();
      if (lines.size() > 1) {
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("usage: "))) << o.err.constData();
      }
      EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
    }
    if (c.check) c.check(works[i], o);
  }
}

TEST_F(ToolFiles, HubcutRefusesHostileFilesAndNumbersBeforeWritingAnything) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QByteArray hub = hosttest::readFile(QString::fromStdString(hubPng()));
  auto cut = [&](std::vector<std::string> head) {
    const std::vector<std::string> p = points();
    head.insert(head.end(), p.begin(), p.end());
    return head;
  };
  auto write = [](const QString& path, const QByteArray& bytes) { ASSERT_TRUE(hosttest::writeFile(path, bytes)); };
  auto copyHub = [&](const char* name) {
    return [&, name](const QString& w) {
      QDir().mkpath(QFileInfo(w + "/" + name).path());
      write(w + "/" + name, hub);
    };
  };
  auto fifo = [](const char* name) {
    return [name](const QString& w) {
      QDir().mkpath(QFileInfo(w + "/" + name).path());
      ASSERT_EQ(::mkfifo(QFile::encodeName(w + "/" + name).constData(), 0600), 0);
    };
  };
  // Nothing but what the case made: no output, no temporary file.
  auto untouched = [](QStringList expected) {
    return [expected](const QString& w, const Output&) {
      QStringList names = expected;
      names.sort();
      EXPECT_EQ(entries(w + "/out"), names);
    };
  };
  auto hubIntact = [&](const char* name) {
    return [&, name](const QString& w, const Output&) { EXPECT_EQ(hosttest::readFile(w + "/" + name), hub); };
  };
  const std::string out = "W/out";
  std::vector<ToolCase> cases = {
      {"header-only PNG declaring 60000 x 60000",
       [&](const QString& w) { write(w + "/bomb.png", headerOnlyPng(60000, 60000)); },
       cut({"W/bomb.png", "--out", out}), 2, "60000 x 60000 pixels is above the limit of 100000000 pixels",
       [](const QString& w, const Output&) { EXPECT_FALSE(QFileInfo::exists(w + "/out")); }},
      {"the pixel limit of --max-pixels", nullptr, cut({hubPng(), "--out", out, "--max-pixels", "479999"}), 2,
       "800 x 600 pixels is above the limit of 479999 pixels", nullptr},
      {"a FIFO as image", fifo("in.png"), cut({"W/in.png", "--out", out}), 2, "in.png: not a regular file", nullptr},
      {"a FIFO among the outputs", fifo("out/hub.valveTemplate.png"), cut({hubPng(), "--out", out}), 2,
       "out/hub.valveTemplate.png: not a regular file", untouched({"hub.valveTemplate.png"})},
      {"the image under an output's name", copyHub("out/hub.strip.png"), cut({"W/out/hub.strip.png", "--out", out}),
       2, "refusing to overwrite the input", hubIntact("out/hub.strip.png")},
      {"an output that is a link to the image",
       [&](const QString& w) {
         copyHub("in.png")(w);
         QDir().mkpath(w + "/out");
         ASSERT_TRUE(QFile::link(w + "/in.png", w + "/out/hub.centerRoi.png"));
       },
       cut({"W/in.png", "--out", out}), 2, "out/hub.centerRoi.png: a symbolic link", hubIntact("in.png")},
      {"an output that is a link elsewhere",
       [&](const QString& w) {
         write(w + "/precious.txt", "precious");
         QDir().mkpath(w + "/out");
         ASSERT_TRUE(QFile::link(w + "/precious.txt", w + "/out/hub.barTemplate.png"));
       },
       cut({hubPng(), "--out", out, "--force"}), 2, "a symbolic link",
       [](const QString& w, const Output&) { EXPECT_EQ(hosttest::readFile(w + "/precious.txt"), "precious"); }},
      {"existing templates kept without --force", copyHub("out/hub.centerRoi.png"), cut({hubPng(), "--out", out}), 2,
       "out/hub.centerRoi.png: exists: not replaced without --force", hubIntact("out/hub.centerRoi.png")},
      {"existing templates replaced with --force, and named", copyHub("out/hub.centerRoi.png"),
       cut({hubPng(), "--out", out, "--force"}), 0, "",
       [&](const QString& w, const Output& o) {
         EXPECT_TRUE(o.errLines().contains(QStringLiteral("hubcut: replaced %1/out/hub.centerRoi.png").arg(w)))
             << o.err.constData();
         EXPECT_NE(hosttest::readFile(w + "/out/hub.centerRoi.png"), hub);
         EXPECT_EQ(entries(w + "/out").size(), 4);
       }},
      {"--out with missing parents", nullptr, cut({hubPng(), "--out", "W/a/b/c"}), 0, "",
       [](const QString& w, const Output&) { EXPECT_EQ(entries(w + "/a/b/c").size(), 4); }},
      {"--center-size beyond an int", nullptr, cut({hubPng(), "--center-size", "1e10", "--out", out}), 2,
       "bad value for --center-size: 1e10 (out of range: 8 to 1000000)", nullptr},
      // Every side hubcut cuts is even: an odd or fractional one is refused,
      // not cut a pixel smaller.
      {"--center-size odd", nullptr, cut({hubPng(), "--center-size", "9", "--out", out}), 2,
       "bad value for --center-size: 9 (an even number of pixels)", nullptr},
      {"--center-size fractional", nullptr, cut({hubPng(), "--center-size", "120.5", "--out", out}), 2,
       "bad value for --center-size: 120.5 (expected a whole number)", nullptr},
      {"--center with trailing text", nullptr, {hubPng(), "--center", "400,300x", "--out", out}, 2,
       "bad value for --center", nullptr},
      {"--name with a control character", nullptr, cut({hubPng(), "--name", "a\tb", "--out", out}), 2,
       "bad value for --name: a\\x09b (holds a control character)", nullptr},
      // The messages: one line, the system's reason, no image library's.
      {"a truncated PNG", [&](const QString& w) { write(w + "/cut.png", hub.left(hub.size() / 2)); },
       cut({"W/cut.png", "--out", out}), 2, "cut.png: cannot read image: the PNG file is cut short", nullptr},
      {"a missing image", nullptr, cut({"W/missing.png", "--out", out}), 2, "missing.png: no such image file", nullptr},
      {"a symbolic link loop",
       [](const QString& w) { ASSERT_TRUE(QFile::link(w + "/loop.png", w + "/loop.png")); },
       cut({"W/loop.png", "--out", out}), 2, "loop.png: cannot read image: Too many levels of symbolic links", nullptr},
      {"a name too long", nullptr, cut({"W/" + std::string(300, 'x') + ".png", "--out", out}), 2,
       "cannot read image: File name too long", nullptr},
  };
  runCases(hubcut(), cases, scratch.path());
  // Only the program's lines: the error cases above print one and a usage
  // text at most (checked there); none wrote under the scratch folders'
  // "out" but the cases that were to.
}

TEST_F(ToolFiles, HubcutPrintsTheValuesItCutWith) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  std::vector<std::string> args = {hubPng(), "--out", scratch.path().toStdString(), "--valve-width", "12.99999"};
  const std::vector<std::string> p = points();
  args.insert(args.end(), p.begin(), p.end());
  const Output o = runBounded(hubcut(), args, scratch.path().toStdString());
  ASSERT_EQ(o.status, 0) << o.err.constData();
  const QJsonObject values = o.json();
  const double valveWidth = values.value(QStringLiteral("valveWidth")).toDouble();
  const double valveDis = values.value(QStringLiteral("valveDis")).toDouble();
  EXPECT_EQ(valveWidth, 12.99999);
  // The run's ring from the printed values is the strip cut.
  const int J = static_cast<int>(2.0f * static_cast<float>(valveWidth) + 20.0f);
  const int rows = static_cast<int>(static_cast<float>(valveDis) + J / 2) -
                   static_cast<int>(static_cast<float>(valveDis) - J / 2) + 1;
  const cv::Mat strip = cv::imread(scratch.filePath(QStringLiteral("hub.strip.png")).toStdString(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(strip.rows, rows);
}

TEST_F(ToolFiles, HubgenRefusesHostileOutputsAndNumbers) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string out = "W/out";
  auto fifo = [](const char* name) {
    return [name](const QString& w) {
      QDir().mkpath(w + "/out");
      ASSERT_EQ(::mkfifo(QFile::encodeName(w + "/out/" + name).constData(), 0600), 0);
    };
  };
  auto nothingWritten = [](const QString& w, const Output&) {
    const QStringList e = entries(w + "/out");
    EXPECT_TRUE(e.isEmpty() || e.size() == 1) << e.join(QLatin1Char(' ')).toStdString();
  };
  auto refused = [&](const char* name, std::vector<std::string> more, const char* message) {
    std::vector<std::string> args = {"--out", out, "--size", "640x480"};
    args.insert(args.end(), more.begin(), more.end());
    return ToolCase{name, nullptr, args, 2, message, [](const QString& w, const Output&) {
                      EXPECT_FALSE(QFileInfo::exists(w + "/out"));
                    }};
  };
  std::vector<ToolCase> cases = {
      {"a FIFO as the task file", fifo("hub.json"), {"--out", out, "--size", "640x480"}, 2,
       "out/hub.json: not a regular file", nothingWritten},
      {"a link as the truth file",
       [](const QString& w) {
         ASSERT_TRUE(hosttest::writeFile(w + "/precious.txt", "precious"));
         QDir().mkpath(w + "/out");
         ASSERT_TRUE(QFile::link(w + "/precious.txt", w + "/out/hub.truth.json"));
       },
       {"--out", out, "--size", "640x480"}, 2, "out/hub.truth.json: a symbolic link",
       [](const QString& w, const Output&) {
         EXPECT_EQ(hosttest::readFile(w + "/precious.txt"), "precious");
         EXPECT_EQ(entries(w + "/out"), QStringList{QStringLiteral("hub.truth.json")});
       }},
      {"--out with missing parents", nullptr, {"--out", "W/a/b/c", "--size", "640x480"}, 0, "",
       [](const QString& w, const Output&) { EXPECT_EQ(entries(w + "/a/b/c").size(), 6); }},
      refused("--valve-dis -5", {"--valve-dis", "-5"}, "bad value for --valve-dis: -5 (out of range: 1 to 1000000)"),
      refused("--valve-dis 0", {"--valve-dis", "0"}, "(out of range: 1 to 1000000)"),
      refused("--valve-dis beyond the hub", {"--valve-dis", "250"},
              "--valve-dis must lie from 21 to below 201 with this --size and --valve-width"),
      refused("--within -5", {"--within", "-5"}, "bad value for --within: -5 (out of range: 0 to 3599)"),
      refused("--within 1000000000", {"--within", "1000000000"}, "(out of range: 0 to 3599)"),
      refused("--size beyond an int", {"--size", "4294967896x600"}, "bad value for --size: 4294967896x600"),
      refused("--size with trailing text", {"--size", "800x600junk"}, "bad value for --size: 800x600junk"),
      refused("--shift with trailing text", {"--shift", "1,2junk"}, "bad value for --shift: 1,2junk"),
      refused("--calib-angle as text", {"--calib-angle", "abc"}, "bad value for --calib-angle: abc (expected a number)"),
      refused("--name with a control character", {"--name", "a\x01" "b"}, "holds a control character"),
      refused("--model with a control character", {"--model", "M\x07"}, "bad value for --model: M\\x07"),
      refused("a stray argument", {"extra"}, "unexpected argument extra"),
  };
  runCases(hosttest::hubgen(), cases, scratch.path());
}

// The names both tools write into JSON files must be UTF-8 text (hubgen's
// into the task file valve-host reads, hubcut's into the values it prints);
// an empty value is refused for every option, an empty model name (which
// would stop every run) and an empty image name among them; "--" ends the
// options.
TEST_F(ToolFiles, NamesEmptyValuesAndTwoDashes) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string out = "W/out";
  auto nothingMade = [](const QString& w, const Output&) { EXPECT_FALSE(QFileInfo::exists(w + "/out")); };
  auto refused = [&](const char* name, std::vector<std::string> more, const char* message) {
    std::vector<std::string> args = {"--out", out, "--size", "640x480"};
    args.insert(args.end(), more.begin(), more.end());
    return ToolCase{name, nullptr, args, 2, message, nothingMade};
  };
  const std::vector<ToolCase> hubgenCases = {
      refused("--model not UTF-8", {"--model", "HUB\xff"}, "bad value for --model: HUB\\xff (not UTF-8 text)"),
      refused("--model with an overlong '/'", {"--model", "a\xc0\xaf" "b"}, "a\\xc0\\xafb (not UTF-8 text)"),
      refused("--name not UTF-8", {"--name", "hub\xc3"}, "bad value for --name: hub\\xc3 (not UTF-8 text)"),
      refused("--model empty", {"--model", ""}, "bad value for --model:  (empty)"),
      refused("--name empty", {"--name", ""}, "bad value for --name:  (empty)"),
      refused("--out empty", {"--out", ""}, "bad value for --out:  (empty)"),
      refused("--type empty", {"--type", ""}, "bad value for --type:  (moto or car)"),
      refused("--size empty", {"--size", ""}, "bad value for --size: "),
      refused("an argument after --", {"--", "--spokes", "3"}, "unexpected argument --spokes"),
      // Taken as the end of the options: the size is checked after them.
      refused("-- at the end", {"--size", "400x300", "--"}, "--size 400x300 puts the hub centre at (200, 150)"),
  };
  runCases(hosttest::hubgen(), hubgenCases, scratch.filePath(QStringLiteral("hubgen")));

  auto cut = [&](std::vector<std::string> head) {
    const std::vector<std::string> p = points();
    head.insert(head.end(), p.begin(), p.end());
    return head;
  };
  const QByteArray hub = hosttest::readFile(QString::fromStdString(hubPng()));
  const std::vector<ToolCase> hubcutCases = {
      {"--name not UTF-8", nullptr, cut({hubPng(), "--name", "hub\xe9", "--out", out}), 2,
       "bad value for --name: hub\\xe9 (not UTF-8 text)", nothingMade},
      {"--name empty", nullptr, cut({hubPng(), "--name", "", "--out", out}), 2, "bad value for --name:  (empty)",
       nothingMade},
      {"--out empty", nullptr, cut({hubPng(), "--out", ""}), 2, "bad value for --out:  (empty)", nullptr},
      {"an empty image name", nullptr, cut({"", "--out", out}), 2, "an empty image name", nothingMade},
      {"an empty image name before the image", nullptr, cut({"", hubPng(), "--out", out}), 2, "an empty image name",
       nothingMade},
      // An image named like an option follows "--", and is read (its valve
      // point is refused as outside it).
      {"an image after --",
       [&](const QString& w) { ASSERT_TRUE(hosttest::writeFile(w + "/--x.png", hub)); },
       {"--center", "400,300", "--valve", "900,139", "--spoke", "409,107", "--spoke-width", "14", "--out", out, "--",
        "--x.png"},
       2, "hubcut: the valve point (900, 139) lies outside the image",
       [](const QString& w, const Output&) { EXPECT_EQ(entries(w + "/out"), QStringList()); }},
  };
  runCases(hubcut(), hubcutCases, scratch.filePath(QStringLiteral("hubcut")));
}

// A negative calibration angle is taken as given: the templates are those
// of the same direction a turn later.
TEST_F(ToolFiles, HubgenTakesANegativeCalibrationAngleAsGiven) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string d = scratch.path().toStdString();
  for (const char* angle : {"-30", "330"}) {
    const Output o = runBounded(hosttest::hubgen(),
                                {"--out", d + "/a" + angle, "--size", "640x480", "--calib-angle", angle}, d);
    ASSERT_EQ(o.status, 0) << o.err.constData();
  }
  for (const char* t : {"hub.valveTemplate.png", "hub.barTemplate.png"}) {
    const QByteArray a = hosttest::readFile(scratch.filePath(QStringLiteral("a-30/") + t));
    EXPECT_FALSE(a.isEmpty());
    EXPECT_EQ(a, hosttest::readFile(scratch.filePath(QStringLiteral("a330/") + t))) << t;
  }
}

TEST_F(ToolFiles, ValveHostNamesTheReasonInOneLine) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QByteArray hub = hosttest::readFile(QString::fromStdString(hubPng()));
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::imread(hubPng()), jpeg));
  const std::string task = dir_->filePath(QStringLiteral("hub.json")).toStdString();
  auto image = [&](const std::string& path) {
    return std::vector<std::string>{"run", task, "--plugin", hosttest::pluginPath(), "--image", path};
  };
  auto write = [](const QString& path, const QByteArray& bytes) { ASSERT_TRUE(hosttest::writeFile(path, bytes)); };
  std::vector<ToolCase> cases = {
      {"a value beyond a double", nullptr, {"run", task, "--plugin", hosttest::pluginPath(), "--set", "valveDis=1e999"},
       2, "--set valveDis=1e999: 1e999 is out of range for a number", nullptr},
      {"a truncated PNG", [&](const QString& w) { write(w + "/cut.png", hub.left(hub.size() - 100)); },
       image("W/cut.png"), 2, "cut.png: cannot read image: the PNG file is cut short", nullptr},
      {"a truncated JPEG",
       [&](const QString& w) {
         write(w + "/cut.jpg", QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<int>(jpeg.size() / 2)));
       },
       image("W/cut.jpg"), 2, "cut.jpg: cannot read image: the JPEG file is cut short", nullptr},
      {"a PNG with a damaged chunk",
       [&](const QString& w) {
         QByteArray damaged = hub;
         damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
         write(w + "/bad.png", damaged);
       },
       image("W/bad.png"), 2, "bad.png: cannot read image: the PNG file is damaged (checksum of its IDAT chunk)",
       nullptr},
      {"a symbolic link loop", [](const QString& w) { ASSERT_TRUE(QFile::link(w + "/loop.png", w + "/loop.png")); },
       image("W/loop.png"), 2, "loop.png: cannot read image: Too many levels of symbolic links", nullptr},
      {"a name too long", nullptr, image("W/" + std::string(300, 'x') + ".png"), 2,
       "cannot read image: File name too long", nullptr},
      {"a name not valid UTF-8", nullptr, image("W/\xff\xfe.png"), 2, "is not valid UTF-8 text", nullptr},
  };
  // Names read as UTF-8 text, messages in English.
  hosttest::Launch utf8;
  utf8.env = {"LC_ALL=C.UTF-8"};
  runCases(hosttest::valveHost(), cases, scratch.path(), utf8);
}

// A full disk: a second hubcut run into a folder of good templates leaves
// them as they were and no part of a file (the writes happen in a private
// mount namespace where `full` is a small tmpfs, as in writefailure_test).
TEST_F(ToolFiles, HubcutOnAFullDiskKeepsTheOldTemplates) {
  const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
  if (unshare.isEmpty()) GTEST_SKIP() << "no unshare here";
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString good = scratch.filePath(QStringLiteral("good"));
  std::vector<std::string> args = {hubPng(), "--out", good.toStdString()};
  const std::vector<std::string> p = points();
  args.insert(args.end(), p.begin(), p.end());
  ASSERT_EQ(runBounded(hubcut(), args, scratch.path().toStdString()).status, 0);
  // The templates copied into a tmpfs, the rest of it filled but for 8 KiB,
  // then hubcut --force into it; what it leaves is listed with checksums.
  const char script[] = R"(full=$1; good=$2; shift 2
mount -t tmpfs -o size=256k tmpfs "$full" || exit 97
cp "$good"/* "$full"/ || exit 97
(cd "$full" && md5sum * > "$full.before")
head -c $(( $(stat -f -c '%a*%S' "$full") - 8192 )) /dev/zero > "$full/fill" 2>/dev/null
"$@"; rc=$?
(cd "$full" && ls -A > "$full.names" && md5sum hub.* > "$full.after")
exit $rc)";
  const QString full = scratch.filePath(QStringLiteral("full"));
  ASSERT_TRUE(QDir().mkpath(full));
  std::vector<std::string> cmd = {"-rm", "sh", "-c", script, "sh", full.toStdString(), good.toStdString(), hubcut(),
                                  hubPng(), "--out", full.toStdString(), "--force"};
  cmd.insert(cmd.end(), p.begin(), p.end());
  const Output o = hosttest::run(unshare.toStdString(), cmd, scratch.path().toStdString());
  if (o.status == 97 || o.status == 1) GTEST_SKIP() << "cannot mount a tmpfs here: " << o.err.constData();
  EXPECT_EQ(o.status, 2) << o.err.constData();
  EXPECT_TRUE(o.err.contains("No space left on device")) << o.err.constData();
  EXPECT_EQ(o.errLines().size(), 1) << o.err.constData();
  EXPECT_EQ(hosttest::readFile(full + QStringLiteral(".after")), hosttest::readFile(full + QStringLiteral(".before")));
  EXPECT_EQ(hosttest::readFile(full + QStringLiteral(".names")),
            QByteArray("fill\nhub.barTemplate.png\nhub.centerRoi.png\nhub.strip.png\nhub.valveTemplate.png\n"));
}

// The temporary files ".NAME.PID-N.tmp" in dir.
QStringList tempFiles(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
}

// The signals a process catches (SigCgt of /proc/PID/status); 0 when it
// cannot be read.
unsigned long long caughtSignals(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("SigCgt:")) return line.mid(7).trimmed().toULongLong(nullptr, 16);
  return 0;
}

// hubgen interrupted while its first files lie under temporary names (a car
// hub large enough for its background to take a while to draw and encode):
// the interrupt ends it, and removes them.
TEST_F(ToolFiles, HubgenInterruptedRemovesItsTemporaryFiles) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString out = scratch.filePath(QStringLiteral("out"));
  ASSERT_TRUE(QDir().mkpath(out));
  hosttest::FolderWatch watch(out);
  hosttest::Process p(hosttest::hubgen(),
                      {"--out", out.toStdString(), "--type", "car", "--size", "2400x2400", "--name", "hub"},
                      scratch.path().toStdString());
  ASSERT_FALSE(watch.next(".tmp", 60).isEmpty());
  ASSERT_TRUE(p.stop());
  ASSERT_FALSE(tempFiles(out).isEmpty()) << "hubgen stopped after its files were in place";
  p.signal(SIGINT);
  p.resume();
  const Output o = p.finish();
  EXPECT_EQ(o.signal, SIGINT) << o.err.constData();
  EXPECT_EQ(tempFiles(out), QStringList());
}

// hubcut catches the stop signals while it works (here held at its end by a
// full pipe on its standard output), so that an interrupt removes its
// temporary files as hubgen's does.
TEST_F(ToolFiles, HubcutCatchesTheStopSignals) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const QByteArray fill(4096, 'x');
  while (::write(fds[1], fill.constData(), static_cast<size_t>(fill.size())) > 0) {
  }
  while (::write(fds[1], "x", 1) > 0) {
  }
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // hubcut's writes wait
  hosttest::Launch launch;
  launch.stdoutFd = fds[1];
  std::vector<std::string> args = {hubPng(), "--out", scratch.path().toStdString()};
  const std::vector<std::string> pts = points();
  args.insert(args.end(), pts.begin(), pts.end());
  hosttest::Process p(hubcut(), args, scratch.path().toStdString(), launch);
  ::close(fds[1]);
  // Its last file in place, it waits on the pipe.
  const QString last = scratch.filePath(QStringLiteral("hub.valveTemplate.png"));
  for (int i = 0; i < 3000 && !QFileInfo::exists(last); ++i) usleep(10000);
  ASSERT_TRUE(QFileInfo::exists(last));
  const unsigned long long caught = caughtSignals(p.pid());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(caught >> (sig - 1) & 1u) << "signal " << sig;
  p.signal(SIGINT);
  ::close(fds[0]);
  EXPECT_EQ(p.finish().signal, SIGINT);
  EXPECT_EQ(tempFiles(scratch.path()), QStringList());
}

// Runs a program as a shell does after `ulimit -v KIB` (an address-space
// limit, which the test itself must not take on).
Output runWithMemoryLimit(const std::string& program, std::vector<std::string> args, long long kib,
                          const std::string& cwd, const hosttest::Launch& launch = hosttest::Launch()) {
  args.insert(args.begin(), {"-c", "ulimit -v \"$1\" && shift && exec \"$@\"", "sh", std::to_string(kib), program});
  return hosttest::run("/bin/sh", args, cwd, launch);
}

// The lines of standard error but the sanitizer's own ("==PID==WARNING: ...
// failed to allocate"), which an allocation it refuses prints.
QStringList programLines(const Output& o) {
  QStringList lines;
  for (const QString& l : o.errLines())
    if (!l.startsWith(QStringLiteral("=="))) lines.append(l);
  return lines;
}

// Memory that runs out (`ulimit -v`) ends hubgen and hubcut as it ends
// valve-host: one line of the program's own and status 2, no temporary
// file left; it was an abort without a word (status 134). Under
// AddressSanitizer, whose shadow memory takes no address-space limit, the
// allocations above 32 MB fail instead, which reach hubgen's drawing;
// hubcut's large ones then all lie in its image's decoding, which has
// refused the image all along, so its case runs only without the sanitizer.
TEST_F(ToolFiles, MemoryThatRunsOutEndsTheToolsWithOneLine) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string work = scratch.path().toStdString();
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  // hubgen at 8192 x 8192: drawing it takes more than 1 GB; loading the
  // program about 220 MB.
  {
    hosttest::Launch launch;
    const std::vector<std::string> args = {"--out", work + "/gen", "--size", "8192x8192"};
    Output o;
    if (kSanitized) {
      const char* given = std::getenv("ASAN_OPTIONS");
      launch.env = {std::string("ASAN_OPTIONS=") + (given ? given : "") +
                    ":allocator_may_return_null=1:max_allocation_size_mb=32"};
      o = hosttest::run(hosttest::hubgen(), args, work, launch);
    } else {
      o = runWithMemoryLimit(hosttest::hubgen(), args, 512 * 1024, work);
    }
    EXPECT_EQ(o.status, 2) << "signal " << o.signal << ": " << o.err.constData();
    const QStringList lines = programLines(o);
    ASSERT_EQ(lines.size(), 1) << o.err.constData();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("hubgen: failed: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("alloc"))) << lines[0].toStdString();  // OpenCV's text or std::bad_alloc
    EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
    EXPECT_EQ(entries(scratch.filePath(QStringLiteral("gen"))), QStringList());
  }
  if (kSanitized) {
    std::printf("  skipped here: hubcut under an address-space limit\n");
    return;
  }
  // hubcut on a flat 10000 x 10000 grey image: decoding it takes 100 MB,
  // turning it grey 100 MB more. Limits 32 MB apart from 256 MB up, until a
  // run gets past both (to the valve point, which lies outside the image):
  // those below the decoding's need refuse the image, at least two between
  // meet the failure after it.
  const QString flat = scratch.filePath(QStringLiteral("flat.png"));
  ASSERT_TRUE(cv::imwrite(flat.toStdString(), cv::Mat(10000, 10000, CV_8UC1, cv::Scalar(90))));
  const std::vector<std::string> args = {flat.toStdString(), "--center", "5000,5000", "--valve", "20000,5000",
                                         "--spoke", "5100,5000", "--spoke-width", "14", "--out", work + "/cut"};
  int failedAfterDecoding = 0;
  bool passed = false;
  for (long long mib = 256; mib <= 1024 && !passed; mib += 32) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const Output o = runWithMemoryLimit(hubcut(), args, mib * 1024, work);
    if (o.status == 127) continue;  // the loader could not map the libraries
    EXPECT_EQ(o.status, 2) << "signal " << o.signal << ": " << o.err.constData();
    const QStringList lines = o.errLines();
    ASSERT_EQ(lines.size(), 1) << o.err.constData();
    if (lines[0].startsWith(QStringLiteral("hubcut: failed: "))) ++failedAfterDecoding;
    else if (lines[0].contains(QStringLiteral("the valve point (20000, 5000) lies outside the image"))) passed = true;
    else EXPECT_TRUE(lines[0].contains(QStringLiteral("cannot read image"))) << lines[0].toStdString();
    EXPECT_EQ(entries(scratch.filePath(QStringLiteral("cut"))), QStringList());
  }
  EXPECT_TRUE(passed);
  EXPECT_GE(failedAfterDecoding, 1);
}

// The names of the command line: UTF-8 text throughout, and in messages
// every byte that is not, or is a control character, as \xNN.
TEST(CliText, Utf8AndPrintable) {
  struct Case {
    const char* text;
    bool utf8;
    const char* shown;
  };
  const Case cases[] = {
      {"hub", true, "hub"},
      {"r\xc3\xa9 \xe8\xbd\xae \xf0\x9f\x9a\x97", true, "r\xc3\xa9 \xe8\xbd\xae \xf0\x9f\x9a\x97"},
      {"a\tb", true, "a\\x09b"},                          // text, shown escaped
      {"hub\xe9", false, "hub\\xe9"},                     // Latin-1
      {"\xc3", false, "\\xc3"},                           // cut short
      {"\xc0\xaf", false, "\\xc0\\xaf"},                 // an overlong '/'
      {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},       // a surrogate
      {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x80x", false, "\\x80x"},                         // a stray continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cli::printable(c.text));
    EXPECT_EQ(cli::isUtf8(c.text), c.utf8);
    EXPECT_EQ(cli::printable(c.text), c.shown);
  }
}

// The numbers of the command line: the whole argument, in range, and a
// value beyond a double told as out of range.
TEST(CliNumbers, WholeArgumentInRange) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"12.5", true, ""},   {"-3", true, ""},          {"1e2", true, ""},
      {"", false, "expected a number"},                {" 5", false, "expected a number"},
      {"5 ", false, "expected a number"},              {"5x", false, "expected a number"},
      {"nan", false, "expected a number"},             {"1e999", false, "out of range: -100 to 100"},
      {"inf", false, "out of range: -100 to 100"},     {"100.5", false, "out of range: -100 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 0;
    std::string why;
    EXPECT_EQ(cli::parseNumber(c.text, -100, 100, &v, &why), c.ok);
    EXPECT_EQ(why, c.why);
  }
  int w = 0, h = 0;
  std::string why;
  EXPECT_TRUE(cli::parseSize("800x600", 200, 8192, &w, &h, &why));
  EXPECT_EQ(w * 10000 + h, 8000600);
  for (const char* bad : {"4294967896x600", "800x600junk", "800x", "x600", "800.5x600", "800"})
    EXPECT_FALSE(cli::parseSize(bad, 200, 8192, &w, &h, &why)) << bad;
  int n = 0;
  EXPECT_FALSE(cli::parseInt("2.5", 0, 10, &n, &why));
  EXPECT_EQ(why, "expected a whole number");
  EXPECT_TRUE(cli::parseInt("1e3", 0, 1000, &n, &why));
  EXPECT_EQ(n, 1000);
  // Decimal only, and whole numbers compared exactly (not as doubles, where
  // 2^53 + 1 reads as 2^53).
  const long long top = 1LL << 53;
  struct Whole {
    const char* text;
    bool ok;
    long long value;
    const char* why;
  };
  const Whole wholes[] = {
      {"9007199254740992", true, top, ""},
      {"9.007199254740992e15", true, top, ""},
      {"-0", false, 0, "out of range"},
      {"9007199254740993", false, 0, "out of range"},
      {"9.007199254740993e15", false, 0, "out of range"},
      {"123456789012345678901234567890", false, 0, "out of range"},
      {"1e999", false, 0, "out of range"},
      {"inf", false, 0, "out of range"},
      {"0x10", false, 0, "expected a whole number"},
      {"0X1p4", false, 0, "expected a whole number"},
      {"1.5e0", false, 0, "expected a whole number"},
      {"1e", false, 0, "expected a whole number"},
      {"+16", true, 16, ""},
      {"160e-1", true, 16, ""},
      {"0016.000", true, 16, ""},
  };
  for (const Whole& c : wholes) {
    SCOPED_TRACE(c.text);
    long long v = -7;
    why.clear();
    EXPECT_EQ(cli::parseInt(c.text, 1LL, top, &v, &why), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
  double x = 0;
  EXPECT_FALSE(cli::parseNumber("0x10", 0, 100, &x, &why));
  EXPECT_EQ(why, "expected a number");
  EXPECT_TRUE(cli::isNumberOutOfRange("-1e400"));
  EXPECT_FALSE(cli::isNumberOutOfRange("1e300"));
  EXPECT_FALSE(cli::isNumberOutOfRange("high"));
  for (double v : {12.99999, 0.1, 200.0, -50.0, 1e300, 154.56})
    EXPECT_EQ(std::strtod(cli::formatNumber(v).c_str(), nullptr), v) << cli::formatNumber(v);
  EXPECT_EQ(cli::formatNumber(200), "200");
  EXPECT_EQ(cli::formatNumber(12.99999), "12.99999");
}

// The files of one tool run are put in place whole or not at all: a name
// made a folder after the files were written (the last of the set here)
// stops the set before any rename, so the folder never holds a new image
// beside the old truth; no temporary or kept file stays.
TEST(CliOutputSet, ASetIsReplacedWholeOrNotAtAll) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QDir d(dir.path());
  const std::vector<std::string> names = {"hub.png", "hub.centerRoi.png", "hub.json", "hub.truth.json"};
  auto at = [&](const std::string& n) { return d.filePath(QString::fromStdString(n)); };
  for (bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replacing a set" : "a new set");
    for (const std::string& n : names) {
      QFile::remove(at(n));
      QDir(at(n)).removeRecursively();
      if (replacing) {
        ASSERT_TRUE(hosttest::writeFile(at(n), QByteArray("old ") + n.c_str()));
      }
    }
    {
      cli::OutputSet set("test");
      for (const std::string& n : names) ASSERT_TRUE(set.addText(at(n).toStdString(), "new " + n));
      ASSERT_TRUE(QFile::remove(at(names.back())) || !replacing);
      ASSERT_TRUE(d.mkdir(QString::fromStdString(names.back())));
      EXPECT_FALSE(set.commit(false));
    }
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      if (replacing)
        EXPECT_EQ(hosttest::readFile(at(names[i])), QByteArray("old ") + names[i].c_str()) << names[i];
      else
        EXPECT_FALSE(QFileInfo::exists(at(names[i]))) << names[i];
    }
    QStringList expected;
    for (const std::string& n : names)
      if (replacing || n == names.back()) expected << QString::fromStdString(n);
    expected.sort();
    QStringList held = hosttest::entries(dir.path());
    held.sort();
    EXPECT_EQ(held, expected);
  }
  // Without the folder, the set replaces every file and keeps no old one.
  cli::OutputSet set("test");
  QDir(at(names.back())).removeRecursively();
  for (const std::string& n : names) ASSERT_TRUE(set.addText(at(n).toStdString(), "newer " + n));
  EXPECT_TRUE(set.commit(false));
  for (const std::string& n : names) EXPECT_EQ(hosttest::readFile(at(n)), QByteArray("newer ") + n.c_str());
  EXPECT_EQ(hosttest::entries(dir.path()).size(), static_cast<int>(names.size()));
}

// A rename that fails after the others were made (here into a folder made
// immutable, where creating the temporary file still worked) puts back the
// file the earlier ones replaced and removes the new one; no kept copy
// stays. Needs the right to set the immutable flag (skipped without).
TEST(CliOutputSet, AFailedRenamePutsBackTheFilesRenamedBefore) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QDir d(dir.path());
  ASSERT_TRUE(d.mkdir(QStringLiteral("sub")));
  const QString a = d.filePath(QStringLiteral("a.png")), b = d.filePath(QStringLiteral("b.json"));
  const QString c = d.filePath(QStringLiteral("sub/c.truth.json"));
  ASSERT_TRUE(hosttest::writeFile(a, "old a"));
  const int fd = ::open(QFile::encodeName(d.filePath(QStringLiteral("sub"))).constData(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto immutable = [fd](bool on) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  };
  {
    cli::OutputSet set("test");
    for (const QString& p : {a, b, c}) ASSERT_TRUE(set.addText(p.toStdString(), "new"));
    if (!immutable(true)) {
      ::close(fd);
      GTEST_SKIP() << "cannot set the immutable flag here";
    }
    EXPECT_FALSE(set.commit(false));
    EXPECT_TRUE(immutable(false));
  }
  ::close(fd);
  EXPECT_EQ(hosttest::readFile(a), QByteArray("old a"));
  EXPECT_FALSE(QFileInfo::exists(b));
  EXPECT_FALSE(QFileInfo::exists(c));
  EXPECT_EQ(hosttest::entries(dir.path()), QStringList({QStringLiteral("a.png"), QStringLiteral("sub")}));
}

// Memory that runs out inside the plug-in's run ends `valve-host run` with
// status 2 and one line of its own saying so, as the tools end; it ended
// with status 1, as a run that returned false, with the plug-in's warning
// and an empty line. The run is made on a flat 6000 x 6000 grey image with
// the README's hub as its task: decoding it takes 36 MB, the run's colour
// copies 108 MB each. Under an address-space limit the thread pool may fail
// to start a thread instead (std::runtime_error "pthread_create has failed"):
// that too is memory that ran out, and said so in the same line; it gave
// status 1 and the plug-in's "run ended early" (the limits about 230 MiB).
TEST_F(ToolFiles, MemoryThatRunsOutInThePluginEndsTheRunWithStatusTwoAndOneLine) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string work = scratch.path().toStdString();
  const QString flat = scratch.filePath(QStringLiteral("flat.png"));
  ASSERT_TRUE(cv::imwrite(flat.toStdString(), cv::Mat(6000, 6000, CV_8UC1, cv::Scalar(90))));
  const std::vector<std::string> args = {"run", dir_->filePath(QStringLiteral("hub.json")).toStdString(), "--image",
                                         flat.toStdString()};
  const QString ranOut = QStringLiteral("valve-host: %1: the plug-in ran out of memory during the run (").arg(flat);
  const auto check = [&](const Output& o, int* memoryLines) {
    if (o.status == 127) return;
    const QStringList lines = programLines(o);
    if (o.status == 2) {
      ASSERT_EQ(lines.size(), 1) << o.err.constData();
      EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
      if (lines[0].startsWith(ranOut)) ++*memoryLines;
      else EXPECT_TRUE(lines[0].contains(QStringLiteral("cannot read image"))) << lines[0].toStdString();
    } else {
      // A run that got through: its result, and no word of memory.
      EXPECT_TRUE(o.status == 0 || o.status == 1) << "signal " << o.signal << ": " << o.err.constData();
      EXPECT_TRUE(o.json().contains(QStringLiteral("ok"))) << o.out.constData();
      EXPECT_FALSE(o.err.contains("run ended early")) << o.err.constData();
    }
  };
  int memoryLines = 0;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory takes no address-space limit: allocations
  // above 64 MB fail instead, the run's colour copies among them.
  hosttest::Launch launch;
  const char* given = std::getenv("ASAN_OPTIONS");
  launch.env = {std::string("ASAN_OPTIONS=") + (given ? given : "") +
                ":allocator_may_return_null=1:max_allocation_size_mb=64"};
  check(hosttest::run(hosttest::valveHost(), args, work, launch), &memoryLines);
  EXPECT_EQ(memoryLines, 1);
#else
  for (long long mib = 320; mib <= 1088; mib += 64) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    check(runWithMemoryLimit(hosttest::valveHost(), args, mib * 1024, work), &memoryLines);
  }
  EXPECT_GE(memoryLines, 2);
#endif
}

// Under address-space limits about 10 MB above what loading the program
// takes, the run's thread pool cannot start its threads (their stacks do
// not fit): in the run's own thread, which ended it as a run that returned
// false (status 1, the plug-in's "run ended early: pthread_create has
// failed"), or in a thread of the pool, which aborted the process (status
// 134, "terminate called after throwing ..."). Every limit now ends the run
// with its result or with status 2 and one line. A limit that the process
// does not start under (its libraries' loading or start-up fails: status
// 127, or an abort before valve-host's own code, as `--help` shows) is
// passed over. Without the sanitizer only: its shadow memory takes no
// address-space limit.
TEST_F(ToolFiles, AnAddressSpaceLimitThatFailsTheThreadPoolEndsTheRunWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit under AddressSanitizer";
#endif
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string work = scratch.path().toStdString();
  const std::vector<std::string> args = {"run", dir_->filePath(QStringLiteral("hub.json")).toStdString()};
  int ranOut = 0, started = 0;
  for (long long mib = 200; mib <= 280; mib += 4) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const Output help = runWithMemoryLimit(hosttest::valveHost(), {"--help"}, mib * 1024, work);
    if (help.status != 0) continue;
    const Output o = runWithMemoryLimit(hosttest::valveHost(), args, mib * 1024, work);
    if (o.status == 127) continue;
    ++started;
    EXPECT_EQ(o.signal, 0) << o.err.constData();
    if (o.status == 2) {
      EXPECT_EQ(o.errLines().size(), 1) << o.err.constData();
      EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
      if (o.err.contains("ran out of memory") || o.err.startsWith("valve-host: failed: ")) ++ranOut;
    } else {
      EXPECT_TRUE(o.status == 0 || o.status == 1) << "signal " << o.signal << ": " << o.err.constData();
      EXPECT_TRUE(o.json().contains(QStringLiteral("ok"))) << o.out.constData();
      EXPECT_FALSE(o.err.contains("run ended early")) << o.err.constData();
    }
  }
  EXPECT_GE(started, 4);
  EXPECT_GE(ranOut, 2);
}

}  // namespace
