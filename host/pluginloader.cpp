/*
 * Opens a shared library at run time, looks up two entry functions in it and hands out owned
 * algorithm objects made by one of them. load() has to succeed first; it sets the handle, path and
 * both pointers together as its last step, so a failed load leaves the object empty and may be
 * tried again. create() and deleteInstance() then call through those pointers. Failures show in
 * the return value, with text in the error string if the caller passed one.
 */
#include "mrcore.h"

#include "pluginloader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaType>

#include <exception>
#include <vector>

#include "mrbase/zqbdefine.h"

void registerHostMetaTypes() {
  qRegisterMetaType<cv::Mat>("cv::Mat");
  qRegisterMetaType<ZQ_DETECTOR_ROI_DATA>("ZQ_DETECTOR_ROI_DATA");
}

bool PluginLibrary::load(const std::string& path, std::string* error) {
  if (isLoaded()) {
    if (error) *error = path + ": a plug-in is already loaded from " + path_;
    return false;
  }
  // The loader would block on a FIFO and read a device: only regular files
  // (or names the loader cannot find, which it reports) go to dlopen.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (error) *error = path + ": not a regular file";
    return false;
  }
  // Has to precede dlopen, which runs the library's static initialisers.
  registerHostMetaTypes();
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* msg = dlerror();
    if (error) *error = path + ": cannot load plug-in: " + (msg ? msg : "unknown error");
    return false;
  }
  // Each dlerror() text is only valid until the next loader call: copy it.
  auto resolve = [handle](const char* name, std::string* why) -> void* {
    dlerror();
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
      const char* msg = dlerror();
      *why = msg ? msg : std::string(name) + " is null";
    }
    return sym;
  };
  std::string why;
  void* newSym = resolve("ZqAlgoNewInstance", &why);
  // Skipped when the first lookup fails, so why keeps the message about the first missing symbol.
  void* delSym = newSym != nullptr ? resolve("ZqAlgoDeleteInstance", &why) : nullptr;
  if (newSym == nullptr || delSym == nullptr) {
    if (error) *error = path + ": not an algorithm plug-in: " + why;
    dlclose(handle);  // nothing of it was used
    return false;
  }
  handle_ = handle;
  path_ = path;
  newInstance_ = reinterpret_cast<ZqAlgoNewInstanceFn>(newSym);
  deleteInstance_ = reinterpret_cast<ZqAlgoDeleteInstanceFn>(delSym);
  return true;
}

AlgoPtr PluginLibrary::create(std::string* error) const {
  if (!isLoaded()) {
    if (error) *error = "no plug-in loaded";
    return AlgoPtr();
  }
  IAlgo* algo = nullptr;
  try {
    newInstance_(&algo);
  } catch (const std::exception& e) {
    if (error) *error = path_ + ": ZqAlgoNewInstance failed: " + e.what();
    return AlgoPtr();
  } catch (...) {
    if (error) *error = path_ + ": ZqAlgoNewInstance failed with an unknown exception";
    return AlgoPtr();
  }
  // A null object is reported here, yet the return below still works: the pointer is then empty
  // and its deleter never runs.
  if (algo == nullptr && error) *error = path_ + ": ZqAlgoNewInstance returned no object";
  return AlgoPtr(algo);
}

bool PluginLibrary::deleteInstance() const {
  return isLoaded() ? deleteInstance_() : false;
}

std::string defaultPluginPath() {
  std::vector<char> buf(4096);
  // readlink writes no terminator, so the string is built from the length n. On failure dir stays
  // "."; for /opt/app/run it becomes /opt/app.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string dir = ".";
  if (n > 0) {
    std::string exe(buf.data(), static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash != std::string::npos) dir = exe.substr(0, slash);
  }
  return dir + "/libvalveplugin.so";
}
