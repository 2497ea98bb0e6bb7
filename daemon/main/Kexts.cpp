/*
 * Loads, checks and unloads the daemon's kernel extensions, treating the manager's version query
 * and the I/O registry as two separate witnesses of whether one is present. At start
 * `load_daemon_kexts` takes a `KextFiles` set and sends the host controller's extension through
 * `process_kext`, while the other two go straight to `load_kext`. The flag it returns is meant to
 * be handed to `unload_managed_kexts` at shutdown, which does nothing when it is false. File
 * lookup and waiting read a process-wide `KextHooks` object, shared under a mutex.
 */
#include "daemon/main/Kexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/core/Logging.h"
#include "platform/kext/KextManager.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis {

namespace kext = nxplatform::kext;

// `process_kext` walks this list until it meets the null entry, so a new identifier must go before
// it.
const char* const kLegacyKextIdentifiers[] = {"com.ulmora.nuvolink.kext.controller", "com.ulmora.kext.nuvolink",
                                              "us.velmaric.nuvolink.kext.controller", "us.velmaric.kext.nuvolink",
                                              nullptr};

namespace {

constexpr int kMacOS10 = 10;
constexpr int kMacOS11 = 11;
constexpr int kMacOS11AsMinor = 16;  // macOS 11 as older tools report it: 10.16

// Guards the object behind `Hooks()`, which takes no lock itself; callers must hold this mutex
// while they use the reference.
std::mutex hooksMutex;
KextHooks& Hooks() {
  static KextHooks* hooks = new KextHooks();  // lives to the end of the process
  return *hooks;
}

// Returns a copy, so a hook runs after the lock is released. A sleep hook that called
// `KextHooks::Set` under the lock would deadlock, as the mutex is not recursive.
KextHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(hooksMutex);
  return Hooks();
}

