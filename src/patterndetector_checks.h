// PatternDetector: the reports of settings and arguments an operation
// refuses or takes within their range, shared by its sources.
#pragma once

#include "mrcore.h"

#include <cmath>
#include <sstream>
#include <string>
#include <utility>

namespace pdcheck {

// Reports "op: what" through the report macro.
inline void report(const char* op, const std::string& what) {
  const std::string text = std::string(op) + ": " + what;
  MR_REPORT(text.c_str());
}

// A number as a report shows it ("nan", "inf", "-1", "0.5").
inline std::string numberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// False, with a report naming each offending field and the consequence,
// when a reference-point offset is not a finite number.
inline bool offsetsFinite(const char* op, float xOffset, float yOffset, const char* consequence) {
  bool finite = true;
  for (const auto& [field, v] : {std::pair<const char*, float>{"xOffset", xOffset}, {"yOffset", yOffset}}) {
    if (std::isfinite(v)) continue;
    report(op, std::string(field) + " " + numberText(v) + " is not a finite number: " + consequence);
    finite = false;
  }
  return finite;
}

}  // namespace pdcheck
