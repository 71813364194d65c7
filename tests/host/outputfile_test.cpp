// Outputs written whole or not at all, the batch's folder lock, and batches
// stopped by a signal or started into a folder another batch is writing.
#include "mrcore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "hosttest.h"
#include "outputfile.h"

namespace {

using hosttest::Output;
using hosttest::entries;


TEST(OutputFile, ReplacesTheFileOnlyOnCommitAndThroughALink) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString target = dir.filePath(QStringLiteral("target.png"));
  const QString link = dir.filePath(QStringLiteral("link.png"));
  ASSERT_TRUE(hosttest::writeFile(target, "old"));
  ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
  ASSERT_TRUE(QFile::link(target, link));

  QString err;
  {
    // Not committed: the file keeps its content, the temporary file goes.
    OutputFile out;
    ASSERT_TRUE(out.open(link, &err)) << err.toStdString();
    ASSERT_EQ(::write(out.fd(), "partial", 7), 7);
    EXPECT_EQ(entries(dir.path()).size(), 3);
  }
  EXPECT_EQ(hosttest::readFile(target), QByteArray("old"));
  EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("link.png"), QStringLiteral("target.png")}));

  OutputFile out;
  ASSERT_TRUE(out.open(link, &err)) << err.toStdString();
  ASSERT_EQ(::write(out.fd(), "new", 3), 3);
  EXPECT_EQ(hosttest::readFile(target), QByteArray("old"));  // nothing shows before the commit
  ASSERT_TRUE(out.commit(&err)) << err.toStdString();
  // Written through the link: the link stays, its target holds the new
  // content with the old permission bits.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_EQ(hosttest::readFile(target), QByteArray("new"));
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("link.png"), QStringLiteral("target.png")}));

  EXPECT_FALSE(out.open(dir.filePath(QStringLiteral("missing/out.png")), &err));
  EXPECT_TRUE(err.contains(QStringLiteral("missing/out.png: cannot write image: "))) << err.toStdString();
}

TEST(OutputDirLock, OneHolderAtATimeAndNothingLeftBehind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QString err;
  bool busy = true;
  {
    OutputDirLock first;
    ASSERT_TRUE(first.acquire(dir.path(), &err, &busy)) << err.toStdString();
    EXPECT_FALSE(busy);
    OutputDirLock second;  // flock locks belong to the open file, so this is a second holder
    EXPECT_FALSE(second.acquire(dir.path(), &err, &busy));
    EXPECT_TRUE(busy);
    EXPECT_TRUE(err.contains(QStringLiteral("another valve-host batch is writing into this output directory")))
        << err.toStdString();
  }
  EXPECT_TRUE(entries(dir.path()).isEmpty());
  // A lock file left by a killed holder holds no lock.
  ASSERT_TRUE(hosttest::writeFile(dir.filePath(QLatin1String(OutputDirLock::fileName())), ""));
  {
    OutputDirLock again;
    EXPECT_TRUE(again.acquire(dir.path(), &err, &busy)) << err.toStdString();
  }
  EXPECT_TRUE(entries(dir.path()).isEmpty());
}

// The folder itself is locked: a lock file removed, or replaced, while its
// batch holds the lock leaves the folder locked, and the holder removes only
// the file it locked. A name that is not a regular file is refused.
TEST(OutputDirLock, HoldsWhenItsFileIsRemovedAndRemovesOnlyItsOwnFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString lockFile = dir.filePath(QLatin1String(OutputDirLock::fileName()));
  QString err;
  bool busy = false;
  {
    OutputDirLock first;
    ASSERT_TRUE(first.acquire(dir.path(), &err, &busy)) << err.toStdString();
    ASSERT_TRUE(QFile::remove(lockFile));
    OutputDirLock second;
    EXPECT_FALSE(second.acquire(dir.path(), &err, &busy));
    EXPECT_TRUE(busy);
    EXPECT_TRUE(err.contains(QStringLiteral("another valve-host batch is writing into this output directory")))
        << err.toStdString();
    // A file that took the name is not the holder's.
    ASSERT_TRUE(hosttest::writeFile(lockFile, "another's"));
    EXPECT_FALSE(second.acquire(dir.path(), &err, &busy));
    EXPECT_TRUE(busy);
  }
  EXPECT_EQ(hosttest::readFile(lockFile), QByteArray("another's"));

  // Under the lock file's name: a folder, a link (to a regular file, left
  // as it is).
  ASSERT_TRUE(QFile::remove(lockFile));
  ASSERT_TRUE(hosttest::writeFile(dir.filePath(QStringLiteral("target")), "kept"));
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a link");
    ASSERT_TRUE(folder ? QDir(dir.path()).mkdir(QLatin1String(OutputDirLock::fileName()))
                       : QFile::link(dir.filePath(QStringLiteral("target")), lockFile));
    OutputDirLock lock;
    EXPECT_FALSE(lock.acquire(dir.path(), &err, &busy));
    EXPECT_FALSE(busy);
    EXPECT_EQ(err, QStringLiteral("%1: cannot lock the output directory: %2 is not a regular file")
                       .arg(dir.path(), lockFile));
    EXPECT_TRUE(folder ? QFileInfo(lockFile).isDir() : QFileInfo(lockFile).isSymLink());
    ASSERT_TRUE(folder ? QDir(dir.path()).rmdir(QLatin1String(OutputDirLock::fileName())) : QFile::remove(lockFile));
  }
  EXPECT_EQ(hosttest::readFile(dir.filePath(QStringLiteral("target"))), QByteArray("kept"));
}

