/*
 * Answers UDP probe requests with the address and port they came from, altered or withheld as a
 * test has scripted. Start binds the socket and then starts one thread on Run, which checks,
 * counts and answers requests, while SetBehaviour answers held ones from the caller's thread.
 * mutex_ guards the script and the held requests, and sending happens outside it. The destructor
 * wakes the thread through an eventfd and joins it before closing the descriptors.
 */
#include "testbed/probe/ProbeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace nexalis::Testbed {

bool ProbeServer::MakeReply(const uint8_t* request, size_t length, uint32_t address, uint16_t port,
                            uint8_t reply[kReplyBytes]) {
  if (request == nullptr || length != kRequestBytes || request[0] != 0x08 || request[1] != 0xE1) return false;
  reply[0] = request[0];
  reply[1] = request[1];
  // port is in host order and goes out low byte first: 5002 (0x138A) becomes 8A 13. The address is
  // copied unchanged, as it is already in network order.
  reply[2] = static_cast<uint8_t>(port & 0xFF);
  reply[3] = static_cast<uint8_t>(port >> 8);
  std::memcpy(reply + 4, &address, 4);
  return true;
}

std::unique_ptr<ProbeServer> ProbeServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<ProbeServer> server(new ProbeServer(options));
  const std::string where = options.address + ":" + std::to_string(options.port);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.address.c_str(), &local.sin_addr) != 1) {
    if (error != nullptr) *error = "cannot bind " + where + ": not an IPv4 address";
    return nullptr;
  }
  server->socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  server->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On failure the unique_ptr destroys the server, whose destructor closes whichever descriptors
  // were opened.
  if (server->socket_ < 0 || server->wake_ < 0 ||
      bind(server->socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    if (error != nullptr) *error = "cannot bind " + where + ": " + strerror(errno);
    return nullptr;
  }
  socklen_t length = sizeof(local);
  // With port 0 the system chose one in bind; it is read back here so that port_ is settled before
  // the thread starts.
  getsockname(server->socket_, reinterpret_cast<sockaddr*>(&local), &length);
  server->port_ = ntohs(local.sin_port);
  server->thread_ = std::thread([raw = server.get()] { raw->Run(); });
  return server;
}

ProbeServer::ProbeServer(const Options& options) : options_(options) {}

ProbeServer::~ProbeServer() {
  if (wake_ >= 0) eventfd_write(wake_, 1);
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
}

void ProbeServer::SetBehaviour(Behaviour behaviour, uint32_t otherAddress) {
  std::vector<Held> release;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.behaviour = behaviour;
    options_.other_address = otherAddress;
    // Held requests were counted on arrival, so they are not counted again here. A change to
    // kSilent drops them unanswered.
    if (behaviour != Behaviour::kHold) release.swap(held_);
  }
  for (const Held& h : release) Answer(h.request, sizeof(h.request), h.sender, behaviour, otherAddress);
}

void ProbeServer::LoseRequests(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what is left of an earlier call: 3 and then 1, with no request between, leaves 1.
  to_lose_ = count;
}

bool ProbeServer::WaitRequests(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // count is a total since the start, so a number already reached returns at once. Run counts
  // before it answers, so true does not yet mean the reply was sent.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_ >= count; });
}

void ProbeServer::Run() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // The buffer exceeds kRequestBytes so that a longer datagram shows: one of 100 bytes reads as
    // 64 and is refused, where an 8-byte buffer would cut it to a valid-looking 8.
    uint8_t request[64];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    const ssize_t got =
        recvfrom(socket_, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got != static_cast<ssize_t>(kRequestBytes) || request[0] != 0x08 || request[1] != 0xE1) continue;
    Behaviour behaviour;
    uint32_t other;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (to_lose_ > 0) {
        --to_lose_;
        continue;
      }
      behaviour = options_.behaviour;
      other = options_.other_address;
      if (behaviour == Behaviour::kHold) {
        Held held{};
        std::memcpy(held.request, request, kRequestBytes);
        held.sender = sender;
        held_.push_back(held);
      }
      ++requests_;
    }
    changed_.notify_all();
    Answer(request, kRequestBytes, sender, behaviour, other);
  }
}

void ProbeServer::Answer(const uint8_t* request, size_t length, const sockaddr_in& sender, Behaviour behaviour,
                         uint32_t other) {
  if (behaviour == Behaviour::kSilent || behaviour == Behaviour::kHold) return;
  uint16_t port = ntohs(sender.sin_port);
  uint32_t address = sender.sin_addr.s_addr;
  // 65535 goes to 1024, since adding 1 would wrap to port 0; 40000 becomes 40001.
  if (behaviour == Behaviour::kOtherPort) port = static_cast<uint16_t>(port == 65535 ? 1024 : port + 1);
  if (behaviour == Behaviour::kOtherAddress) address = other;
  uint8_t reply[kReplyBytes];
  if (!MakeReply(request, length, address, port, reply)) return;
  const size_t replyLength = behaviour == Behaviour::kShortReply ? kReplyBytes - 1 : kReplyBytes;
  sendto(socket_, reply, replyLength, 0, reinterpret_cast<const sockaddr*>(&sender), sizeof(sender));
}

}  // namespace nexalis::Testbed
