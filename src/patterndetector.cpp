// PatternDetector: parameters and their search pack, the locks, training and
// detection with their region and rectangle forms, and the module
// registration.
#include "mrcore.h"

#include "patterndetector.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "cvcolor.h"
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
  const PeakPatternSearchSettings settings = searchSettingsOf(*this);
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
  const PeakPatternSearchSettings settings = searchSettingsOf(*this);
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
  const PeakPatternSearchSettings settings = searchSettingsOf(*this);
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
  DetectRoi droi;
  droi.addRoi(rect, RoiShapeType::Rectangle, nullptr);
  return detectMultiInRoi(img, droi, poses, scores, candMap, reserved, maxCount);
}
