#include "common/udt/UDTSocket.h"

#include <udt/udt.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/udt/UDTTransport.h"

namespace nexalis::Net {

namespace {

void SetError(int* error, int code) {
  if (error) *error = code;
}

int Clamp(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

// A call that waits looks at the channel this often while the dead-link
// bound is on: a quarter of the bound, within these limits.
constexpr int kMinLivenessSliceMs = 10;
constexpr int kMaxLivenessSliceMs = 1000;

// The arrival time (us, wall clock) of the last datagram read from the UDP
// socket, or -1 when there is none yet. The first call turns the kernel's
// time-stamping of the socket's datagrams on. Without SIOCGSTAMP there is no
// dead-link bound: UDT's own time limit applies.
#ifdef SIOCGSTAMP
constexpr bool kArrivalStamps = true;
int64_t LastArrival(int channel) {
  timeval stamp{};
  if (ioctl(channel, SIOCGSTAMP, &stamp) != 0) return -1;
  return static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_usec;
}
#else
constexpr bool kArrivalStamps = false;
int64_t LastArrival(int) { return -1; }
#endif

}  // namespace

UDTSocket::Ptr UDTSocket::Create(const std::string& description, int handle, int channel, int deadLinkMs) {
  return Ptr(new UDTSocket(description, handle, channel, deadLinkMs));
}

UDTSocket::UDTSocket(const std::string& description, int handle, int channel, int deadLinkMs)
    : handle_(handle), dead_link_ms_(kArrivalStamps && channel >= 0 ? std::max(deadLinkMs, 0) : 0) {
  SetDescription(description);
  CCC* control = nullptr;
  int length = sizeof(control);
  if (UDT::getsockopt(handle, 0, UDT_CC, &control, &length) != UDT::ERROR) {
    if (auto* path = dynamic_cast<UDTPathControl*>(control)) record_ = path->GetRecord();
  }
  if (dead_link_ms_ <= 0) return;
  channel_ = fcntl(channel, F_DUPFD_CLOEXEC, 0);
  if (channel_ < 0) return;
  // Set before the socket carries a byte: UDT's setsockopt waits for a
  // sender blocked in UDT::send.
  slice_ms_ = std::clamp(dead_link_ms_ / 4, kMinLivenessSliceMs, kMaxLivenessSliceMs);
  UDT::setsockopt(handle, 0, UDT_RCVTIMEO, &slice_ms_, sizeof(slice_ms_));
  UDT::setsockopt(handle, 0, UDT_SNDTIMEO, &slice_ms_, sizeof(slice_ms_));
  last_arrival_ = LastArrival(channel_);
  last_heard_ = last_look_ = Core::Tools::SteadyTime();
}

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
  const int result = Receive(static_cast<char*>(buffer), Clamp(length), error);
  if (result < 0) return result;
  PathCounters::HandOff(ReadDirection());
  PathCounters::Copy(ReadDirection(), static_cast<size_t>(result));
  AddBytesReceived(static_cast<uint64_t>(result));
  return result;
}

int UDTSocket::Receive(char* buffer, int length, int* error) {
  for (;;) {
    const int result = UDT::recv(handle_.load(), buffer, length, 0);
    if (result != UDT::ERROR) return result;
    const int code = UDT::getlasterror_code();
    if (code == kUDTErrorTimeout && slice_ms_ > 0 && PeerHeardRecently()) continue;
    return Fail(code, error);
  }
}

bool UDTSocket::PeerHeardRecently() {
  std::lock_guard<std::mutex> lock(close_lock_);
  if (channel_ < 0) return true;  // closed meanwhile: the next UDT call fails by itself
  const int64_t now = Core::Tools::SteadyTime();
  const int64_t arrival = LastArrival(channel_);
  if (arrival != last_arrival_) {
    // It arrived since the previous look. Its stamp is on the wall clock:
    // its age, kept within that interval (the wall clock may step), dates
    // it on the steady clock.
    const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const int64_t age = std::clamp<int64_t>((wall - arrival) / 1000, 0, now - last_look_);
    last_arrival_ = arrival;
    last_heard_ = now - age;
  }
  last_look_ = now;
  if (now - last_heartbeat_ >= slice_ms_) {
    // The peer's dead-link bound hears this one; the channel is connected
    // to the peer, and a datagram that cannot go at once is not needed.
    const char beat[kHeartbeatBytes] = {};
    ::send(channel_, beat, sizeof(beat), MSG_DONTWAIT | MSG_NOSIGNAL);
    last_heartbeat_ = now;
  }
  return now - last_heard_ < dead_link_ms_;
}

int UDTSocket::Fail(int code, int* error) {
  NX_LOGGER(0);
  if (code == kUDTErrorTimeout && slice_ms_ > 0) {
    // Timed out in a slice with the peer unheard for the whole bound.
    if (!dead_.exchange(true)) {
      logger.Error("Nothing arrived from UDT peer '%s' for %d ms: closing the link", GetDescription().c_str(),
                   dead_link_ms_);
    }
    Close();
  }
  SetError(error, dead_ ? kUDTErrorConnectionLost : code);
  return -1;
}

int UDTSocket::Write(const void* data, size_t length, int* error) {
  if (length == 0) return 0;
  for (;;) {
    const int result = UDT::send(handle_.load(), static_cast<const char*>(data), Clamp(length), 0);
    if (result > 0) {
      PathCounters::HandOff(WriteDirection());
      PathCounters::Copy(WriteDirection(), static_cast<size_t>(result));
      AddBytesSent(static_cast<uint64_t>(result));
      return result;
    }
    const int code = result == 0 ? kUDTErrorTimeout : UDT::getlasterror_code();
    // A full send buffer: the sender waits on while the peer is heard.
    if (code == kUDTErrorTimeout && slice_ms_ > 0 && PeerHeardRecently()) continue;
    return Fail(code, error);
  }
}

bool UDTSocket::IsOpen() { return handle_.load() > 0; }

void UDTSocket::Close() {
  int handle = 0;
  {
    std::lock_guard<std::mutex> lock(close_lock_);
    handle = handle_.exchange(0);
    if (channel_ >= 0) ::close(channel_);
    channel_ = -1;
  }
  if (handle > 0) UDT::close(handle);
}

bool UDTSocket::AwaitAcknowledged(int timeoutMs) {
  const int64_t deadline = Core::Tools::SteadyTime() + std::max(timeoutMs, 0);
  for (;;) {
    const int handle = handle_.load();
    if (handle <= 0 || dead_ || UDT::getsockstate(handle) != CONNECTED) return false;
    // Blocks of the send buffer: UDT keeps each until the peer acknowledged
    // it, and the peer's reader gets it once acknowledged. The option is read
    // under the connection lock only, which no blocked sender holds.
    int32_t unacknowledged = 0;
    int length = sizeof(unacknowledged);
    if (UDT::getsockopt(handle, 0, UDT_SNDDATA, &unacknowledged, &length) == UDT::ERROR) return false;
    if (unacknowledged == 0) return true;
    if (Core::Tools::SteadyTime() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string UDTSocket::DescribeCounters() {
  UDT::TRACEINFO info{};
  if (UDT::perfmon(handle_.load(), &info, false) == UDT::ERROR) return "none";
  char text[320];
  snprintf(text, sizeof(text),
           "data sent %lld received %lld, retransmitted %d, lost %d sending %d receiving, "
           "ACKs sent %d received %d, NAKs sent %d received %d, in flight %d, window %d, RTT %.1f ms",
           static_cast<long long>(info.pktSentTotal), static_cast<long long>(info.pktRecvTotal), info.pktRetransTotal,
           info.pktSndLossTotal, info.pktRcvLossTotal, info.pktSentACKTotal, info.pktRecvACKTotal,
           info.pktSentNAKTotal, info.pktRecvNAKTotal, info.pktFlightSize, info.pktCongestionWindow, info.msRTT);
  return text;
}

int64_t UDTSocket::SendRoom() {
  UDT::TRACEINFO info{};
  if (UDT::perfmon(handle_.load(), &info, false) == UDT::ERROR) return -1;
  return info.byteAvailSndBuf;
}

void UDTSocket::DiscardStartupBlocks(int maxBlocks) {
  max_blocks_ = maxBlocks;
  discarding_ = maxBlocks > 0;
}

bool UDTSocket::Fill(size_t count, int* error) {
  while (pending_.size() < count) {
    char chunk[kStartupBlockBytes];
    const int wanted = static_cast<int>(count - pending_.size());
    const int result = Receive(chunk, wanted, error);
    if (result <= 0) return false;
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
