// Captures the library's failure reports for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mrreport.h"

// Hands the reporter a static hook that appends each condition to one mutex-guarded store shared
// by all instances. Constructing a nested capture therefore also empties what the outer one had
// gathered.
class ReportCapture {
 public:
  ReportCapture() { previous_ = mrdiag::setReportHook(&ReportCapture::hook); clear(); }
  // Nested captures must end in reverse order of construction, or an outdated hook is put back.
  ~ReportCapture() { mrdiag::setReportHook(previous_); }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  // Conditions reported since construction or the last clear().
  std::vector<std::string> conditions() const {
    std::lock_guard<std::mutex> lock(mutex());
    // Copied before the lock is released, so callers can loop over the result while the hook
    // appends.
    return store();
  }
  size_t count() const { return conditions().size(); }
  bool empty() const { return count() == 0; }
  bool contains(const std::string& text) const {
    for (const auto& c : conditions())
      if (c.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    store().clear();
  }

 private:
  static std::mutex& mutex() { static std::mutex m; return m; }
  static std::vector<std::string>& store() { static std::vector<std::string> s; return s; }
  static void hook(const char* condition, const char*, int) {
    std::lock_guard<std::mutex> lock(mutex());
    // A null condition is still counted, as an empty string.
    store().emplace_back(condition ? condition : "");
  }
  mrdiag::ReportHook previous_ = nullptr;
};
