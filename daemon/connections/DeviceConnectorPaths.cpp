// The peer connector's four link paths: direct TCP with TLS, relay with TLS,
// UDP hole with UDT, and an IRP channel of an RDP connection. Every path ends
// in the handshake (DeviceConnectorHandshake.cpp) or completes its ticket
// with -1.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"
#include "common/rdp/RdpIRPSocket.h"
#include "common/ssl/SSLSocket.h"
#include "daemon/connections/DeviceConnectorImpl.h"

#include <optional>
#include "daemon/connections/RelayGreeting.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr int kFailed = -1;  // a step of the connector failed

boost::asio::ip::address_v4 ToAddress(const Session::DeviceConnector::IPv4& address) {
  return boost::asio::ip::address_v4(address);
}

std::string Dotted(const Session::DeviceConnector::IPv4& address) { return ToAddress(address).to_string(); }

// Reads exactly `length` bytes from a connected socket within timeoutMs;
// false when the stream ended, failed or the time ran out first.
bool ReadWithin(int socket, uint8_t* buffer, size_t length, int64_t timeoutMs) {
  const int64_t deadline = Core::Tools::SteadyTime() + timeoutMs;
  size_t got = 0;
  while (got < length) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) return false;
    pollfd entry{socket, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(socket, buffer + got, length - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- Direct TCP and relay --------------------------------------------------------

bool Session::DeviceConnector::Impl::ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                                                    const std::string& redirectorId) {
  NX_LOGGER(kLogChannel);
  if (!addresses.isArray()) {
    logger.Error("Bad argument: addresses is not array");
    return false;
  }
  if (addresses.empty()) {
    logger.Error("Bad argument: addresses is empty");
    return false;
  }
  Net::TCPConnector::Endpoints endpoints;
  for (const Json::Value& address : addresses) {
    if (!address.isString()) continue;
    std::string host;
    std::string port;
    Net::Tools::SplitHostPort(address.asString(), host, port);
    endpoints.emplace_back(host, port);
  }
  if (endpoints.empty()) {
    logger.Error("Bad argument: addresses is empty");
    return false;
  }
  const Net::TCPConnector::Proxy proxy =
      redirectorId.empty() ? Net::TCPConnector::DirectThenProxy : Net::TCPConnector::ProxyIfEnabled;
  Net::TCPConnector::Ptr connector =
      options_.makeConnector ? options_.makeConnector(proxy) : Net::TCPConnector::Create(proxy);
  if (!connector) return false;
  std::weak_ptr<Impl> weak = weak_from_this();
  // A direct path that is still dialling can be told where the peer answers.
  const bool direct = redirectorId.empty() && !id.empty();
  if (direct) {
    std::lock_guard<std::mutex> lock(dialsMutex_);
    dials_[id] = connector;
  }
  const bool started = connector->Connect(endpoints, [weak, id, redirectorId, direct](int socket,
                                                                                       const std::string& peer) {
    auto self = weak.lock();
    if (!self) {
      if (socket >= 0) close(socket);
      return;
    }
    if (direct) {
      std::lock_guard<std::mutex> lock(self->dialsMutex_);
      self->dials_.erase(id);
    }
    if (redirectorId.empty()) {
      self->OnTCPConnection(id, socket, peer);
    } else {
      self->OnRelayConnection(id, redirectorId, socket, peer);
    }
  });
  if (!started && direct) {
    std::lock_guard<std::mutex> lock(dialsMutex_);
    dials_.erase(id);
  }
  return started;
}

bool Session::DeviceConnector::Impl::DialAnswering(const std::string& id, const std::string& address) {
  Net::TCPConnector::Ptr connector;
  {
    std::lock_guard<std::mutex> lock(dialsMutex_);
    auto found = dials_.find(id);
    if (found == dials_.end()) return false;
    connector = found->second.lock();
  }
  if (!connector) return false;
  std::string host;
  std::string port;
  Net::Tools::SplitHostPort(address, host, port);
  return connector->Prefer(host, port);
}

void Session::DeviceConnector::Impl::OnTCPConnection(const std::string& id, int socket, const std::string& peer) {
  NX_LOGGER(kLogChannel);
  const bool incoming = id.empty();
  if (socket < 0) {
    if (incoming) {
      logger.Error("Incomming TCP channel with '%s' failed", peer.c_str());
    } else {
      logger.Error("Outgoing TCP channel %s failed", id.c_str());
      CompleteConnection(id, nullptr, kFailed);
    }
    return;
  }
  const SSL::Context context = GetContext();
  int64_t serial = 0;
  IO::Transport::Ptr transport;
  // From the TLS handshake on, Terminate waits for this link; after it, no
  // handshake starts.
  CallbackScope tls(*this);
  if (context && tls.Entered()) {
    transport = IO::CreateSSLTransport(peer, socket, context, incoming, &serial, options_.tlsHandshakeTimeoutMs);
  }
  if (!transport) {
    logger.Error("Failed to create SSL Transport with '%s'", peer.c_str());
    close(socket);
    if (!incoming) CompleteConnection(id, nullptr, kFailed);
    return;
  }
  logger.Info("Successful %s connection with '%s'", incoming ? "Incomming" : "Outgoing", peer.c_str());
  if (incoming) {
    // The handshake names the ticket; its serial is checked then.
    LinkPtr link = NewLink(transport);
    link->acceptedTls = true;
    link->peerSerial = serial;
    logger.Info("Waiting for Handshake from peer '%s'...", transport->GetDescription().c_str());
    ReadHandshake(std::string(), link, PeerHandshake::kHeaderBytes);
    return;
  }
  int64_t expected = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found != tickets_.end()) {
      known = true;
      expected = found->second.peerSerial;
    }
  }
  if (!known) {
    logger.Error("Connection %s not found", id.c_str());
    transport->Shutdown();
    return;
  }
  if (expected != serial) {
    logger.Error("Certificate mismatch (expected #%ld, got %ld)", static_cast<long>(expected),
                 static_cast<long>(serial));
    transport->Shutdown();
    CompleteConnection(id, nullptr, kFailed);
    return;
  }
  OnTransportCreated(id, transport);
}

