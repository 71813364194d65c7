// Batch test: annotation lookup, point comparison and the batch log.
#include "mrcore.h"

#include "batchtest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storagescan.h"

namespace {

void (*gBeforeTakeBack)(const QString&) = nullptr;

// The lock of the log held while a line is appended and, if need be, taken
// back, so that the line of another run appending to the same log (another
// batch) waits rather than goes with it. Released when the descriptor is
// closed. A holder that keeps it is waited for a fifth of a second (a run
// holds it for a few system calls); the line is then written without it,
// and the take-back still checks what the log ends with.
void lockLog(int fd) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return;
    ::usleep(1000);
  }
}

// Whether the log ends with exactly the n bytes given, written at start:
// only then is taking them back taking back nothing else. A log open for
// writing only is judged by its length.
bool logEndsWith(int fd, off_t start, const char* bytes, qint64 n) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size != start + n) return false;
  QByteArray back(static_cast<int>(n), '\0');
  const ssize_t got = ::pread(fd, back.data(), static_cast<size_t>(n), start);
  if (got < 0 && errno == EBADF) return true;
  return got == n && std::memcmp(back.constData(), bytes, static_cast<size_t>(n)) == 0;
}

// Annotated points farther out than this are not image coordinates; the
// bounding rectangle of such points would overflow.
constexpr int kMaxAnnotationCoord = 1000000;

// One run must stay one line of the log: every C0 control character (line
// breaks, NUL, tabs, escapes, ...) becomes a blank.
QString singleLine(QString text) {
  for (QChar& c : text)
    if (c.unicode() < 0x20) c = QLatin1Char(' ');
  return text;
}

// What a document the storage reader refuses is, in the batch test's words
// (the reader's own text names its source lines and assertions).
const char kNotAStorageDocument[] =
    "not an OpenCV storage document (XML, or YAML beginning with %YAML:1.0)";

void warnAnnotation(const QString& path, const QString& what) {
  qWarning().noquote() << QStringLiteral("batch test: annotation \"%1\" %2").arg(path, what);
}

// Opens an annotation for reading after the storage pre-check (the parser
// recurses without limit on nesting). False, with a warning naming the file,
// when the file is refused or does not open.
bool openAnnotation(const std::string& path, cv::FileStorage& fs) {
  const QString name = QString::fromLocal8Bit(path.c_str());
  std::string why;
  if (!storagescan::checkStorageFile(path, &why)) {
    warnAnnotation(name, QStringLiteral("refused: ") + QString::fromStdString(why));
    return false;
  }
  if (QFileInfo(name).size() == 0) {
    warnAnnotation(name, QStringLiteral("is empty"));
    return false;
  }
  try {
    if (fs.open(path, cv::FileStorage::READ)) return true;
  } catch (const std::exception&) {
  }
  warnAnnotation(name, QStringLiteral("can not be read: ") + QLatin1String(kNotAStorageDocument));
  return false;
}

// Points of the region node `name`; empty when the node is no map or has no
// points. False, with *why, when its "points" are not the flat list of x, y
// pairs the reader takes (it would raise).
bool regionPoints(const cv::FileNode& node, const char* name, std::vector<cv::Point>* points,
                  QString* why) {
  AnnotationRegion region;
  points->clear();
  if (!node.isMap()) return true;
  const cv::FileNode idNode = node["id"];
  if (idNode.isInt()) region.id = static_cast<int>(idNode);
  const cv::FileNode list = node["points"];
  if (list.empty()) return true;
  bool numbers = list.isSeq();
  for (cv::FileNodeIterator it = list.begin(); numbers && it != list.end(); ++it)
    numbers = (*it).isInt() || (*it).isReal();
  if (!numbers) {
    *why = QStringLiteral("%1 \"points\" is not a list of numbers").arg(QLatin1String(name));
    return false;
  }
  if (list.size() % 2 != 0) {
    *why = QStringLiteral("%1 \"points\" holds %2 numbers, not x, y pairs").arg(QLatin1String(name)).arg(list.size());
    return false;
  }
  list >> region.points;
  *points = region.points;
  return true;
}

// Index n of a top-level name "region<n>" written as std::to_string(n) would
// write it (no sign, no leading zero); -1 for other names and for indices
// beyond `limit`.
long regionIndex(const std::string& name, long limit) {
  static const std::string prefix = "region";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = name.substr(prefix.size());
  if (digits.size() > 1 && digits[0] == '0') return -1;
  long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    if (n > limit) return -1;
  }
  return n;
}

}  // namespace

QString annotationPathFor(const QString& modelName, const QString& imagePath) {
  const QString base = modelName.split(QStringLiteral("##"), Qt::KeepEmptyParts).first();
  if (base.isEmpty()) return QString();
  QString path = imagePath;
  path.replace(base, base + QStringLiteral("-out"), Qt::CaseSensitive);
  path.chop(3);
  path += QStringLiteral("xml");
  return path;
}

bool checkBatchPoint(QString modelName, cv::Point valvePoint, int /*error*/,
                     QString /*folderBase*/, QString imagePath) {
  const QString path = annotationPathFor(modelName, imagePath);
  if (path.isEmpty()) {
    qWarning() << "batch test: model name has no base name, no annotation looked up:"
               << modelName;
    return false;
  }
  bool ok = false;
  const cv::Point mark = readAnnotationPoint(path, &ok);
  if (!ok) return false;
  const float dx = static_cast<float>(mark.x) - static_cast<float>(valvePoint.x);
  const float dy = static_cast<float>(mark.y) - static_cast<float>(valvePoint.y);
  const float dist = std::sqrt(dx * dx + dy * dy);
  return std::sqrt(dist) < 10.f;
}

cv::Point readAnnotationPoint(QString path, bool* ok) {
  if (ok) *ok = false;
  const std::string local = path.toLocal8Bit().toStdString();
  if (!QFileInfo(path).isFile()) {
    warnAnnotation(path, QStringLiteral("not found"));
    return cv::Point(0, 0);
  }
  // Only the first region is used: it is read directly, whatever the number
  // of regions in the document.
  std::vector<cv::Point> points;
  {
    cv::FileStorage fs;
    if (!openAnnotation(local, fs)) return cv::Point(0, 0);
    QString why;
    bool read = false;
    try {
      read = regionPoints(fs["region0"], "region0", &points, &why);
    } catch (const std::exception&) {
      why = QLatin1String(kNotAStorageDocument);
    }
    if (!read) {
      warnAnnotation(path, QStringLiteral("can not be read: ") + why);
      return cv::Point(0, 0);
    }
  }
  if (points.empty()) {
    warnAnnotation(path, QStringLiteral("has no region0 points"));
    return cv::Point(0, 0);
  }
  for (const cv::Point& p : points) {
    if (std::abs(static_cast<long long>(p.x)) > kMaxAnnotationCoord ||
        std::abs(static_cast<long long>(p.y)) > kMaxAnnotationCoord) {
      warnAnnotation(path, QStringLiteral("holds a point beyond +-%1 pixels, refused").arg(kMaxAnnotationCoord));
      return cv::Point(0, 0);
    }
  }
  const cv::Rect box = cv::boundingRect(points);
  if (ok) *ok = true;
  return cv::Point(box.x + box.width / 2, box.y + box.height / 2);
}

std::vector<std::vector<cv::Point>> readAnnotationRegions(std::string path) {
  std::vector<std::vector<cv::Point>> result;
  if (!QFileInfo(QString::fromLocal8Bit(path.c_str())).isFile()) return result;
  cv::FileStorage fs;
  if (!openAnnotation(path, fs)) return result;
  try {
    // One walk over the top level finds every "region<n>" node (a lookup by
    // name per region would scan the top level once per region).
    const cv::FileNode root = fs.root();
    const long limit = static_cast<long>(root.size());
    std::map<long, cv::FileNode> regions;
    for (cv::FileNodeIterator it = root.begin(); it != root.end(); ++it) {
      const cv::FileNode node = *it;
      const long n = regionIndex(node.name(), limit);
      if (n >= 0) regions.emplace(n, node);  // the first node of a name counts
    }
    for (long n = 0;; ++n) {
      const auto found = regions.find(n);
      if (found == regions.end()) break;
      std::vector<cv::Point> points;
      QString why;
      if (!regionPoints(found->second, ("region" + std::to_string(n)).c_str(), &points, &why)) {
        warnAnnotation(QString::fromLocal8Bit(path.c_str()), QStringLiteral("can not be read: ") + why);
        return {};
      }
      if (points.empty()) break;
      result.push_back(std::move(points));
    }
    fs.release();
  } catch (const std::exception&) {
    warnAnnotation(QString::fromLocal8Bit(path.c_str()),
                   QStringLiteral("can not be read: ") + QLatin1String(kNotAStorageDocument));
    result.clear();
  }
  return result;
}

