// The IO::Socket of kind 2: one connected UDT socket (a reliable byte
// stream over a punched UDP path). Made only by CreateUDTTransport. Read and
// Write may run at once on the transport's two loops, as UDT allows; errors
// are UDT's own codes (UDT::getlasterror_code). UDT copies what is sent into
// its buffer and its own thread sends it; its receiving thread fills the
// receive buffer, and Read copies out of it: a hand-off and a copy each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io/Socket.h"
#include "common/net/CountedSocket.h"

namespace nexalis::Net {

class UDTSocket : public IO::Socket, public CountedSocket {
 public:
  using Ptr = std::shared_ptr<UDTSocket>;

  // channel: the UDP socket under the UDT socket (-1: not known). With
  // deadLinkMs above 0 and a channel whose datagrams the system time-stamps
  // (SIOCGSTAMP), a Read that finds no datagram arrived on the channel for
  // deadLinkMs closes the socket (not waiting to send) and fails with
  // kUDTErrorConnectionLost: UDT itself gives a silent peer up only after
  // about 48 s, while a live peer's UDT sends something (data, ACKs or
  // keep-alives) every few seconds, idle or not: at the longest twice its
  // expiry interval, about 2 s on a quiet path.
  static Ptr Create(const std::string& description, int handle, int channel = -1, int deadLinkMs = 0);
  ~UDTSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsOpen() override;
  // Gives the handle up once and closes it, which wakes a blocked Read or
  // Write with an error.
  void Close() override;
  int GetType() override { return kTypeUDT; }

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

 private:
  UDTSocket(const std::string& description, int handle, int channel, int deadLinkMs);
  // UDT::recv, waiting in slices while the dead-link bound is on; -1 with
  // *error set on failure.
  int Receive(char* buffer, int length, int* error);
  // Whether a datagram arrived on the channel within the dead-link bound.
  bool PeerHeardRecently();
  // Reads into the pending bytes until count of them are there.
  bool Fill(size_t count, int* error);
  bool SkipStartupBlocks(int* error);

  std::atomic<int> handle_;
  const int channel_;
  const int dead_link_ms_;
  // Reader-side state (the receive loop only).
  int64_t last_arrival_ = -1;  // the channel's last arrival stamp (us), -1 none
  int64_t last_heard_ = 0;     // steady ms of that arrival
  int64_t last_look_ = 0;      // steady ms of the last look at the stamp
  std::atomic<bool> discarding_{false};
  int max_blocks_ = 0;
  int discarded_ = 0;
  std::vector<char> pending_;
};

}  // namespace nexalis::Net
