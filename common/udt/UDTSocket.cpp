#include "common/udt/UDTSocket.h"

#include <udt/udt.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/core/Logging.h"
#include "common/udt/UDTTransport.h"

namespace nexalis::Net {

namespace {

void SetError(int* error, int code) {
  if (error) *error = code;
}

int Clamp(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

}  // namespace

UDTSocket::Ptr UDTSocket::Create(const std::string& description, int handle) {
  return Ptr(new UDTSocket(description, handle));
}

UDTSocket::UDTSocket(const std::string& description, int handle) : handle_(handle) { SetDescription(description); }

UDTSocket::~UDTSocket() { Close(); }

int UDTSocket::Read(void* buffer, size_t length, int* error) {
  if (length == 0) return 0;
  if (discarding_ && !SkipStartupBlocks(error)) return -1;
  if (!pending_.empty()) {
    const size_t count = std::min(length, pending_.size());
    std::memcpy(buffer, pending_.data(), count);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(count));
    AddBytesReceived(count);
    return static_cast<int>(count);
  }
  const int result = UDT::recv(handle_.load(), static_cast<char*>(buffer), Clamp(length), 0);
  if (result < 0) {
    SetError(error, UDT::getlasterror_code());
    return result;
  }
  AddBytesReceived(static_cast<uint64_t>(result));
  return result;
}

int UDTSocket::Write(const void* data, size_t length, int* error) {
  const int result = UDT::send(handle_.load(), static_cast<const char*>(data), Clamp(length), 0);
  if (result < 0) {
    SetError(error, UDT::getlasterror_code());
    return result;
  }
  AddBytesSent(static_cast<uint64_t>(result));
  return result;
}

bool UDTSocket::IsOpen() { return handle_.load() > 0; }

void UDTSocket::Close() {
  const int handle = handle_.exchange(0);
  if (handle > 0) UDT::close(handle);
}

void UDTSocket::DiscardStartupBlocks(int maxBlocks) {
  max_blocks_ = maxBlocks;
  discarding_ = maxBlocks > 0;
}

bool UDTSocket::Fill(size_t count, int* error) {
  while (pending_.size() < count) {
    char chunk[kStartupBlockBytes];
    const int wanted = static_cast<int>(count - pending_.size());
    const int result = UDT::recv(handle_.load(), chunk, wanted, 0);
    if (result <= 0) {
      SetError(error, UDT::getlasterror_code());
      return false;
    }
    pending_.insert(pending_.end(), chunk, chunk + result);
  }
  return true;
}

bool UDTSocket::SkipStartupBlocks(int* error) {
  NX_LOGGER(0);
  // Never reads past the block in question: what follows is the peer's.
  while (discarding_) {
    if (!Fill(1, error)) return false;
    if (pending_[0] != 0) break;
    if (!Fill(kStartupBlockBytes, error)) return false;
    if (std::any_of(pending_.begin(), pending_.begin() + kStartupBlockBytes, [](char c) { return c != 0; })) break;
    pending_.erase(pending_.begin(), pending_.begin() + kStartupBlockBytes);
    if (++discarded_ >= max_blocks_) break;
  }
  discarding_ = false;
  if (discarded_ > 0) logger.Debug("Dropped %d stale UDT start-up blocks of '%s'", discarded_, GetDescription().c_str());
  return true;
}

}  // namespace nexalis::Net
