// PatternDetector: parameters and their search pack, the locks, training and
// detection with their region and rectangle forms, and the module
// registration.
#include "mrcore.h"

#include "patterndetector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "cvcolor.h"
#include "patterndetector_checks.h"
#include "peakdetect.h"
#include "peaktrain.h"

BRAKKEN_REGISTER_MODULE(PatternDetector);

namespace {

std::atomic<PatternDetector::SearchObserver> searchObserver{nullptr};

// Tells the observer that a matcher run starts, and that it ended when the
// scope is left (also by an exception).
class SearchInFlight {
 public:
  SearchInFlight() : observer_(searchObserver.load(std::memory_order_acquire)) {
    if (observer_) observer_(1);
  }
  ~SearchInFlight() {
    if (observer_) observer_(-1);
  }
  SearchInFlight(const SearchInFlight&) = delete;
  SearchInFlight& operator=(const SearchInFlight&) = delete;

 private:
  PatternDetector::SearchObserver observer_;
};

void reportFailure(const char* what, const std::exception& e) {
  const std::string text = std::string(what) + ": " + e.what();
  MR_REPORT(text.c_str());
}

using pdcheck::numberText;
using pdcheck::report;

cv::Mat grayOf(const cv::Mat& img) {
  cv::Mat gray;  // stays empty for a channel count that cannot be converted
  convertToGray(img, gray);
  return gray;
}

// The parameters that shape a search.
PeakPatternSearchSettings searchSettingsOf(const PatternDetector& d) {
  PeakPatternSearchSettings s;
  s.acThres = d.acThres;
  s.coarseACThres = d.coarseACThres;
  s.angle = d.angle;
  s.scale = d.scale;
  s.overlap = d.overlap;
  s.ignorePolarity = d.ignorePolarity;
  s.ignoreMissing = d.ignoreMissing;
  s.threadNum = d.threadNum;
  s.accLevel = d.accLevel;
  s.coarseStepX = d.coarseStepX;
  s.coarseStepY = d.coarseStepY;
  s.bias = d.bias;
  s.useCache = d.useCache;
  s.strictScore = d.strictScore;
  s.grayValueWeight = d.grayValueWeight;
  return s;
}

// A search parameter outside its range [lo, hi] is taken at the nearest end,
// and the report names the field.
void keepWithin(const char* op, const char* field, int& v, int lo, int hi) {
  if (v >= lo && v <= hi) return;
  const int to = v < lo ? lo : hi;
  report(op, std::string(field) + " " + std::to_string(v) + " lies outside " + std::to_string(lo) + ".." +
                 std::to_string(hi) + ", taken as " + std::to_string(to));
  v = to;
}

// The search parameters as a search takes them: a percentage outside
// 0..100, `angle` outside 0..180 and `scale` outside 0..50 are taken at the
// nearest end; an `accLevel` above 4 keeps its accuracy code 0 (a search as
// at level 0). Each such value is reported, and so are offsets that are not
// numbers, which the search does not read.
PeakPatternSearchSettings checkedSearchSettings(const PatternDetector& d, const char* op) {
  PeakPatternSearchSettings s = searchSettingsOf(d);
  keepWithin(op, "acThres", s.acThres, 0, 100);
  keepWithin(op, "coarseACThres", s.coarseACThres, 0, 100);
  keepWithin(op, "angle", s.angle, 0, 180);
  keepWithin(op, "scale", s.scale, 0, 50);
  keepWithin(op, "overlap", s.overlap, 0, 100);
  keepWithin(op, "grayValueWeight", s.grayValueWeight, 0, 100);
  if (s.accLevel > 4)
    report(op, "accLevel " + std::to_string(s.accLevel) +
                   " lies outside 0..4 (negative: the default): searched with accuracy code 0, as at level 0, "
                   "without final refinement");
  pdcheck::offsetsFinite(op, d.xOffset, d.yOffset, "getRefPoint gives no point");
  return s;
}

// A rectangle of four corners must have finite ones; fewer than four corners
// stand for the whole image.
bool cornersUsable(const char* op, const std::vector<cv::Point2f>& rect) {
  if (rect.size() < 4) return true;
  for (size_t i = 0; i < 4; ++i) {
    if (std::isfinite(rect[i].x) && std::isfinite(rect[i].y)) continue;
    report(op, "corner " + std::to_string(i) + " of the rectangle, (" + numberText(rect[i].x) + ", " +
                   numberText(rect[i].y) + "), is not a finite point");
    return false;
  }
  return true;
}

// The number of peaks a prune list can name: the search peaks, then the
// full-resolution peaks, of the template as trained (or, for a pruned
// template read without its trained state, as it is).
int prunablePeakCount(const PeakPatternDescriptor& desc) {
  const PeakPatternDescriptor& src = desc.backupDescPtr ? *desc.backupDescPtr : desc;
  const PeakPatternDescriptor* ori = src.oriDescPtr ? src.oriDescPtr.get() : desc.oriDescPtr.get();
  return static_cast<int>(src.peaks.size() + (ori ? ori->peaks.size() : 0));
}

// Maps the (x, y) of every element of a CV_32FC3 candidate map from region to
// image coordinates in place.
void candidatesToImage(const DetectRoi& roi, cv::Mat& candMap) {
  for (int r = 0; r < candMap.rows; ++r) {
    cv::Vec3f* row = candMap.ptr<cv::Vec3f>(r);
    for (int c = 0; c < candMap.cols; ++c) roi.pointToImage(row[c][0], row[c][1]);
  }
}

// Searches through `search` with a fresh candidate map when the caller wants
// one; the caller's map is replaced, mapped to image coordinates, only when
// the search filled it with candidates.
template <typename Search>
auto searchWithCandidates(const DetectRoi& roi, cv::Mat* candMap, Search search) {
  if (!candMap) return search(nullptr);
  cv::Mat found;
  const auto result = search(&found);
  if (!found.empty() && found.type() == CV_32FC3) {
    candidatesToImage(roi, found);
    *candMap = found;
  }
  return result;
}

}  // namespace

