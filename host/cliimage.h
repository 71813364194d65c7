// What an encoded image says of itself before it is decoded: the size its
// header declares, and for PNG and JPEG whether its structure is whole.
//
// Every format OpenCV 4.6 decodes is sized from its header, so that an image
// above the pixel limit is refused before its decoder allocates anything:
// PNG (IHDR), JPEG (the first frame header), TIFF (the first image file
// directory: the page OpenCV decodes), WebP (VP8X canvas, else the VP8 or
// VP8L frame), JPEG 2000 (the codestream's SIZ segment, and a JP2 file's
// image header box), Radiance HDR (the resolution line), PBM, PGM, PPM,
// PAM, PFM, BMP, Sun raster and OpenEXR (dataWindow); another format where
// Qt's readers tell its size. A header that cannot be read leaves the image
// unsized: its decoder then refuses it, or the size decoded is checked.
#pragma once

#include <string>

namespace cli {

struct ImageInspection {
  bool sized = false;  // the header's size was read
  long long width = 0, height = 0;
  std::string fault;  // the structure's fault; empty when none was found
};

ImageInspection inspectImage(const std::string& bytes);

}  // namespace cli
