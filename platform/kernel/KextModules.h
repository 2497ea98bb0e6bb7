// Kernel extensions as modules of this process: what "loading" one adds to
// the kernel. A module is registered once (by the program that contains its
// classes); loading it registers its classes, adds its personalities to the
// kernel's catalogue and matches them against the registered services;
// unloading terminates the instances made from them.
//
// Personalities are dictionaries with "IOClass", "IOProviderClass",
// optional "IOResourceMatch", "IONameMatch", "IOPropertyMatch",
// "IOProbeScore" (number), "IOMatchCategory" and the USB keys of
// IOService::serviceMatching. Every other entry is a property the instance
// starts with ("IOUserClientClass", for one). For a match:
// - allocClassWithName(IOClass), init(the personality), attached below the
//   provider, probe(provider, &score) with the personality's score;
// - in each match category, the probed instances are started in order of
//   score (highest first); the first that starts wins, every other one is
//   detached and released; a category that a started instance holds on the
//   provider is not matched again until that instance is gone;
// - on IOResources, a personality without "IOMatchCategory" has its IOClass
//   as its category (so every resource driver matches), elsewhere the
//   default category.
// The instance carries the personality's "CFBundleIdentifier" (the module's
// identifier).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/OSObject.h"

namespace nxkernel {

struct KextModule {
  std::string identifier;
  std::vector<OSPtr<OSDictionary>> personalities;
  // Registers the module's classes with OSMetaClass (run at each load).
  std::function<void()> registerClasses;
};

class Kexts {
 public:
  // Registers (or replaces) a module; it is not loaded.
  static void RegisterModule(KextModule module);
  static bool HasModule(const std::string& identifier);
  // kIOReturnNotFound for an unknown module; loading a loaded module changes
  // nothing. Matching runs on the calling thread.
  static IOReturn Load(const std::string& identifier);
  // Terminates every live instance made from the module's personalities.
  // When one refuses (terminate answers false and it stays active) the
  // module stays loaded: kIOReturnBusy. Otherwise its personalities go.
  // kIOReturnNotFound when it is not loaded.
  static IOReturn Unload(const std::string& identifier);
  static bool IsLoaded(const std::string& identifier);
  // Identifiers of the loaded modules.
  static std::vector<std::string> Loaded();
  // The loaded personalities, for matching (retained copies of the list).
  static std::vector<OSPtr<OSDictionary>> Personalities();
};

}  // namespace nxkernel
