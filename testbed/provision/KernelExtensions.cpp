/*
 * Fills the framework's resources folder with one small JSON description per row of kBundles, then
 * has KernelImage write the kernel file. The folder is made and given its mode before a bundle
 * goes in, and the first step that fails ends the run with its reason. No state is kept between
 * calls, and each bundle file is truncated on opening, so a second call on the same root rewrites
 * the same files.
 */
#include "testbed/provision/KernelExtensions.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <json/writer.h>

#include "daemon/main/Kexts.h"
#include "platform/kernel/KernelImage.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis::testbed {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr int kBundleVersion = 1;
constexpr const char* kArchitecture = "x86_64";

struct Bundle {
  const char* file;
  const char* identifier;
  const char* registryPath;
  const char* uuid;
};

// One row per extension file. The UUIDs differ only in their last digit, so a new row needs a
// value of its own.
const Bundle kBundles[] = {
    {kVicBundle, kVicIdentifier, kVicRegistryPath, "5C0F8D44-0B1E-4E57-9F47-2D9C3A6B1E01"},
    {kVhciBundle, kVhciIdentifier, kVhciRegistryPath, "5C0F8D44-0B1E-4E57-9F47-2D9C3A6B1E02"},
    {kProxyBundle, kProxyIdentifier, kProxyRegistryPath, "5C0F8D44-0B1E-4E57-9F47-2D9C3A6B1E03"},
};

bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

bool ProvisionKernelExtensions(std::string* error) {
  const std::filesystem::path resources = nxplatform::SystemPath(kFrameworkResources);
  std::error_code code;
  std::filesystem::create_directories(resources, code);
  // The error_code overload reports through code instead of throwing, and a folder that already
  // exists is no error.
  if (code) return Fail(error, "cannot make " + resources.string() + ": " + code.message());
  // The daemon loads only files in folders nobody else may write to, up to
  // the folder itself.
  if (chmod(resources.c_str(), kFolderMode) != 0) return Fail(error, "cannot set the mode of " + resources.string());
  for (const Bundle& bundle : kBundles) {
    Json::Value description;
    description["identifier"] = bundle.identifier;
    description["version"] = kBundleVersion;
    description["uuids"][kArchitecture] = bundle.uuid;
    description["registry_path"] = bundle.registryPath;
    const std::filesystem::path path = resources / bundle.file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << Json::writeString(Json::StreamWriterBuilder(), description) << "\n";
    out.close();
    // Closing first flushes the buffered text, so a full disk shows up in good(). The mode is set
    // by chmod because the one a new file gets depends on the process's umask.
    if (!out.good() || chmod(path.c_str(), kFileMode) != 0) return Fail(error, "cannot write " + path.string());
  }
  std::string reason;
  if (!nxkernel::KernelImage::WriteKernelFileUnderRoot(&reason)) {
    return Fail(error, "cannot write the kernel file: " + reason);
  }
  return true;
}

}  // namespace nexalis::testbed
