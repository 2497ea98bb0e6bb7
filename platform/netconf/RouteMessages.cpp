/*
 * Turns single messages of a kernel dump into map entries: gateways by outgoing interface, and
 * hardware addresses by interface and IPv4 address. Both functions check type and length first,
 * then walk the attributes and store a result only once all of them are read. Callers pass the
 * same map for every message of a dump, so entries build up across calls.
 */
#include "platform/netconf/RouteMessages.h"

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netconf/NetConf.h"

namespace nxplatform::RouteMessages {

void AddDefaultRoutes(nlmsghdr* message, DefaultRoutes& routes) {
  auto consider = [&routes](unsigned index, uint32_t gateway, uint32_t metric) {
    if (index == 0 || gateway == 0) return;
    DefaultRoute& route = routes[index];
    // With metrics 600 and then 100 the second route wins; on a tie the first stays. The gateway
    // test lets a new entry take a route even when its metric is UINT32_MAX.
    if (metric < route.metric || route.gateway == 0) route = DefaultRoute{gateway, metric};
  };
  if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
  // A destination prefix of length 0 matches every address, which makes this a default route.
  if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  uint32_t table = route->rtm_table;
  uint32_t gateway = 0;
  uint32_t metric = 0;
  unsigned index = 0;
  rtattr* multipath = nullptr;
  int length = static_cast<int>(RTM_PAYLOAD(message));
  for (rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    const size_t size = RTA_PAYLOAD(a);
    // The header's table field has only 8 bits; this attribute carries the full number and
    // replaces it, so the table is compared after the loop.
    if (a->rta_type == RTA_TABLE && size >= 4) std::memcpy(&table, RTA_DATA(a), 4);
    if (a->rta_type == RTA_GATEWAY && size >= 4) std::memcpy(&gateway, RTA_DATA(a), 4);
    if (a->rta_type == RTA_PRIORITY && size >= 4) std::memcpy(&metric, RTA_DATA(a), 4);
    if (a->rta_type == RTA_OIF && size >= 4) std::memcpy(&index, RTA_DATA(a), 4);
    if (a->rta_type == RTA_MULTIPATH) multipath = a;
  }
  if (table != RT_TABLE_MAIN) return;
  if (multipath == nullptr) {
    consider(index, gateway, metric);
    return;
  }
  // A multipath route keeps its gateways and interfaces in a list of next hops, each with its own
  // attributes.
  int left = static_cast<int>(RTA_PAYLOAD(multipath));
  for (auto* hop = static_cast<rtnexthop*>(RTA_DATA(multipath));
       left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left;
       left -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
    uint32_t hopGateway = 0;
    int hopLength = hop->rtnh_len - static_cast<int>(sizeof(rtnexthop));
    for (rtattr* a = RTNH_DATA(hop); RTA_OK(a, hopLength); a = RTA_NEXT(a, hopLength)) {
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4) std::memcpy(&hopGateway, RTA_DATA(a), 4);
    }
    // Hops share the route's metric, so of two hops through one interface the first is kept.
    consider(static_cast<unsigned>(hop->rtnh_ifindex), hopGateway, metric);
  }
}

void AddNeighbour(nlmsghdr* message, Neighbours& neighbours) {
  if (message->nlmsg_type != RTM_NEWNEIGH || message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
  auto* entry = static_cast<ndmsg*>(NLMSG_DATA(message));
  // These states have no resolved hardware address to offer, so the entry is skipped.
  if (entry->ndm_family != AF_INET || (entry->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP))) return;
  uint32_t address = 0;
  std::string hardware;
  int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(entry) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) >= 4) std::memcpy(&address, RTA_DATA(a), 4);
    if (a->rta_type == NDA_LLADDR) {
      hardware = NetConf::HardwareAddressText(static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
    }
  }
  // Both parts are needed; a later message for the same key replaces the earlier text.
  if (address != 0 && !hardware.empty()) {
    neighbours[{static_cast<unsigned>(entry->ndm_ifindex), address}] = hardware;
  }
}

}  // namespace nxplatform::RouteMessages
