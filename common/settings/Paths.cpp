#include "common/settings/Paths.h"

#include "platform/paths/SystemRoot.h"

#include <glob.h>

#include <filesystem>

namespace nexalis::Settings {

namespace {

constexpr const char* kFallbackHome = "/tmp";

std::string ExpandHome() {
  glob_t matches{};
  std::string home;
  if (glob("~", GLOB_TILDE, nullptr, &matches) == 0 && matches.gl_pathc > 0 && matches.gl_pathv[0] != nullptr) {
    home = matches.gl_pathv[0];
  }
  globfree(&matches);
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
