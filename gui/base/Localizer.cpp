/*
 * Looks up texts in JSON tables, first in the user's language, then in the development language,
 * and falls back to the key. ScopedLocalizer installs a LocalizerInstallation, which holds the
 * settings and both sets of tables; the static functions of Localizer work on whichever is
 * installed. Folders are chosen and tables read on the first lookup that needs them. One mutex
 * guards the installed pointer and the caches behind it, and since it is not recursive, public
 * functions release it before they call each other.
 */
#include "gui/base/Localizer.h"

#include <json/value.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/core/Logging.h"
#include "common/jsontext/TextReader.h"
#include "gui/rx/MainQueue.h"

namespace nexalis::gui {

namespace {

constexpr int kLogChannel = 0;
constexpr uint64_t kMaxTableBytes = 4 << 20;  // bytes; a strings table is far smaller
constexpr const char* kTableSuffix = ".json";
constexpr const char* kMenuApplicationTitle = "Apple";

using Table = std::map<std::string, std::string>;

// One language's folder: its tables, each read on first need.
class LanguageTables {
 public:
  explicit LanguageTables(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The table's text for the key, or none.
  std::optional<std::string> find(const std::string& table, const std::string& key) {
    // The reference stays good while other tables are added, because std::map does not move its
    // elements.
    const Table& texts = load(table);
    auto found = texts.find(key);
    if (found == texts.end()) return std::nullopt;
    return found->second;
  }

 private:
  const Table& load(const std::string& name) {
    auto cached = tables_.find(name);
    if (cached != tables_.end()) return cached->second;
    // The result is kept even when it is empty, so a missing or broken file is not read, or
    // complained about, again during the life of this object.
    return tables_.emplace(name, Read(folder_ / (name + kTableSuffix))).first->second;
  }

  // A missing table is empty; a broken one is empty too and says why once.
  static Table Read(const std::filesystem::path& file) {
    NX_LOGGER(kLogChannel);
    Table texts;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return texts;
    const auto size = std::filesystem::file_size(file, error);
    // A file of exactly 4 << 20 = 4194304 bytes is still read; one byte more is refused.
    if (error || size > kMaxTableBytes) {
      logger.Error("localization table %s: unreadable or larger than %llu bytes", file.c_str(),
                   static_cast<unsigned long long>(kMaxTableBytes));
      return texts;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    Json::Value root;
    std::string reason;
    // An array such as ["greeting"] parses but is no object, so reason stays empty and the log
    // line supplies its own.
    if (!in || !JSON::ParseText(content.str(), root, {}, &reason) || !root.isObject()) {
      logger.Error("localization table %s: not a JSON object of texts (%s)", file.c_str(),
                   reason.empty() ? "not an object" : reason.c_str());
      return texts;
    }
    for (const std::string& key : root.getMemberNames()) {
      const Json::Value& text = root[key];
      if (!text.isString()) {
        logger.Error("localization table %s: the value of \"%s\" is not a text", file.c_str(), key.c_str());
        // Only this entry is lost; the other texts of the table stay usable.
        continue;
      }
      texts.emplace(key, text.asString());
    }
    return texts;
  }

  std::filesystem::path folder_;
  std::map<std::string, Table> tables_;
};

bool IsFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

// The installed settings and their caches.
struct LocalizerInstallation {
  LocalizerSettings settings;
  std::optional<LanguageTables> user;
  std::optional<LanguageTables> native;
  // Holds the pending timer that drops native. As the last member it is destroyed first, before
  // the tables the timer would reset.
  rx::ScopedDisposable nativeDrop;
};

namespace {

std::mutex installedMutex;
LocalizerInstallation* installed = nullptr;

// The functions below run with installedMutex held, so the cache timer (on
// the main queue) and lookups never meet.

// The user's tables: those of the first preferred language that has a folder,
// else the development language's. Kept while the settings are installed.
LanguageTables& User(LocalizerInstallation& state) {
  if (!state.user) {
    std::filesystem::path folder = state.settings.resources / state.settings.developmentLanguage;
    for (const std::string& language : state.settings.preferredLanguages) {
      // An empty name must be skipped: resources / "" is the resource folder itself and would pass
      // as a language. The first folder found settles the choice, so a key it lacks is not looked
      // up in the next preferred language.
      if (!language.empty() && IsFolder(state.settings.resources / language)) {
        folder = state.settings.resources / language;
        break;
      }
    }
    state.user.emplace(folder);
  }
  return *state.user;
}

// The development language's tables, cached for the settings' cache
// lifetime counted from the loading (not from the last use); none when the
// folder is missing.
LanguageTables* Native(LocalizerInstallation& state) {
  if (state.native) return &*state.native;
  const std::filesystem::path folder = state.settings.resources / state.settings.developmentLanguage;
  if (!IsFolder(folder)) {
    NX_LOGGER(kLogChannel);
    // Nothing is cached on this path, so the folder is looked for, and the error logged, on each
    // lookup that gets here.
    logger.Error("Can't locate native localization(%s)", state.settings.developmentLanguage.c_str());
    return nullptr;
  }
  state.native.emplace(folder);
  // Without a main queue (a tool, a test of something else) nothing drops
  // it: it stays loaded.
  if (rx::HasMain()) {
    LocalizerInstallation* owner = &state;
    // The callback locks installedMutex, which the caller of Native holds now, so it must run
    // later and not inside postAfter.
    state.nativeDrop.reset(rx::Main().postAfter(state.settings.nativeCacheLifetime, [owner] {
      std::lock_guard<std::mutex> lock(installedMutex);
      // The pointer is compared before it is used, so the callback touches nothing when another
      // installation, or none, is current.
      if (installed == owner) owner->native.reset();
    }));
  }
  return &*state.native;
}

}  // namespace

std::string Localizer::nonlocalizedStringForKey(const std::string& key, const std::string& table) {
  std::lock_guard<std::mutex> lock(installedMutex);
  if (!installed) return key;
  LanguageTables* native = Native(*installed);
  if (!native) return key;
  return native->find(table.empty() ? kDefaultTable : table, key).value_or(key);
}

std::string Localizer::nonLocalizedStringForKey(const std::string& key) {
  return nonlocalizedStringForKey(key, kDefaultTable);
}

std::string Localizer::localizedStringForKey(const std::string& key, const std::string& table) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(installedMutex);
    if (!installed) return key;
    // kNotFound stands for a missing key, so a user table that holds this very text for a key is
    // treated as lacking it.
    text = User(*installed).find(table.empty() ? kDefaultTable : table, key).value_or(kNotFound);
  }
  // The lock is released by now; nonlocalizedStringForKey takes it again and would otherwise block
  // on it.
  if (text == kNotFound) return nonlocalizedStringForKey(key, table);
  return text;
}

std::string Localizer::localizedStringForKey(const std::string& key) {
  return localizedStringForKey(key, kDefaultTable);
}

std::string Localizer::okButtonTitle() { return localizedStringForKey("button-ok"); }
std::string Localizer::cancelButtonTitle() { return localizedStringForKey("cancel.button"); }
std::string Localizer::yesButtonTitle() { return localizedStringForKey("button-yes"); }
std::string Localizer::noButtonTitle() { return localizedStringForKey("button_no"); }
std::string Localizer::dontShowAgainButtonTitle() { return localizedStringForKey("button_dont-show"); }

void Localizer::localizeMenu(Menu& menu, const std::string& name, const std::string& table) {
  for (MenuItem& item : menu.items) localizeMenuItem(item, name, table);
}

void Localizer::localizeMenuItem(MenuItem& item, const std::string& name, const std::string& table) {
  // A submenu's own title wins over the title of the item that holds it.
  std::string title = item.submenu ? item.submenu->title : item.title;
  // An item without a title is left alone, together with anything below it.
  if (title.empty()) return;
  if (title == kMenuApplicationTitle) {
    // The lock covers only this read, because localizedStringForKey below takes it too.
    std::lock_guard<std::mutex> lock(installedMutex);
    if (installed) title = installed->settings.applicationName;
  }
  // The key uses the title from before the translation and becomes the name for the next level:
  // "MainMenu" and "File" give "MainMenu_File", and "Quit" inside it gives "MainMenu_File_Quit". A
  // second pass over the same menu would build keys from translated titles.
  const std::string key = name + "_" + title;
  item.title = localizedStringForKey(key, table);
  if (item.submenu) {
    item.submenu->title = item.title;
    localizeMenu(*item.submenu, key, table);
  }
}

void Localizer::cleanNativBundle() {
  std::lock_guard<std::mutex> lock(installedMutex);
  if (!installed) return;
  installed->native.reset();
  // The timer goes with the tables; left running, it would cut short the life of tables loaded
  // after this call.
  installed->nativeDrop.reset();
}

bool Localizer::hasNativeBundle() {
  std::lock_guard<std::mutex> lock(installedMutex);
  return installed && installed->native.has_value();
}

ScopedLocalizer::ScopedLocalizer(LocalizerSettings settings) {
  auto* state = new LocalizerInstallation{std::move(settings), std::nullopt, std::nullopt, {}};
  std::lock_guard<std::mutex> lock(installedMutex);
  previous_ = installed;
  installed = state;
}

ScopedLocalizer::~ScopedLocalizer() {
  LocalizerInstallation* mine = nullptr;
  {
    std::lock_guard<std::mutex> lock(installedMutex);
    // Takes whatever is installed now, not a pointer of its own, so nested ScopedLocalizer objects
    // must end in reverse order.
    mine = installed;
    installed = previous_;
  }
  // Freed only after it is unlinked under the lock, so a later lookup cannot reach it.
  delete mine;
}

}  // namespace nexalis::gui
