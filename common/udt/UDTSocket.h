// The IO::Socket of kind 2: one connected UDT socket (a reliable byte
// stream over a punched UDP path). Made only by CreateUDTTransport. Read and
// Write may run at once on the transport's two loops, as UDT allows; errors
// are UDT's own codes (UDT::getlasterror_code).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/io/Socket.h"

namespace nexalis::Net {

class UDTSocket : public IO::Socket {
 public:
  using Ptr = std::shared_ptr<UDTSocket>;

  static Ptr Create(const std::string& description, int handle);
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

 private:
  UDTSocket(const std::string& description, int handle);
  // Reads into the pending bytes until count of them are there.
  bool Fill(size_t count, int* error);
  bool SkipStartupBlocks(int* error);

  std::atomic<int> handle_;
  // Reader-side state (the receive loop only).
  std::atomic<bool> discarding_{false};
  int max_blocks_ = 0;
  int discarded_ = 0;
  std::vector<char> pending_;
};

}  // namespace nexalis::Net
