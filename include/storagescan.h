// Pre-check of OpenCV storage files (XML, YAML, JSON) before they reach
// cv::FileStorage, whose parsers recurse once per nesting level with no limit
// (a small file of deeply nested tags or brackets overflows the stack) and
// fail badly on some texts they meet.
//
// The text is scanned once under each of the three syntaxes and the deepest
// nesting found is compared with the limit. A matrix or an annotation needs 3
// or 4 levels. The syntax OpenCV picks from the first bytes is then followed
// further: XML tag by tag (a tag cut off by the end of the file, an attribute
// whose value is not quoted, tags that do not match), YAML from document to
// document, where the reader can loop forever. Base64 data, on which the
// readers of all three syntaxes can loop forever, is not accepted, and
// neither is a matrix size beyond an int, which the readers would wrap.
//
// Header-only so that both the plug-in and the host layer can use it.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace storagescan {

// Deepest element nesting of XML text: opening tags minus closing tags,
// skipping comments, declarations, processing instructions and self-closing tags.
inline int xmlDepth(const char* s, size_t n) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] != '<') continue;
    if (i + 3 < n && s[i + 1] == '!' && s[i + 2] == '-' && s[i + 3] == '-') {
      size_t j = i + 4;
      while (j + 2 < n && !(s[j] == '-' && s[j + 1] == '-' && s[j + 2] == '>')) ++j;
      i = j + 2;
      continue;
    }
    size_t j = i + 1;
    bool closing = j < n && s[j] == '/';
    bool special = j < n && (s[j] == '?' || s[j] == '!');
    char quote = 0;
    while (j < n && (quote || s[j] != '>')) {
      if (quote) {
        if (s[j] == quote) quote = 0;
      } else if (s[j] == '"' || s[j] == '\'') {
        quote = s[j];
      }
      ++j;
    }
    bool selfClosing = j < n && j > i + 1 && s[j - 1] == '/';
    if (!special && !selfClosing) {
      if (closing) {
        if (depth > 0) --depth;
      } else if (++depth > deepest) {
        deepest = depth;
      }
    }
    i = j;
  }
  return deepest;
}

// Deepest nesting of flow collections ('[', '{') outside quoted strings and
// comments: JSON, and YAML flow style.
inline int flowDepth(const char* s, size_t n) {
  int depth = 0, deepest = 0;
  char quote = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

// Deepest YAML block nesting: the stack of increasing indentation columns,
// plus one level for every sequence dash that opens a line ("- - - x").
inline int yamlBlockDepth(const char* s, size_t n) {
  std::vector<size_t> indents;
  int deepest = 0;
  size_t i = 0;
  while (i < n) {
    size_t col = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) { ++i; ++col; }
    if (i < n && s[i] != '\n' && s[i] != '\r' && s[i] != '#') {
      while (!indents.empty() && indents.back() >= col) indents.pop_back();
      indents.push_back(col);
      int dashes = 0;
      while (i + 1 < n && s[i] == '-' && (s[i + 1] == ' ' || s[i + 1] == '\t')) {
        ++dashes;
        i += 2;
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
      }
      int depth = static_cast<int>(indents.size()) + dashes;
      if (depth > deepest) deepest = depth;
    }
    while (i < n && s[i] != '\n') ++i;
    ++i;
  }
  return deepest;
}

// The deepest nesting of the text under any of the three syntaxes.
inline int nestingDepth(const char* s, size_t n) {
  int d = xmlDepth(s, n);
  int f = flowDepth(s, n);
  int y = yamlBlockDepth(s, n);
  if (f > d) d = f;
  if (y > d) d = y;
  return d;
}