void Session::DeviceConnector::Impl::OnRelayConnection(const std::string& id, const std::string& redirectorId,
                                                       int socket, const std::string& peer) {
  NX_LOGGER(kLogChannel);
  const std::string myNode = GetNodeId();
  if (socket < 0) {
    logger.Error("Unable to connect to Redirector #%s", redirectorId.c_str());
    CompleteConnection(id, nullptr, kFailed);
    return;
  }
  logger.Info("Connected to redirector #%s: cid: #%s", redirectorId.c_str(), id.c_str());
  logger.Debug("Redirector #%s is at '%s'", redirectorId.c_str(), peer.c_str());
  std::string peerNodeId;
  int64_t expected = 0;
  bool canceled = false;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found != tickets_.end()) {
      peerNodeId = found->second.peerNodeId;
      expected = found->second.peerSerial;
    } else {
      canceled = true;
    }
  }
  // Completed outside the ticket lock: completion takes it again.
  if (canceled) {
    logger.Error("We've connected to redirector #%s, but channel #%s was canceled.", redirectorId.c_str(),
                 id.c_str());
    close(socket);
    CompleteConnection(id, nullptr, kFailed);
    return;
  }

  // One write for the greeting; the answer may arrive in pieces, but all 32
  // bytes must come within the time limit.
  const RelayGreeting::Bytes greeting = RelayGreeting::BuildGreeting(myNode, peerNodeId, id);
  uint8_t answerBytes[RelayGreeting::kAnswerBytes] = {};
  const ssize_t sent = send(socket, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  RelayGreeting::Answer answer;
  bool greeted = sent == static_cast<ssize_t>(greeting.size()) &&
                 ReadWithin(socket, answerBytes, sizeof(answerBytes), options_.relayAnswerTimeoutMs);
  if (greeted) {
    answer = RelayGreeting::ParseAnswer(answerBytes);
    greeted = answer.status == 0;
  }
  if (!greeted) {
    logger.Error("Handhake with redirector #%s failed", redirectorId.c_str());
    close(socket);
    CompleteConnection(id, nullptr, kFailed);
    return;
  }
  logger.Info("Handshake with Redirector complete (Peer: '%s', Master: %d)", answer.peerName.c_str(), answer.master);

  const bool tlsClient = answer.master != 0;
  const SSL::Context context = GetContext();
  int64_t serial = 0;
  IO::Transport::Ptr transport;
  // From the TLS handshake on, Terminate waits for this link; after it, no
  // handshake starts.
  CallbackScope tls(*this);
  if (context && tls.Entered()) {
    transport =
        IO::CreateSSLTransport(answer.peerName, socket, context, !tlsClient, &serial, options_.tlsHandshakeTimeoutMs);
  }
  if (!transport) {
    logger.Error("Failed to create SSL Transport with '%s' via Redirector $%s", answer.peerName.c_str(),
                 redirectorId.c_str());
    close(socket);
    CompleteConnection(id, nullptr, kFailed);
    return;
  }
  if (serial != expected) {
    logger.Error("Certificate mismatch (expected #%ld, got %ld)", static_cast<long>(expected),
                 static_cast<long>(serial));
    transport->Shutdown();
    CompleteConnection(id, nullptr, kFailed);
    return;
  }
  logger.Info("Successful %s connection with '%s' via Redirector", tlsClient ? "Outgoing" : "Incomming",
              answer.peerName.c_str());

  if (tlsClient) {
    // The server's 8 zero bytes prove that TLS works both ways through the
    // relay. The wait's state is shared with the receive, so a receive that
    // completes after the wait gave up touches nothing of this frame.
    struct Dummy {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      bool ok = false;
    };
    auto dummy = std::make_shared<Dummy>();
    const bool queued = transport->RecvExact(kDummyBytes, [dummy](const char*, size_t length, int error) {
      std::lock_guard<std::mutex> lock(dummy->mutex);
      dummy->finished = true;
      dummy->ok = error == 0 && length == kDummyBytes;
      dummy->done.notify_all();
    });
    bool ok = false;
    if (queued) {
      std::unique_lock<std::mutex> lock(dummy->mutex);
      dummy->done.wait_for(lock, std::chrono::milliseconds(options_.dummyWaitMs), [&] { return dummy->finished; });
      ok = dummy->ok;
    }
    if (!ok) {
      logger.Error("Failed to recv dummy SSL handshake");
      transport->Shutdown();
      CompleteConnection(id, nullptr, kFailed);
      return;
    }
    OnTransportCreated(id, transport);
    return;
  }
  const char zeros[kDummyBytes] = {};
  if (transport->Send(zeros, sizeof(zeros)) != static_cast<int>(sizeof(zeros))) {
    logger.Error("Failed to send dummy SSL handshake");
    transport->Shutdown();
    CompleteConnection(id, nullptr, kFailed);
    return;
  }
  LinkPtr link = NewLink(transport);
  link->expectedId = id;
  logger.Info("Waiting for Handshake from peer '%s'...", transport->GetDescription().c_str());
  ReadHandshake(std::string(), link, PeerHandshake::kHeaderBytes);
}

