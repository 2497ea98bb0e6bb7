// The abstract blocking socket that a transport drives. Every byte stream
// between two peers (TLS, UDT, the in-process relay pair, RDP IRP channels,
// plain TCP in tests) implements it; one reader thread and one writer thread
// may be inside the same socket at once.
//
// Error codes are wire errno values (common/core/Errno.h): implementations
// translate native errno with nexalis::Compat::ToWire before reporting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/core/PathCounters.h"

namespace nexalis::IO {

class Socket {
 public:
  using Ptr = std::shared_ptr<Socket>;

  // Socket kinds as GetType reports them. 4 is not assigned.
  enum Type : int {
    kTypeTLS = 1,    // nexalis::Net::SSLSocket
    kTypeUDT = 2,    // nexalis::Net::UDTSocket
    kTypeRelay = 3,  // nexalis::Net::RelaySocket
    kTypeRDP = 5,    // nexalis::Net::RdpIRPSocket
    kTypeTCP = 6,    // nexalis::IO::TCPSocket: plain TCP, tests and benchmarks only
  };

  Socket();
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Places up to length bytes in the buffer and returns how many (at least 1
  // on success; 0 when length is 0). 0 or a negative value on failure or end
  // of stream, with *error set (38 when the connection object is gone). The
  // error pointer may be null.
  virtual int Read(void* buffer, size_t length, int* error) = 0;
  // Takes up to length bytes and returns how many (at least 1 on success); 0
  // or negative on failure with *error set. The error pointer may be null.
  virtual int Write(const void* data, size_t length, int* error) = 0;
  // One piece of a gathered write.
  struct Piece {
    const void* data;
    size_t length;
  };
  // Takes up to the pieces' total, in order, and returns how many bytes (as
  // Write). Sockets that GathersWrites take them in one system call without
  // joining them; the others write from the first piece that is not empty.
  virtual int WriteGather(const Piece* pieces, size_t count, int* error);
  // Whether WriteGather takes several pieces at once.
  virtual bool GathersWrites() const { return false; }
  virtual bool IsOpen() = 0;
  // Closes the connection: further reads and writes fail, and a read or write
  // blocked in another thread returns.
  virtual void Close() = 0;
  virtual int GetType() = 0;

  std::string GetDescription() const;

  // Sets received and sent to the byte counters. With text asked for and
  // traffic since the last reading, returns "<in>/<out> kbps" over the time
  // since then and starts a new window; a reading within the same
  // millisecond as the last one returns "" and changes nothing.
  std::string GetStatus(uint64_t& received, uint64_t& sent, bool text);

  uint64_t GetBytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  uint64_t GetBytesSent() const { return bytes_sent_.load(std::memory_order_relaxed); }

  // A count that grows whenever this socket's writes move bytes toward the
  // peer, also while a write call is still going on; its unit is the
  // socket's own, only its changes mean anything. The write watch of a link
  // reads it to tell a slow stream from a stalled one. By default the bytes
  // of finished writes, which suits sockets whose write calls return as
  // soon as some bytes moved (UDT's, for one).
  virtual uint64_t GetWriteProgress() { return GetBytesSent(); }

  // Which way this socket's writes carry a redirected device's data (its
  // reads carry the other way), for the path counters of sockets that copy
  // that data on its way; set by whoever runs a USB link over the socket.
  // Unset, nothing is counted.
  void SetWriteDirection(PathCounters::Direction writes) {
    write_direction_.store(static_cast<int>(writes), std::memory_order_relaxed);
  }

 protected:
  // Called by derived sockets: the description before the socket is shared,
  // the counters after each successful Read or Write.
  void SetDescription(std::string description) { description_ = std::move(description); }
  void AddBytesReceived(uint64_t bytes) { bytes_received_.fetch_add(bytes, std::memory_order_relaxed); }
  void AddBytesSent(uint64_t bytes) { bytes_sent_.fetch_add(bytes, std::memory_order_relaxed); }
  // The bytes the peer's TCP has acknowledged on a TCP descriptor (they grow
  // while a large write call blocks), 0 where the system does not tell.
  static uint64_t TcpBytesAcknowledged(int fd);
  // A copy of bytes being written, for the path counters.
  void CountWriteCopy(size_t bytes) const {
    const int direction = write_direction_.load(std::memory_order_relaxed);
    if (direction >= 0) PathCounters::Copy(static_cast<PathCounters::Direction>(direction), bytes);
  }

 private:
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<int> write_direction_{-1};  // a PathCounters::Direction, or -1
  std::mutex status_lock_;  // the last reading below
  uint64_t last_received_ = 0;
  uint64_t last_sent_ = 0;
  int64_t last_status_time_;  // wall-clock ms
  std::string description_;
};

}  // namespace nexalis::IO
