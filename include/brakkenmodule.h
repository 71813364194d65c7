// Module framework: module instances, the per-type module interface, the
// process-wide module registry (module name -> module), the per-type module
// singleton BrakkenModule<T> and its named-instance store ObjectFactory<T>.
//
// Making a type T a module:
//   1. derive T from IBrakkenModuleInstance and give it a default constructor;
//   2. declare its static instance operations inside the class with
//        BRAKKEN_MODULE_INSTANCE_OPERATIONS(T)
//      (getInstance, deleteInstance, addInstance, each taking the name as
//      const char* or const std::string&, forwarding to ObjectFactory<T>);
//   3. register it once, at namespace scope in T's own source file, with
//        BRAKKEN_REGISTER_MODULE(T);
//      which defines the file-scope `moduleRegistered` and enters
//      BrakkenModule<T> in the registry under moduleNameOf<T>() during static
//      initialisation.
// The module name is the raw run-time type name typeid(T).name(); callers of
// the lookups pass the same text (moduleNameOf<T>() gives it).
#pragma once

#include "mrcore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "rwmutex.h"

// Base class of every module instance; held through shared pointers and
// destroyed through this base.
class IBrakkenModuleInstance {
 public:
  IBrakkenModuleInstance() = default;
  IBrakkenModuleInstance(const IBrakkenModuleInstance&) = default;
  IBrakkenModuleInstance& operator=(const IBrakkenModuleInstance&) = default;
  virtual ~IBrakkenModuleInstance() = 0;
};

inline IBrakkenModuleInstance::~IBrakkenModuleInstance() {}

// Per-type module interface, in slot order. Module objects are static
// singletons and are never destroyed through this interface.
class IBrakkenModule {
 public:
  // The instance stored under `name`; created and stored when there is none.
  virtual std::shared_ptr<IBrakkenModuleInstance> getInstance(const char* name) = 0;
  // Removes the instance stored under `name`; true when one was removed.
  virtual bool deleteInstance(const char* name) = 0;
  // Stores `instance` under `name`, replacing what was there.
  virtual bool addInstance(const char* name, std::shared_ptr<IBrakkenModuleInstance> instance) = 0;
  // A new instance of the module's type, stored nowhere.
  virtual std::shared_ptr<IBrakkenModuleInstance> newInstance() = 0;

 protected:
  ~IBrakkenModule() = default;
};

// The run-time type name under which module type T registers.
template <typename T>
inline const char* moduleNameOf() {
  return typeid(T).name();
}

// A table from module name to module object. The first registration of a
// name wins. Registration holds the table's lock exclusively; lookups take no
// lock and are meant for after registration has finished (static
// initialisation). The table does not own the modules.
class ModuleRegistry {
 public:
  ModuleRegistry();
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // True when entered; false when the name is taken (the first module stays),
  // or, after a report, for a null name or module.
  bool registerModule(const char* name, IBrakkenModule* module);
  // The module registered under `name`, or null.
  IBrakkenModule* findModule(const char* name) const;
  // The module's getInstance; an empty pointer for an unknown module.
  std::shared_ptr<IBrakkenModuleInstance> getModuleInstance(const char* moduleName, const char* instanceName) const;
  // The module's deleteInstance; false for an unknown module.
  bool deleteModuleInstance(const char* moduleName, const char* instanceName) const;
  // True once the module's addInstance has stored the instance; false (and
  // nothing stored) for an unknown module.
  bool addModuleInstance(const char* moduleName, const char* instanceName,
                         std::shared_ptr<IBrakkenModuleInstance> instance) const;
  // The module's newInstance; an empty pointer for an unknown module.
  std::shared_ptr<IBrakkenModuleInstance> newModuleInstance(const char* moduleName) const;

 private:
  std::map<std::string, IBrakkenModule*, std::less<>> moduleMap_;
  RwMutex moduleMapLock_;
};

// The process-wide registry, behind free functions. Before the first
// registration no module is known: lookups give null, an empty pointer or
// false.
bool registerModule(const char* name, IBrakkenModule* module);
IBrakkenModule* findModule(const char* name);
std::shared_ptr<IBrakkenModuleInstance> getModuleInstance(const char* moduleName, const char* instanceName);
bool deleteModuleInstance(const char* moduleName, const char* instanceName);
bool addModuleInstance(const char* moduleName, const char* instanceName,
                       std::shared_ptr<IBrakkenModuleInstance> instance);
