/*
 * Runs queued sends and receives for one socket on two single-threaded loops, so tasks in one
 * direction never overlap. A receive task trims the shared buffer, runs a reader that fills it and
 * passes it to the callback; a send task writes either the caller's waiting buffer or a private
 * copy from a small pool. Tasks hold a shared pointer to the transport, which keeps it alive until
 * they finish. Launch must come before any task, and termination closes the socket first so that
 * blocked calls return.
 */
#include "common/io/TransportImpl.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Tools.h"

namespace nexalis::IO {

namespace {

constexpr int kLogChannel = 0;

// The level of a failed read or write: a link that the peer closed (end of
// stream, reset, broken pipe) or that this side shut down is an ordinary
// end, not an error.
// The level of a failed read's or write's line: `closed` when the other
// side closed the link, else error.
int EndLevel(int result, int code, int closed) {
  // A result of 0 counts as an ordinary end whatever the code; a negative result does so only with
  // one of the three codes.
  const bool ended = result == 0 || code == Compat::kECONNRESET || code == Compat::kEPIPE ||
                     code == Compat::kENOTSOCK;
  return ended ? closed : Core::Logging::kError;
}

// One socket call moves at most this many bytes (its result is an int).
constexpr size_t kMaxChunkBytes = INT_MAX;

size_t Chunk(size_t remaining) { return std::min(remaining, kMaxChunkBytes); }
size_t WriteChunk(size_t remaining) { return std::min(remaining, kMaxWriteChunkBytes); }

}  // namespace

Transport::Ptr Transport::Create(Socket::Ptr socket) {
  auto transport = std::make_shared<TransportImpl>(std::move(socket));
  transport->Launch();
  return transport;
}

TransportImpl::TransportImpl(Socket::Ptr socket)
    : socket_(std::move(socket)),
      description_(socket_ ? socket_->GetDescription() : std::string()),
      end_level_(Core::Logging::kInfo) {
  recv_loop_ = Core::WorkLoop::Create(("recv:" + description_).c_str());
  send_loop_ = Core::WorkLoop::Create(("send:" + description_).c_str());
  Reserve(kInitialRecvBufferBytes, 0);  // a zero-length receive still gets a valid pointer
}

TransportImpl::~TransportImpl() {
  NX_LOGGER(kLogChannel);
  Terminate();
  logger.Debug(": destroy.");
}

void TransportImpl::Launch() {
  recv_loop_->Launch(1);
  send_loop_->Launch(1);
}

// The order matters: the dead flag turns new calls away, closing the socket wakes a read or write
// that still blocks a loop, and then the loops can finish. The destructor runs this again after a
// Shutdown, so both steps look at the state first.
void TransportImpl::Terminate() {
  NX_LOGGER(kLogChannel);
  dead_ = true;
  if (socket_ && socket_->IsOpen()) {
    logger.Debug("Closing '%s' socket...", description_.c_str());
    socket_->Close();
  }
  if (recv_loop_->IsActive() || send_loop_->IsActive()) {
    logger.Debug("Terminating '%s' workloops...", description_.c_str());
    recv_loop_->Terminate(false);
    send_loop_->Terminate(false);
    logger.Debug("Workloops '%s' terminated.", description_.c_str());
  }
}

void TransportImpl::Shutdown() { Terminate(); }

std::string TransportImpl::GetDescription() { return description_; }

// Socket types start at 1, so 0 stands for no socket.
int TransportImpl::GetType() { return socket_ ? socket_->GetType() : 0; }

bool TransportImpl::IsOpen() { return socket_ && socket_->IsOpen(); }

Socket::Ptr TransportImpl::GetSocket() { return socket_; }

void TransportImpl::GetStatistics(uint64_t& received, uint64_t& sent) {
  received = sent = 0;
  // Though it asks for no text, this reading also restarts the window from which the socket
  // computes its rates.
  if (socket_) socket_->GetStatus(received, sent, false);
}

void TransportImpl::SetDirection(Direction direction) { direction_ = direction; }

Transport::Direction TransportImpl::GetDirection() { return direction_; }

int TransportImpl::Send(const char* data, size_t length) {
  int error = 0;
  return Send(data, length, error);
}

int TransportImpl::Send(const char* data, size_t length, int& error) {
  NX_LOGGER(kLogChannel);
  error = 0;
  if (dead_) {
    logger.Warning("We're dead.");
    return -1;
  }
  if (send_loop_->IsInWorkerThread()) {
    // It would wait for itself.
    logger.Error("Synchronous send from the send loop of '%s'", description_.c_str());
    return -1;
  }
  size_t written = 0;
  int code = 0;
  auto self = shared_from_this();
  // The task refers to the caller's buffer and to locals of this function, which works because
  // PerformSync keeps the caller waiting until the task has run.
  const bool ran = send_loop_->PerformSync([self, data, length, &written, &code] {
    written = self->DoSend(data, length, code);
  });
  // The error stays 0 here, so a refused send shows only in the return value.
  if (!ran) return -1;
  error = code;
  return static_cast<int>(written);
}

bool TransportImpl::Send(const char* data, size_t length, OnSent callback) {
  NX_LOGGER(kLogChannel);
  if (dead_) {
    logger.Warning("We're dead.");
    return false;
  }
  if (!callback) {
    logger.Error("Send without a callback on '%s'", description_.c_str());
    return false;
  }
  SendCopy copy = TakeSendCopy(length);
  if (!copy.data) {
    logger.Error("Failed to allocate temporary buffer %lu bytes len", static_cast<unsigned long>(length));
    return false;
  }
  if (length > 0) std::memcpy(copy.data.get(), data, length);
  auto self = shared_from_this();
  return send_loop_->Perform([self, copy = std::move(copy), length, callback = std::move(callback)]() mutable {
    // Once a queued send has failed, the ones after it write nothing and report the same code,
    // since bytes following a half-written message would be misread by the peer. If the first of
    // two sends breaks after 40 of 100 bytes with 32, the second gets (0, 32). The field needs no
    // lock here, as these tasks share the send loop's one thread.
    int error = self->queued_send_error_;
    const size_t written = error == 0 ? self->DoSend(copy.data.get(), length, error) : 0;
    if (error != 0) self->queued_send_error_ = error;
    // Given back before the callback, so that a send queued from inside the callback can already
    // reuse the memory.
    self->GiveBackSendCopy(std::move(copy));
    callback(written, error);
  });
}

TransportImpl::SendCopy TransportImpl::TakeSendCopy(size_t length) {
  {
    std::lock_guard<Core::SpinLock> lock(send_pool_lock_);
    for (size_t i = send_pool_count_; i-- > 0;) {
      // Takes a copy that is big enough but not wastefully big: a capacity of 1000 serves lengths
      // from 500 to 1000, while 499 is passed over because 1000 / 2 exceeds it.
      if (send_pool_[i].capacity < length || send_pool_[i].capacity / 2 > length) continue;
      SendCopy copy = std::move(send_pool_[i]);
      // The last entry fills the gap, so the used entries stay at the front; their order has no
      // meaning.
      send_pool_[i] = std::move(send_pool_[--send_pool_count_]);
      return copy;
    }
  }
  // Of the length itself: a queue of small frames holds what they carry.
  const size_t capacity = std::max<size_t>(length, 1);
  SendCopy copy;
  // Failure shows as null data instead of an exception. The capacity is at least 1, so a send of
  // zero bytes also gets a non-null pointer and is not taken for a failure.
  copy.data.reset(new (std::nothrow) char[capacity]);
  if (copy.data) copy.capacity = capacity;
  return copy;
}

void TransportImpl::GiveBackSendCopy(SendCopy copy) {
  // A copy that is too large, or finds the pool full, is freed with the parameter on return.
  if (copy.capacity > kPooledSendBufferBytes) return;
  std::lock_guard<Core::SpinLock> lock(send_pool_lock_);
  if (send_pool_count_ < kPooledSendBuffers) send_pool_[send_pool_count_++] = std::move(copy);
}

bool TransportImpl::Recv(size_t size, OnRecv callback) {
  // The caller chose the size, so room for it is made at once: the read
  // returns what the socket has, up to that.
  return QueueRecv(size <= kRetainedRecvBufferBytes,
                   [this, size](int& error) -> size_t {
                     if (!Reserve(size, 0)) {
                       NX_LOGGER(kLogChannel);
                       logger.Error("Read(%llu): no memory for the receive buffer",
                                    static_cast<unsigned long long>(size));
                       error = Compat::kENOMEM;
                       return 0;
                     }
                     return DoRecv(size, false, error);
                   },
                   std::move(callback));
}

bool TransportImpl::RecvExact(size_t size, OnRecv callback) {
  // Unlike Recv, this reserves nothing up front: the buffer grows as bytes arrive, so a huge size
  // that the peer never delivers does not claim its memory. The reader captures a bare this, which
  // the shared pointer in QueueRecv's task keeps valid.
  return QueueRecv(size <= kRetainedRecvBufferBytes, [this, size](int& error) { return DoRecv(size, true, error); },
                   std::move(callback));
}

bool TransportImpl::RecvUntil(char delimiter, OnRecv callback) {
  return QueueRecv(true,
                   [this, delimiter](int& error) { return DoRecvUntil(&delimiter, 1, error); },
                   std::move(callback));
}

bool TransportImpl::RecvUntilChars(std::string delimiter, OnRecv callback) {
  return QueueRecv(true,
                   [this, delimiter = std::move(delimiter)](int& error) {
                     return DoRecvUntil(delimiter.data(), delimiter.size(), error);
                   },
                   std::move(callback));
}

bool TransportImpl::QueueRecv(bool trim_first, Reader reader, OnRecv callback) {
  NX_LOGGER(kLogChannel);
  if (dead_) {
    logger.Warning("We're dead.");
    return false;
  }
  if (!callback) {
    logger.Error("Receive without a callback on '%s'", description_.c_str());
    return false;
  }
  auto self = shared_from_this();
  return recv_loop_->Perform([self, trim_first, reader = std::move(reader), callback = std::move(callback)] {
    // Done before the read, when the previous callback has returned and nothing needs the old
    // contents any more.
    if (trim_first) self->Trim();
    int error = 0;
    const size_t count = reader(error);
    // Runs on failure too, with the bytes that the reader counted. The next receive overwrites the
    // buffer.
    callback(self->buffer_.get(), count, error);
  });
}

// Returns how many bytes may be read at offset count, growing a full buffer, or 0 when memory runs
// out. The count must be below wanted, or the subtraction wraps; the loops that call this check
// it. For example, a full buffer of 65536 with 200000 wanted doubles to 131072 and gives 65536,
// then grows to 200000 and gives 68928, provided the initial size is no larger than 131072.
size_t TransportImpl::Room(size_t count, size_t wanted) {
  if (capacity_ > count) return std::min(capacity_, wanted) - count;
  // Full: double, up to what is wanted.
  const size_t grown = std::min(wanted, std::max(kInitialRecvBufferBytes, capacity_ * 2));
  if (grown <= count || !Reserve(grown, count)) return 0;
  return grown - count;
}

// Makes the buffer at least this large and carries over the first keep bytes; it does not shrink
// it. On failure the old buffer and its contents stay as they were.
bool TransportImpl::Reserve(size_t bytes, size_t keep) {
  if (bytes <= capacity_) return true;
  // Not value-initialised: bytes are written before they are read.
  std::unique_ptr<char[]> grown(new (std::nothrow) char[bytes]);
  if (!grown) return false;
  if (keep > 0) std::memcpy(grown.get(), buffer_.get(), std::min(keep, capacity_));
  buffer_ = std::move(grown);
  capacity_ = bytes;
  buffer_bytes_.store(capacity_, std::memory_order_relaxed);
  return true;
}

void TransportImpl::Trim() {
  if (capacity_ <= kRetainedRecvBufferBytes) return;
  // When the small buffer cannot be had, the large one simply stays in use.
  std::unique_ptr<char[]> small(new (std::nothrow) char[kRetainedRecvBufferBytes]);
  if (!small) return;
  buffer_ = std::move(small);
  capacity_ = kRetainedRecvBufferBytes;
  buffer_bytes_.store(capacity_, std::memory_order_relaxed);
}

size_t TransportImpl::DoSend(const char* data, size_t length, int& error) {
  NX_LOGGER(kLogChannel);
  error = 0;
  if (length == 0) return 0;
  size_t written = 0;
  // A socket may take part of the data, so the loop goes on from where the last write stopped. On
  // failure the count tells how much went out before it.
  while (written < length) {
    int code = 0;
    // A missing socket is treated like a failed write: the comma expression sets the code and
    // yields -1.
    const int result = socket_ ? socket_->Write(data + written, WriteChunk(length - written), &code)
                               : (code = Compat::kENOTSOCK, -1);
    if (result < 1) {
      if (code == 0) code = Compat::kEPIPE;  // a failed write never reads as success
      logger.Log(EndLevel(result, code, end_level_.load(std::memory_order_relaxed)), "Write(%llu): %s (%d)",
                 static_cast<unsigned long long>(length - written), Core::Tools::Compat::strerror(code).c_str(), code);
      error = code;
      return written;
    }
    written += static_cast<size_t>(result);
  }
  return written;
}

size_t TransportImpl::DoRecv(size_t size, bool exact, int& error) {
  NX_LOGGER(kLogChannel);
  error = 0;
  size_t count = 0;
  while (count < size) {
    // A read asks for no more than the bytes still wanted, and no more than
    // the buffer holds now: it grows as they arrive.
    const size_t room = Room(count, size);
    if (room == 0) {
      logger.Error("Read(%llu): no memory for the receive buffer", static_cast<unsigned long long>(size - count));
      error = Compat::kENOMEM;
      break;
    }
    int code = 0;
    const int result = socket_ ? socket_->Read(buffer_.get() + count, Chunk(room), &code)
                               : (code = Compat::kENOTSOCK, -1);
    if (result > 0) {
      count += static_cast<size_t>(result);
      // Without exact, the first read that brings bytes ends the receive, however few they are.
      if (!exact) break;
      continue;
    }
    // The level is chosen before the missing code is filled in; otherwise a negative result
    // without a code would pass for a broken pipe and be logged as an ordinary end.
    const int level = EndLevel(result, code, end_level_.load(std::memory_order_relaxed));
    if (code == 0) code = Compat::kEPIPE;  // a failed read never reads as success
    logger.Log(level, "Read(%llu): %s (%d)", static_cast<unsigned long long>(size - count),
               Core::Tools::Compat::strerror(code).c_str(), code);
    // Bytes read so far still count: if the peer resets after 30 of 100, the callback gets 30
    // bytes together with the code.
    error = code;
    break;
  }
  if (exact && count < size && error == 0) error = Compat::kEPIPE;
  return count;
}

size_t TransportImpl::DoRecvUntil(const char* delimiter, size_t delimiter_length, int& error) {
  NX_LOGGER(kLogChannel);
  // Preset for the case that the loop runs out at the limit; a match sets it to 0 and a failure
  // replaces it.
  error = Compat::kEPIPE;
  size_t count = 0;
  while (count < kMaxRecvUntilBytes) {
    if (Room(count, kMaxRecvUntilBytes) == 0) {
      logger.Error("Read(1): no memory for the receive buffer");
      error = Compat::kENOMEM;
      return 0;
    }
    int code = 0;
    // One byte per read, because bytes taken beyond the delimiter could not be put back for the
    // next receive.
    const int result = socket_ ? socket_->Read(buffer_.get() + count, 1, &code)
                               : (code = Compat::kENOTSOCK, -1);
    if (result < 1) {
      const int level = EndLevel(result, code, end_level_.load(std::memory_order_relaxed));
      if (code == 0) code = Compat::kEPIPE;
      logger.Log(level, "Read(1): %s (%d)", Core::Tools::Compat::strerror(code).c_str(), code);
      error = code;
      // Returns 0 even if bytes had arrived, so an unfinished line is dropped; reaching the limit,
      // in contrast, returns all the bytes with the error.
      return 0;
    }
    // The test below compares the newest bytes with the delimiter: with 4 delimiter bytes and a
    // count of 10 it looks at offsets 6 to 9.
    ++count;
    // An empty delimiter matches after the first byte.
    if (count >= delimiter_length &&
        std::memcmp(buffer_.get() + count - delimiter_length, delimiter, delimiter_length) == 0) {
      error = 0;
      return count;
    }
  }
  return count;  // no delimiter within the limit: error stays 32
}

uint32_t ReadExact(const Socket::Ptr& socket, void* buffer, size_t length, int* error) {
  int code = 0;
  size_t count = 0;
  char* out = static_cast<char*>(buffer);
  while (count < length) {
    // Cleared on each pass, so that the code of an earlier retried read is not reported after a
    // later success.
    code = 0;
    if (!socket) break;
    const int result = socket->Read(out + count, Chunk(length - count), &code);
    if (result > 0) {
      count += static_cast<size_t>(result);
      continue;
    }
    // The retry does not pause, so a socket that keeps reporting this code keeps the thread busy.
    if (code == Compat::kEAGAIN) continue;  // try again at once
    break;
  }
  // A short read without a code, which includes a null socket, becomes 32; a length of 0 reads
  // nothing and reports 0.
  const int reported = (code != 0 || count == length) ? code : Compat::kEPIPE;
  if (error) *error = reported;
  return static_cast<uint32_t>(count);
}

}  // namespace nexalis::IO
