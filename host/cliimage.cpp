#include "mrcore.h"

#include "cliimage.h"

#include <zlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

namespace cli {

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
unsigned be16(const unsigned char* p) { return (unsigned{p[0]} << 8) | unsigned{p[1]}; }
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}
unsigned le16(const unsigned char* p) { return (unsigned{p[1]} << 8) | unsigned{p[0]}; }

void setSize(ImageInspection* in, long long width, long long height) {
  in->sized = true;
  in->width = width;
  in->height = height;
}

// A PNG file: the size from IHDR, then every chunk whole with its checksum
// up to IEND (what its decoder would find wrong, and print).
void inspectPng(const unsigned char* d, size_t n, ImageInspection* in) {
  size_t pos = 8;
  if (n < pos + 8 + 13 + 4) {
    in->fault = "the PNG file is cut short";
    return;
  }
  if (be32(d + pos) != 13 || std::memcmp(d + pos + 4, "IHDR", 4) != 0) {
    in->fault = "the PNG file is damaged (no IHDR chunk first)";
    return;
  }
  in->sized = true;
  in->width = be32(d + pos + 8);
  in->height = be32(d + pos + 12);
  while (n - pos >= 12) {
    const uint32_t len = be32(d + pos);
    if (len > 0x7fffffffu) {
      in->fault = "the PNG file is damaged (a chunk length beyond the format's)";
      return;
    }
    if (n - pos - 12 < len) break;
    const std::string type(reinterpret_cast<const char*>(d + pos + 4), 4);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), d + pos + 4, static_cast<uInt>(len) + 4);
    if (crc != be32(d + pos + 8 + len)) {
      std::string shown;
      for (char c : type) shown += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '?';
      in->fault = "the PNG file is damaged (checksum of its " + shown + " chunk)";
      return;
    }
    if (type == "IEND") return;
    pos += 12 + size_t{len};
  }
  in->fault = "the PNG file is cut short";
}

// A JPEG file: the size from its first frame header, then every segment
// whole and the entropy-coded data of each scan up to the end marker.
void inspectJpeg(const unsigned char* d, size_t n, ImageInspection* in) {
  size_t pos = 2;
  for (;;) {
    if (pos >= n) break;
    if (d[pos] != 0xFF) {
      in->fault = "the JPEG file is damaged (data outside its segments)";
      return;
    }
    while (pos < n && d[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) break;
    const unsigned marker = d[pos++];
    if (marker == 0xD9) return;                                    // EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0x00) {
      in->fault = "the JPEG file is damaged (a misplaced marker)";
      return;
    }
    if (n - pos < 2) break;
    const unsigned len = be16(d + pos);
    if (len < 2) {
      in->fault = "the JPEG file is damaged (a segment length below 2)";
      return;
    }
    if (n - pos < len) break;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && !in->sized && len >= 7) {
      in->sized = true;
      in->height = be16(d + pos + 3);
      in->width = be16(d + pos + 5);
    }
    pos += len;
    if (marker != 0xDA) continue;
    // Entropy-coded data up to the next marker other than a restart.
    while (pos < n) {
      if (d[pos] != 0xFF) {
        ++pos;
        continue;
      }
      if (n - pos < 2) {
        pos = n;
        break;
      }
      const unsigned next = d[pos + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) pos += 2;
      else if (next == 0xFF) ++pos;
      else break;
    }
  }
  in->fault = "the JPEG file is cut short";
}

// A TIFF file: ImageWidth and ImageLength of the first image file directory,
// the page OpenCV decodes.
void inspectTiff(const unsigned char* d, size_t n, ImageInspection* in) {
  const bool little = d[0] == 'I';
  const auto u16 = [&](size_t at) { return little ? le16(d + at) : be16(d + at); };
  const auto u32 = [&](size_t at) { return little ? le32(d + at) : be32(d + at); };
  if (n < 8) return;
  const size_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return;
  const size_t count = u16(ifd);
  long long width = -1, height = -1;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (e > n || n - e < 12) break;
    const unsigned tag = u16(e), type = u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    long long value = -1;
    if (type == 3) value = u16(e + 8);       // SHORT
    else if (type == 4) value = u32(e + 8);  // LONG
    long long& size = tag == 256 ? width : height;
    size = std::max(size, value);  // a tag given twice: the larger
  }
  if (width >= 0 && height >= 0) setSize(in, width, height);
}

// A codestream's SIZ segment, right after its start: the reference grid
// less its offsets.
bool codestreamSize(const unsigned char* d, size_t n, long long* width, long long* height) {
  if (n < 24 || d[0] != 0xFF || d[1] != 0x4F || d[2] != 0xFF || d[3] != 0x51) return false;
  const long long xs = be32(d + 8), ys = be32(d + 12), xo = be32(d + 16), yo = be32(d + 20);
  *width = std::max(0LL, xs - xo);
  *height = std::max(0LL, ys - yo);
  return true;
}

