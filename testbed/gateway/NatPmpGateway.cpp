/*
 * Answers NAT-PMP requests from scripted values and keeps a record of what was asked. Start binds
 * the socket and launches a thread that runs the shared datagram loop; for each datagram Run calls
 * Answer and sends back what it returns. Setters, observers and Answer share the scripted values
 * and the request list under one mutex, so a test can change the script between two requests. The
 * destructor stops and joins the thread before it closes the descriptors that thread uses.
 */
#include "testbed/gateway/NatPmpGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "testbed/gateway/DatagramLoop.h"

namespace nexalis::Testbed {

namespace {

constexpr uint8_t kVersion = 0;
constexpr uint8_t kOpAddress = 0;
constexpr uint8_t kOpMapUDP = 1;
constexpr uint8_t kOpMapTCP = 2;
constexpr uint8_t kAnswerBit = 128;
constexpr size_t kAddressRequestBytes = 2;
constexpr size_t kMappingRequestBytes = 12;
constexpr size_t kMaxRequestBytes = 64;  // read of one datagram; requests are shorter

// Steady clock, so the epoch in the answers does not jump when the wall clock is set.
int64_t Seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// High byte first: 5351 is 0x14E7 and goes out as 0x14, 0xE7.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value >> 16));
  Put16(out, static_cast<uint16_t>(value));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::unique_ptr<NatPmpGateway> NatPmpGateway::Start(const std::string& address, uint32_t publicAddress,
                                                    unsigned short port, std::string* error) {
  std::unique_ptr<NatPmpGateway> gateway(new NatPmpGateway());
  gateway->public_address_ = publicAddress;
  gateway->started_ = Seconds();
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    if (error != nullptr) *error = "cannot bind " + where + ": not an IPv4 address";
    return nullptr;
  }
  // No SO_REUSEADDR: with it a second responder would bind the same port
  // and take the requests meant for the first.
  gateway->socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  gateway->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (gateway->socket_ < 0 || gateway->wake_ < 0 ||
      bind(gateway->socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    if (error != nullptr) *error = "cannot bind " + where + ": " + strerror(errno);
    // Returning drops the unique_ptr, whose destructor closes whichever descriptors were opened;
    // no thread exists yet.
    return nullptr;
  }
  // Started last, once the fields it reads are set; the raw pointer holds because the destructor
  // joins the thread before the object goes.
  gateway->thread_ = std::thread([raw = gateway.get()] { raw->Run(); });
  return gateway;
}

NatPmpGateway::~NatPmpGateway() {
  if (wake_ >= 0) eventfd_write(wake_, 1);
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
}

void NatPmpGateway::SetSilent(bool silent) { Script(silent_, silent); }
void NatPmpGateway::SetPublicAddress(uint32_t address) { Script(public_address_, address); }
void NatPmpGateway::SetAddressResult(uint16_t result) { Script(address_result_, result); }
void NatPmpGateway::SetMappingResult(uint16_t result) { Script(mapping_result_, result); }
void NatPmpGateway::SetMappedPort(std::optional<uint16_t> port) { Script(mapped_port_, port); }
void NatPmpGateway::SetAnsweredPrivatePort(uint16_t port) { Script(answered_private_port_, port); }
void NatPmpGateway::SetGrantedLifetime(std::optional<uint32_t> seconds) { Script(granted_lifetime_, seconds); }

std::vector<NatPmpGateway::Mapping> NatPmpGateway::MappingRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mapping_requests_;
}

// Counts requests since the start, so earlier ones satisfy it at once; false means the time ran
// out first.
bool NatPmpGateway::WaitMappingRequests(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return mapping_requests_.size() >= count; });
}

std::vector<uint8_t> NatPmpGateway::Answer(const uint8_t* request, size_t length) {
  std::vector<uint8_t> answer;
  // Both bytes must exist before the version and opcode are read; an empty answer makes Run send
  // nothing.
  if (length < kAddressRequestBytes || request[0] != kVersion) return answer;
  const uint8_t op = request[1];
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t epoch = static_cast<uint32_t>(Seconds() - started_);
  if (op == kOpAddress && length == kAddressRequestBytes) {
    ++address_requests_;
    answer.push_back(kVersion);
    answer.push_back(kAnswerBit + op);
    Put16(answer, address_result_);
    Put32(answer, epoch);
    // Already in network byte order, so its bytes are copied as they lie; Put32 would swap them on
    // a little-endian machine.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&public_address_);
    answer.insert(answer.end(), a, a + 4);
  } else if ((op == kOpMapUDP || op == kOpMapTCP) && length == kMappingRequestBytes) {
    // Bytes 2 and 3 are skipped. A lifetime of 7200 arrives as 00 00 1C 20: the halves 0 and
    // 0x1C20 join to 7200.
    Mapping mapping{op, Get16(request + 4), Get16(request + 6),
                    static_cast<uint32_t>((Get16(request + 8) << 16) | Get16(request + 10))};
    mapping_requests_.push_back(mapping);
    answer.push_back(kVersion);
    answer.push_back(kAnswerBit + op);
    Put16(answer, mapping_result_);
    Put32(answer, epoch);
    Put16(answer, answered_private_port_ ? answered_private_port_ : mapping.private_port);
    // With nothing scripted, a request for public port 0 and private port 4000 is answered with
    // 4000; a scripted 0 is sent as 0.
    Put16(answer, mapped_port_.value_or(mapping.public_port ? mapping.public_port : mapping.private_port));
    Put32(answer, granted_lifetime_.value_or(mapping.lifetime));
  }
  changed_.notify_all();
  // Cleared only after recording and notifying, so a test can still wait for requests that get no
  // answer.
  if (silent_) answer.clear();
  return answer;
}

void NatPmpGateway::Run() {
  ServeDatagrams(socket_, wake_, kMaxRequestBytes,
                 [this](const uint8_t* request, size_t length, const sockaddr_in& sender, socklen_t senderLength) {
                   const std::vector<uint8_t> answer = Answer(request, length);
                   if (!answer.empty()) {
                     sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
                            senderLength);
                   }
                 });
}

}  // namespace nexalis::Testbed
