// Matrix-to-QImage conversion of the host SDK against the plain OpenCV work
// it amounts to (a channel swap or a copy into a new buffer).
#include "mrcore.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <opencv2/imgproc.hpp>

#include "mrbase/zqbdefine.h"

namespace {

cv::Mat testImage(int type) {
  cv::Mat m(1536, 2048, type);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
  return m;
}

void BM_ConvMat2QImage(benchmark::State& state) {
  // The 8UC4 path logs on every call; keep the report readable.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  cv::Mat m = testImage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    QImage img = EngineBase::convMat2QImage(m);
    benchmark::DoNotOptimize(img.constBits());
  }
}

// The same result by plain OpenCV: BGR to RGB into a new matrix, or a copy.
void BM_OpenCvBaseline(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  cv::Mat m = testImage(type);
  for (auto _ : state) {
    cv::Mat out;
    if (type == CV_8UC3)
      cv::cvtColor(m, out, cv::COLOR_BGR2RGB);
    else
      out = m.clone();
    benchmark::DoNotOptimize(out.data);
  }
}

}  // namespace

BENCHMARK(BM_ConvMat2QImage)->Arg(CV_8UC1)->Arg(CV_8UC3)->Arg(CV_8UC4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvBaseline)->Arg(CV_8UC1)->Arg(CV_8UC3)->Arg(CV_8UC4)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
  benchsupport::RatioPairs pairs;
  for (const char* type : {"0", "16", "24"})
    pairs.emplace_back(std::string("BM_ConvMat2QImage/") + type, std::string("BM_OpenCvBaseline/") + type);
  return benchsupport::runWithRatios(argc, argv, pairs);
}
