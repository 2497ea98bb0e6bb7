// The transport of the UDP path between two daemons: UDT over a punched UDP
// socket (common/natt/UDPHolePuncher.h). The side whose external endpoint
// is the higher connects ("Master"), the other accepts ("Slave"); each side
// passes its own endpoint first, so the two always take opposite roles.
// After UDT has connected, a start-up exchange proves that the stream works
// both ways:
//
//   Master  8 zero bytes at once, again after every 100 ms without an
//           answer, at most 101 times; waits for 8 bytes from the Slave
//   Slave   8 zero bytes once, when the Master's first 8 bytes arrived;
//           waits at most 10000 ms for them
//
// Options of every connection (UDT level 0): UDT_MSS 1400, UDT_SNDBUF and
// UDT_RCVBUF 50000000, UDT_SNDSYN and UDT_RCVSYN true, UDT_LINGER off (a
// close never waits for unsent data), UDT_CC the path control of
// common/udt/UDTPathControl.h (the TCP-like control of common/udt/UDTCC.h
// with the path's liveness and the resend of a stalled direction).
//
// The peer connector calls it from the puncher's completion and then runs
// its handshake (or TLS, common/ssl/SSLStreamSocket.h) over the transport.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>

#include "common/io/Transport.h"

namespace nexalis::Net {

constexpr size_t kStartupBlockBytes = 8;  // zero bytes of the start-up exchange
constexpr int kUDTMSS = 1400;             // bytes
constexpr int kUDTBufferBytes = 50000000;
constexpr int kUDTListenBacklog = 10;
constexpr int kUDTConnectAttempts = 2;
// UDT error codes the connect reacts to.
constexpr int kUDTErrorNoServer = 1001;
constexpr int kUDTErrorConnected = 5002;
constexpr int kUDTErrorTimeout = 6003;
constexpr int kUDTErrorConnectionLost = 2001;

struct UDTOptions {
  static constexpr int kMasterInterval = 100;   // ms between start-up blocks
  static constexpr int kMasterSends = 101;      // start-up blocks at most
  static constexpr int kSlaveTimeout = 10000;   // ms for the Master's block
  static constexpr int kAcceptTimeout = 30000;  // ms for the Master to connect
  static constexpr int kDeadLink = 20000;       // ms without a packet from the peer

  int master_interval_ms = kMasterInterval;
  int master_sends = kMasterSends;
  int slave_timeout_ms = kSlaveTimeout;
  // The accepting side waits this long for a connection from the expected
  // peer; connections from anywhere else are refused meanwhile.
  int accept_timeout_ms = kAcceptTimeout;
  // The connecting side makes this many connect attempts while they time
  // out or find no server (UDT asks for about 3 s; an attempt is given up
  // after 5 s), each on a new UDT socket over the same UDP socket.
  int connect_attempts = kUDTConnectAttempts;
  // A link whose connection hears nothing from the peer for this long fails
  // (UDTSocket); 0: only when UDT itself gives up.
  int dead_link_ms = kDeadLink;
};

// The step at which making a UDT transport over a punched socket failed.
enum class UDTStep {
  kNone,
  kSocket,   // UDT could not make its socket or take the punched one
  kConnect,  // this side connects: the peer never answered UDT's connect
  kAccept,   // this side accepts: no connection came from the peer in time
  kStartup,  // connected, but the start-up exchange did not complete
};
// What went wrong at the step, in words for the log.
const char* DescribeUDTStep(UDTStep step);

// Moves the UDP socket a UDT socket is about to be bound to (UDT::bind2) to
// a descriptor number that ordinary allocation does not hand out soon again,
// and returns that number (the original is closed); on failure returns udp
// unchanged. UDT closes a channel's descriptor before it stops the thread
// that reads it, in its garbage collector and holding its global lock: a
// number handed out again in between is read by that thread, which takes the
// new owner's datagrams or, on a blocking socket with nothing to read, holds
// itself and every UDT call of the process for good. Every UDP socket given
// to UDT goes through here.
int MoveToUDTChannelRange(int udp);

// Starts the UDT library for this process, once; every UDT user calls it
// before its first UDT call. The library is stopped at exit (every UDT
// socket still open is closed and its threads joined) before the library's
// own static state is destroyed: its collector thread, left running, would
// go on freeing sockets out of tables that are being destroyed under it.
// A child made by fork does not stop the library it inherited (the threads
// stayed behind in the parent).
void StartUDT();

// The start-up exchange over an established stream (UDT's, in practice).
// True when it proved the stream works both ways; a receive that fails is
// no answer, on either side.
bool MasterStartup(const IO::Transport::Ptr& transport, const UDTOptions& options);
bool SlaveStartup(const IO::Transport::Ptr& transport, const UDTOptions& options);

}  // namespace nexalis::Net

namespace nexalis::IO {

// Runs UDT over the punched socket `udp` and its start-up exchange; blocks
// the caller until both have finished. local/local_port are this side's
// external endpoint, remote/remote_port the peer's. Null on any failure,
// with the step that failed in *failed when given.
//
// The UDP socket belongs to this call from the start: it is closed here on
// a failure before UDT took it, and by UDT (some seconds after its last UDT
// socket is closed) afterwards. Callers never close it.
Transport::Ptr CreateUDTTransport(int udp, const boost::asio::ip::address_v4& local, unsigned short local_port,
                                  const boost::asio::ip::address_v4& remote, unsigned short remote_port);
Transport::Ptr CreateUDTTransport(int udp, const boost::asio::ip::address_v4& local, unsigned short local_port,
                                  const boost::asio::ip::address_v4& remote, unsigned short remote_port,
                                  const Net::UDTOptions& options, Net::UDTStep* failed = nullptr);

// Over a UDT transport: waits until the peer has acknowledged everything sent
// on it, the connection has ended, or timeoutMs passed, so that a Shutdown
// that follows does not drop it (UDT's close, lingering never, discards what
// is unacknowledged, where a TCP close still delivers it). True when all of
// it was acknowledged; any other transport returns true at once.
bool AwaitAcknowledged(const Transport::Ptr& transport, int timeoutMs);

}  // namespace nexalis::IO
