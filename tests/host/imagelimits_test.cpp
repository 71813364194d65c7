// What valve-host makes of an image before and around its decoding: a file
// declaring more pixels than the limit is refused from its header in every
// format, and the formats decoded from a copy in memory read under a
// file-size limit.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hosttest.h"

namespace {

using hosttest::Output;

// Bytes in either order.
struct Bytes {
  QByteArray b;
  bool little = true;
  Bytes& u8(unsigned v) {
    b += char(v & 0xFF);
    return *this;
  }
  Bytes& u16(unsigned v) { return little ? u8(v).u8(v >> 8) : u8(v >> 8).u8(v); }
  Bytes& u32(uint32_t v) { return little ? u16(v & 0xFFFF).u16(v >> 16) : u16(v >> 16).u16(v & 0xFFFF); }
  Bytes& text(const char* s, int n = -1) {
    b += n < 0 ? QByteArray(s) : QByteArray(s, n);
    return *this;
  }
};

// A grey uncompressed TIFF of w x h declaring its one strip, without its
// pixels.
QByteArray tiffBomb(bool little, uint32_t w, uint32_t h) {
  Bytes t;
  t.little = little;
  t.text(little ? "II" : "MM").u16(42).u32(8);
  const struct {
    unsigned tag, type;
    uint32_t value;
  } entries[] = {{256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                 {273, 4, 8 + 2 + 9 * 12 + 4}, {277, 3, 1}, {278, 4, h}, {279, 4, 64}};
  t.u16(9);
  for (const auto& e : entries) {
    t.u16(e.tag).u16(e.type).u32(1);
    if (e.type == 3) t.u16(e.value).u16(0);
    else t.u32(e.value);
  }
  t.u32(0);
  t.b += QByteArray(64, '\0');
  return t.b;
}

QByteArray encoded(const char* ext, const cv::Mat& img, const std::vector<int>& params = {}) {
  std::vector<uchar> b;
  EXPECT_TRUE(cv::imencode(ext, img, b, params)) << ext;
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

void putBe32(QByteArray* b, int at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = char(v >> (24 - 8 * k));
}
void putLe32(QByteArray* b, int at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = char(v >> (8 * k));
}

// A small grey JPEG 2000 image declaring w x h: its codestream's image and
// tile size (SIZ), and in a JP2 file its image header box too.
QByteArray jpeg2000Bomb(bool bare, uint32_t w, uint32_t h) {
  QByteArray b = encoded(".jp2", cv::Mat(64, 64, CV_8UC1, cv::Scalar(9)));
  const int siz = b.indexOf(QByteArray("\xFF\x4F\xFF\x51", 4));
  const int ihdr = b.indexOf("ihdr");
  EXPECT_GE(siz, 0);
  EXPECT_GE(ihdr, 0);
  if (siz < 0 || ihdr < 0) return QByteArray();
  putBe32(&b, siz + 8, w);
  putBe32(&b, siz + 12, h);
  putBe32(&b, siz + 24, w);
  putBe32(&b, siz + 28, h);
  putBe32(&b, ihdr + 4, h);
  putBe32(&b, ihdr + 8, w);
  return bare ? b.mid(siz) : b;
}

// A small WebP image, lossy (VP8) or lossless (VP8L), declaring w x h in
// its frame header; or, for "VP8X", with a canvas of w x h put before it.
QByteArray webpBomb(const char* kind, uint32_t w, uint32_t h) {
  const cv::Mat img(16, 16, CV_8UC3, cv::Scalar(1, 2, 3));
  const std::string k = kind;
  QByteArray b = encoded(".webp", img, {cv::IMWRITE_WEBP_QUALITY, k == "VP8L" ? 101 : 90});
  if (k == "VP8L") {
    EXPECT_EQ(b.mid(12, 4), QByteArray("VP8L"));
    putLe32(&b, 21, (w - 1) | (h - 1) << 14 | (uchar(b[24]) & 0xF0u) << 24);
  } else if (k == "VP8 ") {
    EXPECT_EQ(b.mid(12, 4), QByteArray("VP8 "));
    b[26] = char(w & 0xFF);
    b[27] = char(w >> 8 & 0x3F);
    b[28] = char(h & 0xFF);
    b[29] = char(h >> 8 & 0x3F);
  } else {
    QByteArray x("VP8X\x0A\0\0\0\0\0\0\0", 12);
    for (uint32_t v : {w - 1, h - 1})
      for (int k2 = 0; k2 < 3; ++k2) x += char(v >> (8 * k2));
    b.insert(12, x);
    putLe32(&b, 4, static_cast<uint32_t>(b.size() - 8));
  }
  return b;
}

QByteArray sunRasterBomb(uint32_t w, uint32_t h) {
  Bytes s;
  s.little = false;
  s.u32(0x59A66A95).u32(w).u32(h).u32(8).u32(w * h).u32(1).u32(0).u32(0);
  s.b += QByteArray(64, '\0');
  return s.b;
}

// A small float EXR image whose data and display windows are w x h.
QByteArray exrBomb(uint32_t w, uint32_t h) {
  QByteArray b = encoded(".exr", cv::Mat(16, 16, CV_32FC1, cv::Scalar(0.5)));
  for (const char* name : {"dataWindow", "displayWindow"}) {
    const int at = b.indexOf(QByteArray(name) + '\0' + QByteArray("box2i") + '\0');
    EXPECT_GE(at, 0) << name;
    if (at < 0) return QByteArray();
    const int value = at + static_cast<int>(std::strlen(name)) + 1 + 6 + 4;
    putLe32(&b, value, 0);
    putLe32(&b, value + 4, 0);
    putLe32(&b, value + 8, w - 1);
    putLe32(&b, value + 12, h - 1);
  }
  return b;
}

// A 24-bit BMP of w x h (rows stored top-down where h is negative).
QByteArray bmpBomb(int32_t w, int32_t h) {
  Bytes b;
  b.text("BM").u32(54 + 64).u32(0).u32(54);
  b.u32(40).u32(static_cast<uint32_t>(w)).u32(static_cast<uint32_t>(h)).u16(1).u16(24).u32(0).u32(0);
  b.u32(2835).u32(2835).u32(0).u32(0);
  b.b += QByteArray(64, '\0');
  return b.b;
}

QByteArray textBomb(const std::string& header) { return QByteArray::fromStdString(header) + QByteArray(64, '\0'); }

class ImageLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    task_ = path("task.json");
    ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(task_), "{\"modelName\": \"m\"}"));
  }
  std::string path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)).toStdString(); }
  Output run(const std::string& image, const hosttest::Launch& launch = hosttest::Launch()) const {
    return hosttest::run(hosttest::valveHost(), {"run", task_, "--image", image}, dir_.path().toStdString(), launch);
  }

  QTemporaryDir dir_;
  std::string task_;
};

