// The IO::Socket of kind 2: one connected UDT socket (a reliable byte
// stream over a punched UDP path). Made only by CreateUDTTransport. Read and
// Write may run at once on the transport's two loops, as UDT allows; errors
// are UDT's own codes (UDT::getlasterror_code). UDT copies what is sent into
// its buffer and its own thread sends it; its receiving thread fills the
// receive buffer, and Read copies out of it: a hand-off and a copy each way.
//
// Nothing here waits on a lock of UDT's that a blocked sender holds: every
// option is set before the socket carries a byte (UDT's setsockopt takes the
// send lock), and UDT's linger is off from the start (UDTTransport.cpp), so
// Close returns at once whatever the senders do. A path being abandoned has
// no data worth waiting for: the parcels not acknowledged are sent again on
// the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/io/Socket.h"
#include "common/net/CountedSocket.h"
#include "common/udt/UDTPathControl.h"

namespace nexalis::Net {

class UDTSocket : public IO::Socket, public CountedSocket {
 public:
  using Ptr = std::shared_ptr<UDTSocket>;

  // channel: the UDP socket under the UDT socket, connected to the peer's
  // endpoint (so that only the peer's datagrams are read on it; -1: not
  // known). The dead-link bound: with deadLinkMs above 0 and a channel
  // whose datagrams the system time-stamps (SIOCGSTAMP), a Read or Write
  // that waits looks every liveness slice (a quarter of the bound, 10 to
  // 1000 ms) at when the last datagram from the peer arrived, and sends the
  // peer a heartbeat (kHeartbeatBytes zero bytes, shorter than any UDT
  // packet: the peer's UDT reads and drops it); the peer's waiting calls
  // send theirs, idle or not. When nothing arrived for deadLinkMs the socket
  // is closed and the call fails with kUDTErrorConnectionLost (so does the
  // other direction's call then): UDT itself never gives a silent peer up
  // under the system's control (UDTPathControl), whose fixed expiry interval
  // restarts with every keep-alive or resend it sends.
  static Ptr Create(const std::string& description, int handle, int channel = -1, int deadLinkMs = 0);
  ~UDTSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsOpen() override;
  // Gives the handle up once and closes it, which wakes a blocked Read or
  // Write with an error. Returns at once (no linger).
  void Close() override;
  int GetType() override { return kTypeUDT; }

  // Waits until the peer has acknowledged everything written so far (and so
  // can read it), the connection has ended or closed, or timeoutMs passed.
  // Close drops what is unacknowledged: a side that ends a link right after
  // its last write and wants the peer to read that write waits here first.
  // True when nothing written is left unacknowledged.
  bool AwaitAcknowledged(int timeoutMs);

  // The accepting side, after its start-up answer: up to maxBlocks 8-byte
  // zero blocks at the front of the stream are start-up blocks the
  // connecting side sent before it saw the answer, and are dropped. The
  // first block that is not all zero ends the dropping and is delivered
  // whole. What follows the exchange never begins with such a block: a TLS
  // record never starts with a zero byte, and the peer handshake header
  // that may is itself skipped by its reader.
  void DiscardStartupBlocks(int maxBlocks);
  int DiscardedStartupBlocks() const { return discarded_; }

  // UDT's packet counters of the connection in one line, for the log of a
  // failed exchange: what was sent, received, lost and sent again.
  std::string DescribeCounters();
  // Bytes UDT's send buffer can still take (0: a sender would wait), -1
  // when UDT cannot say.
  int64_t SendRoom();

  // What the connection's control did (null without the system's control).
  std::shared_ptr<const UDTPathControl::Record> GetControlRecord() const { return record_; }

  static constexpr size_t kHeartbeatBytes = 4;

 private:
  UDTSocket(const std::string& description, int handle, int channel, int deadLinkMs);
  // UDT::recv, waiting in slices while the dead-link bound is on; -1 with
  // *error set on failure.
  int Receive(char* buffer, int length, int* error);
  // After a call that waited a slice: whether a datagram from the peer
  // arrived within the bound (or the socket was closed meanwhile, which
  // the next UDT call reports); sends a heartbeat once per slice.
  bool PeerHeardRecently();
  // Ends a call that failed with UDT's code: the link closed as dead (once,
  // with its log line) when the peer was not heard, and every failure after
  // that reported as kUDTErrorConnectionLost.
  int Fail(int code, int* error);
  // Reads into the pending bytes until count of them are there.
  bool Fill(size_t count, int* error);
  bool SkipStartupBlocks(int* error);

  std::atomic<int> handle_;
  const int dead_link_ms_;
  int slice_ms_ = 0;
  // A descriptor of the channel of this socket's own (UDT closes its own
  // some time after the connection ended): arrival stamps and heartbeats.
  // Used and closed under close_lock_, so no call touches a number the
  // close gave back.
  std::mutex close_lock_;
  int channel_ = -1;
  // Arrival stamps (under close_lock_).
  int64_t last_arrival_ = -1;  // the channel's last arrival stamp (us), -1 none
  int64_t last_heard_ = 0;     // steady ms of that arrival
  int64_t last_look_ = 0;      // steady ms of the last look at the stamp
  int64_t last_heartbeat_ = 0; // steady ms of the last heartbeat
  std::atomic<bool> dead_{false};  // closed by the dead-link bound
  std::shared_ptr<UDTPathControl::Record> record_;
  // Reader-side state (the receive loop only).
  std::atomic<bool> discarding_{false};
  int max_blocks_ = 0;
  int discarded_ = 0;
  std::vector<char> pending_;
};

}  // namespace nexalis::Net
