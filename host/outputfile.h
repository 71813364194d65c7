// Files the host writes, and the lock of a batch's output folder.
//
// Each output is written as clifile.h's OutputFile writes it: under a
// temporary name in its own folder, renamed into place once complete. The
// temporary files being written are known to a signal handler, which may
// remove them before the process ends (removePendingFilesFromSignal).
//
// A batch holds the lock of its output folder from before its first image to
// its end, so that two batches cannot write into one folder at once: an
// flock on the folder itself, which no removal or renaming of a file in it
// can take away, and on the file ".valve-host.lock" in it, which shows the
// lock and which the batch removes at its end (only while it is the file the
// batch made or found there). The kernel releases both when the process
// ends however it ends; a lock file left behind by a killed batch holds no
// lock. Something other than a regular file under the lock file's name (a
// FIFO, a link, a folder) is refused, never opened to wait on.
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
  // process holds it (*busy true), or the folder cannot be locked or the
  // lock file made (a name that is not a regular file among the reasons).
  bool acquire(const QString& dir, QString* error, bool* busy);

  // Name of the lock file in the folder.
  static const char* fileName();

  // The locked folder, open while the lock is held (else -1): what a batch
  // writes is written relative to it, so that the name the folder was
  // given may come to lead elsewhere (a link re-pointed, the folder moved
  // away and another made) without a file going anywhere else.
  int dirFd() const { return held_ ? dirFd_ : -1; }

 private:
  void release();

  int dirFd_ = -1;   // the folder, locked
  int fileFd_ = -1;  // the lock file in it
  bool held_ = false;
};

// The file names of a batch's annotated images, one for each of images in
// its order: the image's name without its last suffix and with ".png"; a
// name taken already gets "-2", "-3", ... ("a.png", "a-2.png"). Linear in
// the number of images however many share a name.
QStringList batchOutputNames(const QStringList& images);

// Removes the temporary files being written and the held folder lock's file.
// Async-signal-safe: for a handler that ends the process.
void removePendingFilesFromSignal();

// Removes from the folder dirFd the temporary files of OutputFile's naming
// (".NAME.PID-N.tmp", regular files only) whose NAME is one of names (file
// names in dir, as the final paths of OutputFile::open) and whose writing
// process has ended: what a process killed outright leaves behind. A file
// whose process still runs, of another NAME, named otherwise, or that is
// one of inputs (by device and inode: an input may bear any name) is left
// alone. Returns the number of files removed.
int removeStaleTempFiles(int dirFd, const QStringList& names, const QStringList& inputs);
