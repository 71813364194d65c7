// valve-host end to end: commands, task files and exit statuses.
#include "mrcore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;

// Fixture that runs the valve-host program against one generated hub. The suite set-up generates
// the hub once into dir_ and parses its task into base_; the tests write edited copies of that
// task, start the program on them and judge the exit status, the JSON on stdout and the lines on
// stderr. Completed runs go through expectRunContract, refused ones through expectRefusals. The
// directory is shared by the whole suite and files stay in it from test to test, so a test writes
// the variants it needs itself, good.json included.
class ValveHost : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the generator's cost is paid once. dir_ has
  // to be set first, because file(), task() and host() all build their paths from it. A failed
  // assertion returns early and leaves base_ null.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    ASSERT_TRUE(dir_->isValid());
    const Output gen = hosttest::generateHub(dir_->path(), {"--angle", "123.4", "--noise", "1"});
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
    // A missing or malformed hub.json parses to a null document, whose object() is empty; the
    // isEmpty() check below turns that into a set-up failure instead of letting later tests edit
    // an empty task.
    base_ = new QJsonObject(
        QJsonDocument::fromJson(hosttest::readFile(dir_->filePath(QStringLiteral("hub.json")))).object());
    ASSERT_FALSE(base_->isEmpty());
  }
  // Deleting the QTemporaryDir also removes the folder with everything the tests wrote. Both
  // deletes accept a null pointer, so a set-up that stopped half-way is cleaned up as well.
  static void TearDownTestSuite() {
    delete base_;
    delete dir_;
  }

  // Only joins the name to the shared directory; nothing is created or checked, so the tests also
  // use it for files that must not exist, such as absent.png.
  static std::string file(const char* name) { return dir_->filePath(QString::fromLatin1(name)).toStdString(); }

  // Writes a variant of the generated task; edit changes the JSON object.
  template <typename Edit>
  static std::string task(const char* name, Edit edit) {
    // A copy, so the edit never reaches base_ and each variant starts from the task as it was
    // generated.
    QJsonObject t = *base_;
    edit(t);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the path. A name used twice is written again: callers that share a name
    // must want the same content.
    EXPECT_TRUE(hosttest::writeFile(QString::fromStdString(file(name)), QJsonDocument(t).toJson()));
    return file(name);
  }
  // toObject() hands back a copy, so the changed params have to be inserted again or the edit
  // would be lost. With no params in the task, toObject() gives an empty object and the key starts
  // a new one.
  static void setParam(QJsonObject& t, const char* key, const QJsonValue& v) {
    QJsonObject p = t.value(QStringLiteral("params")).toObject();
    p.insert(QString::fromLatin1(key), v);
    t.insert(QStringLiteral("params"), p);
  }

  // Runs the program with default launch settings. Tests that need another working directory,
  // extra environment variables or a file-size limit call hosttest::run themselves with a Launch.
  static Output host(std::vector<std::string> args) {
    return hosttest::run(hosttest::valveHost(), args, dir_->path().toStdString());
  }

  // A completed run: exit 0 exactly when the plug-in's run returned true.
  static void expectRunContract(const Output& o) {
    // Status 2 belongs to refusals and failures, so it ends the check here. The fatal assertions
    // return from this helper only; the calling test goes on, and has to assert for itself
    // whatever its next steps depend on.
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.status << " " << o.err.constData();
    const QJsonObject j = o.json();
    // Checked before the comparison below: toBool() of a missing key is false, which would agree
    // with status 1 and hide that the key is absent.
    ASSERT_TRUE(j.value(QStringLiteral("ok")).isBool()) << o.out.constData();
    EXPECT_EQ(j.value(QStringLiteral("ok")).toBool(), o.status == 0);
    EXPECT_TRUE(j.value(QStringLiteral("results")).isObject());
    EXPECT_TRUE(j.value(QStringLiteral("taskData")).isObject());
    // The default of -1 makes a missing or non-numeric elapsedMs fail the comparison instead of
    // passing as 0.
    EXPECT_GE(j.value(QStringLiteral("elapsedMs")).toDouble(-1), 0.0);
  }

  // Runs the cases together (each run loads the plug-in); each must be
  // refused: status 2, nothing on stdout, one stderr line naming the problem.
  template <typename Case, size_t N>
  static void expectRefusals(const Case (&cases)[N]) {
    // All processes are started before the first one is waited for, so the cases overlap in time.
    // A case must therefore not depend on what another one leaves behind, and all input files must
    // exist before this call.
    std::vector<hosttest::Process> procs;
    procs.reserve(N);
    for (const Case& c : cases) procs.emplace_back(hosttest::valveHost(), c.args, dir_->path().toStdString());
    for (size_t i = 0; i < N; ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      // Finishing in the order of starting keeps procs[i] paired with cases[i], whichever process
      // ends first.
      const Output o = procs[i].finish();
      EXPECT_EQ(o.status, 2);
      EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
      const QStringList lines = o.errLines();
      // Fatal, because the checks below index lines[0]. It leaves the whole function, so the cases
      // after a failing one are not checked in that run.
      ASSERT_EQ(lines.size(), 1) << o.err.constData();
      EXPECT_TRUE(lines[0].startsWith(QStringLiteral("valve-host: "))) << lines[0].toStdString();
      EXPECT_TRUE(lines[0].contains(QString::fromStdString(c.expect1))) << lines[0].toStdString();
      EXPECT_TRUE(lines[0].contains(QString::fromStdString(c.expect2))) << lines[0].toStdString();
    }
  }

  // Static because googletest builds a new fixture object for each test, while the generated
  // directory and task must outlive them all. They are pointers so that set-up and tear-down
  // decide when they are created and destroyed.
  static QTemporaryDir* dir_;
  static QJsonObject* base_;
};

QTemporaryDir* ValveHost::dir_ = nullptr;
QJsonObject* ValveHost::base_ = nullptr;

// Pins the declaration listing: the counts, the order (through fixed indices) and the fields of
// single entries. The second call leaves out --plugin and must give byte for byte the same
// listing.
TEST_F(ValveHost, ParamsListsTheDeclarationsWithTypeNames) {
  const Output o = host({"params", "--plugin", hosttest::pluginPath()});
  ASSERT_EQ(o.status, 0) << o.err.constData();
  const QJsonObject j = o.json();
  const QJsonArray inputs = j.value(QStringLiteral("inputs")).toArray();
  const QJsonArray outputs = j.value(QStringLiteral("outputs")).toArray();
  // A parameter added to or taken from the plug-in changes this count;
  // ABarePluginNameIsTheFileInTheWorkingDirectory expects the same 23 and has to change with it.
  // Being fatal, it also guards the indexed reads below.
  ASSERT_EQ(inputs.size(), 23);
  ASSERT_EQ(outputs.size(), 5);
  // Indices count from 0, so this is the third declared input and roi below is the ninth.
  // Inserting a declaration before them moves them and breaks the test even if their content is
  // the same.
  const QJsonObject scoreTh = inputs.at(2).toObject();
  EXPECT_EQ(scoreTh.value(QStringLiteral("key")).toString(), QStringLiteral("scoreTh"));
  EXPECT_EQ(scoreTh.value(QStringLiteral("typeId")).toInt(), 3);
  EXPECT_EQ(scoreTh.value(QStringLiteral("typeName")).toString(), QStringLiteral("DOUBLE"));
  EXPECT_EQ(scoreTh.value(QStringLiteral("default")).toDouble(), 90.0);
  EXPECT_EQ(scoreTh.value(QStringLiteral("description")).toString(),
            QString::fromUtf8("相似度评价阈值，在0~100之间"));
  const QJsonObject roi = inputs.at(8).toObject();
  EXPECT_EQ(roi.value(QStringLiteral("typeName")).toString(), QStringLiteral("ROI"));
  // isNull() is true for an explicit JSON null only; a missing key gives an undefined value and
  // fails. A parameter without a default must thus still list the key.
  EXPECT_TRUE(roi.value(QStringLiteral("default")).isNull());
  EXPECT_EQ(outputs.at(0).toObject().value(QStringLiteral("typeName")).toString(), QStringLiteral("IMAGE"));

  // Found next to the executable without --plugin.
  const Output implicit = host({"params"});
  EXPECT_EQ(implicit.status, 0) << implicit.err.constData();
  EXPECT_EQ(implicit.out, o.out);
}

// Follows one good run through its outputs: the contract of a completed run, the annotated image
// at the hub's 640 x 480, the published image path and the effect of --set. A second run then
// takes a matrix from a storage file.
TEST_F(ValveHost, RunPrintsOneJsonObjectWhateverExecReturns) {
  const std::string t = task("good.json", [](QJsonObject&) {});
  const Output o = host({"run", t, "--set", "scoreTh=80", "--out-image", file("out.png")});
  expectRunContract(o);
  const QJsonObject j = o.json();
  // Fatal because the image and results below are there to be checked only after a run that
  // succeeded; expectRunContract alone would also accept ok false with status 1.
  ASSERT_TRUE(j.value(QStringLiteral("ok")).toBool()) << o.err.constData();
  // A completed run publishes its image, which --out-image writes.
  EXPECT_EQ(cv::imread(file("out.png")).size(), cv::Size(640, 480));
  const QJsonObject results = j.value(QStringLiteral("results")).toObject();
  EXPECT_EQ(results.value(QStringLiteral("imageName")).toString(), dir_->filePath(QStringLiteral("hub.png")));
  // The --set value overrides the task file's 85.
  EXPECT_EQ(results.value(QStringLiteral("resultTip")).toString(), QStringLiteral("/80"));
  // A float weight matrix from a storage file is accepted.
  cv::Mat w(4, 4, CV_32FC1, cv::Scalar(0.5));
  {
    // The enclosing block ends the FileStorage's life, which completes and closes the file.
    // Without it the program could read a weight.yml that is not yet written out.
    cv::FileStorage fs(file("weight.yml"), cv::FileStorage::WRITE);
    fs << "mat" << w;
  }
  const std::string withWeights = task("weights.json", [](QJsonObject& j) {
    setParam(j, "weightMat", QStringLiteral("weight.yml"));
  });
  expectRunContract(host({"run", withWeights}));
}

