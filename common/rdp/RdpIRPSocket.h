// One IRP channel of an RDP connection as an IO::Socket of kind 5, so that a
// device connection runs a normal transport over it. The connection's reader
// thread hands each frame's payload over whole (no copy); Read copies the
// bytes out. Write sends one frame on the caller's thread.
#pragma once

#include "common/core/Semaphore.h"
#include "common/io/Socket.h"
#include "common/net/CountedSocket.h"
#include "common/rdp/Connection.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace nexalis::Net {

// Buffer and wake-up shared by the RDP data sockets. Lock order: the buffer
// mutex before the connection's observer mutex.
class RdpDataSocket : public IO::Socket, public RDP::DataObserver, public CountedSocket {
 public:
  // Waits for bytes; returns what is buffered, up to size (also after the
  // channel closed), then fails with 32 once the channel is closed and empty.
  int Read(void* buffer, size_t size, int* error) override;
  void Close() override;
  // Bytes of no frame's payload (a copy), or the channel's close (none).
  void OnData(const uint8_t* data, size_t length) override;
  // Takes the payload's buffer; no bytes after the offset: the peer closed.
  void OnPayload(std::vector<uint8_t>& payload, size_t offset) override;
  void OnClose(int error) override;

 protected:
  // Received bytes: a payload from `offset` on.
  struct Piece {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
  };
  void AddLocked(Piece piece);

  std::mutex mutex_;
  std::deque<Piece> pieces_;
  Core::Semaphore semaphore_;
};

class RdpIRPSocket : public RdpDataSocket, public std::enable_shared_from_this<RdpIRPSocket> {
 public:
  using Ptr = std::shared_ptr<RdpIRPSocket>;

  // Registers the socket as the channel's observer (not when the connection
  // is inactive: the socket is then closed from the start).
  static Ptr Create(RDP::Connection::Ptr connection, uint32_t channel);
  ~RdpIRPSocket() override;

  // Sends at most one frame's worth and returns how much it took; 32 on failure.
  int Write(const void* buffer, size_t size, int* error) override;
  bool IsOpen() override;
  // Tells the peer (once) and leaves the channel; a waiting Read wakes.
  void Close() override;
  int GetType() override { return kTypeRDP; }

 private:
  RdpIRPSocket(RDP::Connection::Ptr connection, uint32_t channel);
  void Leave();

  RDP::Connection::Ptr connection_;
  const uint32_t channel_;
  std::once_flag left_;
};

}  // namespace nexalis::Net