bool batchLogPath(const QString& folderBase, const QString& fileName, QString* path) {
  const bool plain = !fileName.isEmpty() && !fileName.contains(QLatin1Char('/')) &&
                     !fileName.contains(QLatin1Char('\\')) &&
                     !fileName.contains(QChar(0)) && fileName != QLatin1String(".") &&
                     fileName != QLatin1String("..");
  if (!plain) {
    qWarning() << "batch test: log file name must be a plain file name, nothing written:"
               << fileName;
    return false;
  }
  if (path) *path = QDir(folderBase).filePath(fileName);
  return true;
}

QString batchLogLine(const QString& modelName, unsigned result, const QString& imagePath,
                     const QDateTime& when) {
  // One pass over the pattern, so a '%' in the model name or the path stays text.
  return QStringLiteral("time:%1, model:%2, result:%3, file:%4\r\n")
      .arg(when.toString(QStringLiteral("yyyy-MM-dd hh-mm-ss zzz")), singleLine(modelName),
           QString::number(result), singleLine(imagePath));
}

bool appendBatchLog(QString modelName, unsigned result, QString imagePath, QString logPath) {
  const QByteArray name = logPath.toLocal8Bit();
  auto fail = [&logPath](const QString& why) {
    qWarning().noquote() << "batch test: can not write the log" << logPath << "-" << why
                         << "- line not written";
    return false;
  };
  if (logPath.isEmpty()) return fail(QStringLiteral("no log path"));
  // The log's folder is created when missing, as the log itself is.
  const QString folder = QFileInfo(logPath).path();
  if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
    return fail(QStringLiteral("can not create its folder ") + folder);
  // A symbolic link is not followed and a FIFO or device does not block the
  // run: only a regular file receives the line. Open for reading too where
  // it may be, to see what it ends with before a take-back.
  const int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(name.constData(), O_RDWR | flags, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(name.constData(), O_WRONLY | flags, 0644);
  if (fd < 0) {
    const int err = errno;
    return fail(err == ELOOP ? QStringLiteral("it is a symbolic link")
                             : QString::fromLocal8Bit(std::strerror(err)));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(QStringLiteral("not a regular file"));
  }
  // Never into the run's own inputs: the image inspected or its annotation
  // (the same file under any name).
  const QString inputs[] = {imagePath, annotationPathFor(modelName, imagePath)};
  for (const QString& input : inputs) {
    struct stat in;
    if (!input.isEmpty() && ::stat(input.toLocal8Bit().constData(), &in) == 0 && in.st_dev == st.st_dev &&
        in.st_ino == st.st_ino) {
      ::close(fd);
      return fail(input == imagePath ? QStringLiteral("it is the task's image")
                                     : QStringLiteral("it is the image's annotation"));
    }
  }
  const QByteArray bytes =
      batchLogLine(modelName, result, imagePath, QDateTime::currentDateTime()).toLocal8Bit();
  lockLog(fd);
  // Unbuffered: every byte of the line goes to write(2) here, and a failure
  // is seen at once (a full disk, a file size limit).
  qint64 done = 0;
  off_t start = -1;  // where the line's first byte landed (appended: the end then)
  int writeError = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError = n < 0 ? errno : EIO;
      break;
    }
    if (done == 0) start = ::lseek(fd, 0, SEEK_CUR) - n;
    done += n;
  }
  // A line is whole or absent: the part of a line written is taken back, so
  // that the log keeps its length from before and the next line starts a
  // line of its own; only while the log ends with that part, so that a line
  // another process appended meanwhile stays.
  if (writeError != 0 && done > 0 && start >= 0) {
    if (gBeforeTakeBack != nullptr) gBeforeTakeBack(logPath);
    if (logEndsWith(fd, start, bytes.constData(), done)) (void)::ftruncate(fd, start);
  }
  const int closed = ::close(fd);
  if (writeError == 0 && closed != 0) writeError = errno;
  if (writeError != 0) return fail(QString::fromLocal8Bit(std::strerror(writeError)));
  return true;
}

void setBatchLogTakeBackHook(void (*hook)(const QString& logPath)) { gBeforeTakeBack = hook; }
