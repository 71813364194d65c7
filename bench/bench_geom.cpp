// Geometry core against plain baselines in the same run: the k-d tree's
// radius and nearest searches against brute-force scans, and the library's
// rotation matrix with its point mapping against OpenCV's.
#include "geomhelpers.h"
#include "geomutils.h"
#include "kdtree.h"

#include <benchmark/benchmark.h>

#include "benchsupport.h"

#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

constexpr int kPoints = 10000;
constexpr float kField = 1000.f;

const std::vector<cv::Point2d>& cloud() {
  // The fixed seed gives the tree and the brute-force scans the same points on every run.
  static const std::vector<cv::Point2d> pts = [] {
    cv::RNG rng(1);
    std::vector<cv::Point2d> v(kPoints);
    for (auto& p : v) p = cv::Point2d(rng.uniform(0.f, kField), rng.uniform(0.f, kField));
    return v;
  }();
  return pts;
}

const std::vector<cv::Point2d>& queries() {
  static const std::vector<cv::Point2d> q = [] {
    cv::RNG rng(2);
    // The count must stay a power of two: the loops wrap their query index with & 255, so pass 256
    // starts again at query 0.
    std::vector<cv::Point2d> v(256);
    for (auto& p : v) p = cv::Point2d(rng.uniform(0.f, kField), rng.uniform(0.f, kField));
    return v;
  }();
  return q;
}

void BM_KdTreeRadius(benchmark::State& state) {
  const double radius = static_cast<double>(state.range(0));
  KdTree* tree = kdTreeCreate(2);
  static int dummy;
  // Filling the tree comes before the timed loop, so only searches are measured. Every insert
  // passes the same address, as the benchmark reads nothing but the number of results.
  for (const auto& p : cloud()) {
    const double pos[2] = {p.x, p.y};
    kdTreeInsert(tree, pos, &dummy);
  }
  size_t qi = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const cv::Point2d& q = queries()[qi++ & 255];
    const double pos[2] = {q.x, q.y};
    KdResultSet* set = kdTreeRadiusSearch(tree, pos, radius);
    found += kdResultSize(set);
    // Freeing the result set is part of the timed pass, so its cost counts towards the tree's
    // search.
    kdResultFree(set);
  }
  benchmark::DoNotOptimize(found);
  kdTreeFree(tree);
}

void BM_BruteForceRadius(benchmark::State& state) {
  const double radius = static_cast<double>(state.range(0));
  // Comparing squared distances avoids a square root per point. The limit is inclusive: at radius
  // 5, a point exactly 5 away gives 25 <= 25 and is a hit.
  const double r2 = radius * radius;
  size_t qi = 0;
  int64_t found = 0;
  std::vector<int> hits;
  // Room for all points up front, and clear() keeps the capacity, so the scan never reallocates
  // while timed.
  hits.reserve(kPoints);
  for (auto _ : state) {
    const cv::Point2d& q = queries()[qi++ & 255];
    hits.clear();
    const std::vector<cv::Point2d>& pts = cloud();
    for (int i = 0; i < kPoints; ++i) {
      const double dx = pts[i].x - q.x, dy = pts[i].y - q.y;
      if (dx * dx + dy * dy <= r2) hits.push_back(i);
    }
    found += static_cast<int64_t>(hits.size());
  }
  benchmark::DoNotOptimize(found);
}

// With 10000 points on a 1000 x 1000 field the density is 0.01, so a circle away from the edges
// holds about 0.8, 13 and 201 points at radius 5, 20 and 80. The three cases run from nearly empty
// to large results.
BENCHMARK(BM_KdTreeRadius)->Arg(5)->Arg(20)->Arg(80);
BENCHMARK(BM_BruteForceRadius)->Arg(5)->Arg(20)->Arg(80);

void BM_KdTreeNearest(benchmark::State& state) {
  KdTree* tree = kdTreeCreate(2);
  static int dummy;
  for (const auto& p : cloud()) {
    const double pos[2] = {p.x, p.y};
    kdTreeInsert(tree, pos, &dummy);
  }
  size_t qi = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const cv::Point2d& q = queries()[qi++ & 255];
    const double pos[2] = {q.x, q.y};
    KdResultSet* set = kdTreeNearest(tree, pos);
    found += kdResultSize(set);
    kdResultFree(set);
  }
  benchmark::DoNotOptimize(found);
  kdTreeFree(tree);
}

