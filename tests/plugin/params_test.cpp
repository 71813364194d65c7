// Parameter declaration: what the host receives from declareParams.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariant>

#include <vector>

#include "algeg.h"
#include "recordinghost.h"

namespace {

// Records declarations of both kinds in one sequence, to check their order.
class SequenceHost : public RecordingAlgorithm {
 public:
  // Both overrides only log and then return the base class's answer, so inputs(), outputs() and
  // getParamValue() behave as on a plain RecordingAlgorithm. The prefix lets one list hold both
  // kinds: an output declared before the last input shows up as a mismatch in sequence.
  bool addInputParam(const AlgoParamDecl& decl, bool enable) override {
    sequence.push_back(QStringLiteral("in:") + decl.key);
    enables.push_back(enable);
    return RecordingAlgorithm::addInputParam(decl, enable);
  }
  bool addOutputParam(const AlgoParamDecl& decl, bool enable) override {
    sequence.push_back(QStringLiteral("out:") + decl.key);
    enables.push_back(enable);
    return RecordingAlgorithm::addOutputParam(decl, enable);
  }
  std::vector<QString> sequence;
  // Runs parallel to sequence: entry i is the enable argument of the declaration logged at entry
  // i.
  std::vector<bool> enables;
};

// One expected declaration. typeId and defaultType are separate numberings and need not agree:
// scoreTh has typeId 3 with an int default, cMatchScore has the same typeId with a double.
struct Expected {
  const char* key;
  int typeId;
  int defaultType;  // QMetaType id of the default, QMetaType::UnknownType for none
  double defaultValue;
  const char* description;  // UTF-8
};

constexpr int kInt = QMetaType::Int;
constexpr int kDouble = QMetaType::Double;
// An invalid QVariant reports this type, so a kNone row expects no default at all, not a default
// of zero.
constexpr int kNone = QMetaType::UnknownType;

// Row order is part of the check, and keys must match letter for letter, "cirlceArea" included.
// Adding or removing a row also changes the literal counts 12, 28 and 56 in the tests below.
const Expected kInputs[] = {
    {"centerOffset", 0, kInt, 25, "圆心偏差距离，单位像素"},
    {"backgroundThresh", 0, kInt, 15, "背景差异性阈值"},
    {"scoreTh", 3, kInt, 90, "相似度评价阈值，在0~100之间"},
    {"wheelType", 0, kInt, 0, "轮毂类型，0摩伦，1汽轮"},
    {"flagCircle", 0, kInt, 0, "0：无气门芯标识，绑定气门芯标定"},
    {"centerAlg", 0, kInt, 0, "是否开启中心定位，0关闭，1开启"},
    {"center", 6, kNone, 0, "轮毂中心坐标，绑定气门芯标定"},
    {"centerRoi", 10, kNone, 0, "轮毂中心模板， 绑定圆定位"},
    {"cirlceArea", 9, kNone, 0, "轮毂区域框选"},
    {"cMatchScore", 3, kDouble, 0.2, "轮毂型号匹配分值"},
    {"barScore", 0, kInt, 0, "辐条得分值"},
    {"withinOffset", 0, kInt, 0, " "},
    {"barNum", 0, kInt, 0, " "},
    {"valveOffset", 0, kInt, 0, " "},
    {"startOffset", 0, kInt, 0, " "},
    {"valveWidth", 3, kInt, 0, " "},
    {"valveDis", 3, kInt, 0, " "},
    {"startDis", 3, kInt, 0, " "},
    {"valveTemplate", 10, kNone, 0, " "},
    {"barTemplate", 10, kNone, 0, " "},
    {"weightMat", 10, kNone, 0, " "},
    {"baseImage", 10, kNone, 0, " "},
    {"background", 10, kNone, 0, " "},
};

// Each output carries an int 0 default, whatever its typeId. The description of image is empty,
// not the single space used for undescribed inputs.
const Expected kOutputs[] = {
    {"image", 4, kInt, 0, ""},
    {"score", 3, kInt, 0, "相似度得分"},
    {"angle", 3, kInt, 0, "结果角度"},
    {"error", 0, kInt, 0, "错误类型"},
    {"resultTip", 2, kInt, 0, "结果提示"},
};

void checkDecl(const AlgoParamDecl& d, const Expected& e) {
  SCOPED_TRACE(e.key);
  EXPECT_EQ(d.key, QString::fromLatin1(e.key));
  EXPECT_EQ(d.typeId, e.typeId);
  EXPECT_EQ(d.defaultValue.userType(), e.defaultType);
  if (e.defaultType != kNone) {
    // Exact comparison on purpose of the check: 0.2 narrowed to float on the way would no longer
    // be equal.
    EXPECT_EQ(d.defaultValue.toDouble(), e.defaultValue);
  }
  EXPECT_EQ(d.description, QString::fromUtf8(e.description));
  EXPECT_EQ(d.description.toUtf8(), QByteArray(e.description));  // byte for byte
  // The options and flags are the same for each declaration, so they are fixed here instead of
  // being table columns.
  EXPECT_EQ(d.option1, -1);
  EXPECT_EQ(d.option2, -1);
  EXPECT_EQ(d.option3, -1);
  EXPECT_FALSE(d.flag1);
  EXPECT_FALSE(d.flag2);
  EXPECT_TRUE(d.flag3);
  EXPECT_TRUE(d.attributes.isEmpty());
}

TEST(DeclareParams, DeclaresTwentyThreeInputsThenFiveOutputsInOrder) {
  algEg algo;
  SequenceHost host;
  EXPECT_TRUE(algo.declareParams(nullptr, &host));

  std::vector<QString> expectedSequence;
  for (const Expected& e : kInputs) expectedSequence.push_back(QStringLiteral("in:") + e.key);
  for (const Expected& e : kOutputs) expectedSequence.push_back(QStringLiteral("out:") + e.key);
  EXPECT_EQ(host.sequence, expectedSequence);
  for (bool enable : host.enables) EXPECT_TRUE(enable);

  // Fatal checks, because the loops below index the host's lists by the table sizes and would run
  // past a shorter list.
  ASSERT_EQ(host.inputs().size(), std::size(kInputs));
  ASSERT_EQ(host.outputs().size(), std::size(kOutputs));
  for (size_t i = 0; i < std::size(kInputs); ++i) checkDecl(host.inputs()[i], kInputs[i]);
  for (size_t i = 0; i < std::size(kOutputs); ++i) checkDecl(host.outputs()[i], kOutputs[i]);
}

TEST(DeclareParams, DescriptionKindsAndDefaultsAsTheHostSeesThem) {
  algEg algo;
  RecordingAlgorithm host;
  algo.declareParams(nullptr, &host);
  int blank = 0;
  for (const AlgoParamDecl& d : host.inputs())
    if (d.description == QStringLiteral(" ")) ++blank;
  // The twelve inputs from withinOffset to background.
  EXPECT_EQ(blank, 12);
  const AlgoParamDecl& image = host.outputs().front();
  EXPECT_TRUE(image.description.isEmpty());

  // The declared defaults are what getParamValue answers until configured.
  EXPECT_EQ(host.getParamValue(QStringLiteral("scoreTh"), 3), QVariant(90));
  EXPECT_EQ(host.getParamValue(QStringLiteral("cMatchScore"), 3).userType(), kDouble);
  EXPECT_DOUBLE_EQ(host.getParamValue(QStringLiteral("cMatchScore"), 3).toDouble(), 0.2);
  EXPECT_FALSE(host.getParamValue(QStringLiteral("centerRoi"), 10).isValid());
  // Casting a variant without a value yields a default-constructed cv::Mat, so a template that was
  // never set reads as an empty image.
  EXPECT_TRUE(qvariant_cast<cv::Mat>(host.getParamValue(QStringLiteral("centerRoi"), 10)).empty());
  EXPECT_EQ(host.getParamValue(QStringLiteral("center"), 6).toPointF(), QPointF(0, 0));
}

TEST(DeclareParams, DeclaringAgainRepeatsTheSameTwentyEightAndANullHostIsIgnored) {
  algEg algo;
  SequenceHost host;
  algo.declareParams(nullptr, &host);
  // A copy, since the second call appends to the same vector.
  const std::vector<QString> first = host.sequence;
  int marker = 0;
  EXPECT_TRUE(algo.declareParams(&marker, &host));  // the first argument is not read
  // Two rounds of 23 + 5 declarations. Fatal, because begin() + 28 below needs that many entries.
  ASSERT_EQ(host.sequence.size(), 56u);
  EXPECT_EQ(std::vector<QString>(host.sequence.begin() + 28, host.sequence.end()), first);
  EXPECT_EQ(marker, 0);

  EXPECT_TRUE(algo.declareParams(nullptr, nullptr));
}

}  // namespace
