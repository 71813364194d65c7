#include "mrcore.h"

#include "clinum.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli {

namespace {

enum class Read { Ok, NotANumber, OutOfRange };

// The whole text as a finite double.
Read readDouble(const std::string& text, double* out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Read::NotANumber;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0' || std::isnan(v)) return Read::NotANumber;
  if (std::isinf(v)) return Read::OutOfRange;  // overflow (ERANGE) or "inf" written out
  *out = v;  // an underflow reads as the nearest value, 0 at most
  return Read::Ok;
}

std::string rangeText(double lo, double hi) { return "out of range: " + formatNumber(lo) + " to " + formatNumber(hi); }

}  // namespace

bool parseNumber(const std::string& text, double lo, double hi, double* out, std::string* why) {
  double v = 0.0;
  const Read r = readDouble(text, &v);
  if (r == Read::NotANumber) {
    *why = "expected a number";
    return false;
  }
  if (r == Read::OutOfRange || v < lo || v > hi) {
    *why = rangeText(lo, hi);
    return false;
  }
  *out = v;
  return true;
}

bool parseInt(const std::string& text, long long lo, long long hi, long long* out, std::string* why) {
  double v = 0.0;
  const Read r = readDouble(text, &v);
  if (r == Read::NotANumber || (r == Read::Ok && v != std::floor(v))) {
    *why = "expected a whole number";
    return false;
  }
  // Compared as doubles: lo and hi are far below 2^53 in every use.
  if (r == Read::OutOfRange || v < static_cast<double>(lo) || v > static_cast<double>(hi)) {
    *why = rangeText(static_cast<double>(lo), static_cast<double>(hi));
    return false;
  }
  *out = static_cast<long long>(v);
  return true;
}

bool parseInt(const std::string& text, int lo, int hi, int* out, std::string* why) {
  long long v = 0;
  if (!parseInt(text, static_cast<long long>(lo), static_cast<long long>(hi), &v, why)) return false;
  *out = static_cast<int>(v);
  return true;
}

namespace {

// Two values written "A<sep>B", each read by parse; on failure *why is form.
template <typename T, typename Parse>
bool parseTwo(const std::string& text, char sep, const std::string& form, Parse parse, T* first, T* second,
              std::string* why) {
  const size_t at = text.find(sep);
  T a{}, b{};
  if (at == std::string::npos || !parse(text.substr(0, at), &a) || !parse(text.substr(at + 1), &b)) {
    *why = form;
    return false;
  }
  *first = a;
  *second = b;
  return true;
}

}  // namespace

bool parseSize(const std::string& text, int lo, int hi, int* width, int* height, std::string* why) {
  auto parse = [&](const std::string& part, int* v) { return parseInt(part, lo, hi, v, why); };
  return parseTwo(text, 'x', "expected WxH, whole numbers from " + formatNumber(lo) + " to " + formatNumber(hi), parse,
                  width, height, why);
}

bool parsePair(const std::string& text, double lo, double hi, double* x, double* y, std::string* why) {
  auto parse = [&](const std::string& part, double* v) { return parseNumber(part, lo, hi, v, why); };
  return parseTwo(text, ',', "expected X,Y, numbers from " + formatNumber(lo) + " to " + formatNumber(hi), parse, x,
                  y, why);
}

bool isNumberOutOfRange(const std::string& text) {
  double v = 0.0;
  return readDouble(text, &v) == Read::OutOfRange;
}

std::string formatNumber(double v) {
  char buf[40];
  // Whole numbers as such ("200", not "2e+02").
  if (std::fabs(v) < 1e15 && v == std::floor(v)) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

namespace {

// The length of the UTF-8 sequence that starts at s[i] (1 to 4); 0 when the
// bytes there are none (a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate, a code point above U+10FFFF).
size_t utf8SequenceAt(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    const size_t n = ch < 0x20 ? 0 : utf8SequenceAt(s, i);
    if (n == 0) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(ch));
      out += esc;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool isUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool hasControlChar(const std::string& s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20) return true;
  return false;
}

}  // namespace cli
