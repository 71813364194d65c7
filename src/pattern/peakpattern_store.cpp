// Stored form of the peak-pattern descriptor: writing, and reading into a new
// descriptor that is installed only when every field passed validation.
#include "mrcore.h"

#include "peakpattern.h"
#include "peaktrain.h"

#include "peakpattern_fields.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

namespace {

using peakfields::Bounds;
using peakfields::forEachStoredField;
using peakfields::kAlways;
using peakfields::kWhenSet;
using peakfields::Presence;

constexpr size_t kAngleThresCount = 37;
constexpr size_t kScaleThresCount = 11;
constexpr long long kMaxCompiledSets = 256;

// Whether a field written only when set is unset.
bool unset(const cv::Mat& m) { return m.empty(); }
template <typename T>
bool unset(const std::vector<T>& v) {
  return v.empty();
}

// Writes each field of the list; a bool as 0 or 1.
class FieldWriter {
 public:
  explicit FieldWriter(cv::FileStorage& fs) : fs_(fs) {}
  template <typename T>
  void operator()(const char* key, const T& v, Presence presence, const Bounds& = Bounds()) {
    if (presence == kWhenSet && unset(v)) return;
    fs_ << key << v;
  }
  void operator()(const char* key, const int& v, Presence, const Bounds&) { fs_ << key << v; }
  void operator()(const char* key, const float& v, Presence, const Bounds&) { fs_ << key << v; }
  void operator()(const char* key, const double& v, Presence, const Bounds&) { fs_ << key << v; }
  void operator()(const char* key, const cv::Point2f& v, Presence, const Bounds&) { fs_ << key << v; }
  void operator()(const char* key, const bool& v, Presence, const Bounds&) { fs_ << key << static_cast<int>(v); }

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
  void readBool(const char* key, bool& v, const Bounds& b) {
    int i = 0;
    readInt(key, i);
    if (i < b.c[0].lo || i > b.c[0].hi) fail(key);
    v = i != 0;
  }
  template <typename T>
  void readReal(const char* key, T& v) {
    v = 0;
    const cv::FileNode n = node_[key];
    if (n.empty()) return;
    if (!n.isInt() && !n.isReal()) return fail(key);
    const double x = static_cast<double>(n);
    // A double beyond a float's range must not be cast as is; it reads as
    // the infinity of its sign, which no field's bounds admit.
    if constexpr (std::is_same<T, float>::value)
      v = std::fabs(x) <= FLT_MAX || std::isnan(x) ? static_cast<float>(x)
          : x > 0                                  ? std::numeric_limits<float>::infinity()
                                                   : -std::numeric_limits<float>::infinity();
    else
      v = static_cast<T>(x);
  }
  // A flat sequence of numbers whose length is a multiple of `channels`
  // (integers only when `integers`), read into vec. OpenCV's XML form writes
  // a sequence of one number as that number, which reads back as a scalar:
  // a single number is a sequence of one.
  template <typename T>
  void readSeq(const char* key, std::vector<T>& vec, int channels, bool integers) {
    vec.clear();
    const cv::FileNode n = node_[key];
    if (n.empty()) return;
    if (!n.isSeq() && !(channels == 1 && (n.isInt() || n.isReal()))) return fail(key);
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
  // at 0 or empty, whether or not it is always written. Bounds are checked
  // on the whole descriptor afterwards (some follow from other keys), except
  // a bool's: only 0 and 1 are one.
  void operator()(const char* key, cv::Mat& m, Presence) { readMat(key, m); }
  void operator()(const char* key, int& v, Presence, const Bounds&) { readInt(key, v); }
  void operator()(const char* key, bool& v, Presence, const Bounds& b) { readBool(key, v, b); }
  void operator()(const char* key, float& v, Presence, const Bounds&) { readReal(key, v); }
  void operator()(const char* key, double& v, Presence, const Bounds&) { readReal(key, v); }
  void operator()(const char* key, cv::Point2f& p, Presence, const Bounds&) { readPoint(key, p); }
  // Peaks are 4 numbers each, offsets 2; the prune list holds integers.
  void operator()(const char* key, std::vector<cv::Vec4f>& v, Presence, const Bounds&) { readSeq(key, v, 4, false); }
  void operator()(const char* key, std::vector<cv::Point2f>& v, Presence, const Bounds&) { readSeq(key, v, 2, false); }
  void operator()(const char* key, std::vector<float>& v, Presence, const Bounds&) { readSeq(key, v, 1, false); }
  void operator()(const char* key, std::vector<double>& v, Presence, const Bounds&) { readSeq(key, v, 1, false); }
  void operator()(const char* key, std::vector<int>& v, Presence, const Bounds&) { readSeq(key, v, 1, true); }

 private:
  void fail(const char* key) {
    if (!failure_) failure_ = key;
  }
  const cv::FileNode& node_;
  const char* failure_ = nullptr;
};

// ---------------------------------------------------------------------------

// Checks each number of the stored list against its bounds, the fixed ones
// or (a second pass) the ones that follow from the template's size, peaks and
// weights; the first number out of its bounds is kept, with its key.
class BoundsChecker {
 public:
  explicit BoundsChecker(bool derived) : derived_(derived) {}
  const std::string& failure() const { return failure_; }

