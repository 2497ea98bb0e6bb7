#include "common/json/ConnectionImpl.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <limits>
#include <utility>
#include <vector>

#include "common/cbor/Converter.h"
#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/json/FrameReader.h"
#include "common/json/Helpers.h"

namespace nexalis::JSON {

namespace {

constexpr int kLogChannel = 0;

// A ping and a pong: a frame whose length field is 0, nothing after it.
constexpr unsigned char kPingFrame[kFrameLengthBytes] = {0, 0, 0, 0};

constexpr int64_t kImmediatePingDelayMs = 1;  // ms
// A frame write looks for progress this many times per stall bound.
constexpr int64_t kSendProgressChecks = 8;

constexpr const char* kTransportIsDead = "transport is dead";

bool HasError(const Json::Value& message) { return message.isObject() && message["err"].isString(); }

// The level of a failed write: a link that the peer closed or reset, or
// that this side shut down, is an ordinary end, not an error.
int FailureLevel(int code) {
  const bool closed = code == Compat::kECONNRESET || code == Compat::kEPIPE || code == Compat::kENOTSOCK;
  return closed ? Core::Logging::kInfo : Core::Logging::kError;
}

// a * b for non-negative factors, saturating: a period taken from a peer
// may be anything, and the work loop and semaphore cut "never" delays.
int64_t SaturatingTimes(int64_t a, int64_t b) {
  int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<int64_t>::max();
  return product;
}

// Logs one line at the level with a function field of the caller's choosing.
__attribute__((format(printf, 4, 5))) void LogAs(Core::Logging::Logger& logger, int level, const std::string& name,
                                                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.VLog(level, name.c_str(), format, args);
  va_end(args);
}

// What a frame write left behind: filled by the send loop, read by the
// waiting caller (or by no one once the caller gave up). Shared by the two
// through a count of their own, so the write callback captures one pointer
// and fits in the callback without an allocation.
struct SendWait {
  Core::Semaphore done;
  std::atomic<int> error{0};
  std::atomic<int> holders{2};  // the caller and the write callback
  void Release() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The clock of held frames' deadlines: one loop for every channel of the
// process, made on first use and never ended.
const Core::WorkLoop::Ptr& HeldFrameClock() {
  static const Core::WorkLoop::Ptr* clock = [] {
    auto* loop = new Core::WorkLoop::Ptr(Core::WorkLoop::Create("held-frames"));
    (*loop)->Launch(1);
    return loop;
  }();
  return *clock;
}

// Frames are built in a buffer of the sending thread, kept between frames
// unless a large one grew it past this.
constexpr size_t kKeptFrameBufferBytes = 256 * 1024;  // bytes

}  // namespace

Connection::Ptr Connection::Create(IO::Transport::Ptr transport, const std::string& name,
                                   const std::string& tag_prefix) {
  return Create(std::move(transport), name, tag_prefix, Options());
}

Connection::Ptr Connection::Create(IO::Transport::Ptr transport, const std::string& name,
                                   const std::string& tag_prefix, const Options& options) {
  return std::make_shared<ConnectionImpl>(std::move(transport), name, tag_prefix, options);
}

ConnectionImpl::ConnectionImpl(IO::Transport::Ptr transport, std::string name, std::string tag_prefix,
                               const Options& options)
    : name_(std::move(name)), tag_prefix_(std::move(tag_prefix)), options_(options),
      transport_(std::move(transport)) {
  if (transport_) transport_->SetEndLevel(options_.end_level);
}

ConnectionImpl::~ConnectionImpl() {
  NX_LOGGER(kLogChannel);
  Shutdown();
  // The share of a body read that never reported back.
  if (const uint32_t taken = body_hold_.exchange(0); taken != 0 && options_.held_bytes) {
    options_.held_bytes->Give(taken);
  }
  // Frames still queued: their callbacks no longer reach this channel.
  if (options_.send_queue_total) {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (share_) options_.send_queue_total->Leave(*share_);
    queued_bytes_ = pending_bytes_ = 0;
  }
  logger.Debug(": destroy.");
}

bool ConnectionImpl::Launch(OnRequest on_request, OnFailure on_failure, Core::WorkLoop::Ptr owner) {
  {
    std::lock_guard<std::mutex> lock(handler_lock_);
    on_request_ = std::move(on_request);
    on_failure_ = std::move(on_failure);
    owner_ = std::move(owner);
  }
  return Startup();
}

void ConnectionImpl::Terminate() { Shutdown(); }

bool ConnectionImpl::Startup() {
  NX_LOGGER(kLogChannel);
  if (!GetTransport()) {
    logger.Error("No Transport");
    return false;
  }
  if (const QueueBudget::Ptr& total = options_.send_queue_total) {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (!share_) {
      // The budget reaches this channel as its member (a private base).
      const std::shared_ptr<QueueBudget::Member> member(shared_from_this(), static_cast<QueueBudget::Member*>(this));
      share_ = total->Join(member);
    }
  }
  bool inactive = false;
  if (!active_.compare_exchange_strong(inactive, true)) return true;
  logger.Debug("Starting JSON connection...");
  ReadHeader();
  logger.Debug("JSON connection started");
  return true;
}

void ConnectionImpl::Shutdown() {
  NX_LOGGER(kLogChannel);
  bool active = true;
  if (active_.compare_exchange_strong(active, false)) {
    logger.Log(options_.end_level, "Transport is marked as inactive.");
  }
  {
    // The read that the transport's shutdown ends below is the owner's own
    // doing, not a failure to report.
    std::lock_guard<std::mutex> lock(handler_lock_);
    on_failure_ = nullptr;
  }

  if (Core::WorkLoop::Ptr owner = GetOwner()) {
    {
      std::lock_guard<std::mutex> lock(timer_lock_);
      owner->Cancel(pong_timer_);
      owner->Cancel(ping_timer_);
      pong_timer_ = ping_timer_ = 0;
    }
    std::lock_guard<std::mutex> lock(queue_lock_);
    owner->Cancel(send_watch_timer_);
  }
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    room_task_ = nullptr;
  }

