/*
 * Checks the lookup order, the caches and the menu titles of Localizer against small tables
 * written to a temporary folder. The fixture writes English and German tables, and install() puts
 * a fresh ScopedLocalizer in place with empty caches, so a test that changes a table file installs
 * again to see the change or waits for the development tables to be dropped. Time comes from a
 * manual queue. The last test reads the real resource folder instead.
 */
#include "gui/base/Localizer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gui/rx/MainQueue.h"
#include "gui/testing/ManualMainQueue.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LocalizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nxstrings.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set after mkdtemp, which replaces the X's in the buffer with the unique name.
    resources_ = pattern;
    write("en", "Localizable", R"({"greeting": "Hello", "only-en": "English only", "button-ok": "OK"})");
    write("de", "Localizable", R"({"greeting": "Hallo", "button-ok": "OK!"})");
    // Only English gets a MainMenu table, so menu lookups in German have to fall back.
    write("en", "MainMenu",
          R"({"MainMenu_File": "File", "MainMenu_File_Quit": "Quit", "MainMenu_Tarvelon": "Tarvelon app"})");
  }
  void TearDown() override {
    // The installation goes before the files it reads from.
    installed_.reset();
    std::error_code ignored;
    fs::remove_all(resources_, ignored);
  }

  void write(const std::string& language, const std::string& table, const std::string& text) {
    fs::create_directories(resources_ / language);
    std::ofstream(resources_ / language / (table + ".json"), std::ios::trunc) << text;
  }

  void install(std::vector<std::string> languages) {
    // The old installation ends before the new one begins, so the two never nest and previous_
    // does not point to a state about to be freed.
    installed_.reset();
    LocalizerSettings settings;
    settings.resources = resources_;
    settings.preferredLanguages = std::move(languages);
    settings.applicationName = "Tarvelon";
    installed_.emplace(std::move(settings));
  }

  fs::path resources_;
  std::optional<ScopedLocalizer> installed_;
};

// Each case installs anew, because the user's folder is chosen once per installation and then
// kept.
TEST_F(LocalizerTest, UserLanguageThenDevelopmentLanguageThenTheKey) {
  struct Case {
    std::vector<std::string> languages;
    std::string key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"de"}, "greeting", "Hallo"},
      {{"de"}, "only-en", "English only"},
      {{"de"}, "missing-everywhere", "missing-everywhere"},
      // The first preferred language that has a folder.
      {{"fr", "de", "en"}, "greeting", "Hallo"},
      // None has one: the development language.
      {{"fr"}, "greeting", "Hello"},
      {{}, "greeting", "Hello"},
      {{"en"}, "missing-everywhere", "missing-everywhere"},
  };
  for (const Case& test : cases) {
    install(test.languages);
    EXPECT_EQ(Localizer::localizedStringForKey(test.key), test.text) << test.key;
  }
}

TEST_F(LocalizerTest, TablesByName) {
  install({"de"});
  EXPECT_EQ(Localizer::localizedStringForKey("MainMenu_File", "MainMenu"), "File");
  // The key exists, but in MainMenu; without a table name only "Localizable" is searched.
  EXPECT_EQ(Localizer::localizedStringForKey("MainMenu_File"), "MainMenu_File");
  EXPECT_EQ(Localizer::localizedStringForKey("greeting", ""), "Hallo");
  EXPECT_EQ(Localizer::localizedStringForKey("greeting", "NoSuchTable"), "greeting");
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("greeting"), "Hello");
  // "File" is a text in that table, not a key, so it comes back as an unknown key that happens to
  // look the same.
  EXPECT_EQ(Localizer::nonlocalizedStringForKey("File", "MainMenu"), "File");
}

// A text equal to the marker cannot be told from a missing key, so the English text is used.
TEST_F(LocalizerTest, TheMissingKeyMarkerInAUserTableFallsBack) {
  write("de", "Localizable", R"({"greeting": "__NOT_FOUND__"})");
  install({"de"});
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hello");
}

TEST_F(LocalizerTest, ButtonTitles) {
  install({"de"});
  EXPECT_EQ(Localizer::okButtonTitle(), "OK!");
  // From here on neither language has the key, so the expected value is the key itself, with its
  // own mix of dots, dashes and underscores.
  EXPECT_EQ(Localizer::cancelButtonTitle(), "cancel.button");
  EXPECT_EQ(Localizer::yesButtonTitle(), "button-yes");
  EXPECT_EQ(Localizer::noButtonTitle(), "button_no");
  EXPECT_EQ(Localizer::dontShowAgainButtonTitle(), "button_dont-show");
}

// SetUp writes the tables but installs nothing, so the files are there and still not consulted.
TEST_F(LocalizerTest, NothingInstalledAnswersTheKey) {
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "greeting");
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("greeting"), "greeting");
}

