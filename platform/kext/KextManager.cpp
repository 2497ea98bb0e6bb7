/*
 * Keeps a process-wide table of loaded extensions and the registry paths they publish, guarded by
 * one mutex. A load reads and checks the JSON bundle before taking the lock, then records the
 * call, lets a planned failure answer, and enters the extension through the kernel's modules or
 * directly in the table. Unloading and catalogue termination undo this, and a termination also
 * looks at whether the last unload was made to fail. The lock is released before a kernel module
 * is loaded or unloaded. Path lookups ask the kernel's registry first, then the table. The control
 * functions plant state and answers that later calls use up.
 */
#include "platform/kext/KextManager.h"

#include "common/jsontext/TextReader.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/KextModules.h"

#include <json/value.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <set>

namespace nxplatform::kext {

namespace {

// 32 hexadecimal digits and 4 dashes.
constexpr size_t kUuidTextBytes = 36;  // "8-4-4-4-12"

// A planned answer for the next calls; count -1 stands for every call.
struct Planned {
  KextReturn answer = kReturnSuccess;
  int count = 0;
  // Keeps its value until the next Take, which is how CatalogueTerminate learns that the unload
  // before it failed by plan.
  bool lastTaken = false;  // the last call got the planned answer

  // With count 1, the first call hands out the answer and lowers count to 0; the second returns
  // false and leaves out untouched. A count of -1 is never lowered, so it answers every call.
  bool Take(KextReturn& out) {
    lastTaken = count != 0;
    if (!lastTaken) return false;
    if (count > 0) --count;
    out = answer;
    return true;
  }
};

// The mutex guards every other field; helpers whose names end in Locked expect the caller to hold
// it.
struct State {
  std::mutex mutex;
  std::map<std::string, Kext> loaded;
  std::map<std::string, std::string> registry;  // path -> identifier that published it
  // Registry paths that appear once tested missing this many more times.
  std::map<std::string, int> lateEntries;
  // Waits here for the identifier's next load, which moves the number to lateEntries under the
  // extension's path.
  std::map<std::string, int> registerLate;  // identifier -> tests
  // Looked up with operator[], which adds a Planned with count 0 for an unknown identifier,
  // meaning that nothing is planned.
  std::map<std::string, Planned> unloadFailures;
  std::map<std::string, Planned> loadFailures;
  // RemoveLocked consults this; an identifier stays in it until Control::Reset.
  std::set<std::string> keepEntry;
  std::string architecture = KextManager::kDefaultArchitecture;
  std::vector<std::string> calls;
};

State& GetState() {
  // Never destroyed, so code that still runs during process exit can use it; the language makes
  // the first initialization thread-safe.
  static State* state = new State();  // lives to the end of the process
  return *state;
}

// Here error must not be null; ReadBundle sees to that.
bool ReadSmallFile(const std::string& path, std::string& text, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path;
    return false;
  }
  struct stat st;
  // A directory can be opened for reading too, so the type is checked as well as the size. The
  // fields of st are looked at only when fstat succeeded.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= KextManager::kMaxBundleBytes;
  if (ok) {
    // The buffer has the full limit and is then cut to what was read, so a file that grows after
    // fstat still cannot pass the limit.
    text.assign(KextManager::kMaxBundleBytes, '\0');
    const ssize_t n = read(fd, text.data(), text.size());
    ok = n >= 0;
    text.resize(ok ? static_cast<size_t>(n) : 0);
  }
  // Failures after the open also come through here, so the descriptor is closed on every path.
  close(fd);
  if (!ok) *error = "not a readable bundle file of at most 65536 bytes: " + path;
  return ok;
}

bool IsUuidText(const std::string& text) {
  if (text.size() != kUuidTextBytes) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+5=13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Removes the extension and, unless it is kept, its registry entry. Called
// with the state's mutex held.
void RemoveLocked(State& state, const std::string& identifier) {
  auto found = state.loaded.find(identifier);
  if (found == state.loaded.end()) return;
  // The late entry goes too, or the path could still appear after the unload. Both are erased
  // before the extension itself, because found supplies the path.
  if (state.keepEntry.count(identifier) == 0) {
    state.registry.erase(found->second.registryPath);
    state.lateEntries.erase(found->second.registryPath);
  }
  state.loaded.erase(found);
}

// Removes the registry entries the identifier published. Called with the
// state's mutex held; true when there was one.
bool RemoveEntriesLocked(State& state, const std::string& identifier) {
  bool removed = false;
  for (auto entry = state.registry.begin(); entry != state.registry.end();) {
    if (entry->second == identifier) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
      // forward only in the other branch.
      entry = state.registry.erase(entry);
      removed = true;
    } else {
      ++entry;
    }
  }
  return removed;
}

}  // namespace