  IO::Transport::Ptr transport;
  {
    std::lock_guard<std::mutex> lock(transport_lock_);
    transport.swap(transport_);
  }
  if (transport) {
    logger.Debug("Shutting down Transport...");
    transport->Shutdown();
    logger.Debug("Transport is down.");
  }

  // Pending requests end here, in tag order, on this thread. They are taken
  // out first so that a handler may use the channel (it is inactive now).
  std::map<std::string, JSON::Request::Ptr> pending;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    pending.swap(pending_);
  }
  GivePending(pending.size());
  for (const auto& [tag, request] : pending) {
    if (request->on_error) request->on_error(kTransportIsDead, Json::Value(Json::objectValue));
  }

  std::lock_guard<std::mutex> lock(handler_lock_);
  on_request_ = nullptr;
  on_failure_ = nullptr;
  owner_.reset();
}

IO::Transport::Ptr ConnectionImpl::GetTransport() {
  std::lock_guard<std::mutex> lock(transport_lock_);
  return transport_;
}

Core::WorkLoop::Ptr ConnectionImpl::GetOwner() {
  std::lock_guard<std::mutex> lock(handler_lock_);
  return owner_;
}

// ---- Reading --------------------------------------------------------------

bool ConnectionImpl::ReadHeader() {
  IO::Transport::Ptr transport = GetTransport();
  if (!transport) return false;
  auto self = shared_from_this();
  return transport->RecvExact(kFrameLengthBytes, [self](const char* data, size_t count, int error) {
    self->OnHeader(data, count, error);
  });
}

void ConnectionImpl::OnHeader(const char* data, size_t count, int error) {
  NX_LOGGER(kLogChannel);
  if (data == nullptr || count != kFrameLengthBytes || error != 0) {
    Fail(error != 0 ? error : Compat::kEPIPE);
    return;
  }
  const FrameHeader header = ReadFrameHeader(reinterpret_cast<const unsigned char*>(data));
  if (header.kind == FrameHeader::Kind::kOversized) {
    // Refused before anything is allocated for it.
    logger.Error("Frame of %u bytes is over the limit of %zu bytes", header.length, kMaxFrameBytes);
    Fail(Compat::kEPIPE);
    return;
  }
  if (header.kind == FrameHeader::Kind::kBody) {
    const uint32_t length = header.length;
    const HeldBytes::Ptr& held = options_.held_bytes;
    if (!held || length < kHeldFromFrameBytes) {
      ReadBody(length, 0);
      return;
    }
    // The body is read once its bytes fit the bound shared with the other
    // channels; until then it stays in the socket.
    std::weak_ptr<ConnectionImpl> weak = weak_from_this();
    // Until the body is read (ReadBody), the peer's later frames wait on
    // this side: its replies are not late.
    held_wait_ = true;
    if (!held->Take(length, [weak, length] {
          std::shared_ptr<ConnectionImpl> self = weak.lock();
          return self && self->active_ && self->ReadBody(length, length);
        })) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(flow_lock_);
        first = !std::exchange(hold_logged_, true);
      }
      if (first) {
        logger.Warning("%s: received frames hold %zu of %zu bytes; a frame of %u bytes waits for room", name_.c_str(),
                       held->Held(), held->Limit(), length);
      }
      return;
    }
    if (!ReadBody(length, length)) held->Give(length);
    return;
  }
  if (pinged_) {
    logger.Debug("Got pong.");
    OnPong();
  } else {
    logger.Debug("Got ping, sending pong.");
    Write(kPingFrame, sizeof(kPingFrame));
  }
  ReadHeader();
}

bool ConnectionImpl::ReadBody(uint32_t length, uint32_t share) {
  IO::Transport::Ptr transport = GetTransport();
  if (!transport) return false;
  body_hold_ = share;
  if (share != 0) {
    held_wait_ = false;
    // A peer that never completes the frame does not keep its share.
    const uint64_t read = ++held_reads_;
    std::weak_ptr<ConnectionImpl> weak = weak_from_this();
    held_timer_ = HeldFrameClock()->PerformAfter(options_.held_frame_timeout_ms, [weak, read] {
      if (auto self = weak.lock()) self->OnHeldFrameLate(read);
    });
  }
  // The body read holds the channel too, so it cannot outlive it.
  auto self = shared_from_this();
  if (transport->RecvExact(length, [self](const char* body, size_t n, int code) { self->OnBody(body, n, code); })) {
    return true;
  }
  body_hold_ = 0;
  return false;
}

