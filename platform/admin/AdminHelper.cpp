/*
 * Runs one set-up step as root, chosen by a single verb. RunHelper matches the verb against a
 * table, insists on root and calls the step, which appends its messages to the out and err strings
 * it is given and returns an exit status. The steps ask the dpkg database what is installed, then
 * run dpkg as a child with a fixed environment. The context's root prefixes the paths they use and
 * becomes dpkg's --root argument, so the same code works on a test tree. The install step also
 * checks ownership, modes and package name before dpkg gets the file.
 */
#include "platform/admin/AdminHelper.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/admin/ChildProcess.h"
#include "platform/admin/DpkgDatabase.h"
#include "platform/paths/SystemRoot.h"

namespace nxplatform::admin {
namespace {

constexpr std::size_t kRelayedOutputBytes = 1 << 20;  // bytes of dpkg's output relayed at most
constexpr int kPkexecDismissed = 126;                 // pkexec's own statuses, never the helper's
constexpr int kPkexecNotAuthorized = 127;

const char kUsage[] =
    "usage: tarvelon-admin check | remove-old-driver | install-daemon | uninstall\n";

// The environment of every program the helper runs.
std::vector<std::string> FixedEnvironment() {
  // The caller's variables are not copied in. LC_ALL=C keeps dpkg's messages untranslated, and the
  // noninteractive frontend stops debconf from asking questions nobody could answer.
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive", "HOME=/root"};
}

std::string AdminDir(const HelperContext& context) { return context.root + "/var/lib/dpkg"; }

DpkgDatabase Database(const HelperContext& context) {
  std::optional<std::string> adminDir;
  // Stays unset for the real system. With the root /tmp/t it becomes /tmp/t/var/lib/dpkg.
  if (!context.root.empty()) adminDir = AdminDir(context);
  return DpkgDatabase(adminDir, context.tools.dpkgQuery);
}

// dpkg's arguments before the action: the test root's, if any.
std::vector<std::string> DpkgRootArguments(const HelperContext& context) {
  if (context.root.empty()) return {};
  return {"--root=" + context.root};
}

// Runs a tool with the fixed environment, its output and errors relayed.
// The decoded status; kExitFailed when it could not be run.
int RunTool(const std::string& program, const std::vector<std::string>& arguments, std::string& out,
            std::string& err) {
  ChildOptions options;
  options.keepBytes = kRelayedOutputBytes;
  options.environment = FixedEnvironment();
  options.stderrToOutput = true;
  const ChildResult result = RunChild(program, arguments, options);
  // Appended before the checks, so that whatever the tool did print is relayed on the failure
  // paths too.
  out += result.output;
  if (!result.launched) {
    err += "tarvelon-admin: cannot run " + program + ": " + std::strerror(result.launchError) + "\n";
    return kExitFailed;
  }
  if (!result.waited) {
    err += "tarvelon-admin: waiting for " + program + " failed: " + std::strerror(result.waitError) + "\n";
    return kExitFailed;
  }
  // A child ended by a signal decodes to a negative value, which is reported and returned like
  // other non-zero statuses.
  const int status = DecodeWaitStatus(result.waitStatus);
  if (status != 0) err += "tarvelon-admin: " + program + " ended with " + std::to_string(status) + "\n";
  return status;
}

// A tool's output, or nothing when it did not exit with 0.
std::optional<std::string> ToolOutput(const std::string& program, const std::vector<std::string>& arguments) {
  // Unlike RunTool, this does not ask for the error stream in the output, because the callers
  // parse the result.
  ChildOptions options;
  options.keepBytes = kRelayedOutputBytes;
  options.environment = FixedEnvironment();
  const ChildResult result = RunChild(program, arguments, options);
  if (!result.waited || DecodeWaitStatus(result.waitStatus) != 0) return std::nullopt;
  return result.output;
}

// The kernel modules a package installed ("nuvolink-usb.ko.xz" ->
// "nuvolink_usb"), as the module list names them.
std::set<std::string> PackageModules(const HelperContext& context, const std::string& package) {
  std::vector<std::string> arguments;
  if (!context.root.empty()) arguments.push_back("--admindir=" + AdminDir(context));
  // -L lists the package's files, one path to a line; "--" ends the options, so the name after it
  // cannot be read as one.
  arguments.insert(arguments.end(), {"-L", "--", package});
  std::set<std::string> modules;
  const std::optional<std::string> files = ToolOutput(context.tools.dpkgQuery, arguments);
  if (!files) return modules;
  std::istringstream lines(*files);
  std::string line;
  while (std::getline(lines, line)) {
    // "/lib/modules/6.1.0/extra/nuvolink-usb.ko" gives "nuvolink-usb.ko". Without a slash, rfind
    // gives npos, npos + 1 wraps to 0 and the whole line is kept.
    std::string name = line.substr(line.rfind('/') + 1);
    bool found = false;
    for (const char* extension : {".ko", ".ko.xz", ".ko.zst", ".ko.gz"}) {
      const std::string ext(extension);
      // The size must be strictly greater, so a file called just ".ko" does not yield an empty
      // module name.
      if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        name.resize(name.size() - ext.size());
        found = true;
        break;
      }
    }
    if (!found) continue;
    // The kernel lists modules with underscores even where the file name has hyphens; without this
    // the lookup in the loaded set would miss them.
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    modules.insert(name);
  }
  return modules;
}

// The loaded kernel modules' names.
std::set<std::string> LoadedModules(const HelperContext& context) {
  std::set<std::string> loaded;
  // A module's line starts with its name and a space: "snd 1 0 - Live 0x0" gives "snd". A list
  // that cannot be opened gives an empty set.
  std::ifstream list(context.root + "/proc/modules");
  std::string line;
  while (std::getline(list, line)) loaded.insert(line.substr(0, line.find(' ')));
  return loaded;
}

// Succeeds by being reached, since RunHelper has tested for root before it calls a step.
int Check(const HelperContext&, std::string&, std::string&) { return 0; }

int RemoveOldDriver(const HelperContext& context, std::string& out, std::string& err) {
  if (!Database(context).packageVersion(kOldDriverPackage)) {
    out += "tarvelon-admin: the old driver is not installed\n";
    return 0;
  }
  // Must be read before the purge: afterwards dpkg no longer knows which files the package had.
  const std::set<std::string> modules = PackageModules(context, kOldDriverPackage);
  std::vector<std::string> arguments = DpkgRootArguments(context);
  arguments.insert(arguments.end(), {"--purge", "--", kOldDriverPackage});
  const int status = RunTool(context.tools.dpkg, arguments, out, err);
  if (status != 0) return status;
  // Read after the purge, because only a module that is still loaded by then calls for a restart.
  const std::set<std::string> loaded = LoadedModules(context);
  for (const std::string& module : modules) {
    if (loaded.count(module) != 0) {
      out += "tarvelon-admin: the kernel module " + module + " is still loaded: restart required\n";
      return kExitRestartRequired;
    }
  }
  return 0;
}

int InstallDaemon(const HelperContext& context, std::string& out, std::string& err) {
  const std::string package = context.root + kDaemonPackageFile;
  // Comes first, so that dpkg-deb and dpkg do not open a file that others could have written or
  // could still swap.
  const std::string refused = UntrustedReason(package);
  if (!refused.empty()) {
    err += "tarvelon-admin: not installing " + package + ": " + refused + "\n";
    return kExitFailed;
  }
  const std::optional<std::string> name =
      ToolOutput(context.tools.dpkgDeb, {"--field", "--", package, "Package"});
  // The field's value ends with a newline, which is cut off before comparing. A failed dpkg-deb
  // counts as a wrong package.
  if (!name || name->substr(0, name->find('\n')) != kDaemonPackage) {
    err += "tarvelon-admin: not installing " + package + ": it is not the package " + kDaemonPackage + "\n";
    return kExitFailed;
  }
  std::vector<std::string> arguments = DpkgRootArguments(context);
  arguments.insert(arguments.end(), {"--install", "--", package});
  return RunTool(context.tools.dpkg, arguments, out, err);
}

int Uninstall(const HelperContext& context, std::string& out, std::string& err) {
  const DpkgDatabase database = Database(context);
  std::vector<std::string> packages;
  for (const char* package : {kDaemonPackage, kApplicationPackage}) {
    // Only installed packages are named to dpkg; both go in one run, so there is one status to
    // return.
    if (database.packageVersion(package)) packages.push_back(package);
  }
  if (packages.empty()) {
    out += "tarvelon-admin: nothing to remove\n";
    return 0;
  }
  std::vector<std::string> arguments = DpkgRootArguments(context);
  arguments.insert(arguments.end(), {"--purge", "--"});
  arguments.insert(arguments.end(), packages.begin(), packages.end());
  return RunTool(context.tools.dpkg, arguments, out, err);
}

struct Verb {
  const char* name;
  int (*run)(const HelperContext&, std::string&, std::string&);
};

// A verb added here also has to be added to kUsage, which is written out separately.
constexpr Verb kVerbs[] = {
    {"check", Check},
    {"remove-old-driver", RemoveOldDriver},
    {"install-daemon", InstallDaemon},
    {"uninstall", Uninstall},
};

// What one folder or file in the path says against running it as root.
std::string Refusal(const std::string& path, const struct stat& info, bool folder) {
  if (info.st_uid != 0) return path + " is not owned by root";
  // Mode 0775 is refused for files and folders alike. Mode 01777 passes for a folder only, where
  // the sticky bit keeps others from renaming or removing root's entries.
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(folder && (info.st_mode & S_ISVTX) != 0)) return path + " is writable by others than root";
  return "";
}

}  // namespace

