// valve-host: runs the valve-stem detection plug-in from the command line.
//
//   valve-host params [--plugin LIB]
//   valve-host run TASK.json [--plugin LIB] [--image IMG] [--set KEY=VALUE]...
//                            [--out-image PNG] [--max-pixels N] [--verbose]
//   valve-host batch TASK.json IMAGE... [--plugin LIB] [--set KEY=VALUE]...
//                            [--out-dir DIR] [--max-pixels N] [--verbose]
//
// Results are printed as JSON on standard output. Exit status: 0 when the
// plug-in's run returned true (every run, for batch), 1 when a run returned
// false, 2 for a usage or input error, a plug-in failure or a standard output
// that cannot be written, with a one-line message on standard error; 128 +
// the signal's number for a batch stopped by SIGINT, SIGTERM or SIGHUP (130
// for Ctrl-C, 129 for a hang-up), and 141 (128 + SIGPIPE) when standard
// output is a pipe its reader closed.
#include "mrcore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QTextCodec>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "clifile.h"
#include "clinum.h"
#include "clisignal.h"
#include "outputfile.h"
#include "pluginloader.h"
#include "recordinghost.h"
#include "taskfile.h"
#include "taskrunner.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRunFalse = 1;
constexpr int kExitError = 2;

const char kUsage[] =
    "usage:\n"
    "  valve-host params [--plugin LIB]\n"
    "  valve-host run TASK.json [--plugin LIB] [--image IMG] [--set KEY=VALUE]...\n"
    "                           [--out-image PNG] [--max-pixels N] [--verbose]\n"
    "  valve-host batch TASK.json IMAGE... [--plugin LIB] [--set KEY=VALUE]...\n"
    "                           [--out-dir DIR] [--max-pixels N] [--verbose]\n"
    "Prints JSON on standard output. Exit status: 0 run returned true, 1 run returned\n"
    "false, 2 usage or input error or standard output not written, 128 + N for a\n"
    "batch stopped by signal N (SIGINT, SIGTERM or SIGHUP: the current image is\n"
    "finished first), 141 for standard output closed by its reader (a closed pipe).\n"
    "--plugin LIB without a slash names a file in the working directory. Images and\n"
    "matrices above N pixels (default 100000000) are refused. Every argument after --\n"
    "is a file (an image whose name begins with '-'). An option's value is the next\n"
    "argument or follows '=' (--image=IMG).\n";

bool gVerbose = false;

// During a batch: the image being run, named by the plug-in's messages, and
// whether the progress line is on standard error (cleared before a message).
QString gCurrentImage;
bool gProgressShown = false;

// The plug-in's hub-search line, shown or not, says when a car hub's search
// found no hub; the run then warns only that no valve was searched, and the
// host adds why.
constexpr char kHubSearchCategory[] = "valve.hubsearch";
bool gNoHubInRun = false;

void messageHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (type == QtDebugMsg && ctx.category != nullptr && std::strcmp(ctx.category, kHubSearchCategory) == 0 &&
      msg.contains(QLatin1String(": no hub: ")))
    gNoHubInRun = true;
  if (type == QtDebugMsg || type == QtInfoMsg) {
    if (!gVerbose) return;
  }
  // Once memory has run out, the run's own account of it (it ended early)
  // is left to the one line that says so.
  if (memoryRanOutInRun()) return;
  const char* level = type == QtDebugMsg      ? "debug"
                      : type == QtInfoMsg     ? "info"
                      : type == QtWarningMsg  ? "warning"
                                              : "error";
  QByteArray line = QByteArray("plug-in ") + level + ": ";
  if (gProgressShown) line.prepend("\r\033[K");
  if (!gCurrentImage.isEmpty()) line += gCurrentImage.toUtf8() + ": ";
  // One line each: a message that ends in a line break (OpenCV's error
  // texts do) leaves no empty line.
  QString text = msg;
  while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
  line += text.toUtf8();
  if (gVerbose && ctx.file != nullptr)
    line += QByteArray(" (") + ctx.file + ":" + QByteArray::number(ctx.line) + ", " +
            (ctx.function ? ctx.function : "") + ")";
  line += '\n';
  if (type == QtWarningMsg && gNoHubInRun && text == QLatin1String("valve detection: some param is missing")) {
    gNoHubInRun = false;
    line += "valve-host: ";
    if (!gCurrentImage.isEmpty()) line += gCurrentImage.toUtf8() + ": ";
    line += "no valve searched: the hub search found no hub: backgroundThresh or the fixture image's light";
    line += gVerbose ? " (the hub search line above)\n" : " (--verbose shows the hub search)\n";
  }
  fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  fflush(stderr);
}

