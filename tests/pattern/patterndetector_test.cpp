// PatternDetector: defaults and the search pack, the untrained detector, the
// stored form (including refused templates) and the module registration.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "patterndetector_fixture.h"
#include "reportcapture.h"

namespace {

using pdtest::InstallableDetector;

// The hardware count defaults to 16 so that the expected thread count does not depend on the
// machine running the tests. defaultCode is the accuracy code the pack carries when accLevel does
// not choose one: the tests pass 0x23 for single and 0x12 for multiple detection.
PeakPatternParamPack packOf(const PatternDetector& det, int defaultCode, unsigned hardware = 16) {
  PeakPatternParamPack pack;
  det.makeParamPack(pack, defaultCode, hardware);
  return pack;
}

// A default detector leaves the accuracy to the caller, so the same detector yields 0x23 or 0x12
// as asked, and the coarse steps follow that code: for a template maximum of 8 they are 4 under
// the first and 6 under the second.
TEST(PatternDetectorPack, DefaultDetectorForSingleAndMultipleDetection) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate(8, 8));
  const PeakPatternParamPack p = packOf(det, 0x23);
  EXPECT_EQ(p.acThres, 70);
  EXPECT_EQ(p.coarseACThres, 0);
  EXPECT_EQ(p.angleMin, -15.f);
  EXPECT_EQ(p.angleMax, 15.f);
  EXPECT_EQ(p.scaleMin, 0.99f);
  EXPECT_EQ(p.scaleMax, 1.01f);
  EXPECT_EQ(p.overlapRatio, 0.5f);
  EXPECT_FALSE(p.ignorePolarity);
  EXPECT_TRUE(p.ignoreMissing);
  EXPECT_EQ(p.threadCount, 8);
  EXPECT_EQ(p.accuracyCode, 0x23);
  EXPECT_EQ(p.coarseStepX, 4);  // clamp(2, 8 / 2, 8)
  EXPECT_EQ(p.coarseStepY, 4);
  EXPECT_FALSE(p.bias);
  EXPECT_TRUE(p.useCache);
  EXPECT_FALSE(p.strictScore);
  EXPECT_EQ(p.grayValueWeight, 0.f);

  const PeakPatternParamPack m = packOf(det, 0x12);
  EXPECT_EQ(m.accuracyCode, 0x12);
  EXPECT_EQ(m.coarseStepX, 6);  // clamp(4, 8 - 2, 8)
  EXPECT_EQ(m.coarseStepY, 6);
}

TEST(PatternDetectorPack, AccuracyLevelsAndCoarseSteps) {
  struct Case {
    int accLevel, maxX, maxY, code, stepX, stepY;
  };
  // Levels 0 to 4 override the 0x23 passed in, -1 lets it through, and 5 gives code 0 rather than
  // the default. The steps never exceed the template's maxima, even where the lower bound of the
  // clamp does: level 2 with maxY 3 has a lower bound of 4 and a 3 - 2 = 1 to clamp, and ends at
  // 3.
  const Case cases[] = {
      {0, 8, 8, 0x11, 8, 8}, {1, 8, 8, 0x12, 6, 6}, {2, 8, 3, 0x22, 6, 3}, {3, 3, 8, 0x23, 2, 4},
      {4, 8, 8, 0x44, 2, 2}, {5, 8, 8, 0, 8, 8},    {-1, 1, 1, 0x23, 1, 1}, {4, 1, 5, 0x44, 1, 2},
  };
  for (const Case& c : cases) {
    InstallableDetector det;
    det.accLevel = c.accLevel;
    det.install(pdtest::makeTemplate(c.maxX, c.maxY));
    const PeakPatternParamPack p = packOf(det, 0x23);
    EXPECT_EQ(p.accuracyCode, c.code) << c.accLevel;
    EXPECT_EQ(p.coarseStepX, c.stepX) << c.accLevel;
    EXPECT_EQ(p.coarseStepY, c.stepY) << c.accLevel;
  }
}

