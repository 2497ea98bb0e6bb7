/*
 * Builds the home, data and log paths under the system root. GetData and GetLogs pass theirs
 * through prepare, so merely asking for a path can create folders, change a mode or throw.
 */
#include "common/settings/Paths.h"

#include "platform/paths/SystemRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace nexalis::Settings {

std::string Paths::GetHome() { return nxplatform::SystemPath(nxplatform::HomeDirectory()); }

std::string Paths::GetData(bool root) {
  return prepare(root ? nxplatform::SystemPath(kDataDirectory) : GetHome() + kDataDirectory);
}

std::string Paths::GetLogs(bool root) {
  return prepare(root ? nxplatform::SystemPath(kLogDirectory) : GetHome() + kLogDirectory);
}

std::string Paths::prepare(const std::string& path) {
  namespace fs = std::filesystem;
  // The effective user decides about modes, not the flag given to GetData or GetLogs.
  const bool root = geteuid() == 0;
  const fs::path directory(path);
  if (!fs::exists(directory)) {
    // Made one folder at a time with the mode asked for (create_directories
    // makes them 0777 less the umask: world-writable under umask 0).
    fs::path made;
    for (const fs::path& part : directory) {
      made /= part;
      if (fs::exists(made)) continue;
      // EEXIST is accepted because another process may make the folder after the check above.
      if (mkdir(made.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create directory", made, std::error_code(errno, std::generic_category()));
      }
      // mkdir's mode is cut by the umask: under 0077, 0755 would become 0700.
      if (root) chmod(made.c_str(), kDirectoryMode);
    }
    if (!fs::is_directory(directory)) {
      throw fs::filesystem_error("cannot create directory", directory,
                                 std::make_error_code(std::errc::not_a_directory));
    }
  } else if (root) {
    struct stat st {};
    // lstat does not follow a link, so a link here is left alone.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) != 0) {
      chmod(path.c_str(), st.st_mode & 07755);
    }
  }
  return path;
}

}  // namespace nexalis::Settings
