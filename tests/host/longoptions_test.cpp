// The options of valve-host, hubgen and hubcut take their value as the next
// argument or after '=' in the same one ("--shift=12,-9"), with the same
// checks and the same result; a flag given a value, and an empty value, are
// refused with one line.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;

// Every file of the two folders, by name and content.
void expectSameFiles(const QString& a, const QString& b) {
  // An empty folder fails here, so two runs that both wrote nothing can't pass as equal. The loop
  // goes through the names of a only; a file found only in b is caught by the comparison of the
  // two lists. These are EXPECT checks, so the contents are still compared after the lists differ.
  const QStringList names = hosttest::entries(a);
  EXPECT_FALSE(names.isEmpty());
  EXPECT_EQ(names, hosttest::entries(b));
  for (const QString& n : names)
    EXPECT_EQ(hosttest::readFile(a + "/" + n), hosttest::readFile(b + "/" + n)) << n.toStdString();
}

TEST(LongOptions, AValueAfterAnEqualsSignIsTakenAsTheNextArgument) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();

  // Each program runs twice, differing only in how the options are written and in the output
  // folder, so that the two results can be compared. The status is asserted because the later
  // steps read the files in gen1 and gen2.
  const Output spaced = hosttest::run(
      hosttest::hubgen(), {"--out", d + "/gen1", "--size", "800x600", "--shift", "12,-9"}, d);
  ASSERT_EQ(spaced.status, 0) << spaced.err.constData();
  const Output joined = hosttest::run(
      hosttest::hubgen(), {"--out=" + d + "/gen2", "--size=800x600", "--shift=12,-9"}, d);
  ASSERT_EQ(joined.status, 0) << joined.err.constData();
  expectSameFiles(dir.filePath(QStringLiteral("gen1")), dir.filePath(QStringLiteral("gen2")));

  const std::string image = d + "/gen1/hub.png";
  // Both cuts read the image in gen1, so a difference between them can't come from the input.
  const Output cutSpaced =
      hosttest::run(hosttest::hubcut(),
                    {image, "--center", "412,291", "--valve", "306,130", "--spoke", "421,98", "--spoke-width", "14",
                     "--center-size", "120", "--out", d + "/cut1"},
                    d);
  ASSERT_EQ(cutSpaced.status, 0) << cutSpaced.err.constData();
  const Output cutJoined =
      hosttest::run(hosttest::hubcut(),
                    {image, "--center=412,291", "--valve=306,130", "--spoke=421,98", "--spoke-width=14",
                     "--center-size=120", "--out=" + d + "/cut2"},
                    d);
  ASSERT_EQ(cutJoined.status, 0) << cutJoined.err.constData();
  // The two runs name different folders, cut1 and cut2, so this holds only while hubcut's standard
  // output doesn't depend on the --out path.
  EXPECT_EQ(cutSpaced.out, cutJoined.out);
  expectSameFiles(dir.filePath(QStringLiteral("cut1")), dir.filePath(QStringLiteral("cut2")));

  // "--set=KEY=VALUE": the value is all after the first '='.
  const std::string task = d + "/gen1/hub.json";
  const Output runSpaced = hosttest::run(
      hosttest::valveHost(), {"run", task, "--image", d + "/gen2/hub.png", "--set", "scoreTh=80"}, d);
  const Output runJoined =
      hosttest::run(hosttest::valveHost(), {"run", task, "--image=" + d + "/gen2/hub.png", "--set=scoreTh=80"}, d);
  ASSERT_EQ(runSpaced.status, 0) << runSpaced.err.constData();
  ASSERT_EQ(runJoined.status, 0) << runJoined.err.constData();
  // Only the results object is compared; the rest of the two JSON outputs may differ.
  const QJsonObject results = runJoined.json()["results"].toObject();
  EXPECT_EQ(results, runSpaced.json()["results"].toObject());
  // Equal results alone would also pass if both runs ignored --set. The ending "/80" shows that
  // the value 80 reached the run.
  EXPECT_TRUE(results["resultTip"].toString().endsWith(QStringLiteral("/80"))) << runJoined.out.constData();
}

TEST(LongOptions, FlagsTakeNoValueAndValuesAreCheckedAsEver) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  ASSERT_EQ(hosttest::run(hosttest::hubgen(), {"--out", d, "--size", "800x600"}, d).status, 0);
  const std::string image = d + "/hub.png", task = d + "/hub.json";
  // A complete hubcut command, so that the option a case appends is its only fault. The points are
  // those of the test above without its shift of 12,-9: 412,291 becomes 400,300.
  const std::vector<std::string> points = {image, "--center=400,300", "--valve=294,139", "--spoke=409,107",
                                           "--spoke-width=14", "--out=" + d + "/cut"};
  // Both lists are taken by value, so points stays unchanged for the next case.
  auto with = [](std::vector<std::string> head, std::vector<std::string> more) {
    head.insert(head.end(), more.begin(), more.end());
    return head;
  };
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    const char* line;  // the first line on standard error
  };
  // The hub made above has 800 x 600 = 480000 pixels, one more than the limit of 479999 in the
  // last case.
  const Case cases[] = {
      {"hubgen --help=", hosttest::hubgen(), {"--out", d + "/g", "--help=yes"}, "hubgen: --help takes no value"},
      {"hubgen, an empty joined value", hosttest::hubgen(), {"--out", d + "/g", "--shift="},
       "hubgen: bad value for --shift:  (expected X,Y, numbers from -50 to 50)"},
      {"hubgen, a joined value out of range", hosttest::hubgen(), {"--out", d + "/g", "--shift=12,-90"},
       "hubgen: bad value for --shift: 12,-90 (expected X,Y, numbers from -50 to 50)"},
      {"hubcut --force=", hosttest::hubcut(), with(points, {"--force=yes"}), "hubcut: --force takes no value"},
      {"hubcut, an unknown joined option", hosttest::hubcut(), with(points, {"--centre=400,300"}),
       "hubcut: unknown option --centre"},
      {"valve-host --verbose=", hosttest::valveHost(), {"run", task, "--verbose=1"},
       "valve-host: --verbose takes no value"},
      {"valve-host, an empty joined value", hosttest::valveHost(), {"run", task, "--image="},
       "valve-host: --image needs a value, not an empty one"},
      {"valve-host, a joined pixel limit", hosttest::valveHost(), {"run", task, "--max-pixels=479999"},
       "above the limit of 479999 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output o = hosttest::run(c.program, c.args, d);
    EXPECT_EQ(o.status, 2) << o.err.constData();
    const QStringList lines = o.errLines();
    // Guards lines[0] below. A failure here leaves the whole test, so the remaining cases don't
    // run.
    ASSERT_FALSE(lines.isEmpty());
    // A match anywhere in the first line is enough, which lets the pixel limit case give only the
    // end of its message.
    EXPECT_TRUE(lines[0].contains(QString::fromStdString(c.line))) << o.err.constData();
  }
  // Checked once after the loop: no refused hubgen or hubcut command may have created its output
  // folder.
  EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("g"))).exists());
  EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("cut"))).exists());
}

}  // namespace
