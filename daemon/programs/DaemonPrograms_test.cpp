// Both daemon programs run as child processes of the test, each on a system
// root of its own whose settings keep it to itself ("moduless", free local
// endpoint ports): the exit status each signal ends them with, and the
// refusal of a user other than root.
//
// A signal is sent once the program catches SIGTERM (its signal handling is
// installed after the daemon's set-up), read from /proc/<pid>/status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/main/DaemonEntry.h"
#include "platform/prefs/Preferences.h"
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

// A loopback port free now (the system's choice for port 0).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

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
    const fs::path store = nxplatform::Preferences::StorePath(kSettingsDomain, nxplatform::Preferences::Scope::kAnyUser);
    ASSERT_FALSE(store.empty());
    fs::create_directories(store.parent_path());
    for (fs::path folder = store.parent_path(); folder != root_; folder = folder.parent_path()) {
      chmod(folder.c_str(), 0700);
    }
    std::ofstream(store) << "{\"moduless\": \"1\", \"gui_port\": \"" << FreePort() << "\", \"rdp_port\": \""
                         << FreePort() << "\", \"daemon_log_stderr\": true, \"daemon_log_level\": 4}";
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
