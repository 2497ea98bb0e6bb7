// Request/response channel of JSON messages over one transport: the master
// link ("Master"), the local control link ("Control") and the links between
// peers. It frames and compresses outgoing messages (common/cbor/Converter.h
// has the frame layout), matches replies to its requests by "tag", delivers
// interim "ACK" replies, hands every other message to the owner as a
// request, keeps the link alive with pings and reports the first failure.
//
// Members the channel reads and writes:
//   "tag"  text naming one request and every reply to it
//   "err"  replies only: "ACK" interim, "OK" (any letter case) success,
//          anything else an error word
//   "cmd"  the command word, copied into replies
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <json/value.h>

#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "common/io/Transport.h"
#include "common/json/HeldBytes.h"
#include "common/json/QueueBudget.h"

namespace nexalis::JSON {

// Unit of Ping's period (ms per second); tests shorten it.
constexpr int64_t kPingUnitMs = 1000;  // ms
// A pong must come within this many ping periods of the ping that asked.
constexpr int64_t kPongTimeoutPeriods = 3;
// Send fails the channel when its frame made no progress (no byte left on
// the socket) for this many ping periods; a slow link that keeps writing
// takes as long as it needs.
constexpr int64_t kSendTimeoutPeriods = 3;
// Ping period assumed for Send's bound while the channel does not ping.
constexpr int64_t kDefaultPingPeriodMs = 10000;  // ms
// Frames from this length on count in a channel's held bytes; smaller ones
// (every ordinary request) are bounded by the requests in flight alone, so
// that clients holding large frames never keep the others' requests unread.
constexpr size_t kHeldFromFrameBytes = 64 << 10;  // bytes
// What one request waiting for its reply holds in a channel with a send
// queue (its entry and handlers; its message went out and is not kept),
// counted with the queue's frames against the queue's bounds.
constexpr size_t kPendingRequestBytes = 512;  // bytes
// With a send queue and an owner loop: a peer that owes replies to requests
// and sent none for this long is dropped (the channel fails with 55), as one
// that reads every request but never answers would otherwise keep its place
// and its share of the bounds, while a sender that waits for its answers to
// go on waits for ever. A peer that answers, however late, keeps going.
constexpr int64_t kAnswerTimeoutMs = kSendTimeoutPeriods * kDefaultPingPeriodMs;  // ms
// A frame counted in the held bytes must arrive whole within this long of
// its read's start: a peer that sends part of a large frame and stops gives
// its share back then (the channel fails with 60) instead of holding it
// until it leaves.
constexpr int64_t kHeldFrameTimeoutMs = 10000;  // ms

// The members of a request, and of a reply.
using Object = Json::Value;

class Connection {
 public:
  using Ptr = std::shared_ptr<Connection>;
  using Parameters = Json::Value;
  // (command word, tag, message) of a received request.
  using OnRequest = std::function<void(const std::string& cmd, const std::string& tag, const Json::Value& message)>;
  // The first failure: a wire errno value (common/core/Errno.h: 60 no pong,
  // 32 short read or oversized frame, 38 socket gone, ...) in the generic
  // category; print it with nexalis::Core::Tools::Compat::strerror(code.value()).
  using OnFailure = std::function<void(const std::error_code& code)>;
  using OnAck = std::function<void(const Json::Value& message)>;
  using OnResponse = std::function<void(const Json::Value& reply)>;
  using OnError = std::function<void(const std::string& error, const Json::Value& reply)>;

