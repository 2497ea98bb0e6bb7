// The log archive against the system's zip on fixture log folders: each
// file under its folder's role, so two files of one name are both packed,
// only regular files, a name starting with "-" is a file and not an option,
// nothing is written without log files (and the reason is given), the
// folder zip runs in is removed, and the file is replaced whole.
#include "gui/app/LogArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/app/NLHelper.h"
#include "gui/testing/ScopedTempFolder.h"
#include "tests/support/ProcessState.h"

namespace nexalis::gui {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// What zip writes when none of the files it was given could be read: the
// end record of an archive with no entry.
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    folders.daemon = temp.path() + "/root/Library/Logs/Tarvelon";
    folders.application = temp.path() + "/home/Library/Logs/Tarvelon";
    out = temp.path() + "/out";
    staging = temp.path() + "/tmp";
    fs::create_directories(out);
    fs::create_directories(staging);
  }

  void makeFolders() {
    fs::create_directories(folders.daemon);
    fs::create_directories(folders.application);
  }

  // The entry names of the archive, as unzip lists them.
  Strings entries(const std::string& archive) {
    const std::string listing = NLHelper::outputOfTaskAtPath("/usr/bin/unzip", {"-Z1", "--", archive});
    Strings names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string entry(const std::string& archive, const std::string& name) {
    return NLHelper::outputOfTaskAtPath("/usr/bin/unzip", {"-p", "--", archive, name});
  }

  static bool haveZip() { return ::access(kZipPath, X_OK) == 0 && ::access("/usr/bin/unzip", X_OK) == 0; }

  Testing::ScopedTempFolder temp;
  LogFolders folders;
  std::string out;
  std::string staging;  // where zip's folder is made
};

// The daemon's folder under the system root, the application's under the
// user's home there; neither is made by asking.
TEST_F(LogArchiveTest, FoldersAsTheProcessResolvesThem) {
  nexalis::Testing::ScopedEnv root("TARVELON_ROOT", (temp.path() + "/pc").c_str());
  nexalis::Testing::ScopedEnv home("HOME", "/home/alice");
  const LogFolders current = LogFolders::current();
  EXPECT_EQ(current.daemon, temp.path() + "/pc/Library/Logs/Tarvelon");
  EXPECT_EQ(current.application, temp.path() + "/pc/home/alice/Library/Logs/Tarvelon");
  EXPECT_FALSE(fs::exists(temp.path() + "/pc"));
}

TEST_F(LogArchiveTest, ZipArgumentsEndOptionsBeforeTheNames) {
  EXPECT_EQ(zipArguments({}), (Strings{"-o", "-", "--"}));
  EXPECT_EQ(zipArguments({"system/-x", "user/c"}), (Strings{"-o", "-", "--", "system/-x", "user/c"}));
}