// OpenCV's YAML reader allows several documents per file. When a document
// ends before the file does (at "..." or at a line indented less than the
// document's first line), it steps over three characters and looks for the
// next "---": a lone '-' found there makes it loop forever, and a line
// shorter than three characters makes it step past the line's end. This
// follows the reader's path from document to document and reports such a
// text. A flow collection at the top of a YAML document is reported as well,
// since where it ends is not followed here; OpenCV writes neither.
inline bool yamlDocumentsUnsafe(const char* s, size_t n) {
  const size_t kEnd = static_cast<size_t>(-1);
  size_t p = 0;
  if (n >= 3 && static_cast<unsigned char>(s[0]) == 0xef &&
      static_cast<unsigned char>(s[1]) == 0xbb && static_cast<unsigned char>(s[2]) == 0xbf)
    p = 3;
  if (n - p < 5 || std::memcmp(s + p, "%YAML", 5) != 0) return false;  // not read as YAML
  auto lineEnd = [&](size_t i) {
    while (i < n && s[i] != '\n') ++i;
    return i;
  };
  auto column = [&](size_t i) {
    size_t b = i;
    while (b > 0 && s[b - 1] != '\n') --b;
    return i - b;
  };
  auto startsWith = [&](size_t i, const char* w) {
    size_t k = std::strlen(w);
    return i + k <= n && std::memcmp(s + i, w, k) == 0;
  };
  // The reader's space skipping: the next printable character, kEnd at the
  // end of the text or on a character the reader refuses (a tab, a control).
  auto skip = [&](size_t i) {
    for (;;) {
      while (i < n && s[i] == ' ') ++i;
      if (i >= n) return kEnd;
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '#' || c == '\r' || c == '\n') {
        i = lineEnd(i) + 1;
        continue;
      }
      return c >= ' ' ? i : kEnd;
    }
  };
  bool first = true;
  for (;;) {
    // Directives and the "---" that opens a document.
    size_t t;
    for (;;) {
      t = skip(p);
      if (t == kEnd) return false;
      const char c = s[t];
      if (c == '%') {
        p = lineEnd(t);
        continue;
      }
      if (c == '-') {
        if (startsWith(t, "---")) {
          p = t + 3;
          break;
        }
        if (first) {
          p = t;
          break;
        }
        return true;  // the reader would loop here forever
      }
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '_';
      if (alnum) {
        if (!first) return false;  // refused by the reader
        p = t;
        break;
      }
      // Anything else is refused, except on the last line where the reader
      // may already have seen the end of the file and goes on.
      if (lineEnd(t) + 1 < n) return false;
      p = t;
      break;
    }
    // The document's first line sets its indentation; it ends at the first
    // later line indented less, or at "..." with the same indentation.
    t = skip(p);
    if (t == kEnd) return false;
    size_t end = kEnd;
    if (startsWith(t, "...")) {
      end = t;
    } else {
      if (s[t] == '[' || s[t] == '{') return true;
      const size_t indent = column(t);
      for (size_t q = lineEnd(t) + 1; q < n && end == kEnd; q = lineEnd(q) + 1) {
        size_t u = q;
        while (u < n && s[u] == ' ') ++u;
        if (u >= n || s[u] == '#' || s[u] == '\r' || s[u] == '\n') continue;
        if (static_cast<unsigned char>(s[u]) < ' ') return false;  // refused by the reader
        if (u - q < indent || (u - q == indent && startsWith(u, "..."))) end = u;
      }
      if (end == kEnd) return false;  // the document runs to the end of the file
    }
    // The reader steps over three characters; they must lie within the line
    // (its newline included).
    const size_t le = lineEnd(end);
    if (end + 3 > (le < n ? le + 1 : le)) return true;
    p = end + 3;
    first = false;
  }
}

// The syntax OpenCV's reader takes a text for, from its first bytes after an
// optional UTF-8 byte order mark: "%YAML" is YAML, "{" JSON and "<?xml" XML.
// Any other text is refused by the reader before it parses anything.
enum class Syntax { kNone, kXml, kYaml, kJson };

inline size_t byteOrderMarkLength(const char* s, size_t n) {
  return n >= 3 && static_cast<unsigned char>(s[0]) == 0xef && static_cast<unsigned char>(s[1]) == 0xbb &&
                 static_cast<unsigned char>(s[2]) == 0xbf
             ? 3
             : 0;
}

inline Syntax storageSyntax(const char* s, size_t n) {
  const size_t p = byteOrderMarkLength(s, n);
  auto startsWith = [&](const char* w) {
    const size_t k = std::strlen(w);
    return n - p >= k && std::memcmp(s + p, w, k) == 0;
  };
  if (startsWith("%YAML")) return Syntax::kYaml;
  if (startsWith("{")) return Syntax::kJson;
  if (startsWith("<?xml")) return Syntax::kXml;
  return Syntax::kNone;
}

constexpr const char* kBase64Refused = "holds base64 data, which is not accepted";

