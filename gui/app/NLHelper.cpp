/*
 * Tells which packages are installed and whether they are up to date, finds package files in the
 * resources folder, and runs programs and privileged steps. An installation goes from the resource
 * name to a checked file and then to a PrivilegedRunner, whose result is turned into a status
 * number. The services behind this sit in one process-wide object under a mutex, which is released
 * before a database or a runner factory is called. The Scoped classes replace one service each and
 * put the former one back, so scopes of the same kind must end in reverse order of their start.
 */
#include "gui/app/NLHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/platform/Platform.h"
#include "gui/app/AppLog.h"
#include "gui/app/DpkgPackageDatabase.h"
#include "gui/app/PkexecRunner.h"
#include "gui/base/StringHelpers.h"
#include "platform/admin/AdminHelper.h"
#include "platform/admin/ChildProcess.h"

namespace nexalis::gui {

// The helper and the application name the same packages.
static_assert(std::string_view(NLHelper::kDaemonPackage) == nxplatform::admin::kDaemonPackage);
static_assert(std::string_view(NLHelper::kOldDriverPackage) == nxplatform::admin::kOldDriverPackage);
// The runner is told only the step, not a path, so the build checks that the resource's name and
// type, joined by a dot, match the end of the helper's own file path.
static_assert(std::string_view(nxplatform::admin::kDaemonPackageFile).ends_with("/Tarvelon-Daemon.deb") &&
              std::string_view(NLHelper::kDaemonPackageResource) == "Tarvelon-Daemon" &&
              std::string_view(NLHelper::kPackageType) == "deb");

namespace {

constexpr char kTag[] = "setup";

// The process-wide services and the package list, under one lock: the setup
// asks from its background queue while the main thread may ask too.
struct Services {
  // Not recursive: code that holds it must not call Database(), CurrentResourcesFolder(),
  // applicationVersion() or another function that locks it, or the thread blocks itself.
  std::mutex mutex;
  // Not owned. Null selects the system's database.
  PackageDatabase* database = nullptr;
  // While this is empty, pathForResource finds nothing.
  std::optional<std::filesystem::path> resources;
  // While this is empty, MakePrivilegedRunner creates a PkexecRunner.
  PrivilegedRunnerFactory runnerFactory;
  // Takes the place of the bundle's version when set, even when set to an empty text.
  std::optional<std::string> applicationVersion;
  std::optional<std::vector<std::string>> packageList;  // read once per process
};

Services& TheServices() {
  static Services* services = new Services();  // used until the process ends
  return *services;
}

PackageDatabase& Database() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  // The reference is used after the lock is gone, so a replaced database must outlive every call
  // that may still be reading it.
  if (services.database != nullptr) return *services.database;
  static DpkgPackageDatabase* system = new DpkgPackageDatabase();  // used until the process ends
  return *system;
}

// A printable view of output bytes for the log: at most the cut, up to the
// first NUL (as the one C-string read would show it).
std::string LoggedOutput(const std::string& output) {
  std::string shown = output.substr(0, std::min(output.size(), NLHelper::kLoggedOutputBytes));
  // Output "ab", a NUL and "cd" is shown as "ab"; the cut to the byte limit comes first, so the
  // search never goes beyond it.
  const std::size_t nul = shown.find('\0');
  if (nul != std::string::npos) shown.resize(nul);
  return shown;
}

// A resource name or type part: no separators, not "." or "..".
bool IsPlainName(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
         part.find('\0') == std::string::npos;
}

// Runs the program through the pipe; nothing (with an error line) when it
// does not exist or cannot be started.
std::optional<nxplatform::ChildResult> RunTask(const std::string& program, const std::vector<std::string>& arguments,
                                               const std::string& workingDirectory = std::string()) {
  struct stat info {};
  // The name is taken as a path, so a bare "ls" is looked for in the current directory and not in
  // PATH. Only existence is checked; a file that cannot be executed is reported by the launch
  // below.
  if (program.empty() || stat(program.c_str(), &info) != 0) {
    AppLog::write(kAppLogError, "%s: file not found: '%s', so it can not be launched", kTag, program.c_str());
    return std::nullopt;
  }
  nxplatform::ChildOptions options;
  options.workingDirectory = workingDirectory;
  nxplatform::ChildResult result = nxplatform::RunChild(program, arguments, options);
  if (!result.launched) {
    AppLog::write(kAppLogError, "%s: cannot launch '%s': %s", kTag, program.c_str(), strerror(result.launchError));
    return std::nullopt;
  }
  return result;
}

}  // namespace

