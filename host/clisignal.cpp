#include "mrcore.h"

#include "clisignal.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace cli {

namespace {

using Cleanup = void (*)();

// Written by the handler, which may run on any thread of the process, two
// signals at once on two threads: the first one is the one that swaps
// gStopSignal from 0, and gStopTime is its time (0 until it is stored).
std::atomic<int> gStopSignal{0};
std::atomic<long long> gStopTime{0};
std::atomic<bool> gFinishWork{false};
std::atomic<Cleanup> gCleanup{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<long long>::is_always_lock_free && std::atomic<Cleanup>::is_always_lock_free,
              "used from a signal handler");

constexpr long long kRepeatNanoseconds = static_cast<long long>(kRepeatSeconds * 1e9);

// Monotonic nanoseconds (clock_gettime is async-signal-safe); never 0.
long long now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return ns != 0 ? ns : 1;
}

// Whether sig only asks the program to stop: the first stop signal, or a
// repeat of it within the window, once finishWorkOnStop() was called.
bool onlyAsksToStop(int sig) {
  if (!gFinishWork.load()) return false;
  const long long t = now();
  int first = 0;
  if (gStopSignal.compare_exchange_strong(first, sig)) {
    gStopTime.store(t);
    return true;
  }
  if (first != sig) return false;
  const long long firstTime = gStopTime.load();
  return firstTime == 0 || t - firstTime <= kRepeatNanoseconds;  // 0: the first is being recorded now
}

void onStopSignal(int sig) {
  const int savedErrno = errno;
  if (onlyAsksToStop(sig)) {
    errno = savedErrno;
    return;
  }
  if (const Cleanup cleanup = gCleanup.load()) cleanup();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered, with its default action, when the handler returns
}

// A closed pipe and a file-size limit as write errors (EPIPE, EFBIG).
void ignoreWriteSignals() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  sigaction(SIGXFSZ, &ign, nullptr);
}

// The errno of standard output's first failed write; 0 while none failed.
std::atomic<int> gOutputError{0};
std::atomic<bool> gOutputErrorReported{false};

void keepOutputError(int err) {
  int none = 0;
  gOutputError.compare_exchange_strong(none, err != 0 ? err : EIO);
}

// The program named by an exception's line, and whether a thread is ending
// the process with one already.
const char* gProgram = "";
std::atomic<bool> gTerminating{false};

// Who writes the last failure line: nobody yet, the program's own line
// (being written, or out), or the exception's.
enum FailureLine : int { kLineFree, kLineClaimed, kLineTold, kLineOfException };
std::atomic<int> gFailureLine{kLineFree};

// std::terminate's handler: an exception that nothing caught, in any thread,
// told in one line before the process ends with status 2. No allocation:
// memory may be what ran out.
[[noreturn]] void onUncaughtException() {
  const std::exception_ptr e = std::current_exception();
  if (e == nullptr) std::abort();  // not an exception's end: as before
  if (gTerminating.exchange(true)) {
    for (;;) pause();  // another thread ends the process
  }
  int claim = kLineFree;
  if (!gFailureLine.compare_exchange_strong(claim, kLineOfException)) {
    // The program tells the failure this follows from: its line is the
    // last. It is waited for a while (not for ever: the exception may have
    // left the very thread that was writing it).
    const timespec ms{0, 1000000};
    for (int i = 0; i < 2000 && gFailureLine.load() == kLineClaimed; ++i) nanosleep(&ms, nullptr);
    if (const Cleanup cleanup = gCleanup.load()) cleanup();
    ::_exit(2);
  }
  const char* what = "an unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  char line[600];
  int n = std::snprintf(line, sizeof line - 1, "%s: failed: ", gProgram);
  if (n < 0) n = 0;
  for (const char* c = what; *c != '\0' && n < static_cast<int>(sizeof line) - 2; ++c) {
    const bool blank = *c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\v' || *c == '\f';
    if (!blank) line[n++] = *c;
    else if (line[n - 1] != ' ') line[n++] = ' ';
  }
  if (line[n - 1] == ' ') --n;
  line[n++] = '\n';
  const ssize_t written = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
  (void)written;
  if (const Cleanup cleanup = gCleanup.load()) cleanup();
  ::_exit(2);
}

}  // namespace

void reportUncaughtExceptions(const char* program) {
  gProgram = program;
  std::set_terminate(onUncaughtException);
}

bool claimFailureLine() {
  int line = gFailureLine.load();
  while (line != kLineOfException)
    if (gFailureLine.compare_exchange_weak(line, kLineClaimed)) return true;
  return false;
}

void failureLineTold() { gFailureLine.store(kLineTold); }

void awaitEnd() {
  for (;;) pause();
}

void installStopHandlers(void (*cleanup)()) {
  gCleanup.store(cleanup);
  ignoreWriteSignals();
  const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : stopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : stopSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

void finishWorkOnStop() { gFinishWork.store(true); }

int stopSignal() { return gStopSignal.load(); }

bool writeStandardOutput(const char* data, std::size_t size) {
  if (gOutputError.load() != 0) return false;
  ignoreWriteSignals();
  errno = 0;
  if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0) {
    keepOutputError(errno);
    return false;
  }
  return true;
}

int standardOutputError() {
  ignoreWriteSignals();
  errno = 0;
  // A stream whose earlier write failed keeps its error flag, and may have
  // nothing left to flush: that loss counts too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) keepOutputError(errno);
  return gOutputError.load();
}

int outputErrorStatus(int error) { return error == EPIPE ? kExitClosedPipe : kExitOutputError; }

bool reportStandardOutputError(const char* program) {
  const int err = standardOutputError();
  if (err == 0) return false;
  if (!gOutputErrorReported.exchange(true))
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, std::strerror(err));
  return true;
}

int runReportingExceptions(const char* program, int (*body)(int, char**), int argc, char** argv) {
  std::string what;
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown exception";
  }
  // On one line: OpenCV's texts end in a newline.
  std::string line;
  for (char c : what) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!blank) line += c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  std::fprintf(stderr, "%s: failed: %s\n", program, line.c_str());
  return checkStandardOutput(program, 2);
}

int checkStandardOutput(const char* program, int status) {
  if (!reportStandardOutputError(program)) return status;
  return status >= 2 ? status : outputErrorStatus(standardOutputError());
}

}  // namespace cli