// Whether a run's memory or threads ran out. A thread of OpenCV's pool that
// could not start another may still end the process (std::terminate, told
// by cli::reportUncaughtExceptions): from the moment the run's own line is
// being printed, it ends it without another; and the process ends without
// its libraries' teardown, which that pool would not survive.
bool gRanOut = false;

int fail(const QString& message) {
  const QByteArray line = "valve-host: " + message.toUtf8() + "\n";
  fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  return kExitError;
}

// fail() for a run whose memory or threads ran out: its line is the last
// failure told, unless a pool thread is already ending the process with
// its own.
int failRanOut(const QString& message) {
  if (!cli::claimFailureLine()) cli::awaitEnd();
  const int rc = fail(message);
  fflush(stderr);
  gRanOut = true;
  cli::failureLineTold();
  return rc;
}

// False once standard output cannot be written (clisignal.h keeps the reason).
bool printJson(const QJsonObject& obj, bool compact) {
  QByteArray bytes = QJsonDocument(obj).toJson(compact ? QJsonDocument::Compact
                                                       : QJsonDocument::Indented);
  if (!bytes.endsWith('\n')) bytes += '\n';
  return cli::writeStandardOutput(bytes.constData(), static_cast<size_t>(bytes.size()));
}

struct Options {
  QString command;
  QStringList positional;
  QString plugin;
  QString image;
  QString outImage;
  QString outDir;
  QString maxPixels;
  QStringList settings;
};

