// A kernel-extension bundle's description file: any bytes are written as
// the file (in a folder of this process, removed at exit) and read by the
// extension manager. A description read has a non-empty identifier and
// registry path, a positive version and UUID texts of 36 characters with
// dashes at 8, 13, 18 and 23; written back as the provisioning writes it, it
// reads to the same extension; loading it enters exactly that extension and
// unloading removes it. A refused file names the path in its error and
// loads nothing.
#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/OwnFolder.h"
#include "platform/kext/KextManager.h"

namespace {

using nxplatform::kext::Kext;
using nxplatform::kext::KextManager;

constexpr size_t kUuidChars = 36;

// The folder of this process's bundle file, removed at exit.
class Folder {
 public:
  Folder() {
    path_ = (folder_.Path() / "Fuzz.kext").string();
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  const nexalis::fuzzing::OwnFolder folder_{"nxkext-fuzz"};
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) std::abort();
}

bool IsUuid(const std::string& text) {
  if (text.size() != kUuidChars) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

bool Same(const Kext& a, const Kext& b) {
  return a.identifier == b.identifier && a.version == b.version && a.uuids == b.uuids &&
         a.registryPath == b.registryPath;
}

// The description as the provisioning writes it; texts stay as they are.
std::string Description(const Kext& kext) {
  Json::Value description(Json::objectValue);
  description["identifier"] = kext.identifier;
  description["version"] = Json::Int64(kext.version);
  if (!kext.uuids.empty()) {
    for (const auto& [architecture, uuid] : kext.uuids) description["uuids"][architecture] = uuid;
  }
  description["registry_path"] = kext.registryPath;
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, description) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  KextManager::Control::Reset();
  Write(folder.Path(), std::string(reinterpret_cast<const char*>(data), size));

  std::string error;
  const std::optional<Kext> kext = KextManager::ReadBundle(folder.Path(), &error);
  if (!kext) {
    if (error.find(folder.Path()) == std::string::npos) std::abort();
    if (KextManager::LoadKextWithPath(folder.Path()) != nxplatform::kext::kReturnBadArgument) std::abort();
    if (KextManager::Control::Calls().size() != 1) std::abort();
    return 0;
  }
  if (kext->identifier.empty() || kext->registryPath.empty() || kext->version <= 0) std::abort();
  for (const auto& [architecture, uuid] : kext->uuids) {
    if (!IsUuid(uuid)) std::abort();
  }

  // Written back, it reads the same.
  Write(folder.Path(), Description(*kext));
  const std::optional<Kext> again = KextManager::ReadBundle(folder.Path(), &error);
  if (!again || !Same(*again, *kext)) std::abort();

  // Loaded, the table holds it; unloaded, it is gone.
  if (KextManager::LoadKextWithPath(folder.Path()) != nxplatform::kext::kReturnSuccess) std::abort();
  if (!KextManager::Control::IsLoaded(kext->identifier)) std::abort();
  if (KextManager::GetVersion(kext->identifier) != kext->version) std::abort();
  if (!KextManager::IsRegistered(kext->registryPath)) std::abort();
  const auto running = kext->uuids.find(KextManager::GetRunningKernelArchitecture());
  const std::optional<std::string> uuid = KextManager::CopyUUIDForRunningArchitecture(kext->identifier);
  if (running == kext->uuids.end() ? uuid.has_value() : uuid != running->second) std::abort();
  if (KextManager::UnloadKextWithIdentifier(kext->identifier, true) != nxplatform::kext::kReturnSuccess) std::abort();
  if (KextManager::Control::IsLoaded(kext->identifier) || KextManager::GetVersion(kext->identifier) != 0) std::abort();
  KextManager::Control::Reset();
  return 0;
}
