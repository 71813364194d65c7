// The allocation guard: runs a step that allocates (a canvas, a padded copy,
// a table sized by the caller) and turns OpenCV's refusal or an exhausted
// heap into a report and a false result, so that no exception leaves the
// library and the caller returns its empty result.
#pragma once

#include "mrcore.h"

#include <new>

namespace mrdiag {

// Runs `step`; when it throws cv::Exception or std::bad_alloc, reports
// `what` (at the caller's file and line) and returns false.
template <typename Step>
bool guardAllocation(const char* what, Step&& step, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) {
  try {
    step();
    return true;
  } catch (const cv::Exception&) {
    report(what, file, line);
  } catch (const std::bad_alloc&) {
    report(what, file, line);
  }
  return false;
}

}  // namespace mrdiag
