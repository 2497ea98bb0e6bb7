// The one implementation of nexalis::IO::Transport. Every queued task holds a
// shared pointer to the transport, so it lives until its last task has run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/core/SpinLock.h"
#include "common/core/WorkLoop.h"
#include "common/io/Transport.h"

namespace nexalis::IO {

// The receive buffer grows with the bytes that arrive, never to an announced
// length ahead of them, so a peer that announces a large frame and stays
// silent costs nothing. A receive of at most kRetainedRecvBufferBytes first
// cuts a larger buffer back, so after a large frame the next small read (a
// frame header) returns it.
constexpr size_t kInitialRecvBufferBytes = 4096;     // bytes
constexpr size_t kRetainedRecvBufferBytes = 65536;   // bytes
// Each socket write takes at most this many bytes, so that a slow link shows
// progress in the socket's sent-bytes counter while a large buffer goes out.
constexpr size_t kMaxWriteChunkBytes = 65536;        // bytes
// The private copies of asynchronous sends are recycled: the transport keeps
// up to this many of at most this size for the next sends. A pooled copy
// serves a send of at least half its size, so that a queued send holds about
// what it carries (QueuedSendBytes).
constexpr size_t kPooledSendBuffers = 4;
constexpr size_t kPooledSendBufferBytes = 65536;  // bytes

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
  void SetEndLevel(int level) override { end_level_.store(level, std::memory_order_relaxed); }

  // Bytes the receive buffer holds allocated now (from any thread).
  size_t GetReceiveBufferBytes() const { return buffer_bytes_.load(std::memory_order_relaxed); }

 private:
  using Reader = std::function<size_t(int& error)>;

  // Write all; returns the bytes written, error gets the failed write's code.
  size_t DoSend(const char* data, size_t length, int& error);
  size_t DoRecv(size_t size, bool exact, int& error);
  size_t DoRecvUntil(const char* delimiter, size_t delimiter_length, int& error);
  // Queues one receive task; with trim_first (a small request) it first
  // cuts a large buffer back.
  bool QueueRecv(bool trim_first, Reader reader, OnRecv callback);

  // Receive buffer, receive loop only. Room for the bytes after the first
  // `count`, up to `wanted` in all, growing the buffer as they arrive; 0
  // when it cannot grow.
  size_t Room(size_t count, size_t wanted);
  // At least `bytes` allocated, keeping the first `keep` bytes.
  bool Reserve(size_t bytes, size_t keep);
  // Back to kRetainedRecvBufferBytes when larger.
  void Trim();

  // A copy buffer for an asynchronous send: from the pool when one fits
  // (large enough, at most twice the length), else new of the length (null
  // when it cannot be allocated).
  struct SendCopy {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
  };
  SendCopy TakeSendCopy(size_t length);
  void GiveBackSendCopy(SendCopy copy);

  std::atomic<bool> dead_{false};
  // The error of the first queued send that failed (send loop only): the
  // stream is broken there, so the sends queued behind it fail with it
  // without writing or logging again.
  int queued_send_error_ = 0;
  const Socket::Ptr socket_;
  const std::string description_;
  std::atomic<Direction> direction_{Direction::Unknown};
  std::atomic<int> end_level_;  // SetEndLevel
  Core::WorkLoop::Ptr recv_loop_;
  Core::WorkLoop::Ptr send_loop_;
  std::unique_ptr<char[]> buffer_;  // receive loop only
  size_t capacity_ = 0;
  std::atomic<size_t> buffer_bytes_{0};  // capacity_, for other threads
  Core::SpinLock send_pool_lock_;
  SendCopy send_pool_[kPooledSendBuffers];
  size_t send_pool_count_ = 0;
};

}  // namespace nexalis::IO