void ConnectionImpl::OnHeldFrameLate(uint64_t read) {
  NX_LOGGER(kLogChannel);
  if (held_reads_ != read) return;
  // Taken here or by the read's end, never both.
  const uint32_t taken = body_hold_.exchange(0);
  if (taken == 0) return;
  options_.held_bytes->Give(taken);
  logger.Warning("%s: a frame of %u bytes did not arrive whole within %lld ms; dropping the link", name_.c_str(), taken,
                 static_cast<long long>(options_.held_frame_timeout_ms));
  Fail(Compat::kETIMEDOUT);
}

void ConnectionImpl::OnBody(const char* data, size_t count, int error) {
  if (uint64_t timer = held_timer_.exchange(0); timer != 0) HeldFrameClock()->Cancel(timer);
  const uint32_t taken = body_hold_.exchange(0);
  if (data == nullptr || count == 0 || error != 0) {
    if (taken != 0) options_.held_bytes->Give(taken);
    Fail(error != 0 ? error : Compat::kEPIPE);
    return;
  }
  // The token lives until the message is handled; reading goes on (or
  // pauses) while it is still counted.
  const std::shared_ptr<void> token = Track(taken);
  Proc(DecodeFrameBody(reinterpret_cast<const unsigned char*>(data), count), token);
  ReadNext();
}

std::shared_ptr<void> ConnectionImpl::Track(uint32_t length) {
  if (options_.max_requests_in_flight == 0 && !options_.held_bytes) return nullptr;
  {
    std::lock_guard<std::mutex> lock(flow_lock_);
    ++in_flight_;
  }
  // The frame's share goes back to the bound even when the channel is gone.
  struct Done {
    Done(std::weak_ptr<ConnectionImpl> channel, HeldBytes::Ptr held, uint32_t length)
        : channel(std::move(channel)), held(std::move(held)), length(length) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    std::weak_ptr<ConnectionImpl> channel;
    HeldBytes::Ptr held;
    uint32_t length;
    ~Done() {
      if (held && length != 0) held->Give(length);
      if (auto self = channel.lock()) self->MessageDone();
    }
  };
  return std::make_shared<Done>(weak_from_this(), options_.held_bytes, length);
}

void ConnectionImpl::MessageDone() {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(flow_lock_);
    if (in_flight_ > 0) --in_flight_;
    if (reading_paused_ && in_flight_ < options_.max_requests_in_flight) {
      reading_paused_ = false;
      resume = true;
    }
  }
  if (resume && active_) ReadHeader();
}

void ConnectionImpl::ReadNext() {
  if (options_.max_requests_in_flight > 0) {
    bool paused = false;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(flow_lock_);
      if (in_flight_ >= options_.max_requests_in_flight) {
        paused = reading_paused_ = true;
        first = !std::exchange(pause_logged_, true);
      }
    }
    if (paused) {
      if (first) {
        // The bound at work on a peer that sends faster than its messages
        // are handled (a client answering a long report): no warning.
        NX_LOGGER(kLogChannel);
        logger.Info("%s: %zu received messages wait to be handled; reading stops until one is", name_.c_str(),
                    options_.max_requests_in_flight);
      }
      return;
    }
  }
  ReadHeader();
}

// ---- Dispatch -------------------------------------------------------------

void ConnectionImpl::Proc(Json::Value message, const std::shared_ptr<void>& token) {
  NX_LOGGER(kLogChannel);
  // A message that was being read as the owner shut the channel down: the
  // owner wants nothing more from it; no fault of either end.
  if (!active_) {
    logger.Debug("%s: a message that came as the channel ended is dropped", name_.c_str());
    return;
  }
  std::string reason;
  if (!IsChannelMessage(message, reason)) {
    logger.Error("%s: dropping a message %s", name_.c_str(), reason.c_str());
    return;
  }
  const std::string tag = TextOf(message, "tag");
  if (HasError(message) && message["err"].asString() == "ACK" && Acknowledge(tag, message, token)) return;
  if (Complete(tag, message, token)) return;

  Dump(message, "Got request from");
  const std::string cmd = TextOf(message, "cmd");
  OnRequest handler;
  {
    std::lock_guard<std::mutex> lock(handler_lock_);
    handler = on_request_;
  }
  if (handler) {
    Invoke([handler = std::move(handler), cmd, tag, message = std::move(message), token] {
      handler(cmd, tag, message);
    });
  }
}

