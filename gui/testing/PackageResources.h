// A resources folder of a test's own for the package helpers: made under the
// test's root and installed while it lives, with the package list cache
// emptied when it comes and when it goes. Programs using it link nx_gui_app.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>

#include "gui/app/NLHelper.h"

namespace nexalis::gui::Testing {

class ScopedPackageResources {
 public:
  explicit ScopedPackageResources(const std::filesystem::path& root) : folder_(root / "resources") {
    NLHelper::resetPackageCache();
    std::filesystem::create_directories(folder_);
    install_.emplace(folder_);
  }
  ~ScopedPackageResources() {
    install_.reset();
    NLHelper::resetPackageCache();
  }
  ScopedPackageResources(const ScopedPackageResources&) = delete;
  ScopedPackageResources& operator=(const ScopedPackageResources&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The daemon package the setup installs; the fakes never read it.
  void addDaemonPackage() const {
    std::ofstream(folder_ / (std::string(NLHelper::kDaemonPackageResource) + "." + NLHelper::kPackageType))
        << "package";
  }

 private:
  const std::filesystem::path folder_;
  std::optional<ScopedResourcesFolder> install_;
};

}  // namespace nexalis::gui::Testing
