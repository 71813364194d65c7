// How the programs end when their results cannot be delivered (standard
// output on a full device or a pipe closed by its reader), a run whose
// centre lies beyond the image, and a run that cannot start its threads.
#include "mrcore.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;
using hosttest::entries;

class RunEnds : public hosttest::HubSuite {};

// A pipe with both ends closing on exec; the write end is handed to a program.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Reads up to and including the first newline; empty when none comes.
  QByteArray readLine(double seconds) {
    QByteArray line;
    char c = 0;
    while (!line.endsWith('\n')) {
      pollfd p{read, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0 || ::read(read, &c, 1) != 1) return QByteArray();
      line += c;
    }
    return line;
  }
};

TEST_F(RunEnds, StandardOutputThatCannotBeWrittenIsReportedWithAStatusThatSaysSo) {
  const bool haveFull = QFileInfo::exists(QStringLiteral("/dev/full"));
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  struct Program {
    const char* name;
    std::string program;
    std::vector<std::string> args;  // "OUT" becomes a fresh folder in out
  };
  const std::string hub = path(QStringLiteral("hub.png"));
  const Program programs[] = {
      {"valve-host params", hosttest::valveHost(), {"params"}},
      {"valve-host run", hosttest::valveHost(), {"run", path(QStringLiteral("hub.json"))}},
      {"valve-host batch", hosttest::valveHost(),
       {"batch", path(QStringLiteral("hub.json")), hub, hub, "--out-dir", "OUT"}},
      {"valve-host --help", hosttest::valveHost(), {"--help"}},
      {"hubgen", hosttest::hubgen(), {"--out", "OUT", "--name", "hub", "--size", "640x480"}},
      {"hubcut", hosttest::hubcut(),
       {hosttest::samplesDir() + "/moto/hub.png", "--center", "400,300", "--valve", "294,139", "--spoke", "409,107",
        "--spoke-width", "14", "--out", "OUT"}},
  };
  int folders = 0;
  for (const Program& p : programs) {
    for (const bool closedPipe : {false, true}) {
      if (!closedPipe && !haveFull) continue;
      SCOPED_TRACE(std::string(p.name) + (closedPipe ? " into a closed pipe" : " into /dev/full"));
      const QString folder = out.filePath(QString::number(++folders));
      std::vector<std::string> args = p.args;
      for (std::string& a : args)
        if (a == "OUT") a = folder.toStdString();
      hosttest::Launch launch;
      Pipe pipe;
      if (closedPipe) {
        pipe.closeRead();
        launch.stdoutFd = pipe.write;
      } else {
        launch.stdoutPath = "/dev/full";
      }
      const Output o = hosttest::run(p.program, args, scratch(), launch);
      const QString program = QFileInfo(QString::fromStdString(p.program)).fileName();
      const QString line = QStringLiteral("%1: cannot write standard output: %2")
                               .arg(program, closedPipe ? QStringLiteral("Broken pipe")
                                                        : QStringLiteral("No space left on device"));
      EXPECT_EQ(o.status, closedPipe ? 141 : 2) << "signal " << o.signal << ": " << o.err.constData();
      EXPECT_EQ(o.errLines().count(line), 1) << o.err.constData();
      // Whatever was written is whole; no temporary file or lock is left.
      for (const QString& name : entries(folder)) {
        EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << name.toStdString();
        if (name.endsWith(QLatin1String(".png"))) {
          EXPECT_FALSE(cv::imread(QDir(folder).filePath(name).toStdString()).empty()) << name.toStdString();
        }
      }
    }
  }
}

TEST_F(RunEnds, ABatchWhosePipeIsClosedEndsAsAStoppedBatchDoes) {
  constexpr int kImages = 60;
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  std::vector<std::string> args = {"batch", path(QStringLiteral("hub.json")), "--out-dir", out.path().toStdString()};
  for (int i = 0; i < kImages; ++i) args.push_back(path(QStringLiteral("hub.png")));
  // As `valve-host batch ... | head -n 1`: the reader takes one line and goes.
  Pipe pipe;
  hosttest::Launch launch;
  launch.stdoutFd = pipe.write;
  hosttest::Process batch(hosttest::valveHost(), args, scratch(), launch);
  pipe.closeWrite();
  const QByteArray first = pipe.readLine(120);
  pipe.closeRead();
  const Output o = batch.finish();
  ASSERT_FALSE(first.isEmpty()) << o.err.constData();
  EXPECT_TRUE(QJsonDocument::fromJson(first).object().contains(QStringLiteral("outImage"))) << first.constData();

  EXPECT_EQ(o.status, 141) << "signal " << o.signal << ": " << o.err.constData();
  const QStringList err = o.errLines();
  ASSERT_GE(err.size(), 2) << o.err.constData();
  EXPECT_EQ(err[err.size() - 2], QStringLiteral("valve-host: cannot write standard output: Broken pipe"));
  // The summary counts the images run up to the one whose line was lost.
  const QRegularExpression summary(QStringLiteral(
      "^batch: (\\d+) images, 0 failed, .* \\(interrupted: (\\d+) of 60 images not run\\)$"));
  const QRegularExpressionMatch m = summary.match(err.back());
  ASSERT_TRUE(m.hasMatch()) << err.back().toStdString();
  const int run = m.captured(1).toInt();
  EXPECT_GE(run, 2);
  EXPECT_EQ(run + m.captured(2).toInt(), kImages);
  // Each image run is written whole; no lock and no temporary file is left.
  QStringList names;
  for (int i = 0; i < run; ++i)
    names.append(i == 0 ? QStringLiteral("hub.png") : QStringLiteral("hub-%1.png").arg(i + 1));
  names.sort();
  EXPECT_EQ(entries(out.path()), names);
  for (const QString& name : names)
    EXPECT_EQ(cv::imread(out.filePath(name).toStdString()).size(), cv::Size(640, 480)) << name.toStdString();
}