std::shared_ptr<IBrakkenModuleInstance> newModuleInstance(const char* moduleName);

// Named-instance store of T: instance name -> shared instance. Every
// operation, the lookup included, holds the store's mutex exclusively. The
// integer parameter only tells stores of one type apart; it changes nothing.
template <typename T, typename Ptr = std::shared_ptr<T>, int Variant = 0>
class ObjectFactory {
 public:
  ObjectFactory() = default;
  virtual ~ObjectFactory() {}
  ObjectFactory(const ObjectFactory&) = delete;
  ObjectFactory& operator=(const ObjectFactory&) = delete;

  // The one store of T, created on first use.
  static ObjectFactory& instance() {
    static ObjectFactory factory;
    return factory;
  }

  // The instance stored under `name`; a new default-constructed T is made,
  // stored and returned when the name is absent. A null name is reported and
  // gives an empty pointer.
  Ptr getObject(const char* name) {
    if (!MR_CHECK(name != nullptr)) return Ptr();
    WriteLock writeLock(mutex_);
    std::string key(name);
    auto it = objects_.find(key);
    if (it == objects_.end()) it = objects_.emplace(std::move(key), Ptr(std::make_shared<T>())).first;
    return it->second;
  }

  // Drops the store's reference under `name`; false when there is none.
  bool removeObject(const char* name) {
    if (!MR_CHECK(name != nullptr)) return false;
    WriteLock writeLock(mutex_);
    auto it = objects_.find(std::string(name));
    if (it == objects_.end()) return false;
    objects_.erase(it);
    return true;
  }

  // Stores `instance` (an empty pointer too) under `name`, replacing any
  // earlier entry; true (false only for a null name, after a report).
  bool addObject(const char* name, Ptr instance) {
    if (!MR_CHECK(name != nullptr)) return false;
    WriteLock writeLock(mutex_);
    objects_[std::string(name)] = std::move(instance);
    return true;
  }

 private:
  std::map<std::string, Ptr> objects_;
  RwMutex mutex_;
};

// The one module object of T: implements IBrakkenModule by forwarding to T's
// static instance operations. Holds no state and needs no lock.
template <typename T>
class BrakkenModule : public IBrakkenModule {
 public:
  static BrakkenModule& instance() {
    static BrakkenModule module;
    return module;
  }

  std::shared_ptr<IBrakkenModuleInstance> getInstance(const char* name) override { return T::getInstance(name); }
  bool deleteInstance(const char* name) override { return T::deleteInstance(name); }
  // An instance that is not a T becomes an empty pointer, which is stored all
  // the same (a later getInstance of the name gives the empty pointer).
  bool addInstance(const char* name, std::shared_ptr<IBrakkenModuleInstance> instance) override {
    return T::addInstance(name, std::dynamic_pointer_cast<T>(instance));
  }
  std::shared_ptr<IBrakkenModuleInstance> newInstance() override { return std::make_shared<T>(); }
  virtual ~BrakkenModule() {}

 private:
  BrakkenModule() = default;
};

// Declares T's static instance operations inside T's class body.
#define BRAKKEN_MODULE_INSTANCE_OPERATIONS(T)                                                        \
  static std::shared_ptr<T> getInstance(const char* name) {                                        \
    return ::ObjectFactory<T>::instance().getObject(name);                                         \
  }                                                                                                \
  static std::shared_ptr<T> getInstance(const std::string& name) { return getInstance(name.c_str()); } \
  static bool deleteInstance(const char* name) { return ::ObjectFactory<T>::instance().removeObject(name); } \
  static bool deleteInstance(const std::string& name) { return deleteInstance(name.c_str()); }    \
  static bool addInstance(const char* name, std::shared_ptr<T> instance) {                         \
    return ::ObjectFactory<T>::instance().addObject(name, std::move(instance));                    \
  }                                                                                                \
  static bool addInstance(const std::string& name, std::shared_ptr<T> instance) {                  \
    return addInstance(name.c_str(), std::move(instance));                                         \
  }

// Registers module type T at load; use once, at namespace scope, in T's source.
#define BRAKKEN_REGISTER_MODULE(T)                  \
  [[maybe_unused]] static const bool moduleRegistered = \
      ::registerModule(::moduleNameOf<T>(), &::BrakkenModule<T>::instance())
