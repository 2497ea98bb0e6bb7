// The peer connector of a session: the tickets of the channels and device
// connections the master server announces, the links between daemons that
// carry them and the report of every finished or failed link to the session.
//
// The master server names the path in its command and the session calls the
// matching operation:
//
//   path         set up                                   on the link
//   direct TCP   one side dials (ConnectWithTCP), the     TLS; the dialler
//                other accepts on the connector's         checks the peer's
//                listener                                 serial
//   relay        both dial the relay (ConnectWithTCP      TLS; both check the
//                with a redirector id) and greet it       peer's serial
//   UDP          both punch a hole (PrepareUDP2, then     none
//                ConnectWithUDP) and run UDT over it
//   RDP channel  an IRP channel of the peer's RDP          none
//                connection (ConnectWithRDP)
//
// On every path the two daemons then exchange the handshake of
// daemon/connections/PeerHandshake.h and check it against their tickets. A
// device connection's link goes to the session
// (DeviceConnectorEstablishedConnection); a channel keeps its link until the
// master server's "chan_use" (UseChannel) names its use.
//
// Threads: the session loop calls every operation; links are made on the
// acceptor's hand-over threads, the TCP connector's workers and the hole
// punchers' threads, and their handshakes run on the links' receive loops.
// Every outcome reaches the session as a task on its work loop. The ticket
// lock and the puncher lock are never held together; no blocking network
// work runs under the ticket lock.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/io/Transport.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/net/TCPAcceptor.h"
#include "common/net/TCPConnector.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "common/udt/UDTTransport.h"
#include "daemon/connections/PeerHandshake.h"
#include "daemon/session/Session.h"

namespace nexalis {

class Session::DeviceConnector {
 public:
  // One IPv4 address, four bytes in network order.
  using IPv4 = std::array<uint8_t, 4>;

  // Listening port used when the user record stores none.
  static constexpr uint16_t kDefaultPort = 5000;
  // Ports tried for the IPv4 listener, each a random 1-100 above the last.
  static constexpr int kListenAttempts = 100;
  // How long the TLS client of a relayed link waits for the server's dummy.
  static constexpr int64_t kDummyWait = 15000;  // ms
  // How long a relay may take to answer the greeting (it pairs the two
  // daemons first, refusing after 20 s without a partner).
  static constexpr int64_t kRelayAnswerTimeout = 30000;  // ms
  // How long a link waits for the peer's handshake before it is shut down:
  // a peer that connects and stays silent must not hold a transport and its
  // threads.
  static constexpr int64_t kHandshakeWait = 60000;  // ms
  // How long Terminate waits for links still being made on other threads
  // (their greetings and TLS handshakes fail once the peer ends too).
  static constexpr int64_t kTerminateWait = 15000;  // ms
  // The dummy after a relayed link's TLS handshake: 8 zero bytes, sent by
  // the TLS server through TLS.
  static constexpr size_t kDummyBytes = 8;
  // How long a channel's use ("chan_use") waits for a link whose peer's
  // handshake this side matched and is answering: the peer reports the
  // channel up once it read the answer, so the master server's "chan_use"
  // may come before this side's own completion of the link has run.
  static constexpr int64_t kAnsweringUseWait = 10000;  // ms

  struct Options {
    std::string ipv4Host = "0.0.0.0";
    std::string ipv6Host = "::0";
    int listenAttempts = kListenAttempts;
    int64_t dummyWaitMs = kDummyWait;
    int64_t relayAnswerTimeoutMs = kRelayAnswerTimeout;
    int64_t handshakeWaitMs = kHandshakeWait;
    int64_t terminateWaitMs = kTerminateWait;
    int64_t answeringUseWaitMs = kAnsweringUseWait;
    int tlsHandshakeTimeoutMs = Net::kHandshakeTimeout;
    uint32_t maxHandshakeBytes = PeerHandshake::kMaxBodyBytes;
    // The peer of a direct link speaks first (its TLS client hello): one
    // that stays silent is closed before it holds a handshake.
    Net::TCPAcceptor::Options acceptor = [] {
      Net::TCPAcceptor::Options options;
      options.firstBytesTimeoutMs = Net::TCPAcceptor::kFirstBytesTimeout;
      return options;
    }();
    // Makes the connector of an outgoing link; empty: TCPConnector::Create,
    // which reads the proxy settings.
    std::function<Net::TCPConnector::Ptr(Net::TCPConnector::Proxy)> makeConnector;
    Net::NATT::UDPHolePuncher::Options puncher;
    Net::UDTOptions udt;
    // Bytes written ahead of every handshake packet this side sends (tests:
    // empty headers, a header of a foreign type). Empty in the daemon.
    std::string handshakePreamble;
    // Called after this side sent its answer to a peer's handshake and
    // before that link completes its ticket (tests: a command that comes in
    // between). Empty in the daemon.
    std::function<void(const std::string& id)> afterAnswer;
  };