// Covers mistakes in the task file, in the files it names and on the command line. Each row must
// end in the same form of refusal, which expectRefusals checks; only the two expected texts
// differ.
TEST_F(ValveHost, BadInputsExitWithStatusTwoAndOneLineNamingTheProblem) {
  // These two files cannot come from task(), which writes only valid task JSON. broken.json stops
  // inside its params object, and empty.yml is readable YAML that holds a number but no matrix.
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(file("broken.json")), "{\"params\": {"));
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(file("empty.yml")), "%YAML:1.0\nn: 1\n"));
  // The member names are what expectRefusals reads from its template argument. Both expected texts
  // must occur in the single stderr line: usually one names the file or argument and the other the
  // reason.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expect1;
    std::string expect2;
  };
  // Building the table writes the task files, since the task() calls run as the rows are
  // initialised. The "--image missing" row is the one that writes good.json here, and the rows
  // that only name file("good.json") rely on it. The whole table is complete before expectRefusals
  // starts a process.
  const Case cases[] = {
      {"missing image",
       {"run", task("t1.json", [](QJsonObject& j) { j.insert(QStringLiteral("image"), QStringLiteral("nope.png")); })},
       "nope.png", "no such image file"},
      {"no image named",
       {"run", task("t2.json", [](QJsonObject& j) { j.remove(QStringLiteral("image")); })},
       "t2.json", "no image"},
      {"wrong value kind",
       {"run", task("t3.json", [](QJsonObject& j) { setParam(j, "barNum", QStringLiteral("five")); })},
       "t3.json", "parameter \"barNum\" (INT): expected an integer, got a string"},
      {"unknown key",
       {"run", task("t4.json", [](QJsonObject& j) { setParam(j, "valveDistance", 3); })},
       "t4.json", "unknown parameter \"valveDistance\""},
      {"storage file without matrix",
       {"run", task("t5.json", [](QJsonObject& j) { setParam(j, "weightMat", QStringLiteral("empty.yml")); })},
       "empty.yml", "holds no matrix"},
      {"point of one value",
       {"run", task("t6.json", [](QJsonObject& j) { setParam(j, "center", QJsonArray{1}); })},
       "t6.json", "expected a point [x, y]"},
      {"unknown top-level key",
       {"run", task("t7.json", [](QJsonObject& j) { j.insert(QStringLiteral("parms"), QJsonObject()); })},
       "t7.json", "unknown key \"parms\""},
      {"broken JSON", {"run", file("broken.json")}, "broken.json", "not valid JSON"},
      {"missing task file", {"run", file("absent.json")}, "absent.json", "cannot open task file"},
      {"--image missing", {"run", task("good.json", [](QJsonObject&) {}), "--image", file("absent.png")}, "absent.png",
       "no such image file"},
      {"--set bad value", {"run", file("good.json"), "--set", "scoreTh=high"}, "scoreTh=high",
       "expected a number"},
      {"--set unknown key", {"run", file("good.json"), "--set", "colour=1"}, "colour=1",
       "unknown parameter"},
      {"plug-in not found", {"run", file("good.json"), "--plugin", file("absent.so")}, "absent.so",
       "cannot load plug-in"},
      {"no command", {}, "no command", ""},
      {"unknown command", {"go"}, "unknown command 'go'", ""},
      {"run without task", {"run"}, "exactly one task file", ""},
      {"unknown option", {"params", "--fast"}, "unknown option --fast", ""},
      {"option without value", {"run", file("good.json"), "--set"}, "--set needs a value", ""},
      {"batch without images", {"batch", file("good.json")}, "at least one image", ""},
      // An empty value would stand for none: the task's image, no output,
      // the default plug-in.
      {"--image empty", {"run", file("good.json"), "--image", ""}, "--image needs a value, not an empty one", ""},
      {"--out-image empty", {"run", file("good.json"), "--out-image", ""},
       "--out-image needs a value, not an empty one", ""},
      {"--out-dir empty", {"batch", file("good.json"), file("hub.png"), "--out-dir", ""},
       "--out-dir needs a value, not an empty one", ""},
      {"--plugin empty", {"params", "--plugin", ""}, "--plugin needs a value, not an empty one", ""},
      {"--set empty", {"run", file("good.json"), "--set", ""}, "--set needs a value, not an empty one", ""},
      {"--max-pixels empty", {"run", file("good.json"), "--max-pixels", ""},
       "--max-pixels needs a value, not an empty one", ""},
      {"an empty task file name", {"run", ""}, "argument 2 is empty: it names no file", ""},
      {"an empty image name", {"batch", file("good.json"), file("hub.png"), ""},
       "argument 4 is empty: it names no file", ""},
      {"a file name beginning with '-' before --", {"batch", file("good.json"), "-x.png"}, "unknown option -x.png",
       "goes after --"},
  };
  expectRefusals(cases);
  // The counterpart to the refusals: asking for help is a success, with its text on stdout.
  const Output help = host({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("valve-host run TASK.json"));
}

// "--" ends the options: what follows are files, "-x.png" and "-h" among
// them.
TEST_F(ValveHost, EveryArgumentAfterTwoDashesIsAFile) {
  const std::string t = task("dashes.json", [](QJsonObject&) {});
  // Both odd names get the bytes of the generated hub, so the images themselves are good and the
  // test depends on the argument handling alone. "-h" also shows that an image needs no file
  // extension to be accepted.
  const QByteArray hub = hosttest::readFile(QString::fromStdString(file("hub.png")));
  for (const char* name : {"-x.png", "-h"})
    ASSERT_TRUE(hosttest::writeFile(dir_->filePath(QLatin1String(name)), hub));
  hosttest::Launch launch;
  // The two image names are passed as bare relative names, so the program has to work in the
  // shared directory to find them. An absolute path would not begin with a dash and would test
  // nothing.
  launch.cwd = dir_->path().toStdString();
  const Output o = hosttest::run(hosttest::valveHost(),
                                 {"batch", t, "--out-dir", file("dashes"), "--", "-x.png", "-h"},
                                 dir_->path().toStdString(), launch);
  ASSERT_TRUE(o.status == 0 || o.status == 1) << o.err.constData();
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), 2) << o.out.constData();
  // The annotated image keeps the input's name when that ends in .png; "-h" has no extension and
  // becomes "-h.png".
  const char* const outs[] = {"dashes/-x.png", "dashes/-h.png"};
  for (int i = 0; i < 2; ++i) {
    const QJsonObject line = QJsonDocument::fromJson(lines[i].toUtf8()).object();
    // The line repeats the image name as it was given, not made absolute, so a reader can match
    // lines to arguments. outImage is the full path because --out-dir was given as one.
    EXPECT_EQ(line.value(QStringLiteral("image")).toString(), QLatin1String(i == 0 ? "-x.png" : "-h"));
    EXPECT_EQ(line.value(QStringLiteral("outImage")).toString(), QString::fromStdString(file(outs[i])));
  }
  // As the one file of run.
  const Output run = hosttest::run(hosttest::valveHost(), {"run", "--", t}, dir_->path().toStdString(), launch);
  // Here the dashes stand before the task file itself, so the word after them must still be taken
  // as run's one file.
  expectRunContract(run);
}

TEST_F(ValveHost, BatchPrintsOneLinePerImageAndASummary) {
  const std::string t = task("batch.json", [](QJsonObject&) {});
  // The same image is given twice on purpose: each argument gets its own line, so two lines must
  // come out and neither may be merged or dropped.
  const Output o = host({"batch", t, file("hub.png"), file("hub.png"), "--out-dir", file("annotated")});
  ASSERT_TRUE(o.status == 0 || o.status == 1) << o.err.constData();
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), 2) << o.out.constData();
  bool allOk = true;
  // The test does not demand that the plug-in succeeds. It gathers the ok flags and derives the
  // status from them: true and true expects 0, true and false expects 1. outImage is required only
  // where ok is true.
  for (const QString& l : lines) {
    const QJsonObject j = QJsonDocument::fromJson(l.toUtf8()).object();
    EXPECT_EQ(j.value(QStringLiteral("image")).toString(), dir_->filePath(QStringLiteral("hub.png")));
    ASSERT_TRUE(j.value(QStringLiteral("ok")).isBool());
    allOk = allOk && j.value(QStringLiteral("ok")).toBool();
    if (j.value(QStringLiteral("ok")).toBool()) {
      EXPECT_TRUE(j.contains(QStringLiteral("outImage")));
    }
  }
  EXPECT_EQ(o.status, allOk ? 0 : 1);
  ASSERT_FALSE(o.errLines().isEmpty());
  // Only the last stderr line is the summary; warnings of the plug-in may come before it.
  EXPECT_TRUE(o.errLines().last().startsWith(QStringLiteral("batch: 2 images, ")))
      << o.err.constData();

  // An unreadable image is reported on its own line and makes the status 2.
  const Output bad = host({"batch", t, file("absent.png"), file("hub.png")});
  EXPECT_EQ(bad.status, 2);
  // Two lines although the first image is missing: an unreadable image does not stop the batch,
  // and the good one after it still runs.
  ASSERT_EQ(bad.outLines().size(), 2);
  const QJsonObject first = QJsonDocument::fromJson(bad.outLines()[0].toUtf8()).object();
  // The default of true makes a missing ok key fail this check; with the usual default of false it
  // would pass unnoticed.
  EXPECT_FALSE(first.value(QStringLiteral("ok")).toBool(true));
  EXPECT_TRUE(first.value(QStringLiteral("error")).toString().contains(QStringLiteral("absent.png")));
  EXPECT_TRUE(bad.errLines().last().contains(QStringLiteral("batch: 2 images, ")));
}

