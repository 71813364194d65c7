// Helpers of the host tests: the built files, running a program with its
// output captured, and small file writers.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
inline std::string hubcut() { return binDir() + "/hubcut"; }
inline std::string samplesDir() { return MR_SAMPLES_DIR; }
inline std::string lsanSuppressions() { return MR_LSAN_SUPPRESSIONS; }

// How a program is started besides its arguments.
struct Launch {
  std::string cwd;               // working directory; empty: the test's
  std::vector<std::string> env;  // "NAME=VALUE" entries replacing or adding to the test's
  long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes (SIGXFSZ ignored); <0: unchanged
  std::string stdoutPath;        // standard output opened from this path; empty: captured
  int stdoutFd = -1;             // standard output on this descriptor (a pipe's end); -1: as above
};

// The test's environment with the launch's entries applied, and the leak
// checker's suppressions (Qt's PNG writer leaks on a failed write) unless
// LSAN_OPTIONS is set already.
inline std::vector<std::string> childEnvironment(const Launch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> extra;
  if (std::getenv("LSAN_OPTIONS") == nullptr)
    extra.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" + lsanSuppressions());
  extra.insert(extra.end(), launch.env.begin(), launch.env.end());
  for (const std::string& x : extra) {
    const std::string name = x.substr(0, x.find('=') + 1);
    auto same = [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    env.push_back(x);
  }
  return env;
}

struct Output {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, if one did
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
          const std::string& scratchDir, const Launch& launch = Launch()) {
    static int counter = 0;
    const std::string stem = scratchDir + "/.proc" + std::to_string(counter++);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.stdoutFd >= 0)
      posix_spawn_file_actions_adddup2(&actions, launch.stdoutFd, 1);
    else if (!launch.stdoutPath.empty())
      posix_spawn_file_actions_addopen(&actions, 1, launch.stdoutPath.c_str(), O_WRONLY, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = childEnvironment(launch);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The child inherits the limit and the ignored signal; the test gets
    // its own back at once.
    rlimit saved{};
    void (*savedHandler)(int) = SIG_DFL;
    if (launch.fileSizeLimit >= 0) {
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit lowered = saved;
      lowered.rlim_cur = static_cast<rlim_t>(launch.fileSizeLimit);
      setrlimit(RLIMIT_FSIZE, &lowered);
      savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    // SIGINT, SIGTERM, SIGHUP and SIGPIPE at their default, even where the
    // test runs with them ignored (a background job, nohup), so that tests
    // can stop the program and see what a closed pipe does to it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    if (launch.fileSizeLimit >= 0) {
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, savedHandler);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (launch.stdoutFd >= 0 || !launch.stdoutPath.empty()) outPath_.clear();  // not captured
  }

  Process(Process&& other) noexcept
      : pid_(other.pid_),
        exited_(other.exited_),
        wstatus_(other.wstatus_),
        outPath_(std::move(other.outPath_)),
        errPath_(std::move(other.errPath_)) {
    other.pid_ = -1;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process& operator=(Process&&) = delete;
  ~Process() {
    if (pid_ > 0) finish();
  }

  // Sends sig to the program while it runs.
  void signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  pid_t pid() const { return pid_; }

  // Stops the program and waits until it is stopped, so that whatever it
  // was doing is held where it is; false when it had ended already.
  bool stop() {
    if (pid_ <= 0 || exited_) return false;
    ::kill(pid_, SIGSTOP);
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(wstatus)) return true;
    exited_ = true;
    wstatus_ = wstatus;
    return false;
  }
  // Lets a stopped program go on.
  void resume() const { signal(SIGCONT); }

  // Waits until the program's standard error holds `text` at least `times`
  // times; false when it ends before or `seconds` pass.
  bool waitForErrorText(const QByteArray& text, int times, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      QFile f(QString::fromStdString(errPath_));
      if (f.open(QIODevice::ReadOnly) && f.readAll().count(text) >= times) return true;
      if (exited_ || (pid_ > 0 && waitpid(pid_, &wstatus_, WNOHANG) == pid_)) {
        exited_ = true;
        return false;
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
      usleep(10000);
    }
  }

  // Waits until the program has written at least `lines` lines to standard
  // output; false when it ends before or `seconds` pass.
  bool waitForOutputLines(int lines, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      QFile f(QString::fromStdString(outPath_));
      if (f.open(QIODevice::ReadOnly) && f.readAll().count('\n') >= lines) return true;
      if (exited_ || (pid_ > 0 && waitpid(pid_, &wstatus_, WNOHANG) == pid_)) {
        exited_ = true;
        return false;
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
      usleep(10000);
    }
  }

  Output finish() {
    Output o;
    if (pid_ > 0) {
      int wstatus = wstatus_;
      if (!exited_) {
        while (waitpid(pid_, &wstatus, 0) < 0) {
        }
      }
      if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
      if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
      pid_ = -1;
    }
    QFile fo(QString::fromStdString(outPath_)), fe(QString::fromStdString(errPath_));
    if (!outPath_.empty() && fo.open(QIODevice::ReadOnly)) o.out = fo.readAll();
    if (fe.open(QIODevice::ReadOnly)) o.err = fe.readAll();
    return o;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;  // reaped by waitForOutputLines, status in wstatus_
  int wstatus_ = 0;
  std::string outPath_;
  std::string errPath_;
};

// Names created in a folder, as they appear (inotify).
class FolderWatch {
 public:
  explicit FolderWatch(const QString& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, QFile::encodeName(dir).constData(), IN_CREATE);
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The next name created whose end is `suffix`; empty when none comes
  // within `seconds`.
  QString next(const QByteArray& suffix, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      while (!pending_.isEmpty()) {
        const QByteArray name = pending_.takeFirst();
        if (name.endsWith(suffix)) return QFile::decodeName(name);
      }
      const double left =
          seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (fd_ < 0 || left <= 0) return QString();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0) pending_.append(QByteArray(e->name));
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  QList<QByteArray> pending_;
};

// Runs program with args and waits for it.
inline Output run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& scratchDir, const Launch& launch = Launch()) {
  return Process(program, args, scratchDir, launch).finish();
}

// Runs hubgen into dir: a 640 x 480 hub named "hub", with any further options.
inline Output generateHub(const QString& dir, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--out", dir.toStdString(), "--name", "hub", "--size", "640x480"};
  args.insert(args.end(), more.begin(), more.end());
  return run(hubgen(), args, dir.toStdString());
}

// Tests over one hub made by generateHub (hub.png, hub.json, its templates)
// in a folder of the suite's own.
class HubSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    ASSERT_TRUE(dir_->isValid());
    const Output gen = generateHub(dir_->path());
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string path(const QString& name) { return dir_->filePath(name).toStdString(); }
  static std::string scratch() { return dir_->path().toStdString(); }

  inline static QTemporaryDir* dir_ = nullptr;
};

// Every name in dir, hidden ones too (a temporary file left behind).
inline QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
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
