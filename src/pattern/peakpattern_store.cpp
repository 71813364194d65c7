// Stored form of the peak-pattern descriptor: writing, and reading into a new
// descriptor that is installed only when every field passed validation.
#include "mrcore.h"

#include "peakpattern.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>

namespace {

constexpr size_t kAngleThresCount = 37;
constexpr size_t kScaleThresCount = 11;
constexpr long long kMaxCompiledSets = 256;

void writeSelfTurns(const PeakPatternDescriptor& d, cv::FileStorage& fs);

void writeFields(const PeakPatternDescriptor& d, cv::FileStorage& fs, bool nested) {
  if (!d.tempImg.empty()) fs << "tempImg" << d.tempImg;
  if (!d.tempMask.empty()) fs << "tempMask" << d.tempMask;
  fs << "cen" << d.cen;
  fs << "w" << d.w;
  fs << "h" << d.h;
  fs << "peaks" << d.peaks;
  fs << "weights" << d.weights;
  fs << "wtotal" << d.wtotal;
  fs << "sLevel" << d.sLevel;
  fs << "gLevel" << d.gLevel;
  if (!d.coarseAngleThres.empty()) fs << "coarseAngleThres" << d.coarseAngleThres;
  if (!d.coarseScaleThres.empty()) fs << "coarseScaleThres" << d.coarseScaleThres;
  fs << "coarseSkipMagKSize" << d.coarseSkipMagKSize;
  fs << "coarseSkipMagBoundStart" << d.coarseSkipMagBound.start;
  fs << "coarseSkipMagBoundEnd" << d.coarseSkipMagBound.end;
  fs << "coarseSkipNbMagLowerBound" << d.coarseSkipNbMagLowerBound;
  fs << "coarseVisitNbThres" << d.coarseVisitNbThres;
  fs << "noiseThreshold" << d.noiseThreshold;
  fs << "fineThresFactor" << d.fineThresFactor;
  fs << "coverageFactor" << d.coverageFactor;
  fs << "compiAngleCount" << d.compiAngleCount;
  fs << "compiScaleCount" << d.compiScaleCount;
  fs << "compiAngleScoreFactor" << d.compiAngleScoreFactor;
  fs << "compiScaleScoreFactor" << d.compiScaleScoreFactor;
  fs << "maxCoarseStepX" << d.maxCoarseStepX;
  fs << "maxCoarseStepY" << d.maxCoarseStepY;
  if (!d.indicateAngles.empty()) fs << "indicateAngles" << d.indicateAngles;
  if (!d.indicateWeights.empty()) fs << "indicateWeights" << d.indicateWeights;
  fs << "indicateInOri" << static_cast<int>(d.indicateInOri);
  fs << "indicatedCycle" << d.indicatedCycle;
  if (!d.coarseWeights.empty()) fs << "coarseWeights" << d.coarseWeights;
  fs << "fineAStep" << d.fineAStep;
  fs << "fineSStep" << d.fineSStep;
  if (!d.pruneList.empty()) fs << "pruneList" << d.pruneList;
  fs << "drawInterval" << d.drawInterval;
  fs << "detailLevel" << d.detailLevel;
  fs << "maskRatio" << d.maskRatio;
  // Additions after the original keys (readers by name pass over them): the
  // offsets of the indicated angles and the angle count before the cycle rule.
  if (!d.indicateOffsets.empty()) fs << "indicateOffsets" << d.indicateOffsets;
  fs << "compiAngleBaseCount" << d.compiAngleBaseCount;
  writeSelfTurns(d, fs);
  if (!nested && d.oriDescPtr) {
    fs << "oriDesc" << "{";
    writeFields(*d.oriDescPtr, fs, true);
    fs << "}";
  }
}

// ---------------------------------------------------------------------------
// Reading. Every key is checked for its node type before it is converted, so
// that a string or a map where a number belongs refuses the form instead of
// reading as OpenCV's out-of-range placeholder. A missing key reads as 0.

class FieldReader {
 public:
  explicit FieldReader(const cv::FileNode& node) : node_(node) {}
  const char* failure() const { return failure_; }
  bool ok() const { return failure_ == nullptr; }
  bool has(const char* key) const { return !node_[key].empty(); }

