// A run's result whatever ran before it: the same hubs run again and again
// in one process, between other runs and other draws of the toolkit's
// pseudo-random source, and on two threads at once.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <QPointF>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

#include "algeg.h"
#include "generatedhub.h"
#include "hubdraw.h"
#include "quibrand.h"
#include "recordinghost.h"

namespace {

// A hub with the task hubgen writes for it: image, templates and parameters.
struct GeneratedHub {
  hubdraw::HubSpec drawn;
  hubdraw::HubGeom geom;
  cv::Mat image, centerRoi, bar, valve, background;

  explicit GeneratedHub(const hubdraw::HubSpec& s) : drawn(s), geom(hubdraw::geometry(s)) {
    const cv::Mat calib = hubdraw::finish(s, hubdraw::renderHub(s, geom, s.angle, {0, 0}), s.seed + 1, false);
    const GeneratorTemplates t = generatorTemplates(s, geom, calib, s.angle);
    bar = t.bar;
    valve = t.valve;
    const int half = static_cast<int>(0.3 * geom.radius);
    centerRoi = calib(cv::Rect(geom.centre.x - half, geom.centre.y - half, 2 * half, 2 * half)).clone();
    image = hubdraw::finish(s, hubdraw::renderHub(s, geom, s.angle, s.shift), s.seed, s.channels == 3);
    if (s.type == "car") background = hubdraw::finish(s, hubdraw::fixture(s), s.seed + 2, false);
  }

  void setUp(RecordingAlgorithm& alg, RecordingTask& task) const {
    alg.setParamValue("center", QPointF(geom.centre.x, geom.centre.y));
    alg.setParamValue("centerAlg", 1);
    alg.setParamValue("centerOffset", 25);
    alg.setParamValue("centerRoi", QVariant::fromValue(centerRoi));
    alg.setParamValue("wheelType", background.empty() ? 0 : 1);
    if (!background.empty()) {
      alg.setParamValue("background", QVariant::fromValue(background));
      alg.setParamValue("backgroundThresh", 15);
    }
    alg.setParamValue("barNum", drawn.spokes);
    alg.setParamValue("barScore", 60);
    alg.setParamValue("scoreTh", drawn.scoreTh);
    alg.setParamValue("withinOffset", geom.within);
    alg.setParamValue("valveDis", geom.valveDis);
    alg.setParamValue("valveWidth", drawn.valveWidth);
    alg.setParamValue("barTemplate", QVariant::fromValue(bar));
    alg.setParamValue("valveTemplate", QVariant::fromValue(valve));
    task.record().taskModelName = "HUB12##b";
    task.record().taskImageName = "hub.png";
    task.record().taskImage = image;
    task.setVariable("station", 1);
  }
};

// A car hub whose circle fit is borderline: with other sample draws its
// centre moves by 1 to 3 pixels and the angle by up to a degree.
hubdraw::HubSpec borderlineCarHub() {
  hubdraw::HubSpec s;
  s.type = "car";
  s.width = 640;
  s.height = 500;
  s.spokes = 8;
  s.angle = 33.9;
  s.shift = {16, 3};
  s.noise = 8;
  s.seed = 69;
  return s;
}

hubdraw::HubSpec motorcycleHub() {
  hubdraw::HubSpec s;
  s.width = 640;
  s.height = 480;
  return s;
}

struct Result {
  bool ok;
  double angle, score;
  int error;
  QPointF centre;
  bool operator==(const Result& o) const {
    return ok == o.ok && angle == o.angle && score == o.score && error == o.error && centre == o.centre;
  }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{ok " << r.ok << ", angle " << r.angle << ", score " << r.score << ", error " << r.error
            << ", centre (" << r.centre.x() << ", " << r.centre.y() << ")}";
}

// One task on the hub with the plug-in object algo, as a host that keeps
// the object loaded runs task after task.
Result runOn(algEg& algo, const GeneratedHub& hub) {
  RecordingAlgorithm alg;
  RecordingTask task;
  algo.declareParams(nullptr, &alg);
  hub.setUp(alg, task);
  const bool ok = algo.Exec(&task, &alg);
  return {ok, alg.result("angle").toDouble(), alg.result("score").toDouble(), alg.result("error").toInt(),
          alg.result("centerPoint").toPointF()};
}

class Rerun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    car_ = new GeneratedHub(borderlineCarHub());
    moto_ = new GeneratedHub(motorcycleHub());
  }
  static void TearDownTestSuite() {
    delete car_;
    delete moto_;
  }
  static GeneratedHub* car_;
  static GeneratedHub* moto_;
};
GeneratedHub* Rerun::car_ = nullptr;
GeneratedHub* Rerun::moto_ = nullptr;

TEST_F(Rerun, EveryRunGivesTheFirstRunsResult) {
  algEg algo;
  const Result car = runOn(algo, *car_);
  const Result moto = runOn(algo, *moto_);
  ASSERT_TRUE(car.ok);
  EXPECT_EQ(car.error, 0);
  EXPECT_LE(std::abs(car.centre.x() - (320 + 16)), 1) << car;
  EXPECT_LE(std::abs(car.centre.y() - (250 + 3)), 1) << car;
  ASSERT_TRUE(moto.ok);
  EXPECT_EQ(moto.error, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "round " << i);
    // Other code drawing on this thread between the runs.
    for (int k = 0; k < 100 * i + 7; ++k) quib_base::randValue();
    std::rand();
    EXPECT_EQ(runOn(algo, *car_), car);
    EXPECT_EQ(runOn(algo, *moto_), moto);
  }
  algEg another;
  EXPECT_EQ(runOn(another, *car_), car);
}

// Two threads run tasks at the same time, each on its own plug-in object,
// in opposite orders: each run gives what it gives alone.
TEST_F(Rerun, TwoThreadsAtOnceGiveTheSameResults) {
  algEg algo;
  const Result car = runOn(algo, *car_);
  const Result moto = runOn(algo, *moto_);

  std::atomic<int> ready{0};
  std::vector<std::vector<Result>> got(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      algEg own;
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < 4; ++i) got[t].push_back(runOn(own, (i + t) % 2 == 0 ? *car_ : *moto_));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[t][i], (i + t) % 2 == 0 ? car : moto) << "thread " << t << ", run " << i;
  }
}

}  // namespace
