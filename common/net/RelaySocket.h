// One end of an in-process byte pipe: what one end writes the other reads.
// Each end is held by its owner (its transport); a pair whose owners are gone
// is released whether or not it was closed.
// The session core joins a "server" and a "client" end when a user connects
// a device of the own computer, so both sides of the USB redirection run in
// one process over ordinary transports.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/core/Semaphore.h"
#include "common/core/SpinLock.h"
#include "common/io/Socket.h"
#include "common/io/Transport.h"

namespace nexalis::Net {

class RelaySocket : public IO::Socket {
 public:
  using Ptr = std::shared_ptr<RelaySocket>;

  static constexpr int kClosedId = -1;

  // A new, unlinked, open end (callers pass id 0).
  static Ptr Create(const std::string& description, int id);
  // Joins two ends both ways.
  static void Link(const Ptr& a, const Ptr& b);

  ~RelaySocket() override;

  // Waits until size bytes are buffered or either end is closed; then
  // returns what is buffered (up to size). 0 with 54 when nothing is left
  // and an end is closed; -1 with 38 when this end is closed.
  int Read(void* buffer, size_t size, int* error) override;
  // Appends to the peer's buffer; -1 with 38 when this end is closed or
  // unlinked.
  int Write(const void* data, size_t size, int* error) override;
  bool IsOpen() override;
  // Wakes the readers of both ends.
  void Close() override;
  int GetType() override;

 private:
  RelaySocket(const std::string& description, int id);

  Ptr GetPeer();
  // Appends written bytes and wakes this end's reader.
  void Deliver(const char* data, size_t size);
  // Bytes buffered and not yet read; caller holds buffer_lock_.
  size_t AvailableLocked() const { return buffer_.size() - read_offset_; }

  std::atomic<int> id_;
  Core::Semaphore semaphore_;  // signalled on every delivery and close
  Core::SpinLock buffer_lock_;  // buffer_ and read_offset_
  std::vector<char> buffer_;
  size_t read_offset_ = 0;
  // Each end is owned by its own transport; the link is weak so that the
  // two ends never keep each other alive. An end whose peer is gone reads
  // what is buffered, then the end of the stream.
  Core::SpinLock peer_lock_;  // peer_
  std::weak_ptr<RelaySocket> peer_;
};

// Makes a new end with the description and id and wraps it in a transport;
// when other is a relay end, the new end and other are linked. A non-relay
// socket in other is ignored.
IO::Transport::Ptr CreateRelayTransport(const std::string& description, int id, IO::Socket::Ptr other);

}  // namespace nexalis::Net