  void readInt(const char* key, int& v) {
    v = 0;
    const cv::FileNode n = node_[key];
    if (n.empty()) return;
    if (!n.isInt()) return fail(key);
    v = static_cast<int>(n);
  }
  void readBool(const char* key, bool& v) {
    int i = 0;
    readInt(key, i);
    v = i != 0;
  }
  template <typename T>
  void readReal(const char* key, T& v) {
    v = 0;
    const cv::FileNode n = node_[key];
    if (n.empty()) return;
    if (!n.isInt() && !n.isReal()) return fail(key);
    const double x = static_cast<double>(n);
    // Floats saturate: a double beyond their range must not be cast as is.
    if constexpr (std::is_same<T, float>::value)
      v = saturateToFloat(x);
    else
      v = static_cast<T>(x);
  }
  // A flat sequence of numbers whose length is a multiple of `channels`
  // (integers only when `integers`), read into vec.
  template <typename T>
  void readSeq(const char* key, std::vector<T>& vec, int channels, bool integers) {
    vec.clear();
    const cv::FileNode n = node_[key];
    if (n.empty()) return;
    if (!n.isSeq()) return fail(key);
    const size_t count = n.size();
    if (count % static_cast<size_t>(channels) != 0) return fail(key);
    for (cv::FileNodeIterator it = n.begin(); it != n.end(); ++it) {
      const cv::FileNode e = *it;
      if (!(e.isInt() || (!integers && e.isReal()))) return fail(key);
    }
    n >> vec;
    if (vec.size() * static_cast<size_t>(channels) != count) return fail(key);
  }
  void readPoint(const char* key, cv::Point2f& p) {
    p = cv::Point2f();
    std::vector<float> v;
    readSeq(key, v, 1, false);
    if (!ok() || !has(key)) return;
    if (v.size() != 2) return fail(key);
    p = cv::Point2f(v[0], v[1]);
  }
  void readMat(const char* key, cv::Mat& m) {
    m.release();
    const cv::FileNode n = node_[key];
    if (n.empty()) return;
    if (!n.isMap()) return fail(key);
    n >> m;
  }

 private:
  void fail(const char* key) {
    if (!failure_) failure_ = key;
  }
  const cv::FileNode& node_;
  const char* failure_ = nullptr;
};

// ---------------------------------------------------------------------------
// The self turns of the final refinement's check. Forms without them read
// as an empty list: no turn is checked, as before they were kept.

constexpr size_t kMaxSelfTurns = 360;

void writeSelfTurns(const PeakPatternDescriptor& d, cv::FileStorage& fs) {
  if (!d.selfTurns.empty()) fs << "selfTurns" << d.selfTurns;
}

void readSelfTurns(FieldReader& r, PeakPatternDescriptor& d) { r.readSeq("selfTurns", d.selfTurns, 1, false); }

// The failed check of the self turns, or null.
const char* checkSelfTurns(const PeakPatternDescriptor& d) {
  if (d.selfTurns.size() > kMaxSelfTurns) return "at most 360 selfTurns";
  for (float t : d.selfTurns)
    if (!(t >= -180.f && t <= 180.f)) return "selfTurns within [-180, 180]";
  return nullptr;
}

// ---------------------------------------------------------------------------

// Reads keys 1 to 37 and the additions into d; the compiled counts are set,
// nothing is built. Returns the key that could not be read, or null.
const char* readFields(PeakPatternDescriptor& d, const cv::FileNode& node) {
  FieldReader r(node);
  r.readMat("tempImg", d.tempImg);
  r.readMat("tempMask", d.tempMask);
  r.readPoint("cen", d.cen);
  r.readInt("w", d.w);
  r.readInt("h", d.h);
  r.readSeq("peaks", d.peaks, 4, false);
  r.readSeq("weights", d.weights, 1, false);
  r.readReal("wtotal", d.wtotal);
  r.readReal("sLevel", d.sLevel);
  r.readInt("gLevel", d.gLevel);
  r.readSeq("coarseAngleThres", d.coarseAngleThres, 1, false);
  r.readSeq("coarseScaleThres", d.coarseScaleThres, 1, false);
  r.readInt("coarseSkipMagKSize", d.coarseSkipMagKSize);
  r.readReal("coarseSkipMagBoundStart", d.coarseSkipMagBound.start);
  r.readReal("coarseSkipMagBoundEnd", d.coarseSkipMagBound.end);
  r.readReal("coarseSkipNbMagLowerBound", d.coarseSkipNbMagLowerBound);
  r.readReal("coarseVisitNbThres", d.coarseVisitNbThres);
  r.readInt("noiseThreshold", d.noiseThreshold);
  r.readReal("fineThresFactor", d.fineThresFactor);
  r.readReal("coverageFactor", d.coverageFactor);
  int angleCount = 0, scaleCount = 0;
  r.readInt("compiAngleCount", angleCount);
  r.readInt("compiScaleCount", scaleCount);
  r.readReal("compiAngleScoreFactor", d.compiAngleScoreFactor);
  r.readReal("compiScaleScoreFactor", d.compiScaleScoreFactor);
  r.readInt("maxCoarseStepX", d.maxCoarseStepX);
  r.readInt("maxCoarseStepY", d.maxCoarseStepY);
  r.readSeq("indicateAngles", d.indicateAngles, 1, false);
  r.readSeq("indicateWeights", d.indicateWeights, 1, false);
  r.readBool("indicateInOri", d.indicateInOri);
  r.readReal("indicatedCycle", d.indicatedCycle);
  r.readSeq("coarseWeights", d.coarseWeights, 1, false);
  r.readReal("fineAStep", d.fineAStep);
  r.readReal("fineSStep", d.fineSStep);
  r.readSeq("pruneList", d.pruneList, 1, true);
  r.readReal("drawInterval", d.drawInterval);
  r.readReal("detailLevel", d.detailLevel);
  r.readReal("maskRatio", d.maskRatio);
  r.readSeq("indicateOffsets", d.indicateOffsets, 2, false);
  const bool hasBase = r.has("compiAngleBaseCount");
  int baseCount = 0;
  r.readInt("compiAngleBaseCount", baseCount);
  readSelfTurns(r, d);
  if (!r.ok()) return r.failure();

  // Forms without offsets: none fitted, one (0, 0) per indicated angle.
  if (!r.has("indicateOffsets")) d.indicateOffsets.assign(d.indicateAngles.size(), cv::Point2f(0.f, 0.f));

  if (hasBase) {
    d.setCompiAngleCount(baseCount);
  } else {
    // The stored count has been through the cycle rule already: keep it,
    // and recover the step from the cycle it was derived under.
    d.compiAngleCount = angleCount;
    d.compiAngleBaseCount = angleCount;
    d.compiAngleStep = static_cast<float>(360.0 / static_cast<double>(angleCount));
    if (d.indicatedCycle > 0 && angleCount > 1) {
      d.compiAngleStep = static_cast<float>(static_cast<double>(d.indicatedCycle) / (angleCount - 1));
      const double base = std::nearbyint(360.0 / static_cast<double>(d.compiAngleStep));
      d.compiAngleBaseCount = base >= 1 && base <= 1e6 ? static_cast<int>(base) : angleCount;
    }
    d.compiAngleHalfStep = d.compiAngleStep / 2;
  }
  d.setCompiScaleCount(scaleCount);
  return nullptr;
}

template <typename T>
bool allFinite(const std::vector<T>& v) {
  for (const T& x : v)
    if (!std::isfinite(static_cast<double>(x))) return false;
  return true;
}

bool peaksFinite(const std::vector<cv::Vec4f>& v) {
  for (const cv::Vec4f& p : v)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(p[3])) return false;
  return true;
}

