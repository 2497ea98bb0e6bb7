/*
 * Tests the privileged helper at two levels: by calling RunHelper and UntrustedReason directly,
 * and by running the built program as a child process. The base fixture gives each test a root
 * folder of its own and the means to build, place and install small Debian packages in it. One
 * derived fixture covers ownership and modes, the other runs the real dpkg against a database
 * inside the test root. Both need root and skip their tests otherwise, so a run as an ordinary
 * user exercises only the argument, context and policy checks.
 */
#include "platform/admin/AdminHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "platform/admin/ChildProcess.h"
#include "platform/admin/DpkgDatabase.h"
#include "tests/support/DebFixture.h"
#include "tests/support/ProcessState.h"
#include "tests/support/TestRoot.h"

namespace nxplatform::admin {
namespace {

namespace fs = std::filesystem;

class AdminHelperTest : public nexalis::Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    // The root is one of the folders UntrustedReason climbs through, so its mode has to be fixed
    // whatever it was created with.
    fs::permissions(root_, fs::perms(0755));
  }

  // isRoot is simply claimed, not measured, so the root check can be tested both ways by any user.
  // The tools keep their default paths, which means the steps run the system's real dpkg.
  HelperContext Context(bool isRoot = true) const {
    HelperContext context;
    context.root = root_.string();
    context.isRoot = isRoot;
    return context;
  }

  // Makes a folder (and those above it inside the root) with the mode.
  void MakeFolder(const fs::path& folder, fs::perms mode = fs::perms(0755)) const {
    fs::create_directories(folder);
    // The modes are set explicitly because create_directories is subject to the umask. Only the
    // last folder gets the requested mode; those between it and the root are set to 0755 even if
    // they existed before with another mode.
    for (fs::path each = folder; each != root_ && each.has_relative_path(); each = each.parent_path()) {
      fs::permissions(each, each == folder ? mode : fs::perms(0755));
    }
  }

  void MakeDpkgDatabase() const { nexalis::Testing::MakeDpkgDatabase(root_); }

  fs::path BuildPackage(const std::string& name, const std::string& version,
                        const std::map<std::string, std::string>& files, const std::string& extraControl = "") const {
    fs::create_directories(root_ / "build");
    return nexalis::Testing::BuildDebPackage(root_ / "build", name, version, files, extraControl);
  }

  // Puts a package where the helper takes the daemon package from.
  fs::path PlaceDaemonPackage(const fs::path& deb) const {
    // Joined as strings on purpose: kDaemonPackageFile is absolute, and the path operator / would
    // drop root_ and point into the real system.
    const fs::path target = root_.string() + kDaemonPackageFile;
    MakeFolder(target.parent_path());
    fs::copy_file(deb, target, fs::copy_options::overwrite_existing);
    // The copy takes over the source's mode, so it is set to one that passes the check; tests that
    // want a refusal change it afterwards.
    fs::permissions(target, fs::perms(0644));
    return target;
  }

  // Installs a package into the root's database directly (the test's own set-up).
  void InstallDirectly(const fs::path& deb) const {
    // Goes round the helper, so a test can start from an installed package without relying on the
    // step it examines. dpkg looks for its own helper programs on PATH, hence the sbin folders.
    const ChildResult installed =
        RunChild("/usr/bin/dpkg", {"--root=" + root_.string(), "--install", "--", deb.string()},
                 ChildOptions{.keepBytes = 65536, .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                              .stderrToOutput = true, .workingDirectory = {}});
    // A failed ASSERT leaves only this function; the calling test carries on and fails at its own
    // expectations too.
    ASSERT_TRUE(installed.waited && DecodeWaitStatus(installed.waitStatus) == 0) << installed.output;
  }

  std::optional<std::string> Installed(const std::string& package) const {
    return DpkgDatabase((root_ / "var/lib/dpkg").string()).packageVersion(package);
  }

  // Runs the built helper program as a process of its own.
  ChildResult RunProgram(const std::vector<std::string>& arguments) const {
    ChildOptions options;
    options.stderrToOutput = true;
    // The child gets just these variables. PKEXEC_UID is not among them, so the program honours
    // TARVELON_ROOT and works on the test root.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "TARVELON_ROOT=" + root_.string()};
    return RunChild(NX_TARVELON_ADMIN, arguments, options);
  }
};

