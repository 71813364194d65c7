/*
 * Tests the check that a storage file must pass before OpenCV's reader gets to parse it. Texts are
 * written to temporary files and given to checkStorageFile, which returns a verdict and puts the
 * reason for a refusal into why. Nesting depth, YAML document layout, XML tags and base64 are also
 * tested directly on a text in memory. The last tests go through readMat, which runs the check and
 * then the reader. Accepted files are opened with OpenCV in several tests, so that the check is
 * also held to letting good files through.
 */
#include "mrcore.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "cvmatio.h"
#include "reportcapture.h"
#include "storagescan.h"

namespace {

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "storagescan_" + name;
}

// The unnamed stream closes at the end of the statement, so the file is complete before it is
// scanned. Binary mode keeps line breaks and NUL bytes as they are given.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int depthOf(const std::string& text) { return storagescan::nestingDepth(text.data(), text.size()); }

TEST(StorageScan, DepthUnderEachSyntax) {
  // Characters that only look like nesting must not count: tags in an XML comment, brackets in a
  // JSON string or after a YAML '#'. The XML text reaches 3 with opencv_storage, a and rows.
  // Dashes on a single YAML line do open levels, although the indentation does not grow.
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
      // The storage must go out of scope before the scan, as its destructor finishes and closes
      // the file.
      cv::FileStorage fs(path, cv::FileStorage::WRITE);
      fs << "mat" << m;
    }
    std::string why;
    EXPECT_TRUE(storagescan::checkStorageFile(path, &why)) << ext << ": " << why;
  }
  const int n = 30000;
  // These texts are also unclosed, yet the expected reason is depth, so that must be the problem
  // reported. The lambdas can read n without a capture because it is a constant with a constant
  // initialiser.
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
  // The refused texts have something left over once a document has ended. In the first, the
  // document is indented by one column, so the unindented line closes it and the dash at that
  // line's end is left over. In the flow case the closing brace ends it. The accepted texts either
  // start a proper new document or stay inside the first. The last one lacks the %YAML heading, so
  // these layout rules don't apply to it.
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
    // The same path serves all cases, since opening the stream for writing empties the file first.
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
    // Each storage is closed by its block before the file is opened again; the matrix read back
    // below comes from the second document.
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
  // The content is plain text, so the name's ending alone must bring the refusal; the next file
  // has a plain name and starts with the gzip signature.
  writeText(gz, "%YAML:1.0\n");
  EXPECT_FALSE(storagescan::checkStorageFile(gz, &why));
  EXPECT_EQ(why, "compressed storage files are not accepted");
  std::string magic = tempPath("magic.yml");
  writeText(magic, std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_FALSE(storagescan::checkStorageFile(magic, &why));
  EXPECT_EQ(why, "compressed storage files are not accepted");
  // Found by fuzzing: a NUL byte inside the XML declaration crashed OpenCV's parser.
  std::string nul = tempPath("nul.xml");
  // The length of 20 is given because the NUL would otherwise end the string after 14 characters.
  // The literal is split after \x02 so that the following 0 isn't read as part of the hex escape.
  writeText(nul, std::string("<?xml version=\0\x15.\x02" "0\"", 20));
  EXPECT_FALSE(storagescan::checkStorageFile(nul, &why));
  EXPECT_EQ(why, "is not a text file");
  EXPECT_FALSE(storagescan::checkStorageFile(tempPath("missing.yml"), &why));
  EXPECT_EQ(why, "can not be opened");
  EXPECT_FALSE(storagescan::checkStorageFile(::testing::TempDir(), &why));
  EXPECT_EQ(why, "is not a regular file");
  std::string big = tempPath("big.yml");
  writeText(big, std::string(100, ' '));
  // The file of 100 bytes is one byte over the 99 passed here.
  EXPECT_FALSE(storagescan::checkStorageFile(big, &why, 64, 99));
  EXPECT_EQ(why, "is too large");
}

