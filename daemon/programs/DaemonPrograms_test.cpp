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
#include <iterator>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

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

// The whole text of a file; empty when there is none.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The copies of the store kept beside it under a dated name.
std::vector<fs::path> KeptCopies(const fs::path& store) {
  std::vector<fs::path> kept;
  const std::regex dated(std::regex_replace(store.filename().string(), std::regex("\\."), "\\.") +
                         "\\.damaged-\\d{8}-\\d{6}(-\\d+)?");
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    if (std::regex_match(entry.path().filename().string(), dated)) kept.push_back(entry.path());
  }
  return kept;
}

// A damaged settings store: the daemon keeps the damaged file beside it
// under a dated name before writing its ports over it, logs the cause in
// daemon.log at error level at start, and keeps what stands whole (the user
// record with its identity); what cannot be read lives in the kept copy. It
// used to write the two ports over the store, the identity gone for good,
// with the cause only on standard error. Each daemon runs in a network
// namespace of its own: with the store unreadable it opens the default
// ports, there alone.
TEST_F(DaemonProgramTest, DamagedStoreIsKeptLoggedAndWhatStandsWholeIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  const std::string users =
      R"({"root":{"email":"ann@example.test","ann@example.test":{"email":"ann@example.test",)"
      R"("ident":"IDENT-OF-THIS-COMPUTER","node_id":"node-1","id_user":"user-1"}}})";
  const auto quoted = [](const std::string& text) { return Json::Value(text).toStyledString(); };
  const std::string head = "{\"server_host\": \"127.0.0.1\", \"server_port\": \"" +
                           std::to_string(testbed::FreeLoopbackPort()) +
                           "\", \"moduless\": \"1\", \"daemon_log_level\": 4, \"gui_port\": \"" +
                           std::to_string(testbed::FreeLoopbackPort()) + "\", \"rdp_port\": \"" +
                           std::to_string(testbed::FreeLoopbackPort()) + "\", ";
  const std::string whole = head + "\"users\": " + quoted(users) + ", \"proxy_settings\": \"{\\\"enabled\\\":false}\"}";
  const struct Case {
    const char* name;
    std::string text;
    const char* logged;      // in the error line
    bool identityReadable;   // the user record stands whole
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() - 12), "is damaged", true},
      {"empty", "", "is damaged", false},
      {"not an object", "[\"users\"]", "is damaged (not a JSON object)", false},
      {"users cut short", head + "\"users\": " + quoted(users.substr(0, users.find("\"node_id\"") + 14)) + "}",
       "Stored users cannot be read", true},
  };
  const fs::path store = nxplatform::Preferences::StorePath(kSettingsDomain, nxplatform::Preferences::Scope::kAnyUser);
  const fs::path log = root_ / "Library/Logs/Tarvelon/daemon.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "Library");
    fs::create_directories(store.parent_path());
    chmod(store.parent_path().c_str(), 0700);
    std::ofstream(store, std::ios::binary) << c.text;
    chmod(store.c_str(), 0600);

    ChildProcess child;
    ASSERT_TRUE(child.Start("/usr/bin/unshare", {"--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"",
                                                 NX_TARVELOND_IOUSBHOST},
                            Environment()));
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (FileText(log).find("Daemon started.") == std::string::npos || !Catches(child.Pid(), SIGTERM)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << child.Transcript() << FileText(log);
      std::this_thread::sleep_for(kStatusPoll);
    }
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitEnd(kEndLimit)) << child.Transcript();
    EXPECT_EQ(child.ExitStatus(), 0) << child.Transcript();

    // The damaged file, kept whole beside the store.
    const std::vector<fs::path> kept = KeptCopies(store);
    ASSERT_EQ(kept.size(), 1u) << FileText(log);
    EXPECT_EQ(FileText(kept.front()), c.text);
    // The cause, at error level in daemon.log, naming the kept copy.
    const std::string text = FileText(log);
    std::smatch line;
    ASSERT_TRUE(std::regex_search(text, line, std::regex(" ERR [^\n]*" + std::regex_replace(
                                                             c.logged, std::regex("[().]"), "\\$&") +
                                                         "[^\n]*"))) << text;
    EXPECT_NE(line.str().find(kept.front().string()), std::string::npos) << line.str();

    // What the store holds now: the ports the daemon wrote, and the user
    // record with its identity wherever it stood whole.
    Json::Value now;
    ASSERT_TRUE(Json::Reader().parse(FileText(store), now)) << FileText(store);
    EXPECT_TRUE(now.isMember("gui_port"));
    if (c.identityReadable) {
      EXPECT_EQ(now["server_host"], "127.0.0.1");
      Json::Value stored;
      const std::string storedUsers = now["users"].asString();
      if (Json::Reader().parse(storedUsers, stored)) {
        EXPECT_EQ(stored["root"]["ann@example.test"]["ident"], "IDENT-OF-THIS-COMPUTER") << storedUsers;
      } else {
        // Not saved since: the damaged text stays, and the line says what
        // was read of it.
        EXPECT_NE(storedUsers.find("IDENT-OF-THIS-COMPUTER"), std::string::npos);
        EXPECT_NE(line.str().find("1 users read"), std::string::npos) << line.str();
      }
    }
  }
}

