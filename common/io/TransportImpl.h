// The one implementation of nexalis::IO::Transport. Every queued task holds a
// shared pointer to the transport, so it lives until its last task has run.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/Transport.h"

namespace nexalis::IO {

class TransportImpl : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(Socket::Ptr socket);
  ~TransportImpl() override;

  // Starts the receive loop, then the send loop (one thread each).
  void Launch();
  // Marks the transport dead, closes the socket and ends both loops once
  // their queued tasks have run (waits for them unless called on one).
  void Terminate();

  void Shutdown() override;
  std::string GetDescription() override;
  int GetType() override;
  bool IsOpen() override;
  Socket::Ptr GetSocket() override;
  void GetStatistics(uint64_t& received, uint64_t& sent) override;
  void SetDirection(Direction direction) override;
  Direction GetDirection() override;
  int Send(const char* data, size_t length) override;
  int Send(const char* data, size_t length, int& error) override;
  bool Send(const char* data, size_t length, OnSent callback) override;
  bool Recv(size_t size, OnRecv callback) override;
  bool RecvExact(size_t size, OnRecv callback) override;
  bool RecvUntil(char delimiter, OnRecv callback) override;
  bool RecvUntilChars(std::string delimiter, OnRecv callback) override;

 private:
  using Reader = std::function<size_t(int& error)>;

  // Write all; returns the bytes written, error gets the failed write's code.
  size_t DoSend(const char* data, size_t length, int& error);
  size_t DoRecv(size_t size, bool exact, int& error);
  size_t DoRecvUntil(const char* delimiter, size_t delimiter_length, int& error);
  // Queues one receive task that first makes room bytes available.
  bool QueueRecv(size_t room, Reader reader, OnRecv callback);

  std::atomic<bool> dead_{false};
  const Socket::Ptr socket_;
  const std::string description_;
  std::atomic<Direction> direction_{Direction::Unknown};
  Core::WorkLoop::Ptr recv_loop_;
  Core::WorkLoop::Ptr send_loop_;
  std::vector<char> buffer_;  // receive loop only; grows, never shrinks
};

}  // namespace nexalis::IO
