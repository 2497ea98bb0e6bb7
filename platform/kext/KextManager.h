// Stand-in for the kernel-extension manager and the part of the I/O registry
// that kernel extensions publish: a process-wide table of loaded extensions.
//
// "Loading" a bundle reads its description, a small JSON file at the bundle's
// path (at most kMaxBundleBytes):
//   {"identifier": "us.velmaric.kext.vusb",            bundle identifier
//    "version": 1,                                     positive integer
//    "uuids": {"x86_64": "<36-character UUID>"},       per kernel architecture
//    "registry_path": "IOService:/IOResources/..."}    published once loaded
// and enters the extension in the table; its registry path is published.
// Unloading removes both. Answers are IOReturn-style codes (0 success).
//
// The control side lets tests set up the kernel's state (an extension
// already loaded, a registry entry that outlives its extension, an unload or
// a load that fails, a registry entry that appears late) and read the calls
// made. An extension whose identifier has a kernel module (nxkernel::Kexts)
// is loaded into the user-space kernel: its classes start there, its
// registry path is then a real entry of the kernel's registry (IsRegistered
// asks the registry too), and unloading terminates its services (an answer
// of kIOReturnBusy when one refuses). Control::Reset does not touch the
// kernel (nxkernel::Kernel::Control::Reset does).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nxplatform::kext {

using KextReturn = int32_t;

constexpr KextReturn kReturnSuccess = 0;
constexpr KextReturn kReturnError = static_cast<KextReturn>(0xe00002bc);        // kIOReturnError
constexpr KextReturn kReturnBadArgument = static_cast<KextReturn>(0xe00002c2);  // kIOReturnBadArgument
constexpr KextReturn kReturnNotFound = static_cast<KextReturn>(0xe00002f0);     // kIOReturnNotFound

// One loaded extension as the table keeps it.
struct Kext {
  std::string identifier;
  int64_t version = 0;
  std::map<std::string, std::string> uuids;  // kernel architecture -> UUID text
  std::string registryPath;
};

class KextManager {
 public:
  static constexpr size_t kMaxBundleBytes = 65536;
  static constexpr const char* kDefaultArchitecture = "x86_64";

  // Loads the bundle described by the file at `path` (a path of this
  // machine, already under the system root). Loading an extension that is
  // loaded already succeeds and changes nothing.
  static KextReturn LoadKextWithPath(const std::string& path);
  // Unloads the extension (and, with `terminateServices`, removes its
  // registry entry); kReturnNotFound when it is not loaded.
  static KextReturn UnloadKextWithIdentifier(const std::string& identifier, bool terminateServices);
  // Terminates the extension's services and removes its personalities; the
  // extension goes with them. Entries it published that outlived it go too.
  // kReturnNotFound when there is neither.
  static KextReturn CatalogueTerminate(const std::string& identifier);
  // The loaded extension's version; 0 when it is not loaded.
  static int64_t GetVersion(const std::string& identifier);
  // The loaded extension's UUID for the running kernel's architecture.
  static std::optional<std::string> CopyUUIDForRunningArchitecture(const std::string& identifier);
  static std::string GetRunningKernelArchitecture();
  // Whether the registry path resolves to an entry.
  static bool IsRegistered(const std::string& registryPath);

  // The description of a bundle file; nullopt (with *error) when it is not
  // one.
  static std::optional<Kext> ReadBundle(const std::string& path, std::string* error);

  // Tests: the kernel's state and the calls made.
  class Control {
   public:
    // Forgets every extension, registry entry, planned failure and call;
    // the architecture is kDefaultArchitecture again.
    static void Reset();
    // An extension loaded before the process started; its registry path is
    // published when `registered`.
    static void Preload(const Kext& kext, bool registered = true);
    // Publishes (as published by `identifier`) or removes a registry entry
    // by itself.
    static void Publish(const std::string& registryPath, const std::string& identifier);
    static void Unpublish(const std::string& registryPath);
    // The next `count` unload calls for the identifier (-1: every one)
    // answer `answer` and change nothing; a catalogue termination right
    // after such an answer answers kReturnError.
    static void FailUnloads(const std::string& identifier, KextReturn answer, int count);
    // The extension's registry entry stays when the extension is unloaded.
    static void KeepRegistryEntry(const std::string& identifier);
    // The next `count` loads of the identifier (-1: every one) answer
    // `answer` and load nothing.
    static void FailLoads(const std::string& identifier, KextReturn answer, int count);
    // The next load of the identifier publishes its registry path only
    // after `tests` tests of that path have found it missing.
    static void RegisterLate(const std::string& identifier, int tests);
    static void SetRunningKernelArchitecture(const std::string& architecture);
    // Every call made, in order: "load <bundle path>", "unload <identifier>",
    // "terminate <identifier>".
    static std::vector<std::string> Calls();
    static bool IsLoaded(const std::string& identifier);
  };
};

}  // namespace nxplatform::kext
