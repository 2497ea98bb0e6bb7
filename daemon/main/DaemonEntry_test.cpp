// The daemon's entry run whole in a child process of the test (it installs
// signal handlers and runs the loop "main", which belong to the process):
// the kernel-extension world before and after the loop, the status a signal
// ends it with, and the refusal of a user other than root.
//
// World of each child: a fresh system root that reports a macOS version
// (facts override), holds the extension files in the framework's Resources
// folder, and an extension table the test prepares. This test program has
// the IOUSBHost backend, as `tarvelond-IOUSBHost`.
#include "daemon/main/DaemonEntry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/core/WorkLoop.h"
#include "daemon/main/Kexts.h"
#include "daemon/usb/local/MacTools.h"
#include "platform/kext/KextManager.h"
#include "tests/support/TestRoot.h"

namespace nexalis {
namespace {

namespace fs = std::filesystem;
using nxplatform::kext::Kext;
using Control = nxplatform::kext::KextManager::Control;

constexpr auto kChildLimit = std::chrono::seconds(30);
constexpr uid_t kNobody = 65534;
constexpr const char* kLegacy = "us.velmaric.kext.nuvolink";
// Set in a child run of this program: which RunEntryInChild call of the test
// the child is to run (1 for the first).
constexpr const char* kChildVariable = "NX_DAEMON_ENTRY_CHILD";
constexpr const char* kRootMark = "<root>";

// What a child reports: its standard error, then the entry's status and the
// extension calls it made, as lines on a pipe.
struct ChildReport {
  bool ended = false;
  int exitStatus = -1;  // the child's own exit status
  std::string text;     // standard error and the report lines
};

class DaemonEntryTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    resources_ = root_ / "Library/Frameworks/Tarvelon.framework/Resources";
    fs::create_directories(resources_);
    fs::create_directories(root_ / "etc");
    for (fs::path folder = resources_; folder != root_.parent_path(); folder = folder.parent_path()) {
      chmod(folder.c_str(), 0755);
    }
    chmod(root_.c_str(), 0700);
  }

  void ReportVersion(const char* version) {
    const fs::path facts = root_ / "etc/tarvelon-facts.json";
    std::ofstream(facts) << "{\"system_version\": \"" << version << "\"}";
    fs::permissions(facts, fs::perms(0644));
  }

  void InstallFiles(const KextFiles& files) {
    const std::pair<const char*, std::pair<const char*, const char*>> bundles[] = {
        {files.vic, {kVicIdentifier, kVicRegistryPath}},
        {files.vhci, {kVhciIdentifier, kVhciRegistryPath}},
        {files.proxy, {kProxyIdentifier, kProxyRegistryPath}},
    };
    for (const auto& [file, extension] : bundles) {
      std::ofstream(resources_ / file) << "{\"identifier\": \"" << extension.first
                                       << "\", \"version\": 3, \"registry_path\": \"" << extension.second << "\"}";
      chmod((resources_ / file).c_str(), 0644);
    }
  }