  void operator()(const char*, const cv::Mat&, Presence) {}
  template <typename T>
  void operator()(const char* key, const T& v, Presence, const Bounds& b) {
    if ((b.from != nullptr) == derived_ && failure_.empty()) {
      check(key, v, b);
      if (!failure_.empty() && b.from) failure_ += std::string(" (from ") + b.from + ")";
    }
  }

 private:
  void one(const char* key, double v, const peakfields::Range& r) {
    // Bounds hold with a margin of rounding, so that a value written in
    // single precision or summed in another order still passes.
    const double tol = 1e-9 * std::max({1.0, std::fabs(r.lo), std::fabs(r.hi)});
    if (v >= r.lo - tol && v <= r.hi + tol) return;
    char text[160];
    std::snprintf(text, sizeof text, "key \"%s\" out of bounds: %.9g not within [%.9g, %.9g]", key, v, r.lo, r.hi);
    failure_ = text;
  }
  void check(const char* key, int v, const Bounds& b) { one(key, v, b.c[0]); }
  void check(const char* key, bool v, const Bounds& b) { one(key, v ? 1 : 0, b.c[0]); }
  void check(const char* key, float v, const Bounds& b) { one(key, v, b.c[0]); }
  void check(const char* key, double v, const Bounds& b) { one(key, v, b.c[0]); }
  void check(const char* key, const cv::Point2f& p, const Bounds& b) {
    one(key, p.x, b.c[0]);
    if (failure_.empty()) one(key, p.y, b.c[1]);
  }
  template <typename T>
  void check(const char* key, const std::vector<T>& v, const Bounds& b) {
    for (size_t i = 0; i < v.size() && failure_.empty(); ++i) check(key, v[i], b);
  }
  void check(const char* key, const cv::Vec4f& p, const Bounds& b) {
    for (int k = 0; k < 4 && failure_.empty(); ++k) one(key, p[k], b.c[k]);
  }

