// The daemon's two local endpoints: the control endpoint ("gui_host":"gui_port",
// where the application and the command-line tool connect through the control
// library) and the RDP channel endpoint ("gui_host":"rdp_port"). Both accept
// loopback TCP, wrap it in TLS with anonymous Diffie-Hellman, check which
// operating-system user owns the client end, and hand the connection to the
// daemon object through a callback. A control client whose console user has
// no valid identity is served here first ("request_login" until a valid
// "set_certificate").
//
// Only root and the console user may use the endpoints: the uid owning the
// client's end of the loopback connection (platform/peeruser) must be 0 or
// the console user's; any other client is closed with a log line as it is
// accepted, before it holds one of the acceptor's hand-overs; so is, quietly,
// a client that closed its end before it could be checked (its owner is
// gone). The clients of one allowed user hold at most all hand-overs but
// kHandOversKeptForOtherUser, at most kMaxClientsPerUser control
// connections, and at most all waiting places but kWaitingKeptForOtherUser.
// Unidentified clients wait a bounded time, and only so many at once.
//
// Process-wide state behind free functions; the callbacks run on the
// acceptors' hand-over threads with no lock held, and must not call Cleanup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/json/Connection.h"
#include "common/net/TCPAcceptor.h"
#include "common/settings/User.h"
#include "daemon/endpoints/EndpointContext.h"

namespace nexalis {

namespace RDP {
class Connection;
}

namespace Control::Host {

using IncommingControlCallback = std::function<void(Settings::User::Ptr, JSON::Connection::Ptr)>;
using IncommingRdpCallback = std::function<void(Settings::User::Ptr, std::shared_ptr<RDP::Connection>)>;

// How long an unidentified control client may take to deliver its
// certificate before it is closed.
inline constexpr int64_t kLoginWait = 10 * 60 * 1000;  // ms
// Hand-overs of an endpoint that the clients of one user never hold all:
// they stay free for the other user allowed (root or the console user).
inline constexpr size_t kHandOversKeptForOtherUser = 16;
// Unidentified control clients waiting at once; one beyond is closed.
inline constexpr size_t kMaxWaitingClients = 16;
// Waiting places that the clients of one user never hold all: they stay
// free for the other user allowed.
inline constexpr size_t kWaitingKeptForOtherUser = 4;
// Control connections of one user at once, identified or not, from the TLS
// handshake until the connection is gone (its threads and descriptor given
// back); one beyond is closed.
inline constexpr size_t kMaxClientsPerUser = 32;
// What one control client may cost the daemon. Replies and notifications
// queue for it up to this many bytes, counted as what they hold (one frame
// of any allowed size always fits); a client whose queue would pass it is
// dropped: the session's loop never waits for a client.
inline constexpr size_t kClientSendQueueBytes = 16 << 20;  // bytes
// What the send queues of all control clients together may hold; when a
// frame would pass it, the client holding the most of it is dropped (a frame
// into an empty queue always goes, so a client that reads is served
// whatever the others hold, and a prompt client is never the one dropped).
inline constexpr size_t kClientsSendQueueBytes = 64 << 20;  // bytes
// Requests of one client waiting for the session's loop; at this many the
// endpoint reads nothing more from that client until one was handled.
inline constexpr size_t kClientRequestsInFlight = 8;
// Bytes of received frames all control clients together hold (in receive
// buffers and in requests not yet handled); a client whose next frame does
// not fit waits, unread, until others' frames were handled.
inline constexpr size_t kClientsHeldBytes = 64 << 20;  // bytes

// Bounds and sources of an endpoint; tests shorten them.
struct Options {
  Options();
  int64_t loginWaitMs = kLoginWait;
  size_t maxWaitingClients = kMaxWaitingClients;
  size_t maxWaitingClientsPerUser = kMaxWaitingClients - kWaitingKeptForOtherUser;
  size_t maxClientsPerUser = kMaxClientsPerUser;
  // The control connections' channel: a send to a client that stops
  // reading fails that client after three idle ping periods, or at once
  // when its send queue is full; the bounds above (the held bytes and the
  // queues' total shared by every endpoint of the process unless a test
  // gives its own).
  JSON::Connection::Options channel;
  // Every client comes from a loopback address, so the per-key bound of
  // hand-overs is one per user (all but kHandOversKeptForOtherUser); the
  // endpoint sets admit (the user check); a TLS client speaks first; a port
  // in use is never shared (the caller then tries another). Its
  // logSummaryMs is also how often the counts of one user's clients (those
  // refused, and each kind of line its admitted clients make) are said (the
  // first of each user is logged at once).
  Net::TCPAcceptor::Options acceptor;
  // Where the TLS context comes from; null: the process's (made once).
  ContextSource::Ptr contexts;
};

// Opens the control endpoint; false when the port cannot be opened.
bool Setup(const std::string& host, const std::string& port, IncommingControlCallback callback);
// Opens the RDP channel endpoint; false when the port cannot be opened.
bool SetupRdp(const std::string& host, const std::string& port, IncommingRdpCallback callback);
// The same with other bounds (tests); Setup and SetupRdp use Options().
bool SetupWithOptions(const std::string& host, const std::string& port, IncommingControlCallback callback,
                      const Options& options);
bool SetupRdpWithOptions(const std::string& host, const std::string& port, IncommingRdpCallback callback,
                         const Options& options);
// Ends both endpoints and every connection not yet handed over, and returns
// once no client is being handed over any more.
void Cleanup();

// The bound ports (useful after opening port "0"); empty when closed.
std::string ControlPort();
std::string RdpPort();
// Unidentified control clients waiting for their certificate now.
size_t WaitingClients();

}  // namespace Control::Host
}  // namespace nexalis