// Parses the arguments; false with *error on a usage error.
bool parseArgs(int argc, char** argv, Options* opt, QString* error) {
  if (argc < 2) {
    *error = QStringLiteral("no command given (params, run or batch); see --help");
    return false;
  }
  // Names are held as text: one that is not text in the locale's encoding
  // would name another file (or none), so it is refused as such.
  for (int i = 1; i < argc; ++i) {
    if (QString::fromLocal8Bit(argv[i]).toLocal8Bit() != QByteArray(argv[i])) {
      *error = QStringLiteral("argument %1 (%2) is not valid %3 text; name files in the locale's encoding")
                   .arg(i)
                   .arg(QString::fromLocal8Bit(argv[i]), QString::fromLatin1(QTextCodec::codecForLocale()->name()));
      return false;
    }
  }
  opt->command = QString::fromLocal8Bit(argv[1]);
  bool optionsEnded = false;  // after "--", every argument is a file ("-x.png")
  for (int i = 2; i < argc; ++i) {
    QString arg = QString::fromLocal8Bit(argv[i]);
    // "--name=value" as well as "--name value".
    std::string name, inlineValue;
    const bool joined = !optionsEnded && cli::splitLongOption(argv[i], &name, &inlineValue);
    if (joined) arg = QString::fromLocal8Bit(name.c_str());
    // An empty value names no file and no setting: taken, it would stand
    // for none given (the task's image, the default plug-in, no output).
    auto value = [&](QString* target) {
      if (!joined && i + 1 >= argc) {
        *error = QStringLiteral("%1 needs a value").arg(arg);
        return false;
      }
      const char* text = joined ? inlineValue.c_str() : argv[i + 1];
      if (text[0] == '\0') {
        *error = QStringLiteral("%1 needs a value, not an empty one").arg(arg);
        return false;
      }
      if (!joined) ++i;
      *target = QString::fromLocal8Bit(text);
      return true;
    };
    if (joined && (arg == QLatin1String("--verbose") || arg == QLatin1String("--help"))) {
      *error = QStringLiteral("%1 takes no value").arg(arg);
      return false;
    }
    if (!optionsEnded && arg == QLatin1String("--")) {
      optionsEnded = true;
    } else if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg.size() == 1) {
      if (arg.isEmpty()) {
        *error = QStringLiteral("argument %1 is empty: it names no file").arg(i);
        return false;
      }
      opt->positional.append(arg);
    } else if (arg == QLatin1String("--plugin")) {
      if (!value(&opt->plugin)) return false;
    } else if (arg == QLatin1String("--image")) {
      if (!value(&opt->image)) return false;
    } else if (arg == QLatin1String("--out-image")) {
      if (!value(&opt->outImage)) return false;
    } else if (arg == QLatin1String("--out-dir")) {
      if (!value(&opt->outDir)) return false;
    } else if (arg == QLatin1String("--max-pixels")) {
      if (!value(&opt->maxPixels)) return false;
      long long n = 0;
      std::string why;
      if (!cli::parseInt(QFile::encodeName(opt->maxPixels).toStdString(), 1LL, 1LL << 53, &n, &why)) {
        *error = QStringLiteral("--max-pixels takes a positive whole number, got %1 (%2)")
                     .arg(opt->maxPixels, QString::fromStdString(why));
        return false;
      }
      setMaxImagePixels(n);
    } else if (arg == QLatin1String("--set")) {
      QString s;
      if (!value(&s)) return false;
      opt->settings.append(s);
    } else if (arg == QLatin1String("--verbose") || arg == QLatin1String("-v")) {
      gVerbose = true;
    } else {
      *error = QStringLiteral("unknown option %1; see --help (a file whose name begins with '-' goes after --)")
                   .arg(arg);
      return false;
    }
  }
  const QString& c = opt->command;
  auto refuse = [&](const QString& option, bool given) {
    if (given) *error = QStringLiteral("%1 does not apply to '%2'").arg(option, c);
    return given;
  };
  if (c == QLatin1String("params")) {
    if (!opt->positional.isEmpty()) {
      *error = QStringLiteral("params takes no file argument");
      return false;
    }
    if (refuse(QStringLiteral("--image"), !opt->image.isEmpty()) ||
        refuse(QStringLiteral("--out-image"), !opt->outImage.isEmpty()) ||
        refuse(QStringLiteral("--out-dir"), !opt->outDir.isEmpty()) ||
        refuse(QStringLiteral("--max-pixels"), !opt->maxPixels.isEmpty()) ||
        refuse(QStringLiteral("--set"), !opt->settings.isEmpty()))
      return false;
  } else if (c == QLatin1String("run")) {
    if (opt->positional.size() != 1) {
      *error = QStringLiteral("run takes exactly one task file");
      return false;
    }
    if (refuse(QStringLiteral("--out-dir"), !opt->outDir.isEmpty())) return false;
  } else if (c == QLatin1String("batch")) {
    if (opt->positional.size() < 2) {
      *error = QStringLiteral("batch takes a task file and at least one image");
      return false;
    }
    if (refuse(QStringLiteral("--image"), !opt->image.isEmpty()) ||
        refuse(QStringLiteral("--out-image"), !opt->outImage.isEmpty()))
      return false;
  } else {
    *error = QStringLiteral("unknown command '%1'; see --help").arg(c);
    return false;
  }
  return true;
}

// The plug-in file: --plugin as given, a bare name taken from the working
// directory (never a search of the library path), else the one next to the
// executable.
QString pluginPath(const Options& opt) {
  if (opt.plugin.isEmpty()) return QFile::decodeName(defaultPluginPath().c_str());
  if (!opt.plugin.contains(QLatin1Char('/'))) return QStringLiteral("./") + opt.plugin;
  return opt.plugin;
}

// Loads the plug-in, creates the algorithm and collects its declarations.
int openPlugin(const Options& opt, PluginLibrary* lib, AlgoPtr* algo, RecordingAlgorithm* alg) {
  const std::string path = QFile::encodeName(pluginPath(opt)).toStdString();
  std::string err;
  if (!lib->load(path, &err)) return fail(QString::fromLocal8Bit(err.c_str()));
  *algo = lib->create(&err);
  if (!*algo) return fail(QString::fromLocal8Bit(err.c_str()));
  QString qerr;
  if (!declareInto(**algo, *alg, &qerr)) return fail(qerr);
  return kExitOk;
}

