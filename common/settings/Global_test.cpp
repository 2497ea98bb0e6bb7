/*
 * Checks the settings getters and Set against real store files in a temporary system root that the
 * base fixture makes afresh for each test. A test puts values in place either by writing the
 * any-user store's JSON directly or through Global::Set, then reads them back, so the reading of
 * the store, the fallback to defaults and the conversions run together. Writing the file in the
 * middle of a process works because each read synchronises first. Keys such as daemon_log_level
 * have a value even without a store, from the embedded property list.
 */
#include "common/settings/Global.h"

#include "platform/prefs/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <fstream>

namespace {

using nexalis::Settings::Global;
using nxplatform::Preferences;
using ::testing::HasSubstr;

class GlobalTest : public nexalis::Settings::Testing::TestRoot {
 protected:
  std::string StoreFile(bool anyUser = true) const {
    return Preferences::StorePath(Global::GetDomain(),
                                  anyUser ? Preferences::Scope::kAnyUser : Preferences::Scope::kCurrentUser);
  }

  // Writes the any-user store as another program or an administrator would.
  void WriteStore(const std::string& json, mode_t mode = 0600) {
    // A fresh root has no folder for the store, and ofstream makes none: without this the write
    // would fail silently and the test would read defaults.
    std::filesystem::create_directories(std::filesystem::path(StoreFile()).parent_path());
    chmod(std::filesystem::path(StoreFile()).parent_path().c_str(), 0700);  // whatever the umask
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes or a getter reads it.
    std::ofstream(StoreFile()) << json;
    // Set explicitly because a new file gets 0666 less the umask, while the tests depend on the
    // exact mode.
    chmod(StoreFile().c_str(), mode);
  }
};

TEST_F(GlobalTest, DomainAndDefaultsComeFromTheEmbeddedPropertyList) {
  EXPECT_EQ(Global::GetDomain(), "us.velmaric.tarvelon");
  EXPECT_EQ(Global::GetInt("daemon_log_level", 0, true), 3);
  // The property list's 0 wins over the caller's 7: the caller's default counts only when neither
  // the store nor the list has the key.
  EXPECT_EQ(Global::GetInt("nuvolink_log_trace_urb", 7, true), 0);
  EXPECT_TRUE(Global::Exists("daemon_log_level", true));
  EXPECT_TRUE(Global::Exists("driver_log_level", false));
  EXPECT_FALSE(Global::Exists("server_host", true));

  Global::Set("daemon_log_level", "5", true);
  EXPECT_EQ(Global::GetInt("daemon_log_level", 0, true), 5);
  EXPECT_EQ(Global::Get("daemon_log_level", "", true), "5");
  // The current user's scope still gives the default.
  EXPECT_EQ(Global::GetInt("daemon_log_level", 0, false), 3);
}

// A text without a leading integer ("letters", "empty") is no number: it
// gives the caller's default (it gave 0, which turned a log level off).
TEST_F(GlobalTest, GetIntConversions) {
  WriteStore(R"({"int": 42, "negative": -7, "real": 7.9, "negative_real": -7.9, "big": 1e12,
                 "big_negative": -5000000000, "huge": 18446744073709551615, "true": true, "false": false,
                 "port": "11250", "letters": "abc", "signed": "  -42x", "plus": "+8", "empty": "",
                 "long": "99999999999"})");
  // Fractions are cut toward zero, so -7.9 gives -7 and not -8. Numbers outside int stop at its
  // limits, including 18446744073709551615, which fits only an unsigned 64-bit integer. Text is
  // read up to the first character that is not a digit, after blanks and a sign: "  -42x" gives
  // -42.
  struct Case {
    const char* key;
    int expected;
  } cases[] = {
      {"int", 42},       {"negative", -7},         {"real", 7},        {"negative_real", -7},
      {"big", INT_MAX},  {"big_negative", INT_MIN}, {"huge", INT_MAX},  {"true", 1},
      {"false", 0},      {"port", 11250},           {"letters", -1},    {"signed", -42},
      {"plus", 8},       {"empty", -1},             {"long", INT_MAX},  {"absent", -1},
  };
  // The default is -1 so that a fallback can be told from a text converted to 0.
  for (const auto& c : cases) EXPECT_EQ(Global::GetInt(c.key, -1, true), c.expected) << c.key;
}

