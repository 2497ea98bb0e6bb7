/*
 * Runs the signals over MapDefaults, reporting each change by hand, and FileDefaults over real
 * files in a temporary directory. The file test writes the settings file directly to play another
 * process, then checks what reload() answers and what the getters read. Broken, non-object and too
 * deeply nested files must all read as no stored values.
 */
#include "gui/app/DefaultsSignals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nexalis::gui {
namespace {

TEST(DefaultsSignalsTest, DeliversTheValueAtOnceThenEachChange) {
  MapDefaults defaults;
  defaults.registerDefaults([] {
    Json::Value registered;
    registered["loglevel"] = "info";
    return registered;
  }());
  std::vector<Json::Value> seen;
  bool completed = false;
  {
    DefaultsSignals signals(defaults);
    rx::Disposable subscription = signals.signalForKey("loglevel").subscribe(
        [&](const Json::Value& value) { seen.push_back(value); }, {}, [&] { completed = true; });
    EXPECT_EQ(seen, std::vector<Json::Value>{Json::Value("info")});

    signals.changed();  // nothing changed: nothing sent
    // Another key's change sends nothing, as the observer compares only the value of its own key.
    defaults.setObject("other", 1);
    signals.changed();
    EXPECT_EQ(seen.size(), 1u);

    defaults.setObject("loglevel", "debug");
    signals.changed();
    // Removing the stored value uncovers the registered "info". That differs from "debug", the
    // value last sent, so it is delivered again.
    defaults.removeObject("loglevel");
    signals.changed();
    EXPECT_EQ(seen, (std::vector<Json::Value>{Json::Value("info"), Json::Value("debug"), Json::Value("info")}));

    subscription.dispose();
    defaults.setObject("loglevel", "error");
    signals.changed();
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(completed);

    // The returned Disposable is dropped at once, yet completion is expected at the end of the
    // scope, so dropping one must not end the subscription.
    signals.signalForKey("loglevel").subscribe([&](const Json::Value&) {}, {}, [&] { completed = true; });
  }
  EXPECT_TRUE(completed);  // the signals ended with their owner
}

TEST(DefaultsSignalsTest, FileDefaultsReadWriteAndReload) {
  std::string pattern = (std::filesystem::temp_directory_path() / "nxdefaults.XXXXXX").string();
  // Replaces the X's in place, so pattern names the new directory from here on.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  // The "sub" directory does not exist yet; the first save has to create it.
  const std::string path = pattern + "/sub/defaults.json";
  {
    FileDefaults defaults(path);
    EXPECT_FALSE(defaults.hasValue("loglevel"));
    defaults.setObject("loglevel", "debug");
    // A second object reads the file in its constructor, which shows that the value reached the
    // disk.
    FileDefaults other(path);
    EXPECT_EQ(other.stringForKey("loglevel"), "debug");

    // A change made by another process is seen on reload.
    std::ofstream(path) << R"({"loglevel": "verbose", "logrotate_backups": 3})";
    EXPECT_TRUE(defaults.reload());
    // The first reload already took the new values, so nothing differs now.
    EXPECT_FALSE(defaults.reload());
    EXPECT_EQ(defaults.stringForKey("loglevel"), "verbose");
    EXPECT_EQ(defaults.integerForKey("logrotate_backups"), 3);

    // Malformed: no stored values, the registered ones still answer.
    std::ofstream(path) << "{oops";
    defaults.registerDefaults(Json::Value(Json::objectValue));
    Json::Value registered;
    registered["loglevel"] = "info";
    defaults.registerDefaults(registered);
    // The answer concerns stored values only: both were lost with the malformed text, which counts
    // as a change.
    EXPECT_TRUE(defaults.reload());
    EXPECT_EQ(defaults.stringForKey("loglevel"), "info");
  }
  EXPECT_EQ(LoadDefaultsResource(pattern + "/missing.json"), std::nullopt);
  std::ofstream(pattern + "/array.json") << "[1]";
  EXPECT_EQ(LoadDefaultsResource(pattern + "/array.json"), std::nullopt);
  // Nested deeper than the JSON reader's stack limit, which throws.
  const std::string deep = R"({"autostart": )" + std::string(1001, '[');
  std::ofstream(pattern + "/deep.json") << deep;
  EXPECT_EQ(LoadDefaultsResource(pattern + "/deep.json"), std::nullopt);
  {
    std::ofstream(path) << deep;
    FileDefaults defaults(path);
    EXPECT_FALSE(defaults.hasValue("autostart"));
    std::ofstream(path) << R"({"autostart": true})";
    EXPECT_TRUE(defaults.reload());
    std::ofstream(path) << deep;
    // An unreadable file does not leave the old values standing; "autostart" is dropped, and that
    // is a change.
    EXPECT_TRUE(defaults.reload());
    EXPECT_FALSE(defaults.hasValue("autostart"));
  }
  std::ofstream(pattern + "/ok.json") << R"({"autostart": true})";
  ASSERT_TRUE(LoadDefaultsResource(pattern + "/ok.json"));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
}  // namespace nexalis::gui
