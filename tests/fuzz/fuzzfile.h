// The fuzz targets hand their input to readers that take a path: one scratch
// file per extension in a private folder of the process, rewritten for every
// input. The folder starts empty and its name has a fixed length, so that
// what a task file names relative to itself resolves the same way on every
// machine and run.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzfile {

class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/mrfuzz-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    for (const char* ext : {".yml", ".xml", ".json"}) std::remove(file(ext).c_str());
    ::rmdir(path_.c_str());
  }
  // The scratch file for ext; beside the process's other files in /tmp when
  // no folder could be made.
  std::string file(const char* ext) const {
    return path_.empty() ? "/tmp/mrfuzz-" + std::to_string(static_cast<long>(::getpid())) + ext
                         : path_ + "/input" + ext;
  }

 private:
  std::string path_;
};

inline std::string write(const uint8_t* data, size_t size, const char* ext) {
  static const ScratchFolder folder;
  const std::string path = folder.file(ext);
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace fuzzfile