// The first check a read descriptor fails, or null when it can be installed.
const char* validate(const PeakPatternDescriptor& d, bool nested) {
  const size_t n = d.peaks.size();
  if (n == 0 || d.weights.size() != n) return "peaks.size() == weights.size() > 0";
  bool positive = false;
  for (float w : d.weights) positive = positive || w > 0;
  if (!positive) return "some weight > 0";
  if (!d.coarseWeights.empty() && d.coarseWeights.size() != n) return "coarseWeights of the peaks' size";
  if (!d.indicateWeights.empty() && d.indicateWeights.size() != n) return "indicateWeights of the peaks' size";
  if (!d.indicateAngles.empty() && d.indicateWeights.empty()) return "indicateWeights for indicateAngles";
  if (!d.indicateOffsets.empty() && d.indicateOffsets.size() != d.indicateAngles.size())
    return "indicateOffsets of the size of indicateAngles";
  const bool thresOptional = nested;
  if (!(d.coarseAngleThres.size() == kAngleThresCount || (thresOptional && d.coarseAngleThres.empty())))
    return "coarseAngleThres of 37 entries";
  if (!(d.coarseScaleThres.size() == kScaleThresCount || (thresOptional && d.coarseScaleThres.empty())))
    return "coarseScaleThres of 11 entries";
  if (d.compiAngleBaseCount < 1 || d.compiAngleCount < 1 || d.compiScaleCount < 1)
    return "compiled counts >= 1";
  const long long sets = (2LL * (d.compiAngleCount / 2) + 1) * (2LL * (d.compiScaleCount / 2) + 1);
  if (sets > kMaxCompiledSets) return "at most 256 compiled sets";
  if (!(d.sLevel > 0 && d.sLevel <= 1)) return "0 < sLevel <= 1";
  if (d.w < 2 || d.h < 2) return "w, h >= 2";
  if (d.maxCoarseStepX < 1 || d.maxCoarseStepY < 1) return "maxCoarseStepX, maxCoarseStepY >= 1";
  if (!(d.fineAStep > 0) || !(d.fineSStep > 0)) return "fineAStep, fineSStep > 0";
  if (!d.tempMask.empty() && (d.tempMask.size() != d.tempImg.size() || d.tempMask.dims != d.tempImg.dims))
    return "tempMask of tempImg's size";
  const long long total = static_cast<long long>(n) + (d.oriDescPtr ? static_cast<long long>(d.oriDescPtr->peaks.size()) : 0) +
                          static_cast<long long>(d.pruneList.size());
  for (size_t i = 0; i < d.pruneList.size(); ++i) {
    const int v = d.pruneList[i];
    if (v < 0 || v >= total || (i > 0 && v <= d.pruneList[i - 1]))
      return "pruneList sorted, unique, within the peaks";
  }
  const double scalars[] = {d.cen.x, d.cen.y, d.wtotal, d.sLevel,
                            d.coarseSkipMagBound.start, d.coarseSkipMagBound.end, d.coarseSkipNbMagLowerBound,
                            d.coarseVisitNbThres, d.fineThresFactor, d.coverageFactor, d.compiAngleScoreFactor,
                            d.compiScaleScoreFactor, d.indicatedCycle, d.fineAStep, d.fineSStep, d.drawInterval,
                            d.detailLevel, d.maskRatio, d.compiAngleStep};
  for (double v : scalars)
    if (!std::isfinite(v)) return "finite numbers";
  if (!peaksFinite(d.peaks) || !allFinite(d.weights) || !allFinite(d.coarseAngleThres) ||
      !allFinite(d.coarseScaleThres) || !allFinite(d.indicateAngles) || !allFinite(d.indicateWeights) ||
      !allFinite(d.coarseWeights))
    return "finite numbers";
  for (const cv::Point2f& p : d.indicateOffsets)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return "finite numbers";
  // Compiled positions are rounded to int: far coordinates would overflow.
  constexpr float kMaxPos = 1e6f;
  auto near = [&](float v) { return std::fabs(v) <= kMaxPos; };
  if (!near(d.cen.x) || !near(d.cen.y)) return "positions within 1e6 pixels";
  for (const cv::Vec4f& p : d.peaks)
    if (!near(p[0]) || !near(p[1])) return "positions within 1e6 pixels";
  for (const cv::Point2f& p : d.indicateOffsets)
    if (!near(p.x) || !near(p.y)) return "positions within 1e6 pixels";
  if (const char* why = checkSelfTurns(d)) return why;
  return nullptr;
}

