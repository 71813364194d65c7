// Pre-check of OpenCV storage files (XML, YAML, JSON) before they reach
// cv::FileStorage, whose parsers recurse once per nesting level with no limit:
// a small file of deeply nested tags or brackets overflows the stack.
//
// The text is scanned once under each of the three syntaxes (the parser picks
// one from the content) and the deepest nesting found is compared with the
// limit. A matrix or an annotation needs 3 or 4 levels. YAML text is also
// followed from document to document, where the reader can loop forever.
//
// Header-only so that both the plug-in and the host layer can use it.
#pragma once

#include <cstddef>
#include <cstdio>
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

constexpr int kMaxNesting = 64;

// Reads the file and checks it can be handed to cv::FileStorage: a regular
// readable text file (no NUL byte) of at most maxBytes, not gzip-compressed
// (by name or by its magic bytes), nested at most maxDepth levels, and, for
// YAML, laid out in documents OpenCV's reader gets through. On refusal returns false with
// the reason in *why (without the path).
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
  if (yamlDocumentsUnsafe(text.data(), text.size()))
    return fail("has a YAML document layout that is not accepted");
  return true;
}

}  // namespace storagescan
