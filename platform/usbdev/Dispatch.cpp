/*
 * Carries the completion of a request from whichever thread ends it to the queue that handles it.
 * SendCallout stores the function in a process-wide table and queues a message that holds just its
 * token; the port then calls its listener, through which a resumed DispatchSource posts its
 * handler to a DispatchQueue. The handler takes the message with Receive and passes it to
 * DispatchCallout, which removes the function from the table and runs it. Port and source guard
 * their state with a mutex of their own and run callbacks after letting it go.
 */
#include "platform/usbdev/Dispatch.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "testbed/usbsim/CompletionQueue.h"

namespace nxplatform::usbdev {

namespace {

std::atomic<uint32_t> nextPortName{0x1003};

struct CalloutTable {
  std::mutex mutex;
  // Counting starts at 1, so a message whose token bytes are zero names no entry.
  uint64_t next = 1;
  std::unordered_map<uint64_t, std::function<void()>> callouts;
};

// The table is never deleted, so a port that goes during static destruction can still look up its
// tokens.
CalloutTable& Callouts() {
  static CalloutTable* table = new CalloutTable();  // lives to the end of the process
  return *table;
}

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// --- DispatchQueue ----------------------------------------------------------

DispatchQueue::Ptr DispatchQueue::Create(std::string label) { return Ptr(new DispatchQueue(std::move(label))); }

// label_ is declared before queue_ and so is initialised first; queue_ must read the member, since
// the parameter has been moved from by then.
DispatchQueue::DispatchQueue(std::string label)
    : label_(std::move(label)), queue_(std::make_unique<usbsim::CompletionQueue>(label_)) {}

// Defined here because the header only forward-declares CompletionQueue, and unique_ptr needs the
// whole type to delete it.
DispatchQueue::~DispatchQueue() = default;

void DispatchQueue::Async(Task task) { queue_->Post(std::move(task)); }

bool DispatchQueue::IsCurrent() const { return queue_->IsCurrent(); }

void DispatchQueue::Drain() { queue_->Drain(); }

// --- AsyncPort --------------------------------------------------------------

AsyncPort::Ptr AsyncPort::Create() { return Ptr(new AsyncPort()); }

AsyncPort::AsyncPort() : name_(nextPortName.fetch_add(4)) {}

AsyncPort::~AsyncPort() {
  // Completions nobody received still run, once.
  for (const std::vector<uint8_t>& message : messages_) {
    DispatchCallout(message.data(), static_cast<uint32_t>(message.size()));
  }
}

uint64_t AsyncPort::Register(std::function<void()> callout) {
  CalloutTable& table = Callouts();
  std::lock_guard<std::mutex> lock(table.mutex);
  const uint64_t token = table.next++;
  table.callouts.emplace(token, std::move(callout));
  return token;
}

std::function<void()> AsyncPort::Take(uint64_t token) {
  CalloutTable& table = Callouts();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.callouts.find(token);
  if (found == table.callouts.end()) return nullptr;
  std::function<void()> callout = std::move(found->second);
  table.callouts.erase(found);
  return callout;
}

void AsyncPort::SendCallout(std::function<void()> callout) {
  const uint64_t token = Register(std::move(callout));
  // The message is 32 bytes: the size at offset 4, the port's name at 12, the id at 20 and the
  // token at 24 to 31. Queue gets a copy, so the bytes are still here to dispatch when it refuses.
  std::vector<uint8_t> message(kCalloutMessageBytes, 0);
  Put32(message.data() + 4, kCalloutMessageBytes);
  Put32(message.data() + 12, name_);
  Put32(message.data() + 20, static_cast<uint32_t>(kCalloutMessageId));
  std::memcpy(message.data() + kHeaderBytes, &token, sizeof(token));
  if (!Queue(message)) DispatchCallout(message.data(), kCalloutMessageBytes);  // runs once, even so
}

bool AsyncPort::SendMessage(int32_t id, const void* body, uint32_t bodySize) {
  // A null body counts as empty whatever bodySize says. A 4-byte body makes a message of 28 bytes,
  // and 28 goes into the size field.
  std::vector<uint8_t> message(kHeaderBytes + (body != nullptr ? bodySize : 0), 0);
  Put32(message.data() + 4, static_cast<uint32_t>(message.size()));
  Put32(message.data() + 12, name_);
  Put32(message.data() + 20, static_cast<uint32_t>(id));
  if (body != nullptr && bodySize != 0) std::memcpy(message.data() + kHeaderBytes, body, bodySize);
  return Queue(std::move(message));
}

bool AsyncPort::Queue(std::vector<uint8_t> message) {
  std::function<void()> listener;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return false;
    if (limit_ == 0 || messages_.size() < limit_) {
      messages_.push_back(std::move(message));
      queued = true;
    }
    // The listener is copied under the lock and called after it. The mutex is not recursive, so a
    // listener that used the port would deadlock if called inside.
    listener = listener_;
  }
  if (queued) arrived_.notify_all();
  if (listener) listener();
  return queued;
}

// Lowering the limit drops nothing already queued; it only stops new messages until the count
// falls below it.
void AsyncPort::SetQueueLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

IOReturn AsyncPort::ReceiveWait(void* buffer, uint32_t size, std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Destruction counts as ready too, or a receiver waiting without a bound would sleep on after
    // Destroy.
    const auto ready = [this] { return destroyed_ || !messages_.empty(); };
    if (timeout.count() < 0) {
      arrived_.wait(lock, ready);
    } else if (!arrived_.wait_for(lock, timeout, ready)) {
      return kReceiveTimedOut;
    }
    if (destroyed_) return kReceivePortDied;
  }
  // Another receiver may have taken the message meanwhile: then this one
  // answers as a receive that found nothing.
  return Receive(buffer, size, false);
}

