// Helpers of the host tests: the built files, running a program with its
// output captured, and small file writers.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace hosttest {

inline std::string binDir() { return MR_TEST_BIN_DIR; }
inline std::string pluginPath() { return binDir() + "/libvalveplugin.so"; }
inline std::string throwingPluginPath() { return binDir() + "/libthrowingplugin.so"; }
inline std::string valveHost() { return binDir() + "/valve-host"; }
inline std::string hubgen() { return binDir() + "/hubgen"; }
inline std::string samplesDir() { return MR_SAMPLES_DIR; }

struct Output {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  QByteArray out;
  QByteArray err;
  QStringList errLines() const {
    return QString::fromUtf8(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QStringList outLines() const {
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

// A program started with its standard output and error going to files in
// scratchDir and its standard input from /dev/null; finish() waits for it.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& scratchDir) {
    static int counter = 0;
    const std::string stem = scratchDir + "/.proc" + std::to_string(counter++);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  Process(Process&& other) noexcept
      : pid_(other.pid_), outPath_(std::move(other.outPath_)), errPath_(std::move(other.errPath_)) {
    other.pid_ = -1;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process& operator=(Process&&) = delete;
  ~Process() {
    if (pid_ > 0) finish();
  }

  Output finish() {
    Output o;
    if (pid_ > 0) {
      int wstatus = 0;
      while (waitpid(pid_, &wstatus, 0) < 0) {
      }
      if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
      pid_ = -1;
    }
    QFile fo(QString::fromStdString(outPath_)), fe(QString::fromStdString(errPath_));
    if (fo.open(QIODevice::ReadOnly)) o.out = fo.readAll();
    if (fe.open(QIODevice::ReadOnly)) o.err = fe.readAll();
    return o;
  }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// Runs program with args and waits for it.
inline Output run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& scratchDir) {
  return Process(program, args, scratchDir).finish();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace hosttest
