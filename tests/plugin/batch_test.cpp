// Batch test: annotation path rule, annotation reading, the 100-pixel check
// and the log line.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTime>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batchtest.h"

#include "qtlogcapture.h"

namespace {

void writeText(const QString& path, const QByteArray& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// Writes regions under the given indices ("region" + index).
void writeAnnotation(const QString& path,
                     const std::vector<std::pair<int, std::vector<cv::Point>>>& regions) {
  cv::FileStorage fs(path.toStdString(), cv::FileStorage::WRITE);
  for (const auto& r : regions) {
    fs << "region" + std::to_string(r.first) << "{";
    fs << "id" << r.first + 7;
    fs << "points" << r.second;
    fs << "}";
  }
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

TEST(AnnotationPath, PathRule) {
  struct Case {
    const char* model;
    const char* image;
    const char* annotation;
  };
  const Case cases[] = {
      {"HUB12##b", "D:\\set\\HUB12\\a001.bmp", "D:\\set\\HUB12-out\\a001.xml"},
      {"HUB12", "/d/HUB12/HUB12_a.png", "/d/HUB12-out/HUB12-out_a.xml"},  // every occurrence
      {"M##x##y", "/s/M/a.tiff", "/s/M-out/a.txml"},  // only three letters replaced
      {"hub12", "/d/HUB12/a.bmp", "/d/HUB12/a.xml"},  // case-sensitive
      {"##b", "/d/HUB12/a.bmp", ""},                  // no base name: no lookup
      {"", "/d/a.bmp", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(annotationPathFor(QString::fromLatin1(c.model), QString::fromLatin1(c.image)),
              QString::fromLatin1(c.annotation))
        << c.model << " " << c.image;
}

class BatchFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QTemporaryDir dir_;
};

TEST_F(BatchFiles, AnnotationPointIsCentreOfFirstRegion) {
  const QString file = path("a.xml");
  writeAnnotation(file, {{0, {{10, 20}, {20, 40}}}, {1, {{500, 500}, {600, 600}}}});
  bool ok = false;
  EXPECT_EQ(readAnnotationPoint(file, &ok), cv::Point(15, 30));
  EXPECT_TRUE(ok);

  // Same in YAML.
  const QString yml = path("a.yml");
  writeAnnotation(yml, {{0, {{10, 20}, {20, 40}}}});
  EXPECT_EQ(readAnnotationPoint(yml, &ok), cv::Point(15, 30));
  EXPECT_TRUE(ok);
}

TEST_F(BatchFiles, RegionsStopAtTheFirstGap) {
  const QString file = path("gap.xml");
  writeAnnotation(file, {{0, {{1, 2}, {3, 4}}}, {2, {{5, 6}}}});
  const auto regions = readAnnotationRegions(file.toStdString());
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], (std::vector<cv::Point>{{1, 2}, {3, 4}}));

  writeAnnotation(file, {{0, {}}, {1, {{5, 6}}}});  // region0 without points
  EXPECT_TRUE(readAnnotationRegions(file.toStdString()).empty());
}

TEST_F(BatchFiles, UnusableAnnotationsGiveNoPoint) {
  const QString malformed = path("bad.xml");
  writeText(malformed, "<?xml version=\"1.0\"?>\n<opencv_storage>\n<region0><points>1 2");
  const QString garbage = path("garbage.xml");
  static const char kGarbage[] = "\x00\x01\x02 not a document";
  writeText(garbage, QByteArray(kGarbage, sizeof(kGarbage) - 1));
  const QString noRegion = path("none.xml");
  writeAnnotation(noRegion, {{1, {{5, 6}}}});
  const QString oddPoints = path("odd.yml");
  writeText(oddPoints, "%YAML:1.0\n---\nregion0:\n  id: 1\n  points: [ a, b ]\n");
  const QString missing = path("missing.xml");

  for (const QString& file : {malformed, garbage, noRegion, oddPoints, missing}) {
    QtLogCapture log;
    bool ok = true;
    cv::Point p(-1, -1);
    EXPECT_NO_THROW(p = readAnnotationPoint(file, &ok)) << file.toStdString();
    EXPECT_EQ(p, cv::Point(0, 0)) << file.toStdString();
    EXPECT_FALSE(ok) << file.toStdString();
    EXPECT_TRUE(log.contains(file)) << "warning names " << file.toStdString();
    EXPECT_NO_THROW(readAnnotationRegions(file.toStdString()));
  }
}

TEST_F(BatchFiles, UnreadableAnnotationsAreToldInTheBatchTestsWords) {
  // Documents the storage reader refuses with its own assertion text (and a
  // line break), each told in one line that names the file and the fault.
  const char kYaml[] = "%YAML:1.0\n---\nregion0:\n  id: 1\n  points: ";
  const char kXml[] = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<region0><points>";
  const QString notList = QStringLiteral("region0 \"points\" is not a list of numbers");
  const QString notStorage = QStringLiteral("not an OpenCV storage document");
  struct Case {
    const char* name;
    QByteArray text;
    QString says;
  };
  const Case cases[] = {
      {"empty.xml", "", QStringLiteral("is empty")},
      {"blank.xml", "  \n\n", notStorage},
      {"odd.yml", QByteArray(kYaml) + "[ 1, 2, 3 ]\n", QStringLiteral("region0 \"points\" holds 3 numbers, not x, y pairs")},
      {"odd.xml", QByteArray(kXml) + "1 2 3 4 5</points></region0></opencv_storage>\n",
       QStringLiteral("region0 \"points\" holds 5 numbers, not x, y pairs")},
      {"words.yml", QByteArray(kYaml) + "[ a, b ]\n", notList},
      {"words.xml", QByteArray(kXml) + "1 2 x 4</points></region0></opencv_storage>\n", notList},
      {"pairs.yml", QByteArray(kYaml) + "[ [1, 2], [3, 4] ]\n", notList},
      {"text.yml", QByteArray(kYaml) + "hello\n", notList},
      {"map.yml", QByteArray(kYaml) + "{ x: 1 }\n", notList},
      {"number.yml", QByteArray(kYaml) + "5\n", notList},
      {"noheader.yml", "region0:\n  points: [ 1, 2 ]\n", notStorage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = path(QLatin1String(c.name));
    writeText(file, c.text);
    QtLogCapture log;
    bool ok = true;
    EXPECT_EQ(readAnnotationPoint(file, &ok), cv::Point(0, 0));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(readAnnotationRegions(file.toStdString()).empty());
    ASSERT_EQ(log.all().size(), 2) << log.all().join(QLatin1Char('|')).toStdString();
    for (const QString& line : log.all()) {
      EXPECT_TRUE(line.startsWith(QStringLiteral("warning: batch test: annotation \"%1\" ").arg(file)))
          << line.toStdString();
      EXPECT_TRUE(line.contains(c.says)) << line.toStdString();
      EXPECT_FALSE(line.contains(QLatin1String("OpenCV(")) || line.contains(QLatin1String("error: (")) ||
                   line.contains(QLatin1Char('\n')))
          << line.toStdString();
    }
  }
  // A later region is told by its name; the regions before it are dropped
  // with it, as a document the reader cannot take.
  const QString later = path("later.yml");
  writeText(later, "%YAML:1.0\n---\nregion0: { id: 0, points: [ 1, 2 ] }\nregion1: { id: 1, points: [ 3 ] }\n");
  QtLogCapture log;
  EXPECT_TRUE(readAnnotationRegions(later.toStdString()).empty());
  EXPECT_TRUE(log.contains(QStringLiteral("region1 \"points\" holds 1 numbers, not x, y pairs")));
  EXPECT_EQ(readAnnotationPoint(later), cv::Point(1, 2));  // only region0 counts there
}

TEST_F(BatchFiles, HundredPixelCriterion) {
  // Image <dir>/HUB12/a001.png has its annotation in <dir>/HUB12-out/a001.xml.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("HUB12-out"));
  writeAnnotation(path("HUB12-out/a001.xml"), {{0, {{10, 20}, {20, 40}}}});
  const QString image = path("HUB12/a001.png");
  struct Case {
    cv::Point valve;
    bool pass;
  };
  const Case cases[] = {
      {{114, 30}, true},    // 99 px
      {{115, 30}, false},   // 100 px
      {{15, 129}, true},
      {{75, 110}, false},   // exactly 100 px (60, 80)
      {{15, 30}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkBatchPoint("HUB12##b", c.valve, 0, dir_.path(), image), c.pass)
        << c.valve;
}

TEST_F(BatchFiles, NoAnnotationNeverPasses) {
  // Without the fix a missing annotation reads as (0, 0), which a valve near
  // the image origin would pass.
  QtLogCapture log;
  EXPECT_FALSE(checkBatchPoint("HUB12", {3, 4}, 0, dir_.path(), path("HUB12/x.png")));
  EXPECT_TRUE(log.contains(path("HUB12-out/x.xml")));
  EXPECT_FALSE(checkBatchPoint("##b", {3, 4}, 0, dir_.path(), path("HUB12/x.png")));
}

TEST(BatchLog, LineWithFixedClock) {
  const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 10));
  EXPECT_EQ(batchLogLine("HUB12##b", 1, "D:\\set\\HUB12\\a001.bmp", when),
            QStringLiteral("time:2024-05-06 07-08-09 010, model:HUB12##b, result:1, "
                           "file:D:\\set\\HUB12\\a001.bmp\r\n"));
  // One run stays one line; '%' in a value is text, not a placeholder.
  EXPECT_EQ(batchLogLine("A%2\r\nB", 0, "/x/%1\n.png", when),
            QStringLiteral("time:2024-05-06 07-08-09 010, model:A%2  B, result:0, "
                           "file:/x/%1 .png\r\n"));
}

TEST_F(BatchFiles, LogPathAcceptsOnlyPlainNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"batch.log", true}, {"..", false},     {".", false},
                        {"", false},         {"../x.log", false}, {"a/b.log", false},
                        {"a\\b.log", false}, {"/etc/passwd", false}, {"..log", true}};
  for (const Case& c : cases) {
    QString logPath = "unchanged";
    EXPECT_EQ(batchLogPath(dir_.path(), QString::fromLatin1(c.name), &logPath), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(logPath, dir_.path() + "/" + c.name);
    else
      EXPECT_EQ(logPath, QStringLiteral("unchanged"));
  }
}

TEST_F(BatchFiles, RefusedAnnotationsGiveNoPoint) {
  // Nested deeper than a storage file may be: the parser would recurse once
  // per level (tens of thousands overflow the stack).
  const QString deep = path("deep.xml");
  QByteArray nested = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  for (int i = 0; i < 100; ++i) nested += "<a>";
  for (int i = 0; i < 100; ++i) nested += "</a>";
  writeText(deep, nested + "\n</opencv_storage>\n");
  // Points far outside any image: 1.5e300 reads as INT_MIN, and the centre
  // of the bounding box would overflow.
  const QString huge = path("huge.yml");
  writeText(huge, "%YAML:1.0\n---\nregion0:\n  id: 1\n  points: [ 1.5e300, 5, 7, 9 ]\n");
  const QString beyond = path("beyond.yml");
  writeAnnotation(beyond, {{0, {{0, 0}, {1000001, 0}}}});
  for (const QString& file : {deep, huge, beyond}) {
    QtLogCapture log;
    bool ok = true;
    EXPECT_EQ(readAnnotationPoint(file, &ok), cv::Point(0, 0)) << file.toStdString();
    EXPECT_FALSE(ok) << file.toStdString();
    EXPECT_TRUE(log.contains(file)) << "warning names " << file.toStdString();
  }
  EXPECT_TRUE(readAnnotationRegions(deep.toStdString()).empty());

  const QString edge = path("edge.yml");  // one million is still accepted
  writeAnnotation(edge, {{0, {{-1000000, 1000000}, {1000000, -1000000}}}});
  bool ok = false;
  EXPECT_EQ(readAnnotationPoint(edge, &ok), cv::Point(0, 0));
  EXPECT_TRUE(ok);
}

TEST_F(BatchFiles, RegionsAreTakenByNameInOneWalk) {
  // Nodes out of order and names that only look like region names.
  const QString file = path("order.yml");
  writeText(file,
            "%YAML:1.0\n---\n"
            "region2: { id: 2, points: [ 5, 6 ] }\n"
            "region01: { id: 9, points: [ 9, 9 ] }\n"
            "region0: { id: 0, points: [ 1, 2 ] }\n"
            "regionX: { id: 9, points: [ 9, 9 ] }\n"
            "region1: { id: 1, points: [ 3, 4 ] }\n"
            "region4: { id: 4, points: [ 7, 8 ] }\n");
  const auto regions = readAnnotationRegions(file.toStdString());
  const std::vector<std::vector<cv::Point>> expected{{{1, 2}}, {{3, 4}}, {{5, 6}}};
  EXPECT_EQ(regions, expected);
  EXPECT_EQ(readAnnotationPoint(file), cv::Point(1, 2));
}

TEST_F(BatchFiles, LogLineKeepsAllItsBytes) {
  // A NUL in the model name neither cuts the line nor joins it to the next.
  const QString log = path("nul.log");
  const QString model = QStringLiteral("HUB") + QChar(0) + QStringLiteral("12\t\x1b");
  EXPECT_TRUE(appendBatchLog(model, 1, "/a/1.png", log));
  EXPECT_TRUE(appendBatchLog("B", 0, "/a/2\x01.png", log));
  const QList<QByteArray> lines = readAll(log).split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].endsWith(", model:HUB 12  , result:1, file:/a/1.png\r")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith(", model:B, result:0, file:/a/2 .png\r")) << lines[1].toStdString();
}