// A JPEG 2000 file: a bare codestream, or a JP2 file's image header box and
// its codestream box, the larger where they differ.
void inspectJpeg2000(const unsigned char* d, size_t n, ImageInspection* in) {
  long long w = 0, h = 0;
  if (codestreamSize(d, n, &w, &h)) {
    setSize(in, w, h);
    return;
  }
  const auto note = [&](long long width, long long height) {
    if (!in->sized || static_cast<double>(width) * height > static_cast<double>(in->width) * in->height)
      setSize(in, width, height);
  };
  // Boxes: length (1: a 64-bit one follows the type; 0: to the end), type.
  const auto walk = [&](size_t pos, size_t end, auto&& onBox) {
    while (pos < end && end - pos >= 8) {
      uint64_t len = be32(d + pos);
      size_t head = 8;
      if (len == 1) {
        if (end - pos < 16) return;
        len = (uint64_t{be32(d + pos + 8)} << 32) | be32(d + pos + 12);
        head = 16;
      } else if (len == 0) {
        len = end - pos;
      }
      if (len < head) return;
      if (len > end - pos) len = end - pos;  // cut short: what there is
      onBox(d + pos + 4, pos + head, pos + static_cast<size_t>(len));
      pos += static_cast<size_t>(len);
    }
  };
  walk(0, n, [&](const unsigned char* type, size_t from, size_t to) {
    if (std::memcmp(type, "jp2h", 4) == 0) {
      walk(from, to, [&](const unsigned char* sub, size_t f, size_t t) {
        if (std::memcmp(sub, "ihdr", 4) == 0 && t - f >= 8) note(be32(d + f + 4), be32(d + f));
      });
    } else if (std::memcmp(type, "jp2c", 4) == 0 && codestreamSize(d + from, to - from, &w, &h)) {
      note(w, h);
    }
  });
}

// A WebP file: the VP8X chunk's canvas, else the VP8 or VP8L frame's size.
void inspectWebp(const unsigned char* d, size_t n, ImageInspection* in) {
  if (n < 30) return;
  const unsigned char* c = d + 20;  // the first chunk's data
  if (std::memcmp(d + 12, "VP8X", 4) == 0) {
    setSize(in, (c[4] | c[5] << 8 | c[6] << 16) + 1LL, (c[7] | c[8] << 8 | c[9] << 16) + 1LL);
  } else if (std::memcmp(d + 12, "VP8 ", 4) == 0 && c[3] == 0x9D && c[4] == 0x01 && c[5] == 0x2A) {
    setSize(in, le16(c + 6) & 0x3FFF, le16(c + 8) & 0x3FFF);
  } else if (std::memcmp(d + 12, "VP8L", 4) == 0 && c[0] == 0x2F) {
    const uint32_t bits = le32(c + 1);
    setSize(in, (bits & 0x3FFF) + 1LL, ((bits >> 14) & 0x3FFF) + 1LL);
  }
}

// A decimal number at *pos after white space (and, where comments are,
// '#' comments to the end of their line); -1 when there is none.
long long readNumber(const unsigned char* d, size_t n, size_t* pos, bool comments) {
  size_t p = *pos;
  for (;;) {
    while (p < n && std::isspace(d[p]) != 0) ++p;
    if (!comments || p >= n || d[p] != '#') break;
    while (p < n && d[p] != '\n' && d[p] != '\r') ++p;
  }
  if (p >= n || std::isdigit(d[p]) == 0) return -1;
  long long v = 0;
  while (p < n && std::isdigit(d[p]) != 0) {
    if (v < (1LL << 40)) v = v * 10 + (d[p] - '0');
    ++p;
  }
  *pos = p;
  return v;
}

// PAM ("P7", then WIDTH and HEIGHT lines up to ENDHDR).
void inspectPam(const unsigned char* d, size_t n, ImageInspection* in) {
  long long w = -1, h = -1;
  size_t pos = 2;
  while (pos < n) {
    size_t end = pos;
    while (end < n && d[end] != '\n') ++end;
    const std::string line(reinterpret_cast<const char*>(d + pos), end - pos);
    pos = end + 1;
    if (line.compare(0, 6, "ENDHDR") == 0) break;
    const auto value = [&](const char* key, long long* out) {
      const size_t k = std::strlen(key);
      if (line.compare(0, k, key) != 0 || line.size() == k || std::isspace(static_cast<unsigned char>(line[k])) == 0)
        return;
      size_t p = k;
      *out = readNumber(reinterpret_cast<const unsigned char*>(line.data()), line.size(), &p, false);
    };
    value("WIDTH", &w);
    value("HEIGHT", &h);
  }
  if (w >= 0 && h >= 0) setSize(in, w, h);
}

// PBM, PGM, PPM ("P1" to "P6", width, height; '#' comments between) and
// PFM ("PF" or "Pf", width, height, scale; no comments): the two numbers
// after the two-byte magic.
void inspectWidthHeight(const unsigned char* d, size_t n, ImageInspection* in, bool comments) {
  size_t pos = 2;
  const long long w = readNumber(d, n, &pos, comments);
  const long long h = w >= 0 ? readNumber(d, n, &pos, comments) : -1;
  if (h >= 0) setSize(in, w, h);
}