// Follows XML text as OpenCV's reader splits it: comments, tags with their
// attributes, and opening tags matched by closing ones. Returns why the text
// is refused, or nullptr. The reader reads a line at a time and goes on
// reading a tag past the end of the file without a check (a file ending
// right after an attribute's '=' crashes it), so every tag must end before
// the file does, each attribute as name="value" (or 'value') within its line.
// A carriage return not followed by a line feed makes the reader drop the
// rest of its line, so it is refused: what is followed here is then what the
// reader sees. Texts refused here are ones the reader fails on or crashes on;
// a "binary" (base64) element is refused as it can make the reader loop
// forever.
inline const char* xmlProblem(const char* s, size_t n) {
  const char* const kCut = "has an XML tag cut off by the end of the file";
  const char* const kMalformed = "has a malformed XML tag";
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isNameChar = [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  for (size_t k = 0; k < n; ++k)
    if (s[k] == '\r' && (k + 1 == n || s[k + 1] != '\n')) return "has a carriage return without a line feed";
  std::vector<std::string> open;
  size_t i = byteOrderMarkLength(s, n);
  while (i < n) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (n - i >= 4 && std::memcmp(s + i, "<!--", 4) == 0) {
      size_t j = i + 4;
      while (j + 2 < n && !(s[j] == '-' && s[j + 1] == '-' && s[j + 2] == '>')) ++j;
      if (j + 2 >= n) return "has an XML comment left open at the end of the file";
      i = j + 3;
      continue;
    }
    size_t j = i + 1;
    if (j == n) return kCut;
    const bool closing = s[j] == '/', header = s[j] == '?', directive = s[j] == '!';
    if (closing || header || directive) ++j;
    std::string tag;
    bool empty = false;
    for (bool first = true;; first = false) {
      if (j == n) return kCut;
      if (!isAlpha(s[j]) && s[j] != '_') return kMalformed;
      const size_t b = j;
      while (j < n && isNameChar(s[j])) ++j;
      const std::string name(s + b, j - b);
      if (first) {
        tag = name;
      } else {
        if (closing) return kMalformed;
        while (j < n && isSpace(s[j])) ++j;
        if (j == n) return kCut;
        if (s[j] != '=') return kMalformed;
        ++j;
        while (j < n && isSpace(s[j])) ++j;
        if (j == n) return kCut;
        if (s[j] != '"' && s[j] != '\'') return "has an XML attribute whose value is not quoted";
        const char quote = s[j++];
        const size_t v = j;
        while (j < n && s[j] != quote && s[j] != '\n') ++j;
        if (j == n) return kCut;
        if (s[j] != quote) return kMalformed;
        if (name == "type_id" && j - v == 6 && std::memcmp(s + v, "binary", 6) == 0) return kBase64Refused;
        ++j;
      }
      const bool spaced = j == n || isSpace(s[j]);
      while (j < n && isSpace(s[j])) ++j;
      if (j == n) return kCut;
      if (s[j] == '>') {
        if (header) return kMalformed;
        ++j;
        break;
      }
      if (header && s[j] == '?') {
        if (j + 1 == n) return kCut;
        if (s[j + 1] != '>') return kMalformed;
        j += 2;
        break;
      }
      if (!closing && !header && !directive && s[j] == '/') {
        if (j + 1 == n) return kCut;
        if (s[j + 1] == '>') {
          empty = true;
          j += 2;
          break;
        }
      }
      if (!spaced) return kMalformed;
    }
    if (closing) {
      if (open.empty() || open.back() != tag) return "has XML tags that do not match";
      open.pop_back();
    } else if (!header && !directive && !empty) {
      open.push_back(tag);
    }
    i = j;
  }
  if (!open.empty()) return "has an XML element left open at the end of the file";
  return nullptr;
}

// Base64 data as OpenCV's YAML reader recognises it: the type "binary"
// after "!!" or "!^", or in a full "!<tag:yaml.org,2002:binary>" heading.
inline bool yamlHasBase64(const char* s, size_t n) {
  for (size_t i = 0; i + 6 <= n; ++i) {
    if (std::memcmp(s + i, "binary", 6) != 0) continue;
    if (i >= 2 && s[i - 2] == '!' && (s[i - 1] == '!' || s[i - 1] == '^')) return true;
    if (i >= 5 && std::memcmp(s + i - 5, "2002:", 5) == 0) return true;
  }
  return false;
}

// Base64 data as OpenCV's JSON reader recognises it: a string that starts
// with "$base64$".
inline bool jsonHasBase64(const char* s, size_t n) {
  static const char kMark[] = "\"$base64$";
  const size_t k = sizeof kMark - 1;
  for (size_t i = 0; i + k <= n; ++i)
    if (std::memcmp(s + i, kMark, k) == 0) return true;
  return false;
}

