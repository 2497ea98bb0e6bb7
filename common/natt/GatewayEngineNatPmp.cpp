// The NAT-PMP engine over libnatpmp.
#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/core/Logging.h"
#include "common/natt/Gateway.h"
#include "common/natt/GatewayEngine.h"

namespace nexalis::Net::NATT {

namespace {

// Return values of the request calls: the number of bytes sent.
constexpr int kPublicAddressRequestBytes = 2;
constexpr int kMappingRequestBytes = 12;
// No answer within the library's first retry period (not a library code).
constexpr int kNoAnswer = INT_MIN;

// Turns a null text into an empty one, because the result is printed through %s.
const char* NatPmpErrorText(int code) {
  const char* text = strnatpmperr(code);
  return text ? text : "";
}

// Waits for the answer to the pending request: nothing within the library's
// time-out means no answer; a datagram is read (and re-read while the
// library asks to try again). Returns the answer's result (0 success).
int WaitForAnswer(natpmp_t& handle, natpmpresp_t& response) {
  for (;;) {
    timeval timeout{};
    if (getnatpmprequesttimeout(&handle, &timeout) < 0) return kNoAnswer;
    // Rounds microseconds up, so that poll does not wake before the library's deadline: 250000 us
    // gives 250 ms, and 1 us gives 1 ms rather than 0.
    const long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
    // poll, not select: the daemon's descriptors may be numbered past FD_SETSIZE.
    pollfd p{handle.s, POLLIN, 0};
    // The lower bound matters because poll takes a negative time-out as waiting forever; the upper
    // bound of 60000 keeps the value within int.
    const int ready = poll(&p, 1, static_cast<int>(std::max(0LL, std::min(ms, 60000LL))));
    // A signal is not an answer: the loop starts over and asks the library for the time-out anew.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return kNoAnswer;
    const int result = readnatpmpresponseorretry(&handle, &response);
    if (result != NATPMP_TRYAGAIN) return result;
  }
}

}  // namespace

// Probe opens the handle and sets ready; later requests reuse that socket until Reset closes it.
// Each request is a send followed by a wait for its answer on the same handle, so two requests
// must not overlap.
class GatewayEngine_natpmp : public GatewayEngine {
 public:
  explicit GatewayEngine_natpmp(const EngineOptions& options) : GatewayEngine(options) {
    std::memset(&handle_, 0, sizeof(handle_));
    // The zeroed structure would hold descriptor 0, which is a valid one that Reset would close;
    // -1 marks that no socket is open.
    handle_.s = -1;
  }
  ~GatewayEngine_natpmp() override { Reset(); }

  std::string Name() override { return "natpmp"; }
  // May be called repeatedly: once the descriptor is -1 the close is skipped, so the destructor
  // can follow an earlier Reset. With ready false, CheckStatus and UpdateMapping refuse to send on
  // the closed handle.
  void Reset() override {
    ready = false;
    if (handle_.s >= 0) closenatpmp(&handle_);
    handle_.s = -1;
  }
  // A usable public address counts as an answer. The address itself is dropped, so external_ip
  // keeps the value found by Probe.
  bool CheckStatus() override {
    if (!ready) return false;
    uint32_t address = 0;
    return RequestPublicAddress(gateway_ip, address);
  }
  bool UpdateMapping(const std::string& description, const uint16_t local_port, uint16_t& external_port, int lease,
                     time_t& expire_at) override;
  // NAT-PMP has no request that lists mappings, so there is nothing to log.
  void ListMappings() override {}

  bool Probe(uint32_t gateway);

 private:
  // One public-address request over the open handle; logs its outcome.
  bool RequestPublicAddress(const std::string& gateway, uint32_t& address);

