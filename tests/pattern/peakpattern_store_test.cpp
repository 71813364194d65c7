// The descriptor's constructors, partial copy, counts, quads and stored
// form: bit-exact round trips, the cycle and indication offsets across store
// and copy, and malformed stored forms refused without harm.
#include "peakpattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "reportcapture.h"

namespace {

template <typename T>
bool sameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every stored field, compared bit for bit.
void expectSameStored(const PeakPatternDescriptor& a, const PeakPatternDescriptor& b) {
  EXPECT_TRUE(sameMat(a.tempImg, b.tempImg));
  EXPECT_TRUE(sameMat(a.tempMask, b.tempMask));
  EXPECT_TRUE(sameBits(a.cen, b.cen));
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.h, b.h);
  EXPECT_TRUE(sameBits(a.peaks, b.peaks));
  EXPECT_TRUE(sameBits(a.weights, b.weights));
  EXPECT_TRUE(sameBits(a.wtotal, b.wtotal));
  EXPECT_TRUE(sameBits(a.sLevel, b.sLevel));
  EXPECT_EQ(a.gLevel, b.gLevel);
  EXPECT_TRUE(sameBits(a.coarseAngleThres, b.coarseAngleThres));
  EXPECT_TRUE(sameBits(a.coarseScaleThres, b.coarseScaleThres));
  EXPECT_EQ(a.coarseSkipMagKSize, b.coarseSkipMagKSize);
  EXPECT_TRUE(sameBits(a.coarseSkipMagBound.start, b.coarseSkipMagBound.start));
  EXPECT_TRUE(sameBits(a.coarseSkipMagBound.end, b.coarseSkipMagBound.end));
  EXPECT_TRUE(sameBits(a.coarseSkipNbMagLowerBound, b.coarseSkipNbMagLowerBound));
  EXPECT_TRUE(sameBits(a.coarseVisitNbThres, b.coarseVisitNbThres));
  EXPECT_EQ(a.noiseThreshold, b.noiseThreshold);
  EXPECT_TRUE(sameBits(a.fineThresFactor, b.fineThresFactor));
  EXPECT_TRUE(sameBits(a.coverageFactor, b.coverageFactor));
  EXPECT_EQ(a.compiAngleCount, b.compiAngleCount);
  EXPECT_EQ(a.compiAngleBaseCount, b.compiAngleBaseCount);
  EXPECT_TRUE(sameBits(a.compiAngleStep, b.compiAngleStep));
  EXPECT_EQ(a.compiScaleCount, b.compiScaleCount);
  EXPECT_TRUE(sameBits(a.compiAngleScoreFactor, b.compiAngleScoreFactor));
  EXPECT_TRUE(sameBits(a.compiScaleScoreFactor, b.compiScaleScoreFactor));
  EXPECT_EQ(a.maxCoarseStepX, b.maxCoarseStepX);
  EXPECT_EQ(a.maxCoarseStepY, b.maxCoarseStepY);
  EXPECT_TRUE(sameBits(a.indicateAngles, b.indicateAngles));
  EXPECT_TRUE(sameBits(a.indicateOffsets, b.indicateOffsets));
  EXPECT_TRUE(sameBits(a.indicateWeights, b.indicateWeights));
  EXPECT_EQ(a.indicateInOri, b.indicateInOri);
  EXPECT_TRUE(sameBits(a.indicatedCycle, b.indicatedCycle));
  EXPECT_TRUE(sameBits(a.coarseWeights, b.coarseWeights));
  EXPECT_TRUE(sameBits(a.fineAStep, b.fineAStep));
  EXPECT_TRUE(sameBits(a.fineSStep, b.fineSStep));
  EXPECT_EQ(a.pruneList, b.pruneList);
  EXPECT_TRUE(sameBits(a.drawInterval, b.drawInterval));
  EXPECT_TRUE(sameBits(a.detailLevel, b.detailLevel));
  EXPECT_TRUE(sameBits(a.maskRatio, b.maskRatio));
}

