/*
 * Checks that a DetectRoi survives being written to and read from cv::FileStorage text, that
 * damaged text still yields its valid parts, and that moved, scaled and affinely mapped copies are
 * right. Most storage tests build a region in code, pass text through writeRegion or readRegion,
 * and compare the result with expectSameRegion, which looks at settings, shapes and the pixels
 * actually cut. A read replaces the whole target: settings that are absent or refused take their
 * initial values, and the return value is false when something was refused. The derived regions
 * are compared with vertexes and masks computed independently in the tests.
 */
#include "mrcore.h"

#include "detectroi.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <iostream>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "reportcapture.h"
#include "roishapes.h"

namespace {

using Pts = std::vector<cv::Point2f>;

// Corners run top left, top right, bottom right, bottom left, the order a Rectangle shape is given
// in throughout these tests.
Pts rectPts(float x1, float y1, float x2, float y2) { return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}; }

// The seed is fixed, so separate calls with the same size give identical pixels. The upper bound
// of the fill is exclusive, so values run from 1 to 255 and a zero in a cut can only come from
// outside the image or the mask, or from processing.
cv::Mat testImage(int rows = 160, int cols = 220) {
  cv::Mat img(rows, cols, CV_8UC1);
  cv::RNG rng(99);
  rng.fill(img, cv::RNG::UNIFORM, 1, 256);
  return img;
}

// A ring-shaped mask with a notch: not symmetric, so flips and turns show.
cv::Mat maskImage(int rows = 24, int cols = 32) {
  cv::Mat m(rows, cols, CV_8UC1, cv::Scalar(0));
  cv::circle(m, cv::Point(cols / 2, rows / 2), std::min(rows, cols) / 2 - 2, cv::Scalar(255), cv::FILLED);
  cv::rectangle(m, cv::Rect(cols / 2, 2, cols / 2 - 1, rows / 3), cv::Scalar(255), cv::FILLED);
  // The hole is drawn last because it meets the notch: with 24 rows the rectangle covers rows 2 to
  // 9, and a radius of 3 around row 12 reaches up to row 9.
  cv::circle(m, cv::Point(cols / 2, rows / 2), 3, cv::Scalar(0), cv::FILLED);
  return m;
}

// The cast is unchecked, so index i must name a Mask entry; in fullRegion that is added entry 6.
// An index past the end throws from at(). The reference points into a shape held by the region,
// which must outlive it.
const DetectRoi::RoiMask& maskShape(const DetectRoi& roi, size_t i, bool added = true) {
  return static_cast<const DetectRoi::RoiMask&>(*(added ? roi.addRois : roi.subRois).at(i));
}

// Shape types 1 to 7 added, a few subtracted, every setting away from its
// initial value (the region is not mask-only, so it can be cut from the
// settings alone).
DetectRoi fullRegion() {
  // Both masks here are static, so the addresses handed to addRoi and subRoi stay valid after the
  // return and the pixels are drawn only once.
  static const cv::Mat mask = maskImage();
  DetectRoi roi;
  roi.addRoi(rectPts(20, 15, 90, 60), RoiShapeType::Rectangle, nullptr);
  roi.addRoi({{100, 20}, {140, 30}, {125, 70}, {95.25f, 55.5f}}, RoiShapeType::Polygon, nullptr);
  roi.addRoi({{60, 100}, {75.5f, 100}}, RoiShapeType::Circle, nullptr);
  roi.addRoi({{150, 100}, {170, 100}, {150, 108}}, RoiShapeType::Annulus, nullptr);
  roi.addRoi({{40, 130}, {60, 130}, {40, 120}, {30, 120}, {20, 130}, {40, 150}}, RoiShapeType::AnnulusSector,
             nullptr);
  roi.addRoi({{110, 120}, {130, 125}, {108, 112}}, RoiShapeType::Ellipse, nullptr);
  // A mask takes five points: its origin, then the four corners. The corners span the mask's size
  // in pixels, here 170 + 32 = 202 across and 20 + 24 = 44 down.
  roi.addRoi({{170, 20}, {170, 20}, {202, 20}, {202, 44}, {170, 44}}, RoiShapeType::Mask, &mask);
  roi.subRoi({{55, 35}, {60, 35}}, RoiShapeType::Circle, nullptr);
  roi.subRoi(rectPts(100.5f, 40, 110, 50), RoiShapeType::Rectangle, nullptr);
  // The view's rows are 32 bytes wide but lie 50 bytes apart, so a writer that treated the pixels
  // as one block would store the wrong ones.
  static const cv::Mat view = maskImage(40, 50)(cv::Rect(3, 4, 32, 24));  // not continuous
  roi.subRoi({{30, 90}, {30, 90}, {62, 90}, {62, 114}, {30, 114}}, RoiShapeType::Mask, &view);
  roi.setAngle(12.5f);
  roi.setScale(0.75f);
  roi.setInterFlag(cv::INTER_LINEAR);
  roi.setReserveSize(3);
  roi.borderMode = cv::BORDER_REPLICATE;
  roi.fracBit = 2;
  return roi;
}