// Uses a second plug-in that throws during the run, and compares how the two commands report it:
// run prints nothing on stdout and one line on stderr, while batch puts the error in the image's
// JSON line and counts the image as failed in its summary.
TEST_F(ValveHost, AnExceptionFromThePluginIsReportedWithStatusTwo) {
  // Unknown parameters are refused when the task is read, so params meant for the valve plug-in
  // could stop the run before the other plug-in is reached. Without them the task gets as far as
  // the exception.
  const std::string t = task("throwing.json", [](QJsonObject& j) { j.remove(QStringLiteral("params")); });
  const std::string image = dir_->filePath(QStringLiteral("hub.png")).toStdString();
  const Output run = host({"run", t, "--plugin", hosttest::throwingPluginPath()});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
  ASSERT_EQ(run.errLines().size(), 1) << run.err.constData();
  EXPECT_TRUE(run.errLines()[0].contains(QString::fromStdString(image)));
  EXPECT_TRUE(run.errLines()[0].contains(QStringLiteral("the plug-in failed during the run: matrix too small")));

  const Output batch = host({"batch", t, image, "--plugin", hosttest::throwingPluginPath()});
  EXPECT_EQ(batch.status, 2);
  ASSERT_EQ(batch.outLines().size(), 1);
  const QJsonObject line = QJsonDocument::fromJson(batch.outLines()[0].toUtf8()).object();
  EXPECT_FALSE(line.value(QStringLiteral("ok")).toBool(true));
  EXPECT_TRUE(line.value(QStringLiteral("error")).toString().contains(QStringLiteral("matrix too small")));
  EXPECT_TRUE(batch.errLines().last().startsWith(QStringLiteral("batch: 1 images, 1 failed")));
}

// --- Hostile inputs and outputs ----------------------------------------------

