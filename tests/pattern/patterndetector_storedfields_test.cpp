// Every number of a stored template, in the template itself and in its kept
// trained state ("backupDesc"), set to hostile values one key at a time: the
// form is refused with the key named, or it reads, searches, prunes, searches
// again and draws within 2 s and 256 MB. The key list is the stored form's
// own, so a key added to it is covered here at once.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "patterndetector_fixture.h"
#include "patterndraw.h"
#include "peakpattern_fields.h"
#include "reportcapture.h"

// Peak heap use, from the sanitizer's allocator hooks where it runs, else
// from the process's peak resident size (which sees only growth beyond the
// process's earlier peak).
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

using peakfields::Bounds;
using peakfields::Presence;

class HeapWatch {
 public:
  HeapWatch() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    hooked_ = installed;
#endif
    base_ = current().load();
    peak() = base_;
    rss0_ = maxRss();
  }
  // Largest growth of the heap since construction, in bytes.
  double growth() const {
    if (hooked_) return static_cast<double>(peak().load() - base_);
    return static_cast<double>(maxRss() - rss0_);
  }

 private:
  static std::atomic<long long>& current() {
    static std::atomic<long long> c{0};
    return c;
  }
  static std::atomic<long long>& peak() {
    static std::atomic<long long> p{0};
    return p;
  }
#if defined(__SANITIZE_ADDRESS__)
  static void onMalloc(const volatile void*, size_t size) {
    const long long now = current() += static_cast<long long>(size);
    long long p = peak().load();
    while (now > p && !peak().compare_exchange_weak(p, now)) {
    }
  }
  static void onFree(const volatile void* ptr) {
    current() -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
  }
#endif
  static long long maxRss() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long long>(u.ru_maxrss) * 1024;
  }
  bool hooked_ = false;
  long long base_ = 0;
  long long rss0_ = 0;
};

// What a stored key holds, as the hostile value is written into it.
enum Kind { kScalar, kInteger, kPoint, kSequence, kIntegerSequence, kPointSequence, kPeakSequence };

struct Key {
  std::string name;
  Kind kind;
  Bounds bounds;  // of the descriptor the stored form was written from
};

// The numeric keys of the stored list, with their bounds on d.
class KeyList {
 public:
  std::vector<Key> keys;
  void operator()(const char*, const cv::Mat&, Presence) {}
  void operator()(const char* k, const int&, Presence, const Bounds& b) { keys.push_back({k, kInteger, b}); }
  void operator()(const char* k, const bool&, Presence, const Bounds& b) { keys.push_back({k, kInteger, b}); }
  void operator()(const char* k, const float&, Presence, const Bounds& b) { keys.push_back({k, kScalar, b}); }
  void operator()(const char* k, const double&, Presence, const Bounds& b) { keys.push_back({k, kScalar, b}); }
  void operator()(const char* k, const cv::Point2f&, Presence, const Bounds& b) { keys.push_back({k, kPoint, b}); }
  void operator()(const char* k, const std::vector<int>&, Presence, const Bounds& b) {
    keys.push_back({k, kIntegerSequence, b});
  }
  void operator()(const char* k, const std::vector<float>&, Presence, const Bounds& b) {
    keys.push_back({k, kSequence, b});
  }
  void operator()(const char* k, const std::vector<double>&, Presence, const Bounds& b) {
    keys.push_back({k, kSequence, b});
  }
  void operator()(const char* k, const std::vector<cv::Point2f>&, Presence, const Bounds& b) {
    keys.push_back({k, kPointSequence, b});
  }
  void operator()(const char* k, const std::vector<cv::Vec4f>&, Presence, const Bounds& b) {
    keys.push_back({k, kPeakSequence, b});
  }
};

std::vector<Key> keysOf(const PeakPatternDescriptor& d) {
  KeyList list;
  peakfields::forEachStoredField(d, list);
  return list.keys;
}

std::vector<std::string> keyNames() {
  std::vector<std::string> names;
  for (const Key& k : keysOf(PeakPatternDescriptor())) names.push_back(k.name);
  return names;
}

