// The daemon's kernel-extension helpers: which extension files fit the
// running system, loading and unloading them through the kernel-extension
// manager, their versions and UUIDs, and the repairs `process_kext` makes
// before the virtual host controller's extension is used.
//
// Extension files are looked for next to the daemon's executable, then in the
// framework's Resources folder under the system root. A candidate is used only
// when it and its folder are owned by root (the trusted owner) and writable by
// nobody else: a file another user can replace would be loaded into the
// kernel. The network-mounted framework folder is never a candidate.
//
// Every log line goes to channel 0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace nexalis {

// The three extensions the daemon manages.
inline constexpr const char* kVicIdentifier = "us.velmaric.kext.vic";
inline constexpr const char* kVicRegistryPath = "IOService:/IOResources/NuvolinkInterruptController";
inline constexpr const char* kVhciIdentifier = "us.velmaric.kext.vusb";
inline constexpr const char* kVhciRegistryPath = "IOService:/IOResources/NuvolinkRoot";
inline constexpr const char* kProxyIdentifier = "us.velmaric.kext.nuproxy";
inline constexpr const char* kProxyRegistryPath = "IOService:/IOResources/NuvolinkProxy";

// Identifiers of earlier builds of the virtual host controller's extension,
// unloaded before it is used; null-terminated, in this order.
extern const char* const kLegacyKextIdentifiers[];

inline constexpr const char* kFrameworkResources = "/Library/Frameworks/Tarvelon.framework/Resources/";
inline constexpr size_t kMaxKextPathBytes = 1024;  // bytes, with the terminating zero
inline constexpr size_t kKextUuidBufferBytes = 37;  // 36 characters and a zero
inline constexpr int kUnloadTries = 4;
inline constexpr int64_t kUnloadRetryDelay = 1000;  // ms
// The unload call's answer for an extension that is gone by the time the
// call looks for it; it counts as unloaded.
inline constexpr int32_t kUnloadAnswerGone = static_cast<int32_t>(0xdc00800a);
inline constexpr int64_t kRegistryFirstWait = 100;   // ms after a load, before the first test
inline constexpr int64_t kRegistryRetryWait = 250;   // ms, then kRegistryFirstWait again
inline constexpr int kRegistryTests = 4;

// The extension files for an operating-system version: major 11, or 10.16,
// takes the "-11_0" files; any other 10.x the 10.x files; any other major
// version none (all three null).
struct KextFiles {
  const char* vic = nullptr;
  const char* vhci = nullptr;
  const char* proxy = nullptr;

  static KextFiles ForVersion(int major, int minor);
  bool Any() const { return vic != nullptr || vhci != nullptr || proxy != nullptr; }
};

// What tests change: the waits, the executable whose folder holds the first
// candidate, and the owner trusted for extension files.
struct KextHooks {
  std::function<void(int64_t ms)> sleep;  // empty: sleeps the calling thread
  std::string executable;                 // empty: the running executable (/proc/self/exe)
  uid_t trustedOwner = 0;

  // Replaces the process's hooks; returns the previous ones.
  static KextHooks Set(KextHooks hooks);
};

// Loads the extension file `name` from the first trusted candidate; true when
// the manager reports success.
bool load_kext(const char* name);
// Up to kUnloadTries tries, kUnloadRetryDelay apart; false at once without an
// identifier.
bool unload_kext(const char* identifier);
// The loaded extension's version, 0 when none is loaded.
int64_t kext_version(const char* identifier);
// Writes the UUID text for the running kernel's architecture into `uuid`
// (at least kKextUuidBufferBytes); false when there is none.
bool kext_uuid(const char* identifier, char* uuid);
bool is_kext_loaded(const char* identifier);
bool is_registered_in_ioregistry(const char* path);
// Unloads any loaded legacy extension, repairs an extension that is loaded
// but not registered (or the reverse), then loads `file` unless the
// extension is loaded. 0 when it is loaded and registered afterwards (then
// `managed` is set), -1 otherwise.
int process_kext(const char* identifier, const char* file, const char* path, const char* const* legacy,
                 bool& managed);

// The daemon's kernel-extension step: loads what is missing of the three
// extensions from `files` (nothing at all when no files fit the system);
// failures are logged and stop nothing. Returns the managed flag of the host
// controller's extension.
bool load_daemon_kexts(const KextFiles& files);

// After the daemon's loop: when `managed` and the host controller's extension
// is loaded or registered, unloads the three extensions (host controller,
// interrupt controller, proxy); true when each is gone, else a warning.
bool unload_managed_kexts(bool managed);

}  // namespace nexalis
