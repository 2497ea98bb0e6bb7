// Serial dispatch queues, the ports that carry the completions of
// asynchronous plug-in requests, and the receive sources that run a handler
// on a queue for every message a port holds.
//
// A port message is a 24-byte header (u32 bits, u32 size, u32 remote port,
// u32 local port, u32 voucher, i32 id) and, for a completion, a u64 token:
// 32 bytes in all, little-endian. The token names the completion in a
// process-wide table; DispatchCallout runs it once. A port dropped with
// messages still queued runs their completions as it goes, so each
// completion runs exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbdev/IOReturn.h"

namespace usbsim {
class CompletionQueue;
}

namespace nxplatform::usbdev {

// A serial queue on a thread of its own. Dropping the last reference runs
// the tasks already queued, then ends the thread.
class DispatchQueue {
 public:
  using Ptr = std::shared_ptr<DispatchQueue>;
  using Task = std::function<void()>;

  static Ptr Create(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& Label() const { return label_; }
  void Async(Task task);
  bool IsCurrent() const;
  // Waits until every task queued before the call has run (at once on the
  // queue's own thread).
  void Drain();

 private:
  explicit DispatchQueue(std::string label);

  const std::string label_;
  std::unique_ptr<usbsim::CompletionQueue> queue_;
};

class AsyncPort {
 public:
  using Ptr = std::shared_ptr<AsyncPort>;

  static constexpr uint32_t kHeaderBytes = 24;
  static constexpr uint32_t kCalloutMessageBytes = 32;  // header + u64 token
  static constexpr int32_t kCalloutMessageId = 0x0000ABCD;

  static Ptr Create();
  ~AsyncPort();
  AsyncPort(const AsyncPort&) = delete;
  AsyncPort& operator=(const AsyncPort&) = delete;

  uint32_t Name() const { return name_; }
  // Takes the first queued message into `buffer`. No message:
  // kReceiveTimedOut. A buffer smaller than the message: kReceiveTooLarge,
  // with the message's size written into the header's size field when the
  // buffer holds a header; the message stays queued when `largeOk`, else it
  // is dropped (its completion then runs at once).
  IOReturn Receive(void* buffer, uint32_t size, bool largeOk);
  size_t Pending() const;

  // Queues a completion message (the plug-ins do, when a request ends).
  void SendCallout(std::function<void()> callout);

  // Queues a plain message: a header with `id` (its size field counting the
  // body), then `body`. False when the port holds as many messages as its
  // limit allows (the message is dropped, as a send with no wait would be;
  // the listener still hears of it, so a receive source whose handler
  // leaves the waiting message on the port runs for every send) or the port
  // was destroyed.
  bool SendMessage(int32_t id, const void* body = nullptr, uint32_t bodySize = 0);
  // How many messages the port keeps at most (0: no limit, the default).
  void SetQueueLimit(size_t limit);
  // Like Receive, but waits for a message up to `timeout` (negative: for
  // ever). kReceiveTimedOut when none came; kReceivePortDied once the port
  // was destroyed.
  IOReturn ReceiveWait(void* buffer, uint32_t size, std::chrono::milliseconds timeout);
  // Ends the port: queued messages are dropped (their completions run),
  // waiting receivers wake with kReceivePortDied, later sends fail.
  void Destroy();
  bool IsDestroyed() const;
  // Runs the completion a received message names, once; false when the
  // message names none (not a completion, or one already run).
  static bool DispatchCallout(const void* message, uint32_t size);

  // Called after each message is queued (the receive source listens).
  // Returns how many messages were queued when the listener was set.
  size_t SetListener(std::function<void()> listener);

 private:
  AsyncPort();
  static uint64_t Register(std::function<void()> callout);
  static std::function<void()> Take(uint64_t token);

  // Queues `message` and tells the listener; false when full or destroyed.
  bool Queue(std::vector<uint8_t> message);

  const uint32_t name_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> messages_;
  std::function<void()> listener_;
  size_t limit_ = 0;
  bool destroyed_ = false;
};

// A receive source: `handler` runs on the queue once for every message
// that arrives on the port while the source is resumed and not cancelled
// (and once for each message already waiting when it is resumed).
class DispatchSource : public std::enable_shared_from_this<DispatchSource> {
 public:
  using Ptr = std::shared_ptr<DispatchSource>;

  static Ptr CreateMachReceive(AsyncPort::Ptr port, DispatchQueue::Ptr queue, std::function<void()> handler);
  void Resume();
  // No handler runs once this returns (except one already running); the
  // cancel handler, when given, runs on the queue after every handler call
  // queued before.
  void Cancel(std::function<void()> cancelHandler = nullptr);
  bool IsCancelled() const;

 private:
  DispatchSource(AsyncPort::Ptr port, DispatchQueue::Ptr queue, std::function<void()> handler);
  void Fire();

  const AsyncPort::Ptr port_;
  const DispatchQueue::Ptr queue_;
  const std::function<void()> handler_;
  mutable std::mutex mutex_;
  bool resumed_ = false;
  bool cancelled_ = false;
};

}  // namespace nxplatform::usbdev