std::uint32_t pngCrc(const char* p, int n) {
  // The CRC-32 that PNG uses, in its bit-reversed form: start from all ones, shift right, and
  // invert at the end.
  std::uint32_t c = 0xffffffffu;
  for (int i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and flip the upper 24 bits of the register too.
    c ^= static_cast<unsigned char>(p[i]);
    // 0u - (c & 1u) is a mask: all ones when the low bit is set, 0 when it is not, so the
    // polynomial is applied without a branch. For c = 1 the step gives 0 ^ 0xedb88320.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// Overwrites four bytes in place, highest first, as PNG stores its numbers; the positions at to at
// + 3 must already exist. 20000 is 0x4e20 and is stored as 00 00 4e 20.
void putBigEndian(QByteArray& bytes, int at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xff);
}

// A small valid PNG whose header declares width x height: decoding it would
// allocate the declared image before finding the data short.
QByteArray pngDeclaring(std::uint32_t width, std::uint32_t height) {
  // Starts from a really encoded 8 x 8 image so that the signature and all other chunks are right,
  // and then changes only the size in the header.
  std::vector<uchar> buf;
  cv::imencode(".png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)), buf);
  QByteArray png(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()));
  // IHDR: type at 12, width and height at 16 and 20, CRC of type + 13 bytes at 29.
  putBigEndian(png, 16, width);
  putBigEndian(png, 20, height);
  // Has to come after the two size fields are written, since the checksum covers them: 17 bytes
  // from offset 12 to 28. With the old checksum the file would count as damaged, and the test
  // would no longer reach the check of the declared size.
  putBigEndian(png, 29, pngCrc(png.constData() + 12, 17));
  return png;
}

// Gives the program files that are oversized, misdeclared, of the wrong kind or in the way of its
// own outputs. All fixtures are written first, then the cases run together, and at the end the
// source image must be unchanged.
TEST_F(ValveHost, HostileInputsAndOutputsAreRefusedWithStatusTwo) {
  const QDir d(dir_->path());
  // The assertion inside returns from the lambda only, which is why the lambda returns nothing;
  // the test itself carries on after a failed write.
  auto write = [&](const char* name, const QByteArray& bytes) {
    ASSERT_TRUE(hosttest::writeFile(d.filePath(QLatin1String(name)), bytes)) << name;
  };
  // Storage files: nested far too deeply (XML and JSON), a declaration of
  // 10^12 pixels over three values, a count that disagrees, compressed.
  write("deep.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + QByteArray("<a>").repeated(3000) +
                        QByteArray("</a>").repeated(3000) + "\n</opencv_storage>\n");
  write("deep.json", "{\"mat\": " + QByteArray("[").repeated(20000) + QByteArray("]").repeated(20000) + "}");
  write("huge.yml", "%YAML:1.0\nmat: !!opencv-matrix\n  rows: 1000000\n  cols: 1000000\n  dt: u\n"
                    "  data: [ 1, 2, 3 ]\n");
  // Two rows by two columns declare 4 values and the list holds 3, the numbers the refusal has to
  // state.
  write("short.yml", "%YAML:1.0\nmat: !!opencv-matrix\n  rows: 2\n  cols: 2\n  dt: f\n  data: [ 1., 2., 3. ]\n");
  // Plain text under a .gz name, so only the name can give it away. The next file is the reverse:
  // an ordinary .yml name over content that begins with the gzip signature.
  write("packed.yml.gz", "%YAML:1.0\n");
  // The length is passed because the bytes contain zeros; built from the literal alone, the array
  // would stop at the first zero.
  write("magic.yml", QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  // 20000 x 20000 is 400,000,000 pixels, four times the limit of 100,000,000 that the refusal
  // names.
  write("huge.png", pngDeclaring(20000, 20000));
  ASSERT_TRUE(cv::imwrite(file("grey16.png"), cv::Mat(8, 8, CV_16UC1, cv::Scalar(3000))));
  ASSERT_TRUE(cv::imwrite(file("float.tiff"), cv::Mat(8, 8, CV_32FC1, cv::Scalar(0.5))));
  ASSERT_TRUE(d.mkpath(QStringLiteral("folder.png")));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A program
  // that opened it before looking at the file type would hang instead of refusing.
  ASSERT_EQ(mkfifo(file("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(file("fifo.so").c_str(), 0600), 0);
  ASSERT_TRUE(QFile::link(d.filePath(QStringLiteral("hub.png")), d.filePath(QStringLiteral("alias.png"))));
  // The same key twice: the second "params" would silently drop the first.
  write("dup.json", "{\"image\": \"hub.png\", \"params\": {\"barNum\": 5}, \"params\": {}}");
  write("dupinner.json", "{\"image\": \"hub.png\", \"params\": {\"barNum\": 5, \"barNum\": 6}}");
  // Taken before the cases run and compared after them, since several rows point an output at this
  // image, directly or through alias.png.
  const QByteArray hubBefore = hosttest::readFile(d.filePath(QStringLiteral("hub.png")));

  auto withMat = [&](const char* name, const char* matFile) {
    return task(name, [matFile](QJsonObject& j) { setParam(j, "weightMat", QString::fromLatin1(matFile)); });
  };
  // The existing variables are copied, extended and put back, so the task keeps the others and
  // differs in the one under test. The log test further down replaces the whole object instead.
  auto withVariable = [&](const char* name, const char* key, const QJsonValue& v) {
    return task(name, [key, v](QJsonObject& j) {
      QJsonObject vars = j.value(QStringLiteral("variables")).toObject();
      vars.insert(QString::fromLatin1(key), v);
      j.insert(QStringLiteral("variables"), vars);
    });
  };
  const std::string good = task("good.json", [](QJsonObject&) {});
  // A string of exactly one character, the NUL. Joined in, it gives a five-character model name; a
  // plain C literal with the NUL inside would be cut off after "HUB".
  const QString nul(QChar(0));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expect1;
    std::string expect2;
  };
  // Numbers behind the size rows: the hub is 640 x 480 = 307200 pixels, just above the 300000
  // given to --max-pixels, and the limit applies to templates as well as to the image.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: parsed through one it would round to
  // 2^53 and slip inside the range.
  const Case cases[] = {
      {"deep XML matrix", {"run", withMat("h1.json", "deep.xml")}, "deep.xml", "nested too deeply"},
      {"deep JSON matrix", {"run", withMat("h2.json", "deep.json")}, "deep.json", "nested too deeply"},
      {"declared-huge matrix", {"run", withMat("h3.json", "huge.yml")}, "1000000 x 1000000",
       "above the limit of 100000000 pixels"},
      {"matrix data short", {"run", withMat("h4.json", "short.yml")}, "short.yml", "declares 4 values but holds 3"},
      {"gzip by name", {"run", withMat("h5.json", "packed.yml.gz")}, "packed.yml.gz", "compressed"},
      {"gzip by content", {"run", withMat("h6.json", "magic.yml")}, "magic.yml", "compressed"},
      {"duplicate key", {"run", file("dup.json")}, "dup.json", "duplicate key \"params\""},
      {"duplicate inner key", {"run", file("dupinner.json")}, "dupinner.json", "duplicate key \"barNum\""},
      {"string for a boolean variable", {"run", withVariable("h7.json", "wf_batch_test", QStringLiteral("no"))},
       "h7.json", "variable \"wf_batch_test\" must be true or false, got a string"},
      {"control character in the model name",
       {"run", task("h8.json", [&](QJsonObject& j) { j.insert(QStringLiteral("modelName"), "HUB" + nul + "x"); })},
       "h8.json", "\"modelName\" holds a control character"},
      {"control character in a variable",
       {"run", withVariable("h9.json", "fileName", QStringLiteral("a\nb.log"))}, "h9.json",
       "variable \"fileName\" holds a control character"},
      {"control character in a matrix path",
       {"run", task("h10.json", [](QJsonObject& j) { setParam(j, "weightMat", QStringLiteral("w\r.yml")); })},
       "h10.json", "holds a control character"},
      {"FIFO as image", {"run", good, "--image", file("fifo.png")}, "fifo.png", "not a regular file"},
      {"directory as image", {"run", good, "--image", file("folder.png")}, "folder.png", "not a regular file"},
      {"16-bit image", {"run", good, "--image", file("grey16.png")}, "grey16.png", "unsupported image type"},
      {"float image", {"run", good, "--image", file("float.tiff")}, "float.tiff", "unsupported image type"},
      // A template the plug-in cannot turn into grey would make the run
      // inspect nothing with error 0: refused as a task image would be.
      {"16-bit centre template",
       {"run", task("h12.json", [](QJsonObject& j) { setParam(j, "centerRoi", QStringLiteral("grey16.png")); })},
       "parameter \"centerRoi\" (MAT)", "grey16.png: unsupported image type (16-bit, 1 channels;"},
      {"float valve template", {"run", good, "--set", "valveTemplate=" + file("float.tiff")},
       "parameter \"valveTemplate\" (MAT)", "float.tiff: unsupported image type (32-bit float, 1 channels;"},
      {"null parameter",
       {"run", task("h13.json", [](QJsonObject& j) { setParam(j, "barNum", QJsonValue()); })}, "h13.json",
       "parameter \"barNum\" (INT): expected an integer, got null"},
      {"header declares 400 MP", {"run", good, "--image", file("huge.png")}, "20000 x 20000",
       "above the limit of 100000000 pixels"},
      {"image above --max-pixels", {"run", good, "--max-pixels", "300000"}, "hub.png: 640 x 480 pixels",
       "above the limit of 300000 pixels"},
      {"template above --max-pixels",
       {"run", task("h11.json", [](QJsonObject& j) { setParam(j, "centerRoi", QStringLiteral("hub.png")); }),
        "--max-pixels", "300000"},
       "parameter \"centerRoi\" (MAT)", "640 x 480 pixels is above the limit of 300000 pixels"},
      {"--max-pixels not a number", {"run", good, "--max-pixels", "many"}, "--max-pixels", "positive"},
      {"--max-pixels in hexadecimal", {"run", good, "--max-pixels", "0x10"}, "--max-pixels",
       "got 0x10 (expected a whole number)"},
      {"--max-pixels one past its maximum", {"run", good, "--max-pixels", "9007199254740993"}, "--max-pixels",
       "got 9007199254740993 (out of range: 1 to "},
      {"FIFO as --out-image", {"run", good, "--out-image", file("fifo.png")}, "fifo.png", "not a regular file"},
      {"--out-image is the image", {"run", good, "--out-image", file("alias.png")}, "alias.png",
       "refusing to overwrite the input"},
      {"--out-image is the task file", {"run", good, "--out-image", good}, "good.json",
       "refusing to overwrite the input"},
      {"--out-dir holds the image", {"batch", good, file("hub.png"), "--out-dir", dir_->path().toStdString()},
       "hub.png", "refusing to overwrite the input"},
      {"FIFO as plug-in", {"params", "--plugin", file("fifo.so")}, "fifo.so", "not a regular file"},
      {"directory as plug-in", {"params", "--plugin", dir_->path().toStdString()}, "", "not a regular file"},
      // A bare name is a file in the working directory, not a library search.
      {"bare plug-in name", {"params", "--plugin", "libc.so.6"}, "./libc.so.6", "cannot load plug-in"},
  };
  expectRefusals(cases);
  // A refusal message alone does not prove that nothing was written. This shows that the hub kept
  // its bytes, and the next line that no output under a changed name appeared beside it.
  EXPECT_EQ(hosttest::readFile(d.filePath(QStringLiteral("hub.png"))), hubBefore);
  EXPECT_FALSE(QFileInfo::exists(d.filePath(QStringLiteral("hub-2.png"))));
}

// The batch test appends to a log whose place comes from the task's variables. Each case points
// that log at a file the same command reads or writes, under its own or another name, and expects
// a refusal. Afterwards all inputs must have their old bytes and no output may exist.
TEST_F(ValveHost, ABatchTestLogThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  const QDir d(dir_->path());
  // Separate copies let a row tell the sources apart: other.png is used through --image and
  // second.png as a batch's second image, so the message must name exactly that file.
  ASSERT_TRUE(QFile::copy(d.filePath(QStringLiteral("hub.png")), d.filePath(QStringLiteral("other.png"))));
  ASSERT_TRUE(QFile::copy(d.filePath(QStringLiteral("hub.png")), d.filePath(QStringLiteral("second.png"))));
  ASSERT_TRUE(cv::imwrite(file("bg.png"), cv::Mat(480, 640, CV_8UC1, cv::Scalar(30))));
  for (const char* name : {"base.yml", "weight.yml"}) {
    cv::FileStorage fs(file(name), cv::FileStorage::WRITE);
    fs << "mat" << cv::Mat(8, 8, CV_32FC1, cv::Scalar(1));
  }
  // The same files under other names: a hard link, a linked folder, a
  // folder spelt with "..".
  ASSERT_TRUE(d.mkpath(QStringLiteral("links")) && d.mkpath(QStringLiteral("sub")));
  // A hard link has a path of its own and no link to resolve, so comparing resolved paths cannot
  // match it to hub.png; the files' identity has to be compared.
  ASSERT_EQ(::link(file("hub.png").c_str(), file("links/hard.png").c_str()), 0);
  ASSERT_TRUE(QFile::link(d.path(), d.filePath(QStringLiteral("folderlink"))));
  const QStringList inputFiles = {QStringLiteral("hub.png"), QStringLiteral("other.png"), QStringLiteral("second.png"),
                                  QStringLiteral("hub.centerRoi.png"), QStringLiteral("hub.barTemplate.png"),
                                  QStringLiteral("hub.valveTemplate.png"), QStringLiteral("bg.png"),
                                  QStringLiteral("base.yml"), QStringLiteral("weight.yml")};
  QList<QByteArray> before;
  // Filled in the order of inputFiles; the loop after the cases pairs the two lists by index.
  for (const QString& f : inputFiles) before.append(hosttest::readFile(d.filePath(f)));

  // A task with the batch test on and its log at folderBase/fileName (the
  // folder relative to the task file).
  auto logTask = [&](const char* name, const char* folderBase, const char* fileName) {
    // Replaces the variables as a whole and adds a background and a base matrix, so that these
    // inputs exist for the rows that aim the log at them. The folders used are relative, such as
    // "." or "sub/..".
    return task(name, [&](QJsonObject& j) {
      j.insert(QStringLiteral("variables"), QJsonObject{{QStringLiteral("wf_batch_test"), true},
                                                       {QStringLiteral("folderBase"), QLatin1String(folderBase)},
                                                       {QStringLiteral("fileName"), QLatin1String(fileName)}});
      setParam(j, "background", QStringLiteral("bg.png"));
      setParam(j, "baseImage", QStringLiteral("base.yml"));
    });
  };
  // The task names itself as its log: folder "." and its own file name. The path is kept because
  // the row needs it twice, as the argument and in the expected text, and the last check reads the
  // file again.
  const std::string self = logTask("log1.json", ".", "log1.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expect1;
    std::string expect2;
  };
  const std::string refused = "refusing to append to it";
  // The expected text names the input as the program was given it, not the log's spelling. For the
  // hard link, the linked folder and the ".." path that is hub.png, although the log is spelt
  // links/hard.png, folderlink/hub.png and sub/../hub.png.
  const Case cases[] = {
      {"the task file", {"run", self}, "is the input " + self, refused},
      {"the image", {"run", logTask("log2.json", ".", "hub.png")}, "is the input " + file("hub.png"), refused},
      {"the --image", {"run", logTask("log3.json", ".", "other.png"), "--image", file("other.png")},
       "is the input " + file("other.png"), refused},
      {"a batch's second image", {"batch", logTask("log4.json", ".", "second.png"), file("hub.png"), file("second.png")},
       "is the input " + file("second.png"), refused},
      {"the centre template", {"run", logTask("log5.json", ".", "hub.centerRoi.png")},
       "is the input " + file("hub.centerRoi.png"), refused},
      {"the spoke template", {"run", logTask("log6.json", ".", "hub.barTemplate.png")},
       "is the input " + file("hub.barTemplate.png"), refused},
      {"the valve template", {"run", logTask("log7.json", ".", "hub.valveTemplate.png")},
       "is the input " + file("hub.valveTemplate.png"), refused},
      {"the background", {"run", logTask("log8.json", ".", "bg.png")}, "is the input " + file("bg.png"), refused},
      {"a matrix file", {"run", logTask("log9.json", ".", "base.yml")}, "is the input " + file("base.yml"), refused},
      {"a matrix file given with --set",
       {"run", logTask("log10.json", ".", "weight.yml"), "--set", "weightMat=" + file("weight.yml")},
       "is the input " + file("weight.yml"), refused},
      {"a hard link to the image", {"run", logTask("log11.json", "links", "hard.png")},
       "is the input " + file("hub.png"), refused},
      {"the image through a linked folder", {"run", logTask("log12.json", "folderlink", "hub.png")},
       "is the input " + file("hub.png"), refused},
      {"the image through \"..\"", {"run", logTask("log13.json", "sub/..", "hub.png")},
       "is the input " + file("hub.png"), refused},
      // Not there yet: compared by path (the first run would make the log,
      // which the second image would then be read from).
      {"a batch image not yet there", {"batch", logTask("log14.json", "new", "a.png"), file("hub.png"), file("new/a.png")},
       "is the input " + file("new/a.png"), refused},
      // An annotated image written over the log would replace its lines.
      {"the --out-image", {"run", logTask("log15.json", ".", "log15.png"), "--out-image", file("log15.png")},
       "is the output " + file("log15.png"), "the annotated image would replace it"},
      {"an --out-dir image", {"batch", logTask("log16.json", "log16", "hub.png"), file("hub.png"), "--out-dir", file("log16")},
       "is the output " + file("log16/hub.png"), "the annotated image would replace it"},
  };
  expectRefusals(cases);
  // Appending even one line would change these bytes, so this catches a log that is opened and
  // written before it is refused.
  for (int i = 0; i < inputFiles.size(); ++i)
    EXPECT_EQ(hosttest::readFile(d.filePath(inputFiles[i])), before[i]) << inputFiles[i].toStdString();
  // Neither the log's folder, nor the output folder, nor the annotated image may exist: the check
  // has to come before anything is created, not only before the first line is logged.
  EXPECT_FALSE(d.exists(QStringLiteral("new")));
  EXPECT_FALSE(d.exists(QStringLiteral("log16")));
  EXPECT_FALSE(d.exists(QStringLiteral("log15.png")));
  // toJson() ends the task with a closing brace and a newline. A log line added behind it would
  // give the file another ending.
  EXPECT_TRUE(hosttest::readFile(QString::fromStdString(self)).endsWith("}\n"));
}

// Values of the right type but outside their range are refused, whether they come from the task
// file or from --set, and in batch as well as in run. The message states the value, the parameter
// and its accepted range.
TEST_F(ValveHost, SettingsWithoutMeaningAreRefusedWhenTheTaskIsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expect1;
    std::string expect2;
  };
  const std::string good = task("good.json", [](QJsonObject&) {});
  const Case cases[] = {
      {"flagCircle 2", {"run", task("r1.json", [](QJsonObject& j) { setParam(j, "flagCircle", 2); })},
       "r1.json: parameter \"flagCircle\" (INT): 2 is outside", "accepted range: 0 or 1"},
      {"backgroundThresh -1", {"run", task("r2.json", [](QJsonObject& j) { setParam(j, "backgroundThresh", -1); })},
       "r2.json: parameter \"backgroundThresh\" (INT): -1 is outside", "accepted range: 0 to 254"},
      {"scoreTh -5", {"run", good, "--set", "scoreTh=-5"}, "--set scoreTh=-5: parameter \"scoreTh\" (DOUBLE)",
       "accepted range: 0 to 100 percent"},
      {"scoreTh 500", {"batch", good, file("hub.png"), "--set", "scoreTh=500"}, "parameter \"scoreTh\" (DOUBLE): 500",
       "accepted range: 0 to 100 percent"},
  };
  expectRefusals(cases);
  // Values the run gives a meaning run as before.
  for (const char* kept : {"wheelType=7", "centerAlg=-1"}) {
    SCOPED_TRACE(kept);
    const Output o = host({"run", good, "--set", kept});
    EXPECT_EQ(o.status, 0) << o.err.constData();
    EXPECT_TRUE(o.json().value(QStringLiteral("ok")).toBool());
  }
}

// The accepting side of the "bare plug-in name" case above, where libc.so.6 is refused because no
// such file lies in the working directory. Here a link with the bare name does lie there and must
// be loaded.
TEST_F(ValveHost, ABarePluginNameIsTheFileInTheWorkingDirectory) {
  QTemporaryDir cwd;
  ASSERT_TRUE(cwd.isValid());
  ASSERT_TRUE(QFile::link(QString::fromStdString(hosttest::pluginPath()),
                          cwd.filePath(QStringLiteral("libvalveplugin.so"))));
  hosttest::Launch there;
  // The link exists only in this folder, so the bare name can be found only if the program starts
  // here.
  there.cwd = cwd.path().toStdString();
  const Output o =
      hosttest::run(hosttest::valveHost(), {"params", "--plugin", "libvalveplugin.so"}, cwd.path().toStdString(), there);
  EXPECT_EQ(o.status, 0) << o.err.constData();
  EXPECT_EQ(o.json().value(QStringLiteral("inputs")).toArray().size(), 23);
}

// Checks both commands when the annotated image cannot be written: the inspection result is still
// printed, the status is 2, and the output place looks as it did before.
TEST_F(ValveHost, AnOutputThatCannotBeWrittenInFullGivesStatusTwo) {
  // A file-size limit far below the annotated image makes every write fail
  // part-way, as on a full disk. Qt's PNG writer leaks its row buffer then;
  // with leak checking on, the suppressions keep the status documented.
  hosttest::Launch full;
  full.fileSizeLimit = 4096;
  full.env = {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"};
  const std::string good = task("good.json", [](QJsonObject&) {});
  // An image of an earlier run stays whole: the new one never replaces it
  // in part.
  ASSERT_TRUE(cv::imwrite(file("full.png"), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))));
  // The earlier image's bytes, compared after the failed run to show that it was neither truncated
  // nor replaced.
  const QByteArray earlier = hosttest::readFile(QString::fromStdString(file("full.png")));
  const Output run = hosttest::run(hosttest::valveHost(), {"run", good, "--out-image", file("full.png")},
                                   dir_->path().toStdString(), full);
  EXPECT_EQ(run.status, 2) << run.err.constData();
  // The failed write does not swallow the inspection: stdout still carries the result, while the
  // status and the last stderr line report the output.
  EXPECT_TRUE(run.json().value(QStringLiteral("ok")).isBool()) << run.out.constData();
  ASSERT_FALSE(run.errLines().isEmpty());
  EXPECT_TRUE(run.errLines().last().contains(QStringLiteral("full.png: cannot write image")))
      << run.err.constData();
  EXPECT_EQ(hosttest::readFile(QString::fromStdString(file("full.png"))), earlier);
  // Looks for leftovers of a write under a dotted temporary name. QDir::Hidden is needed because
  // such names are left out of a listing by default.
  EXPECT_TRUE(QDir(dir_->path()).entryList({QStringLiteral(".full.png*")}, QDir::Files | QDir::Hidden).isEmpty());

  const Output batch = hosttest::run(hosttest::valveHost(), {"batch", good, file("hub.png"), "--out-dir", file("fulldir")},
                                     dir_->path().toStdString(), full);
  EXPECT_EQ(batch.status, 2) << batch.err.constData();
  ASSERT_EQ(batch.outLines().size(), 1) << batch.out.constData();
  const QJsonObject line = QJsonDocument::fromJson(batch.outLines()[0].toUtf8()).object();
  EXPECT_TRUE(line.value(QStringLiteral("ok")).isBool()) << batch.out.constData();
  // outImage is present only for an image that was really written; a failed write is reported
  // under outImageError instead.
  EXPECT_FALSE(line.contains(QStringLiteral("outImage")));
  EXPECT_TRUE(batch.err.contains("fulldir/hub.png: cannot write image")) << batch.err.constData();
  // The consumer of the JSON lines sees it on the image's line, and the
  // summary counts the image as failed.
  EXPECT_TRUE(line.value(QStringLiteral("outImageError")).toString().contains(QStringLiteral("fulldir/hub.png: cannot write image")))
      << batch.out.constData();
  EXPECT_TRUE(batch.errLines().last().startsWith(QStringLiteral("batch: 1 images, 1 failed, "))) << batch.err.constData();
  // Neither a part of the image nor a temporary file nor the lock is left.
  EXPECT_TRUE(QDir(QString::fromStdString(file("fulldir")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .isEmpty());
}

// The CRC of a PNG chunk (its type and data), bit by bit.
uint32_t pngCrc(const QByteArray& bytes) {
  // Same algorithm as the overload above, over a whole byte array. The caller passes a chunk's
  // type and data together, because PNG's checksum covers both but not the length field in front
  // of them.
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG file whose every chunk is whole and checked, but whose image data
// ends early: only its decoder finds the fault.
QByteArray pngWithTooLittleImageData() {
  std::vector<uchar> png;
  cv::Mat img(64, 64, CV_8UC1);
  // Noise hardly compresses, so the image data stays long and a quarter of it cannot fill the 64
  // rows. A flat image would shrink to a few bytes.
  cv::randu(img, 0, 255);
  cv::imencode(".png", img, png);
  const QByteArray in(reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
  // The eight bytes of the PNG signature come before the first chunk and are copied as they are.
  QByteArray out = in.left(8);
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, 12 bytes around the
  // data. The condition makes sure that these 12 are there before the length is read.
  for (int pos = 8; pos + 12 <= in.size();) {
    const auto be32 = [&](int at) {
      // Each byte becomes unsigned before it is widened, since a negative char would spill ones
      // into the higher bytes.
      return (uint32_t(uchar(in[at])) << 24) | (uint32_t(uchar(in[at + 1])) << 16) |
             (uint32_t(uchar(in[at + 2])) << 8) | uint32_t(uchar(in[at + 3]));
    };
    const int len = static_cast<int>(be32(pos));
    QByteArray body = in.mid(pos + 4, 4 + len);
    // The body starts with the 4-byte type, so 4 + len / 4 keeps the type and a quarter of the
    // data: a chunk of 4000 bytes is left with a body of 1004.
    if (body.startsWith("IDAT")) body.truncate(4 + len / 4);
    const auto put32 = [&out](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift);
    };
    // The length and the checksum are written from the shortened body, so the chunk agrees with
    // itself; the length does not count the four bytes of the type. With the old values the file
    // would already fail the chunk check, not the decoding.
    put32(static_cast<uint32_t>(body.size() - 4));
    out += body;
    put32(pngCrc(body));
    // Moves through the source by the old length, not the shortened one; otherwise the next read
    // would land inside the data.
    pos += 12 + len;
  }
  return out;
}

// Damaged images and images the decoder refuses end the run with one line,
// the program's own, naming the decoder's reason (never the decoder's own
// lines before it), and leave no copy of the image in the temporary folder
// (OpenCV decodes some formats from a file).
TEST_F(ValveHost, ADamagedOrRefusedImageEndsWithOneLineAndLeavesNoFile) {
  // A directory of its own, so that the folder for OpenCV's temporary files starts empty and any
  // file found in it comes from these runs.
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString temp = work.filePath(QStringLiteral("opencv-temp"));
  ASSERT_TRUE(QDir().mkdir(temp));
  const std::string taskFile = work.filePath(QStringLiteral("task.json")).toStdString();
  // The task names no image on purpose: the same file serves all cases, and --image supplies the
  // picture.
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(taskFile), "{\"modelName\": \"m\"}"));
  const auto image = [&](const char* name) { return work.filePath(QString::fromLatin1(name)); };
  const auto encoded = [](const char* ext, const cv::Mat& m) {
    std::vector<uchar> b;
    EXPECT_TRUE(cv::imencode(ext, m, b)) << ext;
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
  };
  // 50 x 40 is 2000 pixels, far above the limit of 100 set for the last rows. The second picture
  // holds floats, which the .pfm, .hdr and .exr formats store.
  const cv::Mat colour(40, 50, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat hdr(40, 50, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* reason;       // in the line after "cannot read image: "
    bool aboveOpenCvLimit;    // refused by OpenCV's own pixel limit
  };
  // The cut files keep their header and lose pixel data: the .ppm needs 40 x 50 x 3 = 6000 bytes
  // of pixels and is cut to 200 in all. The "big" files are whole, and only OpenCV's own limit
  // refuses them.
  const Case cases[] = {
      {"short.png", pngWithTooLittleImageData(), "libpng error: ", false},
      {"cut.ppm", encoded(".ppm", colour).left(200), "Unexpected end of input stream", false},
      {"cut.bmp", encoded(".bmp", colour).left(300), "Unexpected end of input stream", false},
      {"cut.pfm", encoded(".pfm", hdr).left(300), "Unexpected end of input stream", false},
      {"cut.hdr", encoded(".hdr", hdr).left(80), "RGBE read error", false},
      // Formats OpenCV decodes from a file, refused after it was written.
      {"big.hdr", encoded(".hdr", hdr), "CV_IO_MAX_IMAGE_PIXELS", true},
      {"big.pfm", encoded(".pfm", hdr), "CV_IO_MAX_IMAGE_PIXELS", true},
      {"big.ras", encoded(".ras", colour), "CV_IO_MAX_IMAGE_PIXELS", true},
      {"big.exr", encoded(".exr", hdr), "CV_IO_MAX_IMAGE_PIXELS", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hosttest::writeFile(image(c.name), c.bytes));
    hosttest::Launch launch;
    // Points OpenCV's temporary files at the folder that is inspected below; in the system's
    // folder, files of other programs would get in the way.
    launch.env = {"OPENCV_TEMP_PATH=" + temp.toStdString()};
    if (c.aboveOpenCvLimit) launch.env.push_back("OPENCV_IO_MAX_IMAGE_PIXELS=100");
    const Output o = hosttest::run(hosttest::valveHost(), {"run", taskFile, "--image", image(c.name).toStdString()},
                                   work.path().toStdString(), launch);
    EXPECT_EQ(o.status, 2) << o.err.constData();
    EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
    ASSERT_EQ(o.errLines().size(), 1) << o.err.constData();
    const QString line = o.errLines()[0];
    EXPECT_TRUE(line.startsWith(QStringLiteral("valve-host: %1: cannot read image: ").arg(image(c.name))))
        << line.toStdString();
    EXPECT_TRUE(line.contains(QLatin1String(c.reason))) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1String("imdecode_"))) << line.toStdString();
    // Checked after each case, not once at the end, so that a leftover is reported under the name
    // of the format that caused it.
    EXPECT_EQ(hosttest::entries(temp), QStringList());
  }
}

TEST_F(ValveHost, AnOutDirThatTakesNoFilesIsRefusedBeforeTheFirstImage) {
  // A folder without write permission binds only an unprivileged user; a
  // folder of /proc takes no files even from root.
  const QString locked = dir_->filePath(QStringLiteral("locked"));
  ASSERT_TRUE(QDir().mkpath(locked));
  ASSERT_EQ(::chmod(locked.toLocal8Bit().constData(), 0555), 0);
  // Restores write permission however the test ends, also when an assertion returns early or the
  // test is skipped. Without it an unprivileged user could be kept from removing the folder's
  // content.
  struct Unlock {
    QByteArray path;
    ~Unlock() { ::chmod(path.constData(), 0755); }
  } unlock{locked.toLocal8Bit()};
  std::vector<std::string> dirs;
  // Tries the refusal out instead of asking for the user: root can create the probe in spite of
  // the mode, and then the folder would prove nothing and is left out.
  if (!QFile(locked + QStringLiteral("/probe")).open(QIODevice::WriteOnly)) dirs.push_back(locked.toStdString());
  // Present where /proc is mounted. Where neither folder qualifies the test is skipped, since
  // nothing could be shown.
  if (QFileInfo(QStringLiteral("/proc/self/fdinfo")).isDir()) dirs.push_back("/proc/self/fdinfo");
  if (dirs.empty()) GTEST_SKIP() << "no folder that refuses files here";
  const std::string good = task("good.json", [](QJsonObject&) {});
  for (const std::string& d : dirs) {
    SCOPED_TRACE(d);
    // Two images, so a program that noticed the folder only when saving would already have printed
    // a line for the first one.
    const Output o = host({"batch", good, file("hub.png"), file("hub.png"), "--out-dir", d});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();  // no image was run
    ASSERT_EQ(o.errLines().size(), 1) << o.err.constData();
    EXPECT_TRUE(o.errLines()[0].startsWith(QStringLiteral("valve-host: ") + QString::fromStdString(d) +
                                           QStringLiteral(": cannot write in the output directory")))
        << o.err.constData();
  }
}

TEST_F(ValveHost, BatchSummaryCountsErrorBitsAndUnsearchedRunsAndWarningsNameTheImage) {
  // A black image at the calibrated centre: too dark to hold a hub, which
  // sets bit 8 (scoreTh 85). A ring wider than the image is refused: no
  // valve is searched, angle 3610 with error 0.
  ASSERT_TRUE(cv::imwrite(file("black.png"), cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))));
  const std::string good = task("good.json", [](QJsonObject&) {});
  // The two batches are independent, so both are started here and waited for later.
  hosttest::Process bits(hosttest::valveHost(),
                         {"batch", good, file("hub.png"), file("black.png"), "--set", "centerAlg=0"},
                         dir_->path().toStdString());
  hosttest::Process unsearched(hosttest::valveHost(),
                               {"batch", good, file("hub.png"), "--set", "valveWidth=2000"},
                               dir_->path().toStdString());
  const Output b = bits.finish();
  ASSERT_EQ(b.outLines().size(), 2) << b.out.constData();
  // Lines follow the order of the arguments, so the second one belongs to black.png.
  const QJsonObject black =
      QJsonDocument::fromJson(b.outLines()[1].toUtf8()).object().value(QStringLiteral("results")).toObject();
  EXPECT_NE(black.value(QStringLiteral("error")).toInt(0), 0) << b.out.constData();
  // The hub counts as clean and the black image as the 1 with error bits. Such an image was
  // inspected, so it does not add to "not inspected".
  EXPECT_TRUE(b.errLines().last().contains(QStringLiteral(", 1 with error bits, 0 not inspected, ")))
      << b.err.constData();

  const Output u = unsearched.finish();
  EXPECT_EQ(u.status, 0) << u.err.constData();
  ASSERT_EQ(u.outLines().size(), 1) << u.out.constData();
  const QJsonObject r =
      QJsonDocument::fromJson(u.outLines()[0].toUtf8()).object().value(QStringLiteral("results")).toObject();
  // A run that searched nothing has error 0, so error alone cannot tell it from a good one; the
  // angle of 3610 or more does, and the summary counts it as "not inspected". The default of -1
  // keeps a missing key from passing as 0.
  EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 0);
  EXPECT_GE(r.value(QStringLiteral("angle")).toDouble(), 3610);
  EXPECT_TRUE(u.errLines().last().startsWith(
      QStringLiteral("batch: 1 images, 0 failed, 0 with error bits, 1 not inspected, median ")))
      << u.err.constData();
  // The refusal's warning names the image it belongs to.
  const QStringList warnings = u.errLines().filter(QStringLiteral("plug-in warning: "));
  // Without this the loop below would pass on an empty list, proving nothing about the image's
  // name in the warnings.
  ASSERT_FALSE(warnings.isEmpty()) << u.err.constData();
  for (const QString& w : warnings)
    EXPECT_TRUE(w.startsWith(QStringLiteral("plug-in warning: ") + QString::fromStdString(file("hub.png")) +
                             QStringLiteral(": ")))
        << w.toStdString();
}

