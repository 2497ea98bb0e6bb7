// The kernel-extension helpers on the kernel-extension manager's stand-in:
// which files are chosen and trusted, the retries of an unload, the repairs
// of process_kext and the daemon's load and unload steps.
//
// World of each test: a fresh system root holding
//   <root>/opt/daemon/tarvelond                      the daemon's executable
//   <root>/opt/daemon/<file>                         candidate 1 (next to it)
//   <root>/Library/Frameworks/Tarvelon.framework/Resources/<file>   candidate 2
//   <root>/Network/Library/Frameworks/.../Resources/<file>          never used
// and an empty extension table; sleeps are recorded, not slept.
#include "daemon/main/Kexts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/kext/KextManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis {
namespace {

namespace fs = std::filesystem;
using nxplatform::kext::Kext;
using nxplatform::kext::KextManager;
using Control = nxplatform::kext::KextManager::Control;
using Testing::LogCapture;

// Only has to differ from the trusted owner, which is uid 0 here because the test that uses it
// runs as root.
constexpr uid_t kNobody = 65534;
// WriteBundle and Preload both file this under x86_64 alone, so a kernel running as arm64e finds
// no UUID.
constexpr const char* kUuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Identifier and registry path are checked apart: the first tells whether an extension is loaded,
// the second whether it is registered. Several tests make the two disagree on purpose.
struct Extension {
  const char* identifier;
  const char* registryPath;
};
constexpr Extension kVic{kVicIdentifier, kVicRegistryPath};
constexpr Extension kVhci{kVhciIdentifier, kVhciRegistryPath};
constexpr Extension kProxy{kProxyIdentifier, kProxyRegistryPath};

// Gives each test fresh folders, an empty extension table and its own hooks. The table and the
// hooks are reached through static functions and outlive a test, so SetUp and TearDown both put
// them in order.
class KextWorld : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    Control::Reset();
    daemonFolder_ = MakeFolder(root_ / "opt/daemon");
    resources_ = MakeFolder(root_ / "Library/Frameworks/Tarvelon.framework/Resources");
    network_ = MakeFolder(root_ / "Network/Library/Frameworks/Tarvelon.framework/Resources");
    std::ofstream(daemonFolder_ / "tarvelond") << "#!\n";
    KextHooks hooks;
    // Records each wait instead of taking it, so tests can compare exact waits and run without
    // delay. The lambda holds a pointer to this fixture.
    hooks.sleep = [this](int64_t ms) { sleeps_.push_back(ms); };
    hooks.executable = (daemonFolder_ / "tarvelond").string();
    // Files written by a test belong to the user running it. Taking that user as the trusted owner
    // lets the tests that change no owner run without root.
    hooks.trustedOwner = geteuid();
    previousHooks_ = KextHooks::Set(hooks);
    log_ = &LogCapture::Get(0);
  }

  void TearDown() override {
    // Must happen before the fixture is destroyed, because the sleep hook still points at it.
    KextHooks::Set(previousHooks_);
    Control::Reset();
    TestRoot::TearDown();
  }

  static fs::path MakeFolder(const fs::path& folder) {
    fs::create_directories(folder);
    // The mode of a newly made folder depends on the umask. It is set outright, since a folder
    // writable by others would make its files untrusted and change the chosen candidate.
    chmod(folder.c_str(), 0755);
    return folder;
  }

  // Writes a bundle description; returns its path.
  static std::string WriteBundle(const fs::path& folder, const std::string& file, const Extension& extension,
                                 int64_t version, mode_t mode = 0644) {
    const fs::path path = folder / file;
    std::ofstream(path) << "{\"identifier\": \"" << extension.identifier << "\", \"version\": " << version
                        << ", \"uuids\": {\"x86_64\": \"" << kUuid << "\"}, \"registry_path\": \""
                        << extension.registryPath << "\"}";
    // Set after the stream has closed at the end of its statement. Creation is subject to the
    // umask, so with 022 a wanted 0664 would end up as 0644 and the file would wrongly count as
    // trusted.
    chmod(path.c_str(), mode);
    return path.string();
  }

  // The three files of a system version in a folder.
  void InstallFiles(const fs::path& folder, const KextFiles& files) {
    WriteBundle(folder, files.vic, kVic, 2);
    WriteBundle(folder, files.vhci, kVhci, 3);
    WriteBundle(folder, files.proxy, kProxy, 4);
  }

  // Puts the extension straight into the table, so no load appears in Control::Calls(). With
  // registered false it is loaded but has no registry entry.
  static void Preload(const Extension& extension, int64_t version, bool registered = true) {
    Control::Preload(Kext{extension.identifier, version, {{"x86_64", kUuid}}, extension.registryPath}, registered);
  }

  // Only reports the state. GTEST_SKIP leaves just the function it stands in, so the test body has
  // to skip for itself.
  static bool RequireRoot() { return geteuid() == 0; }

  fs::path daemonFolder_;
  fs::path resources_;
  fs::path network_;
  // Milliseconds asked of the sleep hook, in call order.
  std::vector<int64_t> sleeps_;
  LogCapture* log_ = nullptr;

 private:
  KextHooks previousHooks_;
};

