/*
 * Buffers a stream's bytes as a queue of chunks, pairs them with the packets or requests waiting
 * for them, and keeps the streams findable process-wide. Bytes enter through reserve() then
 * commit(), or through append(), and leave through peek() then consume() at the front chunk, so a
 * reserved front chunk hides the data behind it. MacStreamContext drives the same path from
 * serveOrQueue() and deliver() under serve_lock_, which is taken before the packet lock and the
 * byte lock. The registry has its own lock over two maps, by address and by key, which are updated
 * together.
 */
#include "usb/nuvo/StreamContext.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/TransferMessage.h"

namespace nuvo {

namespace {

// Both maps share ownership, so a context is released only once it has left both. Two contexts
// with the same key can be in live together, while byKey names just the one registered later.
struct Registry {
  std::mutex lock;
  std::unordered_map<const StreamContext*, StreamContext::Ptr> live;
  std::unordered_map<uint64_t, StreamContext::Ptr> byKey;
};

Registry& registry() {
  static Registry* instance = new Registry();  // contexts may be removed during exit
  return *instance;
}

// The %lu in the trace lines needs an unsigned long, and size_t has a different width on some
// platforms.
unsigned long ul(size_t n) { return static_cast<unsigned long>(n); }

// The transfer length of a controller's transfer message (TransferMessage.h).
uint32_t transferLength(const buffer& message) {
  // A message too short to hold the four length bytes counts as length 0, so it is answered
  // without data instead of being read past its end.
  return message.size() >= kMsgLength + 4 ? le::load32(message.data() + kMsgLength) : 0;
}

}  // namespace

bool streamTraceEnabled() { return streamTraceSwitch(); }

StreamContext::StreamContext(NetTranslator* owner_, uint32_t deviceId_, uint8_t interfaceNumber_, uint8_t pipe_,
                             uint8_t interval_, uint32_t pipeType_, uint64_t readSize_, uint32_t irp_)
    : owner(owner_),
      deviceId(deviceId_),
      interfaceNumber(interfaceNumber_),
      pipe(pipe_),
      interval(interval_),
      pipeType(pipeType_),
      readSize(readSize_),
      Irp(irp_) {}

StreamContext::~StreamContext() = default;

uint64_t StreamContext::makeKey(uint32_t deviceId, uint8_t interfaceNumber, uint8_t pipe) {
  // The device id is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // The fields don't overlap, so different triples give different keys: device 7, interface 0,
  // pipe 0x81 gives 0x0000000700000081.
  return static_cast<uint64_t>(deviceId) << 32 | static_cast<uint64_t>(interfaceNumber) << 8 | pipe;
}

size_t StreamContext::available() {
  std::lock_guard<std::mutex> guard(byte_lock_);
  if (chunks_.empty() || chunks_.front().reserved()) return 0;
  const Chunk& head = chunks_.front();
  return static_cast<size_t>(head.storage.size() - head.consumed);
}

// The lock covers only the queue change; the caller fills the returned storage without it. That
// works because readers skip a reserved chunk until commit() turns it into data. A second
// reserve() before the commit resizes the same chunk, so the pointer from the latest call is the
// one to use.
uint8_t* StreamContext::reserve(size_t n) {
  std::lock_guard<std::mutex> guard(byte_lock_);
  for (Chunk& chunk : chunks_) {
    if (!chunk.reserved()) continue;
    chunk.storage.resize(n);
    // Counting the whole chunk as consumed leaves no unread bytes until commit() sets this back to
    // 0.
    chunk.consumed = n;
    if (streamTraceEnabled()) {
      writeLog(kLogDebug, "stream: reusing buffer (%lu buffers in queue), %p", ul(chunks_.size()),
               static_cast<void*>(chunk.storage.data()));
    }
    return chunk.storage.data();
  }
  Chunk& chunk = chunks_.emplace_back();
  chunk.storage = buffer::create(n);
  chunk.consumed = n;
  if (streamTraceEnabled()) {
    writeLog(kLogDebug, "stream: add buffer (%lu buffers in queue), %p", ul(chunks_.size()),
             static_cast<void*>(chunk.storage.data()));
  }
  return chunk.storage.data();
}

// Does nothing when no chunk is reserved.
void StreamContext::commit(size_t n) {
  std::lock_guard<std::mutex> guard(byte_lock_);
  for (Chunk& chunk : chunks_) {
    if (!chunk.reserved()) continue;
    if (n == 0) return;  // nothing arrived: the chunk stays reserved for the next read
    // Only ever shrinks: 5 bytes committed to a 64-byte reservation leave a 5-byte chunk, while a
    // count of 10 for a 4-byte reservation leaves 4.
    if (n < chunk.storage.size()) chunk.storage.resize(n);
    chunk.consumed = 0;
    chunk.committed = true;
    if (streamTraceEnabled()) {
      // The packet count comes from the atomic because taking the packet lock here, with the byte
      // lock held, would reverse the lock order.
      writeLog(kLogDebug, "stream: committed %lu bytes, (%lu buffers in queue, %lu wunps), %p", ul(n),
               ul(chunks_.size()), ul(packet_count_.load()), static_cast<void*>(chunk.storage.data()));
    }
    return;
  }
}

StreamContext::HeadBytes StreamContext::peek() {
  HeadBytes head;
  head.lock_ = std::unique_lock<std::mutex>(byte_lock_);
  if (!chunks_.empty() && !chunks_.front().reserved()) {
    const Chunk& chunk = chunks_.front();
    const size_t unread = static_cast<size_t>(chunk.storage.size() - chunk.consumed);
    if (unread > 0) {
      head.data_ = chunk.storage.data() + chunk.consumed;
      head.size_ = unread;
      head.chunk_ = chunk.storage.size();
      return head;  // the caller holds the lock until consume()
    }
  }
  head.lock_.unlock();
  return head;
}

// Takes the handle by value, so the lock moves in with it and is released on each way out,
// including the early return.
void StreamContext::consume(HeadBytes bytes, size_t n) {
  if (!bytes.lock_.owns_lock() || bytes.lock_.mutex() != &byte_lock_) return;
  if (!chunks_.empty() && !chunks_.front().reserved()) {
    Chunk& head = chunks_.front();
    head.consumed += n;
    // Bytes beyond the end are not carried over to the next chunk: consuming 25 of a 20-byte chunk
    // removes that chunk and leaves the following one whole.
    if (head.consumed >= head.storage.size()) {
      const size_t size = head.storage.size();
      chunks_.pop_front();
      if (streamTraceEnabled()) {
        writeLog(kLogDebug, "stream: remove buffer %d bytes (%lu buffers in queue)", static_cast<int>(size),
                 ul(chunks_.size()));
      }
    } else if (streamTraceEnabled()) {
      writeLog(kLogDebug, "stream: advanced buffer by %d bytes (%d bytes remain)", static_cast<int>(n),
               static_cast<int>(head.storage.size() - head.consumed));
    }
  }
}  // the bytes' lock is released here

void StreamContext::append(const uint8_t* bytes, size_t n) {
  // An empty chunk would never be removed, because peek() reports nothing for it and consume()
  // then has no lock to work with.
  if (n == 0) return;
  std::lock_guard<std::mutex> guard(byte_lock_);
  Chunk& chunk = chunks_.emplace_back();
  chunk.storage = buffer::fromBytes(bytes, n);
  chunk.committed = true;
}

bool StreamContext::postpone(const WUNP_in::Ptr& packet) {
  std::lock_guard<std::mutex> guard(packet_lock_);
  // available() takes the byte lock inside the packet lock, which is the permitted order. Waiting
  // packets force queuing even when bytes are there, so a new packet can't overtake them.
  if (available() != 0 && packets_.empty()) return false;
  packets_.push_back(packet);
  packet_count_.store(packets_.size());
  if (streamTraceEnabled()) {
    writeLog(kLogDebug, "stream: irp #%d was postponed (%lu wunps)", static_cast<int>(packet->Irp),
             ul(packets_.size()));
  }
  return true;
}

StreamContext::HeadPacket StreamContext::frontPacket() {
  HeadPacket head;
  head.lock_ = std::unique_lock<std::mutex>(packet_lock_);
  if (!packets_.empty()) {
    head.packet_ = packets_.front();
    return head;  // the caller holds the lock until popFront()
  }
  head.lock_.unlock();
  return head;
}

void StreamContext::popFront(HeadPacket head) {
  if (!head.lock_.owns_lock() || head.lock_.mutex() != &packet_lock_) return;
  // The front is still the packet that frontPacket() returned, since the head has held the packet
  // lock since then.
  if (!packets_.empty() && !packets_.front()->autoIn) {
    packets_.pop_front();
    packet_count_.store(packets_.size());
  }
}  // the head's lock is released here

std::vector<WUNP_in::Ptr> StreamContext::takePackets() {
  std::lock_guard<std::mutex> guard(packet_lock_);
  std::vector<WUNP_in::Ptr> taken(packets_.begin(), packets_.end());
  packets_.clear();
  packet_count_.store(0);
  return taken;
}

size_t StreamContext::chunkCount() {
  std::lock_guard<std::mutex> guard(byte_lock_);
  return chunks_.size();
}

void MacStreamContext::push(buffer message, Completion completion) {
  std::lock_guard<std::mutex> guard(packet_lock_);
  requests_.emplace_back(std::move(message), std::move(completion));
}

std::optional<MacStreamContext::Request> MacStreamContext::pop() {
  std::lock_guard<std::mutex> guard(packet_lock_);
  if (requests_.empty()) return std::nullopt;
  Request request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

size_t MacStreamContext::requestCount() {
  std::lock_guard<std::mutex> guard(packet_lock_);
  return requests_.size();
}

MacStreamContext::Outcome MacStreamContext::serveOrQueue(buffer message, Completion completion, const Serve& serve,
                                                         uint32_t* served) {
  // Held from the check for waiting requests through to the queuing, so deliver() on another
  // thread can't add bytes in between and leave this request waiting beside them.
  std::lock_guard<std::recursive_mutex> serving(serve_lock_);
  if (requestCount() == 0) {
    HeadBytes head = peek();
    if (!head.empty()) {
      const uint32_t length = transferLength(message);
      // With 12 bytes at the head and a transfer length of 8, n is 8 and 4 bytes stay for the next
      // request. A length of 0 is served with no data and consumes nothing.
      const auto n = static_cast<uint32_t>(std::min<size_t>(head.size(), length));
      // serve runs with the byte lock held, as it reads straight from the chunk, so it must not
      // call back into this stream.
      buffer done = serve(message, n, head.data());
      // Must come before the completion: a completion may submit another request, whose peek()
      // would deadlock on the byte lock if it were still held here.
      consume(std::move(head), n);
      if (served != nullptr) *served = n;
      if (completion) completion(done);
      return Outcome::kServed;
    }
  }
  push(std::move(message), std::move(completion));
  if (!ended_) return Outcome::kQueued;
  // Clearing the mark means one request gets kRestart; those after it are queued normally until
  // end() is called again.
  ended_ = false;  // the caller's new request feeds the stream again
  return Outcome::kRestart;
}

size_t MacStreamContext::deliver(const uint8_t* bytes, size_t n, const Serve& serve) {
  std::lock_guard<std::recursive_mutex> serving(serve_lock_);
  append(bytes, n);
  size_t answered = 0;
  // Each round pops one request, and the loop stops when bytes or requests run out. Eight bytes
  // for waiting requests of length 4, 0 and 4 answer all three, the middle one taking nothing from
  // the chunk.
  while (available() > 0) {
    std::optional<Request> request = pop();
    if (!request) break;
    const uint32_t length = transferLength(request->first);
    buffer done;
    if (length == 0) {
      // Answered with no data rather than dropped: the controller waits for it.
      writeLog(kLogDebug, "[C] auto-in: empty urb buffer or no data available");
      done = serve(request->first, 0, nullptr);
    } else {
      HeadBytes head = peek();
      const auto served = static_cast<uint32_t>(std::min<size_t>(head.size(), length));
      done = serve(request->first, served, head.data());
      consume(std::move(head), served);
    }
    // Runs after the byte lock is released, so it may call serveOrQueue(). If no other request
    // waits and bytes remain, that new request is served inside this call and is not included in
    // the returned count.
    if (request->second) request->second(done);
    ++answered;
  }
  return answered;
}

std::optional<MacStreamContext::Request> MacStreamContext::takeRequest(uint64_t context) {
  // deliver() keeps this lock from popping a request until its completion has run, so another
  // thread that finds nothing here is not racing a completion still to come.
  std::lock_guard<std::recursive_mutex> serving(serve_lock_);
  std::lock_guard<std::mutex> guard(packet_lock_);
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    // The size check comes first so that the 8-byte load stays inside the message.
    if (it->first.size() < kMsgContext + 8 || le::load64(it->first.data() + kMsgContext) != context) continue;
    Request request = std::move(*it);
    requests_.erase(it);
    return request;
  }
  return std::nullopt;
}

std::vector<MacStreamContext::Request> MacStreamContext::end() {
  // Marking and emptying happen under one lock, so no request can be queued between them and miss
  // being returned. takeRequests() locks again, which the recursive mutex allows.
  std::lock_guard<std::recursive_mutex> serving(serve_lock_);
  ended_ = true;
  return takeRequests();
}

bool MacStreamContext::ended() {
  std::lock_guard<std::recursive_mutex> serving(serve_lock_);
  return ended_;
}

std::vector<MacStreamContext::Request> MacStreamContext::takeRequests() {
  std::lock_guard<std::recursive_mutex> serving(serve_lock_);
  std::lock_guard<std::mutex> guard(packet_lock_);
  std::vector<Request> taken(std::make_move_iterator(requests_.begin()), std::make_move_iterator(requests_.end()));
  requests_.clear();
  return taken;
}

void StreamRegistry::registerContext(const StreamContext::Ptr& context) {
  if (!context) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.live[context.get()] = context;
  // An earlier context under this key loses only its key entry; it stays in live, so
  // findByAddress() and takeAll() still reach it.
  r.byKey[context->key()] = context;
}

StreamContext::Ptr StreamRegistry::find(uint32_t deviceId, uint8_t interfaceNumber, uint8_t pipe) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.byKey.find(StreamContext::makeKey(deviceId, interfaceNumber, pipe));
  if (it == r.byKey.end() || r.live.count(it->second.get()) == 0) return nullptr;
  return it->second;
}