PatternDetector::PatternDetector() = default;
PatternDetector::~PatternDetector() = default;

RwMutex& PatternDetector::detectMutex() {
  static RwMutex mutex;
  return mutex;
}

void PatternDetector::setSearchObserver(SearchObserver observer) {
  searchObserver.store(observer, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Parameter pack

void PatternDetector::makeParamPack(PeakPatternParamPack& pack, int defaultCode, unsigned hardwareThreads) const {
  const PeakPatternSearchSettings settings = checkedSearchSettings(*this, "PatternDetector::makeParamPack");
  // The template's largest steps are read under the same hold that sees it
  // trained, so that a concurrent clear or read cannot come in between.
  SharedLock sharedLock(descMutex);
  pack = makePeakPatternParamPack(settings, templateDesc.get(), defaultCode, hardwareThreads);
}

void PatternDetector::makeParamPack(PeakPatternParamPack& pack, int defaultCode) const {
  makeParamPack(pack, defaultCode, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------
// Training

bool PatternDetector::train(const cv::Mat& img, const cv::Mat* mask) {
  const cv::Mat templateGray = grayOf(img);
  PeakPatternDescriptorPtr descPtr;
  {
    WriteLock writeLock(descMutex);
    try {
      // Only a finalised, searchable template is installed.
      descPtr = trainPeakPatternDesc(templateGray, detailLevel, mask);
    } catch (const std::exception& e) {
      reportFailure("PatternDetector::train", e);
      return false;
    }
    if (!descPtr) return false;
    templateDesc.swap(descPtr);
  }
  return true;  // the previous template is released here, outside the lock
}

bool PatternDetector::trainRect(const cv::Mat& img, const std::vector<cv::Point2f>& rect) {
  if (!cornersUsable("PatternDetector::trainRect", rect)) return false;
  DetectRoi droi;
  droi.addRoi(rect, RoiShapeType::Rectangle, nullptr);
  cv::Mat roiMask;
  const cv::Mat roiImg = droi.getRoiImage(img, &roiMask);
  return train(roiImg, &roiMask);
}

bool PatternDetector::isTrained() const {
  SharedLock sharedLock(descMutex);
  return templateDesc != nullptr;
}

void PatternDetector::clear() {
  PeakPatternDescriptorPtr old;
  WriteLock writeLock(descMutex);
  templateDesc.swap(old);
}

bool PatternDetector::prune(const cv::Mat& img, const std::vector<int>& pruneIdx) {
  // The template was trained on the grey image: prune against the same.
  const cv::Mat gray = grayOf(img);
  WriteLock writeLock(descMutex);
  if (!templateDesc) return false;
  const int count = prunablePeakCount(*templateDesc);
  for (const int i : pruneIdx) {
    if (i >= 0 && i < count) continue;
    report("PatternDetector::prune", "index " + std::to_string(i) + " lies outside 0.." + std::to_string(count - 1) +
                                         ", the template's " + std::to_string(count) + " peaks; nothing pruned");
    return false;
  }
  // A pruned template read from a form without "backupDesc" has no trained
  // state to start from: the list applies to the peaks left.
  if (!templateDesc->pruneList.empty() && !templateDesc->backupDescPtr)
    MR_REPORT("PatternDetector::prune: no trained state stored with the pruned template; the list applies to its pruned peaks");
  try {
    return finalizePeakPatternDesc(gray, templateDesc, pruneIdx);
  } catch (const std::exception& e) {
    reportFailure("PatternDetector::prune", e);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Detection

float PatternDetector::detect(const cv::Mat& img, cv::Vec4f* pose, cv::Mat* candMap, const cv::Mat* mask) {
  if (!MR_CHECK(pose != nullptr)) return 0.f;
  const cv::Mat imgGray = grayOf(img);
  const PeakPatternSearchSettings settings = checkedSearchSettings(*this, "PatternDetector::detect");
  const unsigned hardwareThreads = std::thread::hardware_concurrency();

  WriteLock descLock(descMutex);
  if (!templateDesc) return 0.f;
  PeakPatternParamPack paramPack = makePeakPatternParamPack(settings, templateDesc.get(), 0x23, hardwareThreads);
  std::optional<WriteLock> mutexGuard;
  if (enableDetectMutex) mutexGuard.emplace(detectMutex());
  try {
    SearchInFlight inFlight;
    return detectPeakPattern(imgGray, *templateDesc, *pose, candMap, paramPack, mask);
  } catch (const std::exception& e) {
    reportFailure("PatternDetector::detect", e);
    return 0.f;
  }
}

int PatternDetector::detectMulti(const cv::Mat& img, std::vector<cv::Vec4f>* poses, std::vector<float>* scores,
                                 cv::Mat* candMap, int /*reserved*/, int maxCount, const cv::Mat* mask) {
  const cv::Mat imgGray = grayOf(img);
  const PeakPatternSearchSettings settings = checkedSearchSettings(*this, "PatternDetector::detectMulti");
  const unsigned hardwareThreads = std::thread::hardware_concurrency();

  WriteLock descLock(descMutex);
  if (!templateDesc) return 0;
  PeakPatternParamPack paramPack = makePeakPatternParamPack(settings, templateDesc.get(), 0x12, hardwareThreads);
  std::optional<WriteLock> mutexGuard;
  if (enableDetectMutex) mutexGuard.emplace(detectMutex());
  try {
    SearchInFlight inFlight;
    return detectPeakPatterns(imgGray, *templateDesc, poses, scores, candMap, paramPack, maxCount, mask);
  } catch (const std::exception& e) {
    reportFailure("PatternDetector::detectMulti", e);
    return 0;
  }
}

float PatternDetector::detectInRoi(const cv::Mat& img, DetectRoi& roi, cv::Vec4f* pose, cv::Mat* candMap) {
  cv::Mat roiMask;
  const cv::Mat rotatedRoiMat = roi.getRoiImage(img, &roiMask);
  const float score = searchWithCandidates(
      roi, candMap, [&](cv::Mat* found) { return detect(rotatedRoiMat, pose, found, &roiMask); });
  if (score > 0 && pose) roi.pointToImage((*pose)[0], (*pose)[1]);
  return score;
}

float PatternDetector::detectInRect(const cv::Mat& img, const std::vector<cv::Point2f>& rect, cv::Vec4f* pose,
                                    cv::Mat* candMap) {
  if (!cornersUsable("PatternDetector::detectInRect", rect)) return 0.f;
  DetectRoi droi;
  droi.addRoi(rect, RoiShapeType::Rectangle, nullptr);
  return detectInRoi(img, droi, pose, candMap);
}

int PatternDetector::detectMultiInRoi(const cv::Mat& img, DetectRoi& roi, std::vector<cv::Vec4f>* poses,
                                      std::vector<float>* scores, cv::Mat* candMap, int reserved, int maxCount) {
  cv::Mat roiMask;
  const cv::Mat rotatedRoiMat = roi.getRoiImage(img, &roiMask);
  const int count = searchWithCandidates(roi, candMap, [&](cv::Mat* found) {
    return detectMulti(rotatedRoiMat, poses, scores, found, reserved, maxCount, &roiMask);
  });
  if (poses) {
    const int n = std::min(count, static_cast<int>(poses->size()));
    for (int i = 0; i < n; ++i) roi.pointToImage((*poses)[i][0], (*poses)[i][1]);
  }
  return count;
}

int PatternDetector::detectMultiInRect(const cv::Mat& img, const std::vector<cv::Point2f>& rect,
                                       std::vector<cv::Vec4f>* poses, std::vector<float>* scores, cv::Mat* candMap,
                                       int reserved, int maxCount) {
  if (!cornersUsable("PatternDetector::detectMultiInRect", rect)) return 0;
  DetectRoi droi;
  droi.addRoi(rect, RoiShapeType::Rectangle, nullptr);
  return detectMultiInRoi(img, droi, poses, scores, candMap, reserved, maxCount);
}