// The time between two signals sent "a moment apart": each is taken on its
// own (sent at once, two signals may reach the process as one), and both
// lie well within the time in which a repeat counts as the first.
constexpr useconds_t kGapMicroseconds = 20000;

// Batches of valve-host over many copies of one generated hub.
class BatchOutputs : public hosttest::HubSuite {
 protected:
  static constexpr int kImages = 60;

  // The annotated image of the i-th input (from 0) in outDir.
  static QString outName(int i) {
    return i == 0 ? QStringLiteral("hub.png") : QStringLiteral("hub-%1.png").arg(i + 1);
  }

  static hosttest::Process startBatch(const QString& outDir, int images) {
    std::vector<std::string> args = {"batch", path(QStringLiteral("hub.json"))};
    for (int i = 0; i < images; ++i) args.push_back(path(QStringLiteral("hub.png")));
    args.push_back("--out-dir");
    args.push_back(outDir.toStdString());
    return hosttest::Process(hosttest::valveHost(), args, scratch());
  }

  // The summary a batch stopped after `run` of kImages images ends with.
  static void expectInterruptedSummary(const Output& o, int run) {
    const QString summary = o.errLines().value(o.errLines().size() - 1);
    EXPECT_TRUE(summary.startsWith(QStringLiteral("batch: %1 images, 0 failed, ").arg(run))) << o.err.constData();
    EXPECT_TRUE(
        summary.endsWith(QStringLiteral(" (interrupted: %1 of %2 images not run)").arg(kImages - run).arg(kImages)))
        << summary.toStdString();
  }

};

