// Runs the privileged steps through the project's privileged helper: directly
// when the application already runs as root, otherwise through pkexec on the
// helper's fixed, root-owned path (its polkit action keeps the rights a short
// while, so the "check" of authorize() and the steps after it prompt once).
// pkexec's own refusals (126: the dialog was dismissed, 127: not authorised
// or pkexec failed) count as a step that could not be launched; the helper
// never exits with those codes itself. A program that cannot be started
// (pkexec not installed) is not launched either; its system error number is
// kept apart from the exit status.
#pragma once

#include <string>

#include "gui/app/PrivilegedRunner.h"
#include "platform/admin/AdminHelper.h"

namespace nexalis::gui {

class PkexecRunner final : public PrivilegedRunner {
 public:
  struct Options {
    std::string helperPath = kHelperPath;
    std::string pkexecPath = "/usr/bin/pkexec";
    bool runAsRoot;  // run the helper directly (the process is root)
    Options();
  };

  // Where the application package installs the helper (its polkit action
  // names the same path).
  static constexpr const char* kHelperPath = nxplatform::admin::kHelperPath;

  PkexecRunner();
  explicit PkexecRunner(Options options);

  bool authorize() override;
  PrivilegedOutcome lastRefusal() const override { return lastRefusal_; }
  bool authorized() const override;
  void release() override;
  PrivilegedOutcome run(PrivilegedStep step) override;

 private:
  Options options_;
  bool authorized_ = false;
  PrivilegedOutcome lastRefusal_;
};

}  // namespace nexalis::gui
