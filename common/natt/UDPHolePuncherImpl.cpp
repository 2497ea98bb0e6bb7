#include "common/natt/UDPHolePuncherImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"
#include "common/settings/Global.h"

namespace nexalis::Net::NATT {

namespace {

std::string PeerText(const std::string& host, const std::string& port) { return "[" + host + "]:" + port; }

bool FirstIPv4(const std::shared_ptr<addrinfo>& found, sockaddr_in& out) {
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&out, a->ai_addr, sizeof(out));
      return true;
    }
  }
  return false;
}

}  // namespace

UDPHolePuncher::Ptr UDPHolePuncher::Create(const address_v4& local, unsigned short port) {
  return Create(local, port, Options{});
}

UDPHolePuncher::Ptr UDPHolePuncher::Create(const address_v4& local, unsigned short port, const Options& options) {
  auto puncher = std::make_shared<UDPHolePuncherImpl>(local, port, options);
  if (!puncher->Probe()) return nullptr;
  return puncher;
}

UDPHolePuncherImpl::UDPHolePuncherImpl(const address_v4& local, unsigned short port, const Options& options)
    : local_(local), port_(port), socket_(Net::Tools::kNoSocket), options_(options) {
  decoy_ = options_.decoy;
  if (decoy_.empty()) decoy_ = Settings::Global::Get(kDecoySetting, kDefaultDecoy, true);
  if (decoy_.empty()) decoy_ = kDefaultDecoy;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UDPHolePuncherImpl::~UDPHolePuncherImpl() {
  Shutdown();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // The last reference may go on the worker itself, which cannot join itself.
  if (worker_.joinable()) worker_.detach();
  if (wake_ >= 0) close(wake_);
}

bool UDPHolePuncherImpl::Probe() {
  bool samePort = false;
  const bool answered = Tools::PollEIPD(local_, external_, samePort, options_.probe);
  return answered && samePort;
}

bool UDPHolePuncherImpl::Bind(address_v4& external, unsigned short& port) {
  external = address_v4();
  port = 0;
  const int old = socket_.exchange(Net::Tools::kNoSocket);
  if (old >= 0) close(old);
  SOCKET sock = Net::Tools::kNoSocket;
  unsigned short bound = port_;
  if (!Tools::CreateBoundUDPSocket(local_, sock, bound)) {
    port_ = 0;
    return false;
  }
  port_ = bound;
  socket_ = sock;
  if (!Net::Tools::SetSocketTimeouts(sock, options_.timeout_ms)) return false;
  external = external_;
  port = bound;
  return true;
}

void UDPHolePuncherImpl::Launch(const std::string& host, const std::string& port, Completion completion) {
  NX_LOGGER(0);
  logger.Info("Punching UDP hole to '%s:%s'", host.c_str(), port.c_str());
  Core::Semaphore started;
  auto self = shared_from_this();
  std::thread thread([self, host, port, completion, &started] {
    started.Signal();
    self->Worker(host, port, completion);
  });
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (worker_.joinable()) worker_.detach();
    worker_ = std::move(thread);
  }
  started.Wait();
}

void UDPHolePuncherImpl::Shutdown() {
  NX_LOGGER(0);
  logger.Debug("Terminating...");
  stopping_ = true;
  if (wake_ >= 0) eventfd_write(wake_, 1);
  Join();
  const int sock = socket_.exchange(Net::Tools::kNoSocket);
  if (sock >= 0) close(sock);
  logger.Debug("Terminated.");
}

void UDPHolePuncherImpl::Join() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!worker_.joinable() || worker_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(worker_);
  }
  thread.join();
}

void UDPHolePuncherImpl::Worker(const std::string& host, const std::string& port, const Completion& completion) {
  NX_LOGGER(0);
  const std::string peer = PeerText(host, port);
  Core::Tools::SetThreadName(("udp:ph:" + peer).c_str());
  logger.Debug("Thread started");
  bool punched = false;
  for (int n = 0; n < options_.attempts && !punched; ++n) {
    logger.Debug("Trying UDP with %s:%s (#%d retry)", host.c_str(), port.c_str(), n + 1);
    if (!PunchUDPHole(host, port, n)) continue;
    logger.Info("UDP hole punched with %s:%s at %d retry", host.c_str(), port.c_str(), n + 1);
    const int sock = socket_.exchange(Net::Tools::kNoSocket);
    if (sock >= 0) {
      punched = true;
      completion(sock, peer);
    }
    break;
  }
  if (!punched) {
    const int sock = socket_.exchange(Net::Tools::kNoSocket);
    if (sock >= 0) close(sock);
    port_ = 0;
    logger.Error("Failed to punch UDP hole to %s:%s", host.c_str(), port.c_str());
    completion(Net::Tools::kNoSocket, peer);
  }
  logger.Debug("Thread stopped");
}