  // Time-outs, shortened by tests.
  struct Options {
    // Length of one second of Ping's period.
    int64_t ping_unit_ms = kPingUnitMs;
    // Ping period that bounds Send's wait while the channel does not ping.
    int64_t idle_ping_period_ms = kDefaultPingPeriodMs;
    // Bytes the channel may hold in frames queued for sending while it has
    // an owner loop: Send then queues its frame and returns at once, and a
    // frame that would go over the bound fails the channel with 55. What a
    // queued frame holds counts, not only its length
    // (IO::QueuedSendBytes). Requests sent and waiting for their replies
    // count too (kPendingRequestBytes each): one that would pass the bound
    // fails the channel with 55, as a peer that reads but never answers
    // would otherwise make the channel hold ever more. A frame into an empty
    // queue always fits. 0: Send waits for its frame (the master link and
    // the peer links).
    size_t send_queue_bytes = 0;
    // The bound that the send queues of this channel and others share,
    // counted the same way. When a frame does not fit (its queue is not
    // empty), the channel that holds the most of it fails with 55: another
    // one that holds more than this one would, or else this one. Null: none.
    QueueBudget::Ptr send_queue_total;
    // With a send queue: how long the peer may owe replies without sending
    // any before the channel fails with 55 (kAnswerTimeoutMs).
    int64_t answer_timeout_ms = kAnswerTimeoutMs;
    // Received messages handed to the owner loop and not yet handled; at
    // this many the channel reads nothing more until one was. 0: no bound.
    size_t max_requests_in_flight = 0;
    // The count that the received frames (of kHeldFromFrameBytes or more)
    // of this channel and others share, taken from before a body is read
    // until its message was handled; null: none.
    HeldBytes::Ptr held_bytes;
    // How long a frame counted there may take to arrive whole.
    int64_t held_frame_timeout_ms = kHeldFrameTimeoutMs;
    // The level of the one line each request or push sent or received
    // writes (its command word and tag); its members go at debug level
    // only. The local control clients' routine traffic: debug.
    int traffic_level = Core::Logging::kInfo;
    // The level of the lines the channel's end writes: its transport's read
    // or write that found the link closed by the other side (other read and
    // write failures stay errors) and the channel marked inactive. The local
    // control clients, which may come and go in floods: debug.
    int end_level = Core::Logging::kInfo;
    // Kept by the channel until it is destroyed, for its owner: a counted
    // place among a bounded number of channels is given back once the
    // channel, its transport and their threads are gone.
    std::shared_ptr<void> lease;
  };

  // A new, inactive channel; nothing is read or sent before Launch.
  static Ptr Create(IO::Transport::Ptr transport, const std::string& name, const std::string& tag_prefix);
  static Ptr Create(IO::Transport::Ptr transport, const std::string& name, const std::string& tag_prefix,
                    const Options& options);

  // Stores the handlers and the owner loop and starts reading. Handlers run
  // as tasks on the owner loop (directly on the reading thread without one).
  // False without a transport (also after Terminate).
  virtual bool Launch(OnRequest on_request, OnFailure on_failure, Core::WorkLoop::Ptr owner) = 0;
  // Cancels the pings, shuts the transport down and ends every pending
  // request with "transport is dead", in tag order, on the calling thread.
  virtual void Terminate() = 0;
  virtual ~Connection() = default;

  // Frames and writes one message, waiting until it is written (or, with a
  // send queue and an owner loop, queues it); when no byte leaves the socket
  // for three ping periods while a frame waits, the channel fails with 60.
  // Never call it from the transport's send loop.
  virtual bool Send(const Json::Value& message) = 0;
  // Starts, changes or (period <= 0) stops pinging every period seconds;
  // immediate pings 1 ms from now.
  virtual void Ping(int64_t period_seconds, bool immediate) = 0;
  // Sends a request and keeps it until its final reply. Messages without a
  // "tag" get the tag prefix followed by a counter. A request that cannot be
  // sent is dropped with an error log; its handlers are never called.
  virtual void Request(const Json::Value& message, OnResponse on_response, OnError on_error) = 0;
  virtual void Request(const Json::Value& message, OnAck on_ack, OnResponse on_response, OnError on_error) = 0;
  // Sends a reply: the members with "cmd", "tag" and "err" set.
  virtual void Response(const std::string& cmd, const std::string& tag, const std::string& error,
                        const Object& members) = 0;

  // False once the channel failed or was ended: what it is given from then
  // on is dropped.
  virtual bool IsActive() { return true; }

  // With a send queue: the bytes its frames and its requests waiting for
  // their replies hold now (counted as the bound counts them); 0 without
  // one.
  virtual size_t QueuedSendBytes() { return 0; }
  // Runs the task on the owner loop once the send queue holds less than
  // `bytes` (posted at once when it does already), so that a sender of much
  // can go on as the peer reads and answers instead of filling the queue to
  // its bound.
  // One task waits at a time (a later one replaces it); it never runs once
  // the channel failed or ended. Without a send queue it runs at once.
  virtual void WhenSendQueueBelow(size_t bytes, std::function<void()> task) {
    (void)bytes;
    task();
  }
};

// One request in flight.
struct Request {
  using Ptr = std::shared_ptr<Request>;
  std::string tag;
  // Until it is sent; a request waiting for its reply keeps only its tag
  // and handlers.
  Json::Value message;
  Connection::OnAck on_ack;
  Connection::OnResponse on_response;
  Connection::OnError on_error;
};

}  // namespace nexalis::JSON
