/*
 * Checks where the home, data and log directories lie and how prepare creates them, in a temporary
 * system root made for each test. Since the getters create what they return, the tests look at the
 * file system after the call.
 */
#include "common/settings/Paths.h"

#include "tests/support/ProcessState.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>

namespace {

using nexalis::Settings::Paths;
namespace fs = std::filesystem;

using PathsTest = nexalis::Settings::Testing::TestRoot;

TEST_F(PathsTest, UserDirectoriesLieUnderTheHomeAndAreCreated) {
  // home_ is already inside root_, and the system root is put before it again, so the expected
  // path holds the root twice.
  std::string home = root_.string() + home_.string();
  EXPECT_EQ(Paths::GetHome(), home);
  EXPECT_EQ(Paths::GetData(false), home + "/Library/Application Support/Tarvelon");
  EXPECT_EQ(Paths::GetLogs(false), home + "/Library/Logs/Tarvelon");
  EXPECT_TRUE(fs::is_directory(home + "/Library/Application Support/Tarvelon"));
  EXPECT_TRUE(fs::is_directory(home + "/Library/Logs/Tarvelon"));
}

TEST_F(PathsTest, RootDirectoriesAreMachineWide) {
  EXPECT_EQ(Paths::GetData(true), root_.string() + "/Library/Application Support/Tarvelon");
  EXPECT_EQ(Paths::GetLogs(true), root_.string() + "/Library/Logs/Tarvelon");
  EXPECT_TRUE(fs::is_directory(root_ / "Library/Logs/Tarvelon"));
}

TEST_F(PathsTest, HomeWithoutHomeVariableComesFromThePasswordDatabase) {
  nexalis::Testing::ScopedEnv no_home("HOME", nullptr);
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) GTEST_SKIP() << "no password entry";
  std::string expected = pw->pw_dir;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  EXPECT_EQ(Paths::GetHome(), root_.string() + expected);
}

TEST_F(PathsTest, PrepareKeepsExistingFilesAndReportsFailures) {
  fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(Paths::prepare(file.string()), file.string());
  EXPECT_TRUE(fs::is_regular_file(file));
  // The parent is a regular file, so mkdir fails and prepare throws.
  EXPECT_THROW(Paths::prepare((file / "sub").string()), fs::filesystem_error);
  fs::path nested = root_ / "a/b/c";
  EXPECT_EQ(Paths::prepare(nested.string()), nested.string());
  EXPECT_TRUE(fs::is_directory(nested));
}

// Mended: under umask 0 the folders were made 0777 (anyone could plant a
// file or a link among root's logs). Root's folders are 0755 whatever the
// umask, and a log folder of root's left writable by others is narrowed.
TEST_F(PathsTest, RootFoldersAre0755WhateverTheUmask) {
  // Only a root process sets the modes after mkdir; a user's folders still depend on the umask.
  if (geteuid() != 0) GTEST_SKIP() << "the modes asked of a root process";
  // The two extremes: 0000 removes no permission, 0077 removes those of group and others.
  for (mode_t mask : {0000, 0077}) {
    const mode_t old_mask = umask(mask);
    // Folders that exist keep the mode of the previous round, so they must go for this umask to be
    // tried.
    fs::remove_all(root_ / "Library");
    const std::string logs = Paths::GetLogs(true);
    const std::string data = Paths::GetData(true);
    // The umask belongs to the whole process, so it is put back before the checks.
    umask(old_mask);
    for (const fs::path& folder : {root_ / "Library", root_ / "Library/Logs", fs::path(logs),
                                   root_ / "Library/Application Support", fs::path(data)}) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755)) << folder << " umask " << std::oct << mask;
    }
  }
  // The inner call returns the existing folder, which is then opened to everyone; the next call
  // takes the branch for existing directories and clears the write bits, 0777 to 0755.
  fs::permissions(Paths::GetLogs(true), fs::perms(0777));
  EXPECT_EQ(fs::status(Paths::GetLogs(true)).permissions(), fs::perms(0755));
}

}  // namespace