int DecodeWaitStatus(int status) { return nxplatform::DecodeWaitStatus(status); }

const std::vector<std::string>& NLHelper::nuvolinkPackages() {
  static const std::vector<std::string>* packages = new std::vector<std::string>{
      "com.ulmora.pkg.nuvolink.core", "com.ulmora.pkg.nuvolink.oem", "us.velmaric.pkg.nuvolink.core",
      "us.velmaric.pkg.nuvolink.oem"};
  return *packages;
}

// Returns 2 when there is no regular file at the path, 1 when the runner could not start or its
// end could not be waited for, and otherwise the decoded exit status, with 0 for success. The path
// serves the check and the log only; the runner gets just the step.
int NLHelper::installPackageWithPath(const std::optional<std::filesystem::path>& path, PrivilegedRunner& runner) {
  AppLog::write(kAppLogInfo, "%s: packages path: %s", kTag,
                path ? path->parent_path().string().c_str() : "(null)");
  std::error_code error;
  // The error_code form does not throw: a path that cannot be examined counts as a missing
  // package.
  if (!path || !std::filesystem::is_regular_file(*path, error)) {
    AppLog::write(kAppLogError, "%s: unable to find package: %s", kTag,
                  path ? path->filename().string().c_str() : "(null)");
    return 2;
  }
  AppLog::write(kAppLogInfo, "%s: installing package: %s", kTag, path->filename().string().c_str());

  const PrivilegedOutcome outcome = runner.run(PrivilegedStep::installDaemon);
  if (!outcome.launched) {
    AppLog::write(kAppLogError, "%s: AuthorizationExecuteWithPrivileges failed with %d", kTag, outcome.status);
    return 1;
  }
  const std::string output = LoggedOutput(outcome.output);
  // status is the decoded wait status (0: a normal exit with code 0);
  // waitStatus, the raw one, is only shown.
  const bool waited = outcome.waitError == 0;
  if (!waited || outcome.status != 0) {
    AppLog::write(kAppLogError, "%s: installer[%d] failed with - 0x%x", kTag, outcome.pid,
                  static_cast<unsigned>(outcome.waitStatus));
    AppLog::write(kAppLogError, "%s: log:\n%s", kTag, output.c_str());
    // Without a completed wait the status says nothing, so 1 stands in for it. A completed run
    // with status 100, say, is logged as failed and then returns 100 below.
    if (!waited) return 1;
  } else {
    AppLog::write(kAppLogInfo, "%s: log:\n%s", kTag, output.c_str());
  }
  return outcome.status;
}

// Only 0 is unambiguous here: 1 can mean that the runner did not start or that the step itself
// ended with 1, and a failed wait returns its own error number, where installPackageWithPath
// returns 1.
int NLHelper::executePrivilegedStep(PrivilegedStep step, PrivilegedRunner& runner) {
  AppLog::write(kAppLogInfo, "%s: executing: `%s`", kTag, PrivilegedStepVerb(step));
  const PrivilegedOutcome outcome = runner.run(step);
  if (!outcome.launched) {
    AppLog::write(kAppLogError, "%s: AuthorizationExecuteWithPrivileges failed with %d", kTag, outcome.status);
    return 1;
  }
  if (outcome.waitError != 0) return outcome.waitError;
  return outcome.status;
}

// An empty text can mean no output or no start, and the exit status is dropped;
// outcomeOfTaskAtPath keeps these apart.
std::string NLHelper::outputOfTaskAtPath(const std::string& program, const std::vector<std::string>& arguments) {
  std::optional<nxplatform::ChildResult> result = RunTask(program, arguments);
  return result ? std::move(result->output) : std::string();
}

