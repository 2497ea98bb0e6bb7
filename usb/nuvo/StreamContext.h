// Stream contexts: the read-ahead stream of one interrupt or bulk IN
// endpoint. On the sharing computer the server reads ahead into a stream's
// byte chunks and answers waiting packets from them; on the using computer
// the client matches data the server pushed with the controller's waiting
// requests. Contexts are found through one process-wide registry keyed by
// device id, interface number and pipe.
//
// Locks: the byte lock guards the chunks, the packet lock the waiting packets
// (and a MacStreamContext's waiting requests). peek() hands the byte lock to
// the caller inside the HeadBytes it returns, until consume() takes them
// back; frontPacket() likewise hands the packet lock over inside a HeadPacket
// until popFront(). When nothing was found they hold no lock, and giving them
// back does nothing. Take the packet lock before the byte lock, never the
// other way round, and take neither again while holding one of these.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"

class NetTranslator;

namespace nuvo {

class StreamContext {
 public:
  using Ptr = std::shared_ptr<StreamContext>;

  // The head chunk's unread bytes, with the byte lock while there are some;
  // empty and without the lock otherwise. Dropping it releases the lock.
  class HeadBytes {
   public:
    HeadBytes() = default;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The whole head chunk as it was committed (one read of the device, or
    // one pushed answer); with fewer bytes than a read asked for it ended a
    // USB transfer.
    size_t chunkSize() const { return chunk_; }

   private:
    friend class StreamContext;
    std::unique_lock<std::mutex> lock_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t chunk_ = 0;
  };

  // The first waiting packet, with the packet lock while there is one; null
  // and without the lock otherwise. Dropping it releases the lock.
  class HeadPacket {
   public:
    HeadPacket() = default;
    const WUNP_in::Ptr& get() const { return packet_; }
    WUNP_in* operator->() const { return packet_.get(); }
    explicit operator bool() const { return packet_ != nullptr; }

   private:
    friend class StreamContext;
    std::unique_lock<std::mutex> lock_;
    WUNP_in::Ptr packet_;
  };

  StreamContext(NetTranslator* owner, uint32_t deviceId, uint8_t interfaceNumber, uint8_t pipe, uint8_t interval,
                uint32_t pipeType, uint64_t readSize, uint32_t irp);
  virtual ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  // Registry key: device id << 32 | interface number << 8 | pipe.
  static uint64_t makeKey(uint32_t deviceId, uint8_t interfaceNumber, uint8_t pipe);
  uint64_t key() const { return makeKey(deviceId, interfaceNumber, pipe); }

  // Unread bytes of the head chunk; 0 when there is none or it is reserved.
  size_t available();
  // Storage for one read of n bytes: the first reserved chunk, resized, or a
  // new reserved chunk at the tail.
  uint8_t* reserve(size_t n);
  // The first reserved chunk becomes n bytes of data. A commit of 0 bytes
  // leaves it reserved, since an empty chunk at the head would block the
  // stream.
  void commit(size_t n);
  // The head chunk's unread bytes, holding the byte lock while there are
  // some (see HeadBytes).
  HeadBytes peek();
  // Advances the head chunk by n (removing it once read) and releases the
  // byte lock the bytes held; nothing happens for bytes that hold no lock of
  // this stream (a peek that found nothing).
  void consume(HeadBytes bytes, size_t n);
  // Appends n bytes as one chunk of data (reserve and commit in one step).
  void append(const uint8_t* bytes, size_t n);

  // Queues the packet when no bytes are available or packets already wait.
  bool postpone(const WUNP_in::Ptr& packet);
  // The first waiting packet, holding the packet lock while there is one
  // (see HeadPacket).
  HeadPacket frontPacket();
  // Removes the first waiting packet unless it is an auto-in packet, which
  // stays at the head to be answered with each later chunk, and releases the
  // packet lock the head held; nothing happens for a head that holds no lock
  // of this stream (no packet was waiting).
  void popFront(HeadPacket head);
  // Takes out every waiting packet, auto-in packets too (the stream reads no more).
  std::vector<WUNP_in::Ptr> takePackets();

  size_t chunkCount();
  size_t packetCount() const { return packet_count_.load(); }