// --- The committed samples ---------------------------------------------------

QJsonObject readJson(const QString& path) {
  // A file that is missing or does not parse gives an empty object, not an error, so callers have
  // to check for that where it would matter.
  return QJsonDocument::fromJson(hosttest::readFile(path)).object();
}

QString samplePath(const char* relative) {
  return QString::fromStdString(hosttest::samplesDir()) + QLatin1Char('/') + QLatin1String(relative);
}

// Circular difference of two angles in degrees.
double angleError(double a, double b) {
  // Takes the shorter way round the circle: 359.6 against 0.2 differs by 359.4, and the smaller of
  // that and 0.6 is 0.6. A plain difference would fail good results near 0 degrees.
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// Image point of the valve: the truth centre plus valveDis along the truth
// angle, counter-clockwise as the image is seen.
cv::Point2d truthValvePoint(const QJsonObject& truth) {
  const QJsonArray c = truth.value(QStringLiteral("center")).toArray();
  const double a = truth.value(QStringLiteral("angle")).toDouble() * 3.14159265358979323846 / 180.0;
  const double r = truth.value(QStringLiteral("valveDis")).toDouble();
  // The sine is subtracted because image rows count downwards. With centre (400, 300), distance
  // 100 and angle 90 degrees the point is (400, 200), above the centre.
  return {c.at(0).toDouble() + r * std::cos(a), c.at(1).toDouble() - r * std::sin(a)};
}

TEST(ValveHostSamples, RunOnTheCommittedSamplesPrintsTheTruthAngle) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  // The tolerance is set per sample. For the car, one pixel on each axis is a shift of 1.41
  // pixels, and 1.41 / 149 radians is 0.54 degrees, so 0.5 would be too strict and 0.6 leaves a
  // little room.
  struct Case {
    const char* task;
    const char* truth;
    double tolerance;  // degrees
  };
  // The car sample's centre comes from a circle fit and is truncated to
  // whole pixels, here one pixel off on each axis: at its valve radius of
  // 149 pixels that alone turns the valve by up to 0.54 degrees.
  const Case cases[] = {
      {"moto/hub.json", "moto/hub.truth.json", 0.5},
      {"moto/hub-b.json", "moto/hub-b.truth.json", 0.5},  // displaced, grey, lighting gradient
      {"car/car.json", "car/car.truth.json", 0.6},
  };
  std::vector<hosttest::Process> procs;
  // The runs are started together, and each writes its annotated image under its index (0.png,
  // 1.png, ...), so they do not overwrite one another and the second loop finds the right one.
  for (size_t i = 0; i < std::size(cases); ++i)
    procs.emplace_back(hosttest::valveHost(),
                       std::vector<std::string>{"run", samplePath(cases[i].task).toStdString(),
                                                "--out-image",
                                                out.filePath(QString::number(i) + ".png").toStdString()},
                       out.path().toStdString());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.task);
    const Output o = procs[i].finish();
    ASSERT_EQ(o.status, 0) << o.err.constData();
    const QJsonObject j = o.json();
    const QJsonObject task = readJson(samplePath(c.task));
    const QJsonObject truth = readJson(samplePath(c.truth));
    // readJson gives an empty object for a file it cannot read, whose angle would then count as 0;
    // this stops the case before such a value is compared.
    ASSERT_FALSE(truth.isEmpty());
    EXPECT_TRUE(j.value(QStringLiteral("ok")).toBool());
    const QJsonObject r = j.value(QStringLiteral("results")).toObject();
    for (const char* key : {"image", "score", "angle", "error", "centerPoint", "resultTip", "imageName"})
      EXPECT_TRUE(r.contains(QLatin1String(key))) << key;
    EXPECT_TRUE(j.value(QStringLiteral("taskData")).toObject().value(QStringLiteral("model_cali")).toBool());

    // The centre found by the run is the true one, truncated to whole pixels.
    const QJsonArray centre = r.value(QStringLiteral("centerPoint")).toArray();
    const QJsonArray truthCentre = truth.value(QStringLiteral("center")).toArray();
    ASSERT_EQ(centre.size(), 2);
    EXPECT_LE(std::fabs(centre.at(0).toDouble() - truthCentre.at(0).toDouble()), 1.0);
    EXPECT_LE(std::fabs(centre.at(1).toDouble() - truthCentre.at(1).toDouble()), 1.0);
    // Formats the number as the tip shows it: 85.0 becomes "85", so the expected tip is "/85". The
    // threshold comes from the sample's own task, so a changed sample needs no change here.
    const QString scoreTh = QString::number(
        task.value(QStringLiteral("params")).toObject().value(QStringLiteral("scoreTh")).toDouble());
    const double angle = r.value(QStringLiteral("angle")).toDouble();
    EXPECT_LT(angleError(angle, truth.value(QStringLiteral("angle")).toDouble()), c.tolerance) << angle;
    EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 0);
    // The score is a fraction and scoreTh a percentage: a threshold of 85 asks for at least 0.85.
    EXPECT_GE(r.value(QStringLiteral("score")).toDouble(), scoreTh.toDouble() / 100.0);
    EXPECT_EQ(r.value(QStringLiteral("resultTip")).toString(), QLatin1Char('/') + scoreTh);
    EXPECT_EQ(r.value(QStringLiteral("imageName")).toString(),
              QFileInfo(samplePath(c.task)).absolutePath() + QLatin1Char('/') +
                  task.value(QStringLiteral("image")).toString());

    // The published overlay is written at the task image's size.
    const cv::Mat taskImage = cv::imread(
        r.value(QStringLiteral("imageName")).toString().toStdString(), cv::IMREAD_UNCHANGED);
    const cv::Mat overlay =
        cv::imread(out.filePath(QString::number(i) + ".png").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(overlay.empty());
    EXPECT_EQ(overlay.size(), taskImage.size());
    // The overlay is read with IMREAD_UNCHANGED, so this is the channel count of the file itself;
    // the default flag would turn a grey file into three channels and always pass.
    EXPECT_EQ(overlay.channels(), 3);
  }
}

