// Stored form of the peak-pattern descriptor: writing, and reading into a new
// descriptor that is installed only when every field passed validation.
#include "mrcore.h"

#include "peakpattern.h"
#include "peaktrain.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>

namespace {

constexpr size_t kAngleThresCount = 37;
constexpr size_t kScaleThresCount = 11;
constexpr long long kMaxCompiledSets = 256;

// Whether a field written only when set is unset.
bool unset(const cv::Mat& m) { return m.empty(); }
template <typename T>
bool unset(const std::vector<T>& v) {
  return v.empty();
}

enum Presence { kAlways, kWhenSet };  // kWhenSet: the key is left out while the field is empty

// The stored keys and their fields, in stored order; `field` is called with
// (key, field) or (key, field, kWhenSet). Both writing and reading follow this
// list; a new key is one more line. The compiled counts go through their
// setters after reading; the nested "oriDesc" and "backupDesc" maps follow the
// list.
template <typename Descriptor, typename Field>
void forEachStoredField(Descriptor& d, Field&& field) {
  field("tempImg", d.tempImg, kWhenSet);
  field("tempMask", d.tempMask, kWhenSet);
  field("cen", d.cen);
  field("w", d.w);
  field("h", d.h);
  field("peaks", d.peaks);
  field("weights", d.weights);
  field("wtotal", d.wtotal);
  field("sLevel", d.sLevel);
  field("gLevel", d.gLevel);
  field("coarseAngleThres", d.coarseAngleThres, kWhenSet);
  field("coarseScaleThres", d.coarseScaleThres, kWhenSet);
  field("coarseSkipMagKSize", d.coarseSkipMagKSize);
  field("coarseSkipMagBoundStart", d.coarseSkipMagBound.start);
  field("coarseSkipMagBoundEnd", d.coarseSkipMagBound.end);
  field("coarseSkipNbMagLowerBound", d.coarseSkipNbMagLowerBound);
  field("coarseVisitNbThres", d.coarseVisitNbThres);
  field("noiseThreshold", d.noiseThreshold);
  field("fineThresFactor", d.fineThresFactor);
  field("coverageFactor", d.coverageFactor);
  field("compiAngleCount", d.compiAngleCount);
  field("compiScaleCount", d.compiScaleCount);
  field("compiAngleScoreFactor", d.compiAngleScoreFactor);
  field("compiScaleScoreFactor", d.compiScaleScoreFactor);
  field("maxCoarseStepX", d.maxCoarseStepX);
  field("maxCoarseStepY", d.maxCoarseStepY);
  field("indicateAngles", d.indicateAngles, kWhenSet);
  field("indicateWeights", d.indicateWeights, kWhenSet);
  field("indicateInOri", d.indicateInOri);
  field("indicatedCycle", d.indicatedCycle);
  field("coarseWeights", d.coarseWeights, kWhenSet);
  field("fineAStep", d.fineAStep);
  field("fineSStep", d.fineSStep);
  field("pruneList", d.pruneList, kWhenSet);
  field("drawInterval", d.drawInterval);
  field("detailLevel", d.detailLevel);
  field("maskRatio", d.maskRatio);
  // Additions after the original keys (readers by name pass over them): the
  // offsets of the indicated angles and the angle count before the cycle rule.
  field("indicateOffsets", d.indicateOffsets, kWhenSet);
  field("compiAngleBaseCount", d.compiAngleBaseCount);
  // The turns at which the full-resolution template resembles itself.
  field("selfTurns", d.selfTurns, kWhenSet);
}

// Writes each field of the list; a bool as 0 or 1.
class FieldWriter {
 public:
  explicit FieldWriter(cv::FileStorage& fs) : fs_(fs) {}
  template <typename T>
  void operator()(const char* key, const T& v) {
    fs_ << key << v;
  }
  template <typename T>
  void operator()(const char* key, const T& v, Presence presence) {
    if (presence == kWhenSet && unset(v)) return;
    fs_ << key << v;
  }
  void operator()(const char* key, const bool& v) { fs_ << key << static_cast<int>(v); }

