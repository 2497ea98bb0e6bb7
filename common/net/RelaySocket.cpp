#include "common/net/RelaySocket.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/core/Errno.h"

namespace nexalis::Net {

namespace {

void SetError(int* error, int code) {
  if (error) *error = code;
}

// Consumed bytes are dropped from the front of the buffer once they are
// at least this many and at least half of it, so reads stay cheap.
constexpr size_t kCompactBytes = 65536;  // bytes

}  // namespace

RelaySocket::Ptr RelaySocket::Create(const std::string& description, int id) {
  return Ptr(new RelaySocket(description, id));
}

RelaySocket::RelaySocket(const std::string& description, int id) : id_(id) {
  SetDescription(description);
}

RelaySocket::~RelaySocket() { Close(); }

void RelaySocket::Link(const Ptr& a, const Ptr& b) {
  if (!a || !b || a == b) return;
  {
    std::lock_guard<Core::SpinLock> lock(a->peer_lock_);
    a->peer_ = b;
  }
  std::lock_guard<Core::SpinLock> lock(b->peer_lock_);
  b->peer_ = a;
}

RelaySocket::Ptr RelaySocket::GetPeer() {
  std::lock_guard<Core::SpinLock> lock(peer_lock_);
  return peer_.lock();
}

int RelaySocket::Read(void* buffer, size_t size, int* error) {
  SetError(error, 0);
  if (size == 0) return 0;
  if (id_ == kClosedId) {
    SetError(error, Compat::kENOTSOCK);
    return -1;
  }
  // The peer is looked up afresh each time: a waiting reader must not keep
  // it alive.
  auto ends_open = [this] {
    if (id_ == kClosedId) return false;
    const Ptr peer = GetPeer();
    return peer && peer->IsOpen();
  };
  size_t available;
  {
    std::unique_lock<Core::SpinLock> lock(buffer_lock_);
    // Waits for the whole size while both ends are open. Bytes already
    // buffered are returned even after a close.
    while ((available = AvailableLocked()) < size && ends_open()) {
      lock.unlock();
      semaphore_.Wait();
      lock.lock();
    }
  }
  const size_t n = std::min(available, size);
  if (n == 0) {
    SetError(error, Compat::kECONNRESET);
    return 0;
  }
  {
    std::lock_guard<Core::SpinLock> lock(buffer_lock_);
    std::memcpy(buffer, buffer_.data() + read_offset_, n);
    read_offset_ += n;
    if (read_offset_ == buffer_.size()) {
      buffer_.clear();
      read_offset_ = 0;
    } else if (read_offset_ >= kCompactBytes && read_offset_ * 2 >= buffer_.size()) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_offset_));
      read_offset_ = 0;
    }
  }
  AddBytesReceived(n);
  return static_cast<int>(n);
}

void RelaySocket::Deliver(const char* data, size_t size) {
  {
    std::lock_guard<Core::SpinLock> lock(buffer_lock_);
    buffer_.insert(buffer_.end(), data, data + size);
  }
  // A reader re-checks the buffer after every wake-up, so one pending signal
  // is enough; this keeps the count bounded however many writes go unread.
  if (semaphore_.GetValue() == 0) semaphore_.Signal();
}

int RelaySocket::Write(const void* data, size_t size, int* error) {
  SetError(error, 0);
  const Ptr peer = GetPeer();
  if (id_ == kClosedId || !peer) {
    SetError(error, Compat::kENOTSOCK);
    return -1;
  }
  if (size == 0) return 0;
  peer->Deliver(static_cast<const char*>(data), size);
  AddBytesSent(size);
  return static_cast<int>(size);
}

bool RelaySocket::IsOpen() { return id_ != kClosedId; }

void RelaySocket::Close() {
  id_ = kClosedId;
  semaphore_.Signal();
  if (Ptr peer = GetPeer()) peer->semaphore_.Signal();
}

int RelaySocket::GetType() { return kTypeRelay; }

IO::Transport::Ptr CreateRelayTransport(const std::string& description, int id, IO::Socket::Ptr other) {
  auto socket = RelaySocket::Create(description, id);
  if (auto peer = std::dynamic_pointer_cast<RelaySocket>(other)) RelaySocket::Link(socket, peer);
  return IO::Transport::Create(socket);
}

}  // namespace nexalis::Net
