#pragma once
// Small pieces shared by the hub tools: reading a number from the command line
// (the whole argument must be a finite number, else the option is a usage
// error) and quoting a string for the JSON they print.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace cliutil {

inline bool parseDouble(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

inline std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace cliutil
