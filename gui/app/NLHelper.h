// The application's dealings with the system's package machinery: install the
// daemon package with administrator rights, run a privileged step, capture a
// system tool's output, ask the package database (dpkg) whether a package is
// installed and which version, and the application's own questions built on
// them (is the daemon installed and up to date, is the older USB library
// present). Callers: the launch check, the first-run setup and the uninstall
// command.
//
// Class operations only. Every operation blocks the calling thread while a
// child process runs; the setup calls the installing ones from a background
// queue. The only state is the package list, read once per process by the
// first successful isPackageInstalledWithID.
//
// Administrator rights come from a PrivilegedRunner (the project's privileged
// helper through pkexec, or run directly when already root): the helper takes
// a fixed verb, never a path or a script text. Every log line of this class
// has the tag "setup" as its first argument.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/PackageDatabase.h"
#include "gui/app/PrivilegedRunner.h"

namespace nexalis::gui {

// How a program run through a pipe ended: its decoded exit status
// (DecodeWaitStatus) and its whole standard output.
struct TaskOutcome {
  int status = 0;
  std::string output;
};

class NLHelper {
 public:
  NLHelper() = delete;

  // At most this many bytes of a step's output reach the log.
  static constexpr std::size_t kLoggedOutputBytes = 4095;

  // Package names of the system and the product family.
  static constexpr char kDaemonPackage[] = "us.velmaric.pkg.tarvelond";
  static constexpr char kOtherDaemonPackage[] = "us.velmaric.pkg.nexalisd";
  // The older driver: the privileged step removeOldDriver purges it itself
  // (exit 42: a restart is required); no removal script is looked up.
  static constexpr char kOldDriverPackage[] = "com.ulmora.pkg.nuvolink-driver";
  // The older USB library's packages, asked in this order.
  static const std::vector<std::string>& nuvolinkPackages();

  // The file type of the daemon package among the application's resources.
  static constexpr char kPackageType[] = "deb";
  // The daemon package's resource name. This platform has one daemon
  // package, whatever the system version ("Tarvelon-Daemon.deb"); the
  // "-IOUSBHost" variant exists only where the system's own USB host
  // framework is used.
  static constexpr char kDaemonPackageResource[] = "Tarvelon-Daemon";

  // Checks that a package file exists at the path, then has the privileged
  // helper install the daemon package (PrivilegedStep::installDaemon; the
  // helper takes the package from its own fixed, root-owned location, never
  // from this path). 0 success; 2 no path or no file there; 1 the privileged
  // launch failed or the rights were refused, or waiting for it failed;
  // otherwise the step's decoded wait status.
  static int installPackageWithPath(const std::optional<std::filesystem::path>& path, PrivilegedRunner& runner);

  // Runs one privileged step as root. 1 the launch failed or the rights were
  // refused; the system error number when waiting failed; otherwise the
  // step's decoded wait status (exit code; minus the signal; 14 stopped).
  static int executePrivilegedStep(PrivilegedStep step, PrivilegedRunner& runner);

  // The program's whole standard output, read through a pipe while it runs
  // (stdin and stderr on the null device, no shell). Empty when the program
  // does not exist or cannot be started. The exit status is not looked at.
  static std::string outputOfTaskAtPath(const std::string& program, const std::vector<std::string>& arguments);
  // The same with the program's decoded exit status, for a caller that keeps
  // the output (an archive) and decides by the status whether it is whole.
  // Nothing when the program does not exist or cannot be started (also in
  // a working directory that cannot be entered; empty: this process's); a
  // wait that failed gives status 1.
  static std::optional<TaskOutcome> outcomeOfTaskAtPath(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::string& workingDirectory = std::string());

  // The installed version of a package; nothing (with an error line) when it
  // is not installed or cannot be read. Asks the database on every call.
  static std::optional<std::string> packageInfoByID(const std::string& package);

  // Whether the package is in the package list. The list is read once per
  // process, by the first call that could read it, and kept unchanged; while
  // none could be read, each call tries again and answers false.
  static bool isPackageInstalledWithID(const std::string& package);

  // The major version of the running system; 10 when it cannot tell.
  static int majorOSXVersion();

  // Nothing: the package is not installed. true: the application's version is
  // not newer than the installed one. false: the application is newer (the
  // package needs updating). Versions compare with digit runs as numbers.
  static std::optional<bool> isNexalisPackageInstalled(const std::string& package);

  // Installs the daemon package the application carries as the resource
  // <name>.deb: true when the resource exists and installPackageWithPath
  // answered 0.
  static bool installNexalisPackage(const std::string& resourceName, PrivilegedRunner& runner);

  static std::optional<bool> isDaemonInstalled();
  static bool isNuvolinkInstalled();
  static bool isNexalisInstalled();

  // The application resource <name>.<type> ("deb", "sh"...) in the resources
  // folder; nothing when no regular file is there. A name or type with a
  // path separator, or "." / "..", finds nothing.
  static std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type);

  // The application's version (CFBundleVersion of the program's information
  // dictionary, unless a test installed another).
  static std::string applicationVersion();

  // Forgets the cached package list (tests).
  static void resetPackageCache();
};

// The decoded wait status: a stopped child gives 14, a child ended by a
// signal the negative signal number, a normal exit its code.
int DecodeWaitStatus(int status);

// --- Process-wide services, installed by the program and replaced by tests.

// The package database; until one is installed, dpkg's.
PackageDatabase& CurrentPackageDatabase();
class ScopedPackageDatabase {
 public:
  explicit ScopedPackageDatabase(PackageDatabase& database);
  ~ScopedPackageDatabase();
  ScopedPackageDatabase(const ScopedPackageDatabase&) = delete;
  ScopedPackageDatabase& operator=(const ScopedPackageDatabase&) = delete;

 private:
  PackageDatabase* previous_;
};

// The folder of the application's resources; until one is installed, none
// (every resource is missing).
std::optional<std::filesystem::path> CurrentResourcesFolder();
class ScopedResourcesFolder {
 public:
  explicit ScopedResourcesFolder(std::filesystem::path folder);
  ~ScopedResourcesFolder();
  ScopedResourcesFolder(const ScopedResourcesFolder&) = delete;
  ScopedResourcesFolder& operator=(const ScopedResourcesFolder&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// Makes the runner a setup or an uninstall uses; until a factory is
// installed, a PkexecRunner on the installed helper.
using PrivilegedRunnerFactory = std::function<std::unique_ptr<PrivilegedRunner>()>;
std::unique_ptr<PrivilegedRunner> MakePrivilegedRunner();
class ScopedPrivilegedRunnerFactory {
 public:
  explicit ScopedPrivilegedRunnerFactory(PrivilegedRunnerFactory factory);
  ~ScopedPrivilegedRunnerFactory();
  ScopedPrivilegedRunnerFactory(const ScopedPrivilegedRunnerFactory&) = delete;
  ScopedPrivilegedRunnerFactory& operator=(const ScopedPrivilegedRunnerFactory&) = delete;

 private:
  PrivilegedRunnerFactory previous_;
};

// The application's version as NLHelper::applicationVersion answers it.
class ScopedApplicationVersion {
 public:
  explicit ScopedApplicationVersion(std::string version);
  ~ScopedApplicationVersion();
  ScopedApplicationVersion(const ScopedApplicationVersion&) = delete;
  ScopedApplicationVersion& operator=(const ScopedApplicationVersion&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace nexalis::gui
