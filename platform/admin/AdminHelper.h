// The privileged helper tarvelon-admin: runs one whole set-up step as root.
// It takes one fixed verb and nothing else, never a path or a script text
// from its caller:
//   check              does nothing (obtains the rights through pkexec)
//   remove-old-driver  purges the older USB library's driver package when it
//                      is installed; exit 42 when its kernel module is still
//                      loaded afterwards (a restart is required)
//   install-daemon     installs the daemon package the application carries
//   uninstall          purges the daemon package and the application package
// What it installs it takes from a fixed location under the system root, and
// only when the file and every folder above it are owned by root and
// writable by no one else. It runs dpkg without a shell, with a fixed
// environment, relays dpkg's output on its standard output and exits with the
// step's status. The system root (TARVELON_ROOT, for tests and the demo) is
// honoured only when the helper was not started through pkexec.
#pragma once

#include <string>
#include <vector>

namespace nxplatform::admin {

// Where the application package puts the helper and the daemon package.
inline constexpr char kHelperPath[] = "/usr/lib/tarvelon/tarvelon-admin";
inline constexpr char kDaemonPackageFile[] = "/usr/lib/tarvelon/resources/Tarvelon-Daemon.deb";

inline constexpr char kDaemonPackage[] = "us.velmaric.pkg.tarvelond";
inline constexpr char kApplicationPackage[] = "us.velmaric.pkg.tarvelon";
inline constexpr char kOldDriverPackage[] = "com.ulmora.pkg.nuvolink-driver";

// Exit statuses of the helper besides the step's own.
inline constexpr int kExitFailed = 1;          // the step could not be done
inline constexpr int kExitUsage = 2;           // not exactly one known verb
inline constexpr int kExitRestartRequired = 42;  // the old driver's module is still loaded

// The fixed programs it runs.
struct HelperTools {
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkgDeb = "/usr/bin/dpkg-deb";
  std::string dpkgQuery = "/usr/bin/dpkg-query";
};

struct HelperContext {
  std::string root;  // "" for the real system; else a test or demo root
  HelperTools tools;
  bool isRoot = false;  // the effective user is root
};

// The reason the file at path must not be run or installed as root, or ""
// when it may: it resolves to a regular file owned by root and writable by
// no one else, and every folder above it is owned by root and writable by no
// one else (a sticky folder such as /tmp counts as safe, since no one else
// can rename or remove root's entries in it).
std::string UntrustedReason(const std::string& path);

// The helper's whole run: arguments without the program name. Writes its
// messages and dpkg's output to out and err; answers the exit status (a
// negative value: the step's child was ended by that signal).
int RunHelper(const std::vector<std::string>& arguments, const HelperContext& context, std::string& out,
              std::string& err);

// The context of this process: the system root unless started through
// pkexec, the real tools, whether the effective user is root.
HelperContext ProcessContext();

}  // namespace nxplatform::admin
