/*
 * Copies frames between two loopback sockets, with one thread for each direction. RdpSession::Open
 * makes two links, launches an RDP::Connection on each daemon side and then joins the far sides,
 * which starts the copying. The direction that ends first closes both sockets, and that ends the
 * other one too.
 */
#include "testbed/rdp/RdpChannelEnd.h"

#include <vector>

#include "common/core/Tools.h"
#include "common/io/TCPSocket.h"
#include "common/rdp/Frame.h"

namespace nexalis::testbed {

bool RdpChannelEnd::MakeLink(Link& link) {
  IO::TCPSocket::Ptr daemon;
  IO::TCPSocket::Ptr far;
  if (!IO::TCPSocket::CreateLoopbackPair(daemon, far)) return false;
  link.daemonSide = IO::Transport::Create(daemon);
  link.farSide = far;
  return link.daemonSide != nullptr;
}

std::unique_ptr<RdpChannelEnd> RdpChannelEnd::Join(IO::Socket::Ptr a, IO::Socket::Ptr b) {
  if (!a || !b) return nullptr;
  return std::unique_ptr<RdpChannelEnd>(new RdpChannelEnd(std::move(a), std::move(b)));
}

RdpChannelEnd::RdpChannelEnd(IO::Socket::Ptr a, IO::Socket::Ptr b) : a_(std::move(a)), b_(std::move(b)) {
  aToB_ = std::thread([this] { Forward(a_, b_, bMutex_); });
  bToA_ = std::thread([this] { Forward(b_, a_, aMutex_); });
}

// Closing comes before joining, because a forwarding thread may be blocked in a read. Both threads
// have to end before the sockets and mutexes they use are destroyed.
RdpChannelEnd::~RdpChannelEnd() {
  Cut();
  if (aToB_.joinable()) aToB_.join();
  if (bToA_.joinable()) bToA_.join();
}

void RdpChannelEnd::Cut() {
  stopping_ = true;
  a_->Close();
  b_->Close();
}

// A write may take fewer bytes than offered, so the loop continues behind the part already taken.
bool RdpChannelEnd::WriteAll(const IO::Socket::Ptr& socket, const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    int error = 0;
    const int n = socket->Write(bytes.data() + written, bytes.size() - written, &error);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void RdpChannelEnd::Forward(const IO::Socket::Ptr& from, const IO::Socket::Ptr& to, std::mutex& toMutex) {
  Core::Tools::SetThreadName("testbed:rdp");
  auto readExact = [&from](uint8_t* buffer, size_t size) {
    int error = 0;
    return IO::ReadExact(from, buffer, size, &error) == size;
  };
  auto readOn = [this] { return !stopping_.load(); };
  auto onFrame = [&](uint8_t type, std::vector<uint8_t>& payload) {
    ++frames_;
    std::vector<uint8_t> frame;
    // The payload is then the bare u32 channel number. So 4 bytes become a close notice, while 10
    // bytes pass through and add 6 to irpBytes_.
    if (type == RDP::kIrp && payload.size() == RDP::kChannelBytes) {
      // The sender closed the channel: the other side hears a close notice.
      frame = RDP::BuildFrame(RDP::kCloseNotice, payload.data(), payload.size(), nullptr, 0);
    } else {
      if (type == RDP::kIrp && payload.size() > RDP::kChannelBytes) irpBytes_ += payload.size() - RDP::kChannelBytes;
      frame = RDP::BuildFrame(type, payload.data(), payload.size(), nullptr, 0);
    }
    std::lock_guard<std::mutex> lock(toMutex);
    return WriteAll(to, frame);
  };
  RDP::ReadFrames(readExact, readOn, onFrame);
  // One side ended: so does the session, for both.
  from->Close();
  to->Close();
}

bool RdpSession::Open() {
  RdpChannelEnd::Link one;
  RdpChannelEnd::Link two;
  if (!RdpChannelEnd::MakeLink(one) || !RdpChannelEnd::MakeLink(two)) return false;
  first = RDP::Connection::Create(one.daemonSide, 0, "first", false);
  second = RDP::Connection::Create(two.daemonSide, 0, "second", false);
  if (!first || !second) return false;
  auto ignore = [](uint8_t, const std::vector<uint8_t>&) {};
  auto closed = [](int) {};
  if (!first->Launch(ignore, closed) || !second->Launch(ignore, closed)) return false;
  end = RdpChannelEnd::Join(one.farSide, two.farSide);
  return end != nullptr;
}

// Works on a session that is partly open or already closed, since each pointer is tested or may be
// null. That matters because the destructor calls it again.
void RdpSession::Close() {
  if (first) first->Shutdown();
  if (second) second->Shutdown();
  end.reset();
  first.reset();
  second.reset();
}

}  // namespace nexalis::testbed
