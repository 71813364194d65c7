#include "mrcore.h"

#include "outputfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The lock file's path, for a signal handler to remove.
constexpr size_t kMaxPath = 4096;
char gLockPath[kMaxPath];
std::atomic<bool> gLockSet{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace

// --- OutputDirLock ---------------------------------------------------------------

const char* OutputDirLock::fileName() { return ".valve-host.lock"; }

OutputDirLock::~OutputDirLock() {
  if (fd_ < 0) return;
  // Removed while still held: a process that opened the old file before
  // finds, once it holds that file's lock, that the name no longer leads to
  // it, and starts over.
  gLockSet.store(false, std::memory_order_release);
  ::unlink(path_.constData());
  ::close(fd_);
}

bool OutputDirLock::acquire(const QString& dir, QString* error, bool* busy) {
  *busy = false;
  const QByteArray path = QFile::encodeName(QDir(dir).filePath(QLatin1String(fileName())));
  if (static_cast<size_t>(path.size()) >= kMaxPath) {
    *error = QStringLiteral("%1: cannot lock the output directory: %2").arg(dir, errnoText(ENAMETOOLONG));
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = QStringLiteral("%1: cannot lock the output directory: %2").arg(dir, errnoText(errno));
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EINTR) continue;
      *busy = err == EWOULDBLOCK;
      *error = *busy ? QStringLiteral("%1: another valve-host batch is writing into this output directory; "
                                      "wait for it to end or choose another --out-dir")
                           .arg(dir)
                     : QStringLiteral("%1: cannot lock the output directory: %2").arg(dir, errnoText(err));
      return false;
    }
    // The lock counts only while the name still leads to the locked file
    // (its holder removes it when it ends).
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      path_ = path;
      std::memcpy(gLockPath, path.constData(), static_cast<size_t>(path.size()) + 1);
      gLockSet.store(true, std::memory_order_release);
      return true;
    }
    ::close(fd);
  }
  *error = QStringLiteral("%1: cannot lock the output directory: the lock file keeps changing").arg(dir);
  return false;
}

namespace {

// The writer's process id of a temporary file name ".NAME.PID-N.tmp", with
// its NAME in *name; 0 when the name is not one of them.
pid_t tempFileWriter(const char* entry, QByteArray* finalName) {
  const QByteArray name(entry);
  static const QByteArray suffix(".tmp");
  if (!name.startsWith('.') || !name.endsWith(suffix)) return 0;
  const QByteArray rest = name.mid(1, name.size() - 1 - suffix.size());
  const int dot = rest.lastIndexOf('.');
  if (dot <= 0) return 0;  // NAME must not be empty
  const QByteArray tag = rest.mid(dot + 1);
  const int dash = tag.indexOf('-');
  if (dash <= 0 || dash + 1 >= tag.size()) return 0;
  for (int i = 0; i < tag.size(); ++i)
    if (i != dash && (tag[i] < '0' || tag[i] > '9')) return 0;
  bool ok = false;
  const qlonglong pid = tag.left(dash).toLongLong(&ok);
  if (!ok || pid <= 0 || pid > INT_MAX) return 0;
  *finalName = rest.left(dot);
  return static_cast<pid_t>(pid);
}

}  // namespace

int removeStaleTempFiles(const QString& dir, const QStringList& names) {
  QSet<QByteArray> ours;
  for (const QString& n : names) ours.insert(QFile::encodeName(n).left(static_cast<int>(cli::kTempNameBytes)));
  DIR* d = ::opendir(QFile::encodeName(dir).constData());
  if (d == nullptr) return 0;
  int removed = 0;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    QByteArray finalName;
    const pid_t writer = tempFileWriter(e->d_name, &finalName);
    if (writer == 0 || writer == self || !ours.contains(finalName)) continue;
    // Only a process that no longer exists leaves its file for good (a
    // process of another user answers EPERM: it exists).
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void removePendingFilesFromSignal() {
  cli::removePendingTempFilesFromSignal();
  if (gLockSet.load(std::memory_order_acquire)) ::unlink(gLockPath);
}