// For a setting that must be a whole number: nothing is read from part of
// a text, nothing is clamped.
TEST_F(GlobalTest, WholeNumbersOnlyAsAWhole) {
  WriteStore(R"({"int": 42, "real": 7.9, "whole_real": 1500.0, "big": 1e12, "huge": 18446744073709551615,
                 "true": true, "port": "11250", "blanks": " -42 ", "plus": "+8", "two_signs": "+-8",
                 "exponent": "1e3", "trailing": "42x", "letters": "abc", "empty": "", "long": "99999999999",
                 "too_long": "99999999999999999999", "too_big": 1e30})");
  // 1500.0 counts as whole because its fraction is zero. 18446744073709551615 is whole but above
  // the signed 64-bit maximum, 9223372036854775807, so it is refused, not clamped. The text
  // "99999999999" passes here although GetInt would clamp it.
  struct Case {
    const char* key;
    bool whole;
    int64_t expected;
  } cases[] = {
      {"int", true, 42},          {"whole_real", true, 1500}, {"big", true, 1000000000000},
      {"port", true, 11250},      {"blanks", true, -42},      {"plus", true, 8},
      {"long", true, 99999999999}, {"real", false, 0},        {"huge", false, 0},
      {"true", false, 0},         {"two_signs", false, 0},    {"exponent", false, 0},
      {"trailing", false, 0},     {"letters", false, 0},      {"empty", false, 0},
      {"too_long", false, 0},     {"too_big", false, 0},      {"absent", false, 0},
  };
  for (const auto& c : cases) {
    // Reset in each round as a marker: after a refused value it must still be -1.
    int64_t number = -1;
    EXPECT_EQ(Global::ToWholeNumber(Global::Get(c.key, true), number), c.whole) << c.key;
    EXPECT_EQ(number, c.whole ? c.expected : -1) << c.key;
  }
}

// Mended: "loud" as a log level read as 0 and turned the log off, silently.
// A value of the wrong type gives the default, with a line saying so.
TEST_F(GlobalTest, ValueOfTheWrongTypeFallsBackWithALogLine) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get();
  WriteStore(R"({"daemon_log_level": "loud", "gui_host": 5, "moduless": ""})");
  EXPECT_EQ(Global::GetInt("daemon_log_level", 3, true), 3);
  // The result 0 could also come from reading the empty text as zero; the log line checked below
  // shows that the default was used.
  EXPECT_EQ(Global::GetInt("moduless", 0, true), 0);
  EXPECT_EQ(Global::Get("gui_host", "127.0.0.1", true), "127.0.0.1");
  EXPECT_TRUE(log.Contains("Setting \"daemon_log_level\" holds \"loud\", not a number: the default 3 is used"));
  EXPECT_TRUE(log.Contains("Setting \"moduless\" holds \"\", not a number: the default 0 is used"));
  EXPECT_TRUE(log.Contains("Setting \"gui_host\" holds 5, not a text: the default \"127.0.0.1\" is used"));
}

TEST_F(GlobalTest, StringGettersDoNotConvertOtherTypes) {
  WriteStore(R"({"number": 12063, "flag": true, "host": "master.test"})");
  // The explicit std::string picks one overload, the plain literal in the next line the C string
  // one, so both are covered.
  EXPECT_EQ(Global::Get("number", std::string("dflt"), true), "dflt");
  EXPECT_EQ(Global::Get("flag", "dflt", true), "dflt");
  EXPECT_EQ(Global::Get("host", "dflt", true), "master.test");
  EXPECT_EQ(Global::Get("absent", nullptr, true), "");
  EXPECT_EQ(Global::Get("daemon_log_level", "dflt", true), "dflt");  // a numeric default
  // The getter without a default returns the stored number with its type kept.
  EXPECT_EQ(Global::Get("number", true), Json::Value(12063));
  EXPECT_TRUE(Global::Get("absent", true).isNull());
}