std::optional<Kext> KextManager::ReadBundle(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::string text;
  if (!ReadSmallFile(path, text, error)) return std::nullopt;
  Json::Value bundle;
  std::string parseError;
  // Text that parses but is no object, such as "[]", leaves parseError empty, hence the fallback
  // message. The members may be looked up by name only once the value is known to be an object.
  if (!nexalis::JSON::ParseText(text, bundle, nexalis::JSON::TextSyntax(), &parseError) || !bundle.isObject()) {
    *error = "malformed bundle " + path + ": " + (parseError.empty() ? "not a JSON object" : parseError);
    return std::nullopt;
  }
  // On a non-const value this lookup adds a null member for a missing name, so absent fields fail
  // the type tests below instead of raising an error.
  const Json::Value& identifier = bundle["identifier"];
  const Json::Value& version = bundle["version"];
  const Json::Value& uuids = bundle["uuids"];
  const Json::Value& registryPath = bundle["registry_path"];
  // isInt64 comes before asInt64, which throws for a number out of range. The uuids may be
  // missing, but if present they must be an object.
  if (!identifier.isString() || identifier.asString().empty() || !version.isIntegral() || !version.isInt64() ||
      version.asInt64() <= 0 || !registryPath.isString() || registryPath.asString().empty() ||
      !(uuids.isNull() || uuids.isObject())) {
    *error = "bundle " + path + " lacks an identifier, a positive version or a registry path";
    return std::nullopt;
  }
  Kext kext;
  kext.identifier = identifier.asString();
  kext.version = version.asInt64();
  kext.registryPath = registryPath.asString();
  if (uuids.isObject()) {
    for (const std::string& architecture : uuids.getMemberNames()) {
      const Json::Value& uuid = uuids[architecture];
      // One malformed UUID refuses the whole bundle, even when it belongs to an architecture that
      // is not running.
      if (!uuid.isString() || !IsUuidText(uuid.asString())) {
        *error = "bundle " + path + " has a malformed UUID for " + architecture;
        return std::nullopt;
      }
      kext.uuids[architecture] = uuid.asString();
    }
  }
  return kext;
}

KextReturn KextManager::LoadKextWithPath(const std::string& path) {
  std::string error;
  // Read before the lock is taken, so file access does not hold up other callers.
  std::optional<Kext> kext = ReadBundle(path, &error);
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Recorded before anything can fail, so refused loads show up in Calls() as well.
    state.calls.push_back("load " + path);
    if (!kext) return kReturnBadArgument;
    KextReturn answer = kReturnSuccess;
    // Comes after the bundle check, since the plan is found by identifier, and before the loaded
    // check, so a planned failure answers even for a loaded extension.
    if (state.loadFailures[kext->identifier].Take(answer)) return answer;
    if (state.loaded.count(kext->identifier) != 0) return kReturnSuccess;
  }
  if (nxkernel::Kexts::HasModule(kext->identifier)) {
    // A module of this process: loading starts its classes in the kernel,
    // whose registry then holds its entries. Not under the table's lock:
    // the classes' start may take long and call back.
    const KextReturn loaded = nxkernel::Kexts::Load(kext->identifier);
    if (loaded != kReturnSuccess) return loaded;
    std::lock_guard<std::mutex> lock(state.mutex);
    // No path is entered in the table's registry: IsRegistered finds a module's entries in the
    // kernel's own. std::move only casts, so the key is still intact when it is read.
    state.loaded[kext->identifier] = std::move(*kext);
    return kReturnSuccess;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  // Checked again because the lock was given up since the first check, and another thread may have
  // loaded the same extension meanwhile.
  if (state.loaded.count(kext->identifier) != 0) return kReturnSuccess;
  const std::string registryPath = kext->registryPath;
  auto late = state.registerLate.find(kext->identifier);
  if (late != state.registerLate.end() && late->second > 0) {
    state.lateEntries[registryPath] = late->second;
    // The plan serves a single load; the next one publishes its path at once.
    state.registerLate.erase(late);
  } else {
    state.registry[registryPath] = kext->identifier;
  }
  state.loaded[kext->identifier] = std::move(*kext);
  return kReturnSuccess;
}

namespace {

// Unloads a module that is loaded in the kernel: its instances are
// terminated; one that refuses keeps the extension loaded.
KextReturn UnloadModule(State& state, const std::string& identifier) {
  const KextReturn answer = nxkernel::Kexts::Unload(identifier);
  if (answer != kReturnSuccess) return answer;
  std::lock_guard<std::mutex> lock(state.mutex);
  RemoveLocked(state, identifier);
  return kReturnSuccess;
}

}  // namespace

KextReturn KextManager::UnloadKextWithIdentifier(const std::string& identifier, bool terminateServices) {
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.push_back("unload " + identifier);
    KextReturn answer = kReturnSuccess;
    // Asked before the table, so a planned answer comes even for an extension that is not loaded.
    // When nothing is planned, this call clears lastTaken.
    if (state.unloadFailures[identifier].Take(answer)) return answer;
    auto found = state.loaded.find(identifier);
    if (found == state.loaded.end()) return kReturnNotFound;
    if (!terminateServices) {
      // Without terminating its services the extension stays in use.
      return kReturnError;
    }
    // An extension that the kernel does not hold exists only in the table and goes right here; for
    // a module, control leaves the block first, which releases the lock.
    if (!nxkernel::Kexts::IsLoaded(identifier)) {
      RemoveLocked(state, identifier);
      return kReturnSuccess;
    }
  }
  return UnloadModule(state, identifier);
}

