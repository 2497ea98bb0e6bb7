// The kernel-extension manager's stand-in: bundle descriptions, loading and
// unloading with their registry entries, and the planned failures.
#include "platform/kext/KextManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nxplatform::kext {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty extension table and a temporary folder of its own for bundle files.
class KextManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KextManager::Control::Reset();
    std::string pattern = (fs::temp_directory_path() / "nxkext.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and pattern then holds the real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The table belongs to the process, so it is cleared here too, for whatever runs next.
    KextManager::Control::Reset();
    fs::remove_all(folder_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = folder_ / name;
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // and the file closed before the path is returned.
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path folder_;
};

constexpr const char* kBundle =
    R"({"identifier": "a.b.c", "version": 5, "uuids": {"x86_64": "01234567-89AB-CDEF-0123-456789ABCDEF"},
        "registry_path": "IOService:/IOResources/Thing"})";

TEST_F(KextManagerTest, MalformedBundlesAreRefused) {
  // In order: empty text, not an object, no identifier, version 0, version as a string, no
  // registry path, a UUID of the wrong length, and uuids as an array.
  const char* bad[] = {
      "",
      "[]",
      R"({"version": 5, "registry_path": "IOService:/x"})",
      R"({"identifier": "a", "version": 0, "registry_path": "IOService:/x"})",
      R"({"identifier": "a", "version": "5", "registry_path": "IOService:/x"})",
      R"({"identifier": "a", "version": 5})",
      R"({"identifier": "a", "version": 5, "registry_path": "IOService:/x", "uuids": {"x86_64": "short"}})",
      R"({"identifier": "a", "version": 5, "registry_path": "IOService:/x", "uuids": [1]})",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(KextManager::ReadBundle(Write("bad.kext", text), &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    // Reads the same file again through the loading call, which turns any ReadBundle failure into
    // this one code.
    EXPECT_EQ(KextManager::LoadKextWithPath(folder_ / "bad.kext"), kReturnBadArgument) << text;
  }
  EXPECT_EQ(KextManager::LoadKextWithPath((folder_ / "missing.kext").string()), kReturnBadArgument);
  // A folder can be opened for reading, so it is the regular-file test that refuses it.
  EXPECT_EQ(KextManager::LoadKextWithPath(folder_.string()), kReturnBadArgument);
  // The bad bundles that name an identifier all use "a", so 0 shows that none of them was entered.
  EXPECT_EQ(KextManager::GetVersion("a"), 0);
}

TEST_F(KextManagerTest, LoadPublishesAndUnloadRemoves) {
  const std::string path = Write("thing.kext", kBundle);
  EXPECT_EQ(KextManager::LoadKextWithPath(path), kReturnSuccess);
  EXPECT_EQ(KextManager::GetVersion("a.b.c"), 5);
  EXPECT_TRUE(KextManager::IsRegistered("IOService:/IOResources/Thing"));
  EXPECT_EQ(KextManager::CopyUUIDForRunningArchitecture("a.b.c"), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(KextManager::LoadKextWithPath(path), kReturnSuccess);  // already loaded
  // The refusal leaves the extension loaded, so the next unload still finds it.
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier("a.b.c", false), kReturnError);
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier("a.b.c", true), kReturnSuccess);
  EXPECT_EQ(KextManager::GetVersion("a.b.c"), 0);
  EXPECT_FALSE(KextManager::IsRegistered("IOService:/IOResources/Thing"));
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier("a.b.c", true), kReturnNotFound);
  EXPECT_EQ(KextManager::CatalogueTerminate("a.b.c"), kReturnNotFound);
  // Refused and ineffective calls are listed as well, while the queries in between leave no trace.
  const std::vector<std::string> calls = {"load " + path, "load " + path, "unload a.b.c", "unload a.b.c",
                                          "unload a.b.c", "terminate a.b.c"};
  EXPECT_EQ(KextManager::Control::Calls(), calls);
}

TEST_F(KextManagerTest, PlannedFailuresAndLateEntries) {
  const std::string path = Write("thing.kext", kBundle);
  KextManager::Control::FailLoads("a.b.c", kReturnError, 1);
  EXPECT_EQ(KextManager::LoadKextWithPath(path), kReturnError);
  EXPECT_EQ(KextManager::GetVersion("a.b.c"), 0);

  KextManager::Control::RegisterLate("a.b.c", 2);
  // The single planned failure is used up, so this load goes through.
  EXPECT_EQ(KextManager::LoadKextWithPath(path), kReturnSuccess);
  EXPECT_FALSE(KextManager::IsRegistered("IOService:/IOResources/Thing"));
  // This second test uses up the delay and publishes the path, but still answers false itself.
  EXPECT_FALSE(KextManager::IsRegistered("IOService:/IOResources/Thing"));
  EXPECT_TRUE(KextManager::IsRegistered("IOService:/IOResources/Thing"));

  KextManager::Control::FailUnloads("a.b.c", 0x1234, 1);
  // A value that is none of the kReturn constants shows that the planned answer is passed on
  // unchanged.
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier("a.b.c", true), 0x1234);
  EXPECT_EQ(KextManager::CatalogueTerminate("a.b.c"), kReturnError);  // fails with the unload it follows
  EXPECT_EQ(KextManager::GetVersion("a.b.c"), 5);
  // No planned answer is left, so this unload succeeds and also clears the flag that made the
  // termination fail.
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier("a.b.c", true), kReturnSuccess);
  EXPECT_EQ(KextManager::GetVersion("a.b.c"), 0);

  // An entry kept after its extension goes is terminated by identifier.
  KextManager::Control::KeepRegistryEntry("a.b.c");
  // The late registration served the earlier load only, so the path is published at once this
  // time.
  EXPECT_EQ(KextManager::LoadKextWithPath(path), kReturnSuccess);
  EXPECT_EQ(KextManager::UnloadKextWithIdentifier("a.b.c", true), kReturnSuccess);
  EXPECT_TRUE(KextManager::IsRegistered("IOService:/IOResources/Thing"));
  // The extension is no longer in the table, but the entry still carries its identifier, so the
  // termination finds it and succeeds.
  EXPECT_EQ(KextManager::CatalogueTerminate("a.b.c"), kReturnSuccess);
  EXPECT_FALSE(KextManager::IsRegistered("IOService:/IOResources/Thing"));

  KextManager::Control::SetRunningKernelArchitecture("arm64e");
  EXPECT_EQ(KextManager::GetRunningKernelArchitecture(), "arm64e");
}

}  // namespace
}  // namespace nxplatform::kext
