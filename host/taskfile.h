// Task files of the command-line host: a JSON document naming the model, the
// image, the task variables, the task data and the parameter values. Values
// follow each key's declared type: INT and DOUBLE as numbers, POINTF as
// [x, y], ROI as {x, y, w, h} or {"shapeGroups": [[{"kind", "values"}]]}, MAT
// as a path (an image file read unchanged, or an OpenCV storage file holding
// one matrix). Relative paths are taken relative to the task file, the
// variable "folderBase" among them.
#pragma once

#include "mrcore.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "clifile.h"
#include "recordinghost.h"

#include <QStringList>

// Largest image or matrix, in pixels, that the host reads (100 MP unless set).
using cli::kDefaultMaxImagePixels;
using cli::maxImagePixels;
using cli::setMaxImagePixels;

struct TaskDefinition {
  QString path;       // the task file as given
  QString baseDir;    // directory relative paths are resolved against
  QString modelName;
  QString imagePath;  // resolved path of the task's image; empty when none is named
  QVariantMap variables;
  QVariantMap taskData;
  QJsonObject params;  // parameter values as written, converted once declarations are known
};

// Reads and checks the document's structure: UTF-8 text (a UTF-16 or UTF-32
// file is named as such, by its byte-order mark or its NUL bytes), no key
// twice in an object, no
// control character (U+0000 to U+001F) in the model name, the image path or
// the variables, no null in the variables or the task data, "wf_batch_test" a
// boolean, "station" an integer, "folderBase" and "fileName" strings. On
// failure *error is one line naming the file and the problem.
bool readTaskFile(const QString& path, TaskDefinition* taskDef, QString* error);

// Converts one JSON value to the variant the host delivers for a parameter of
// the given type id. *error names the problem (without the key).
bool convertParamValue(const QJsonValue& value, int typeId, const QString& baseDir, QVariant* out,
                       QString* error);

// Configures every parameter of the task on a host that holds the plug-in's
// declarations; an undeclared key or a value of the wrong kind (null among
// them) is refused, and so is an image the plug-in cannot use for a template
// or the background (see isEightBitImageParam), and a number the run can
// give no meaning: "centerOffset", "barNum", "valveWidth", "valveDis" below
// 0, "backgroundThresh" outside 0 to 254, "scoreTh" outside 0 to 100,
// "barScore" above 100, "flagCircle" other than 0 or 1 (*error names the key
// and the accepted range).
// The files read for MAT parameters are appended to *filesRead when given.
bool applyTaskParams(const TaskDefinition& taskDef, RecordingAlgorithm& alg, QString* error,
                     QStringList* filesRead = nullptr);

// Applies one "KEY=VALUE" setting; VALUE is read as JSON when it parses as
// JSON and as a string otherwise (paths relative to the working directory).
bool applyParamSetting(const QString& setting, RecordingAlgorithm& alg, QString* error,
                       QStringList* filesRead = nullptr);

// Reads an image file unchanged (clifile.h).
using cli::readImageFile;

// True when the image is one the plug-in can turn into grey: 8-bit with 1,
// 3 or 4 channels. Else false with *error "PATH: unsupported image type
// (DEPTH, N channels; expected 8-bit with 1, 3 or 4 channels)".
bool checkEightBitImage(const cv::Mat& image, const QString& path, QString* error);

// Whether the plug-in takes the MAT parameter key as an 8-bit image (the
// templates and the background, which it turns into grey and treats as
// missing when it cannot), rather than as a matrix of any depth (the model
// check's base and weight images, converted to float).
bool isEightBitImageParam(const QString& key);

// Reads a matrix parameter: an OpenCV storage file (.yml, .yaml, .xml, .json)
// holding one matrix (node "mat", else the first top-level node), or any other
// file as an image read unchanged. Storage files are refused when compressed,
// nested too deeply, or when the declared size disagrees with the data or
// exceeds maxImagePixels(), before the matrix is allocated.
bool readMatrixFile(const QString& path, cv::Mat* out, QString* error);

// Finds a key written twice in one object of a JSON text (the JSON reader
// keeps only the last, and leaks the values it drops), before the text is
// parsed; true with the key in *key. Text nested deeper than the reader's
// limit of 1024 levels is not searched past that depth (the reader refuses
// it). With notUtf8, a key whose bytes are not UTF-8 (the reader would read
// each such byte as U+FFFD, so two different keys look alike) is found as
// well: true with *notUtf8 set and the key, those bytes as \xNN, in *key.
// A \u escape not followed by four hex digits (the reader refuses the text
// there) ends the search: with badEscape, true with its byte offset in
// *badEscape and the escape as written in *key; without, false.
bool findDuplicateJsonKey(const QByteArray& json, QString* key, bool* notUtf8 = nullptr,
                          int* badEscape = nullptr);

// True when the text holds a C0 control character (U+0000 to U+001F).
bool hasControlChar(const QString& text);

// Plain variant of a JSON value: integral numbers become int, other numbers
// double, null an invalid variant.
QVariant jsonToVariant(const QJsonValue& value);