// A step parameter of 0 means that the step is derived from the installed template; any other
// value set here goes into the pack as it is. The axes are independent: with X set to 12, Y still
// gets its derived 8 / 2 = 4.
TEST(PatternDetectorPack, StepParametersUntrainedStepsAndOverlap) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate(8, 8));
  det.coarseStepX = 12;  // carried unbounded; the search bounds it
  PeakPatternParamPack p = packOf(det, 0x23);
  EXPECT_EQ(p.coarseStepX, 12);
  EXPECT_EQ(p.coarseStepY, 4);

  // Without a template there are no maxima to derive from, so a step parameter of 0 stays 0 in the
  // pack, while an explicit 3 is still carried.
  det.clear();
  det.coarseStepX = 0;
  p = packOf(det, 0x23);
  EXPECT_EQ(p.coarseStepX, 0);
  EXPECT_EQ(p.coarseStepY, 0);
  det.coarseStepY = 3;
  EXPECT_EQ(packOf(det, 0x12).coarseStepY, 3);

  // The pack holds the complement of the percentage, 1 - overlap / 100: 0 gives 1, 100 gives 0 and
  // the default 50 gives 0.5. grayValueWeight is divided by 100 without being inverted.
  det.overlap = 0;
  EXPECT_EQ(packOf(det, 0x23).overlapRatio, 1.f);
  det.overlap = 100;
  EXPECT_EQ(packOf(det, 0x23).overlapRatio, 0.f);
  det.grayValueWeight = 50;
  EXPECT_EQ(packOf(det, 0x23).grayValueWeight, 0.5f);
}

TEST(PatternDetectorPack, ThreadCountFromHardwareOrParameter) {
  PatternDetector det;
  // The count is the hardware threads less one, held within 2 to 8: 4 gives 3, 9 gives 8, 16 is
  // cut to 8. The row for 0 matters because the runtime may report 0 for an unknown count, and an
  // unsigned 0 - 1 would wrap to a huge number and end at 8 instead of 2.
  const std::pair<unsigned, int> hw[] = {{0u, 2}, {1u, 2}, {2u, 2}, {3u, 2}, {4u, 3}, {9u, 8}, {16u, 8}};
  for (const auto& c : hw) EXPECT_EQ(packOf(det, 0x23, c.first).threadCount, c.second) << c.first;
  det.threadNum = 3;
  EXPECT_EQ(packOf(det, 0x23, 16).threadCount, 3);
  det.threadNum = -2;  // used unchanged
  EXPECT_EQ(packOf(det, 0x23, 16).threadCount, -2);
  // The form without the count asks the runtime.
  PeakPatternParamPack p;
  // A new detector is needed because det still carries threadNum -2, which would bypass the
  // hardware count. The result depends on the machine, so just the bounds can be checked.
  PatternDetector fresh;
  fresh.makeParamPack(p, 0x23);
  EXPECT_GE(p.threadCount, 2);
  EXPECT_LE(p.threadCount, 8);
}

// An angle of 5 with a scale of 5 turns bias on although the parameter is off; an angle of 6
// already does not. Level 4, code 0x44, is exempt from the forcing, but an explicit bias = true
// still holds there. No template is needed for the decision.
TEST(PatternDetectorPack, BiasIsForcedForNarrowRangesExceptAtTheFinestCode) {
  PatternDetector det;
  det.angle = 5;
  det.scale = 5;
  EXPECT_TRUE(packOf(det, 0x23).bias);
  det.accLevel = 4;
  EXPECT_FALSE(packOf(det, 0x23).bias);
  det.bias = true;
  EXPECT_TRUE(packOf(det, 0x23).bias);
  det.bias = false;
  // Back to the caller's 0x23, under which bias was forced at the start of the test, so the change
  // to false comes from the angle alone.
  det.accLevel = -1;
  det.angle = 6;
  EXPECT_FALSE(packOf(det, 0x23).bias);
}

// The angle range is kept within [0, 180] and the scale range within
// [0, 50]: the threshold tables cover no more, and a negative angle would
// give an empty or negative-sized angle grid.
TEST(PatternDetectorPack, AngleAndScaleRangesAreClamped) {
  struct Case {
    int angle, scale;
    float angleMax, scaleMin, scaleMax;
  };
  // Negative input is clamped to 0, not mirrored: -30 gives a range of 0, not 30. A scale of 80 is
  // cut to 50 percent and gives 0.5 to 1.5, and -3 becomes 0, which leaves the single scale 1.
  const Case cases[] = {
      {200, 1, 180.f, 0.99f, 1.01f}, {-30, 1, 0.f, 0.99f, 1.01f}, {-22, 1, 0.f, 0.99f, 1.01f},
      {15, 80, 15.f, 0.5f, 1.5f},    {15, -3, 15.f, 1.f, 1.f},    {180, 50, 180.f, 0.5f, 1.5f},
  };
  for (const Case& c : cases) {
    PatternDetector det;
    det.angle = c.angle;
    det.scale = c.scale;
    const PeakPatternParamPack p = packOf(det, 0x23);
    EXPECT_EQ(p.angleMax, c.angleMax) << c.angle;
    // The range is symmetric about 0. Where angleMax is 0 the expected minimum is -0.f, which
    // compares equal to 0.f.
    EXPECT_EQ(p.angleMin, -c.angleMax) << c.angle;
    EXPECT_LE(p.angleMin, p.angleMax);
    EXPECT_EQ(p.scaleMin, c.scaleMin) << c.scale;
    EXPECT_EQ(p.scaleMax, c.scaleMax) << c.scale;
  }
}