// ---- UDP hole with UDT -------------------------------------------------------------

bool Session::DeviceConnector::Impl::PrepareUDP2(const std::string& id, const IPv4& localAddress, bool isConnection) {
  NX_LOGGER(kLogChannel);
  IPv4 external{};
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(puncherMutex_);
    if (punchers_.count(id) != 0) {
      logger.Error("Puncher of channel #%s already exists", id.c_str());
      return false;
    }
    Net::NATT::UDPHolePuncher::Ptr puncher =
        Net::NATT::UDPHolePuncher::Create(ToAddress(localAddress), 0, options_.puncher);
    if (!puncher) {
      logger.Error("Unable to make a UDP hole puncher for #%s on %s: the external-address probe got no answer, or "
                   "the NAT does not keep the port",
                   id.c_str(), Dotted(localAddress).c_str());
      return false;
    }
    boost::asio::ip::address_v4 address;
    unsigned short bound = 0;
    if (!puncher->Bind(address, bound)) {
      logger.Error("Unable to bind the UDP hole puncher of #%s", id.c_str());
      return false;
    }
    Puncher& record = punchers_[id];
    record.puncher = std::move(puncher);
    record.isConnection = isConnection;
    record.localAddress = address.to_bytes();
    record.localPort = bound;
    external = record.localAddress;
    port = bound;
  }
  if (Delegate* delegate = GetDelegate()) delegate->DeviceConnectorBoundUDPEndpoint2(id, external, port, isConnection);
  return true;
}

bool Session::DeviceConnector::Impl::ConnectWithUDP(const std::string& id, const IPv4& address, uint16_t port) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(puncherMutex_);
  auto found = punchers_.find(id);
  if (found == punchers_.end() || !found->second.puncher) {
    logger.Error("No puncher for UDP #%s", id.c_str());
    return false;
  }
  found->second.peerAddress = address;
  found->second.peerPort = port;
  std::weak_ptr<Impl> weak = weak_from_this();
  // The completion takes the puncher lock, so a punch that ends at once
  // waits until this call has returned.
  found->second.puncher->Launch(Dotted(address), std::to_string(port), [weak, id](int socket, std::string peer) {
    if (auto self = weak.lock()) {
      self->OnUDPConnection(id, socket, peer);
    } else if (socket >= 0) {
      close(socket);
    }
  });
  return true;
}

