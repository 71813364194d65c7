// Files the host writes, and the lock of a batch's output folder.
//
// Each output is written as clifile.h's OutputFile writes it: under a
// temporary name in its own folder, renamed into place once complete. The
// temporary files being written are known to a signal handler, which may
// remove them before the process ends (removePendingFilesFromSignal).
//
// A batch holds the lock of its output folder (an flock'ed file in it) from
// before its first image to its end, so that two batches cannot write into
// one folder at once. The kernel releases the lock when its process ends
// however it ends; a lock file left behind by a killed batch holds no lock.
#pragma once

#include "mrcore.h"

#include <QString>
#include <QStringList>

#include "clifile.h"

// One output being written, temporary file and rename (clifile.h).
using cli::OutputFile;

// The lock of a batch's output folder, released (and its file removed) by
// the destructor.
class OutputDirLock {
 public:
  OutputDirLock() = default;
  ~OutputDirLock();
  OutputDirLock(const OutputDirLock&) = delete;
  OutputDirLock& operator=(const OutputDirLock&) = delete;

  // Takes the lock of dir without waiting. False with *error when another
  // process holds it (*busy true) or the lock file cannot be made.
  bool acquire(const QString& dir, QString* error, bool* busy);

  // Name of the lock file in the folder.
  static const char* fileName();

 private:
  int fd_ = -1;
  QByteArray path_;
};

// Removes the temporary files being written and the held folder lock's file.
// Async-signal-safe: for a handler that ends the process.
void removePendingFilesFromSignal();

// Removes from dir the temporary files of OutputFile's naming
// (".NAME.PID-N.tmp", regular files only) whose NAME is one of names (file
// names in dir, as the final paths of OutputFile::open) and whose writing
// process has ended: what a process killed outright leaves behind. A file
// whose process still runs, of another NAME, or named otherwise, is left
// alone. Returns the number of files removed.
int removeStaleTempFiles(const QString& dir, const QStringList& names);