  class Delegate : public Session::Info {
   public:
    virtual void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& parameters,
                                                   IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& parameters,
                                                      IO::Transport::Ptr transport) = 0;
    // error: -1 a step of the connector failed, 0 cancelled, else the
    // transport's code.
    virtual void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                                         int error) = 0;
    virtual void DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string& devid,
                                                            const std::string& phase, int error) = 0;
    virtual void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const IPv4& address, uint16_t port,
                                                  bool isConnection) = 0;
    // Called on the session loop while the ticket lock is held.
    virtual void DeviceConnectorEstablishedChatChannel(const std::string& peerNodeId, IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                               const std::string& symmetricKey) = 0;
    virtual RdpConnection DeviceConnectorWantsRdpConnection(const std::string& peerNodeId,
                                                            const std::string& rdpAddress) = 0;
  };

  // The port tried after a taken one: 1 to 100 above it, wrapping at 16
  // bits, never 0 (which would listen on a port of the system's choice).
  static uint16_t NextListenPort(uint16_t port);

  DeviceConnector();
  explicit DeviceConnector(Options options);
  // Terminate, then the tables go.
  ~DeviceConnector();
  DeviceConnector(const DeviceConnector&) = delete;
  DeviceConnector& operator=(const DeviceConnector&) = delete;

  // Binds the delegate and listens (IPv4, then IPv6 on the same port); port
  // 0 means kDefaultPort. Writes back the port opened, 0 when none. False
  // when already launched, without a delegate, or when no IPv4 port opened.
  bool Launch(Delegate* delegate, uint16_t& port);
  // Stops listening and forgets every ticket, puncher and link in progress,
  // without notifications.
  void Terminate();
  // Context of the TLS peer links made from now on.
  bool SetSSLContext(SSL::Context context);

  // Tickets. The id must equal the command's "cid" / "chid".
  bool RegisterConnection(const std::string& cid, const Json::Value& command);
  bool RegisterChannel(const std::string& chid, const Json::Value& command);
  // Connection and channel tickets share one table of ids; a master
  // command about one kind must not act on a ticket of the other.
  enum class TicketKind { kConnection, kChannel };
  // True when a ticket exists, with its phase.
  bool GetTicketPhase(const std::string& id, std::string& phase);
  // True when a ticket of that kind exists, with its phase.
  bool GetTicketPhase(const std::string& id, TicketKind kind, std::string& phase);
  // Drops the ticket, stops its puncher and reports the failure with error
  // 0; false when there was none.
  bool Cancel(const std::string& id);
  void CancelAll();
  // Drops the ticket of a command whose path could not be started, without
  // a report: the command's reply tells the master server. False when there
  // was none.
  bool Unregister(const std::string& id);

  // Paths. addresses: "host:port" or "[ipv6]:port" texts, tried in order; a
  // non-empty redirector id dials a relay server.
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& redirectorId);
  bool PrepareUDP2(const std::string& id, const IPv4& localAddress, bool isConnection);
  bool ConnectWithUDP(const std::string& id, const IPv4& address, uint16_t port);
  bool ConnectWithRDP(const std::string& chid, const std::string& rdpAddress, bool accept);
  // The peer answers at `address` ("host:port" or "[ipv6]:port"), one of
  // the addresses of the ticket's direct TCP path: while that path still
  // dials others that do not answer, it gives up the present one and dials
  // this one next. False when no such path dials or the address is not one
  // it has yet to try.
  bool DialAnswering(const std::string& id, const std::string& address);

  // "chan_use" {"chid", "use", "params"}.
  bool UseChannel(const Json::Value& command);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nexalis
