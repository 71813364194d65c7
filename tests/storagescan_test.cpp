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