// Tests and benchmarks drive the matcher with the default search settings:
// they must give the very pack of a default detector.
TEST(PatternDetectorPack, DefaultSettingsGiveTheDefaultDetectorsPack) {
  InstallableDetector det;
  // Unequal maxima make swapped axes visible: 8 and 6 give steps of 4 and 3 under 0x23, and 6 and
  // 4 under 0x12.
  det.install(pdtest::makeTemplate(8, 6));
  for (const int code : {0x23, 0x12}) {
    const PeakPatternParamPack d = packOf(det, code, 16);
    const PeakPatternParamPack m =
        makePeakPatternParamPack(PeakPatternSearchSettings(), det.installed().get(), code, 16);
    // The packs are compared field by field, so a field added to PeakPatternParamPack goes
    // unchecked until it gets a line here.
    EXPECT_EQ(m.acThres, d.acThres);
    EXPECT_EQ(m.coarseACThres, d.coarseACThres);
    EXPECT_EQ(m.angleMin, d.angleMin);
    EXPECT_EQ(m.angleMax, d.angleMax);
    EXPECT_EQ(m.scaleMin, d.scaleMin);
    EXPECT_EQ(m.scaleMax, d.scaleMax);
    EXPECT_EQ(m.overlapRatio, d.overlapRatio);
    EXPECT_EQ(m.ignorePolarity, d.ignorePolarity);
    EXPECT_EQ(m.ignoreMissing, d.ignoreMissing);
    EXPECT_EQ(m.threadCount, d.threadCount);
    EXPECT_EQ(m.accuracyCode, d.accuracyCode);
    EXPECT_EQ(m.coarseStepX, d.coarseStepX);
    EXPECT_EQ(m.coarseStepY, d.coarseStepY);
    EXPECT_EQ(m.bias, d.bias);
    EXPECT_EQ(m.useCache, d.useCache);
    EXPECT_EQ(m.strictScore, d.strictScore);
    EXPECT_EQ(m.grayValueWeight, d.grayValueWeight);
  }
}

// Every operation must return its empty result without a template and without touching the
// caller's outputs. The outputs are filled with recognisable values first, so that a write of
// zeros would show as well.
TEST(PatternDetectorUntrained, OperationsGiveEmptyResults) {
  PatternDetector det;
  EXPECT_FALSE(det.isTrained());
  const cv::Mat img(60, 80, CV_8UC1, cv::Scalar(128));
  cv::Vec4f pose(1, 2, 3, 4);
  cv::Mat cand(1, 1, CV_32FC3, cv::Scalar(7, 8, 9));
  EXPECT_EQ(det.detect(img, &pose, &cand, nullptr), 0.f);
  EXPECT_EQ(pose, cv::Vec4f(1, 2, 3, 4));
  EXPECT_EQ(cand.at<cv::Vec3f>(0, 0), cv::Vec3f(7, 8, 9));
  std::vector<cv::Vec4f> poses{{1, 1, 1, 1}};
  std::vector<float> scores{5.f};
  // A count of 0 comes with the old entries still in both vectors, so callers must go by the
  // returned count and not by the sizes.
  EXPECT_EQ(det.detectMulti(img, &poses, &scores, nullptr, 0, 3, nullptr), 0);
  EXPECT_EQ(poses.size(), 1u);
  EXPECT_EQ(scores, std::vector<float>{5.f});
  EXPECT_FALSE(det.prune(img, {0}));
  EXPECT_TRUE(det.drawPose(pose, 50, 50, cv::Point2f(), false, cv::Scalar(0, 0, 255), zeroScalar).empty());
  EXPECT_TRUE(det.drawPoseFitted(pose, true, zeroScalar, zeroScalar).empty());
  EXPECT_TRUE(det.drawPoseOnImage(img, pose, true, 1.f, zeroScalar, zeroScalar).empty());
  EXPECT_TRUE(det.drawPoses({pose}, 50, 50, cv::Point2f(), false, zeroScalar, zeroScalar).empty());
  EXPECT_TRUE(det.drawPosesOnImage(img, {pose}, false, 0.f, zeroScalar, zeroScalar).empty());
  EXPECT_TRUE(det.getIndicatorLines(pose, 0.f).empty());
  EXPECT_TRUE(det.getPeakPoints(pose).empty());
  EXPECT_EQ(det.getTemplateCenter(), cv::Point2f(0, 0));
  // The reference point needs no template: it follows from the pose and the offsets. With position
  // (1, 2), angle 0 and scale 1, an xOffset of 10 gives (11, 2).
  det.xOffset = 10.f;
  EXPECT_EQ(det.getRefPoint(cv::Vec4f(1, 2, 0, 1)), cv::Point2f(11, 2));
}

