// Pre-check of OpenCV storage files (XML, YAML, JSON) before they reach
// cv::FileStorage, whose parsers recurse once per nesting level with no limit:
// a small file of deeply nested tags or brackets overflows the stack.
//
// The text is scanned once under each of the three syntaxes (the parser picks
// one from the content) and the deepest nesting found is compared with the
// limit. A matrix or an annotation needs 3 or 4 levels.
//
// Header-only so that both the plug-in and the host layer can use it.
#pragma once

#include <cstddef>
#include <cstdio>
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

constexpr int kMaxNesting = 64;

// Reads the file and checks it can be handed to cv::FileStorage: a regular
// readable text file (no NUL byte) of at most maxBytes, not gzip-compressed
// (by name or by its magic bytes), nested at most maxDepth levels. On refusal returns false with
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
  return true;
}

}  // namespace storagescan
