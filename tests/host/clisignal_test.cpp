// The command-line programs' stop signals, each case in a child process of
// its own: which signals only ask to stop, which end the process, and that
// the cleanup runs before a signal ends it (removing every output still
// under its temporary name).
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clifile.h"
#include "clisignal.h"

namespace {

int gCleanupFd = -1;

void markCleanup() {
  if (gCleanupFd >= 0) (void)!::write(gCleanupFd, "c", 1);
}

struct Sent {
  int signal;
  double after;  // seconds after the one before
};

struct Ending {
  int status = -1;  // exit status: the stop signal asked for, or -1
  int signal = 0;   // the signal that ended the process
  bool cleaned = false;
};

// Raises the signals in a child with the stop handlers installed (and, with
// finishWork, asked to finish its work on a stop); the child exits with
// the stop signal it was asked to stop by.
Ending runChild(bool finishWork, const std::vector<Sent>& sent) {
  int fds[2];
  if (::pipe(fds) != 0) return Ending();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    gCleanupFd = fds[1];
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
    cli::installStopHandlers(markCleanup);
    if (finishWork) cli::finishWorkOnStop();
    for (const Sent& s : sent) {
      timespec wait{};
      wait.tv_sec = static_cast<time_t>(s.after);
      wait.tv_nsec = static_cast<long>((s.after - static_cast<double>(wait.tv_sec)) * 1e9);
      ::nanosleep(&wait, nullptr);
      ::raise(s.signal);
    }
    ::_exit(cli::stopSignal());
  }
  ::close(fds[1]);
  Ending e;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
  char c = 0;
  e.cleaned = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  return e;
}

TEST(StopSignals, TheSameSignalRepeatedAtOnceIsOneRequestAnotherEndsTheProcess) {
  const double later = cli::kRepeatSeconds + 0.3;
  struct Case {
    const char* name;
    bool finishWork;
    std::vector<Sent> sent;
    Ending expected;
  };
  const Case cases[] = {
      {"not finishing work: the first signal ends it", false, {{SIGTERM, 0}}, {-1, SIGTERM, true}},
      {"the first signal asks to stop", true, {{SIGHUP, 0}}, {SIGHUP, 0, false}},
      // A closed terminal (SIGHUP from the shell and the kernel), timeout
      // (the process and its group).
      {"the same signal twice at once", true, {{SIGHUP, 0}, {SIGHUP, 0}}, {SIGHUP, 0, false}},
      {"the same signal three times at once", true, {{SIGTERM, 0}, {SIGTERM, 0}, {SIGTERM, 0.1}}, {SIGTERM, 0, false}},
      {"another signal ends it", true, {{SIGHUP, 0}, {SIGTERM, 0}}, {-1, SIGTERM, true}},
      {"the same signal later ends it", true, {{SIGINT, 0}, {SIGINT, later}}, {-1, SIGINT, true}},
      // A closed pipe is a write error, never a silent end.
      {"SIGPIPE is ignored", false, {{SIGPIPE, 0}}, {0, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending e = runChild(c.finishWork, c.sent);
    EXPECT_EQ(e.status, c.expected.status);
    EXPECT_EQ(e.signal, c.expected.signal);
    EXPECT_EQ(e.cleaned, c.expected.cleaned);
  }
}

// The names in dir, but "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// A tool writes its outputs together: all lie under temporary names until
// the last is complete. A signal that ends it then removes every one.
TEST(StopSignals, AnEndingSignalRemovesEveryOutputNotYetInPlace) {
  char dirTemplate[] = "/tmp/clisignal-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
    cli::installStopHandlers(cli::removePendingTempFilesFromSignal);
    cli::OutputSet outputs("test");
    for (const char* name : {"a.json", "b.json", "c.json"})
      if (!outputs.addText(dir + "/" + name, "{}\n")) ::_exit(3);
    if (entries(dir).size() != 3) ::_exit(4);
    ::raise(SIGINT);
    ::_exit(0);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exit status " << WEXITSTATUS(wstatus);
  EXPECT_EQ(WTERMSIG(wstatus), SIGINT);
  const std::vector<std::string> left = entries(dir);
  for (const std::string& name : left) {
    ADD_FAILURE() << "left behind: " << name;
    ::unlink((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

// A pool thread that cannot start another throws where nothing catches it,
// while the program is telling the failure it follows from (a run that ran
// out of memory): the program's line is the only one, and the process ends
// with status 2 once it is out. Before, the thread's "failed: ..." line
// could follow the program's. A thread that throws first tells its own
// line, and the program's claim then fails.
TEST(UncaughtExceptions, ALineTheProgramTellsIsTheOnlyOne) {
  struct Case {
    const char* name;
    bool claimFirst;
    const char* expected;
  };
  const Case cases[] = {
      {"the program's line claimed first", true, "run: ran out\n"},
      {"the exception first", false, "prog: failed: pthread_create has failed: out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], STDERR_FILENO);
      cli::reportUncaughtExceptions("prog");
      const timespec tenth{0, 100000000};
      if (c.claimFirst) {
        if (!cli::claimFailureLine()) ::_exit(3);
        std::thread([] { throw std::runtime_error("pthread_create has failed: out"); }).detach();
        ::nanosleep(&tenth, nullptr);  // the thread ends the process while the line is claimed
        (void)!::write(STDERR_FILENO, "run: ran out\n", 13);
        cli::failureLineTold();
      } else {
        std::thread([] { throw std::runtime_error("pthread_create has failed: out"); }).detach();
        ::nanosleep(&tenth, nullptr);  // the process ends here
        if (cli::claimFailureLine()) (void)!::write(STDERR_FILENO, "run: ran out\n", 13);
      }
      for (int i = 0; i < 50; ++i) ::nanosleep(&tenth, nullptr);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 2);
    EXPECT_EQ(err, c.expected);
  }
}

}  // namespace
