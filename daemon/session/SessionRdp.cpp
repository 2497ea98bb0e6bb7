// The session's RDP channel-control connections: the daemon hands each one
// over with AddRdpConnection; the session launches it with its hello and
// close observers, tells the peer this node's id in a hello, learns the
// peer's node id and the channel value from the peer's hello or hello
// acknowledgement, reports the channel to the master server ("inf_nod"
// {"rdp": {peer node id: channel value}}) and finds the connection again
// when the master server asks for a channel over it ("chan_rdp").
//
// Hello and hello acknowledgement payload (8 bytes, RdpHello / RdpHelloAck):
//   offset 0  u32  channel value (-1, all bits set, until a peer's hello set it)
//   offset 4  u32  the sender's node id
//
// Threads: AddRdpConnection runs on the daemon's loop, the observers on the
// connection's reader thread, activation and the lookup on the session work
// loop. The RDP mutex guards only the two tables; nothing is sent on a
// connection or to the master server while it is held, so a send that waits
// for its socket never holds up a reader thread that closes its connection.
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/core/Logging.h"
#include "common/rdp/Connection.h"
#include "common/rdp/Frame.h"
#include "common/rdp/RdpHello.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionHost.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

using protocolv3::daemon::Rdp::RdpHello;
using protocolv3::daemon::Rdp::RdpHelloAck;

// The number a text starts with (its leading decimal digits); 0 when it
// starts with none, the largest value when it does not fit.
uint64_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The integer an RDP address text starts with: an optional sign, then its
// leading digits; 0 when it has none. A channel value nobody fixed stays -1
// on both sides and is reported as "-1", so the sign must count. A value
// outside 32 bits matches no channel.
std::optional<int> RdpAddressValue(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool signed_ = !text.empty() && (text[0] == '-' || text[0] == '+');
  const uint64_t magnitude = LeadingNumber(signed_ ? text.substr(1) : text);
  if (magnitude > (negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX})) return std::nullopt;
  return negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
}

}  // namespace

uint32_t SessionImpl::NodeNumber() { return static_cast<uint32_t>(LeadingNumber(GetNodeId())); }

bool SessionImpl::AddRdpConnection(RdpConnection connection) {
  NX_LOGGER(kLogChannel);
  if (!connection) return false;
  const int number = connection->GetSessionId();
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    rdpConnections_[number] = connection;
  }
  // The observers keep the session and the connection alive while the link
  // is up; the connection drops them when it closes.
  auto self = Self();
  const bool launched = connection->Launch(
      [self, connection](uint8_t type, const std::vector<uint8_t>& payload) {
        self->OnRdpCommand(connection, type, payload);
      },
      [self, connection](int) { self->OnRdpClose(connection); });
  if (!launched) {
    // Its link is already down: it keeps no observers, and the table no entry.
    {
      std::lock_guard<std::mutex> lock(rdpMutex_);
      auto found = rdpConnections_.find(number);
      if (found != rdpConnections_.end() && found->second == connection) rdpConnections_.erase(found);
    }
    logger.Error("RDP connection of session %d cannot be launched", number);
    return false;
  }
  logger.Debug("RDP connection of session %d added", number);
  if (active_) {
    RdpHello hello;
    hello.first = static_cast<uint32_t>(connection->GetPeerId());
    hello.second = NodeNumber();
    connection->SendHello(hello);
  }
  return true;
}

void SessionImpl::SendRdpHellos() {
  std::vector<RdpConnection> connections;
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    for (const auto& entry : rdpConnections_) connections.push_back(entry.second);
  }
  const uint32_t node = NodeNumber();
  for (const RdpConnection& connection : connections) {
    RdpHello hello;
    hello.first = static_cast<uint32_t>(connection->GetPeerId());
    hello.second = node;
    connection->SendHello(hello);
  }
}

void SessionImpl::OnRdpCommand(const RdpConnection& connection, uint8_t type, const std::vector<uint8_t>& payload) {
  NX_LOGGER(kLogChannel);
  if (type != RDP::kHello && type != RDP::kHelloAck) return;
  const int number = connection->GetSessionId();
  RdpHello hello;
  if (payload.size() != sizeof(hello)) {
    logger.Warning("RDP %s of session %d ignored: %zu bytes, not %zu", type == RDP::kHello ? "hello" : "hello ack",
                   number, payload.size(), sizeof(hello));
    return;
  }
  std::memcpy(&hello, payload.data(), sizeof(hello));
  const std::string peer = std::to_string(hello.second);
  logger.Debug("RDP %s of session %d: channel %u, node #%s", type == RDP::kHello ? "hello" : "hello ack", number,
               hello.first, peer.c_str());
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    rdpPeers_[number] = peer;
  }
  if (!connection->GetFlag()) connection->SetPeerId(static_cast<int>(hello.first));
  const int channel = connection->GetPeerId();
  if (active_) SendInfoRdpChannel({{peer, std::to_string(channel)}});
  if (type == RDP::kHello) {
    RdpHelloAck ack;
    ack.first = static_cast<uint32_t>(channel);
    ack.second = NodeNumber();
    connection->SendHelloAck(ack);
  }
}

void SessionImpl::OnRdpClose(const RdpConnection& connection) {
  NX_LOGGER(kLogChannel);
  const int number = connection->GetSessionId();
  std::string peer;
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    auto held = rdpConnections_.find(number);
    if (held != rdpConnections_.end() && held->second != connection) {
      // A newer connection took this number: the entries under it, and the
      // daemon's channel of that number, are the newer one's.
      logger.Info("RDP connection of session %d closed; a newer one holds its number", number);
      return;
    }
    if (held != rdpConnections_.end()) {
      rdpConnections_.erase(held);
      auto found = rdpPeers_.find(number);
      if (found != rdpPeers_.end()) {
        peer = found->second;
        rdpPeers_.erase(found);
      }
    }
  }
  logger.Info("RDP connection of session %d with node #%s closed", number, peer.c_str());
  if (active_ && !peer.empty()) SendInfoRdpChannel({{peer, ""}});
  Session::Host::Get()->RdpChannelDisconnected(number);
}

Session::RdpConnection SessionImpl::DeviceConnectorWantsRdpConnection(const std::string& peerNodeId,
                                                                      const std::string& rdpAddress) {
  const std::optional<int> channel = RdpAddressValue(rdpAddress);
  if (!channel) return nullptr;
  std::lock_guard<std::mutex> lock(rdpMutex_);
  for (const auto& entry : rdpPeers_) {
    if (entry.second != peerNodeId) continue;
    auto found = rdpConnections_.find(entry.first);
    if (found == rdpConnections_.end() || !found->second) continue;
    if (found->second->GetPeerId() == *channel) return found->second;
  }
  return nullptr;
}

}  // namespace nexalis
