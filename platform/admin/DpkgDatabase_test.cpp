/*
 * Runs the system's dpkg-query on a small database written under the fixture's root_ and checks
 * what DpkgDatabase makes of its answers. WriteAdminDir turns kStatus into a database folder,
 * which the tests then read through installedPackages and packageVersion. The name rule is checked
 * separately in a table, without a process. The host needs dpkg-query at its default path.
 */
#include "platform/admin/DpkgDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestRoot.h"

namespace nxplatform {
namespace {

using DpkgDatabaseTest = nexalis::Settings::Testing::TestRoot;

// A dpkg database folder whose status file the test writes: dpkg-query
// reads it without root.
std::string WriteAdminDir(const std::filesystem::path& root, const std::string& status) {
  const std::filesystem::path admin = root / "var/lib/dpkg";
  std::filesystem::create_directories(admin / "info");
  std::filesystem::create_directories(admin / "updates");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // dpkg-query reads it.
  std::ofstream(admin / "status") << status;
  return admin.string();
}

// Two installed packages around one that is removed but not purged. The second version has an
// epoch (1:) and a revision (-3), which must come back unchanged.
const char kStatus[] =
    "Package: us.velmaric.pkg.tarvelond\n"
    "Status: install ok installed\n"
    "Architecture: all\n"
    "Version: 5.4.0\n"
    "Description: daemon\n"
    "\n"
    "Package: com.ulmora.pkg.nuvolink-driver\n"
    "Status: deinstall ok config-files\n"
    "Architecture: all\n"
    "Version: 2.1\n"
    "Description: removed, its configuration kept\n"
    "\n"
    "Package: us.velmaric.pkg.nexalisd\n"
    "Status: install ok installed\n"
    "Architecture: all\n"
    "Version: 1:2.0.10-3\n"
    "Description: other daemon\n";

TEST_F(DpkgDatabaseTest, OnlyInstalledPackagesAreListed) {
  const DpkgDatabase database(WriteAdminDir(root_, kStatus));
  const std::optional<std::vector<std::string>> packages = database.installedPackages();
  ASSERT_TRUE(packages);
  // dpkg-query sorts by name, so nexalisd comes first although the status file has it last.
  EXPECT_EQ(*packages, (std::vector<std::string>{"us.velmaric.pkg.nexalisd", "us.velmaric.pkg.tarvelond"}));
}

TEST_F(DpkgDatabaseTest, VersionOfEachKindOfPackage) {
  const DpkgDatabase database(WriteAdminDir(root_, kStatus));
  // The unknown package gets as far as dpkg-query, which fails. The pattern, the option and the
  // empty name are refused by isValidPackageName before a process starts; as a pattern, the first
  // would have matched tarvelond.
  struct Case {
    const char* package;
    std::optional<std::string> version;
  } cases[] = {
      {"us.velmaric.pkg.tarvelond", "5.4.0"},
      {"us.velmaric.pkg.nexalisd", "1:2.0.10-3"},
      {"com.ulmora.pkg.nuvolink-driver", std::nullopt},  // only its configuration is left
      {"us.velmaric.pkg.unknown", std::nullopt},
      {"us.velmaric.pkg.tarvelon*", std::nullopt},  // a pattern is not a name
      {"--admindir=/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(database.packageVersion(c.package), c.version) << c.package;
}

TEST_F(DpkgDatabaseTest, AnUnreadableDatabaseGivesNothing) {
  // dpkg-query reads a missing database as an empty one.
  const DpkgDatabase missing((root_ / "no/such/folder").string());
  // The query succeeds with no lines, so the result is a present but empty list, not the missing
  // value that stands for failure.
  EXPECT_EQ(missing.installedPackages(), std::vector<std::string>{});
  EXPECT_FALSE(missing.packageVersion("us.velmaric.pkg.tarvelond"));
  // The database is good here; only the launch fails, so both queries must give nothing.
  const DpkgDatabase noTool(WriteAdminDir(root_, kStatus), "/nonexistent/dpkg-query");
  EXPECT_FALSE(noTool.installedPackages());
  EXPECT_FALSE(noTool.packageVersion("us.velmaric.pkg.tarvelond"));
}

TEST(DpkgPackageNameTest, Table) {
  // "a" fails on length alone; the other refused names, except the empty one, have a character
  // that is not allowed at its place.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"us.velmaric.pkg.tarvelond", true}, {"com.ulmora.pkg.nuvolink-driver", true}, {"g++", true},
      {"a", false},  {"-x", false}, {".x", false}, {"Upper", false}, {"a b", false}, {"a/b", false},
      {"a*", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DpkgDatabase::isValidPackageName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace nxplatform