// Reads lastTaken without calling Take, so it uses up no planned answer and goes on failing until
// a later unload gets through or the plan is replaced.
KextReturn KextManager::CatalogueTerminate(const std::string& identifier) {
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.push_back("terminate " + identifier);
    // The termination that follows a failed unload fails with it.
    if (state.unloadFailures[identifier].lastTaken) return kReturnError;
    if (!nxkernel::Kexts::IsLoaded(identifier)) {
      if (state.loaded.count(identifier) == 0) {
        // Services left behind by an extension that is gone are terminated too.
        return RemoveEntriesLocked(state, identifier) ? kReturnSuccess : kReturnNotFound;
      }
      RemoveLocked(state, identifier);
      return kReturnSuccess;
    }
  }
  return UnloadModule(state, identifier);
}

int64_t KextManager::GetVersion(const std::string& identifier) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.loaded.find(identifier);
  // ReadBundle refuses versions below 1, so 0 cannot be the version of an extension loaded from a
  // bundle.
  return found == state.loaded.end() ? 0 : found->second.version;
}

std::optional<std::string> KextManager::CopyUUIDForRunningArchitecture(const std::string& identifier) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.loaded.find(identifier);
  if (found == state.loaded.end()) return std::nullopt;
  auto uuid = found->second.uuids.find(state.architecture);
  // Empty also for a loaded extension whose bundle names no UUID for the running architecture.
  if (uuid == found->second.uuids.end()) return std::nullopt;
  return uuid->second;
}

std::string KextManager::GetRunningKernelArchitecture() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.architecture;
}

bool KextManager::IsRegistered(const std::string& registryPath) {
  // The kernel's registry first: modules publish their entries there.
  if (nxkernel::IORegistryEntry::fromPath(registryPath.c_str())) return true;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.registry.count(registryPath) != 0) return true;
  auto late = state.lateEntries.find(registryPath);
  // With 2 tests left, the first call lowers the number to 1, the second to 0 and publishes the
  // path but still returns false, and the third finds it.
  if (late != state.lateEntries.end() && --late->second <= 0) {
    state.lateEntries.erase(late);
    // The late entry holds no identifier, so the publisher is looked up by path; if its extension
    // is gone by now, nothing is published.
    for (const auto& [identifier, kext] : state.loaded) {
      if (kext.registryPath == registryPath) state.registry[registryPath] = identifier;
    }
  }
  return false;
}

void KextManager::Control::Reset() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.loaded.clear();
  state.registry.clear();
  state.lateEntries.clear();
  state.registerLate.clear();
  state.unloadFailures.clear();
  state.loadFailures.clear();
  state.keepEntry.clear();
  state.architecture = kDefaultArchitecture;
  state.calls.clear();
}

// Goes straight to the table: no call is recorded, no planned failure is used up and the kernel is
// not asked.
void KextManager::Control::Preload(const Kext& kext, bool registered) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.loaded[kext.identifier] = kext;
  if (registered) state.registry[kext.registryPath] = kext.identifier;
}

// The identifier need not be loaded, which allows the leftover entries that CatalogueTerminate
// removes by publisher.
void KextManager::Control::Publish(const std::string& registryPath, const std::string& identifier) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.registry[registryPath] = identifier;
}

void KextManager::Control::Unpublish(const std::string& registryPath) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.registry.erase(registryPath);
  state.lateEntries.erase(registryPath);
}

void KextManager::Control::FailUnloads(const std::string& identifier, KextReturn answer, int count) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Replaces an earlier plan and its lastTaken flag, so a count of 0 cancels the plan.
  state.unloadFailures[identifier] = Planned{answer, count, false};
}

void KextManager::Control::KeepRegistryEntry(const std::string& identifier) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.keepEntry.insert(identifier);
}

void KextManager::Control::FailLoads(const std::string& identifier, KextReturn answer, int count) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.loadFailures[identifier] = Planned{answer, count, false};
}

void KextManager::Control::RegisterLate(const std::string& identifier, int tests) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Has no effect on an extension that is already loaded, since only a load that enters a new one
  // in the table looks here.
  state.registerLate[identifier] = tests;
}

void KextManager::Control::SetRunningKernelArchitecture(const std::string& architecture) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Loaded extensions keep the UUIDs of all their architectures, so the change shows in the next
  // UUID lookup.
  state.architecture = architecture;
}

std::vector<std::string> KextManager::Control::Calls() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Returns a copy, which the caller can read after the lock is released.
  return state.calls;
}

bool KextManager::Control::IsLoaded(const std::string& identifier) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.loaded.count(identifier) != 0;
}

}  // namespace nxplatform::kext
