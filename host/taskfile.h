// Task files of the command-line host: a JSON document naming the model, the
// image, the task variables, the task data and the parameter values. Values
// follow each key's declared type: INT and DOUBLE as numbers, POINTF as
// [x, y], ROI as {x, y, w, h} or {"shapeGroups": [[{"kind", "values"}]]}, MAT
// as a path (an image file read unchanged, or an OpenCV storage file holding
// one matrix). Relative paths are taken relative to the task file.
#pragma once

#include "mrcore.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "recordinghost.h"

struct TaskDefinition {
  QString path;       // the task file as given
  QString baseDir;    // directory relative paths are resolved against
  QString modelName;
  QString imagePath;  // resolved path of the task's image; empty when none is named
  QVariantMap variables;
  QVariantMap taskData;
  QJsonObject params;  // parameter values as written, converted once declarations are known
};

// Reads and checks the document's structure. On failure *error is one line
// naming the file and the problem.
bool readTaskFile(const QString& path, TaskDefinition* taskDef, QString* error);

// Converts one JSON value to the variant the host delivers for a parameter of
// the given type id. *error names the problem (without the key).
bool convertParamValue(const QJsonValue& value, int typeId, const QString& baseDir, QVariant* out,
                       QString* error);

// Configures every parameter of the task on a host that holds the plug-in's
// declarations; an undeclared key or a value of the wrong kind is refused.
bool applyTaskParams(const TaskDefinition& taskDef, RecordingAlgorithm& alg, QString* error);

// Applies one "KEY=VALUE" setting; VALUE is read as JSON when it parses as
// JSON and as a string otherwise (paths relative to the working directory).
bool applyParamSetting(const QString& setting, RecordingAlgorithm& alg, QString* error);

// Reads an image file unchanged (1, 3 or 4 channels as stored).
bool readImageFile(const QString& path, cv::Mat* out, QString* error);

// Reads a matrix parameter: an OpenCV storage file (.yml, .yaml, .xml, .json,
// optionally .gz) holding one matrix (node "mat", else the first top-level
// node), or any other file as an image read unchanged.
bool readMatrixFile(const QString& path, cv::Mat* out, QString* error);

// Plain variant of a JSON value: integral numbers become int, other numbers
// double, null an invalid variant.
QVariant jsonToVariant(const QJsonValue& value);
