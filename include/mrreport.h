// Non-fatal failure report of the vision library.
//
// A failed precondition is reported with the condition's text, the source file
// and the line; the function then goes on and returns its neutral result.
// Nothing here aborts or throws. Tests may install a hook to capture reports.
#pragma once

namespace mrdiag {

using ReportHook = void (*)(const char* condition, const char* file, int line);

// Reports one failed condition: to the installed hook, or to standard error.
void report(const char* condition, const char* file, int line);

// Installs a hook (nullptr restores the default standard-error report) and
// returns the previous one. Safe to call from any thread.
ReportHook setReportHook(ReportHook hook);

}  // namespace mrdiag

// Evaluates `cond`; when false, reports it and yields false. Usable in
// expressions: `if (!MR_CHECK(n > 0)) return -1;`.
#define MR_CHECK(cond) \
  (static_cast<bool>(cond) ? true : (::mrdiag::report(#cond, __FILE__, __LINE__), false))

// Reports an explicit message as the failed condition.
#define MR_REPORT(text) ::mrdiag::report((text), __FILE__, __LINE__)