TEST_F(BatchFiles, LogIsOnlyARegularFile) {
  // A symbolic link is not followed: the file it points at stays untouched.
  const QString target = path("target.txt");
  writeText(target, "keep\n");
  const QString link = path("link.log");
  ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
  // A FIFO without a reader would block an ordinary open for writing.
  const QString fifo = path("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  // A device that takes no data.
  const QString full = QStringLiteral("/dev/full");
  for (const QString& log : {link, fifo, path(""), full}) {
    if (log == full && !QFile::exists(full)) continue;
    QtLogCapture capture;
    EXPECT_FALSE(appendBatchLog("m", 1, "/a/1.png", log)) << log.toStdString();
    EXPECT_TRUE(capture.contains("can not write the log")) << log.toStdString();
  }
  EXPECT_EQ(readAll(target), QByteArray("keep\n"));
}

TEST_F(BatchFiles, TheLogIsNeverTheImageOrItsAnnotation) {
  ASSERT_TRUE(QDir(dir_.path()).mkpath("HUB12") && QDir(dir_.path()).mkpath("HUB12-out"));
  const QString image = path("HUB12/a001.png");
  const QString annotation = path("HUB12-out/a001.xml");
  writeText(image, "image bytes");
  writeAnnotation(annotation, {{0, {{10, 20}, {20, 40}}}});
  const QByteArray annotationBefore = readAll(annotation);
  ASSERT_EQ(::link(image.toLocal8Bit().constData(), path("alias.png").toLocal8Bit().constData()), 0);
  struct Case {
    QString log;
    const char* says;
  };
  const Case cases[] = {
      {image, "it is the task's image"},
      {path("HUB12/../HUB12/a001.png"), "it is the task's image"},
      {path("alias.png"), "it is the task's image"},  // a hard link
      {annotation, "it is the image's annotation"},
  };
  for (const Case& c : cases) {
    QtLogCapture capture;
    EXPECT_FALSE(appendBatchLog("HUB12##b", 1, image, c.log)) << c.log.toStdString();
    EXPECT_TRUE(capture.contains(QLatin1String(c.says))) << c.log.toStdString();
  }
  EXPECT_EQ(readAll(image), QByteArray("image bytes"));
  EXPECT_EQ(readAll(annotation), annotationBefore);
  EXPECT_TRUE(appendBatchLog("HUB12##b", 1, image, path("batch.log")));
}

TEST_F(BatchFiles, FailedLogWriteIsReported) {
  // A file size limit makes write(2) fail part-way: the failure must be seen
  // (a buffered write would only fail, unnoticed, when the file is closed).
  const QString log = path("limited.log");
  writeText(log, "0123456789");
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  QtLogCapture capture;
  const bool written = appendBatchLog("HUB12##b", 1, "/a/1.png", log);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_TRUE(capture.contains("can not write the log"));
  // Ten bytes of the line fitted under the limit: they are taken back, the
  // log holds what it held, and the next line is whole on its own.
  EXPECT_EQ(readAll(log), QByteArray("0123456789"));
  EXPECT_TRUE(appendBatchLog("HUB12##b", 0, "/a/2.png", log));
  EXPECT_TRUE(readAll(log).startsWith("0123456789time:"));
  EXPECT_TRUE(readAll(log).endsWith(", model:HUB12##b, result:0, file:/a/2.png\r\n"));
}

// What another process does to the log between the part of a line written
// and its take-back: tries the log's lock as another batch would, then
// appends a line of its own without it, unhindered by the file-size limit.
struct Interloper {
  static inline rlimit unlimited{};
  static inline bool lockWasHeld = false;
  static void appendBetween(const QString& log) {
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    const int fd = ::open(log.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    lockWasHeld = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const char line[] = "another's line\r\n";
    (void)!::write(fd, line, sizeof line - 1);
    ::close(fd);
  }
};

TEST_F(BatchFiles, TakingBackACutLineKeepsALineAppendedMeanwhile) {
  // The log is locked from the line's append to its take-back, so another
  // batch's line waits; a line appended without the lock is not taken back
  // with the cut part.
  const QString log = path("shared.log");
  writeText(log, "0123456789");
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Interloper::unlimited), 0);
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = Interloper::unlimited;
  limited.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  setBatchLogTakeBackHook(&Interloper::appendBetween);
  QtLogCapture capture;
  const bool written = appendBatchLog("HUB12##b", 1, "/a/1.png", log);
  setBatchLogTakeBackHook(nullptr);
  ::setrlimit(RLIMIT_FSIZE, &Interloper::unlimited);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_TRUE(Interloper::lockWasHeld);
  EXPECT_TRUE(readAll(log).startsWith("0123456789"));
  EXPECT_TRUE(readAll(log).endsWith("another's line\r\n")) << readAll(log).constData();
}