bool ConnectionImpl::Acknowledge(const std::string& tag, const Json::Value& message,
                                 const std::shared_ptr<void>& token) {
  NX_LOGGER(kLogChannel);
  if (tag.empty() || !message.isObject()) {
    logger.Error("Bad arguments");
    return false;
  }
  if (!active_) {
    // The owner ended the channel after Proc's look: dropped as there.
    logger.Debug("%s: a message that came as the channel ended is dropped", name_.c_str());
    return true;
  }
  bool pending;
  OnAck handler;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    auto it = pending_.find(tag);
    pending = it != pending_.end();
    if (pending) handler = it->second->on_ack;
  }
  if (handler) {
    Invoke([handler, message, token] { handler(message); });
    return true;
  }
  logger.Warning("Failed to ACK packet: '%s'", Core::Logging::Excerpt(tag, Core::Logging::kTagExcerptChars).c_str());
  // A pending request without an acknowledgement handler ignores the ACK
  // and stays pending for its final reply.
  return pending;
}

bool ConnectionImpl::Complete(const std::string& tag, Json::Value& message, const std::shared_ptr<void>& token) {
  NX_LOGGER(kLogChannel);
  if (tag.empty()) {
    logger.Error("Tag is empty");
    return false;
  }
  if (!active_) {
    // The owner ended the channel after Proc's look: dropped as there.
    logger.Debug("%s: a message that came as the channel ended is dropped", name_.c_str());
    return true;
  }
  JSON::Request::Ptr request;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    auto it = pending_.find(tag);
    if (it == pending_.end()) return false;
    // A message without "err" is not a reply: it goes on as a request and
    // the pending request keeps waiting for its reply.
    if (!HasError(message)) return false;
    request = it->second;
    pending_.erase(it);
  }
  GivePending(1);
  Dump(message, "Got response from");
  const std::string error = message["err"].asString();
  // The whole text: a word with a zero byte after "OK" is an error word.
  if (error.size() == 2 && strcasecmp(error.c_str(), "OK") == 0) {
    if (request->on_response) {
      Invoke([handler = std::move(request->on_response), message = std::move(message), token] { handler(message); });
    }
  } else if (request->on_error) {
    Invoke([handler = std::move(request->on_error), error, message = std::move(message), token] {
      handler(error, message);
    });
  }
  return true;
}

// ---- Requests and replies -------------------------------------------------

JSON::Request::Ptr ConnectionImpl::Prepare(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  if (!message.isObject() && !message.isNull()) {
    logger.Error("%s: a request must be a JSON object", name_.c_str());
    return nullptr;
  }
  auto request = std::make_shared<JSON::Request>();
  request->message = message.isObject() ? message : Json::Value(Json::objectValue);
  const Json::Value& tag = request->message["tag"];
  if (tag.isNull() || ((tag.isArray() || tag.isObject()) && tag.empty())) {
    request->tag = tag_prefix_ + std::to_string(tag_counter_.fetch_add(1));
    request->message["tag"] = request->tag;
  } else if (!tag.isString()) {
    // Replies carry the tag back as it was sent, and a reply whose "tag" is
    // not a text is dropped: a number or boolean tag would never complete.
    logger.Error("%s: a request \"tag\" must be a text", name_.c_str());
    return nullptr;
  } else {
    request->tag = tag.asString();
  }
  return request;
}

void ConnectionImpl::Request(const Json::Value& message, OnResponse on_response, OnError on_error) {
  JSON::Request::Ptr request = Prepare(message);
  if (!request) return;
  request->on_response = std::move(on_response);
  request->on_error = std::move(on_error);
  Perform(request);
}

void ConnectionImpl::Request(const Json::Value& message, OnAck on_ack, OnResponse on_response,
                             OnError on_error) {
  JSON::Request::Ptr request = Prepare(message);
  if (!request) return;
  request->on_ack = std::move(on_ack);
  request->on_response = std::move(on_response);
  request->on_error = std::move(on_error);
  Perform(request);
}

void ConnectionImpl::Perform(const JSON::Request::Ptr& request) {
  NX_LOGGER(kLogChannel);
  if (!active_) {
    // The peer left (or the owner ended the channel) while the owner still
    // had this to say: no fault of this side. Said once, at any level; an
    // owner with much still to say would repeat it for every message.
    if (!offline_logged_.exchange(true)) logger.Info("No more requests: transport is offline.");
    return;
  }
  // The stored request keeps what matches its reply, not the message: a
  // peer slow to answer many large pushes would have the channel hold them
  // all.
  const Json::Value message = std::move(request->message);
  request->message = Json::Value();
  if (request->on_response) {
    if (!TakePending()) return;
    if (!Store(request)) {
      GivePending(1);
      logger.Error("request storing failed.");
      return;
    }
  }
  Dump(message, "Sending to");
  if (!Send(message)) Restore(request->tag);
}

bool ConnectionImpl::Store(const JSON::Request::Ptr& request) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(pending_lock_);
  if (!pending_.emplace(request->tag, request).second) {
    logger.Error("Request with tag '%s' is already stored", request->tag.c_str());
    return false;
  }
  return true;
}