std::optional<TaskOutcome> NLHelper::outcomeOfTaskAtPath(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& workingDirectory) {
  std::optional<nxplatform::ChildResult> result = RunTask(program, arguments, workingDirectory);
  if (!result) return std::nullopt;
  // A program that started but could not be waited for counts as ended with 1, and its output is
  // still returned. Nothing is returned only when it did not start.
  const int status = result->waited ? nxplatform::DecodeWaitStatus(result->waitStatus) : 1;
  if (status != 0) AppLog::write(kAppLogInfo, "%s: '%s' ended with %d", kTag, program.c_str(), status);
  return TaskOutcome{status, std::move(result->output)};
}

// Asks the database at each call, unlike isPackageInstalledWithID, so a version installed a moment
// ago is not hidden by the cached list.
std::optional<std::string> NLHelper::packageInfoByID(const std::string& package) {
  std::optional<std::string> version = Database().packageVersion(package);
  if (!version) {
    AppLog::write(kAppLogError, "%s: unable to read info of package %s due to: %s", kTag, package.c_str(),
                  "not installed or unreadable");
  }
  return version;
}

// Answers from the cached list when there is one. Otherwise the list is read between two separate
// locks, because Database() takes the same mutex. Two threads may then both read it; the second
// one drops its list and uses the stored one, so both answer from the same data.
bool NLHelper::isPackageInstalledWithID(const std::string& package) {
  Services& services = TheServices();
  {
    std::lock_guard<std::mutex> lock(services.mutex);
    if (services.packageList) {
      const auto& list = *services.packageList;
      return std::find(list.begin(), list.end(), package) != list.end();
    }
  }
  std::optional<std::vector<std::string>> list = Database().installedPackages();
  // A failed read is not stored, so the next call tries again; for this call the package counts as
  // not installed.
  if (!list) {
    AppLog::write(kAppLogError, "%s: unable to get packages list due to: %s", kTag, "the package list cannot be read");
    return false;
  }
  std::lock_guard<std::mutex> lock(services.mutex);
  if (!services.packageList) services.packageList = std::move(list);  // the first list read stays
  const auto& cached = *services.packageList;
  return std::find(cached.begin(), cached.end(), package) != cached.end();
}

int NLHelper::majorOSXVersion() { return nexalis::Platform::GetOSMajorVersion(); }

// Nothing means not installed or unreadable, false means older than the application, true means
// the same or newer. A caller must look at the value inside, since an optional that holds false
// still tests as true.
std::optional<bool> NLHelper::isNexalisPackageInstalled(const std::string& package) {
  const std::string appVersion = applicationVersion();
  const std::optional<std::string> installed = packageInfoByID(package);
  if (!installed) {
    AppLog::write(kAppLogInfo, "%s: %s is not installed yet. Available version %s", kTag, package.c_str(),
                  appVersion.c_str());
    return std::nullopt;
  }
  // Zero or less covers an installed version that equals the application's or is newer, so a newer
  // package is not marked for replacement.
  const bool upToDate = compareNumerically(appVersion, *installed) <= 0;
  AppLog::write(kAppLogInfo, "%s: %s: package version %s, version installed %s. %s.", kTag, package.c_str(),
                appVersion.c_str(), installed->c_str(), upToDate ? "Skipping" : "Updating");
  return upToDate;
}

bool NLHelper::installNexalisPackage(const std::string& resourceName, PrivilegedRunner& runner) {
  AppLog::write(kAppLogInfo, "%s: going to install daemon package %s", kTag, resourceName.c_str());
  const std::optional<std::filesystem::path> path = pathForResource(resourceName, kPackageType);
  // Without the file the runner is not asked at all.
  if (!path) {
    AppLog::write(kAppLogError, "%s: File '%s.%s' not found", kTag, resourceName.c_str(), kPackageType);
    return false;
  }
  // Every status but 0 becomes false, so the caller cannot tell a failed start from a failed
  // installation.
  return installPackageWithPath(path, runner) == 0;
}

