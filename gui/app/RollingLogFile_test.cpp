/*
 * Exercises the rolling log against real files in a temporary folder made for each test. Time is
 * passed in as offsets from a fixed start, so age limits of hours are tested without waiting. The
 * tests write through the sink and then read the live and rolled files back to see which lines
 * ended up where.
 */
#include "gui/app/RollingLogFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nexalis::gui {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = RollingLogFile::TimePoint;

// The extra 250 milliseconds give the stamp a fraction that the round trip would lose if it were
// dropped.
const TimePoint kStart = TimePoint(seconds(1767225600)) + milliseconds(250);

class RollingLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxlog.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A missing file reads as empty text.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::filesystem::path dir_;
};

TEST_F(RollingLogFileTest, StampsRoundTrip) {
  const std::string text = RollingLogFile::stamp(kStart);
  ASSERT_EQ(text.size(), 17u);
  EXPECT_EQ(text[6], '.');
  EXPECT_EQ(text.substr(14), "250");
  EXPECT_EQ(RollingLogFile::parseStamp(text), std::optional<TimePoint>(kStart));
  // In turn: empty, too short, a dash in place of the first dot, month 13, and a letter among the
  // digits.
  for (const char* bad : {"", "260101", "260101-000000.000", "261301.000000.000", "26010a.000000.000"}) {
    EXPECT_EQ(RollingLogFile::parseStamp(bad), std::nullopt) << bad;
  }
}

TEST_F(RollingLogFileTest, LinesCarryStampKindAndMessage) {
  RollingLogFile file(dir_, "App", ".log", {});
  file.write(kAppLogInfo, kStart, "hello");
  EXPECT_EQ(Read(dir_ / "App.log"), RollingLogFile::stamp(kStart) + " INFO  hello\n");
}

TEST_F(RollingLogFileTest, RollsBySizeKeepingTheNewestFiles) {
  RollingLogFile::Limits limits;
  const std::string line = RollingLogFile::stamp(kStart) + " INFO  0123456789\n";
  limits.maxBytes = 2 * line.size();  // two lines per file
  limits.files = 3;
  RollingLogFile file(dir_, "App", ".log", limits);
  for (int i = 0; i < 7; ++i) file.write(kAppLogInfo, kStart, "0123456789");
  EXPECT_EQ(Read(file.livePath()), line);  // the 7th
  EXPECT_EQ(Read(file.rolledPath(1)), line + line);
  EXPECT_EQ(Read(file.rolledPath(2)), line + line);
  EXPECT_FALSE(std::filesystem::exists(file.rolledPath(3)));
}

TEST_F(RollingLogFileTest, RollsByAgeOfTheFirstLine) {
  RollingLogFile::Limits limits;
  limits.maxAge = hours(2);
  limits.files = 2;
  RollingLogFile file(dir_, "App", ".log", limits);
  file.write(kAppLogInfo, kStart, "first");
  file.write(kAppLogInfo, kStart + hours(2) - seconds(1), "still young");
  EXPECT_FALSE(std::filesystem::exists(file.rolledPath(1)));
  // Exactly two hours after the first line: the limit itself already counts as too old.
  file.write(kAppLogInfo, kStart + hours(2), "old enough");
  EXPECT_EQ(Read(file.livePath()), RollingLogFile::stamp(kStart + hours(2)) + " INFO  old enough\n");
  EXPECT_NE(Read(file.rolledPath(1)).find("still young"), std::string::npos);
  // The new file's age counts from its own first line.
  file.write(kAppLogInfo, kStart + hours(3), "young again");
  EXPECT_EQ(Read(file.rolledPath(1)).find("young again"), std::string::npos);
}

TEST_F(RollingLogFileTest, AFileOfAnEarlierRunKeepsItsAge) {
  {
    // The inner block closes the stream, so the line is on disk before the log reads it.
    std::ofstream old(dir_ / "App.log");
    old << RollingLogFile::stamp(kStart) << " INFO  from before\n";
  }
  RollingLogFile::Limits limits;
  limits.maxAge = hours(1);
  limits.files = 2;
  RollingLogFile file(dir_, "App", ".log", limits);
  // The age comes from the stamp in the file, one hour and one second, so the very first write
  // rolls. Counting from the time of opening would give an age of zero and no roll.
  file.write(kAppLogInfo, kStart + hours(1) + seconds(1), "now");
  EXPECT_NE(Read(file.rolledPath(1)).find("from before"), std::string::npos);
  EXPECT_EQ(Read(file.livePath()).find("from before"), std::string::npos);
}

TEST_F(RollingLogFileTest, OneFileOnlyStartsAfresh) {
  RollingLogFile::Limits limits;
  limits.maxAge = seconds(1);
  limits.files = 0;  // counts as 1
  RollingLogFile file(dir_, "App", ".log", limits);
  file.write(kAppLogInfo, kStart, "a");
  // With a single file the roll removes the live file instead of renaming it, so "a" is gone.
  file.write(kAppLogInfo, kStart + seconds(1), "b");
  EXPECT_EQ(Read(file.livePath()), RollingLogFile::stamp(kStart + seconds(1)) + " INFO  b\n");
  EXPECT_FALSE(std::filesystem::exists(file.rolledPath(1)));
}

TEST_F(RollingLogFileTest, AnUnwritableFolderDropsLines) {
  // A regular file stands where the log folder should be, so neither the folder nor the log can be
  // created, whatever the user's rights.
  std::ofstream(dir_ / "file") << "x";
  RollingLogFile file(dir_ / "file", "App", ".log", {});
  file.write(kAppLogError, kStart, "nowhere");  // no crash, nothing written
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file" / "App.log"));
}

}  // namespace
}  // namespace nexalis::gui
