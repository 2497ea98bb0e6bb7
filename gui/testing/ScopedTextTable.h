// One English text table ("en/Localizable.json", a JSON object of key to
// text) in a resource folder of the test's own, installed as the
// localisation for the object's lifetime; the folder goes with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "gui/base/Localizer.h"

namespace nexalis::gui::Testing {

class ScopedTextTable {
 public:
  explicit ScopedTextTable(const std::string& json) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nx_gui_texts.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;  // no table: lookups give the keys
    root_ = pattern;
    std::filesystem::create_directories(root_ / "en");
    std::ofstream(root_ / "en" / "Localizable.json") << json;
    LocalizerSettings settings;
    settings.resources = root_;
    settings.preferredLanguages = {"en"};
    localizer_.emplace(std::move(settings));
  }
  ~ScopedTextTable() {
    localizer_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  ScopedTextTable(const ScopedTextTable&) = delete;
  ScopedTextTable& operator=(const ScopedTextTable&) = delete;

 private:
  std::filesystem::path root_;
  std::optional<ScopedLocalizer> localizer_;
};

}  // namespace nexalis::gui::Testing
