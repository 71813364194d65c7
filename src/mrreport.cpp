#include "mrcore.h"

#include <atomic>
#include <cstdio>

namespace mrdiag {
namespace {
// Constant-initialised so that reports from static initialisers are safe.
std::atomic<ReportHook> g_hook{nullptr};
}  // namespace

void report(const char* condition, const char* file, int line) {
  ReportHook hook = g_hook.load(std::memory_order_acquire);
  if (hook) {
    hook(condition, file, line);
    return;
  }
  std::fprintf(stderr, "debug report: \"%s\" failed at %s:%d\n", condition ? condition : "",
               file ? file : "?", line);
}

ReportHook setReportHook(ReportHook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

}  // namespace mrdiag
