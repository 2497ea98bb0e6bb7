/*
 * Drives SetupNexalisLogger with in-memory defaults and checks where log lines go. The fixture
 * starts each test with the AppLog mask at 0, and StartLogging fills setup_ with the sinks and the
 * level subscription that TearDown takes apart again. A change goes through set(), which stores
 * the value and then signals it, so a test can set a level before or after the start. The last
 * test needs no logger: it checks the daemon's log-in marker file under the test root.
 */
#include "gui/app/LoggerSetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/core/Logging.h"
#include "gui/app/AppLogTesting.h"
#include "gui/app/PageChoice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;

class LoggerSetupTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    // The mask belongs to the whole process, so the value found here is put back in TearDown.
    previousMask_ = AppLog::mask();
    AppLog::setMask(0);
    defaults_.registerDefaults(Json::Value(Json::objectValue));
  }
  void TearDown() override {
    // A test that never calls StartLogging leaves setup_ empty, hence the null checks. Sinks left
    // in AppLog would go on receiving the lines of later tests.
    if (setup_.systemLog) AppLog::removeSink(setup_.systemLog.get());
    if (setup_.file) AppLog::removeSink(setup_.file.get());
    setup_.levelSubscription.dispose();
    AppLog::setMask(previousMask_);
    TestRoot::TearDown();
  }
  // Set-up with a recording system log and no control-library writer (the
  // core runtime would keep it to the end of the process).
  void StartLogging() {
    LoggerSetupOptions options;
    options.systemLog = systemLog_;
    options.attachControlLog = false;
    setup_ = SetupNexalisLogger(defaults_, signals_, options);
  }
  // A change of the settings while the application runs.
  void set(const std::string& key, const Json::Value& value) {
    // The value is stored before the signal goes out, so whoever reads the defaults in answer to
    // it finds the new value.
    defaults_.setObject(key, value);
    signals_.changed();
  }
  static std::string Read(const std::filesystem::path& path) {
    // A file that can't be opened gives an empty string, not a failure.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  MapDefaults defaults_;
  // Built from defaults_, so it must stay declared after it.
  DefaultsSignals signals_{defaults_};
  std::shared_ptr<Testing::RecordingSink> systemLog_ = std::make_shared<Testing::RecordingSink>();
  LoggerSetup setup_;
  unsigned previousMask_ = 0;
};

TEST_F(LoggerSetupTest, SetUpLinesAreWrittenAndTheLevelFollowsTheDefault) {
  LogCapture& control = LogCapture::Get(kControlLogChannel);
  set("loglevel", "error");
  StartLogging();
  // The exact comparison also shows that both set-up lines are INFO and still arrive although
  // "error" leaves a mask of 1.
  EXPECT_EQ(systemLog_->lines(), (std::vector<std::string>{"INFO ========== ---------- ==========",
                                                           "INFO log level changed to error"}));
  EXPECT_EQ(control.Find("========== ---------- ==========").size(), 1u);
  EXPECT_EQ(AppLog::mask(), 1u);
  EXPECT_EQ(Core::Logging::GetLevel(kControlLogChannel), 1);

  set("loglevel", "verbose");
  // The mask is a set of bits and the control level a number: "verbose" gives 31, the five low
  // bits, beside level 5, as "error" gave 1 beside 1.
  EXPECT_EQ(AppLog::mask(), 31u);
  EXPECT_EQ(Core::Logging::GetLevel(kControlLogChannel), 5);
  EXPECT_EQ(systemLog_->count("INFO log level changed to verbose"), 1u);

  set("loglevel", "shouting");
  // An unknown word falls back to mask 7 and level 3, yet the log line repeats the word as it was
  // set.
  EXPECT_EQ(AppLog::mask(), 7u);
  EXPECT_EQ(Core::Logging::GetLevel(kControlLogChannel), 3);
  EXPECT_EQ(systemLog_->count("INFO log level changed to shouting"), 1u);
}

TEST_F(LoggerSetupTest, LinesThatTestTheMaskAreDroppedUntilALevelIsApplied) {
  // The set-up's own lines go out with the mask still 0; an absent
  // "loglevel" is applied as "info" at once, so test the mask before.
  AppLog::log(kAppLogError, "before");
  StartLogging();
  AppLog::log(kAppLogInfo, "after");
  AppLog::log(kAppLogDebug, "too detailed");
  const std::vector<std::string> lines = systemLog_->lines();
  // "before" met mask 0 and "too detailed" is beyond the fallback level, so both are missing. The
  // absent setting is printed as "(null)".
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO ========== ---------- ==========",
                                             "INFO log level changed to (null)", "INFO after"}));
}

TEST_F(LoggerSetupTest, TheFileSinkLiesInTheUsersLogFolderWithLimitsInThousands) {
  set("logrotate_size_kb", 1);
  set("logrotate_time_h", 0.5);
  set("logrotate_backups", 4);
  StartLogging();
  ASSERT_TRUE(setup_.file);
  // The user's folder, under the system root.
  EXPECT_EQ(setup_.logDirectory.rfind(root_.string(), 0), 0u) << setup_.logDirectory;
  EXPECT_TRUE(setup_.logDirectory.ends_with("/alice/Library/Logs/Tarvelon")) << setup_.logDirectory;
  // Read through a second stream while the sink is still in use, so the first lines must have
  // reached the file by now.
  const std::string live = Read(setup_.file->livePath());
  EXPECT_NE(live.find("INFO  ========== ---------- =========="), std::string::npos);
  // 1 kB is 1000 bytes: a file never passes 1000 bytes once it holds a line.
  for (int i = 0; i < 40; ++i) AppLog::write(kAppLogInfo, "%s", std::string(60, 'x').c_str());
  EXPECT_LE(std::filesystem::file_size(setup_.file->livePath()), 1000u);
  ASSERT_TRUE(std::filesystem::exists(setup_.file->rolledPath(1)));
  EXPECT_LE(std::filesystem::file_size(setup_.file->rolledPath(1)), 1000u);
  // Forty lines of at least 60 characters make over 2400 bytes, so the file has to roll. More than
  // 900 bytes in the rolled one shows that it was filled nearly to the limit first.
  EXPECT_GT(std::filesystem::file_size(setup_.file->rolledPath(1)), 900u);
  EXPECT_FALSE(std::filesystem::exists(setup_.file->rolledPath(4)));
}

TEST_F(LoggerSetupTest, TheMarkerPathLiesUnderTheSystemRoot) {
  EXPECT_EQ(DaemonLoginMarkerPath(), (root_ / "Library/Application Support/Tarvelon/LoginState.json").string());
  EXPECT_EQ(ReadDaemonLoginMarker(), std::nullopt);
  std::filesystem::create_directories(root_ / "Library/Application Support/Tarvelon");
  // The unnamed stream is destroyed at the end of this statement, which closes the file before the
  // next line reads it.
  std::ofstream(DaemonLoginMarkerPath()) << R"({"logged_in":true})" << "\n";
  EXPECT_TRUE(WasDaemonLoggedIn(ReadDaemonLoginMarker()));
}

}  // namespace
}  // namespace nexalis::gui