  // Runs the entry in a child process: `before` runs first there (prepares
  // the extension table, posts what the loop should do); the child reports
  // the entry's status and the extension calls. The child is killed when it
  // outlives kChildLimit.
  //
  // The child is this test program run anew with only the current test and
  // kChildVariable naming which of the test's calls it is to run: the test
  // repeats its set-up there, passes over its earlier calls and ends in this
  // one. A fork alone would inherit whatever earlier tests of a whole run
  // left in this process (the loop "main" stopped, so the entry's start task
  // would be dropped; locks other threads held at the fork).
  template <typename Before>
  ChildReport RunEntryInChild(Before before) {
    const int call = ++calls_;
    if (const char* wanted = std::getenv(kChildVariable)) {
      ChildReport passed;
      passed.ended = true;
      passed.exitStatus = 0;
      if (std::atoi(wanted) != call) return passed;
      KextHooks hooks;
      hooks.sleep = [](int64_t) {};
      KextHooks::Set(hooks);
      USB::MacTools::ForgetBackendChoice();  // read from this root's version
      before();
      const int status = RunDaemon();
      std::ostringstream lines;
      lines << "status " << status << "\n";
      // Paths name the child's own root as "<root>".
      const std::string root = root_.string();
      for (std::string made : Control::Calls()) {
        for (size_t at = made.find(root); at != std::string::npos; at = made.find(root, at + 1)) {
          made.replace(at, root.size(), kRootMark);
        }
        lines << "call " << made << "\n";
      }
      for (const char* identifier : {kVicIdentifier, kVhciIdentifier, kProxyIdentifier, kLegacy}) {
        if (is_kext_loaded(identifier)) lines << "loaded " << identifier << "\n";
      }
      const std::string text = lines.str();
      (void)!write(STDERR_FILENO, text.data(), text.size());
      _exit(0);
    }

    ChildReport report;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string variable = std::string(kChildVariable) + "=" + std::to_string(call);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(variable);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string name = "daemon-entry-child";
    char* argv[] = {name.data(), const_cast<char*>(filter.c_str()), nullptr};

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return report;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDERR_FILENO);
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
      close(pipeFds[0]);
      return report;
    }
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    for (;;) {
      pollfd polled{pipeFds[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&polled, 1, static_cast<int>(left.count())) <= 0) {
        kill(pid, SIGKILL);
        break;
      }
      char buffer[4096];
      const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      report.text.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      report.ended = true;
      report.exitStatus = WEXITSTATUS(status);
    }
    return report;
  }

  static std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

  // Posts a signal to this process from the loop "main" once it runs.
  static void SignalOnceRunning(int signal) {
    Core::WorkLoop::GetMain()->Perform([signal] { kill(getpid(), signal); });
  }

  fs::path resources_;
  int calls_ = 0;
};

TEST(DaemonEntryExitCodes, StatusOfEachCaughtSignal) {
  const std::pair<int, int> cases[] = {{SIGINT, 0}, {SIGQUIT, 0}, {SIGTERM, 0},
                                       {SIGFPE, 1}, {SIGILL, 1},  {SIGSEGV, 1}, {SIGABRT, 1}};
  for (const auto& [signal, status] : cases) EXPECT_EQ(ExitCodeForSignal(signal), status) << signal;
}

// macOS 11 reported as 10.16 without the IOUSBHost backend: the "-11_0"
// files are loaded; SIGTERM ends the loop with 0 and the three managed
// extensions are unloaded, host controller first.
TEST_F(DaemonEntryTest, TerminationUnloadsTheManagedExtensions) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  ReportVersion("10.16");
  const KextFiles files = KextFiles::ForVersion(10, 16);
  InstallFiles(files);
  const ChildReport report = RunEntryInChild([] {
    Control::Reset();
    SignalOnceRunning(SIGTERM);
  });
  ASSERT_TRUE(report.ended) << report.text;
  EXPECT_EQ(Lines(report.text, "status "), std::vector<std::string>{"0"}) << report.text;
  const auto inRoot = [&](const char* file) {
    return "load " + (fs::path(kRootMark) / fs::relative(resources_ / file, root_)).string();
  };
  const std::vector<std::string> calls = {inRoot(files.vic), inRoot(files.vhci), inRoot(files.proxy),
                                          std::string("unload ") + kVhciIdentifier,
                                          std::string("unload ") + kVicIdentifier,
                                          std::string("unload ") + kProxyIdentifier};
  EXPECT_EQ(Lines(report.text, "call "), calls) << report.text;
  EXPECT_TRUE(Lines(report.text, "loaded ").empty()) << report.text;
}

// Every termination signal ends with 0; a host controller extension the
// daemon does not manage (its load failed) is left alone after the loop.
TEST_F(DaemonEntryTest, TerminationSignalsEndWithZero) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  ReportVersion("10.15");
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const ChildReport report = RunEntryInChild([signal] {
      Control::Reset();
      SignalOnceRunning(signal);
    });
    ASSERT_TRUE(report.ended) << report.text;
    EXPECT_EQ(Lines(report.text, "status "), std::vector<std::string>{"0"}) << report.text;
    for (const std::string& call : Lines(report.text, "call ")) EXPECT_EQ(call.rfind("unload ", 0), std::string::npos);
  }
}

