// Batch test: annotation lookup, point comparison and the batch log.
#include "mrcore.h"

#include "batchtest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>

namespace {

// One run must stay one line of the log.
QString singleLine(QString text) {
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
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
    qWarning() << "batch test: annotation not found" << path;
    return cv::Point(0, 0);
  }
  try {
    cv::FileStorage fs(local, cv::FileStorage::READ);
    if (!fs.isOpened()) {
      qWarning() << "batch test: can not open annotation" << path;
      return cv::Point(0, 0);
    }
  } catch (const std::exception& e) {
    qWarning() << "batch test: can not read annotation" << path << ":" << e.what();
    return cv::Point(0, 0);
  }
  const std::vector<std::vector<cv::Point>> regions = readAnnotationRegions(local);
  if (regions.empty()) {
    qWarning() << "batch test: annotation has no region0 points" << path;
    return cv::Point(0, 0);
  }
  const cv::Rect box = cv::boundingRect(regions.front());
  if (ok) *ok = true;
  return cv::Point(box.x + box.width / 2, box.y + box.height / 2);
}

std::vector<std::vector<cv::Point>> readAnnotationRegions(std::string path) {
  std::vector<std::vector<cv::Point>> result;
  if (!QFileInfo(QString::fromLocal8Bit(path.c_str())).isFile()) return result;
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) return result;
    for (int n = 0;; ++n) {
      const cv::FileNode node = fs["region" + std::to_string(n)];
      if (!node.isMap()) break;
      AnnotationRegion region;
      const cv::FileNode idNode = node["id"];
      if (idNode.isInt()) region.id = static_cast<int>(idNode);
      node["points"] >> region.points;
      if (region.points.empty()) break;
      result.push_back(region.points);
    }
    fs.release();
  } catch (const std::exception& e) {
    qWarning() << "batch test: can not parse annotation" << QString::fromStdString(path) << ":"
               << e.what();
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
  QFile file(logPath);
  if (logPath.isEmpty() || !file.open(QIODevice::Append | QIODevice::WriteOnly)) {
    qWarning() << "batch test: can not open the log" << logPath << "- line not written";
    return false;
  }
  const QByteArray bytes =
      batchLogLine(modelName, result, imagePath, QDateTime::currentDateTime()).toLocal8Bit();
  // The line is written up to its terminating zero byte.
  const qint64 length = static_cast<qint64>(qstrlen(bytes.constData()));
  const qint64 written = file.write(bytes.constData(), length);
  file.close();
  if (written != length) {
    qWarning() << "batch test: writing the log failed" << logPath;
    return false;
  }
  return true;
}
