// A session's registrations with the process's network services: the
// network-interface monitor (interface sets for the master server's picture
// of this computer) and the port mapper (external endpoints for the peer
// port). The session registers at construction and removes both at
// termination; an id of 0 means "not registered".
//
// Create gives the process's own registrations. The services themselves
// live in common/net; this is the one place that joins them to a session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/session/Session.h"

namespace nexalis {

class SessionImpl;

class Session::Network {
 public:
  virtual ~Network() = default;
  // Subscribes the session to new interface sets; the client id, 0 when
  // nothing was registered.
  virtual uint32_t AddNetInfoClient(SessionImpl& session) = 0;
  virtual void RemoveNetInfoClient(uint32_t id) = 0;
  // Asks for mappings of the peer port, starting from the stored mapper
  // state text; the client id, 0 when nothing was registered.
  virtual uint32_t AddPortMapperClient(SessionImpl& session, uint16_t port, const std::string& mappings) = 0;
  virtual void RemovePortMapperClient(uint32_t id) = 0;

  // The registrations sessions use by default.
  static std::shared_ptr<Network> Create();
};

}  // namespace nexalis