void AsyncPort::Destroy() {
  std::deque<std::vector<uint8_t>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    destroyed_ = true;
    // The messages are swapped out under the lock and their completions run after it, so a
    // completion may call the port again. With destroyed_ already set, a SendCallout made from
    // there runs its function at once.
    dropped.swap(messages_);
    listener_ = nullptr;
  }
  arrived_.notify_all();
  for (const std::vector<uint8_t>& message : dropped) {
    DispatchCallout(message.data(), static_cast<uint32_t>(message.size()));
  }
}

bool AsyncPort::IsDestroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

bool AsyncPort::DispatchCallout(const void* message, uint32_t size) {
  if (message == nullptr || size < kCalloutMessageBytes) return false;
  const auto* bytes = static_cast<const uint8_t*>(message);
  if (static_cast<int32_t>(Get32(bytes + 20)) != kCalloutMessageId) return false;
  uint64_t token = 0;
  std::memcpy(&token, bytes + kHeaderBytes, sizeof(token));
  // Take removes the entry before the call and under the table's lock, so of two callers with the
  // same message just one gets the function. The call itself holds no table lock, and a completion
  // may register another.
  std::function<void()> callout = Take(token);
  if (!callout) return false;
  callout();
  return true;
}

IOReturn AsyncPort::Receive(void* buffer, uint32_t size, bool largeOk) {
  std::vector<uint8_t> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return kReceiveTimedOut;
    std::vector<uint8_t>& message = messages_.front();
    if (size >= message.size()) {
      std::memcpy(buffer, message.data(), message.size());
      messages_.pop_front();
      return kIOReturnSuccess;
    }
    // Only the size field is written. A 24-byte buffer with largeOk thus learns that 32 bytes are
    // needed, and a second call with 32 takes the message.
    if (buffer != nullptr && size >= kHeaderBytes) Put32(static_cast<uint8_t*>(buffer) + 4, static_cast<uint32_t>(message.size()));
    if (largeOk) return kReceiveTooLarge;
    dropped = std::move(message);
    messages_.pop_front();
  }
  DispatchCallout(dropped.data(), static_cast<uint32_t>(dropped.size()));
  return kReceiveTooLarge;
}

size_t AsyncPort::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

size_t AsyncPort::SetListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
  return messages_.size();
}

// --- DispatchSource ---------------------------------------------------------

DispatchSource::Ptr DispatchSource::CreateMachReceive(AsyncPort::Ptr port, DispatchQueue::Ptr queue,
                                                      std::function<void()> handler) {
  if (!port || !queue || !handler) return nullptr;
  return Ptr(new DispatchSource(std::move(port), std::move(queue), std::move(handler)));
}

DispatchSource::DispatchSource(AsyncPort::Ptr port, DispatchQueue::Ptr queue, std::function<void()> handler)
    : port_(std::move(port)), queue_(std::move(queue)), handler_(std::move(handler)) {}

void DispatchSource::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resumed_ || cancelled_) return;
    resumed_ = true;
  }
  // The listener holds the source weakly. The source owns the port, so a strong reference stored
  // in the port would keep both alive.
  std::weak_ptr<DispatchSource> weak = weak_from_this();
  const size_t waiting = port_->SetListener([weak] {
    if (auto source = weak.lock()) source->Fire();
  });
  // SetListener installs the listener and counts the queue under one lock, so each message is
  // either counted here or announced by Queue, not both.
  for (size_t i = 0; i < waiting; ++i) Fire();
}

void DispatchSource::Fire() {
  // The handler call holds the source, so a cancel that follows still
  // finds it; a cancelled source runs nothing.
  std::shared_ptr<DispatchSource> self = shared_from_this();
  queue_->Async([self] {
    if (self->IsCancelled()) return;
    self->handler_();
  });
}

void DispatchSource::Cancel(std::function<void()> cancelHandler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    // The flag is set before the cancel handler is queued: handler calls still waiting ahead of it
    // see the flag and return. A later Cancel stops at the test above, and its handler is not
    // queued.
    cancelled_ = true;
  }
  port_->SetListener(nullptr);
  if (cancelHandler) queue_->Async(std::move(cancelHandler));
}

bool DispatchSource::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

}  // namespace nxplatform::usbdev