TEST_F(LogArchiveTest, ListsRegularFilesOnly) {
  makeFolders();
  const std::string& dir = folders.daemon;
  write(dir + "/daemon.log", "d");
  write(dir + "/-rf", "dash");
  write(temp.path() + "/secret", "not a log");
  fs::create_symlink(temp.path() + "/secret", dir + "/link.log");
  fs::create_symlink(temp.path() + "/missing", dir + "/dangling.log");
  fs::create_directories(dir + "/folder.log");
  ASSERT_EQ(::mkfifo((dir + "/fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(regularFilesIn(dir), (Strings{dir + "/-rf", dir + "/daemon.log"}));
  EXPECT_TRUE(regularFilesIn(temp.path() + "/nowhere").empty());
}

TEST_F(LogArchiveTest, PacksBothFoldersWithZip) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed";
  makeFolders();
  write(folders.daemon + "/daemon.log", "daemon line\n");
  write(folders.daemon + "/-o", "dash file\n");
  write(folders.application + "/Tarvelon.log", "app line\n");
  write(temp.path() + "/secret", "not a log\n");
  fs::create_symlink(temp.path() + "/secret", folders.application + "/link.log");
  fs::create_directories(folders.application + "/old");
  write(folders.application + "/old/inner.log", "inside a folder\n");

  const std::string path = out + "/Tarvelon logs.zip";
  const LogArchiveResult saved = LogArchive(folders, NLHelper::outcomeOfTaskAtPath, staging).saveTo(path);
  ASSERT_TRUE(saved.written);
  EXPECT_EQ(saved.failure, LogArchiveFailure::none);
  EXPECT_TRUE(saved.unreadable.empty());
  EXPECT_EQ(entries(path), (Strings{"system/-o", "system/daemon.log", "user/Tarvelon.log"}));
  EXPECT_EQ(entry(path, "system/daemon.log"), "daemon line\n");
  EXPECT_EQ(entry(path, "system/-o"), "dash file\n");
  // Written whole: no temporary file is left beside it, and zip's folder is
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(staging));
}

// The command-line tool logs to "cli.log" in the system folder when run as
// root and in the user's folder otherwise: both are packed, each under its
// folder's role, with its own lines.
TEST_F(LogArchiveTest, FilesOfOneNameInBothFoldersAreBothPacked) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed";
  makeFolders();
  write(folders.daemon + "/cli.log", "as root\n");
  write(folders.application + "/cli.log", "as the person\n");
  write(folders.application + "/Tarvelon.log", "app line\n");
  std::string ranIn;
  const LogArchive archive(
      folders,
      [&](const std::string& program, const Strings& arguments, const std::string& workingDirectory) {
        ranIn = workingDirectory;
        return NLHelper::outcomeOfTaskAtPath(program, arguments, workingDirectory);
      },
      staging);
  const std::string path = out + "/logs.zip";
  const LogArchiveResult saved = archive.saveTo(path);
  ASSERT_TRUE(saved.written) << static_cast<int>(saved.failure) << " status " << saved.zipStatus;
  EXPECT_TRUE(saved.unreadable.empty());
  EXPECT_EQ(entries(path), (Strings{"system/cli.log", "user/Tarvelon.log", "user/cli.log"}));
  EXPECT_EQ(entry(path, "system/cli.log"), "as root\n");
  EXPECT_EQ(entry(path, "user/cli.log"), "as the person\n");
  // zip ran in a folder of its own under the temporary folder, gone now.
  EXPECT_EQ(fs::path(ranIn).parent_path(), fs::path(staging));
  EXPECT_FALSE(fs::exists(ranIn));
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(LogArchiveTest, NoLogFilesWritesNothing) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed";
  const std::string path = out + "/logs.zip";
  int runs = 0;
  auto counting = [&](const std::string& program, const Strings& arguments, const std::string& workingDirectory) {
    ++runs;
    return NLHelper::outcomeOfTaskAtPath(program, arguments, workingDirectory);
  };
  // Neither folder exists.
  LogArchiveResult result = LogArchive(folders, counting, staging).saveTo(path);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.failure, LogArchiveFailure::noLogFiles);
  // Both exist, holding only a folder and a link.
  makeFolders();
  fs::create_directories(folders.daemon + "/sub");
  fs::create_symlink("/etc/hostname", folders.application + "/host.log");
  result = LogArchive(folders, counting, staging).saveTo(path);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.failure, LogArchiveFailure::noLogFiles);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(staging));
}