TEST_F(BatchOutputs, AStopSignalEndsTheBatchAfterTheCurrentImageWithItsSummary) {
  struct Case {
    const char* name;
    std::vector<int> stops;  // sent one after the other, kGap apart
    int status;
  };
  const Case cases[] = {
      {"Ctrl-C", {SIGINT}, 130},
      {"SIGTERM", {SIGTERM}, 143},
      // The same signal again a moment later is the same request, as a
      // closed terminal and `timeout` deliver theirs.
      {"Ctrl-C twice", {SIGINT, SIGINT}, 130},
      {"SIGTERM twice", {SIGTERM, SIGTERM}, 143},
      {"hang-up twice", {SIGHUP, SIGHUP}, 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Images of an earlier batch, which a stopped batch must leave whole.
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const cv::Mat earlier(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    QStringList names;
    for (int i = 0; i < kImages; ++i) {
      names.append(outName(i));
      ASSERT_TRUE(cv::imwrite(out.filePath(names.back()).toStdString(), earlier));
    }
    names.sort();

    hosttest::Process batch = startBatch(out.path(), kImages);
    ASSERT_TRUE(batch.waitForOutputLines(1, 120)) << batch.finish().err.constData();
    for (size_t k = 0; k < c.stops.size(); ++k) {
      if (k > 0) usleep(kGapMicroseconds);
      batch.signal(c.stops[k]);
    }
    const Output o = batch.finish();
    EXPECT_EQ(o.status, c.status) << "signal " << o.signal << ": " << o.err.constData();

    // Every image is whole: the earlier one or this batch's, as its line says.
    const QStringList lines = o.outLines();
    ASSERT_GE(lines.size(), 1);
    ASSERT_LT(lines.size(), kImages);
    for (int i = 0; i < kImages; ++i) {
      const QString file = out.filePath(outName(i));
      const cv::Mat m = cv::imread(file.toStdString(), cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(m.empty()) << file.toStdString();
      if (i < lines.size()) {
        const QJsonObject line = QJsonDocument::fromJson(lines[i].toUtf8()).object();
        EXPECT_EQ(line.value(QStringLiteral("outImage")).toString(), file) << lines[i].toStdString();
        EXPECT_EQ(m.size(), cv::Size(640, 480)) << file.toStdString();
      } else {
        EXPECT_EQ(m.size(), earlier.size()) << file.toStdString();
      }
    }
    // No temporary file and no lock is left.
    EXPECT_EQ(entries(out.path()), names);
    expectInterruptedSummary(o, lines.size());
  }
}

// `timeout` sends its signal to the command and then to the command's
// process group, so the batch receives it twice, a moment apart.
TEST_F(BatchOutputs, ASignalThatTimeoutDeliversTwiceEndsTheBatchWithItsSummary) {
  const QString timeout = QStandardPaths::findExecutable(QStringLiteral("timeout"));
  if (timeout.isEmpty()) GTEST_SKIP() << "no timeout program";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    std::vector<std::string> args = {"600", hosttest::valveHost(), "batch", path(QStringLiteral("hub.json")),
                                     "--out-dir", out.path().toStdString()};
    for (int i = 0; i < kImages; ++i) args.push_back(path(QStringLiteral("hub.png")));
    hosttest::Process batch(timeout.toStdString(), args, scratch());
    ASSERT_TRUE(batch.waitForOutputLines(1, 120)) << batch.finish().err.constData();
    batch.signal(sig);  // to timeout, which passes it on
    const Output o = batch.finish();
    EXPECT_EQ(o.status, 128 + sig) << "signal " << o.signal << ": " << o.err.constData();
    const QStringList lines = o.outLines();
    ASSERT_GE(lines.size(), 1);
    ASSERT_LT(lines.size(), kImages);
    expectInterruptedSummary(o, lines.size());
    QStringList names;
    for (int i = 0; i < lines.size(); ++i) names.append(outName(i));
    names.sort();
    EXPECT_EQ(entries(out.path()), names);
  }
}

// Stops the batch while it writes an annotated image into dir (its
// temporary file exists and the batch is held there); false when no write
// was caught within the batch's first images.
bool holdWhileWriting(hosttest::Process& batch, hosttest::FolderWatch& watch, const QString& dir) {
  for (int tries = 0; tries < 20; ++tries) {
    const QString temp = watch.next(".tmp", 120);
    if (temp.isEmpty() || !batch.stop()) return false;
    if (QFileInfo::exists(QDir(dir).filePath(temp))) return true;
    batch.resume();  // caught after the write: try the next image
  }
  return false;
}

TEST_F(BatchOutputs, AHangUpEndsTheBatchAfterTheCurrentImageWhereverItLands) {
  enum class Point { BetweenImages, DuringARun, WhileWriting };
  struct Case {
    const char* name;
    Point point;
    std::vector<int> sent;  // sent together, or gap microseconds apart
    int status;                // -1: ended at once by the second signal
    int gap = 0;
  };
  const Case cases[] = {
      {"between images", Point::BetweenImages, {SIGHUP}, 129},
      {"during a run", Point::DuringARun, {SIGHUP}, 129},
      {"while writing", Point::WhileWriting, {SIGHUP}, 129},
      // A closed terminal's two hang-ups are one.
      {"two hang-ups during a run", Point::DuringARun, {SIGHUP, SIGHUP}, 129, kGapMicroseconds},
      // A hang-up and SIGTERM: the second signal ends the batch at once and
      // the image being written is removed, not left half written.
      {"hang-up and SIGTERM while writing", Point::WhileWriting, {SIGHUP, SIGTERM}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    hosttest::FolderWatch watch(out.path());
    std::vector<std::string> args = {"batch", path(QStringLiteral("hub.json")), "--out-dir", out.path().toStdString()};
    if (c.point == Point::DuringARun) args.push_back("--verbose");
    for (int i = 0; i < kImages; ++i) args.push_back(path(QStringLiteral("hub.png")));
    hosttest::Process batch(hosttest::valveHost(), args, scratch());
    bool held = false;
    switch (c.point) {
      case Point::BetweenImages:
        ASSERT_TRUE(batch.waitForOutputLines(1, 120)) << batch.finish().err.constData();
        break;
      case Point::DuringARun:  // the second image's valve search has begun
        ASSERT_TRUE(batch.waitForErrorText("valve detection: try finding", 2, 120)) << batch.finish().err.constData();
        break;
      case Point::WhileWriting:
        held = holdWhileWriting(batch, watch, out.path());
        ASSERT_TRUE(held) << batch.finish().err.constData();
        break;
    }
    for (size_t k = 0; k < c.sent.size(); ++k) {
      if (k > 0 && c.gap > 0) usleep(static_cast<useconds_t>(c.gap));
      batch.signal(c.sent[k]);
    }
    if (held) batch.resume();
    const Output o = batch.finish();
    if (c.status >= 0) {
      EXPECT_EQ(o.status, c.status) << "signal " << o.signal << ": " << o.err.constData();
      const QStringList lines = o.outLines();
      ASSERT_GE(lines.size(), 1);
      ASSERT_LT(lines.size(), kImages);
      expectInterruptedSummary(o, lines.size());
    } else {
      // The process's threads may take the two in either order.
      EXPECT_TRUE(o.signal == c.sent.front() || o.signal == c.sent.back()) << o.status << " " << o.err.constData();
    }
    // Whole images only, each named on its line, and no temporary file or
    // lock left (an image renamed into place just before the second signal
    // may lack its line).
    const QStringList written = entries(out.path());
    EXPECT_GE(written.size(), o.outLines().size());
    EXPECT_LE(written.size(), o.outLines().size() + 1);
    QStringList names;
    for (int i = 0; i < written.size(); ++i) names.append(outName(i));
    names.sort();
    EXPECT_EQ(written.join(QLatin1Char(' ')).toStdString(), names.join(QLatin1Char(' ')).toStdString());
    for (const QString& name : written)
      EXPECT_EQ(cv::imread(out.filePath(name).toStdString()).size(), cv::Size(640, 480)) << name.toStdString();
  }
}

TEST_F(BatchOutputs, ABatchRemovesTheTemporaryFilesOfProcessesKilledOutright) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  hosttest::FolderWatch watch(out.path());
  hosttest::Process killed = startBatch(out.path(), kImages);
  ASSERT_TRUE(holdWhileWriting(killed, watch, out.path())) << killed.finish().err.constData();
  const pid_t gone = killed.pid();
  killed.signal(SIGKILL);
  killed.resume();
  EXPECT_EQ(killed.finish().signal, SIGKILL);
  const QStringList left = QDir(out.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
  ASSERT_EQ(left.size(), 1) << entries(out.path()).join(QLatin1Char(' ')).toStdString();
  const QString dead = left[0];
  ASSERT_TRUE(dead.startsWith(QStringLiteral(".hub.png.%1-").arg(gone))) << dead.toStdString();

  // Kept: the file of a process that runs (this test), names of another
  // form, and what is not a regular file.
  const QString live = QStringLiteral(".hub-9.png.%1-3.tmp").arg(::getpid());
  const QStringList kept = {live, QStringLiteral(".notes.tmp"), QStringLiteral(".hub.png.12x-1.tmp"),
                            QStringLiteral("hub-7.png.%1-1.tmp").arg(gone), QStringLiteral("..%1-1.tmp").arg(gone)};
  for (const QString& name : kept) ASSERT_TRUE(hosttest::writeFile(out.filePath(name), "part")) << name.toStdString();
  const QString folder = QStringLiteral(".dir.png.%1-1.tmp").arg(gone);
  const QString link = QStringLiteral(".link.png.%1-2.tmp").arg(gone);
  ASSERT_TRUE(QDir(out.path()).mkdir(folder));
  ASSERT_TRUE(QFile::link(out.filePath(live), out.filePath(link)));

  const Output next = startBatch(out.path(), 1).finish();
  EXPECT_TRUE(next.status == 0 || next.status == 1) << next.err.constData();
  EXPECT_FALSE(QFileInfo::exists(out.filePath(dead)));
  for (const QString& name : kept + QStringList{folder, link})
    EXPECT_TRUE(QFileInfo::exists(out.filePath(name)) || QFileInfo(out.filePath(name)).isSymLink())
        << name.toStdString();
}

TEST_F(BatchOutputs, TheSweepRemovesOnlyTheTemporaryFilesOfTheBatchsOwnImages) {
  // Process ids that run no process here.
  std::vector<pid_t> gone;
  for (pid_t pid = 999999; gone.size() < 4 && pid > 900000; --pid)
    if (::kill(pid, 0) != 0 && errno == ESRCH) gone.push_back(pid);
  ASSERT_EQ(gone.size(), 4u);
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  // The batch writes hub.png and hub-2.png.
  const QStringList own = {QStringLiteral(".hub.png.%1-1.tmp").arg(gone[0]),
                           QStringLiteral(".hub-2.png.%1-7.tmp").arg(gone[1])};
  // Files of the same form that are not the batch's: another program's, the
  // temporary file of an image this batch does not write.
  const QStringList others = {QStringLiteral(".mydata.%1-3.tmp").arg(gone[2]),
                              QStringLiteral(".notes.txt.%1-1.tmp").arg(gone[3]),
                              QStringLiteral(".hub-3.png.%1-1.tmp").arg(gone[0]),
                              QStringLiteral(".hub.jpg.%1-2.tmp").arg(gone[1])};
  for (const QString& name : own + others)
    ASSERT_TRUE(hosttest::writeFile(out.filePath(name), "part")) << name.toStdString();
  const Output o = startBatch(out.path(), 2).finish();
  EXPECT_TRUE(o.status == 0 || o.status == 1) << o.err.constData();
  QStringList expected = others + QStringList{outName(0), outName(1)};
  expected.sort();
  EXPECT_EQ(entries(out.path()).join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
}

// An input in the output folder named like a temporary file of one of the
// batch's images, left by a process that has ended: the sweep leaves it, and
// the batch reads it.
TEST_F(BatchOutputs, TheSweepNeverRemovesAnInput) {
  pid_t gone = 0;
  for (pid_t pid = 999999; gone == 0 && pid > 900000; --pid)
    if (::kill(pid, 0) != 0 && errno == ESRCH) gone = pid;
  ASSERT_NE(gone, 0);
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  const QString input = out.filePath(QStringLiteral(".hub.png.%1-1.tmp").arg(gone));
  const QByteArray hub = hosttest::readFile(QString::fromStdString(path(QStringLiteral("hub.png"))));
  ASSERT_TRUE(hosttest::writeFile(input, hub));
  // Their images: hub.png, the sweep's NAME, and .hub.png.PID-1.png.
  const Output o = hosttest::run(hosttest::valveHost(),
                                 {"batch", path(QStringLiteral("hub.json")), path(QStringLiteral("hub.png")),
                                  input.toStdString(), "--out-dir", out.path().toStdString()},
                                 scratch());
  EXPECT_TRUE(o.status == 0 || o.status == 1) << o.err.constData();
  EXPECT_EQ(hosttest::readFile(input), hub);
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), 2) << o.out.constData();
  EXPECT_EQ(QJsonDocument::fromJson(lines[1].toUtf8()).object().value(QStringLiteral("outImage")).toString(),
            out.filePath(QStringLiteral(".hub.png.%1-1.png").arg(gone)))
      << lines[1].toStdString();
}

// A lock holds while its batch lives, whatever becomes of its file: batch A
// runs, its lock file is removed; batch B into the same folder is refused;
// a file made under the lock's name meanwhile is not A's, and A's end keeps
// it; then the folder is free.
TEST_F(BatchOutputs, ALockHoldsWhileItsBatchLivesAndNoBatchRemovesAnothersFile) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  const QString lock = out.filePath(QLatin1String(OutputDirLock::fileName()));
  hosttest::Process a = startBatch(out.path(), kImages);
  ASSERT_TRUE(a.waitForOutputLines(1, 120)) << a.finish().err.constData();
  ASSERT_TRUE(QFile::remove(lock));
  const Output b = startBatch(out.path(), 2).finish();
  EXPECT_EQ(b.status, 2) << b.err.constData();
  EXPECT_TRUE(b.out.isEmpty()) << b.out.constData();
  EXPECT_EQ(b.errLines(), QStringList{QStringLiteral("valve-host: %1: another valve-host batch is writing into this "
                                                     "output directory; wait for it to end or choose another --out-dir")
                                          .arg(out.path())});
  ASSERT_TRUE(hosttest::writeFile(lock, "not A's"));
  a.signal(SIGINT);
  EXPECT_EQ(a.finish().status, 130);
  EXPECT_EQ(hosttest::readFile(lock), QByteArray("not A's"));
  // No batch holds the folder now: the next one takes the file over, as it
  // takes over one a killed batch left, and removes it at its end.
  const Output next = startBatch(out.path(), 1).finish();
  EXPECT_TRUE(next.status == 0 || next.status == 1) << next.err.constData();
  EXPECT_FALSE(QFileInfo::exists(lock));
}

// Something other than a regular file under the lock's name is refused
// before the first image, without waiting on it (a FIFO held the batch in
// its open, deaf to SIGTERM).
TEST_F(BatchOutputs, ALockNameThatIsNoRegularFileIsRefusedBeforeTheFirstImage) {
  const QString timeout = QStandardPaths::findExecutable(QStringLiteral("timeout"));
  if (timeout.isEmpty()) GTEST_SKIP() << "no timeout program";
  enum class Kind { Fifo, Folder, LinkToFifo };
  const std::pair<const char*, Kind> kinds[] = {
      {"a FIFO", Kind::Fifo}, {"a folder", Kind::Folder}, {"a link to a FIFO", Kind::LinkToFifo}};
  QTemporaryDir outs[std::size(kinds)];
  std::vector<hosttest::Process> batches;
  for (size_t k = 0; k < std::size(kinds); ++k) {
    const QString dir = outs[k].path();
    const QByteArray lock = QFile::encodeName(QDir(dir).filePath(QLatin1String(OutputDirLock::fileName())));
    const QByteArray fifo = kinds[k].second == Kind::LinkToFifo ? QFile::encodeName(dir + "/fifo") : lock;
    if (kinds[k].second == Kind::Folder) {
      ASSERT_EQ(::mkdir(lock.constData(), 0755), 0);
    } else {
      ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
      if (fifo != lock) {
        ASSERT_EQ(::symlink(fifo.constData(), lock.constData()), 0);
      }
    }
    // Bounded: a batch that waits on the name is killed after 30 s.
    batches.emplace_back(timeout.toStdString(),
                         std::vector<std::string>{"-s", "KILL", "30", hosttest::valveHost(), "batch",
                                                  path(QStringLiteral("hub.json")), path(QStringLiteral("hub.png")),
                                                  "--out-dir", dir.toStdString()},
                         scratch());
  }
  for (size_t k = 0; k < std::size(kinds); ++k) {
    SCOPED_TRACE(kinds[k].first);
    const QString dir = outs[k].path();
    const Output o = batches[k].finish();
    EXPECT_EQ(o.status, 2) << o.err.constData();
    EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
    EXPECT_EQ(o.errLines(), QStringList{QStringLiteral("valve-host: %1: cannot lock the output directory: "
                                                       "%1/.valve-host.lock is not a regular file")
                                            .arg(dir)});
    // What was there is left as it was, and nothing was written.
    QStringList expected = {QLatin1String(OutputDirLock::fileName())};
    if (kinds[k].second == Kind::LinkToFifo) expected.append(QStringLiteral("fifo"));
    expected.sort();
    EXPECT_EQ(entries(dir), expected);
  }
}

TEST_F(BatchOutputs, ABatchIntoAFolderAnotherBatchIsWritingIsRefused) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  const QString lock = out.filePath(QLatin1String(OutputDirLock::fileName()));
  hosttest::Process first = startBatch(out.path(), kImages);
  ASSERT_TRUE(first.waitForOutputLines(1, 120)) << first.finish().err.constData();
  const Output second = startBatch(out.path(), 2).finish();
  EXPECT_EQ(second.status, 2);
  EXPECT_TRUE(second.out.isEmpty()) << second.out.constData();
  ASSERT_EQ(second.errLines().size(), 1) << second.err.constData();
  EXPECT_EQ(second.errLines()[0], QStringLiteral("valve-host: %1: another valve-host batch is writing into this "
                                                 "output directory; wait for it to end or choose another --out-dir")
                                      .arg(out.path()));
  first.signal(SIGINT);
  EXPECT_EQ(first.finish().status, 130);
  EXPECT_FALSE(QFileInfo::exists(lock));

  // A batch killed outright leaves its lock file, but no lock: the next batch
  // runs, and removes the file when it ends.
  hosttest::Process killed = startBatch(out.path(), kImages);
  ASSERT_TRUE(killed.waitForOutputLines(1, 120)) << killed.finish().err.constData();
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.finish().signal, SIGKILL);
  const Output next = startBatch(out.path(), 1).finish();
  EXPECT_TRUE(next.status == 0 || next.status == 1) << next.err.constData();
  EXPECT_EQ(QJsonDocument::fromJson(next.out).object().value(QStringLiteral("outImage")).toString(),
            out.filePath(QStringLiteral("hub.png")));
  EXPECT_FALSE(QFileInfo::exists(lock));
}


