// Host SDK definitions: value-type names, the declaration record, region and
// matrix values inside QVariant, and the matrix-to-QImage conversion.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QMetaType>
#include <QVariant>

#include <cmath>
#include <limits>

#include "gantrel.h"
#include "mrbase/zqbdefine.h"
#include "qtlogcapture.h"

namespace {

// Checks the host-side value types that the plugin exchanges, one by one and without running a
// task. The tests cover the table of type names and the parameter declaration record, then
// matrices and regions carried inside a QVariant. Regions go on into regionSearchRect, which turns
// the first shape into a centre and a size, and matrices into convMat2QImage, which has to return
// images that own their pixels. Bad input is expected to give empty or null values plus a log
// message, not an exception.
TEST(HostTypeNames, TableIsIndexedByTypeId) {
  const char* expected[] = {
      "INT",         "BOOLEAN",      "STRING",        "DOUBLE",      "IMAGE",        "POINT",
      "POINTF",      "RECT",         "RECTF",         "ROI",         "MAT",          "LIST_INT",
      "LIST_BOOLEAN", "LIST_STRING", "LIST_DOUBLE",   "USERLINE",    "LINEF",        "CIRCLE",
      "CIRCLEF",     "POLYGON",      "POLYGONF",      "TRANSFORM",   "WORD",         "VARIANT",
      "MAP_VARIANT", "LIST_POLYGON", "LIST_POLYGONF", "LIST_CIRCLE", "LIST_CIRCLEF", "LIST_POINT",
      "LIST_POINTF", "LIST_LINE",    "LIST_LINEF"};
  // Ties the list to the enumeration at compile time, so a type added without a name here does not
  // build, and the loop below stays within the array.
  static_assert(sizeof(expected) / sizeof(expected[0]) == ZQ_TYPE_COUNT, "33 names");
  for (int id = 0; id < ZQ_TYPE_COUNT; ++id)
    EXPECT_EQ(hostTypeNames[id], QString::fromLatin1(expected[id])) << "id " << id;
  // Also checks the enumerators themselves: ROI has to be 9 and MAT 10, the positions of these
  // names in the list.
  EXPECT_EQ(hostTypeNames[ZQ_TYPE_ROI], QStringLiteral("ROI"));
  EXPECT_EQ(hostTypeNames[ZQ_TYPE_MAT], QStringLiteral("MAT"));
}

TEST(AlgoParamDecl, ConstructorCopiesEveryFieldAndDefaultRecordHasFlag3Set) {
  QVariantMap attrs;
  attrs.insert(QStringLiteral("a"), 1);
  // The three options differ, so swapped arguments would show. The flags are the reverse of the
  // default record's, where only flag3 is set.
  const AlgoParamDecl d(QStringLiteral("valveDis"), ZQ_TYPE_DOUBLE, QVariant(7), QStringLiteral("d"),
                        4, 5, 6, true, false, false, attrs);
  EXPECT_EQ(d.key, QStringLiteral("valveDis"));
  EXPECT_EQ(d.typeId, ZQ_TYPE_DOUBLE);
  EXPECT_EQ(d.defaultValue, QVariant(7));
  EXPECT_EQ(d.description, QStringLiteral("d"));
  EXPECT_EQ(d.option1, 4);
  EXPECT_EQ(d.option2, 5);
  EXPECT_EQ(d.option3, 6);
  EXPECT_TRUE(d.flag1);
  EXPECT_FALSE(d.flag2);
  EXPECT_FALSE(d.flag3);
  EXPECT_EQ(d.attributes, attrs);

  const AlgoParamDecl empty;
  EXPECT_TRUE(empty.flag3);
  EXPECT_FALSE(empty.flag1);
  EXPECT_FALSE(empty.flag2);
}

TEST(SdkMetaTypes, RegisteredUnderTheirNamesAndCastLikeVariants) {
  EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<cv::Mat>()), "cv::Mat");
  EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<ZQ_DETECTOR_ROI_DATA>()), "ZQ_DETECTOR_ROI_DATA");

  // A matrix travels by reference count: the cast shares the pixels.
  cv::Mat m(3, 4, CV_32FC1, cv::Scalar(1.5f));
  const QVariant v = QVariant::fromValue(m);
  const cv::Mat back = qvariant_cast<cv::Mat>(v);
  // Equal data pointers show that no pixels were copied, so a change through one matrix is visible
  // in the other.
  EXPECT_EQ(back.data, m.data);
  EXPECT_EQ(back.type(), CV_32FC1);

  // Anything else casts to an empty value, never an error.
  EXPECT_TRUE(qvariant_cast<cv::Mat>(QVariant(5)).empty());
  EXPECT_TRUE(qvariant_cast<cv::Mat>(QVariant()).empty());
  EXPECT_TRUE(qvariant_cast<ZQ_DETECTOR_ROI_DATA>(QVariant(5)).shapeGroups.isEmpty());
  // A variant holding a different registered type counts as a mismatch too, not only a plain
  // number.
  EXPECT_TRUE(qvariant_cast<ZQ_DETECTOR_ROI_DATA>(QVariant::fromValue(m)).shapeGroups.isEmpty());
}