void refuse(const char* what) {
  std::string text = std::string("stored peak-pattern descriptor refused: ") + what;
  MR_REPORT(text.c_str());
}

// Everything a validated descriptor derives from its stored fields.
void finish(PeakPatternDescriptor& d) {
  d.updatePeakRect();
  d.buildPeakQuads();
  d.compilePeaksVec();
}

}  // namespace

void PeakPatternDescriptor::write(cv::FileStorage& fs) const { writeFields(*this, fs, false); }

PeakPatternDescriptorPtr readPeakPatternDescriptor(const cv::FileNode& node) {
  if (node.empty() || !node.isMap()) {
    refuse("not a map");
    return nullptr;
  }
  auto d = std::make_shared<PeakPatternDescriptor>();
  try {
    if (const char* key = readFields(*d, node)) {
      refuse((std::string("key \"") + key + "\" unreadable").c_str());
      return nullptr;
    }
    const cv::FileNode ori = node["oriDesc"];
    if (!ori.empty()) {
      if (!ori.isMap()) {
        refuse("key \"oriDesc\" unreadable");
        return nullptr;
      }
      auto f = std::make_shared<PeakPatternDescriptor>();
      if (const char* key = readFields(*f, ori)) {
        refuse((std::string("oriDesc key \"") + key + "\" unreadable").c_str());
        return nullptr;
      }
      if (const char* why = validate(*f, true)) {
        refuse((std::string("oriDesc: ") + why).c_str());
        return nullptr;
      }
      d->oriDescPtr = f;
    }
    if (const char* why = validate(*d, false)) {
      refuse(why);
      return nullptr;
    }
    if (d->oriDescPtr) finish(*d->oriDescPtr);
    finish(*d);
  } catch (const cv::Exception& e) {
    refuse(e.what());
    return nullptr;
  } catch (const std::exception& e) {
    refuse(e.what());
    return nullptr;
  }
  return d;
}

bool PeakPatternDescriptor::read(const cv::FileNode& node) {
  PeakPatternDescriptorPtr d = readPeakPatternDescriptor(node);
  if (!d) return false;
  if (!d->oriDescPtr) d->oriDescPtr = oriDescPtr;
  *this = std::move(*d);
  return true;
}
