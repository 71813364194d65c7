// How the command-line programs end: on a stop signal, and when their
// standard output cannot be written.
//
// Stop signals are SIGINT, SIGTERM and SIGHUP. By default the first one ends
// the process at once, after an async-signal-safe cleanup (removing the
// temporary files being written). A program that finishes a unit of work
// before it stops (a batch finishing its current image) calls
// finishWorkOnStop(): the first signal then only asks it to stop, and the
// program reads stopSignal() between units. The same signal again within
// kRepeatSeconds counts as that first one (a closed terminal delivers SIGHUP
// twice, from the shell and from the kernel; `timeout` sends its signal to
// the process and to its group); another stop signal, or the same one later,
// ends the process at once.
//
// SIGPIPE and SIGXFSZ are ignored by installStopHandlers() and by the
// standard-output functions below: a closed pipe and a file-size limit
// (`ulimit -f`) become write errors (EPIPE, EFBIG "File too large") that the
// program reports as it reports a full disk, rather than a silent death that
// leaves its temporary files behind.
#pragma once

#include <cstddef>

namespace cli {

// How long a repeat of the first stop signal counts as the same request.
constexpr double kRepeatSeconds = 2.0;

// The status of a program whose standard output was closed by its reader:
// 128 + SIGPIPE, what a shell reports for a process SIGPIPE ended.
constexpr int kExitClosedPipe = 141;
// The status of a program whose standard output failed otherwise.
constexpr int kExitOutputError = 2;

// Installs the handler of the stop signals not ignored at start (a job
// started in the background of a non-interactive shell ignores SIGINT, and
// keeps doing so), and ignores SIGPIPE and SIGXFSZ. cleanup, when given, runs in the
// handler before a signal ends the process: it must be async-signal-safe.
void installStopHandlers(void (*cleanup)() = nullptr);

// From now on an exception that nothing catches, in any thread (a worker of
// OpenCV's thread pool that cannot start another thread under a memory
// limit), ends the program with one line, "PROGRAM: failed: WHAT", on
// standard error and status 2, after the stop handlers' cleanup, rather
// than an abort without a word.
void reportUncaughtExceptions(const char* program);
// The line that tells a failure such an exception may follow from (a run
// whose memory or threads ran out) is written between claimFailureLine()
// and failureLineTold(). From the claim on, such an exception ends the
// program with status 2 and no line of its own, once the claimed line is
// out. claimFailureLine() is false when another thread is already ending
// the program with its line: the caller then writes nothing and calls
// awaitEnd().
bool claimFailureLine();
void failureLineTold();
[[noreturn]] void awaitEnd();

// From now on the first stop signal asks the program to stop instead of
// ending it (see above).
void finishWorkOnStop();

// The stop signal received since finishWorkOnStop(), or 0.
int stopSignal();

// Writes data to standard output and flushes it; false once a write has
// failed (this one or an earlier one), whose errno is kept.
bool writeStandardOutput(const char* data, std::size_t size);

// Flushes standard output; the errno of its first failed write, or 0 when
// everything written so far reached it.
int standardOutputError();

// The status for an output error: kExitClosedPipe for EPIPE, else
// kExitOutputError.
int outputErrorStatus(int error);

// When standard output has failed, prints "PROGRAM: cannot write standard
// output: REASON" on standard error (once per process) and returns true.
bool reportStandardOutputError(const char* program);

// Runs a program's main body. An exception it lets out (an allocation that
// fails under a memory limit, `ulimit -v`) ends the program with one line,
// "PROGRAM: failed: WHAT", on standard error and status 2, rather than an
// abort without a word.
int runReportingExceptions(const char* program, int (*body)(int, char**), int argc, char** argv);

// What a program returns at its end: flushes standard output and, when
// anything written to it was lost, reports it and returns the output error's
// status in place of 0 or 1 (a status of 2 or more is kept); else status.
int checkStandardOutput(const char* program, int status);

}  // namespace cli