TEST(PatternDetectorUntrained, FailedTrainingKeepsTheInstalledTemplate) {
  InstallableDetector det;
  // Keeping the shared pointer lets the final check compare identity: the detector must still hold
  // this very object, not an equal copy.
  const auto desc = pdtest::makeTemplate();
  det.install(desc);
  ReportCapture reports;
  EXPECT_FALSE(det.train(cv::Mat(4, 4, CV_8UC1, cv::Scalar(100)), nullptr));
  EXPECT_FALSE(det.train(cv::Mat(), nullptr));
  EXPECT_FALSE(det.train(cv::Mat(40, 40, CV_8UC2, cv::Scalar(100, 0)), nullptr));  // cannot be made grey
  EXPECT_TRUE(det.isTrained());
  EXPECT_EQ(det.installed(), desc);
}

// ---------------------------------------------------------------------------
// Stored form

const std::vector<std::string> kParameterKeys = {
    "acThres",   "coarseACThres", "angle",       "scale",       "overlap",           "ignorePolarity", "ignoreMissing",
    "xOffset",   "yOffset",       "threadNum",   "detailLevel", "accLevel",          "coarseStepX",    "coarseStepY",
    "enableDetectMutex", "bias",  "useCache",    "strictScore", "grayValueWeight"};

// Returns the names of the top-level entries in stored order. Comparing them with kParameterKeys
// therefore checks the order of writing as well as the set of keys; keys inside templateDesc are
// not listed.
std::vector<std::string> topKeys(const std::string& text) {
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  std::vector<std::string> keys;
  for (const cv::FileNode& n : fs.root()) keys.push_back(n.name());
  return keys;
}

// The values are kept away from known defaults, such as 61 against 70 and 0.35 against 0.5, so
// that a parameter skipped by write or read shows in the comparison. A new parameter belongs here,
// in kParameterKeys and in expectSameParameters.
void setOddParameters(PatternDetector& det) {
  det.acThres = 61;
  det.coarseACThres = 33;
  det.angle = 40;
  det.scale = 7;
  det.overlap = 20;
  det.ignorePolarity = true;
  det.ignoreMissing = false;
  // A third has no finite binary or decimal form, so it comes back equal only if enough digits are
  // written to restore the float exactly.
  det.xOffset = 1.0f / 3;
  det.yOffset = -2.7f;
  det.threadNum = -4;
  det.detailLevel = 0.35f;
  det.accLevel = 2;
  det.coarseStepX = 5;
  det.coarseStepY = 6;
  det.enableDetectMutex = false;
  det.bias = true;
  det.useCache = false;
  det.strictScore = true;
  det.grayValueWeight = 45;
}

// Floats are compared exactly, because storing must lose nothing. The template is not looked at,
// so a trained and an untrained detector can be compared.
void expectSameParameters(const PatternDetector& a, const PatternDetector& b) {
  EXPECT_EQ(a.acThres, b.acThres);
  EXPECT_EQ(a.coarseACThres, b.coarseACThres);
  EXPECT_EQ(a.angle, b.angle);
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.overlap, b.overlap);
  EXPECT_EQ(a.ignorePolarity, b.ignorePolarity);
  EXPECT_EQ(a.ignoreMissing, b.ignoreMissing);
  EXPECT_EQ(a.xOffset, b.xOffset);
  EXPECT_EQ(a.yOffset, b.yOffset);
  EXPECT_EQ(a.threadNum, b.threadNum);
  EXPECT_EQ(a.detailLevel, b.detailLevel);
  EXPECT_EQ(a.accLevel, b.accLevel);
  EXPECT_EQ(a.coarseStepX, b.coarseStepX);
  EXPECT_EQ(a.coarseStepY, b.coarseStepY);
  EXPECT_EQ(a.enableDetectMutex, b.enableDetectMutex);
  EXPECT_EQ(a.bias, b.bias);
  EXPECT_EQ(a.useCache, b.useCache);
  EXPECT_EQ(a.strictScore, b.strictScore);
  EXPECT_EQ(a.grayValueWeight, b.grayValueWeight);
}

