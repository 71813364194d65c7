// Batch test of a run: the found valve point is compared with a hand-made
// annotation of the same image, and one line per image is appended to a log.
#pragma once

#include "mrcore.h"

#include <QDateTime>
#include <QString>

#include <string>
#include <vector>

// One annotated region as read from an annotation document.
struct AnnotationRegion {
  cv::Scalar color;                // zero, not read
  int id = 0;                      // "id"; a missing id reads as 0
  std::vector<cv::Point> points;   // "points", read as x, y pairs
};

// Annotation path of an image: every occurrence of the base model name (the
// part before the first "##") in the image path gets "-out" appended, then the
// last three characters are replaced by "xml". Empty when the base name is
// empty (every position of the path would match).
QString annotationPathFor(const QString& modelName, const QString& imagePath);

// True when the valve point lies less than 100 pixels from the centre of the
// first annotated region of the image's annotation. A missing, unreadable or
// malformed annotation, one without region0 points, or an empty base model
// name gives false with a warning. error and folderBase are not used.
bool checkBatchPoint(QString modelName, cv::Point valvePoint, int error, QString folderBase,
                     QString imagePath);

// Centre of the bounding rectangle of the first region's points; only region0
// is read. (0, 0) when the document is refused by the storage pre-check, does
// not open, cannot be parsed, has no region0 points or holds a region0 point
// beyond +-1e6 pixels, and then *ok (when given) is false.
cv::Point readAnnotationPoint(QString path, bool* ok = nullptr);

// Point lists of the regions "region0", "region1", ... in node order, up to the
// first node without points, found in one walk over the document's top level.
// Empty when the document is refused by the storage pre-check or cannot be read.
std::vector<std::vector<cv::Point>> readAnnotationRegions(std::string path);

// Log path inside folderBase. Only a plain file name is accepted (not empty,
// no '/' or '\\', not "." or ".."); otherwise a warning and false.
bool batchLogPath(const QString& folderBase, const QString& fileName, QString* path);

// "time:%1, model:%2, result:%3, file:%4\r\n" for the given local time, with
// every C0 control character (U+0000 to U+001F) in the model name and image
// path replaced by a blank so that one run stays one whole line.
QString batchLogLine(const QString& modelName, unsigned result, const QString& imagePath,
                     const QDateTime& when);

// Appends the line for the current local time to the log file, unbuffered,
// with all of its bytes; true when the whole line was written and the file
// closed cleanly, otherwise a warning "batch test: can not write the log ..."
// and false. The log and its folder are created when missing; an existing
// path that is not a regular file (a symbolic link, a FIFO, a device, a
// directory) is refused, and so is the image itself or its annotation (by
// device and inode, whatever the spelling). The line is appended under an
// flock of the log, and the part of a line a failed write let through is
// taken back only while the log still ends with it: a line another process
// appended is never taken with it.
bool appendBatchLog(QString modelName, unsigned result, QString imagePath, QString logPath);

// For tests: hook called after a line's write failed part-way, before the
// part written is taken back (the moment another process may append).
void setBatchLogTakeBackHook(void (*hook)(const QString& logPath));