TEST_F(BatchOutputs, ABatchWritesOnlyIntoTheFolderItLockedWhereverItsNameLeadsLater) {
  // The name given to --out-dir comes to lead to another folder while the
  // batch runs, and another batch writes there: the first writes on into
  // the folder it locked, and never into the other.
  enum class Change { RepointLink, MoveAwayAndRecreate };
  const std::pair<const char*, Change> changes[] = {{"link re-pointed", Change::RepointLink},
                                                   {"folder moved away and made anew", Change::MoveAwayAndRecreate}};
  constexpr int kFirst = 6;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const QString name = top.filePath(QStringLiteral("current"));
    QString locked = top.filePath(QStringLiteral("a"));  // the folder the first batch locks
    const QString other = top.filePath(QStringLiteral("b"));
    if (change.second == Change::RepointLink) {
      ASSERT_TRUE(QDir().mkdir(locked) && QDir().mkdir(other));
      ASSERT_EQ(::symlink("a", QFile::encodeName(name).constData()), 0);
    } else {
      ASSERT_TRUE(QDir().mkdir(name));
    }
    hosttest::Process first = startBatch(name, kFirst);
    ASSERT_TRUE(first.waitForOutputLines(1, 120)) << first.finish().err.constData();
    ASSERT_TRUE(first.stop());
    if (change.second == Change::RepointLink) {
      const QString next = top.filePath(QStringLiteral("next"));
      ASSERT_EQ(::symlink("b", QFile::encodeName(next).constData()), 0);
      ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(name).constData()), 0);
    } else {
      ASSERT_EQ(::rename(QFile::encodeName(name).constData(), QFile::encodeName(locked).constData()), 0);
      ASSERT_TRUE(QDir().mkdir(name));
    }
    const Output second = startBatch(name, 2).finish();
    first.resume();
    const Output o = first.finish();
    EXPECT_TRUE(second.status == 0 || second.status == 1) << second.err.constData();
    EXPECT_TRUE(o.status == 0 || o.status == 1) << o.err.constData();
    EXPECT_EQ(o.outLines().size(), kFirst);
    // The first batch's images, all of them, in the folder it locked, with
    // no temporary file and no lock left; the new folder holds only the
    // second batch's two.
    QStringList mine;
    for (int i = 0; i < kFirst; ++i) mine.append(outName(i));
    mine.sort();
    EXPECT_EQ(entries(locked), mine);
    const QString newFolder = change.second == Change::RepointLink ? other : name;
    QStringList theirs = {outName(0), outName(1)};
    theirs.sort();
    EXPECT_EQ(entries(newFolder), theirs);
  }
}