TEST_F(AdminHelperTest, OnlyOneKnownVerbIsAccepted) {
  // Covers no argument, a shortened verb, wrong case, a known verb with something after it, and
  // options or paths in place of a verb. The context claims root, so the usage status can only
  // come from the argument check.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"install"},
      {"CHECK"},
      {"check", "extra"},
      {"install-daemon", "/tmp/other.deb"},
      {"uninstall", "--", "us.velmaric.pkg.tarvelond"},
      {"/bin/sh"},
      {"-c", "id"},
      {"--help"},
  };
  for (const std::vector<std::string>& arguments : refused) {
    std::string out, err;
    EXPECT_EQ(RunHelper(arguments, Context(), out, err), kExitUsage) << testing::PrintToString(arguments);
    EXPECT_NE(err.find("usage: tarvelon-admin"), std::string::npos);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(AdminHelperTest, TheProgramRefusesUnknownVerbsAndExtraArgumentsWithUsage) {
  // The same rule seen from outside: these cases also cover how the program passes on its
  // arguments and its exit status. The usage text goes to the error stream, which RunProgram
  // merges into the output.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"remove"}, {"check", "check"}, {"install-daemon", "x.deb"}}) {
    const ChildResult result = RunProgram(arguments);
    ASSERT_TRUE(result.waited);
    EXPECT_EQ(DecodeWaitStatus(result.waitStatus), kExitUsage) << testing::PrintToString(arguments);
    EXPECT_NE(result.output.find("usage: tarvelon-admin"), std::string::npos);
  }
}

TEST_F(AdminHelperTest, CheckNeedsRoot) {
  std::string out, err;
  EXPECT_EQ(RunHelper({"check"}, Context(true), out, err), 0);
  EXPECT_EQ(RunHelper({"check"}, Context(false), out, err), kExitFailed);
  EXPECT_NE(err.find("must run as root"), std::string::npos);
}

TEST_F(AdminHelperTest, TheSystemRootIsHonouredOnlyWhenNotStartedThroughPkexec) {
  EXPECT_EQ(ProcessContext().root, root_.string());
  // Declared after the first expectation, which needs the variable to be absent; from here to the
  // end of the test it is set, and the root falls back to the real system's.
  nexalis::Testing::ScopedEnv throughPkexec("PKEXEC_UID", "1000");
  EXPECT_EQ(ProcessContext().root, "");
}

TEST_F(AdminHelperTest, PolkitActionKeepsTheRightsAndNamesTheHelper) {
  // If the file cannot be opened, the text is empty and the first expectation below fails.
  std::ifstream file(NX_POLKIT_ACTION);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<action id=\"us.velmaric.tarvelon.admin\">"), std::string::npos);
  // Ties the policy file to the constant in the code: if the helper moves, both have to change, or
  // pkexec would no longer apply this action to it.
  EXPECT_NE(text.find(std::string("<annotate key=\"org.freedesktop.policykit.exec.path\">") + kHelperPath +
                      "</annotate>"),
            std::string::npos);
  const std::regex allowActive("<allow_active>([^<]*)</allow_active>");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, allowActive));
  // With this value polkit asks for an administrator's password and remembers the answer for a
  // while, so several steps in a row need not each ask again.
  EXPECT_EQ(match[1], "auth_admin_keep");
}

// Ownership and modes: these need root to give files to root or to others.
class TrustTest : public AdminHelperTest {
 protected:
  void SetUp() override {
    // Returns from SetUp at once, and gtest then does not run the test body.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set ownership";
    AdminHelperTest::SetUp();
    MakeFolder(root_ / "safe");
    std::ofstream(root_ / "safe/file") << "x";
    fs::permissions(root_ / "safe/file", fs::perms(0644));
  }
};

TEST_F(TrustTest, RootOwnedFileInRootOwnedFoldersIsTrusted) {
  // The climb does not stop at the test root but goes on to "/", so the folders that hold the test
  // root have to pass as well.
  EXPECT_EQ(UntrustedReason((root_ / "safe/file").string()), "");
}

TEST_F(TrustTest, RefusalsTable) {
  // Each case spoils one thing in an otherwise acceptable tree, so the reason given can only come
  // from that change. The owner 65534 matters only in not being 0.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
    const char* reason;  // a part of the reason given
  } cases[] = {
      {"group-writable file", [](const fs::path& f) { fs::permissions(f, fs::perms(0664)); }, "writable by others"},
      {"world-writable file", [](const fs::path& f) { fs::permissions(f, fs::perms(0646)); }, "writable by others"},
      {"file of another user", [](const fs::path& f) { ASSERT_EQ(chown(f.c_str(), 65534, 0), 0); },
       "not owned by root"},
      {"group-writable folder",
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms(0775)); }, "writable by others"},
      {"folder writable by others",
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms(0777)); }, "writable by others"},
      {"folder of another user",
       [](const fs::path& f) { ASSERT_EQ(chown(f.parent_path().c_str(), 65534, 0), 0); }, "not owned by root"},
      {"folder higher up writable by others",
       [](const fs::path& f) { fs::permissions(f.parent_path().parent_path(), fs::perms(0757)); },
       "writable by others"},
      {"a folder, not a file",
       [](const fs::path& f) {
         // The folder takes the file's name, so the path still resolves and the regular-file check
         // is the one that refuses.
         fs::remove(f);
         fs::create_directory(f);
       },
       "not a regular file"},
      {"missing file", [](const fs::path& f) { fs::remove(f); }, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "case";
    // Built afresh for each case, since the one before may have changed the owner or replaced the
    // file.
    fs::remove_all(folder);
    MakeFolder(folder / "inner");
    const fs::path file = folder / "inner/file";
    std::ofstream(file) << "x";
    fs::permissions(file, fs::perms(0644));
    c.prepare(file);
    const std::string reason = UntrustedReason(file.string());
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(folder / "inner", fs::perms(0755));
  }
}

