/*
 * Answers questions about installed packages by running dpkg-query through RunChild and parsing
 * lines of the form "<status>\t<value>". Both queries begin with the same base arguments, so a
 * chosen database folder applies to both, and both accept only the exact status "installed".
 * Nothing is cached: a query that reaches dpkg-query starts a new process.
 */
#include "platform/admin/DpkgDatabase.h"

#include <sstream>

#include "platform/admin/ChildProcess.h"

namespace nxplatform {

namespace {

// 64 << 20 is 67,108,864 bytes. A longer list is refused as a whole, since a cut one would look
// like missing packages.
constexpr std::size_t kMaxListBytes = 64 << 20;  // bytes of a package list read at most

// The fields of one line "<status>\t<value>".
bool SplitLine(const std::string& line, std::string& status, std::string& value) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return false;
  status = line.substr(0, tab);
  value = line.substr(tab + 1);
  return true;
}

}  // namespace

DpkgDatabase::DpkgDatabase(std::optional<std::string> adminDir, std::string dpkgQuery)
    : adminDir_(std::move(adminDir)), dpkgQuery_(std::move(dpkgQuery)) {}

// This check also keeps patterns away from dpkg-query, which would match "*" against several
// packages.
bool DpkgDatabase::isValidPackageName(const std::string& package) {
  if (package.size() < 2) return false;
  for (std::size_t i = 0; i < package.size(); ++i) {
    const char c = package[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    // Allowed only after the first character: "g++" passes, "-x" does not.
    if (i > 0 && (c == '+' || c == '-' || c == '.')) continue;
    return false;
  }
  return true;
}

std::vector<std::string> DpkgDatabase::baseArguments() const {
  std::vector<std::string> arguments;
  if (adminDir_) arguments.push_back("--admindir=" + *adminDir_);
  return arguments;
}

std::optional<std::vector<std::string>> DpkgDatabase::installedPackages() const {
  std::vector<std::string> arguments = baseArguments();
  // \t and \n reach dpkg-query as written and are expanded there, as is ${...}; no shell touches
  // them.
  arguments.insert(arguments.end(), {"-W", "-f=${db:Status-Status}\\t${Package}\\n"});
  ChildOptions options;
  options.keepBytes = kMaxListBytes;
  const ChildResult result = RunChild(dpkgQuery_, arguments, options);
  // outputBytes also counts dropped bytes, so it reveals a list longer than what was kept. A
  // failed launch leaves waited false.
  if (!result.waited || DecodeWaitStatus(result.waitStatus) != 0 || result.outputBytes > kMaxListBytes) {
    return std::nullopt;
  }
  std::vector<std::string> packages;
  std::istringstream lines(result.output);
  std::string line, status, name;
  while (std::getline(lines, line)) {
    if (SplitLine(line, status, name) && status == "installed" && !name.empty()) packages.push_back(name);
  }
  return packages;
}

std::optional<std::string> DpkgDatabase::packageVersion(const std::string& package) const {
  if (!isValidPackageName(package)) return std::nullopt;
  std::vector<std::string> arguments = baseArguments();
  // "--" ends the options, so what follows is read as a name.
  arguments.insert(arguments.end(), {"-W", "-f=${db:Status-Status}\\t${Version}\\n", "--", package});
  ChildOptions options;
  options.keepBytes = 4096;
  const ChildResult result = RunChild(dpkgQuery_, arguments, options);
  if (!result.waited || DecodeWaitStatus(result.waitStatus) != 0) return std::nullopt;
  std::string status, version;
  std::string line = result.output.substr(0, result.output.find('\n'));
  // A removed package whose configuration is left can still be reported with exit code 0, so the
  // status has to be compared too.
  if (!SplitLine(line, status, version) || status != "installed" || version.empty()) return std::nullopt;
  return version;
}

}  // namespace nxplatform
