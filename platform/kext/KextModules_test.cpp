// Extensions that are kernel modules of this process: loading one through
// the manager starts its service in the kernel, whose registry then answers
// for its path; unloading terminates it, unless it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/kernel/Kernel.h"
#include "platform/kext/KextManager.h"
#include "tests/support/KernelTesting.h"

namespace nxplatform::kext {
namespace {

namespace fs = std::filesystem;
using nexalis::Testing::Dictionary;
using nexalis::Testing::Text;
using nxkernel::OSPtr;

// Lives as long as the process, so it outlasts a test. SetUp and TearDown both clear it, since a
// value left true would make the next test's unload fail.
std::atomic<bool> refuseTerminate{false};

// A resource service as a kernel extension publishes one.
class ResourceService : public nxkernel::IOService {
  NX_KERNEL_CLASS(ResourceService, nxkernel::IOService)
 public:
  bool start(nxkernel::IOService* provider) override {
    if (!super::start(provider)) return false;
    // Comes after super::start has succeeded, so a service whose base class refused the provider
    // is not registered.
    registerService();
    return true;
  }
  bool terminate(nxkernel::IOOptionBits options) override {
    // Returns before super::terminate, so a refusal leaves the base class untouched and a later
    // unload can still succeed on the same instance.
    if (refuseTerminate) return false;
    return super::terminate(options);
  }
};

constexpr const char* kIdentifier = "us.test.kext.resource";
constexpr const char* kPath = "IOService:/IOResources/ResourceService";

class KextModulesTest : public nexalis::Testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    KextManager::Control::Reset();
    refuseTerminate = false;
    std::string pattern = (fs::temp_directory_path() / "nxkextmodule.XXXXXX").string();
    // mkdtemp replaces the six X's in the string's own buffer, so pattern holds the real folder
    // name only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The class name in the dictionary has to match the class that the last function registers,
    // and kIdentifier has to match the bundle file below.
    nxkernel::Kexts::RegisterModule(
        {kIdentifier,
         {Dictionary({{nxkernel::kIOClassKey, Text("ResourceService")},
                      {nxkernel::kIOProviderClassKey, Text("IOResources")},
                      {nxkernel::kIOResourceMatchKey, Text("IOKit")}})},
         [] { nxkernel::OSMetaClass::registerClass<ResourceService>(); }});
    bundle_ = (folder_ / "Resource.kext").string();
    // The bundle is a JSON file. Each raw string ends just after a JSON quote, so the text begins
    // {"identifier": "us.test.kext.resource", "version": 3. The stream is a temporary, closed at
    // the end of the statement, so the text is written before a test loads it.
    std::ofstream(bundle_) << R"({"identifier": ")" << kIdentifier << R"(", "version": 3,
        "uuids": {"x86_64": "01234567-89AB-CDEF-0123-456789ABCDEF"}, "registry_path": ")"
                           << kPath << R"("})";
  }
  void TearDown() override {
    // Cleared before Reset, so that a test stopped by a failed ASSERT does not leave the service
    // refusing during the cleanup.
    refuseTerminate = false;
    KextManager::Control::Reset();
    fs::remove_all(folder_);
    KernelTest::TearDown();
  }
  fs::path folder_;
  std::string bundle_;
};

TEST_F(KextModulesTest, LoadingStartsTheServiceInTheKernel) {
  EXPECT_FALSE(KextManager::IsRegistered(kPath));
  ASSERT_EQ(KextManager::LoadKextWithPath(bundle_), kReturnSuccess);
  EXPECT_TRUE(nxkernel::Kexts::IsLoaded(kIdentifier));
  EXPECT_TRUE(KextManager::IsRegistered(kPath));
  EXPECT_EQ(KextManager::GetVersion(kIdentifier), 3);
  auto entry = nxkernel::IORegistryEntry::fromPath(kPath);
  ASSERT_TRUE(entry);
  auto* service = nxkernel::OSDynamicCast<nxkernel::IOService>(entry);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->isRegistered());
  // Loading again changes nothing.
  EXPECT_EQ(KextManager::LoadKextWithPath(bundle_), kReturnSuccess);
  // One client after two loads shows that the second load did not attach another instance.
  EXPECT_EQ(nxkernel::IOService::getResourceService()->getClients().size(), 1u);
}

TEST_F(KextModulesTest, UnloadIsRefusedWhileTheServiceRefusesToTerminate) {
  ASSERT_EQ(KextManager::LoadKextWithPath(bundle_), kReturnSuccess);
  refuseTerminate = true;
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier(kIdentifier, true), nxkernel::kIOReturnBusy);
  // A refused unload has to leave the path registered and the version readable, as before the
  // attempt.
  EXPECT_TRUE(KextManager::IsRegistered(kPath));
  EXPECT_EQ(KextManager::GetVersion(kIdentifier), 3);
  EXPECT_EQ(KextManager::CatalogueTerminate(kIdentifier), nxkernel::kIOReturnBusy);
  refuseTerminate = false;
  // The same call as the refused one, without loading again; only the flag has changed.
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier(kIdentifier, true), kReturnSuccess);
  EXPECT_FALSE(KextManager::IsRegistered(kPath));
  EXPECT_FALSE(nxkernel::Kexts::IsLoaded(kIdentifier));
  // Version 0 stands for an identifier that is not loaded; the 3 seen earlier is the one written
  // in the bundle file.
  EXPECT_EQ(KextManager::GetVersion(kIdentifier), 0);
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier(kIdentifier, true), kReturnNotFound);
}

}  // namespace
}  // namespace nxplatform::kext