// XML is followed tag by tag as OpenCV's reader splits it. A file cut right
// after an attribute's '=' crashed the reader; the other refused texts are
// ones it cannot read. The accepted ones are read by OpenCV.
TEST(StorageScan, XmlTagsAreFollowed) {
  const std::string head = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  const std::string cut = "has an XML tag cut off by the end of the file";
  // A null refusal marks a text that must be accepted. The pointers from cut stay valid because
  // cut outlives the table. The first case has 52 bytes: 39 for head and 13 for the open tag. The
  // accepted texts guard against too strict a scan, such as one that ends a tag at a '>' inside a
  // quoted value.
  struct Case { const char* name; std::string text; const char* refusal; } cases[] = {
      {"cut after '=' (52 bytes)", head + "<mat type_id=", cut.c_str()},
      {"cut after '=' and a line break", head + "<mat type_id=\n", cut.c_str()},
      {"declaration cut after '='", "<?xml version=", cut.c_str()},
      {"cut inside a value", head + "<mat type_id=\"opencv-", cut.c_str()},
      {"cut after a name", head + "<mat type_id", cut.c_str()},
      {"cut after '<'", head + "<", cut.c_str()},
      {"cut inside a closing tag", head + "<a>1</a", cut.c_str()},
      {"cut inside the declaration", "<?xml version=\"1.0\"?", cut.c_str()},
      {"unquoted value", head + "<mat type_id=opencv-matrix></mat>\n</opencv_storage>\n",
       "has an XML attribute whose value is not quoted"},
      {"value across lines", head + "<mat type_id=\"opencv\n-matrix\"></mat>\n</opencv_storage>\n",
       "has a malformed XML tag"},
      {"attribute without '='", head + "<mat type_id \"x\"></mat>\n</opencv_storage>\n", "has a malformed XML tag"},
      {"attributes without space", head + "<a b=\"1\"c=\"2\">1</a>\n</opencv_storage>\n", "has a malformed XML tag"},
      {"attribute on a closing tag", head + "<a>1</a b=\"1\">\n</opencv_storage>\n", "has a malformed XML tag"},
      {"name starting with a digit", head + "<1a>1</1a>\n</opencv_storage>\n", "has a malformed XML tag"},
      {"mismatched closing tag", head + "<a>1</b>\n</opencv_storage>\n", "has XML tags that do not match"},
      {"closing tag without opening", head + "</a>\n</opencv_storage>\n", "has XML tags that do not match"},
      {"open element at the end", head + "<region0><points>1 2", "has an XML element left open at the end of the file"},
      {"open comment at the end", head + "<a>1</a>\n<!-- c", "has an XML comment left open at the end of the file"},
      {"lone carriage return", head + "<mat type_id=\r\"x\">1</mat>\n</opencv_storage>\n",
       "has a carriage return without a line feed"},
      {"base64 element", head + "<v type_id=\"binary\">\n  MWkgICAg\n  </v>\n</opencv_storage>\n",
       "holds base64 data, which is not accepted"},
      {"matrix", head + "<mat type_id=\"opencv-matrix\"><rows>1</rows><cols>2</cols><dt>u</dt>"
                        "<data>1 2</data></mat>\n</opencv_storage>\n", nullptr},
      {"single quotes, spaces and a line break around '='",
       head + "<mat type_id =\n  'opencv-matrix' ><rows>1</rows><cols>1</cols><dt>u</dt><data>7</data></mat>\n"
              "</opencv_storage>\n", nullptr},
      {"'>' and '/' inside a value", head + "<a type_id=\"a>/b\">1</a>\n</opencv_storage>\n", nullptr},
      {"comments, sequence items and CR LF",
       "<?xml version=\"1.0\"?>\r\n<!-- <b> -->\r\n<opencv_storage>\r\n<l><_>1</_><_>2 3</_></l>\r\n"
       "<s>\"a &lt;&amp; b\"</s><!-- c --></opencv_storage>\r\n", nullptr},
      {"two roots", head + "<a>1</a>\n</opencv_storage>\n<opencv_storage><b>2</b></opencv_storage>\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* problem = storagescan::xmlProblem(c.text.data(), c.text.size());
    // Turning both into strings compares the text; two char pointers would be compared by address.
    // Null becomes "accepted", as a string can't be made from it.
    EXPECT_EQ(std::string(problem ? problem : "accepted"), std::string(c.refusal ? c.refusal : "accepted"));
    const std::string path = tempPath("tags.xml");
    writeText(path, c.text);
    std::string why;
    EXPECT_EQ(storagescan::checkStorageFile(path, &why), c.refusal == nullptr);
    if (c.refusal) {
      EXPECT_EQ(why, c.refusal);
    } else {
      // The constructor parses the whole file, so this shows that OpenCV can read what the scan
      // lets through.
      EXPECT_NO_THROW(cv::FileStorage(path, cv::FileStorage::READ));
    }
  }
  // The syntax is the one OpenCV takes from the first bytes, not the name.
  std::string why;
  const std::string named = tempPath("cut.yml");
  writeText(named, head + "<mat type_id=");
  EXPECT_FALSE(storagescan::checkStorageFile(named, &why));
  EXPECT_EQ(why, cut);
  const std::string notXml = tempPath("text.xml");
  // Read as XML, the quoted text would look like a tag with an unquoted value or a cut. The file
  // passes because its first bytes make it YAML, whatever its name says.
  writeText(notXml, "%YAML:1.0\n---\na: \"<b c=\"\n");
  EXPECT_TRUE(storagescan::checkStorageFile(notXml, &why)) << why;
}

// Base64 data can make OpenCV's readers of all three syntaxes loop forever
// (one byte changed at the start of a written block was enough).
TEST(StorageScan, Base64DataIsRefused) {
  const cv::Mat m = (cv::Mat_<float>(2, 2) << 1, 2.5f, -3, 4e10f);
  for (const char* ext : {".xml", ".yml", ".json"}) {
    SCOPED_TRACE(ext);
    const std::string path = tempPath(std::string("b64") + ext);
    {
      cv::FileStorage fs(path, cv::FileStorage::WRITE | cv::FileStorage::BASE64);
      fs << "mat" << m;
    }
    std::string why;
    EXPECT_FALSE(storagescan::checkStorageFile(path, &why));
    EXPECT_EQ(why, storagescan::kBase64Refused);
  }
  // Here the tag in front of the value marks it as base64. In the plain text below, the same word
  // is just a key and a quoted string, which must not be taken for that tag.
  const std::string heading = "%YAML:1.0\n---\nv: !<tag:yaml.org,2002:binary> |\n   MWkg\n";
  EXPECT_TRUE(storagescan::yamlHasBase64(heading.data(), heading.size()));
  const std::string plain = "%YAML:1.0\n---\nbinary: 1\nv: \"binary\"\n";
  EXPECT_FALSE(storagescan::yamlHasBase64(plain.data(), plain.size()));
}

// The readers keep a declared size as an int: 4294967460 (2^32 + 164) would
// be read as 164, and a 164 x 164 matrix taken for the one declared. Sizes
// beyond an int are refused in every syntax and spelling; the largest int,
// reals (read as reals) and other keys pass the scan.
TEST(StorageScan, SizesBeyondAnIntAreRefusedNotWrapped) {
  std::string values;
  // Supplies all 26896 values of a 164 x 164 matrix, so a wrapped size would find its data
  // complete and no shortage of values could hide the mistake.
  for (int i = 0; i < 164 * 164; ++i) values += i ? ", 7" : "7";
  std::string xmlValues = values;
  // Numbers in an XML list are separated by white space, not by commas.
  for (char& c : xmlValues)
    if (c == ',') c = ' ';
  // The hex case is the same number, since 0x1000000A4 is 2^32 + 0xA4 and 0xA4 is 164; the reason
  // must quote it as spelt in the file. The 20-digit number exceeds even a 64-bit integer. The
  // negative one, -4294967295, would wrap to 1 and so fit its single value. The key rowsx only
  // begins like rows, so its large number is no size.
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // "rows of 4294967460", or nullptr
  } cases[] = {
      {"json", "{\"mat\": {\"type_id\": \"opencv-matrix\", \"rows\": 4294967460, \"cols\": 164, \"dt\": \"u\", "
               "\"data\": [" + values + "]}}",
       "rows of 4294967460"},
      {"yaml", "%YAML:1.0\n---\nmat: !!opencv-matrix\n   rows: 164\n   cols: 4294967460\n   dt: u\n   data: [ " +
                   values + " ]\n",
       "cols of 4294967460"},
      {"xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<mat type_id=\"opencv-matrix\"><rows>0x1000000A4</rows>"
              "<cols>164</cols><dt>u</dt><data>" + xmlValues + "</data></mat>\n</opencv_storage>\n",
       "rows of 0x1000000A4"},
      {"n-d json", "{\"mat\": {\"type_id\": \"opencv-nd-matrix\", \"sizes\": [164, 4294967460], \"dt\": \"u\", "
                   "\"data\": [" + values + "]}}",
       "sizes of 4294967460"},
      {"n-d yaml list", "%YAML:1.0\n---\nmat: !!opencv-nd-matrix\n   sizes:\n      - 164\n      - 4294967460\n"
                        "   dt: u\n   data: [ " + values + " ]\n",
       "sizes of 4294967460"},
      {"beyond a long", "{\"mat\": {\"rows\": 99999999999999999999, \"cols\": 1, \"dt\": \"u\", \"data\": [1]}}",
       "rows of 99999999999999999999"},
      {"negative", "{\"mat\": {\"rows\": -4294967295, \"cols\": 1, \"dt\": \"u\", \"data\": [1]}}",
       "rows of -4294967295"},
      {"largest int", "{\"mat\": {\"rows\": 2147483647, \"cols\": 0, \"dt\": \"u\", \"data\": []}}", nullptr},
      {"a real", "{\"mat\": {\"rows\": 4294967460.0, \"cols\": 1, \"dt\": \"u\", \"data\": [1]}}", nullptr},
      {"another key", "{\"mat\": {\"rows\": 1, \"cols\": 1, \"dt\": \"i\", \"data\": [1]}, \"rowsx\": 4294967460}",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first character tells the syntax: '{' for JSON, '%' for YAML, anything else here for
    // XML.
    const std::string path = tempPath(std::string("wrap_") + (c.text[0] == '{' ? "x.json" : c.text[0] == '%' ? "x.yml" : "x.xml"));
    writeText(path, c.text);
    std::string why;
    const bool passes = storagescan::checkStorageFile(path, &why);
    if (c.refused == nullptr) {
      EXPECT_TRUE(passes) << why;
      continue;
    }
    EXPECT_FALSE(passes);
    EXPECT_EQ(why, std::string("declares ") + c.refused + ", beyond what the reader holds (at most 2147483647)");
    ReportCapture reports;
    EXPECT_TRUE(readMat(path, "mat").empty());  // not the 164 x 164 the reader would make of it
  }
}

// Every prefix and every one-byte edit of small valid files of each syntax,
// through readMat (pre-check, then OpenCV's reader): none may crash it.
// Before the XML check, the prefixes cut right after "type_id=" and
// "version=" crashed OpenCV's reader.
TEST(StorageScan, PrefixesAndOneByteEditsNeverCrashReadMat) {
  struct File { const char* ext; std::string text; } files[] = {
      {".xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<mat type_id=\"opencv-matrix\"><rows>1</rows>"
               "<cols>2</cols><dt>u</dt><data>1 2</data></mat>\n</opencv_storage>\n"},
      {".yml", "%YAML:1.0\n---\nmat: !!opencv-matrix\n   rows: 2\n   cols: 2\n   dt: f\n"
               "   data: [ 1., 2., 3., 4. ]\n"},
      {".json", "{ \"mat\": { \"type_id\": \"opencv-matrix\", \"rows\": 1, \"cols\": 2, \"dt\": \"d\", "
                "\"data\": [ 1.5, -2e3 ] } }\n"},
  };
  // The characters that give structure in the three syntaxes, plus a NUL. The length of 11 is
  // needed because the string would otherwise stop at that NUL.
  const std::string bytes("\"<>=/:[{\0 \n", 11);
  ReportCapture reports;  // the pre-check's refusals
  for (const File& f : files) {
    SCOPED_TRACE(f.ext);
    const std::string path = tempPath(std::string("edit") + f.ext);
    // Nothing is expected of the result: an edit may leave a readable matrix, an empty one or an
    // exception. cv::Exception derives from std::exception and is caught, so what fails the test
    // is a crash or another kind of exception.
    auto readBack = [&](const std::string& text) {
      writeText(path, text);
      try {
        readMat(path, "mat");
      } catch (const std::exception&) {  // OpenCV's refusal of a malformed file
      }
    };
    writeText(path, f.text);
    // The unedited file must be readable first, or the edits would prove little. The YAML matrix
    // is 2 x 2 with 4 elements, the other two are 1 x 2.
    EXPECT_EQ(readMat(path, "mat").total(), f.ext[1] == 'y' ? 4u : 2u);
    // Runs from the empty file up to the text with just its last byte missing.
    for (size_t n = 0; n < f.text.size(); ++n) readBack(f.text.substr(0, n));
    // Replaces one byte at a time and keeps the length; a byte equal to the old one is skipped, as
    // it would test the valid file again.
    for (size_t i = 0; i < f.text.size(); ++i)
      for (char b : bytes)
        if (b != f.text[i]) {
          std::string t = f.text;
          t[i] = b;
          readBack(t);
        }
  }
}

}  // namespace