// A small trained and pruned detector's stored form, its template and a
// scene that shows it once.
struct Stored {
  cv::Mat templ, scene;
  std::string text;
  std::vector<Key> own, backup;  // the keys with the bounds of the template and of its trained state
};

const Stored& stored() {
  static const Stored s = [] {
    Stored r;
    r.templ = patterndraw::patternTemplate(cv::Size(40, 30));
    r.scene = patterndraw::patternScene(cv::Size(96, 80), r.templ, {{48.3, 40.6, 4, 1}});
    PatternDetector det;
    det.threadNum = 1;
    if (!det.train(r.templ, nullptr) || !det.prune(r.templ, {0, 2})) return r;
    r.text = pdtest::storeDetector(det);
    cv::FileStorage fs(r.text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const PeakPatternDescriptorPtr d = readPeakPatternDescriptor(fs["templateDesc"]);
    if (!d || !d->backupDescPtr) return r;
    r.own = keysOf(*d);
    r.backup = keysOf(*d->backupDescPtr);
    return r;
  }();
  return s;
}

std::string number(double v) {
  if (std::isnan(v)) return ".Nan";
  if (std::isinf(v)) return v > 0 ? ".Inf" : "-.Inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  std::string s = text;
  // An exponent without a point does not read as a real.
  const size_t e = s.find('e');
  if (e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
  return s;
}

// The hostile values of a key: 0, -1, just past either bound (of the first
// component), 2e9, 1e30, NaN and both infinities.
std::vector<std::string> hostileValues(const Key& k) {
  const peakfields::Range r = k.bounds.c[0];
  const bool integer = k.kind == kInteger || k.kind == kIntegerSequence;
  std::vector<std::string> v = {"0", "-1", "2000000000", "1.0e+30", ".Nan", ".Inf", "-.Inf"};
  if (integer) {
    v.push_back(number(std::floor(r.lo) - 1));
    v.push_back(number(std::ceil(r.hi) + 1));
  } else {
    v.push_back(number(r.lo - 1e-3 * std::max(1.0, std::fabs(r.lo))));
    v.push_back(number(r.hi + 1e-3 * std::max(1.0, std::fabs(r.hi))));
  }
  return v;
}

// The stored text with `key` of the map that starts at `map` (its keys
// indented by `indent`) holding `value`: a plain number replaced, a point
// set to (value, value), a sequence's first number replaced; a key the form
// leaves out is added with one entry.
std::string withValue(const std::string& text, const std::string& map, int indent, const Key& k,
                      const std::string& value) {
  const size_t from = text.find(map);
  if (from == std::string::npos) return "";
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out = text;
  const size_t at = out.find("\n" + pad + k.name + ":", from);
  if (at == std::string::npos) {
    std::string entry = value;
    if (k.kind == kPointSequence) entry = value + ", " + value;
    if (k.kind == kPeakSequence) entry = value + ", 1., 100., 0.";
    const size_t line = from + map.size();
    return out.insert(line, pad + k.name + ": [ " + entry + " ]\n");
  }
  const size_t vs = at + 1 + pad.size() + k.name.size() + 2;
  const size_t eol = out.find('\n', vs);
  if (k.kind == kScalar || k.kind == kInteger) return out.replace(vs, eol - vs, value);
  if (k.kind == kPoint) return out.replace(vs, eol - vs, "[ " + value + ", " + value + " ]");
  // "[ a, b, ..." : the first number.
  const size_t first = out.find_first_not_of("[ ", vs);
  const size_t end = out.find_first_of(", ]\n", first);
  return out.replace(first, end - first, value);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The form is refused naming the key, and leaves the detector untrained; or
// it goes through read, detect, prune, detect and drawPoseFitted in time and
// memory.
void expectRefusedOrHarmless(const std::string& text, const std::string& key) {
  const Stored& s = stored();
  ReportCapture reports;
  HeapWatch heap;
  const auto t0 = std::chrono::steady_clock::now();
  PatternDetector det;
  det.threadNum = 2;
  if (!pdtest::loadDetector(det, text)) {
    EXPECT_TRUE(reports.contains("\"" + key + "\"")) << (reports.empty() ? "" : reports.conditions()[0]);
    EXPECT_FALSE(det.isTrained());
    EXPECT_LT(secondsSince(t0), 2.0);
    return;
  }
  cv::Vec4f pose(0, 0, 0, 1);
  det.detect(s.scene, &pose, nullptr, nullptr);
  det.prune(s.templ, {1});
  det.detect(s.scene, &pose, nullptr, nullptr);
  det.drawPoseFitted(cv::Vec4f(48, 40, 10, 1), true, zeroScalar, zeroScalar);
  EXPECT_LT(secondsSince(t0), 2.0);
  EXPECT_LT(heap.growth(), 256.0 * 1024 * 1024);
}

class StoredKey : public ::testing::TestWithParam<std::string> {};

TEST_P(StoredKey, HostileValuesAreRefusedOrHarmless) {
  const Stored& s = stored();
  ASSERT_FALSE(s.text.empty());
  struct Map {
    const char* header;
    int indent;
    const std::vector<Key>* keys;
  };
  const Map maps[] = {{"templateDesc:\n", 3, &s.own}, {"\n   backupDesc:\n", 6, &s.backup}};
  for (const Map& m : maps) {
    const auto k = std::find_if(m.keys->begin(), m.keys->end(), [&](const Key& e) { return e.name == GetParam(); });
    ASSERT_NE(k, m.keys->end());
    for (const std::string& v : hostileValues(*k)) {
      SCOPED_TRACE(std::string(m.header) + " " + k->name + ": " + v);
      const std::string text = withValue(s.text, m.header, m.indent, *k, v);
      ASSERT_FALSE(text.empty());
      expectRefusedOrHarmless(text, k->name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryNumericKey, StoredKey, ::testing::ValuesIn(keyNames()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// Two one-field edits that once got through: a trained state centred far off
// the template (its next pruning built a structuring element of 56 500
// pixels a side) and a coarse step near the int range (the grid's column
// step overflowed). Both are refused at once, naming the key.
TEST(StoredKeyBounds, FarCentreAndHugeCoarseStepAreRefused) {
  const Stored& s = stored();
  ASSERT_FALSE(s.text.empty());
  const Key cen{"cen", kPoint, {}};
  const Key step{"maxCoarseStepX", kInteger, {}};
  for (const std::string& text : {withValue(s.text, "\n   backupDesc:\n", 6, cen, "2.0e+04"),
                                  withValue(s.text, "templateDesc:\n", 3, step, "2000000000")}) {
    PatternDetector det;
    ASSERT_TRUE(pdtest::loadDetector(det, s.text));
    ReportCapture reports;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pdtest::loadDetector(det, text));
    EXPECT_LT(secondsSince(t0), 1.0);
    EXPECT_TRUE(reports.contains("\"cen\"") || reports.contains("\"maxCoarseStepX\""));
    EXPECT_FALSE(det.isTrained());
  }
  // The unedited form reads, and finds the template.
  PatternDetector det;
  ASSERT_TRUE(pdtest::loadDetector(det, s.text));
  cv::Vec4f pose;
  EXPECT_GT(det.detect(s.scene, &pose, nullptr, nullptr), 70.f);
}

// The same values set on an installed template, past every check of the
// stored form: the coarse grid steps in 64 bits and the tuning caps the
// coarse-skip size, so detection and pruning finish, quickly.
TEST(StoredKeyBounds, ValuesPastTheChecksCannotCrash) {
  const Stored& s = stored();
  ASSERT_FALSE(s.text.empty());
  pdtest::InstallableDetector det;
  det.threadNum = 1;
  ASSERT_TRUE(pdtest::loadDetector(det, s.text));
  const PeakPatternDescriptorPtr d = det.installed();
  ASSERT_TRUE(d && d->backupDescPtr);
  d->maxCoarseStepX = 2000000000;
  d->maxCoarseStepY = 2000000000;
  d->backupDescPtr->cen = cv::Point2f(2e4f, 2e4f);
  HeapWatch heap;
  const auto t0 = std::chrono::steady_clock::now();
  cv::Vec4f pose;
  det.coarseStepX = 2000000000;
  det.detect(s.scene, &pose, nullptr, nullptr);
  det.coarseStepX = 0;
  EXPECT_TRUE(det.prune(s.templ, {1}));
  det.detect(s.scene, &pose, nullptr, nullptr);
  EXPECT_LT(secondsSince(t0), 2.0);
  EXPECT_LT(heap.growth(), 256.0 * 1024 * 1024);
}

// The lines of a YAML text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    const size_t eol = text.find('\n', from);
    const size_t end = eol == std::string::npos ? text.size() : eol;
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

size_t indentOf(const std::string& line) { return line.find_first_not_of(' '); }

// The stored text without `key` of the map reached through `path` (map
// names from "templateDesc" down): its line and the lines that continue it
// (indented deeper) removed. Empty when the map holds no such key.
std::string withoutKey(const std::string& text, const std::vector<std::string>& path, const std::string& key) {
  const std::vector<std::string> lines = linesOf(text);
  size_t first = 0, last = lines.size(), indent = 0;
  for (const std::string& map : path) {
    size_t at = last;
    for (size_t i = first; i < last; ++i)
      if (indentOf(lines[i]) == indent && lines[i].compare(indent, map.size() + 1, map + ":") == 0) at = i;
    if (at == last) return "";
    first = at + 1;
    const size_t mapIndent = indent;
    indent = first < lines.size() ? indentOf(lines[first]) : 0;
    size_t end = first;
    while (end < last && indentOf(lines[end]) > mapIndent) ++end;
    last = end;
  }
  std::string out;
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= first && i < last && indentOf(lines[i]) == indent && lines[i].compare(indent, key.size() + 1, key + ":") == 0) {
      found = true;
      while (i + 1 < last && indentOf(lines[i + 1]) > indent) ++i;
      continue;
    }
    out += lines[i] + "\n";
  }
  return found ? out : "";
}

// Every key of every map of a stored template (the template, its
// full-resolution template, its kept trained state and that state's
// full-resolution template) deleted on its own: the form is refused naming
// the key, or it still reads and finds the template, before and after a
// pruning, as the whole form does.
TEST(StoredKeyDeletion, EachKeyIsRequiredOrItsAbsenceHarmless) {
  const Stored& s = stored();
  ASSERT_FALSE(s.text.empty());
  const cv::Point2f truth(48.3f, 40.6f);
  // What the whole form finds.
  auto search = [&](PatternDetector& det, cv::Vec4f* pose) { return det.detect(s.scene, pose, nullptr, nullptr); };
  float whole = 0, wholePruned = 0;
  {
    PatternDetector det;
    det.threadNum = 1;
    ASSERT_TRUE(pdtest::loadDetector(det, s.text));
    cv::Vec4f pose;
    whole = search(det, &pose);
    ASSERT_TRUE(det.prune(s.templ, {1}));
    wholePruned = search(det, &pose);
    ASSERT_GT(whole, 70.f);
    ASSERT_GT(wholePruned, 70.f);
  }
  cv::FileStorage fs(s.text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const std::vector<std::vector<std::string>> maps = {
      {"templateDesc"}, {"templateDesc", "oriDesc"}, {"templateDesc", "backupDesc"},
      {"templateDesc", "backupDesc", "oriDesc"}};
  for (const std::vector<std::string>& path : maps) {
    cv::FileNode node = fs.root();
    std::string where;
    for (const std::string& m : path) {
      node = node[m];
      where += m + "/";
    }
    ASSERT_TRUE(node.isMap()) << where;
    for (const std::string& key : node.keys()) {
      SCOPED_TRACE(where + key);
      const std::string text = withoutKey(s.text, path, key);
      ASSERT_FALSE(text.empty());
      ReportCapture reports;
      PatternDetector det;
      det.threadNum = 1;
      if (!pdtest::loadDetector(det, text)) {
        EXPECT_TRUE(reports.contains("\"" + key + "\"")) << (reports.empty() ? "" : reports.conditions()[0]);
        EXPECT_FALSE(det.isTrained());
        continue;
      }
      cv::Vec4f pose(0, 0, 0, 1);
      EXPECT_GT(search(det, &pose), whole - 5.f);
      EXPECT_LT(cv::norm(cv::Point2f(pose[0], pose[1]) - truth), 1.0);
      EXPECT_TRUE(det.prune(s.templ, {1}));
      EXPECT_GT(search(det, &pose), wholePruned - 5.f);
      EXPECT_LT(cv::norm(cv::Point2f(pose[0], pose[1]) - truth), 1.0);
      // A form without its trained state (as stored before it was kept)
      // prunes its pruned peaks, and says so.
      if (key != "backupDesc") {
        EXPECT_TRUE(reports.empty()) << reports.conditions()[0];
      }
    }
  }
}

// Values within each key's own bounds that no training gives, refused with
// the key named: a centre away from the template's middle, coarse weights
// that are not the weights' signs, a full-resolution template at another
// level, and many more peaks than the template has pixels (each is compiled
// at every angle and scale: 100 000 of them held a search for seconds and
// hundreds of megabytes).
TEST(StoredKeyBounds, ValuesNoTrainingGivesAreRefused) {
  const Stored& s = stored();
  ASSERT_FALSE(s.text.empty());
  cv::FileStorage fs(s.text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const cv::FileNode desc = fs["templateDesc"];
  const int w = static_cast<int>(desc["w"]), h = static_cast<int>(desc["h"]);
  std::vector<float> weights;
  desc["weights"] >> weights;
  ASSERT_GT(weights.size(), 1u);

  // 100 000 copies of the first peak, each with weight 1.
  const int many = 100000;
  ASSERT_GT(many, w * h);
  std::vector<cv::Vec4f> peaks;
  desc["peaks"] >> peaks;
  std::string text = s.text;
  // (A form without its trained state, so that the pruned peaks need not match.)
  for (const char* key : {"peaks", "weights", "coarseWeights", "wtotal", "pruneList", "backupDesc"})
    text = withoutKey(text, {"templateDesc"}, key);
  std::string lines = "   peaks: [ ", ones = "[ ";
  char peak[120];
  std::snprintf(peak, sizeof peak, "%.9g, %.9g, %.9g, %.9g", peaks[0][0], peaks[0][1], peaks[0][2], peaks[0][3]);
  for (int i = 0; i < many; ++i) {
    lines += std::string(i ? ", " : "") + peak;
    ones += i ? ", 1." : "1.";
  }
  ones += " ]";
  lines += " ]\n   weights: " + ones + "\n   coarseWeights: " + ones + "\n   wtotal: " + std::to_string(many) + ".\n";
  const size_t at = text.find("templateDesc:\n") + std::string("templateDesc:\n").size();
  const std::string manyPeaks = text.insert(at, lines);

  const float firstSign = weights[0] > 0 ? 1.f : weights[0] < 0 ? -1.f : 0.f;
  struct Case {
    const char* what;
    std::string text;
    const char* report;
  };
  const Case cases[] = {
      {"centre at the corner", withValue(s.text, "templateDesc:\n", 3, {"cen", kPoint, {}}, "0."), "\"cen\""},
      {"centre 2 px off", withValue(s.text, "templateDesc:\n", 3, {"cen", kPoint, {}}, number(w / 2.0 + 2)),
       "\"cen\""},
      {"full-resolution centre off",
       withValue(s.text, "\n   oriDesc:\n", 6, {"cen", kPoint, {}}, "3."), "oriDesc: key \"cen\""},
      {"a coarse weight not the weight's sign",
       withValue(s.text, "templateDesc:\n", 3, {"coarseWeights", kSequence, {}}, firstSign > 0 ? "0." : "1."),
       "\"coarseWeights\" not the signs"},
      {"full resolution at level 0.5", withValue(s.text, "\n   oriDesc:\n", 6, {"sLevel", kScalar, {}}, "0.5"),
       "\"sLevel\""},
      {"100 000 peaks", manyPeaks, "\"peaks\": more than one per pixel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.text.empty());
    ReportCapture reports;
    const auto t0 = std::chrono::steady_clock::now();
    PatternDetector det;
    det.threadNum = 1;
    if (pdtest::loadDetector(det, c.text)) {
      ADD_FAILURE() << "read";
      continue;
    }
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_TRUE(reports.contains(c.report)) << (reports.empty() ? "" : reports.conditions()[0]);
    EXPECT_FALSE(det.isTrained());
  }
}

}  // namespace
