// The UPnP IGD engine over miniupnpc.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/natt/Gateway.h"
#include "common/natt/GatewayEngine.h"

namespace nexalis::Net::NATT {

namespace {

constexpr size_t kLanAddressBytes = 64;
// The external address call is given no buffer size, so the array must be large enough by itself.
constexpr size_t kIPv4TextBytes = 40;  // miniupnpc writes at most 16

// Turns a null text into an empty one, because the result is printed through %s.
const char* UpnpErrorText(int code) {
  const char* text = strupnperror(code);
  return text ? text : "";
}

}  // namespace

// Discover fills urls_ and data_ and sets ready; the other methods then send separate requests to
// the control URL and service type stored there. The ready flag keeps them from using these before
// a successful discovery or after Reset.
class GatewayEngine_upnp : public GatewayEngine {
 public:
  explicit GatewayEngine_upnp(const EngineOptions& options) : GatewayEngine(options) {
    // The destructor frees urls_ even when discovery found no device and never filled it, so its
    // pointers must start as null.
    std::memset(&urls_, 0, sizeof(urls_));
    std::memset(&data_, 0, sizeof(data_));
  }
  ~GatewayEngine_upnp() override { FreeUPNPUrls(&urls_); }

  std::string Name() override { return "upnp"; }
  // Only blocks further requests. The URLs stay allocated until the destructor frees them.
  void Reset() override { ready = false; }
  bool CheckStatus() override;
  bool UpdateMapping(const std::string& description, const uint16_t local_port, uint16_t& external_port, int lease,
                     time_t& expire_at) override;
  void ListMappings() override;

  bool Discover(const std::string& local);

 private:
  UPNPUrls urls_;
  IGDdatas data_;
};

// Finds the IGD through SSDP from the local address and reads its external
// address. Every path frees what miniupnpc handed out.
bool GatewayEngine_upnp::Discover(const std::string& local) {
  NX_LOGGER(0);
  logger.Debug("#upnp discover device using upnp library itself");
  logger.Debug("#upnp multicastif = %s", local.c_str());
  int error = 0;
  const char* minissdpd = options_.minissdpd_socket ? options_.minissdpd_socket->c_str() : nullptr;
  // Searching from the gateway's own local address keeps discovery on that interface's network
  // when the host has several.
  UPNPDev* devices = upnpDiscover(options_.discover_delay_ms, local.c_str(), minissdpd, UPNP_LOCAL_PORT_ANY, 0,
                                  EngineOptions::kDiscoverTTL, &error);
  if (devices == nullptr) {
    logger.Debug("#upnp No IGD UPnP Device found on the network (error=%d)", error);
    return false;
  }
  logger.Debug("#upnp List of UPNP devices found on the network:");
  for (UPNPDev* device = devices; device != nullptr; device = device->pNext) {
    logger.Debug("#upnp device:\n\t desc: %s\n\t st: %s", device->descURL, device->st);
  }
  bool ok = false;
  char lanAddress[kLanAddressBytes] = "unset";
  const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lanAddress, sizeof(lanAddress));
  // The code only rules out having no device at all. Doubtful ones, such as an IGD that is not
  // connected, go on to the external address request, which makes the final decision.
  switch (found) {
    case 0:
      logger.Debug("#upnp No valid UPNP Internet Gateway Device found.");
      break;
    case -1:
      logger.Debug("#upnp UPNP lib internal error (%d)", found);
      break;
    case 1:
      logger.Debug("#upnp Found valid IGD : %s", urls_.controlURL);
      ok = true;
      break;
    case 2:
      logger.Debug("#upnp Found a (not connected?) IGD : %s", urls_.controlURL);
      ok = true;
      break;
    case 3:
      logger.Debug("#upnp UPnP device found. Is it an IGD ? : %s", urls_.controlURL);
      ok = true;
      break;
    default:
      logger.Debug("#upnp Found device (igd ?) : %s", urls_.controlURL);
      ok = true;
      break;
  }
  if (ok) {
    logger.Debug("#upnp Local LAN ip address : %s", lanAddress);
    char external[kIPv4TextBytes] = "";
    const int code = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external);
    if (code != UPNPCOMMAND_SUCCESS) {
      logger.Debug("#upnp GetExternalIPAddress failed. (errorcode=%d)", code);
      ok = false;
    } else {
      logger.Debug("#upnp External IP Address = `%s`", external);
      uint32_t address = 0;
      if (!ParseDottedIPv4(external, address) || !UsableExternalIPv4(address)) {
        logger.Warning("#upnp invalid external IP address = `%s`", external);
        ok = false;
      } else {
        // This address is also the reference that CheckStatus compares later answers with.
        external_ip = address;
        ready = true;
      }
    }
  }
  if (!ok) {
    logger.Debug("#upnp free urls struct");
    FreeUPNPUrls(&urls_);
    // The destructor frees urls_ once more; with null pointers that second call has nothing to
    // release.
    std::memset(&urls_, 0, sizeof(urls_));
  }
  logger.Debug("#upnp free devlist");
  // The list is needed until UPNP_GetValidIGD has chosen from it. Later requests use urls_ and
  // data_ instead, so it can go on success as well as on failure.
  freeUPNPDevlist(devices);
  return ok;
}

bool GatewayEngine_upnp::CheckStatus() {
  NX_LOGGER(0);
  if (!ready) return false;
  char external[kIPv4TextBytes] = "";
  const int code = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external);
  if (code != UPNPCOMMAND_SUCCESS) {
    logger.Debug("#upnp GetExternalIPAddress failed. (errorcode=%d)", code);
    return false;
  }
  logger.Debug("#upnp External IP Address = `%s`", external);
  uint32_t address = 0;
  // A changed external address counts as no answer, and external_ip is not updated here. The
  // gateway thus becomes lost, its fast check keeps failing while the new address stays, and a new
  // search has to build an engine that holds it.
  return ParseDottedIPv4(external, address) && address == external_ip;
}

// Repeats the request up to kUpnpMappingAttempts times, changing the port or the lease when the
// error code suggests it; after other errors the same request is sent again. A port conflict
// overwrites external_port before the next try, so the caller may rely on its value only when the
// result is true.
bool GatewayEngine_upnp::UpdateMapping(const std::string& description, const uint16_t local_port,
                                       uint16_t& external_port, int lease, time_t& expire_at) {
  NX_LOGGER(0);
  if (!ready) return false;
  // Only a negative lease gets the default. Zero stays and asks for a permanent mapping, unlike in
  // the NAT-PMP engine, where 0 becomes the default.
  if (lease < 0) lease = kDefaultLease;
  if (external_port == 0) external_port = local_port;
  std::string leaseText = std::to_string(lease);
  bool sendLease = true;
  const std::string localPort = std::to_string(local_port);
  int code = 0;
  for (int attempt = 0; attempt < kUpnpMappingAttempts; ++attempt) {
    // Rebuilt in each pass, because a conflict in the pass before may have changed the port.
    const std::string externalPort = std::to_string(external_port);
    // Read before the request, so that time spent waiting for the router does not push the
    // computed end of the lease past the real one.
    const time_t before = options_.Now();
    code = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, externalPort.c_str(), localPort.c_str(),
                               local_ip.c_str(), description.c_str(), "TCP", nullptr,
                               sendLease ? leaseText.c_str() : nullptr);
    if (code == UPNPCOMMAND_SUCCESS) {
      logger.Debug("#upnp addr: %s, port: %s->%s:%s, lease: %s: successfully mapped", local_ip.c_str(),
                   externalPort.c_str(), localPort.c_str(), "TCP", leaseText.c_str());
      // A lease of 3600 requested at 1000000 ends at 1003600. After a fallback to a permanent
      // mapping lease is 0, and so is expire_at.
      expire_at = lease == 0 ? 0 : before + lease;
      return true;
    }
    logger.Error("#upnp addr: %s, port: %s->%s:%s, lease: %s: failed %d: %s", local_ip.c_str(), externalPort.c_str(),
                 localPort.c_str(), "TCP", leaseText.c_str(), code, UpnpErrorText(code));
    // The port may belong to another host's mapping, so another one is tried: a random number of
    // 81234 leaves the remainder 1234 and gives port 11234. The highest result, 49999, still fits
    // 16 bits.
    if (code == kUpnpConflictInMappingEntry || code == kUpnpActionFailed) {
      external_port =
          static_cast<uint16_t>(Core::Tools::Random() % kRandomExternalPorts + kRandomExternalPortBase);
      logger.Error("#upnp we've got [probably mapping] error (%s). next random port: %s", UpnpErrorText(code),
                   std::to_string(external_port).c_str());
    } else if (code == kUpnpOnlyPermanentLeasesSupported && sendLease) {
      logger.Error("#upnp try to resend request without lease time");
      sendLease = false;
      lease = 0;
      leaseText = "0";
    }
  }
  logger.Error("#upnp failed with code %d (%s) after %d retries", code, UpnpErrorText(code), 5);
  return false;
}

void GatewayEngine_upnp::ListMappings() {
  NX_LOGGER(0);
  if (!ready) return;
  logger.Debug("#upnp Gateway '%s' list of mappings:", gateway_ip.c_str());
  logger.Debug("#upnp i protocol exPort->inAddr:inPort description remoteHost leaseTime");
  // UPnP offers no count of mappings, so entries are read by index until the gateway returns an
  // error, which is also how the end of its table shows. The bound stops the loop on a router that
  // answers every index.
  for (int index = 0; index < kMaxListedMappings; ++index) {
    // The sizes include the terminating zero: 6 for a port of five digits, 16 for a dotted IPv4
    // address, 4 for TCP or UDP. The call takes no sizes, so the arrays must not shrink.
    char externalPort[6] = "", client[16] = "", internalPort[6] = "", protocol[4] = "", description[80] = "",
         enabled[6] = "", remoteHost[64] = "", duration[16] = "";
    const int code = UPNP_GetGenericPortMappingEntry(urls_.controlURL, data_.first.servicetype,
                                                     std::to_string(index).c_str(), externalPort, client,
                                                     internalPort, protocol, description, enabled, remoteHost,
                                                     duration);
    if (code != UPNPCOMMAND_SUCCESS) {
      logger.Debug("#upnp GetGenericPortMappingEntry() returned %d (%s)", code, UpnpErrorText(code));
      return;
    }
    logger.Debug("#upnp %2d %s %5s->%s:%-5s '%s' '%s' %s", index, protocol, externalPort, client, internalPort,
                 description, remoteHost, duration);
  }
}

// Discover works from the address passed to it, so local_ip can be set afterwards. It must be set
// before the engine is handed out, because UpdateMapping sends it as the target of the mapping.
GatewayEngine::Ptr GatewayEngine::CreateUpnp(const Gateway& gateway, const EngineOptions& options) {
  auto engine = std::make_shared<GatewayEngine_upnp>(options);
  const std::string local = DottedIPv4(gateway.local_ip);
  if (!engine->Discover(local)) return nullptr;
  engine->local_ip = local;
  engine->gateway_ip = DottedIPv4(gateway.gateway_ip);
  return engine;
}

}  // namespace nexalis::Net::NATT
