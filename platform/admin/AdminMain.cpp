// tarvelon-admin VERB: the privileged helper (see AdminHelper.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/admin/AdminHelper.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string out, err;
  const int status =
      nxplatform::admin::RunHelper(arguments, nxplatform::admin::ProcessContext(), out, err);
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  fwrite(err.data(), 1, err.size(), stderr);
  fflush(stderr);
  if (status < 0) {
    // The step's child was ended by a signal: end the same way, so the
    // caller's decoded status is the same.
    signal(-status, SIG_DFL);
    raise(-status);
    return nxplatform::admin::kExitFailed;
  }
  return status > 255 ? nxplatform::admin::kExitFailed : status;
}
