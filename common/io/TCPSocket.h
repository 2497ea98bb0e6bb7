// A plain TCP socket over a connected file descriptor. The system's links run
// over TLS, UDT, relay or RDP sockets; this kind carries transports and
// message channels over loopback TCP in tests and benchmarks.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/io/Socket.h"

namespace nexalis::IO {

class TCPSocket : public Socket {
 public:
  using Ptr = std::shared_ptr<TCPSocket>;

  // Takes ownership of a connected stream socket; null for a negative fd.
  static Ptr Create(int fd, std::string description);
  // A connected pair over 127.0.0.1 (a listener on port 0, closed again),
  // tried anew on a new listener when its accept does not come in time.
  // False with *error (a wire errno) when a step fails.
  static bool CreateLoopbackPair(Ptr& client, Ptr& server, int* error = nullptr);

  ~TCPSocket() override;

  // 0 with 54 when the peer closed its side; 38 after Close.
  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  // One sendmsg of every piece.
  int WriteGather(const Piece* pieces, size_t count, int* error) override;
  bool GathersWrites() const override { return true; }
  bool IsOpen() override;
  // Shuts both directions down, which wakes a blocked Read or Write; the
  // descriptor itself is released by the destructor, so a concurrent call
  // never reaches a reused descriptor.
  void Close() override;
  int GetType() override;
  // Grows as the peer's TCP acknowledges bytes, also inside a blocked write.
  uint64_t GetWriteProgress() override { return GetBytesSent() + TcpBytesAcknowledged(fd_); }

  int GetFd() const { return fd_; }

 private:
  TCPSocket(int fd, std::string description);

  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace nexalis::IO