// A descriptor with every stored field set to values that do not print
// exactly in few digits; `nested` is the full-resolution one.
std::shared_ptr<PeakPatternDescriptor> makeTuned(int n, bool nested, unsigned seed) {
  auto d = std::make_shared<PeakPatternDescriptor>();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  // The full-resolution template is the search one at level 1 (6 times its
  // size); each centre within a pixel of its image's middle.
  d->w = nested ? 246 : 41;
  d->h = nested ? 198 : 33;
  d->tempImg = cv::Mat(d->h, d->w, CV_8UC1);
  cv::randu(d->tempImg, 0, 256);
  d->tempMask = cv::Mat(d->h, d->w, CV_8UC1, cv::Scalar(255));
  d->tempMask(cv::Rect(0, 0, 5, 7)).setTo(0);
  d->cen = cv::Point2f(d->w / 2.f + 0.1f / 3, d->h / 2.f - u(rng) / 2);
  for (int i = 0; i < n; ++i) {
    d->peaks.emplace_back(40 * u(rng), 32 * u(rng), 1000 * u(rng), 360 * u(rng));
    d->weights.push_back(i % 5 == 4 ? -0.3f * u(rng) : u(rng));
  }
  for (float w : d->weights) d->wtotal += w > 0 ? w : 0;
  d->wtotal += 1e-13;
  d->sLevel = nested ? 1.0 : 1.0 / 6;
  d->gLevel = nested ? 1 : 2;
  d->coarseSkipMagKSize = 7;
  d->coarseSkipMagBound = FloatRange(150.f + u(rng), 2000.f / 3);
  d->coarseSkipNbMagLowerBound = 1000.0 / 7;
  d->coarseVisitNbThres = 0.1 / 3;
  d->noiseThreshold = 211;
  d->fineThresFactor = 0.7 + 1e-12;
  d->coverageFactor = 0.5 + 0.6 / 7;
  d->compiAngleScoreFactor = 0.9f + u(rng) / 20;
  d->compiScaleScoreFactor = 1.f - u(rng) / 30;
  d->maxCoarseStepX = 5;
  d->maxCoarseStepY = 3;
  d->fineAStep = 1 + 2.0 / 3;  // within the tuned ranges [1, 5] and [0.01, 0.05]
  d->fineSStep = 0.01 + 0.01 / 3;
  d->drawInterval = 1.7 / 3;
  d->detailLevel = 0.55f / 3;
  d->maskRatio = 35.f / static_cast<float>(d->w * d->h);
  d->setCompiScaleCount(7);
  if (!nested) {
    // Coarse scores: at most one per peak.
    for (int j = 0; j < 37; ++j) d->coarseAngleThres.push_back(n - 1 - j / 3.0);
    for (int j = 0; j < 11; ++j) d->coarseScaleThres.push_back(n - 2 - j / 7.0);
    d->indicatedCycle = 90.f;
    d->setCompiAngleCount(8);  // three compiled angles, 45 degrees apart
    d->indicateAngles = {90.f, 180.f, 270.f};
    d->indicateOffsets = {{0.25f, -1.f / 3}, {2.f / 7, 0.f}, {-0.5f, 0.125f}};
    for (int i = 0; i < n; ++i) {
      d->indicateWeights.push_back(u(rng) / 3);
      d->coarseWeights.push_back(d->weights[static_cast<size_t>(i)] > 0 ? 1.f : -1.f);
    }
    d->indicateInOri = true;
    d->pruneList = {1, 4, n + 2};
  } else {
    d->setCompiAngleCount(12);
  }
  d->updatePeakRect();
  d->buildPeakQuads();
  d->compilePeaksVec();
  return d;
}

std::shared_ptr<PeakPatternDescriptor> makeTunedPair() {
  auto d = makeTuned(13, false, 1);
  d->oriDescPtr = makeTuned(22, true, 2);
  return d;
}