TEST(BatchOutputNames, EachImageGetsItsOwnNameInOrderAndSharedNamesAreNumbered) {
  EXPECT_EQ(batchOutputNames({"x/a.png", "y/a.jpg", "a-2.bmp", "a", "b.tar.gz", "z/a.png"}),
            (QStringList{"a.png", "a-2.png", "a-2-2.png", "a-3.png", "b.tar.png", "a-4.png"}));
  EXPECT_EQ(batchOutputNames({"a-2.png", "a.png", "a.png"}), (QStringList{"a-2.png", "a.png", "a-3.png"}));
  // Twenty thousand images of one name, and as many more of names of their
  // own: every name given once, numbered in order. (Linear: an assignment
  // that counted up from 2 for each would make this take minutes.)
  QStringList images;
  for (int i = 0; i < 20000; ++i) images.append(QStringLiteral("set%1/hub.png").arg(i));
  for (int i = 0; i < 20000; ++i) images.append(QStringLiteral("hub%1.png").arg(i));
  const QStringList names = batchOutputNames(images);
  ASSERT_EQ(names.size(), images.size());
  EXPECT_EQ(names[0], QStringLiteral("hub.png"));
  EXPECT_EQ(names[19999], QStringLiteral("hub-20000.png"));
  EXPECT_EQ(names[20000], QStringLiteral("hub0.png"));
  EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
}

}  // namespace