TEST_F(TrustTest, ALinkIsJudgedByWhereItLeads) {
  MakeFolder(root_ / "open", fs::perms(0777));
  std::ofstream(root_ / "open/file") << "x";
  fs::permissions(root_ / "open/file", fs::perms(0644));
  // The link lies in a folder that passes but leads into one with mode 0777. Judged by its own
  // place it would be accepted; the resolved path is refused at "open".
  fs::create_symlink(root_ / "open/file", root_ / "safe/to-open");
  fs::create_symlink(root_ / "safe/file", root_ / "safe/to-safe");
  EXPECT_NE(UntrustedReason((root_ / "safe/to-open").string()).find("writable by others"), std::string::npos);
  EXPECT_EQ(UntrustedReason((root_ / "safe/to-safe").string()), "");
}

TEST_F(TrustTest, AStickyFolderLikeTmpIsSafe) {
  MakeFolder(root_ / "sticky", fs::perms(01777));
  MakeFolder(root_ / "sticky/own");
  std::ofstream(root_ / "sticky/own/file") << "x";
  fs::permissions(root_ / "sticky/own/file", fs::perms(0644));
  EXPECT_EQ(UntrustedReason((root_ / "sticky/own/file").string()), "");
}

// Real installs with dpkg into the test root's own database.
class DpkgStepsTest : public AdminHelperTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "dpkg installs only as root";
    AdminHelperTest::SetUp();
    // Needs the root folder made by the base SetUp. Without a database in it, dpkg --root would
    // have nothing to work on.
    MakeDpkgDatabase();
  }
};

TEST_F(DpkgStepsTest, InstallsTheDaemonPackageIntoTheTestRootAndUninstallsIt) {
  // The marker file shows on disk what dpkg did, independently of what its database says.
  PlaceDaemonPackage(BuildPackage(kDaemonPackage, "5.4.0", {{"usr/lib/tarvelond/marker", "daemon"}}));
  const ChildResult installed = RunProgram({"install-daemon"});
  ASSERT_TRUE(installed.waited);
  EXPECT_EQ(DecodeWaitStatus(installed.waitStatus), 0) << installed.output;
  EXPECT_NE(installed.output.find("Setting up us.velmaric.pkg.tarvelond (5.4.0)"), std::string::npos)
      << installed.output;
  EXPECT_TRUE(fs::exists(root_ / "usr/lib/tarvelond/marker"));
  EXPECT_EQ(Installed(kDaemonPackage), "5.4.0");

  // The application package was not installed, so this purge names the daemon package alone.
  const ChildResult removed = RunProgram({"uninstall"});
  ASSERT_TRUE(removed.waited);
  EXPECT_EQ(DecodeWaitStatus(removed.waitStatus), 0) << removed.output;
  EXPECT_FALSE(fs::exists(root_ / "usr/lib/tarvelond/marker"));
  EXPECT_EQ(Installed(kDaemonPackage), std::nullopt);
}

TEST_F(DpkgStepsTest, RefusesAGroupWritablePackage) {
  const fs::path placed = PlaceDaemonPackage(BuildPackage(kDaemonPackage, "5.4.0", {{"usr/lib/tarvelond/marker", "x"}}));
  // Changed after placing, since PlaceDaemonPackage sets 0644. The helper stops at the ownership
  // and mode check, so dpkg is not run and the database stays as it was.
  fs::permissions(placed, fs::perms(0664));
  std::string out, err;
  EXPECT_EQ(RunHelper({"install-daemon"}, Context(), out, err), kExitFailed);
  EXPECT_NE(err.find("writable by others"), std::string::npos) << err;
  EXPECT_EQ(Installed(kDaemonPackage), std::nullopt);
}

TEST_F(DpkgStepsTest, RefusesAPackageInAFolderWritableByOthers) {
  const fs::path placed = PlaceDaemonPackage(BuildPackage(kDaemonPackage, "5.4.0", {{"usr/lib/tarvelond/marker", "x"}}));
  // The file itself keeps 0644 here; only the climb to its folder finds the fault.
  fs::permissions(placed.parent_path(), fs::perms(0777));
  std::string out, err;
  EXPECT_EQ(RunHelper({"install-daemon"}, Context(), out, err), kExitFailed);
  EXPECT_NE(err.find("writable by others"), std::string::npos) << err;
  EXPECT_EQ(Installed(kDaemonPackage), std::nullopt);
}

