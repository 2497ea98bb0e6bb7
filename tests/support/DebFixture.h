// Test support: Debian packages built with dpkg-deb for a test, and an empty
// dpkg database inside a test root, so installing and removing packages
// never touches the machine's own database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/admin/ChildProcess.h"

namespace nexalis::Testing {

// An empty dpkg database in <root>/var/lib/dpkg.
inline void MakeDpkgDatabase(const std::filesystem::path& root) {
  const std::filesystem::path admin = root / "var/lib/dpkg";
  for (const char* folder : {"info", "updates"}) {
    std::filesystem::create_directories(admin / folder);
    std::filesystem::permissions(admin / folder, std::filesystem::perms(0755));
  }
  for (std::filesystem::path each = admin; each != root && each.has_relative_path(); each = each.parent_path()) {
    std::filesystem::permissions(each, std::filesystem::perms(0755));
  }
  std::ofstream(admin / "status");
}

// Builds <work>/<name>.deb with the version and the files (path inside the
// package -> content), owned by root in the archive; extraControl adds
// control fields ("Depends: x\n").
inline std::filesystem::path BuildDebPackage(const std::filesystem::path& work, const std::string& name,
                                             const std::string& version,
                                             const std::map<std::string, std::string>& files,
                                             const std::string& extraControl = "") {
  const std::filesystem::path tree = work / ("tree-" + name);
  std::filesystem::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                         << "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                            "Description: test package\n"
                                         << extraControl;
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((tree / path).parent_path());
    std::ofstream(tree / path) << content;
  }
  const std::filesystem::path deb = work / (name + ".deb");
  const nxplatform::ChildResult built = nxplatform::RunChild(
      "/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
  EXPECT_TRUE(built.waited && nxplatform::DecodeWaitStatus(built.waitStatus) == 0) << built.output;
  return deb;
}

}  // namespace nexalis::Testing