// The nesting is groups, then shapes, then values. An empty inner list gives a group without
// shapes or a shape without values, which the malformed cases rely on.
ZQ_DETECTOR_ROI_DATA regionOf(const QList<QList<QList<float>>>& groups) {
  ZQ_DETECTOR_ROI_DATA r;
  for (const auto& g : groups) {
    QList<DetectorRoiShape> shapes;
    for (const auto& values : g) {
      DetectorRoiShape s;
      s.kind = 1;
      s.values = values;
      shapes.append(s);
    }
    r.shapeGroups.append(shapes);
  }
  return r;
}

// Four values are read as centre x, centre y, width and height, and the sign of a size is dropped:
// -200 becomes 200. A region without groups is refused silently, as nothing was drawn; a first
// shape that is missing, too short or not finite is refused with a warning. A valid second group
// does not make up for an empty first one.
TEST(RegionSearchRect, ReadsOnlyTheFirstShapeOfTheFirstGroup) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ZQ_DETECTOR_ROI_DATA region;
    bool accepted;
    bool warns;
    cv::Point2f centre;
    cv::Size2f size;
  };
  const Case cases[] = {
      {"negative width", regionOf({{{400, 300, -200, 100}}}), true, false, {400, 300}, {200, 100}},
      {"further values, shapes and groups ignored",
       regionOf({{{10, 20, 30, -40, 99}, {1, 2, 3, 4}}, {{5, 6, 7, 8}}}), true, false, {10, 20},
       {30, 40}},
      {"no group: no region", regionOf({}), false, false, {}, {}},
      {"first group without shape", regionOf({{}, {{1, 2, 3, 4}}}), false, true, {}, {}},
      {"first shape with three values", regionOf({{{1, 2, 3}}}), false, true, {}, {}},
      {"first shape without values", regionOf({{{}}}), false, true, {}, {}},
      {"non-finite value", regionOf({{{nan, 2, 3, 4}}}), false, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtLogCapture log;
    // -1 is a value that no accepted case produces, so it shows whether a refused region wrote to
    // the outputs.
    cv::Point2f centre(-1, -1);
    cv::Size2f size(-1, -1);
    EXPECT_EQ(regionSearchRect(c.region, &centre, &size), c.accepted);
    EXPECT_EQ(log.contains(QStringLiteral("warning: region")), c.warns);
    if (c.accepted) {
      EXPECT_EQ(centre, c.centre);
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(centre, cv::Point2f(-1, -1));  // left untouched
      EXPECT_EQ(size, cv::Size2f(-1, -1));
    }
  }
  // Through a variant, as the host delivers it.
  const QVariant v = QVariant::fromValue(regionOf({{{400, 300, -200, 100}}}));
  cv::Size2f size;
  // The centre pointer may be null when only the size is wanted.
  ASSERT_TRUE(regionSearchRect(qvariant_cast<ZQ_DETECTOR_ROI_DATA>(v), nullptr, &size));
  EXPECT_EQ(size, cv::Size2f(200, 100));
}

