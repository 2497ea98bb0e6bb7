// Test helper: a fresh system root (TARVELON_ROOT) with a home directory
// (HOME) for each test, removed afterwards with both variables given back,
// and a way to run code in a child process playing a second program on the
// same computer. The process's cached machine facts and user records belong
// to another root: they are forgotten on the way in and out.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/ProcessState.h"

namespace nexalis::Settings::Testing {

class TestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxroot.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "Users/alice";
    std::filesystem::create_directories(home_);
    root_variable_.emplace("TARVELON_ROOT", root_.c_str());
    home_variable_.emplace("HOME", home_.c_str());
    fresh_caches_.emplace();
  }

  void TearDown() override {
    fresh_caches_.reset();
    home_variable_.reset();
    root_variable_.reset();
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

 private:
  std::optional<nexalis::Testing::ScopedEnv> root_variable_;
  std::optional<nexalis::Testing::ScopedEnv> home_variable_;
  std::optional<nexalis::Testing::ScopedFreshCaches> fresh_caches_;
};

}  // namespace nexalis::Settings::Testing
