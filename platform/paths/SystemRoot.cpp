/*
 * Builds file paths from the environment, which is read again on each call, so a changed variable
 * takes effect at once. SystemPath puts SystemRoot in front of absolute paths, while HomeDirectory
 * leaves the root out.
 */
#include "platform/paths/SystemRoot.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace nxplatform {

namespace {

constexpr const char* kFallbackHome = "/tmp";
constexpr size_t kPasswordEntryBytes = 4096;  // getpwuid_r scratch buffer

}  // namespace

std::string SystemRoot() {
  const char* root = std::getenv("TARVELON_ROOT");
  if (root == nullptr) return {};
  std::string result(root);
  while (!result.empty() && result.back() == '/') result.pop_back();
  // A root of "/" has become empty by now, so SystemPath adds nothing.
  return result;
}

std::string SystemPath(const std::string& absolute) {
  if (absolute.empty() || absolute.front() != '/') return absolute;
  // Needs no separator, since the path starts with a slash and the root never ends with one.
  return SystemRoot() + absolute;
}

std::string HomeDirectory() {
  std::string home;
  const char* variable = std::getenv("HOME");
  if (variable != nullptr && variable[0] == '/') {
    home = variable;
  } else {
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

}  // namespace nxplatform