TEST_F(GlobalTest, ScopesAreSeparate) {
  Global::Set("connect_link", "rdp", true);
  Global::Set("connect_link", "udp", false);
  EXPECT_EQ(Global::Get("connect_link", "", true), "rdp");
  EXPECT_EQ(Global::Get("connect_link", "", false), "udp");
  EXPECT_TRUE(std::filesystem::exists(StoreFile(true)));
  // rfind from position 0 can match only at the start, so this is a prefix test. The root appears
  // twice in the path, since home_ already lies under root_ and the system root is put before it
  // again.
  EXPECT_EQ(StoreFile(false).rfind(root_.string() + home_.string(), 0), 0u) << StoreFile(false);
}

TEST_F(GlobalTest, ValuesWrittenByAnotherProcessAreSeenAtTheNextRead) {
  // Read before the child writes, so this process has already looked the key up without finding it
  // and must notice the change.
  EXPECT_EQ(Global::Get("server_host", "none", true), "none");
  // The child works on its own copy of the memory, so its writes can reach this process only
  // through the store.
  ASSERT_TRUE(InChildProcess([] {
    Global::Set("server_host", "master.test", true);
    Global::Set("gui_port", "11300", true);
    return true;
  }));
  EXPECT_EQ(Global::Get("server_host", "none", true), "master.test");
  EXPECT_EQ(Global::GetInt("gui_port", 0, true), 11300);
  // And the other way round: the parent's write reaches a later child.
  Global::Set("rdp_port", "11251", true);
  EXPECT_TRUE(InChildProcess([] { return Global::GetInt("rdp_port", 0, true) == 11251; }));
}

TEST_F(GlobalTest, StoreFileIsPrivate) {
  Global::Set("proxy_auth", R"({"enabled":true,"user":"u","passwd":"secret"})", true);
  struct stat file, dir;
  // A failed stat would leave the structure unset, so the test stops here instead of comparing its
  // mode.
  ASSERT_EQ(stat(StoreFile().c_str(), &file), 0);
  ASSERT_EQ(stat(std::filesystem::path(StoreFile()).parent_path().c_str(), &dir), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(GlobalTest, WorldWritableStoreIsRefused) {
  WriteStore(R"({"server_host": "planted.test", "daemon_log_level": 5})", 0666);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Global::Get("server_host", "none", true), "none");
  // The file's 5 is ignored along with the rest of the store, and the property list's 3 is given.
  EXPECT_EQ(Global::GetInt("daemon_log_level", 0, true), 3);
  // The refusal covers writing too. The property list has no server_host, so the Exists check at
  // the end can be true only through the value this call leaves pending.
  Global::Set("server_host", "mine.test", true);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("refusing"));
  EXPECT_THAT(log, HasSubstr("config: Config::Set(): CFPreferencesSynchronize() failed\n"));
  // The value stays pending in the process's cache.
  EXPECT_TRUE(Global::Exists("server_host", true));
}

TEST_F(GlobalTest, ObserversAreAcceptedAndNeverCalled) {
  bool called = false;
  EXPECT_TRUE(Global::AddObserver("server_host", [&called](const char*) { called = true; }));
  Global::Set("server_host", "changed.test", true);
  // Shows that the value did change, so the flag staying false is not due to a write that had no
  // effect.
  EXPECT_EQ(Global::Get("server_host", "", true), "changed.test");
  EXPECT_FALSE(called);
}

}  // namespace