  NetTranslator* const owner;  // the client or server that made it, not owned
  const uint32_t deviceId;
  const uint8_t interfaceNumber;  // 0 on the client
  const uint8_t pipe;             // pipe index on the server, endpoint address on the client
  const uint8_t interval;
  const uint32_t pipeType;
  const uint64_t readSize;  // bytes per read on the server; 0 on the client
  const uint32_t Irp;       // the request that made the stream

 protected:
  std::mutex packet_lock_;

 private:
  struct Chunk {
    uint64_t consumed = 0;
    buffer storage;
    bool committed = false;
    bool reserved() const { return !committed; }
  };

  std::mutex byte_lock_;
  std::deque<Chunk> chunks_;
  std::deque<WUNP_in::Ptr> packets_;
  std::atomic<size_t> packet_count_{0};  // read without the packet lock for trace lines
};

// The client's stream: also holds the controller's requests waiting for
// data. The controller's transfers (the driver bridge's thread) and the data
// the server pushes (the hub's loop) meet here: serveOrQueue and deliver each
// run as one step under the stream's serving lock, so a request is never
// queued while bytes wait, nor bytes kept while a request waits. Completions
// run under that lock, in the order the bytes arrived; a completion may hand
// the stream a new request on the same thread (the lock is recursive).
//
// The stream belongs to the endpoint, not to a request: a cancelled request
// leaves it, and the bytes pushed afterwards wait for the endpoint's next
// request. When the server's stream ends (a failed read), the stream is
// marked ended; it serves the bytes it holds, and the next request that
// finds none asks the server for a new stream.
class MacStreamContext : public StreamContext {
 public:
  using Completion = std::function<void(buffer)>;
  using Request = std::pair<buffer, Completion>;  // transfer message, completion
  // Makes the completion message of a request served with n bytes.
  using Serve = std::function<buffer(const buffer& message, uint32_t n, const uint8_t* bytes)>;

  enum class Outcome {
    kServed,   // answered from the bytes at the head
    kQueued,   // waits for pushed bytes
    kRestart,  // queued on an ended stream: the caller asks the server again
  };

  using StreamContext::StreamContext;

  void push(buffer message, Completion completion);
  std::optional<Request> pop();
  size_t requestCount();

  // Answers the request (a transfer message) from the bytes at the head when
  // there are some and no request waits before it; otherwise queues it.
  // *served holds the bytes a served request got.
  Outcome serveOrQueue(buffer message, Completion completion, const Serve& serve, uint32_t* served = nullptr);
  // Appends n pushed bytes as one chunk and answers the waiting requests from
  // the bytes at the head, in order: each gets the smaller of what the head
  // holds and its transfer length; one of length 0 gets no data. Returns how
  // many requests were answered.
  size_t deliver(const uint8_t* bytes, size_t n, const Serve& serve);
  // Takes out the waiting request of the transfer context, if one waits.
  std::optional<Request> takeRequest(uint64_t context);
  // Takes out every waiting request (their completions are the caller's).
  std::vector<Request> takeRequests();
  // The server's stream ended: takes out the waiting requests (their
  // completions are the caller's); the bytes held stay to be served.
  std::vector<Request> end();
  bool ended();

 private:
  std::recursive_mutex serve_lock_;
  std::deque<Request> requests_;
  bool ended_ = false;  // under serve_lock_
};

// The process-wide registry of stream contexts.
class StreamRegistry {
 public:
  // Makes the context findable, also under its key (replacing the key's
  // earlier context).
  static void registerContext(const StreamContext::Ptr& context);
  // The context under the key, when it is still findable.
  static StreamContext::Ptr find(uint32_t deviceId, uint8_t interfaceNumber, uint8_t pipe);
  static StreamContext::Ptr findByAddress(const void* address);
  // No longer findable (the key map may still name it).
  static void remove(const StreamContext* context);
  // Takes out and returns every findable context of the owner or of no owner.
  static std::vector<StreamContext::Ptr> takeAll(const NetTranslator* owner);

 private:
  static void forgetKeyLocked(const StreamContext::Ptr& context);
};

// The stream contexts' own copy of the "nuvolink_log_trace_urb" switch.
bool streamTraceEnabled();

}  // namespace nuvo