// A settings store the daemon refuses (a link, a folder, writable by others,
// another user's) starts it without its settings, logged out: daemon.log
// says why at error level. Values that are no string, number or boolean are
// ignored for their defaults: daemon.log says so at warning level. Each
// problem is said once on standard error, not at every read of the store.
// Each daemon runs in a network namespace of its own: refused, its store
// gives no ports, and it opens the default ones, there alone.
TEST_F(DaemonProgramTest, StoreProblemsAreSaidInTheDaemonLogOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  const fs::path store = nxplatform::Preferences::StorePath(kSettingsDomain, nxplatform::Preferences::Scope::kAnyUser);
  const fs::path log = root_ / "Library/Logs/Tarvelon/daemon.log";
  const std::string settings = "{\"moduless\": \"1\", \"gui_port\": \"" + std::to_string(testbed::FreeLoopbackPort()) +
                               "\", \"rdp_port\": \"" + std::to_string(testbed::FreeLoopbackPort()) + "\"";
  const std::string valid = settings + "}";
  enum class Make { kFile, kLink, kFolder };
  const struct Case {
    const char* name;
    Make make;
    std::string text;
    mode_t mode;
    uid_t owner;
    std::vector<std::string> logged;  // in daemon.log, each with its level tag
  } cases[] = {
      {"writable by others", Make::kFile, valid, 0666, 0, {" ERR ", "writable by other users"}},
      {"a symbolic link", Make::kLink, valid, 0600, 0, {" ERR ", "it is a symbolic link"}},
      {"a folder", Make::kFolder, "", 0700, 0, {" ERR ", "not a regular file"}},
      {"another user's", Make::kFile, valid, 0600, 65534, {" ERR ", "owned by another user"}},
      {"values of no kind", Make::kFile, settings + ", \"daemon_log_level\": {\"x\": 1}, \"server_port\": [1]}", 0600, 0,
       {" WAR ", "ignoring \"daemon_log_level\"", " WAR ", "ignoring \"server_port\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "Library");
    fs::create_directories(store.parent_path());
    chmod(store.parent_path().c_str(), 0700);
    if (c.make == Make::kFolder) {
      fs::create_directory(store);
    } else {
      const fs::path file = c.make == Make::kLink ? fs::path(store.string() + ".real") : store;
      std::ofstream(file, std::ios::binary) << c.text;
      chmod(file.c_str(), c.mode);
      ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
      if (c.make == Make::kLink) fs::create_symlink(file, store);
    }

    ChildProcess child;
    ASSERT_TRUE(child.Start("/usr/bin/unshare", {"--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"",
                                                 NX_TARVELOND_IOUSBHOST},
                            Environment()));
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (FileText(log).find("Daemon started.") == std::string::npos || !Catches(child.Pid(), SIGTERM)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << child.Transcript() << FileText(log);
      std::this_thread::sleep_for(kStatusPoll);
    }
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitEnd(kEndLimit)) << child.Transcript();
    EXPECT_EQ(child.ExitStatus(), 0) << child.Transcript();

    const std::string text = FileText(log);
    for (size_t i = 0; i + 1 < c.logged.size(); i += 2) {
      const std::string& level = c.logged[i];
      const std::string& fragment = c.logged[i + 1];
      size_t lines = 0;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.find(fragment) == std::string::npos) continue;
        ++lines;
        EXPECT_NE(line.find(level), std::string::npos) << line;
      }
      EXPECT_EQ(lines, 1u) << fragment << "\n" << text;
      size_t said = 0;
      for (size_t at = child.Err().find(fragment); at != std::string::npos; at = child.Err().find(fragment, at + 1)) {
        ++said;
      }
      EXPECT_EQ(said, 1u) << fragment << "\n" << child.Err();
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