TEST_F(BatchFiles, AppendWritesOneLinePerCall) {
  const QString log = path("batch.log");
  EXPECT_TRUE(appendBatchLog("HUB12##b", 1, "/a/1.png", log));
  EXPECT_TRUE(appendBatchLog("HUB12##b", 0, "/a/2.png", log));
  const QList<QByteArray> lines = readAll(log).split('\n');
  ASSERT_EQ(lines.size(), 3);  // two lines and the empty rest
  EXPECT_TRUE(lines[0].startsWith("time:"));
  EXPECT_TRUE(lines[0].endsWith(", model:HUB12##b, result:1, file:/a/1.png\r"));
  EXPECT_TRUE(lines[1].endsWith(", model:HUB12##b, result:0, file:/a/2.png\r"));

  QtLogCapture capture;
  // A folder that cannot be made (a regular file stands in its path).
  writeText(path("plain.txt"), "x");
  EXPECT_FALSE(appendBatchLog("m", 1, "/a/1.png", path("plain.txt/dir/batch.log")));
  EXPECT_FALSE(appendBatchLog("m", 1, "/a/1.png", QString()));
  EXPECT_TRUE(capture.contains("line not written"));
}

TEST_F(BatchFiles, MissingLogFolderIsCreated) {
  const QString log = path("no/such/dir/batch.log");
  EXPECT_TRUE(appendBatchLog("HUB12##b", 1, "/a/1.png", log));
  const QList<QByteArray> lines = readAll(log).split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(", model:HUB12##b, result:1, file:/a/1.png\r"));
}

}  // namespace
