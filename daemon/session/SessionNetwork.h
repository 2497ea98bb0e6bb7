// A session's registrations with the process's network services: the
// network-interface monitor (interface sets for the master server's picture
// of this computer), the port mapper (external endpoints for the peer port)
// and the external-address probe (whether UDP NAT traversal works from a
// local IPv4 address). The session registers at construction and removes
// both registrations at termination; an id of 0 means "not registered".
//
// Callbacks run on the services' own threads: the monitor's "net:info" loop
// and the mapper's "natt:mapper" thread (with the mapper's tables locked).
// No callback of a client runs after its removal returned.
//
// Create gives the process's own services (common/natt); Create(Services)
// the given instances in their place, so tests run a monitor, mapper and
// probe cache of their own; None registers nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/natt/Info.h"
#include "common/natt/InterfaceState.h"
#include "common/natt/NATT.h"
#include "daemon/session/Session.h"

namespace nexalis {

namespace Net::NATT {
class PortMapper;
}

class Session::Network {
 public:
  virtual ~Network() = default;
  // Subscribes to new interface sets; the client id, 0 when nothing was
  // registered.
  virtual uint32_t AddNetInfoClient(Net::Info::ClientCallback callback) = 0;
  virtual void RemoveNetInfoClient(uint32_t id) = 0;
  // The interfaces as the configuration holds them now, read at once on the
  // caller's thread (what the monitor's next refresh will list); false when
  // there is no monitor.
  virtual bool ReadInterfaces(Net::Info::Interfaces& out) = 0;
  // Asks for mappings of the peer port, starting from the stored mapper
  // state text; the client id, 0 when nothing was registered.
  virtual uint32_t AddPortMapperClient(uint16_t port, const std::string& mappings,
                                       Net::NATT::ClientCallback callback) = 0;
  virtual void RemovePortMapperClient(uint32_t id) = 0;
  // Hands an interface set to the port mapper (its gateway searches).
  virtual void OnNetworkInterfacesUpdated(const Net::Info::Interfaces& interfaces) = 0;
  // The NAT traversal state of a local IPv4 address (probed once, cached).
  virtual Net::NATT::InterfaceState LocalInterfaceState(const Net::NATT::address_v4& local) = 0;

  // Instances in place of the process's services; an empty member stands
  // for the process's own.
  struct Services {
    std::shared_ptr<Net::Info::Common> monitor;
    std::shared_ptr<Net::NATT::PortMapper> mapper;
    std::shared_ptr<Net::NATT::InterfaceStateCache> states;
  };

  // The process's services: what sessions use by default.
  static std::shared_ptr<Network> Create();
  static std::shared_ptr<Network> Create(const Services& services);
  // Registers nothing and probes nothing (no address works for UDP).
  static std::shared_ptr<Network> None();
};

}  // namespace nexalis