TEST_F(RunEnds, ACentreBeyondTheImageEndsTheRunAsItsReturnValueSays) {
  // The hub's image is 640 x 480. Beyond the right or lower edge the run
  // returns false and publishes nothing; left of or above the image, and at
  // its width or height exactly, it searches no valve and returns true.
  struct Case {
    const char* name;
    const char* center;
    const char* centerAlg;
    bool ok;
    const char* warning;
  };
  const char* const kNull = "plug-in warning: valve detection: center point is null, background is empty";
  const char* const kBorder = "plug-in warning: valve detection: centre too close to the image border or no spokes";
  const char* const kBig = "plug-in warning: center point big ";
  const Case cases[] = {
      {"left", "[-1,240]", "1", true, kNull},
      {"above", "[320,-1]", "1", true, kNull},
      {"at the width", "[640,240]", "1", true, kNull},
      {"at the height", "[320,480]", "1", true, kNull},
      {"left, centre not searched", "[-1,240]", "0", true, kBorder},
      {"at the width, centre not searched", "[640,240]", "0", true, kBorder},
      {"right", "[640.5,240]", "1", false, kBig},
      {"below", "[320,480.5]", "1", false, kBig},
      {"right, centre not searched", "[641,240]", "0", false, kBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output o = hosttest::run(hosttest::valveHost(),
                                   {"run", path(QStringLiteral("hub.json")), "--set", std::string("center=") + c.center,
                                    "--set", std::string("centerAlg=") + c.centerAlg},
                                   scratch());
    EXPECT_EQ(o.status, c.ok ? 0 : 1) << o.err.constData();
    const QJsonObject json = o.json();
    EXPECT_EQ(json.value(QStringLiteral("ok")).toBool(!c.ok), c.ok) << o.out.constData();
    EXPECT_TRUE(o.errLines().contains(QString::fromUtf8(c.warning))) << o.err.constData();
    const QJsonObject results = json.value(QStringLiteral("results")).toObject();
    if (c.ok) {
      EXPECT_GE(results.value(QStringLiteral("angle")).toDouble(), 3610.0) << o.out.constData();
      EXPECT_EQ(results.value(QStringLiteral("error")).toInt(-1), 0) << o.out.constData();
    } else {
      EXPECT_TRUE(results.isEmpty()) << o.out.constData();
    }
  }
}

// Runs valve-host with args in cwd where no thread can be started: its
// user's limit on processes and threads (RLIMIT_NPROC) set to 1, which
// that user has reached already. Root is not bound by the limit, so a
// process of root's runs as a user of its own. Status 124 when that user
// cannot be taken.
Output runWithoutThreads(const std::vector<std::string>& args, const std::string& cwd, const std::string& scratch) {
  const std::string outPath = scratch + "/nothreads.out", errPath = scratch + "/nothreads.err";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  hosttest::Launch launch;
  const char* given = std::getenv("ASAN_OPTIONS");
  launch.env = {std::string("ASAN_OPTIONS=") + (given ? given : "") + ":detect_leaks=0"};  // its checker takes a thread
  const std::vector<std::string> env = hosttest::childEnvironment(launch);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string program = hosttest::valveHost();
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const uid_t kUser = 54321;  // a user of no process
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(125);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0))
      ::_exit(124);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  for (int fd : {out, err, in}) ::close(fd);
  Output o;
  int wstatus = 0;
  while (pid > 0 && ::waitpid(pid, &wstatus, 0) < 0) {
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
  o.out = hosttest::readFile(QString::fromStdString(outPath));
  o.err = hosttest::readFile(QString::fromStdString(errPath));
  return o;
}

// A run whose thread pool cannot start a thread ends with status 2 and one
// line of valve-host's own, as one that runs out of memory does (an
// address-space limit, `ulimit -v`, fails the threads' stacks first in a
// window of some 10 MB). It ended with status 1, as a run that returned
// false, with the plug-in's "run ended early: pthread_create has failed:
// Resource temporarily unavailable" and no result. The task and its images
// are the samples', which any user may read.
TEST_F(RunEnds, ARunWhoseThreadsCannotStartEndsWithStatusTwoAndOneLine) {
  const std::string moto = hosttest::samplesDir() + "/moto";
  const Output o = runWithoutThreads({"run", "hub.json"}, moto, scratch());
  if (o.status == 124) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(o.status, 2) << o.err.constData();
  EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
  ASSERT_EQ(o.errLines().size(), 1) << o.err.constData();
  EXPECT_TRUE(o.errLines()[0].startsWith(QString::fromStdString(
      "valve-host: " + moto + "/hub.png: the plug-in ran out of memory during the run (cannot start a thread: "
      "pthread_create has failed: ")))
      << o.err.constData();
}

}  // namespace