StreamContext::Ptr StreamRegistry::findByAddress(const void* address) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The address is only compared, never dereferenced, so a pointer to a context that is already
  // gone can be looked up.
  auto it = r.live.find(static_cast<const StreamContext*>(address));
  return it == r.live.end() ? nullptr : it->second;
}

void StreamRegistry::remove(const StreamContext* context) {
  // Declared before the guard so that it is destroyed after it; if this is the last reference, the
  // context's destructor runs outside the registry lock.
  StreamContext::Ptr removed;  // released after the lock
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.live.find(context);
  if (it == r.live.end()) return;
  removed = std::move(it->second);
  r.live.erase(it);
  forgetKeyLocked(removed);
}

std::vector<StreamContext::Ptr> StreamRegistry::takeAll(const NetTranslator* owner) {
  std::vector<StreamContext::Ptr> taken;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.live.begin(); it != r.live.end();) {
    // Contexts without an owner go to whichever owner calls first.
    if (it->second->owner == owner || it->second->owner == nullptr) {
      taken.push_back(it->second);
      it = r.live.erase(it);
    } else {
      ++it;
    }
  }
  for (const StreamContext::Ptr& context : taken) forgetKeyLocked(context);
  return taken;
}

// The caller must hold the registry lock, which is not recursive and so is not taken here.
void StreamRegistry::forgetKeyLocked(const StreamContext::Ptr& context) {
  // A context no longer findable is not kept alive by its key either (with
  // its read buffers); a later context under the key stays.
  Registry& r = registry();
  auto it = r.byKey.find(context->key());
  // Comparing the pointer protects a replacement: removing an old context whose key now names a
  // newer one leaves the newer entry in place.
  if (it != r.byKey.end() && it->second == context) r.byKey.erase(it);
}

}  // namespace nuvo
