// Writes that fail say the system's reason on one line, with status 2, and
// leave no part of a file: valve-host run --out-image, batch --out-dir and
// hubgen, on a full disk, a read-only file system, a folder without write
// permission and under a file-size limit.
#include "mrcore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;

// Runs a command in a private mount namespace where `full` is a small tmpfs
// left with about 40 KiB free and `ro` a read-only tmpfs; what the command
// leaves in `full` is listed, file by file, in full + ".files".
const char kMountScript[] = R"(full=$1; ro=$2; shift 2
mount -t tmpfs -o size=256k tmpfs "$full" || exit 97
head -c 216k /dev/zero > "$full/fill" || exit 97
mount -t tmpfs -o ro,size=64k tmpfs "$ro" || exit 97
"$@"; rc=$?
(cd "$full" && find . -type f | sort > "$full.files")
exit $rc)";

class WriteFailures : public hosttest::HubSuite {
 protected:
  // The unshare program when it can mount in a namespace of its own here.
  static std::string mountingUnshare() {
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) return std::string();
    QTemporaryDir probe;
    const std::string full = probe.filePath(QStringLiteral("full")).toStdString();
    const std::string ro = probe.filePath(QStringLiteral("ro")).toStdString();
    QDir().mkpath(QString::fromStdString(full));
    QDir().mkpath(QString::fromStdString(ro));
    const Output o = hosttest::run(unshare.toStdString(), {"-rm", "sh", "-c", kMountScript, "sh", full, ro, "true"},
                                   probe.path().toStdString());
    return o.status == 0 ? unshare.toStdString() : std::string();
  }

};

// Every regular file under dir, relative to it.
QStringList filesUnder(const QString& dir) {
  QStringList files;
  QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) files.append(QDir(dir).relativeFilePath(it.next()));
  files.sort();
  return files;
}