TEST_F(DpkgStepsTest, RefusesAnotherPackagePutInThePlaceOfTheDaemonPackage) {
  // The file passes the ownership and mode check, so what refuses it is the comparison of its
  // Package field.
  PlaceDaemonPackage(BuildPackage("us.velmaric.pkg.other", "1.0", {{"usr/lib/other/marker", "x"}}));
  std::string out, err;
  EXPECT_EQ(RunHelper({"install-daemon"}, Context(), out, err), kExitFailed);
  EXPECT_NE(err.find("it is not the package us.velmaric.pkg.tarvelond"), std::string::npos) << err;
  EXPECT_EQ(Installed("us.velmaric.pkg.other"), std::nullopt);
}

TEST_F(DpkgStepsTest, AFailedInstallationGivesDpkgsStatusAndOutput) {
  // dpkg unpacks the package, cannot configure it for want of the dependency, and exits with 1.
  // That equals kExitFailed, so the message "ended with 1" is what shows that the status came from
  // dpkg.
  PlaceDaemonPackage(BuildPackage(kDaemonPackage, "5.4.0", {{"usr/lib/tarvelond/marker", "x"}},
                                  "Depends: us.velmaric.pkg.absent\n"));
  std::string out, err;
  EXPECT_EQ(RunHelper({"install-daemon"}, Context(), out, err), 1);
  EXPECT_NE(out.find("us.velmaric.pkg.absent"), std::string::npos) << out;
  EXPECT_NE(err.find("/usr/bin/dpkg ended with 1"), std::string::npos) << err;
  // Unpacked but not configured: not installed.
  EXPECT_EQ(Installed(kDaemonPackage), std::nullopt);
}

TEST_F(DpkgStepsTest, MissingDaemonPackageFails) {
  std::string out, err;
  // Nothing was placed, so realpath fails, and its error text becomes the reason.
  EXPECT_EQ(RunHelper({"install-daemon"}, Context(), out, err), kExitFailed);
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST_F(DpkgStepsTest, UninstallRemovesTheApplicationPackageTooAndNothingIsFine) {
  std::string out, err;
  EXPECT_EQ(RunHelper({"uninstall"}, Context(), out, err), 0) << err;
  EXPECT_NE(out.find("nothing to remove"), std::string::npos);
  InstallDirectly(BuildPackage(kApplicationPackage, "5.4.0", {{"usr/lib/tarvelon/marker", "app"}}));
  // RunHelper appends, so out still holds the first call's "nothing to remove"; this call is
  // judged by its status, the database and the file instead.
  EXPECT_EQ(RunHelper({"uninstall"}, Context(), out, err), 0) << err;
  EXPECT_EQ(Installed(kApplicationPackage), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "usr/lib/tarvelon/marker"));
}

TEST_F(DpkgStepsTest, RemovingTheOldDriverSaysWhenARestartIsRequired) {
  struct Case {
    const char* name;
    bool installed;
    const char* loadedModules;  // the root's module list
    int status;
  } cases[] = {
      {"not installed", false, "", 0},
      {"installed, module not loaded", true, "snd 1 0 - Live 0x0\n", 0},
      {"installed, module still loaded", true, "snd 1 0 - Live 0x0\nnuvolink_usb 16384 0 - Live 0x0\n",
       kExitRestartRequired},
  };
  // Built once and installed anew by the cases that need it, which works because the purge in each
  // case removes it again. The module file yields the name nuvolink_usb, while the README yields
  // none.
  const fs::path deb = BuildPackage(kOldDriverPackage, "2.1",
                                    {{"lib/modules/6.1.0/extra/nuvolink-usb.ko", "module"},
                                     {"usr/share/nuvolink/README", "readme"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) InstallDirectly(deb);
    MakeFolder(root_ / "proc");
    // Opening the stream truncates the list left by the case before. In the last case "snd" is
    // loaded but not the package's, so nuvolink_usb alone leads to status 42.
    std::ofstream(root_ / "proc/modules") << c.loadedModules;
    std::string out, err;
    EXPECT_EQ(RunHelper({"remove-old-driver"}, Context(), out, err), c.status) << out << err;
    // Holds for the restart case as well: status 42 means that the purge succeeded and only the
    // loaded module remains.
    EXPECT_EQ(Installed(kOldDriverPackage), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "lib/modules/6.1.0/extra/nuvolink-usb.ko"));
  }
}

}  // namespace
}  // namespace nxplatform::admin