// A fault raised by the process itself cannot wait for the loop. On a
// worker thread the handler writes the signal and the backtrace, the daemon
// stops and the loop ends with 1 while the thread stays parked; on the main
// thread the process ends with 1 at once.
TEST_F(DaemonEntryTest, FaultsRaisedInTheProcessEndWithOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  ReportVersion("10.16");
  InstallFiles(KextFiles::ForVersion(10, 16));
  const ChildReport worker = RunEntryInChild([] {
    Control::Reset();
    Core::WorkLoop::GetMain()->Perform([] { std::thread([] { pthread_kill(pthread_self(), SIGSEGV); }).detach(); });
  });
  ASSERT_TRUE(worker.ended) << worker.text;
  EXPECT_EQ(worker.exitStatus, 0) << worker.text;
  EXPECT_EQ(Lines(worker.text, "status "), std::vector<std::string>{"1"}) << worker.text;
  EXPECT_NE(worker.text.find("Got signal 11\nbacktrace:\n"), std::string::npos) << worker.text;
  EXPECT_TRUE(Lines(worker.text, "loaded ").empty()) << worker.text;  // unloaded after the loop

  const ChildReport main = RunEntryInChild([] {
    Control::Reset();
    Core::WorkLoop::GetMain()->Perform([] { raise(SIGABRT); });
  });
  ASSERT_TRUE(main.ended) << main.text;
  EXPECT_EQ(main.exitStatus, 1) << main.text;
  EXPECT_NE(main.text.find("Got signal 6\nbacktrace:\n"), std::string::npos) << main.text;
  EXPECT_TRUE(Lines(main.text, "status ").empty()) << main.text;
}

// macOS 12 and later with the IOUSBHost backend: no extension is touched,
// not even a legacy one that is loaded.
TEST_F(DaemonEntryTest, IOUSBHostSystemTouchesNoExtension) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  ReportVersion("12.6");
  InstallFiles(KextFiles::ForVersion(10, 16));
  InstallFiles(KextFiles::ForVersion(10, 15));
  const ChildReport report = RunEntryInChild([] {
    Control::Reset();
    Control::Preload(Kext{kLegacy, 4, {}, "IOService:/IOResources/NuvolinkLegacy"});
    SignalOnceRunning(SIGTERM);
  });
  ASSERT_TRUE(report.ended) << report.text;
  EXPECT_EQ(Lines(report.text, "status "), std::vector<std::string>{"0"}) << report.text;
  EXPECT_TRUE(Lines(report.text, "call ").empty()) << report.text;
  EXPECT_EQ(Lines(report.text, "loaded "), std::vector<std::string>{kLegacy}) << report.text;
}

// Not root: the 58-byte message, -1, and no extension touched.
TEST_F(DaemonEntryTest, NonRootIsRefusedBeforeAnyExtension) {
  ReportVersion("10.15");
  InstallFiles(KextFiles::ForVersion(10, 15));
  const ChildReport report = RunEntryInChild([] {
    Control::Reset();
    Control::Preload(Kext{kLegacy, 4, {}, kVhciRegistryPath});
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(3);
  });
  ASSERT_TRUE(report.ended) << report.text;
  ASSERT_EQ(report.exitStatus, 0) << report.text;
  EXPECT_EQ(report.text.rfind(kNotRootMessage, 0), 0u) << report.text;
  EXPECT_EQ(Lines(report.text, "status "), std::vector<std::string>{"-1"}) << report.text;
  EXPECT_TRUE(Lines(report.text, "call ").empty()) << report.text;
  EXPECT_EQ(Lines(report.text, "loaded "), std::vector<std::string>{kLegacy}) << report.text;
}

}  // namespace
}  // namespace nexalis