std::string UntrustedReason(const std::string& path) {
  // Links are resolved first, so that the folders checked are those that really hold the file.
  // realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return path + ": " + std::strerror(errno);
  std::string current(resolved.get());
  struct stat info {};
  if (lstat(current.c_str(), &info) != 0) return current + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return current + " is not a regular file";
  if (std::string refused = Refusal(current, info, false); !refused.empty()) return refused;
  // Climbs one folder per turn: /usr/lib/x goes to /usr/lib, /usr and then "/". The slash at
  // position 0 is the case that yields "/", which is itself checked before the loop ends.
  while (current != "/") {
    const std::size_t slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
    if (lstat(current.c_str(), &info) != 0) return current + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return current + " is not a folder";
    if (std::string refused = Refusal(current, info, true); !refused.empty()) return refused;
  }
  return "";
}

int RunHelper(const std::vector<std::string>& arguments, const HelperContext& context, std::string& out,
              std::string& err) {
  const Verb* chosen = nullptr;
  if (arguments.size() == 1) {
    for (const Verb& verb : kVerbs) {
      if (arguments[0] == verb.name) chosen = &verb;
    }
  }
  if (chosen == nullptr) {
    err += kUsage;
    return kExitUsage;
  }
  // Tested after the verb, so a wrong call gets the usage text and status 2 even without root.
  if (!context.isRoot) {
    err += "tarvelon-admin: must run as root\n";
    return kExitFailed;
  }
  const int status = chosen->run(context, out, err);
  // 126 and 127 are pkexec's own answers (dismissed, not authorised): a step
  // never reports them.
  if (status == kPkexecDismissed || status == kPkexecNotAuthorized) return kExitFailed;
  return status;
}

HelperContext ProcessContext() {
  HelperContext context;
  // Through pkexec the caller is not trusted with the system root.
  if (getenv("PKEXEC_UID") == nullptr) context.root = SystemRoot();
  context.isRoot = geteuid() == 0;
  return context;
}

}  // namespace nxplatform::admin