TEST_F(WriteFailures, AFailedWriteSaysTheSystemsReasonOnOneLine) {
  enum class Where { FullDisk, ReadOnly, NoPermission, SizeLimit };
  const std::string unshare = mountingUnshare();
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  // A folder of each kind per command, so that the commands run together.
  auto folder = [&](const char* name) {
    const QString dir = work.filePath(QLatin1String(name));
    EXPECT_TRUE(QDir().mkpath(dir));
    return dir;
  };
  const QString full[] = {folder("full1"), folder("full2"), folder("full3"),
                          folder("full4"), folder("full5"), folder("full6")};
  const QString sized[] = {folder("sized1"), folder("sized2"), folder("sized3")};
  const QString ro = folder("ro");
  // A folder without write permission binds only an unprivileged user; a
  // folder of /sys refuses new files even to root.
  QString locked = work.filePath(QStringLiteral("locked"));
  ASSERT_TRUE(QDir().mkpath(locked));
  ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
  if (QFile(locked + QStringLiteral("/probe")).open(QIODevice::WriteOnly)) {
    QFile::remove(locked + QStringLiteral("/probe"));
    locked = QFileInfo(QStringLiteral("/sys/kernel")).isDir() ? QStringLiteral("/sys/kernel") : QString();
  }

  const std::string task = path("hub.json"), image = path("hub.png");
  const std::string host = hosttest::valveHost(), hubgen = hosttest::hubgen();
  auto in = [](const QString& dir, const char* name) { return (dir + QLatin1Char('/') + QLatin1String(name)).toStdString(); };
  struct Case {
    const char* name;
    Where where;
    QString dir;                       // its full or size-limited folder
    std::vector<std::string> command;  // program and arguments
    QStringList lines;                 // the messages, each on a line of its own
  };
  const QString noSpace = QStringLiteral("No space left on device");
  const QString readOnly = QStringLiteral("Read-only file system");
  const QString tooLarge = QStringLiteral("File too large");
  const QString denied = QStringLiteral("Permission denied");
  auto imageIn = [](const char* program, const QString& dir, const char* name, const QString& reason) {
    return QStringLiteral("%1: %2/%3: cannot write image: %4")
        .arg(QLatin1String(program), dir, QLatin1String(name), reason);
  };
  const Case cases[] = {
      {"run --out-image, full disk", Where::FullDisk, full[0], {host, "run", task, "--out-image", in(full[0], "o.png")},
       {imageIn("valve-host", full[0], "o.png", noSpace)}},
      {"batch --out-dir, full disk", Where::FullDisk, full[1],
       {host, "batch", task, image, image, "--out-dir", in(full[1], "d")},
       {imageIn("valve-host", full[1], "d/hub.png", noSpace), imageIn("valve-host", full[1], "d/hub-2.png", noSpace)}},
      {"hubgen, full disk", Where::FullDisk, full[2], {hubgen, "--out", in(full[2], "g"), "--size", "640x480"},
       {imageIn("hubgen", full[2], "g/hub.png", noSpace)}},
      {"batch --out-dir, a folder it cannot make", Where::ReadOnly, full[3],
       {host, "batch", task, image, "--out-dir", in(ro, "d")},
       {QStringLiteral("valve-host: %1/d: cannot create the output directory: %2").arg(ro, readOnly)}},
      {"hubgen, read-only folder", Where::ReadOnly, full[4], {hubgen, "--out", ro.toStdString(), "--size", "640x480"},
       {QStringLiteral("hubgen: %1/hub.png: cannot write image: %2").arg(ro, readOnly)}},
      {"hubgen, a folder it cannot make", Where::ReadOnly, full[5], {hubgen, "--out", in(ro, "g"), "--size", "640x480"},
       {QStringLiteral("hubgen: %1/g: cannot create: %2").arg(ro, readOnly)}},
      {"hubgen, folder without write permission", Where::NoPermission, QString(),
       {hubgen, "--out", locked.toStdString(), "--size", "640x480"},
       {QStringLiteral("hubgen: %1/hub.png: cannot write image: %2").arg(locked, denied)}},
      {"run --out-image, file-size limit", Where::SizeLimit, sized[0],
       {host, "run", task, "--out-image", in(sized[0], "o.png")}, {imageIn("valve-host", sized[0], "o.png", tooLarge)}},
      {"batch --out-dir, file-size limit", Where::SizeLimit, sized[1],
       {host, "batch", task, image, "--out-dir", in(sized[1], "d")},
       {imageIn("valve-host", sized[1], "d/hub.png", tooLarge)}},
      {"hubgen, file-size limit", Where::SizeLimit, sized[2], {hubgen, "--out", in(sized[2], "g"), "--size", "640x480"},
       {imageIn("hubgen", sized[2], "g/hub.png", tooLarge)}},
  };
  std::vector<hosttest::Process> procs;
  std::vector<const Case*> started;
  for (const Case& c : cases) {
    const bool mounted = c.where == Where::FullDisk || c.where == Where::ReadOnly;
    if ((mounted && unshare.empty()) || (c.where == Where::NoPermission && locked.isEmpty())) {
      std::printf("  skipped here: %s\n", c.name);
      continue;
    }
    hosttest::Launch launch;
    std::string program = c.command.front();
    std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    if (c.where == Where::SizeLimit) launch.fileSizeLimit = 4096;
    if (mounted) {
      args.insert(args.begin(), {"-rm", "sh", "-c", kMountScript, "sh", c.dir.toStdString(), ro.toStdString(), program});
      program = unshare;
    }
    procs.emplace_back(program, args, work.path().toStdString(), launch);
    started.push_back(&c);
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    const Case& c = *started[i];
    SCOPED_TRACE(c.name);
    const Output o = procs[i].finish();
    EXPECT_EQ(o.status, 2) << o.err.constData();
    // The messages and nothing else (a batch adds its summary), no text of
    // the image libraries.
    QStringList err = o.errLines();
    if (!err.isEmpty() && err.last().startsWith(QStringLiteral("batch: "))) err.removeLast();
    EXPECT_EQ(err, c.lines) << o.err.constData();
    // A batch names the failure on the image's line too.
    if (c.command[1] == "batch" && !c.lines.first().contains(QStringLiteral("cannot create"))) {
      const QStringList lines = o.outLines();
      ASSERT_EQ(lines.size(), c.lines.size()) << o.out.constData();
      for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ(QJsonDocument::fromJson(lines[i].toUtf8()).object().value(QStringLiteral("outImageError")).toString(),
                  c.lines[i].mid(QStringLiteral("valve-host: ").size()));
    }
    // No part of a file is left.
    if (c.where == Where::FullDisk) {
      EXPECT_EQ(hosttest::readFile(c.dir + QStringLiteral(".files")), QByteArray("./fill\n"));
    }
    if (c.where == Where::SizeLimit) {
      EXPECT_EQ(filesUnder(c.dir), QStringList());
    }
  }
  ::chmod(QFile::encodeName(work.filePath(QStringLiteral("locked"))).constData(), 0755);
}

