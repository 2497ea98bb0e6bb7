// What the system's package database (dpkg) says of installed packages.
// The package helpers ask through this interface; tests fake it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

class PackageDatabase {
 public:
  virtual ~PackageDatabase() = default;
  // Every installed package's name; nothing when the list cannot be read.
  virtual std::optional<std::vector<std::string>> installedPackages() = 0;
  // The installed version of a package; nothing when it is not installed or
  // cannot be read.
  virtual std::optional<std::string> packageVersion(const std::string& package) = 0;
};

}  // namespace nexalis::gui