// BMP: the width and height of its information header (a negative height:
// rows stored top-down).
void inspectBmp(const unsigned char* d, size_t n, ImageInspection* in) {
  if (n < 26) return;
  const uint32_t header = le32(d + 14);
  if (header == 12) {
    setSize(in, le16(d + 18), le16(d + 20));
  } else if (header >= 40) {
    const long long h = static_cast<int32_t>(le32(d + 22));
    setSize(in, static_cast<int32_t>(le32(d + 18)), h < 0 ? -h : h);
  }
}

// Radiance HDR: header lines up to an empty one, then "-Y HEIGHT +X WIDTH"
// (the one orientation OpenCV reads).
void inspectHdr(const unsigned char* d, size_t n, ImageInspection* in) {
  const unsigned char* blank = nullptr;
  for (size_t i = 0; i + 1 < n; ++i)
    if (d[i] == '\n' && d[i + 1] == '\n') {
      blank = d + i + 2;
      break;
    }
  if (blank == nullptr) return;
  size_t pos = static_cast<size_t>(blank - d);
  const auto word = [&](const char* w) {
    while (pos < n && (d[pos] == ' ' || d[pos] == '\t')) ++pos;
    if (n - pos < 2 || std::memcmp(d + pos, w, 2) != 0) return false;
    pos += 2;
    return true;
  };
  if (!word("-Y")) return;
  const long long h = readNumber(d, n, &pos, false);
  if (h < 0 || !word("+X")) return;
  const long long w = readNumber(d, n, &pos, false);
  if (w >= 0) setSize(in, w, h);
}

// OpenEXR: the dataWindow attribute of the (first) header.
void inspectExr(const unsigned char* d, size_t n, ImageInspection* in) {
  size_t pos = 8;
  const auto text = [&](std::string* out) {
    const void* end = pos < n ? std::memchr(d + pos, '\0', n - pos) : nullptr;
    if (end == nullptr) return false;
    const size_t len = static_cast<size_t>(static_cast<const unsigned char*>(end) - (d + pos));
    out->assign(reinterpret_cast<const char*>(d + pos), len);
    pos += len + 1;
    return true;
  };
  for (;;) {
    std::string name, type;
    if (!text(&name) || name.empty() || !text(&type) || n - pos < 4) return;
    const uint32_t size = le32(d + pos);
    pos += 4;
    if (size > n - pos) return;
    if (name == "dataWindow" && type == "box2i" && size == 16) {
      const auto i32 = [&](size_t at) { return static_cast<long long>(static_cast<int32_t>(le32(d + pos + at))); };
      setSize(in, std::max(0LL, i32(8) - i32(0) + 1), std::max(0LL, i32(12) - i32(4) + 1));
      return;
    }
    pos += size;
  }
}

}  // namespace

ImageInspection inspectImage(const std::string& bytes) {
  ImageInspection in;
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const auto starts = [&](const char* sig, size_t len) { return n >= len && std::memcmp(d, sig, len) == 0; };
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::memcmp(d, kPng, 8) == 0) {
    inspectPng(d, n, &in);
  } else if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
    inspectJpeg(d, n, &in);
  } else if (starts("II\x2A\x00", 4) || starts("MM\x00\x2A", 4)) {
    inspectTiff(d, n, &in);
  } else if (starts("\xFF\x4F\xFF\x51", 4) || starts("\x00\x00\x00\x0CjP  \r\n\x87\n", 12)) {
    inspectJpeg2000(d, n, &in);
  } else if (starts("RIFF", 4) && n >= 12 && std::memcmp(d + 8, "WEBP", 4) == 0) {
    inspectWebp(d, n, &in);
  } else if (starts("#?RADIANCE", 10) || starts("#?RGBE", 6)) {
    inspectHdr(d, n, &in);
  } else if ((starts("PF", 2) || starts("Pf", 2)) && n > 2 && std::isspace(d[2]) != 0) {
    inspectWidthHeight(d, n, &in, false);
  } else if (starts("P7", 2) && n > 2 && std::isspace(d[2]) != 0) {
    inspectPam(d, n, &in);
  } else if (n > 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6') {
    inspectWidthHeight(d, n, &in, true);
  } else if (starts("BM", 2)) {
    inspectBmp(d, n, &in);
  } else if (starts("\x59\xA6\x6A\x95", 4)) {  // Sun raster
    if (n >= 12) setSize(&in, be32(d + 4), be32(d + 8));
  } else if (starts("\x76\x2F\x31\x01", 4)) {  // OpenEXR
    inspectExr(d, n, &in);
  } else {
    // Another format: the size where Qt's readers can tell it.
    QByteArray view = QByteArray::fromRawData(bytes.data(), static_cast<int>(std::min<size_t>(n, INT_MAX)));
    QBuffer buffer(&view);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid()) setSize(&in, size.width(), size.height());
  }
  return in;
}

}  // namespace cli
