// Inside of the peer connector (daemon/connections/DeviceConnector.h), shared by
// its three source files: the tickets and listeners (DeviceConnector.cpp),
// the link paths (DeviceConnectorPaths.cpp) and the handshake and channel
// use (DeviceConnectorHandshake.cpp).
//
// The inside is held by shared pointer: every thread that makes or reads a
// link (acceptor hand-overs, TCP connector workers, hole punchers, receive
// loops) holds it weakly, so a link that ends after the connector finds it
// gone and drops itself.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/WorkLoop.h"
#include "daemon/connections/DeviceConnector.h"

namespace nexalis {

class Session::DeviceConnector::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options options);

  bool Launch(Delegate* delegate, uint16_t& port);
  void Terminate();
  bool SetSSLContext(SSL::Context context);

  bool RegisterConnection(const std::string& cid, const Json::Value& command);
  bool RegisterChannel(const std::string& chid, const Json::Value& command);
  bool GetTicketPhase(const std::string& id, std::string& phase);
  bool GetTicketPhase(const std::string& id, TicketKind kind, std::string& phase);
  bool Cancel(const std::string& id);
  void CancelAll();
  bool Unregister(const std::string& id);

  // ---- Paths
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& redirectorId);
  bool PrepareUDP2(const std::string& id, const IPv4& localAddress, bool isConnection);
  bool ConnectWithUDP(const std::string& id, const IPv4& address, uint16_t port);
  bool ConnectWithRDP(const std::string& chid, const std::string& rdpAddress, bool accept);
  bool DialAnswering(const std::string& id, const std::string& address);

  // ---- Channel use
  bool UseChannel(const Json::Value& command);

 private:
  struct Ticket {
    bool isChannel = false;
    std::string id;
    std::string peerNodeId;
    std::string peerSerialText;
    int64_t peerSerial = 0;
    std::string phase;
    Json::Value parameters;
    // A channel whose link succeeded holds it until "chan_use".
    IO::Transport::Ptr transport;
    // A channel's link whose handshake this side matched and is answering:
    // it is the channel's from then on, so a second link cannot overtake it
    // while the answer is sent.
    IO::Transport::Ptr answered;
  };

  struct Puncher {
    Net::NATT::UDPHolePuncher::Ptr puncher;
    IPv4 localAddress{};  // the endpoint announced: external address, bound port
    uint16_t localPort = 0;
    IPv4 peerAddress{};
    uint16_t peerPort = 0;
    bool isConnection = false;
  };

  // One link waiting for (or reading) the peer's handshake.
  struct Link {
    IO::Transport::Ptr transport;
    // The ticket the link was made for, when this side answers a link it
    // made for a ticket (relay TLS server, RDP accept role): the handshake
    // must name it.
    std::string expectedId;
    // An accepted direct link: the peer certificate's serial, checked
    // against the ticket the handshake names.
    bool acceptedTls = false;
    int64_t peerSerial = 0;
    uint64_t guard = 0;  // task id of the handshake time limit
  };
  using LinkPtr = std::shared_ptr<Link>;

  // ---- Delivery to the session
  Delegate* GetDelegate();
  SSL::Context GetContext();
  std::string GetNodeId();
  // Posts a delegate call to the session loop. The call is dropped (and
  // `carried` shut down) when the connector was terminated meanwhile. False
  // when nothing could be posted: `carried` is then the caller's to end.
  bool Post(std::function<void(Delegate&)> call, IO::Transport::Ptr carried = nullptr);

  // ---- Links in progress (DeviceConnectorPaths.cpp)
  void OnTCPConnection(const std::string& id, int socket, const std::string& peer);
  void OnRelayConnection(const std::string& id, const std::string& redirectorId, int socket, const std::string& peer);
  void OnUDPConnection(const std::string& id, int socket, const std::string& peer);
  void OnTransportCreated(const std::string& id, const IO::Transport::Ptr& transport);
  // Removes the id's puncher record; the puncher itself is returned so that
  // it ends outside the lock.
  Net::NATT::UDPHolePuncher::Ptr TakePuncher(const std::string& id);

  // ---- Handshake (DeviceConnectorHandshake.cpp)
  bool SendHandshake(const IO::Transport::Ptr& transport, const std::string& id);
  // Starts (or continues) reading the handshake: exactly `size` bytes.
  void ReadHandshake(const std::string& id, const LinkPtr& link, size_t size);
  void OnRecv(const std::string& id, const LinkPtr& link, const char* data, size_t length, int error);
  void ProcessHandshake(const LinkPtr& link, const Json::Value& handshake, bool answering, const std::string& linkId);
  void CompleteConnection(const std::string& id, const IO::Transport::Ptr& transport, int error);
  // The ...Locked steps run under the ticket lock; a transport's Shutdown
  // waits for its loops, whose callbacks take that lock, so the transports
  // they end are collected in `ending` and shut down after the lock.
  using Ending = std::vector<IO::Transport::Ptr>;
  bool CompleteConnection_ChanTicketLocked(const std::string& id, Ticket& ticket, const IO::Transport::Ptr& transport,
                                           int error, Ending& ending);
  void CompleteConnection_ConnTicketLocked(const std::string& id, Ticket& ticket, const IO::Transport::Ptr& transport,
                                           int error, Ending& ending);
  void FailedChannel_TicketLocked(const std::string& id, Ticket& ticket, const IO::Transport::Ptr& transport, int error,
                                  Ending& ending);
  static void End(const Ending& ending);
  bool UseChannelLocked(const std::string& use, const std::vector<std::string>& chids, bool scalar,
                        const Json::Value& params, const std::string& cid, Ending& ending);
  // Arms the handshake time limit of a link (false, link not armed, after
  // Terminate); Untrack ends it.
  bool Track(const LinkPtr& link);
  void Untrack(const LinkPtr& link);
  LinkPtr NewLink(const IO::Transport::Ptr& transport);

  // Link callbacks in progress on connector, acceptor and puncher threads
  // (greetings and TLS handshakes). Terminate waits for them, so that none
  // runs on after it (with the TLS library ended under it). Enter is false
  // once Terminate started: the caller closes its socket and returns.
  bool EnterCallback();
  void LeaveCallback();
  class CallbackScope {
   public:
    explicit CallbackScope(Impl& impl) : impl_(impl), entered_(impl.EnterCallback()) {}
    ~CallbackScope() {
      if (entered_) impl_.LeaveCallback();
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    bool Entered() const { return entered_; }

   private:
    Impl& impl_;
    const bool entered_;
  };
  // Waits (at most options_.terminateWaitMs) until no callback of another
  // thread runs.
  void CloseCallbacksAndWait();

  const Options options_;

  std::mutex callbackMutex_;
  std::condition_variable callbacksDone_;
  size_t callbacks_ = 0;
  bool callbacksClosed_ = false;

  std::mutex stateMutex_;  // launched_, delegate_, context_, acceptors, guard_, links_
  bool launched_ = false;
  Delegate* delegate_ = nullptr;
  SSL::Context context_;
  Net::TCPAcceptor::Ptr acceptor4_;
  Net::TCPAcceptor::Ptr acceptor6_;
  nexalis::Core::WorkLoop::Ptr guard_;  // handshake time limits
  std::map<Link*, LinkPtr> links_;

  std::mutex ticketMutex_;  // tickets_ and every ticket's fields
  std::map<std::string, Ticket> tickets_;
  // Signalled after a ticket completed, went or lost its answered link.
  std::condition_variable ticketsChanged_;

  std::mutex puncherMutex_;  // punchers_
  std::map<std::string, Puncher> punchers_;

  std::mutex dialsMutex_;  // dials_
  // The TCP connectors of outgoing direct links still dialling, by ticket id.
  std::map<std::string, std::weak_ptr<Net::TCPConnector>> dials_;
};

}  // namespace nexalis
