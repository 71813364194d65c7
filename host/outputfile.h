// Files the host writes, and the lock of a batch's output folder.
//
// Each output is written under a temporary name in its own folder and renamed
// into place once it is complete, so that its final name holds either its
// former content or the whole new file, never part of one: not after a
// failed write, a full disk, an interrupt or a kill. The temporary file being
// written is known to a signal handler, which may remove it before the
// process ends (removePendingFilesFromSignal).
//
// A batch holds the lock of its output folder (an flock'ed file in it) from
// before its first image to its end, so that two batches cannot write into
// one folder at once. The kernel releases the lock when its process ends
// however it ends; a lock file left behind by a killed batch holds no lock.
#pragma once

#include "mrcore.h"

#include <QString>
#include <QStringList>

// One output being written: open() creates the temporary file beside the
// final path, commit() renames it into place. Destroyed without a commit, it
// removes the temporary file and the final path is left as it was.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file for finalPath. A final path that is a symbolic
  // link is written through it: its target is the file replaced. An existing
  // target keeps its permission bits. False with *error ("PATH: cannot write
  // image: REASON") when no file can be created there.
  bool open(const QString& finalPath, QString* error);
  // The temporary file's descriptor while open, else -1.
  int fd() const { return fd_; }
  // Flushes the file to disk and renames it to the final path. False with
  // *error when either fails; the temporary file is then removed.
  bool commit(QString* error);
  // Removes the temporary file, if any, leaving the final path alone.
  void discard();

 private:
  int fd_ = -1;
  QString finalPath_;  // the file replaced (a link's target)
  QString shownPath_;  // the path as given, for messages
  QByteArray tempPath_;
};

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

// Removes the temporary file being written and the held folder lock's file.
// Async-signal-safe: for a handler that ends the process.
void removePendingFilesFromSignal();

// Removes from dir the temporary files of OutputFile's naming
// (".NAME.PID-N.tmp", regular files only) whose NAME is one of names (file
// names in dir, as the final paths of OutputFile::open) and whose writing
// process has ended: what a process killed outright leaves behind. A file
// whose process still runs, of another NAME, or named otherwise, is left
// alone. Returns the number of files removed.
int removeStaleTempFiles(const QString& dir, const QStringList& names);
