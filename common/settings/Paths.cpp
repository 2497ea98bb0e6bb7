#include "common/settings/Paths.h"

#include "platform/paths/SystemRoot.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace nexalis::Settings {

namespace {

constexpr const char* kFallbackHome = "/tmp";
constexpr size_t kPasswordEntryBytes = 4096;  // getpwuid_r scratch buffer

// "~" expanded as the BSD pattern matcher does: HOME, else the password
// database's entry of the real user. glibc's matcher consults the login name
// instead and, when that fails, leaves "~" unexpanded: a relative "home"
// would put the data and log directories under the current directory.
std::string ExpandHome() {
  glob_t matches{};
  std::string home;
  if (glob("~", GLOB_TILDE_CHECK, nullptr, &matches) == 0 && matches.gl_pathc > 0 &&
      matches.gl_pathv[0] != nullptr) {
    home = matches.gl_pathv[0];
  }
  globfree(&matches);
  if (home.empty() || home[0] != '/') {
    home.clear();
    struct passwd pwd;
    struct passwd* entry = nullptr;
    char buffer[kPasswordEntryBytes];
    if (getpwuid_r(getuid(), &pwd, buffer, sizeof(buffer), &entry) == 0 && entry != nullptr &&
        entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
      home = entry->pw_dir;
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home.empty() ? kFallbackHome : home;
}

}  // namespace

std::string Paths::GetHome() { return nxplatform::SystemPath(ExpandHome()); }

std::string Paths::GetData(bool root) {
  return prepare(root ? nxplatform::SystemPath(kDataDirectory) : GetHome() + kDataDirectory);
}

std::string Paths::GetLogs(bool root) {
  return prepare(root ? nxplatform::SystemPath(kLogDirectory) : GetHome() + kLogDirectory);
}

std::string Paths::prepare(const std::string& path) {
  std::filesystem::path directory(path);
  if (!std::filesystem::exists(directory)) std::filesystem::create_directories(directory);
  return path;
}

}  // namespace nexalis::Settings