 private:
  cv::FileStorage& fs_;
};

void writeFields(const PeakPatternDescriptor& d, cv::FileStorage& fs, bool nested) {
  forEachStoredField(d, FieldWriter(fs));
  if (!nested && d.oriDescPtr) {
    fs << "oriDesc" << "{";
    writeFields(*d.oriDescPtr, fs, true);
    fs << "}";
  }
  // The trained state kept before the first pruning (with its own
  // "oriDesc"), so that a read-back template prunes from it as well.
  if (!nested && d.backupDescPtr) {
    fs << "backupDesc" << "{";
    writeFields(*d.backupDescPtr, fs, false);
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

  // A field of the stored list, read by its type; an absent key leaves it
  // at 0 or empty, whether or not it is always written.
  void operator()(const char* key, int& v, Presence = kAlways) { readInt(key, v); }
  void operator()(const char* key, bool& v, Presence = kAlways) { readBool(key, v); }
  void operator()(const char* key, float& v, Presence = kAlways) { readReal(key, v); }
  void operator()(const char* key, double& v, Presence = kAlways) { readReal(key, v); }
  void operator()(const char* key, cv::Point2f& p, Presence = kAlways) { readPoint(key, p); }
  void operator()(const char* key, cv::Mat& m, Presence = kAlways) { readMat(key, m); }
  // Peaks are 4 numbers each, offsets 2; the prune list holds integers.
  void operator()(const char* key, std::vector<cv::Vec4f>& v, Presence = kAlways) { readSeq(key, v, 4, false); }
  void operator()(const char* key, std::vector<cv::Point2f>& v, Presence = kAlways) { readSeq(key, v, 2, false); }
  void operator()(const char* key, std::vector<float>& v, Presence = kAlways) { readSeq(key, v, 1, false); }
  void operator()(const char* key, std::vector<double>& v, Presence = kAlways) { readSeq(key, v, 1, false); }
  void operator()(const char* key, std::vector<int>& v, Presence = kAlways) { readSeq(key, v, 1, true); }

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
  forEachStoredField(d, r);
  if (!r.ok()) return r.failure();

  // Forms without offsets: none fitted, one (0, 0) per indicated angle.
  if (!r.has("indicateOffsets")) d.indicateOffsets.assign(d.indicateAngles.size(), cv::Point2f(0.f, 0.f));

  if (r.has("compiAngleBaseCount")) {
    d.setCompiAngleCount(d.compiAngleBaseCount);
  } else {
    // The stored count has been through the cycle rule already: keep it,
    // and recover the step from the cycle it was derived under.
    const int angleCount = d.compiAngleCount;
    d.compiAngleBaseCount = angleCount;
    d.compiAngleStep = static_cast<float>(360.0 / static_cast<double>(angleCount));
    if (d.indicatedCycle > 0 && angleCount > 1) {
      d.compiAngleStep = static_cast<float>(static_cast<double>(d.indicatedCycle) / (angleCount - 1));
      const double base = std::nearbyint(360.0 / static_cast<double>(d.compiAngleStep));
      d.compiAngleBaseCount = base >= 1 && base <= 1e6 ? static_cast<int>(base) : angleCount;
    }
    d.compiAngleHalfStep = d.compiAngleStep / 2;
  }
  d.setCompiScaleCount(d.compiScaleCount);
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

// Bounds of what training and self-tuning produce.
constexpr int kMaxGLevel = 10;
constexpr double kMinFineAStep = 1.0, kMaxFineAStep = 5.0;
constexpr double kMinFineSStep = 0.01, kMaxFineSStep = 0.05;

// The first check a read descriptor fails, or null when it can be installed.
// A trained descriptor carries its 8-bit template image of w x h; a kept
// pre-pruning copy (`frame` not empty) carries none and has the size of the
// descriptor it belongs to.
const char* validate(const PeakPatternDescriptor& d, bool nested, cv::Size frame = cv::Size()) {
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
  // Training and tuning bound these; beyond the bounds they drive unbounded
  // work or memory (smoothing kernels, structuring elements, compiled sets,
  // canvases and filter buffers of the template's size).
  if (frame.empty()) {
    if (d.tempImg.empty() || d.tempImg.dims != 2 || d.tempImg.type() != CV_8UC1 || d.tempImg.cols != d.w ||
        d.tempImg.rows != d.h)
      return "tempImg 8-bit grey of w x h";
  } else if (d.w != frame.width || d.h != frame.height) {
    return "w, h of the pruned template";
  }
  if (!d.tempMask.empty() && (d.tempMask.size() != d.tempImg.size() || d.tempMask.dims != d.tempImg.dims))
    return "tempMask of tempImg's size";
  if (!d.tempMask.empty() && d.tempMask.type() != CV_8UC1) return "tempMask 8-bit";
  if (d.gLevel < 0 || d.gLevel > kMaxGLevel) return "0 <= gLevel <= 10";
  // Tuning grows the size from the centre's nearest peak (at most the
  // template's diagonal away) while it stays within min(w, h).
  const double kMax = 2 * std::ceil(std::hypot(static_cast<double>(d.w), static_cast<double>(d.h))) + 1;
  if (d.coarseSkipMagKSize < 0 || d.coarseSkipMagKSize > kMax)
    return "0 <= coarseSkipMagKSize <= 2 ceil(hypot(w, h)) + 1";
  if (!(d.fineAStep >= kMinFineAStep - 1e-9 && d.fineAStep <= kMaxFineAStep + 1e-9)) return "1 <= fineAStep <= 5";
  if (!(d.fineSStep >= kMinFineSStep - 1e-9 && d.fineSStep <= kMaxFineSStep + 1e-9)) return "0.01 <= fineSStep <= 0.05";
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

// How many entries of the sorted list fall in [lo, hi).
long long countListed(const std::vector<int>& list, long long lo, long long hi) {
  long long c = 0;
  for (int v : list) c += v >= lo && v < hi ? 1 : 0;
  return c;
}

// The pre-pruning copy under "backupDesc" (with its own "oriDesc") for the
// validated descriptor d, or null with the check it failed in *why. Its peaks
// must be d's plus the ones d's prune list removed, so that a later pruning
// numbers them as the first one did.
PeakPatternDescriptorPtr readBackup(const cv::FileNode& node, const PeakPatternDescriptor& d, std::string* why) {
  auto b = std::make_shared<PeakPatternDescriptor>();
  if (!node.isMap()) {
    *why = "key \"backupDesc\" unreadable";
    return nullptr;
  }
  // A partial copy carries no images: none is read (OpenCV would allocate a
  // stored matrix at its declared size first).
  const cv::FileNode ori = node["oriDesc"];
  for (const cv::FileNode& e : {node, ori})
    if (e.isMap() && (!e["tempImg"].empty() || !e["tempMask"].empty())) {
      *why = "backupDesc: no template image";
      return nullptr;
    }
  if (const char* key = readFields(*b, node)) {
    *why = std::string("backupDesc key \"") + key + "\" unreadable";
    return nullptr;
  }
  if (ori.empty() != !d.oriDescPtr || (!ori.empty() && !ori.isMap())) {
    *why = "backupDesc: an \"oriDesc\" exactly when the template has one";
    return nullptr;
  }
  if (!ori.empty()) {
    b->oriDescPtr = std::make_shared<PeakPatternDescriptor>();
    if (const char* key = readFields(*b->oriDescPtr, ori)) {
      *why = std::string("backupDesc oriDesc key \"") + key + "\" unreadable";
      return nullptr;
    }
    if (const char* bad = validate(*b->oriDescPtr, true, cv::Size(d.oriDescPtr->w, d.oriDescPtr->h))) {
      *why = std::string("backupDesc oriDesc: ") + bad;
      return nullptr;
    }
  }
  if (const char* bad = validate(*b, true, cv::Size(d.w, d.h))) {
    *why = std::string("backupDesc: ") + bad;
    return nullptr;
  }
  const long long n = static_cast<long long>(b->peaks.size());
  const long long m = b->oriDescPtr ? static_cast<long long>(b->oriDescPtr->peaks.size()) : 0;
  const bool fits = (d.pruneList.empty() || d.pruneList.back() < n + m) &&
                    n - countListed(d.pruneList, 0, n) == static_cast<long long>(d.peaks.size()) &&
                    (!d.oriDescPtr || m - countListed(d.pruneList, n, n + m) ==
                                          static_cast<long long>(d.oriDescPtr->peaks.size()));
  if (!fits) {
    *why = "backupDesc: the template's peaks and the pruned ones";
    return nullptr;
  }
  // A partial copy: its rectangle as the trained peaks give it, no quads.
  for (PeakPatternDescriptor* e : {b.get(), b->oriDescPtr.get()}) {
    if (!e) continue;
    e->updatePeakRect();
    e->quadCount = static_cast<int>(e->peaks.size() / 4);
  }
  return b;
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
    const cv::FileNode backup = node["backupDesc"];
    if (!backup.empty()) {
      std::string why;
      d->backupDescPtr = readBackup(backup, *d, &why);
      if (!d->backupDescPtr) {
        refuse(why.c_str());
        return nullptr;
      }
    }
    if (d->oriDescPtr) finish(*d->oriDescPtr);
    finish(*d);
    tuneCoarseStops(*d);  // measured on the stored template image, never stored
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
