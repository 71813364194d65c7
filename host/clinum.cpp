#include "mrcore.h"

#include "clinum.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli {

namespace {

enum class Read { Ok, NotANumber, OutOfRange };

// The parts of a number written in decimal: sign, digits with at most one
// point, an optional exponent. False for any other text (hexadecimal "0x10"
// among them, which strtod would take).
struct Decimal {
  bool negative = false;
  std::string digits;   // integer and fraction digits, the point left out
  long long shift = 0;  // the value is digits x 10^shift (saturated far beyond any range)
};
bool readDecimal(const std::string& text, Decimal* d) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d->negative = text[i++] == '-';
  bool point = false, any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      d->digits += c;
      any = true;
      if (point) --d->shift;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    if (i == text.size()) return false;
    long long e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) e = std::min(e * 10 + (text[i] - '0'), 1LL << 40);
    d->shift += minus ? -e : e;
  }
  return i == text.size();
}

// "inf" or "infinity" in any case, with an optional sign: a number beyond
// every range.
bool isInfinityText(const std::string& text) {
  std::string t;
  for (char c : text.substr(!text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0))
    t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "inf" || t == "infinity";
}

// The whole text as a finite double.
Read readDouble(const std::string& text, double* out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Read::NotANumber;
  if (isInfinityText(text)) return Read::OutOfRange;
  Decimal d;
  if (!readDecimal(text, &d)) return Read::NotANumber;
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
  // Read exactly, not through a double: 9007199254740993 is not 2^53.
  Decimal d;
  const bool infinite = !text.empty() && !std::isspace(static_cast<unsigned char>(text[0])) && isInfinityText(text);
  if (!infinite && (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || !readDecimal(text, &d))) {
    *why = "expected a whole number";
    return false;
  }
  // digits x 10^shift, its zeros at either end dropped.
  std::string digits = d.digits.substr(std::min(d.digits.find_first_not_of('0'), d.digits.size()));
  long long shift = d.shift;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++shift;
  }
  if (digits.empty()) shift = 0;
  if (!infinite && shift < 0) {
    *why = "expected a whole number";
    return false;
  }
  // At most 18 digits fit a long long whatever they are.
  long long v = 0;
  const bool fits = !infinite && static_cast<long long>(digits.size()) + shift <= 18;
  if (fits) {
    for (char c : digits) v = v * 10 + (c - '0');
    for (long long k = 0; k < shift; ++k) v *= 10;
    if (d.negative) v = -v;
  }
  if (!fits || v < lo || v > hi) {
    *why = rangeText(static_cast<double>(lo), static_cast<double>(hi));
    return false;
  }
  *out = v;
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

bool splitLongOption(const std::string& arg, std::string* name, std::string* value) {
  const size_t eq = arg.find('=');
  if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos || eq < 3) return false;
  *name = arg.substr(0, eq);
  *value = arg.substr(eq + 1);
  return true;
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