void Session::DeviceConnector::Impl::OnUDPConnection(const std::string& id, int socket, const std::string& peer) {
  NX_LOGGER(kLogChannel);
  std::unique_lock<std::mutex> lock(puncherMutex_);
  auto found = punchers_.find(id);
  if (found == punchers_.end() || !found->second.puncher) {
    if (socket >= 0) close(socket);
    logger.Error("Unable to find UDP session of connection #%s", id.c_str());
    return;
  }
  Puncher& record = found->second;
  if (socket < 0) {
    logger.Error("UDP path of #%s: the hole punch heard nothing from %s; the path is not up", id.c_str(),
                 peer.c_str());
    // A new endpoint to announce; the master server may start the punch
    // again with the peer's new one.
    boost::asio::ip::address_v4 address;
    unsigned short bound = 0;
    if (!record.puncher->Bind(address, bound)) return;
    record.localAddress = address.to_bytes();
    record.localPort = bound;
    const bool isConnection = record.isConnection;
    lock.unlock();
    if (Delegate* delegate = GetDelegate()) {
      delegate->DeviceConnectorBoundUDPEndpoint2(id, address.to_bytes(), bound, isConnection);
    }
    return;
  }
  // The lock guards the table and its records, not the path: UDT's set-up
  // (an accepting side waits up to its whole accept limit) runs on copies
  // of the endpoints, so that every other path's punch, preparation and
  // cancellation goes on meanwhile. A cancellation that comes now finds no
  // ticket when the handshake is sent.
  const IPv4 localAddress = record.localAddress;
  const uint16_t localPort = record.localPort;
  const IPv4 peerAddress = record.peerAddress;
  const uint16_t peerPort = record.peerPort;
  lock.unlock();
  // UDT takes the socket in every case (and closes it after a failure).
  Net::UDTStep failed = Net::UDTStep::kNone;
  IO::Transport::Ptr transport = IO::CreateUDTTransport(socket, ToAddress(localAddress), localPort,
                                                        ToAddress(peerAddress), peerPort, options_.udt, &failed);
  if (transport) {
    OnTransportCreated(id, transport);
    return;
  }
  logger.Error("Unable to switch UDP connection with %s to UDT", peer.c_str());
  // The master server hears only that the connection failed: the log
  // names the step of the path that did.
  logger.Error("UDP path of #%s failed: %s", id.c_str(), Net::DescribeUDTStep(failed));
  CompleteConnection(id, nullptr, kFailed);
}

// ---- RDP channel -------------------------------------------------------------------

bool Session::DeviceConnector::Impl::ConnectWithRDP(const std::string& chid, const std::string& rdpAddress,
                                                    bool accept) {
  NX_LOGGER(kLogChannel);
  std::string peerNodeId;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(chid);
    if (found != tickets_.end()) peerNodeId = found->second.peerNodeId;
  }
  Delegate* delegate = GetDelegate();
  RdpConnection rdp =
      delegate != nullptr ? delegate->DeviceConnectorWantsRdpConnection(peerNodeId, rdpAddress) : nullptr;
  if (!rdp) {
    logger.Error("No RDP connection of node %s at '%s' for channel #%s", peerNodeId.c_str(), rdpAddress.c_str(),
                 chid.c_str());
    return false;
  }
  // The chid is the IRP channel number on both sides.
  const uint64_t channel = RelayGreeting::IdNumber(chid);
  if (channel == 0 || channel > UINT32_MAX) {
    logger.Error("Channel id '%s' is not an RDP channel number", chid.c_str());
    return false;
  }
  IO::Socket::Ptr socket = Net::RdpIRPSocket::Create(rdp, static_cast<uint32_t>(channel));
  IO::Transport::Ptr transport = socket ? IO::Transport::Create(socket) : nullptr;
  if (!transport) return false;
  if (accept) {
    LinkPtr link = NewLink(transport);
    link->expectedId = chid;
    logger.Info("Waiting for Handshake for channel '%s'...", chid.c_str());
    ReadHandshake(std::string(), link, PeerHandshake::kHeaderBytes);
  } else {
    OnTransportCreated(chid, transport);
  }
  return true;
}

// ---- Every path -----------------------------------------------------------------------

void Session::DeviceConnector::Impl::OnTransportCreated(const std::string& id, const IO::Transport::Ptr& transport) {
  NX_LOGGER(kLogChannel);
  if (SendHandshake(transport, id)) {
    logger.Info("Waiting for Handshake from peer '%s'...", transport->GetDescription().c_str());
    ReadHandshake(id, NewLink(transport), PeerHandshake::kHeaderBytes);
    return;
  }
  logger.Error("We've connected with '%s', but channel %s was canceled. Shutting down...",
               transport->GetDescription().c_str(), id.c_str());
  CompleteConnection(id, transport, kFailed);
}

}  // namespace nexalis