// Writes into memory; ext only picks the format. The region's keys go inside the open "region"
// map, which has to be closed before the text is taken. When ok is given it receives the result of
// write.
std::string writeRegion(const DetectRoi& roi, const std::string& ext, bool* ok = nullptr) {
  cv::FileStorage fs(ext, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "region" << "{";
  const bool written = roi.write(fs);
  if (ok) *ok = written;
  fs << "}";
  return fs.releaseAndGetString();
}

// Reads the region under "region", or the root when there is none.
bool readRegion(const std::string& text, DetectRoi& roi) {
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_TRUE(fs.isOpened());
  const cv::FileNode node = fs["region"];
  // The node refers to data owned by fs, so the read has to finish while fs is alive. The fallback
  // to the root serves texts made by writeTopLevel or typed by hand.
  return roi.read(node.isNone() ? fs.root() : node);
}

// Floats are compared exactly, so text that dropped digits of angle or scale would show. Comparing
// with a fresh DetectRoi() is how the tests check that settings are back at their initial values.
void expectSameSettings(const DetectRoi& a, const DetectRoi& b) {
  EXPECT_EQ(a.angle, b.angle);
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.interFlag, b.interFlag);
  EXPECT_EQ(a.borderMode, b.borderMode);
  EXPECT_EQ(a.reserveSize, b.reserveSize);
  EXPECT_EQ(a.fracBit, b.fracBit);
  EXPECT_EQ(a.maskOnly, b.maskOnly);
}

// The size check ends this helper early, because the loop indexes b by the size of a. Vertexes
// must match bit for bit in value; masks are compared pixel by pixel.
void expectSameShapes(const std::vector<DetectRoi::ShapePtr>& a, const std::vector<DetectRoi::ShapePtr>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int>(a[i]->type), static_cast<int>(b[i]->type));
    EXPECT_EQ(a[i]->getVertexes(), b[i]->getVertexes());
    if (a[i]->type == RoiShapeType::Mask) {
      const cv::Mat& ma = static_cast<const DetectRoi::RoiMask&>(*a[i]).mask;
      const cv::Mat& mb = static_cast<const DetectRoi::RoiMask&>(*b[i]).mask;
      // cv::norm needs equal sizes and would throw otherwise, so a size mismatch ends the helper
      // here.
      ASSERT_EQ(ma.size(), mb.size());
      EXPECT_EQ(cv::norm(ma, mb, cv::NORM_INF), 0);
    }
  }
}

// Same shapes and settings, and the same cut.
void expectSameRegion(DetectRoi& a, DetectRoi& b, const cv::Mat& img) {
  // The regions are taken by non-const reference because the queries below may bring their
  // geometry up to date. Stored fields are compared first, so a failure shows whether the data or
  // only the cut differs.
  expectSameSettings(a, b);
  expectSameShapes(a.addRois, b.addRois);
  expectSameShapes(a.subRois, b.subRois);
  EXPECT_EQ(a.getRoiRect(), b.getRoiRect());
  EXPECT_EQ(a.getRoiSize(), b.getRoiSize());
  const cv::Mat ma = a.getMask(img.size()), mb = b.getMask(img.size());
  ASSERT_EQ(ma.size(), mb.size());
  // Two empty masks already agree by size, and there are no pixels left to compare.
  if (!ma.empty()) {
    EXPECT_EQ(cv::norm(ma, mb, cv::NORM_INF), 0);
  }
  const cv::Mat ia = a.getRoiImage(img), ib = b.getRoiImage(img);
  ASSERT_EQ(ia.size(), ib.size());
  EXPECT_EQ(cv::norm(ia, ib, cv::NORM_INF), 0);
}

class StoredRegion : public ::testing::TestWithParam<const char*> {};

// The parameter is the storage format. Besides comparing the regions, the test writes the loaded
// one again and expects the same text, which would reveal a value that changed slightly on the way
// through.
TEST_P(StoredRegion, RoundTripsExactly) {
  const cv::Mat img = testImage();
  DetectRoi source = fullRegion();
  bool written = false;
  const std::string text = writeRegion(source, GetParam(), &written);
  EXPECT_TRUE(written);

  DetectRoi loaded;
  loaded.addRoi(rectPts(0, 0, 5, 5), RoiShapeType::Rectangle, nullptr);  // replaced by the read
  EXPECT_TRUE(readRegion(text, loaded)) << text;
  EXPECT_TRUE(loaded.dirty);
  // Guards against a hollow success: two regions without geometry would compare equal in every
  // cut.
  ASSERT_FALSE(source.getRoiRect().empty());
  expectSameRegion(source, loaded, img);
  EXPECT_EQ(writeRegion(loaded, GetParam()), text);

  // Mask-only and the remaining settings.
  DetectRoi maskOnly;
  maskOnly.addRoi(rectPts(10, 10, 50, 40), RoiShapeType::Rectangle, nullptr);
  maskOnly.maskOnly = true;
  maskOnly.setAngle(-7.25f);
  // A second trip for a region with maskOnly set, which fullRegion leaves off, and with a negative
  // angle.
  const std::string maskOnlyText = writeRegion(maskOnly, GetParam());
  DetectRoi back;
  EXPECT_TRUE(readRegion(maskOnlyText, back));
  expectSameRegion(maskOnly, back, img);
  EXPECT_EQ(writeRegion(back, GetParam()), maskOnlyText);
}

INSTANTIATE_TEST_SUITE_P(Formats, StoredRegion, ::testing::Values(".yml", ".xml", ".json"));

// Returns the key names as a set, so the order in which the keys were written does not matter.
std::set<std::string> rootKeys(const std::string& text) {
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  std::set<std::string> keys;
  for (const cv::FileNode& n : fs.root()) keys.insert(n.name());
  return keys;
}

// No enclosing map is opened, so the region's keys land at the root, where rootKeys can list them.
std::string writeTopLevel(const DetectRoi& roi) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  roi.write(fs);
  return fs.releaseAndGetString();
}

