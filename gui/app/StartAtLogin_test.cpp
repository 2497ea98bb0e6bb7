/*
 * Checks the start-at-login switch in three layers. StartAtLogin runs on in-memory defaults with a
 * login item that records what it was asked and can be told to fail. MapDefaults is tested for the
 * precedence and conversions the switch relies on. XdgLoginItem works on real files, and its tests
 * read back the desktop entry, its mode and its folder.
 */
#include "gui/app/StartAtLogin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "gui/app/AppLogTesting.h"
#include "tests/support/TestRoot.h"

namespace nexalis::gui {
namespace {

// Records the request even when it then reports failure, so tests can tell a refused change from
// one never asked for.
class RecordingLoginItem : public LoginItem {
 public:
  bool setEnabled(bool enabled) override {
    calls.push_back(enabled);
    return succeed;
  }
  std::vector<bool> calls;
  bool succeed = true;
};

std::vector<std::string> LoggedTexts() {
  std::vector<std::string> texts;
  for (const auto& line : Testing::AppLogCapture::Get().Lines()) texts.push_back(line.text);
  return texts;
}

TEST(StartAtLoginTest, ToggleTwiceReturnsToTheFirstValue) {
  Testing::AppLogCapture::Get().Clear();
  MapDefaults defaults;
  RecordingLoginItem item;
  StartAtLogin start(defaults, item);
  start.toggleStart();
  EXPECT_TRUE(defaults.boolForKey("autostart"));
  EXPECT_TRUE(start.isOn());
  start.toggleStart();
  EXPECT_FALSE(defaults.boolForKey("autostart"));
  // Switching off stores false instead of removing the value. That is what keeps
  // setInitialStartAtLogin() from turning it on again later.
  EXPECT_TRUE(defaults.hasValue("autostart"));
  EXPECT_EQ(item.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(LoggedTexts(),
            (std::vector<std::string>{"Enabling login item : succeeded", "Disabling login item : succeeded"}));
}

// Both directions fail here. With no value the toggle asks for on and nothing gets stored; with
// true stored it asks for off and true remains. The calls are therefore true, then false, although
// no toggle succeeded.
TEST(StartAtLoginTest, FailureKeepsTheStoredValue) {
  Testing::AppLogCapture::Get().Clear();
  MapDefaults defaults;
  RecordingLoginItem item;
  item.succeed = false;
  StartAtLogin start(defaults, item);
  start.toggleStart();
  EXPECT_FALSE(defaults.hasValue("autostart"));
  defaults.setBool("autostart", true);
  start.toggleStart();
  EXPECT_TRUE(defaults.boolForKey("autostart"));
  EXPECT_EQ(item.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(LoggedTexts(),
            (std::vector<std::string>{"Enabling login item : failed", "Disabling login item : failed"}));
}

// A value of false counts as a value, whether stored or registered, so only the first case reaches
// the login item.
TEST(StartAtLoginTest, InitialStartOnlyWithoutAnyValue) {
  struct Case {
    const char* name;
    std::optional<bool> stored;
    std::optional<bool> registered;
    std::vector<bool> expectedCalls;
    bool expectedValue;
  };
  const Case cases[] = {
      {"no value", std::nullopt, std::nullopt, {true}, true},
      {"registered false", std::nullopt, false, {}, false},
      {"registered true", std::nullopt, true, {}, true},
      {"stored false", false, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapDefaults defaults;
    // Tests whether the case has a value at all, not whether it is true: a registered false must
    // be registered too.
    if (c.registered) {
      Json::Value values(Json::objectValue);
      values["autostart"] = *c.registered;
      defaults.registerDefaults(values);
    }
    if (c.stored) defaults.setBool("autostart", *c.stored);
    RecordingLoginItem item;
    StartAtLogin start(defaults, item);
    start.setInitialStartAtLogin();
    EXPECT_EQ(item.calls, c.expectedCalls);
    EXPECT_EQ(defaults.boolForKey("autostart"), c.expectedValue);
  }
}

TEST(DefaultsTest, StoredOverRegisteredAndConversions) {
  MapDefaults defaults;
  Json::Value values(Json::objectValue);
  values["loglevel"] = "info";
  values["logrotate_size_kb"] = 1024;
  values["flag"] = "YES";
  values["ratio"] = 1.5;
  defaults.registerDefaults(values);
  // Must also leave the values registered just before in place, as the lines below read them.
  defaults.registerDefaults(Json::Value("not an object"));  // ignored
  EXPECT_EQ(defaults.stringForKey("loglevel"), "info");
  EXPECT_EQ(defaults.integerForKey("logrotate_size_kb"), 1024);
  EXPECT_TRUE(defaults.boolForKey("flag"));
  EXPECT_EQ(defaults.doubleForKey("ratio"), 1.5);
  EXPECT_EQ(defaults.integerForKey("loglevel"), 0);  // not a number
  // Numbers are not turned into text: a string read of 1024 gives an empty string, just as an
  // integer read of "info" gives 0.
  EXPECT_EQ(defaults.stringForKey("logrotate_size_kb"), "");
  defaults.setString("loglevel", "debug");
  EXPECT_EQ(defaults.stringForKey("loglevel"), "debug");
  defaults.removeObject("loglevel");
  // Removing the stored value uncovers the registered one again, so the key does not become
  // missing.
  EXPECT_EQ(defaults.stringForKey("loglevel"), "info");
  EXPECT_FALSE(defaults.hasValue("missing"));
  EXPECT_FALSE(defaults.boolForKey("missing"));
}

class XdgLoginItemTest : public Settings::Testing::TestRoot {
 protected:
  // HOME must be set, since a path cannot be made from a null pointer.
  std::filesystem::path home() const { return std::filesystem::path(std::getenv("HOME")); }
  // A file that cannot be opened reads as empty text, which then fails the comparison in the test.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(XdgLoginItemTest, WritesAndRemovesTheEntryUnderHome) {
  nexalis::Testing::ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
  XdgLoginItem item("/opt/tarvelon/bin/Tarvelon");
  const std::filesystem::path file = home() / ".config/autostart/tarvelon.desktop";
  EXPECT_EQ(item.filePath(), file);
  ASSERT_TRUE(item.setEnabled(true));
  EXPECT_EQ(Read(file),
            "[Desktop Entry]\nType=Application\nName=Tarvelon\nExec=\"/opt/tarvelon/bin/Tarvelon\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_TRUE(item.setEnabled(true));  // rewriting is fine
  // Only the entry is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  EXPECT_TRUE(item.setEnabled(false));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The wanted state already holds, so a missing entry counts as success.
  EXPECT_TRUE(item.setEnabled(false));  // already gone
}

TEST_F(XdgLoginItemTest, ConfigHomeWins) {
  const std::filesystem::path config = home() / "cfg";
  nexalis::Testing::ScopedEnv env("XDG_CONFIG_HOME", config.c_str());
  EXPECT_EQ(XdgLoginItem::defaultFolder(), config / "autostart");
  // Set on top of the absolute value. A relative one is passed over in favour of .config under
  // HOME, not resolved against the current folder. The two objects are destroyed in reverse order,
  // the inner one first.
  nexalis::Testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(XdgLoginItem::defaultFolder(), home() / ".config/autostart");
}

// Each failure must come back as false without an exception. A regular file in the way blocks the
// folder for every user, root included, which permissions would not do.
TEST_F(XdgLoginItemTest, Failures) {
  // The folder cannot be made: a file stands where it should be.
  std::ofstream(home() / "blocker") << "x";
  XdgLoginItem blocked("/usr/bin/Tarvelon", home() / "blocker" / "autostart");
  EXPECT_FALSE(blocked.setEnabled(true));
  // A relative program or one with a line break is refused.
  XdgLoginItem relative("Tarvelon", home() / "a");
  EXPECT_FALSE(relative.setEnabled(true));
  XdgLoginItem broken("/usr/bin/Tar\nvelon", home() / "a");
  EXPECT_FALSE(broken.setEnabled(true));
  // The refusals come before anything is written, so no entry is left behind.
  EXPECT_FALSE(std::filesystem::exists(home() / "a" / "tarvelon.desktop"));
  // No folder known at all.
  XdgLoginItem nowhere("/usr/bin/Tarvelon", std::filesystem::path());
  EXPECT_FALSE(nowhere.setEnabled(true));
  // Unlike an entry that is already gone, an unknown folder makes switching off fail as well.
  EXPECT_FALSE(nowhere.setEnabled(false));
}

// A space needs only the surrounding quotes. A dollar sign goes through two stages: it first gets
// one backslash, which is then doubled, so two backslashes stand before it in the file.
TEST(XdgLoginItemEntryTest, ExecIsQuoted) {
  EXPECT_NE(XdgLoginItem::desktopEntry("/opt/my apps/Tarvelon").find("Exec=\"/opt/my apps/Tarvelon\"\n"),
            std::string::npos);
  // '$' and '"' take a backslash inside the quotes, and every backslash of
  // the value is doubled.
  EXPECT_NE(XdgLoginItem::desktopEntry("/opt/a$b\"c").find("Exec=\"/opt/a\\\\$b\\\\\"c\"\n"), std::string::npos);
}

}  // namespace
}  // namespace nexalis::gui
