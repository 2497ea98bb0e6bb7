// Localised texts of the application, looked up by key.
//
// Each language has a folder of tables under the resource folder:
//   <resources>/<language>/<table>.json   a JSON object of key -> text
// The default table is "Localizable". A key the user's language lacks is
// looked up in the development language's tables; a key both lack shows as
// the key itself. The user's tables stay loaded; the development language's
// are dropped 5 seconds after they were loaded (through the main queue) and
// read again on the next need.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/base/Menu.h"

namespace nexalis::gui {

struct LocalizerSettings {
  std::filesystem::path resources;
  // The user's languages, most preferred first; the first one with a folder
  // is used, the development language when none has one.
  std::vector<std::string> preferredLanguages;
  std::string developmentLanguage = "en";
  // Replaces the menu title "Apple" (the application's name).
  std::string applicationName;
  // How long the development language's tables stay loaded.
  std::chrono::milliseconds nativeCacheLifetime{5000};
};

// Class operations only, over the installed settings (ScopedLocalizer).
// Runs on the main thread.
class Localizer {
 public:
  Localizer() = delete;

  // The value of a key the user's language lacks.
  static constexpr const char* kNotFound = "__NOT_FOUND__";
  static constexpr const char* kDefaultTable = "Localizable";

  static std::string localizedStringForKey(const std::string& key);
  // An empty table name is the default table.
  static std::string localizedStringForKey(const std::string& key, const std::string& table);
  // The development language's text, or the key itself.
  static std::string nonLocalizedStringForKey(const std::string& key);
  static std::string nonlocalizedStringForKey(const std::string& key, const std::string& table);

  static std::string okButtonTitle();
  static std::string cancelButtonTitle();
  static std::string yesButtonTitle();
  static std::string noButtonTitle();
  static std::string dontShowAgainButtonTitle();

  // Titles become the texts of the keys "<name>_<title>"; a nested menu's
  // items join the names of all levels with "_".
  static void localizeMenu(Menu& menu, const std::string& name, const std::string& table);
  static void localizeMenuItem(MenuItem& item, const std::string& name, const std::string& table);

  // Drops the cached development-language tables.
  static void cleanNativBundle();
  // Whether the development-language tables are loaded now.
  static bool hasNativeBundle();
};

struct LocalizerInstallation;

// Installs settings for its lifetime (and starts with empty caches), then
// puts back the ones before it.
class ScopedLocalizer {
 public:
  explicit ScopedLocalizer(LocalizerSettings settings);
  ~ScopedLocalizer();
  ScopedLocalizer(const ScopedLocalizer&) = delete;
  ScopedLocalizer& operator=(const ScopedLocalizer&) = delete;

 private:
  LocalizerInstallation* previous_;
};

}  // namespace nexalis::gui
