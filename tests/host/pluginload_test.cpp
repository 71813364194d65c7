// The built plug-in library, loaded as the host loads it.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include "hosttest.h"
#include "pluginloader.h"
#include "recordinghost.h"
#include "taskrunner.h"

namespace {

TEST(PluginLibrary, ExportsExactlyTheTwoEntryFunctions) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // -D reads the dynamic symbol table and --defined-only drops the symbols the library merely
  // imports, so what is left is what it offers to others.
  const hosttest::Output nm = hosttest::run(
      "/usr/bin/nm", {"-D", "--defined-only", hosttest::pluginPath()}, dir.path().toStdString());
  ASSERT_EQ(nm.status, 0) << nm.err.constData();
  QSet<QString> names;
  for (const QString& line : nm.outLines()) {
    // nm prints address, type and name, as in "0000000000001139 T ZqAlgoNewInstance", so the type
    // is taken second from the end and the name last. The size check keeps that index from going
    // below zero.
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ASSERT_GE(parts.size(), 2) << line.toStdString();
    // Upper-case types (and 'u', unique global) are visible to other objects;
    // lower-case ones are local.
    const QChar type = parts[parts.size() - 2].at(0);
    if (type.isUpper() || type == QLatin1Char('u')) names.insert(parts.last());
  }
  // Comparing whole sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(names, (QSet<QString>{QStringLiteral("ZqAlgoNewInstance"),
                                  QStringLiteral("ZqAlgoDeleteInstance")}));
}

// One library per process: the loader keeps it loaded.
PluginLibrary& library() {
  // The first call loads; later calls get the same loaded object. A failed load is only recorded
  // as a test failure here, so a caller must check isLoaded() itself, and the next call tries
  // again.
  static PluginLibrary lib;
  if (!lib.isLoaded()) {
    std::string err;
    EXPECT_TRUE(lib.load(hosttest::pluginPath(), &err)) << err;
  }
  return lib;
}

TEST(PluginLibrary, CreateDeclareAndDeleteThroughTheExports) {
  PluginLibrary& lib = library();
  ASSERT_TRUE(lib.isLoaded());
  std::string err;
  AlgoPtr algo = lib.create(&err);
  ASSERT_TRUE(algo) << err;

  RecordingAlgorithm host;
  QString qerr;
  ASSERT_TRUE(declareInto(*algo, host, &qerr)) << qerr.toStdString();
  EXPECT_EQ(host.inputs().size(), 23u);
  EXPECT_EQ(host.outputs().size(), 5u);
  EXPECT_EQ(host.inputs().front().key, QStringLiteral("centerOffset"));
  EXPECT_EQ(host.outputs().back().key, QStringLiteral("resultTip"));

  // The delete entry frees nothing; the instance stays usable.
  EXPECT_TRUE(lib.deleteInstance());
  EXPECT_TRUE(algo->reservedSlot1(nullptr));
  int a = 0;
  algo->reservedSlot4(&a, &a, &a);
  algo->reservedSlot5(nullptr, nullptr, nullptr);
  EXPECT_TRUE(algo->reservedSlot6(&a, nullptr, nullptr));
  // A fresh recorder, so that 23 counts this declaration alone and does not add to the inputs
  // recorded above.
  RecordingAlgorithm again;
  EXPECT_TRUE(algo->declareParams(nullptr, &again));
  EXPECT_EQ(again.inputs().size(), 23u);

  // Two live instances at once, destroyed through IAlgo.
  AlgoPtr second = lib.create(&err);
  ASSERT_TRUE(second) << err;
  EXPECT_NE(second.get(), algo.get());
  // The newer instance goes first, while the older still lives. The delete entry is then called
  // with neither of them left and must still report success.
  second.reset();
  algo.reset();
  EXPECT_TRUE(lib.deleteInstance());
}

TEST(PluginLibrary, LoadFailuresNameThePathAndTheReason) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string notElf = dir.filePath(QStringLiteral("text.so")).toStdString();
  ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(notElf), "not a library\n"));
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {"missing file", dir.filePath(QStringLiteral("absent.so")).toStdString(), "cannot load plug-in"},
      {"not a library", notElf, "cannot load plug-in"},
      {"library without the exports", "libm.so.6", "not an algorithm plug-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginLibrary lib;
    std::string err;
    EXPECT_FALSE(lib.load(c.path, &err));
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // Comes last because it is handed the same err that the checks above read. After a failed load
    // it must give an empty pointer.
    EXPECT_FALSE(lib.create(&err));
  }
}

}  // namespace