  natpmp_t handle_;
};

// Writes address only on success. The gateway text serves the log alone and is passed in because
// Probe runs before gateway_ip is filled.
bool GatewayEngine_natpmp::RequestPublicAddress(const std::string& gateway, uint32_t& address) {
  NX_LOGGER(0);
  const int sent = sendpublicaddressrequest(&handle_);
  if (sent != kPublicAddressRequestBytes) {
    logger.Error("#upnp sendpublicaddressrequest() failed: %d", sent);
    return false;
  }
  natpmpresp_t response{};
  const int result = WaitForAnswer(handle_, response);
  if (result == kNoAnswer) {
    logger.Warning("#upnp Gateway '%s' is not responding to NAT-PMP requests", gateway.c_str());
    return false;
  }
  // Success alone is not enough: a late answer to an earlier mapping request can arrive on the
  // same socket, and its type tells it apart.
  if (result != 0 || response.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
    logger.Warning("#upnp Gateway '%s' failed on NAT-PMP public address request with: %d (%s)", gateway.c_str(),
                   result, NatPmpErrorText(result));
    return false;
  }
  const uint32_t answered = response.pnu.publicaddress.addr.s_addr;
  if (!UsableExternalIPv4(answered)) {
    logger.Warning("#upnp Gateway '%s' answered with an unusable public address %s", gateway.c_str(),
                   DottedIPv4(answered).c_str());
    return false;
  }
  address = answered;
  return true;
}

// Leaves the engine either ready with an open socket and an external address, or not ready with
// the socket closed.
bool GatewayEngine_natpmp::Probe(uint32_t gateway) {
  NX_LOGGER(0);
  const std::string text = DottedIPv4(gateway);
  logger.Debug("#upnp Probing NAT-PMP of '%s'...", text.c_str());
  // The 1 makes the library use the given gateway instead of looking up the default route, which
  // matters on hosts with several routers.
  const int init = initnatpmp(&handle_, 1, gateway);
  if (init < 0) {
    logger.Error("#upnp initnatpmp() failed: %d", init);
    // Marks the handle as closed, so that the destructor does not close a descriptor after the
    // failed start.
    handle_.s = -1;
    return false;
  }
  uint32_t address = 0;
  if (!RequestPublicAddress(text, address)) {
    Reset();
    return false;
  }
  external_ip = address;
  ready = true;
  return true;
}

// The description is ignored because a NAT-PMP mapping request has no field for it. external_port
// and expire_at are written with the gateway's answer only after all checks have passed.
bool GatewayEngine_natpmp::UpdateMapping(const std::string&, const uint16_t local_port, uint16_t& external_port,
                                         int lease, time_t& expire_at) {
  NX_LOGGER(0);
  if (!ready) return false;
  // In NAT-PMP a lifetime of 0 asks for a mapping to be deleted, so 0 cannot be sent to mean a
  // permanent one.
  if (lease == 0) lease = kDefaultLease;
  if (external_port == 0) external_port = local_port;
  // Taken before sending, so that the computed end is never later than the router's own: sent at
  // 1000 and answered at 1003 with 3600 s granted, the lease is taken to end at 4600.
  const time_t before = options_.Now();
  const int sent = sendnewportmappingrequest(&handle_, NATPMP_PROTOCOL_TCP, local_port, external_port,
                                             static_cast<uint32_t>(lease));
  if (sent != kMappingRequestBytes) {
    logger.Error("#upnp sendnewportmappingrequest() failed: %d: %s", sent, NatPmpErrorText(sent));
    return false;
  }
  natpmpresp_t response{};
  const int result = WaitForAnswer(handle_, response);
  // Also catches kNoAnswer, which is not 0, before any field of the response is read.
  if (result != 0 || response.type != NATPMP_RESPTYPE_TCPPORTMAPPING) {
    logger.Error("#upnp GetNATPMPResponse() failed: %d: %s", result, NatPmpErrorText(result));
    return false;
  }
  if (response.pnu.newportmapping.privateport != local_port) {
    logger.Error("#upnp router added mapping to port we were not asking for: %hu (asked %hu)",
                 response.pnu.newportmapping.privateport, local_port);
    return false;
  }
  const uint16_t mapped = response.pnu.newportmapping.mappedpublicport;
  const uint32_t granted = response.pnu.newportmapping.lifetime;
  // Zero seconds would make the lease end at the moment of the request, and port 0 cannot be
  // reached, so neither counts as a mapping.
  if (mapped == 0 || granted == 0) {
    logger.Error("#upnp router answered mapping of port %hu with external port %hu for %u seconds - refused",
                 local_port, mapped, granted);
    return false;
  }
  external_port = mapped;
  // The router decides how long the mapping lasts, which may be less than
  // asked for.
  expire_at = before + static_cast<time_t>(granted);
  return true;
}

// A failed probe drops the only pointer to the engine. The dotted addresses are filled in only
// once the router has answered.
GatewayEngine::Ptr GatewayEngine::CreateNatPmp(const Gateway& gateway, const EngineOptions& options) {
  auto engine = std::make_shared<GatewayEngine_natpmp>(options);
  if (!engine->Probe(gateway.gateway_ip)) return nullptr;
  engine->local_ip = DottedIPv4(gateway.local_ip);
  engine->gateway_ip = DottedIPv4(gateway.gateway_ip);
  return engine;
}

}  // namespace nexalis::Net::NATT