void BM_BruteForceNearest(benchmark::State& state) {
  size_t qi = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const cv::Point2d& q = queries()[qi++ & 255];
    const std::vector<cv::Point2d>& pts = cloud();
    // Squared distances on this field stay below about 2e6, so the first point always replaces
    // this start value. The strict comparison below keeps the lowest index on a tie.
    double best = 1e300;
    int bestIdx = -1;
    for (int i = 0; i < kPoints; ++i) {
      const double dx = pts[i].x - q.x, dy = pts[i].y - q.y;
      const double d = dx * dx + dy * dy;
      if (d < best) {
        best = d;
        bestIdx = i;
      }
    }
    found += bestIdx;
  }
  benchmark::DoNotOptimize(found);
}

BENCHMARK(BM_KdTreeNearest);
BENCHMARK(BM_BruteForceNearest);

std::vector<cv::Point2f> poseOffsets() {
  // Reseeding on each call hands all three rotation benchmarks the same 1000 offsets.
  cv::RNG rng(3);
  std::vector<cv::Point2f> v(1000);
  for (auto& p : v) p = cv::Point2f(rng.uniform(-50.f, 50.f), rng.uniform(-50.f, 50.f));
  return v;
}

void BM_RotationAffinePoints(benchmark::State& state) {
  const std::vector<cv::Point2f> src = poseOffsets();
  std::vector<cv::Point2f> pts;
  float angle = 0.f;
  for (auto _ : state) {
    // affinePoints maps pts in place, so each pass must start from src again; otherwise the
    // transforms would pile up. This copy is inside the timing.
    pts = src;
    const cv::Matx23f m = GeomUtils::getRotationAffine(cv::Point2f(0, 0), angle, 1.1f, 320.f, 240.f);
    affinePoints(pts, cv::Matx23d(m));
    // A new angle each pass means the matrix has to be rebuilt every time and its cost stays in
    // the measurement.
    angle += 0.5f;
    benchmark::DoNotOptimize(pts.data());
  }
}

void BM_RotationTransformPoints(benchmark::State& state) {
  const std::vector<cv::Point2f> src = poseOffsets();
  std::vector<cv::Point2f> pts;
  float angle = 0.f;
  for (auto _ : state) {
    const cv::Matx23f m = GeomUtils::getRotationAffine(cv::Point2f(0, 0), angle, 1.1f, 320.f, 240.f);
    GeomUtils::transformPoints(src, pts, m);
    angle += 0.5f;
    benchmark::DoNotOptimize(pts.data());
  }
}

void BM_OpenCvRotationTransform(benchmark::State& state) {
  const std::vector<cv::Point2f> src = poseOffsets();
  std::vector<cv::Point2f> pts;
  float angle = 0.f;
  for (auto _ : state) {
    // OpenCV turns the other way for a positive angle, hence the minus sign: the linear part
    // becomes 1.1 * [cos, -sin; sin, cos]. With the centre at the origin the translation starts at
    // zero, and the next two lines set it. At angle 90, offset (10, 0) lands on (320, 251).
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(0, 0), -angle, 1.1);
    m.at<double>(0, 2) += 320.0;
    m.at<double>(1, 2) += 240.0;
    cv::transform(src, pts, m);
    angle += 0.5f;
    benchmark::DoNotOptimize(pts.data());
  }
}

BENCHMARK(BM_RotationAffinePoints);
BENCHMARK(BM_RotationTransformPoints);
BENCHMARK(BM_OpenCvRotationTransform);

}  // namespace

int main(int argc, char** argv) {
  // The /5, /20 and /80 endings come from the Arg values at registration, so both lists must
  // change together. The single OpenCV rotation case serves as baseline for both of our point
  // mappings.
  return benchsupport::runWithRatios(argc, argv,
                                     {{"BM_KdTreeRadius/5", "BM_BruteForceRadius/5"},
                                      {"BM_KdTreeRadius/20", "BM_BruteForceRadius/20"},
                                      {"BM_KdTreeRadius/80", "BM_BruteForceRadius/80"},
                                      {"BM_KdTreeNearest", "BM_BruteForceNearest"},
                                      {"BM_RotationAffinePoints", "BM_OpenCvRotationTransform"},
                                      {"BM_RotationTransformPoints", "BM_OpenCvRotationTransform"}});
}