bool UDPHolePuncherImpl::WaitReadable(int sock, int ms) {
  const int64_t deadline = Core::Tools::SteadyTime() + ms;
  for (;;) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (stopping_ || left <= 0) return false;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN) || stopping_) return false;
    return (fds[0].revents & POLLIN) != 0;
  }
}

bool UDPHolePuncherImpl::PunchUDPHole(const std::string& host, const std::string& port, int n) {
  NX_LOGGER(0);
  const int sock = socket_.load();
  if (sock < 0 || stopping_) return false;
  sockaddr_in peer{};
  sockaddr_in decoy{};
  const auto peerFound = Net::Tools::GetAddrInfoPtr(host, port);
  const auto decoyFound = Net::Tools::GetAddrInfoPtr(decoy_, std::to_string(kDecoyPort));
  if (!peerFound || !decoyFound || !FirstIPv4(peerFound, peer) || !FirstIPv4(decoyFound, decoy)) {
    logger.Error("Canceling probe due to resolving failure.");
    return false;
  }
  if (n > 0) {
    decoy.sin_port = htons(static_cast<uint16_t>(kDecoyPort + n));
    auto* bytes = reinterpret_cast<uint8_t*>(&decoy.sin_addr.s_addr);
    bytes[3] = static_cast<uint8_t>(Core::Tools::Random() % 254 + 1);
  }
  const uint8_t zeros[kPunchBytes] = {};
  sendto(sock, zeros, sizeof(zeros), 0, reinterpret_cast<sockaddr*>(&decoy), sizeof(decoy));

  // Only the peer's own datagram counts: datagrams from anyone else (a
  // stranger, the peer's address from another port) are read and skipped,
  // during the wait that gives the peer's knock time to come as well as
  // after it, so that a steady stranger can neither fill the socket's
  // receive buffer (which would drop the knock) nor take its place.
  int skipped = 0;
  bool heard = false;   // the peer's datagram came
  bool failed = false;  // the socket failed
  int answers = 0;      // sent since the peer was heard
  // The knock until the peer is heard, then the answer: the start of what
  // the peer sent, in four zero bytes.
  uint8_t outgoing[kPunchBytes] = {};
  const int64_t resendMs = options_.resend_ms;
  int64_t nextSend = 0;
  auto sendToPeer = [&] {
    sendto(sock, outgoing, sizeof(outgoing), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    if (heard) ++answers;
    nextSend = resendMs > 0 ? Core::Tools::SteadyTime() + resendMs : INT64_MAX;
  };
  sendToPeer();
  // Reads what came until `end` (sending again when due), or until `done`.
  auto readUntil = [&](int64_t end, const std::function<bool()>& done) {
    while (!failed && !done()) {
      int64_t now = Core::Tools::SteadyTime();
      if (now >= end || stopping_) return;
      if (now >= nextSend) {
        // Nothing tells whether the last one arrived: it goes out again.
        sendToPeer();
        continue;
      }
      const int64_t until = std::min(end, nextSend);
      if (!WaitReadable(sock, static_cast<int>(std::min<int64_t>(until - now, INT32_MAX)))) {
        // A stop, a send due, the end, or a failed wait (not waited again
        // at once).
        failed = !stopping_ && until - Core::Tools::SteadyTime() > 0;
        continue;
      }
      uint8_t datagram[kPunchBytes] = {};
      sockaddr_in sender{};
      socklen_t senderLength = sizeof(sender);
      const ssize_t got = recvfrom(sock, datagram, sizeof(datagram), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
      if (got < 0) {
        failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      } else if (sender.sin_addr.s_addr != peer.sin_addr.s_addr || sender.sin_port != peer.sin_port) {
        ++skipped;
      } else if (!heard) {
        heard = true;
        std::memcpy(outgoing, datagram, sizeof(outgoing));
        sendToPeer();  // the first answer at once
      }
    }
  };
  // The peer's knock may take this long; a stop ends the wait at once.
  readUntil(Core::Tools::SteadyTime() + options_.wait_ms, [] { return false; });
  if (stopping_) return false;
  readUntil(Core::Tools::SteadyTime() + options_.timeout_ms, [&] { return heard; });
  if (heard && !failed && !stopping_) {
    // Answers enough for one to reach the peer, which may have lost the
    // knock: this side sends nothing more from this socket once it is
    // handed over.
    const int wanted = resendMs > 0 ? options_.answers : 1;
    readUntil(INT64_MAX, [&] { return answers >= wanted; });
  }
  const bool answered = heard && !failed && !stopping_;
  if (skipped > 0) {
    logger.Debug("Skipped %d datagrams from others than %s:%s", skipped, host.c_str(), port.c_str());
  }
  return answered;
}

}  // namespace nexalis::Net::NATT