std::optional<bool> NLHelper::isDaemonInstalled() { return isNexalisPackageInstalled(kDaemonPackage); }

// One match is enough. The first question fills the cached list and the others are answered from
// it; if the list cannot be read, each question tries to read it again.
bool NLHelper::isNuvolinkInstalled() {
  for (const std::string& package : nuvolinkPackages()) {
    if (isPackageInstalledWithID(package)) return true;
  }
  return false;
}

// Asks about kOtherDaemonPackage through the cached list, whereas isDaemonInstalled compares the
// version of kDaemonPackage.
bool NLHelper::isNexalisInstalled() { return isPackageInstalledWithID(kOtherDaemonPackage); }

std::optional<std::filesystem::path> NLHelper::pathForResource(const std::string& name, const std::string& type) {
  const std::optional<std::filesystem::path> folder = CurrentResourcesFolder();
  std::string typePart = type;
  if (!typePart.empty() && typePart[0] == '.') typePart.erase(0, 1);  // ".sh" and "sh" name the same type
  // Since neither part may hold a separator, the joined path names an entry directly in the
  // folder; a name such as "a/b" is refused.
  if (!folder || !IsPlainName(name) || !IsPlainName(typePart)) return std::nullopt;
  // Joined as text, so a dot within the name survives: "a.b" and "sh" give "a.b.sh".
  const std::filesystem::path path = *folder / (name + "." + typePart);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::string NLHelper::applicationVersion() {
  {
    // The inner block ends the lock before the platform is asked for its dictionary.
    Services& services = TheServices();
    std::lock_guard<std::mutex> lock(services.mutex);
    if (services.applicationVersion) return *services.applicationVersion;
  }
  return nexalis::Platform::GetInfoDictionary().get("CFBundleVersion", "").asString();
}

// The next isPackageInstalledWithID reads the list anew. Until this is called, packages added or
// removed since the first read go unnoticed.
void NLHelper::resetPackageCache() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  services.packageList.reset();
}

PackageDatabase& CurrentPackageDatabase() { return Database(); }

// Keeps only the address, so the database must outlive this scope. A package list that was already
// cached stays in use; resetPackageCache makes the new database count for it too.
ScopedPackageDatabase::ScopedPackageDatabase(PackageDatabase& database) {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  previous_ = services.database;
  services.database = &database;
}

ScopedPackageDatabase::~ScopedPackageDatabase() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  services.database = previous_;
}

std::optional<std::filesystem::path> CurrentResourcesFolder() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  return services.resources;
}

ScopedResourcesFolder::ScopedResourcesFolder(std::filesystem::path folder) {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  previous_ = services.resources;
  services.resources = std::move(folder);
}

ScopedResourcesFolder::~ScopedResourcesFolder() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  services.resources = previous_;
}

std::unique_ptr<PrivilegedRunner> MakePrivilegedRunner() {
  PrivilegedRunnerFactory factory;
  {
    Services& services = TheServices();
    std::lock_guard<std::mutex> lock(services.mutex);
    // Copied under the lock and called outside it, so a factory may use these services itself
    // without blocking.
    factory = services.runnerFactory;
  }
  if (factory) return factory();
  return std::make_unique<PkexecRunner>();
}

ScopedPrivilegedRunnerFactory::ScopedPrivilegedRunnerFactory(PrivilegedRunnerFactory factory) {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  // Can be moved out because the next line gives the member a new value.
  previous_ = std::move(services.runnerFactory);
  services.runnerFactory = std::move(factory);
}

ScopedPrivilegedRunnerFactory::~ScopedPrivilegedRunnerFactory() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  services.runnerFactory = std::move(previous_);
}

ScopedApplicationVersion::ScopedApplicationVersion(std::string version) {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  previous_ = services.applicationVersion;
  services.applicationVersion = std::move(version);
}

ScopedApplicationVersion::~ScopedApplicationVersion() {
  Services& services = TheServices();
  std::lock_guard<std::mutex> lock(services.mutex);
  // If nothing was set before this scope, the member becomes empty and the bundle's version counts
  // again.
  services.applicationVersion = previous_;
}

}  // namespace nexalis::gui