void Sleep(int64_t ms) {
  const KextHooks hooks = CurrentHooks();
  if (hooks.sleep) {
    hooks.sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// The folder of the running executable with its final '/'; nullopt when it
// cannot be resolved.
std::optional<std::string> ExecutableFolder() {
  std::string executable = CurrentHooks().executable;
  if (executable.empty()) executable = "/proc/self/exe";
  char resolved[PATH_MAX];
  // Symbolic links are resolved first, so the folder is that of the real file: `/opt/nx/daemon`
  // gives `/opt/nx/`.
  if (realpath(executable.c_str(), resolved) == nullptr) return std::nullopt;
  const char* slash = strrchr(resolved, '/');
  if (slash == nullptr) return std::nullopt;
  return std::string(resolved, static_cast<size_t>(slash - resolved) + 1);
}

// Owned by the trusted owner and writable by nobody else.
bool IsTrusted(const struct stat& st, uid_t owner) {
  // Mode 0755 passes; 0775 fails on the group write bit, even with the right owner.
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the candidate opens for reading as a regular file (not through a
// symbolic link) and both it and its folder are trusted. The reason of a
// refusal is logged at debug level.
bool IsTrustedCandidate(const std::string& path) {
  NX_LOGGER(0);
  const uid_t owner = CurrentHooks().trustedOwner;
  // A path that does not open is refused without a log line, unlike the refusals below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat file;
  // `fstat` asks about the descriptor, so type, owner and mode all belong to the one file that was
  // opened.
  const bool fileOk = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && IsTrusted(file, owner);
  close(fd);
  if (!fileOk) {
    logger.Debug("Ignoring kernel extension '%s': not a file owned by root and writable only by it", path.c_str());
    return false;
  }
  // Keeps the final '/'. Without any slash `npos + 1` wraps to 0, the folder is empty and `stat`
  // fails, which refuses the path.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !IsTrusted(dir, owner)) {
    logger.Debug("Ignoring kernel extension '%s': its folder is not owned by root or writable by others",
                 path.c_str());
    return false;
  }
  return true;
}

bool IsGone(const char* identifier, const char* path) {
  return !is_kext_loaded(identifier) && !is_registered_in_ioregistry(path);
}

}  // namespace

KextFiles KextFiles::ForVersion(int major, int minor) {
  // Must come before the plain major 10 test, or 10.16 would get the 10.x files.
  if (major == kMacOS11 || (major == kMacOS10 && minor == kMacOS11AsMinor)) {
    return {"nuvic-11_0.kext", "nuvhci-11_0.kext", "nuproxy-11_0.kext"};
  }
  if (major == kMacOS10) return {"nuvic-10_10.kext", "nuvhci-10_11.kext", "nuproxy.kext"};
  return {};
}

KextHooks KextHooks::Set(KextHooks hooks) {
  std::lock_guard<std::mutex> lock(hooksMutex);
  KextHooks previous = Hooks();
  Hooks() = std::move(hooks);
  return previous;
}

bool load_kext(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const std::optional<std::string> folder = ExecutableFolder();
  if (!folder) return false;
  const size_t nameBytes = strlen(name);
  // Allows a joined path of at most 1022 characters, one fewer than the check on the framework
  // path. Too long a name ends the call here, without trying the framework folder.
  if (folder->size() + nameBytes + 2 > kMaxKextPathBytes) {
    errno = ENOMEM;
    return false;
  }
  std::string chosen = *folder + name;
  // Any refusal, not just a missing file, moves on to the framework folder. Once a candidate is
  // accepted, a failed load is final and the other is not tried.
  if (!IsTrustedCandidate(chosen)) {
    chosen = nxplatform::SystemPath(std::string(kFrameworkResources) + name);
    if (chosen.size() + 1 > kMaxKextPathBytes) {
      errno = ENOMEM;
      return false;
    }
    if (!IsTrustedCandidate(chosen)) return false;
  }
  return kext::KextManager::LoadKextWithPath(chosen) == kext::kReturnSuccess;
}

bool unload_kext(const char* identifier) {
  if (identifier == nullptr || *identifier == '\0') return false;
  for (int attempt = 1; attempt <= kUnloadTries; ++attempt) {
    const kext::KextReturn unloaded = kext::KextManager::UnloadKextWithIdentifier(identifier, true);
    if (unloaded == kext::kReturnSuccess || unloaded == kUnloadAnswerGone) return true;
    // Second route within the same try, used when the unload call gives neither accepted answer.
    if (kext::KextManager::CatalogueTerminate(identifier) == kext::kReturnSuccess) return true;
    // No wait follows the last try, so four tries sleep at most 3 × 1000 ms.
    if (attempt < kUnloadTries) Sleep(kUnloadRetryDelay);
  }
  return false;
}

int64_t kext_version(const char* identifier) {
  if (identifier == nullptr) return 0;
  return kext::KextManager::GetVersion(identifier);
}

bool kext_uuid(const char* identifier, char* uuid) {
  if (identifier == nullptr || uuid == nullptr) return false;
  const std::optional<std::string> text = kext::KextManager::CopyUUIDForRunningArchitecture(identifier);
  // A 36-character text needs 37 bytes and just fits. Longer text is refused rather than cut, and
  // `uuid` stays untouched.
  if (!text || text->size() + 1 > kKextUuidBufferBytes) return false;
  memcpy(uuid, text->c_str(), text->size() + 1);
  return true;
}

// A null identifier has version 0 and so counts as not loaded.
bool is_kext_loaded(const char* identifier) { return kext_version(identifier) > 0; }

bool is_registered_in_ioregistry(const char* path) {
  return path != nullptr && kext::KextManager::IsRegistered(path);
}

int process_kext(const char* identifier, const char* file, const char* path, const char* const* legacy,
                 bool& managed) {
  NX_LOGGER(0);
  // Cleared first, so each -1 return leaves it false.
  managed = false;
  for (const char* const* old = legacy; old != nullptr && *old != nullptr; ++old) {
    if (!is_kext_loaded(*old)) continue;
    logger.Warning("Wrong kernel extension is loaded in IORegistry. (%s, #%lld)", *old,
                   static_cast<long long>(kext_version(*old)));
    unload_kext(*old);
    // The unload's result is ignored and the state read again. `path` is the current extension's
    // registry path, so an entry still there stops the work even if the legacy extension is gone.
    if (is_kext_loaded(*old) || is_registered_in_ioregistry(path)) {
      logger.Error("Try to reboot your Mac.");
      return -1;
    }
  }
  const bool loaded = is_kext_loaded(identifier);
  if (loaded != is_registered_in_ioregistry(path)) {
    const long long version = static_cast<long long>(kext_version(identifier));
    if (loaded) {
      logger.Warning("Kernel extension '%s' is loaded but it can not be found in IORegistry. (#%lld)", file, version);
    } else {
      logger.Warning("Kernel extension '%s' is not loaded but registered in IORegistry. (#%lld)", file, version);
    }
    unload_kext(identifier);
    // Agreement is enough: if both now say present, the next branch accepts the extension; if both
    // say absent, it is loaded afresh below.
    if (is_kext_loaded(identifier) != is_registered_in_ioregistry(path)) {
      logger.Error("Try to reboot your Mac.");
      return -1;
    }
  }
  if (is_kext_loaded(identifier)) {
    char uuid[kKextUuidBufferBytes];
    // The UUID is only logged; failing to read it does not change the result.
    if (kext_uuid(identifier, uuid)) {
      logger.Info("UUID of kernel extension: `%s`", uuid);
    } else {
      logger.Error("Unable to get kernel extension UUID");
    }
    managed = true;
    return 0;
  }
  if (file == nullptr || !load_kext(file)) {
    logger.Error("Kernel extension '%s' failed to load..", file != nullptr ? file : "");
    return -1;
  }
  Sleep(kRegistryFirstWait);
  // With the waits of 100 ms and then 250 + 100 ms, the four tests come after about 100, 450, 800
  // and 1150 ms of sleep.
  for (int test = 1;; ++test) {
    if (is_registered_in_ioregistry(path)) {
      logger.Debug("Kernel extension '%s' was found in IORegistry.", file);
      managed = true;
      return 0;
    }
    if (test == kRegistryTests) break;
    logger.Debug("Waiting kernel extension '%s' to register in IORegistry...", file);
    Sleep(kRegistryRetryWait);
    Sleep(kRegistryFirstWait);
  }
  logger.Error("Kernel extension '%s' was not loaded. Try to reboot your Mac.", file);
  return -1;
}

bool load_daemon_kexts(const KextFiles& files) {
  NX_LOGGER(0);
  bool managed = false;
  // No files fit this system: nothing is loaded (and nothing unset is used).
  if (!files.Any()) return false;
  if (!is_kext_loaded(kVicIdentifier) && !load_kext(files.vic)) logger.Warning("VIC load failure");
  // Only this call sets `managed`, so failures of the other two extensions do not show in the
  // return value. It is also set when the extension was already loaded beforehand.
  if (process_kext(kVhciIdentifier, files.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed) != 0) {
    logger.Warning("Failed to load NUVHCI kext");
  }
  if (!is_kext_loaded(kProxyIdentifier) && !load_kext(files.proxy)) logger.Warning("proxy load failure");
  return managed;
}

bool unload_managed_kexts(bool managed) {
  NX_LOGGER(0);
  if (!managed || (!is_kext_loaded(kVhciIdentifier) && !is_registered_in_ioregistry(kVhciRegistryPath))) return true;
  bool allGone = true;
  const std::pair<const char*, const char*> order[] = {
      {kVhciIdentifier, kVhciRegistryPath}, {kVicIdentifier, kVicRegistryPath}, {kProxyIdentifier, kProxyRegistryPath}};
  // A failure does not end the loop, so the remaining extensions are still tried. Retries can add
  // up to 9 seconds of sleep across the three.
  for (const auto& [identifier, path] : order) {
    const bool unloaded = unload_kext(identifier);
    if (!unloaded || !IsGone(identifier, path)) allGone = false;
  }
  if (!allGone) logger.Warning("drivers were not unloaded properly, system restart is required");
  return allGone;
}

}  // namespace nexalis
