// The 8-byte hello and hello acknowledgement of the RDP channel, copied to and
// from the wire as they are. The session core fills and reads the numbers;
// the channel only carries them.
#pragma once

#include <cstdint>

namespace nexalis::protocolv3::daemon::Rdp {

struct RdpHello {
  uint32_t first = 0;
  uint32_t second = 0;
};
static_assert(sizeof(RdpHello) == 8);

struct RdpHelloAck {
  uint32_t first = 0;
  uint32_t second = 0;
};
static_assert(sizeof(RdpHelloAck) == 8);

}  // namespace nexalis::protocolv3::daemon::Rdp
