#include "common/settings/Paths.h"

#include "platform/paths/SystemRoot.h"

#include <filesystem>

namespace nexalis::Settings {

std::string Paths::GetHome() { return nxplatform::SystemPath(nxplatform::HomeDirectory()); }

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