// The older of the two file sets; the expected log lines below spell out its name
// nuvhci-10_11.kext.
const KextFiles kFiles10 = KextFiles::ForVersion(10, 15);

// Pins the borders between the sets: 10.15 still takes the older names, 10.16 and 11.x take the
// 11_0 names, and 12 takes none. The 9.16 row shows that a minor number of 16 is not enough
// without the major number 10.
TEST(KextFiles, ChosenByOperatingSystemVersion) {
  struct Case {
    int major;
    int minor;
    const char* vic;
    const char* vhci;
    const char* proxy;
  } cases[] = {
      {10, 14, "nuvic-10_10.kext", "nuvhci-10_11.kext", "nuproxy.kext"},
      {10, 15, "nuvic-10_10.kext", "nuvhci-10_11.kext", "nuproxy.kext"},
      {10, 16, "nuvic-11_0.kext", "nuvhci-11_0.kext", "nuproxy-11_0.kext"},  // macOS 11 as 10.16
      {11, 0, "nuvic-11_0.kext", "nuvhci-11_0.kext", "nuproxy-11_0.kext"},
      {11, 7, "nuvic-11_0.kext", "nuvhci-11_0.kext", "nuproxy-11_0.kext"},
      {12, 0, nullptr, nullptr, nullptr},
      {14, 2, nullptr, nullptr, nullptr},
      {9, 16, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const KextFiles files = KextFiles::ForVersion(c.major, c.minor);
    // EXPECT_STREQ treats two null pointers as equal, so the rows without files need no branch of
    // their own.
    EXPECT_STREQ(files.vic, c.vic) << c.major << "." << c.minor;
    EXPECT_STREQ(files.vhci, c.vhci) << c.major << "." << c.minor;
    EXPECT_STREQ(files.proxy, c.proxy) << c.major << "." << c.minor;
    EXPECT_EQ(files.Any(), c.vic != nullptr);
  }
}

// Which candidate load_kext takes: the one next to the executable when it
// and its folder are trusted, else the framework's when it and its folder
// are, else none; the network-mounted copy never.
TEST_F(KextWorld, LoadTakesOnlyTrustedCandidates) {
  if (!RequireRoot()) GTEST_SKIP() << "files owned by another user need root";
  const std::string name = kFiles10.vhci;
  const std::string nextToDaemon = (daemonFolder_ / name).string();
  const std::string framework = (resources_ / name).string();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string loaded;  // empty: nothing loaded
  } cases[] = {
      {"trusted file next to the daemon", [&] { WriteBundle(daemonFolder_, name, kVhci, 3); }, nextToDaemon},
      {"file next to the daemon owned by another user",
       [&] {
         WriteBundle(daemonFolder_, name, kVhci, 3);
         ASSERT_EQ(chown(nextToDaemon.c_str(), kNobody, kNobody), 0);
         // With a trusted copy here as well, the case shows that a refused first candidate is
         // passed over and the search goes on.
         WriteBundle(resources_, name, kVhci, 3);
       },
       framework},
      {"file next to the daemon writable by its group",
       [&] {
         // The owner is still the trusted one; the write bit of the group alone rules the file
         // out.
         WriteBundle(daemonFolder_, name, kVhci, 3, 0664);
         WriteBundle(resources_, name, kVhci, 3);
       },
       framework},
      {"daemon folder writable by others",
       [&] {
         WriteBundle(daemonFolder_, name, kVhci, 3);
         // The file itself keeps a good owner and mode 0644. Its folder alone fails, as anyone
         // able to write there could replace the file.
         chmod(daemonFolder_.c_str(), 0757);
         WriteBundle(resources_, name, kVhci, 3);
       },
       framework},
      {"daemon file a symbolic link to a trusted file",
       [&] {
         WriteBundle(resources_, name, kVhci, 3);
         // The target is trusted, so being a link is the only reason to refuse it. The expected
         // load names the framework path, not the link.
         fs::create_symlink(framework, nextToDaemon);
       },
       framework},
      {"framework file owned by another user",
       [&] {
         WriteBundle(resources_, name, kVhci, 3);
         // Nothing lies next to the daemon, so refusing this file leaves no candidate at all.
         ASSERT_EQ(chown(framework.c_str(), kNobody, 0), 0);
       },
       ""},
      {"framework file writable by others", [&] { WriteBundle(resources_, name, kVhci, 3, 0646); }, ""},
      {"framework folder owned by another user",
       [&] {
         WriteBundle(resources_, name, kVhci, 3);
         ASSERT_EQ(chown(resources_.c_str(), kNobody, 0), 0);
       },
       ""},
      {"only the network-mounted copy", [&] { WriteBundle(network_, name, kVhci, 3); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control::Reset();
    fs::remove_all(daemonFolder_ / name);
    fs::remove_all(resources_ / name);
    fs::remove_all(network_ / name);
    chmod(daemonFolder_.c_str(), 0755);
    // Undoes the case that gives this folder away. Root is the right owner to restore, since the
    // test runs as root and the fixture trusts that user.
    ASSERT_EQ(chown(resources_.c_str(), 0, 0), 0);
    c.arrange();
    EXPECT_EQ(load_kext(name.c_str()), !c.loaded.empty());
    if (c.loaded.empty()) {
      EXPECT_FALSE(is_kext_loaded(kVhciIdentifier));
      // Searching backwards from position 0 can match only at the start, so this forbids a load of
      // any file while allowing other kinds of call.
      for (const std::string& call : Control::Calls()) EXPECT_NE(call.rfind("load ", 0), 0u) << call;
    } else {
      // Comparing the whole list also proves that there was just one load and that no refused
      // candidate was tried first.
      EXPECT_EQ(Control::Calls(), std::vector<std::string>{"load " + c.loaded});
      EXPECT_TRUE(is_kext_loaded(kVhciIdentifier));
      EXPECT_TRUE(is_registered_in_ioregistry(kVhciRegistryPath));
    }
  }
}

TEST_F(KextWorld, LoadRefusesNamesBeyondThePathBuffer) {
  // As long as the whole buffer, so no room is left for a folder or the ending null.
  const std::string name(kMaxKextPathBytes, 'k');
  // Cleared so that ENOMEM can only come from the call below.
  errno = 0;
  EXPECT_FALSE(load_kext(name.c_str()));
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_FALSE(load_kext(nullptr));
  EXPECT_TRUE(Control::Calls().empty());
}

// A failed unload is followed by a terminate, then by a wait of 1000 ms if another try is left.
// Four failures thus give eight calls but three waits. The gone answer ends the matter at once,
// with neither a terminate nor a wait.
TEST_F(KextWorld, UnloadRetriesAndAcceptsTheGoneAnswer) {
  struct Case {
    const char* what;
    int32_t answer;
    int failures;  // -1: every unload fails
    bool result;
    std::vector<std::string> calls;
    std::vector<int64_t> sleeps;
  };
  const std::string unload = std::string("unload ") + kVhciIdentifier;
  const std::string terminate = std::string("terminate ") + kVhciIdentifier;
  const Case cases[] = {
      {"unloads at once", 0, 0, true, {unload}, {}},
      {"0xdc00800a counts as success", kUnloadAnswerGone, 1, true, {unload}, {}},
      {"third try", nxplatform::kext::kReturnError, 2, true,
       {unload, terminate, unload, terminate, unload}, {1000, 1000}},
      {"four failed tries", nxplatform::kext::kReturnError, -1, false,
       {unload, terminate, unload, terminate, unload, terminate, unload, terminate}, {1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control::Reset();
    sleeps_.clear();
    Preload(kVhci, 3);
    if (c.failures != 0) Control::FailUnloads(kVhciIdentifier, c.answer, c.failures);
    EXPECT_EQ(unload_kext(kVhciIdentifier), c.result);
    EXPECT_EQ(Control::Calls(), c.calls);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
  Control::Reset();
  // Refused before the manager is asked, which the empty call list proves.
  EXPECT_FALSE(unload_kext(nullptr));
  EXPECT_FALSE(unload_kext(""));
  EXPECT_TRUE(Control::Calls().empty());
}

TEST_F(KextWorld, VersionAndUuidOfLoadedExtensions) {
  Preload(kVhci, 7);
  EXPECT_EQ(kext_version(kVhciIdentifier), 7);
  EXPECT_TRUE(is_kext_loaded(kVhciIdentifier));
  // Version 0 is the answer for an extension that is not loaded.
  EXPECT_EQ(kext_version(kVicIdentifier), 0);
  EXPECT_FALSE(is_kext_loaded(kVicIdentifier));
  char uuid[kKextUuidBufferBytes];
  ASSERT_TRUE(kext_uuid(kVhciIdentifier, uuid));
  EXPECT_STREQ(uuid, kUuid);
  EXPECT_FALSE(kext_uuid(kVicIdentifier, uuid));
  // The extension is still loaded, but its UUID is looked up by the architecture of the running
  // kernel and the entry has one for x86_64 only.
  Control::SetRunningKernelArchitecture("arm64e");
  EXPECT_FALSE(kext_uuid(kVhciIdentifier, uuid));
}

// A loaded legacy extension is unloaded before the file is loaded.
TEST_F(KextWorld, LegacyExtensionIsUnloadedFirst) {
  InstallFiles(resources_, kFiles10);
  Control::Preload(Kext{"us.velmaric.kext.nuvolink", 9, {}, "IOService:/IOResources/NuvolinkLegacy"});
  // Starts as the opposite of the expected value, so the check fails if the call leaves it
  // untouched.
  bool managed = false;
  EXPECT_EQ(process_kext(kVhciIdentifier, kFiles10.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed), 0);
  EXPECT_TRUE(managed);
  const std::vector<std::string> expected = {"unload us.velmaric.kext.nuvolink",
                                             "load " + (resources_ / kFiles10.vhci).string()};
  // The order matters as much as the calls: the legacy extension has to be gone before the new
  // file is loaded.
  EXPECT_EQ(Control::Calls(), expected);
  EXPECT_TRUE(log_->Contains("Wrong kernel extension is loaded in IORegistry. (us.velmaric.kext.nuvolink, #9)"));
  EXPECT_FALSE(is_kext_loaded("us.velmaric.kext.nuvolink"));
  EXPECT_TRUE(is_registered_in_ioregistry(kVhciRegistryPath));
}

// A legacy extension whose root registry entry survives its unload: the
// host controller's extension is not loaded and the step says so; the other
// two extensions are loaded all the same.
TEST_F(KextWorld, SurvivingLegacyRegistryEntryStopsTheHostController) {
  InstallFiles(resources_, kFiles10);
  // Sits on the host controller's own registry path, so the entry kept below leaves that path
  // taken after the unload.
  Control::Preload(Kext{"com.ulmora.kext.nuvolink", 5, {}, kVhciRegistryPath});
  Control::KeepRegistryEntry("com.ulmora.kext.nuvolink");
  // One failing extension makes the whole step false, even though the other two are loaded.
  EXPECT_FALSE(load_daemon_kexts(kFiles10));
  EXPECT_TRUE(log_->Contains("Try to reboot your Mac."));
  EXPECT_TRUE(log_->Contains("Failed to load NUVHCI kext"));
  EXPECT_FALSE(is_kext_loaded(kVhciIdentifier));
  EXPECT_TRUE(is_kext_loaded(kVicIdentifier));
  EXPECT_TRUE(is_kext_loaded(kProxyIdentifier));
  // The load must not even be tried, which is stricter than a load that was tried and failed.
  for (const std::string& call : Control::Calls()) EXPECT_EQ(call.find(kFiles10.vhci), std::string::npos) << call;
}

// Loaded but not registered, or registered but not loaded: unloaded, then
// loaded again from its file.
TEST_F(KextWorld, MismatchBetweenTableAndRegistryIsRepaired) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // The number closing each warning is the loaded version: 3 as preloaded, and 0 when there is
    // only a registry entry.
    const char* warning;
  } cases[] = {
      {"loaded, not registered", [] { Preload(kVhci, 3, false); },
       "Kernel extension 'nuvhci-10_11.kext' is loaded but it can not be found in IORegistry. (#3)"},
      {"registered, not loaded", [] { Control::Publish(kVhciRegistryPath, kVhciIdentifier); },
       "Kernel extension 'nuvhci-10_11.kext' is not loaded but registered in IORegistry. (#0)"},
  };
  InstallFiles(resources_, kFiles10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control::Reset();
    // Without this, a line logged by the previous case could satisfy the check for this one.
    LogCapture::ClearAll();
    c.arrange();
    bool managed = false;
    EXPECT_EQ(process_kext(kVhciIdentifier, kFiles10.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed), 0);
    EXPECT_TRUE(managed);
    EXPECT_TRUE(log_->Contains(c.warning));
    // Only the last call is compared, so the cleaning up before it may differ between the two
    // cases.
    EXPECT_EQ(Control::Calls().back(), "load " + (resources_ / kFiles10.vhci).string());
    EXPECT_TRUE(is_kext_loaded(kVhciIdentifier));
    EXPECT_TRUE(is_registered_in_ioregistry(kVhciRegistryPath));
  }
}

TEST_F(KextWorld, MismatchThatCannotBeRepairedAsksForARestart) {
  Preload(kVhci, 3, false);
  // With -1 every unload fails, so the mismatch outlasts all tries and process_kext gives up.
  Control::FailUnloads(kVhciIdentifier, nxplatform::kext::kReturnError, -1);
  // Starts true here because the failing call is expected to clear it.
  bool managed = true;
  EXPECT_EQ(process_kext(kVhciIdentifier, kFiles10.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed), -1);
  EXPECT_FALSE(managed);
  EXPECT_TRUE(log_->Contains("Try to reboot your Mac."));
}

TEST_F(KextWorld, AlreadyLoadedExtensionIsManagedWithItsUuid) {
  Preload(kVhci, 3);
  bool managed = false;
  EXPECT_EQ(process_kext(kVhciIdentifier, kFiles10.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed), 0);
  EXPECT_TRUE(managed);
  EXPECT_TRUE(log_->Contains(std::string("UUID of kernel extension: `") + kUuid + "`"));
  // No file was installed for this test: an extension that is both loaded and registered is taken
  // as it is, neither unloaded nor loaded again.
  EXPECT_TRUE(Control::Calls().empty());

  // A UUID that cannot be found is only logged. The result stays 0 and the extension is still
  // managed.
  Control::SetRunningKernelArchitecture("arm64e");
  managed = false;
  EXPECT_EQ(process_kext(kVhciIdentifier, kFiles10.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed), 0);
  EXPECT_TRUE(managed);
  EXPECT_TRUE(log_->Contains("Unable to get kernel extension UUID"));
}

// Each look at the registry comes after 100 ms, and each miss except the last adds 250 ms. An
// entry seen on the third look costs 100+250+100+250+100 = 800 ms; one that never comes costs four
// looks and 1150 ms. A failed load does not wait at all.
TEST_F(KextWorld, LoadWaitsForTheRegistryEntry) {
  struct Case {
    const char* what;
    int lateTests;  // tests that find the entry missing
    std::function<void()> arrange;
    int result;
    std::vector<int64_t> sleeps;
    const char* line;
  };
  const Case cases[] = {
      {"registered at once", 0, {}, 0, {100}, "Kernel extension 'nuvhci-10_11.kext' was found in IORegistry."},
      {"registered on the third test", 2, {}, 0, {100, 250, 100, 250, 100},
       "Kernel extension 'nuvhci-10_11.kext' was found in IORegistry."},
      {"never registered", 100, {}, -1, {100, 250, 100, 250, 100, 250, 100},
       "Kernel extension 'nuvhci-10_11.kext' was not loaded. Try to reboot your Mac."},
      {"load fails", 0, [] { Control::FailLoads(kVhciIdentifier, nxplatform::kext::kReturnError, 1); }, -1, {},
       "Kernel extension 'nuvhci-10_11.kext' failed to load.."},
  };
  InstallFiles(resources_, kFiles10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control::Reset();
    LogCapture::ClearAll();
    sleeps_.clear();
    if (c.lateTests > 0) Control::RegisterLate(kVhciIdentifier, c.lateTests);
    // Most rows leave this empty, and calling an empty std::function throws.
    if (c.arrange) c.arrange();
    // Set to the opposite of what the case expects, so an untouched flag is noticed.
    bool managed = c.result != 0;
    EXPECT_EQ(process_kext(kVhciIdentifier, kFiles10.vhci, kVhciRegistryPath, kLegacyKextIdentifiers, managed),
              c.result);
    EXPECT_EQ(managed, c.result == 0);
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_TRUE(log_->Contains(c.line));
    // One waiting line for each miss that has another look after it: 2 when the entry comes on the
    // third look, and kRegistryTests - 1 when 100 late tests outlast the tries.
    EXPECT_EQ(log_->Find("Waiting kernel extension 'nuvhci-10_11.kext' to register in IORegistry...").size(),
              std::min<size_t>(c.lateTests, kRegistryTests - 1));
  }
}

// The daemon's step: each extension loaded once from the files of the
// system version; nothing at all when no files fit.
TEST_F(KextWorld, DaemonStepLoadsTheFilesOfTheVersion) {
  const KextFiles files11 = KextFiles::ForVersion(10, 16);
  InstallFiles(resources_, files11);
  EXPECT_TRUE(load_daemon_kexts(files11));
  const std::vector<std::string> expected = {"load " + (resources_ / files11.vic).string(),
                                             "load " + (resources_ / files11.vhci).string(),
                                             "load " + (resources_ / files11.proxy).string()};
  // Fixes the loading order too: vic, then vhci, then proxy.
  EXPECT_EQ(Control::Calls(), expected);
  for (const Extension& extension : {kVic, kVhci, kProxy}) EXPECT_TRUE(is_kext_loaded(extension.identifier));

  Control::Reset();
  // The older files lie ready, so the empty call list below comes from no set being chosen, not
  // from files that are absent.
  InstallFiles(resources_, kFiles10);
  EXPECT_FALSE(load_daemon_kexts(KextFiles::ForVersion(12, 0)));
  EXPECT_TRUE(Control::Calls().empty());
}

// Nothing is installed, so all three loads fail. Seeing all three warnings shows that one failure
// does not stop the extensions after it.
TEST_F(KextWorld, DaemonStepWarnsAboutEachMissingFile) {
  EXPECT_FALSE(load_daemon_kexts(kFiles10));
  EXPECT_TRUE(log_->Contains("VIC load failure"));
  EXPECT_TRUE(log_->Contains("Failed to load NUVHCI kext"));
  EXPECT_TRUE(log_->Contains("proxy load failure"));
}

TEST_F(KextWorld, ManagedExtensionsAreUnloadedAfterTheLoop) {
  for (const Extension& extension : {kVic, kVhci, kProxy}) Preload(extension, 3);
  // With false nothing is unloaded and the step still counts as done, although three extensions
  // are loaded.
  EXPECT_TRUE(unload_managed_kexts(false));
  EXPECT_TRUE(Control::Calls().empty());

  EXPECT_TRUE(unload_managed_kexts(true));
  // Unloading starts with the host controller, unlike loading, which starts with vic.
  const std::vector<std::string> expected = {std::string("unload ") + kVhciIdentifier,
                                             std::string("unload ") + kVicIdentifier,
                                             std::string("unload ") + kProxyIdentifier};
  EXPECT_EQ(Control::Calls(), expected);
  EXPECT_FALSE(log_->Contains("drivers were not unloaded properly, system restart is required"));

  // An entry that outlives its extension: all three are still tried.
  Control::Reset();
  for (const Extension& extension : {kVic, kVhci, kProxy}) Preload(extension, 3);
  // Vic is the second to be unloaded, so the proxy's unload after it shows that the step goes on
  // past a failure. The surviving entry causes no further unload or terminate.
  Control::KeepRegistryEntry(kVicIdentifier);
  EXPECT_FALSE(unload_managed_kexts(true));
  EXPECT_EQ(Control::Calls(), expected);
  EXPECT_TRUE(log_->Contains("drivers were not unloaded properly, system restart is required"));
  EXPECT_FALSE(is_kext_loaded(kProxyIdentifier));
}

}  // namespace
}  // namespace nexalis
