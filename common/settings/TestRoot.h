// Test helper: a fresh system root (TARVELON_ROOT) with a home directory
// (HOME) for each test, removed afterwards, and a way to run code in a child
// process playing a second program on the same computer.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nexalis::Settings::Testing {

class TestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxroot.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "Users/alice";
    std::filesystem::create_directories(home_);
    setenv("TARVELON_ROOT", root_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("TARVELON_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Runs body in a child process; true when it returned true there.
  template <typename Body>
  static bool InChildProcess(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A name unique to the running test (local user keys, setting keys).
  static std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace nexalis::Settings::Testing
