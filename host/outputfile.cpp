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

// Paths a signal handler may remove, kept in fixed buffers: one slot for the
// temporary file being written (two buffers, so that a new path is written
// into the one the handler cannot be reading), one for the lock file.
constexpr size_t kMaxPath = 4096;
// The most bytes of the final name a temporary file's name keeps.
constexpr int kTempNameBytes = 200;
char gTempPaths[2][kMaxPath];
std::atomic<int> gTempSlot{-1};
char gLockPath[kMaxPath];
std::atomic<bool> gLockSet{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

void publishTemp(const QByteArray& path) {
  if (static_cast<size_t>(path.size()) >= kMaxPath) return;  // such paths are refused before
  static int last = 0;
  const int slot = last = 1 - last;
  std::memcpy(gTempPaths[slot], path.constData(), static_cast<size_t>(path.size()) + 1);
  gTempSlot.store(slot, std::memory_order_release);
}

void withdrawTemp() { gTempSlot.store(-1, std::memory_order_release); }

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The file a write to path replaces: path itself, or the end of the chain of
// symbolic links it starts (which need not exist yet). False with errno set
// for a chain that loops.
bool resolveLinks(const QByteArray& path, QByteArray* target) {
  QByteArray p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    QByteArray link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.constData(), link.data(), static_cast<size_t>(link.size()));
    if (n < 0 || n >= link.size()) {
      if (n >= link.size()) errno = ENAMETOOLONG;
      return false;
    }
    link.truncate(static_cast<int>(n));
    if (!link.startsWith('/')) {
      const int slash = p.lastIndexOf('/');
      link.prepend(slash >= 0 ? p.left(slash + 1) : QByteArray());
    }
    p = link;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

// --- OutputFile ----------------------------------------------------------------

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const QString& finalPath, QString* error) {
  discard();
  shownPath_ = finalPath;
  auto refuse = [&](int err) {
    *error = QStringLiteral("%1: cannot write image: %2").arg(finalPath, errnoText(err));
    return false;
  };
  QByteArray target;
  if (!resolveLinks(QFile::encodeName(finalPath), &target)) return refuse(errno);
  finalPath_ = QFile::decodeName(target);

  // Beside the final file, hidden, named after it and this process; the
  // name is cut so that a long final name still leaves room for the rest.
  const int slash = target.lastIndexOf('/');
  const QByteArray dir = slash >= 0 ? target.left(slash + 1) : QByteArray();
  const QByteArray name = target.mid(slash + 1).left(kTempNameBytes);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QByteArray temp = dir + '.' + name + '.' + QByteArray::number(static_cast<qint64>(::getpid())) + '-' +
                            QByteArray::number(++counter) + ".tmp";
    if (static_cast<size_t>(temp.size()) >= kMaxPath) return refuse(ENAMETOOLONG);
    // Published before it exists, so that no moment leaves it unknown to
    // the signal handler; removing a name that is not there does no harm.
    publishTemp(temp);
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      withdrawTemp();
      if (err == EEXIST) continue;
      return refuse(err);
    }
    // A replaced file keeps its permission bits, as it did when it was
    // written in place.
    struct stat old;
    if (::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);
    fd_ = fd;
    tempPath_ = temp;
    return true;
  }
  return refuse(EEXIST);
}

bool OutputFile::commit(QString* error) {
  if (fd_ < 0) {
    *error = QStringLiteral("%1: cannot write image: not open").arg(shownPath_);
    return false;
  }
  // The data reaches the disk before the name does: after a crash the final
  // name holds the old file or the new one.
  int err = 0;
  if (::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err == 0 && ::rename(tempPath_.constData(), QFile::encodeName(finalPath_).constData()) != 0) err = errno;
  if (err != 0) {
    *error = QStringLiteral("%1: cannot write image: %2").arg(shownPath_, errnoText(err));
    discard();
    return false;
  }
  tempPath_.clear();
  withdrawTemp();
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.isEmpty()) ::unlink(tempPath_.constData());
  tempPath_.clear();
  withdrawTemp();
}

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
  for (const QString& n : names) ours.insert(QFile::encodeName(n).left(kTempNameBytes));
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
  const int slot = gTempSlot.load(std::memory_order_acquire);
  if (slot >= 0) ::unlink(gTempPaths[slot]);
  if (gLockSet.load(std::memory_order_acquire)) ::unlink(gLockPath);
}