// A file-size limit as a shell sets it (`ulimit -f`, SIGXFSZ at its
// default): each program says "File too large" as it says a full disk, with
// status 2, leaves no part of a file, no temporary file and no batch lock,
// and a batch prints its lines and its summary. The limit's signal ended
// them before (status 153, without a word).
TEST_F(WriteFailures, AFileSizeLimitIsAFailedWriteNotADeath) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const std::string task = path("hub.json"), image = path("hub.png");
  struct Case {
    const char* name;
    std::vector<std::string> command;  // "OUT" becomes the case's own folder
    const char* firstFile;             // the file whose write fails first, in that folder
    int lines;                         // JSON lines of a batch on standard output; -1: run's one object
  };
  const Case cases[] = {
      {"run --out-image", {hosttest::valveHost(), "run", task, "--out-image", "OUT/o.png"}, "o.png", -1},
      {"batch --out-dir", {hosttest::valveHost(), "batch", task, image, image, "--out-dir", "OUT"}, "hub.png", 2},
      {"hubgen", {hosttest::hubgen(), "--out", "OUT", "--size", "640x480"}, "hub.png", 0},
      {"hubcut",
       {hosttest::hubcut(), hosttest::samplesDir() + "/moto/hub.png", "--center", "400,300", "--valve", "294,139",
        "--spoke", "409,107", "--spoke-width", "14", "--out", "OUT"},
       "hub.strip.png", 0},
  };
  std::vector<hosttest::Process> procs;
  std::vector<QString> dirs;
  for (const Case& c : cases) {
    dirs.push_back(work.filePath(QString::number(dirs.size())));
    ASSERT_TRUE(QDir().mkpath(dirs.back()));
    // 8 blocks of 512 bytes: every image is larger.
    std::vector<std::string> args = {"-c", "ulimit -f 8 && exec \"$@\"", "sh"};
    for (std::string a : c.command) {
      if (a.compare(0, 3, "OUT") == 0) a = dirs.back().toStdString() + a.substr(3);
      args.push_back(a);
    }
    procs.emplace_back("/bin/sh", args, work.path().toStdString());
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Output o = procs[i].finish();
    EXPECT_EQ(o.status, 2) << "signal " << o.signal << ": " << o.err.constData();
    const QString program = QFileInfo(QString::fromStdString(c.command.front())).fileName();
    const QString failed =
        QStringLiteral("%1/%2: cannot write image: File too large").arg(dirs[i], QLatin1String(c.firstFile));
    QStringList err = o.errLines();
    ASSERT_FALSE(err.isEmpty());
    EXPECT_EQ(err.first(), program + QStringLiteral(": ") + failed) << o.err.constData();
    if (c.lines < 0) {
      EXPECT_TRUE(o.json().value(QStringLiteral("ok")).isBool()) << o.out.constData();
    } else {
      EXPECT_EQ(o.outLines().size(), c.lines) << o.out.constData();
    }
    if (c.command[1] == "batch") {
      // Each image's line names the failure, and the summary ends the batch.
      for (const QString& line : o.outLines())
        EXPECT_TRUE(QJsonDocument::fromJson(line.toUtf8())
                        .object()
                        .value(QStringLiteral("outImageError"))
                        .toString()
                        .endsWith(QStringLiteral(": cannot write image: File too large")))
            << line.toStdString();
      EXPECT_TRUE(err.last().startsWith(QStringLiteral("batch: 2 images, 2 failed, "))) << o.err.constData();
    } else {
      EXPECT_EQ(err.size(), 1) << o.err.constData();
    }
    EXPECT_EQ(hosttest::entries(dirs[i]), QStringList());
  }
}

}  // namespace
