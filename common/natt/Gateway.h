// One NAT gateway of the port mapper: the pair of a local IPv4 address and
// its router, the engine found for it and its state. The port mapper's
// worker is the only thread that changes a gateway (other threads only add
// gateways and mark them removed); it writes under the gateway table's mutex
// so that other threads may read, and it never holds that mutex while it
// waits for the network.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/natt/GatewayEngine.h"

namespace nexalis::Net::NATT {

// (local IPv4, gateway IPv4), both as host-order numbers, so that the table
// is ordered by the local address, then by the gateway.
using GatewayKey = std::pair<uint32_t, uint32_t>;

// What gateways read from the port mapper.
struct GatewayContext {
  std::mutex& mutex;  // the gateway table's
  const EngineOptions& engines;
  std::function<time_t()> now;
  std::function<int(const char* key, int fallback)> setting;
};

// Settings read anew at each use.
inline constexpr const char* kUpnpFlagsSetting = "upnp_flags";
inline constexpr const char* kUpnpLeaseSetting = "upnp_lease_time";
inline constexpr const char* kUpnpRechecksSetting = "upnp_rechecks";
inline constexpr const char* kUpnpStatusSetting = "upnp_status";
constexpr int kDefaultUpnpFlags = 255;  // bit 0 UPnP IGD, bit 1 NAT-PMP
constexpr int kUpnpFlagUpnp = 1;
constexpr int kUpnpFlagNatPmp = 2;
constexpr int kDefaultUpnpRechecks = 100;
// Backoff of a lost gateway: 2^attempt seconds, at most this many.
constexpr time_t kMaxRecheckDelay = 60;  // s

class Gateway {
 public:
  enum State : int { kNone = 0, kSearchPending = 1, kNotFound = 2, kOK = 3, kLost = 4, kDead = 5, kRemoved = 6 };

  Gateway(const GatewayKey& key, GatewayContext context);

  // Looks for a UPnP device, then a NAT-PMP service, as "upnp_flags" allows.
  bool Search();
  // One re-check of a lost gateway: the engine's fast check, then a new
  // search; sets the next check time (backoff) or makes it dead.
  bool Recheck();
  // Whether the gateway still answers; an OK gateway that does not becomes
  // lost (next check in 1 s) or dead when re-checks are disabled.
  bool CheckStatus();
  void Attach(GatewayEngine::Ptr engine);
  const std::string& Describe();
  void ListMappings();

  // Writes under the table's mutex.
  void SetState(State state);

  const GatewayKey key;
  uint32_t local_ip = 0;     // network byte order
  uint32_t gateway_ip = 0;   // network byte order
  uint32_t external_ip = 0;  // network byte order
  State state = kNone;
  bool removed = false;  // set by interface updates; the worker turns it into kRemoved
  GatewayEngine::Ptr engine;
  bool refresh = true;
  time_t next_check = 0;
  int attempts = 0;

 private:
  GatewayContext context_;
  std::string description_;
};

// Whether a gateway's external address can be handed to peers: not in
// 0.0.0.0/8 (no address yet), not multicast (224.0.0.0/4), not reserved
// (240.0.0.0/4, with the broadcast address 255.255.255.255). Network order.
bool UsableExternalIPv4(uint32_t networkOrder);

// "a.b.c.d" of a network-order address.
std::string DottedIPv4(uint32_t networkOrder);
// Parses a dotted IPv4 text into a network-order address.
bool ParseDottedIPv4(const std::string& text, uint32_t& networkOrder);

}  // namespace nexalis::Net::NATT