// No output, or a zip that failed after writing part of an archive: the
// chosen file keeps what it held.
TEST_F(LogArchiveTest, EmptyOrFailedOutputLeavesTheChosenFileAlone) {
  makeFolders();
  write(folders.daemon + "/daemon.log", "d");
  const std::string path = out + "/logs.zip";
  write(path, "earlier");
  const LogArchiveResult empty =
      LogArchive(folders, [](const std::string&, const Strings&, const std::string&) { return TaskOutcome{0, ""}; })
          .saveTo(path);
  EXPECT_FALSE(empty.written);
  EXPECT_EQ(empty.failure, LogArchiveFailure::noArchive);
  EXPECT_EQ(read(path), "earlier");
  // A program that prints, then fails, through the real runner: zip refusing
  // its arguments ends with 16.
  const LogArchive failing(folders, [](const std::string&, const Strings&, const std::string&) {
    return NLHelper::outcomeOfTaskAtPath("/bin/sh", {"-c", "printf 'PK partial'; exit 16"});
  });
  const LogArchiveResult failed = failing.saveTo(path);
  EXPECT_FALSE(failed.written);
  EXPECT_EQ(failed.failure, LogArchiveFailure::zipFailed);
  EXPECT_EQ(failed.zipStatus, 16);
  EXPECT_TRUE(failed.unreadable.empty());
  EXPECT_EQ(read(path), "earlier");
  // No zip to run.
  const LogArchiveResult notRun =
      LogArchive(folders, [](const std::string&, const Strings&, const std::string&) {
        return std::optional<TaskOutcome>();
      }).saveTo(path);
  EXPECT_FALSE(notRun.written);
  EXPECT_EQ(notRun.failure, LogArchiveFailure::zipNotRun);
  EXPECT_EQ(read(path), "earlier");
  const std::optional<TaskOutcome> whole = NLHelper::outcomeOfTaskAtPath("/bin/sh", {"-c", "printf whole"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 0);
  EXPECT_EQ(whole->output, "whole");
}

// zip stands for a user who cannot read some of the files: it packs the
// others and ends with 18, as the system's zip does. The files it could
// read are saved and the others are named; with none readable nothing is
// saved and all are named.
TEST_F(LogArchiveTest, UnreadableFilesAreLeftOutAndNamed) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed";
  makeFolders();
  const std::string daemonLog = folders.daemon + "/daemon.log";
  const std::string daemonOld = folders.daemon + "/daemon.0.log";
  const std::string appLog = folders.application + "/Tarvelon.log";
  write(daemonLog, "root only\n");
  write(daemonOld, "root only too\n");
  write(appLog, "app line\n");
  struct Case {
    const char* name;
    Strings unreadable;  // the files zip cannot open
    int status;          // what zip ends with
    bool written;
    Strings entries;
  };
  const std::vector<Case> cases{
      {"daemon's logs unreadable", {daemonOld, daemonLog}, kZipSomeFilesUnreadable, true, {"user/Tarvelon.log"}},
      {"own log unreadable", {appLog}, kZipSomeFilesUnreadable, true, {"system/daemon.0.log", "system/daemon.log"}},
      {"none readable", {daemonOld, daemonLog, appLog}, kZipSomeFilesUnreadable, false, {}},
      // A file gone between listing and packing: zip only warns.
      {"file gone", {daemonLog}, 0, true, {"system/daemon.0.log", "user/Tarvelon.log"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = out + "/" + test.name + ".zip";
    Strings named;
    const LogArchive archive(folders, [&](const std::string& program, const Strings& arguments,
                                          const std::string& workingDirectory) {
      named = arguments;
      Strings readable;
      for (const std::string& argument : arguments) {
        // Each entry is a link to its log file in the folder zip runs in.
        std::error_code notLink;
        const std::string file = fs::read_symlink(fs::path(workingDirectory) / argument, notLink).string();
        if (std::find(test.unreadable.begin(), test.unreadable.end(), file) == test.unreadable.end()) {
          readable.push_back(argument);
        }
      }
      // Like the system's zip, an archive with no entry when no file is left.
      if (readable == zipArguments({})) return std::optional<TaskOutcome>(TaskOutcome{test.status, kEmptyArchive});
      std::optional<TaskOutcome> zip = NLHelper::outcomeOfTaskAtPath(program, readable, workingDirectory);
      if (zip && zip->status == 0) zip->status = test.status;
      return zip;
    });
    const LogArchiveResult result = archive.saveTo(path);
    EXPECT_EQ(named, zipArguments({"system/daemon.0.log", "system/daemon.log", "user/Tarvelon.log"}));
    EXPECT_EQ(result.written, test.written);
    EXPECT_EQ(result.failure, test.written ? LogArchiveFailure::none : LogArchiveFailure::noneReadable);
    EXPECT_EQ(result.unreadable, test.unreadable);
    if (test.written) {
      EXPECT_EQ(entries(path), test.entries);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(LogArchiveTest, EntryNamesOfAnArchive) {
  if (!haveZip()) GTEST_SKIP() << "zip and unzip are not installed";
  makeFolders();
  write(folders.daemon + "/a.log", "a");
  write(folders.daemon + "/-b", "b");
  const std::optional<TaskOutcome> zip =
      NLHelper::outcomeOfTaskAtPath(kZipPath, zipArguments({"a.log", "-b"}), folders.daemon);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 0);
  EXPECT_EQ(zipEntryNames(zip->output), (Strings{"a.log", "-b"}));
  // With a comment after the end record.
  std::string commented = zip->output;
  commented[commented.size() - 2] = 3;
  commented += "abc";
  EXPECT_EQ(zipEntryNames(commented), (Strings{"a.log", "-b"}));
  // Cut short, or not an archive: nothing.
  for (const std::string& bad : {zip->output.substr(0, zip->output.size() - 1), zip->output.substr(10),
                                 std::string("PK\x05\x06", 4), std::string(), std::string(40, '\0')}) {
    EXPECT_FALSE(zipEntryNames(bad));
  }
  // An archive with no entry.
  EXPECT_EQ(zipEntryNames(kEmptyArchive), Strings{});
}

TEST_F(LogArchiveTest, AtomicWriteReplacesOrLeavesTheFile) {
  const std::string path = out + "/a.zip";
  write(path, "old");
  // A link at the chosen name is replaced, not written through.
  write(temp.path() + "/target", "target");
  fs::create_symlink(temp.path() + "/target", out + "/link.zip");
  ASSERT_TRUE(writeFileAtomically(path, "new bytes"));
  ASSERT_TRUE(writeFileAtomically(out + "/link.zip", "through?"));
  EXPECT_EQ(read(path), "new bytes");
  EXPECT_EQ(read(temp.path() + "/target"), "target");
  EXPECT_FALSE(fs::is_symlink(out + "/link.zip"));
  // A folder that does not exist: nothing is written, nothing is left.
  EXPECT_FALSE(writeFileAtomically(out + "/missing/a.zip", "x"));
  EXPECT_FALSE(writeFileAtomically(out + "/", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

TEST_F(LogArchiveTest, ProposedNameInLocalTime) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 3;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(proposedLogArchiveName(when), "Tarvelon logs at 2026-12-05 09-07-03.zip");
}

}  // namespace
}  // namespace nexalis::gui
