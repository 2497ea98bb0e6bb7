// The port mapper: asks the NAT gateways in front of the computer (UPnP IGD
// or NAT-PMP) to forward an external TCP port to a client's local port, so
// that peers outside can connect directly, and keeps those forwardings
// alive. Every (local IPv4 address, router) pair of the interface lists is
// one gateway; each is searched once, its mappings are renewed before their
// leases run out, and a gateway that stops answering is searched again with
// growing pauses until it answers or counts as dead.
//
// Clients are the sessions: each registers with its peer-connector port, the
// mapping records it stored at its last run and a callback, which receives
// the set of mapped external endpoints and the records to store (compact
// JSON, common/natt/MappingRecords.h) on the "natt:mapper" thread, with the
// mapper's table mutexes held: it must hand its work to its own loop and not
// call back into the mapper. The session passes every interface list it gets
// from the network-interface monitor on and unregisters when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/natt/Info.h"

namespace nexalis::Net::NATT {

// An external endpoint: IPv4 address in network byte order and port.
struct MappedEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  // By the address as a host-order number, then by port.
  bool operator<(const MappedEndpoint& other) const;
  bool operator==(const MappedEndpoint& other) const { return address == other.address && port == other.port; }
};
using MappedEndpoints = std::set<MappedEndpoint>;

using ClientCallback = std::function<void(const MappedEndpoints&, const std::string&)>;

// The process's port mapper (common/natt/PortMapper.h).
int AddPortMapperClient(unsigned short port, const std::string& records, ClientCallback callback);
// An id of 0 is ignored.
void RemovePortMapperClient(int id);
void OnNetworkInterfacesUpdated(const nexalis::Net::Info::Interfaces& interfaces);

}  // namespace nexalis::Net::NATT
