// The byte-stream transport between two peers: one socket, one receive loop
// and one send loop of a thread each. Callers queue receives and sends with a
// callback and go on; callbacks run on the loop that did the work. Owners
// hold a Transport::Ptr and end it with Shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/io/Socket.h"

namespace nexalis::IO {

// Limit of the until-reads: a delimiter not found within this many bytes
// ends the read with 32.
constexpr size_t kMaxRecvUntilBytes = 1048576;  // bytes

// An asynchronous send holds a private copy of its bytes, of their own size,
// until it was written. The queued send task around the copy, with its
// allocations (the task node, the transport's hold and the caller's
// callback): under this.
constexpr size_t kQueuedSendTaskBytes = 256;  // bytes

// The memory an asynchronous send of `length` bytes holds until written.
// (A copy recycled from the transport's few pooled buffers is at most twice
// the length.)
constexpr size_t QueuedSendBytes(size_t length) { return length + kQueuedSendTaskBytes; }

class Transport {
 public:
  using Ptr = std::shared_ptr<Transport>;
  // (bytes written, wire errno); runs on the send loop.
  using OnSent = std::function<void(size_t bytes, int error)>;
  // (data, length, wire errno); runs on the receive loop, data valid only
  // during the call.
  using OnRecv = std::function<void(const char* data, size_t length, int error)>;
  // Stored for the owner and never interpreted by the transport.
  enum class Direction : int { Unknown = 0, Incoming = 1, Outgoing = 2 };

  // Wraps a connected socket; launches the receive loop "recv:<description>"
  // and the send loop "send:<description>". Performs no I/O.
  static Ptr Create(Socket::Ptr socket);

  virtual ~Transport() = default;

  // Closes the socket, then ends both loops after their queued tasks ran.
  virtual void Shutdown() = 0;
  virtual std::string GetDescription() = 0;
  virtual int GetType() = 0;
  virtual bool IsOpen() = 0;
  virtual Socket::Ptr GetSocket() = 0;
  // The socket's counters as Socket::GetStatus reports them.
  virtual void GetStatistics(uint64_t& received, uint64_t& sent) = 0;
  virtual void SetDirection(Direction direction) = 0;
  virtual Direction GetDirection() = 0;

  // Synchronous sends: the caller waits while the send loop writes its buffer
  // (no copy). Returns the bytes written; error gets the code of a failed
  // write. -1 when the transport is dead or the send loop refused the task.
  // Never call them from the send loop's own thread.
  virtual int Send(const char* data, size_t length) = 0;
  virtual int Send(const char* data, size_t length, int& error) = 0;
  // Asynchronous send of a private copy; the callback gets (written, error)
  // on the send loop. False, and no callback, when dead or not running.
  virtual bool Send(const char* data, size_t length, OnSent callback) = 0;

  // Receives. False, and no callback, when dead or the loop is not running
  // (or the callback is empty: a caller error, logged).
  // Up to size bytes: what the first successful socket read returned.
  virtual bool Recv(size_t size, OnRecv callback) = 0;
  // Exactly size bytes; a short read gives the socket's code, or 32.
  virtual bool RecvExact(size_t size, OnRecv callback) = 0;
  // Up to and including the first delimiter byte (32 when none within
  // kMaxRecvUntilBytes).
  virtual bool RecvUntil(char delimiter, OnRecv callback) = 0;
  // Up to and including the first occurrence of the delimiter string.
  virtual bool RecvUntilChars(std::string delimiter, OnRecv callback) = 0;
  // The level of the line a read or write writes when it finds the link
  // closed by the other side (info unless set); other failures stay errors.
  // A transport that writes no such line ignores it.
  virtual void SetEndLevel(int level) { (void)level; }
};

// Reads exactly length bytes on the caller's thread, retrying reads that
// report 35 at once. Returns the count; *error (may be null) gets the code of
// the last read, or 32 for a short read without one.
uint32_t ReadExact(const Socket::Ptr& socket, void* buffer, size_t length, int* error);

}  // namespace nexalis::IO
