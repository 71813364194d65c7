#include "mrcore.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <fstream>
#include <string>

#include "storagescan.h"

namespace {

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "storagescan_" + name;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int depthOf(const std::string& text) { return storagescan::nestingDepth(text.data(), text.size()); }

TEST(StorageScan, DepthUnderEachSyntax) {
  struct Case { const char* text; int depth; } cases[] = {
      {"<?xml version=\"1.0\"?>\n<opencv_storage><a type_id=\"opencv-matrix\"><rows>1</rows>"
       "<!-- <b><c> --><d/></a></opencv_storage>", 3},
      {"{ \"a\": { \"b\": [1, 2, \"[[[\"] } }", 3},
      {"%YAML:1.0\n---\nmat: !!opencv-matrix\n   rows: 1\n   data: [ 1. ]\n", 2},
      {"a:\n  - - - 1\n", 5},
      {"# [[[[[[\nx: 1\n", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(depthOf(c.text), c.depth) << c.text;
}

TEST(StorageScan, WrittenMatricesPassAndDeepFilesAreRefused) {
  cv::Mat m = (cv::Mat_<float>(2, 2) << 1, 2, 3, 4);
  for (const char* ext : {".xml", ".yml", ".json"}) {
    std::string path = tempPath(std::string("mat") + ext);
    {
      cv::FileStorage fs(path, cv::FileStorage::WRITE);
      fs << "mat" << m;
    }
    std::string why;
    EXPECT_TRUE(storagescan::checkStorageFile(path, &why)) << ext << ": " << why;
  }
  const int n = 30000;
  struct Bomb { const char* name; std::string text; } bombs[] = {
      {"deep.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>" + [] {
         std::string s;
         for (int i = 0; i < n; ++i) s += "<a>";
         return s;
       }()},
      {"deep.yml", "%YAML:1.0\n---\nm: " + std::string(n, '[')},
      {"deep.json", "{ \"m\": " + std::string(n, '{')},
      {"dashes.yml", "%YAML:1.0\n---\nm:\n" + [] {
         std::string s;
         for (int i = 0; i < n; ++i) s += "- ";
         return s + "1\n";
       }()},
  };
  for (const auto& b : bombs) {
    std::string path = tempPath(b.name);
    writeText(path, b.text);
    std::string why;
    EXPECT_FALSE(storagescan::checkStorageFile(path, &why)) << b.name;
    EXPECT_EQ(why, "is nested too deeply") << b.name;
  }
}

// OpenCV's YAML reader loops forever on a stray '-' after a document that
// ends before the file does (found by fuzzing), and steps past a line shorter
// than three characters there.
TEST(StorageScan, YamlDocumentLayouts) {
  struct Case { const char* name; std::string text; bool refused; } cases[] = {
      {"indented document, stray dash", "%YAML:1.\n s:1\nUTF-\n", true},
      {"after an end marker", "%YAML:1.0\na: 1\n...\n- 1\n", true},
      {"second document, then a stray dash",
       "%YAML:1.0\na: 1\n...\n%YAML:1.0\n---\nb: 2\n...\n-\n", true},
      {"short line ends an indented document", "%YAML:1.0\n  a: 1\nb\n", true},
      {"flow collection on top", "%YAML:1.0\n---\n{ a: 1 }\nabc-\n", true},
      {"fuzzer's find",
       std::string("%YAML:1.0", 9) + std::string(24, '\xff') +
           "encv-matrix\n  ppppppppp rows: 1\nUTF-8\x1e  ;cols: 2\n   dt:` f\n   data: [ 1., 2., 3.",
       true},
      {"matrix", "%YAML:1.0\n---\nmat: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: f\n"
                 "   data: [ 1. ]\n", false},
      {"two documents", "%YAML:1.0\n---\na: 1\n...\n---\nb: 2\n", false},
      {"comments and blank lines", "%YAML:1.0\n# c\n\n---\na: 1\n  # c\n\nb: 2\n", false},
      {"indented document ending at a new one", "%YAML:1.0\n  a: 1\n---\n", false},
      {"not YAML", "{ \"a\": 1 }\n...\n-\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storagescan::yamlDocumentsUnsafe(c.text.data(), c.text.size()), c.refused) << c.name;
    std::string path = tempPath("layout.yml");
    writeText(path, c.text);
    std::string why;
    EXPECT_EQ(storagescan::checkStorageFile(path, &why), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(why, "has a YAML document layout that is not accepted") << c.name;
    }
  }
  // A file OpenCV itself appended a second document to is read.
  std::string path = tempPath("appended.yml");
  {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    fs << "a" << 1;
  }
  {
    cv::FileStorage fs(path, cv::FileStorage::APPEND);
    fs << "mat" << cv::Mat::eye(2, 2, CV_32F);
  }
  std::string why;
  ASSERT_TRUE(storagescan::checkStorageFile(path, &why)) << why;
  cv::FileStorage fs(path, cv::FileStorage::READ);
  cv::Mat m;
  fs["mat"] >> m;
  EXPECT_EQ(cv::countNonZero(m != cv::Mat::eye(2, 2, CV_32F)), 0);
}

TEST(StorageScan, RefusesCompressedMissingAndNonRegularFiles) {
  std::string why;
  std::string gz = tempPath("m.yml.gz");
  writeText(gz, "%YAML:1.0\n");
  EXPECT_FALSE(storagescan::checkStorageFile(gz, &why));
  EXPECT_EQ(why, "compressed storage files are not accepted");
  std::string magic = tempPath("magic.yml");
  writeText(magic, std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_FALSE(storagescan::checkStorageFile(magic, &why));
  EXPECT_EQ(why, "compressed storage files are not accepted");
  // Found by fuzzing: a NUL byte inside the XML declaration crashed OpenCV's parser.
  std::string nul = tempPath("nul.xml");
  writeText(nul, std::string("<?xml version=\0\x15.\x02" "0\"", 20));
  EXPECT_FALSE(storagescan::checkStorageFile(nul, &why));
  EXPECT_EQ(why, "is not a text file");
  EXPECT_FALSE(storagescan::checkStorageFile(tempPath("missing.yml"), &why));
  EXPECT_EQ(why, "can not be opened");
  EXPECT_FALSE(storagescan::checkStorageFile(::testing::TempDir(), &why));
  EXPECT_EQ(why, "is not a regular file");
  std::string big = tempPath("big.yml");
  writeText(big, std::string(100, ' '));
  EXPECT_FALSE(storagescan::checkStorageFile(big, &why, 64, 99));
  EXPECT_EQ(why, "is too large");
}

}  // namespace
