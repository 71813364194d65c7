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
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The held lock, for a signal handler to remove its file: the locked
// folder's descriptor (-1 while none is held) and the lock file's device and
// inode, set before the descriptor is published.
std::atomic<int> gLockDirFd{-1};
dev_t gLockDev = 0;
ino_t gLockIno = 0;
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Removes the lock file of the folder dirFd while its name leads to the file
// (dev, ino), never a file that took its name. Async-signal-safe.
void removeLockFile(int dirFd, dev_t dev, ino_t ino) {
  struct stat st;
  if (::fstatat(dirFd, OutputDirLock::fileName(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
      st.st_ino == ino)
    ::unlinkat(dirFd, OutputDirLock::fileName(), 0);
}

// flock without waiting, again when a signal interrupts it.
int lockNoWait(int fd) {
  int rc = 0;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// --- OutputDirLock ---------------------------------------------------------------

const char* OutputDirLock::fileName() { return ".valve-host.lock"; }

OutputDirLock::~OutputDirLock() { release(); }

void OutputDirLock::release() {
  if (held_) {
    int published = dirFd_;
    gLockDirFd.compare_exchange_strong(published, -1);
    // Removed while still held, and only while it is the file locked.
    struct stat st;
    if (::fstat(fileFd_, &st) == 0) removeLockFile(dirFd_, st.st_dev, st.st_ino);
  }
  held_ = false;
  if (fileFd_ >= 0) ::close(fileFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  fileFd_ = dirFd_ = -1;
}

bool OutputDirLock::acquire(const QString& dir, QString* error, bool* busy) {
  release();
  *busy = false;
  const QString lockPath = QDir(dir).filePath(QLatin1String(fileName()));
  auto refuse = [&](const QString& why) {
    release();
    *error = QStringLiteral("%1: cannot lock the output directory: %2").arg(dir, why);
    return false;
  };
  auto taken = [&] {
    release();
    *busy = true;
    *error = QStringLiteral("%1: another valve-host batch is writing into this output directory; "
                            "wait for it to end or choose another --out-dir")
                 .arg(dir);
    return false;
  };
  const QString notRegular = QStringLiteral("%1 is not a regular file").arg(lockPath);
  // The folder itself: no removal or renaming of a file in it takes this
  // lock away.
  dirFd_ = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return refuse(errnoText(errno));
  if (lockNoWait(dirFd_) != 0) return errno == EWOULDBLOCK ? taken() : refuse(errnoText(errno));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Looked at before it is opened (a FIFO would wait for a writer, a
    // device may act on being opened), opened without following a link or
    // waiting, and looked at again once open.
    struct stat st;
    if (::fstatat(dirFd_, fileName(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return refuse(notRegular);
    fileFd_ = ::openat(dirFd_, fileName(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       0644);
    if (fileFd_ < 0) return refuse(errno == ELOOP ? notRegular : errnoText(errno));
    if (::fstat(fileFd_, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(notRegular);
    // The file too, as it has always been locked: a batch of an earlier
    // valve-host locks only the file.
    if (lockNoWait(fileFd_) != 0) return errno == EWOULDBLOCK ? taken() : refuse(errnoText(errno));
    // Held where the name still leads to the locked file.
    struct stat named;
    if (::fstatat(dirFd_, fileName(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      held_ = true;
      gLockDev = st.st_dev;
      gLockIno = st.st_ino;
      gLockDirFd.store(dirFd_, std::memory_order_release);
      return true;
    }
    ::close(fileFd_);
    fileFd_ = -1;
  }
  return refuse(QStringLiteral("the lock file keeps changing"));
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

int removeStaleTempFiles(int dirFd, const QStringList& names, const QStringList& inputs) {
  QSet<QByteArray> ours;
  for (const QString& n : names) ours.insert(QFile::encodeName(n).left(static_cast<int>(cli::kTempNameBytes)));
  std::vector<std::pair<dev_t, ino_t>> inputFiles;
  for (const QString& in : inputs) {
    struct stat st;
    if (::stat(QFile::encodeName(in).constData(), &st) == 0) inputFiles.emplace_back(st.st_dev, st.st_ino);
  }
  // Read through a descriptor of its own: closedir closes it.
  const int readFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = readFd >= 0 ? ::fdopendir(readFd) : nullptr;
  if (d == nullptr) {
    if (readFd >= 0) ::close(readFd);
    return 0;
  }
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
    // An input only looks like one: it is read, never removed.
    if (std::find(inputFiles.begin(), inputFiles.end(), std::make_pair(st.st_dev, st.st_ino)) != inputFiles.end())
      continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

QStringList batchOutputNames(const QStringList& images) {
  QStringList names;
  names.reserve(images.size());
  QSet<QString> used;
  used.reserve(images.size());
  // For each name, the number its next "-N" form tries: no form is tried
  // twice, so the whole is linear however many images share a name.
  QHash<QString, int> nextNumber;
  for (const QString& path : images) {
    const QString name = QFileInfo(path).completeBaseName();
    QString candidate = name;
    if (used.contains(candidate)) {
      int& n = nextNumber[name];
      if (n < 2) n = 2;
      do candidate = QStringLiteral("%1-%2").arg(name).arg(n++);
      while (used.contains(candidate));
    }
    used.insert(candidate);
    names.append(candidate + QStringLiteral(".png"));
  }
  return names;
}

void removePendingFilesFromSignal() {
  cli::removePendingTempFilesFromSignal();
  const int dirFd = gLockDirFd.load(std::memory_order_acquire);
  if (dirFd >= 0) removeLockFile(dirFd, gLockDev, gLockIno);
}