  bool derived_;
  std::string failure_;
};

// Reads keys 1 to 37 and the additions into d, checked against their fixed
// bounds as stored; the compiled counts are set, nothing is built. Returns
// what refuses the form (naming the key), or an empty text.
std::string readFields(PeakPatternDescriptor& d, const cv::FileNode& node) {
  FieldReader r(node);
  forEachStoredField(d, r);
  if (!r.ok()) return std::string("key \"") + r.failure() + "\" unreadable";

  // Forms without offsets: none fitted, one (0, 0) per indicated angle.
  if (!r.has("indicateOffsets")) d.indicateOffsets.assign(d.indicateAngles.size(), cv::Point2f(0.f, 0.f));

  const bool hasBase = r.has("compiAngleBaseCount");
  if (!hasBase) {
    // The stored count has been through the cycle rule already: keep it,
    // and recover the step from the cycle it was derived under (a count
    // out of its bounds is refused below).
    const int angleCount = d.compiAngleCount;
    d.compiAngleBaseCount = angleCount;
    if (angleCount >= 1) {
      d.compiAngleStep = static_cast<float>(360.0 / static_cast<double>(angleCount));
      if (d.indicatedCycle > 0 && angleCount > 1) {
        d.compiAngleStep = static_cast<float>(static_cast<double>(d.indicatedCycle) / (angleCount - 1));
        const double base = std::nearbyint(360.0 / static_cast<double>(d.compiAngleStep));
        d.compiAngleBaseCount = base >= 1 && base <= 1e6 ? static_cast<int>(base) : angleCount;
      }
      d.compiAngleHalfStep = d.compiAngleStep / 2;
    }
  }

  BoundsChecker fixedBounds(false);
  forEachStoredField(d, fixedBounds);
  if (!fixedBounds.failure().empty()) return fixedBounds.failure();

  if (hasBase) d.setCompiAngleCount(d.compiAngleBaseCount);
  d.setCompiScaleCount(d.compiScaleCount);
  return std::string();
}

constexpr size_t kMaxSelfTurns = 360;
// The self-agreement that the tuning indicates angles from is sampled every
// 5 degrees: at most one indicated angle per sample.
constexpr size_t kMaxIndicatedAngles = 72;
// Training puts the centre at the middle of the template image, scaled
// with it; scaling, and a crop widened to whole pixels inside a parent
// image, move it by less than a pixel from the middle of w x h.
constexpr double kCentreSlack = 1.0;
// A descriptor's image is the template scaled by its level, rounded to
// whole pixels (and widened by a pixel at most inside a parent image).
constexpr double kSizeSlack = 2.0;

// The first check a read descriptor fails (naming its keys), or an empty
// text when it can be installed. A trained descriptor carries its 8-bit
// template image of w x h; a kept pre-pruning copy (`frame` not empty)
// carries none and has the size of the descriptor it belongs to.
std::string validate(const PeakPatternDescriptor& d, bool nested, cv::Size frame = cv::Size()) {
  const size_t n = d.peaks.size();
  if (n == 0 || d.weights.size() != n) return "keys \"peaks\" and \"weights\" of one size > 0";
  bool positive = false;
  for (float w : d.weights) positive = positive || w > 0;
  if (!positive) return "key \"weights\": some weight > 0";
  // Every number within what training and tuning produce: beyond it they
  // drive unbounded work or memory (smoothing kernels, structuring
  // elements, grids, canvases of the template's size) or meaningless
  // scores.
  for (bool derived : {false, true}) {
    BoundsChecker check(derived);
    forEachStoredField(d, check);
    if (!check.failure().empty()) return check.failure();
  }
  if (!d.coarseWeights.empty() && d.coarseWeights.size() != n) return "key \"coarseWeights\" not of the peaks' size";
  if (!d.indicateWeights.empty() && d.indicateWeights.size() != n) return "key \"indicateWeights\" not of the peaks' size";
  if (!d.indicateAngles.empty() && d.indicateWeights.empty())
    return "key \"indicateAngles\" without \"indicateWeights\"";
  if (!d.indicateOffsets.empty() && d.indicateOffsets.size() != d.indicateAngles.size())
    return "key \"indicateOffsets\" not of the size of \"indicateAngles\"";
  const bool thresOptional = nested;
  if (!(d.coarseAngleThres.size() == kAngleThresCount || (thresOptional && d.coarseAngleThres.empty())))
    return "key \"coarseAngleThres\" not of 37 entries";
  if (!(d.coarseScaleThres.size() == kScaleThresCount || (thresOptional && d.coarseScaleThres.empty())))
    return "key \"coarseScaleThres\" not of 11 entries";
  const long long sets = (2LL * (d.compiAngleCount / 2) + 1) * (2LL * (d.compiScaleCount / 2) + 1);
  if (sets > kMaxCompiledSets) return "keys \"compiAngleCount\", \"compiScaleCount\": at most 256 compiled sets";
  if (frame.empty()) {
    if (d.tempImg.empty() || d.tempImg.dims != 2 || d.tempImg.type() != CV_8UC1 || d.tempImg.cols != d.w ||
        d.tempImg.rows != d.h)
      return "key \"tempImg\" not 8-bit grey of \"w\" x \"h\"";
  } else if (d.w != frame.width || d.h != frame.height) {
    return "keys \"w\", \"h\" not those of the pruned template";
  }
  if (!d.tempMask.empty() && (d.tempMask.size() != d.tempImg.size() || d.tempMask.dims != d.tempImg.dims))
    return "key \"tempMask\" not of \"tempImg\"'s size";
  if (!d.tempMask.empty() && d.tempMask.type() != CV_8UC1) return "key \"tempMask\" not 8-bit";
  for (size_t i = 1; i < d.pruneList.size(); ++i)
    if (d.pruneList[i] <= d.pruneList[i - 1]) return "key \"pruneList\" not sorted and unique";
  if (d.selfTurns.size() > kMaxSelfTurns) return "key \"selfTurns\": more than 360";
  // Edge peaks are maxima across the edges and key peaks lie about a pixel
  // apart along them at the closest: fewer than one per pixel of the image
  // (the densest trained templates, fine stripes and checkerboards, hold
  // about one per five). More drives the compiled sets' memory and every
  // score beyond anything training gives.
  if (static_cast<double>(n) > static_cast<double>(d.w) * d.h)
    return "key \"peaks\": more than one per pixel of \"w\" x \"h\"";
  if (std::fabs(d.cen.x - d.w / 2.0) > kCentreSlack || std::fabs(d.cen.y - d.h / 2.0) > kCentreSlack)
    return "key \"cen\" not the template's centre (\"w\" / 2, \"h\" / 2 within a pixel)";
  // The search template's coarse weights are tuned with it: the sign of
  // each weight.
  if (!nested && d.coarseWeights.empty()) return "key \"coarseWeights\" missing";
  for (size_t i = 0; i < d.coarseWeights.size(); ++i) {
    const float w = d.weights[i], sign = w > 0 ? 1.f : w < 0 ? -1.f : 0.f;
    if (d.coarseWeights[i] != sign) return "key \"coarseWeights\" not the signs of \"weights\"";
  }
  if (d.indicateAngles.size() > kMaxIndicatedAngles) return "key \"indicateAngles\": more than 72";
  return std::string();
}

// A refusal of a key the map does not hold says that it is missing: its
// value was the zero a missing key reads as, which training never gives it.
std::string namingMissing(const std::string& why, const cv::FileNode& map) {
  const std::string lead = "key \"";
  if (why.compare(0, lead.size(), lead) != 0) return why;
  const size_t end = why.find('"', lead.size());
  if (end == std::string::npos) return why;
  const std::string key = why.substr(lead.size(), end - lead.size());
  return map[key].empty() ? lead + key + "\" missing" : why;
}

// The full-resolution template is the template itself, at level 1; the
// search template is it scaled by its level.
std::string checkLevels(const PeakPatternDescriptor& d, const PeakPatternDescriptor& ori) {
  if (ori.sLevel != 1.0) return "oriDesc: key \"sLevel\" not 1";
  if (std::fabs(d.w - ori.w * d.sLevel) > kSizeSlack || std::fabs(d.h - ori.h * d.sLevel) > kSizeSlack)
    return "keys \"w\", \"h\" not those of \"oriDesc\" scaled by \"sLevel\"";
  return std::string();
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
PeakPatternDescriptorPtr readBackup(const cv::FileNode& top, const PeakPatternDescriptor& d, std::string* why) {
  const cv::FileNode node = top["backupDesc"];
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
  std::string bad = readFields(*b, node);
  if (!bad.empty()) {
    *why = "backupDesc: " + namingMissing(bad, node);
    return nullptr;
  }
  if (ori.empty() != !d.oriDescPtr || (!ori.empty() && !ori.isMap())) {
    *why = "backupDesc: an \"oriDesc\" exactly when the template has one";
    return nullptr;
  }
  if (!ori.empty()) {
    b->oriDescPtr = std::make_shared<PeakPatternDescriptor>();
    bad = readFields(*b->oriDescPtr, ori);
    if (bad.empty()) bad = validate(*b->oriDescPtr, true, cv::Size(d.oriDescPtr->w, d.oriDescPtr->h));
    if (!bad.empty()) {
      *why = "backupDesc oriDesc: " + namingMissing(bad, ori);
      return nullptr;
    }
  }
  bad = namingMissing(validate(*b, true, cv::Size(d.w, d.h)), node);
  if (bad.empty() && b->oriDescPtr) bad = checkLevels(*b, *b->oriDescPtr);
  if (!bad.empty()) {
    *why = "backupDesc: " + bad;
    return nullptr;
  }
  const long long n = static_cast<long long>(b->peaks.size());
  const long long m = b->oriDescPtr ? static_cast<long long>(b->oriDescPtr->peaks.size()) : 0;
  const bool fits = (d.pruneList.empty() || d.pruneList.back() < n + m) &&
                    n - countListed(d.pruneList, 0, n) == static_cast<long long>(d.peaks.size()) &&
                    (!d.oriDescPtr || m - countListed(d.pruneList, n, n + m) ==
                                          static_cast<long long>(d.oriDescPtr->peaks.size()));
  if (!fits) {
    *why = namingMissing("key \"pruneList\" does not take the peaks of \"backupDesc\" to the template's", top);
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
    std::string why = namingMissing(readFields(*d, node), node);
    if (!why.empty()) {
      refuse(why.c_str());
      return nullptr;
    }
    const cv::FileNode ori = node["oriDesc"];
    if (!ori.empty()) {
      if (!ori.isMap()) {
        refuse("key \"oriDesc\" unreadable");
        return nullptr;
      }
      auto f = std::make_shared<PeakPatternDescriptor>();
      why = readFields(*f, ori);
      if (why.empty()) why = validate(*f, true);
      if (!why.empty()) {
        refuse(("oriDesc: " + namingMissing(why, ori)).c_str());
        return nullptr;
      }
      d->oriDescPtr = f;
    }
    why = namingMissing(validate(*d, false), node);
    if (why.empty() && d->oriDescPtr) why = checkLevels(*d, *d->oriDescPtr);
    if (!why.empty()) {
      refuse(why.c_str());
      return nullptr;
    }
    const cv::FileNode backup = node["backupDesc"];
    if (!backup.empty()) {
      d->backupDescPtr = readBackup(node, *d, &why);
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
