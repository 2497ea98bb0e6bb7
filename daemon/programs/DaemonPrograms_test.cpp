// Both daemon programs run as child processes of the test, each on a system
// root of its own whose settings keep it to itself ("moduless", free local
// endpoint ports): the exit status each signal ends them with, and the
// refusal of a user other than root. The kernel-extension program also runs
// on a computer of macOS 11 with its USB driver layer, served by the kernel
// extensions in its user-space kernel.
//
// A signal is sent once the program catches SIGTERM (its signal handling is
// installed after the daemon's set-up), read from /proc/<pid>/status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "daemon/main/DaemonEntry.h"
#include "platform/prefs/Preferences.h"
#include "testbed/programs/Processes.h"
#include "testbed/provision/KernelExtensions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"

namespace nexalis {
namespace {

namespace fs = std::filesystem;
using Testing::ChildProcess;

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kEndLimit = std::chrono::seconds(30);
constexpr auto kStatusPoll = std::chrono::milliseconds(5);
constexpr const char* kSettingsDomain = "us.velmaric.tarvelon";
constexpr const char* kPrograms[] = {NX_TARVELOND_IOUSBHOST, NX_TARVELOND};

// Whether the process has a handler for the signal ("SigCgt" of its status).
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

class DaemonProgramTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    WriteSettings("\"moduless\": \"1\"");
  }

  // The daemon's settings: free local endpoint ports, its log on standard
  // error at debug level, and `extra` entries.
  void WriteSettings(const std::string& extra) {
    const fs::path store = nxplatform::Preferences::StorePath(kSettingsDomain, nxplatform::Preferences::Scope::kAnyUser);
    ASSERT_FALSE(store.empty());
    fs::create_directories(store.parent_path());
    for (fs::path folder = store.parent_path(); folder != root_; folder = folder.parent_path()) {
      chmod(folder.c_str(), 0700);
    }
    std::ofstream(store, std::ios::trunc) << "{" << extra << ", \"gui_port\": \"" << testbed::FreeLoopbackPort()
                                          << "\", \"rdp_port\": \"" << testbed::FreeLoopbackPort()
                                          << "\", \"daemon_log_stderr\": true, \"daemon_log_level\": 4}";
    chmod(store.c_str(), 0600);
  }

  std::map<std::string, std::string> Environment() const {
    return {{"TARVELON_ROOT", root_.string()}, {"HOME", home_.string()}};
  }

  // Starts the program and waits until it handles signals.
  void StartRunning(ChildProcess& child, const std::string& program) {
    ASSERT_TRUE(child.Start(program, {}, Environment()));
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!Catches(child.Pid(), SIGTERM)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never handled signals\n" << child.Transcript();
      std::this_thread::sleep_for(kStatusPoll);
    }
  }
};

TEST_F(DaemonProgramTest, EachSignalEndsWithItsStatus) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  const std::pair<int, int> cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGQUIT, 0}, {SIGSEGV, 1}, {SIGABRT, 1}};
  for (const char* program : kPrograms) {
    for (const auto& [signal, status] : cases) {
      SCOPED_TRACE(std::string(program) + " signal " + std::to_string(signal));
      ChildProcess child;
      StartRunning(child, program);
      ASSERT_TRUE(child.Signal(signal));
      ASSERT_TRUE(child.WaitEnd(kEndLimit)) << child.Transcript();
      EXPECT_EQ(child.TermSignal(), 0) << child.Transcript();
      EXPECT_EQ(child.ExitStatus(), status) << child.Transcript();
      // The daemon's status, not the sanitizer's report of a fault.
      EXPECT_EQ(child.Err().find("Sanitizer"), std::string::npos) << child.Transcript();
    }
  }
}

// The kernel-extension program on a computer of macOS 11, with the
// extensions' bundles in the framework's Resources and the kernel file in
// place: it loads the extensions (the interrupt controller first), its
// driver bridge opens the proxy's controller client and launches the
// virtual host controller onto the PCI bus, the root having found its
// interrupt controller (the controller's kernel log lines reach the
// daemon's log through the log reader), and SIGTERM ends it with status 0.
TEST_F(DaemonProgramTest, KernelExtensionProgramServesThroughTheExtensions) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  WriteSettings("\"moduless\": \"0\", \"driver_log_level\": 4");
  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc/tarvelon-facts.json") << R"({"system_version": "11.7.10"})";
  chmod((root_ / "etc/tarvelon-facts.json").c_str(), 0644);
  std::string error;
  ASSERT_TRUE(testbed::ProvisionKernelExtensions(&error)) << error;  // into this test's root

  ChildProcess child;
  StartRunning(child, NX_TARVELOND);
  EXPECT_TRUE(child.WaitForError("VHC#0 was launched.", kStartLimit)) << child.Transcript();
  ASSERT_TRUE(child.Signal(SIGTERM));
  ASSERT_TRUE(child.WaitEnd(kEndLimit)) << child.Transcript();
  EXPECT_EQ(child.TermSignal(), 0) << child.Transcript();
  EXPECT_EQ(child.ExitStatus(), 0) << child.Transcript();
  const std::string& log = child.Err();
  EXPECT_NE(log.find("'nuvhci' driver will be used."), std::string::npos);
  EXPECT_NE(log.find("launching VHC#0..."), std::string::npos) << log;
  for (const char* failure : {"Driver is not loaded", "failed to load", "load failure", "IOServiceOpen",
                              "no logger service", "no interrupt controller attached", "failed to launch",
                              "Sanitizer"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << log;
  }
}

// Every file and folder under a root, relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) names.insert(fs::relative(entry.path(), root));
  return names;
}

// The daemon takes no arguments: given any it prints its usage and ends with
// a non-zero status at once, touching nothing (it used to start, listening
// on its ports and writing under the system root).
TEST_F(DaemonProgramTest, AnyArgumentGetsTheUsageAndANonZeroStatus) {
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"-h"}, {"start"}, {""}, {"--version", "x"}};
  const std::set<std::string> before = Tree(root_);
  for (const char* program : kPrograms) {
    for (const auto& args : cases) {
      SCOPED_TRACE(std::string(program) + " " + (args.empty() ? "" : args.front()));
      ChildProcess child;
      ASSERT_TRUE(child.Start(program, args, Environment()));
      ASSERT_TRUE(child.WaitEnd(kEndLimit)) << child.Transcript();
      EXPECT_EQ(child.TermSignal(), 0) << child.Transcript();
      EXPECT_EQ(child.ExitStatus(), kExitUsage) << child.Transcript();
      EXPECT_EQ(child.Err().rfind("usage: " + fs::path(program).filename().string() + "\n", 0), 0u) << child.Err();
      EXPECT_EQ(child.Out(), "");
      EXPECT_EQ(Tree(root_), before);
    }
  }
}

// A user other than root gets the message on standard error and status -1
// (255), and nothing else happens: no settings are read, nothing is logged.
TEST_F(DaemonProgramTest, NonRootStartIsRefused) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    ChildProcess child;
    if (geteuid() == 0) {
      ASSERT_TRUE(child.Start("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program}, Environment()));
    } else {
      ASSERT_TRUE(child.Start(program, {}, Environment()));
    }
    ASSERT_TRUE(child.WaitEnd(kEndLimit)) << child.Transcript();
    EXPECT_EQ(child.ExitStatus(), 255) << child.Transcript();
    EXPECT_EQ(child.Err(), kNotRootMessage);
    EXPECT_EQ(child.Out(), "");
  }
}

}  // namespace
}  // namespace nexalis
