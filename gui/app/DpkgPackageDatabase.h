// The package database of this platform: dpkg's, through dpkg-query. Only
// packages in the state "installed" count (a removed package whose
// configuration files are left is not installed).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/app/PackageDatabase.h"
#include "platform/admin/DpkgDatabase.h"

namespace nexalis::gui {

class DpkgPackageDatabase final : public PackageDatabase {
 public:
  // adminDir: dpkg's database folder; nothing: the system's.
  explicit DpkgPackageDatabase(std::optional<std::string> adminDir = std::nullopt) : dpkg_(std::move(adminDir)) {}

  std::optional<std::vector<std::string>> installedPackages() override { return dpkg_.installedPackages(); }
  std::optional<std::string> packageVersion(const std::string& package) override {
    return dpkg_.packageVersion(package);
  }

 private:
  nxplatform::DpkgDatabase dpkg_;
};

}  // namespace nexalis::gui
