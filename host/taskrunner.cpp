#include "mrcore.h"

#include "taskrunner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPointF>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "outputfile.h"

namespace {

QString exceptionText(const std::exception& e) {
  return QString::fromLocal8Bit(e.what()).simplified();
}

// The device an image is encoded into: a file descriptor that keeps the
// first write error (its errno) and takes every later byte without writing
// it. The encoder never sees a failure: a failing device would make libpng
// print a line of its own, and the reason would be lost in Qt's layers.
// Seekable, for the formats whose writers go back to fill in offsets.
class DescriptorSink : public QIODevice {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
  // The errno of the first failed write or seek; 0 when there was none.
  int failure() const { return failure_; }
  bool isSequential() const override { return false; }
  qint64 size() const override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? qMax<qint64>(st.st_size, pos()) : pos();
  }
  bool seek(qint64 pos) override {
    if (failure_ == 0 && ::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) failure_ = errno;
    return QIODevice::seek(pos);
  }

 protected:
  qint64 readData(char* /*data*/, qint64 /*maxSize*/) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    qint64 done = 0;
    while (failure_ == 0 && done < size) {
      const ssize_t n = ::write(fd_, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failure_ = n < 0 ? errno : EIO;
      else done += n;
    }
    return size;
  }

 private:
  int fd_;
  int failure_ = 0;
};

// Memory that ran out during a run: set by the allocation failure handlers
// (in any thread of the run), read by the run's thread after Exec.
std::atomic<bool> gInRun{false};
std::atomic<bool> gMemoryRanOut{false};
// Written by the first to set gMemoryRanOut; a buffer of its own, since
// memory has run out when it is written.
char gMemoryReason[160];

void noteMemoryRanOut(const char* reason) {
  if (gInRun.load() && !gMemoryRanOut.exchange(true)) {
    std::strncpy(gMemoryReason, reason, sizeof gMemoryReason - 1);
    gMemoryReason[sizeof gMemoryReason - 1] = '\0';
  }
}

// operator new's failure: noted, then failed as it would have.
void onNewFailure() {
  noteMemoryRanOut("memory allocation failed");
  throw std::bad_alloc();
}

// Every OpenCV error passes here before it is thrown; an allocation that
// failed is noted. Nothing is printed.
int onOpenCvError(int status, const char* /*func*/, const char* err, const char* /*file*/, int /*line*/,
                  void* /*data*/) {
  if (status == cv::Error::StsNoMem) noteMemoryRanOut(err != nullptr ? err : "memory allocation failed");
  return 0;
}

}  // namespace

bool memoryRanOutInRun() { return gInRun.load() && gMemoryRanOut.load(); }

bool declareInto(IAlgo& algo, RecordingAlgorithm& alg, QString* error) {
  try {
    algo.declareParams(nullptr, &alg);
    return true;
  } catch (const std::exception& e) {
    *error = QStringLiteral("the plug-in failed while declaring its parameters: %1")
                 .arg(exceptionText(e));
  } catch (...) {
    *error = QStringLiteral("the plug-in failed while declaring its parameters");
  }
  return false;
}

RunOutcome runExec(IAlgo& algo, RecordingTask& task, RecordingAlgorithm& alg) {
  RunOutcome outcome;
  alg.clearRun();
  gMemoryRanOut = false;
  gMemoryReason[0] = '\0';
  std::set_new_handler(onNewFailure);
  cv::redirectError(onOpenCvError);
  gInRun = true;
  const auto start = std::chrono::steady_clock::now();
  try {
    outcome.ok = algo.Exec(&task, &alg);
  } catch (const std::exception& e) {
    outcome.threw = true;
    outcome.failure = QStringLiteral("the plug-in failed during the run: %1").arg(exceptionText(e));
  } catch (...) {
    outcome.threw = true;
    outcome.failure = QStringLiteral("the plug-in failed during the run with an unknown exception");
  }
  const auto stop = std::chrono::steady_clock::now();
  if (gMemoryRanOut) {
    outcome.ok = false;
    outcome.threw = true;
    outcome.ranOut = true;
    outcome.failure = QStringLiteral("the plug-in ran out of memory during the run (%1)")
                          .arg(QString::fromLocal8Bit(gMemoryReason).simplified());
  }
  gInRun = false;
  cv::redirectError(nullptr);
  std::set_new_handler(nullptr);
  outcome.elapsedMs = std::chrono::duration<double, std::milli>(stop - start).count();
  return outcome;
}

bool prepareTask(const TaskDefinition& taskDef, const QString& imagePath, RecordingTask* task,
                 QString* error) {
  if (imagePath.isEmpty()) {
    *error = QStringLiteral("%1: no image: name one with \"image\" or --image").arg(taskDef.path);
    return false;
  }
  cv::Mat image;
  if (!readImageFile(imagePath, &image, error)) return false;
  // The run takes 8-bit grey, colour or colour with alpha; anything else
  // would reach it as an empty grey image.
  if (!checkEightBitImage(image, imagePath, error)) return false;
  DetectorTaskRecord& rec = task->record();
  rec.taskModelName = taskDef.modelName;
  rec.taskImageName = imagePath;
  rec.taskImage = image;
  rec.taskData = QVariant(taskDef.taskData);
  task->variables() = taskDef.variables;
  return true;
}

