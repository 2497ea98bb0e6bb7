// What dpkg's database says of installed packages, through dpkg-query. Only
// packages in the state "installed" count: a package removed but not purged
// (its configuration files left) is not installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nxplatform {

class DpkgDatabase {
 public:
  // adminDir: dpkg's database folder; nothing: the system's.
  explicit DpkgDatabase(std::optional<std::string> adminDir = std::nullopt,
                        std::string dpkgQuery = "/usr/bin/dpkg-query");

  // Every installed package's name; nothing when the list cannot be read.
  std::optional<std::vector<std::string>> installedPackages() const;
  // The installed version of a package; nothing when it is not installed or
  // cannot be read.
  std::optional<std::string> packageVersion(const std::string& package) const;

  // A package name as dpkg accepts it: lower-case letters, digits, "+", "-"
  // and ".", at least two characters, starting with a letter or digit.
  static bool isValidPackageName(const std::string& package);

 private:
  std::vector<std::string> baseArguments() const;

  std::optional<std::string> adminDir_;
  std::string dpkgQuery_;
};

}  // namespace nxplatform