JSON::Request::Ptr ConnectionImpl::Restore(const std::string& tag) {
  NX_LOGGER(kLogChannel);
  if (tag.empty()) {
    logger.Error("Tag is empty");
    return nullptr;
  }
  if (!active_) {
    // Ended meanwhile: the pending requests went with it.
    logger.Info("Transport is dead.");
    return nullptr;
  }
  JSON::Request::Ptr request;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    auto it = pending_.find(tag);
    if (it == pending_.end()) return nullptr;
    request = it->second;
    pending_.erase(it);
  }
  GivePending(1);
  return request;
}

void ConnectionImpl::Response(const std::string& cmd, const std::string& tag, const std::string& error,
                              const Object& members) {
  Json::Value reply = members.isObject() ? members : Json::Value(Json::objectValue);
  reply["cmd"] = cmd;
  reply["tag"] = tag;
  reply["err"] = error;
  Dump(reply, "Responding");
  Send(reply);
}

// ---- Writing --------------------------------------------------------------

bool ConnectionImpl::Send(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  thread_local std::vector<unsigned char> frame;
  struct Trim {
    ~Trim() {
      if (frame.capacity() > kKeptFrameBufferBytes) std::vector<unsigned char>().swap(frame);
    }
  } trim;
  if (!EncodeFrame(message, frame)) {
    logger.Error("%s: message over the frame limit of %zu bytes not sent", name_.c_str(), kMaxFrameBytes);
    return false;
  }
  if (!active_) {
    logger.Warning("Aloha! Transport is dead.");
    return false;
  }
  return Write(frame.data(), frame.size());
}

int64_t ConnectionImpl::SendTimeoutMs() {
  std::lock_guard<std::mutex> lock(timer_lock_);
  const int64_t period = ping_period_ms_ > 0 ? ping_period_ms_ : options_.idle_ping_period_ms;
  return SaturatingTimes(period, kSendTimeoutPeriods);
}

bool ConnectionImpl::WriteFrame(const unsigned char* frame, size_t size) {
  NX_LOGGER(kLogChannel);
  IO::Transport::Ptr transport = GetTransport();
  SendWait* wait = new SendWait();
  // The callback is called at most once; when it never is, its holder's
  // share is given back here.
  struct Callback {
    SendWait* wait;
    void operator()(size_t, int error) const {
      wait->error = error;
      wait->done.Signal();
      wait->Release();
    }
  };
  if (!transport || !transport->Send(reinterpret_cast<const char*>(frame), size, Callback{wait})) {
    logger.Error("Send failed");
    wait->Release();
    wait->Release();
    return false;
  }
  struct Holder {
    SendWait* wait;
    ~Holder() { wait->Release(); }
  } holder{wait};
  // A slow link may take as long as it needs while bytes keep leaving; a
  // link where none left for the whole bound (the peer stopped reading) must
  // not hold the caller, the owner's loop.
  const int64_t stall_ms = SendTimeoutMs();
  const int64_t check_ms = std::max<int64_t>(1, stall_ms / kSendProgressChecks);
  const IO::Socket::Ptr socket = transport->GetSocket();
  uint64_t sent = socket ? socket->GetBytesSent() : 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (!wait->done.Wait(check_ms)) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t sent_now = socket ? socket->GetBytesSent() : sent;
    if (sent_now != sent) {
      sent = sent_now;
      last_progress = now;
    } else if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress).count() >= stall_ms) {
      logger.Error("%s: frame of %zu bytes made no progress for %lld ms", name_.c_str(), size,
                   static_cast<long long>(stall_ms));
      Fail(Compat::kETIMEDOUT);
      return false;
    }
  }
  if (const int error = wait->error; error != 0) {
    logger.Log(FailureLevel(error), "Failure: %s", Core::Tools::Compat::strerror(error).c_str());
    Fail(error);
    return false;
  }
  return true;
}

bool ConnectionImpl::Write(const unsigned char* frame, size_t size) {
  if (options_.send_queue_bytes > 0 && GetOwner()) return QueueFrame(frame, size);
  return WriteFrame(frame, size);
}