// Car hubs of the generator through valve-host: the valve found by the
// pattern detector in the bands, the published angle within 0.5 degrees.
TEST(ValveHostSamples, CarHubsOfTheGeneratorGiveTheirValveAngle) {
  // All fields are text because they go to the generator's command line unchanged. The expected
  // angle is read from the truth file it writes, not from here.
  struct Case {
    const char* angle;
    const char* spokes;
    const char* noise;
    const char* shift;
  };
  // 0.3 and 359.6 degrees lie on either side of the turn's start, where an angle may come out on
  // the other side of 0; angleError copes with that. The spoke counts and noise levels vary along
  // with the angle.
  const Case cases[] = {
      {"0.3", "5", "2", "0,0"},   {"47.5", "6", "1.5", "0,0"}, {"123.4", "7", "3", "0,0"},
      {"200", "8", "2", "4,-3"},  // hub displaced from its calibrated centre
      {"359.6", "10", "2.5", "0,0"},
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::vector<hosttest::Process> procs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The name serves as folder and as base name, so hub 0 is at car0/car0.json with its truth in
    // car0/car0.truth.json. The second loop rebuilds the same names from the index.
    const std::string name = "car" + std::to_string(i);
    const Output gen = hosttest::run(
        hosttest::hubgen(),
        {"--out", dir.filePath(QString::fromStdString(name)).toStdString(), "--type", "car", "--name", name,
         "--angle", c.angle, "--spokes", c.spokes, "--noise", c.noise, "--shift", c.shift, "--size", "1024x800",
         "--seed", std::to_string(10 + i)},
        dir.path().toStdString());
    // The generator has finished before the program is started on its files; only the inspections
    // overlap, with one another and with the making of later hubs.
    ASSERT_EQ(gen.status, 0) << gen.err.constData();
    procs.emplace_back(hosttest::valveHost(),
                       std::vector<std::string>{
                           "run", dir.filePath(QString::fromStdString(name + "/" + name + ".json")).toStdString()},
                       dir.path().toStdString());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string("car hub at ") + c.angle + " degrees, " + c.spokes + " spokes");
    const Output o = procs[i].finish();
    ASSERT_EQ(o.status, 0) << o.err.constData();
    const QJsonObject r = o.json().value(QStringLiteral("results")).toObject();
    const std::string name = "car" + std::to_string(i);
    const QJsonObject truth =
        readJson(dir.filePath(QString::fromStdString(name + "/" + name + ".truth.json")));
    const QJsonObject task = readJson(dir.filePath(QString::fromStdString(name + "/" + name + ".json")));
    const double angle = r.value(QStringLiteral("angle")).toDouble();
    EXPECT_LT(angleError(angle, truth.value(QStringLiteral("angle")).toDouble()), 0.5) << angle;
    EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 0);
    EXPECT_GE(r.value(QStringLiteral("score")).toDouble(),
              task.value(QStringLiteral("params")).toObject().value(QStringLiteral("scoreTh")).toDouble() / 100.0);
  }
}

