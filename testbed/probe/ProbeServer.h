// The external-address probe server: answers each 8-byte probe request on
// its UDP port with the source address and port it saw, so that a daemon
// learns its external endpoint and whether its NAT keeps ports. The test
// master server runs one beside it; tests run one on loopback or inside a
// test namespace, and script how it answers.
//
// Request (8 bytes): 0x08, 0xE1, the prober's local port (2, little-endian),
// 4 zero bytes. Datagrams of another size or start are ignored.
// Reply (8 bytes):   bytes 0-1 of the request, the source port seen (2,
// little-endian), the source IPv4 address seen (4, network byte order).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::Testbed {

class ProbeServer {
 public:
  static constexpr unsigned short kDefaultPort = 5002;
  static constexpr size_t kRequestBytes = 8;
  static constexpr size_t kReplyBytes = 8;

  enum class Behaviour {
    kNormal,        // the address and port seen
    kOtherPort,     // another port, as a NAT that changes ports would show
    kOtherAddress,  // the configured other address (an external address)
    kShortReply,    // 7 bytes, which counts as no reply
    kSilent,        // no reply at all
    kHold,          // no reply until the behaviour changes, then the reply
                    // the new behaviour gives (so a probe waits as long as
                    // the test wants, and no longer)
  };

  struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 0;  // 0: chosen by the system
    Behaviour behaviour = Behaviour::kNormal;
    uint32_t other_address = 0;  // network byte order, for kOtherAddress
  };

  // Binds and starts answering on a thread of its own; null when the
  // address cannot be bound (the reason in `error`, as "cannot bind
  // 127.0.0.1:5002: Address already in use").
  static std::unique_ptr<ProbeServer> Start(const Options& options, std::string* error = nullptr);
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  const std::string& Address() const { return options_.address; }
  unsigned short Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Leaving kHold answers the requests held so far as the new behaviour says.
  void SetBehaviour(Behaviour behaviour, uint32_t otherAddress = 0);
  // The next count requests are lost on their way: read and dropped
  // unanswered, and not counted.
  void LoseRequests(size_t count);
  // Well-formed requests received so far (lost ones not among them).
  size_t Requests() const { return requests_; }
  bool WaitRequests(size_t count, int timeoutMs);

  // The reply to a request seen from address (network order) and port;
  // false for a datagram that is not a request.
  static bool MakeReply(const uint8_t* request, size_t length, uint32_t address, uint16_t port,
                        uint8_t reply[kReplyBytes]);

 private:
  struct Held {
    uint8_t request[kRequestBytes];
    sockaddr_in sender;
  };

  explicit ProbeServer(const Options& options);
  void Run();
  void Answer(const uint8_t* request, size_t length, const sockaddr_in& sender, Behaviour behaviour,
              uint32_t other);

  Options options_;
  int socket_ = -1;
  int wake_ = -1;
  unsigned short port_ = 0;
  std::atomic<size_t> requests_{0};
  std::mutex mutex_;  // behaviour, held_, to_lose_
  std::vector<Held> held_;
  size_t to_lose_ = 0;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace nexalis::Testbed