bool ConnectionImpl::QueueFrame(const unsigned char* frame, size_t size) {
  NX_LOGGER(kLogChannel);
  IO::Transport::Ptr transport = GetTransport();
  if (!transport) {
    logger.Error("Send failed");
    return false;
  }
  // What the queued frame holds until written: its copy and its task.
  const size_t cost = IO::QueuedSendBytes(size);
  const size_t bound = options_.send_queue_bytes;
  const QueueBudget::Ptr& total = options_.send_queue_total;
  size_t queued = 0;
  bool fits = false;
  QueueBudget::Taken taken = QueueBudget::Taken::kYes;
  std::vector<QueueBudget::Dropped> dropped;
  bool watch = false;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    queued = queued_bytes_;
    // The requests waiting for their replies count with the frames.
    const size_t held = queued + pending_bytes_;
    fits = queued == 0 || (cost <= bound && held <= bound - cost);
    if (fits && total && share_) taken = total->Take(*share_, cost, queued == 0, dropped);
    if (fits && taken == QueueBudget::Taken::kYes) {
      if (queued == 0) {
        // The stall is measured from the moment the queue filled.
        const IO::Socket::Ptr socket = transport->GetSocket();
        watched_sent_ = socket ? socket->GetWriteProgress() : 0;
        last_progress_ = std::chrono::steady_clock::now();
      }
      queued_bytes_ += cost;
      watch = send_watch_timer_ == 0;
    }
  }
  for (const QueueBudget::Dropped& other : dropped) other.Tell();
  if (!fits) {
    logger.Error("%s: %zu bytes wait to be sent (%zu more for requests waiting for their replies) and a frame of "
                 "%zu bytes (%zu queued) would pass the bound of %zu bytes; dropping the link",
                 name_.c_str(), queued, PendingBytes(), size, cost, bound);
    Fail(Compat::kENOBUFS);
    return false;
  }
  if (taken == QueueBudget::Taken::kDropped) {
    // Said as it was dropped for another's frame.
    Fail(Compat::kENOBUFS);
    return false;
  }
  if (taken == QueueBudget::Taken::kFull) {
    logger.Error("%s: the send queues of all clients hold %zu bytes and a frame of %zu bytes (%zu queued) would pass "
                 "their bound of %zu bytes; dropping the link, which holds the most of them (%zu bytes)",
                 name_.c_str(), total->Held(), size, cost, total->Limit(), queued + PendingBytes());
    Fail(Compat::kENOBUFS);
    return false;
  }
  std::weak_ptr<ConnectionImpl> weak = weak_from_this();
  if (!transport->Send(reinterpret_cast<const char*>(frame), size, [weak, cost](size_t, int error) {
        if (auto self = weak.lock()) self->OnQueuedSent(cost, error);
      })) {
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      queued_bytes_ -= std::min(cost, queued_bytes_);
      if (total && share_) total->Give(*share_, cost);
    }
    logger.Error("Send failed");
    return false;
  }
  if (watch) ArmWatch();
  return true;
}

void ConnectionImpl::OnQueuedSent(size_t cost, int error) {
  std::function<void()> room;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    const size_t given = std::min(cost, queued_bytes_);
    queued_bytes_ -= given;
    if (options_.send_queue_total && share_) options_.send_queue_total->Give(*share_, given);
    if (room_task_ && error == 0 && queued_bytes_ + pending_bytes_ < room_below_) room.swap(room_task_);
  }
  if (error != 0 && active_) {
    NX_LOGGER(kLogChannel);
    logger.Log(FailureLevel(error), "Failure: %s", Core::Tools::Compat::strerror(error).c_str());
    Fail(error);
  }
  if (room && active_) Invoke(std::move(room));
}

size_t ConnectionImpl::QueuedSendBytes() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return queued_bytes_ + pending_bytes_;
}

size_t ConnectionImpl::PendingBytes() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return pending_bytes_;
}

bool ConnectionImpl::TakePending() {
  NX_LOGGER(kLogChannel);
  const size_t bound = options_.send_queue_bytes;
  if (bound == 0) return true;
  const QueueBudget::Ptr& total = options_.send_queue_total;
  constexpr size_t cost = kPendingRequestBytes;
  size_t held = 0;
  bool fits = false;
  QueueBudget::Taken taken = QueueBudget::Taken::kYes;
  std::vector<QueueBudget::Dropped> dropped;
  bool watch = false;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    held = queued_bytes_ + pending_bytes_;
    fits = held == 0 || (cost <= bound && held <= bound - cost);
    if (fits && total && share_) taken = total->Take(*share_, cost, held == 0, dropped);
    if (fits && taken == QueueBudget::Taken::kYes) {
      // Owing from now: the wait for a reply starts here.
      if (pending_bytes_ == 0) ++answer_progress_;
      pending_bytes_ += cost;
      watch = send_watch_timer_ == 0 && options_.answer_timeout_ms > 0;
    }
  }
  for (const QueueBudget::Dropped& other : dropped) other.Tell();
  if (!fits) {
    logger.Error("%s: %zu bytes wait to be sent or answered and a request would pass the bound of %zu bytes; "
                 "dropping the link",
                 name_.c_str(), held, bound);
    Fail(Compat::kENOBUFS);
    return false;
  }
  if (taken == QueueBudget::Taken::kDropped) {
    Fail(Compat::kENOBUFS);
    return false;
  }
  if (taken == QueueBudget::Taken::kFull) {
    logger.Error("%s: the send queues of all clients hold %zu bytes and a request would pass their bound of %zu "
                 "bytes; dropping the link, which holds the most of them (%zu bytes)",
                 name_.c_str(), total->Held(), total->Limit(), held);
    Fail(Compat::kENOBUFS);
    return false;
  }
  if (watch) ArmWatch();
  return true;
}

void ConnectionImpl::GivePending(size_t count) {
  if (options_.send_queue_bytes == 0 || count == 0) return;
  std::function<void()> room;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    const size_t given = std::min(count * kPendingRequestBytes, pending_bytes_);
    pending_bytes_ -= given;
    ++answer_progress_;
    if (options_.send_queue_total && share_) options_.send_queue_total->Give(*share_, given);
    if (room_task_ && queued_bytes_ + pending_bytes_ < room_below_) room.swap(room_task_);
  }
  if (room && active_) Invoke(std::move(room));
}

