// Replies of the external-address probe server: any datagram is read, and an
// accepted one names the port and address its bytes give by the reply
// layout (bytes 2-3 the port, little-endian; bytes 4-7 the IPv4 address in
// network order; bytes 0-1 and anything past byte 7 not examined); a
// datagram shorter than 8 bytes is refused and leaves the outputs alone. A
// reply built again from what was read parses back to the same values.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/natt/Tools.h"

namespace {

namespace NATT = nexalis::Net::NATT;

constexpr size_t kReplyBytes = 8;
constexpr unsigned short kUntouchedPort = 0xBEEF;
constexpr uint32_t kUntouchedAddress = 0xDEADBEEF;

// Reads data (at least 8 bytes) the way the reply layout says.
void ExpectedReply(const uint8_t* data, unsigned short& port, uint32_t& hostOrderAddress) {
  port = static_cast<unsigned short>(data[2] + 256 * data[3]);
  hostOrderAddress = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so reading past the datagram is caught by ASan.
  std::vector<uint8_t> datagram(data, data + size);
  unsigned short port = kUntouchedPort;
  uint32_t address = kUntouchedAddress;
  const bool accepted = NATT::Tools::ParseProbeReply(datagram.data(), datagram.size(), port, address);
  if (accepted != (size >= kReplyBytes)) std::abort();
  if (!accepted) {
    if (port != kUntouchedPort || address != kUntouchedAddress) std::abort();
    return 0;
  }
  unsigned short wantPort = 0;
  uint32_t wantAddress = 0;
  ExpectedReply(data, wantPort, wantAddress);
  if (port != wantPort || ntohl(address) != wantAddress) std::abort();

  // Encoded again in the reply layout, with other bytes where nothing is
  // examined: the same values.
  uint8_t again[kReplyBytes + 1] = {static_cast<uint8_t>(~data[0]), static_cast<uint8_t>(~data[1])};
  again[2] = static_cast<uint8_t>(port & 0xFF);
  again[3] = static_cast<uint8_t>(port >> 8);
  const uint32_t hostOrder = ntohl(address);
  for (int i = 0; i < 4; ++i) again[4 + i] = static_cast<uint8_t>(hostOrder >> (24 - 8 * i));
  again[kReplyBytes] = static_cast<uint8_t>(size);
  for (size_t length : {kReplyBytes, kReplyBytes + 1}) {
    unsigned short portAgain = 0;
    uint32_t addressAgain = 0;
    if (!NATT::Tools::ParseProbeReply(again, length, portAgain, addressAgain)) std::abort();
    if (portAgain != port || addressAgain != address) std::abort();
  }
  // A request carries the port at the same place as a reply.
  uint8_t request[NATT::kProbeBytes];
  NATT::Tools::MakeProbeRequest(port, request);
  unsigned short requestPort = 0;
  uint32_t requestAddress = 1;
  if (!NATT::Tools::ParseProbeReply(request, sizeof(request), requestPort, requestAddress)) std::abort();
  if (requestPort != port || requestAddress != 0) std::abort();
  return 0;
}
