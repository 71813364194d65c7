// The detector's records, its construction and the distance helper.
#include "mrcore.h"

#include <gtest/gtest.h>

#include "gantrel.h"
#include "quibtrig.h"

namespace {

TEST(DetectorRecords, StartValues) {
  const InputParam in;
  EXPECT_TRUE(in.modelName.isEmpty());
  EXPECT_TRUE(in.valveTemplate.empty());
  EXPECT_TRUE(in.barTemplate.empty());
  EXPECT_TRUE(in.centerRoi.empty());
  EXPECT_TRUE(in.background.empty());
  EXPECT_TRUE(in.reservedMat1.empty());
  EXPECT_TRUE(in.reservedMat2.empty());
  EXPECT_TRUE(in.cirlceArea.shapeGroups.isEmpty());
  EXPECT_TRUE(in.cirlceArea.regionMat.empty());
  for (int v : {in.valveOffset, in.startOffset, in.angleSteps, in.centerAlg, in.barScore,
                in.withinOffset, in.barNum, in.flagCircle, in.backgroundThresh, in.reservedInt,
                in.wheelType})
    EXPECT_EQ(v, 0);
  // The casts give the braced list a single element type, which the range-for needs to deduce it.
  for (double v : {double(in.valveWidth), double(in.valveDis), double(in.startDis), in.scoreTh,
                   in.cMatchScore})
    EXPECT_EQ(v, 0.0);
  EXPECT_EQ(in.centerPoint, cv::Point2f(0, 0));
  EXPECT_EQ(in.center, cv::Point2f(0, 0));

  const OutputParam out;
  // Lies beyond the 3600 steps of a full turn, so it cannot be confused with a measured angle; 0
  // would be a valid direction.
  EXPECT_EQ(out.rawAngle, 3610.0);
  EXPECT_EQ(out.score, 0.0);
  EXPECT_EQ(out.error, 0);
  EXPECT_FALSE(out.found);
  EXPECT_TRUE(out.resultTip.isEmpty());
  EXPECT_EQ(out.valvePoint, cv::Point2f(0, 0));
  EXPECT_EQ(out.centerNeedCali, 0);
  // Negative means the model judge has not run; the overlay then leaves out its line.
  EXPECT_EQ(out.judgeScore, -1.0);
}

// Copying the record copies cv::Mat headers, not pixels: the write of 99 through copy is read back
// through in. Code that wants to alter a template on its own must clone() it first.
TEST(DetectorRecords, CopiesShareTemplatePixels) {
  InputParam in;
  in.valveTemplate = cv::Mat(4, 4, CV_8UC1, cv::Scalar(10));
  in.modelName = QStringLiteral("HUB12##b");
  InputParam copy = in;
  EXPECT_EQ(copy.valveTemplate.data, in.valveTemplate.data);
  copy.valveTemplate.at<uchar>(1, 1) = 99;
  EXPECT_EQ(in.valveTemplate.at<uchar>(1, 1), 99);
  EXPECT_EQ(copy.modelName, in.modelName);
}

TEST(Gantrel, ConstructionRegistersTheStripTable) {
  // Not used again: constructing it is what has to make the table for 3600 steps available.
  Gantrel g;
  ASSERT_NE(quib_base::getCosTable(3600), nullptr);
  // Step 900 of 3600 is a quarter turn, 90 degrees, whose sine is 1.
  EXPECT_DOUBLE_EQ(quib_base::getSinValue(3600, 900), 1.0);
}

TEST(PointDistance, EuclideanInSinglePrecision) {
  struct Case {
    cv::Point2f a, b;
    float d;
  };
  // Covers both argument orders, coinciding points, a purely vertical offset (629 - 604 = 25) and
  // a fraction that integer arithmetic would lose.
  const Case cases[] = {
      {{0, 0}, {3, 4}, 5.f},
      {{3, 4}, {0, 0}, 5.f},
      {{-1, -1}, {-1, -1}, 0.f},
      {{812, 604}, {812, 629}, 25.f},
      {{0.5f, 0}, {0, 0}, 0.5f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(pointDistance(c.a, c.b), c.d);
}

}  // namespace
