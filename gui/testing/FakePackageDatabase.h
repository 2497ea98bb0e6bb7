// A package database the test fills: installed packages with their
// versions, or a list that cannot be read. Counts the questions. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/PackageDatabase.h"

namespace nexalis::gui::Testing {

// Each method holds the one mutex throughout, and answers are copies, so a list already handed out
// does not change with later installs or removals.
class FakePackageDatabase final : public PackageDatabase {
 public:
  void install(const std::string& package, const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Installing again replaces the version: "a" at "1", then "a" at "2", leaves one entry at "2".
    packages_[package] = version;
  }
  void remove(const std::string& package) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does nothing when the package is not installed.
    packages_.erase(package);
  }
  // While unreadable, installedPackages() and packageVersion() answer nothing.
  void setUnreadable(bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = unreadable;
  }

  std::optional<std::vector<std::string>> installedPackages() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the unreadable check, so questions that get no answer count too.
    ++listQueries_;
    if (unreadable_) return std::nullopt;
    // Names come out in the map's key order; with nothing installed the list is empty, unlike the
    // nullopt of an unreadable database.
    std::vector<std::string> names;
    for (const auto& [name, version] : packages_) names.push_back(name);
    return names;
  }
  std::optional<std::string> packageVersion(const std::string& package) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++versionQueries_;
    if (unreadable_) return std::nullopt;
    const auto found = packages_.find(package);
    // A package that is not installed gets the same nullopt as an unreadable database.
    if (found == packages_.end()) return std::nullopt;
    return found->second;
  }

  int listQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listQueries_;
  }
  int versionQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return versionQueries_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> packages_;
  bool unreadable_ = false;
  int listQueries_ = 0;
  int versionQueries_ = 0;
};

}  // namespace nexalis::gui::Testing
