// A NAT-PMP gateway double (RFC 6886) on UDP port 5351 of an address of the
// test's choice (a per-process loopback address, or a router address inside
// a test namespace). It answers public-address and port-mapping requests
// and lets the test script what it says.
//
// Requests:  0 version (0) | 1 opcode (0 address, 1 UDP, 2 TCP) | mappings:
//            2 reserved (2) | 4 private port | 6 public port | 8 lifetime (4)
// Answers:   0 version | 1 128 + opcode | 2 result (2) | 4 seconds since
//            start (4) | address: 8 public IPv4 (4) | mappings: 8 private
//            port | 10 mapped public port | 12 lifetime (4). Big-endian.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::Testbed {

class NatPmpGateway {
 public:
  static constexpr unsigned short kPort = 5351;

  struct Mapping {
    uint8_t protocol;  // 1 UDP, 2 TCP
    uint16_t private_port;
    uint16_t public_port;
    uint32_t lifetime;
  };

  // Binds address:port (kPort unless a test moves it) for itself alone, as
  // a router's responder owns its port; null when it cannot (the reason in
  // `error`, as "cannot bind 127.0.0.1:5351: Address already in use").
  static std::unique_ptr<NatPmpGateway> Start(const std::string& address, uint32_t publicAddress,
                                              unsigned short port = kPort, std::string* error = nullptr);
  ~NatPmpGateway();
  NatPmpGateway(const NatPmpGateway&) = delete;
  NatPmpGateway& operator=(const NatPmpGateway&) = delete;

  // Scripting.
  void SetSilent(bool silent);                // answer nothing
  void SetPublicAddress(uint32_t address);    // network byte order
  void SetAddressResult(uint16_t result);     // result code of address answers
  void SetMappingResult(uint16_t result);     // result code of mapping answers
  // The mapped public port answered; nullopt: the port asked for (the
  // private one when 0 was asked), 0 included.
  void SetMappedPort(std::optional<uint16_t> port);
  void SetAnsweredPrivatePort(uint16_t port);  // 0: the one asked for
  // The lifetime granted in mapping answers; nullopt: the one asked for.
  void SetGrantedLifetime(std::optional<uint32_t> seconds);

  // Observation.
  size_t AddressRequests() const { return address_requests_; }
  std::vector<Mapping> MappingRequests();
  bool WaitMappingRequests(size_t count, int timeoutMs);

  // The answer to one request, or empty for a datagram that is none.
  std::vector<uint8_t> Answer(const uint8_t* request, size_t length);

 private:
  NatPmpGateway() = default;
  void Run();
  // Sets one scripted value; the answering thread reads them under the mutex.
  template <typename T>
  void Script(T& field, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = value;
  }

  int socket_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool silent_ = false;
  uint32_t public_address_ = 0;
  uint16_t address_result_ = 0;
  uint16_t mapping_result_ = 0;
  std::optional<uint16_t> mapped_port_;
  uint16_t answered_private_port_ = 0;
  std::optional<uint32_t> granted_lifetime_;
  std::atomic<size_t> address_requests_{0};
  std::vector<Mapping> mapping_requests_;
  int64_t started_ = 0;
};

}  // namespace nexalis::Testbed
