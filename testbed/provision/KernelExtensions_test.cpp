// A kernel-extension computer's root: the bundles the daemon loads, as the
// extension manager reads them, in a folder and files only their owner may
// change, and the kernel file with the launch routines.
#include "testbed/provision/KernelExtensions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/main/Kexts.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kext/KextManager.h"
#include "platform/paths/SystemRoot.h"
#include "tests/support/TestRoot.h"

namespace nexalis::testbed {
namespace {

class KernelExtensionsTest : public Settings::Testing::TestRoot {};

// Provisions once and checks the result from several sides: file modes through stat, names against
// the daemon's own table, and contents through the reader in KextManager. Steps that later ones
// build on use ASSERT, the others EXPECT, so one run can report several mismatches.
TEST_F(KernelExtensionsTest, BundlesAndTheKernelFileGoIntoTheRoot) {
  std::string error;
  ASSERT_TRUE(ProvisionKernelExtensions(&error)) << error;
  const std::string resources = nxplatform::SystemPath(kFrameworkResources);
  struct stat folder {};
  ASSERT_EQ(stat(resources.c_str(), &folder), 0);
  // Masks out all but the group and other write bits: 0755 leaves 0, while 0775 would leave 0020
  // and fail.
  EXPECT_EQ(folder.st_mode & (S_IWGRP | S_IWOTH), 0u);
  const struct {
    const char* file;
    const char* identifier;
    const char* registryPath;
  } bundles[] = {{kVicBundle, kVicIdentifier, kVicRegistryPath},
                 {kVhciBundle, kVhciIdentifier, kVhciRegistryPath},
                 {kProxyBundle, kProxyIdentifier, kProxyRegistryPath}};
  // The names the daemon loads on macOS 11.
  const KextFiles files = KextFiles::ForVersion(11, 7);
  // STREQ compares the text; comparing the const char pointers would test addresses instead.
  EXPECT_STREQ(files.vic, kVicBundle);
  EXPECT_STREQ(files.vhci, kVhciBundle);
  EXPECT_STREQ(files.proxy, kProxyBundle);
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(bundle.file);
    // Plain concatenation, unlike the path operator in the provisioning code, so the folder
    // constant has to end in a slash.
    const std::string path = resources + bundle.file;
    struct stat file {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, geteuid());
    EXPECT_EQ(file.st_mode & (S_IWGRP | S_IWOTH), 0u);
    const std::optional<nxplatform::kext::Kext> kext = nxplatform::kext::KextManager::ReadBundle(path, &error);
    ASSERT_TRUE(kext) << error;
    EXPECT_EQ(kext->identifier, bundle.identifier);
    EXPECT_EQ(kext->registryPath, bundle.registryPath);
    EXPECT_GT(kext->version, 0);
    // Ties the architecture key written as a literal by the provisioning code to the one the
    // reader looks up by default.
    EXPECT_EQ(kext->uuids.count(nxplatform::kext::KextManager::kDefaultArchitecture), 1u);
  }
  std::ifstream kernel(nxplatform::SystemPath(nxkernel::KernelImage::kKernelFilePath), std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(kernel)), std::istreambuf_iterator<char>());
  // Also guards the indexing of the first four bytes below.
  ASSERT_GE(bytes.size(), 32u);
  // Puts the bytes together lowest first: cf fa ed fe gives 0xfeedfacf. The cast keeps the top
  // byte's shift by 24 out of the sign bit of an int.
  EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24, 0xfeedfacfu);
}

}  // namespace
}  // namespace nexalis::testbed
