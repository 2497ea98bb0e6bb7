#include "common/rdp/RdpIRPSocket.h"

#include "common/core/Errno.h"
#include "common/rdp/Frame.h"

#include <algorithm>

namespace nexalis::Net {

namespace {
void SetError(int* error, int code) {
  if (error) *error = code;
}
}  // namespace

int RdpDataSocket::Read(void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (buffer_.empty() && IsOpen()) {
    lock.unlock();
    semaphore_.Wait();
    lock.lock();
  }
  if (buffer_.empty()) {
    SetError(error, Compat::kEPIPE);
    return -1;
  }
  const size_t count = std::min(size, buffer_.size());
  std::copy_n(buffer_.begin(), count, static_cast<uint8_t*>(buffer));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  lock.unlock();
  AddBytesReceived(count);
  SetError(error, 0);
  return static_cast<int>(count);
}

void RdpDataSocket::Close() { semaphore_.Signal(); }

void RdpDataSocket::OnData(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data != nullptr && length > 0) {
    buffer_.insert(buffer_.end(), data, data + length);
    semaphore_.Signal();
  } else {
    Close();  // the peer closed the channel
  }
}

void RdpDataSocket::OnClose(int) { Close(); }

RdpIRPSocket::Ptr RdpIRPSocket::Create(RDP::Connection::Ptr connection, uint32_t channel) {
  Ptr socket(new RdpIRPSocket(std::move(connection), channel));
  socket->connection_->AddObserver(channel, std::weak_ptr<RDP::DataObserver>(socket));
  return socket;
}

RdpIRPSocket::RdpIRPSocket(RDP::Connection::Ptr connection, uint32_t channel)
    : connection_(std::move(connection)), channel_(channel) {
  SetDescription("rdp:" + std::to_string(channel));
}

RdpIRPSocket::~RdpIRPSocket() {
  Leave();
  semaphore_.Signal();
}

int RdpIRPSocket::Write(const void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  const size_t count = std::min(size, RDP::kMaxIrpDataBytes);
  if (!connection_->SendIrp(channel_, buffer, count)) {
    SetError(error, Compat::kEPIPE);
    return -1;
  }
  SetError(error, 0);
  AddBytesSent(count);
  return static_cast<int>(count);
}

bool RdpIRPSocket::IsOpen() { return connection_->HasObserver(channel_); }

// The peer is told once, whichever of Close, the peer's close or the
// destructor comes first.
void RdpIRPSocket::Leave() {
  std::call_once(left_, [this] {
    connection_->SendDisconnect(channel_);
    connection_->RemoveObserver(channel_);
  });
}

void RdpIRPSocket::Close() {
  Leave();
  semaphore_.Signal();
}

}  // namespace nexalis::Net