// Why the reader of the syntax the text is taken for must not be given it,
// or nullptr.
inline const char* syntaxProblem(const char* s, size_t n) {
  switch (storageSyntax(s, n)) {
    case Syntax::kXml:
      return xmlProblem(s, n);
    case Syntax::kYaml:
      if (yamlHasBase64(s, n)) return kBase64Refused;
      if (yamlDocumentsUnsafe(s, n)) return "has a YAML document layout that is not accepted";
      return nullptr;
    case Syntax::kJson:
      return jsonHasBase64(s, n) ? kBase64Refused : nullptr;
    case Syntax::kNone:
      break;
  }
  return nullptr;
}

// The sizes a matrix declares ("rows", "cols" and the list "sizes") as the
// readers of all three syntaxes take them: a whole number is read with
// strtol (decimal, 0x hex or 0 octal) and kept as an int, so that 4294967460
// (2^32 + 164) would be read as 164 and a matrix of that size accepted for
// the one declared. True, with the key and the number as written, for the
// first size written beyond an int's range.
inline bool oversizedDeclaration(const char* s, size_t n, std::string* key, std::string* number) {
  auto isName = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (size_t i = 0; i < n; ++i) {
    const char* found = nullptr;
    for (const char* k : {"rows", "cols", "sizes"}) {
      const size_t len = std::strlen(k);
      if (n - i >= len && std::memcmp(s + i, k, len) == 0) found = k;
    }
    if (!found) continue;
    const size_t len = std::strlen(found);
    if ((i > 0 && isName(s[i - 1])) || (i + len < n && isName(s[i + len]))) continue;
    // A key: its closing quote, if any, then ':' (JSON, YAML) or '>' (XML).
    size_t j = i + len;
    if (j < n && (s[j] == '"' || s[j] == '\'')) ++j;
    while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j >= n || (s[j] != ':' && s[j] != '>')) continue;
    ++j;
    // Its value: one number or a list of them ("[ 2, 3 ]", "2 3", "- 2").
    for (;;) {
      while (j < n && (isSpace(s[j]) || s[j] == ',' || s[j] == '[' ||
                       (s[j] == '-' && (j + 1 == n || isSpace(s[j + 1])))))
        ++j;
      const size_t b = j;
      while (j < n && (isName(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) ++j;
      if (j == b) break;
      const std::string token(s + b, j - b);
      const char c = token[0];
      if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) break;
      // Read as the readers read it: an integer unless a '.' or an exponent
      // follows the digits strtol takes.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(token.c_str(), &end, 0);
      const bool integer = end != token.c_str() && *end != '.' && *end != 'e' && *end != 'E';
      if (integer && (errno == ERANGE || v > INT_MAX || v < INT_MIN)) {
        *key = found;
        *number = token;
        return true;
      }
    }
  }
  return false;
}

constexpr int kMaxNesting = 64;

// Reads the file and checks it can be handed to cv::FileStorage: a regular
// readable text file (no NUL byte) of at most maxBytes, not gzip-compressed
// (by name or by its magic bytes), nested at most maxDepth levels, passing
// the checks of the syntax OpenCV reads it in (syntaxProblem), and declaring
// no size beyond an int (oversizedDeclaration). On
// refusal returns false with a one-line reason in *why (without the path).
inline bool checkStorageFile(const std::string& path, std::string* why,
                             int maxDepth = kMaxNesting, size_t maxBytes = size_t(64) << 20) {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
    return fail("compressed storage files are not accepted");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("can not be opened");
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return fail("is too large");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("can not be opened");
  std::string text;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (text.size() + got > maxBytes) {
      std::fclose(f);
      return fail("is too large");
    }
    text.append(buf, got);
  }
  bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) return fail("can not be read");
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x1f &&
      static_cast<unsigned char>(text[1]) == 0x8b)
    return fail("compressed storage files are not accepted");
  // Storage files are text; OpenCV's parsers read lines as C strings and
  // walk past the end of a line cut short by a NUL byte.
  if (text.find('\0') != std::string::npos) return fail("is not a text file");
  if (nestingDepth(text.data(), text.size()) > maxDepth) return fail("is nested too deeply");
  if (const char* problem = syntaxProblem(text.data(), text.size())) return fail(problem);
  std::string key, number;
  if (oversizedDeclaration(text.data(), text.size(), &key, &number)) {
    if (why)
      *why = "declares " + key + " of " + number + ", beyond what the reader holds (at most " +
             std::to_string(INT_MAX) + ")";
    return false;
  }
  return true;
}

}  // namespace storagescan
