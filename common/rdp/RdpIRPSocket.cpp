/*
 * Passes received channel bytes from the delivering thread to readers through a queue of pieces
 * guarded by a mutex, with a semaphore as the wake-up. Read drains the queue and reports the close
 * only when nothing is left in it. Whether the socket is open is not a flag here: it is the
 * connection's record of an observer for the channel, which Leave removes.
 */
#include "common/rdp/RdpIRPSocket.h"

#include "common/core/Errno.h"
#include "common/rdp/Frame.h"

#include <algorithm>
#include <cstring>

namespace nexalis::Net {

namespace {
void SetError(int* error, int code) {
  if (error) *error = code;
}
}  // namespace

int RdpDataSocket::Read(void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is released for the wait so that a piece can be added. A signal can mean bytes or a
  // close, so both conditions are tested again after it.
  while (pieces_.empty() && IsOpen()) {
    lock.unlock();
    semaphore_.Wait();
    lock.lock();
  }
  if (pieces_.empty()) {
    SetError(error, Compat::kEPIPE);
    return -1;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  size_t count = 0;
  while (count < size && !pieces_.empty()) {
    Piece& piece = pieces_.front();
    const size_t n = std::min(size - count, piece.bytes.size() - piece.offset);
    std::memcpy(out + count, piece.bytes.data() + piece.offset, n);
    count += n;
    piece.offset += n;
    // A piece that is not used up stays in front. With a 10-byte payload from offset 4, a Read of
    // 4 moves the offset to 8 and the next Read gets the last 2 bytes.
    if (piece.offset < piece.bytes.size()) break;
    // A frame the connection's reader thread delivered, taken up.
    PathCounters::HandOff(ReadDirection());
    pieces_.pop_front();
  }
  lock.unlock();
  PathCounters::Copy(ReadDirection(), count);
  AddBytesReceived(count);
  SetError(error, 0);
  return static_cast<int>(count);
}

void RdpDataSocket::Close() { semaphore_.Signal(); }

void RdpDataSocket::AddLocked(Piece piece) {
  pieces_.push_back(std::move(piece));
  semaphore_.Signal();
}

void RdpDataSocket::OnData(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data != nullptr && length > 0) {
    PathCounters::Copy(ReadDirection(), length);
    AddLocked(Piece{std::vector<uint8_t>(data, data + length), 0});
  } else {
    // Close is virtual and runs here with the buffer mutex held, so an override must not lock that
    // mutex again.
    Close();  // the peer closed the channel
  }
}

void RdpDataSocket::OnPayload(std::vector<uint8_t>& payload, size_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset < payload.size()) {
    AddLocked(Piece{std::move(payload), offset});
    payload.clear();
  } else {
    Close();  // the peer closed the channel
  }
}

void RdpDataSocket::OnClose(int) { Close(); }

RdpIRPSocket::Ptr RdpIRPSocket::Create(RDP::Connection::Ptr connection, uint32_t channel) {
  Ptr socket(new RdpIRPSocket(std::move(connection), channel));
  // Registration needs a weak reference, which exists only once a shared pointer owns the socket,
  // so the constructor cannot do it.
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
  // A write of 20000000 bytes takes 16777212 and returns that; the caller sends the rest with
  // further calls.
  const size_t count = std::min(size, RDP::kMaxIrpDataBytes);
  if (!connection_->SendIrp(channel_, buffer, count)) {
    SetError(error, Compat::kEPIPE);
    return -1;
  }
  PathCounters::Copy(WriteDirection(), count);  // into the frame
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
  // The signal follows Leave so that a woken Read finds the channel closed; the other way round it
  // could go back to waiting.
  semaphore_.Signal();
}

}  // namespace nexalis::Net
