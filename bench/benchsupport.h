// Shared main of the benchmarks: runs the selected benchmarks and prints, for
// each measured operation, its time as a ratio of the plain OpenCV (or brute
// force) baseline measured in the same run. A ratio below 1 means faster.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

// (measured benchmark, baseline benchmark), by full benchmark name.
using RatioPairs = std::vector<std::pair<std::string, std::string>>;
using Times = std::map<std::string, double>;

// Console output that also keeps each benchmark's best real time over its
// repetitions (the least disturbed run on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options = OO_None) : ConsoleReporter(options) {}
  // Takes the options of the command line (see consoleOptions) when the
  // benchmarks start.
  void setOptions(OutputOptions options) { output_options_ = options; }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double t = r.GetAdjustedRealTime();
      const auto it = times_.find(r.benchmark_name());
      if (it == times_.end() || t < it->second) times_[r.benchmark_name()] = t;
    }
  }
  const Times& times() const { return times_; }

 private:
  Times times_;
};

// A flag value as the benchmark library reads it: empty is true, and so is
// anything but "0", "f", "n", "false", "no" and "off" (any case).
inline bool truthy(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.size() == 1) return std::isalnum(static_cast<unsigned char>(v[0])) && v != "0" && v != "f" && v != "n";
  return !(v == "false" || v == "no" || v == "off");
}

// The console options that the library's own reporter would take from
// --benchmark_color (BENCHMARK_COLOR; "auto" by default: colour only when
// standard output is a terminal that is not "dumb") and
// --benchmark_counters_tabular (BENCHMARK_COUNTERS_TABULAR; off by default).
// Read before benchmark::Initialize, which removes the flags from argv.
inline benchmark::ConsoleReporter::OutputOptions consoleOptions(int argc, char** argv) {
  const char* envColour = std::getenv("BENCHMARK_COLOR");
  const char* envTabular = std::getenv("BENCHMARK_COUNTERS_TABULAR");
  std::string colour = envColour ? envColour : "auto";
  bool tabular = envTabular ? truthy(envTabular) : false;
  const std::string colourFlag = "--benchmark_color=";
  const std::string tabularFlag = "--benchmark_counters_tabular";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, colourFlag.size(), colourFlag) == 0) colour = a.substr(colourFlag.size());
    else if (a == tabularFlag) tabular = true;
    else if (a.compare(0, tabularFlag.size() + 1, tabularFlag + "=") == 0)
      tabular = truthy(a.substr(tabularFlag.size() + 1));
  }
  bool colourOn;
  if (colour == "auto") {
    const char* term = std::getenv("TERM");
    colourOn = isatty(STDOUT_FILENO) != 0 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  } else {
    colourOn = truthy(colour);
  }
  int options = benchmark::ConsoleReporter::OO_None;
  if (colourOn) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

// Pairs every "<base><oursSuffix>" with "<base><baseSuffix>" found in times.
inline RatioPairs suffixPairs(const Times& times, const std::string& oursSuffix,
                              const std::string& baseSuffix) {
  RatioPairs pairs;
  for (const auto& t : times) {
    const std::string& name = t.first;
    if (name.size() < oursSuffix.size() ||
        name.compare(name.size() - oursSuffix.size(), oursSuffix.size(), oursSuffix) != 0)
      continue;
    const std::string base = name.substr(0, name.size() - oursSuffix.size()) + baseSuffix;
    if (times.count(base)) pairs.emplace_back(name, base);
  }
  return pairs;
}

inline void printRatios(const Times& times, const RatioPairs& pairs) {
  std::printf("\ntime ratio (measured / baseline, below 1 is faster):\n");
  for (const auto& p : pairs) {
    const auto a = times.find(p.first), b = times.find(p.second);
    if (a == times.end() || b == times.end() || b->second <= 0) continue;
    std::printf("  %-44s / %-40s %7.3f\n", p.first.c_str(), p.second.c_str(), a->second / b->second);
  }
}

// Runs the benchmarks, then prints the ratios of the pairs that `pairsOf`
// picks from the measured times. Returns the process exit status.
inline int runWithRatios(int argc, char** argv, const std::function<RatioPairs(const Times&)>& pairsOf,
                         RatioReporter* reporter = nullptr) {
  const benchmark::ConsoleReporter::OutputOptions options = consoleOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter local;
  RatioReporter& rep = reporter ? *reporter : local;
  rep.setOptions(options);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  printRatios(rep.times(), pairsOf(rep.times()));
  return 0;
}

inline int runWithRatios(int argc, char** argv, const RatioPairs& pairs, RatioReporter* reporter = nullptr) {
  return runWithRatios(argc, argv, [&](const Times&) { return pairs; }, reporter);
}

}  // namespace benchsupport