QJsonValue variantToJson(const QVariant& value) {
  if (!value.isValid()) return QJsonValue();
  const int type = value.userType();
  if (type == qMetaTypeId<cv::Mat>()) {
    const cv::Mat m = value.value<cv::Mat>();
    QJsonObject o;
    o.insert(QStringLiteral("rows"), m.rows);
    o.insert(QStringLiteral("cols"), m.cols);
    o.insert(QStringLiteral("channels"), m.channels());
    return o;
  }
  if (type == qMetaTypeId<ZQ_DETECTOR_ROI_DATA>()) {
    const ZQ_DETECTOR_ROI_DATA r = value.value<ZQ_DETECTOR_ROI_DATA>();
    QJsonArray groups;
    for (const auto& g : r.shapeGroups) {
      QJsonArray shapes;
      for (const DetectorRoiShape& s : g) {
        QJsonArray vals;
        for (float f : s.values) vals.append(static_cast<double>(f));
        QJsonObject so;
        so.insert(QStringLiteral("kind"), s.kind);
        so.insert(QStringLiteral("values"), vals);
        shapes.append(so);
      }
      groups.append(shapes);
    }
    QJsonObject o;
    o.insert(QStringLiteral("shapeGroups"), groups);
    return o;
  }
  switch (type) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QString: return value.toString();
    case QMetaType::QPointF:
    case QMetaType::QPoint: {
      const QPointF p = value.toPointF();
      return QJsonArray{p.x(), p.y()};
    }
    case QMetaType::QImage: {
      const QImage img = value.value<QImage>();
      if (img.isNull()) return QJsonValue();
      QJsonObject o;
      o.insert(QStringLiteral("width"), img.width());
      o.insert(QStringLiteral("height"), img.height());
      return o;
    }
    case QMetaType::QVariantMap: {
      QJsonObject o;
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), variantToJson(it.value()));
      return o;
    }
    case QMetaType::QVariantList: {
      QJsonArray a;
      for (const QVariant& v : value.toList()) a.append(variantToJson(v));
      return a;
    }
    default:
      return value.canConvert<QString>() ? QJsonValue(value.toString()) : QJsonValue();
  }
}

QJsonObject resultsToJson(const RecordingAlgorithm& alg) {
  QJsonObject o;
  for (const auto& r : alg.results()) o.insert(r.first, variantToJson(r.second));
  return o;
}

QJsonArray declarationsToJson(const std::vector<AlgoParamDecl>& decls) {
  QJsonArray arr;
  for (const AlgoParamDecl& d : decls) {
    QJsonObject o;
    o.insert(QStringLiteral("key"), d.key);
    o.insert(QStringLiteral("typeId"), d.typeId);
    o.insert(QStringLiteral("typeName"), d.typeId >= 0 && d.typeId < ZQ_TYPE_COUNT
                                             ? QJsonValue(hostTypeNames[d.typeId])
                                             : QJsonValue());
    o.insert(QStringLiteral("default"), variantToJson(d.defaultValue));
    o.insert(QStringLiteral("description"), d.description);
    arr.append(o);
  }
  return arr;
}

bool saveResultImage(const RecordingAlgorithm& alg, const QString& path, QString* error, int dirFd,
                     const cli::CheckedOutput* checked) {
  const QVariant v = alg.result(QStringLiteral("image"));
  const QImage img = v.value<QImage>();
  if (img.isNull()) {
    *error = QStringLiteral("%1: not written: the run published no image").arg(path);
    return false;
  }
  // Only a regular file is replaced (never a FIFO, device or directory).
  const QByteArray name = QFile::encodeName(dirFd == AT_FDCWD ? path : QFileInfo(path).fileName());
  struct stat st;
  if (::fstatat(dirFd, name.constData(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
    *error = QStringLiteral("%1: not a regular file").arg(path);
    return false;
  }
  const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
  if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) {
    *error = QStringLiteral("%1: cannot write image: unsupported image format").arg(path);
    return false;
  }
  // Written beside the path and renamed into place when complete: the path
  // never holds part of an image, whatever stops the write.
  OutputFile out;
  std::string why;
  if (!out.openAt(dirFd, name.toStdString(), QFile::encodeName(path).toStdString(), &why, true, "image", checked)) {
    *error = QFile::decodeName(QByteArray::fromStdString(why));
    return false;
  }
  DescriptorSink sink(out.fd());
  QImageWriter writer(&sink, format);
  const bool encoded = writer.write(img);
  // The system's reason (a full disk, a file-size limit, an I/O error)
  // comes first: the encoder's own stops after it are its consequence.
  if (sink.failure() != 0 || !encoded) {
    const QString why = sink.failure() != 0 ? QString::fromLocal8Bit(std::strerror(sink.failure()))
                                            : writer.errorString();
    *error = QStringLiteral("%1: cannot write image: %2").arg(path, why);
    return false;
  }
  return out.commit(error);
}
