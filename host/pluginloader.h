// Loads an algorithm plug-in library and creates its algorithm objects
// through the two exported entry functions.
#pragma once

#include "mrcore.h"

#include <memory>
#include <string>

#include "mrbase/zqalgo.h"

// Destroys an algorithm object through IAlgo's virtual destructor; the
// plug-in's own delete entry frees nothing.
struct AlgoDeleter {
  void operator()(IAlgo* algo) const { delete algo; }
};
using AlgoPtr = std::unique_ptr<IAlgo, AlgoDeleter>;

class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Opens the library (RTLD_NOW | RTLD_LOCAL) and resolves both entry
  // functions. An existing path that is not a regular file is refused. On failure returns false and *error names the path and the
  // loader's message. The library stays loaded for the life of the process:
  // the plug-in registers Qt metatypes whose functions must outlive it.
  bool load(const std::string& path, std::string* error);
  bool isLoaded() const { return newInstance_ != nullptr; }
  const std::string& path() const { return path_; }

  // Creates one algorithm object; null (with *error set) when the plug-in
  // gives none or throws.
  AlgoPtr create(std::string* error) const;
  // Calls the plug-in's delete entry and returns its result.
  bool deleteInstance() const;

  ZqAlgoNewInstanceFn newInstanceFn() const { return newInstance_; }
  ZqAlgoDeleteInstanceFn deleteInstanceFn() const { return deleteInstance_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  ZqAlgoNewInstanceFn newInstance_ = nullptr;
  ZqAlgoDeleteInstanceFn deleteInstance_ = nullptr;
};

// Registers the host's metatypes ("cv::Mat", "ZQ_DETECTOR_ROI_DATA") before
// any plug-in does, so the registered functions live in the host.
void registerHostMetaTypes();

// The plug-in library's default location: libvalveplugin.so next to the
// running executable.
std::string defaultPluginPath();
