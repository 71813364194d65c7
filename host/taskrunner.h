// Runs a plug-in's operations for a host: parameter declaration, one task,
// and the JSON forms of declarations, results and task data. No exception of
// a plug-in call gets past these functions.
#pragma once

#include "mrcore.h"

#include <fcntl.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <vector>

#include "clifile.h"
#include "mrbase/zqalgo.h"
#include "recordinghost.h"
#include "taskfile.h"

// Asks the plug-in to declare its parameters into alg. False with *error when
// the call throws.
bool declareInto(IAlgo& algo, RecordingAlgorithm& alg, QString* error);

struct RunOutcome {
  bool ok = false;      // what Exec returned
  bool threw = false;   // Exec raised an exception (ok stays false)
  bool ranOut = false;  // memory or a thread ran out during the run (threw too)
  QString failure;      // the exception's text
  double elapsedMs = 0.0;
};

// Calls Exec once on the task, timing it and catching every exception.
// Memory that runs out during the run (an allocation of OpenCV's or of
// operator new that fails, whatever the plug-in makes of it) makes the
// outcome a failure as an exception does: threw, with failure "the plug-in
// ran out of memory during the run (REASON)", never a verdict of the run.
RunOutcome runExec(IAlgo& algo, RecordingTask& task, RecordingAlgorithm& alg);

// Whether memory has run out in the run runExec is making: the plug-in's
// messages after that are its consequences.
bool memoryRanOutInRun();

// Fills the task from the taskDef: model name, image (imagePath, read
// unchanged; 8-bit with 1, 3 or 4 channels, else "unsupported image type"),
// image name, task data and variables.
bool prepareTask(const TaskDefinition& taskDef, const QString& imagePath, RecordingTask* task,
                 QString* error);

// JSON form of a value a plug-in publishes or a host holds: numbers, strings
// and booleans as such, a point as [x, y], an image or matrix by its size, a
// region by its shapes, maps and lists recursively; invalid as null.
QJsonValue variantToJson(const QVariant& value);

// Each published key with its last published value.
QJsonObject resultsToJson(const RecordingAlgorithm& alg);

// key, typeId, typeName, default, description of each declaration.
QJsonArray declarationsToJson(const std::vector<AlgoParamDecl>& decls);

// Writes the published "image" to path, in the format its suffix names,
// through a temporary file in path's folder that is renamed into place when
// complete: path holds its former content or the whole image, never part of
// one. False with *error when nothing usable was published, an existing path
// is not a regular file (a FIFO, device or directory), or the file cannot be
// written in full. With a folder descriptor dirFd, the file written is path's
// file name in that folder (path names it in messages): a batch writes into
// the folder it locked, wherever path's folder leads meanwhile. A symbolic
// link at path is written through as OutputFile::openAt says: to a file of
// its own folder, and, given checked, only as the check before the run saw
// it; any other is refused.
bool saveResultImage(const RecordingAlgorithm& alg, const QString& path, QString* error, int dirFd = AT_FDCWD,
                     const cli::CheckedOutput* checked = nullptr);