// Loaded once, kept for 5 seconds from the loading however often it is used,
// then read again on the next need.
TEST_F(LocalizerTest, DevelopmentTablesAreDroppedFiveSecondsAfterLoading) {
  Testing::ManualMainQueue queue;
  // The queue must be in place before the first lookup: the timer is posted when the tables load,
  // and without a main queue none is posted.
  rx::ScopedMainQueue main(queue);
  install({"de"});
  EXPECT_FALSE(Localizer::hasNativeBundle());
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "English only");
  EXPECT_TRUE(Localizer::hasNativeBundle());
  // The change on disk shows whether a lookup is served from the cache or from the file.
  write("en", "Localizable", R"({"only-en": "Changed"})");
  queue.advance(4s);
  // This use at 4 s must not extend the lifetime: the tables are still there at 4999 ms and gone
  // at 5000 ms.
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "English only");
  queue.advance(999ms);
  EXPECT_TRUE(Localizer::hasNativeBundle());
  queue.advance(1ms);
  EXPECT_FALSE(Localizer::hasNativeBundle());
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Changed");
  // The lookup just before loaded the tables again and so started a new timer.
  EXPECT_EQ(queue.timersWaiting(), 1u);

  // Dropping it by hand also forgets the timer.
  Localizer::cleanNativBundle();
  EXPECT_EQ(queue.timersWaiting(), 0u);
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("only-en"), "Changed");
  EXPECT_EQ(queue.timersWaiting(), 1u);
  // The settings going away forget it as well.
  installed_.reset();
  EXPECT_EQ(queue.timersWaiting(), 0u);
}

TEST_F(LocalizerTest, MissingDevelopmentLanguageLogsAndAnswersTheKey) {
  auto& log = nexalis::Testing::LogCapture::Get(0);
  // Removed before install, so only the German tables are left.
  fs::remove_all(resources_ / "en");
  install({"de"});
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hallo");
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "only-en");
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "only-en");
  // Two errors for three lookups: "greeting" is found in German and never asks for the English
  // folder, while both lookups of "only-en" do, as the failure is not remembered.
  EXPECT_EQ(log.Find("Can't locate native localization(en)").size(), 2u);
}

TEST_F(LocalizerTest, BrokenTablesCountAsEmpty) {
  auto& log = nexalis::Testing::LogCapture::Get(0);
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"not json", "{\"greeting\": "},
      {"not an object", "[\"greeting\"]"},
      {"empty file", ""},
  };
  for (const auto& [name, text] : broken) {
    write("de", "Localizable", text);
    // A new installation for each text, since the one before keeps the table it has read.
    install({"de"});
    EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hello") << name;
  }
  // One bad value costs only its own key: "greeting" falls back to English while "only-en" is
  // still read from the German table.
  write("de", "Localizable", R"({"greeting": 5, "only-en": "Nur Englisch"})");
  install({"de"});
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hello");
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Nur Englisch");
  // One message for each of the three broken files; the table with the number is a valid object
  // and adds none.
  EXPECT_EQ(log.Find("not a JSON object of texts").size(), 3u);
  // Logged once although two lookups used the table, because it is read a single time.
  EXPECT_EQ(log.Find("the value of \"greeting\" is not a text").size(), 1u);
}

TEST_F(LocalizerTest, MenusTakeTheKeysOfTheirNames) {
  install({"de"});
  Menu menu;
  auto file = std::make_shared<Menu>(Menu{"File", {{"Quit", nullptr}, {"", nullptr}, {"Unknown", nullptr}}});
  auto application = std::make_shared<Menu>(Menu{"Apple", {}});
  // The title "ignored" gives way to "File", the submenu's own. The second item has no title
  // itself but takes "Apple" from its submenu. The third has neither and stays empty.
  menu.items = {{"ignored", file}, {"", application}, {"", nullptr}};
  Localizer::localizeMenu(menu, "MainMenu", "MainMenu");
  EXPECT_EQ(menu.items[0].title, "File");
  EXPECT_EQ(file->title, "File");
  EXPECT_EQ(file->items[0].title, "Quit");
  EXPECT_EQ(file->items[1].title, "");
  // No table has this key, so the item shows the whole key, not its old title.
  EXPECT_EQ(file->items[2].title, "MainMenu_File_Unknown");
  // "Apple" stands for the application's name.
  EXPECT_EQ(menu.items[1].title, "Tarvelon app");
  EXPECT_EQ(application->title, "Tarvelon app");
  EXPECT_EQ(menu.items[2].title, "");
}

// The shipped English tables read without complaint, and the texts that take
// values keep their placeholders.
TEST(ShippedTables, ReadCleanlyAndKeepTheirPlaceholders) {
  auto& log = nexalis::Testing::LogCapture::Get(0);
  LocalizerSettings settings;
  settings.resources = NX_GUI_BASE_RESOURCES;
  // English is the user's language here, so its tables are reached as user tables.
  settings.preferredLanguages = {"en"};
  ScopedLocalizer installed(std::move(settings));
  const std::vector<std::pair<std::string, std::string>> placeholders = {
      {"device/connections.counter", "{count}"}, {"user.status:multi-connected", "{nodes}"},
      {"invite/banner:sent", "{dev}"},           {"invite/banner:sent", "{email}"},
      {"invite/banner:deleted", "{email}"},      {"invite/banner:declined", "{email}"},
      {"invite/add-user.text", "{email}"},       {"no-driver-usb-remote", "{name}"},
  };
  for (const auto& [key, placeholder] : placeholders) {
    // A missing key fails here too: the lookup would answer the key, and none of these keys
    // contains its placeholder.
    EXPECT_NE(Localizer::localizedStringForKey(key).find(placeholder), std::string::npos) << key;
  }
  EXPECT_EQ(Localizer::okButtonTitle(), "OK");
  EXPECT_EQ(Localizer::localizedStringForKey("UserMenu_Disconnect", "MainMenu"), "Disconnect");
  // Checked last, once both tables have been read; errors about a table's content begin with these
  // words.
  EXPECT_TRUE(log.Find("localization table").empty());
}

}  // namespace
}  // namespace nexalis::gui