int commandParams(const Options& opt) {
  PluginLibrary lib;
  AlgoPtr algo;
  RecordingAlgorithm alg;
  if (int rc = openPlugin(opt, &lib, &algo, &alg)) return rc;
  QJsonObject out;
  out.insert(QStringLiteral("inputs"), declarationsToJson(alg.inputs()));
  out.insert(QStringLiteral("outputs"), declarationsToJson(alg.outputs()));
  printJson(out, false);
  return kExitOk;
}

// Reads the task file and configures its parameters and the --set values;
// the files read are appended to *inputs.
int configure(const Options& opt, RecordingAlgorithm& alg, TaskDefinition* taskDef,
              QStringList* inputs) {
  QString err;
  if (!readTaskFile(opt.positional.front(), taskDef, &err)) return fail(err);
  inputs->append(opt.positional.front());
  if (!applyTaskParams(*taskDef, alg, &err, inputs)) return fail(err);
  for (const QString& s : opt.settings)
    if (!applyParamSetting(s, alg, &err, inputs)) return fail(err);
  return kExitOk;
}

// Checks the paths the run will write before anything runs: where one
// exists it must be a regular file and none of the run's inputs (compared by
// device and inode, so that links and other spellings of a file are
// caught), and a symbolic link must end at a file of its own folder. Each
// input is looked at once, whatever the number of paths. *checked gets what
// was found under each path, which the write must find again to follow a
// link.
int checkOutputPaths(const QStringList& paths, const QStringList& inputs, std::vector<cli::CheckedOutput>* checked) {
  std::vector<std::string> in;
  for (const QString& p : inputs) in.push_back(QFile::encodeName(p).toStdString());
  const cli::InputFiles inputFiles(in);
  checked->assign(static_cast<size_t>(paths.size()), cli::CheckedOutput());
  for (int i = 0; i < paths.size(); ++i) {
    std::string err;
    if (!cli::checkOutput(QFile::encodeName(paths[i]).toStdString(), inputFiles, cli::OutputRules(), &err,
                          &(*checked)[static_cast<size_t>(i)]))
      return fail(QFile::decodeName(QByteArray::fromStdString(err)));
  }
  return kExitOk;
}

// A path's file as it is or will be: its canonical path, or, where it does
// not exist yet, its canonical folder (as far as that exists) and its name.
QString canonicalOrPlanned(const QString& path) {
  const QFileInfo info(path);
  if (info.exists()) return info.canonicalFilePath();
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : QDir(folder).filePath(info.fileName());
}

// Refuses, before anything runs, a batch-test log that is one of the run's
// inputs (the plug-in would append its line to it) or one of its annotated
// images (writing the image would replace the log). The log is the task's
// "folderBase"/"fileName" when "wf_batch_test" is true and "fileName" a plain
// name (the plug-in writes no other). Compared by device and inode where the
// log exists (a link or another spelling of an input is caught), else by
// canonical path.
int checkBatchLog(const TaskDefinition& taskDef, const QStringList& inputs, const QStringList& outputs) {
  const QVariantMap& vars = taskDef.variables;
  const QString fileName = vars.value(QStringLiteral("fileName")).toString();
  if (!vars.value(QStringLiteral("wf_batch_test")).toBool() || fileName.isEmpty() ||
      fileName.contains(QLatin1Char('/')) || fileName.contains(QLatin1Char('\\')) ||
      fileName == QLatin1String(".") || fileName == QLatin1String(".."))
    return kExitOk;
  const QString log = QDir(vars.value(QStringLiteral("folderBase")).toString()).filePath(fileName);
  struct stat logStat;
  const bool exists = ::stat(QFile::encodeName(log).constData(), &logStat) == 0;
  const QString planned = exists ? QString() : canonicalOrPlanned(log);
  const auto isLog = [&](const QString& path) {
    struct stat st;
    if (path.isEmpty()) return false;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0
               ? exists && st.st_dev == logStat.st_dev && st.st_ino == logStat.st_ino
               : !exists && canonicalOrPlanned(path) == planned;
  };
  const QString head = QStringLiteral("%1: the batch-test log %2 (variables \"folderBase\" and \"fileName\") is the ")
                           .arg(taskDef.path, QDir::cleanPath(log));
  for (const QString& in : inputs)
    if (isLog(in)) return fail(head + QStringLiteral("input %1: refusing to append to it").arg(in));
  for (const QString& out : outputs)
    if (isLog(out)) return fail(head + QStringLiteral("output %1: the annotated image would replace it").arg(out));
  return kExitOk;
}