void ConnectionImpl::WhenSendQueueBelow(size_t bytes, std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (!active_) return;
    if (queued_bytes_ + pending_bytes_ >= bytes) {
      room_task_ = std::move(task);
      room_below_ = bytes;
      return;
    }
  }
  Invoke(std::move(task));
}

void ConnectionImpl::ArmWatch() {
  const int64_t check_ms = WatchCheckMs();
  Core::WorkLoop::Ptr owner = GetOwner();
  std::lock_guard<std::mutex> lock(queue_lock_);
  if (send_watch_timer_ == 0 && active_) ScheduleWatchLocked(owner, check_ms);
}

void ConnectionImpl::ScheduleWatchLocked(const Core::WorkLoop::Ptr& owner, int64_t check_ms) {
  if (!owner) return;
  std::weak_ptr<ConnectionImpl> weak = weak_from_this();
  send_watch_timer_ = owner->PerformAfter(check_ms, [weak] {
    if (auto self = weak.lock()) self->OnSendWatch();
  });
}

int64_t ConnectionImpl::WatchCheckMs() {
  int64_t bound = SendTimeoutMs();
  if (options_.answer_timeout_ms > 0) bound = std::min(bound, options_.answer_timeout_ms);
  return std::max<int64_t>(1, bound / kSendProgressChecks);
}

// On the owner loop while frames are queued or replies owed: a queue from
// which no byte left the socket for the stall bound (the peer stopped
// reading) fails the channel, as a waiting write would; so does a peer that
// sent no reply for the answer bound while it owed some (it reads but never
// answers). While this side does not read (requests in flight at their
// bound, a frame waiting for room) the replies wait here: the peer is not
// late.
void ConnectionImpl::OnSendWatch() {
  NX_LOGGER(kLogChannel);
  const IO::Transport::Ptr transport = GetTransport();
  const IO::Socket::Ptr socket = transport ? transport->GetSocket() : nullptr;
  const int64_t stall_ms = SendTimeoutMs();
  const int64_t answer_ms = options_.answer_timeout_ms;
  const int64_t check_ms = WatchCheckMs();
  Core::WorkLoop::Ptr owner = GetOwner();
  bool unread = held_wait_;
  if (!unread) {
    std::lock_guard<std::mutex> lock(flow_lock_);
    unread = reading_paused_;
  }
  size_t queued = 0;
  size_t pending = 0;
  bool stalled = false;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    send_watch_timer_ = 0;
    queued = queued_bytes_;
    pending = pending_bytes_;
    if ((queued == 0 && (pending == 0 || answer_ms <= 0)) || !active_) return;
    const auto now = std::chrono::steady_clock::now();
    auto since = [&now](std::chrono::steady_clock::time_point then) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    };
    if (queued != 0) {
      const uint64_t sent = socket ? socket->GetWriteProgress() : watched_sent_;
      if (sent != watched_sent_) {
        watched_sent_ = sent;
        last_progress_ = now;
      }
      stalled = since(last_progress_) >= stall_ms;
    }
    bool unanswered = false;
    if (!stalled && pending != 0 && answer_ms > 0) {
      if (answer_progress_ != watched_answers_ || unread) {
        watched_answers_ = answer_progress_;
        last_answer_ = now;
      }
      unanswered = since(last_answer_) >= answer_ms;
    }
    if (!stalled && !unanswered) {
      ScheduleWatchLocked(owner, check_ms);
      return;
    }
  }
  if (stalled) {
    logger.Error("%s: %zu queued bytes made no progress for %lld ms", name_.c_str(), queued,
                 static_cast<long long>(stall_ms));
    Fail(Compat::kETIMEDOUT);
    return;
  }
  logger.Error("%s: %zu requests wait for their replies and none came for %lld ms; dropping the link", name_.c_str(),
               pending / kPendingRequestBytes, static_cast<long long>(answer_ms));
  Fail(Compat::kENOBUFS);
}

void ConnectionImpl::DroppedForRoom(size_t held, size_t total) {
  NX_LOGGER(kLogChannel);
  if (!active_) return;
  logger.Error("%s: the send queues of all clients hold %zu bytes and another client's frame would pass their bound "
               "of %zu bytes; dropping this link, which holds the most of them (%zu bytes)",
               name_.c_str(), total, options_.send_queue_total ? options_.send_queue_total->Limit() : 0, held);
  Fail(Compat::kENOBUFS);
}

// ---- Pings ----------------------------------------------------------------

void ConnectionImpl::Ping(int64_t period_seconds, bool immediate) {
  PingMs(period_seconds > 0 ? SaturatingTimes(period_seconds, options_.ping_unit_ms) : 0, immediate);
}

