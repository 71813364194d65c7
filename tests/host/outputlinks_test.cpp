// Symbolic links under output names: what a run writes lands only in the
// folder it writes into and never on an input, whatever link is there
// before the run or appears while it runs.
#include "mrcore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "clifile.h"
#include "hosttest.h"
#include "recordinghost.h"
#include "taskrunner.h"

namespace {

using hosttest::Output;

bool makeLink(const QString& target, const QString& at) {
  return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

bool isLink(const QString& path) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder "out" to write into, an input and a file beside it, and in it a
// file of its own and a subfolder.
class LinkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(top_.isValid());
    ASSERT_TRUE(QDir(top_.path()).mkpath(QStringLiteral("out/sub")));
    for (const char* name : {"input.png", "elsewhere.txt", "out/kept.png", "out/sub/deep.png"})
      ASSERT_TRUE(hosttest::writeFile(path(name), QByteArray("before:") + name));
  }
  QString path(const char* name) const { return top_.filePath(QLatin1String(name)); }
  std::string spath(const char* name) const { return QFile::encodeName(path(name)).toStdString(); }
  QByteArray contents(const char* name) const { return hosttest::readFile(path(name)); }
  bool unchanged(const char* name) const { return contents(name) == QByteArray("before:") + name; }

  QTemporaryDir top_;
};

TEST_F(LinkFolder, BeforeTheRunALinkIsFollowedOnlyToAFileOfItsOwnFolderThatIsNoInput) {
  const cli::InputFiles inputs({spath("input.png"), spath("out/kept.png")});
  ASSERT_TRUE(hosttest::writeFile(path("out/mine.png"), "mine"));
  struct Case {
    const char* target;  // what out/link.png leads to
    bool ok;
    const char* says;
    const char* followedTo;  // the name recorded for the write
  };
  const Case cases[] = {
      {"mine.png", true, "", "mine.png"},
      {"new.png", true, "", "new.png"},  // made when written, in the folder
      {"kept.png", false, "refusing to overwrite the input", ""},
      {"../elsewhere.txt", false, "/out/../elsewhere.txt, outside its folder: refusing to write through it", ""},
      {"../input.png", false, "outside its folder", ""},
      {"sub/deep.png", false, "outside its folder", ""},
      {"sub", false, "not a regular file", ""},
      {"link.png", false, "a symbolic link that cannot be followed", ""},  // a loop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const QString link = path("out/link.png");
    QFile::remove(link);
    ASSERT_TRUE(makeLink(QLatin1String(c.target), link));
    std::string err;
    cli::CheckedOutput found;
    EXPECT_EQ(cli::checkOutput(spath("out/link.png"), inputs, cli::OutputRules(), &err, &found), c.ok) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(found.link, c.ok);
    EXPECT_EQ(found.targetName, c.followedTo);
  }
  // An absolute path to a file of the same folder is of that folder.
  const QString link = path("out/abs.png");
  ASSERT_TRUE(makeLink(QFileInfo(path("out/mine.png")).absoluteFilePath(), link));
  std::string err;
  cli::CheckedOutput found;
  EXPECT_TRUE(cli::checkOutput(spath("out/abs.png"), inputs, cli::OutputRules(), &err, &found)) << err;
  EXPECT_EQ(found.targetName, "mine.png");
}

