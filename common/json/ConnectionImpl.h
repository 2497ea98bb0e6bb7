// The one implementation of nexalis::JSON::Connection. It hands out shared
// pointers to itself: queued frame reads and ping tasks keep it alive.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "common/json/Connection.h"

namespace nexalis::JSON {

class ConnectionImpl : public Connection,
                       public std::enable_shared_from_this<ConnectionImpl>,
                       private QueueBudget::Member {
 public:
  ConnectionImpl(IO::Transport::Ptr transport, std::string name, std::string tag_prefix, const Options& options);
  ~ConnectionImpl() override;

  bool Launch(OnRequest on_request, OnFailure on_failure, Core::WorkLoop::Ptr owner) override;
  void Terminate() override;
  bool Send(const Json::Value& message) override;
  void Ping(int64_t period_seconds, bool immediate) override;
  void Request(const Json::Value& message, OnResponse on_response, OnError on_error) override;
  void Request(const Json::Value& message, OnAck on_ack, OnResponse on_response, OnError on_error) override;
  void Response(const std::string& cmd, const std::string& tag, const std::string& error,
                const Object& members) override;

  bool IsActive() override { return active_; }
  size_t QueuedSendBytes() override;
  void WhenSendQueueBelow(size_t bytes, std::function<void()> task) override;

  // Pings with a period in milliseconds (Ping scales its seconds to this).
  void PingMs(int64_t period_ms, bool immediate);

 private:
  bool Startup();
  void Shutdown();

  // Frame readers, on the transport's receive loop.
  bool ReadHeader();
  void OnHeader(const char* data, size_t count, int error);
  // Reads a body of `length` bytes; `share` is what it took of the held
  // bytes (0: none), given back when it was handled, failed or came late.
  bool ReadBody(uint32_t length, uint32_t share);
  void OnBody(const char* data, size_t count, int error);
  // The held frame read `read` did not end in time: its share goes back
  // and the channel fails.
  void OnHeldFrameLate(uint64_t read);
  // With bounds on what is received (max_requests_in_flight, held_bytes):
  // a token that lives in every task the message gives the owner loop and,
  // once the last is gone, gives the frame's bytes back and lets reading go
  // on (MessageDone). Null without bounds.
  // `length` is the frame's share of the held bytes (0: none taken).
  std::shared_ptr<void> Track(uint32_t length);
  void MessageDone();
  // Reads the next header unless the requests in flight are at their bound.
  void ReadNext();

  // Dispatch of one received message; the message is moved into the task
  // that hands it to the owner, never copied. The token rides along.
  void Proc(Json::Value message, const std::shared_ptr<void>& token);
  // Each true when it took the message: an acknowledgement or a reply of a
  // pending request, or any message once the owner has ended the channel
  // (dropped).
  bool Acknowledge(const std::string& tag, const Json::Value& message, const std::shared_ptr<void>& token);
  bool Complete(const std::string& tag, Json::Value& message, const std::shared_ptr<void>& token);

  JSON::Request::Ptr Prepare(const Json::Value& message);
  void Perform(const JSON::Request::Ptr& request);
  bool Store(const JSON::Request::Ptr& request);
  JSON::Request::Ptr Restore(const std::string& tag);

  // Writes one whole frame and waits for it; a write that fails, or during
  // which no byte leaves the socket for SendTimeoutMs, fails the channel.
  bool WriteFrame(const unsigned char* frame, size_t size);
  int64_t SendTimeoutMs();
  // Writes the frame: queued with a send queue and an owner loop, else
  // waited for (WriteFrame).
  bool Write(const unsigned char* frame, size_t size);
  // Queues one frame on the transport without waiting; the queue's bound
  // and the progress watch (OnSendWatch, on the owner loop) stand for the
  // wait.
  bool QueueFrame(const unsigned char* frame, size_t size);
  // Requests waiting for their replies, with a send queue: TakePending
  // counts one against the queue's bounds (false, the channel failed, when
  // it would pass them); GivePending gives `count` back.
  bool TakePending();
  void GivePending(size_t count);
  size_t PendingBytes();
  // A queued frame was written (or failed); `cost` is what it held.
  void OnQueuedSent(size_t cost, int error);
  // The watch on the owner loop while frames are queued or replies owed:
  // a queue that makes no progress, or a peer that sends no reply for
  // their bounds, fails the channel. ArmWatch starts it unless it runs.
  void ArmWatch();
  // The watch's next check after `check_ms` on `owner` (none without one);
  // queue_lock_ held.
  void ScheduleWatchLocked(const Core::WorkLoop::Ptr& owner, int64_t check_ms);
  int64_t WatchCheckMs();
  void OnSendWatch();
  // The shared bound dropped this channel for another's frame.
  void DroppedForRoom(size_t held, size_t total) override;

  void OnPingTimer();
  void OnPingTimeout();
  void OnPong();

  void Fail(int code);
  // Runs the callable on the owner loop, or at once without one.
  template <class F>
  void Invoke(F&& task);
  void Dump(const Json::Value& message, const char* what);

  IO::Transport::Ptr GetTransport();
  Core::WorkLoop::Ptr GetOwner();

  const std::string name_;
  const std::string tag_prefix_;
  const Options options_;
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> tag_counter_{0};
  std::atomic<bool> offline_logged_{false};  // "No more requests" was said

  std::mutex transport_lock_;  // transport_ (taken away by Shutdown)
  IO::Transport::Ptr transport_;

  std::mutex handler_lock_;  // the handlers and the owner loop
  OnRequest on_request_;
  OnFailure on_failure_;
  Core::WorkLoop::Ptr owner_;

  std::mutex pending_lock_;
  std::map<std::string, JSON::Request::Ptr> pending_;

  // Lock order: timer or pending first, handler last; never timer and
  // pending together.
  std::mutex timer_lock_;
  int64_t ping_period_ms_ = 0;
  uint64_t ping_timer_ = 0;
  uint64_t pong_timer_ = 0;
  std::atomic<bool> pinged_{false};

  // Frames queued on the transport and not yet written (send queue only),
  // by what they hold (IO::QueuedSendBytes).
  std::mutex queue_lock_;
  size_t queued_bytes_ = 0;
  size_t pending_bytes_ = 0;  // requests waiting for their replies (kPendingRequestBytes each)
  std::shared_ptr<QueueBudget::Share> share_;  // this channel's part of send_queue_total, from Startup
  // Replies received (and times the channel began to owe one): the watch
  // takes a change as the peer's progress.
  uint64_t answer_progress_ = 0;
  uint64_t watched_answers_ = 0;
  std::chrono::steady_clock::time_point last_answer_;
  uint64_t send_watch_timer_ = 0;
  uint64_t watched_sent_ = 0;  // the socket's sent bytes at the last progress
  std::chrono::steady_clock::time_point last_progress_;
  // The task waiting for the queue to hold less than room_below_ bytes.
  std::function<void()> room_task_;
  size_t room_below_ = 0;

  // Received messages not yet handled (bounds on what is received only).
  std::atomic<uint32_t> body_hold_{0};  // held bytes taken for the body being read
  std::atomic<uint64_t> held_reads_{0};   // held body reads started
  std::atomic<uint64_t> held_timer_{0};   // the deadline of the one running
  std::atomic<bool> held_wait_{false};    // a body waits for room in the held bytes
  std::mutex flow_lock_;
  size_t in_flight_ = 0;
  bool reading_paused_ = false;
  bool pause_logged_ = false;
  bool hold_logged_ = false;
};

}  // namespace nexalis::JSON
