/*
 * Exercises matrix file reading and writing, then the small matrix helpers. File tests write a
 * matrix or hand-made text to a temporary path, read it back by key and delete it. They separate
 * two kinds of failure: a file that cannot be opened or is nested too deeply gives an empty matrix
 * and a report, while a malformed matrix declaration raises cv::Exception. The remaining tests
 * compare helpers with split and merge, fixed text or literal points.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include <sys/stat.h>

#include "cvmatio.h"
#include "reportcapture.h"

namespace {

// The order of the tests matters: cv::norm raises an error for two matrices of different size or
// type, so those must be ruled out before it is called.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

std::string tempPath(const std::string& name) { return ::testing::TempDir() + "cvmatio_" + name; }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(MatrixFiles, RoundTripInEveryFormat) {
  cv::Mat colour(4, 5, CV_8UC3);
  cv::randu(colour, 0, 256);
  const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
  for (const char* ext : {".yml", ".xml", ".json", ".txt"}) {
    SCOPED_TRACE(ext);
    const std::string path = tempPath(std::string("h") + ext);
    writeMat(identity, path, "H");
    EXPECT_TRUE(identical(readMat(path, "H"), identity));
    // A key that is not in the file gives an empty matrix, not an exception.
    EXPECT_TRUE(readMat(path, "G").empty());

    writeMat(colour, path, "colour");  // replaces the file
    EXPECT_TRUE(identical(readMat(path, "colour"), colour));
    EXPECT_TRUE(readMat(path, "H").empty());
    std::remove(path.c_str());
  }
}

TEST(MatrixFiles, UnopenableFilesGiveNothing) {
  // The prefix turns this into a path inside a directory that the test does not create, so opening
  // it for writing fails as well.
  const std::string path = tempPath("no_such_dir/m.yml");
  EXPECT_NO_THROW(writeMat(cv::Mat::eye(2, 2, CV_32F), path, "m"));
  EXPECT_FALSE(fileExists(path));
  // Capturing starts after the failed write, so the count of 2 covers just the two reads: one of
  // the missing file and one of a directory.
  ReportCapture reports;
  EXPECT_TRUE(readMat(path, "m").empty());
  EXPECT_TRUE(readMat(::testing::TempDir(), "m").empty());  // a directory
  EXPECT_EQ(reports.count(), 2u);
  // A key starting with a digit is not a valid FileStorage name. Unlike an unopenable path, it
  // raises an error that passes through writeMat.
  EXPECT_THROW(writeMat(cv::Mat::eye(2, 2, CV_32F), tempPath("k.yml"), "9key"), cv::Exception);
}

TEST(MatrixFiles, MalformedFilesRaiseOpenCvErrors) {
  // The text stops right after "rows: ", so each case begins with its own row count and continues
  // with the other fields.
  const std::string head = "%YAML:1.0\n---\nH: !!opencv-matrix\n   rows: ";
  std::string ones = "1";
  // Gives 40 ones in all, more than the 32 dimensions a cv::Mat can have, while their product
  // stays 1. Only the number of dimensions is wrong, not the element count.
  for (int i = 1; i < 40; ++i) ones += ", 1";
  // The size cases declare far more than they hold: 100000 x 100000 is 1e10 elements, beyond a
  // 32-bit int, and 20000 x 20000 elements of 512 doubles would need about 1.6e12 bytes. They must
  // fail on the declaration, without an attempt to allocate.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"truncated", head + "3\n   cols: 3\n   dt: d\n   data: [ 1., 2."},
      {"too few values", head + "3\n   cols: 3\n   dt: d\n   data: [ 1., 2. ]\n"},
      {"too many values", head + "1\n   cols: 1\n   dt: u\n   data: [ 1, 2 ]\n"},
      {"huge size", head + "100000\n   cols: 100000\n   dt: d\n   data: [ 1., 2. ]\n"},
      {"huge channels", head + "20000\n   cols: 20000\n   dt: \"512d\"\n   data: [ 1., 2. ]\n"},
      {"huge n-d size",
       "%YAML:1.0\n---\nH: !!opencv-nd-matrix\n   sizes: [ 60000, 60000, 60000 ]\n   dt: f\n   data: [ 1. ]\n"},
      {"too many dimensions", "%YAML:1.0\n---\nH: !!opencv-nd-matrix\n   sizes: [ " + ones + " ]\n   dt: d\n"
                              "   data: [ 1. ]\n"},
      {"size in words", head + "3\n   cols: three\n   dt: u\n   data: [ 1, 2, 3 ]\n"},
      {"no values", head + "3\n   cols: 3\n   dt: u\n   data: [ ]\n"},
      {"not a matrix", "%YAML:1.0\n---\nH: 5\n"},
      {"bad element type", head + "1\n   cols: 1\n   dt: zz\n   data: [ 1 ]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath("bad.yml");
    writeText(path, c.text);
    EXPECT_THROW(readMat(path, "H"), cv::Exception);
    std::remove(path.c_str());
  }
  // An empty size element reads as INT_MAX rows or columns: OpenCV's reader
  // allocated 4 GB for this file before it compared the values. The
  // declaration is refused first.
  const std::string xml = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<H type_id=\"opencv-matrix\">";
  for (const std::string& text : {xml + "<rows> </rows><cols>2</cols><dt>u</dt><data>1 2</data></H>\n</opencv_storage>\n",
                                  xml + "<rows>1</rows><cols></cols><dt>u</dt><data>1 2</data></H>\n</opencv_storage>\n"}) {
    SCOPED_TRACE(text);
    const std::string path = tempPath("empty.xml");
    writeText(path, text);
    // EXPECT_THROW could not look at the error code. The code matters here: a failed allocation
    // also raises cv::Exception, but with a different code, so StsUnmatchedSizes shows that the
    // sizes were compared.
    try {
      readMat(path, "H");
      ADD_FAILURE() << "read";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsUnmatchedSizes) << e.what();
    }
    std::remove(path.c_str());
  }
}

TEST(MatrixFiles, DeclaredShapesAsOpenCvReadsThem) {
  const std::string path = tempPath("shape.yml");
  // A row count of 3.4 is read as 3, so with 2 columns the 6 values fit exactly. In the n-d case
  // "2f" means two floats per element: 12 numbers fill 1 x 2 x 3 = 6 elements, and total() counts
  // elements, not numbers. A declared 0 x 0 matrix is valid and keeps two dimensions.
  const struct {
    const char* name;
    std::string text;
    int dims, total;
  } cases[] = {
      {"real rows",
       "%YAML:1.0\n---\nH: !!opencv-matrix\n   rows: 3.4\n   cols: 2\n   dt: d\n   data: [ 1, 2, 3, 4, 5, 6 ]\n", 2,
       6},
      {"n-d",
       "%YAML:1.0\n---\nH: !!opencv-nd-matrix\n   sizes: [ 1, 2, 3 ]\n   dt: \"2f\"\n"
       "   data: [ 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6 ]\n",
       3, 6},
      {"empty", "%YAML:1.0\n---\nH: !!opencv-matrix\n   rows: 0\n   cols: 0\n   dt: u\n   data: [ ]\n", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.text);
    const cv::Mat m = readMat(path, "H");
    EXPECT_EQ(m.dims, c.dims);
    EXPECT_EQ(static_cast<int>(m.total()), c.total);
  }
  std::remove(path.c_str());
}

TEST(MatrixFiles, DeeplyNestedFilesAreRefused) {
  const std::string path = tempPath("deep.json");
  // The brackets are balanced, so the depth of 100000 levels is the problem, not the syntax. The
  // read has to end in a report and an empty matrix instead of exhausting the stack.
  writeText(path, "{ \"H\": " + std::string(100000, '[') + std::string(100000, ']') + " }");
  ReportCapture reports;
  EXPECT_TRUE(readMat(path, "H").empty());
  EXPECT_EQ(reports.count(), 1u);
  std::remove(path.c_str());
}

TEST(ConsoleSummary, PrintedText) {
  const cv::Mat img(480, 640, CV_8UC3);
  // The indent is count times n spaces: 2 and 3 give 6, 0 and 5 give none, and the negative
  // product of -2 and 3 gives none either. elementSize is in bytes over all channels, so two
  // floats make 8. The text ends in a space without a newline.
  const struct {
    int count, n;
    std::string text;
  } cases[] = {
      {1, 1, " rows: 480, cols: 640, channels: 3, elementSize: 3; "},
      {0, 5, "rows: 480, cols: 640, channels: 3, elementSize: 3; "},
      {2, 3, "      rows: 480, cols: 640, channels: 3, elementSize: 3; "},
      {-2, 3, "rows: 480, cols: 640, channels: 3, elementSize: 3; "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    printMatInfo(img, c.count, c.n);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
  }
  ::testing::internal::CaptureStdout();
  printMatInfo(cv::Mat(2, 3, CV_32FC2), 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rows: 2, cols: 3, channels: 2, elementSize: 8; ");
}

TEST(TemplateMatchMethodName, Table) {
  // The position in the array is the value of OpenCV's TemplateMatchModes constant, from TM_SQDIFF
  // = 0 to TM_CCOEFF_NORMED = 5, so the order must not change.
  const char* names[] = {"TM_SQDIFF", "TM_SQDIFF_NORMED", "TM_CCORR", "TM_CCORR_NORMED", "TM_CCOEFF",
                         "TM_CCOEFF_NORMED"};
  for (int m = 0; m < 6; ++m) EXPECT_EQ(templateMatchMethodName(m), names[m]);
  EXPECT_EQ(templateMatchMethodName(6), "");
  EXPECT_EQ(templateMatchMethodName(-1), "");
}

TEST(SetChannel, ReplacesOnePlane) {
  cv::Mat img(5, 7, CV_8UC3);
  cv::randu(img, 0, 256);
  cv::Mat plane(5, 7, CV_8UC1);
  cv::randu(plane, 0, 256);
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    std::vector<cv::Mat> planes;
    cv::split(img, planes);
    planes[index] = plane;
    cv::Mat expected;
    cv::merge(planes, expected);
    // setChannel writes into the matrix it is given, so each round needs a deep copy; otherwise
    // plane 0 would still be replaced when index 1 is tested.
    cv::Mat out = img.clone();
    setChannel(out, index, plane);
    EXPECT_TRUE(identical(out, expected));
  }
  cv::Mat grey(3, 3, CV_32FC1, cv::Scalar(1));
  setChannel(grey, 0, cv::Mat(3, 3, CV_32FC1, cv::Scalar(2)));
  EXPECT_EQ(cv::sum(grey)[0], 18.0);
  cv::Mat wrong = img.clone();
  // A plane of the wrong size raises an error, whereas a bad index, tested below, is reported and
  // leaves the image alone.
  EXPECT_THROW(setChannel(wrong, 1, cv::Mat(2, 2, CV_8UC1)), cv::Exception);
}

TEST(SetChannel, IndexOutsideThePlanesIsReported) {
  cv::Mat img(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat plane(4, 4, CV_8UC1, cv::Scalar(9));
  const struct {
    cv::Mat img;
    int index;
  } cases[] = {{img, -1}, {img, 3}, {cv::Mat(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ReportCapture reports;
    // Copying a cv::Mat shares its pixels, so both target and before are clones. Without that, a
    // stray write would change both sides of the comparison and go unnoticed.
    cv::Mat target = c.img.clone();
    const cv::Mat before = target.clone();
    setChannel(target, c.index, plane);
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_TRUE(target.empty() ? before.empty() : identical(target, before));
  }
}

TEST(PointConversions, RoundTripAndFillForms) {
  const std::vector<cv::Point2f> pts{{1.5f, -2.f}, {3.25f, 4.f}};
  const std::vector<cv::Point3f> pts3 = toPoints3f(pts, 1.5f);
  ASSERT_EQ(pts3.size(), 2u);
  EXPECT_EQ(pts3[0], cv::Point3f(1.5f, -2.f, 1.5f));
  EXPECT_EQ(pts3[1], cv::Point3f(3.25f, 4.f, 1.5f));
  EXPECT_EQ(toPoints2f(pts3), pts);

  // Starts longer than the input and with other values, so the comparison fails if the fill form
  // appends or leaves old entries at the end.
  std::vector<cv::Point3f> filled3(5, cv::Point3f(9, 9, 9));
  toPoints3f(pts, -1.f, filled3);
  EXPECT_EQ(filled3, (std::vector<cv::Point3f>{{1.5f, -2.f, -1.f}, {3.25f, 4.f, -1.f}}));
  std::vector<cv::Point2f> filled2(7, cv::Point2f(9, 9));
  toPoints2f(filled3, filled2);
  EXPECT_EQ(filled2, pts);
  toPoints2f({}, filled2);
  EXPECT_TRUE(filled2.empty());
}

TEST(ProfilePlots, AcceptAnyProfile) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ReportCapture reports;
  // Shapes that make scaling to a plot awkward: no samples, one sample, gaps of NaN, an infinity,
  // nothing but NaN, and a constant profile whose range is 0 at the edge of what a float holds.
  for (const auto& p : {std::vector<float>{}, std::vector<float>{3.f}, std::vector<float>{nan, 1.f, nan, 2.f, inf},
                        std::vector<float>{nan}, std::vector<float>(5000, -FLT_MAX)})
    EXPECT_NO_THROW(plotProfile(p));
  for (const auto& p : {std::vector<uchar>{}, std::vector<uchar>{7}, std::vector<uchar>{0, 255, 3}})
    EXPECT_NO_THROW(plotProfile(p));
  EXPECT_TRUE(reports.empty());
}