// The write of an annotated image after the check: a link made, re-pointed
// or removed in between. The image is written by its file name relative to
// the folder, as a batch and run write it.
TEST_F(LinkFolder, AtTheWriteALinkIsFollowedOnlyWhereTheCheckSawItLead) {
  RecordingAlgorithm alg;
  QImage img(16, 12, QImage::Format_RGB888);
  img.fill(Qt::red);
  alg.setResult(QStringLiteral("image"), img);
  const cli::InputFiles inputs({spath("input.png")});
  struct Case {
    const char* name;
    const char* before;  // the link at the check; nullptr: none
    const char* after;   // the link at the write; nullptr: none (a regular name)
    bool ok;
    const char* says;
    const char* written;  // the file that holds the image
  };
  const Case cases[] = {
      {"made after the check, to an input", nullptr, "../input.png", false, "outside its folder", ""},
      {"made after the check, out of the folder", nullptr, "../elsewhere.txt", false, "outside its folder", ""},
      {"made after the check, to a file of the folder", nullptr, "kept.png", false,
       "a symbolic link to kept.png, not the one checked when the run began: not written through", ""},
      {"checked and unchanged", "kept.png", "kept.png", true, "", "out/kept.png"},
      {"checked, its file not made yet", "new.png", "new.png", true, "", "out/new.png"},
      {"checked, re-pointed to an input", "kept.png", "../input.png", false, "outside its folder", ""},
      {"checked, re-pointed within the folder", "kept.png", "other.png", false, "not the one checked", ""},
      {"checked, then removed", "kept.png", nullptr, true, "", "out/image.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = path("out/image.png");
    QFile::remove(out);
    QFile::remove(path("out/new.png"));
    ASSERT_TRUE(hosttest::writeFile(path("out/kept.png"), "before:out/kept.png"));
    if (c.before != nullptr) {
      ASSERT_TRUE(makeLink(QLatin1String(c.before), out));
    }
    std::string why;
    cli::CheckedOutput checked;
    ASSERT_TRUE(cli::checkOutput(spath("out/image.png"), inputs, cli::OutputRules(), &why, &checked)) << why;
    QFile::remove(out);
    if (c.after != nullptr) {
      ASSERT_TRUE(makeLink(QLatin1String(c.after), out));
    }
    const int folder = ::open(spath("out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    QString err;
    EXPECT_EQ(saveResultImage(alg, out, &err, folder, &checked), c.ok) << err.toStdString();
    ::close(folder);
    EXPECT_TRUE(err.contains(QLatin1String(c.says))) << err.toStdString();
    EXPECT_TRUE(unchanged("input.png"));
    EXPECT_TRUE(unchanged("elsewhere.txt"));
    if (c.ok) {
      EXPECT_EQ(QImage(path(c.written)).size(), img.size());
      EXPECT_EQ(isLink(out), c.after != nullptr);  // a link written through stays
    } else {
      EXPECT_TRUE(unchanged("out/kept.png"));
      EXPECT_TRUE(isLink(out));  // left as it was found
    }
    // No temporary file left behind.
    for (const QString& e : hosttest::entries(path("out")))
      EXPECT_FALSE(e.endsWith(QLatin1String(".tmp"))) << e.toStdString();
  }
}

// valve-host over a generated hub.
class HostLinks : public hosttest::HubSuite {
 protected:
  static Output host(const std::vector<std::string>& args) {
    return hosttest::run(hosttest::valveHost(), args, scratch());
  }
  static std::vector<std::string> batchArgs(const QString& outDir, int images) {
    std::vector<std::string> args = {"batch", path(QStringLiteral("hub.json"))};
    for (int i = 0; i < images; ++i) args.push_back(path(QStringLiteral("hub.png")));
    args.push_back("--out-dir");
    args.push_back(outDir.toStdString());
    return args;
  }
};

TEST_F(HostLinks, ALinkMadeUnderAnOutputNameWhileABatchRunsIsNotWrittenThrough) {
  // Links made in the output folder after the batch's first image: to the
  // batch's own input, to a file outside the folder, and to a file of the
  // folder the check never saw. None is written through; each image says so
  // on its line, and the others are written as ever.
  constexpr int kImages = 12;
  QTemporaryDir top;
  ASSERT_TRUE(top.isValid());
  const QString out = top.filePath(QStringLiteral("out"));
  ASSERT_TRUE(QDir().mkpath(out));
  const QString image = QString::fromStdString(path(QStringLiteral("hub.png")));
  const QByteArray imageBefore = hosttest::readFile(image);
  const QString notes = top.filePath(QStringLiteral("notes.txt"));
  const QString own = QDir(out).filePath(QStringLiteral("own.txt"));
  ASSERT_TRUE(hosttest::writeFile(notes, "notes") && hosttest::writeFile(own, "own"));
  const QString linkedNames[] = {QStringLiteral("hub-8.png"), QStringLiteral("hub-9.png"),
                                 QStringLiteral("hub-10.png")};
  const QString targets[] = {image, QStringLiteral("../notes.txt"), QStringLiteral("own.txt")};

  hosttest::Process batch(hosttest::valveHost(), batchArgs(out, kImages), scratch());
  ASSERT_TRUE(batch.waitForOutputLines(1, 120)) << batch.finish().err.constData();
  ASSERT_TRUE(batch.stop());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(makeLink(targets[i], QDir(out).filePath(linkedNames[i])));
  batch.resume();
  const Output o = batch.finish();

  EXPECT_EQ(o.status, 2) << o.err.constData();
  EXPECT_EQ(hosttest::readFile(image), imageBefore);
  EXPECT_EQ(hosttest::readFile(notes), QByteArray("notes"));
  EXPECT_EQ(hosttest::readFile(own), QByteArray("own"));
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), kImages) << o.err.constData();
  auto errorBits = [](const QJsonObject& line) {
    return line.value(QStringLiteral("results")).toObject().value(QStringLiteral("error"));
  };
  const QJsonValue firstError = errorBits(QJsonDocument::fromJson(lines[0].toUtf8()).object());
  ASSERT_FALSE(firstError.isUndefined()) << lines[0].toStdString();
  for (int i = 0; i < kImages; ++i) {
    SCOPED_TRACE(i);
    const QJsonObject line = QJsonDocument::fromJson(lines[i].toUtf8()).object();
    // Every image read as the first: the input was never replaced.
    EXPECT_EQ(errorBits(line), firstError);
    const int linked = i - 7;  // hub-8.png is the eighth image's
    if (linked >= 0 && linked < 3) {
      const QString said = line.value(QStringLiteral("outImageError")).toString();
      EXPECT_TRUE(said.startsWith(QDir(out).filePath(linkedNames[linked]) + QStringLiteral(": a symbolic link to ")))
          << said.toStdString();
      EXPECT_TRUE(said.endsWith(QStringLiteral(": not written through"))) << said.toStdString();
      EXPECT_TRUE(isLink(QDir(out).filePath(linkedNames[linked])));
    } else {
      EXPECT_TRUE(line.contains(QStringLiteral("outImage"))) << lines[i].toStdString();
    }
  }
}

TEST_F(HostLinks, ALinkFoundBeforeTheRunIsWrittenThroughOnlyToAFileOfItsFolder) {
  QTemporaryDir top;
  ASSERT_TRUE(top.isValid());
  const QString out = top.filePath(QStringLiteral("out"));
  ASSERT_TRUE(QDir().mkpath(out));
  const QString notes = top.filePath(QStringLiteral("notes.txt"));
  ASSERT_TRUE(hosttest::writeFile(notes, "notes"));
  const std::string task = path(QStringLiteral("hub.json"));

  // Leading out of the folder: refused before anything runs, by run and by
  // batch, and the file it leads to is left alone.
  const QString away = QDir(out).filePath(QStringLiteral("away.png"));
  ASSERT_TRUE(makeLink(QStringLiteral("../notes.txt"), away));
  const QString hubLink = QDir(out).filePath(QStringLiteral("hub.png"));
  ASSERT_TRUE(makeLink(QStringLiteral("../notes.txt"), hubLink));
  const Output run = host({"run", task, "--out-image", away.toStdString()});
  const Output batch = host(batchArgs(out, 1));
  for (const Output* o : {&run, &batch}) {
    EXPECT_EQ(o->status, 2) << o->err.constData();
    EXPECT_TRUE(o->out.isEmpty()) << o->out.constData();
    EXPECT_TRUE(o->err.contains(", outside its folder: refusing to write through it")) << o->err.constData();
  }
  EXPECT_EQ(hosttest::readFile(notes), QByteArray("notes"));

  // Leading to a file of the folder: written through, as ever.
  ASSERT_TRUE(QFile::remove(away) && QFile::remove(hubLink));
  ASSERT_TRUE(makeLink(QStringLiteral("run.png"), away));
  ASSERT_TRUE(makeLink(QStringLiteral("batch.png"), hubLink));
  const Output ranThrough = host({"run", task, "--out-image", away.toStdString()});
  const Output batchedThrough = host(batchArgs(out, 1));
  EXPECT_TRUE(ranThrough.status == 0 || ranThrough.status == 1) << ranThrough.err.constData();
  EXPECT_TRUE(batchedThrough.status == 0 || batchedThrough.status == 1) << batchedThrough.err.constData();
  EXPECT_TRUE(isLink(away) && isLink(hubLink));
  EXPECT_FALSE(QImage(QDir(out).filePath(QStringLiteral("run.png"))).isNull());
  EXPECT_FALSE(QImage(QDir(out).filePath(QStringLiteral("batch.png"))).isNull());
}

}  // namespace
