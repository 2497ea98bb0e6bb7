// The route and neighbour dumps of a netlink route socket as the network
// configuration reads them: the input is one datagram the kernel sent (any
// messages, the dump's own sequence number 1), each message handed to the
// default-route and the neighbour readers, multipath next hops included.
//
// Oracles:
//   - the walk ends with the dump's end or error exactly when such a
//     message of the dump's sequence number lies in the input;
//   - each message read alone, from a buffer of its own exact length (so
//     that the address sanitizer sees any read past it), gives the same
//     routes and neighbours as the datagram read whole;
//   - every route has an interface and a gateway that the input holds; every
//     neighbour has an address the input holds and a hardware address
//     written as pairs of lower-case hex digits between colons.
#include <linux/netlink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netconf/RouteMessages.h"

namespace {

namespace RouteMessages = nxplatform::RouteMessages;

constexpr uint32_t kSequence = 1;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "NetlinkRoutes_fuzz: %s\n", what);
  std::abort();
}

struct Read {
  RouteMessages::DefaultRoutes routes;
  RouteMessages::Neighbours neighbours;
  void Take(nlmsghdr* message) {
    RouteMessages::AddDefaultRoutes(message, routes);
    RouteMessages::AddNeighbour(message, neighbours);
  }
};

bool Holds(const uint8_t* data, size_t size, uint32_t word) {
  return memmem(data, size, &word, sizeof word) != nullptr;
}

bool IsHardwareText(const std::string& text) {
  if (text.size() % 3 != 2) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;  // a datagram of the reader's buffer is far smaller
  // The datagram whole, in a buffer of its exact length.
  std::vector<char> whole(data, data + size);
  Read together;
  const RouteMessages::DumpPart part =
      RouteMessages::ForEachMessage(whole.data(), static_cast<int>(size), kSequence,
                                    [&together](nlmsghdr* message) { together.Take(message); });

  // The same messages one by one, as the walk finds them.
  Read alone;
  RouteMessages::DumpPart expected = RouteMessages::DumpPart::kMore;
  int left = static_cast<int>(size);
  for (size_t at = 0; left >= static_cast<int>(sizeof(nlmsghdr));) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > static_cast<unsigned>(left)) break;
    if (header.nlmsg_seq == kSequence) {
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
        expected = header.nlmsg_type == NLMSG_DONE ? RouteMessages::DumpPart::kDone : RouteMessages::DumpPart::kError;
        break;
      }
      std::vector<char> own(data + at, data + at + header.nlmsg_len);
      alone.Take(reinterpret_cast<nlmsghdr*>(own.data()));
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= static_cast<size_t>(left)) break;
    at += step;
    left -= static_cast<int>(step);
  }
  if (part != expected) Fail("the dump's end was not seen where it lies");
  if (alone.routes.size() != together.routes.size() || alone.neighbours != together.neighbours) {
    Fail("a message read alone reads otherwise");
  }
  for (const auto& [index, route] : together.routes) {
    const auto found = alone.routes.find(index);
    if (found == alone.routes.end() || found->second.gateway != route.gateway ||
        found->second.metric != route.metric) {
      Fail("a message read alone gives another route");
    }
    if (index == 0 || route.gateway == 0) Fail("a route without interface or gateway");
    if (!Holds(data, size, route.gateway)) Fail("a gateway the input does not hold");
  }
  for (const auto& [key, hardware] : together.neighbours) {
    if (key.second == 0 || !Holds(data, size, key.second)) Fail("a neighbour address the input does not hold");
    if (!IsHardwareText(hardware)) Fail("a hardware address text of another form");
  }
  return 0;
}