TEST(ConvMat2QImage, Grey8UC1IsIndexedWithAGreyTableAndRespectsTheRowStep) {
  cv::Mat big(6, 9, CV_8UC1);
  for (int y = 0; y < big.rows; ++y)
    for (int x = 0; x < big.cols; ++x) big.at<uchar>(y, x) = static_cast<uchar>(y * 40 + x);
  // The view is 5 columns wide, but its rows are 9 bytes apart. A conversion that took the pixels
  // as one block would shift each row after the first.
  cv::Mat view = big(cv::Rect(2, 1, 5, 4));  // not continuous
  ASSERT_FALSE(view.isContinuous());
  const QImage img = EngineBase::convMat2QImage(view);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.format(), QImage::Format_Indexed8);
  EXPECT_EQ(img.width(), 5);
  EXPECT_EQ(img.height(), 4);
  ASSERT_EQ(img.colorTable().size(), 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(img.colorTable()[i], qRgb(i, i, i));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(img.pixelIndex(x, y), view.at<uchar>(y, x));
  // The image owns its pixels.
  view.setTo(0);
  // Pixel (4, 3) of the view is column 6, row 4 of big, so 166 has to survive the clearing of the
  // matrix.
  EXPECT_EQ(img.pixelIndex(4, 3), 4 * 40 + 6);
}

TEST(ConvMat2QImage, BgrBecomesRgbAndBlueStaysBlue) {
  cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
  bgr.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 0, 0);  // blue in OpenCV's order
  const QImage img = EngineBase::convMat2QImage(bgr);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.format(), QImage::Format_RGB888);
  EXPECT_EQ(img.pixel(0, 0), qRgb(0, 0, 255));
  // The last pixel of the second row also checks the row step: three BGR pixels take 9 bytes,
  // while QImage pads the lines it allocates to a multiple of four, here 12.
  EXPECT_EQ(img.pixel(2, 1), qRgb(30, 20, 10));
  bgr.setTo(0);
  EXPECT_EQ(img.pixel(0, 0), qRgb(0, 0, 255));  // independent of the matrix
}

TEST(ConvMat2QImage, Bgra8UC4IsAnIndependentCopyAndLogsItsType) {
  cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  QtLogCapture log;
  const QImage img = EngineBase::convMat2QImage(bgra);
  EXPECT_TRUE(log.contains(QStringLiteral("debug: CV_8UC4")));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.format(), QImage::Format_ARGB32);
  // On a little-endian machine ARGB32 lies in memory as blue, green, red, alpha, the order of the
  // matrix, so the channels need no swap.
  EXPECT_EQ(img.pixel(1, 1), qRgba(3, 2, 1, 255));
  // The differing address and the overwrite below both show that the image does not refer to the
  // matrix's buffer.
  EXPECT_NE(img.constBits(), bgra.data);
  bgra.setTo(cv::Scalar(9, 9, 9, 9));
  EXPECT_EQ(img.pixel(1, 1), qRgba(3, 2, 1, 255));
}

// The three unsupported types differ from the accepted ones in depth or channel count and log an
// error. An empty matrix also gives a null image but is no error, so nothing is logged.
TEST(ConvMat2QImage, UnsupportedTypesAndEmptyMatricesGiveNullImages) {
  struct Case {
    const char* name;
    cv::Mat mat;
    bool logsError;
  };
  const Case cases[] = {
      {"16UC1", cv::Mat(4, 4, CV_16UC1, cv::Scalar(7)), true},
      {"32FC1", cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5)), true},
      {"8UC2", cv::Mat(4, 4, CV_8UC2, cv::Scalar(1, 2)), true},
      {"empty", cv::Mat(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtLogCapture log;
    // The table is const, so the call gets a non-const header that shares the pixels.
    cv::Mat m = c.mat;
    const QImage img = EngineBase::convMat2QImage(m);
    EXPECT_TRUE(img.isNull());
    EXPECT_EQ(log.contains(QStringLiteral("ERROR: Mat could not be converted to QImage.")),
              c.logsError);
  }
}

}  // namespace