TEST(StoredRegionLayout, OnlyChangedSettingsAreWritten) {
  const std::string empty = writeTopLevel(DetectRoi());
  EXPECT_EQ(rootKeys(empty), (std::set<std::string>{"addRois", "subRois"}));
  {
    cv::FileStorage fs(empty, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_TRUE(fs["addRois"].isSeq());
    EXPECT_EQ(fs["addRois"].size(), 0u);
    EXPECT_EQ(fs["subRois"].size(), 0u);
  }
  // The target starts with shapes and changed settings, so the empty text passes only if reading
  // clears all of them.
  DetectRoi emptyBack = fullRegion();
  EXPECT_TRUE(readRegion(empty, emptyBack));
  EXPECT_TRUE(emptyBack.isEmpty());
  expectSameSettings(emptyBack, DetectRoi());

  DetectRoi turned;
  turned.setAngle(30.f);
  turned.addRoi({{50, 50}, {60, 50}}, RoiShapeType::Circle, nullptr);
  const std::string text = writeTopLevel(turned);
  EXPECT_EQ(rootKeys(text), (std::set<std::string>{"angle", "addRois", "subRois"}));
  DetectRoi back;
  // Neither setting is named in the text, which holds only angle and the lists, so both must
  // return to their initial values: scale from 2 to 1 and interFlag from INTER_NEAREST to
  // INTER_AREA.
  back.setScale(2.f);
  back.setInterFlag(cv::INTER_NEAREST);
  EXPECT_TRUE(readRegion(text, back));
  EXPECT_EQ(back.angle, 30.f);
  EXPECT_EQ(back.scale, 1.f);
  EXPECT_EQ(back.interFlag, cv::INTER_AREA);
  // Any non-zero integer is mask-only.
  DetectRoi flagged;
  EXPECT_TRUE(readRegion("%YAML:1.0\nmaskOnly: -3\n", flagged));
  EXPECT_TRUE(flagged.maskOnly);
}

TEST(StoredRegionLayout, HandWrittenEntries) {
  DetectRoi circle;
  // Vertexes are stored as a flat run of x, y pairs. [0, 0, 5, 0] is the centre (0, 0) and the rim
  // point (5, 0), hence radius 5.
  EXPECT_TRUE(readRegion("%YAML:1.0\naddRois:\n  - { type: 3, vertexes: [0, 0, 5, 0] }\nsubRois: []\n", circle));
  ASSERT_EQ(circle.addRois.size(), 1u);
  const auto& c = static_cast<const DetectRoi::RoiCircle&>(*circle.addRois[0]);
  EXPECT_EQ(static_cast<int>(c.type), RoiShapeType::Circle);
  EXPECT_EQ(c.center, cv::Point2f(0, 0));
  EXPECT_EQ(c.radius, 5.f);

  // An entry with too few vertexes for its type is skipped; the rest load.
  DetectRoi partial;
  // Six numbers make three points, too few for the rectangle of type 1 but enough for the polygon
  // of type 2. The subtracted circle has one point where it needs two. One polygon is left, and
  // the result is false.
  EXPECT_FALSE(readRegion("%YAML:1.0\naddRois:\n"
                          "  - { type: 1, vertexes: [0, 0, 10, 0, 10, 10] }\n"
                          "  - { type: 2, vertexes: [0, 0, 10, 0, 10, 10] }\n"
                          "subRois:\n  - { type: 3, vertexes: [5, 5] }\n",
                          partial));
  ASSERT_EQ(partial.addRois.size(), 1u);
  EXPECT_EQ(static_cast<int>(partial.addRois[0]->type), RoiShapeType::Polygon);
  EXPECT_TRUE(partial.subRois.empty());

  // A type outside 1..7, or none at all, is reported by the shape factory.
  ReportCapture reports;
  DetectRoi badType;
  EXPECT_FALSE(readRegion("%YAML:1.0\naddRois:\n  - { type: 9, vertexes: [0, 0, 5, 0] }\n"
                          "  - { vertexes: [0, 0, 5, 0] }\n  - { type: 3, vertexes: [0, 0, 5, 0] }\n",
                          badType));
  EXPECT_EQ(badType.addRois.size(), 1u);
  // One report for type 9 and one for the entry without a type; the circle after them still loads.
  EXPECT_EQ(reports.count(), 2u);
  EXPECT_TRUE(reports.contains("false && \"unexpected shape type\""));
}

// Refusal differs by direction: write leaves the closed storage closed, while read from an absent
// node still clears the target, so the old shapes and settings do not linger behind a false
// result.
TEST(StoredRegionLayout, ClosedStorageIsRefused) {
  cv::FileStorage closed;
  EXPECT_FALSE(fullRegion().write(closed));
  EXPECT_FALSE(closed.isOpened());
  DetectRoi roi = fullRegion();
  EXPECT_FALSE(roi.read(cv::FileNode()));
  EXPECT_TRUE(roi.isEmpty());
  expectSameSettings(roi, DetectRoi());
}

// ---------------------------------------------------------------------------
// Hostile stored regions: every case loads what is valid and answers false.

struct HostileCase {
  // Becomes part of the test name through the generator passed to INSTANTIATE_TEST_SUITE_P, so it
  // has to be unique and made of letters and digits.
  const char* name;
  // Either empty or ended by a newline, because the "addRois:" key is appended directly behind it.
  const char* settings;  // extra setting lines
  const char* addList;   // the "addRois" value, as block text after the key
  bool rectLoads;        // the valid added rectangle is loaded
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Begins with a newline because it follows "addRois:" on the same line, and the entry has to start
// as an indented block below the key.
const char* kRectEntry = "\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }";

// The bad part sits between valid ones: the angle comes before it and the subtracted circle after
// it. Both must still load, which shows that reading carries on past the damage.
std::string hostileText(const HostileCase& c) {
  std::string t = "%YAML:1.0\nangle: 10\n";
  t += c.settings;
  t += "addRois:";
  t += c.addList;
  t += "\nsubRois:\n  - { type: 3, vertexes: [30, 25, 34, 25] }\n";
  return t;
}

// The region the valid parts describe, built in code.
DetectRoi hostileExpected(const HostileCase& c) {
  // Only the angle differs from the initial settings, so a refused setting has to end up at its
  // initial value for the comparison to hold.
  DetectRoi roi;
  roi.setAngle(10.f);
  if (c.rectLoads) roi.addRoi(rectPts(10, 10, 60, 40), RoiShapeType::Rectangle, nullptr);
  roi.subRoi({{30, 25}, {34, 25}}, RoiShapeType::Circle, nullptr);
  return roi;
}

class HostileRegion : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRegion, RefusedCleanly) {
  const HostileCase& c = GetParam();
  const std::string text = hostileText(c);
  DetectRoi roi;
  // Starts as true, so a read that throws before assigning fails the check below as well.
  bool ok = true;
  EXPECT_NO_THROW(ok = readRegion(text, roi)) << text;
  EXPECT_FALSE(ok) << text;
  DetectRoi expected = hostileExpected(c);
  expectSameRegion(roi, expected, testImage());
}

// A type 7 entry with a 2 x 2 mask at the origin. It ends right after "mask: ", so that each
// HostileMask can supply the value.
const std::string kMaskEntryHead = "\n  - type: 7\n    vertexes: [0, 0, 0, 0, 2, 0, 2, 2, 0, 2]\n    mask: ";

// The first nine cases spoil one setting and keep the rectangle. The next three make the list
// itself unusable, so no added shape loads. The rest put one bad entry ahead of a good rectangle,
// which must survive. In maskOnlyReal the number is refused for not being an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRegion,
    ::testing::Values(
        HostileCase{"fracBitText", "fracBit: abc\n", kRectEntry, true},
        HostileCase{"scaleZero", "scale: 0\n", kRectEntry, true},
        HostileCase{"scaleNaN", "scale: .Nan\n", kRectEntry, true},
        HostileCase{"fracBitBeyond16", "fracBit: 17\n", kRectEntry, true},
        HostileCase{"borderTransparent", "borderMode: 5\n", kRectEntry, true},
        HostileCase{"interFlagNegative", "interFlag: -1\n", kRectEntry, true},
        HostileCase{"reserveHuge", "reserveSize: 2000000000\n", kRectEntry, true},
        HostileCase{"maskOnlyText", "maskOnly: abc\n", kRectEntry, true},
        HostileCase{"maskOnlyReal", "maskOnly: 1.5\n", kRectEntry, true},
        HostileCase{"listScalar", "", " 5", false},
        HostileCase{"listMap", "", " {a: 1}", false},
        HostileCase{"listOfScalar", "", " [5]", false},
        HostileCase{"maskMissing", "", "\n  - { type: 7, vertexes: [0, 0, 0, 0, 2, 0, 2, 2, 0, 2] }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true},
        HostileCase{"typeText", "", "\n  - { type: abc, vertexes: [0, 0, 5, 0] }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true},
        HostileCase{"vertexesText", "", "\n  - { type: 3, vertexes: abc }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true},
        HostileCase{"vertexesOdd", "", "\n  - { type: 3, vertexes: [0, 0, 5] }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true},
        HostileCase{"vertexesNested", "", "\n  - { type: 3, vertexes: [[0, 0], [5, 0]] }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true},
        HostileCase{"vertexesNaN", "", "\n  - { type: 3, vertexes: [.Nan, 0, 5, 0] }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true},
        HostileCase{"vertexesBeyondFloat", "", "\n  - { type: 3, vertexes: [1e300, 0, 5, 0] }\n  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }", true}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

// One bad value for the "mask" key. Where it continues on further lines they are indented by six
// spaces, so that they belong to the key from kMaskEntryHead.
struct HostileMask {
  const char* name;
  std::string mask;
};

class HostileMaskEntry : public ::testing::TestWithParam<HostileMask> {};

TEST_P(HostileMaskEntry, RefusedBeforeAllocation) {
  // HostileCase keeps only a pointer, so this string must live as long as c does. The good
  // rectangle comes first and the bad mask entry second, hence rectLoads is true.
  const std::string add = std::string(kRectEntry) + kMaskEntryHead + GetParam().mask;
  const HostileCase c{GetParam().name, "", add.c_str(), true};
  const std::string text = hostileText(c);
  DetectRoi roi;
  bool ok = true;
  EXPECT_NO_THROW(ok = readRegion(text, roi)) << text;
  EXPECT_FALSE(ok) << text;
  DetectRoi expected = hostileExpected(c);
  expectSameRegion(roi, expected, testImage());
}

// Mostly a 2 x 2 byte matrix with one property spoiled: shortData, for example, lists three values
// where four are due. The cases huge and wide announce enormous sizes, wide being 2^30 columns,
// but carry only a few values.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileMaskEntry,
    ::testing::Values(
        HostileMask{"missing", "\n      other: 1"},
        HostileMask{"scalar", "5"},
        HostileMask{"huge", "!!opencv-matrix\n      rows: 2000000000\n      cols: 2000000000\n      dt: u\n      data: [1, 2, 3, 4]"},
        HostileMask{"wide", "!!opencv-matrix\n      rows: 1\n      cols: 1073741824\n      dt: u\n      data: [1]"},
        HostileMask{"negative", "!!opencv-matrix\n      rows: -2\n      cols: 2\n      dt: u\n      data: [1, 2, 3, 4]"},
        HostileMask{"float", "!!opencv-matrix\n      rows: 2\n      cols: 2\n      dt: f\n      data: [1., 2., 3., 4.]"},
        HostileMask{"threeChannel", "!!opencv-matrix\n      rows: 1\n      cols: 1\n      dt: \"3u\"\n      data: [1, 2, 3]"},
        HostileMask{"shortData", "!!opencv-matrix\n      rows: 2\n      cols: 2\n      dt: u\n      data: [1, 2, 3]"},
        HostileMask{"textData", "!!opencv-matrix\n      rows: 2\n      cols: 2\n      dt: u\n      data: [1, abc, 3, 4]"},
        HostileMask{"rowsText", "!!opencv-matrix\n      rows: abc\n      cols: 2\n      dt: u\n      data: [1, 2, 3, 4]"}),
    [](const ::testing::TestParamInfo<HostileMask>& i) { return std::string(i.param.name); });

// A stored margin may not make the crop larger than warped cuts may be
// (2^28 pixels): an unturned crop is copied, zero-filled, wherever it leaves
// the image, so a 10 x 10 rectangle with margin 23000 made every cut allocate
// a 46011^2 image.
TEST(StoredMargin, CropBeyondCutLimitIsRefused) {
  struct Case {
    int reserve;
    bool accepted;
  };
  // The rectangle spans 11 pixels: the crop side is 11 + 2 * reserve, and
  // 16383^2 <= 2^28 < 16385^2.
  const Case cases[] = {{0, true}, {5, true}, {8186, true}, {8187, false}, {23000, false}, {1 << 30, false}};
  const cv::Mat img = testImage(100, 100);
  // The last case also leaves the range of int: 11 + 2 * 2^30 is 2^31 + 11, so a limit test done
  // in plain 32-bit arithmetic could not be relied on to refuse it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reserve);
    const std::string text = "%YAML:1.0\nreserveSize: " + std::to_string(c.reserve) +
                             "\naddRois:\n  - { type: 1, vertexes: [0, 0, 10, 0, 10, 10, 0, 10] }\n";
    DetectRoi roi;
    ReportCapture reports;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readRegion(text, roi), c.accepted);
    EXPECT_EQ(reports.count(), c.accepted ? 0u : 1u);
    ASSERT_EQ(roi.addRois.size(), 1u);
    // A refused margin becomes 0 while the rectangle stays, so the crop is then the bare 11 x 11
    // square at (0, 0). With margin 5 it is 21 x 21 at (-5, -5).
    EXPECT_EQ(roi.reserveSize, c.accepted ? c.reserve : 0);
    const int side = 11 + 2 * roi.reserveSize;
    EXPECT_EQ(roi.getRoiRect(), cv::Rect(-roi.reserveSize, -roi.reserveSize, side, side));
    // Margin 8186 is accepted but gives a side of 16383, so its cut is skipped to save memory and
    // time. Refused cases are cut, since their side is back to 11.
    if (side <= 100) {
      const cv::Mat cut = roi.getRoiImage(img);
      EXPECT_EQ(cut.size(), cv::Size(side, side));
    }
    // The time covers reading, geometry and any cut, so work that still grew with a refused margin
    // would be noticed.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  }
}

TEST(HostileRegionText, TruncatedTextLoadsWhatIsComplete) {
  // Cut after the type line of the second added entry: the storage still
  // parses, the entry has no vertexes, and the subtracted list is gone.
  const std::string text = "%YAML:1.0\nangle: 10\naddRois:\n"
                           "  - { type: 1, vertexes: [10, 10, 60, 10, 60, 40, 10, 40] }\n"
                           "  - type: 6\n";
  DetectRoi roi;
  bool ok = true;
  EXPECT_NO_THROW(ok = readRegion(text, roi));
  // The ellipse entry without vertexes makes the result false, although the angle and the
  // rectangle load.
  EXPECT_FALSE(ok);
  DetectRoi expected;
  expected.setAngle(10.f);
  expected.addRoi(rectPts(10, 10, 60, 40), RoiShapeType::Rectangle, nullptr);
  expectSameRegion(roi, expected, testImage());
}

// Byte flips and truncations of valid stored regions: whatever the storage
// still parses is read without an exception.
TEST(HostileRegionText, MutatedFilesNeverThrow) {
  const auto start = std::chrono::steady_clock::now();
  // A fixed seed repeats the same mutations on each run, so a failing text can be reproduced.
  cv::RNG rng(2024);
  int parsed = 0, accepted = 0, rounds = 0;
  ReportCapture quiet;  // unexpected shape types are reported
  for (const char* ext : {".yml", ".xml", ".json"}) {
    const std::string valid = writeRegion(fullRegion(), ext);
    for (int i = 0; i < 1000; ++i, ++rounds) {
      std::string text = valid;
      // Every fifth round cuts the text to a random length from 0 to one less than its size; the
      // others overwrite one to three bytes at random places, as the upper bound of uniform is
      // exclusive.
      if (i % 5 == 0) {
        text.resize(rng.uniform(0, static_cast<int>(text.size())));
      } else {
        for (int k = rng.uniform(1, 4); k > 0; --k)
          // No NUL byte: storage files are text, and OpenCV's parsers read
          // past a line cut short by one (callers refuse such files first).
          text[rng.uniform(0, static_cast<int>(text.size()))] = static_cast<char>(rng.uniform(1, 256));
      }
      cv::FileStorage fs;
      cv::FileNode node;
      // Errors raised while the text is being parsed belong to the storage and skip the round.
      // Only what follows, reading the region from a parsed tree, is under test.
      try {
        fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!fs.isOpened()) continue;
        // There is no fallback to the root here, so damage to the "region" key may hand read an
        // absent node, which it has to refuse without throwing.
        node = fs["region"];
      } catch (const cv::Exception&) {
        continue;  // the storage itself refuses the text
      }
      ++parsed;
      DetectRoi roi;
      bool ok = false;
      EXPECT_NO_THROW(ok = roi.read(node)) << text;
      if (ok) ++accepted;
      // Builds the geometry of whatever was loaded, so values that read let through must also
      // survive being used.
      roi.getRoiRect();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("rounds", rounds);
  RecordProperty("parsed", parsed);
  RecordProperty("accepted", accepted);
  std::cout << "mutation rounds " << rounds << ", parsed " << parsed << ", accepted " << accepted << ", "
            << seconds << " s\n";
  // If no text parsed, the loop would have tested nothing.
  EXPECT_GT(parsed, 0);
}

// ---------------------------------------------------------------------------
// Derived regions

DetectRoi maskRegion(cv::Point2f origin, const cv::Mat& mask) {
  DetectRoi roi;
  // Taking width and height from the mask makes one unit of the region equal one mask pixel, so
  // the tests can predict sizes and origins directly.
  const float w = static_cast<float>(mask.cols), h = static_cast<float>(mask.rows);
  roi.addRoi({origin, origin, origin + cv::Point2f(w, 0), origin + cv::Point2f(w, h), origin + cv::Point2f(0, h)},
             RoiShapeType::Mask, &mask);
  return roi;
}

TEST(DerivedRegion, TranslatedMovesEverything) {
  DetectRoi source = fullRegion();
  const DetectRoi moved = source.getTranslatedRoi({5, 5});
  expectSameSettings(moved, source);
  EXPECT_TRUE(moved.dirty);
  // A copy that is not const, because asking for the rectangle may update the region. The dirty
  // flag was checked on the original before this.
  DetectRoi m = moved;
  const cv::Rect r = source.getRoiRect();
  EXPECT_EQ(m.getRoiRect(), r + cv::Point(5, 5));
  ASSERT_EQ(moved.addRois.size(), source.addRois.size());
  ASSERT_EQ(moved.subRois.size(), source.subRois.size());
  for (size_t i = 0; i < source.addRois.size(); ++i) {
    Pts expected = source.addRois[i]->getVertexes();
    for (auto& p : expected) p += cv::Point2f(5, 5);
    const Pts got = moved.addRois[i]->getVertexes();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_LE(cv::norm(got[k] - expected[k]), 1e-4) << i << " " << k;
  }
  // The mask's pixels are shared, not copied.
  EXPECT_EQ(maskShape(moved, 6).mask.data, maskShape(source, 6).mask.data);

  const float inf = std::numeric_limits<float>::infinity();
  // An offset that is not finite gives an empty region with initial settings, not the source's
  // settings.
  for (const cv::Point2f bad : {cv::Point2f(inf, 0), cv::Point2f(0, std::nanf(""))}) {
    const DetectRoi none = source.getTranslatedRoi(bad);
    EXPECT_TRUE(none.isEmpty());
    expectSameSettings(none, DetectRoi());
  }
}

TEST(DerivedRegion, ScaledDoublesVertexesAndMask) {
  const DetectRoi source = fullRegion();
  const DetectRoi scaled = source.getScaledRoi(2.f, 2.f);
  expectSameSettings(scaled, source);
  ASSERT_EQ(scaled.addRois.size(), source.addRois.size());
  for (size_t i = 0; i < source.addRois.size(); ++i) {
    // Each vertex must be doubled about the image origin, not about the region's centre: (20, 15)
    // goes to (40, 30).
    const Pts a = source.addRois[i]->getVertexes(), b = scaled.addRois[i]->getVertexes();
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) EXPECT_LE(cv::norm(b[k] - 2.f * a[k]), 1e-3) << i << " " << k;
  }
  const cv::Mat& src = maskShape(source, 6).mask;
  cv::Mat ref;
  cv::resize(src, ref, cv::Size(), 2, 2, cv::INTER_NEAREST);
  const cv::Mat& got = maskShape(scaled, 6).mask;
  ASSERT_EQ(got.size(), cv::Size(src.cols * 2, src.rows * 2));
  EXPECT_EQ(cv::norm(got, ref, cv::NORM_INF), 0);
}

TEST(DerivedRegion, NegativeFactorMirrorsTheMask) {
  const cv::Mat mask = maskImage();
  const DetectRoi source = maskRegion({20, 30}, mask);
  // Multiplying x by -1 reverses the column order, which cv::flip with code 1 reproduces. The
  // origin must then be the new left edge, not the mapped old one.
  const DetectRoi mirrored = source.getScaledRoi(-1.f, 1.f);
  ASSERT_EQ(mirrored.addRois.size(), 1u);
  const auto& shape = maskShape(mirrored, 0);
  cv::Mat flipped;
  cv::flip(mask, flipped, 1);
  ASSERT_EQ(shape.mask.size(), mask.size());
  EXPECT_EQ(cv::norm(shape.mask, flipped, cv::NORM_INF), 0);
  // The mask covered x in [20, 52): mirrored it covers [-52, -20).
  EXPECT_EQ(shape.origin, cv::Point2f(-20.f - mask.cols, 30.f));

  const DetectRoi both = source.getScaledRoi(-0.5f, -2.f);
  const auto& s2 = maskShape(both, 0);
  cv::Mat ref;
  cv::resize(mask, ref, cv::Size(), 0.5, 2, cv::INTER_NEAREST);
  cv::flip(ref, ref, -1);
  ASSERT_EQ(s2.mask.size(), ref.size());
  EXPECT_EQ(cv::norm(s2.mask, ref, cv::NORM_INF), 0);
  // Factor -0.5 turns 32 columns into 16 and -2 turns 24 rows into 48. The old origin maps to
  // (-10, -60), now the far corner, so the new origin is (-26, -108).
  EXPECT_EQ(s2.origin, cv::Point2f(-10.f - ref.cols, -60.f - ref.rows));
}

TEST(DerivedRegion, UnusableFactorsGiveTheEmptyRegion) {
  const DetectRoi source = fullRegion();
  // The last pair is finite and not zero, but a 32 x 24 mask would grow to 32 million by 24
  // million pixels.
  for (const cv::Point2f f : {cv::Point2f(0, 1), cv::Point2f(1, 0), cv::Point2f(std::nanf(""), 1),
                              cv::Point2f(1, std::numeric_limits<float>::infinity()), cv::Point2f(1e6f, 1e6f)}) {
    DetectRoi none;
    EXPECT_NO_THROW(none = source.getScaledRoi(f.x, f.y)) << f;
    EXPECT_TRUE(none.isEmpty()) << f;
    expectSameSettings(none, DetectRoi());
  }
  // A factor that rounds a side to nothing keeps one pixel.
  const DetectRoi thin = maskRegion({0, 0}, maskImage(20, 20)).getScaledRoi(0.02f, 1.f);
  ASSERT_EQ(thin.addRois.size(), 1u);
  // The width 20 * 0.02 = 0.4 rounds to 0 and is raised to 1, while the height keeps its 20 rows.
  EXPECT_EQ(maskShape(thin, 0).mask.size(), cv::Size(1, 20));
}

TEST(DerivedRegion, ConvertedByAnyDepthOfSixValues) {
  const DetectRoi source = fullRegion();
  const cv::Mat affine64 = (cv::Mat_<double>(2, 3) << 0.9, -0.3, 12, 0.25, 1.1, -4);
  cv::Mat affine32;
  affine64.convertTo(affine32, CV_32F);
  // The 7s around the view catch a reader that ignores the row step: after the first three values
  // it would pick up padding instead of the second row.
  cv::Mat wide(4, 5, CV_64F, cv::Scalar(7));
  cv::Mat view = wide(cv::Rect(1, 1, 3, 2));  // not continuous
  // The view already has the right size and type, so convertTo writes into wide in place and the
  // view stays non-continuous.
  affine32.convertTo(view, CV_64F);
  const cv::Mat column = affine32.reshape(1, 6);
  const DetectRoi ref = source.getConvertedRoi(affine32);
  expectSameSettings(ref, source);
  ASSERT_EQ(ref.addRois.size(), source.addRois.size());
  for (const cv::Mat& m : {view, column}) {
    // Widening float to double is exact, so all these matrices hold the same six values and the
    // shapes must match without tolerance.
    const DetectRoi other = source.getConvertedRoi(m);
    expectSameShapes(ref.addRois, other.addRois);
    expectSameShapes(ref.subRois, other.subRois);
  }
  // CV_32F reads its own 24 bytes as the same six values as CV_64F.
  const DetectRoi from64 = source.getConvertedRoi(affine64);
  for (size_t i = 0; i < source.addRois.size(); ++i) {
    const Pts a = from64.addRois[i]->getVertexes(), b = ref.addRois[i]->getVertexes();
    for (size_t k = 0; k < a.size(); ++k) EXPECT_LE(cv::norm(a[k] - b[k]), 1e-3);
  }
  // Mapped points follow the affine.
  const Pts src0 = source.addRois[0]->getVertexes(), got0 = from64.addRois[0]->getVertexes();
  for (size_t k = 0; k < src0.size(); ++k) {
    const cv::Point2f p = src0[k];
    // For example, the corner (20, 15) goes to x = 18 - 4.5 + 12 = 25.5 and y = 5 + 16.5 - 4 =
    // 17.5.
    EXPECT_NEAR(got0[k].x, 0.9 * p.x - 0.3 * p.y + 12, 1e-4);
    EXPECT_NEAR(got0[k].y, 0.25 * p.x + 1.1 * p.y - 4, 1e-4);
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const cv::Mat nanMat = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, nan, 0);
  // These are nine values, none at all, a NaN among six, and six numbers spread over two channels,
  // which is not accepted as six single values.
  for (const cv::Mat& bad : {cv::Mat(cv::Mat::eye(3, 3, CV_64F)), cv::Mat(), nanMat, cv::Mat(cv::Mat::zeros(1, 3, CV_64FC2))}) {
    const DetectRoi none = source.getConvertedRoi(bad);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.interFlag, cv::INTER_AREA);
    EXPECT_EQ(none.scale, 1.f);
  }
  // A mask that would grow beyond the region's limits.
  const cv::Mat huge = (cv::Mat_<double>(2, 3) << 1e5, 0, 0, 0, 1e5, 0);
  // The 32 x 24 mask would become 3.2 million by 2.4 million pixels, so the whole result is empty,
  // not just the mask entry.
  EXPECT_TRUE(source.getConvertedRoi(huge).isEmpty());
}

TEST(DerivedRegion, TurnedMaskLiesWhereTheSourceMaps) {
  const cv::Mat mask = maskImage(40, 56);
  const cv::Point2f origin(20, 30);
  const DetectRoi source = maskRegion(origin, mask);
  const double a = 30 * CV_PI / 180;
  const cv::Matx22d A(std::cos(a), -std::sin(a), std::sin(a), std::cos(a));
  // A translation that puts the mapped origin on a whole pixel.
  const cv::Vec2d Ao = A * cv::Vec2d(origin.x, origin.y);
  // The rotated origin is about (2.32, 35.98). This shift moves it to (62, 46), so the expected
  // image and the placed mask share one pixel grid, and the whole turned mask fits on the 200 x
  // 200 canvas.
  const cv::Vec2d t(std::round(Ao[0]) - Ao[0] + 60, std::round(Ao[1]) - Ao[1] + 10);
  const cv::Mat affine = (cv::Mat_<double>(2, 3) << A(0, 0), A(0, 1), t[0], A(1, 0), A(1, 1), t[1]);
  const DetectRoi turned = source.getConvertedRoi(affine);
  ASSERT_EQ(turned.addRois.size(), 1u);
  const auto& shape = maskShape(turned, 0);

  const cv::Size canvasSize(200, 200);
  cv::Mat oracle;
  // Mask pixel p lies at origin + p in the image, so it maps to A * p + (A * origin + t). Folding
  // the origin into the translation lets warpAffine draw the expected result straight from the
  // mask.
  const cv::Mat full = (cv::Mat_<double>(2, 3) << A(0, 0), A(0, 1), Ao[0] + t[0], A(1, 0), A(1, 1), Ao[1] + t[1]);
  cv::warpAffine(mask, oracle, full, canvasSize, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat placed(canvasSize, CV_8UC1, cv::Scalar(0));
  const cv::Point o(cvRound(shape.origin.x), cvRound(shape.origin.y));
  // The mask is pasted at a rounded position below, which is only a fair comparison if its origin
  // is a whole number already.
  ASSERT_NEAR(shape.origin.x, o.x, 1e-3);
  ASSERT_NEAR(shape.origin.y, o.y, 1e-3);
  ASSERT_TRUE(cv::Rect(cv::Point(), canvasSize).contains(o));
  shape.mask.copyTo(placed(cv::Rect(o, shape.mask.size())));

  const double before = cv::countNonZero(mask), after = cv::countNonZero(shape.mask);
  // A rotation keeps area, so the pixel count may change only by edge rounding, allowed here up to
  // one percent.
  EXPECT_NEAR(after, before, 0.01 * before);
  EXPECT_EQ(cv::countNonZero(placed), after);  // nothing cut off
  // Each lies inside the other grown by one pixel.
  cv::Mat grownOracle, grownPlaced, outside;
  // A 3 x 3 square grows a shape by one pixel in every direction, diagonals included. That allows
  // for different rounding at the edges but not for a displaced or wrongly turned mask.
  const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  cv::dilate(oracle, grownOracle, k);
  cv::dilate(placed, grownPlaced, k);
  cv::bitwise_and(placed, ~grownOracle, outside);
  EXPECT_EQ(cv::countNonZero(outside), 0);
  cv::bitwise_and(oracle, ~grownPlaced, outside);
  EXPECT_EQ(cv::countNonZero(outside), 0);

  // A positive uniform scale gives the rounded scaled size at the mapped origin.
  const cv::Mat scale = (cv::Mat_<double>(2, 3) << 1.5, 0, 3, 0, 1.5, -2);
  const DetectRoi grown = source.getConvertedRoi(scale);
  const auto& g = maskShape(grown, 0);
  // The sides become 56 * 1.5 = 84 and 40 * 1.5 = 60, and the origin (20, 30) goes to (33, 43).
  EXPECT_EQ(g.mask.size(), cv::Size(cvRound(56 * 1.5), cvRound(40 * 1.5)));
  EXPECT_EQ(g.origin, cv::Point2f(20 * 1.5f + 3, 30 * 1.5f - 2));
}

// Named regions are kept in static storage that outlives the test, so the test removes its own
// name. Lookup returns the very object that was added, by C string or std::string, and a second
// delete finds nothing.
TEST(NamedRegions, StoreAddGetDelete) {
  auto r = std::make_shared<DetectRoi>(fullRegion());
  EXPECT_TRUE(DetectRoi::addInstance("stored-region-a", r));
  EXPECT_EQ(DetectRoi::getInstance("stored-region-a"), r);
  EXPECT_EQ(DetectRoi::getInstance(std::string("stored-region-a")), r);
  EXPECT_TRUE(DetectRoi::deleteInstance("stored-region-a"));
  EXPECT_FALSE(DetectRoi::deleteInstance(std::string("stored-region-a")));
}

}  // namespace