QJsonObject runJson(const RunOutcome& outcome, const RecordingAlgorithm& alg,
                    const RecordingTask& task) {
  QJsonObject o;
  o.insert(QStringLiteral("ok"), outcome.ok);
  // The batch test's verdict stands beside the results, where a script
  // finds it without reading the log.
  QJsonObject results = resultsToJson(alg);
  const QString batchTest = QStringLiteral("batchTest");
  if (results.contains(batchTest)) o.insert(batchTest, results.take(batchTest));
  o.insert(QStringLiteral("results"), results);
  o.insert(QStringLiteral("taskData"), variantToJson(task.record().taskData));
  o.insert(QStringLiteral("elapsedMs"), outcome.elapsedMs);
  return o;
}

// What run and batch share: the loaded plug-in with its declarations and
// the task file's configuration applied.
struct TaskSession {
  PluginLibrary lib;
  AlgoPtr algo;
  RecordingAlgorithm alg;
  TaskDefinition taskDef;
  QStringList inputs;  // the plug-in, the task file and the matrix files read
};

int openTaskSession(const Options& opt, TaskSession* s) {
  if (int rc = openPlugin(opt, &s->lib, &s->algo, &s->alg)) return rc;
  s->inputs.append(pluginPath(opt));
  return configure(opt, s->alg, &s->taskDef, &s->inputs);
}

