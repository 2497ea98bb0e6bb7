// What the network configuration reads from netlink route-socket dumps: the
// default IPv4 routes of the main table (one gateway per outgoing interface,
// the lowest metric winning; a multipath route gives one per next hop) and
// the hardware addresses of resolved IPv4 neighbours. The kernel's bytes
// are read here, without the socket, so they can be tested and fuzzed.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/netlink/MessageFits.h"

namespace nxplatform::RouteMessages {

struct DefaultRoute {
  uint32_t gateway = 0;  // network order
  uint32_t metric = UINT32_MAX;
};

// By outgoing interface index.
using DefaultRoutes = std::map<unsigned, DefaultRoute>;
// Hardware address text ("aa:bb:..."), keyed by (interface, IPv4 address in
// network order).
using Neighbours = std::map<std::pair<unsigned, uint32_t>, std::string>;

// Takes the default routes of one message of a route dump (RTM_NEWROUTE);
// other messages change nothing.
void AddDefaultRoutes(nlmsghdr* message, DefaultRoutes& routes);
// Takes the neighbour of one message of a neighbour dump (RTM_NEWNEIGH);
// other messages, unresolved neighbours and those without an address
// change nothing.
void AddNeighbour(nlmsghdr* message, Neighbours& neighbours);

enum class DumpPart { kMore, kDone, kError };

// Hands each whole message of one received datagram of a dump (`length`
// bytes at `buffer`, aligned for nlmsghdr) that answers request `sequence`
// to `each`, up to the dump's end (kDone) or its error (kError).
template <typename Each>
DumpPart ForEachMessage(char* buffer, int length, uint32_t sequence, Each each) {
  for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NetlinkMessageFits(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_seq != sequence) continue;
    if (message->nlmsg_type == NLMSG_DONE) return DumpPart::kDone;
    if (message->nlmsg_type == NLMSG_ERROR) return DumpPart::kError;
    each(message);
  }
  return DumpPart::kMore;
}

}  // namespace nxplatform::RouteMessages