// Valve templates without the valve's structure, given on the command line
// for the motorcycle sample: the run completes, fails the valve with error 8
// and score 0, and says why on standard error (they passed with error 0).
TEST(ValveHostSamples, AValveTemplateWithoutTheValvesStructureFailsTheValve) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string flat = dir.filePath(QStringLiteral("flat.png")).toStdString();
  // One grey value over the whole template, so there is no pattern in it to match.
  ASSERT_TRUE(cv::imwrite(flat, cv::Mat(8, 8, CV_8UC1, cv::Scalar(128))));
  const std::string matrix = dir.filePath(QStringLiteral("matrix.yml")).toStdString();
  {
    // The block closes the storage file before the runs start reading it.
    cv::FileStorage fs(matrix, cv::FileStorage::WRITE);
    fs << "mat" << (cv::Mat_<uchar>(2, 2) << 60, 120, 180, 240);
  }
  const std::string bar = samplePath("moto/hub.barTemplate.png").toStdString();
  const std::string valve = samplePath("moto/hub.valveTemplate.png").toStdString();
  // Each inner list is one run, and a list can hold several settings: the last one exchanges the
  // spoke and valve templates, so both are real pictures but in the wrong role.
  const std::vector<std::vector<std::string>> sets = {
      {"valveTemplate=" + flat},
      {"valveTemplate=" + matrix},
      {"valveTemplate=" + bar, "barTemplate=" + valve},  // the two swapped
  };
  std::vector<hosttest::Process> procs;
  for (const std::vector<std::string>& set : sets) {
    std::vector<std::string> args{"run", samplePath("moto/hub.json").toStdString()};
    for (const std::string& s : set) {
      args.push_back("--set");
      args.push_back(s);
    }
    procs.emplace_back(hosttest::valveHost(), args, dir.path().toStdString());
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(sets[i].front());
    const Output o = procs[i].finish();
    ASSERT_EQ(o.status, 0) << o.err.constData();
    const QJsonObject r = o.json().value(QStringLiteral("results")).toObject();
    // The status is 0 and error is 8 together: the run itself completed, and the failed valve is
    // part of its result.
    EXPECT_EQ(r.value(QStringLiteral("error")).toInt(-1), 8);
    EXPECT_EQ(r.value(QStringLiteral("score")).toDouble(-1), 0.0);
    // No real direction reaches 361 degrees, so the published angle cannot be mistaken for a
    // measured one.
    EXPECT_GE(r.value(QStringLiteral("angle")).toDouble(), 361.0);
    EXPECT_EQ(r.value(QStringLiteral("resultTip")).toString(), QStringLiteral("less than scoreTh; /85"));
    EXPECT_TRUE(o.err.contains("no valve told apart")) << o.err.constData();
  }
}