// The folder of an output path, held open while a run writes into it, so
// that the file goes into that folder by its name there. fd() is AT_FDCWD
// (the path taken as given) when the folder could not be opened.
class OutputFolder {
 public:
  OutputFolder() = default;
  ~OutputFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  void open(const QString& path) {
    fd_ = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  int fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

 private:
  int fd_ = -1;
};

int commandRun(const Options& opt) {
  TaskSession session;
  if (int rc = openTaskSession(opt, &session)) return rc;
  AlgoPtr& algo = session.algo;
  RecordingAlgorithm& alg = session.alg;
  const TaskDefinition& taskDef = session.taskDef;
  RecordingTask task;
  QString err;
  const QString image = opt.image.isEmpty() ? taskDef.imagePath : opt.image;
  const QStringList inputs = session.inputs + QStringList{image};
  if (int rc = checkBatchLog(taskDef, inputs, QStringList{opt.outImage})) return rc;
  std::vector<cli::CheckedOutput> checked;
  if (!opt.outImage.isEmpty()) {
    if (int rc = checkOutputPaths(QStringList{opt.outImage}, inputs, &checked)) return rc;
  }
  // The image is written into the folder its path named when the run began,
  // by its file name there; a folder that cannot be opened is left to the
  // write to report.
  OutputFolder outFolder;
  if (!opt.outImage.isEmpty()) outFolder.open(opt.outImage);
  if (!prepareTask(taskDef, image, &task, &err)) return fail(err);

  gNoHubInRun = false;
  const RunOutcome outcome = runExec(*algo, task, alg);
  if (outcome.threw) {
    const QString message = QStringLiteral("%1: %2").arg(image, outcome.failure);
    return outcome.ranOut ? failRanOut(message) : fail(message);
  }
  printJson(runJson(outcome, alg, task), false);
  if (!opt.outImage.isEmpty() && !saveResultImage(alg, opt.outImage, &err, outFolder.fd(), &checked.front())) {
    // A run that ended early publishes no image; that is its result, not an error.
    if (outcome.ok || alg.result(QStringLiteral("image")).isValid()) return fail(err);
  }
  return outcome.ok ? kExitOk : kExitRunFalse;
}

// Whether files can be created in dir: a probe file is made and removed.
bool canWriteIn(const QString& dir, QString* why) {
  QByteArray probe = QFile::encodeName(QDir(dir).filePath(QStringLiteral(".valve-host-XXXXXX")));
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    *why = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  ::close(fd);
  ::unlink(probe.constData());
  return true;
}

void showProgress(int done, int total, const QString& name) {
  const int width = 30;
  const int filled = total > 0 ? done * width / total : width;
  QByteArray bar = "\r[" + QByteArray(filled, '=') + QByteArray(width - filled, ' ') + "] " +
                   QByteArray::number(done) + "/" + QByteArray::number(total) + " " +
                   QFileInfo(name).fileName().left(40).toUtf8() + "\033[K";
  fwrite(bar.constData(), 1, static_cast<size_t>(bar.size()), stderr);
  fflush(stderr);
}

int commandBatch(const Options& opt) {
  // A stop signal ends the batch after its current image.
  cli::finishWorkOnStop();
  TaskSession session;
  if (int rc = openTaskSession(opt, &session)) return rc;
  AlgoPtr& algo = session.algo;
  RecordingAlgorithm& alg = session.alg;
  const TaskDefinition& taskDef = session.taskDef;
  const QStringList images = opt.positional.mid(1);
  const QStringList inputs = session.inputs + images;

  // The annotated image of each input, named after it, checked before
  // anything runs.
  const QStringList outNames = opt.outDir.isEmpty() ? QStringList() : batchOutputNames(images);
  QStringList outPaths;
  for (const QString& name : outNames) outPaths.append(QDir(opt.outDir).filePath(name));
  std::vector<cli::CheckedOutput> checked;
  if (int rc = checkOutputPaths(outPaths, inputs, &checked)) return rc;
  if (int rc = checkBatchLog(taskDef, inputs, outPaths)) return rc;
  OutputDirLock outDirLock;
  if (!opt.outDir.isEmpty()) {
    QString why;
    std::string reason;
    if (!cli::makeFolder(QFile::encodeName(opt.outDir).toStdString(), &reason))
      return fail(QStringLiteral("%1: cannot create the output directory: %2")
                      .arg(opt.outDir, QString::fromLocal8Bit(reason.c_str())));
    // Refused before the first image rather than found out at every one.
    if (!canWriteIn(opt.outDir, &why))
      return fail(QStringLiteral("%1: cannot write in the output directory: %2").arg(opt.outDir, why));
    // Held to the end of the batch: another batch into this folder would
    // overwrite our images and name its own on our lines.
    bool busy = false;
    if (!outDirLock.acquire(opt.outDir, &why, &busy)) return fail(why);
    // What a batch killed outright left in the folder under this batch's
    // output names; a file whose writer still runs (a run writing there) is
    // kept, and so is an input of that name and every other file.
    removeStaleTempFiles(outDirLock.dirFd(), outNames, inputs);
  }

  const bool progress = isatty(STDERR_FILENO) != 0;
  std::vector<double> times;
  int failures = 0;
  int withErrorBits = 0;   // completed runs that published error bits
  int notInspected = 0;    // completed runs that searched no valve (angle 3610)
  bool errorSeen = false;
  int done = 0;  // images run, or refused, so far
  bool outputLost = false;  // standard output failed: no later line would reach anyone
  for (; done < images.size() && !outputLost; ++done) {
    if (cli::stopSignal() != 0) break;  // a stop asked for during the image before
    const int i = done;
    const QString& path = images[i];
    if (progress) showProgress(i, images.size(), path);
    gProgressShown = progress;
    RecordingTask task;
    QString err;
    if (!prepareTask(taskDef, path, &task, &err)) {
      if (progress) fputs("\r\033[K", stderr);
      gProgressShown = false;
      fail(err);
      QJsonObject o;
      o.insert(QStringLiteral("image"), path);
      o.insert(QStringLiteral("ok"), false);
      o.insert(QStringLiteral("error"), err);
      outputLost = !printJson(o, true);
      ++failures;
      errorSeen = true;
      continue;
    }
    gCurrentImage = path;
    gNoHubInRun = false;
    const RunOutcome outcome = runExec(*algo, task, alg);
    gCurrentImage.clear();
    times.push_back(outcome.elapsedMs);
    if (progress) fputs("\r\033[K", stderr);
    gProgressShown = false;
    bool failed = !outcome.ok;
    QJsonObject o;
    o.insert(QStringLiteral("image"), path);
    if (outcome.threw) {
      const QString message = QStringLiteral("%1: %2").arg(path, outcome.failure);
      if (outcome.ranOut)
        failRanOut(message);
      else
        fail(message);
      o.insert(QStringLiteral("ok"), false);
      o.insert(QStringLiteral("error"), outcome.failure);
      errorSeen = true;
    } else {
      const QJsonObject r = runJson(outcome, alg, task);
      for (auto it = r.begin(); it != r.end(); ++it) o.insert(it.key(), it.value());
      const QVariant bits = alg.result(QStringLiteral("error"));
      if (bits.isValid() && bits.toInt() != 0) ++withErrorBits;
      const QVariant angle = alg.result(QStringLiteral("angle"));
      if (angle.isValid() && angle.toDouble() >= 3610.0) ++notInspected;
    }
    // A run that returned true publishes its image: one missing is said, as
    // for run; a run that ended early publishes none, and that is its result.
    if (!opt.outDir.isEmpty() && (outcome.ok || alg.result(QStringLiteral("image")).isValid())) {
      const QString& outPath = outPaths[i];
      if (saveResultImage(alg, outPath, &err, outDirLock.dirFd(), &checked[static_cast<size_t>(i)])) {
        o.insert(QStringLiteral("outImage"), outPath);
      } else {
        fail(err);
        o.insert(QStringLiteral("outImageError"), err);
        failed = true;
        errorSeen = true;  // as for run: an output that cannot be written
      }
    }
    if (failed) ++failures;
    // The image stays written when its line cannot be: it is whole.
    outputLost = !printJson(o, true);
  }
  if (progress) fputs("\r\033[K", stderr);

  double median = 0.0;
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    median = n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
  }
  QString summary =
      QStringLiteral("batch: %1 images, %2 failed, %3 with error bits, %4 not inspected, median %5 ms")
          .arg(done)
          .arg(failures)
          .arg(withErrorBits)
          .arg(notInspected)
          .arg(median, 0, 'f', 1);
  const int stopSignal = cli::stopSignal();
  if (stopSignal != 0 || done < images.size())
    summary += QStringLiteral(" (interrupted: %1 of %2 images not run)").arg(images.size() - done).arg(images.size());
  // The reason standard output failed, before the summary that ends the batch.
  const bool outputFailed = cli::reportStandardOutputError("valve-host");
  const QByteArray line = summary.toUtf8() + '\n';
  fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  if (stopSignal != 0) return 128 + stopSignal;
  if (outputFailed) return cli::outputErrorStatus(cli::standardOutputError());
  if (errorSeen) return kExitError;
  return failures > 0 ? kExitRunFalse : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const QByteArray a(argv[i]);
    if (a == "--" && i > 1) break;  // file names follow
    if (a == "--help" || a == "-h") {
      cli::writeStandardOutput(kUsage, sizeof kUsage - 1);
      return cli::checkStandardOutput("valve-host", kExitOk);
    }
  }
  qInstallMessageHandler(messageHandler);
  // A stop signal ends the process at once (a batch: after its current
  // image), without leaving a temporary file or the folder lock.
  cli::installStopHandlers(removePendingFilesFromSignal);
  cli::reportUncaughtExceptions("valve-host");
  Options opt;
  QString err;
  if (!parseArgs(argc, argv, &opt, &err)) return fail(err);
  // Debug output that is not shown is switched off, so that the plug-in
  // spends nothing on its lines (the hub search's has a category of its own).
  if (!gVerbose) QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
  // Plug-in calls catch their own exceptions; this catches the host's (an
  // image too large to hold, for one), so no run ends without a message.
  int status = kExitError;
  try {
    if (opt.command == QLatin1String("params")) status = commandParams(opt);
    else if (opt.command == QLatin1String("run")) status = commandRun(opt);
    else status = commandBatch(opt);
  } catch (const std::exception& e) {
    status = fail(QStringLiteral("failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified()));
  } catch (...) {
    status = fail(QStringLiteral("failed with an unknown exception"));
  }
  // Results that did not reach standard output are no success.
  status = cli::checkStandardOutput("valve-host", status);
  if (gRanOut) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}
