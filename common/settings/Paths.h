// The home, data and log directories of the process, for a process running as
// root (machine-wide) or as a user (under the home directory). Every path goes
// through the system root (TARVELON_ROOT), so simulated computers keep their
// files apart.
#pragma once

#include <string>

namespace nexalis::Settings {

class Paths {
 public:
  static constexpr const char* kDataDirectory = "/Library/Application Support/Tarvelon";
  static constexpr const char* kLogDirectory = "/Library/Logs/Tarvelon";

  // The home directory of the process's user: the expansion of "~", or
  // "/tmp" when that gives nothing; under the system root.
  static std::string GetHome();
  // Machine-wide data directory for root, else the same under the home
  // directory; created with its missing parents.
  static std::string GetData(bool root);
  // Log directory, likewise.
  static std::string GetLogs(bool root);
  // Creates the directory with its missing parents when nothing exists at the
  // path, and returns the path; an existing file is returned unchanged. The
  // folders it makes are 0755 whatever the umask for root (a user's umask
  // may narrow them further), and a root process's existing directory that
  // others could write to is narrowed to 0755, so nobody else can plant a
  // file or a link among root's. Throws std::filesystem::filesystem_error
  // when it cannot be created or examined.
  static std::string prepare(const std::string& path);

  static constexpr unsigned kDirectoryMode = 0755;
};

}  // namespace nexalis::Settings