// A small file declaring a huge image is refused from its header, naming
// the limit, in every format OpenCV decodes. TIFF, HDR, WebP, Sun raster,
// PFM, PAM, EXR, JPEG 2000 and a PGM with a comment were decoded first: their pixels allocated
// (1.25 GB for an 8 MB TIFF of 20000 x 20000), or OpenCV's own limit
// (2^30 pixels) named instead of valve-host's. Sizes above OpenCV's limit
// show which refused them; WebP's frames hold at most 16384 x 16384.
TEST_F(ImageLimits, AFileDeclaringMorePixelsThanTheLimitIsRefusedFromItsHeader) {
  const uint32_t w = 40000, h = 30000;
  const std::string hw = std::to_string(h) + " +X " + std::to_string(w);
  const std::string wh = std::to_string(w) + " " + std::to_string(h);
  const struct {
    const char* name;
    QByteArray bytes;
    const char* size;
  } cases[] = {
      {"bomb-le.tif", tiffBomb(true, w, h), "40000 x 30000"},
      {"bomb-be.tif", tiffBomb(false, w, h), "40000 x 30000"},
      {"bomb.hdr", textBomb("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + hw + "\n"), "40000 x 30000"},
      {"bomb.pfm", textBomb("PF\n" + wh + "\n-1.0\n"), "40000 x 30000"},
      {"bomb.pam", textBomb("P7\nWIDTH 40000\nHEIGHT 30000\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n"),
       "40000 x 30000"},
      {"bomb.pgm", textBomb("P5\n# made by hand\n" + wh + "\n255\n"), "40000 x 30000"},
      {"bomb.bmp", bmpBomb(w, h), "40000 x 30000"},
      {"bomb-down.bmp", bmpBomb(w, -30000), "40000 x 30000"},
      {"bomb.ras", sunRasterBomb(w, h), "40000 x 30000"},
      {"bomb.exr", exrBomb(w, h), "40000 x 30000"},
      {"bomb.j2k", jpeg2000Bomb(true, w, h), "40000 x 30000"},
      {"bomb.jp2", jpeg2000Bomb(false, w, h), "40000 x 30000"},
      {"bomb-x.webp", webpBomb("VP8X", w, h), "40000 x 30000"},
      {"bomb-l.webp", webpBomb("VP8L", 16000, 16000), "16000 x 16000"},
      {"bomb-8.webp", webpBomb("VP8 ", 16000, 16000), "16000 x 16000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = path(c.name);
    ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(image), c.bytes));
    const Output o = run(image);
    EXPECT_EQ(o.status, 2) << o.err.constData();
    EXPECT_TRUE(o.out.isEmpty()) << o.out.constData();
    EXPECT_EQ(o.err.toStdString(),
              "valve-host: " + image + ": " + c.size + " pixels is above the limit of 100000000 pixels (see --max-pixels)\n");
  }
}

// HDR, PFM, Sun raster and OpenEXR are decoded from a copy in a file in
// memory, which a file-size limit bounds as it bounds a file on disk: a
// valid image larger than the limit was refused as "unknown format or
// damaged file". The limit is raised for that copy where the hard limit
// allows; where it does not (a shell's `ulimit -f` sets both), the line
// names the limit.
TEST_F(ImageLimits, AnImageDecodedFromACopyInMemoryIsReadUnderAFileSizeLimit) {
  // Noise, which no format's run-length coding makes small.
  cv::Mat colour(90, 120, CV_8UC3);
  cv::randu(colour, 0, 255);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const struct {
    const char* name;
    const cv::Mat* image;
  } cases[] = {{"a.ras", &colour}, {"a.pfm", &grey}, {"a.hdr", &colour}, {"a.exr", &grey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uchar> bytes;
    const std::string name(c.name);
    cv::Mat img;
    c.image->convertTo(img, name == "a.ras" ? CV_8U : CV_32F);
    ASSERT_TRUE(cv::imencode(name.substr(name.rfind('.')), img, bytes));
    ASSERT_GT(bytes.size(), 4096u);
    const std::string image = path(c.name);
    ASSERT_TRUE(hosttest::writeFile(QString::fromStdString(image),
                                    QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()))));
    // The soft limit lowered: the image is read (a float image is then
    // refused for its type, after decoding).
    hosttest::Launch soft;
    soft.fileSizeLimit = 4096;
    const Output o = run(image, soft);
    EXPECT_FALSE(o.err.contains("cannot read image")) << o.err.constData();
    if (name == "a.ras") {
      EXPECT_TRUE(o.json().contains(QStringLiteral("ok"))) << o.out.constData() << o.err.constData();
    } else {
      EXPECT_TRUE(o.err.contains("unsupported image type")) << o.err.constData();
    }
    // Both limits lowered, as a shell does (4096 bytes: 8 blocks of 512).
    const Output shell = hosttest::run("/bin/sh",
                                       {"-c", "ulimit -f 8 && exec \"$@\"", "sh", hosttest::valveHost(), "run", task_,
                                        "--image", image},
                                       dir_.path().toStdString());
    EXPECT_EQ(shell.status, 2) << shell.err.constData();
    EXPECT_EQ(shell.err.toStdString(), "valve-host: " + image +
                                           ": cannot read image: cannot make the copy in memory it is decoded from: "
                                           "File too large (the file-size limit, ulimit -f, is 4096 bytes)\n");
  }
}

}  // namespace