void ConnectionImpl::PingMs(int64_t period_ms, bool immediate) {
  std::lock_guard<std::mutex> lock(timer_lock_);
  Core::WorkLoop::Ptr owner = GetOwner();
  if (period_ms != ping_period_ms_) {
    ping_period_ms_ = period_ms;
    if (owner) {
      owner->Cancel(pong_timer_);
      owner->Cancel(ping_timer_);
    }
    pong_timer_ = ping_timer_ = 0;
  }
  if (period_ms > 0 && owner) {
    owner->Cancel(ping_timer_);
    auto self = shared_from_this();
    ping_timer_ = owner->PerformAfter(immediate ? kImmediatePingDelayMs : period_ms, [self] { self->OnPingTimer(); });
  }
}

void ConnectionImpl::OnPingTimer() {
  NX_LOGGER(kLogChannel);
  logger.Debug("Sending ping.");
  if (active_) {
    pinged_ = true;
    {
      std::lock_guard<std::mutex> lock(timer_lock_);
      Core::WorkLoop::Ptr owner = GetOwner();
      if (pong_timer_ == 0 && owner && ping_period_ms_ > 0) {
        auto self = shared_from_this();
        pong_timer_ = owner->PerformAfter(SaturatingTimes(ping_period_ms_, kPongTimeoutPeriods),
                                          [self] { self->OnPingTimeout(); });
      }
    }
    Write(kPingFrame, sizeof(kPingFrame));
  }
  int64_t period;
  {
    std::lock_guard<std::mutex> lock(timer_lock_);
    period = ping_period_ms_;
  }
  PingMs(period, false);
}

void ConnectionImpl::OnPingTimeout() {
  Fail(Compat::kETIMEDOUT);
  std::lock_guard<std::mutex> lock(timer_lock_);
  pong_timer_ = 0;
}

void ConnectionImpl::OnPong() {
  std::lock_guard<std::mutex> lock(timer_lock_);
  if (Core::WorkLoop::Ptr owner = GetOwner()) owner->Cancel(pong_timer_);
  pong_timer_ = 0;
}

// ---- Failure, owner tasks, logging ----------------------------------------

void ConnectionImpl::Fail(int code) {
  NX_LOGGER(kLogChannel);
  bool active = true;
  if (active_.compare_exchange_strong(active, false)) {
    logger.Log(options_.end_level, "Transport was marked as inactive. Notifying owner...");
  }
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    room_task_ = nullptr;
  }
  OnFailure handler;
  {
    std::lock_guard<std::mutex> lock(handler_lock_);
    handler.swap(on_failure_);
  }
  if (handler) Invoke([handler, code] { handler(std::error_code(code, std::generic_category())); });
}

template <class F>
void ConnectionImpl::Invoke(F&& task) {
  Core::WorkLoop::Ptr owner = GetOwner();
  if (owner) {
    owner->Perform(std::forward<F>(task));
  } else {
    task();
  }
}

// A request or push (no "err") gets one line (at the channel's traffic
// level) naming its command word (the function field) and tag; the members,
// which may be anybody's chat text or a whole list, are written at debug
// level only, and so are replies.
void ConnectionImpl::Dump(const Json::Value& message, const char* what) {
  NX_LOGGER(kLogChannel);
  const bool has_error = HasError(message);
  const int traffic = std::max<int>(options_.traffic_level, Core::Logging::kError);
  const bool info = !has_error && logger.IsEnabled(traffic);
  const bool debug = logger.IsEnabled(Core::Logging::kDebug);
  if (!info && !debug) return;
  // The peer's words, as a log line may show them: short, no control
  // characters (a newline would start a line of the peer's making).
  const std::string cmd = Core::Logging::Excerpt(TextOf(message, "cmd"));
  const std::string tag = Core::Logging::Excerpt(TextOf(message, "tag"), Core::Logging::kTagExcerptChars);
  const std::string function = "JSON:[" + cmd + "]:" + name_;
  Json::Value rest;
  if (debug) {
    rest = message;
    if (rest.isObject()) {
      rest.removeMember("cmd");
      rest.removeMember("tag");
      rest.removeMember("err");
    }
  }
  // At debug level the line with the members stands for the short one.
  if (info && !(debug && traffic >= Core::Logging::kDebug && !rest.empty())) {
    LogAs(logger, traffic, function, "%s %s {%s}", what, name_.c_str(), tag.c_str());
  }
  if (!debug) return;
  const std::string error = Core::Logging::Excerpt(TextOf(message, "err"));
  MaskPasswords(rest);
  constexpr int kDebug = Core::Logging::kDebug;
  if (!rest.empty()) {
    const std::string text = rest.toStyledString();
    if (has_error) {
      LogAs(logger, kDebug, function, "%s %s {%s} with '%s': %s", what, name_.c_str(), tag.c_str(), error.c_str(),
            text.c_str());
    } else {
      LogAs(logger, kDebug, function, "%s %s {%s}: %s", what, name_.c_str(), tag.c_str(), text.c_str());
    }
  } else if (has_error) {
    if (name_ == "Control" && (error == "OK" || error == "ok")) return;
    LogAs(logger, kDebug, function, "%s %s {%s} with '%s'", what, name_.c_str(), tag.c_str(), error.c_str());
  }
}

}  // namespace nexalis::JSON