std::string store(const PeakPatternDescriptor& d, const char* ext) {
  cv::FileStorage fs(ext, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "templateDesc" << "{";
  d.write(fs);
  fs << "}";
  return fs.releaseAndGetString();
}

PeakPatternDescriptorPtr load(const std::string& text) {
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  return readPeakPatternDescriptor(fs["templateDesc"]);
}

std::vector<std::tuple<float, float, size_t>> gridOf(const PeakPatternDescriptor& d) {
  std::vector<std::tuple<float, float, size_t>> g;
  for (const CompiPeaksPtr& p : d.compiPeaksVec) g.emplace_back(p->angle, p->scale, p->quads.size());
  return g;
}

TEST(DescriptorBasics, DefaultsCountsAndQuads) {
  PeakPatternDescriptor d;
  EXPECT_EQ(d.compiAngleCount, 8);
  EXPECT_EQ(d.compiAngleStep, 45.f);
  EXPECT_EQ(d.compiAngleHalfStep, 22.5f);
  EXPECT_EQ(d.compiScaleStep, 0.25f);
  EXPECT_EQ(d.compiScaleHalfStep, 0.125f);
  EXPECT_EQ(d.gLevel, 3);
  EXPECT_EQ(d.sLevel, 0.0);
  // Never tuned, still written: initialised to 1.
  EXPECT_EQ(d.compiAngleScoreFactor, 1.f);
  EXPECT_EQ(d.compiScaleScoreFactor, 1.f);

  for (int i = 0; i < 10; ++i) {
    d.peaks.emplace_back(static_cast<float>(i), 2.f * i, 100.f, 10.f * i);
    d.weights.push_back(i == 3 ? 0.f : 1.f + i);
  }
  d.coarseWeights.assign(10, 1.f);
  d.buildPeakQuads();
  EXPECT_EQ(d.pcount, 10);
  EXPECT_EQ(d.quadCount, 2);
  ASSERT_EQ(d.peakQuads.size(), 2u);
  EXPECT_EQ(d.peakQuads[1].lane[0][3], 7.f);
  EXPECT_EQ(d.peakQuads[1].lane[1][3], 14.f);
  EXPECT_EQ(d.peakQuads[1].lane[2][3], 70.f);
  EXPECT_EQ(d.weightQuads[0].lane[0][3], 0.f);
  EXPECT_EQ(d.coarseWeightQuads.size(), 2u);
  EXPECT_TRUE(d.indicateWeightQuads.empty());
  EXPECT_TRUE(d.isScorable());

  d.updatePeakRect();  // peak 3 has weight 0 and is left out
  const cv::RotatedRect r = d.peakRect;
  EXPECT_NEAR(r.size.area(), 0.f, 1e-3);
  EXPECT_NEAR(r.center.x, 4.5f, 1e-4);
}

TEST(DescriptorBasics, PartialCopyKeepsCopyDefaultsAndIsNotScorable) {
  const auto src = makeTunedPair();
  PeakPatternDescriptor copy(*src);
  EXPECT_EQ(copy.maxCoarseStepX, 1);
  EXPECT_EQ(copy.maxCoarseStepY, 1);
  EXPECT_TRUE(copy.coarseScaleThres.empty());
  EXPECT_TRUE(copy.tempImg.empty());
  EXPECT_TRUE(copy.coarseWeights.empty());
  EXPECT_TRUE(copy.pruneList.empty());
  EXPECT_FALSE(copy.oriDescPtr);
  EXPECT_EQ(copy.sLevel, src->sLevel);
  EXPECT_EQ(copy.gLevel, src->gLevel);
  EXPECT_EQ(copy.peaks, src->peaks);
  EXPECT_EQ(copy.quadCount, src->quadCount);
  EXPECT_EQ(copy.pcount, 0);
  EXPECT_TRUE(copy.peakQuads.empty());
  EXPECT_FALSE(copy.isScorable());
  {
    // Scoring kernels check on entry: reported, never fatal.
    ReportCapture reports;
    EXPECT_FALSE(MR_CHECK_SCORABLE(copy));
    EXPECT_TRUE(reports.contains("isScorable"));
  }
  copy.buildPeakQuads();
  {
    ReportCapture reports;
    EXPECT_TRUE(MR_CHECK_SCORABLE(copy));
    EXPECT_TRUE(reports.empty());
  }

  PeakPatternDescriptor fresh;
  PeakPatternDescriptor ofDefault(fresh);
  EXPECT_EQ(ofDefault.sLevel, 0.0);  // copied from the source
  EXPECT_EQ(ofDefault.coverageFactor, 1.0);
  EXPECT_EQ(ofDefault.maxCoarseStepX, 1);
}

TEST(DescriptorBasics, CycleAndOffsetsSurviveCopy) {
  const auto src = makeTunedPair();
  ASSERT_EQ(src->compiAngleCount, 3);
  ASSERT_EQ(src->compiAngleStep, 45.f);
  PeakPatternDescriptor copy(*src);  // its own cycle starts at -1
  EXPECT_EQ(copy.compiAngleCount, 3);
  EXPECT_EQ(copy.compiAngleBaseCount, 8);
  EXPECT_EQ(copy.compiAngleStep, 45.f);
  EXPECT_EQ(copy.compiAngleHalfStep, 22.5f);
  EXPECT_TRUE(sameBits(copy.indicateOffsets, src->indicateOffsets));
  copy.buildPeakQuads();
  copy.compilePeaksVec();
  EXPECT_EQ(gridOf(copy), gridOf(*src));

  // Copying twice over (as repeated restores do) changes nothing.
  PeakPatternDescriptor again(copy);
  again.copyFrom(copy);
  EXPECT_EQ(again.compiAngleCount, 3);
  EXPECT_EQ(again.compiAngleStep, 45.f);
  EXPECT_EQ(again.indicateOffsets.size(), again.indicateAngles.size());
  // Re-deriving from the base (as re-tuning does) keeps the grid too.
  again.setCompiAngleCount(again.compiAngleBaseCount);
  EXPECT_EQ(again.compiAngleCount, 3);
  EXPECT_EQ(again.compiAngleStep, 45.f);
}

TEST(DescriptorStore, RoundTripsBitExactInYamlAndXml) {
  const auto src = makeTunedPair();
  for (const char* ext : {".yml", ".xml"}) {
    SCOPED_TRACE(ext);
    ReportCapture reports;
    const PeakPatternDescriptorPtr back = load(store(*src, ext));
    ASSERT_TRUE(back) << (reports.empty() ? "" : reports.conditions()[0]);
    expectSameStored(*src, *back);
    ASSERT_TRUE(back->oriDescPtr);
    expectSameStored(*src->oriDescPtr, *back->oriDescPtr);
    EXPECT_FALSE(back->oriDescPtr->oriDescPtr);
    // Derived state is rebuilt: quads, rectangle, both grids.
    EXPECT_TRUE(back->isScorable());
    EXPECT_TRUE(back->oriDescPtr->isScorable());
    EXPECT_EQ(back->compiAngleHalfStep, 22.5f);
    EXPECT_EQ(gridOf(*back), gridOf(*src));
    EXPECT_EQ(gridOf(*back->oriDescPtr), gridOf(*src->oriDescPtr));
    EXPECT_EQ(back->compiPeaksVec.size(), 21u);
    EXPECT_EQ(back->peakRect.center, src->peakRect.center);
    EXPECT_TRUE(reports.empty());
  }
}

TEST(DescriptorStore, OptionalKeysAndTypes) {
  auto d = makeTuned(6, true, 3);  // nothing indicated, no thresholds, no coarse weights
  d->tempMask.release();
  const std::string text = store(*d, ".yml");
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const cv::FileNode n = fs["templateDesc"];
  for (const char* key : {"tempMask", "coarseAngleThres", "coarseScaleThres", "indicateAngles", "indicateWeights",
                          "coarseWeights", "pruneList", "indicateOffsets", "oriDesc"})
    EXPECT_TRUE(n[key].empty()) << key;
  for (const char* key : {"tempImg", "cen", "w", "peaks", "weights", "gLevel", "compiAngleScoreFactor",
                          "compiScaleScoreFactor", "indicatedCycle", "maskRatio", "compiAngleBaseCount"})
    EXPECT_FALSE(n[key].empty()) << key;
  EXPECT_TRUE(n["indicateInOri"].isInt());
  EXPECT_EQ(static_cast<int>(n["indicateInOri"]), 0);

  // The nested form carries its own map and no further "oriDesc".
  const std::string pair = store(*makeTunedPair(), ".yml");
  cv::FileStorage fp(pair, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_TRUE(fp["templateDesc"]["oriDesc"].isMap());
  EXPECT_TRUE(fp["templateDesc"]["oriDesc"]["oriDesc"].empty());
  EXPECT_EQ(static_cast<int>(fp["templateDesc"]["indicateInOri"]), 1);
}

// Replaces the value of `key` (a scalar or a flow sequence) in OpenCV's YAML
// text, or removes the key's line when `value` is null.
std::string editKey(std::string text, const std::string& key, const char* value, size_t from = 0) {
  size_t pos = from;
  for (;;) {
    pos = text.find(key + ":", pos);
    if (pos == std::string::npos) {
      ADD_FAILURE() << "no key " << key;
      return text;
    }
    size_t ls = pos;
    while (ls > 0 && text[ls - 1] == ' ') --ls;
    if (ls == 0 || text[ls - 1] == '\n') break;
    pos += key.size();
  }
  size_t vs = pos + key.size() + 1;
  while (text[vs] == ' ') ++vs;
  size_t ve = text[vs] == '[' ? text.find(']', vs) + 1 : text.find('\n', vs);
  if (!value) {
    size_t ls = pos;
    while (ls > 0 && text[ls - 1] == ' ') --ls;
    return text.erase(ls, ve + 1 - ls);
  }
  return text.replace(vs, ve - vs, value);
}

TEST(DescriptorStore, FormsWithoutOffsetsOrBaseCount) {
  const auto src = makeTunedPair();
  std::string text = store(*src, ".yml");
  text = editKey(text, "indicateOffsets", nullptr);
  text = editKey(text, "compiAngleBaseCount", nullptr);
  ReportCapture reports;
  const PeakPatternDescriptorPtr back = load(text);
  ASSERT_TRUE(back) << (reports.empty() ? "" : reports.conditions()[0]);
  // The stored count is kept (the cycle is not applied twice) and the step
  // recovered from the cycle; each indicated angle gets a zero offset.
  EXPECT_EQ(back->compiAngleCount, 3);
  EXPECT_EQ(back->compiAngleStep, 45.f);
  EXPECT_EQ(back->compiAngleBaseCount, 8);
  EXPECT_EQ(gridOf(*back), gridOf(*src));
  EXPECT_EQ(back->indicateOffsets, std::vector<cv::Point2f>(3, cv::Point2f(0, 0)));

  // A missing key reads as 0, not as the constructor default.
  const PeakPatternDescriptorPtr noG = load(editKey(store(*src, ".yml"), "gLevel", nullptr));
  ASSERT_TRUE(noG);
  EXPECT_EQ(noG->gLevel, 0);
}

struct Malformed {
  const char* name;
  const char* key;
  const char* value;  // null: remove the key
  const char* report;
};

TEST(DescriptorStore, MalformedFormsAreRefused) {
  const Malformed cases[] = {
      {"string count", "compiAngleCount", "abc", "compiAngleCount"},
      {"string base count", "compiAngleBaseCount", "\"8\"", "compiAngleBaseCount"},
      {"string width", "w", "wide", "\"w\""},
      {"string in peaks", "peaks", "[ 1., 2., 3., x ]", "peaks"},
      {"six-number peaks", "peaks", "[ 1., 2., 3., 4., 5., 6. ]", "peaks"},
      {"empty peaks", "peaks", "[]", "\"peaks\""},
      {"short weights", "weights", "[ 1., 2. ]", "\"weights\""},
      {"no positive weight", "weights", "[ 0., 0., 0., 0., 0., 0., 0., 0., 0., 0., 0., 0., -1. ]", "some weight"},
      {"short coarse weights", "coarseWeights", "[ 1., 1. ]", "coarseWeights"},
      {"short indicate weights", "indicateWeights", "[ 1. ]", "indicateWeights"},
      {"indicated angles without weights", "indicateWeights", nullptr, "without \"indicateWeights\""},
      {"offsets of another count", "indicateOffsets", "[ 1., 2. ]", "indicateOffsets"},
      {"short angle thresholds", "coarseAngleThres", "[ 1., 2., 3. ]", "coarseAngleThres"},
      {"no scale thresholds", "coarseScaleThres", nullptr, "coarseScaleThres"},
      {"zero scale count", "compiScaleCount", "0", "\"compiScaleCount\""},
      {"zero base count", "compiAngleBaseCount", "0", "\"compiAngleBaseCount\""},
      {"1267 sets", "compiAngleBaseCount", "720", "\"compiAngleBaseCount\""},
      {"303 sets", "compiScaleCount", "101", "\"compiScaleCount\""},
      {"sLevel 0", "sLevel", "0.", "sLevel"},
      {"sLevel above 1", "sLevel", "1.5", "sLevel"},
      {"width 1", "w", "1", "\"w\""},
      {"maxCoarseStepX 0", "maxCoarseStepX", "0", "maxCoarseStepX"},
      {"fineSStep 0", "fineSStep", "0.", "fineSStep"},
      {"unsorted prune list", "pruneList", "[ 4, 1 ]", "pruneList"},
      {"prune index beyond the peaks", "pruneList", "[ 1, 400 ]", "pruneList"},
      {"NaN peak", "peaks", "[ 1., 2., .nan, 4. ]", "\"peaks\" and \"weights\""},
      {"infinite centre", "cen", "[ .inf, 2. ]", "\"cen\""},
      {"far centre", "cen", "[ 2.5e15, 2. ]", "\"cen\""},
      {"NaN factor", "compiAngleScoreFactor", ".nan", "\"compiAngleScoreFactor\""},
      {"cen of three numbers", "cen", "[ 1., 2., 3. ]", "cen"},
      {"matrix in a number", "wtotal", "{ a: 1 }", "wtotal"},
  };
  const auto src = makeTunedPair();
  const std::string good = store(*src, ".yml");
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    const PeakPatternDescriptorPtr back = load(editKey(good, c.key, c.value));
    EXPECT_FALSE(back);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.contains("refused")) << reports.conditions()[0];
    EXPECT_TRUE(reports.contains(c.report)) << reports.conditions()[0];
  }

  // A NaN peak keeps the count right: refused for not being finite.
  {
    std::string nanPeak = good;
    const size_t p = nanPeak.find("peaks:");
    const size_t first = nanPeak.find_first_of("0123456789", p);
    size_t end = nanPeak.find_first_of(",", first);
    nanPeak.replace(first, end - first, ".nan");
    ReportCapture reports;
    EXPECT_FALSE(load(nanPeak));
    EXPECT_TRUE(reports.contains("\"peaks\""));
  }
  // A finite peak far outside any image: its compiled position would not
  // fit an int.
  {
    std::string farPeak = good;
    const size_t p = farPeak.find("peaks:");
    const size_t first = farPeak.find_first_of("0123456789", p);
    size_t end = farPeak.find_first_of(",", first);
    farPeak.replace(first, end - first, "2.5e15");
    ReportCapture reports;
    EXPECT_FALSE(load(farPeak));
    EXPECT_TRUE(reports.contains("\"peaks\""));
  }
  // A mask of another size than the image.
  {
    auto d = makeTunedPair();
    d->tempMask = cv::Mat(5, 5, CV_8UC1, cv::Scalar(255));
    ReportCapture reports;
    EXPECT_FALSE(load(store(*d, ".yml")));
    EXPECT_TRUE(reports.contains("tempMask"));
  }
  // A bad full-resolution descriptor refuses the whole form.
  {
    auto d = makeTunedPair();
    d->oriDescPtr->maxCoarseStepY = 0;
    ReportCapture reports;
    EXPECT_FALSE(load(store(*d, ".yml")));
    EXPECT_TRUE(reports.contains("oriDesc"));
  }
  // Not a map at all.
  {
    ReportCapture reports;
    cv::FileStorage fs("%YAML:1.0\n---\ntemplateDesc: 5\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_FALSE(readPeakPatternDescriptor(fs["templateDesc"]));
    EXPECT_FALSE(readPeakPatternDescriptor(fs["missing"]));
    EXPECT_TRUE(reports.contains("not a map"));
  }
}

TEST(DescriptorStore, MemberReadInstallsOnlyValidForms) {
  const auto src = makeTunedPair();
  const std::string good = store(*src, ".yml");
  PeakPatternDescriptor d;
  const auto keep = std::make_shared<PeakPatternDescriptor>();
  d.oriDescPtr = keep;
  {
    ReportCapture reports;
    cv::FileStorage fs(editKey(good, "sLevel", "0."), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_FALSE(d.read(fs["templateDesc"]));
    EXPECT_TRUE(d.peaks.empty());
    EXPECT_EQ(d.gLevel, 3);
    EXPECT_EQ(d.oriDescPtr, keep);
  }
  // A form without "oriDesc" leaves the full-resolution descriptor as it was.
  auto single = makeTuned(9, false, 8);
  cv::FileStorage fs(store(*single, ".xml"), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  ASSERT_TRUE(d.read(fs["templateDesc"]));
  expectSameStored(*single, d);
  EXPECT_EQ(d.oriDescPtr, keep);
  EXPECT_TRUE(d.isScorable());
  EXPECT_EQ(d.compiPeaksVec.size(), gridOf(*single).size());
}

}  // namespace
