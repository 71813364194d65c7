// PatternDetector locking: the process-wide detection mutex, readers waiting
// for a detection, and concurrent use of one detector (run under
// ThreadSanitizer by scripts/tsan.sh).
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "patterndetector_fixture.h"
#include "reportcapture.h"

namespace {

using namespace std::chrono_literals;
using pdtest::InstallableDetector;

// Matcher runs in flight, the most seen at once, and what a run waits for
// before it ends.
std::atomic<int> inFlight{0};
std::atomic<int> mostInFlight{0};
std::atomic<bool> holdRuns{false};

// Each run waits (up to a bound) for a second run to join it, so that two
// runs that may overlap do overlap.
void waitForCompany(int delta) {
  if (delta < 0) {
    --inFlight;
    return;
  }
  const int now = ++inFlight;
  int seen = mostInFlight.load();
  while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {
  }
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (inFlight.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  seen = mostInFlight.load();
  const int later = inFlight.load();
  while (later > seen && !mostInFlight.compare_exchange_weak(seen, later)) {
  }
}

// Each run waits until the test releases it.
void holdUntilReleased(int delta) {
  if (delta < 0) {
    --inFlight;
    return;
  }
  ++inFlight;
  while (holdRuns.load()) std::this_thread::sleep_for(1ms);
}

class ObserverScope {
 public:
  explicit ObserverScope(PatternDetector::SearchObserver o) {
    inFlight = 0;
    mostInFlight = 0;
    PatternDetector::setSearchObserver(o);
  }
  ~ObserverScope() { PatternDetector::setSearchObserver(nullptr); }
};

int mostAtOnce(bool enableDetectMutex) {
  ObserverScope scope(&waitForCompany);
  InstallableDetector a, b;
  for (InstallableDetector* d : {&a, &b}) {
    d->install(pdtest::makeTemplate());
    d->enableDetectMutex = enableDetectMutex;
  }
  const cv::Mat img(64, 64, CV_8UC1, cv::Scalar(40));
  ReportCapture reports;
  auto run = [&img](PatternDetector* d) {
    cv::Vec4f pose;
    d->detect(img, &pose, nullptr, nullptr);
  };
  std::thread t1(run, &a), t2(run, &b);
  t1.join();
  t2.join();
  return mostInFlight.load();
}

TEST(PatternDetectorConcurrency, DetectionMutexSerialisesAllDetectors) {
  EXPECT_EQ(mostAtOnce(true), 1);
  EXPECT_EQ(mostAtOnce(false), 2);
}

TEST(PatternDetectorConcurrency, ReadersWaitForARunningDetection) {
  ObserverScope scope(&holdUntilReleased);
  InstallableDetector det;
  det.install(pdtest::makeTemplate());
  holdRuns = true;
  ReportCapture reports;
  std::thread detection([&det] {
    cv::Vec4f pose;
    det.detect(cv::Mat(64, 64, CV_8UC1, cv::Scalar(40)), &pose, nullptr, nullptr);
  });
  while (inFlight.load() == 0) std::this_thread::sleep_for(1ms);
  std::atomic<bool> drawn{false};
  std::thread reader([&] {
    det.drawPose(cv::Vec4f(30, 30, 0, 1), 64, 64, cv::Point2f(), false, zeroScalar, zeroScalar);
    drawn = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(drawn.load());
  holdRuns = false;
  detection.join();
  reader.join();
  EXPECT_TRUE(drawn.load());
}

// One detector used from several threads. Parameters are not guarded (the
// owner must not change them during an operation), so each group only mixes
// operations that share the template, not parameter writes with reads.
TEST(PatternDetectorConcurrency, TemplateOperationsFromManyThreads) {
  InstallableDetector source;
  source.install(pdtest::makeTemplate());
  const std::string stored = pdtest::storeDetector(source);
  const cv::Mat img(64, 64, CV_8UC1, cv::Scalar(40));
  const cv::Vec4f pose(30, 30, 10, 1);
  ReportCapture reports;

  // Replacing and dropping the template while it is drawn and listed.
  {
    InstallableDetector det;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) pdtest::loadDetector(det, stored);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) det.clear();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) det.drawPoseFitted(pose, true, zeroScalar, zeroScalar);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        det.getPeakPoints(pose);
        det.getIndicatorLines(pose, 0.f);
        det.getTemplateCenter();
      }
    });
    for (std::thread& t : threads) t.join();
  }

  // Training, clearing and detecting while packs are made.
  {
    InstallableDetector det;
    det.install(pdtest::makeTemplate());
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        det.train(img, nullptr);
        det.install(pdtest::makeTemplate(1 + i % 8, 8));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) det.clear();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        cv::Vec4f p;
        det.detect(img, &p, nullptr, nullptr);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        PeakPatternParamPack pack;
        det.makeParamPack(pack, 0x23, 4);
        EXPECT_TRUE(pack.coarseStepX == 0 || (pack.coarseStepX >= 1 && pack.coarseStepX <= 8));
      }
    });
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace
