// The two ways the port mapper talks to a NAT gateway: a UPnP Internet
// Gateway Device (SSDP discovery, then SOAP actions over HTTP, through
// miniupnpc) and NAT-PMP (UDP port 5351 of the router, through libnatpmp).
// An engine is made for one gateway by its factory, which returns it only
// when the gateway answered and told its external address. Engines are used
// by the port mapper's worker thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nexalis::Net::NATT {

class Gateway;

// Lease used when a caller asks for none (seconds).
constexpr int kDefaultLease = 3600;
// UPnP: attempts of one mapping request, and the range of the random
// external ports tried after a conflict (718, 501).
constexpr int kUpnpMappingAttempts = 4;
constexpr int kRandomExternalPortBase = 10000;
constexpr int kRandomExternalPorts = 40000;
// UPnP error codes the mapping request reacts to.
constexpr int kUpnpConflictInMappingEntry = 718;
constexpr int kUpnpActionFailed = 501;
constexpr int kUpnpOnlyPermanentLeasesSupported = 725;
// UPnP listing: at most this many entries are asked for.
constexpr int kMaxListedMappings = 65536;

struct EngineOptions {
  static constexpr int kDiscoverDelay = 2000;  // ms to collect SSDP answers
  static constexpr unsigned char kDiscoverTTL = 2;

  // Wall-clock seconds, for the ends of leases.
  std::function<time_t()> now;
  int discover_delay_ms = kDiscoverDelay;
  // MiniSSDPd socket asked before multicasting: nullopt for the library's
  // default, "" for none.
  std::optional<std::string> minissdpd_socket;

  time_t Now() const { return now ? now() : time(nullptr); }
};

class GatewayEngine {
 public:
  using Ptr = std::shared_ptr<GatewayEngine>;

  virtual ~GatewayEngine() = default;
  // "upnp" or "natpmp".
  virtual std::string Name() = 0;
  // Makes the engine unusable.
  virtual void Reset() = 0;
  // Whether the gateway still answers (and, for UPnP, still has the same
  // external address).
  virtual bool CheckStatus() = 0;
  // Maps external_port (0: the local port) to local_port on the local
  // address for TCP; on success external_port holds the port the gateway
  // used and expire_at the end of the lease (0: permanent).
  virtual bool UpdateMapping(const std::string& description, const uint16_t local_port, uint16_t& external_port,
                             int lease, time_t& expire_at) = 0;
  // Writes the gateway's mappings to the log.
  virtual void ListMappings() = 0;

  // A ready engine for the gateway, or empty.
  static Ptr CreateUpnp(const Gateway& gateway, const EngineOptions& options);
  static Ptr CreateNatPmp(const Gateway& gateway, const EngineOptions& options);

  bool ready = false;
  uint32_t external_ip = 0;  // network byte order
  std::string local_ip;      // dotted
  std::string gateway_ip;    // dotted

 protected:
  explicit GatewayEngine(const EngineOptions& options) : options_(options) {}
  EngineOptions options_;
};

}  // namespace nexalis::Net::NATT
