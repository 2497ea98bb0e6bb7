// Runs a program as a child process without a shell and captures its
// standard output through a pipe: standard input and standard error on the
// null device, the output read while the child runs (a full pipe never blocks
// it), the first bytes kept up to a limit and the rest read and dropped. Used
// by the application (system tools, the privileged helper) and by the
// privileged helper itself (dpkg).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nxplatform {

struct ChildOptions {
  // Output bytes kept; the rest is read and dropped.
  std::size_t keepBytes = static_cast<std::size_t>(-1);
  // The child's whole environment ("NAME=value"); nothing: the caller's.
  std::optional<std::vector<std::string>> environment;
  // Where the child's standard error goes: the null device, or the same pipe
  // as its standard output.
  bool stderrToOutput = false;
  // The child's working directory; empty: the caller's. A folder that cannot
  // be entered fails the launch.
  std::string workingDirectory;
};

struct ChildResult {
  bool launched = false;  // false: the program could not be started
  int launchError = 0;    // the system error number when not launched
  pid_t pid = 0;
  bool waited = false;    // false: waiting for the child failed
  int waitError = 0;      // the system error number when waiting failed
  int waitStatus = 0;     // the raw wait status, when waited
  std::string output;     // the first keepBytes bytes of the output
  std::size_t outputBytes = 0;  // how many bytes the child wrote in all
};

// program is run as given (an absolute path; no search of PATH); argv[0] is
// the program path, then the arguments.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

// A stopped child gives 14, a child ended by a signal the negative signal
// number, a normal exit its code.
int DecodeWaitStatus(int status);

}  // namespace nxplatform
