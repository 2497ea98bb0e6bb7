// What a session needs of the daemon process: the process-wide
// "software upgrade required" flag (set when the master server refuses this
// program's protocol version, read by the control server when a client
// connects) and the notice that one of the session's RDP channel-control
// connections closed. The daemon installs its own host; until it does, the
// flag lives here and the notice is only logged.
#pragma once

#include <memory>

#include "daemon/session/Session.h"

namespace nexalis {

class Session::Host {
 public:
  virtual ~Host() = default;
  virtual void SetUpgradeRequired(bool required) = 0;
  virtual bool IsUpgradeRequired() = 0;
  virtual void RdpChannelDisconnected(int sessionNumber) = 0;

  // The installed host (the built-in one when none was installed).
  static std::shared_ptr<Host> Get();
  // Installs a host; null restores the built-in one.
  static void Set(std::shared_ptr<Host> host);
};

}  // namespace nexalis
