// The steps the application has run as root. On this platform they are the
// verbs of the project's privileged helper, started through pkexec (its
// polkit action keeps the rights a short while, so one setup asks for the
// password once), or directly when the application already runs as root.
// The helper takes a verb and nothing else: no path, no script text.
#pragma once

#include <string>

namespace nexalis::gui {

enum class PrivilegedStep {
  check,            // does nothing: obtains the rights
  removeOldDriver,  // removes the older USB library's driver; 42: restart required
  installDaemon,    // installs the daemon package the application carries
  uninstall,        // removes the daemon package
};

// The helper's verb of a step ("check", "remove-old-driver",
// "install-daemon", "uninstall").
const char* PrivilegedStepVerb(PrivilegedStep step);

// Why a step was not launched (the rights were not obtained).
enum class PrivilegedRefusal {
  none,           // launched
  cannotStart,    // the program that asks for the rights (pkexec) or the helper could not be started
  dismissed,      // the person dismissed the authentication dialog
  notAuthorized,  // not authorised: a wrong password, no authentication agent to ask, or pkexec failed
};

struct PrivilegedOutcome {
  bool launched = false;  // false: the helper could not be started, or the rights were refused
  PrivilegedRefusal refusal = PrivilegedRefusal::none;  // why not, when not launched
  std::string program;    // what could not be started, for cannotStart
  int launchError = 0;    // the system error number, for cannotStart
  int status = 1;         // the decoded wait status (exit code, minus the signal, 14 stopped); 1 when not launched
  std::string output;     // the first 4095 bytes the step printed
  int pid = 0;            // the process started, when launched
  int waitStatus = 0;     // the raw wait status, when launched (for the log; status is what counts)
  int waitError = 0;      // the system error number when waiting for it failed
};

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Obtains the rights now (the person may be asked); true when held.
  virtual bool authorize() = 0;
  // Why the last authorize() that answered false did not obtain the rights
  // (launched stays false); an empty outcome before any refusal.
  virtual PrivilegedOutcome lastRefusal() const = 0;
  virtual bool authorized() const = 0;
  // Gives the rights up.
  virtual void release() = 0;
  // Runs one step as root and waits for it. Blocks: call it off the main
  // thread, except where a caller deliberately blocks.
  virtual PrivilegedOutcome run(PrivilegedStep step) = 0;
};

}  // namespace nexalis::gui
