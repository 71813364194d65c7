// Module registry: module name -> module object, filled by the module types'
// static initialisers.
#include "mrcore.h"

#include "brakkenmodule.h"

#include <atomic>

// Maps module names to module objects and forwards instance requests to the module that is found.
// The free functions work on one process-wide ModuleRegistry, reached through an atomic pointer
// that the first registerModule call sets and the holder's destructor clears. While that pointer
// is null, lookups answer with null, an empty pointer or false, just as they do for an unknown
// name, so registration has to come first.
ModuleRegistry::ModuleRegistry() = default;
ModuleRegistry::~ModuleRegistry() = default;

bool ModuleRegistry::registerModule(const char* name, IBrakkenModule* module) {
  if (!MR_CHECK(name != nullptr && module != nullptr)) return false;
  WriteLock writeLock(moduleMapLock_);
  // A duplicate name keeps the module registered first and gives false. Only the pointer is
  // stored, so the module must outlive its entry.
  return moduleMap_.emplace(std::string(name), module).second;
}

IBrakkenModule* ModuleRegistry::findModule(const char* name) const {
  if (name == nullptr) return nullptr;
  auto it = moduleMap_.find(name);
  return it == moduleMap_.end() ? nullptr : it->second;
}

std::shared_ptr<IBrakkenModuleInstance> ModuleRegistry::getModuleInstance(const char* moduleName,
                                                                         const char* instanceName) const {
  IBrakkenModule* module = findModule(moduleName);
  return module ? module->getInstance(instanceName) : std::shared_ptr<IBrakkenModuleInstance>();
}

bool ModuleRegistry::deleteModuleInstance(const char* moduleName, const char* instanceName) const {
  IBrakkenModule* module = findModule(moduleName);
  return module ? module->deleteInstance(instanceName) : false;
}

bool ModuleRegistry::addModuleInstance(const char* moduleName, const char* instanceName,
                                       std::shared_ptr<IBrakkenModuleInstance> instance) const {
  IBrakkenModule* module = findModule(moduleName);
  if (!module) return false;
  module->addInstance(instanceName, std::move(instance));
  // True says that the module was found and handed the instance, not what addInstance did with it.
  return true;
}

std::shared_ptr<IBrakkenModuleInstance> ModuleRegistry::newModuleInstance(const char* moduleName) const {
  IBrakkenModule* module = findModule(moduleName);
  return module ? module->newInstance() : std::shared_ptr<IBrakkenModuleInstance>();
}

namespace {

// Constant-initialised, so it is null before any static initialiser runs and
// no dynamic initialisation can reset it after a module has registered.
std::atomic<ModuleRegistry*> processRegistry{nullptr};

// The process-wide registry; clears the pointer when it is destroyed at exit.
struct ProcessRegistryHolder {
  ModuleRegistry registry;
  // The destructor body runs before the registry member is destroyed, so the pointer is already
  // null when the map goes away.
  ~ProcessRegistryHolder() { processRegistry.store(nullptr, std::memory_order_release); }
};

// The acquire load pairs with the exchange in registerModule: a thread that sees the pointer also
// sees the constructed registry.
ModuleRegistry* lookupRegistry() { return processRegistry.load(std::memory_order_acquire); }

}  // namespace

bool registerModule(const char* name, IBrakkenModule* module) {
  // Constructed on the first call, so modules can register from static initialisers of different
  // translation units in any order.
  static ProcessRegistryHolder holder;
  ModuleRegistry* expected = nullptr;
  // Publishes the registry only while the pointer is null; later calls fail the exchange and leave
  // it as it is.
  processRegistry.compare_exchange_strong(expected, &holder.registry, std::memory_order_acq_rel);
  return holder.registry.registerModule(name, module);
}

IBrakkenModule* findModule(const char* name) {
  ModuleRegistry* registry = lookupRegistry();
  return registry ? registry->findModule(name) : nullptr;
}

std::shared_ptr<IBrakkenModuleInstance> getModuleInstance(const char* moduleName, const char* instanceName) {
  ModuleRegistry* registry = lookupRegistry();
  return registry ? registry->getModuleInstance(moduleName, instanceName) : std::shared_ptr<IBrakkenModuleInstance>();
}

bool deleteModuleInstance(const char* moduleName, const char* instanceName) {
  ModuleRegistry* registry = lookupRegistry();
  return registry ? registry->deleteModuleInstance(moduleName, instanceName) : false;
}

bool addModuleInstance(const char* moduleName, const char* instanceName,
                       std::shared_ptr<IBrakkenModuleInstance> instance) {
  ModuleRegistry* registry = lookupRegistry();
  return registry ? registry->addModuleInstance(moduleName, instanceName, std::move(instance)) : false;
}

std::shared_ptr<IBrakkenModuleInstance> newModuleInstance(const char* moduleName) {
  ModuleRegistry* registry = lookupRegistry();
  return registry ? registry->newModuleInstance(moduleName) : std::shared_ptr<IBrakkenModuleInstance>();
}
