// nxcli run as a process: what it prints, its exit status, and nothing on
// standard error. Each run gets a system root of its own for its log.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

using nexalis::Testing::ProgramRun;
using nexalis::Testing::RunProgram;

// Reads the file as raw bytes, so line endings count in a comparison. A file that cannot be opened
// yields an empty string, and the mismatch then shows in the caller's EXPECT_EQ.
std::string Golden(const std::string& name) {
  std::ifstream file(std::string(NX_CLI_SOURCE_DIR) + "/golden/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class NxcliProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs this writable copy, which afterwards
    // holds the path of the new directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "nxcli.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing, so clean-up does not
    // change the test's result. If mkdtemp failed, root_ is still empty and nothing is removed.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // HOME is passed as /home, yet an ordinary user's log is looked for in root_/home: the program
  // takes its paths below TARVELON_ROOT. Callers assert run.ended before they look at the status
  // and the output.
  ProgramRun Run(const std::vector<std::string>& arguments) {
    return RunProgram(NXCLI_PROGRAM, arguments, std::chrono::seconds(60),
                      {{"TARVELON_ROOT", root_.string()}, {"HOME", "/home"}});
  }

  std::filesystem::path root_;
};

TEST_F(NxcliProgramTest, WithoutArgumentsPrintsTheUsage) {
  const ProgramRun run = Run({});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Golden("usage.txt"));
  EXPECT_EQ(run.err, "");
}

TEST_F(NxcliProgramTest, AnUnknownCommandFails) {
  const ProgramRun run = Run({"no-such-command", "x"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: Unknown command no-such-command\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(NxcliProgramTest, HelpOfACommandAndAnArgumentError) {
  // The short form "st" must select status, whose help is the expected text.
  ProgramRun run = Run({"help", "st"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Golden("help-status.txt"));
  EXPECT_EQ(run.err, "");

  run = Run({"logout"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: expected computer ID\n" + Golden("help-logout.txt"));
  EXPECT_EQ(run.err, "");
}

TEST_F(NxcliProgramTest, PrintsItsVersionAndLogsToItsOwnFile) {
  const ProgramRun run = Run({"version"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "1.8.15012\n");
  EXPECT_EQ(run.err, "");
  const bool as_root = geteuid() == 0;
  // Root's log goes below root_/Library, another user's below root_/home/Library.
  const std::filesystem::path logs = root_ / (as_root ? "" : "home") / "Library/Logs/Tarvelon";
  EXPECT_TRUE(std::filesystem::exists(logs / "cli.log"));
  EXPECT_FALSE(std::filesystem::exists(logs / "dll.log"));
}

TEST_F(NxcliProgramTest, WorksWhenItsLogDirectoryCannotBeMade) {
  // A file where the log directory's parent should be.
  std::ofstream(root_ / "Library") << "in the way";
  // Both possible parents are blocked, so the test holds for root and for an ordinary user. A
  // regular file in the way stops root too, which directory permissions would not.
  std::ofstream(root_ / "home" / "Library") << "in the way";
  ProgramRun run = Run({"help", "--all"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Golden("help-all.txt"));
  EXPECT_EQ(run.err, "");
  run = Run({"version"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "1.8.15012\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
