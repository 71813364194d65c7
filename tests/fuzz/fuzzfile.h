// The fuzz targets hand their input to readers that take a path: one scratch
// file per process and extension, rewritten for every input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzfile {

inline std::string write(const uint8_t* data, size_t size, const char* ext) {
  const std::string path =
      "/tmp/mrfuzz-" + std::to_string(static_cast<long>(::getpid())) + ext;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace fuzzfile