TEST(PatternDetectorStore, UntrainedDetectorWritesExactlyTheParameters) {
  PatternDetector det;
  setOddParameters(det);
  const std::string text = pdtest::storeDetector(det);
  EXPECT_EQ(topKeys(text), kParameterKeys);
  EXPECT_NE(text.find("ignorePolarity: 1"), std::string::npos);  // booleans as integers
  EXPECT_NE(text.find("enableDetectMutex: 0"), std::string::npos);

  InstallableDetector back;
  back.install(pdtest::makeTemplate());  // replaced by "no template"
  // A missing templateDesc is a valid stored state, not an error: the load succeeds and the
  // template held before is dropped.
  EXPECT_TRUE(pdtest::loadDetector(back, text));
  expectSameParameters(det, back);
  EXPECT_FALSE(back.isTrained());
}

TEST(PatternDetectorStore, TrainedDetectorRoundTripsThroughYamlAndXml) {
  for (const char* ext : {".yml", ".xml"}) {
    InstallableDetector det;
    setOddParameters(det);
    const auto desc = pdtest::makeTemplate(5, 3);
    desc->indicatedCycle = 90.f;
    // The indication data is filled in by hand with fractions such as 0.25 and 0.125, which are
    // exact in binary, so the vectors can be compared with plain equality after the round trip.
    desc->setCompiAngleCount(8);
    desc->indicateAngles = {90.f, 180.f, 270.f};
    desc->indicateOffsets = {{0.5f, -0.25f}, {0.f, 1.f}, {-1.f, 0.f}};
    desc->indicateWeights = {0.5f, 0.25f, 0.125f, 0.f};
    desc->buildPeakQuads();
    desc->compilePeaksVec();
    det.install(desc);
    // With the MEMORY flag the name serves to choose the format by its extension; the output goes
    // to a string instead of a file.
    cv::FileStorage out(ext, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    ASSERT_TRUE(det.write(out));
    // Releasing closes the storage and finishes the document, so the text is complete only after
    // this call.
    const std::string text = out.releaseAndGetString();
    std::vector<std::string> keys = kParameterKeys;
    keys.push_back("templateDesc");
    EXPECT_EQ(topKeys(text), keys) << ext;

    InstallableDetector back;
    ASSERT_TRUE(pdtest::loadDetector(back, text)) << ext;
    expectSameParameters(det, back);
    const auto r = back.installed();
    // Stops the test here if either level of the template is missing, since the lines below
    // dereference both.
    ASSERT_TRUE(r && r->oriDescPtr) << ext;
    EXPECT_EQ(r->peaks, desc->peaks);
    EXPECT_EQ(r->weights, desc->weights);
    EXPECT_EQ(r->indicateAngles, desc->indicateAngles);
    EXPECT_EQ(r->indicateOffsets, desc->indicateOffsets);
    EXPECT_EQ(r->compiAngleCount, desc->compiAngleCount);
    EXPECT_EQ(r->maxCoarseStepX, 5);
    EXPECT_EQ(r->oriDescPtr->peaks, desc->oriDescPtr->peaks);
    EXPECT_EQ(back.getTemplateCenter(), cv::Point2f(10.f, 5.f));
  }
}

TEST(PatternDetectorStore, MissingKeysReadAsZero) {
  PatternDetector det;
  // One known key is enough for the map to count as a stored detector. The remaining parameters
  // become 0 and do not keep their defaults, so even the flags that are on by default end up off.
  ASSERT_TRUE(pdtest::loadDetector(det, "%YAML:1.0\n---\nangle: 0\n"));
  EXPECT_EQ(det.acThres, 0);
  EXPECT_EQ(det.detailLevel, 0.f);
  EXPECT_EQ(det.accLevel, 0);
  EXPECT_FALSE(det.enableDetectMutex);
  EXPECT_FALSE(det.ignoreMissing);
  EXPECT_FALSE(det.useCache);
  EXPECT_FALSE(det.isTrained());
  PeakPatternParamPack p;
  det.makeParamPack(p, 0x23, 4);
  // An accLevel read as 0 is a real level, so the pack gets 0x11 and not the caller's 0x23 that a
  // default detector would pass on.
  EXPECT_EQ(p.accuracyCode, 0x11);

  // Any nonzero number sets a flag. This second load replaces the whole set again, so acThres is 0
  // here too.
  ASSERT_TRUE(pdtest::loadDetector(det, "%YAML:1.0\n---\nbias: 2\nangle: 9\n"));
  EXPECT_TRUE(det.bias);
  EXPECT_EQ(det.angle, 9);
  EXPECT_EQ(det.acThres, 0);
}

// Nodes that hold no stored detector (another kind of file, a misspelled
// key, an empty map) and parameters that are not numbers of their kind are
// refused with a report naming the problem, and change nothing: before, each
// read as success, the missing parameters as 0, "forty" as INT_MAX and .nan
// as NaN, and the template was dropped.
TEST(PatternDetectorStore, NodesWithoutADetectorAndValuesOfTheWrongKindChangeNothing) {
  // The text of a trained detector with default parameters. The replacements below search for
  // those defaults as written, such as "angle: 15", and must be adapted when a default or the
  // number format changes.
  const std::string stored = [] {
    pdtest::InstallableDetector source;
    source.install(pdtest::makeTemplate());
    return pdtest::storeDetector(source);
  }();
  // Replaces the first match, which lies among the parameters because they are written ahead of
  // templateDesc. If nothing matches it returns an empty string, and the ASSERT in the loop then
  // stops the test instead of letting it run on unaltered text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = stored;
    const size_t at = t.find(from);
    return at == std::string::npos ? std::string() : t.replace(at, from.size(), to);
  };
  // The report is matched as a part of the message. For the range cases, 1.0e+39 exceeds the
  // largest float, about 3.4e+38, and 3.0e+09 exceeds the largest int, 2147483647.
  const struct Case {
    const char* name;
    std::string text;
    const char* report;
  } cases[] = {
      {"task file",
       "{ \"modelName\": \"HUB12##b\", \"image\": \"hub.png\", \"variables\": { \"station\": 1 },"
       " \"params\": { \"barNum\": 5 } }",
       "\"modelName\" is not a key"},
      {"matrix file",
       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<mat type_id=\"opencv-matrix\"><rows>1</rows><cols>1</cols>"
       "<dt>u</dt><data>7</data></mat>\n</opencv_storage>\n",
       "\"mat\" is not a key"},
      {"misspelled template key", replaced("templateDesc:", "templateDesk:"), "\"templateDesk\" is not a key"},
      {"empty map", "%YAML:1.0\n---\n{}\n", "holds no stored detector"},
      {"string for a whole number", replaced("angle: 15", "angle: \"forty\""), "\"angle\" is not a number"},
      {"word for a whole number", replaced("angle: 15", "angle: forty"), "\"angle\" is not a number"},
      {"NaN offset", replaced("xOffset: 0.", "xOffset: .nan"), "\"xOffset\" is not a finite number"},
      {"infinite detail level", replaced("detailLevel: 5.0000000000000000e-01", "detailLevel: -.inf"),
       "\"detailLevel\" is not a finite number"},
      {"offset beyond a float", replaced("yOffset: 0.", "yOffset: 1.0e+39"), "\"yOffset\" lies outside the range of a float"},
      {"real beyond an int", replaced("acThres: 70", "acThres: 3.0e+09"), "\"acThres\" lies outside the range of an int"},
      {"real beyond an int for a flag", replaced("bias: 0", "bias: -1.0e+10"), "\"bias\" lies outside the range of an int"},
      {"list for a whole number", replaced("overlap: 50", "overlap: [ 1, 2 ]"), "\"overlap\" is not a number"},
      {"map for a flag", replaced("useCache: 1", "useCache: { a: 1 }"), "\"useCache\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    // Gives det and before the same unusual values. The stored text holds acThres 70 against the
    // 55 set here, so a read that assigned the parameters ahead of the bad one before failing
    // would be noticed.
    auto prepare = [](PatternDetector& d) {
      d.acThres = 55;
      d.angle = 7;
      d.xOffset = 1.5f;
      d.detailLevel = 0.25f;
      d.bias = true;
    };
    pdtest::InstallableDetector det;
    const auto desc = pdtest::makeTemplate();
    det.install(desc);
    prepare(det);
    PatternDetector before;
    prepare(before);
    ReportCapture reports;
    EXPECT_FALSE(pdtest::loadDetector(det, c.text));
    EXPECT_TRUE(reports.contains(c.report)) << (reports.empty() ? "no report" : reports.conditions()[0]);
    // Pointer equality: the template must be left in place, not dropped or rebuilt.
    EXPECT_EQ(det.installed(), desc);
    expectSameParameters(det, before);
  }
  // Reals of whole-number parameters within the int range are rounded, as
  // OpenCV's operators read them.
  PatternDetector det;
  // 14.6 must become 15; cutting off the fraction would give 14.
  ASSERT_TRUE(pdtest::loadDetector(det, replaced("angle: 15", "angle: 14.6")));
  EXPECT_EQ(det.angle, 15);
  EXPECT_TRUE(det.isTrained());
}

// The stored form with the first number of its first "peaks" sequence
// removed.
std::string dropFirstPeakNumber(std::string text) {
  // Cuts from just behind the bracket through the first comma: "peaks: [1, 2, 3, 4]" becomes
  // "peaks: [ 2, 3, 4]". The sequence stays well-formed but has an odd length, so its numbers no
  // longer pair up.
  const std::string key = "peaks: [";
  const size_t at = text.find(key);
  if (at == std::string::npos) return text;
  const size_t comma = text.find(',', at);
  return text.erase(at + key.size(), comma + 1 - (at + key.size()));
}

// Stored templates that must be refused: the detector ends untrained, read
// reports failure, and a detection afterwards finds nothing without harm.
TEST(PatternDetectorStore, RefusedTemplatesLeaveTheDetectorUntrained) {
  // A case damages the template in one of two places: edit changes the descriptor before it is
  // written, text alters the written form, for damage that a descriptor in memory cannot express.
  // The unused one is none or same.
  struct Case {
    const char* name;
    std::function<void(PeakPatternDescriptor&)> edit;  // on the template before writing
    std::function<std::string(const std::string&)> text;  // on the written text
  };
  auto none = [](PeakPatternDescriptor&) {};
  auto same = [](const std::string& t) { return t; };
  const std::vector<Case> cases = {
      {"odd-length peaks", none,
       [](const std::string& t) { return dropFirstPeakNumber(t); }},
      {"short weights", [](PeakPatternDescriptor& d) { d.weights.pop_back(); }, same},
      {"compiAngleCount -1",
       [](PeakPatternDescriptor& d) {
         // Both counts get the same value, so they agree with each other and the refusal rests on
         // the value itself.
         d.compiAngleCount = -1;
         d.compiAngleBaseCount = -1;
       },
       same},
      {"compiAngleCount 100000",
       [](PeakPatternDescriptor& d) {
         d.compiAngleCount = 100000;
         d.compiAngleBaseCount = 100000;
       },
       same},
      {"maxCoarseStepX 0", [](PeakPatternDescriptor& d) { d.maxCoarseStepX = 0; }, same},
      {"sLevel 0", [](PeakPatternDescriptor& d) { d.sLevel = 0; }, same},
      {"no oriDesc", [](PeakPatternDescriptor& d) { d.oriDescPtr.reset(); }, same},
      {"empty threshold tables",
       [](PeakPatternDescriptor& d) {
         d.coarseAngleThres.clear();
         d.coarseScaleThres.clear();
       },
       same},
      {"tempImg declaring more pixels than it stores", none,
       [](const std::string& t) {
         std::string u = t;
         // The search starts at "tempImg" so that the row count of that matrix is changed and not
         // one written earlier. 2000000000 still fits an int: the number reads normally, and what
         // is wrong is that the stored data is far too short for it.
         const size_t at = u.find("rows: ", u.find("tempImg"));
         return u.replace(at, u.find('\n', at) - at, "rows: 2000000000");
       }},
      {"templateDesc not a map", none,
       [](const std::string& t) { return t.substr(0, t.find("templateDesc:")) + "templateDesc: 3\n"; }},
  };
  for (const Case& c : cases) {
    InstallableDetector source;
    // A new template for each case, because edit changes it in place.
    auto desc = pdtest::makeTemplate();
    c.edit(*desc);
    source.install(desc);
    const std::string text = c.text(pdtest::storeDetector(source));

    InstallableDetector det;
    // The detector starts out trained, so ending untrained shows that a refused template also
    // removes the old one. This differs from a bad parameter or unknown key, which leaves
    // parameters and template as they were.
    det.install(pdtest::makeTemplate());
    ReportCapture reports;
    EXPECT_FALSE(pdtest::loadDetector(det, text)) << c.name;
    EXPECT_FALSE(det.isTrained()) << c.name;
    EXPECT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(det.acThres, 70) << c.name;  // the parameters were read
    cv::Vec4f pose(1, 2, 3, 4);
    EXPECT_EQ(det.detect(cv::Mat(40, 40, CV_8UC1, cv::Scalar(9)), &pose, nullptr, nullptr), 0.f) << c.name;
    EXPECT_EQ(pose, cv::Vec4f(1, 2, 3, 4)) << c.name;
  }
}

TEST(PatternDetectorStore, NonMapNodeAndClosedStorageFail) {
  InstallableDetector det;
  det.install(pdtest::makeTemplate());
  det.acThres = 55;
  // A number, a sequence and an absent node, none of them a map. The acThres of 12 in the text
  // would show if read took anything from the storage around the node.
  cv::FileStorage fs("%YAML:1.0\n---\nacThres: 12\nlist: [1, 2]\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_FALSE(det.read(fs["acThres"]));
  EXPECT_FALSE(det.read(fs["list"]));
  EXPECT_FALSE(det.read(fs["missing"]));
  EXPECT_TRUE(det.isTrained());  // nothing changed
  EXPECT_EQ(det.acThres, 55);

  cv::FileStorage closed;
  EXPECT_FALSE(det.write(closed));
}

// ---------------------------------------------------------------------------
// Factory and module

TEST(PatternDetectorModule, NamedInstances) {
  // The first request for a name creates and stores a default instance; later requests return the
  // same one, whether the name is a literal or a std::string.
  const auto a = PatternDetector::getInstance("pd-named");
  ASSERT_TRUE(a);
  EXPECT_EQ(PatternDetector::getInstance(std::string("pd-named")), a);
  a->acThres = 12;
  EXPECT_TRUE(PatternDetector::deleteInstance("pd-named"));
  EXPECT_FALSE(PatternDetector::deleteInstance("pd-named"));
  EXPECT_FALSE(PatternDetector::deleteInstance("pd-never-stored"));
  const auto b = PatternDetector::getInstance("pd-named");
  // The pointer a keeps the deleted instance alive, so its address cannot be reused and the
  // inequality proves that b is a new object.
  EXPECT_NE(b, a);
  EXPECT_EQ(b->acThres, 70);

  const auto c = std::make_shared<PatternDetector>();
  // The name is still taken by b at this point: adding under an existing name succeeds and
  // replaces the stored instance.
  EXPECT_TRUE(PatternDetector::addInstance("pd-named", c));
  EXPECT_EQ(PatternDetector::getInstance("pd-named"), c);
  // Removes the name again, since stored instances outlive the test and would be found by later
  // users of the same name.
  EXPECT_TRUE(PatternDetector::deleteInstance(std::string("pd-named")));
}

TEST(PatternDetectorModule, RegisteredUnderItsRunTimeTypeName) {
  // This is the type name as GCC and Clang encode it for typeid, the length 15 followed by the
  // identifier. Renaming the class changes the module name, and with it what findModule must be
  // asked for.
  EXPECT_STREQ(moduleNameOf<PatternDetector>(), "15PatternDetector");
  IBrakkenModule* module = findModule(moduleNameOf<PatternDetector>());
  ASSERT_NE(module, nullptr);

  const auto viaRegistry = getModuleInstance(moduleNameOf<PatternDetector>(), "pd-module");
  ASSERT_TRUE(std::dynamic_pointer_cast<PatternDetector>(viaRegistry));
  // The registry and the class's own factory must share one store, so the same name leads to the
  // same object by either way.
  EXPECT_EQ(std::static_pointer_cast<IBrakkenModuleInstance>(PatternDetector::getInstance("pd-module")), viaRegistry);

  // An instance made this way has no name and is separate from the stored ones.
  const auto anonymous = module->newInstance();
  ASSERT_TRUE(std::dynamic_pointer_cast<PatternDetector>(anonymous));
  EXPECT_NE(anonymous, viaRegistry);

  // Another module type's instance is stored as an empty pointer.
  EXPECT_TRUE(module->addInstance("pd-module", std::make_shared<DetectRoi>()));
  // The name exists with an empty pointer, so getInstance returns that and does not create a new
  // detector. Callers must therefore check the result even though unknown names are created on
  // request.
  EXPECT_FALSE(PatternDetector::getInstance("pd-module"));
  // The entry counts as stored although its pointer is empty, so deleting it reports success and
  // frees the name.
  EXPECT_TRUE(module->deleteInstance("pd-module"));
}

}  // namespace