TEST(ValveHostSamples, BatchWithTheBatchTestVariablesLogsOneLinePerImage) {
  // An image set laid out as the annotation rule expects: images under
  // HUB12/, annotations under HUB12-out/ (the model's base name plus "-out").
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir root(dir.path());
  ASSERT_TRUE(root.mkpath(QStringLiteral("HUB12")));
  ASSERT_TRUE(root.mkpath(QStringLiteral("HUB12-out")));
  ASSERT_TRUE(root.mkpath(QStringLiteral("logs")));
  // The task is written into the new folder later, and the templates it names by file name are
  // copied beside it so that they are found there.
  const QJsonObject sampleParams = readJson(samplePath("moto/hub.json")).value(QStringLiteral("params")).toObject();
  for (const char* key : {"centerRoi", "barTemplate", "valveTemplate"}) {
    const QString f = sampleParams.value(QLatin1String(key)).toString();
    ASSERT_TRUE(QFile::copy(samplePath("moto/") + f, root.filePath(f))) << key;
  }

  // One image of the set: its copy's name, the sample and truth it comes from, where its
  // annotation lies and the verdict the log must show.
  struct Image {
    const char* name;
    const char* sample;
    const char* truth;
    double annotationShift;  // annotation moved right by this much; <0: no annotation file
    const char* result;
  };
  // The three outcomes: an annotation on the true valve gives result:1, one moved 150 pixels to
  // the right gives result:0, and so does an image without an annotation.
  const Image images[] = {
      {"a001.png", "moto/hub.png", "moto/hub.truth.json", 0, "result:1"},
      {"a002.png", "moto/hub-b.png", "moto/hub-b.truth.json", 150, "result:0"},
      {"a003.png", "moto/hub.png", "moto/hub.truth.json", -1, "result:0"},  // no annotation file
  };
  std::vector<std::string> args = {"batch", root.filePath(QStringLiteral("task.json")).toStdString()};
  for (const Image& im : images) {
    const QString image = root.filePath(QStringLiteral("HUB12/") + QLatin1String(im.name));
    ASSERT_TRUE(QFile::copy(samplePath(im.sample), image));
    args.push_back(image.toStdString());
    // Comes after the image was copied and added to the arguments, so the third image is still
    // inspected and only its annotation is missing.
    if (im.annotationShift < 0) continue;
    const cv::Point2d v = truthValvePoint(readJson(samplePath(im.truth)));
    // Cut to whole pixels; the annotation written below is a box reaching 5 pixels to each side of
    // this point, given by two opposite corners.
    const int x = static_cast<int>(v.x + im.annotationShift), y = static_cast<int>(v.y);
    const QString xml = root.filePath(QStringLiteral("HUB12-out/") + QLatin1String(im.name))
                            .replace(QStringLiteral(".png"), QStringLiteral(".xml"));
    cv::FileStorage fs(xml.toStdString(), cv::FileStorage::WRITE);
    fs << "region0" << "{" << "id" << 1 << "points"
       << std::vector<cv::Point>{{x - 5, y - 5}, {x + 5, y + 5}} << "}";
  }

  QJsonObject task = readJson(samplePath("moto/hub.json"));
  // Switches the batch test on and sends its log to logs/batch.log. The folder is given as a full
  // path here, while the sample task of the next test uses a relative one.
  task.insert(QStringLiteral("variables"),
              QJsonObject{{QStringLiteral("station"), 1},
                          {QStringLiteral("wf_batch_test"), true},
                          {QStringLiteral("folderBase"), root.filePath(QStringLiteral("logs"))},
                          {QStringLiteral("fileName"), QStringLiteral("batch.log")}});
  ASSERT_TRUE(hosttest::writeFile(root.filePath(QStringLiteral("task.json")), QJsonDocument(task).toJson()));

  const Output o = hosttest::run(hosttest::valveHost(), args, dir.path().toStdString());
  ASSERT_EQ(o.status, 0) << o.err.constData();
  const QStringList lines = o.outLines();
  ASSERT_EQ(lines.size(), static_cast<int>(std::size(images))) << o.out.constData();
  for (size_t i = 0; i < std::size(images); ++i) {
    const QString& l = lines[static_cast<int>(i)];
    const QJsonObject j = QJsonDocument::fromJson(l.toUtf8()).object();
    EXPECT_TRUE(j.value(QStringLiteral("ok")).toBool()) << l.toStdString();
    EXPECT_EQ(j.value(QStringLiteral("results")).toObject().value(QStringLiteral("error")).toInt(-1), 0);
    // The verdict of the log's line, on the image's line as well.
    const QJsonObject verdict = j.value(QStringLiteral("batchTest")).toObject();
    // "result:" has seven characters, so index 7 is the digit, and subtracting '0' makes it the
    // number 1 or 0. The default of -1 matches neither.
    EXPECT_EQ(verdict.value(QStringLiteral("result")).toInt(-1), images[i].result[7] - '0') << l.toStdString();
    EXPECT_EQ(verdict.value(QStringLiteral("annotation")).toString(),
              root.filePath(QStringLiteral("HUB12-out/") + QLatin1String(images[i].name))
                  .replace(QStringLiteral(".png"), QStringLiteral(".xml")))
        << l.toStdString();
    // The verdict stands beside results in the line, not among the values the plug-in publishes.
    EXPECT_FALSE(j.value(QStringLiteral("results")).toObject().contains(QStringLiteral("batchTest")));
  }
  EXPECT_TRUE(o.errLines().last().startsWith(
      QStringLiteral("batch: 3 images, 0 failed, 0 with error bits, 0 not inspected, median ")))
      << o.err.constData();

  const QByteArray log = hosttest::readFile(root.filePath(QStringLiteral("logs/batch.log")));
  const QList<QByteArray> entries = log.split('\n');
  // Splitting on the newline leaves an empty piece after the last line: three images give four
  // entries.
  ASSERT_EQ(entries.size(), static_cast<int>(std::size(images)) + 1) << log.constData();
  EXPECT_TRUE(entries.last().isEmpty());  // the log ends with its last line
  // The first group is the verdict, the second the image path. The lines end in carriage return
  // and newline; the split removed the newline, so the carriage return is still there and must be
  // matched.
  const QRegularExpression format(QStringLiteral(
      "^time:\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d \\d{3}, model:HUB12##b, (result:[01]), file:(.*)\r$"));
  for (size_t i = 0; i < std::size(images); ++i) {
    SCOPED_TRACE(images[i].name);
    const QRegularExpressionMatch m = format.match(QString::fromLocal8Bit(entries[static_cast<int>(i)]));
    ASSERT_TRUE(m.hasMatch()) << entries[static_cast<int>(i)].constData();
    EXPECT_EQ(m.captured(1), QLatin1String(images[i].result));
    EXPECT_EQ(m.captured(2), root.filePath(QStringLiteral("HUB12/") + QLatin1String(images[i].name)));
  }

  // No valve searched (a ring wider than the image is refused; the centre is
  // found at (400, 300)): result 0, also with the annotation exactly where a
  // valve at step 0 would lie, valveDis to the right of the centre.
  const QString refused = root.filePath(QStringLiteral("HUB12/a004.png"));
  ASSERT_TRUE(QFile::copy(samplePath("moto/hub.png"), refused));
  {
    cv::FileStorage fs(root.filePath(QStringLiteral("HUB12-out/a004.xml")).toStdString(),
                       cv::FileStorage::WRITE);
    // The box has its middle at (593, 300), 193 pixels to the right of the centre at (400, 300). A
    // verdict worked out from a made-up angle of 0 could thus come out as a hit.
    fs << "region0" << "{" << "id" << 1 << "points"
       << std::vector<cv::Point>{{588, 295}, {598, 305}} << "}";
  }
  // Uses the same task file and therefore the same log, so this line must be added behind the
  // three already there.
  const Output none = hosttest::run(
      hosttest::valveHost(),
      {"batch", root.filePath(QStringLiteral("task.json")).toStdString(), refused.toStdString(),
       "--set", "valveWidth=2000"},
      dir.path().toStdString());
  ASSERT_EQ(none.status, 0) << none.err.constData();
  // value(0) gives an empty string when no line was printed, so the checks below fail in an
  // orderly way instead of reading past the list.
  const QJsonObject result = QJsonDocument::fromJson(none.outLines().value(0).toUtf8())
                                 .object()
                                 .value(QStringLiteral("results"))
                                 .toObject();
  EXPECT_EQ(result.value(QStringLiteral("error")).toInt(-1), 0);
  EXPECT_GE(result.value(QStringLiteral("angle")).toDouble(), 3610);
  const QList<QByteArray> after =
      hosttest::readFile(root.filePath(QStringLiteral("logs/batch.log"))).split('\n');
  // Three old lines, the new one and the empty piece after the last newline make five. The new
  // line is at index 3, the number of images.
  ASSERT_EQ(after.size(), static_cast<int>(std::size(images)) + 2);
  const QRegularExpressionMatch m =
      format.match(QString::fromLocal8Bit(after[static_cast<int>(std::size(images))]));
  ASSERT_TRUE(m.hasMatch());
  EXPECT_EQ(m.captured(1), QLatin1String("result:0"));
  EXPECT_EQ(m.captured(2), refused);
}

// A sample task with the batch test switched on writes its line to the log
// its variables name ("logs/batch.log" beside the task), folder and all.
TEST(ValveHostSamples, ASampleWithTheBatchTestOnWritesItsLogLine) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir root(dir.path());
  const QDir moto(samplePath("moto"));
  // Works on a copy, because the log is created beside the task and must not end up among the
  // committed samples.
  for (const QString& f : moto.entryList(QDir::Files))
    ASSERT_TRUE(QFile::copy(moto.filePath(f), root.filePath(f))) << f.toStdString();
  QJsonObject task = readJson(root.filePath(QStringLiteral("hub.json")));
  QJsonObject vars = task.value(QStringLiteral("variables")).toObject();
  ASSERT_EQ(vars.value(QStringLiteral("folderBase")).toString(), QStringLiteral("logs"));
  // Makes sure that a logs folder found after the run was made by the run. The check before it
  // ties the test to the folder the sample really names.
  ASSERT_FALSE(root.exists(QStringLiteral("logs")));
  vars.insert(QStringLiteral("wf_batch_test"), true);
  task.insert(QStringLiteral("variables"), vars);
  ASSERT_TRUE(hosttest::writeFile(root.filePath(QStringLiteral("hub.json")), QJsonDocument(task).toJson()));

  const Output o = hosttest::run(hosttest::valveHost(), {"run", root.filePath(QStringLiteral("hub.json")).toStdString()},
                                 dir.path().toStdString());
  ASSERT_EQ(o.status, 0) << o.err.constData();
  const QList<QByteArray> lines = hosttest::readFile(root.filePath(QStringLiteral("logs/batch.log"))).split('\n');
  // One line and the empty piece behind its newline.
  ASSERT_EQ(lines.size(), 2) << o.err.constData();
  // This test writes no annotation for the image, so the verdict is result:0, as for the
  // unannotated image of the test above.
  EXPECT_TRUE(lines[0].contains(", model:HUB12##b, result:0, file:" + root.filePath(QStringLiteral("hub.png")).toLocal8Bit()))
      << lines[0].constData();
}

}  // namespace
