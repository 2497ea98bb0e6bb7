/*
 * Keeps the table of kernel extension modules and turns a registered one into live driver
 * instances and back. Loading registers the classes, puts tagged copies of the personalities in
 * the catalogue and then matches them against existing services; unloading finds the instances
 * again by that tag, terminates them and empties the catalogue if none refuses. One mutex guards
 * the table. It is not held while callbacks, matching and termination run, so the module is looked
 * up again after the callbacks and terminations.
 */
#include "platform/kernel/KextModules.h"

#include <map>
#include <mutex>

#include "platform/kernel/IOService.h"
#include "platform/kernel/KernelInternal.h"

namespace nxkernel {

namespace {

struct ModuleState {
  KextModule module;
  bool loaded = false;
  // The personalities in the catalogue: copies carrying the identifier.
  std::vector<OSPtr<OSDictionary>> catalogue;
};

struct ModuleTable {
  std::mutex mutex;
  std::map<std::string, ModuleState> modules;
};

ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;  // lives to the end of the process
  return *table;
}

// The active services made from the module's personalities (retained).
std::vector<OSPtr<IOService>> Instances(const std::string& identifier) {
  std::vector<OSPtr<IOService>> result;
  for (IOService* service : internal::AllServicesRetained()) {
    // Takes over the list's reference, so a service that is filtered out is released as the loop
    // moves on.
    OSPtr<IOService> held = OSPtr<IOService>::adopt(service);
    auto* owner = OSDynamicCast<OSString>(service->getProperty(kIOBundleIdentifierKey));
    if (owner && owner->str() == identifier && !service->isInactive()) result.push_back(held);
  }
  return result;
}

}  // namespace

void Kexts::RegisterModule(KextModule module) {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  const std::string identifier = module.identifier;
  ModuleState& state = table.modules[identifier];
  // Only the registration is replaced: a module already loaded keeps its flag and its catalogue
  // copies until it is unloaded.
  state.module = std::move(module);
}

bool Kexts::HasModule(const std::string& identifier) {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  return table.modules.count(identifier) != 0;
}

IOReturn Kexts::Load(const std::string& identifier) {
  ModuleTable& table = Modules();
  std::function<void()> registerClasses;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.modules.find(identifier);
    if (found == table.modules.end()) return kIOReturnNotFound;
    if (found->second.loaded) return kIOReturnSuccess;
    // Copied so the callback runs without the mutex, which is not recursive: a callback that asks
    // Kexts anything would otherwise deadlock.
    registerClasses = found->second.module.registerClasses;
  }
  // The classes first, so no personality is seen before its class exists.
  if (registerClasses) registerClasses();
  std::vector<OSPtr<OSDictionary>> added;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.modules.find(identifier);
    if (found == table.modules.end()) return kIOReturnNotFound;
    ModuleState& state = found->second;
    // Another thread may have finished the same load while the mutex was free; returning here
    // keeps the personalities from being matched twice.
    if (state.loaded) return kIOReturnSuccess;
    OSPtr<OSString> owner = OSPtr<OSString>::adopt(OSString::withCString(identifier.c_str()));
    for (const auto& personality : state.module.personalities) {
      if (!personality) continue;
      // The tag goes on a copy, so the registered personality stays as given and can serve a later
      // load.
      OSPtr<OSDictionary> copy = OSPtr<OSDictionary>::adopt(OSDictionary::withDictionary(personality.get()));
      copy->setObject(kIOBundleIdentifierKey, owner.get());
      added.push_back(copy);
    }
    state.catalogue = added;
    state.loaded = true;
  }
  // The new personalities against every registered service (parents first).
  for (IOService* service : internal::AllServicesRetained()) {
    OSPtr<IOService> held = OSPtr<IOService>::adopt(service);
    if (service->isRegistered() && !service->isInactive()) internal::MatchPersonalities(service, added);
  }
  return kIOReturnSuccess;
}

IOReturn Kexts::Unload(const std::string& identifier) {
  if (!IsLoaded(identifier)) return kIOReturnNotFound;
  bool refused = false;
  // The loop goes on after a refusal. With two instances of which one refuses, the other is gone,
  // yet the module stays loaded and the answer is kIOReturnBusy.
  for (auto& instance : Instances(identifier)) {
    // Terminating an earlier instance may have taken this one down too.
    if (instance->isInactive()) continue;
    // A refusal leaves the instance active.
    instance->terminate();
    if (!instance->isInactive()) refused = true;
  }
  if (refused) return kIOReturnBusy;
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  auto found = table.modules.find(identifier);
  if (found != table.modules.end()) {
    found->second.loaded = false;
    found->second.catalogue.clear();
  }
  return kIOReturnSuccess;
}

bool Kexts::IsLoaded(const std::string& identifier) {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  auto found = table.modules.find(identifier);
  return found != table.modules.end() && found->second.loaded;
}

std::vector<std::string> Kexts::Loaded() {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> result;
  for (const auto& [identifier, state] : table.modules)
    if (state.loaded) result.push_back(identifier);
  return result;
}

std::vector<OSPtr<OSDictionary>> Kexts::Personalities() {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  std::vector<OSPtr<OSDictionary>> result;
  for (const auto& [identifier, state] : table.modules)
    if (state.loaded) result.insert(result.end(), state.catalogue.begin(), state.catalogue.end());
  return result;
}

namespace internal {

// Clears the load state only: registrations stay, and no instance is terminated here.
void UnloadAllModules() {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  for (auto& [identifier, state] : table.modules) {
    state.loaded = false;
    state.catalogue.clear();
  }
}

}  // namespace internal

}  // namespace nxkernel
